// String and command utilities of the daemon: the word table behind the
// allowed-region list, the command runner and a few small helpers.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

// A word table is WORD_TABLE_ENTRIES entries of WORD_TABLE_ENTRY_SIZE bytes,
// each a NUL-terminated word; the first empty entry ends the words.
#define WORD_TABLE_ENTRIES 1024
#define WORD_TABLE_ENTRY_SIZE 1024

// Cuts the first 1023 bytes of `string` at every byte of `delims` and stores
// the words in entries 0, 1, ...; entries after the last word are left as
// they were, so the caller clears the table first.
void split_string(const char *string, const char *delims, char (*whitelist_ip)[WORD_TABLE_ENTRY_SIZE]);

// 1 when some word of the table occurs anywhere in `str`, else 0.
int isregion(const char *str, const char (*region_list)[WORD_TABLE_ENTRY_SIZE]);

// Runs `command` through the shell and returns all of its standard output as
// a heap string, or null when it wrote nothing or something failed.
char *_execute_command(const char *command);

// Set by the caller's SIGTERM handler. Every wait_unless_stopped then ends at
// once, and a command under way is not waited for: the shell runs in a
// process group of its own, which is sent SIGTERM and, a moment later,
// SIGKILL; the runner gives null.
extern volatile sig_atomic_t stop_requested;

struct pollfd;

// Waits until one of the `count` descriptors of `fds` is readable or
// `timeout_ms` has passed (-1: no limit), unless a stop is asked for.
// SIGTERM is let in only inside the wait, so a stop that comes at any moment
// before it cuts the wait short instead of being slept through. 1 when a
// descriptor is ready (or polling failed, which the next call on it
// reports), 0 when the time has passed, -1 after a stop.
int wait_unless_stopped(struct pollfd *fds, int count, int timeout_ms);

// Milliseconds of the monotonic clock, which no setting of the time moves.
long long monotonic_ms(void);

// The same runner; when `block_size` is not null it receives the capacity of
// the returned block (0 when there is none).
char *execute_command_capacity(const char *command, size_t *block_size);

int _strlen(const char *str);

// Prints to standard output and appends the same message, behind a time
// stamp, to "harlwick.log" in the working directory.
void _printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// 1 when `client_ip` begins with one of the table's words, else 0.
int whitelist(const char *client_ip, const char (*whitelist_ip)[WORD_TABLE_ENTRY_SIZE]);

// Stores in *dest a new block with the `src_len` bytes of `src` and a NUL
// after them. 0 on success, 1 when memory runs out (*dest is then null).
int8_t _copy_new_mem(const char *src, int src_len, char **dest);

// "[year/mm/dd weekday hh:mm:ss] " of now in local time, as a heap string,
// or null when memory runs out.
char *_time(void);

// The same text for the moment `when`.
char *time_stamp_at(time_t when);

int is_valid_ip(const char *ip);

// Adds `increment` to the process's nice value after printing the old one.
// 0 when the new value was set, -1 when the system refused it.
int _nice(int increment);

// 1 when `command` ran through the shell and exited with status 0, else 0.
// Its standard output and error are discarded.
int _command_exists(const char *command);
