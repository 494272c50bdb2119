/*
 * Builds, sends and reads the client's HTTP exchanges with the gateway. `_prepare` turns a path,
 * method, optional JSON body and extra headers into an `Exchange`: the full URL, merged headers,
 * timeouts, a redirect rule that keeps the original origin, and the bearer token to hide.
 * `_json_request` sends one exchange, and `tool_catalog_and_usage` sends two together. `_conclude`
 * then maps transport errors to exceptions and hands status and body to `detail::_answer_json`.
 * The public calls (activation, usage, tool catalog, chat) pass the parsed JSON through readers
 * that throw `GatewayProtocolError` for malformed shapes and `DesktopClientError` for conditions
 * meant for the user.
 */
#include "desktop_client/gateway.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include "client/redaction.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace {

// Sent as "app_version" in the activation body.
constexpr std::string_view APP_VERSION = "desktop-client-0.1";

// Sent with every question; it keeps answers short, on the user's platform and away from secrets.
constexpr std::string_view ASSISTANT_SYSTEM_PROMPT =
    "你是 Falvorn Client 的安装助手。请使用简体中文，给出简短、准确、可执行的排查步骤；"
    "严格依据用户提供的操作系统和芯片环境回答，不要推荐其它系统专属依赖；"
    "不要索要或回显完整 API Key、激活码等秘密。";

// Passed only by `chat`, where it becomes both the connect and the idle timeout; the other
// requests pass no value.
constexpr int CHAT_TIMEOUT_SECONDS = 60;

// The query asks for one day of usage; shared by `usage` and `tool_catalog_and_usage`.
constexpr const char* USAGE_PATH = "/v1/usage?days=1";

// "scheme://" with an RFC 3986 scheme; libcurl would otherwise guess one for a bare host name.
bool _has_scheme(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Guards the rule that a full token never reaches an exception message, even when a gateway echoes
// it back in an error body.
std::string _without_token(std::string text, const std::string& token) {
    if (token.empty()) {
        return text;
    }
    const std::string shown = client::token_prefix(token) + "...";
    // The next search starts after the inserted text, so the loop never scans the replacement it
    // just wrote.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + shown.size())) {
        text.replace(at, token.size(), shown);
    }
    return text;
}

// Scheme, host and port, the port filled in from the scheme, so that "https://h" and "https://h:443"
// are one origin; none when `url` cannot be read.
std::optional<std::string> _origin(std::string_view url) {
    const std::optional<platform::UrlParts> parts = platform::parse_url(url);
    if (!parts || parts->host.empty()) {
        return std::nullopt;
    }
    std::string port = parts->port;
    if (port.empty()) {
        port = parts->scheme == "https" ? "443" : parts->scheme == "http" ? "80" : "";
    }
    std::string host = parts->host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return parts->scheme + "://" + host + ":" + port;
}

// Only empty strings, null, and empty objects or arrays count as empty; 0, false and other scalars
// do not.
bool _is_empty_value(const Json& value) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>().empty();
    }
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// A group (nested object) of a record: absent, null or empty counts as an empty object.
const Json& _group(const Json& record, const char* key, std::string_view what) {
    // Static so that the reference returned for a missing group stays valid after the call.
    static const Json EMPTY = Json::object();
    const auto found = record.find(key);
    if (found == record.end() || _is_empty_value(*found)) {
        return EMPTY;
    }
    // A value that is non-empty but not an object, such as 5 or "x", is a protocol error.
    if (!found->is_object()) {
        throw GatewayProtocolError(std::string(what) + ": \"" + key + "\" is not an object");
    }
    return *found;
}

// A text field: absent, null or empty counts as "".
std::string _text(const Json& record, const char* key, std::string_view what) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) {
        return "";
    }
    if (!found->is_string()) {
        throw GatewayProtocolError(std::string(what) + ": \"" + key + "\" is not a text");
    }
    return found->get<std::string>();
}

// The record's forms of _group and _text.
template <class Fields>
const Fields& _record_group(const client::PayloadGroup<Fields>& group, std::string_view what) {
    // An empty shape passes, and the parsed fields are returned either way; only a present,
    // non-object value throws.
    if (!group.shape.is_empty() && group.shape.kind != client::PayloadKind::object) {
        throw GatewayProtocolError(std::string(what) + ": \"" + std::string(group.name) +
                                   "\" is not an object");
    }
    return group.fields;
}

std::string _record_text(const client::PayloadValue& value, const char* key, std::string_view what) {
    // Absent, null and text are accepted, so a missing field reads as whatever `text()` yields for
    // it.
    if (value.kind() != client::PayloadKind::absent && value.kind() != client::PayloadKind::null &&
        value.kind() != client::PayloadKind::text) {
        throw GatewayProtocolError(std::string(what) + ": \"" + key + "\" is not a text");
    }
    return value.text();
}

void _require_object(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        throw GatewayProtocolError(std::string(what) + ": the response is not a JSON object");
    }
}

// Message of an error body: the first non-empty of "message", "detail", "error", or the text itself.
std::string _error_message(const std::string& body_bytes) {
    // Sanitized first so that the raw-text fallback below is valid UTF-8 inside an exception
    // message.
    std::string text = platform::sanitize_utf8(body_bytes);
    Json parsed;
    try {
        parsed = platform::parse_json(text);
    } catch (const Json::exception&) {
        return text;
    }
    // A body that parses as JSON but is an array, number or string is treated as a broken
    // protocol, not as a message.
    if (!parsed.is_object()) {
        throw GatewayProtocolError("gateway error body is JSON but not an object");
    }
    // Preference order: "message" beats "detail", which beats "error". When none holds a value the
    // result is "", and the caller's message then ends after "HTTP <status>: ".
    for (const char* key : {"message", "detail", "error"}) {
        const auto found = parsed.find(key);
        if (found != parsed.end() && !_is_empty_value(*found)) {
            return platform::value_text(*found);
        }
    }
    return "";
}

bool _is_connect_failure(platform::HttpError::Kind kind) {
    using Kind = platform::HttpError::Kind;
    // These kinds are reported as "cannot connect" (`DesktopClientError`); any other `HttpError`
    // kind becomes a `GatewayProtocolError` in `_conclude`.
    return kind == Kind::connect || kind == Kind::resolve || kind == Kind::tls || kind == Kind::timeout ||
           kind == Kind::proxy;
}

}  // namespace

GatewayClient::GatewayClient(std::string server_url, platform::HttpOptions http_options,
                             std::shared_ptr<platform::HttpSession> session)
    : server_url_(platform::strip_trailing_slashes(server_url)),
      http_options_(std::move(http_options)),
      session_(std::move(session)) {}

GatewayClient::Exchange GatewayClient::_prepare(GatewayRequest gateway_request, const std::string& path,
                                                const std::string& method, const std::optional<Json>& body,
                                                const std::map<std::string, std::string>& headers,
                                                int timeout_seconds) const {
    // The scheme is checked per request, not in the constructor, so a client with a bad address
    // fails at its first call.
    if (!_has_scheme(server_url_)) {
        throw GatewayProtocolError("gateway address has no scheme: \"" + server_url_ + "\"");
    }
    Exchange exchange;
    exchange.request = gateway_request;
    exchange.what = method + " " + path;
    platform::HttpRequest& request = exchange.http;
    request.method = method;
    request.url = server_url_ + path;
    request.headers.emplace_back("Content-Type", "application/json");
    for (const auto& extra : headers) {
        const std::string& name = extra.first;
        const std::string& value = extra.second;
        // Header names are matched ASCII case-insensitively, so a caller's "content-type" replaces
        // the default rather than adding a second one, and the caller's spelling is kept.
        const auto same = std::find_if(
            request.headers.begin(), request.headers.end(),
            [&name](const auto& header) { return platform::equals_ignore_case_ascii(header.first, name); });
        if (same != request.headers.end()) {
            *same = {name, value};
        } else {
            request.headers.emplace_back(name, value);
        }
    }
    if (body) {
        request.body = platform::to_wire_text(*body);
    }
    request.connect_timeout = std::chrono::seconds(timeout_seconds);
    request.idle_timeout = std::chrono::seconds(timeout_seconds);
    request.options = http_options_;
    // Every request carries the activation code or the token: a redirect may only stay with the server
    // the user named (same scheme, host and port), which also keeps https from turning into http.
    request.redirect_allowed = [origin = _origin(request.url),
                                refused = exchange.refused](const std::string& target) {
        if (origin && _origin(target) == origin) {
            return true;
        }
        *refused = target;
        return false;
    };

    // The token (if any) travels only in the Authorization header; keep it out of every message.
    if (const auto auth = headers.find("Authorization"); auth != headers.end()) {
        // Only a header keyed exactly "Authorization" is found, since the map lookup is
        // case-sensitive. The 7 characters of "Bearer " are dropped so that only the bare token is
        // searched for and masked.
        exchange.token = auth->second.starts_with("Bearer ") ? auth->second.substr(7) : auth->second;
    }
    return exchange;
}

Json GatewayClient::_conclude(const Exchange& exchange, const platform::HttpOutcome& outcome) {
    if (outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const platform::HttpError& error) {
            // Checked before the error kind, so a failure caused by a refused redirect is reported
            // as the refusal whatever kind the transport gave it.
            if (!exchange.refused->empty()) {
                throw DesktopClientError(_without_token(
                    "the gateway redirected to another address, which was refused: " + *exchange.refused,
                    exchange.token));
            }
            if (_is_connect_failure(error.kind())) {
                throw DesktopClientError(_without_token(
                    "cannot connect to gateway: " + std::string(error.what()), exchange.token));
            }
            // A connection that broke after the request went out is not the user's to fix.
            throw GatewayProtocolError(
                _without_token("gateway exchange failed: " + std::string(error.what()), exchange.token));
        }
    }
    return detail::_answer_json(exchange.request, outcome.response.head.status, outcome.response.body,
                                exchange.what, exchange.token);
}

Json GatewayClient::_json_request(GatewayRequest gateway_request, const std::string& path,
                                  const std::string& method, const std::optional<Json>& body,
                                  const std::map<std::string, std::string>& headers,
                                  int timeout_seconds) const {
    const Exchange exchange = _prepare(gateway_request, path, method, body, headers, timeout_seconds);
    platform::HttpOutcome outcome;
    try {
        // Only `HttpError` is captured into the outcome; any other exception leaves this method
        // directly.
        outcome.response = platform::http_fetch(exchange.http, session_.get());
    } catch (const platform::HttpError&) {
        outcome.error = std::current_exception();
    }
    return _conclude(exchange, outcome);
}

namespace detail {

Json _answer_json(GatewayRequest request, long status, const std::string& body, const std::string& what,
                  const std::string& token) {
    // Example: status 401 with body {"detail":"bad token"} throws "HTTP 401: bad token", carrying
    // status 401 and the request kind.
    if (status < 200 || status > 299) {
        throw DesktopClientError(
            _without_token("HTTP " + std::to_string(status) + ": " + _error_message(body), token),
            static_cast<int>(status), request);
    }
    // UTF-8 is checked before parsing so that the parse below never meets invalid bytes.
    if (!platform::is_valid_utf8(body)) {
        throw GatewayProtocolError("gateway response is not valid UTF-8 (" + what + ")");
    }
    try {
        return platform::parse_json(body);
    } catch (const Json::parse_error& error) {
        // The parser's own text quotes the body, which may hold a secret: name the position only.
        throw GatewayProtocolError("gateway response is not valid JSON (" + what + "), byte " +
                                   std::to_string(error.byte));
    } catch (const Json::exception&) {
        throw GatewayProtocolError("gateway response is not valid JSON (" + what + ")");
    }
}

ActivationState _activation_state(Json payload) {
    constexpr std::string_view what = "activation response";
    _require_object(payload, what);
    // The record is built from the payload before the payload is moved into the returned state.
    client::ActivationRecord record(payload);
    // Sign-in reads only these three fields; the other groups are judged by the readers that need them.
    const auto& api_keys = _record_group(record.api_keys(), what);
    const std::string token = _record_text(api_keys.tavrin_api_key, "TAVRIN_API_KEY", what);
    // A token of the wrong type is a protocol error above; a missing or empty one is a user-facing
    // error here.
    if (token.empty()) {
        throw DesktopClientError("activation response did not include a user token");
    }
    std::string plan_name = _record_text(_record_group(record.plan(), what).name, "name", what);
    std::string device_status = _record_text(_record_group(record.device(), what).status, "status", what);
    return ActivationState{std::move(payload),          std::move(record),    token,
                           client::token_prefix(token), std::move(plan_name), std::move(device_status)};
}

Json _chat_result(Json response) {
    constexpr std::string_view what = "chat response";
    _require_object(response, what);

    // Absent or null "choices" become an empty list, which ends in the "no answer" user error
    // rather than a protocol error.
    Json choices = Json::array();
    if (const auto found = response.find("choices"); found != response.end() && !found->is_null()) {
        if (!found->is_array()) {
            throw GatewayProtocolError("chat response: \"choices\" is not a list");
        }
        choices = *found;
    }
    // Every element must be an object, checked before emptiness, so [1] is a protocol error, not
    // an empty answer.
    if (!std::all_of(choices.begin(), choices.end(), [](const Json& choice) { return choice.is_object(); })) {
        throw GatewayProtocolError("chat response: \"choices\" is not a list of objects");
    }
    if (choices.empty()) {
        throw DesktopClientError("模型响应中没有可显示的答案");
    }
    // Only the first choice is read. A missing "message" yields the shared empty object, so
    // content is "" and the empty-answer error follows.
    const std::string content =
        platform::trim(_text(_group(choices.front(), "message", what), "content", what));
    if (content.empty()) {
        throw DesktopClientError("模型返回了空答案");
    }
    // Copied out before `response` is moved into "raw", because `_group` returns a reference into
    // `response`.
    Json usage = _group(response, "usage", what);

    Json result = Json::object();
    result["content"] = content;
    result["usage"] = std::move(usage);
    result["raw"] = std::move(response);
    return result;
}

}  // namespace detail

// No Authorization header is sent, so the exchange token is empty and error messages pass through
// `_without_token` unchanged.
ActivationState GatewayClient::activate(const std::string& code, const std::string& fingerprint) const {
    const platform::SystemFacts facts = platform::system_facts();
    Json body = Json::object();
    body["code"] = platform::trim(code);
    body["fingerprint"] = platform::trim(fingerprint);
    body["hostname"] = facts.node;
    body["os"] = facts.system;
    body["os_version"] = facts.version;
    body["arch"] = facts.machine;
    body["app_version"] = APP_VERSION;

    return detail::_activation_state(
        _json_request(GatewayRequest::activation, "/agent/api/activate", "POST", body, {}));
}

namespace {

// Anything but an object, or a missing or null member, yields no value, so callers show their
// placeholder instead.
std::optional<std::string> member_display_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) {
        return std::nullopt;
    }
    return platform::display_text(*member);
}

}  // namespace

// Example: remaining "12.5" and unit "USD" give "12.5 USD"; no remaining but a unit gives "--
// USD".
std::string UsageSummary::balance_text() const {
    std::string text = remaining.value_or("--");
    if (unit) {
        text += " " + *unit;
    }
    return text;
}

std::string UsageSummary::requests_text() const {
    return today_requests.value_or("--");
}

// A response of the wrong shape at any level leaves the matching fields unset instead of throwing.
UsageSummary read_usage(const Json& response) {
    UsageSummary summary;
    summary.remaining = member_display_text(response, "remaining");
    summary.unit = member_display_text(response, "unit");
    if (response.is_object()) {
        const auto group = response.find("usage");
        if (group != response.end() && group->is_object()) {
            const auto today = group->find("today");
            if (today != group->end()) {
                summary.today_requests = member_display_text(*today, "requests");
            }
        }
    }
    return summary;
}

std::string GatewayClient::_tool_catalog_path() {
    const platform::SystemFacts facts = platform::system_facts();
    // "Darwin" is sent as "macos", and other systems are lowercased (for example "Linux" becomes
    // "linux"). "aarch64" is folded into "arm64", so both spellings ask for the same catalog.
    const std::string platform_value = facts.system == "Darwin" ? "macos" : platform::to_lower(facts.system);
    std::string arch = platform::to_lower(facts.machine);
    if (arch == "aarch64") {
        arch = "arm64";
    }
    return "/agent/api/tools?" + platform::form_encode({{"platform", platform_value}, {"arch", arch}});
}

Json GatewayClient::usage(const std::string& token) const {
    Json response = _json_request(GatewayRequest::usage, USAGE_PATH, "GET", std::nullopt,
                                  {{"Authorization", "Bearer " + token}});
    _require_object(response, "usage response");
    return response;
}

Json GatewayClient::tool_catalog(const std::string& token) const {
    Json response = _json_request(GatewayRequest::tool_catalog, _tool_catalog_path(), "GET", std::nullopt,
                                  {{"Authorization", "Bearer " + token}});
    _require_object(response, "tool catalog response");
    return response;
}

GatewayClient::CatalogAndUsage GatewayClient::tool_catalog_and_usage(const std::string& token) const {
    const std::map<std::string, std::string> authorization{{"Authorization", "Bearer " + token}};
    // Both exchanges are prepared before anything is sent so that `http_fetch_all` can issue them
    // together.
    const Exchange catalog =
        _prepare(GatewayRequest::tool_catalog, _tool_catalog_path(), "GET", std::nullopt, authorization);
    const Exchange usage = _prepare(GatewayRequest::usage, USAGE_PATH, "GET", std::nullopt, authorization);
    // A catalog answer the client cannot read fails the sign-in as surely as a refusal does.
    const auto usable = [&catalog](std::size_t index, const platform::HttpResponse& response) {
        // Only index 0, the catalog, is judged; the usage answer always counts as usable here.
        if (index != 0) {
            return true;
        }
        try {
            return _conclude(catalog, platform::HttpOutcome{response, nullptr}).is_object();
        } catch (const std::exception&) {
            return false;
        }
    };
    const std::vector<platform::HttpOutcome> outcomes =
        platform::http_fetch_all({catalog.http, usage.http}, session_.get(), usable);

    // The catalog's answer is judged first; once it has failed, the usage answer is not looked at.
    CatalogAndUsage answers;
    // The catalog is concluded and checked first; a failure there throws before the usage outcome
    // is read.
    answers.catalog = _conclude(catalog, outcomes[0]);
    _require_object(answers.catalog, "tool catalog response");
    answers.usage = _conclude(usage, outcomes[1]);
    _require_object(answers.usage, "usage response");
    return answers;
}

Json GatewayClient::chat(const std::string& token, const std::string& message,
                         const std::string& model) const {
    // A blank question fails before any network traffic.
    const std::string question = platform::trim(message);
    if (question.empty()) {
        throw DesktopClientError("请输入要咨询的问题");
    }
    Json body = Json::object();
    // An empty model name is sent as "default".
    body["model"] = model.empty() ? std::string("default") : model;
    // The system prompt always comes first, followed by the single user message.
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", ASSISTANT_SYSTEM_PROMPT}},
                                    Json{{"role", "user"}, {"content", question}}});

    return detail::_chat_result(_json_request(GatewayRequest::chat, "/v1/chat/completions", "POST", body,
                                              {{"Authorization", "Bearer " + token}}, CHAT_TIMEOUT_SECONDS));
}

std::string default_fingerprint() {
    const platform::SystemFacts facts = platform::system_facts();
    // Example: system "Darwin", machine "arm64" and node "My Mac" give "darwin-arm64-my-mac"; only
    // spaces are replaced.
    std::string text = facts.system + "-" + facts.machine + "-" + facts.node;
    std::replace(text.begin(), text.end(), ' ', '-');
    return platform::to_lower(text);
}

}  // namespace falvorn::desktop_client
