/*
 * Runs a daemon in its own process group with output going to temporary files, and polls those
 * files or waitpid until something happens. start_daemon fills a running_daemon whose pid doubles
 * as the group id; stop_daemon signals and reaps through it, then sets it to -1, so the
 * destructor's own stop returns at once after an explicit one. The output files go only with the
 * object, so tests can read them after the stop.
 */
#include "daemon_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"

namespace {

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
int decode_status(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string temp_path(const char* tag)
{
    std::string name = std::string("/tmp/harlwick-daemon-XXXXXX") + tag;
    // mkstemps must be told how many characters follow the X's, 4 for ".out".
    int fd = mkstemps(&name[0], (int)strlen(tag));
    if (fd >= 0) close(fd);
    return name;
}

// True only if this call reaped p. Time is counted in sleeps, so the real wait can run a little
// over, and a time-out of 0 never looks at all.
bool wait_exit(pid_t p, int* st, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        pid_t r = waitpid(p, st, WNOHANG);
        if (r == p) return true;
        if (r < 0) return false;  // already reaped
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

running_daemon::running_daemon(running_daemon&& other) noexcept
    : pid(other.pid), out_path(std::move(other.out_path)), err_path(std::move(other.err_path))
{
    // The source's destructor still runs; with its pid or paths left in place it would stop the
    // daemon and delete files that now belong to the new object.
    other.pid = -1;
    other.out_path.clear();
    other.err_path.clear();
}

running_daemon::~running_daemon()
{
    stop_daemon(*this);
    if (!out_path.empty()) unlink(out_path.c_str());
    if (!err_path.empty()) unlink(err_path.c_str());
}

running_daemon start_daemon(const std::vector<std::string>& args)
{
    running_daemon d;
    // The set keeper outlives its parent for a moment; it comes back to us
    // so that its end can be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    d.out_path = temp_path(".out");
    d.err_path = temp_path(".err");
    fflush(nullptr);
    pid_t p = fork();
    if (p < 0) return d;
    if (p == 0) {
        setpgid(0, 0);
        int o = open(d.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(d.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Done on both sides of the fork: whichever runs first, the group exists before anyone signals
    // -pid.
    setpgid(p, p);
    d.pid = p;
    return d;
}

bool wait_for_output(const running_daemon& d, const std::string& text, int times, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (occurrences(read_file(d.out_path), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int stop_daemon(running_daemon& d)
{
    if (d.pid <= 0) return -1;
    int st = 0;
    kill(d.pid, SIGTERM);
    bool ended = wait_exit(d.pid, &st, 10000);
    // The rest of the group (the set keeper, also when the capture process
    // ended on its own) is told too and given time to clean up.
    kill(-d.pid, SIGTERM);
    // A positive result is one reaped member and the loop asks again at once; 0 means members
    // still run; an error means none are left.
    for (int waited = 0; waited < 5000; waited += 10) {
        int other;
        pid_t r = waitpid(-d.pid, &other, WNOHANG);
        if (r < 0) break;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-d.pid, SIGKILL);
    while (waitpid(-d.pid, nullptr, 0) > 0) {
    }
    if (!ended) waitpid(d.pid, &st, 0);
    d.pid = -1;
    return ended ? decode_status(st) : -1;
}

int wait_daemon_exit(running_daemon& d, int timeout_ms)
{
    int st = 0;
    // pid stays set, so stop_daemon can still reach the rest of the group.
    return wait_exit(d.pid, &st, timeout_ms) ? decode_status(st) : -1;
}

std::string restore_text(const std::string& name, int members)
{
    std::string text = "create " + name + " hash:ip\n";
    text.reserve((size_t)members * 28);
    char line[64];
    for (int i = 0; i < members; ++i) {
        snprintf(line, sizeof line, "add %s 10.%d.%d.%d\n", name.c_str(), (i >> 16) & 255,
                 (i >> 8) & 255, i & 255);
        text += line;
    }
    return text;
}

bool ipset_restore(const std::string& text)
{
    run_options opts;
    opts.input = text;
    return run_program({"ipset", "restore"}, opts).status == 0;
}

