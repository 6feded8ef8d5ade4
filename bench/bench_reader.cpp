// Lookups per second of the region database reader in each holding mode and
// through the one-call lookup, on a generated database shaped like real data.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillet.h"
#include "regiondb.h"
#include "xdb_writer.h"

namespace {

// A xorshift generator with a fixed seed, so each new instance repeats the same sequence. The
// state must not be zero, since shifts and xors would keep it zero for good.
struct rng {
    uint64_t s = 0x2545F4914F6CDD1Dull;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    // n must not be zero; the result lies in 0..n-1.
    uint32_t below(uint32_t n) { return next() % n; }
};

const uint32_t dense_cell = 0x7B7B;  // 123.123.*.*: 12000 single addresses

// The running number at the end makes all 2000 texts distinct. The bounds given to below must
// equal the lengths of the four arrays.
std::vector<std::string> region_texts(rng& r)
{
    const char* countries[] = {"中国", "美国", "日本", "德国", "巴西", "印度", "俄罗斯", "澳大利亚"};
    const char* provinces[] = {"广东省", "浙江省", "北京", "加利福尼亚", "东京都", "黑森州", "0"};
    const char* cities[] = {"深圳市", "杭州市", "洛杉矶", "大阪", "法兰克福", "圣保罗", "0"};
    const char* isps[] = {"电信", "联通", "移动", "Amazon", "Google", "0"};
    std::vector<std::string> texts;
    for (int i = 0; i < 2000; i++)
        texts.push_back(std::string(countries[r.below(8)]) + "|" + provinces[r.below(7)] + "|" + cities[r.below(7)] +
                        "|" + isps[r.below(6)] + "|" + std::to_string(i));
    return texts;
}

// Cuts [first, last] into count ranges, leaving an occasional gap.
void cut_block(std::vector<xdb_range>& out, uint32_t first, uint32_t last, uint32_t count, rng& r,
               const std::vector<std::string>& texts)
{
    // Widened to 64 bits because a block covering the whole address space has 2^32 addresses.
    uint64_t span = static_cast<uint64_t>(last) - first + 1;
    std::vector<uint32_t> cuts;
    // For a cell of 65536 addresses and a count of 4 the cuts fall at offsets 16384, 32768 and
    // 49152, each moved up by 0 to 15. With 300 ranges, the largest count used, the step is still
    // at least 218, so the cuts keep rising.
    for (uint32_t i = 1; i < count; i++)
        cuts.push_back(first + static_cast<uint32_t>(span * i / count) + r.below(16));
    uint32_t sip = first;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t eip = i + 1 < count ? cuts[i] - 1 : last;
        // Drops a range that closely spaced cuts would leave empty.
        if (eip < sip)
            continue;
        // About one range in fifty starts an address late, leaving that address without a region.
        // A range of a single address is never shifted, as it would vanish.
        uint32_t start = (r.below(50) == 0 && eip > sip) ? sip + 1 : sip;
        out.push_back({start, eip, texts[r.below(static_cast<uint32_t>(texts.size()))]});
        sip = eip + 1;
    }
}

// Builds the ranges in three passes, wide, dense and ordinary, so the result is not sorted by
// address. A cell here is the top 16 bits of an address, and taken keeps the last pass out of
// cells already filled.
std::vector<xdb_range> realistic_ranges()
{
    rng r;
    std::vector<std::string> texts = region_texts(r);
    std::vector<xdb_range> ranges;
    ranges.reserve(420000);
    std::vector<bool> taken(65536, false);

    // Ranges that span tens to hundreds of cells.
    for (int i = 0; i < 30; i++) {
        // Starts are 0x0800, or 2048, cells apart and a range covers at most 449, so these ranges
        // cannot overlap one another.
        uint32_t first = 0x0100 + static_cast<uint32_t>(i) * 0x0800;
        uint32_t cells = 50 + r.below(400);
        ranges.push_back({first << 16, ((first + cells) << 16) - 1, texts[r.below(2000)]});
        for (uint32_t c = first; c < first + cells; c++)
            taken[c] = true;
    }
    // A handful of cells packed with single addresses.
    const std::pair<uint32_t, uint32_t> dense[] = {{dense_cell, 12000}, {0x3A10, 4000}, {0x6E22, 3000},
                                                   {0xB405, 2500}, {0xDA40, 2000}};
    for (const auto& d : dense) {
        uint32_t base = d.first << 16;
        for (uint32_t a = 0; a < d.second; a++)
            ranges.push_back({base + a, base + a, texts[r.below(2000)]});
        // The rest of a dense cell becomes one range: after 12000 single addresses it runs from
        // offset 12000 to 65535.
        ranges.push_back({base + d.second, base | 0xFFFF, texts[r.below(2000)]});
        taken[d.first] = true;
    }
    for (uint32_t cell = 0; cell < 65536; cell++) {
        if (taken[cell] || r.below(100) < 3)  // a few percent stay empty
            continue;
        // Of 1000 draws, 720 give 1 to 4 ranges, 240 give 5 to 16, 36 give 17 to 64, and 4 give 65
        // to 300.
        uint32_t pick = r.below(1000), count;
        if (pick < 720)
            count = 1 + r.below(4);
        else if (pick < 960)
            count = 5 + r.below(12);
        else if (pick < 996)
            count = 17 + r.below(48);
        else
            count = 65 + r.below(236);
        cut_block(ranges, cell << 16, (cell << 16) | 0xFFFF, count, r, texts);
    }
    return ranges;
}

struct bench_db {
    std::string path;
    size_t ranges = 0;
    size_t bytes = 0;
    std::vector<uint32_t> uniform;  // random addresses anywhere
    std::vector<uint32_t> dense;    // random addresses of the 12000-entry cell
    std::vector<uint32_t> hot;      // 64 addresses over and over: all in cache
};

// The database is built and written on the first call and shared by later ones. The benchmarks
// first call this before their timed loops, so the building is not measured.
const bench_db& db()
{
    static bench_db d = [] {
        bench_db b;
        std::vector<xdb_range> ranges = realistic_ranges();
        std::string file = xdb_build(ranges);
        char dir[] = "/tmp/harlwick-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        b.path = std::string(dir) + "/bench.xdb";
        if (!xdb_write_file(b.path, file))
            std::abort();
        b.ranges = ranges.size();
        b.bytes = file.size();
        rng r;
        // The count of 65536 must match the 0xFFFF mask with which the loops wrap their index.
        for (int i = 0; i < 65536; i++) {
            b.uniform.push_back(r.next() ^ (r.next() << 16));
            b.dense.push_back((dense_cell << 16) | r.below(12000));
            // Repeats the first 64 uniform addresses; the entry for this turn was pushed just
            // above, so the index is always filled.
            b.hot.push_back(b.uniform[i & 63]);
        }
        std::atexit([] {
            std::string p = db().path;
            unlink(p.c_str());
            rmdir(p.substr(0, p.rfind('/')).c_str());
        });
        return b;
    }();
    return d;
}

// Times searches on a handle that the caller opens and closes, which keeps that cost out of the
// figures. A failed search is counted and reported instead of ending the run.
void run_searches(benchmark::State& state, quillet_t* xdb, const std::vector<uint32_t>& ips)
{
    char region[256];
    size_t i = 0;
    long long io = 0, failures = 0;
    for (auto _ : state) {
        failures += xdb_search(xdb, ips[i], region, sizeof(region)) != 0;
        // Read after each search and summed, so that the counter below can show the mean per
        // lookup.
        io += xdb_get_io_count(xdb);
        benchmark::DoNotOptimize(region);
        i = (i + 1) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["io_per_lookup"] = static_cast<double>(io) / static_cast<double>(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["ranges"] = static_cast<double>(db().ranges);
    state.counters["file_MB"] = static_cast<double>(db().bytes) / 1e6;
}

const std::vector<uint32_t>& addresses(int which)
{
    return which == 0 ? db().uniform : which == 1 ? db().dense : db().hot;
}

void file_only(benchmark::State& state)
{
    quillet_t xdb;
    if (xdb_new_with_file_only(&xdb, db().path.c_str()) != 0)
        std::abort();
    run_searches(state, &xdb, addresses(static_cast<int>(state.range(0))));
    xdb_close(&xdb);
}

void vector_index(benchmark::State& state)
{
    xdb_vector_index_t* v_index = xdb_load_vector_index_from_file(db().path.c_str());
    quillet_t xdb;
    if (v_index == nullptr || xdb_new_with_vector_index(&xdb, db().path.c_str(), v_index) != 0)
        std::abort();
    run_searches(state, &xdb, addresses(static_cast<int>(state.range(0))));
    // The handle was given the index, so it is closed before the index is released.
    xdb_close(&xdb);
    xdb_close_vector_index(v_index);
}

void memory(benchmark::State& state)
{
    xdb_content_t* content = xdb_load_content_from_file(db().path.c_str());
    quillet_t xdb;
    if (content == nullptr || xdb_new_with_buffer(&xdb, content) != 0)
        std::abort();
    run_searches(state, &xdb, addresses(static_cast<int>(state.range(0))));
    xdb_close(&xdb);
    xdb_close_content(content);
}

// Also times turning the address into text and freeing the result, which the other benchmarks do
// not have.
void one_call(benchmark::State& state)
{
    const std::vector<uint32_t>& ips = addresses(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        char dotted[16];
        xdb_long2ip(ips[i], dotted);
        char* region = regiondb(db().path.c_str(), dotted);
        benchmark::DoNotOptimize(region);
        std::free(region);
        i = (i + 1) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument 0: uniform addresses; 1: the cell of 12000 single addresses;
// 2: 64 addresses repeated, which keeps their cells, entries and texts in
// cache and so shows the search's own cost apart from memory latency.
BENCHMARK(file_only)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(vector_index)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(memory)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(one_call)->Arg(0)->Arg(1);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
