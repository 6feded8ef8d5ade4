// Kernel IP set control over the libipset library. Every command makes a
// library handle of its own and releases it before it returns.
#pragma once

struct ipset;
struct ipset_session;

int create_ipset(const char* set_name);
int add_ip_to_ipset(const char* set_name, const char* ip);
// The member count of the set, or -1.
int get_ip_count_in_ipset(const char* set_name);
int flush_ipset(const char* set_name);

// Print callbacks handed to the library. The counting one adds the
// "Number of entries:" value of each piece to the int that p points at.
int custom_output_handler(struct ipset_session* session, void* p, const char* msg, ...)
    __attribute__((format(printf, 3, 4)));
int custom_output_handler_(struct ipset_session* session, void* p, const char* msg, ...)
    __attribute__((format(printf, 3, 4)));
int custom_error_handler(struct ipset* ipset, void* p, int errnum, const char* msg, ...)
    __attribute__((format(printf, 4, 5)));
