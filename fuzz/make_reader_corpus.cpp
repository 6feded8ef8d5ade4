// Writes the seed corpus of fuzz_reader: small region databases made by the
// tests' writer, each followed by 16 probe addresses, plus short files.
//   make_reader_corpus <dir>
#include <cstdio>
#include <string>
#include <vector>

#include "xdb_writer.h"

namespace {

// Appends 16 addresses behind the database, where the harness reads its last 64 bytes. A shorter
// list starts over: with ten addresses, slots 10 to 15 repeat the first six. The list must not be
// empty, since its size is the divisor.
void put_probes(std::string& file, const std::vector<uint32_t>& probes)
{
    for (size_t k = 0; k < 16; k++)
        xdb_put_uint(file, static_cast<uint32_t>(file.size()), probes[k % probes.size()]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    std::vector<std::pair<std::string, std::string>> seeds;

    // The texts probe the harness's 256-byte buffer: 255 bytes still fit with the NUL, 256 do not,
    // and the empty text must come back as an empty string.
    std::vector<xdb_range> ranges = {
        {xdb_ip("0.0.0.0"), xdb_ip("0.255.255.255"), "保留|保留"},
        {xdb_ip("1.0.0.0"), xdb_ip("1.0.0.255"), "中国|广东省|深圳市"},
        {xdb_ip("1.0.1.0"), xdb_ip("1.0.1.0"), ""},
        {xdb_ip("1.0.2.0"), xdb_ip("1.0.2.9"), std::string(255, 'a')},
        {xdb_ip("1.0.3.0"), xdb_ip("1.0.3.0"), std::string(256, 'b')},
        {xdb_ip("8.8.8.0"), xdb_ip("8.8.8.255"), "美国|加利福尼亚"},
        {xdb_ip("10.0.0.0"), xdb_ip("10.255.255.255"), "局域网"},
        {xdb_ip("255.255.255.0"), xdb_ip("255.255.255.255"), "last"},
    };
    std::vector<uint32_t> probes = {xdb_ip("1.0.0.7"), xdb_ip("1.0.1.0"), xdb_ip("1.0.2.5"), xdb_ip("1.0.3.0"),
                                    xdb_ip("8.8.8.8"), xdb_ip("10.20.30.40"), xdb_ip("255.255.255.255"),
                                    xdb_ip("0.0.0.0"), xdb_ip("1.0.0.255"), xdb_ip("1.0.4.0")};

    std::string split = xdb_build(ranges);
    put_probes(split, probes);
    seeds.push_back({"split", split});

    std::string unsplit = xdb_build_unsplit(ranges);
    put_probes(unsplit, probes);
    seeds.push_back({"unsplit", unsplit});

    // Both pointers of one cell lie so near the 32-bit limit that its entry ends outside the
    // content. Those of the other differ by 5, less than one 14-byte entry, so the division by the
    // entry size gives 0.
    std::string odd = xdb_build(ranges);
    xdb_set_cell(odd, xdb_cell_of(xdb_ip("8.8.0.0")), 0xFFFFFFF8u, 0xFFFFFFF8u);
    xdb_set_cell(odd, xdb_cell_of(xdb_ip("1.0.0.0")), xdb_cell_s_ptr(odd, 256), xdb_cell_s_ptr(odd, 256) - 5);
    put_probes(odd, probes);
    seeds.push_back({"odd-cells", odd});

    // The cut files get no probes of their own; the harness then takes whatever bytes end the file
    // as addresses.
    seeds.push_back({"short-vector", split.substr(0, xdb_vector_end - 1)});
    seeds.push_back({"short-entries", split.substr(0, xdb_vector_end + 30)});
    seeds.push_back({"address-text", "1.0.0.7"});

    for (const auto& s : seeds)
        if (!xdb_write_file(dir + "/" + s.first, s.second)) {
            std::perror(s.first.c_str());
            return 1;
        }
    return 0;
}
