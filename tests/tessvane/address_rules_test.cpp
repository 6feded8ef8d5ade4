// Which address texts the tool accepts. An accepted text goes on to the
// request, which finds nothing listening in the case's own namespace.
#include <gtest/gtest.h>

#include "namespaces.h"
#include "tessvane_support.h"

namespace {

struct address_case {
    const char* text;
    bool accepted;
};

// Groups hold 16 bits however many zeros lead, so 000000000000ffff passes and 10000 does not; a
// dotted quad takes the place of two groups and allows no leading zero. A double colon must stand
// for at least one group: 1:2:3:4:5:6:: leaves two to fill, while 1:2:3:4:5:6:7::8 has eight
// already.
const address_case address_cases[] = {
    {"198.51.100.7", true},
    {"0.0.0.0", true},
    {"255.255.255.255", true},
    {"::", true},
    {"::1", true},
    {"2001:db8::1", true},
    {"2001:DB8:0:0:0:0:0:1", true},
    {"abcd:EF01::", true},
    {"1::", true},
    {"1:2:3:4:5:6:7:8", true},
    {"1:2:3:4:5:6::", true},
    {"::2:3:4:5:6:7:8", true},
    {"::ffff:198.51.100.7", true},
    {"::198.51.100.7", true},
    {"1:2:3:4:5::198.51.100.7", true},
    {"1:2:3:4:5:6:198.51.100.7", true},
    {"00001::", true},
    {"000000000000ffff::", true},

    {"", false},
    {"12345", false},
    {"localhost", false},
    {"example.com", false},
    {"198.51.100", false},
    {"198.51.100.7.", false},
    {"198.51.100..7", false},
    {"198.51.100.07", false},
    {"198.51.100.00", false},
    {"198.51.100.300", false},
    {"198.51.100.7:80", false},
    {"198.51.100.7/24", false},
    {"+198.51.100.7", false},
    {" 198.51.100.7", false},
    {"198.51.100.7 ", false},
    {"%eth0", false},
    {"fe80::1%eth0", false},
    {"fe80::1%", false},
    {"1::2::3", false},
    {":1::", false},
    {":::", false},
    {"1:", false},
    {"::1 ", false},
    {"1:2:3:4:5:6:7", false},
    {"1:2:3:4:5:6:7:8:9", false},
    {"1:2:3:4:5:6:7::8", false},
    {"1:2:3:4:5:6:7:8::", false},
    {"10000::", false},
    {"g::1", false},
    {"1:2:3:4:5:198.51.100.7", false},
    {"1:2:3:4:5:6:7:198.51.100.7", false},
    {"1:2:3:4:5:6::198.51.100.7", false},
    {"::ffff:198.51.100.07", false},
    {"::198.51.100.7:1", false},
    {"198.51.100.7::", false},
};

}  // namespace

// Each text gets a run of its own, and the error it dies with tells how far it came.
TEST(address_rules, accept_and_reject_by_the_address_rules)
{
    REQUIRE_PRIVATE_NAMESPACES();
    tls_files files;  // no stub: nothing is trusted or served
    for (const auto& c : address_cases) {
        SCOPED_TRACE(std::string("address [") + c.text + "]");
        run_result r = run_lookup({c.text}, files, {{}, false});
        // Both outcomes are fatal. Acceptance shows in the request error, compared by its start
        // only; a rejection must repeat the text unchanged, so the empty text leaves nothing after
        // the colon and blank.
        if (c.accepted)
            EXPECT_TRUE(is_fatal_prefix(r, "发送 GET 请求时出错: "));
        else
            EXPECT_TRUE(is_fatal(r, std::string("无效的 IP 地址: ") + c.text));
    }
}
