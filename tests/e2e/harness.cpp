#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "process.h"

namespace {

bool sh(const std::string& cmd)
{
    return run_shell(cmd).status == 0;
}

}  // namespace

bool enter_netns(const std::string& name)
{
    // The ip tool keeps each named namespace as a file here. CLONE_NEWNET makes setns refuse a
    // file of another namespace type, and membership outlives the descriptor, so it can be closed
    // at once.
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

namespace {

[[noreturn]] void serve_forever()
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0, on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8080);
    a.sin6_addr = in6addr_any;
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 64) != 0) _exit(1);
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c >= 0) close(c);
    }
}

}  // namespace

std::string netns_pair_create(netns_pair& net, const std::vector<std::string>& client_addrs)
{
    if (geteuid() != 0) return "not running as root";
    // The pid keeps the names of concurrent runs apart. Interface names may have at most 15
    // characters on Linux, which is why their prefixes are so short: "hws" and a seven-digit pid
    // make 10.
    std::string tag = std::to_string(getpid());
    net.srv = "hw-srv-" + tag;
    net.cli = "hw-cli-" + tag;
    net.srv_if = "hws" + tag;
    net.cli_if = "hwc" + tag;
    std::string S = "ip netns exec " + net.srv + " ";
    std::string C = "ip netns exec " + net.cli + " ";
    std::vector<std::string> steps = {
        "ip netns add " + net.srv,
        "ip netns add " + net.cli,
        "ip link add " + net.srv_if + " type veth peer name " + net.cli_if,
        "ip link set " + net.srv_if + " netns " + net.srv,
        "ip link set " + net.cli_if + " netns " + net.cli,
        S + "ip link set lo up",
        C + "ip link set lo up",
        S + "ip addr add 192.0.2.1/24 dev " + net.srv_if,
        S + "ip -6 addr add 2001:db8::1/64 dev " + net.srv_if + " nodad",
        S + "ip link set " + net.srv_if + " up",
        C + "ip addr add 192.0.2.2/24 dev " + net.cli_if,
        C + "ip -6 addr add 2001:db8::2/64 dev " + net.cli_if + " nodad",
        C + "ip link set " + net.cli_if + " up",
        S + "ip route add 198.51.100.0/24 dev " + net.srv_if,
        S + "ip route add 203.0.113.0/24 dev " + net.srv_if,
    };
    for (const auto& addr : client_addrs)
        if (addr != "192.0.2.2") steps.push_back(C + "ip addr add " + addr + "/32 dev " + net.cli_if);
    for (const auto& step : steps) {
        run_result r = run_shell(step);
        if (r.status != 0) {
            // The names are set before the first step, so this can remove whatever part was built;
            // deletions of things not yet made fail quietly.
            netns_pair_destroy(net);
            return "'" + step + "' failed: " + r.err;
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (!enter_netns(net.srv)) _exit(1);
        serve_forever();
    }
    net.listener = pid;
    return "";
}

void netns_pair_destroy(netns_pair& net)
{
    // The listener goes first, since a process inside a namespace keeps it alive after its name is
    // deleted. Resetting the pid stops a second call from signalling a number that may have been
    // reused.
    if (net.listener > 0) {
        kill(net.listener, SIGKILL);
        waitpid(net.listener, nullptr, 0);
        net.listener = -1;
    }
    if (!net.srv.empty()) sh("ip netns del " + net.srv + " 2>/dev/null");
    if (!net.cli.empty()) sh("ip netns del " + net.cli + " 2>/dev/null");
}

bool connect_from(const netns_pair& net, const std::string& src, const std::string& dst,
                  int timeout_ms)
{
    return connect_in(net.cli, src, dst, timeout_ms);
}

bool connect_in(const std::string& ns, const std::string& src, const std::string& dst,
                int timeout_ms)
{
    // Exit status 0 stands for a completed handshake; every other ending, setup failures included,
    // becomes false in the parent.
    pid_t pid = fork();
    if (pid == 0) {
        if (!enter_netns(ns)) _exit(2);
        bool v6 = src.find(':') != std::string::npos;
        int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_storage from{}, to{};
        socklen_t len;
        if (v6) {
            auto* f = (sockaddr_in6*)&from;
            auto* t = (sockaddr_in6*)&to;
            f->sin6_family = t->sin6_family = AF_INET6;
            inet_pton(AF_INET6, src.c_str(), &f->sin6_addr);
            inet_pton(AF_INET6, dst.c_str(), &t->sin6_addr);
            t->sin6_port = htons(8080);
            len = sizeof(sockaddr_in6);
        } else {
            auto* f = (sockaddr_in*)&from;
            auto* t = (sockaddr_in*)&to;
            f->sin_family = t->sin_family = AF_INET;
            inet_pton(AF_INET, src.c_str(), &f->sin_addr);
            inet_pton(AF_INET, dst.c_str(), &t->sin_addr);
            t->sin_port = htons(8080);
            len = sizeof(sockaddr_in);
        }
        // The source port stays 0, so the kernel picks one. An address that the namespace does not
        // hold normally fails here.
        if (bind(s, (sockaddr*)&from, len) != 0) _exit(3);
        if (connect(s, (sockaddr*)&to, len) != 0 && errno != EINPROGRESS) _exit(1);
        pollfd p{s, POLLOUT, 0};
        if (poll(&p, 1, timeout_ms) != 1) _exit(1);
        // poll also reports a refused connection as ready, so only SO_ERROR tells success from
        // failure. Dropped packets give no event at all and end in the timeout above.
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
        _exit(err == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool send_frame_from_client(const netns_pair& net, const std::vector<unsigned char>& frame)
{
    pid_t pid = start_sending_frames(net.cli, net.cli_if, frame, 1, 1);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

pid_t start_sending_frames(const std::string& ns, const std::string& ifname,
                           const std::vector<unsigned char>& frame, int count, int per_second)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!enter_netns(ns)) _exit(2);
        int s = socket(AF_PACKET, SOCK_RAW, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = (int)if_nametoindex(ifname.c_str());
        to.sll_halen = ETH_ALEN;
        memcpy(to.sll_addr, frame.data(), ETH_ALEN);
        if (s < 0 || to.sll_ifindex == 0) _exit(3);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                next.tv_nsec += 1000000000L / per_second;
                next.tv_sec += next.tv_nsec / 1000000000L;
                next.tv_nsec %= 1000000000L;
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            ssize_t sent = sendto(s, frame.data(), frame.size(), 0, (sockaddr*)&to, sizeof to);
            if (sent != (ssize_t)frame.size()) _exit(1);
        }
        _exit(0);
    }
    return pid;
}

pid_t start_in_server(const netns_pair& net, const std::string& cwd,
                      const std::vector<std::string>& argv,
                      const std::vector<std::string>& env,
                      const std::string& out_path, const std::string& err_path,
                      const std::function<void()>& launcher)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!enter_netns(net.srv)) _exit(120);
        if (chdir(cwd.c_str()) != 0) _exit(121);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(122);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        for (const auto& kv : env) putenv(strdup(kv.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (launcher) launcher();
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

std::string server_shell(const netns_pair& net, const std::string& command, int* status)
{
    run_result r = run_program({"ip", "netns", "exec", net.srv, "sh", "-c", command});
    if (status) *status = r.status;
    return r.out;
}

void write_file(const std::string& path, const std::string& content, mode_t mode)
{
    {
        // The inner scope closes the file before chmod, so a script is complete and no longer open
        // for writing when it is run.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    // This lists children forked by the main thread only.
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::istringstream in(read_file(path));
    pid_t k;
    while (in >> k) kids.push_back(k);
    return kids;
}

int wait_exit(pid_t pid, int timeout_ms)
{
    int st = 0;
    bool done = wait_for([&] {
        // Success reaps the process, so its status can be fetched once. A death by SIGKILL comes
        // out as 128 + 9 = 137.
        pid_t r = waitpid(pid, &st, WNOHANG);
        return r == pid;
    }, timeout_ms);
    if (!done) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
