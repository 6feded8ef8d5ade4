#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int decode_status(int st)
{
    // Folds both endings into one number: exit 3 gives 3, death by SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// An unlinked temporary file: it goes away with its last descriptor.
int capture_file()
{
    char path[] = "/tmp/harlwick-child-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return fd;
}

std::string read_whole_fd(int fd)
{
    std::string text;
    char chunk[65536];
    // The child wrote through the same open file, so the shared offset stands at the end and must
    // be rewound.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, (size_t)n);
    return text;
}

void child_exec(const std::vector<std::string>& argv, const run_options& opts,
                int in_fd, int out_fd, int err_fd)
{
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    setpgid(0, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    for (const auto& name : opts.unset) unsetenv(name.c_str());
    for (const auto& kv : opts.env) putenv(strdup(kv.c_str()));
    if (opts.address_space_limit > 0) {
        struct rlimit limit = {(rlim_t)opts.address_space_limit, (rlim_t)opts.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const run_options& opts)
{
    run_result r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) child_exec(argv, opts, in[0], out[1], err[1]);
    close(in[0]);
    // While the parent held the write ends, the reads below would never see end of file.
    close(out[1]);
    close(err[1]);

    // A child may exit without reading its input; write then fails with EPIPE instead of killing
    // the tests.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (opts.input.empty()) { close(in[1]); in[1] = -1; }
    long long deadline = now_ms() + opts.timeout_seconds * 1000LL;
    int open_fds = 2;
    while (open_fds > 0) {
        // poll skips a negative descriptor, so a finished output can keep its slot.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        long long left = deadline - now_ms();
        if (left <= 0) { r.timed_out = true; kill(-pid, SIGKILL); break; }
        if (poll(fds, in[1] >= 0 ? 3 : 2, (int)left) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            else { close(fds[i].fd); (i == 0 ? out[0] : err[0]) = -1; --open_fds; }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], opts.input.data() + written, opts.input.size() - written);
            if (n > 0) written += (size_t)n;
            if (n < 0 || written == opts.input.size()) { close(in[1]); in[1] = -1; }
        }
    }
    for (int fd : {out[0], err[0], in[1]}) if (fd >= 0) close(fd);
    int st = 0;
    struct rusage usage = {};
    wait4(pid, &st, 0, &usage);
    r.status = decode_status(st);
    r.max_rss_kb = usage.ru_maxrss;
    return r;
}

run_result run_shell(const std::string& command, const run_options& opts)
{
    return run_program({"/bin/sh", "-c", command}, opts);
}

run_result run_in_child(const std::function<int()>& body, int timeout_seconds)
{
    run_result r;
    int out_fd = capture_file();
    int err_fd = capture_file();
    if (out_fd < 0 || err_fd < 0) {
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
        return r;
    }
    // Text still buffered here would be copied by fork and show up again in the child's capture.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close(out_fd);
        close(err_fd);
        int rc = body();
        fflush(nullptr);
        // _exit leaves out the exit handlers and static destructors copied from the test process,
        // so stdio has to be flushed by hand before it.
        _exit(rc & 0xff);
    }
    int st = 0;
    if (pid > 0) {
        long long deadline = now_ms() + timeout_seconds * 1000LL;
        pid_t done;
        while ((done = waitpid(pid, &st, WNOHANG)) == 0 && now_ms() < deadline) usleep(5000);
        if (done == 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        r.status = decode_status(st);
    }
    r.out = read_whole_fd(out_fd);
    r.err = read_whole_fd(err_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

bool process_running(int pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold a parenthesis; the state letter stands two
    // places after the last one.
    size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int occurrences(const std::string& haystack, const std::string& needle)
{
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}
