#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace falvorn::platform {

/// The request did not produce an HTTP response: refused connection, unknown host, TLS failure,
/// time-out, a redirect that broke a rule, a response whose length cannot be read, a proxy's refusal, or
/// an abort requested by a callback. When the request went through a proxy, the message names it
/// (without its user and password).
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        connect,
        resolve,
        tls,
        timeout,
        redirect,
        insecure_redirect,  ///< a redirect away from HTTPS, refused by https_only_redirects
        invalid_length,     ///< the server's Content-Length is not a length
        proxy,              ///< the proxy refused the request or wants credentials it was not given
        aborted,
        other
    };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// How the user wants the client to reach the network.
enum class ProxyMode {
    system,  ///< the platform's proxy for each address, else the environment's
    none,    ///< always straight to the server
    manual,  ///< always through `ProxySetting::address`
};

struct ProxySetting {
    ProxyMode mode = ProxyMode::system;
    std::string address;   ///< the manual proxy, e.g. "http://user@proxy.example:3128"
    std::string password;  ///< the manual proxy's password; kept apart so the address can be shown
};

/// Which proxy the HTTP layer uses for each request. Both parts are asked anew at every request, so a
/// changed choice or a changed system setting counts from the next request on. An empty policy reads
/// the environment alone (the command-line tools).
struct ProxyPolicy {
    /// The user's current choice; none: system.
    std::function<ProxySetting()> setting;
    /// The platform's proxy for an address: a proxy URL, or "" for a direct connection (or no answer).
    std::function<std::string(const std::string& url)> system;
};

/// How requests reach their servers, and what tests need to point the client at loopback servers.
/// Nothing here can turn verification off.
struct HttpOptions {
    std::optional<std::string> ca_bundle;  ///< PEM file of extra trusted CAs (replaces the system store)
    std::vector<std::string> resolve;      ///< libcurl resolve entries: "host:port:address"
    ProxyPolicy proxy;                     ///< decided per request (platform/proxy); empty: the environment
};

/// The parts of an absolute URL as the HTTP layer reads it when fetching: scheme in lower case, host
/// as written, user and password still percent-encoded, port only when written, path "/" when empty,
/// query and fragment without their leading "?" and "#". A part that is absent is "".
struct UrlParts {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;
};

/// The parts of `text`, any scheme accepted; nullopt when it is not an absolute URL.
std::optional<UrlParts> parse_url(std::string_view text);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;              ///< sent as given; no user agent unless one is listed here
    std::optional<std::string> body;  ///< none: no body
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds idle_timeout{15000};  ///< each wait for data
    bool follow_redirects = true;
    long max_redirects = 10;
    bool https_only_redirects = false;  ///< a redirect may lead to https only (else insecure_redirect)
    /// Called with the absolute address of each redirect before anything is sent there; false refuses
    /// the redirect (HttpError of kind redirect). None: every redirect within the rules above is taken.
    std::function<bool(const std::string& target)> redirect_allowed{};
    HttpOptions options;
};

/// Status line and headers of the final response (after redirects).
struct HttpResponseHead {
    long status = 0;
    std::string reason;  ///< the reason phrase of the status line as sent ("" over HTTP/2 or when none)
    std::string final_url;
    HttpHeaders headers;  ///< names in lower case, in arrival order

    /// First value of the header `name` (case-insensitive), if present.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;
};

/// Called once with the final head as soon as its header block is complete, before any body byte and
/// however long the body takes; return false to abort the transfer.
using HttpHeadCallback = std::function<bool(const HttpResponseHead&)>;
/// Called with each block of the body; return false to abort the transfer.
using HttpBodyCallback = std::function<bool(std::string_view)>;

class HttpSession;

/// Performs one request and streams the body. Any HTTP status is a response (no exception);
/// transport failures and aborts throw HttpError. Returns the final head. With a session, the request
/// may go over a connection an earlier request of that session left open, and leaves its own open.
HttpResponseHead http_stream(const HttpRequest& request, const HttpHeadCallback& on_head,
                             const HttpBodyCallback& on_body, HttpSession* session = nullptr);

/// Performs one request and collects the whole body.
HttpResponse http_fetch(const HttpRequest& request, HttpSession* session = nullptr);

/// Opens the HTTP library now rather than at the first request, for a caller that knows a request is
/// about to come and has a thread to spare (a returning user's sign-in, while the window starts).
/// Blocks until it is open; a failure is left to the request to report.
void http_warm_up() noexcept;

/// What one request of http_fetch_all came to.
struct HttpOutcome {
    HttpResponse response;     ///< any HTTP status; meaningful only without `error`
    std::exception_ptr error;  ///< an HttpError when the request produced no response
};

/// Whether the whole response to the request at `index` is one the caller can use.
using HttpUsable = std::function<bool(std::size_t index, const HttpResponse& response)>;

/// Performs requests to one server together and collects each whole body; one outcome per request, in
/// order. They share one connection (an open one of the session's, else one they wait for together):
/// at once as streams of it where the server speaks HTTP/2, one after the other in their order over
/// HTTP/1.1. Once a request has failed (no response, a status outside 200-299, or a response `usable`
/// refuses), the requests after it are not needed: one not sent yet is not sent (over HTTP/1.1 none
/// is sent before the one ahead of it is judged), one under way is abandoned, and its outcome is an
/// HttpError of kind aborted.
std::vector<HttpOutcome> http_fetch_all(const std::vector<HttpRequest>& requests,
                                        HttpSession* session = nullptr, const HttpUsable& usable = {});

/// Keeps the connections of one user session open between its requests, so that a later request to
/// the same server skips the connect and TLS handshakes. Each request (or group of requests
/// performed together) borrows a lane, a connection cache with its transfer handles, that no other
/// request is using (a new one when all are busy) and hands it back when it ends; lanes, and the
/// connections they hold, are never used by two threads at once. Safe to share between threads; it
/// must outlive the requests that use it. Creating one loads nothing.
class HttpSession {
public:
    /// How many idle lanes (each with its open connections) the session keeps.
    static constexpr std::size_t MAX_IDLE_HANDLES = 4;

    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    /// Opens now the connection a request of this session to `url` will need, so that the first such
    /// request finds it open: for a caller that knows one is coming and has a thread to spare (a
    /// returning user's sign-in, while the secret store answers). Sends nothing on it. Blocks until it
    /// is open or `timeout` has passed; an address reached through a proxy is left alone, and any
    /// failure is left to the request, which connects as usual. Not on Windows yet.
    void preconnect(const std::string& url, const HttpOptions& options,
                    std::chrono::milliseconds timeout = std::chrono::seconds(3)) noexcept;

private:
    friend HttpResponseHead http_stream(const HttpRequest&, const HttpHeadCallback&, const HttpBodyCallback&,
                                        HttpSession*);
    friend std::vector<HttpOutcome> http_fetch_all(const std::vector<HttpRequest>&, HttpSession*,
                                                   const HttpUsable&);
    class Lane;
    struct Lanes;
    std::unique_ptr<Lanes> lanes_;
};

/// The registered reason phrase of an HTTP status ("I'm a teapot" for 418), or "" for an unregistered one.
std::string_view http_standard_reason(long status);

/// application/x-www-form-urlencoded query of the pairs, in order (blank as "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace falvorn::platform
