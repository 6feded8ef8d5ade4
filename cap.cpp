#include "cap.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libipset.h"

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
}

void run_cleanup(int signum)
{
    printf("Received signal %d, cleaning up...\n", signum);
    if (RULE_NAME) {
        shmdt(RULE_NAME);
        RULE_NAME = nullptr;
        shmctl(shmid, IPC_RMID, nullptr);
    }
    free_ip_cache();
    free(regiondb_area);
    regiondb_area = nullptr;
    free(command_result);
    command_result = nullptr;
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
        sleep(3);
    }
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

// Until the capture loop stands, the capture process only waits for SIGTERM.
[[noreturn]] void capture_process()
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    while (!cleanup_signal)
        sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    run_cleanup(cleanup_signal);
}

}  // namespace

int main(int argc, char* argv[])
{
    signal(SIGTERM, cleanup_);

    char errbuf[256];
    char protocol[4];
    char interface[256];
    memset(errbuf, 0, sizeof errbuf);
    memcpy(protocol, "tcp", sizeof protocol);
    memset(interface, 0, sizeof interface);
    strcpy(interface, "eth0");
    (void)errbuf;
    (void)protocol;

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
    capture_process();
}
