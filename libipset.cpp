/*
 * Controls kernel IP sets by giving the libipset parser the same argument vectors the ipset
 * command line would take. Each public command builds its vector and hands it to one shared
 * runner, which opens a handle, installs the print callbacks, parses the vector and releases the
 * handle again. Success and failure come back as 0 and -1. The member count takes another path:
 * the output callback adds it to an int on the stack of the function that asked for it.
 */
#include "libipset.h"

#include <libipset/ipset.h>
#include <libipset/data.h>
#include <libipset/session.h>
#include <libipset/types.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char error_prefix[] = "自定义错误: ";
const char entries_key[] = "Number of entries:";

// A null session_failed does more than leave out a message: the runner then skips the session
// step, and with it the storing of the set name.
struct command_texts {
    const char* init_failed;
    const char* session_failed;   // null: the command takes no session
};

// Runs one argument vector through the library's parser on a handle of its
// own. Returns the parser's verdict: 0, or -1 for every failure.
int run_command(const command_texts& texts, bool set_name_slot, const char* set_name,
                ipset_print_outfn outfn, void* user, int argc, char* argv[])
{
    struct ipset* handle = ipset_init();
    if (!handle) {
        fputs(texts.init_failed, stderr);
        return -1;
    }
    ipset_load_types();

    // Starts as a failure, so every jump to cleanup returns -1 and releases the handle; only a
    // successful parse changes it.
    int ret = -1;
    if (texts.session_failed) {
        struct ipset_session* session = ipset_session(handle);
        if (!session) {
            fputs(texts.session_failed, stderr);
            goto cleanup;
        }
        if (set_name_slot &&
            ipset_data_set(ipset_session_data(session), IPSET_SETNAME, set_name) != 0) {
            fputs("设置 IPSet 名称失败\n", stderr);
            goto cleanup;
        }
    }
    // Must come before the parse, because the library prints through these callbacks while the
    // command runs. The output callback receives `user` as its p.
    if (ipset_custom_printf(handle, custom_error_handler, nullptr, outfn, user) != 0) {
        fputs("设置自定义打印函数失败。\n", stderr);
        goto cleanup;
    }
    if (ipset_parse_argv(handle, argc, argv) == 0)
        ret = 0;
cleanup:
    ipset_fini(handle);
    return ret;
}

}  // namespace

// Adds the count found in one printed piece to the int behind p: "Number of entries: 3" and a
// newline raise it by 3. A piece without the key, or without a newline after it, adds nothing.
int custom_output_handler(struct ipset_session*, void* p, const char* msg, ...)
{
    char buffer[1024];
    va_list ap;
    va_start(ap, msg);
    int n = vsnprintf(buffer, sizeof buffer, msg, ap);
    va_end(ap);
    // Covers a formatting error (negative) as well as pieces too short to hold the key.
    if (n <= 1)
        return 0;

    const char* key = strstr(buffer, entries_key);
    if (!key)
        return 0;
    const char* end = strchr(key, '\n');
    if (!end)
        return 0;
    size_t len = (size_t)(end - key);
    char temp[1024];
    if (len > sizeof temp - 1)
        return 0;
    memcpy(temp, key, len);
    temp[len] = '\0';

    // Cannot be null, since the key itself ends in a colon.
    const char* colon = strchr(temp, ':');
    // Read as atoi would, without its undefined overflow.
    long value = strtol(colon + 1, nullptr, 10);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    int* counter = static_cast<int*>(p);
    int sum;
    // Saturates instead of wrapping: INT_MAX - 1 plus 5 stays at INT_MAX. A sum overflows only
    // when both numbers have the same sign, so the sign of value picks the limit.
    if (__builtin_add_overflow(*counter, (int)value, &sum))
        sum = value > 0 ? INT_MAX : INT_MIN;
    *counter = sum;
    return 0;
}

// Swallows the library's output, for commands whose result is only success or failure.
int custom_output_handler_(struct ipset_session*, void*, const char* msg, ...)
{
    char buffer[1024];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(buffer, sizeof buffer, msg, ap);
    va_end(ap);
    return 0;
}

int custom_error_handler(struct ipset*, void*, int, const char* msg, ...)
{
    fputs(error_prefix, stderr);
    va_list ap;
    va_start(ap, msg);
    vfprintf(stderr, msg, ap);
    va_end(ap);
    return 0;
}

int create_ipset(const char* set_name)
{
    // The argument count passed below is 4: it leaves out the closing null.
    char* args[] = {const_cast<char*>("ipset"), const_cast<char*>("create"),
                    const_cast<char*>(set_name), const_cast<char*>("hash:ip"), nullptr};
    return run_command({"Failed to initialize IPSet\n", "Failed to create IPSet session\n"},
                       false, set_name, custom_output_handler_, nullptr, 4, args);
}

int add_ip_to_ipset(const char* set_name, const char* ip)
{
    char* args[] = {const_cast<char*>("ipset"), const_cast<char*>("add"),
                    const_cast<char*>(set_name), const_cast<char*>(ip), nullptr};
    return run_command({"初始化 IPSet 失败\n", "创建 IPSet 会话失败\n"},
                       true, set_name, custom_output_handler_, nullptr, 4, args);
}

// The count starts at 0, so a listing that succeeds without an entries line gives 0, while -1 is
// kept for failure.
int get_ip_count_in_ipset(const char* set_name)
{
    int ip_count = 0;
    char* args[] = {const_cast<char*>("ipset"), const_cast<char*>("list"),
                    const_cast<char*>(set_name), nullptr};
    if (run_command({"初始化 ipset 失败。\n", nullptr}, false, set_name,
                    custom_output_handler, &ip_count, 3, args) != 0)
        return -1;
    return ip_count;
}

int flush_ipset(const char* set_name)
{
    char* args[] = {const_cast<char*>("ipset"), const_cast<char*>("flush"),
                    const_cast<char*>(set_name), nullptr};
    if (run_command({"Failed to initialize IPSet\n", nullptr}, false, set_name,
                    custom_output_handler_, nullptr, 3, args) != 0)
        return -1;
    printf("IPSet %s flushed successfully\n", set_name);
    return 0;
}
