// One-call lookup: results, its three messages, and nothing left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "regiondb.h"
#include "reader_support.h"
#include "xdb_writer.h"

namespace {

std::string lookup_file()
{
    // The static path means the file is built once, on the first call, and shared by the tests.
    // Its texts of 255 and 256 bytes lie on either side of the longest region the one-call lookup
    // returns.
    static std::string path = fixture_file(
        "lookup.xdb", xdb_build({{xdb_ip("1.0.0.0"), xdb_ip("1.0.0.255"), "中国|广东省|深圳市"},
                                 {xdb_ip("2.0.0.0"), xdb_ip("2.0.0.0"), std::string(255, 'x')},
                                 {xdb_ip("2.0.0.1"), xdb_ip("2.0.0.1"), std::string(256, 'y')},
                                 {xdb_ip("3.0.0.0"), xdb_ip("3.0.0.0"), ""}}));
    return path;
}

struct call_result {
    bool null;
    std::string text;
    std::string printed;
};

call_result call(const std::string& path, const char* ip)
{
    testing::internal::CaptureStdout();
    char* region = regiondb(path.c_str(), ip);
    // A null result is stored as empty text, with the flag keeping it apart from a region that
    // really is empty. The text is copied here, before the region is freed.
    call_result r{region == nullptr, region ? region : "", testing::internal::GetCapturedStdout()};
    std::free(region);
    return r;
}

TEST(regiondb, results_and_messages)
{
    std::string good = lookup_file();
    std::string missing = missing_path();
    // One byte short of the index end, so loading the index fails before the address matters.
    std::string short_file = fixture_file("lookup-short.xdb", xdb_build_empty().substr(0, xdb_vector_end - 1));
    struct lookup_case {
        std::string path;
        const char* ip;
        bool null;
        std::string text;
        std::string printed;
    };
    // A failed lookup prints one line and returns null; a successful one prints nothing. Code 1
    // means the text did not fit, 11 an address with too few parts and 12 a part above 255.
    const lookup_case cases[] = {
        {good, "1.0.0.7", false, "中国|广东省|深圳市", ""},
        {good, "2.0.0.0", false, std::string(255, 'x'), ""},
        {good, "9.9.9.9", false, "", ""},    // nothing covers it: empty text, not null
        {good, "3.0.0.0", false, "", ""},
        {good, "2.0.0.1", true, "", "failed search(2.0.0.1) with errno=1\n"},
        {good, "1.2.3", true, "", "failed search(1.2.3) with errno=11\n"},
        {good, "256.1.1.1", true, "", "failed search(256.1.1.1) with errno=12\n"},
        {missing, "1.0.0.7", true, "", "failed to load vector index from `" + missing + "`\n"},
        {short_file, "1.0.0.7", true, "", "failed to load vector index from `" + short_file + "`\n"},
    };
    for (const lookup_case& c : cases) {
        call_result r = call(c.path, c.ip);
        EXPECT_EQ(r.null, c.null) << c.path << " " << c.ip;
        EXPECT_EQ(r.text, c.text) << c.ip;
        EXPECT_EQ(r.printed, c.printed) << c.ip;
    }
}

TEST(regiondb, file_errors_during_the_search)
{
    // Vector index whole, but the run of 1.0.*.* points past the end.
    std::string bytes = xdb_build_empty();
    // The index itself loads, so the failure comes later, when the entry at 0xFFFFFF00 is read:
    // code 22.
    xdb_set_cell(bytes, xdb_cell_of(xdb_ip("1.0.0.0")), 0xFFFFFF00u, 0xFFFFFF00u);
    uint32_t entry = xdb_append_entry(bytes, xdb_ip("2.0.0.0"), xdb_ip("2.0.0.9"), 50, 0xFFFFFF00u);
    xdb_set_cell(bytes, xdb_cell_of(xdb_ip("2.0.0.0")), entry, entry);
    std::string path = fixture_file("lookup-damaged.xdb", bytes);
    EXPECT_EQ(call(path, "1.0.0.1").printed, "failed search(1.0.0.1) with errno=22\n");
    EXPECT_EQ(call(path, "2.0.0.1").printed, "failed search(2.0.0.1) with errno=32\n");
}

TEST(regiondb, failing_calls_hold_no_descriptor)
{
    std::string good = lookup_file();
    std::string missing = missing_path();
    std::string short_file = fixture_file("lookup-short2.xdb", std::string(xdb_vector_end - 1, '\0'));
    // Counted after the fixtures are written, so that the number reflects the lookups alone.
    int baseline = open_descriptor_count();
    // The five calls leave the lookup at different points: no file, short index, bad address, text
    // too long, success. The assertion stops at the first round that leaves a descriptor open.
    for (int round = 0; round < 20; round++) {
        call(missing, "1.0.0.7");
        call(short_file, "1.0.0.7");
        call(good, "1.2.3");
        call(good, "2.0.0.1");
        call(good, "1.0.0.7");
        ASSERT_EQ(open_descriptor_count(), baseline) << "round " << round;
    }
}

TEST(regiondb, each_call_returns_its_own_copy)
{
    testing::internal::CaptureStdout();
    char* a = regiondb(lookup_file().c_str(), "1.0.0.1");
    char* b = regiondb(lookup_file().c_str(), "1.0.0.1");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both regions are still allocated here, so different addresses prove separate copies. A
    // shared static buffer would give equal pointers, and freeing it would be an error.
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, b);
    std::free(a);
    std::free(b);
}

}  // namespace
