// Helpers of the reader suites: fixture files, searchers in each mode,
// streams that fail on demand, open descriptor counts.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "quillet.h"

// Writes bytes to a fresh file in this process's temporary directory.
std::string fixture_file(const std::string& name, const std::string& bytes);

// A path below the temporary directory that does not exist.
std::string missing_path();

int open_descriptor_count();

enum class mode { file_only, vector_index, memory };
const char* mode_name(mode m);

// A searcher over a fixture file in one holding mode, with the records it
// needs loaded and released around it.
struct mode_searcher {
    quillet_t xdb{};
    xdb_vector_index_t* v_index = nullptr;
    xdb_content_t* content = nullptr;
    int open_code = -1;

    mode_searcher(mode m, const std::string& path);
    ~mode_searcher();
    mode_searcher(const mode_searcher&) = delete;
    mode_searcher& operator=(const mode_searcher&) = delete;
};

// A read-only stream over bytes whose seeks fail at the listed offsets, and
// whose end position may be reported larger than the bytes it holds.
struct fault_stream_spec {
    std::string bytes;
    std::set<long> failing_seeks;
    long reported_size = -1;      // -1: the size of bytes
    bool fail_seek_end = false;
};
FILE* open_fault_stream(const fault_stream_spec& spec);
