/*
 * Builds a region database in memory as one byte string: header, 65536 index cells, each distinct
 * text once, then the entries in cell order. Both build functions sort the ranges, deal them out
 * to per-cell lists and leave the byte layout to lay_out. Texts go in before entries because an
 * entry stores its text's offset. Offsets are 32 bits wide, so a file must stay below 4 GiB.
 */
#include "xdb_writer.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// One future entry of a cell's run. Both ends are inclusive, and range is an index into the
// caller's vector, through which lay_out finds the text.
struct piece {
    uint32_t sip;
    uint32_t eip;
    size_t range;
};

std::string header_and_empty_index(const xdb_build_options& options)
{
    // Bytes 8 to 15 stay zero here; lay_out fills them once it knows where the entries lie.
    std::string file(xdb_vector_end, '\0');
    xdb_put_ushort(file, 0, options.version);
    xdb_put_ushort(file, 2, options.index_policy);
    xdb_put_uint(file, 4, options.created_at);
    return file;
}

// Lays out texts, then the runs cell by cell, and fills header and cells.
std::string lay_out(const std::vector<xdb_range>& ranges, const std::vector<std::vector<piece>>& cells,
                    const xdb_build_options& options)
{
    std::string file = header_and_empty_index(options);

    // Empty texts are not stored; their entries get length 0 and pointer 0.
    std::map<std::string, uint32_t> text_at;
    for (const xdb_range& r : ranges)
        if (!r.text.empty() && !text_at.count(r.text))
            text_at[r.text] = xdb_append_bytes(file, r.text);

    uint32_t start = static_cast<uint32_t>(file.size());
    // With no entries at all, both header pointers end up equal to the file size.
    uint32_t last = start;
    for (uint32_t cell = 0; cell < 65536; cell++) {
        const std::vector<piece>& run = cells[cell];
        if (run.empty()) {
            // A run of one entry has equal pointers, so an empty one needs its end a full entry
            // lower: (0 - 14) / 14 + 1 = 0 entries.
            xdb_set_cell(file, cell, xdb_entry_bytes, 0);
            continue;
        }
        uint32_t s_ptr = static_cast<uint32_t>(file.size());
        for (const piece& p : run) {
            const xdb_range& r = ranges[p.range];
            uint32_t data_ptr = r.text.empty() ? 0 : text_at[r.text];
            last = xdb_append_entry(file, p.sip, p.eip, static_cast<uint16_t>(r.text.size()), data_ptr);
        }
        // The end pointer is the offset of the last entry, not the byte after it: three entries
        // from 600000 give 600000 and 600028.
        xdb_set_cell(file, cell, s_ptr, last);
    }
    xdb_put_uint(file, 8, start);
    xdb_put_uint(file, 12, last);
    return file;
}

std::vector<size_t> sorted_order(const std::vector<xdb_range>& ranges)
{
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Sorting indices leaves the caller's vector alone. Since cells are filled in this order, each
    // run ascends by start address.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].sip < ranges[b].sip; });
    return order;
}

}  // namespace

std::string xdb_build(const std::vector<xdb_range>& ranges, const xdb_build_options& options)
{
    std::vector<std::vector<piece>> cells(65536);
    for (size_t i : sorted_order(ranges)) {
        const xdb_range& r = ranges[i];
        uint64_t sip = r.sip;
        while (sip <= r.eip) {
            uint64_t cell_end = (sip | 0xFFFF);
            uint64_t eip = std::min<uint64_t>(cell_end, r.eip);
            cells[sip >> 16].push_back({static_cast<uint32_t>(sip), static_cast<uint32_t>(eip), i});
            sip = eip + 1;
        }
    }
    return lay_out(ranges, cells, options);
}

std::string xdb_build_unsplit(const std::vector<xdb_range>& ranges, const xdb_build_options& options)
{
    std::vector<std::vector<piece>> cells(65536);
    for (size_t i : sorted_order(ranges)) {
        const xdb_range& r = ranges[i];
        for (uint32_t cell = r.sip >> 16; cell <= (r.eip >> 16); cell++)
            cells[cell].push_back({r.sip, r.eip, i});
    }
    return lay_out(ranges, cells, options);
}

std::string xdb_build_empty()
{
    return xdb_build({});
}

void xdb_put_uint(std::string& file, uint32_t offset, uint32_t value)
{
    if (file.size() < static_cast<size_t>(offset) + 4)
        file.resize(static_cast<size_t>(offset) + 4, '\0');
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int k = 0; k < 4; k++)
        file[offset + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

void xdb_put_ushort(std::string& file, uint32_t offset, uint16_t value)
{
    if (file.size() < static_cast<size_t>(offset) + 2)
        file.resize(static_cast<size_t>(offset) + 2, '\0');
    file[offset] = static_cast<char>(value & 0xFF);
    file[offset + 1] = static_cast<char>(value >> 8);
}

uint32_t xdb_read_uint(const std::string& file, uint32_t offset)
{
    uint32_t v = 0;
    // at() throws past the end, whereas the put helpers grow the file. The unsigned char cast
    // keeps bytes from 0x80 up from being sign-extended.
    for (int k = 0; k < 4; k++)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(file.at(offset + k))) << (8 * k);
    return v;
}

void xdb_set_cell(std::string& file, uint32_t cell, uint32_t s_ptr, uint32_t e_ptr)
{
    xdb_put_uint(file, xdb_cell_offset(cell), s_ptr);
    xdb_put_uint(file, xdb_cell_offset(cell) + 4, e_ptr);
}

uint32_t xdb_cell_s_ptr(const std::string& file, uint32_t cell)
{
    return xdb_read_uint(file, xdb_cell_offset(cell));
}

uint32_t xdb_cell_e_ptr(const std::string& file, uint32_t cell)
{
    return xdb_read_uint(file, xdb_cell_offset(cell) + 4);
}

uint32_t xdb_append_entry(std::string& file, uint32_t sip, uint32_t eip, uint16_t data_len, uint32_t data_ptr)
{
    // Taken before the writes, since each of them grows the file. The fields are packed without
    // padding: 4 + 4 + 2 + 4 = 14 bytes.
    uint32_t at = static_cast<uint32_t>(file.size());
    xdb_put_uint(file, at, sip);
    xdb_put_uint(file, at + 4, eip);
    xdb_put_ushort(file, at + 8, data_len);
    xdb_put_uint(file, at + 10, data_ptr);
    return at;
}

uint32_t xdb_append_bytes(std::string& file, const std::string& bytes)
{
    uint32_t at = static_cast<uint32_t>(file.size());
    file += bytes;
    return at;
}

uint32_t xdb_ip(const char* dotted)
{
    // Parts that sscanf does not reach stay 0, so "10.1" gives 10.1.0.0.
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

bool xdb_write_file(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write; buffered bytes may
    // also fail only at this point.
    return std::fclose(f) == 0 && ok;
}
