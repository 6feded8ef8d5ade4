// Command runner: whole standard output as one heap string, block growth,
// and the failure paths.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "no_pidfd.h"
#include "process.h"

namespace {

// head takes n zero bytes and tr turns each into c, so the command's output is exactly n bytes
// with no newline at the end.
std::string repeat_command(char c, size_t n)
{
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + std::string(1, c);
}

struct output_case {
    const char* name;
    std::string command;
    std::string expected;
    // Capacity the runner should report, which is the allocated size and not the length of the
    // text.
    size_t block_size;
};

// A block starts at 128 bytes and doubles until the text so far, the new piece and a NUL fit. So
// 127 bytes fill the first block exactly, while 128 need 129 and get 256. A NUL byte cuts its
// piece because the runner measures it with strlen: "ab\0cd\n" adds only "ab". A lone NUL still
// counts as a piece, so the result is an empty string and not null.
TEST(execute_command, returns_whole_output_in_doubling_blocks)
{
    // These 3001 bytes reach the runner through its 1024-byte buffer as pieces of 1023, 1023 and
    // 955. With the NUL they need 1024, 2047 and 3002 bytes, so the block grows to 1024, 2048 and
    // then 4096.
    const std::string long_line = std::string(3000, 'x') + "\n";
    const std::vector<output_case> cases = {
        {"one line of 20 bytes", "printf '%s\\n' 1234567890123456789", "1234567890123456789\n", 128},
        {"127 bytes", repeat_command('a', 127), std::string(127, 'a'), 128},
        {"128 bytes", repeat_command('a', 128), std::string(128, 'a'), 256},
        {"first piece of 300 bytes", repeat_command('b', 300), std::string(300, 'b'), 512},
        {"line longer than 1023 bytes", repeat_command('x', 3000) + "; echo", long_line, 4096},
        {"several lines", "printf 'one\\ntwo\\n\\nthree\\n'", "one\ntwo\n\nthree\n", 128},
        {"non-zero exit after output", "echo answer; exit 3", "answer\n", 128},
        {"NUL ends its piece", "printf 'ab\\0cd\\nef\\n'", "abef\n", 128},
        {"single NUL", "printf '\\0'", "", 128},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t block_size = 0;
        char* output = execute_command_capacity(c.command.c_str(), &block_size);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(std::string(output), c.expected);
        EXPECT_EQ(block_size, c.block_size);
        free(output);
    }
}

TEST(execute_command, plain_runner_gives_the_same_string)
{
    char* output = _execute_command("echo 亚洲中国");
    ASSERT_NE(output, nullptr);
    EXPECT_STREQ(output, "亚洲中国\n");
    free(output);
}

// Without a single piece read, no block is ever allocated, and the null result then means no
// output and not a failure. The exit status of the command plays no part.
TEST(execute_command, no_output_gives_null_without_an_error_line)
{
    const std::vector<std::string> commands = {
        "true",
        "echo only-on-stderr >&2; exit 1",
        "no_such_command_for_harlwick_tests",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        run_result got = run_in_child([&] {
            // Starts at a value the runner never reports, so the test sees that the size is reset
            // to 0.
            size_t block_size = 99;
            char* output = execute_command_capacity(command.c_str(), &block_size);
            return output == nullptr && block_size == 0 ? 0 : 1;
        });
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, "");
        // Only the runner's own prefixes are looked for, because two of these commands put text of
        // their own on standard error.
        EXPECT_EQ(got.err.find("popen"), std::string::npos) << got.err;
        EXPECT_EQ(got.err.find("pclose"), std::string::npos) << got.err;
    }
    // The command's own standard error is the caller's.
    run_result got = run_in_child([] { return _execute_command("echo passed-through >&2") == nullptr ? 0 : 1; });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "passed-through\n");
}

// The limit makes pipe2 fail before anything is spawned, so the command never runs. The lowered
// limit stays within the child process.
TEST(execute_command, popen_failure_is_reported)
{
    run_result got = run_in_child([] {
        // Only the three standard streams may stay open: no room for the pipe.
        struct rlimit limit = {3, 3};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 2;
        return _execute_command("echo unreachable") == nullptr ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, std::string("popen: ") + strerror(EMFILE) + "\n");
}

// The output has been read in full by the time waitpid fails with ECHILD. The runner frees it and
// gives null, and close_command keeps errno across closing the pidfd so that the printed cause is
// the right one.
TEST(execute_command, pclose_failure_drops_the_output)
{
    run_result got = run_in_child([] {
        // With SIGCHLD ignored the kernel reaps the shell, so the wait fails.
        signal(SIGCHLD, SIG_IGN);
        return _execute_command("echo collected") == nullptr ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, std::string("pclose: ") + strerror(ECHILD) + "\n");
}

// Runs body in a child where pidfd_open fails, as on kernels before 5.3;
// status 77 when the filter could not be installed.
run_result run_without_pidfd(const std::function<int()>& body)
{
    // The filter is installed inside the child, since a seccomp filter cannot be taken off again
    // and would otherwise stay for the later tests.
    return run_in_child([&] { return refuse_pidfd_open() ? body() : 77; });
}

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself and
// not in a helper or in the lambda run by the child.
#define SKIP_IF_NO_FILTER(got) \
    if ((got).status == 77) GTEST_SKIP() << "cannot install a seccomp filter here"

// With exit_fd at -1 the runner takes its other path and looks every 20 ms whether the shell has
// ended.
TEST(execute_command, without_pidfd_the_command_is_still_waited_for)
{
    run_result got = run_without_pidfd([] {
        // The shell closes its standard output and lives on for 0.2 s, so the reader meets end of
        // file well before there is an exit to collect. The text must survive that gap and the
        // exit status 3.
        char* late = _execute_command("echo answer; exec >&-; sleep 0.2; exit 3");
        char* nothing = _execute_command("true");
        printf("%s|%s", late ? late : "null", nothing ? nothing : "null");
        free(late);
        free(nothing);
        // With SIGCHLD ignored the kernel reaps the shell, so the wait fails.
        signal(SIGCHLD, SIG_IGN);
        // Here waitid fails as well. shell_ended counts that as ended, so the loop stops and
        // waitpid gets to report ECHILD.
        return _execute_command("echo collected") == nullptr ? 0 : 1;
    });
    SKIP_IF_NO_FILTER(got);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "answer\n|null");
    EXPECT_EQ(got.err, std::string("pclose: ") + strerror(ECHILD) + "\n");
}

TEST(execute_command, the_command_holds_only_its_standard_descriptors)
{
    // The runner's own descriptors, left open across exec as a library might.
    run_result got = run_in_child([] {
        int ends[2];
        // None of these descriptors is close-on-exec, so they would reach the command if the spawn
        // did not close everything above standard error.
        if (pipe(ends) != 0 || eventfd(0, 0) < 0 || dup(STDERR_FILENO) < 0)
            return 2;
        // readlink adds no NUL; the zero fill and the byte held back from each call provide it.
        char own[2][256] = {};
        if (readlink("/proc/self/fd/0", own[0], sizeof own[0] - 1) < 0 ||
            readlink("/proc/self/fd/2", own[1], sizeof own[1] - 1) < 0)
            return 3;
        // The outer shell expands $$ to its own process number, so the listing is that of the
        // process the runner spawned.
        char* listing = _execute_command("find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'");
        printf("0 %s\n2 %s\n%s", own[0], own[1], listing ? listing : "null");
        free(listing);
        return 0;
    });
    ASSERT_EQ(got.status, 0) << got.err;
    std::istringstream lines(got.out);
    std::string own_in, own_err, line;
    std::getline(lines, own_in);
    std::getline(lines, own_err);
    std::vector<std::string> listed;
    while (std::getline(lines, line))
        listed.push_back(line);
    ASSERT_EQ(listed.size(), 3u) << got.out;
    EXPECT_EQ(listed[0], own_in);
    // Standard output is the runner's new pipe, whose inode number is not known here, so only the
    // kind of file is compared.
    EXPECT_EQ(listed[1].rfind("1 pipe:", 0), 0u) << listed[1];
    EXPECT_EQ(listed[2], own_err);
}

TEST(execute_command, the_command_starts_with_no_signal_blocked_or_ignored)
{
    run_result got = run_in_child([] {
        sigset_t all;
        sigfillset(&all);
        // A blocked mask and ignored signals both survive exec, so the command would inherit them
        // unless the spawn attributes reset them.
        sigprocmask(SIG_BLOCK, &all, nullptr);
        signal(SIGTERM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        // The state of the command itself: the shell, while it waits for
        // a child, blocks every signal for a moment.
        char* state = _execute_command("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
        printf("%s", state ? state : "null");
        free(state);
        return 0;
    });
    ASSERT_EQ(got.status, 0) << got.err;
    std::istringstream lines(got.out);
    std::string name;
    // All bits start set, so a listing that cannot be parsed fails the checks below instead of
    // passing as zero.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    lines >> name >> std::hex >> blocked >> name >> ignored;
    EXPECT_EQ(blocked, 0u) << got.out;
    // Signal n is bit n - 1 of the mask, so SIGTERM, number 15, is 0x4000. These three are the
    // ones the runner sets back to their default action.
    for (int sig : {SIGTERM, SIGCHLD, SIGPIPE})
        EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig << " is ignored: " << got.out;
}

TEST(execute_command, a_stop_during_the_command_ends_it_at_once_and_gives_null)
{
    // Each command notes in ./pids the processes it leaves behind, then hangs.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"output, then a wait that never ends", "echo $$ > pids; echo partial; exec sleep 30"},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo \"$$ $!\" > pids; echo partial; wait"},
        {"closes its output, then hangs", "echo $$ > pids; exec >&-; sleep 30"},
        {"a child of the shell holds the output", "sleep 30 & echo \"$$ $!\" > pids; wait"},
        {"a child ignores SIGTERM, the shell does not", "(trap '' TERM; exec sleep 30) & echo \"$$ $!\" > pids; wait"},
        // The shell dies at once; the tool behind it takes 0.1 s to clean up.
        {"a child cleans up after SIGTERM",
         "sh -c 'trap \"sleep 0.1; echo done > cleaned; exit 0\" TERM; while :; do sleep 0.01; done' 2>/dev/null & "
         "echo \"$$ $!\" > pids; wait"},
    };
    char tmpl[] = "/tmp/harlwick-stop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Both ways of noticing the shell's end are run, the readable pidfd and the repeated look.
    for (bool pidfd : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.first) + (pidfd ? "" : ", without pidfd"));
            // Records of the previous case are removed, so that a command which never started
            // cannot pass on old process numbers.
            unlink((dir + "/pids").c_str());
            unlink((dir + "/cleaned").c_str());
            auto body = [&] {
                if (chdir(dir.c_str()) != 0)
                    return 2;
                signal(SIGTERM, [](int) { stop_requested = 1; });
                // Taken before the fork, so that the helper signals the process running the
                // command. The command's own group hears of the stop only through the runner.
                pid_t runner = getpid();
                if (fork() == 0) {
                    usleep(300 * 1000);
                    kill(runner, SIGTERM);
                    _exit(0);
                }
                auto start = std::chrono::steady_clock::now();
                char* output = _execute_command(c.second.c_str());
                long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start).count();
                printf("%s %ld", output ? output : "null", ms);
                free(output);
                return 0;
            };
            run_result got = pidfd ? run_in_child(body) : run_without_pidfd(body);
            SKIP_IF_NO_FILTER(got);
            EXPECT_EQ(got.status, 0);
            // A stop is not an error: close_command gives 1 for it and the runner prints no line.
            EXPECT_EQ(got.err, "");
            std::istringstream out(got.out);
            std::string result;
            long ms = -1;
            out >> result >> ms;
            EXPECT_EQ(result, "null");
            // The signal comes at about 300 ms, and the lower bound shows that the runner was
            // still waiting then. A command that ignores SIGTERM is killed after another 300 ms of
            // grace, so about 600 ms is the longest expected run, far below the sleep of 30 s.
            EXPECT_GE(ms, 250);
            EXPECT_LT(ms, 1000);
            std::istringstream pids(read_file(dir + "/pids"));
            pid_t left;
            int noted = 0;
            while (pids >> left) {
                ++noted;
                // Orphans are reaped by whoever adopts them; a zombie runs nothing.
                auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (process_running(left) && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_FALSE(process_running(left)) << "process " << left << " of the command is still running";
            }
            // Without a noted process the loop above would have checked nothing.
            EXPECT_GT(noted, 0);
            // The file appears only if SIGTERM reached the tool and the group was then left alone
            // for the 0.1 s its trap needs, although the shell was already gone.
            if (strstr(c.first, "cleans up")) {
                EXPECT_EQ(read_file(dir + "/cleaned"), "done\n");
            }
        }
    }
    run_shell("rm -rf '" + dir + "'");
}

struct wait_case {
    const char* what;
    int term_after_ms;  // -1: no SIGTERM; 0: one before the wait
    bool readable;      // a descriptor that is readable from the start
    int timeout_ms;
    int result;
    long max_ms;
};

TEST(wait_unless_stopped, ends_at_a_stop_from_any_moment_a_ready_descriptor_or_the_time)
{
    const std::vector<wait_case> cases = {
        {"SIGTERM before the wait", 0, false, 2000, -1, 100},
        {"SIGTERM during the wait", 200, false, 2000, -1, 600},
        {"SIGTERM during a wait without limit", 200, false, -1, -1, 600},
        {"a readable descriptor", -1, true, 2000, 1, 100},
        {"the time passes", -1, false, 300, 0, 600},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_result got = run_in_child([&] {
            signal(SIGTERM, [](int) { stop_requested = 1; });
            int ends[2];
            // The write end stays open, so an empty pipe reports neither data nor a hang-up and
            // the wait can end only by signal or time.
            if (pipe(ends) != 0 || (c.readable && write(ends[1], "x", 1) != 1))
                return 2;
            // The handler has run by the time raise returns, so the flag is already set and the
            // wait must find it without sleeping.
            if (c.term_after_ms == 0)
                raise(SIGTERM);
            pid_t waiter = getpid();
            if (c.term_after_ms > 0 && fork() == 0) {
                usleep(c.term_after_ms * 1000);
                kill(waiter, SIGTERM);
                _exit(0);
            }
            struct pollfd p = {ends[0], POLLIN, 0};
            auto start = std::chrono::steady_clock::now();
            int result = wait_unless_stopped(&p, 1, c.timeout_ms);
            long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
            // The caller's mask comes back as it was.
            sigset_t now;
            sigprocmask(SIG_BLOCK, nullptr, &now);
            printf("%d %ld %d", result, ms, sigismember(&now, SIGTERM));
            return 0;
        });
        EXPECT_EQ(got.status, 0);
        std::istringstream out(got.out);
        int result = 9, blocked = 9;
        long ms = -1;
        out >> result >> ms >> blocked;
        EXPECT_EQ(result, c.result);
        EXPECT_LT(ms, c.max_ms);
        if (c.term_after_ms > 0) {
            // The helper starts its sleep before the clock is read here, hence the 50 ms of slack.
            EXPECT_GE(ms, c.term_after_ms - 50);
        }
        if (c.result == 0) {
            // monotonic_ms drops fractions of a millisecond, so the wait may end slightly early.
            EXPECT_GE(ms, c.timeout_ms - 5);
        }
        EXPECT_EQ(blocked, 0);
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "the address sanitizer aborts on a failed allocation"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

TEST(execute_command, realloc_failure_is_reported)
{
    SKIP_UNDER_ASAN();
    run_result got = run_in_child([] {
        // Room for a 64 MiB block but not for the 128 MiB one that 70 MB of
        // output needs.
        long pages = 0;
        // The first number in statm is the size of the whole address space in pages, the same
        // quantity RLIMIT_AS limits.
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1)
            return 2;
        fclose(statm);
        rlim_t room = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (100u << 20);
        struct rlimit limit = {room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 2;
        // 70000000 bytes and a NUL exceed the 67108864 of the 64 MiB block, so the next doubling
        // asks for 134217728 bytes, more than the 100 MiB of added room.
        return _execute_command(repeat_command('m', 70000000).c_str()) == nullptr ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, std::string("realloc: ") + strerror(ENOMEM) + "\n");
}

}  // namespace
