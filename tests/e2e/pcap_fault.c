/* Preloaded into the daemon to make its filter steps fail the way a real
 * libpcap failure does: PCAP_FAULT=compile hands the compiler a broken
 * expression, PCAP_FAULT=setfilter refuses to install the program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fault_is(const char *step)
{
    const char *fault = getenv("PCAP_FAULT");
    return fault && strcmp(fault, step) == 0;
}

int pcap_compile(pcap_t *p, struct bpf_program *fp, const char *str, int optimize, bpf_u_int32 netmask)
{
    int (*real)(pcap_t *, struct bpf_program *, const char *, int, bpf_u_int32) =
        (int (*)(pcap_t *, struct bpf_program *, const char *, int, bpf_u_int32))dlsym(RTLD_NEXT, "pcap_compile");
    return real(p, fp, fault_is("compile") ? "tcp and and" : str, optimize, netmask);
}

int pcap_setfilter(pcap_t *p, struct bpf_program *fp)
{
    int (*real)(pcap_t *, struct bpf_program *) =
        (int (*)(pcap_t *, struct bpf_program *))dlsym(RTLD_NEXT, "pcap_setfilter");
    if (fault_is("setfilter")) {
        snprintf(pcap_geterr(p), PCAP_ERRBUF_SIZE, "filter refused by the test");
        return -1;
    }
    return real(p, fp);
}
