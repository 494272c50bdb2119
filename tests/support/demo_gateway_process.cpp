/*
 * Starts the demo gateway as a child process in a fresh temporary directory, waits for it to be
 * ready, and then exposes its address, the requests it recorded and its combined output. The
 * constructor builds the command line from the options and spawns the binary with stdout and
 * stderr sent to server.log. It then polls for the port file and fails if the child ends or 30
 * seconds pass. stop sends SIGTERM, escalates to SIGKILL after 10 seconds, and caches the exit
 * status for later calls and for the destructor, which also removes the directory.
 */
#include "tests/support/demo_gateway_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/json_text.h"
#include "platform/text.h"
#include "tools/download_host/test_ca.h"

// Passed to posix_spawn so the child inherits the test's environment as it stands.
extern char** environ;

namespace falvorn::test {

namespace {

namespace fs = std::filesystem;

constexpr auto START_DEADLINE = std::chrono::seconds(30);
constexpr auto STOP_DEADLINE = std::chrono::seconds(10);
// One poll interval is shared by the start wait and the stop wait.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);

// Reads raw bytes; a missing or unreadable file gives an empty string.
std::string _slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a mutable string; the
// filled-in string becomes the returned path.
fs::path _make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "falvorn-demo-gateway-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory for the demo gateway: " +
                                 std::string(std::strerror(errno)));
    }
    return pattern;
}

// Non-blocking look at the child: its exit status once it has ended.
std::optional<int> _exit_status_if_ended(long pid) {
    // WNOHANG makes waitpid return 0 while the child runs. Once it has reaped the child the pid
    // cannot be waited on again, so callers must keep the result.
    int status = 0;
    const pid_t done = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid)) {
        // A normal exit gives the exit code; death by a signal gives the negative signal number,
        // e.g. SIGTERM (15) gives -15.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return std::nullopt;
}

}  // namespace

// Linear scan where the first match wins; "content-type" finds a header sent as "Content-Type".
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (platform::equals_ignore_case_ascii(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Counts every matching entry, e.g. two Set-Cookie headers give 2; an absent header gives 0.
std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& entry : headers) {
        count += platform::equals_ignore_case_ascii(entry.first, name) ? 1 : 0;
    }
    return count;
}

DemoGatewayProcess::DemoGatewayProcess(DemoGatewayOptions options) : dir_(_make_temp_dir()) {
    record_file_ = dir_ / "requests.jsonl";
    log_file_ = dir_ / "server.log";
    const fs::path port_file = dir_ / "port";
    // Port 0 lets the server pick a free port; the real number comes back through the port file.
    std::vector<std::string> argv = {options.executable.string(),
                                     "--port",
                                     "0",
                                     "--host",
                                     options.host,
                                     "--record",
                                     record_file_.string(),
                                     "--port-file",
                                     port_file.string()};
    // Certificates go under dir_/tls; without TLS ca_cert_ stays empty.
    if (options.tls) {
        const download_host::TestCertificates certificates =
            download_host::make_test_certificates(dir_ / "tls", options.tls_host_names);
        ca_cert_ = certificates.ca_cert;
        argv.insert(argv.end(), {"--tls-cert", certificates.server_cert.string(), "--tls-key",
                                 certificates.server_key.string()});
    }
    // When both scenario sources are set, two --scenario flags are passed, the inline one first.
    if (!options.scenario_json.empty()) {
        const fs::path scenario = dir_ / "scenario.json";
        std::ofstream(scenario, std::ios::binary) << options.scenario_json;
        argv.insert(argv.end(), {"--scenario", scenario.string()});
    }
    if (options.scenario_file) {
        argv.insert(argv.end(), {"--scenario", options.scenario_file->string()});
    }
    if (options.installer_url) {
        argv.insert(argv.end(), {"--installer-url", *options.installer_url});
    }

    // The char pointers point into argv's strings, so argv must outlive posix_spawn; the nullptr
    // terminator is required.
    std::vector<char*> raw_argv;
    raw_argv.reserve(argv.size() + 1);
    for (auto& arg : argv) {
        raw_argv.push_back(arg.data());
    }
    raw_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // stderr shares the log descriptor, so log() returns both streams interleaved.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the executable must be a path. It returns an error
    // number rather than setting errno.
    const int spawned = posix_spawn(&pid, raw_argv[0], &actions, nullptr, raw_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // A throwing constructor runs no destructor, so the directory is removed here.
        fs::remove_all(dir_);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    pid_ = pid;

    // Ready once the port file appears: the server writes it after it is listening.
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (!fs::exists(port_file)) {
        if (const auto status = _exit_status_if_ended(pid_)) {
            exit_status_ = status;
            const std::string output = log();
            fs::remove_all(dir_);
            throw std::runtime_error("demo gateway exited with status " + std::to_string(*status) + ": " +
                                     output);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // stop() ends and reaps the child before its directory is deleted.
            stop();
            const std::string output = log();
            fs::remove_all(dir_);
            throw std::runtime_error("demo gateway did not start in time: " + output);
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // std::stoi throws if the file does not start with a number.
    port_ = std::stoi(_slurp(port_file));
    url_ = std::string(options.tls ? "https" : "http") + "://" + options.host + ":" + std::to_string(port_);
}

DemoGatewayProcess::~DemoGatewayProcess() {
    try {
        stop();
    } catch (...) {
        // Nothing sensible to do in a destructor; the directory is still removed below.
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
}

int DemoGatewayProcess::stop() {
    // A cached status returns without signalling, so a reaped pid is never killed again.
    if (exit_status_) {
        return *exit_status_;
    }
    kill(static_cast<pid_t>(pid_), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + STOP_DEADLINE;
    while (true) {
        if (const auto status = _exit_status_if_ended(pid_)) {
            exit_status_ = status;
            return *status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking waitpid returns; the status is then -9.
            kill(static_cast<pid_t>(pid_), SIGKILL);
            int status = 0;
            waitpid(static_cast<pid_t>(pid_), &status, 0);
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return *exit_status_;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// Rereads the whole record file on each call; blank lines are skipped.
std::vector<RecordedRequest> DemoGatewayProcess::requests() const {
    std::vector<RecordedRequest> result;
    std::ifstream in(record_file_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const platform::Json entry = platform::parse_json(line);
        RecordedRequest request;
        request.method = entry.at("method").get<std::string>();
        request.path = entry.at("path").get<std::string>();
        for (const auto& header : entry.at("headers")) {
            request.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
        }
        // An undecodable body throws rather than silently dropping the request.
        std::optional<std::string> body = platform::base64_decode(entry.at("body_base64").get<std::string>());
        if (!body) {
            throw std::runtime_error("demo gateway record: body is not base64");
        }
        request.body = std::move(*body);
        result.push_back(std::move(request));
    }
    return result;
}

// Reads the log file at the moment of the call.
std::string DemoGatewayProcess::log() const {
    return _slurp(log_file_);
}

}  // namespace falvorn::test
