// Searcher: results, texts and io counts in each holding mode, buffer
// lengths, damaged files, failing seeks, cleared and closed searchers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillet.h"
#include "reader_support.h"
#include "xdb_writer.h"

namespace {

const mode all_modes[] = {mode::file_only, mode::vector_index, mode::memory};

// The ranges are ascending, do not overlap and include both ends. They cover a range of one
// address, an empty text, gaps inside one cell, ranges over several cells (20.0 to 20.2 is three)
// and the first and last cells of the index.
std::vector<xdb_range> sample_ranges()
{
    return {
        {xdb_ip("0.0.0.0"), xdb_ip("0.0.0.255"), "first"},
        {xdb_ip("1.2.3.4"), xdb_ip("1.2.3.4"), "single"},
        {xdb_ip("1.3.0.10"), xdb_ip("1.3.0.20"), ""},
        {xdb_ip("10.1.0.0"), xdb_ip("10.1.0.5"), "a"},
        {xdb_ip("10.1.0.10"), xdb_ip("10.1.0.20"), "b"},
        {xdb_ip("10.1.0.30"), xdb_ip("10.1.0.30"), "中国|广东"},
        {xdb_ip("20.0.0.0"), xdb_ip("20.2.255.255"), "wide"},
        {xdb_ip("30.0.0.0"), xdb_ip("30.0.0.0"), std::string(255, 'L')},
        {xdb_ip("30.0.0.1"), xdb_ip("30.0.0.1"), std::string(256, 'M')},
        {xdb_ip("40.0.0.0"), xdb_ip("41.255.255.255"), "span"},
        {xdb_ip("255.255.255.0"), xdb_ip("255.255.255.255"), "last"},
    };
}

// Builds the same ranges in either layout. The lookup test expects equal results and equal read
// counts from both, so the layout must not show through.
std::string sample_file(bool split)
{
    std::string file = split ? xdb_build(sample_ranges()) : xdb_build_unsplit(sample_ranges());
    for (uint32_t i = 0; i < xdb_header_bytes; i++)  // the search never looks at the header
        file[i] = static_cast<char>(0xA5 ^ i);
    return file;
}

struct lookup_case {
    const char* ip;
    int code;
    std::string text;
    int entries;      // segment index entries the binary search reads
    bool text_read;   // whether the region text is read
};

const std::vector<lookup_case>& lookup_cases()
{
    static const std::vector<lookup_case> cases = {
        {"0.0.0.0", 0, "first", 1, true},
        {"0.0.1.0", 0, "", 1, false},           // above the last entry of the run
        {"1.2.3.4", 0, "single", 1, true},      // run of one: e_ptr == s_ptr
        {"1.2.3.3", 0, "", 1, false},           // below the only entry
        {"1.3.0.15", 0, "", 1, false},          // covered, empty text
        {"10.1.0.0", 0, "a", 2, true},          // equal to sip
        {"10.1.0.5", 0, "a", 2, true},          // equal to eip
        {"10.1.0.10", 0, "b", 1, true},
        {"10.1.0.20", 0, "b", 1, true},
        {"10.1.0.30", 0, "中国|广东", 2, true},
        {"10.1.0.7", 0, "", 2, false},          // gap between two ranges
        {"10.1.0.31", 0, "", 2, false},         // past the last range
        {"20.1.200.1", 0, "wide", 1, true},
        {"30.0.0.0", 0, std::string(255, 'L'), 1, true},
        {"30.0.0.1", 1, "", 2, false},          // 256 bytes do not fit 256
        {"40.100.1.1", 0, "span", 1, true},
        {"41.255.255.255", 0, "span", 1, true},
        {"5.5.5.5", 0, "", 0, false},           // cell with an empty run
        {"255.255.255.255", 0, "last", 1, true},// last cell, at 524536
    };
    return cases;
}

int expected_io(mode m, const lookup_case& c)
{
    switch (m) {
    case mode::file_only: return 1 + c.entries + (c.text_read ? 1 : 0);
    case mode::vector_index: return c.entries + (c.text_read ? 1 : 0);
    case mode::memory: return 0;
    }
    return -1;
}

TEST(search, lookup_table_in_every_mode)
{
    for (bool split : {true, false}) {
        std::string path = fixture_file(split ? "sample-split.xdb" : "sample-unsplit.xdb", sample_file(split));
        for (mode m : all_modes) {
            mode_searcher s(m, path);
            ASSERT_EQ(s.open_code, 0) << mode_name(m);
            for (const lookup_case& c : lookup_cases()) {
                char buffer[256];
                // The filler tells a written buffer from an untouched one: after a failed search
                // the first byte must still be x.
                std::memset(buffer, 'x', sizeof(buffer));
                unsigned int ip = 0;
                ASSERT_EQ(xdb_check_ip(c.ip, &ip), 0);
                int code = xdb_search(&s.xdb, ip, buffer, sizeof(buffer));
                std::string where = std::string(mode_name(m)) + (split ? " split " : " unsplit ") + c.ip;
                EXPECT_EQ(code, c.code) << where;
                if (c.code == 0)
                    EXPECT_EQ(std::string(buffer), c.text) << where;
                else
                    EXPECT_EQ(buffer[0], 'x') << where;
                // One searcher serves the whole table, so the count has to start again from zero
                // with each search; a running total would fail from the second row on.
                EXPECT_EQ(xdb_get_io_count(&s.xdb), expected_io(m, c)) << where;
            }
        }
    }
}

TEST(search, by_string_parses_first)
{
    std::string path = fixture_file("sample.xdb", sample_file(true));
    for (mode m : all_modes) {
        mode_searcher s(m, path);
        char buffer[256];
        ASSERT_EQ(xdb_search_by_string(&s.xdb, "10.1.0.30", buffer, sizeof(buffer)), 0);
        // The address is parsed before the search begins, so a malformed one leaves the count of
        // the previous lookup in place. The two rejected addresses below are checked against this
        // value.
        int io = xdb_get_io_count(&s.xdb);
        EXPECT_EQ(xdb_search_by_string(&s.xdb, "1.2.3", buffer, sizeof(buffer)), 11) << mode_name(m);
        EXPECT_EQ(xdb_get_io_count(&s.xdb), io) << mode_name(m);
        EXPECT_EQ(xdb_search_by_string(&s.xdb, "256.1.1.1", buffer, sizeof(buffer)), 12) << mode_name(m);
        EXPECT_EQ(xdb_get_io_count(&s.xdb), io) << mode_name(m);
        // Parsing ends after the fourth part: what follows it is ignored, and the result is that
        // of 1.2.3.4.
        ASSERT_EQ(xdb_search_by_string(&s.xdb, "1.2.3.4.5", buffer, sizeof(buffer)), 0);
        EXPECT_STREQ(buffer, "single");
    }
}

TEST(search, buffer_length_edges)
{
    struct length_case {
        const char* ip;
        size_t length;
        int code;
        std::string text;
    };
    // The length has to cover the text and its terminator: "first" needs 6 bytes, and 5 gives code
    // 1. Length 0 is refused even where the answer would be empty.
    const length_case cases[] = {
        {"0.0.0.0", 6, 0, "first"},
        {"0.0.0.0", 5, 1, ""},
        {"0.0.0.0", 0, 1, ""},
        {"1.3.0.15", 1, 0, ""},   // empty text needs only the terminator
        {"1.3.0.15", 0, 1, ""},
        {"5.5.5.5", 0, 1, ""},    // nothing covers it, still no room
        {"30.0.0.0", 256, 0, std::string(255, 'L')},
        {"30.0.0.0", 255, 1, ""},
        {"30.0.0.1", 256, 1, ""},
        {"30.0.0.1", 257, 0, std::string(256, 'M')},
    };
    std::string path = fixture_file("sample.xdb", sample_file(true));
    for (mode m : all_modes) {
        mode_searcher s(m, path);
        for (const length_case& c : cases) {
            // The real buffer is larger than the longest length passed, 257, so a write beyond the
            // stated length stays inside it and can be detected.
            std::vector<char> buffer(300, 'x');
            int code = xdb_search_by_string(&s.xdb, c.ip, buffer.data(), c.length);
            std::string where = std::string(mode_name(m)) + " " + c.ip + " length " + std::to_string(c.length);
            EXPECT_EQ(code, c.code) << where;
            if (c.code == 0) {
                EXPECT_EQ(std::string(buffer.data()), c.text) << where;
                EXPECT_EQ(buffer[c.text.size()], '\0') << where;
            } else {
                // The whole buffer is compared, so a refused text must not be copied even in part.
                EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(300, 'x')) << where;
            }
        }
    }
}

TEST(search, vector_index_mode_without_index_reads_like_file_only)
{
    std::string path = fixture_file("sample.xdb", sample_file(true));
    quillet_t plain, no_index;
    ASSERT_EQ(xdb_new_with_file_only(&plain, path.c_str()), 0);
    // A null index is accepted when opening. Cells are then read from the file, which adds one
    // read to each lookup, as in file-only mode.
    ASSERT_EQ(xdb_new_with_vector_index(&no_index, path.c_str(), nullptr), 0);
    for (const lookup_case& c : lookup_cases()) {
        char a[256], b[256];
        EXPECT_EQ(xdb_search_by_string(&no_index, c.ip, a, sizeof(a)), xdb_search_by_string(&plain, c.ip, b, sizeof(b)));
        EXPECT_EQ(xdb_get_io_count(&no_index), xdb_get_io_count(&plain)) << c.ip;
        EXPECT_EQ(xdb_get_io_count(&no_index), expected_io(mode::file_only, c)) << c.ip;
    }
    xdb_close(&plain);
    xdb_close(&no_index);
}

// A file whose cells point at odd runs, entries and texts.
struct damaged_file {
    std::string bytes;
    std::vector<std::pair<const char*, int>> expected;  // address, code
};

damaged_file make_damaged_file()
{
    std::string f = xdb_build_empty();
    uint32_t text = xdb_append_bytes(f, "odd");
    auto cell_with_entry = [&](const char* block, uint32_t data_len, uint32_t data_ptr) {
        uint32_t sip = xdb_ip(block);
        uint32_t at = xdb_append_entry(f, sip, sip | 0xFFFF, static_cast<uint16_t>(data_len), data_ptr);
        xdb_set_cell(f, xdb_cell_of(sip), at, at);
        return at;
    };
    uint32_t e1 = cell_with_entry("1.0.0.0", 3, text);
    // The distances -1, -13 and -14 bracket one entry size. Divided by 14 with truncation toward
    // zero they give 0, 0 and -1, which agrees with the expected results: the first two runs keep
    // their entry and the third is empty.
    xdb_set_cell(f, xdb_cell_of(xdb_ip("1.0.0.0")), e1, e1 - 1);    // 1 below: still one entry
    uint32_t e2 = cell_with_entry("2.0.0.0", 3, text);
    xdb_set_cell(f, xdb_cell_of(xdb_ip("2.0.0.0")), e2, e2 - 13);   // 13 below: still one entry
    uint32_t e3 = cell_with_entry("3.0.0.0", 3, text);
    xdb_set_cell(f, xdb_cell_of(xdb_ip("3.0.0.0")), e3, e3 - 14);   // 14 below: no entry
    uint32_t e4 = cell_with_entry("4.0.0.0", 3, text);
    // The unsigned subtraction wraps, leaving the end pointer at e4 + 0x80000000. Taken as a
    // signed 32-bit number the distance is -2147483648, and the run must count as empty.
    xdb_set_cell(f, xdb_cell_of(xdb_ip("4.0.0.0")), e4, e4 - 0x80000000u);  // 2 GiB below
    xdb_set_cell(f, xdb_cell_of(xdb_ip("5.0.0.0")), 0xFFFFFF00u, 0xFFFFFF00u);  // entry far past the end
    // In 32 bits 0xFFFFFFFF + 10 is 9, which would look like an offset inside the file. A bounds
    // check has to be made without that wrap.
    cell_with_entry("6.0.0.0", 10, 0xFFFFFFFFu);                   // text offset + length passes 2^32
    // The 14 bytes of this entry would end at 6 after wrapping, so the same care is needed for
    // entries as for texts.
    xdb_set_cell(f, xdb_cell_of(xdb_ip("8.0.0.0")), 0xFFFFFFF8u, 0xFFFFFFF8u);  // entry wraps past 2^32
    // The size is taken before this entry is appended. The entry adds 14 bytes and the final
    // resize another 14, so size + 28 is the end of the finished file. The text starts 3 bytes
    // before it and claims 10.
    cell_with_entry("7.0.0.0", 10, static_cast<uint32_t>(f.size()) + 28 - 3);  // text straddles the end
    uint32_t last = static_cast<uint32_t>(f.size());
    // The file ends at last + 14, so an entry starting at last + 7 has 7 of its 14 bytes.
    // Appending anything after this point would move the end and spoil this case and the one
    // before it.
    xdb_set_cell(f, xdb_cell_of(xdb_ip("9.0.0.0")), last + 7, last + 7);  // entry straddles the end
    f.resize(last + 14);
    // Code 22 stands for an entry that cannot be read whole and 32 for a text; an empty run is a
    // plain miss with code 0.
    return {f,
            {{"1.0.7.7", 0}, {"2.0.7.7", 0}, {"3.0.7.7", 0}, {"4.0.7.7", 0}, {"5.0.0.1", 22},
             {"6.0.0.1", 32}, {"7.0.0.1", 32}, {"8.0.0.1", 22}, {"9.0.0.1", 22}}};
}

TEST(search, damaged_runs_and_offsets)
{
    damaged_file d = make_damaged_file();
    std::string path = fixture_file("damaged.xdb", d.bytes);
    for (mode m : all_modes) {
        mode_searcher s(m, path);
        ASSERT_EQ(s.open_code, 0);
        for (const auto& e : d.expected) {
            char buffer[256] = "untouched";
            int code = xdb_search_by_string(&s.xdb, e.first, buffer, sizeof(buffer));
            EXPECT_EQ(code, e.second) << mode_name(m) << " " << e.first;
            if (code == 0) {
                // Among the addresses that succeed, those in blocks 1 and 2 reach their entry and
                // its text; blocks 3 and 4 have empty runs.
                bool has_entry = e.first[0] == '1' || e.first[0] == '2';
                EXPECT_STREQ(buffer, has_entry ? "odd" : "") << mode_name(m) << " " << e.first;
                if (m == mode::vector_index) {
                    // With the index in memory, a hit costs one entry and one text. An empty run
                    // must be recognised from the cell alone, without a read.
                    EXPECT_EQ(xdb_get_io_count(&s.xdb), has_entry ? 2 : 0) << e.first;
                }
            }
        }
    }
}

TEST(search, short_files)
{
    std::string full = sample_file(true);
    struct short_case {
        size_t size;
        const char* ip;
        int code;
    };
    const short_case cases[] = {
        {xdb_vector_end - 1, "255.255.255.255", 12},  // last cell one byte short
        {xdb_vector_end - 8, "255.255.255.255", 12},
        {xdb_vector_end - 1, "5.5.5.5", 0},           // its cell is whole, its run is empty
        {xdb_vector_end + 20, "0.0.0.0", 22},          // cell whole, entries cut off
        {100, "0.0.0.0", 12},
        {0, "0.0.0.0", 12},
    };
    for (const short_case& c : cases) {
        std::string path = fixture_file("short.xdb", full.substr(0, c.size));
        quillet_t file_only;
        // Opening checks nothing about the size, so even an empty file opens. The shortage shows
        // at the search, with 12 for the cell and 22 for an entry.
        ASSERT_EQ(xdb_new_with_file_only(&file_only, path.c_str()), 0);
        char buffer[256];
        EXPECT_EQ(xdb_search_by_string(&file_only, c.ip, buffer, sizeof(buffer)), c.code)
            << "file-only, size " << c.size << " " << c.ip;
        xdb_close(&file_only);

        // Exactly sized heap copy: the sanitizer tree sees any read past it.
        xdb_content_t content{static_cast<uint32_t>(c.size), static_cast<char*>(std::malloc(c.size ? c.size : 1))};
        std::memcpy(content.buffer, full.data(), c.size);
        quillet_t memory;
        ASSERT_EQ(xdb_new_with_buffer(&memory, &content), 0);
        EXPECT_EQ(xdb_search_by_string(&memory, c.ip, buffer, sizeof(buffer)), c.code)
            << "memory, size " << c.size << " " << c.ip;
        // The record is a local variable with a buffer from malloc, so the buffer is freed
        // directly instead of passing the record to the closer, which is meant for loaded records.
        std::free(content.buffer);
    }
}

TEST(search, failing_seeks_give_the_stage_codes)
{
    std::string bytes = sample_file(true);
    // This address starts the middle one of three ranges, so the first probe finds it. The lookup
    // then seeks exactly three times: cell, entry, text.
    uint32_t ip = xdb_ip("10.1.0.10");
    uint32_t cell_at = xdb_cell_offset(xdb_cell_of(ip));
    uint32_t entry_at = xdb_cell_s_ptr(bytes, xdb_cell_of(ip)) + xdb_entry_bytes;  // first probe: middle of 3
    // The text pointer sits 10 bytes into the entry, after two 4-byte addresses and a 2-byte
    // length.
    uint32_t text_at = xdb_read_uint(bytes, entry_at + 10);
    std::string path = fixture_file("sample.xdb", bytes);
    xdb_vector_index_t* v_index = xdb_load_vector_index_from_file(path.c_str());
    ASSERT_NE(v_index, nullptr);

    struct seek_case {
        bool with_index;
        long failing;
        int code;
        int io;
    };
    // The codes 11, 21 and 31 name the stage whose seek failed: cell, entry or text. The count
    // holds the reads completed before it, one fewer when the cell comes from the loaded index.
    const seek_case cases[] = {
        {false, static_cast<long>(cell_at), 11, 0},
        {false, static_cast<long>(entry_at), 21, 1},
        {false, static_cast<long>(text_at), 31, 2},
        {true, static_cast<long>(entry_at), 21, 0},
        {true, static_cast<long>(text_at), 31, 1},
    };
    for (const seek_case& c : cases) {
        quillet_t xdb;
        ASSERT_EQ(xdb_new_with_vector_index(&xdb, path.c_str(), c.with_index ? v_index : nullptr), 0);
        // The opened file is swapped for a stream over the same bytes. The original must be closed
        // here, as xdb_close at the end of the round sees just the replacement.
        std::fclose(xdb.handle);
        xdb.handle = open_fault_stream({bytes, {c.failing}});
        ASSERT_NE(xdb.handle, nullptr);
        char buffer[256] = "untouched";
        EXPECT_EQ(xdb_search(&xdb, ip, buffer, sizeof(buffer)), c.code) << c.failing;
        EXPECT_EQ(xdb_get_io_count(&xdb), c.io) << c.failing;
        EXPECT_STREQ(buffer, "untouched");
        xdb_close(&xdb);
    }
    // The index is shared by several searchers in the loop, and closing them leaves it intact, so
    // it is released once at the end.
    xdb_close_vector_index(v_index);
}

TEST(searcher, cleared_and_closed_searchers_fail_defined)
{
    std::string path = fixture_file("sample.xdb", sample_file(true));
    char buffer[256] = "untouched";

    quillet_t cleared;
    // Filling the struct with junk shows that a failed open still sets its fields to null or zero.
    // Without that, the close below would work on a wild handle.
    std::memset(&cleared, 0x5A, sizeof(cleared));
    EXPECT_EQ(xdb_new_with_file_only(&cleared, missing_path().c_str()), 1);
    EXPECT_EQ(cleared.handle, nullptr);
    EXPECT_EQ(cleared.header, nullptr);
    EXPECT_EQ(cleared.v_index, nullptr);
    EXPECT_EQ(cleared.content, nullptr);
    EXPECT_EQ(cleared.io_count, 0);
    xdb_close(&cleared);
    // A searcher with no file and no content fails at the first stage, the cell, with 11.
    EXPECT_EQ(xdb_search_by_string(&cleared, "0.0.0.0", buffer, sizeof(buffer)), 11);

    std::memset(&cleared, 0x5A, sizeof(cleared));
    // Null content is refused with 1 and leaves the searcher as empty as a failed open does.
    EXPECT_EQ(xdb_new_with_buffer(&cleared, nullptr), 1);
    EXPECT_EQ(cleared.handle, nullptr);
    EXPECT_EQ(cleared.content, nullptr);
    EXPECT_EQ(xdb_search_by_string(&cleared, "0.0.0.0", buffer, sizeof(buffer)), 11);

    int baseline = open_descriptor_count();
    xdb_vector_index_t* v_index = xdb_load_vector_index_from_file(path.c_str());
    // Both variants are run because the index alone could answer the cell lookup. After closing, a
    // searcher that had an index must fail just like one without.
    for (const xdb_vector_index_t* index : {static_cast<const xdb_vector_index_t*>(nullptr),
                                            static_cast<const xdb_vector_index_t*>(v_index)}) {
        quillet_t xdb;
        ASSERT_EQ(xdb_new_with_vector_index(&xdb, path.c_str(), index), 0);
        EXPECT_EQ(open_descriptor_count(), baseline + 1);
        ASSERT_EQ(xdb_search_by_string(&xdb, "0.0.0.0", buffer, sizeof(buffer)), 0);
        xdb_close(&xdb);
        EXPECT_EQ(open_descriptor_count(), baseline);
        // Closing again must do nothing: a second fclose on the same handle would be undefined
        // behaviour.
        xdb_close(&xdb);
        EXPECT_EQ(open_descriptor_count(), baseline);
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(xdb_search_by_string(&xdb, "0.0.0.0", buffer, sizeof(buffer)), 11);
        EXPECT_EQ(xdb_search_by_string(&xdb, "5.5.5.5", buffer, sizeof(buffer)), 11);  // empty run, still refused
        EXPECT_EQ(xdb_get_io_count(&xdb), 0);
        EXPECT_STREQ(buffer, "untouched");
    }
    xdb_close_vector_index(v_index);

    xdb_content_t* content = xdb_load_content_from_file(path.c_str());
    quillet_t memory;
    ASSERT_EQ(xdb_new_with_buffer(&memory, content), 0);
    EXPECT_EQ(memory.handle, nullptr);
    xdb_close(&memory);
    xdb_close(&memory);
    // In memory mode closing releases nothing and keeps the content attached, so the searcher
    // still answers. The content belongs to the caller, who releases it after the last search.
    EXPECT_EQ(xdb_search_by_string(&memory, "0.0.0.0", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "first");
    xdb_close_content(content);
}

}  // namespace
