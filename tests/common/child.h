// Runs a piece of test code in a forked child with its standard output and
// error captured, for code that prints, changes process-wide settings or
// must fail in ways the test process itself should not.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct child_outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

inline std::string read_whole_fd(int fd)
{
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        text.append(chunk, (size_t)n);
    return text;
}

inline int capture_file()
{
    char path[] = "/tmp/common_child_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        unlink(path);
    return fd;
}

// The body's result becomes the child's exit status.
inline child_outcome run_in_child(const std::function<int()>& body)
{
    child_outcome outcome;
    int out_fd = capture_file();
    int err_fd = capture_file();
    if (out_fd < 0 || err_fd < 0)
        return outcome;

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(out_fd);
        close(err_fd);
        int rc = body();
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xff);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
        outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.out = read_whole_fd(out_fd);
    outcome.err = read_whole_fd(err_fd);
    close(out_fd);
    close(err_fd);
    return outcome;
}
