// Kernel set control against the real kernel, in private namespaces.
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "daemon_support.h"
#include "libipset.h"
#include "namespaces.h"
#include "process.h"

namespace {

// Prefix the error callback puts before each message it is given.
const std::string P = "自定义错误: ";

// One call and what it leaves behind: the return value and the exact text on standard error. Both
// are needed, since adding to a missing set returns 0 and shows the trouble only in the text.
struct outcome {
    const char* what;
    std::function<int()> command;
    int result;
    std::string err;
};

}  // namespace

TEST(KernelSetControl, OutcomesAsCallersSeeThem)
{
    REQUIRE_PRIVATE_NAMESPACES();
    // A set limited to one member and already holding it, so the next add meets the full-set
    // error.
    ASSERT_EQ(run_shell("ipset create tiny hash:ip maxelem 1 && ipset add tiny 10.9.9.9").status, 0);
    // One character over the 31 that the expected message allows.
    const std::string name32(32, 'n');
    const outcome table[] = {
        {"create", [] { return create_ipset("root0"); }, 0, ""},
        {"create existing", [] { return create_ipset("root0"); }, -1,
         P + "Set cannot be created: set with the same name already exists\n"},
        {"add", [] { return add_ip_to_ipset("root0", "192.0.2.7"); }, 0, ""},
        {"add again", [] { return add_ip_to_ipset("root0", "192.0.2.7"); }, -1,
         P + "Element cannot be added to the set: it's already added\n"},
        {"add to full set", [] { return add_ip_to_ipset("tiny", "10.9.9.10"); }, -1,
         P + "Hash is full, cannot add more elements\n"},
        {"add to missing set", [] { return add_ip_to_ipset("root5", "192.0.2.7"); }, 0,
         P + "The set with the given name does not exist\n" + P +
             "The set with the given name does not exist\n"},
        {"list missing set", [] { return get_ip_count_in_ipset("root5"); }, -1,
         P + "The set with the given name does not exist\n"},
        {"flush missing set", [] { return flush_ipset("root5"); }, -1,
         P + "The set with the given name does not exist\n"},
        {"count", [] { return get_ip_count_in_ipset("root0"); }, 1, ""},
        {"create 32-character name", [&] { return create_ipset(name32.c_str()); }, 0,
         P + "Syntax error: setname '" + name32 + "' is longer than 31 characters\n" + P +
             "Syntax error: setname '" + name32 + "' is longer than 31 characters\n"},
        {"count 32-character name", [&] { return get_ip_count_in_ipset(name32.c_str()); }, 0,
         P + "Syntax error: setname '" + name32 + "' is longer than 31 characters\n" + P +
             "Syntax error: setname '" + name32 + "' is longer than 31 characters\n"},
    };
    // The rows build on each other through the kernel's sets, which outlive each child: "create
    // existing" needs the root0 of the row before, and "count" is 1 because the second add was
    // refused. Reordering them changes the results.
    for (const auto& row : table) {
        int result = 0;
        run_result c = run_in_child([&] { return row.command(); });
        // An exit status keeps only 8 bits, so -1 arrives as 255 and the cast turns it back into
        // -1. Results in this table must therefore stay within -128 to 127.
        result = (signed char)c.status;
        EXPECT_EQ(result, row.result) << row.what;
        EXPECT_EQ(c.err, row.err) << row.what;
        EXPECT_EQ(c.out, "") << row.what;
    }
    // The refused create left the existing set and its member alone.
    EXPECT_NE(run_shell("ipset list root0").out.find("192.0.2.7"), std::string::npos);
}

TEST(KernelSetControl, CountsEmptyAndFullSetsAndFlushes)
{
    REQUIRE_PRIVATE_NAMESPACES();
    ASSERT_EQ(create_ipset("root0"), 0);
    EXPECT_EQ(get_ip_count_in_ipset("root0"), 0);

    ASSERT_TRUE(ipset_restore(restore_text("root1", 65535)));
    // Called directly and not in a child, because 65535 would not fit into an exit status. One
    // more member would reach the default limit of 65536.
    EXPECT_EQ(get_ip_count_in_ipset("root1"), 65535);

    // flush_ipset reports success on standard output, so it runs in a child where that line can be
    // captured.
    run_result c = run_in_child([] { return flush_ipset("root1"); });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "IPSet root1 flushed successfully\n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(get_ip_count_in_ipset("root1"), 0);
}

TEST(KernelSetControl, CreatedSetTakesTheKernelDefaults)
{
    REQUIRE_PRIVATE_NAMESPACES();
    ASSERT_EQ(create_ipset("root0"), 0);
    std::string listing = run_shell("ipset list root0").out;
    EXPECT_NE(listing.find("Type: hash:ip"), std::string::npos) << listing;
    // Matched as one string, so the order of the fields counts as well as their values.
    EXPECT_NE(listing.find("family inet hashsize 1024 maxelem 65536"), std::string::npos) << listing;
}

// The callback gets formatted output piece by piece and adds any entry count it finds to the
// caller's counter. Each row is one complete call; text from an earlier piece is not joined to it.
TEST(KernelSetControl, CountingCallbackReadsEachPieceByItself)
{
    struct piece {
        std::string text;
        int adds;
    };
    const piece table[] = {
        {"", 0},
        {"N", 0},
        {"Name: root0\nMembers:\n", 0},
        {"Number of entries: 12\n", 12},
        {"Header: x\nNumber of entries: 7abc\nMembers:\n", 7},
        {"Number of entries: \n", 0},
        {"Number of entries:  -3\n", -3},
        {"Number of entries: 5", 0},                                 // no newline after it
        {"Number of entries: 9" + std::string(1100, ' ') + "\n", 0},  // newline beyond the cut
    };
    for (const auto& row : table) {
        // Starting at 100 shows that the callback adds and does not overwrite: 12 entries give
        // 112, -3 gives 97, and a piece without a usable count leaves 100.
        int counter = 100;
        EXPECT_EQ(custom_output_handler(nullptr, &counter, "%s", row.text.c_str()), 0);
        EXPECT_EQ(counter, 100 + row.adds) << "piece: " << row.text.substr(0, 40);
    }
}

TEST(KernelSetControl, ErrorCallbackAddsOnlyThePrefix)
{
    run_result c = run_in_child([] {
        // No line end is supplied here, so the second message's prefix must follow directly on the
        // same line.
        custom_error_handler(nullptr, nullptr, 4, "%s", "no line end");
        custom_error_handler(nullptr, nullptr, 4, "%s %d\n", "then", 2);
        return 0;
    });
    EXPECT_EQ(c.err, P + "no line end" + P + "then 2\n");
    EXPECT_EQ(c.out, "");
}
