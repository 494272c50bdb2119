#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "tools/download_host/test_ca.h"

namespace falvorn::download_host {

/// How the download host answers one path.
struct DownloadRoute {
    enum class Kind {
        body,      ///< 200 with `text`, or with `generated_size` pattern bytes when that is set
        redirect,  ///< `status` (302 unless set otherwise) with Location: `location`
        status,    ///< `status` with a short text body
        stall,     ///< headers (`status`, 200 unless set) and `cut_after` bytes of the pattern, then nothing
                   ///< until the host stops
        cut,       ///< headers declaring `generated_size`, `cut_after` bytes, then the connection is closed
    };
    Kind kind = Kind::body;
    std::string text{};
    std::optional<std::uint64_t> generated_size{};
    bool send_length = true;  ///< false: chunked, no Content-Length
    std::optional<std::string>
        content_length{};  ///< sent as written instead of the real length (chunked body)
    std::string location{};
    int status = 0;
    std::uint64_t cut_after = 0;
};

/// Requests seen by the host, per path.
struct DownloadRequestLog {
    int count = 0;
    std::multimap<std::string, std::string> last_headers;  ///< header names as the client sent them
};

/// A loopback HTTPS server (plus a plain HTTP one) that answers under any of `host_names` with a
/// certificate of a throw-away CA. Clients reach it through resolve entries, so the real trusted host
/// names can be used unchanged.
class DownloadHost {
public:
    DownloadHost(const std::filesystem::path& dir, std::vector<std::string> host_names);
    ~DownloadHost();
    DownloadHost(const DownloadHost&) = delete;
    DownloadHost& operator=(const DownloadHost&) = delete;

    void route(const std::string& path, DownloadRoute route);

    int https_port() const;
    int http_port() const;
    /// "https://{host}:{https_port}{path}".
    std::string url(const std::string& host, const std::string& path) const;
    /// "http://{host}:{http_port}{path}".
    std::string plain_url(const std::string& host, const std::string& path) const;
    /// CA bundle and resolve entries of every host name, for both ports.
    platform::HttpOptions http_options() const;
    const TestCertificates& certificates() const;

    /// Requests received for `path` over HTTPS, and over plain HTTP.
    DownloadRequestLog requests(const std::string& path) const;
    DownloadRequestLog plain_requests(const std::string& path) const;
    /// Body bytes handed to the connection for `path` so far.
    std::uint64_t bytes_sent(const std::string& path) const;

    /// Stops both servers; stalled responses are released. Also done by the destructor.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The bytes a generated body holds from `offset` on (a fixed 1 MiB pseudo-random block, repeated).
std::string generated_bytes(std::uint64_t offset, std::size_t length);

/// SHA-256 (lower-case hex) of a generated body of `size` bytes.
std::string generated_sha256(std::uint64_t size);

/// SHA-256 (lower-case hex) of `bytes`.
std::string sha256_hex(const std::string& bytes);

}  // namespace falvorn::download_host
