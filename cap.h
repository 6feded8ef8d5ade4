// The daemon's process-wide state and the functions of its entry, set
// keeper, recent-address cache and SIGTERM cleanup.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include <pcap/pcap.h>

constexpr key_t shm_key = 1234;
constexpr size_t shm_size = 1024;
constexpr int last_set_number = 26;
constexpr int set_full_above = 65534;
constexpr int cache_capacity = 100;
constexpr time_t cache_life_seconds = 600;

extern pid_t pid;
extern int shmid;
extern char* RULE_NAME;
extern int RULE_NAME_NUMBER;
extern char* regiondb_area;
extern char* command_result;

// The capture process's libpcap state, held process-wide so that the
// SIGTERM cleanup can release what is still held.
extern pcap_if_t* alldevs;
extern pcap_if_t* device;
extern pcap_t* handle;
extern struct bpf_program fp;

// The link type of the open capture, which says where a frame's IPv4
// header lies.
extern int capture_link_type;

// IPv4 addresses in network byte order, in a block that grows as needed.
struct address_list {
    uint32_t* addresses;
    size_t count;
    size_t capacity;
};

// Appends one address; 0, or -1 when the block cannot grow (the list is
// then unchanged).
int add_to_address_list(address_list* list, uint32_t address);
// Fills the list, emptied first, with every IPv4 address that the host
// holds on any interface, from one dump of the kernel's address table; a
// dump that an address change cut short is taken again, a few times at
// most. 0, or -1 with errno set when no dump came whole (the list's
// content is then partial).
int list_host_addresses(address_list* list);
// Where the frame decision takes the host's addresses from; tests and the
// benchmark put their own in place.
extern int (*host_address_source)(address_list* list);
// Forgets the host's addresses that the frame decision holds; the next
// frame takes them anew.
void free_own_addresses();

// The pause before a lookup command while the cache is not full; only the
// benchmark changes it.
extern unsigned int lookup_pause_seconds;

// SIGTERM only records its number here; the work runs in ordinary context.
extern volatile sig_atomic_t cleanup_signal;

struct ip_cache_node {
    char ip[16];
    time_t timestamp;
    ip_cache_node* next;
};

extern ip_cache_node* ip_cache_head;
extern int cache_size;

// The cache's wall clock and allocator; tests put their own in place.
extern time_t (*cache_clock)();
extern void* (*cache_alloc)(size_t);

int is_ip_in_cache(const char* ip);
void add_ip_to_cache(const char* ip);
void free_ip_cache();

// Writes "root<number>" into the segment in one atomic store, so that a
// reader sees either the whole old name or the whole new one.
void publish_set_name(int number);
// Reads the name the segment holds in one atomic load; "" when none is
// attached.
void current_set_name(char out[8]);

// The frame decision, called by the capture loop once per captured frame.
void packet_handler(u_char* args, const struct pcap_pkthdr* header, const u_char* packet);
// Lists the devices, opens the interface, installs the filter and captures;
// the process's exit status.
int capture_process(const char* interface, const char* protocol, char* errbuf);

void usage();
void cleanup_(int signum);
// Runs the cleanup steps if a SIGTERM has been recorded; does not return then.
void cleanup_if_requested();
[[noreturn]] void run_cleanup(int signum);

// The set keeper: set_keeper_start and one set_keeper_pass without its
// sleep, for tests; set_keeper runs them forever.
void set_keeper_start();
void set_keeper_pass();
[[noreturn]] void set_keeper();

// The entry point as the test build names it (main is renamed there).
int harlwick_main(int argc, char* argv[]);
