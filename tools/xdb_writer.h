// A small writer of xdb region database files, for the starter database and
// the test fixtures: ranges in, file bytes out, plus helpers to craft odd
// cells, entries and short files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct xdb_range {
    uint32_t sip;
    uint32_t eip;
    std::string text;
};

struct xdb_build_options {
    uint16_t version = 3;
    uint16_t index_policy = 1;
    uint32_t created_at = 0;
};

constexpr uint32_t xdb_header_bytes = 256;
constexpr uint32_t xdb_vector_bytes = 256 * 256 * 8;
constexpr uint32_t xdb_vector_end = xdb_header_bytes + xdb_vector_bytes;  // 524544
constexpr uint32_t xdb_entry_bytes = 14;

// Builds a well-formed file. Ranges must not overlap (any order is fine);
// each is split at /16 cell borders, so every cell's run holds the pieces
// that fall into its block. Texts are stored once each. Cells without any
// range get an empty run (e_ptr 14 below s_ptr).
std::string xdb_build(const std::vector<xdb_range>& ranges, const xdb_build_options& options = {});

// The same layout but no range split: each range is one entry, listed in the
// run of every cell it touches. Cells of long ranges share entries.
std::string xdb_build_unsplit(const std::vector<xdb_range>& ranges, const xdb_build_options& options = {});

// A file of 524544 bytes: any header, every cell with an empty run.
std::string xdb_build_empty();

// Field helpers; the file grows with zeros when the field passes its end.
void xdb_put_uint(std::string& file, uint32_t offset, uint32_t value);
void xdb_put_ushort(std::string& file, uint32_t offset, uint16_t value);
uint32_t xdb_read_uint(const std::string& file, uint32_t offset);

inline uint32_t xdb_cell_of(uint32_t ip) { return ip >> 16; }
inline uint32_t xdb_cell_offset(uint32_t cell) { return xdb_header_bytes + cell * 8; }

// Points a cell at a run (both pointers as the format stores them).
void xdb_set_cell(std::string& file, uint32_t cell, uint32_t s_ptr, uint32_t e_ptr);
uint32_t xdb_cell_s_ptr(const std::string& file, uint32_t cell);
uint32_t xdb_cell_e_ptr(const std::string& file, uint32_t cell);

// Appends one 14-byte entry and returns its offset.
uint32_t xdb_append_entry(std::string& file, uint32_t sip, uint32_t eip, uint16_t data_len, uint32_t data_ptr);
// Appends raw bytes (a text) and returns their offset.
uint32_t xdb_append_bytes(std::string& file, const std::string& bytes);

// Parses "a.b.c.d" (test input only, no checks).
uint32_t xdb_ip(const char* dotted);

// Writes bytes to a path; true on success.
bool xdb_write_file(const std::string& path, const std::string& bytes);
