// Field decoders and address utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quillet.h"

namespace {

TEST(decode, little_endian_fields_at_any_offset)
{
    // Offset 1 reads 03 02 01 ff, lowest byte first, giving 0xff010203. The 0x80 at offset 8
    // catches sign extension: a signed char widened carelessly would not yield 128.
    const char bytes[] = "\x04\x03\x02\x01\xff\xff\xff\xff\x80\x00\x00\x00\x34\x12";
    EXPECT_EQ(xdb_get_uint(bytes, 0), 0x01020304u);
    EXPECT_EQ(xdb_get_uint(bytes, 4), 4294967295u);
    EXPECT_EQ(xdb_get_uint(bytes, 8), 128u);
    EXPECT_EQ(xdb_get_uint(bytes, 1), 0xff010203u);  // odd offset
    EXPECT_EQ(xdb_get_ushort(bytes, 4), 65535);
    EXPECT_EQ(xdb_get_ushort(bytes, 12), 4660);
    EXPECT_EQ(xdb_get_ushort(bytes, 7), 0x80ff);      // odd offset, top bit set, still positive
}

struct check_ip_case {
    std::string text;
    int result;
    unsigned int ip;  // expected when result is 0
};

TEST(check_ip, parser_table)
{
    const check_ip_case cases[] = {
        {"1.2.3.4", 0, 0x01020304},
        {"255.255.255.255", 0, 0xffffffff},
        {"0.0.0.0", 0, 0},
        {"01.002.0003.000004", 0, 0x01020304},
        {"1..2.3", 0, 0x01000203},
        {"...", 0, 0},
        {"1.2.3.", 0, 0x01020300},
        {"1.2.3.4.5", 0, 0x01020304},
        {"1.2.3.4abc", 0, 0x01020304},
        {"1.2.3.4 ", 0, 0x01020304},
        {"1.2.3.4\n", 0, 0x01020304},
        {"1.2.3.-1", 0, 0x01020300},
        {"00000000000000000001.2.3.4", 0, 0x01020304},
        {"1.2.3.\xc3\xa9", 0, 0x01020300},
        {"1.2.3", 1, 0},
        {"", 1, 0},
        {" 1.2.3.4", 1, 0},
        {"1,2,3,4", 1, 0},
        {"1.2.999", 1, 0},
        {"1.\xc3\xa9.3.4", 1, 0},
        {"256.1.1.1", 2, 0},
        {"1.2.3.256", 2, 0},
        {"4294967296.1.1.1", 2, 0},
        {"2147483648.0.0.0", 2, 0},
        {"1.2.3.4294967300", 2, 0},
        {"1.2.3." + std::string(400, '9'), 2, 0},
        {"999,1", 1, 0},  // the separator test comes before the value test
    };
    for (const check_ip_case& c : cases) {
        // The marker value shows that a rejected text leaves the output untouched.
        unsigned int ip = 0xdeadbeef;
        EXPECT_EQ(xdb_check_ip(c.text.c_str(), &ip), c.result) << "text: " << c.text;
        EXPECT_EQ(ip, c.result == 0 ? c.ip : 0xdeadbeef) << "text: " << c.text;
    }
}

TEST(check_ip, never_reads_past_the_terminator)
{
    // Exactly sized heap copies, so the sanitizer tree sees any overrun.
    for (const char* text : {"1.2.3", "1.2.3.4", "", "1.", "9999"}) {
        // Counting the terminator makes it the last byte of the block, so reading one byte further
        // leaves the allocation.
        size_t n = std::strlen(text) + 1;
        char* copy = static_cast<char*>(std::malloc(n));
        std::memcpy(copy, text, n);
        unsigned int ip;
        // The result is ignored on purpose; only the reads matter here.
        xdb_check_ip(copy, &ip);
        std::free(copy);
    }
}

TEST(long2ip, dotted_text_without_padding)
{
    char buffer[16];
    const std::pair<unsigned int, const char*> cases[] = {
        {0, "0.0.0.0"}, {4294967295u, "255.255.255.255"}, {0x0a000001, "10.0.0.1"}, {0x80ff0a01, "128.255.10.1"}};
    for (const auto& c : cases) {
        // Filling with 'x' exposes a missing terminator, which zeroed memory would hide.
        std::memset(buffer, 'x', sizeof(buffer));
        xdb_long2ip(c.first, buffer);
        EXPECT_STREQ(buffer, c.second);
    }
}

TEST(mip, halves_the_sum_and_keeps_low_bits)
{
    EXPECT_EQ(xdb_mip(3, 4), 3u);
    EXPECT_EQ(xdb_mip(0, 0), 0u);
    // The sum needs 33 bits, so adding in 32 would lose the top one and give 2147483647.
    EXPECT_EQ(xdb_mip(4294967295u, 4294967295u), 4294967295u);
    EXPECT_EQ(xdb_mip(0x300000000ull, 0x100000004ull), 2u);  // half is 0x200000002
    // ~0 + 3 wraps to 2 in 64 bits, and half of that is 1.
    EXPECT_EQ(xdb_mip(~0ull, 3), 1u);                          // the sum wraps
}

TEST(now, microseconds_of_the_wall_clock)
{
    // Whole seconds taken on both sides bracket the reading, so the test also holds when a second
    // ticks over in between.
    long long before = static_cast<long long>(time(nullptr));
    long long now = xdb_now();
    long long after = static_cast<long long>(time(nullptr));
    EXPECT_GE(now / 1000000, before);
    EXPECT_LE(now / 1000000, after);
}

}  // namespace
