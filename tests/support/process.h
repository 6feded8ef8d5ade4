// Runs a program as a child and collects what it printed and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct run_result {
    int status = -1;        // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;        // standard output
    std::string err;        // standard error
    long max_rss_kb = 0;    // peak resident size of a run_program child
};

struct run_options {
    std::string cwd;                  // working directory; "" keeps ours
    std::vector<std::string> env;     // NAME=VALUE added to (or replacing in) our environment
    std::vector<std::string> unset;   // names removed from the environment
    std::string input;                // written to the child's standard input
    int timeout_seconds = 60;
    unsigned long long address_space_limit = 0;  // bytes of RLIMIT_AS for the child; 0 sets none
};

// AddressSanitizer reserves terabytes of address space at the start, so a
// program built with it cannot run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer_build = true;
#else
constexpr bool address_sanitizer_build = false;
#endif
#else
constexpr bool address_sanitizer_build = false;
#endif

run_result run_program(const std::vector<std::string>& argv, const run_options& opts = {});

// Runs a shell command line with /bin/sh -c.
run_result run_shell(const std::string& command, const run_options& opts = {});

// Runs body in a forked child with its standard output and error captured,
// for code that prints, changes process-wide state or must fail in ways the
// test process itself should not. The body's result is the child's exit
// status, unless the body ends the child itself.
run_result run_in_child(const std::function<int()>& body, int timeout_seconds = 60);

std::string read_file(const std::string& path);

// True while the process exists and is not a zombie, which runs nothing.
bool process_running(int pid);

// How often needle occurs in haystack, without overlaps.
int occurrences(const std::string& haystack, const std::string& needle);
