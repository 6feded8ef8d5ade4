/* Preloaded into the daemon: a SIGTERM reaches the capture process while
 * it opens its interface, before the opening fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pcap/pcap.h>
#include <signal.h>

pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int to_ms, char *errbuf)
{
    pcap_t *(*real)(const char *, int, int, int, char *) =
        (pcap_t * (*)(const char *, int, int, int, char *)) dlsym(RTLD_NEXT, "pcap_open_live");
    raise(SIGTERM);
    return real(device, snaplen, promisc, to_ms, errbuf);
}
