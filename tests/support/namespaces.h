// Kernel-facing tests run in network and IPC namespaces of their own, so
// they never touch the host's sets, rules, interfaces or key 1234.
#pragma once

#include <string>

#include <gtest/gtest.h>

// Moves the calling process into fresh network and IPC namespaces and brings
// their loopback up. Returns "" on success, else why it could not.
std::string enter_private_namespaces();

// True when the named program is on PATH.
bool have_program(const char* name);

#define REQUIRE_PRIVATE_NAMESPACES()                                   \
    do {                                                               \
        std::string why_ = enter_private_namespaces();                 \
        if (!why_.empty()) GTEST_SKIP() << "needs root namespaces: " << why_; \
    } while (0)
