#include "cap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "libipset.h"
#include "regiondb.h"

#ifndef HARLWICK_VERSION
#define HARLWICK_VERSION "unknown"
#endif

pid_t pid = -1;
int shmid = -1;
char* RULE_NAME = nullptr;
int RULE_NAME_NUMBER = 0;
char* regiondb_area = nullptr;
char* command_result = nullptr;
volatile sig_atomic_t cleanup_signal = 0;

ip_cache_node* ip_cache_head = nullptr;
int cache_size = 0;

pcap_if_t* alldevs = nullptr;
pcap_if_t* device = nullptr;
pcap_t* handle = nullptr;
struct bpf_program fp;

unsigned int lookup_pause_seconds = 1;

namespace {

time_t wall_clock() { return time(nullptr); }

}  // namespace

time_t (*cache_clock)() = wall_clock;
void* (*cache_alloc)(size_t) = malloc;

// ---- recent-address cache ----

int is_ip_in_cache(const char* ip)
{
    time_t now = cache_clock();
    ip_cache_node* prev = nullptr;
    for (ip_cache_node* node = ip_cache_head; node; prev = node, node = node->next) {
        if (strcmp(node->ip, ip) != 0)
            continue;
        if (now - node->timestamp <= cache_life_seconds)
            return 1;
        if (prev)
            prev->next = node->next;
        else
            ip_cache_head = node->next;
        free(node);
        --cache_size;
        return 0;
    }
    return 0;
}

void add_ip_to_cache(const char* ip)
{
    if (cache_size >= cache_capacity && ip_cache_head) {
        ip_cache_node* prev = nullptr;
        ip_cache_node* last = ip_cache_head;
        while (last->next) {
            prev = last;
            last = last->next;
        }
        if (prev)
            prev->next = nullptr;
        else
            ip_cache_head = nullptr;
        free(last);
        --cache_size;
    }

    ip_cache_node* node = static_cast<ip_cache_node*>(cache_alloc(sizeof(ip_cache_node)));
    if (!node) {
        perror("malloc");
        return;
    }
    memset(node->ip, 0, sizeof node->ip);
    memcpy(node->ip, ip, strnlen(ip, sizeof node->ip - 1));
    node->timestamp = cache_clock();
    node->next = ip_cache_head;
    ip_cache_head = node;
    ++cache_size;
}

void free_ip_cache()
{
    ip_cache_node* node = ip_cache_head;
    while (node) {
        ip_cache_node* next = node->next;
        free(node);
        node = next;
    }
    ip_cache_head = nullptr;
    cache_size = 0;
}

// ---- the set name in the shared segment ----

// Names are at most 6 characters, so the name and its NUL fit in the first
// 8 bytes of the segment, which shmat places on a page boundary.
void publish_set_name(int number)
{
    if (!RULE_NAME)
        return;
    char name[16];
    snprintf(name, sizeof name, "root%d", number);
    if (strlen(name) > 7)
        return;
    uint64_t* slot = reinterpret_cast<uint64_t*>(RULE_NAME);
    uint64_t old = __atomic_load_n(slot, __ATOMIC_RELAXED);
    char merged[8];
    memcpy(merged, &old, sizeof merged);
    // Only the name and its NUL are written; what follows stays as it was.
    size_t len = strlen(name);
    memcpy(merged, name, len + 1);
    uint64_t value;
    memcpy(&value, merged, sizeof value);
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

void current_set_name(char out[8])
{
    if (!RULE_NAME) {
        out[0] = '\0';
        return;
    }
    uint64_t value = __atomic_load_n(reinterpret_cast<uint64_t*>(RULE_NAME), __ATOMIC_ACQUIRE);
    memcpy(out, &value, 8);
    out[7] = '\0';
}

// ---- SIGTERM ----

void cleanup_(int signum)
{
    cleanup_signal = signum;
    // Ends the pause, the set keeper's sleep and the waits for a lookup
    // command, which is not waited for.
    stop_requested = 1;
    // Wakes the capture loop; the cleanup itself runs once it has returned.
    if (handle)
        pcap_breakloop(handle);
}

namespace {

void release_filter()
{
    pcap_freecode(&fp);
    memset(&fp, 0, sizeof fp);
}

void release_device_list()
{
    pcap_if_t* list = alldevs;
    alldevs = nullptr;
    device = nullptr;
    if (list)
        pcap_freealldevs(list);
}

void release_capture()
{
    pcap_t* open_capture = handle;
    handle = nullptr;
    if (open_capture)
        pcap_close(open_capture);
}

}  // namespace

void run_cleanup(int signum)
{
    // Once the cleanup runs, a further SIGTERM must neither start another
    // one nor touch a capture that is being closed.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    printf("Received signal %d, cleaning up...\n", signum);
    if (RULE_NAME) {
        shmdt(RULE_NAME);
        RULE_NAME = nullptr;
        shmctl(shmid, IPC_RMID, nullptr);
    }
    free_ip_cache();
    free_own_addresses();
    free(regiondb_area);
    regiondb_area = nullptr;
    free(command_result);
    command_result = nullptr;
    release_filter();
    release_device_list();
    release_capture();
    if (pid > 0)
        kill(pid, SIGTERM);
    exit(0);
}

void cleanup_if_requested()
{
    if (cleanup_signal)
        run_cleanup(cleanup_signal);
}

// ---- set keeper ----

void set_keeper_start()
{
    char name[16];
    publish_set_name(RULE_NAME_NUMBER);
    snprintf(name, sizeof name, "root%d", RULE_NAME_NUMBER);
    if (create_ipset(name) != 0)
        fprintf(stderr, "创建 IPSet %s 失败\n", name);
}

void set_keeper_pass()
{
    char name[8];
    current_set_name(name);
    printf("子进程当前 Ipset Rule 名 %s\n", name);
    int count = get_ip_count_in_ipset(name);
    if (count < 0)
        return;
    printf("IPSet %s 中的 IP 数量: %d\n", name, count);

    if (count > set_full_above && RULE_NAME_NUMBER < last_set_number) {
        ++RULE_NAME_NUMBER;
        char new_name[16];
        snprintf(new_name, sizeof new_name, "root%d", RULE_NAME_NUMBER);
        publish_set_name(RULE_NAME_NUMBER);
        if (create_ipset(new_name) != 0) {
            printf("创建 IPSet %s 失败\n", new_name);
        } else {
            char iptables_command[256];
            snprintf(iptables_command, sizeof iptables_command,
                     "iptables -I INPUT -m set --match-set %s src -j DROP", new_name);
            fflush(stdout);
            if (system(iptables_command) == -1) {
                // The rule's outcome is not looked at; the shell reports its own errors.
            }
        }
    }
    if (RULE_NAME_NUMBER == last_set_number) {
        printf("已达到最大规则数限制，停止创建新规则。\n");
        printf("请手动清理Ipset规则\n");
    }
}

void set_keeper()
{
    set_keeper_start();
    for (;;) {
        cleanup_if_requested();
        set_keeper_pass();
        fflush(stdout);
        cleanup_if_requested();
        wait_unless_stopped(nullptr, 0, 3 * 1000);
    }
}

// ---- the host's own addresses ----

namespace {

// The host's own IPv4 addresses, on every interface: the host's replies
// carry them as their source, and the server must never judge itself. The
// host gains and gives up addresses at any time, so the list is taken anew
// whenever the frames' capture time reaches another second; asking the
// kernel on every frame would cost more than the rest of a cached frame.
// Held sorted, so that a frame from any of them costs a binary search; the
// next listing is made in the spare block, so a failed one leaves the held
// list as it was.
address_list own_addresses;
address_list spare_addresses;
time_t own_addresses_taken = -1;

}  // namespace

int add_to_address_list(address_list* list, uint32_t address)
{
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? 2 * list->capacity : 64;
        void* grown = realloc(list->addresses, capacity * sizeof *list->addresses);
        if (!grown)
            return -1;
        list->addresses = static_cast<uint32_t*>(grown);
        list->capacity = capacity;
    }
    list->addresses[list->count++] = address;
    return 0;
}

namespace {

// The address of one RTM_NEWADDR message into the list; a message without
// one is passed over. IFA_LOCAL is the host's side of a point-to-point
// link, whose IFA_ADDRESS is the peer's.
int note_address_message(address_list* list, const struct nlmsghdr* message)
{
    const struct ifaddrmsg* entry = static_cast<const struct ifaddrmsg*>(NLMSG_DATA(message));
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof *entry) || entry->ifa_family != AF_INET)
        return 0;
    const struct rtattr* local = nullptr;
    const struct rtattr* address = nullptr;
    int left = (int)IFA_PAYLOAD(message);
    for (const struct rtattr* a = IFA_RTA(entry); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (RTA_PAYLOAD(a) < sizeof(uint32_t))
            continue;
        if (a->rta_type == IFA_LOCAL)
            local = a;
        else if (a->rta_type == IFA_ADDRESS)
            address = a;
    }
    const struct rtattr* chosen = local ? local : address;
    if (!chosen)
        return 0;
    uint32_t value;
    memcpy(&value, RTA_DATA(chosen), sizeof value);
    return add_to_address_list(list, value);
}

// NLMSG_OK, without its comparison of a signed length with the unsigned
// one of the message.
bool message_fits(const struct nlmsghdr* message, int left)
{
    return left >= (int)sizeof *message && message->nlmsg_len >= sizeof *message &&
           message->nlmsg_len <= (unsigned)left;
}

// The errno of a netlink error code (a negative errno); EPROTO for a code
// that is none.
int errno_of(int error)
{
    return error < 0 && error > -4096 ? -error : EPROTO;
}

// One dump of the kernel's IPv4 addresses into the list: 0, 1 when
// addresses changed during the dump (what came is not the whole), or -1
// with errno set.
int dump_host_addresses(address_list* list)
{
    list->count = 0;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg body;
    } request;
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;

    int result = -1;
    // The kernel fills a dump's replies up to 32 KiB, never more, so a
    // reply always fits whole.
    static char replies[32768] __attribute__((aligned(NLMSG_ALIGNTO)));
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<struct sockaddr*>(&kernel),
               sizeof kernel) != (ssize_t)request.header.nlmsg_len)
        goto done;
    for (;;) {
        struct sockaddr_nl sender;
        struct iovec piece = {replies, sizeof replies};
        struct msghdr received;
        memset(&received, 0, sizeof received);
        received.msg_name = &sender;
        received.msg_namelen = sizeof sender;
        received.msg_iov = &piece;
        received.msg_iovlen = 1;
        ssize_t got = recvmsg(fd, &received, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || (received.msg_flags & MSG_TRUNC)) {
            if (got >= 0)
                errno = EPROTO;
            goto done;
        }
        // Only the kernel speaks for the host's addresses.
        if (sender.nl_pid != 0)
            continue;
        int left = (int)got;
        for (const struct nlmsghdr* m = reinterpret_cast<const struct nlmsghdr*>(replies); message_fits(m, left);
             m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (m->nlmsg_flags & NLM_F_DUMP_INTR) {
                result = 1;
                goto done;
            }
            if (m->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way ends with its error here, and
                // what came before it is not the whole list.
                int error = 0;
                if (m->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                    memcpy(&error, NLMSG_DATA(m), sizeof error);
                if (error < 0) {
                    errno = errno_of(error);
                    goto done;
                }
                result = 0;
                goto done;
            }
            if (m->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr* failure = static_cast<const struct nlmsgerr*>(NLMSG_DATA(m));
                errno = m->nlmsg_len >= NLMSG_LENGTH(sizeof *failure) ? errno_of(failure->error) : EPROTO;
                goto done;
            }
            if (m->nlmsg_type == RTM_NEWADDR && note_address_message(list, m) != 0)
                goto done;
        }
        // Bytes left that make no whole message: a reply cut short.
        if (left > 0) {
            errno = EPROTO;
            goto done;
        }
    }
done:
    int cause = errno;
    close(fd);
    errno = cause;
    return result;
}

// Address changes come in bursts (an interface brought up with its
// addresses, a lease renewed); a dump that one of them cut short is likely
// to come whole soon after.
const int dump_attempts = 4;

}  // namespace

// A dump of the IPv4 addresses alone: getifaddrs also lists every link and
// every IPv6 address, which on a host with hundreds of interfaces costs
// several times as much.
int list_host_addresses(address_list* list)
{
    for (int attempt = 0; attempt < dump_attempts; ++attempt) {
        int dumped = dump_host_addresses(list);
        if (dumped <= 0)
            return dumped;
    }
    errno = EAGAIN;
    return -1;
}

int (*host_address_source)(address_list* list) = list_host_addresses;

void free_own_addresses()
{
    free(own_addresses.addresses);
    free(spare_addresses.addresses);
    own_addresses = address_list{};
    spare_addresses = address_list{};
    own_addresses_taken = -1;
}

// ---- frame decision ----

namespace {

const char* const region_database = "regiondb/regiondb.xdb";
const char* const built_in_regions = "局域网 内网 中国 ";

}  // namespace

int capture_link_type = -1;

namespace {

// The allowed-region table is 1 MiB; it lives here rather than on the
// capture's stack. words_in_table counts the entries the last split
// filled, so only those need clearing before the next one.
char _region_list[WORD_TABLE_ENTRIES][WORD_TABLE_ENTRY_SIZE];
int words_in_table = 0;

void clear_region_table()
{
    memset(_region_list, 0, (size_t)words_in_table * WORD_TABLE_ENTRY_SIZE);
    words_in_table = 0;
}

void note_split_words()
{
    while (words_in_table < WORD_TABLE_ENTRIES && _region_list[words_in_table][0] != '\0')
        ++words_in_table;
}

// Finds the IPv4 header of a frame; null for anything else (IPv6, ARP,
// short captures, unknown link types), which is then not judged.
const u_char* ipv4_header(const struct pcap_pkthdr* header, const u_char* packet)
{
    // Where the IPv4 header starts, and where the frame names its protocol.
    bpf_u_int32 offset;
    bpf_u_int32 type_at;
    int tags_allowed = 0;
    switch (capture_link_type) {
    case DLT_EN10MB:
        offset = 14;
        type_at = 12;
        // libpcap puts back the 802.1Q or 802.1ad tags that the kernel took
        // off, so tagged traffic arrives with them in place.
        tags_allowed = 2;
        break;
    case DLT_LINUX_SLL:
        offset = 16;
        type_at = 14;
        break;
    case DLT_RAW:
    case DLT_IPV4:
        offset = 0;
        type_at = 0;
        break;
    default:
        return nullptr;
    }
    if (header->caplen < offset + 20)
        return nullptr;
    unsigned ether_type = offset == 0 ? 0x0800 : (unsigned)packet[type_at] << 8 | packet[type_at + 1];
    for (int tag = 0; tag < tags_allowed && (ether_type == 0x8100 || ether_type == 0x88a8); ++tag) {
        offset += 4;
        type_at += 4;
        if (header->caplen < offset + 20)
            return nullptr;
        ether_type = (unsigned)packet[type_at] << 8 | packet[type_at + 1];
    }
    if (ether_type != 0x0800)
        return nullptr;
    const u_char* ip = packet + offset;
    if ((ip[0] >> 4) != 4)
        return nullptr;
    return ip;
}

bool is_own_address(uint32_t address)
{
    return std::binary_search(own_addresses.addresses, own_addresses.addresses + own_addresses.count, address);
}

// A failure to list is said at most once a second for each of its
// outcomes, so that a flood of frames does not fill the log.
long long list_kept_said_ms = -1;
long long lookup_skipped_said_ms = -1;
long long block_skipped_said_ms = -1;

bool time_to_say(long long* said_ms)
{
    long long ms = monotonic_ms();
    if (*said_ms >= 0 && ms - *said_ms < 1000)
        return false;
    *said_ms = ms;
    return true;
}

// A failed listing keeps the list that was taken before; 0, or the
// listing's errno.
int take_own_addresses()
{
    spare_addresses.count = 0;
    errno = 0;
    if (host_address_source(&spare_addresses) != 0)
        return errno ? errno : EIO;
    uint32_t* first = spare_addresses.addresses;
    std::sort(first, first + spare_addresses.count);
    spare_addresses.count = (size_t)(std::unique(first, first + spare_addresses.count) - first);
    std::swap(own_addresses, spare_addresses);
    return 0;
}

void refresh_own_addresses(time_t captured)
{
    // Unequal rather than later, so a clock set back does not stop it.
    if (captured == own_addresses_taken)
        return;
    own_addresses_taken = captured;
    int failed = take_own_addresses();
    if (failed && time_to_say(&list_kept_said_ms))
        fprintf(stderr, "无法列出本机地址，沿用上次的列表: %s\n", strerror(failed));
}

// The host's addresses can change between two listings (a new lease, an
// address added by hand, a floating address taken over from a peer);
// before an address costs a lookup command, and again just before it goes
// into a set, it is checked against what the host holds at that moment. The
// fresh list is kept, so the next frame from a gained address is skipped at
// once. When the host's addresses cannot be listed, the address might be
// the host's own, so it is not judged now; failure_line (with the address
// and the error) says so, at most once a second.
bool may_be_local_address_now(uint32_t address, const char* text, const char* failure_line, long long* said_ms)
{
    int failed = take_own_addresses();
    if (failed && time_to_say(said_ms))
        fprintf(stderr, failure_line, text, strerror(failed));
    return failed || is_own_address(address);
}

}  // namespace

void packet_handler(u_char* args, const struct pcap_pkthdr* header, const u_char* packet)
{
    (void)args;
    char src_ip[16];
    char _REGION_LIST[1024];
    char tessvane_command[256];

    memset(src_ip, 0, sizeof src_ip);
    memset(_REGION_LIST, 0, sizeof _REGION_LIST);
    const u_char* ip_header = ipv4_header(header, packet);
    if (!ip_header)
        return;
    uint32_t ip_src;
    memcpy(&ip_src, ip_header + 12, sizeof ip_src);
    refresh_own_addresses(header->ts.tv_sec);
    if (is_own_address(ip_src))
        return;
    inet_ntop(AF_INET, &ip_src, src_ip, sizeof src_ip);

    if (is_ip_in_cache(src_ip)) {
        printf("\033[31mIP:%s 已在缓存中，跳过查询\n\033[0m", src_ip);
        return;
    }

    regiondb_area = regiondb(region_database, src_ip);
    if (!regiondb_area) {
        printf("\033[31mregiondb 解析地域错误\n\033[0m");
        return;
    }

    const char* REGION_ENV = getenv("REGION");
    if (REGION_ENV) {
        printf("REGION: %s\n", REGION_ENV);
        snprintf(_REGION_LIST, sizeof _REGION_LIST, "%s", REGION_ENV);
    } else {
        snprintf(_REGION_LIST, sizeof _REGION_LIST, "%s", built_in_regions);
    }

    clear_region_table();
    split_string(_REGION_LIST, " ", _region_list);
    note_split_words();
    if (isregion(regiondb_area, _region_list))
        goto done;

    if (may_be_local_address_now(ip_src, src_ip, "无法列出本机地址，IP:%s 暂不查询: %s\n", &lookup_skipped_said_ms))
        goto done;

    memset(tessvane_command, 0, sizeof tessvane_command);
    snprintf(tessvane_command, sizeof tessvane_command, "./Ordwell/tessvane %s", src_ip);

    if (cache_size < cache_capacity) {
        wait_unless_stopped(nullptr, 0, (int)lookup_pause_seconds * 1000);
        printf("缓存IP数 %d\n", cache_size);
    }
    // A SIGTERM during the pause: leave the lookup to the next start.
    if (cleanup_signal)
        goto done;

    command_result = _execute_command(tessvane_command);
    if (!command_result)
        goto done;

    add_ip_to_cache(src_ip);
    // The pause and the command take long enough for the host to take the
    // address over meanwhile; blocking it would cut off the host's own
    // connections from it.
    if (!strstr(command_result, "中国") &&
        !may_be_local_address_now(ip_src, src_ip, "无法列出本机地址，IP:%s 暂不封禁: %s\n", &block_skipped_said_ms)) {
        printf("\033[31m%s %s\n\033[0m", src_ip, command_result);
        char set_name[8];
        current_set_name(set_name);
        int added = add_ip_to_ipset(set_name, src_ip);
        printf("add_ip_to_ipset %d\n", added);
    }
    free(command_result);
    command_result = nullptr;

done:
    free(regiondb_area);
    regiondb_area = nullptr;
}

// ---- capture process ----

int capture_process(const char* interface, const char* protocol, char* errbuf)
{
    if (pcap_findalldevs(&alldevs, errbuf) == -1) {
        fprintf(stderr, "无法找到设备: %s\n", errbuf);
        return 1;
    }
    printf("可用的设备:\n");
    for (device = alldevs; device; device = device->next)
        printf("设备: %s\n", device->name);
    // The first frame takes the list.
    own_addresses_taken = -1;
    cleanup_if_requested();

    handle = pcap_open_live(interface, 8192, 1, 1000, errbuf);
    if (!handle) {
        fprintf(stderr, "无法打开设备 %s: %s\n", interface, errbuf);
        release_device_list();
        return 1;
    }
    // The lookup command runs with our descriptors; it has no business
    // with the capture socket.
    int capture_fd = pcap_fileno(handle);
    if (capture_fd >= 0)
        fcntl(capture_fd, F_SETFD, fcntl(capture_fd, F_GETFD) | FD_CLOEXEC);
    capture_link_type = pcap_datalink(handle);
    cleanup_if_requested();

    if (pcap_compile(handle, &fp, protocol, 0, PCAP_NETMASK_UNKNOWN) == -1) {
        fprintf(stderr, "无法编译过滤器 %s: %s\n", protocol, pcap_geterr(handle));
        release_capture();
        release_device_list();
        return 1;
    }
    if (pcap_setfilter(handle, &fp) == -1) {
        fprintf(stderr, "无法设置过滤器 %s: %s\n", protocol, pcap_geterr(handle));
        release_filter();
        release_capture();
        release_device_list();
        return 1;
    }
    cleanup_if_requested();

    int looped = pcap_loop(handle, 0, packet_handler, nullptr);
    // A break that SIGTERM requested ends here, not as a capture error.
    cleanup_if_requested();
    if (looped < 0) {
        fprintf(stderr, "捕获数据包时出错: %s\n", pcap_geterr(handle));
        release_filter();
        release_capture();
        release_device_list();
        return 1;
    }
    free_ip_cache();
    free_own_addresses();
    release_filter();
    release_device_list();
    release_capture();
    return 0;
}

// ---- entry ----

void usage()
{
    printf("Harlwick version %s\n", HARLWICK_VERSION);
    printf("Harlwick: blocks clients from outside the allowed regions\n");
    printf("Contact: the Harlwick maintainers\n");
    printf("Date: 2026\n");
    printf("  Usage: harlwick [-d] [-i <interface>] [-s <start|stop>] [-h|-?]\n");
    printf("      -d      Daemon mode\n");
    printf("      -i      interface (default eth0)\n");
    printf("      -s      regular signal (default start|stop)                        \n");
    printf("                  start Enable Iptables rule\n");
    printf("                  stop  Disable Iptables rule\n");
    printf("      -h|-?   Help Information\n");
    printf("\n");
    exit(0);
}

namespace {

void run_firewall_loop(const char* action)
{
    char Ipset_Command[1024];
    snprintf(Ipset_Command, sizeof Ipset_Command,
             "for n in $(seq 0 %d); do iptables %s INPUT -p tcp -m set --match-set root$n src -j DROP 2> /dev/null; done",
             last_set_number, action);
    fflush(stdout);
    if (system(Ipset_Command) == -1) {
        // Whatever the shell returned, the loop has done what it could.
    }
    cleanup_if_requested();
    exit(0);
}

// An existing segment decides which set a root process fills, so one that
// someone else owns, or that others may touch, is refused.
bool segment_is_ours(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return false;
    if (ds.shm_perm.uid != geteuid() || ds.shm_perm.cuid != geteuid() ||
        (ds.shm_perm.mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    signal(SIGTERM, cleanup_);
    // A launcher may hand over SIGTERM blocked, which would leave the stop
    // unheard, or SIGCHLD ignored, which lets the kernel reap every command
    // before its status is read. The handler is in place first, so a
    // SIGTERM already pending is served by it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    signal(SIGCHLD, SIG_DFL);
    // Both processes write to the same stream; whole lines keep their
    // messages from running into each other and reach a log at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char errbuf[256];
    char protocol[4];
    char interface[256];
    memset(errbuf, 0, sizeof errbuf);
    memcpy(protocol, "tcp", sizeof protocol);
    memset(interface, 0, sizeof interface);
    strcpy(interface, "eth0");

    int opt;
    while ((opt = getopt(argc, argv, "di:s:h?")) != -1) {
        switch (opt) {
        case 's':
            if (strcmp(optarg, "start") == 0)
                run_firewall_loop("-A");
            else if (strcmp(optarg, "stop") == 0)
                run_firewall_loop("-D");
            else
                usage();
            break;
        case 'i':
            memset(interface, 0, sizeof interface);
            memcpy(interface, optarg, strnlen(optarg, sizeof interface - 1));
            break;
        case 'd':
            if (daemon(1, 1) != 0)
                perror("daemon");
            break;
        default:
            usage();
        }
        cleanup_if_requested();
    }

    shmid = shmget(shm_key, shm_size, IPC_CREAT | 0600);
    if (shmid < 0 || !segment_is_ours(shmid)) {
        perror("shmget");
        exit(1);
    }
    cleanup_if_requested();
    void* addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        exit(1);
    }
    RULE_NAME = static_cast<char*>(addr);
    cleanup_if_requested();

    fflush(nullptr);
    pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0)
        set_keeper();
    int status = capture_process(interface, protocol, errbuf);
    // A SIGTERM that came while a failing capture step ran must still stop
    // the set keeper and remove the segment.
    cleanup_if_requested();
    return status;
}
