#include "tests/support/http2_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "tools/download_host/test_ca.h"

extern char** environ;

namespace falvorn::test {

namespace {

namespace fs = std::filesystem;

constexpr auto START_DEADLINE = std::chrono::seconds(20);

int _loopback_socket() {
    // SOCK_CLOEXEC keeps probe sockets from leaking into spawned children.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("cannot open a socket: " + std::string(std::strerror(errno)));
    }
    return fd;
}

// Converts to network byte order; port 0 asks the kernel for any port.
sockaddr_in _loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// nghttpx takes a port number, not 0: one the kernel had free a moment ago.
int _free_port() {
    const int fd = _loopback_socket();
    // The kernel picks the port on bind and getsockname reads it back; closing the socket releases
    // it for nghttpx.
    sockaddr_in address = _loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each probe uses a new socket; a refused connect means nothing listens yet.
bool _accepts(int port) {
    const int fd = _loopback_socket();
    const sockaddr_in address = _loopback_address(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string _slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::string> Http2Front::program() {
    // Debian installs it in /usr/sbin, which not every PATH holds.
    const char* path = std::getenv("PATH");
    // /usr/sbin is searched after PATH; an unset PATH leaves only ":/usr/sbin".
    return platform::find_executable("nghttpx", std::string(path != nullptr ? path : "") + ":/usr/sbin");
}

Http2Front::Http2Front(int backend_port) {
    const std::optional<std::string> nghttpx = program();
    if (!nghttpx) {
        throw std::runtime_error("nghttpx is not installed");
    }
    std::string pattern = (fs::temp_directory_path() / "falvorn-http2-front-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory for nghttpx: " +
                                 std::string(std::strerror(errno)));
    }
    dir_ = pattern;
    const download_host::TestCertificates certificates =
        download_host::make_test_certificates(dir_ / "certs", {"localhost"});
    port_ = _free_port();
    // An empty configuration file means only these flags apply. The access log format writes the
    // fields that requests() splits back, and the key and certificate come last as positional
    // arguments.
    const std::vector<std::string> argv = {*nghttpx,
                                           "--conf=/dev/null",
                                           "--workers=1",
                                           "--no-ocsp",
                                           "--frontend=127.0.0.1," + std::to_string(port_),
                                           "--backend=127.0.0.1," + std::to_string(backend_port),
                                           "--accesslog-file=" + (dir_ / "access.log").string(),
                                           "--accesslog-format=$remote_port $alpn $request",
                                           "--errorlog-file=" + (dir_ / "error.log").string(),
                                           certificates.server_key.string(),
                                           certificates.server_cert.string()};
    // const_cast only adapts to posix_spawn's char* signature; the strings live in argv until the
    // spawn returns.
    std::vector<char*> raw_argv;
    for (const std::string& arg : argv) {
        raw_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    raw_argv.push_back(nullptr);
    const std::string log = (dir_ / "error.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Appends, because nghttpx writes its own error log to the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw_argv[0], &actions, nullptr, raw_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start nghttpx: " + std::string(std::strerror(spawned)));
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (!_accepts(port_)) {
        int status = 0;
        // Either the child has ended or the 20 s deadline has passed. The child is killed and
        // reaped either way, and pid_ = -1 stops the destructor from signalling it again.
        if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid_ = -1;
            throw std::runtime_error("nghttpx did not start: " + _slurp(dir_ / "error.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Set only after nghttpx is listening.
    ca_cert_ = certificates.ca_cert;
}

Http2Front::~Http2Front() {
    // The blocking waitpid reaps the child before the directory is removed.
    if (pid_ > 0) {
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
        int status = 0;
        ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string Http2Front::url() const {
    // Uses the name "localhost" so that it matches the certificate's only DNS name.
    return "https://localhost:" + std::to_string(port_);
}

platform::HttpOptions Http2Front::http_options() const {
    platform::HttpOptions options;
    options.ca_bundle = ca_cert_.string();
    options.resolve = {"localhost:" + std::to_string(port_) + ":127.0.0.1"};
    return options;
}

// A line such as "51234 h2 GET /x HTTP/2" gives client_port 51234, alpn "h2" and request "GET /x
// HTTP/2". std::ws drops the space before the request.
std::vector<FrontRequest> Http2Front::requests() const {
    std::vector<FrontRequest> logged;
    std::istringstream lines(_slurp(dir_ / "access.log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        FrontRequest request;
        fields >> request.client_port >> request.alpn;
        std::getline(fields >> std::ws, request.request);
        logged.push_back(request);
    }
    return logged;
}

}  // namespace falvorn::test
