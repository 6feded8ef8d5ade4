// Small utilities: lengths, the logging printer, heap copies, time stamps,
// address texts, nice values and command tests.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "common.h"

namespace {

// Checks the small helpers in two ways: functions whose effect is their return value or a heap
// block are called directly, while code that prints or changes the working directory, limits,
// priority or user runs inside run_in_child. The child's return value comes back as its status
// together with the captured stdout and stderr, so the test process itself stays unchanged. In
// several children 2 means that the preparation failed and 1 that the tested behaviour was wrong.
// The time test is the exception: it changes TZ in the test process and puts it back at its end.
TEST(strlen_, counts_bytes_and_gives_0_for_null)
{
    EXPECT_EQ(_strlen(nullptr), 0);
    EXPECT_EQ(_strlen(""), 0);
    EXPECT_EQ(_strlen("abc"), 3);
    EXPECT_EQ(_strlen("中国"), 6);
}

// A file that cannot be opened gives an empty string, which the shape comparison then rejects by
// its length.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp replaces the six X in place, so this must be a writable array, and it holds the
        // real path afterwards.
        char name[] = "/tmp/common_log_XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    // execlp returns only on failure, so the removal needs a process of its own. The path is
    // passed as one argument without a shell.
    ~temp_dir() { run_in_child([&] { return execlp("rm", "rm", "-rf", path.c_str(), (char*)nullptr); }); }
};

// '#' in the shape stands for any decimal digit.
bool has_shape(const std::string& text, const std::string& shape)
{
    // Equal lengths are required first, which keeps text[i] in range and makes surplus bytes at
    // the end a mismatch.
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        // isdigit is undefined for negative values, which bytes of 0x80 and above become where
        // char is signed.
        bool ok = shape[i] == '#' ? isdigit((unsigned char)text[i]) != 0 : text[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

const std::string log_stamp = "[####-##-## ##:##:##] ";

TEST(printf_, prints_and_appends_one_stamped_message_per_call)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    run_result got = run_in_child([&] {
        if (chdir(dir.path.c_str()) != 0)
            return 2;
        // The line break inside this message gets no stamp of its own in the log, and the missing
        // one at its end lets the next stamp follow directly after "half".
        _printf("line %d\nsecond %s", 1, "half");
        _printf("-%s", "end");
        return 0;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "line 1\nsecond half-end");
    EXPECT_EQ(got.err, "");

    std::string log = slurp(dir.path + "/harlwick.log");
    EXPECT_TRUE(has_shape(log, log_stamp + "line 1\nsecond half" + log_stamp + "-end")) << log;
}

TEST(printf_, unopenable_log_file_keeps_the_message_on_stdout)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string log_path = dir.path + "/harlwick.log";
    // A directory under the log's name makes opening for writing fail even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir(log_path.c_str(), 0755), 0);

    run_result got = run_in_child([&] {
        if (chdir(dir.path.c_str()) != 0)
            return 2;
        _printf("blocked %s\n", "1.2.3.4");
        return 0;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "blocked 1.2.3.4\n");
    EXPECT_EQ(got.err, std::string("Unable to open log file: ") + strerror(EISDIR) + "\n");
    struct stat st;
    ASSERT_EQ(stat(log_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(copy_new_mem, copies_bytes_as_they_are_and_terminates)
{
    char* copy = nullptr;
    // Length 0 still yields a block that holds the terminator and has to be freed.
    ASSERT_EQ(_copy_new_mem("ignored", 0, &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], '\0');
    free(copy);

    // The inner zero byte shows that the length decides how much is copied. The terminator goes to
    // index 4, so the block needs length + 1 bytes.
    const char bytes[] = {'a', '\0', 'b', '\xE4'};
    ASSERT_EQ(_copy_new_mem(bytes, 4, &copy), 0);
    EXPECT_EQ(memcmp(copy, bytes, 4), 0);
    EXPECT_EQ(copy[4], '\0');
    free(copy);
}

#if defined(__SANITIZE_ADDRESS__)
// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself.
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "the address sanitizer aborts on a failed allocation"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

TEST(copy_new_mem, out_of_memory_gives_1_and_null)
{
    SKIP_UNDER_ASAN();
    run_result got = run_in_child([] {
        // 256u << 20 is 268435456 bytes of address space, far below the 2 GiB requested. A lowered
        // hard limit cannot be raised again without privilege, hence the child.
        struct rlimit limit = {256u << 20, 256u << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 2;
        // Starts non-null, so a null afterwards was stored by the function.
        char* copy = (char*)"untouched";
        int8_t rc = _copy_new_mem("", INT_MAX, &copy);
        return rc == 1 && copy == nullptr ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
}

// The zone is a POSIX TZ text, whose sign is reversed: "XST-9" lies nine hours ahead of UTC.
struct stamp_case {
    const char* zone;
    time_t when;
    const char* expected;
};

TEST(time_, formats_the_local_time_stamp)
{
    const std::vector<stamp_case> cases = {
        {"UTC0", 1741503930, "[2025/03/09 0 07:05:30] "},            // Sunday
        {"XST-9", 1741503930 - 9 * 3600, "[2025/03/09 0 07:05:30] "},  // same wall clock, UTC+9
        {"UTC0", 1741503930 - 86400, "[2025/03/08 6 07:05:30] "},    // Saturday
        {"UTC0", 1735689599, "[2024/12/31 2 23:59:59] "},
    };
    const char* saved = getenv("TZ");
    // Copied before the first setenv, which may invalidate the pointer from getenv. Later the
    // pointer is only tested for null.
    std::string old_zone = saved ? saved : "";
    for (const stamp_case& c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        char* text = time_stamp_at(c.when);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        free(text);
    }
    char* now = _time();
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(has_shape(now, "[####/##/## # ##:##:##] ")) << now;
    free(now);
    if (saved)
        setenv("TZ", old_zone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(is_valid_ip, accepts_only_dotted_decimal_ipv4)
{
    const std::vector<std::pair<const char*, int>> cases = {
        {"192.168.1.1", 1}, {"0.0.0.0", 1},      {"255.255.255.255", 1},
        {"192.168.01.1", 0}, {"256.1.1.1", 0},   {"1.2.3", 0},
        {"1.2.3.4.", 0},     {" 1.2.3.4", 0},    {"1.2.3.4 ", 0},
        {"", 0},             {"::1", 0},         {"1..2.3", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_ip(c.first), c.second) << "'" << c.first << "'";
}

TEST(nice_, prints_old_value_and_applies_the_increment)
{
    run_result got = run_in_child([] {
        // An absolute start value makes the result independent of the inherited one: 4 + 0 prints
        // 4, then 4 + 3 prints the old 4 and leaves 7.
        if (setpriority(PRIO_PROCESS, 0, 4) != 0)
            return 2;
        if (_nice(0) != 0 || getpriority(PRIO_PROCESS, 0) != 4)
            return 1;
        if (_nice(3) != 0 || getpriority(PRIO_PROCESS, 0) != 7)
            return 1;
        return 0;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "4\n4\n");
}

TEST(nice_, refused_value_gives_minus_1_after_printing)
{
    run_result got = run_in_child([] {
        // Without a nice allowance an unprivileged user may not lower the value.
        struct rlimit no_allowance = {0, 0};
        // setuid comes last because reaching 5 from a higher inherited value needs the privilege
        // it gives up.
        if (setpriority(PRIO_PROCESS, 0, 5) != 0 || setrlimit(RLIMIT_NICE, &no_allowance) != 0 ||
            setuid(65534) != 0)
            return 2;
        return _nice(-2) == -1 && getpriority(PRIO_PROCESS, 0) == 5 ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "5\n");
}

TEST(command_exists, runs_the_command_silently_and_tests_its_status)
{
    // The expected number is the function's result, 1 for a command that ends with status 0, the
    // reverse of the shell's convention.
    const std::vector<std::pair<std::string, int>> cases = {
        {"echo shown", 1},
        {"sh -c 'echo shown; echo shown-too >&2'", 1},
        {"sh -c 'echo shown; echo shown-too >&2; exit 1'", 0},
        {"no_such_command_for_harlwick_tests", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        run_result got = run_in_child([&] { return _command_exists(c.first.c_str()); });
        EXPECT_EQ(got.status, c.second);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
    }
}

TEST(command_exists, overlong_line_loses_its_redirection)
{
    // The command fills the whole 1023 bytes, so nothing of the redirection
    // is left and its output reaches the caller's stdout.
    std::string command = "echo leaked" + std::string(1100, ' ');
    run_result got = run_in_child([&] { return _command_exists(command.c_str()); });
    EXPECT_EQ(got.status, 1);
    // Of the 1111 bytes 1023 remain: "echo leaked" and 1012 blanks, which the shell drops.
    EXPECT_EQ(got.out, "leaked\n");
}

}  // namespace
