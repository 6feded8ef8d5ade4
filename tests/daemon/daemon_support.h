// Helpers of the daemon suites: a long-running daemon in its own process
// group, and fast filling of kernel sets.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "process.h"

// Stopped and its output files removed when it goes out of scope, so a
// failed assertion leaves nothing running.
struct running_daemon {
    pid_t pid = -1;   // also the process group
    std::string out_path;
    std::string err_path;
    running_daemon() = default;
    running_daemon(running_daemon&& other) noexcept;
    running_daemon(const running_daemon&) = delete;
    running_daemon& operator=(const running_daemon&) = delete;
    ~running_daemon();
};

running_daemon start_daemon(const std::vector<std::string>& args);
// Waits until the daemon's standard output holds text `times` times.
bool wait_for_output(const running_daemon& d, const std::string& text, int times = 1,
                     int timeout_ms = 15000);
// SIGTERM to the started process, then to its group, then SIGKILL; returns
// the exit status of the started process.
int stop_daemon(running_daemon& d);
// Waits for the started process alone to end by itself; its exit status, or
// -1 after the time-out. The rest of its group is left to stop_daemon.
int wait_daemon_exit(running_daemon& d, int timeout_ms);

// "create <name> hash:ip" followed by `members` distinct adds, for ipset restore.
std::string restore_text(const std::string& name, int members);
// Runs ipset restore with the text; true on success.
bool ipset_restore(const std::string& text);
