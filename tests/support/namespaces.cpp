/*
 * Sets up the isolation a kernel-facing test needs and probes for helper programs, through unshare
 * and shell commands; setup stops at the first failing step and returns its reason.
 */
#include "namespaces.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string enter_private_namespaces()
{
    if (geteuid() != 0)
        return "not running as root";
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (system("ip link set lo up") != 0)
        return "cannot bring up loopback in the new namespace";
    return "";
}

bool have_program(const char* name)
{
    std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(probe.c_str()) == 0;
}
