// The real harlwick program: options, the firewall loop and the shared
// segment, run inside private network and IPC namespaces.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cap.h"
#include "daemon_support.h"
#include "namespaces.h"
#include "process.h"

namespace {

// Runs the built program as a separate process and judges it from outside: exit status, output,
// iptables rules, ipsets and the shared memory segment. Runs that end by themselves go through
// harlwick(), while start_daemon serves those that must be signalled or watched while running.
// Each test first requires private namespaces, because it would otherwise touch the rules, sets
// and segments of the host. Tests that leave sets or a segment behind on purpose remove them or
// check what became of them.
const std::string bin = HARLWICK_BIN;

// Compared byte for byte, including the 24 blanks that end the -s line and the empty last line,
// which is the twelfth.
const std::string usage_text =
    std::string("Harlwick version ") + HARLWICK_VERSION_TEXT + "\n" +
    "Harlwick: blocks clients from outside the allowed regions\n"
    "Contact: the Harlwick maintainers\n"
    "Date: 2026\n"
    "  Usage: harlwick [-d] [-i <interface>] [-s <start|stop>] [-h|-?]\n"
    "      -d      Daemon mode\n"
    "      -i      interface (default eth0)\n"
    "      -s      regular signal (default start|stop)                        \n"
    "                  start Enable Iptables rule\n"
    "                  stop  Disable Iptables rule\n"
    "      -h|-?   Help Information\n"
    "\n";

// The arguments are taken by value because the program's path is put in front. That path is
// argv[0], which is why getopt's error texts in the tests start with it.
run_result harlwick(std::vector<std::string> args, int timeout = 20)
{
    args.insert(args.begin(), bin);
    run_options opts;
    opts.timeout_seconds = timeout;
    return run_program(args, opts);
}

// "-p tcp" tells a rule of the loop from a rotation rule, which names the same set without it.
std::string loop_rule(int n)
{
    return "-A INPUT -p tcp -m set --match-set root" + std::to_string(n) + " src -j DROP\n";
}

std::string rules() { return run_shell("iptables -S INPUT").out; }

// Makes every way of creating a process fail with EAGAIN from here on.
bool refuse_new_processes()
{
    // Jump distances count from the following instruction, so 4, 3, 2 and 1 all land on the last
    // one, which returns EAGAIN. The #else branches repeat the clone test where a call does not
    // exist, since leaving the instruction out would shift these distances.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_fork
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 4, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
#endif
#ifdef __NR_vfork
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 3, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs an unprivileged process may not install a filter, so it is set first.
    // The filter survives exec and therefore also binds the program started afterwards.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

TEST(CommandLine, UsageTextIsTwelveLines)
{
    REQUIRE_PRIVATE_NAMESPACES();
    run_result r = harlwick({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(occurrences(r.out, "\n"), 12);
    EXPECT_NE(r.out.find("      -s      regular signal (default start|stop)" + std::string(24, ' ') + "\n"),
              std::string::npos);
}

TEST(CommandLine, OptionsThatEndWithTheUsageText)
{
    REQUIRE_PRIVATE_NAMESPACES();
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    // The words after -s must match exactly, so "START", "begin" and "Stop" all give the usage
    // text. "-hs start" shows that options act in order: -h ends the run before -s is reached.
    // Even the invalid options end with status 0.
    const row table[] = {
        {{"-?"}, ""},
        {{"-x"}, bin + ": invalid option -- 'x'\n"},
        {{"-i", "lo", "-x"}, bin + ": invalid option -- 'x'\n"},
        {{"-i"}, bin + ": option requires an argument -- 'i'\n"},
        {{"-s"}, bin + ": option requires an argument -- 's'\n"},
        {{"-s", "START"}, ""},
        {{"-s", "begin"}, ""},
        {{"-sStop"}, ""},
        {{"-ilo", "-h"}, ""},
        {{"word", "-h", "other"}, ""},
        {{"-hs", "start"}, ""},
        {{"-i", std::string(300, 'e'), "-h"}, ""},
    };
    for (const auto& r : table) {
        std::string what;
        // Cutting each argument at 20 characters keeps the 300-byte name out of the failure
        // message.
        for (const auto& a : r.args) what += a.substr(0, 20) + " ";
        run_result res = harlwick(r.args, 10);
        EXPECT_EQ(res.status, 0) << what;
        EXPECT_EQ(res.out, usage_text) << what;
        EXPECT_EQ(res.err, r.err) << what;
    }
    // The policy line "-P INPUT" is always listed, so the search is for an appended rule.
    EXPECT_EQ(rules().find("-A INPUT"), std::string::npos) << "-h before -s changes no rule";
}

TEST(CommandLine, FirewallLoopAppendsAndDeletesRulesOfExistingSets)
{
    REQUIRE_PRIVATE_NAMESPACES();
    // The loop covers sets 0 to 26. root27 exists but must get no rule, and the missing sets 2 to
    // 25 must cause neither a rule nor an error text.
    ASSERT_EQ(run_shell("for n in 0 1 26; do ipset create root$n hash:ip; done; ipset create root27 hash:ip").status, 0);
    // A rotation rule is no rule of the loop, and the loop's stop leaves it.
    ASSERT_EQ(run_shell("iptables -I INPUT -m set --match-set root1 src -j DROP").status, 0);
    const std::string rotation = "-A INPUT -m set --match-set root1 src -j DROP\n";

    run_result start = harlwick({"-s", "start"});
    EXPECT_EQ(start.status, 0);
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, "");
    EXPECT_EQ(rules(), "-P INPUT ACCEPT\n" + rotation + loop_rule(0) + loop_rule(1) + loop_rule(26));

    // -s acts before a later -d, undetached; a long interface name before it is harmless.
    run_result stop = harlwick({"-i", std::string(300, 'e'), "-sstop", "-d"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(rules(), "-P INPUT ACCEPT\n" + rotation);

    // -d first: the started process ends at once and the detached one runs the loop.
    run_result detached = harlwick({"-d", "-s", "start"});
    EXPECT_EQ(detached.status, 0);
    // The started process returns before the detached one is done, so this polls for up to 100 *
    // 50 ms = 5 s. It waits for root26 because that rule is appended last.
    for (int i = 0; i < 100 && rules().find(loop_rule(26)) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rules(), "-P INPUT ACCEPT\n" + rotation + loop_rule(0) + loop_rule(1) + loop_rule(26));
    // Size 0 without IPC_CREAT only looks the segment up, so a negative result means there is
    // none.
    EXPECT_LT(shmget(shm_key, 0, 0), 0) << "the loop ends before the segment";
}

TEST(CommandLine, SigtermDuringTheFirewallLoopCleansUp)
{
    REQUIRE_PRIVATE_NAMESPACES();
    // An iptables that takes its time, so that the signal lands mid-loop.
    char dir[] = "/tmp/harlwick-slow-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fake = std::string(dir) + "/iptables";
    // Each call takes at least 0.05 s and logs its arguments as one line. 27 calls last 1.35 s or
    // more, so a signal after 0.3 s falls inside the loop.
    std::ofstream(fake) << "#!/bin/sh\nsleep 0.05\necho \"$@\" >> " << dir << "/calls\n";
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    std::string old_path = getenv("PATH");
    setenv("PATH", (std::string(dir) + ":" + old_path).c_str(), 1);
    running_daemon d = start_daemon({bin, "-s", "start"});
    // The started process already has its own copy of the environment, so PATH can be put back at
    // once for the commands that follow.
    setenv("PATH", old_path.c_str(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(d.pid, SIGTERM);
    EXPECT_EQ(stop_daemon(d), 0);
    EXPECT_EQ(read_file(d.out_path), "Received signal 15, cleaning up...\n");
    std::string calls = read_file(std::string(dir) + "/calls");
    // One call for each of the sets 0 to 26, although the signal came after only a few of them.
    EXPECT_EQ(occurrences(calls, "\n"), 27) << "the shell's loop is not stopped";
    EXPECT_NE(calls.find("-A INPUT -p tcp -m set --match-set root26 src -j DROP\n"), std::string::npos);
    run_shell(std::string("rm -rf ") + dir);
}

TEST(CommandLine, SigtermDuringAFailingOpeningStillStopsBothProcesses)
{
    REQUIRE_PRIVATE_NAMESPACES();
    setenv("LD_PRELOAD", TERM_DURING_OPEN_LIB, 1);
    // The address sanitizer otherwise refuses to start when a preloaded library comes before its
    // runtime.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    running_daemon d = start_daemon({bin, "-i", "nosuch0"});
    unsetenv("LD_PRELOAD");
    unsetenv("ASAN_OPTIONS");
    // A failed opening alone ends with status 1, as the test of the long interface name shows.
    // Here the signal makes it 0.
    EXPECT_EQ(wait_daemon_exit(d, 10000), 0);
    EXPECT_NE(read_file(d.err_path).find("无法打开设备 nosuch0: "), std::string::npos);
    EXPECT_TRUE(wait_for_output(d, "Received signal 15, cleaning up...\n", 2, 5000))
        << "the set keeper is told as well: " << read_file(d.out_path);
    EXPECT_LT(shmget(shm_key, 0, 0), 0) << "the segment is removed";
    run_shell("ipset destroy");
}

TEST(CommandLine, LongInterfaceNameIsCutTo255Bytes)
{
    REQUIRE_PRIVATE_NAMESPACES();
    running_daemon d = start_daemon({bin, "-i", std::string(300, 'e')});
    EXPECT_EQ(wait_daemon_exit(d, 10000), 1);
    // The ": " right after the 255th letter proves the exact length of the cut name.
    EXPECT_NE(read_file(d.err_path).find("无法打开设备 " + std::string(255, 'e') + ": "), std::string::npos)
        << read_file(d.err_path);
    EXPECT_EQ(read_file(d.err_path).find(std::string(256, 'e')), std::string::npos);
}

TEST(SharedSegment, ExistingSegmentThatIsNotOursIsRefused)
{
    REQUIRE_PRIVATE_NAMESPACES();
    struct row {
        const char* what;
        size_t size;
        int mode;
        bool foreign_owner;
        std::string err;
    };
    // The first two segments belong to the user running the program, so the kernel alone would
    // grant access, and the refusal must come from the program's own check of the mode. Asking for
    // more than the 100 bytes of the last one makes shmget itself fail with EINVAL.
    const row table[] = {
        {"world-accessible", 1024, 0666, false, "shmget: Permission denied\n"},
        {"group-readable", 1024, 0640, false, "shmget: Permission denied\n"},
        {"owned by someone else", 1024, 0600, true, "shmget: Permission denied\n"},
        {"too small", 100, 0600, false, "shmget: Invalid argument\n"},
    };
    for (const auto& r : table) {
        // IPC_EXCL makes this fail if a segment is already there, so a row never runs on one left
        // by the row before.
        int id = shmget(shm_key, r.size, IPC_CREAT | IPC_EXCL | r.mode);
        ASSERT_GE(id, 0) << r.what;
        if (r.foreign_owner) {
            shmid_ds ds;
            // IPC_SET takes owner, group and mode from the structure, so the current values are
            // read first and only the owner is changed.
            ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
            ds.shm_perm.uid = 65534;
            ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        }
        run_result res = harlwick({}, 10);
        EXPECT_EQ(res.status, 1) << r.what;
        EXPECT_EQ(res.out, "") << r.what;
        EXPECT_EQ(res.err, r.err) << r.what;
        // The same id proves that the refused segment was neither removed nor replaced.
        EXPECT_EQ(shmget(shm_key, 0, 0), id) << r.what << ": the segment stays";
        shmctl(id, IPC_RMID, nullptr);
    }
    run_shell("ipset destroy");
}

TEST(SharedSegment, SecondDaemonAttachesTheSameSegment)
{
    REQUIRE_PRIVATE_NAMESPACES();
    // A segment of our own left by an earlier run is used, and set 0 is named again.
    int id = shmget(shm_key, shm_size, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    char* seg = static_cast<char*>(shmat(id, nullptr, 0));
    // Stands for a name left by an earlier run. The first daemon must overwrite it with root0,
    // which the test sees through its own attachment.
    strcpy(seg, "root7");

    running_daemon first = start_daemon({bin, "-i", "lo"});
    ASSERT_TRUE(wait_for_output(first, "IPSet root0 中的 IP 数量: 0\n"));
    EXPECT_STREQ(seg, "root0");
    running_daemon second = start_daemon({bin, "-i", "lo"});
    ASSERT_TRUE(wait_for_output(second, "子进程当前 Ipset Rule 名 root0\n"));
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 5u) << "two processes of each daemon and this test";
    // The first daemon already holds root0, so creating it fails for the second, which reports
    // this and still keeps running.
    EXPECT_EQ(read_file(second.err_path),
              "自定义错误: Set cannot be created: set with the same name already exists\n"
              "创建 IPSet root0 失败\n");
    EXPECT_EQ(stop_daemon(second), 0);
    EXPECT_EQ(stop_daemon(first), 0);
    // A segment marked for removal disappears only with its last detach, so the test has to let go
    // as well.
    shmdt(seg);
}

TEST(SharedSegment, FailedForkEndsTheStartWithStatusOne)
{
    REQUIRE_PRIVATE_NAMESPACES();
    // A seccomp filter cannot be taken off again, so it is installed in a child that ends with it.
    // Status 99 means the filter was refused and 98 that exec failed, both distinct from the
    // program's own 1.
    run_result c = run_in_child([] {
        // The leak checker needs a thread of its own at exit.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (!refuse_new_processes()) _exit(99);
        execl(bin.c_str(), bin.c_str(), (char*)nullptr);
        return 98;
    });
    ASSERT_NE(c.status, 99) << "seccomp filter refused";
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "fork: Resource temporarily unavailable\n");
    int id = shmget(shm_key, 0, 0);
    EXPECT_GE(id, 0) << "no exit before the fork removes the segment";
    // The segment outlives the program here, so the test has to remove it.
    shmctl(id, IPC_RMID, nullptr);
}
