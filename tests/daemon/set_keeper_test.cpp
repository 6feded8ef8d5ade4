// The set keeper's passes against the real kernel, in private namespaces.
#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cap.h"
#include "daemon_support.h"
#include "namespaces.h"
#include "process.h"

namespace {

// Printed on each counted pass while the last set is in use, and also by the rotation that reaches
// it.
const std::string limit_lines = "已达到最大规则数限制，停止创建新规则。\n请手动清理Ipset规则\n";

std::string name_line(int n) { return "子进程当前 Ipset Rule 名 root" + std::to_string(n) + "\n"; }
std::string count_line(int n, int count)
{
    return "IPSet root" + std::to_string(n) + " 中的 IP 数量: " + std::to_string(count) + "\n";
}

// Runs `passes` passes of the keeper at set number `start`, in a child, and
// appends the number and the segment's name it ended with.
run_result keeper_passes(int start, int passes)
{
    // The segment pointer and the set number are globals; setting them in a child leaves the test
    // process untouched and lets the printed lines be captured.
    return run_in_child([=] {
        int id = shmget(IPC_PRIVATE, shm_size, IPC_CREAT | 0600);
        RULE_NAME = static_cast<char*>(shmat(id, nullptr, 0));
        // Removal is only marked while the segment is attached and takes effect when the child
        // ends, so nothing is left behind. It has to follow shmat, since an unattached segment
        // would vanish at once.
        shmctl(id, IPC_RMID, nullptr);
        RULE_NAME_NUMBER = start;
        // The number and the published name are separate state and must agree before the first
        // pass.
        publish_set_name(start);
        for (int i = 0; i < passes; ++i) set_keeper_pass();
        // Room for the longest name, "root26", and its terminator.
        char name[8];
        current_set_name(name);
        printf("= %d %s\n", RULE_NAME_NUMBER, name);
        return 0;
    });
}

// -S also prints the chain's policy as a "-P" line, so tests count "-A INPUT" to get the number of
// rules.
std::string rules() { return run_shell("iptables -S INPUT").out; }
std::string sets() { return run_shell("ipset list -n").out; }

}  // namespace

TEST(SetKeeper, PassesAtTheEdges)
{
    REQUIRE_PRIVATE_NAMESPACES();
    struct row {
        const char* what;
        int start;
        int members;        // in the start set; -1: the set does not exist
        const char* extra;  // further set made beforehand, or ""
        int passes;
        std::string out;
        std::string sets_after;
        std::string rule_after;  // expected in iptables -S, or "" for no rule
    };
    // The first two rows pin the threshold: 65534 members stay, 65535 move on to the next number.
    // The others cover the last set, 26, where no further number exists, a start set that is
    // missing, and a next set whose name is already taken.
    const row table[] = {
        {"65534 members stay", 0, 65534, "", 1, name_line(0) + count_line(0, 65534) + "= 0 root0\n",
         "root0\n", ""},
        {"65535 members rotate", 0, 65535, "", 1,
         name_line(0) + count_line(0, 65535) + "= 1 root1\n", "root0\nroot1\n",
         "-A INPUT -m set --match-set root1 src -j DROP"},
        {"rotation to the last set prints the limit at once", 25, 65535, "", 2,
         name_line(25) + count_line(25, 65535) + limit_lines + name_line(26) + count_line(26, 0) +
             limit_lines + "= 26 root26\n",
         "root25\nroot26\n", "-A INPUT -m set --match-set root26 src -j DROP"},
        {"the last set never rotates", 26, 65535, "", 1,
         name_line(26) + count_line(26, 65535) + limit_lines + "= 26 root26\n", "root26\n", ""},
        {"a failing count prints only the name", 26, -1, "", 1, name_line(26) + "= 26 root26\n", "",
         ""},
        {"a failed rotation keeps the new number and inserts no rule", 4, 65535, "root5", 1,
         name_line(4) + count_line(4, 65535) + "创建 IPSet root5 失败\n= 5 root5\n",
         "root4\nroot5\n", ""},
    };
    for (const auto& r : table) {
        // The rules go first because the kernel refuses to destroy a set that a rule still refers
        // to. Each row then starts with no sets at all.
        ASSERT_EQ(run_shell("iptables -F INPUT && ipset destroy").status, 0);
        // 0 would still create an empty set; only a negative count leaves the start set missing.
        if (r.members >= 0) {
            ASSERT_TRUE(ipset_restore(restore_text("root" + std::to_string(r.start), r.members)));
        }
        // Occupies the name the rotation wants, so creating root5 fails. The keeper still ends on
        // number 5 but inserts no rule.
        if (*r.extra) {
            ASSERT_EQ(run_shell(std::string("ipset create ") + r.extra + " hash:ip").status, 0);
        }

        run_result c = keeper_passes(r.start, r.passes);
        EXPECT_EQ(c.status, 0) << r.what;
        EXPECT_EQ(c.out, r.out) << r.what;
        // Sorted by version order so that the comparison does not hang on the order in which the
        // kernel lists sets.
        EXPECT_EQ(run_shell("ipset list -n | sort -V").out, r.sets_after) << r.what;
        std::string chain = rules();
        // An exact count also catches a rule inserted twice or one inserted for the wrong set.
        EXPECT_EQ(occurrences(chain, "-A INPUT"), r.rule_after.empty() ? 0 : 1) << r.what << "\n" << chain;
        if (!r.rule_after.empty()) {
            EXPECT_NE(chain.find(r.rule_after), std::string::npos) << r.what << "\n" << chain;
        }
        if (r.members < 0) {
            EXPECT_EQ(c.err, "自定义错误: The set with the given name does not exist\n") << r.what;
        }
    }
}

TEST(SetKeeper, FreshStartCreatesSetZeroAndCountsIt)
{
    REQUIRE_PRIVATE_NAMESPACES();
    running_daemon d = start_daemon({HARLWICK_BIN, "-i", "lo"});
    // The count line comes after the set's creation and the first count, so the segment, the set
    // and the rules can be inspected from here on.
    ASSERT_TRUE(wait_for_output(d, count_line(0, 0))) << read_file(d.out_path) << read_file(d.err_path);

    // Size 0 without IPC_CREAT only looks up an existing segment, so the test cannot create the
    // one it checks for.
    int id = shmget(shm_key, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, shm_size);
    // Read before the test attaches the segment itself, which would raise the number to 3.
    EXPECT_EQ(ds.shm_nattch, 2u) << "capture process and set keeper";
    char* seg = static_cast<char*>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_STREQ(seg, "root0");
    shmdt(seg);
    EXPECT_EQ(sets(), "root0\n");
    EXPECT_EQ(rules().find("-A INPUT"), std::string::npos) << "no rule for set 0";

    EXPECT_EQ(stop_daemon(d), 0);
    // The capture process prints its device list beside the keeper's lines.
    std::string out = read_file(d.out_path);
    EXPECT_NE(out.find(name_line(0)), std::string::npos) << out;
    EXPECT_NE(out.find(count_line(0, 0)), std::string::npos) << out;
    // Capture process and keeper each print the line once, and stop_daemon waits for both, so the
    // file is complete when it is read.
    EXPECT_EQ(occurrences(out, "Received signal 15, cleaning up...\n"), 2) << out;
    EXPECT_EQ(read_file(d.err_path), "");
    EXPECT_LT(shmget(shm_key, 0, 0), 0) << "the segment is removed";
}

TEST(SetKeeper, FullSetZeroFromAnEarlierRunRotatesToSetOne)
{
    REQUIRE_PRIVATE_NAMESPACES();
    // Filled before the daemon starts, so its own attempt to create root0 fails with the two error
    // lines checked below, and it carries on with the existing set.
    ASSERT_TRUE(ipset_restore(restore_text("root0", 65535)));
    running_daemon d = start_daemon({HARLWICK_BIN, "-i", "lo"});
    ASSERT_TRUE(wait_for_output(d, name_line(1), 1, 10000)) << read_file(d.out_path);
    // The name alone only shows that a pass on set 1 began; its count shows that the new set
    // exists and can be listed.
    ASSERT_TRUE(wait_for_output(d, count_line(1, 0)));
    EXPECT_EQ(stop_daemon(d), 0);

    std::string out = read_file(d.out_path);
    size_t first_count = out.find(count_line(0, 65535));
    ASSERT_NE(first_count, std::string::npos) << out;
    // Set 0 must be counted before set 1 is named, which proves a rotation and not a start at
    // number 1.
    EXPECT_GT(out.find(name_line(1)), first_count) << out;
    EXPECT_EQ(read_file(d.err_path),
              "自定义错误: Set cannot be created: set with the same name already exists\n"
              "创建 IPSet root0 失败\n");
    EXPECT_EQ(sets(), "root0\nroot1\n");
    std::string chain = rules();
    EXPECT_NE(chain.find("-A INPUT -m set --match-set root1 src -j DROP"), std::string::npos) << chain;
    EXPECT_EQ(occurrences(chain, "-A INPUT"), 1) << chain;
}

TEST(SetKeeper, SigtermEndsTheKeeperAloneWithoutWaitingOutItsSleep)
{
    REQUIRE_PRIVATE_NAMESPACES();
    running_daemon d = start_daemon({HARLWICK_BIN, "-i", "lo"});
    ASSERT_TRUE(wait_for_output(d, count_line(0, 0)));
    // The kernel lists the children of one thread here, separated by blanks; the main thread's id
    // equals the process id. atoi takes the first entry, and gives 0 for an empty list.
    std::string children = read_file("/proc/" + std::to_string(d.pid) + "/task/" +
                                     std::to_string(d.pid) + "/children");
    int keeper = atoi(children.c_str());
    ASSERT_GT(keeper, 0) << "no child listed for the capture process";

    auto sent = std::chrono::steady_clock::now();
    kill(keeper, SIGTERM);
    ASSERT_TRUE(wait_for_output(d, "Received signal 15, cleaning up...\n", 1, 5000));
    // The measured time includes up to one 20 ms polling step of wait_for_output, small against
    // the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
    // Signal 0 delivers nothing and only tests that the process exists; the single signal line
    // checked next shows that the capture process has not begun to clean up.
    EXPECT_EQ(kill(d.pid, 0), 0) << "the capture process goes on";
    EXPECT_EQ(occurrences(read_file(d.out_path), "Received signal"), 1);

    EXPECT_EQ(stop_daemon(d), 0);
    // The second line comes from the capture process, ended by stop_daemon; the keeper has already
    // printed its own.
    EXPECT_EQ(occurrences(read_file(d.out_path), "Received signal 15, cleaning up...\n"), 2);
}
