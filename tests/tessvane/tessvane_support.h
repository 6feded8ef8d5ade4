// What the lookup tool's suites share: throwaway certificates, the scripted
// HTTPS stub in the case's own network namespace, and runs of the tool.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

// A fresh directory with a trusted CA, a server certificate from it valid for
// 127.0.0.1 and localhost, a second CA nobody trusts, a certificate from the
// trusted CA for another host name only, and the trusted CA in hashed form.
struct tls_files {
    std::string dir;
    std::string ca;            // trusted CA certificate (PEM)
    std::string ca_dir;        // directory holding the trusted CA under its hash name
    std::string other_ca;      // a CA that signed nothing the stub shows
    std::string cert, key;     // server certificate for 127.0.0.1, from ca
    std::string wrong_name_cert, wrong_name_key;  // from ca, for other.invalid only
};

// Returns "" on success, else why the files could not be made.
std::string make_tls_files(tls_files* files);
void remove_tls_files(const tls_files& files);

struct https_stub {
    int pid = -1;
    std::string responses_path;
    std::string log_path;
};

// Starts the stub on 127.0.0.1 at the test port with the given responses and
// certificate, offering HTTP/2 as well when asked. Returns "" once it listens,
// else why it did not.
std::string start_stub(https_stub* stub, const tls_files& files, const nlohmann::json& responses,
                       const std::string& cert, const std::string& key, bool http2 = false);
// "" when the stub can speak HTTP/2 here, else why not.
std::string http2_stub_missing();
void stop_stub(https_stub* stub);

// The request lines the stub has received so far.
std::vector<std::string> stub_requests(const https_stub& stub);

struct lookup_options {
    std::vector<std::string> env;  // NAME=VALUE for the run
    bool trust_test_ca = true;     // SSL_CERT_FILE names the test CA
    const char* binary = nullptr;  // another build of the tool
    unsigned long long address_space_limit = 0;  // see run_options
};

// Runs the tool built for the stub. Proxy and trust variables of our own
// environment are removed first.
run_result run_lookup(const std::vector<std::string>& args, const tls_files& files,
                      const lookup_options& how = {});

// A fatal end: status 1, nothing on standard output, one line on standard
// error made of a local time stamp, a blank and the message.
::testing::AssertionResult is_fatal(const run_result& r, const std::string& message);
// The same, where only the message's beginning is fixed.
::testing::AssertionResult is_fatal_prefix(const run_result& r, const std::string& prefix);

// The request target for an address.
std::string lookup_target(const std::string& ip);
std::string service_url(const std::string& path);
