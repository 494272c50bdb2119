#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace falvorn::test {

/// One request as the demo gateway received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                          ///< with the query string, as sent
    std::vector<std::pair<std::string, std::string>> headers;  ///< names as sent, sorted by name
    std::string body;                                          ///< the exact bytes received

    /// First value of the header `name` (case-insensitive), if present.
    std::optional<std::string> header(std::string_view name) const;
    /// How many times the header `name` (case-insensitive) was sent.
    std::size_t header_count(std::string_view name) const;
};

struct DemoGatewayOptions {
    std::filesystem::path executable;  ///< the demo_gateway binary
    bool tls = false;                  ///< serve HTTPS with a certificate of a throw-away CA
    std::vector<std::string> tls_host_names = {"localhost"};  ///< DNS names of the certificate
    std::string scenario_json;  ///< scripted answers (the --scenario format); empty: none
    std::optional<std::filesystem::path>
        scenario_file;  ///< a scenario file (e.g. a fixture), played after scenario_json
    std::optional<std::string> installer_url;  ///< overrides the announced codex_desktop download address
    std::string host = "127.0.0.1";            ///< the IPv4 address to listen on
};

/// The demo gateway running as a child process on an ephemeral port of `host` (127.0.0.1). The constructor
/// returns once the server listens; the destructor stops it.
class DemoGatewayProcess {
public:
    explicit DemoGatewayProcess(DemoGatewayOptions options);
    ~DemoGatewayProcess();
    DemoGatewayProcess(const DemoGatewayProcess&) = delete;
    DemoGatewayProcess& operator=(const DemoGatewayProcess&) = delete;

    /// "http://{host}:{port}" or "https://{host}:{port}".
    const std::string& url() const noexcept { return url_; }
    int port() const noexcept { return port_; }
    /// PEM file of the CA that issued the server certificate (TLS only): hand it to HttpOptions::ca_bundle.
    const std::filesystem::path& ca_cert() const noexcept { return ca_cert_; }

    /// The file the server records the requests in.
    const std::filesystem::path& record_file() const noexcept { return record_file_; }

    /// Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

    /// Stops the server (SIGTERM) and returns its exit status; later calls return the same status.
    int stop();

    /// What the server wrote to its standard output and standard error.
    std::string log() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path record_file_;
    std::filesystem::path log_file_;
    std::filesystem::path ca_cert_;
    std::string url_;
    int port_ = 0;
    long pid_ = -1;
    std::optional<int> exit_status_;
};

#ifdef FALVORN_DEMO_GATEWAY_BIN
/// Options for the demo_gateway binary this test target was built with.
inline DemoGatewayOptions default_demo_gateway_options() {
    DemoGatewayOptions options;
    options.executable = FALVORN_DEMO_GATEWAY_BIN;
    return options;
}
#endif

}  // namespace falvorn::test
