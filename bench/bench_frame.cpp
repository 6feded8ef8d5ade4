// Frames per second through packet_handler for each way a frame can take:
// a cached address, an allowed address (local lookup, split, match), one of
// the host's own addresses on a host with hundreds of interfaces, and a
// doubtful address whose lookup tool answers at once, passed or blocked.
// Runs in a temporary working directory with a generated region database
// and a stand-in tool; as root the host is a network namespace of the
// bench's own with 300 interfaces, otherwise the host's address list is a
// synthetic one of the same size.
// The decision's own lines go to /dev/null; the report goes to the original
// standard output (console format; --benchmark_out=FILE for JSON).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "cap.h"
#include "common.h"
#include "libipset.h"
#include "regiondb.h"
#include "xdb_writer.h"

namespace {

// Addresses of 1.0.0.0 to 100.255.255.255 are in China, the rest abroad.
const uint32_t last_allowed_block = 100;

std::string work_dir;
char set_name[1024] = "root0";

// An address of the foreign part of the database, held on lo, and the veth
// pairs beside it; both ends of a pair carry an address.
const uint32_t own_address = 198u << 24 | 51 << 16 | 100 << 8 | 1;
const int veth_pairs = 150;
std::string no_namespace;  // why the host could not be made, if it could not

std::vector<xdb_range> bench_ranges()
{
    std::vector<xdb_range> ranges;
    for (uint32_t block = 1; block < 224; block++) {
        std::string text = block <= last_allowed_block ? "中国|广东省|深圳市|电信" : "美国|加利福尼亚|洛杉矶|Amazon";
        // Four ranges per /8, each then split at /16 borders by the writer.
        for (uint32_t quarter = 0; quarter < 4; quarter++) {
            uint32_t sip = block << 24 | quarter << 22;
            ranges.push_back({sip, sip + (1u << 22) - 1, text + "|" + std::to_string(quarter)});
        }
    }
    return ranges;
}

bool write_tool(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fputs("#!/bin/sh\ncase \"$1\" in 200.0.0.6) echo 北美洲美国 ;; *) echo 亚洲中国 ;; esac\n", f);
    return fclose(f) == 0 && chmod(path.c_str(), 0755) == 0;
}

void remove_work_dir()
{
    if (work_dir.empty())
        return;
    unlink((work_dir + "/regiondb/regiondb.xdb").c_str());
    rmdir((work_dir + "/regiondb").c_str());
    unlink((work_dir + "/Ordwell/tessvane").c_str());
    rmdir((work_dir + "/Ordwell").c_str());
    rmdir(work_dir.c_str());
}

bool lay_out_work_dir()
{
    char dir[] = "/tmp/harlwick-bench-frame-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    work_dir = dir;
    return mkdir((work_dir + "/regiondb").c_str(), 0755) == 0 &&
           xdb_write_file(work_dir + "/regiondb/regiondb.xdb", xdb_build(bench_ranges())) &&
           mkdir((work_dir + "/Ordwell").c_str(), 0755) == 0 && write_tool(work_dir + "/Ordwell/tessvane") &&
           chdir(work_dir.c_str()) == 0;
}

// An Ethernet frame carrying IPv4 and a bare TCP header from the address.
struct frame {
    u_char bytes[54];
    pcap_pkthdr header;
};

frame make_frame(uint32_t source)
{
    frame f{};
    f.bytes[12] = 0x08;  // ether type IPv4
    u_char* ip = f.bytes + 14;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = static_cast<u_char>(source >> (24 - 8 * i));
        ip[16 + i] = static_cast<u_char>(0xC0000201u >> (24 - 8 * i));
    }
    f.header.caplen = f.header.len = sizeof f.bytes;
    return f;
}

void dotted(uint32_t address, char out[16])
{
    snprintf(out, 16, "%u.%u.%u.%u", address >> 24, address >> 16 & 255, address >> 8 & 255, address & 255);
}

// Moves the bench into a network namespace of its own and gives it lo with
// the own address and veth_pairs pairs; "" on success, else why not.
std::string make_many_interface_host()
{
    if (geteuid() != 0)
        return "not root";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare: ") + strerror(errno);
    char text[16];
    dotted(own_address, text);
    std::string batch = "link set lo up\naddr add " + std::string(text) + "/32 dev lo\n";
    for (int i = 0; i < veth_pairs; i++) {
        std::string a = "bva" + std::to_string(i), b = "bvb" + std::to_string(i);
        std::string net = "10." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".";
        batch += "link add " + a + " type veth peer name " + b + "\n";
        batch += "addr add " + net + "1/24 dev " + a + "\naddr add " + net + "2/24 dev " + b + "\n";
    }
    FILE* ip = popen("ip -batch - >/dev/null 2>&1", "w");
    if (!ip)
        return "popen ip";
    fputs(batch.c_str(), ip);
    if (pclose(ip) != 0)
        return "ip -batch failed";
    return "";
}

void reset_state()
{
    free_ip_cache();
    free_own_addresses();
    unsetenv("REGION");
}

// Argument: entries in the cache; the frame's address is the oldest one,
// the last that the cache test reaches.
void cached(benchmark::State& state)
{
    reset_state();
    const uint32_t address = 150u << 24 | 7;
    char text[16];
    for (int64_t i = 0; i < state.range(0); i++) {
        dotted(address + static_cast<uint32_t>(i), text);
        add_ip_to_cache(text);
    }
    frame f = make_frame(address);
    for (auto _ : state)
        packet_handler(nullptr, &f.header, f.bytes);
    state.SetItemsProcessed(state.iterations());
    reset_state();
}

// Argument 0: the built-in list; 1: REGION set to a list of eight words,
// the matching one last, which adds the region line and a longer split.
void allowed(benchmark::State& state)
{
    reset_state();
    if (state.range(0) == 1)
        setenv("REGION", "局域网 内网 香港 澳门 台湾 新加坡 日本 中国", 1);
    std::vector<frame> frames;
    for (uint32_t i = 0; i < 256; i++)
        frames.push_back(make_frame((1 + i % last_allowed_block) << 24 | i << 8 | 9));
    size_t i = 0;
    for (auto _ : state) {
        packet_handler(nullptr, &frames[i].header, frames[i].bytes);
        i = (i + 1) & 255;
    }
    if (cache_size != 0)
        state.SkipWithError("an allowed address was cached");
    state.SetItemsProcessed(state.iterations());
    reset_state();
}

// The one-call lookup alone, the same addresses as the allowed frames.
void allowed_lookup_alone(benchmark::State& state)
{
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < 256; i++) {
        char text[16];
        dotted((1 + i % last_allowed_block) << 24 | i << 8 | 9, text);
        texts.push_back(text);
    }
    size_t i = 0;
    for (auto _ : state) {
        char* region = regiondb("regiondb/regiondb.xdb", texts[i].c_str());
        benchmark::DoNotOptimize(region);
        free(region);
        i = (i + 1) & 255;
    }
    state.SetItemsProcessed(state.iterations());
}

// What clearing the whole 1 MiB word table on every frame would add.
void whole_table_clear(benchmark::State& state)
{
    static char table[WORD_TABLE_ENTRIES][WORD_TABLE_ENTRY_SIZE];
    for (auto _ : state) {
        memset(table, 0, sizeof table);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Without root the host's table is stood in for by a list of as many
// addresses as the namespace would hold: lo's two and one per veth end.
int synthetic_host_addresses(address_list* list)
{
    list->count = 0;
    if (add_to_address_list(list, htonl(0x7f000001)) != 0 || add_to_address_list(list, htonl(own_address)) != 0)
        return -1;
    for (uint32_t i = 0; i < 2 * veth_pairs; i++)
        if (add_to_address_list(list, htonl(10u << 24 | i << 8 | 1)) != 0)
            return -1;
    return 0;
}

// A frame from an address that the host holds on lo, beside 2 x veth_pairs
// interfaces; the capture time stays in one second, so the list of the
// host's addresses is held. Argument 1: the capture time moves on every
// frame, so every frame takes the list anew (once a second in operation).
void own_address_frame(benchmark::State& state)
{
    reset_state();
    if (!no_namespace.empty())
        state.SetLabel("synthetic list (" + no_namespace + ")");
    frame f = make_frame(own_address);
    for (auto _ : state) {
        packet_handler(nullptr, &f.header, f.bytes);
        f.header.ts.tv_sec += state.range(0);
    }
    if (cache_size != 0)
        state.SkipWithError("the own address was cached");
    state.SetItemsProcessed(state.iterations());
    reset_state();
}

// One full listing of the host's interfaces and addresses, for comparison.
void getifaddrs_alone(benchmark::State& state)
{
    for (auto _ : state) {
        struct ifaddrs* list;
        if (getifaddrs(&list) != 0) {
            state.SkipWithError("getifaddrs failed");
            return;
        }
        freeifaddrs(list);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each frame a doubtful address that is not cached yet: the cache is
// emptied between frames, outside the timing, so every frame takes the
// pause branch (with the pause set to 0) and runs the stand-in tool.
void doubtful(benchmark::State& state)
{
    reset_state();
    frame f = make_frame(200u << 24 | 5);
    for (auto _ : state) {
        packet_handler(nullptr, &f.header, f.bytes);
        state.PauseTiming();
        if (cache_size != 1)
            state.SkipWithError("the doubtful address was not cached");
        free_ip_cache();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    reset_state();
}

// Each frame a doubtful address that the stand-in tool places abroad, so
// it goes into root0 of the bench's own namespace; the cache and the set
// are emptied between frames, outside the timing.
void blocked(benchmark::State& state)
{
    if (!no_namespace.empty()) {
        state.SkipWithError(("needs a network namespace of its own for its set (" + no_namespace + ")").c_str());
        return;
    }
    reset_state();
    // The bench calls this once per trial run; the set outlives each.
    static bool set_made = create_ipset(set_name) == 0;
    if (!set_made) {
        state.SkipWithError("root0 could not be created");
        return;
    }
    frame f = make_frame(200u << 24 | 6);
    for (auto _ : state) {
        packet_handler(nullptr, &f.header, f.bytes);
        state.PauseTiming();
        if (cache_size != 1 || get_ip_count_in_ipset(set_name) != 1)
            state.SkipWithError("the doubtful address was not cached and blocked");
        free_ip_cache();
        flush_ipset(set_name);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    reset_state();
}

// Wall-clock time throughout: the doubtful path spends most of its time in
// the shell and the tool, which the process's own CPU time does not see.
BENCHMARK(cached)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(allowed)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(allowed_lookup_alone)->UseRealTime();
BENCHMARK(whole_table_clear)->UseRealTime();
BENCHMARK(own_address_frame)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(getifaddrs_alone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(doubtful)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(blocked)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes straight to a file descriptor, so the report can go to the
// original standard output while the decision's lines go to /dev/null.
class fd_buf : public std::streambuf {
public:
    explicit fd_buf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        return write_all(&ch, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        return write_all(s, static_cast<size_t>(n)) ? n : 0;
    }

private:
    bool write_all(const char* s, size_t n)
    {
        while (n > 0) {
            ssize_t done = write(fd_, s, n);
            if (done <= 0)
                return false;
            s += done;
            n -= static_cast<size_t>(done);
        }
        return true;
    }
    int fd_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    no_namespace = make_many_interface_host();
    if (!no_namespace.empty())
        host_address_source = synthetic_host_addresses;
    if (!lay_out_work_dir()) {
        perror("bench_frame: working directory");
        remove_work_dir();
        return 1;
    }
    capture_link_type = DLT_EN10MB;
    lookup_pause_seconds = 0;
    RULE_NAME = set_name;

    fflush(stdout);
    int report_fd = dup(STDOUT_FILENO);
    FILE* sink = fopen("/dev/null", "w");
    if (report_fd < 0 || !sink || dup2(fileno(sink), STDOUT_FILENO) < 0) {
        perror("bench_frame: redirect");
        remove_work_dir();
        return 1;
    }
    fclose(sink);
    fd_buf report_buf(report_fd);
    std::ostream report(&report_buf);
    benchmark::ConsoleReporter reporter(isatty(report_fd) ? benchmark::ConsoleReporter::OO_Defaults
                                                          : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report.flush();

    free_ip_cache();
    free_own_addresses();
    remove_work_dir();
    return 0;
}
