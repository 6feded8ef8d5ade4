// The daemon end to end on a real kernel: it captures on the server end of a
// veth pair inside namespaces made here, clients connect from documentation
// addresses, and the assertions read the kernel's sets and rules.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "namespaces.h"
#include "no_pidfd.h"
#include "process.h"
#include "tessvane_support.h"
#include "xdb_writer.h"

namespace {

const char* const china = "203.0.113.5";        // region text names 中国
const char* const lan = "203.0.113.6";          // 内网IP
const char* const foreign = "198.51.100.7";     // a foreign text; the tool says 北美洲美国
const char* const empty_text = "198.51.100.8";  // empty text; the tool says 亚洲中国
const char* const silent = "198.51.100.9";      // foreign; the tool prints nothing
const char* const failing = "198.51.100.11";    // foreign; the tool says 查询失败

std::string fixture_database()
{
    return xdb_build({
        {xdb_ip("0.0.0.0"), xdb_ip("0.255.255.255"), "美国|0|0|0|0"},
        {xdb_ip("192.0.2.0"), xdb_ip("192.0.2.255"), "0|0|0|内网IP|内网IP"},
        {xdb_ip("198.51.100.0"), xdb_ip("198.51.100.7"), "美国|0|加利福尼亚|0|0"},
        {xdb_ip("198.51.100.8"), xdb_ip("198.51.100.8"), ""},
        {xdb_ip("198.51.100.9"), xdb_ip("198.51.100.255"), "德国|0|0|0|0"},
        {xdb_ip("203.0.113.0"), xdb_ip("203.0.113.5"), "中国|0|广东省|深圳市|电信"},
        {xdb_ip("203.0.113.6"), xdb_ip("203.0.113.255"), "0|0|0|内网IP|内网IP"},
    });
}

const char* const stand_in_tool =
    "#!/bin/sh\n"
    "[ -n \"$TOOL_DELAY\" ] && sleep \"$TOOL_DELAY\"\n"
    "[ -n \"$TOOL_HANG\" ] && { echo $$ >> tool-pids; exec sleep 3600; }\n"
    "ls -l /proc/$$/fd >> tool-fds\n"
    "echo \"$1\" >> tool-runs\n"
    "[ -n \"$TOOL_CLOSE\" ] && { echo $$ >> tool-pids; exec >&-; exec sleep 3600; }\n"
    "case \"$1\" in\n"
    "  198.51.100.7) echo '北美洲美国' ;;\n"
    "  198.51.100.8) echo '亚洲中国' ;;\n"
    "  198.51.100.11) echo '查询失败' ;;\n"
    "  198.51.100.77|198.51.100.78) echo '欧洲德国' ;;\n"
    "  203.0.113.5) echo '亚洲中国' ;;\n"
    "  *) echo 'no answer' >&2; exit 1 ;;\n"
    "esac\n";

class daemon_e2e : public ::testing::Test {
protected:
    netns_pair net;
    std::string dir, out_path, err_path;
    pid_t capture = -1;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, capture and IP sets";
        if (!have_program("ipset") || !have_program("iptables"))
            GTEST_SKIP() << "needs the ipset and iptables programs";
        // The daemon shares our IPC namespace, a fresh one, so the test can
        // look at key 1234 without seeing or touching the host's.
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0);
        // Orphaned set keepers come back to us, so their end can be awaited.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string why = netns_pair_create(net, {china, lan, foreign, empty_text, silent, failing});
        ASSERT_EQ(why, "");
        char tmpl[] = "/tmp/harlwick-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/regiondb").c_str(), 0755);
        mkdir((dir + "/Ordwell").c_str(), 0755);
        ASSERT_TRUE(xdb_write_file(dir + "/regiondb/regiondb.xdb", fixture_database()));
        write_file(dir + "/Ordwell/tessvane", stand_in_tool, 0755);
        out_path = dir + "/out.txt";
        err_path = dir + "/err.txt";
    }

    void TearDown() override
    {
        if (capture > 0) {
            kill(-capture, SIGKILL);
            wait_exit(capture, 5000);
        }
        // Set keepers and lookup shells reparented to us; a shell leads a
        // process group of its own.
        for (pid_t kid : children_of(getpid())) {
            if (kid == net.listener) continue;
            kill(-kid, SIGKILL);
            kill(kid, SIGKILL);
            wait_exit(kid, 5000);
        }
        netns_pair_destroy(net);
        if (!dir.empty()) run_shell("rm -rf '" + dir + "'");
    }

    void start(std::vector<std::string> args = {}, std::vector<std::string> env = {},
               const std::function<void()>& launcher = nullptr)
    {
        std::vector<std::string> argv = {HARLWICK_BIN, "-i", net.srv_if};
        argv.insert(argv.end(), args.begin(), args.end());
        capture = start_in_server(net, dir, argv, env, out_path, err_path, launcher);
        ASSERT_GT(capture, 0);
        ASSERT_TRUE(wait_for([&] { return out().find("IPSet root0 中的 IP 数量: 0") != std::string::npos; },
                             10000))
            << "daemon did not come up:\n" << out() << err();
        // The capture is open once the device list has been printed; give
        // the filter a moment to be in force.
        ASSERT_TRUE(wait_for([&] { return out().find("可用的设备:") != std::string::npos; }, 10000));
        usleep(300 * 1000);
    }

    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }

    bool in_set(const std::string& set, const std::string& ip)
    {
        int status = 1;
        server_shell(net, "ipset test " + set + " " + ip + " 2>/dev/null", &status);
        return status == 0;
    }

    // Sends SIGTERM to the capture process and checks that both processes
    // end cleanly within a second and take the segment with them. Whatever
    // is left is then removed, so that a table's next row starts afresh.
    void expect_sigterm_stops_both_within_a_second(pid_t keeper)
    {
        auto sent = std::chrono::steady_clock::now();
        kill(capture, SIGTERM);
        int status = wait_exit(capture, 1000);
        EXPECT_EQ(status, 0) << err();
        if (status >= 0) capture = -1;
        EXPECT_EQ(wait_exit(keeper, 1000), 0);
        EXPECT_LE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1100));
        EXPECT_EQ(occurrences(out(), "Received signal 15, cleaning up...\n"), 2) << out();
        EXPECT_LT(shmget(1234, 0, 0), 0) << "the segment should be gone";
        EXPECT_EQ(err().find("LeakSanitizer"), std::string::npos) << err();
        if (capture > 0) {
            kill(-capture, SIGKILL);
            wait_exit(capture, 5000);
            capture = -1;
        }
        shmctl(shmget(1234, 0, 0), IPC_RMID, nullptr);
    }

    bool wait_blocked(const std::string& ip, int timeout_ms = 8000)
    {
        return wait_for([&] { return in_set("root0", ip); }, timeout_ms);
    }
};

TEST_F(daemon_e2e, foreign_address_is_blocked_and_dropped_after_start_while_allowed_ones_connect)
{
    start();
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    ASSERT_TRUE(wait_blocked(foreign)) << out() << err();

    int status = -1;
    server_shell(net, std::string(HARLWICK_BIN) + " -s start", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(server_shell(net, "iptables -S INPUT").find("-A INPUT -p tcp -m set --match-set root0 src -j DROP"),
              std::string::npos);

    EXPECT_FALSE(connect_from(net, foreign, "192.0.2.1", 1500));
    EXPECT_TRUE(connect_from(net, china, "192.0.2.1", 2000));
    EXPECT_TRUE(connect_from(net, lan, "192.0.2.1", 2000));

    std::string o = out();
    EXPECT_NE(o.find("\x1b[31m198.51.100.7 北美洲美国\n\n\x1b[0m"), std::string::npos) << o;
    EXPECT_NE(o.find("add_ip_to_ipset 0\n"), std::string::npos) << o;
    EXPECT_NE(o.find("缓存IP数 0\n"), std::string::npos) << o;
    // The later frames of the first connection met the cache.
    EXPECT_NE(o.find("\x1b[31mIP:198.51.100.7 已在缓存中，跳过查询\n\x1b[0m"), std::string::npos) << o;
    // Allowed addresses pass silently and the server never judges itself.
    EXPECT_EQ(o.find("203.0.113.5"), std::string::npos) << o;
    EXPECT_EQ(o.find("192.0.2.1"), std::string::npos) << o;
    EXPECT_FALSE(in_set("root0", china));
    EXPECT_FALSE(in_set("root0", "192.0.2.1"));
    // The tool ran without the daemon's capture socket, libpcap's wake-up
    // eventfd or any other descriptor of the daemon's.
    std::string fds = read_file(dir + "/tool-fds");
    EXPECT_NE(fds, "");
    for (const char* daemons : {"socket:", "anon_inode:"})
        EXPECT_EQ(fds.find(daemons), std::string::npos) << fds;
    // Its output pipe, which the shell keeps aside while the listing goes to
    // the file.
    EXPECT_EQ(occurrences(fds, "pipe:"), 1) << fds;
}

TEST_F(daemon_e2e, tool_answers_decide_what_is_cached_and_blocked)
{
    start();
    EXPECT_TRUE(connect_from(net, failing, "192.0.2.1", 2000));
    EXPECT_TRUE(connect_from(net, empty_text, "192.0.2.1", 2000));
    EXPECT_TRUE(connect_from(net, silent, "192.0.2.1", 2000));
    ASSERT_TRUE(wait_blocked(failing)) << out() << err();
    // Let every frame of the three connections be judged.
    ASSERT_TRUE(wait_for([&] { return occurrences(out(), "IP:198.51.100.8 已在缓存中") > 0; }, 15000)) << out();
    usleep(3000 * 1000);

    std::string o = out();
    EXPECT_NE(o.find("\x1b[31m198.51.100.11 查询失败\n\n\x1b[0m"), std::string::npos) << o;
    // 亚洲中国: cached, not blocked, no blocked line.
    EXPECT_FALSE(in_set("root0", empty_text));
    EXPECT_EQ(o.find("\x1b[31m198.51.100.8 "), std::string::npos) << o;
    // No output: neither cached nor blocked, so every frame asks again.
    EXPECT_FALSE(in_set("root0", silent));
    EXPECT_EQ(o.find("IP:198.51.100.9 已在缓存中"), std::string::npos) << o;
    EXPECT_GE(occurrences(err(), "no answer"), 2) << err();
}

TEST_F(daemon_e2e, region_variable_overrides_the_built_in_list)
{
    start({}, {"REGION=美国 德国"});
    EXPECT_TRUE(connect_from(net, china, "192.0.2.1", 2000));
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    ASSERT_TRUE(wait_for([&] { return occurrences(out(), "IP:203.0.113.5 已在缓存中") > 0; }, 15000)) << out();
    std::string o = out();
    EXPECT_NE(o.find("REGION: 美国 德国\n"), std::string::npos) << o;
    // 美国 is allowed now; 中国 of the database is not, but the tool's
    // answer names 中国, so nothing is blocked.
    EXPECT_EQ(o.find("198.51.100.7"), std::string::npos) << o;
    EXPECT_FALSE(in_set("root0", foreign));
    EXPECT_FALSE(in_set("root0", china));
}

TEST_F(daemon_e2e, an_address_the_server_gains_after_the_start_is_never_judged)
{
    start();
    // A foreign address of the database, given to the server itself.
    int status = -1;
    server_shell(net, "ip addr add 198.51.100.200/32 dev " + net.srv_if, &status);
    ASSERT_EQ(status, 0);
    // The server's own connection attempt from it is captured on the way out.
    connect_in(net.srv, "198.51.100.200", "192.0.2.2", 1500);
    usleep(2500 * 1000);
    std::string o = out();
    EXPECT_EQ(o.find("缓存IP数"), std::string::npos) << o;
    EXPECT_FALSE(in_set("root0", "198.51.100.200"));
}

TEST_F(daemon_e2e, an_address_the_server_takes_over_while_it_is_judged_is_not_blocked)
{
    start({}, {"TOOL_DELAY=2"});
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    // The pause is over and the tool has started its two seconds.
    ASSERT_TRUE(wait_for([&] { return out().find("缓存IP数 0") != std::string::npos; }, 5000)) << out();
    int status = -1;
    server_shell(net, std::string("ip addr add ") + foreign + "/32 dev lo", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(wait_for([&] { return read_file(dir + "/tool-runs") != ""; }, 5000)) << out();
    usleep(500 * 1000);
    std::string o = out();
    EXPECT_EQ(o.find("add_ip_to_ipset"), std::string::npos) << o;
    EXPECT_FALSE(in_set("root0", foreign));
}

TEST_F(daemon_e2e, an_address_the_server_gives_up_is_judged_again_once_a_client_holds_it)
{
    // Foreign addresses that the tool says 欧洲德国 for: one on the captured
    // interface, one on lo, whose frames leave by the captured interface.
    const std::vector<std::pair<std::string, std::string>> moved = {
        {"198.51.100.77", net.srv_if}, {"198.51.100.78", "lo"}};
    int status = -1;
    for (const auto& m : moved) {
        server_shell(net, "ip addr add " + m.first + "/32 dev " + m.second, &status);
        ASSERT_EQ(status, 0);
    }
    start();
    // While the server holds them, its own frames from them are skipped.
    for (const auto& m : moved) connect_in(net.srv, m.first, "192.0.2.2", 1500);
    usleep(1500 * 1000);
    for (const auto& m : moved) EXPECT_EQ(out().find(m.first), std::string::npos) << out();

    for (const auto& m : moved) {
        server_shell(net, "ip addr del " + m.first + "/32 dev " + m.second, &status);
        ASSERT_EQ(status, 0);
        run_shell("ip netns exec " + net.cli + " ip addr add " + m.first + "/32 dev " + net.cli_if);
    }
    // A client that keeps trying is judged within a few seconds.
    for (const auto& m : moved) {
        EXPECT_TRUE(wait_for([&] {
            connect_from(net, m.first, "192.0.2.1", 500);
            return in_set("root0", m.first);
        }, 8000)) << m.second << "\n" << out() << err();
        EXPECT_NE(out().find("\x1b[31m" + m.first + " 欧洲德国\n"), std::string::npos) << out();
    }
}

// A broadcast Ethernet frame with a tag per TPID (VLAN 100), outermost
// first, carrying a TCP SYN from src to the server's port 8080.
std::vector<unsigned char> tagged_syn(const char* src, const std::vector<unsigned>& tpids)
{
    std::vector<unsigned char> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01};
    for (unsigned tpid : tpids) f.insert(f.end(), {(unsigned char)(tpid >> 8), (unsigned char)tpid, 0, 100});
    f.insert(f.end(), {0x08, 0x00});
    size_t ip = f.size();
    f.insert(f.end(), {0x45, 0, 0, 40, 0, 1, 0, 0, 64, 6, 0, 0});
    for (uint32_t a : {xdb_ip(src), xdb_ip("192.0.2.1")})
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back((unsigned char)(a >> shift));
    uint32_t sum = 0;
    for (size_t i = ip; i < ip + 20; i += 2) sum += f[i] << 8 | f[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    f[ip + 10] = (unsigned char)(~sum >> 8);
    f[ip + 11] = (unsigned char)~sum;
    // Ports 40000 and 8080, sequence 1, header of 5 words, SYN.
    f.insert(f.end(), {0x9c, 0x40, 0x1f, 0x90, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0});
    return f;
}

TEST_F(daemon_e2e, an_outsider_whose_frames_arrive_tagged_is_blocked)
{
    // The capture hands these over with the tag back in place.
    start();
    EXPECT_TRUE(wait_for([&] {
        send_frame_from_client(net, tagged_syn(foreign, {0x8100}));
        return in_set("root0", foreign);
    }, 8000)) << out() << err();
    EXPECT_NE(out().find("\x1b[31m198.51.100.7 北美洲美国\n"), std::string::npos) << out();
}

// User and system CPU time that a process of ours has used so far.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name come the state (field 3) and, as fields 14 and 15,
    // the user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

TEST_F(daemon_e2e, a_flood_from_an_address_on_lo_beside_hundreds_of_interfaces_costs_little)
{
    // 150 veth pairs with an address on each end; the flood's source, a
    // foreign address of the database, is on lo.
    const std::string own = "198.51.100.201";
    std::string batch = "addr add " + own + "/32 dev lo\n";
    for (int i = 0; i < 150; ++i) {
        std::string n = std::to_string(i), net24 = "10." + std::to_string(i / 100) + "." + std::to_string(i % 100) + ".";
        batch += "link add va" + n + " type veth peer name vb" + n + "\n";
        batch += "addr add " + net24 + "1/24 dev va" + n + "\naddr add " + net24 + "2/24 dev vb" + n + "\n";
    }
    run_options input;
    input.input = batch;
    run_result made = run_program({"ip", "netns", "exec", net.srv, "ip", "-batch", "-"}, input);
    ASSERT_EQ(made.status, 0) << made.err;
    start();

    // The server's own frames from it, out of the captured interface:
    // 4,000 at 2,000 a second, while an outsider connects.
    double cpu_before = cpu_seconds(capture);
    pid_t flood = start_sending_frames(net.srv, net.srv_if, tagged_syn(own.c_str(), {}), 4000, 2000);
    ASSERT_GT(flood, 0);
    usleep(300 * 1000);
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    EXPECT_TRUE(wait_blocked(foreign, 4000)) << out() << err();
    EXPECT_EQ(wait_exit(flood, 10000), 0);
    usleep(300 * 1000);
    double cpu_used = cpu_seconds(capture) - cpu_before;

    // A listing of every address on every frame would take seconds here.
    EXPECT_LT(cpu_used, 0.5);
    EXPECT_EQ(out().find(own), std::string::npos) << out();
    std::string runs = read_file(dir + "/tool-runs");
    EXPECT_EQ(runs.find(own), std::string::npos) << runs;
    EXPECT_NE(runs.find(foreign), std::string::npos) << runs;

    // The same frames reach the decision: once the server gives the
    // address up, they are judged.
    int status = -1;
    server_shell(net, "ip addr del " + own + "/32 dev lo", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(wait_for([&] {
        pid_t more = start_sending_frames(net.srv, net.srv_if, tagged_syn(own.c_str(), {}), 1, 1);
        wait_exit(more, 2000);
        return read_file(dir + "/tool-runs").find(own) != std::string::npos;
    }, 6000)) << out() << err();
}

TEST_F(daemon_e2e, ipv6_connection_blocks_nothing)
{
    start();
    EXPECT_TRUE(connect_from(net, "2001:db8::2", "2001:db8::1", 2000));
    usleep(2500 * 1000);
    std::string o = out();
    EXPECT_EQ(o.find("缓存IP数"), std::string::npos) << o;
    EXPECT_EQ(o.find("0.0.0.0"), std::string::npos) << o;
    EXPECT_EQ(server_shell(net, "ipset list root0 | grep -c '^Number of entries: 0'"), "1\n");
}

TEST_F(daemon_e2e, sigterm_to_the_capture_process_ends_both_and_removes_the_segment)
{
    start();
    std::vector<pid_t> kids = children_of(capture);
    ASSERT_EQ(kids.size(), 1u);
    pid_t keeper = kids[0];
    ASSERT_GE(shmget(1234, 0, 0), 0) << "the segment should exist while the daemon runs";

    kill(capture, SIGTERM);
    EXPECT_EQ(wait_exit(capture, 10000), 0);
    EXPECT_EQ(wait_exit(keeper, 10000), 0);
    capture = -1;
    EXPECT_EQ(occurrences(out(), "Received signal 15, cleaning up...\n"), 2) << out();
    EXPECT_LT(shmget(1234, 0, 0), 0) << "the segment should be gone";
    EXPECT_EQ(err().find("捕获数据包时出错"), std::string::npos) << err();
    // The kernel sets outlive the daemon.
    EXPECT_TRUE(in_set("root0", "192.0.2.250") || server_shell(net, "ipset list -n").find("root0") != std::string::npos);
}

TEST_F(daemon_e2e, sigterm_to_the_set_keeper_alone_leaves_the_capture_running)
{
    start();
    std::vector<pid_t> kids = children_of(capture);
    ASSERT_EQ(kids.size(), 1u);
    kill(kids[0], SIGTERM);
    ASSERT_TRUE(wait_for([&] { return occurrences(out(), "Received signal 15, cleaning up...\n") == 1; }, 10000));
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    EXPECT_TRUE(wait_blocked(foreign)) << out() << err();
    EXPECT_EQ(kill(capture, 0), 0);
}

TEST_F(daemon_e2e, sigterm_during_a_slow_tool_run_ends_cleanly)
{
    start({}, {"TOOL_DELAY=4"});
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    // The pause of one second, then the tool starts its four seconds.
    ASSERT_TRUE(wait_for([&] { return out().find("缓存IP数 0") != std::string::npos; }, 5000)) << out();
    usleep(500 * 1000);
    kill(capture, SIGTERM);
    EXPECT_EQ(wait_exit(capture, 15000), 0) << err();
    capture = -1;
    // Under the sanitizer build a leak report would end the run otherwise.
    EXPECT_EQ(err().find("LeakSanitizer"), std::string::npos) << err();
    EXPECT_EQ(occurrences(out(), "Received signal 15, cleaning up...\n"), 2) << out();
}

// Puts bash in place of /bin/sh for the calling process and what it starts,
// in a mount namespace of its own, so the machine's shell stays as it is.
bool bash_as_sh()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(daemon_e2e, sigterm_while_the_tool_hangs_stops_both_within_a_second)
{
    // Without pidfd (an older kernel, a seccomp profile that does not know
    // the call) the shell's end cannot be polled for.
    bool can_refuse_pidfd = run_in_child([] { return refuse_pidfd_open() ? 0 : 1; }).status == 0;
    // Bash as the shell runs the lone command in its own process, so
    // nothing else holds the output open: the daemon waits for the shell's
    // end itself.
    struct row {
        const char* what;
        const char* tool_env;
        bool pidfd;
    } rows[] = {
        {"the tool hangs holding its output", "TOOL_HANG=1", true},
        {"without pidfd and with bash as the shell, the tool closes its output and sits on", "TOOL_CLOSE=1",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.pidfd && !can_refuse_pidfd) {
            ADD_FAILURE() << "cannot install a seccomp filter here";
            continue;
        }
        unlink((dir + "/tool-pids").c_str());
        start({}, {r.tool_env}, r.pidfd ? std::function<void()>() : [] {
            if (!refuse_pidfd_open() || !bash_as_sh()) _exit(125);
        });
        std::vector<pid_t> kids = children_of(capture);
        ASSERT_EQ(kids.size(), 1u);
        pid_t keeper = kids[0];
        EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
        ASSERT_TRUE(wait_for([&] { return read_file(dir + "/tool-pids") != ""; }, 5000)) << out();
        pid_t tool = std::stoi(read_file(dir + "/tool-pids"));
        usleep(300 * 1000);

        expect_sigterm_stops_both_within_a_second(keeper);
        EXPECT_TRUE(wait_for([&] { return !process_running(tool); }, 1000)) << "the tool is still running";
        EXPECT_FALSE(in_set("root0", foreign));
    }
}

TEST_F(daemon_e2e, a_launcher_with_sigterm_blocked_or_sigchld_ignored_changes_nothing)
{
    struct row {
        const char* what;
        void (*launcher)();
    } rows[] = {
        {"SIGTERM blocked",
         [] {
             sigset_t term;
             sigemptyset(&term);
             sigaddset(&term, SIGTERM);
             sigprocmask(SIG_BLOCK, &term, nullptr);
         }},
        {"SIGCHLD ignored", [] { signal(SIGCHLD, SIG_IGN); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        server_shell(net, "ipset flush root0");
        start({}, {}, r.launcher);
        std::vector<pid_t> kids = children_of(capture);
        ASSERT_EQ(kids.size(), 1u);
        pid_t keeper = kids[0];
        EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
        EXPECT_TRUE(wait_blocked(foreign)) << out() << err();
        EXPECT_EQ(err().find("pclose"), std::string::npos) << err();
        expect_sigterm_stops_both_within_a_second(keeper);
    }
}

TEST_F(daemon_e2e, missing_interface_ends_the_capture_while_the_set_keeper_goes_on)
{
    capture = start_in_server(net, dir, {HARLWICK_BIN, "-i", "nosuch0"}, {}, out_path, err_path);
    EXPECT_EQ(wait_exit(capture, 10000), 1);
    capture = -1;
    EXPECT_NE(err().find("无法打开设备 nosuch0: "), std::string::npos) << err();
    EXPECT_NE(out().find("可用的设备:\n"), std::string::npos) << out();
    // The orphaned set keeper keeps counting.
    ASSERT_TRUE(wait_for([&] { return occurrences(out(), "子进程当前 Ipset Rule 名 root0") >= 2; }, 8000)) << out();
}

struct filter_fault {
    const char* step;
    const char* line;
};

TEST_F(daemon_e2e, failing_filter_steps_end_the_capture_while_the_set_keeper_goes_on)
{
    for (const filter_fault& f : {filter_fault{"compile", "无法编译过滤器 tcp: "},
                                  filter_fault{"setfilter", "无法设置过滤器 tcp: filter refused by the test\n"}}) {
        SCOPED_TRACE(f.step);
        capture = start_in_server(net, dir, {HARLWICK_BIN, "-i", net.srv_if},
                                  {std::string("LD_PRELOAD=") + PCAP_FAULT_LIB,
                                   std::string("PCAP_FAULT=") + f.step,
                                   "ASAN_OPTIONS=verify_asan_link_order=0"},
                                  out_path, err_path);
        EXPECT_EQ(wait_exit(capture, 10000), 1);
        capture = -1;
        EXPECT_NE(err().find(f.line), std::string::npos) << err();
        int passes = occurrences(out(), "子进程当前 Ipset Rule 名 root0");
        EXPECT_TRUE(wait_for([&] { return occurrences(out(), "子进程当前 Ipset Rule 名 root0") > passes; }, 8000))
            << "the set keeper should go on: " << out();
        for (pid_t kid : children_of(getpid()))
            if (kid != net.listener) {
                kill(kid, SIGTERM);
                EXPECT_EQ(wait_exit(kid, 5000), 0);
            }
    }
}

TEST_F(daemon_e2e, the_real_tool_asks_the_service_and_its_answer_blocks)
{
    tls_files tls;
    ASSERT_EQ(make_tls_files(&tls), "");
    // The service listens on the server's own loopback, where the daemon's
    // tool looks for it.
    ASSERT_TRUE(enter_netns(net.srv));
    https_stub stub;
    nlohmann::json answers = {
        {lookup_target(foreign), {{"body", R"({"msg":"查询成功","data":{"continent":"北美洲","country":"美国"}})"}}},
        {lookup_target(empty_text), {{"body", R"({"msg":"查询成功","data":{"continent":"亚洲","country":"中国"}})"}}},
    };
    ASSERT_EQ(start_stub(&stub, tls, answers, tls.cert, tls.key), "");
    run_shell("cp " + std::string(TESSVANE_TEST_BIN) + " '" + dir + "/Ordwell/tessvane'");

    start({}, {"SSL_CERT_FILE=" + tls.ca});
    EXPECT_TRUE(connect_from(net, foreign, "192.0.2.1", 2000));
    EXPECT_TRUE(connect_from(net, empty_text, "192.0.2.1", 2000));
    EXPECT_TRUE(wait_blocked(foreign)) << out() << err();
    ASSERT_TRUE(wait_for([&] { return occurrences(out(), "IP:198.51.100.8 已在缓存中") > 0; }, 15000)) << out() << err();

    std::string o = out();
    EXPECT_NE(o.find("\x1b[31m198.51.100.7 北美洲美国\n\n\x1b[0m"), std::string::npos) << o;
    EXPECT_FALSE(in_set("root0", empty_text));
    std::vector<std::string> requests = stub_requests(stub);
    EXPECT_EQ(requests.size(), 2);
    stop_stub(&stub);
    remove_tls_files(tls);
}

}  // namespace
