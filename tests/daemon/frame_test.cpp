// The frame decision called directly with crafted frames, in a child whose
// working directory holds a fixture database and a stand-in lookup tool.
// The tool's answers name 中国, so nothing is blocked, except where a test
// makes a set in a network namespace of its own.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap.h"
#include "libipset.h"
#include "namespaces.h"
#include "process.h"
#include "xdb_writer.h"

namespace {

// Terminal colour sequences that the expected output has to contain byte for byte.
const std::string red = "\x1b[31m";
const std::string reset = "\x1b[0m";

// packet_handler learns the captured size from the header alone, so the helpers below keep caplen
// in step with the bytes really held.
struct frame_bytes {
    std::vector<u_char> bytes;
    pcap_pkthdr header{};
};

// An Ethernet frame carrying a TCP segment from src; ether type, IP version
// and captured length can be spoiled.
frame_bytes ethernet_frame(const char* src, unsigned ether_type = 0x0800, int version = 4,
                           size_t caplen = 54)
{
    // 14 bytes of Ethernet header, 20 of IPv4 and 20 of TCP.
    frame_bytes f;
    f.bytes.assign(54, 0);
    f.bytes[12] = (u_char)(ether_type >> 8);
    f.bytes[13] = (u_char)ether_type;
    // The low half is the header length in 32-bit words, 5 for 20 bytes, so version 4 gives 0x45
    // and version 6 gives 0x65.
    f.bytes[14] = (u_char)(version << 4 | 5);
    f.bytes[23] = 6;  // TCP
    uint32_t ip = xdb_ip(src);
    for (int i = 0; i < 4; ++i) f.bytes[26 + i] = (u_char)(ip >> (24 - 8 * i));
    f.header.caplen = (bpf_u_int32)caplen;
    f.header.len = 54;
    // Nothing past the captured bytes, so a read beyond them is caught.
    f.bytes.resize(std::min(caplen, f.bytes.size()));
    return f;
}

// The frame with a tag (the TPID and VLAN 100) for each TPID, outermost
// first, between the addresses and the ether type; cut to caplen if given.
frame_bytes tagged(frame_bytes f, const std::vector<unsigned>& tpids, size_t caplen = 0)
{
    // Each insertion at offset 12 pushes the earlier tags inwards, so the list is walked backwards
    // to leave its first entry outermost. {0x88a8, 0x8100} yields 88 a8 00 64 81 00 00 64 and then
    // the ether type.
    for (auto tpid = tpids.rbegin(); tpid != tpids.rend(); ++tpid) {
        const u_char tag[4] = {(u_char)(*tpid >> 8), (u_char)*tpid, 0, 100};
        f.bytes.insert(f.bytes.begin() + 12, tag, tag + 4);
    }
    // A cut to 16 leaves one whole tag but no ether type after it; 14 + 8 + 19 = 41 stops one byte
    // short of the full IPv4 header behind two tags.
    if (caplen) f.bytes.resize(caplen);
    f.header.caplen = f.header.len = (bpf_u_int32)f.bytes.size();
    return f;
}

void handle(const frame_bytes& f) { packet_handler(nullptr, &f.header, f.bytes.data()); }

// The frame as captured in that second.
frame_bytes at(frame_bytes f, time_t second)
{
    f.header.ts.tv_sec = second;
    return f;
}

// A stand-in for the kernel's address table: the addresses it lists, whether
// the listing fails, how often it was asked, and what changes the table
// before a given listing (its number counted from 1).
std::vector<std::string> table_addresses;
bool table_fails = false;
int table_listings = 0;
std::function<void(int)> before_listing;

int list_table(address_list* list)
{
    ++table_listings;
    if (before_listing) before_listing(table_listings);
    list->count = 0;
    if (table_fails) {
        errno = EACCES;
        return -1;
    }
    for (const std::string& a : table_addresses)
        if (add_to_address_list(list, htonl(xdb_ip(a.c_str()))) != 0)
            return -1;
    return 0;
}

// Each test gets a fresh directory with a region database and a lookup script. decide runs the
// frames in a child inside that directory and folds three results into one string: what the frames
// printed, the final cache size and the addresses the script was asked about.
class frame_decision : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/harlwick-frame-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/regiondb").c_str(), 0755);
        mkdir((dir + "/Ordwell").c_str(), 0755);
        ASSERT_TRUE(xdb_write_file(dir + "/regiondb/regiondb.xdb",
                                   xdb_build({
                                       {xdb_ip("198.51.100.0"), xdb_ip("198.51.100.255"), "美国|0|0|0|0"},
                                       {xdb_ip("203.0.113.0"), xdb_ip("203.0.113.127"), "中国|0|广东省|0|0"},
                                       {xdb_ip("203.0.113.128"), xdb_ip("203.0.113.255"), ""},
                                   })));
        // Answers 中国 and notes each run; 198.51.100.99 gets no answer.
        write_tool("#!/bin/sh\necho \"$1\" >> runs\n[ \"$1\" = 198.51.100.99 ] && exit 1\necho '亚洲中国'\n");
    }

    void TearDown() override { run_shell("rm -rf '" + dir + "'"); }

    // The script must be executable, and its relative "runs" file lands in the fixture directory
    // only because decide changes into it first.
    void write_tool(const std::string& script)
    {
        std::string path = dir + "/Ordwell/tessvane";
        FILE* f = fopen(path.c_str(), "w");
        fputs(script.c_str(), f);
        fclose(f);
        chmod(path.c_str(), 0755);
    }

    // Runs frames through the decision in a child; prints the cache size
    // and the tool's runs after the frames' own output.
    run_result decide(const std::function<void()>& frames, const char* region = nullptr)
    {
        // Working directory, environment, link type and cache are process-wide, so a child keeps
        // them from leaking into the next case. The runs file is on disk and does survive, which
        // is why tests that call decide in a loop with lookups delete it between rows.
        return run_in_child([&] {
            if (chdir(dir.c_str()) != 0) return 99;
            // Unset and empty are different cases: a null region removes any inherited REGION,
            // while "" sets it to an empty text.
            if (region) setenv("REGION", region, 1);
            else unsetenv("REGION");
            capture_link_type = DLT_EN10MB;
            frames();
            // Printed after the frames, so the cache size is the final one, whereas the count the
            // handler prints itself is taken before the address is added.
            printf("|cache %d|runs %s", cache_size, read_file("runs").c_str());
            return 0;
        });
    }
};

TEST_F(frame_decision, frames_that_carry_no_ipv4_source_are_not_judged)
{
    struct row {
        const char* what;
        frame_bytes frame;
    } rows[] = {
        {"IPv6 ether type", ethernet_frame("198.51.100.7", 0x86DD)},
        {"version 6 behind an IPv4 ether type", ethernet_frame("198.51.100.7", 0x0800, 6)},
        {"captured length short of the IPv4 header", ethernet_frame("198.51.100.7", 0x0800, 4, 33)},
        {"IPv6 behind a tag", tagged(ethernet_frame("198.51.100.7", 0x86DD), {0x8100})},
        {"a tag cut short", tagged(ethernet_frame("198.51.100.7"), {0x8100}, 16)},
        {"IPv4 header cut short behind two tags", tagged(ethernet_frame("198.51.100.7"), {0x88a8, 0x8100}, 14 + 8 + 19)},
        {"three tags", tagged(ethernet_frame("198.51.100.7"), {0x88a8, 0x8100, 0x8100})},
    };
    // The runs file needs no clearing here, since no row may reach the script. The short plain
    // frame has 33 bytes, one less than the 14 + 20 needed for both headers.
    for (const row& r : rows) {
        run_result got = decide([&] { handle(r.frame); });
        EXPECT_EQ(got.out, "|cache 0|runs ") << r.what;
    }
}

TEST_F(frame_decision, the_source_behind_one_or_two_tags_is_judged)
{
    const std::vector<std::pair<const char*, std::vector<unsigned>>> rows = {
        {"802.1Q", {0x8100}},
        {"802.1ad outside 802.1Q", {0x88a8, 0x8100}},
        {"two 802.1Q tags", {0x8100, 0x8100}},
    };
    for (const auto& r : rows) {
        // Without this, the second row would also read back the address logged by the first; -f
        // because the file does not exist yet on the first round.
        run_shell("rm -f '" + dir + "/runs'");
        run_result got = decide([&] { handle(tagged(ethernet_frame("198.51.100.7"), r.second)); });
        EXPECT_EQ(got.out, "缓存IP数 0\n|cache 1|runs 198.51.100.7\n") << r.first;
    }
}

TEST_F(frame_decision, region_words_decide_who_is_asked)
{
    // 1049 letters and a blank put 美国 at byte 1050, beyond the 1023 bytes that are searched, so
    // the address is looked up although its region is listed.
    std::string long_region = std::string(1049, 'x') + " 美国";
    struct row {
        const char* what;
        const char* src;
        // Null leaves REGION unset and the built-in list in force; the REGION line appears in the
        // output only for rows that set it.
        const char* region;
        std::string out;
    } rows[] = {
        {"built-in list passes 中国 silently and uncached", "203.0.113.5", nullptr, "|cache 0|runs "},
        {"an empty region text is asked", "203.0.113.200", nullptr,
         "缓存IP数 0\n|cache 1|runs 203.0.113.200\n"},
        {"REGION replaces the built-in list", "198.51.100.7", "德国 美国",
         "REGION: 德国 美国\n|cache 0|runs "},
        {"an empty REGION allows nothing", "203.0.113.5", "",
         "REGION: \n缓存IP数 0\n|cache 1|runs 203.0.113.5\n"},
        {"only blanks separate words", "198.51.100.7", "德国\t美国,法国",
         "REGION: 德国\t美国,法国\n缓存IP数 0\n|cache 1|runs 198.51.100.7\n"},
        {"words past the first 1023 bytes are not allowed", "198.51.100.7", long_region.c_str(),
         "REGION: " + long_region + "\n缓存IP数 0\n|cache 1|runs 198.51.100.7\n"},
    };
    // A region match ends the frame with no lookup and no cache entry; a mismatch shows as one run
    // and a cache of 1. In the row with a tab and a comma the whole text counts as one word, so 美国
    // inside it does not match.
    for (const row& r : rows) {
        run_shell("rm -f '" + dir + "/runs'");
        run_result got = decide([&] { handle(ethernet_frame(r.src)); }, r.region);
        EXPECT_EQ(got.status, 0) << r.what;
        EXPECT_EQ(got.out, r.out) << r.what;
    }
}

TEST_F(frame_decision, answered_addresses_are_skipped_and_silent_ones_asked_again)
{
    run_result got = decide([&] {
        handle(ethernet_frame("198.51.100.7"));
        handle(ethernet_frame("198.51.100.7"));
        handle(ethernet_frame("198.51.100.99"));
        handle(ethernet_frame("198.51.100.99"));
    });
    EXPECT_EQ(got.out, "缓存IP数 0\n" + red + "IP:198.51.100.7 已在缓存中，跳过查询\n" + reset +
                           "缓存IP数 1\n缓存IP数 1\n|cache 1|runs 198.51.100.7\n198.51.100.99\n198.51.100.99\n");
}

TEST_F(frame_decision, a_full_cache_drops_the_pause_line)
{
    run_result got = decide([&] {
        // Fills the cache with 100 distinct addresses outside the one under test. The frame is
        // then still looked up, but the cache stays at 100 and the count line is missing.
        for (int i = 0; i < 100; ++i) add_ip_to_cache(("192.0.2." + std::to_string(i)).c_str());
        handle(ethernet_frame("198.51.100.7"));
    });
    EXPECT_EQ(got.out, "|cache 100|runs 198.51.100.7\n");
}

TEST_F(frame_decision, a_sigterm_before_or_during_the_pause_cuts_it_short_and_skips_the_lookup)
{
    struct row {
        const char* what;
        int term_after_ms;  // 0: handled before the frame reaches the pause
    } rows[] = {
        {"handled while the frame is under way, before the pause", 0},
        {"arriving during the pause", 300},
    };
    for (const row& r : rows) {
        run_result got = decide([&] {
            signal(SIGTERM, cleanup_);
            if (r.term_after_ms == 0) raise(SIGTERM);
            pid_t handler = getpid();
            if (r.term_after_ms > 0 && fork() == 0) {
                usleep(r.term_after_ms * 1000);
                kill(handler, SIGTERM);
                _exit(0);
            }
            auto start = std::chrono::steady_clock::now();
            handle(ethernet_frame("198.51.100.7"));
            long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
            if (ms >= r.term_after_ms + 200) printf("the pause took %ld ms\n", ms);
        });
        EXPECT_EQ(got.out, "缓存IP数 0\n|cache 0|runs ") << r.what;
    }
}

TEST_F(frame_decision, a_failed_local_lookup_ends_the_frame_uncached)
{
    // With the database gone the frame ends before the script is asked: both messages appear on
    // standard output, the cache stays empty and no run is logged.
    run_shell("rm '" + dir + "/regiondb/regiondb.xdb'");
    run_result got = decide([&] { handle(ethernet_frame("198.51.100.7")); });
    EXPECT_EQ(got.out, "failed to load vector index from `regiondb/regiondb.xdb`\n" + red +
                           "regiondb 解析地域错误\n" + reset + "|cache 0|runs ");
}

}  // namespace

namespace {

// With the database gone, a frame that reaches the local lookup prints its
// failure line; a frame of the host's own is skipped before it, silently.
const std::string judged = "failed to load vector index from `regiondb/regiondb.xdb`\n" + red +
                           "regiondb 解析地域错误\n" + reset;

TEST_F(frame_decision, the_host_s_addresses_are_listed_once_a_second_and_a_failed_listing_keeps_them)
{
    run_shell("rm '" + dir + "/regiondb/regiondb.xdb'");
    run_result got = decide([&] {
        host_address_source = list_table;
        // Far more than one interface's worth; the frame's address last.
        for (int i = 0; i < 1000; ++i)
            table_addresses.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        table_addresses.push_back("198.51.100.7");
        for (int i = 0; i < 3; ++i) handle(at(ethernet_frame("198.51.100.7"), 5));
        printf("[listings %d]", table_listings);
        table_fails = true;
        handle(at(ethernet_frame("198.51.100.7"), 6));
        printf("[listings %d]", table_listings);
        // Given up: still held within the second, judged in the next one.
        table_fails = false;
        table_addresses.pop_back();
        handle(at(ethernet_frame("198.51.100.7"), 6));
        printf("[listings %d]", table_listings);
        handle(at(ethernet_frame("198.51.100.7"), 7));
        printf("[listings %d]", table_listings);
    });
    EXPECT_EQ(got.out, "[listings 1][listings 2][listings 2]" + judged + "[listings 3]|cache 0|runs ");
}

TEST_F(frame_decision, an_address_gained_within_the_second_is_found_before_the_lookup_command)
{
    run_result got = decide([&] {
        host_address_source = list_table;
        handle(at(ethernet_frame("198.51.100.7"), 5));
        table_addresses.push_back("198.51.100.21");
        // Doubtful, so the table is asked again, and its answer is kept.
        handle(at(ethernet_frame("198.51.100.21"), 5));
        handle(at(ethernet_frame("198.51.100.21"), 5));
        printf("[listings %d]", table_listings);
    });
    EXPECT_EQ(got.out, "缓存IP数 0\n[listings 3]|cache 1|runs 198.51.100.7\n");
}

TEST_F(frame_decision, while_the_host_s_addresses_cannot_be_listed_no_doubtful_address_is_judged)
{
    run_result got = decide([&] {
        host_address_source = list_table;
        // From the start: whether an address is ours cannot be told, so a
        // flood from any of them is neither asked about nor cached.
        table_fails = true;
        for (int i = 0; i < 100; ++i) {
            handle(at(ethernet_frame("198.51.100.7"), 5));
            handle(at(ethernet_frame("198.51.100.21"), 5));
        }
        printf("[failing]");
        // Listed again: ours is skipped, a stranger judged.
        table_fails = false;
        table_addresses = {"198.51.100.21"};
        handle(at(ethernet_frame("198.51.100.21"), 6));
        handle(at(ethernet_frame("198.51.100.7"), 6));
        printf("[recovered]");
        // After a good start: what was listed is still ours, an address
        // gained since is not judged.
        table_fails = true;
        table_addresses.push_back("198.51.100.8");
        handle(at(ethernet_frame("198.51.100.8"), 7));
        handle(at(ethernet_frame("198.51.100.21"), 7));
        printf("[failing again]");
        table_fails = false;
        handle(at(ethernet_frame("198.51.100.8"), 8));
        handle(at(ethernet_frame("198.51.100.9"), 8));
    });
    EXPECT_EQ(got.out, "[failing]缓存IP数 0\n[recovered][failing again]缓存IP数 1\n|cache 2|runs 198.51.100.7\n"
                       "198.51.100.9\n");
    // Once a second at most for each outcome; the judged stranger's pause
    // lies between the two failures.
    EXPECT_EQ(got.err, "无法列出本机地址，沿用上次的列表: Permission denied\n"
                       "无法列出本机地址，IP:198.51.100.7 暂不查询: Permission denied\n"
                       "无法列出本机地址，沿用上次的列表: Permission denied\n"
                       "无法列出本机地址，IP:198.51.100.8 暂不查询: Permission denied\n");
}

TEST_F(frame_decision, an_address_that_the_host_holds_by_the_time_of_its_block_is_not_blocked)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a set in a network namespace of its own";
    write_tool("#!/bin/sh\necho \"$1\" >> runs\necho '北美洲美国'\n");
    const std::string blocked_7 = "缓存IP数 0\n" + red + "198.51.100.7 北美洲美国\n\n" + reset + "add_ip_to_ipset 0\n";
    // Each frame in one second lists three times: the once-a-second list,
    // before the lookup command, and before the block.
    struct row {
        const char* what;
        std::function<void(int)> change;
        std::string out;
        std::string err;
    } rows[] = {
        {"a stranger", nullptr, blocked_7 + "[members 1]|cache 1|runs 198.51.100.7\n", ""},
        {"gained after the lookup command's listing",
         [](int n) {
             if (n == 3) table_addresses.push_back("198.51.100.7");
         },
         "缓存IP数 0\n[members 0]|cache 1|runs 198.51.100.7\n", ""},
        // Two such frames in a second: one line.
        {"listing fails at the block",
         [](int n) { table_fails = n == 3 || n == 5; },
         "缓存IP数 0\n缓存IP数 1\n[members 0]|cache 2|runs 198.51.100.7\n198.51.100.8\n",
         "无法列出本机地址，IP:198.51.100.7 暂不封禁: Permission denied\n"},
    };
    for (const row& r : rows) {
        run_shell("rm -f '" + dir + "/runs'");
        run_result got = decide([&] {
            if (enter_private_namespaces() != "") return 98;
            static char set_name[8] = "root0";
            RULE_NAME = set_name;
            if (create_ipset(set_name) != 0) return 97;
            // No pause, so both frames fall within the second.
            lookup_pause_seconds = 0;
            host_address_source = list_table;
            before_listing = r.change;
            handle(at(ethernet_frame("198.51.100.7"), 5));
            if (r.err != "") handle(at(ethernet_frame("198.51.100.8"), 5));
            printf("[members %d]", get_ip_count_in_ipset(set_name));
            return 0;
        });
        EXPECT_EQ(got.out, r.out) << r.what;
        EXPECT_EQ(got.err, r.err) << r.what;
    }
}

TEST_F(frame_decision, every_address_of_the_kernel_s_table_is_the_host_s_own)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    run_shell("rm '" + dir + "/regiondb/regiondb.xdb'");
    struct row {
        const char* what;
        const char* src;
        bool own;
    } rows[] = {
        {"an address on lo", "198.51.100.50", true},
        {"a service address on another interface", "198.51.100.51", true},
        {"the 33rd address of an interface", "198.51.100.132", true},
        {"the 40th address of an interface", "198.51.100.139", true},
        {"the host's end of a point-to-point address", "198.51.100.60", true},
        {"the peer of a point-to-point address", "198.51.100.61", false},
        {"an address of nobody here", "198.51.100.7", false},
    };
    run_result got = decide([&] {
        if (enter_private_namespaces() != "") return 98;
        // Sixty interfaces, so the dump's replies take several reads.
        std::string batch = "addr add 198.51.100.50/32 dev lo\n";
        for (int i = 0; i < 30; ++i) {
            std::string n = std::to_string(i);
            batch += "link add fa" + n + " type veth peer name fb" + n + "\n";
            batch += "addr add 10.1." + n + ".1/24 dev fa" + n + "\naddr add 10.1." + n + ".2/24 dev fb" + n + "\n";
        }
        batch += "addr add 198.51.100.51/32 dev fb7\naddr add 198.51.100.60 peer 198.51.100.61 dev fa3\n";
        for (int i = 100; i < 140; ++i) batch += "addr add 198.51.100." + std::to_string(i) + "/32 dev fa9\n";
        run_options input;
        input.input = batch;
        if (run_program({"ip", "-batch", "-"}, input).status != 0) return 97;
        for (const row& r : rows) {
            handle(at(ethernet_frame(r.src), 5));
            printf("[%s]", r.src);
        }
        return 0;
    });
    ASSERT_EQ(got.status, 0) << got.err;
    for (const row& r : rows) {
        std::string mark = std::string("[") + r.src + "]";
        size_t end = got.out.find(mark);
        ASSERT_NE(end, std::string::npos) << r.what;
        // What the frame printed lies between the previous mark and its own.
        size_t begin = got.out.rfind(']', end == 0 ? 0 : end - 1);
        begin = begin == std::string::npos || begin > end ? 0 : begin + 1;
        EXPECT_EQ(got.out.substr(begin, end - begin), r.own ? "" : judged) << r.what;
    }
}

}  // namespace

// Linked in place of recvmsg (--wrap), to spoil the kernel's netlink
// replies as a failing or changing table would:
// - dumps_to_interrupt: the first reply of each of that many dumps is
//   marked as cut short by an address change;
// - done_error: the NLMSG_DONE that ends a dump carries this error, as the
//   kernel's does for a dump that failed part way;
// - cut_last_address: a reply ends half way into its last address message.
int dumps_to_interrupt = 0;
int done_error = 0;
bool cut_last_address = false;

extern "C" ssize_t __real_recvmsg(int fd, struct msghdr* message, int flags);

extern "C" ssize_t __wrap_recvmsg(int fd, struct msghdr* message, int flags)
{
    ssize_t got = __real_recvmsg(fd, message, flags);
    const struct sockaddr_nl* sender = static_cast<const struct sockaddr_nl*>(message->msg_name);
    if (got < (ssize_t)sizeof(struct nlmsghdr) || !sender || sender->nl_family != AF_NETLINK)
        return got;
    char* reply = static_cast<char*>(message->msg_iov[0].iov_base);
    if (dumps_to_interrupt > 0) {
        reinterpret_cast<struct nlmsghdr*>(reply)->nlmsg_flags |= NLM_F_DUMP_INTR;
        --dumps_to_interrupt;
    }
    struct nlmsghdr* last_address = nullptr;
    int left = (int)got;
    for (struct nlmsghdr* m = reinterpret_cast<struct nlmsghdr*>(reply); NLMSG_OK(m, (unsigned)left);
         m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_type == RTM_NEWADDR)
            last_address = m;
        if (m->nlmsg_type == NLMSG_DONE && done_error && m->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
            memcpy(NLMSG_DATA(m), &done_error, sizeof(int));
    }
    if (cut_last_address && last_address)
        got = reinterpret_cast<char*>(last_address) - reply + last_address->nlmsg_len / 2;
    return got;
}

namespace {

std::vector<uint32_t> listed(const address_list& list)
{
    std::vector<uint32_t> addresses(list.addresses, list.addresses + list.count);
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

TEST(host_address_listing, a_dump_cut_short_by_an_address_change_is_taken_again_a_few_times)
{
    address_list whole{};
    address_list list{};
    ASSERT_EQ(list_host_addresses(&whole), 0);
    ASSERT_GT(whole.count, 0u) << "the host lists no IPv4 address at all";

    dumps_to_interrupt = 3;
    EXPECT_EQ(list_host_addresses(&list), 0);
    EXPECT_EQ(dumps_to_interrupt, 0);
    EXPECT_EQ(listed(list), listed(whole));

    dumps_to_interrupt = 100;
    errno = 0;
    EXPECT_EQ(list_host_addresses(&list), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(100 - dumps_to_interrupt, 4);
    dumps_to_interrupt = 0;
    free(whole.addresses);
    free(list.addresses);
}

TEST(host_address_listing, a_dump_that_does_not_end_whole_fails)
{
    struct row {
        const char* what;
        int done_error;
        bool cut;
        int expected_errno;  // 0: the whole list
    } rows[] = {
        {"a whole dump", 0, false, 0},
        {"an NLMSG_DONE that carries -EIO", -EIO, false, EIO},
        {"a reply cut inside its last address message", 0, true, EPROTO},
    };
    address_list whole{};
    ASSERT_EQ(list_host_addresses(&whole), 0);
    ASSERT_GT(whole.count, 0u) << "the host lists no IPv4 address at all";
    for (const row& r : rows) {
        address_list list{};
        done_error = r.done_error;
        cut_last_address = r.cut;
        errno = 0;
        int listed_now = list_host_addresses(&list);
        done_error = 0;
        cut_last_address = false;
        if (r.expected_errno == 0) {
            EXPECT_EQ(listed_now, 0) << r.what;
            EXPECT_EQ(listed(list), listed(whole)) << r.what;
        } else {
            EXPECT_EQ(listed_now, -1) << r.what;
            EXPECT_EQ(errno, r.expected_errno) << r.what << ": " << strerror(errno);
        }
        free(list.addresses);
    }
    free(whole.addresses);
}

}  // namespace
