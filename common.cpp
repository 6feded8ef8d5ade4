#include "common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SPLIT_BUFFER_SIZE 1024
#define READ_BUFFER_SIZE 1024
#define FIRST_BLOCK_SIZE 128
#define TIME_TEXT_SIZE 1024
#define COMMAND_LINE_SIZE 1024
#define LOG_FILE "harlwick.log"
#define STOP_GRACE_MS 300
// How often an end that nothing announces is looked for: the shell's
// where pidfd is missing, the rest of its group's during a stop.
#define SHELL_LOOK_MS 20

volatile sig_atomic_t stop_requested = 0;

void split_string(const char *string, const char *delims, char (*whitelist_ip)[WORD_TABLE_ENTRY_SIZE])
{
    char buffer[SPLIT_BUFFER_SIZE] = {0};
    strncpy(buffer, string, sizeof(buffer) - 1);

    size_t pos = 0;
    int count = 0;
    while (count < WORD_TABLE_ENTRIES) {
        pos += strspn(buffer + pos, delims);
        if (buffer[pos] == '\0')
            break;
        size_t len = strcspn(buffer + pos, delims);
        size_t keep = len < WORD_TABLE_ENTRY_SIZE - 1 ? len : WORD_TABLE_ENTRY_SIZE - 1;
        memset(whitelist_ip[count], 0, WORD_TABLE_ENTRY_SIZE);
        memcpy(whitelist_ip[count], buffer + pos, keep);
        count++;
        pos += len;
    }
}

int isregion(const char *str, const char (*region_list)[WORD_TABLE_ENTRY_SIZE])
{
    size_t str_len = strlen(str);
    for (int i = 0; i < WORD_TABLE_ENTRIES; i++) {
        const char *word = region_list[i];
        if (word[0] == '\0')
            return 0;
        // Bounded, so an entry that lost its NUL cannot run past the table.
        size_t word_len = strnlen(word, WORD_TABLE_ENTRY_SIZE);
        if (memmem(str, str_len, word, word_len) != NULL)
            return 1;
    }
    return 0;
}

// A command started through the shell in a process group of its own, so
// that a stop reaches whatever the command has started.
struct running_command {
    FILE *out;    // the command's standard output
    pid_t pid;    // the shell, leader of the group
    int exit_fd;  // readable once the shell has ended; -1 without kernel support
};

long long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The flag is tested with SIGTERM blocked and the signal let in only by
// ppoll itself, so no SIGTERM can fall between the test and the wait.
int wait_unless_stopped(struct pollfd *fds, int count, int timeout_ms)
{
    sigset_t term, saved, waiting;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved);
    waiting = saved;
    sigdelset(&waiting, SIGTERM);

    long long end = monotonic_ms() + timeout_ms;
    int result;
    for (;;) {
        if (stop_requested) {
            result = -1;
            break;
        }
        struct timespec left, *limit = NULL;
        if (timeout_ms >= 0) {
            long long ms = end - monotonic_ms();
            if (ms < 0)
                ms = 0;
            left.tv_sec = (time_t)(ms / 1000);
            left.tv_nsec = (long)(ms % 1000) * 1000000L;
            limit = &left;
        }
        int ready = ppoll(fds, (nfds_t)count, limit, &waiting);
        if (ready >= 0 || errno != EINTR) {
            result = ready == 0 ? 0 : 1;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &saved, NULL);
    return result;
}

static ssize_t read_output(void *cookie, char *buf, size_t size)
{
    int fd = (int)(intptr_t)cookie;
    struct pollfd p = {fd, POLLIN, 0};
    if (wait_unless_stopped(&p, 1, -1) < 0) {
        errno = EINTR;
        return -1;
    }
    ssize_t got;
    do
        got = read(fd, buf, size);
    while (got < 0 && errno == EINTR);
    return got;
}

static int close_output(void *cookie)
{
    return close((int)(intptr_t)cookie);
}

// 0 with the command running, or -1 with errno set.
static int start_command(const char *command, struct running_command *c)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    // Whatever else is open here (the capture's socket and wake-up eventfd,
    // a pidfd, what a library opens without close-on-exec) is the daemon's
    // alone.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_init(&attr);
    // The command starts with the signal state of a fresh process, not with
    // the daemon's blocked SIGTERM inside a wait or a launcher's ignored
    // signals.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)command, NULL};
    int spawned = posix_spawn(&c->pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    cookie_io_functions_t io = {read_output, NULL, NULL, close_output};
    c->out = spawned == 0 ? fopencookie((void *)(intptr_t)ends[0], "r", io) : NULL;
    if (c->out == NULL) {
        int cause = spawned != 0 ? spawned : errno;
        close(ends[0]);
        if (spawned == 0) {
            kill(-c->pid, SIGKILL);
            waitpid(c->pid, NULL, 0);
        }
        errno = cause;
        return -1;
    }
    // Through syscall: the C library's pidfd header is not usable from C++
    // everywhere.
    c->exit_fd = (int)syscall(SYS_pidfd_open, c->pid, 0);
    return 0;
}

// 1 once the shell has ended, which leaves it for waitpid to collect. A
// shell that cannot be waited for at all counts as ended, so that waitpid
// reports why.
static int shell_ended(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// 1 once the shell has ended by the monotonic time end, 0 if it has not.
static int shell_ends_by(const struct running_command *c, long long end)
{
    for (;;) {
        long long left = end - monotonic_ms();
        if (c->exit_fd >= 0) {
            struct pollfd p = {c->exit_fd, POLLIN, 0};
            int ready = poll(&p, 1, left > 0 ? (int)left : 0);
            if (ready > 0)
                return 1;
            if (ready == 0 || errno != EINTR)
                return 0;
        } else {
            if (shell_ended(c->pid))
                return 1;
            if (left <= 0)
                return 0;
            usleep((useconds_t)(left < SHELL_LOOK_MS ? left : SHELL_LOOK_MS) * 1000);
        }
    }
}

// The stop must not wait on the command: its whole group is asked to end,
// and what is left of it after a moment is killed. A shell that dies at
// once on SIGTERM leaves the moment to the tool behind it.
static void stop_command(const struct running_command *c)
{
    kill(-c->pid, SIGTERM);
    long long end = monotonic_ms() + STOP_GRACE_MS;
    if (shell_ends_by(c, end)) {
        // Until it is collected the shell counts as a member itself. Its
        // number stays taken while any member of its group is left, so the
        // group's signals cannot reach a stranger.
        waitpid(c->pid, NULL, 0);
        while (kill(-c->pid, 0) == 0) {
            if (monotonic_ms() >= end) {
                kill(-c->pid, SIGKILL);
                break;
            }
            usleep(SHELL_LOOK_MS * 1000);
        }
        return;
    }
    kill(-c->pid, SIGKILL);
    waitpid(c->pid, NULL, 0);
}

// 0 once the shell has ended, -1 when a stop came first.
static int wait_for_shell(const struct running_command *c)
{
    if (c->exit_fd >= 0) {
        struct pollfd p = {c->exit_fd, POLLIN, 0};
        return wait_unless_stopped(&p, 1, -1) < 0 ? -1 : 0;
    }
    // Without pidfd nothing becomes readable when the shell ends, and a
    // blocking waitpid would be restarted past a SIGTERM, so look now and
    // then instead.
    while (!shell_ended(c->pid))
        if (wait_unless_stopped(NULL, 0, SHELL_LOOK_MS) < 0)
            return -1;
    return 0;
}

// Closes the output and waits for the shell to end, unless a stop comes
// first. 0 once it has ended, 1 after a stop, -1 when the wait failed
// (errno set).
static int close_command(struct running_command *c)
{
    fclose(c->out);
    int result = 0;
    if (stop_requested || wait_for_shell(c) != 0) {
        stop_command(c);
        result = 1;
    } else {
        pid_t done;
        do
            done = waitpid(c->pid, NULL, 0);
        while (done < 0 && errno == EINTR);
        if (done != c->pid)
            result = -1;
    }
    int cause = errno;
    if (c->exit_fd >= 0)
        close(c->exit_fd);
    errno = cause;
    return result;
}

char *execute_command_capacity(const char *command, size_t *block_size)
{
    if (block_size != NULL)
        *block_size = 0;

    // The error lines keep the names of the pipe steps that callers know.
    struct running_command cmd;
    if (start_command(command, &cmd) != 0) {
        perror("popen");
        return NULL;
    }

    char buffer[READ_BUFFER_SIZE];
    char *output = NULL;
    size_t output_size = 0;
    size_t total_read = 0;

    while (fgets(buffer, sizeof(buffer), cmd.out) != NULL) {
        size_t len = strlen(buffer);
        size_t new_size = output_size;
        while (new_size < total_read + len + 1)
            new_size = new_size == 0 ? FIRST_BLOCK_SIZE : new_size * 2;
        if (new_size != output_size) {
            char *grown = (char *)realloc(output, new_size);
            if (grown == NULL) {
                perror("realloc");
                free(output);
                close_command(&cmd);
                return NULL;
            }
            output = grown;
            output_size = new_size;
        }
        memcpy(output + total_read, buffer, len + 1);
        total_read += len;
    }

    int closed = close_command(&cmd);
    if (closed != 0) {
        if (closed < 0)
            perror("pclose");
        free(output);
        return NULL;
    }
    if (block_size != NULL)
        *block_size = output_size;
    return output;
}

char *_execute_command(const char *command)
{
    return execute_command_capacity(command, NULL);
}

int _strlen(const char *str)
{
    if (str == NULL)
        return 0;
    return (int)strlen(str);
}

void _printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);

    FILE *log = fopen(LOG_FILE, "a");
    if (log == NULL) {
        perror("Unable to open log file");
        return;
    }

    time_t now = time(NULL);
    char stamp[20] = {0};
    struct tm *local = localtime(&now);
    if (local != NULL)
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", local);
    fprintf(log, "[%s] ", stamp);

    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fclose(log);
}

int whitelist(const char *client_ip, const char (*whitelist_ip)[WORD_TABLE_ENTRY_SIZE])
{
    for (int i = 0; i < WORD_TABLE_ENTRIES; i++) {
        const char *word = whitelist_ip[i];
        if (word[0] == '\0')
            return 0;
        if (strncmp(word, client_ip, strnlen(word, WORD_TABLE_ENTRY_SIZE)) == 0)
            return 1;
    }
    return 0;
}

int8_t _copy_new_mem(const char *src, int src_len, char **dest)
{
    *dest = (char *)malloc((size_t)src_len + 1);
    if (*dest == NULL)
        return 1;
    memcpy(*dest, src, (size_t)src_len);
    (*dest)[src_len] = '\0';
    return 0;
}

char *time_stamp_at(time_t when)
{
    static const char *const weekdays[] = {"0", "1", "2", "3", "4", "5", "6"};

    struct tm *local = localtime(&when);
    if (local == NULL)
        return NULL;

    char text[TIME_TEXT_SIZE];
    memset(text, 0, sizeof(text));
    snprintf(text, sizeof(text), "[%d/%02d/%02d %s %02d:%02d:%02d] ",
             local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
             weekdays[local->tm_wday], local->tm_hour, local->tm_min, local->tm_sec);
    return strdup(text);
}

char *_time(void)
{
    return time_stamp_at(time(NULL));
}

int is_valid_ip(const char *ip)
{
    struct in_addr addr;
    return inet_pton(AF_INET, ip, &addr) == 1;
}

int _nice(int increment)
{
    int current = getpriority(PRIO_PROCESS, getpid());
    printf("%d\n", current);
    return setpriority(PRIO_PROCESS, getpid(), current + increment);
}

int _command_exists(const char *command)
{
    char line[COMMAND_LINE_SIZE];
    snprintf(line, sizeof(line), "%s > /dev/null 2>&1", command);
    return system(line) == 0;
}
