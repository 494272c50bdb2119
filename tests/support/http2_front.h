#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"

namespace falvorn::test {

/// One request as the front logged it.
struct FrontRequest {
    int client_port = 0;  ///< equal ports: one connection of the client's
    std::string alpn;     ///< the protocol the client spoke ("h2", "http/1.1")
    std::string request;  ///< the request line, e.g. "GET /path HTTP/2"
};

/// nghttpx on 127.0.0.1: HTTPS with HTTP/2 (ALPN h2) in front of a plain HTTP server on a loopback
/// port, as gateways' TLS fronts are. Its certificate comes from a throw-away CA made for it; the
/// client reaches it as "localhost" through a resolve entry. The destructor stops it.
class Http2Front {
public:
    /// The nghttpx program, or nullopt when it is not installed (the Debian package nghttp2-proxy).
    static std::optional<std::string> program();

    explicit Http2Front(int backend_port);
    ~Http2Front();
    Http2Front(const Http2Front&) = delete;
    Http2Front& operator=(const Http2Front&) = delete;

    /// "https://localhost:{port}".
    std::string url() const;
    /// Trust in the front's CA and the resolve entry for its name; nothing else.
    platform::HttpOptions http_options() const;
    /// Every request the front has answered, in the order it logged them.
    std::vector<FrontRequest> requests() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_cert_;
    int port_ = 0;
    long pid_ = -1;
};

}  // namespace falvorn::test
