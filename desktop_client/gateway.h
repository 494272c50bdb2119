#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/activation_record.h"
#include "platform/http.h"
#include "platform/json_text.h"

namespace falvorn::desktop_client {

using Json = platform::Json;

/// The gateway request whose answer a DesktopClientError reports.
enum class GatewayRequest { none, activation, usage, tool_catalog, chat };

/// The one error type the window expects from the desktop library; its message is shown to the user.
/// Code that acts on a gateway's refusal reads `status()` and `request()`, never the message.
class DesktopClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// The gateway answered `request` with the non-2xx `status`.
    DesktopClientError(const std::string& message, int status, GatewayRequest request)
        : std::runtime_error(message), status_(status), request_(request) {}

    /// The HTTP status the gateway refused with; 0 when there was no answer (or no gateway involved).
    int status() const noexcept { return status_; }
    /// The request that was refused; GatewayRequest::none when there was no answer.
    GatewayRequest request() const noexcept { return request_; }
    /// The activation itself was turned down (a 4xx answer to it): the code that was sent is of no use.
    bool refused_activation() const noexcept {
        return request_ == GatewayRequest::activation && status_ >= 400 && status_ <= 499;
    }

private:
    int status_ = 0;
    GatewayRequest request_ = GatewayRequest::none;
};

/// A gateway answer the client cannot use (not JSON, wrong shape) or an address it cannot use. It is
/// deliberately not a DesktopClientError: the window reports it as an unexpected error.
class GatewayProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The signed-in state. `record` is `payload` read once; every reader of the payload takes the record.
struct ActivationState {
    Json payload;                     ///< the whole activation response, unchanged
    client::ActivationRecord record;  ///< the facts of `payload`
    std::string token;                ///< api_keys.TAVRIN_API_KEY
    std::string token_prefix;         ///< first 12 code points of the token
    std::string plan_name;            ///< plan.name or ""
    std::string device_status;        ///< device.status or ""
};

/// JSON over HTTP(S) against one gateway address. Each call makes exactly one request, with no retry and
/// no cache of answers. One object may be used from any thread, also by several at once.
/// What the dashboard shows of a usage answer, read from it once. Each field is the display text of a
/// member the gateway sent (absent or null: none).
struct UsageSummary {
    std::optional<std::string> remaining;       ///< "remaining"
    std::optional<std::string> unit;            ///< "unit"
    std::optional<std::string> today_requests;  ///< "usage"."today"."requests"

    /// "{remaining} {unit}"; "--" stands for a balance the gateway did not send.
    std::string balance_text() const;
    /// Today's requests, or "--".
    std::string requests_text() const;
};

/// The summary of a usage response; anything that is not an object reads as an empty summary.
UsageSummary read_usage(const Json& response);

class GatewayClient {
public:
    /// `server_url` loses every trailing "/"; nothing else is changed. `http_options` is only for tests
    /// that point the client at a loopback gateway. With `session`, requests go over the connections
    /// the session keeps open (the window keeps one for its life); without, each opens its own.
    explicit GatewayClient(std::string server_url, platform::HttpOptions http_options = {},
                           std::shared_ptr<platform::HttpSession> session = nullptr);

    const std::string& server_url() const noexcept { return server_url_; }

    /// POST /agent/api/activate with the trimmed code and fingerprint and this machine's facts.
    /// Throws DesktopClientError "activation response did not include a user token" without a token.
    ActivationState activate(const std::string& code, const std::string& fingerprint) const;
    /// GET /v1/usage?days=1; the response object as received.
    Json usage(const std::string& token) const;
    /// GET /agent/api/tools?platform=..&arch=.. for this machine; the response object as received.
    Json tool_catalog(const std::string& token) const;

    struct CatalogAndUsage {
        Json catalog;  ///< as tool_catalog returns it
        Json usage;    ///< as usage returns it
    };
    /// The requests of tool_catalog and usage together: at once on one connection where the gateway
    /// speaks HTTP/2, else the catalog and then the usage. The catalog's failure is thrown first, and
    /// after it the usage is not asked for (or, already under way, not waited for); then the usage's.
    CatalogAndUsage tool_catalog_and_usage(const std::string& token) const;
    /// One chat completion of the fixed system prompt and the trimmed question (model "default" when
    /// empty). Returns {"content", "usage", "raw"} in that order.
    Json chat(const std::string& token, const std::string& message, const std::string& model = "") const;

private:
    /// One gateway request ready to go, with what its answer is read with.
    struct Exchange {
        GatewayRequest request = GatewayRequest::none;
        platform::HttpRequest http;
        std::string what;   ///< method and path, for messages
        std::string token;  ///< kept out of every message
        std::shared_ptr<std::string> refused = std::make_shared<std::string>();  ///< a refused redirect
    };
    Exchange _prepare(GatewayRequest request, const std::string& path, const std::string& method,
                      const std::optional<Json>& body, const std::map<std::string, std::string>& headers,
                      int timeout_seconds = 15) const;
    /// The parsed 2xx answer; other statuses and transport failures become DesktopClientError, unusable
    /// answers GatewayProtocolError.
    static Json _conclude(const Exchange& exchange, const platform::HttpOutcome& outcome);
    /// The catalog's path and query for this machine.
    static std::string _tool_catalog_path();

    /// One request to server_url + path. A 2xx body is parsed and returned; other statuses and transport
    /// failures become DesktopClientError; unusable answers GatewayProtocolError.
    Json _json_request(GatewayRequest request, const std::string& path, const std::string& method,
                       const std::optional<Json>& body,
                       const std::map<std::string, std::string>& headers = {},
                       int timeout_seconds = 15) const;

    std::string server_url_;
    platform::HttpOptions http_options_;
    std::shared_ptr<platform::HttpSession> session_;
};

namespace detail {

/// A gateway answer to `request` as the client reads it: a status outside 2xx is DesktopClientError
/// "HTTP {code}: {message}" (`token` kept out of it) carrying the status and the request; a body that is
/// not UTF-8 JSON (or nested too deeply) is GatewayProtocolError naming `what`; otherwise the parsed value.
Json _answer_json(GatewayRequest request, long status, const std::string& body, const std::string& what,
                  const std::string& token);

/// The signed-in state of an activation answer (DesktopClientError without a token).
ActivationState _activation_state(Json payload);

/// {"content", "usage", "raw"} of a chat answer, or its DesktopClientError or GatewayProtocolError.
Json _chat_result(Json response);

}  // namespace detail

/// The default device identifier shown by the activation gate: "{system}-{machine}-{hostname}" with
/// blanks as "-", lower-cased.
std::string default_fingerprint();

}  // namespace falvorn::desktop_client
