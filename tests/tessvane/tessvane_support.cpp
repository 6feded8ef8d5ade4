#include <gtest/gtest.h>

#include "tessvane_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Nothing is escaped, so the string must not hold a single quote itself.
std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string make_tls_files(tls_files* f)
{
    // mkdtemp overwrites the six X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/tessvane-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    // Set before openssl runs, so a caller can still pass f to remove_tls_files after a failure.
    f->dir = tmpl;
    f->ca = f->dir + "/ca.pem";
    f->ca_dir = f->dir + "/cadir";
    f->other_ca = f->dir + "/other-ca.pem";
    f->cert = f->dir + "/server.pem";
    f->key = f->dir + "/server.key";
    f->wrong_name_cert = f->dir + "/wrong-name.pem";
    f->wrong_name_key = f->dir + "/wrong-name.key";
    // EC keys keep this to a few milliseconds per case.
    const char* script = R"(set -e
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
ca_ext="-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=harlwick-test-ca $ca_ext
openssl req -x509 $ec -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=harlwick-untrusted-ca $ca_ext
issue() {
  openssl req $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 2 -extfile "$1.ext" -out "$1.pem"
}
issue server 127.0.0.1 IP:127.0.0.1,DNS:localhost 1001
issue wrong-name other.invalid DNS:other.invalid 1002
mkdir cadir
cp ca.pem "cadir/$(openssl x509 -hash -noout -in ca.pem).0"
)";
    // The script writes relative names, so its working directory must be f->dir for the results to
    // match the paths above. Its set -e turns the first failing command into a nonzero status.
    run_options opts;
    opts.cwd = f->dir;
    run_result r = run_shell(script, opts);
    if (r.status != 0) return "openssl failed: " + r.err;
    return "";
}

void remove_tls_files(const tls_files& f)
{
    // The prefix test keeps rm -rf away from anything but our own directories; an empty dir, as
    // when mkdtemp failed, removes nothing.
    if (f.dir.rfind("/tmp/tessvane-test.", 0) == 0) run_shell("rm -rf " + quote(f.dir));
}

std::string http2_stub_missing()
{
    run_result r = run_program({HTTPS_STUB_H2_PYTHON, "-c", "import h2"});
    if (r.status == 0) return "";
    return std::string("the HTTP/2 stub needs the h2 package for ") + HTTPS_STUB_H2_PYTHON +
           " (Debian: python3-h2): " + (r.err.empty() ? "it did not run" : r.err);
}

std::string start_stub(https_stub* stub, const tls_files& files, const nlohmann::json& responses,
                       const std::string& cert, const std::string& key, bool http2)
{
    static int serial = 0;
    std::string tag = std::to_string(++serial);
    stub->responses_path = files.dir + "/responses" + tag + ".json";
    stub->log_path = files.dir + "/requests" + tag + ".log";
    {
        std::ofstream out(stub->responses_path, std::ios::binary);
        out << responses.dump();
        if (!out) return "cannot write " + stub->responses_path;
    }
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string port = std::to_string(TESSVANE_TEST_PORT);
        const char* python = http2 ? HTTPS_STUB_H2_PYTHON : "python3";
        execlp(python, python, HTTPS_STUB, "--host", "127.0.0.1", "--port", port.c_str(),
               "--cert", cert.c_str(), "--key", key.c_str(), "--responses",
               stub->responses_path.c_str(), "--log", stub->log_path.c_str(),
               http2 ? "--h2" : (char*)nullptr, (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    stub->pid = pid;
    std::string line;
    pollfd p = {fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (line != std::to_string(TESSVANE_TEST_PORT) + "\n") {
        stop_stub(stub);
        return "the stub did not report its port (got '" + line + "')";
    }
    return "";
}

void stop_stub(https_stub* stub)
{
    // A pid of 0 or -1 would make kill signal a whole process group or every process it may reach.
    // Resetting to -1 below makes a second call do nothing.
    if (stub->pid <= 0) return;
    kill(stub->pid, SIGTERM);
    // Reaps the child and returns only once it is gone, so its port is no longer held by it.
    waitpid(stub->pid, nullptr, 0);
    stub->pid = -1;
}

std::vector<std::string> stub_requests(const https_stub& stub)
{
    std::vector<std::string> lines;
    // A log that cannot be opened gives an empty list, the same as no requests.
    std::ifstream in(stub.log_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

run_result run_lookup(const std::vector<std::string>& args, const tls_files& files,
                      const lookup_options& how)
{
    std::vector<std::string> argv = {how.binary ? how.binary : TESSVANE_TEST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options opts;
    opts.unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                  "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"};
    if (how.trust_test_ca) opts.env.push_back("SSL_CERT_FILE=" + files.ca);
    opts.env.insert(opts.env.end(), how.env.begin(), how.env.end());
    opts.timeout_seconds = 40;
    opts.address_space_limit = how.address_space_limit;
    return run_program(argv, opts);
}

// "YYYY/MM/DD HH:MM:SS" and a blank.
static bool starts_with_time_stamp(const std::string& s)
{
    // A d stands for one digit and other characters for themselves. Only the shape counts, so
    // month 99 would pass.
    static const char shape[] = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < sizeof shape - 1) return false;
    for (size_t i = 0; i < sizeof shape - 1; ++i) {
        bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// With whole set the message must match exactly; otherwise it need only be the beginning of the
// line.
static ::testing::AssertionResult check_fatal(const run_result& r, const std::string& message,
                                              bool whole)
{
    auto fail = [&](const std::string& why) {
        return ::testing::AssertionFailure()
               << why << "\n  status " << r.status << "\n  stdout [" << r.out << "]\n  stderr ["
               << r.err << "]";
    };
    // Tested first so that a hang is reported as one, not as a wrong exit status.
    if (r.timed_out) return fail("the run did not end");
    if (r.status != 1) return fail("exit status is not 1");
    if (!r.out.empty()) return fail("standard output is not empty");
    if (!starts_with_time_stamp(r.err))
        return fail("standard error does not start with a time stamp and a blank");
    // The stamp and its blank take 20 characters, and the check above proved they are there, so
    // substr cannot throw.
    std::string rest = r.err.substr(20);
    // The first newline must also be the last character: "a\nb\n" fails, with its first newline at
    // 1 and its last character at 3.
    if (rest.empty() || rest.back() != '\n' || rest.find('\n') != rest.size() - 1)
        return fail("standard error is not one line");
    rest.pop_back();
    if (whole ? rest != message : rest.compare(0, message.size(), message) != 0)
        return fail("the message is not [" + message + "]" + (whole ? "" : "..."));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_fatal(const run_result& r, const std::string& message)
{
    return check_fatal(r, message, true);
}

::testing::AssertionResult is_fatal_prefix(const run_result& r, const std::string& prefix)
{
    return check_fatal(r, prefix, false);
}

std::string lookup_target(const std::string& ip) { return "/ip/geo/v1/district?ip=" + ip; }

std::string service_url(const std::string& path)
{
    // The path follows the port directly, so it must bring its own leading slash.
    return "https://127.0.0.1:" + std::to_string(TESSVANE_TEST_PORT) + path;
}
