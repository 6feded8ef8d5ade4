// Two network namespaces joined by a veth pair: a server host on 192.0.2.1
// (and 2001:db8::1) where the daemon captures, and a client host that owns
// the documentation addresses the tests connect from. Nothing here touches
// the machine's own interfaces.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct netns_pair {
    std::string srv, cli;        // namespace names
    std::string srv_if, cli_if;  // veth ends
    pid_t listener = -1;         // TCP listener on port 8080 in srv
};

// Builds the namespaces, the veth pair, the client's source addresses and a
// TCP listener on the server. Returns "" on success, else why not.
std::string netns_pair_create(netns_pair& net, const std::vector<std::string>& client_addrs);
void netns_pair_destroy(netns_pair& net);

// Moves the calling process into a namespace of the pair.
bool enter_netns(const std::string& name);

// Opens a TCP connection from src to dst:8080 inside the namespace ns.
// True when the handshake completed within timeout_ms.
bool connect_in(const std::string& ns, const std::string& src, const std::string& dst,
                int timeout_ms);
// The same from the client namespace.
bool connect_from(const netns_pair& net, const std::string& src, const std::string& dst,
                  int timeout_ms);

// Sends one raw link-layer frame out of the client's veth end, as it is.
bool send_frame_from_client(const netns_pair& net, const std::vector<unsigned char>& frame);
// Starts a child that sends the frame count times out of the interface
// ifname of namespace ns, per_second of them a second; its exit status is 0
// once all went out. Returns its process id, or -1.
pid_t start_sending_frames(const std::string& ns, const std::string& ifname,
                           const std::vector<unsigned char>& frame, int count, int per_second);

// Starts argv in the server namespace, in cwd, with standard output and
// error going to files. It shares our IPC namespace, so the caller makes a
// fresh one for itself first. `launcher`, when given, runs in the new
// process just before the program starts, to hand it a state of its own
// (a signal mask, a seccomp filter).
pid_t start_in_server(const netns_pair& net, const std::string& cwd,
                      const std::vector<std::string>& argv,
                      const std::vector<std::string>& env,
                      const std::string& out_path, const std::string& err_path,
                      const std::function<void()>& launcher = nullptr);

// Runs a shell command line inside the server namespace; returns its output.
std::string server_shell(const netns_pair& net, const std::string& command, int* status = nullptr);

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// Waits until pred() holds or timeout_ms passes; returns pred()'s last value.
template <class Pred>
bool wait_for(Pred pred, int timeout_ms);

// The direct children of a process (the set keeper of a capture process).
std::vector<pid_t> children_of(pid_t pid);

// Waits for a process of ours to end; returns its exit status, 128 + signal,
// or -1 when it did not end within timeout_ms.
int wait_exit(pid_t pid, int timeout_ms);

#include <chrono>
#include <thread>

template <class Pred>
bool wait_for(Pred pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
