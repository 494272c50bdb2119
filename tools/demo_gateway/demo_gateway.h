#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/json_text.h"

namespace falvorn::demo_gateway {

using Json = platform::Json;

/// The activation code the demo gateway accepts.
inline constexpr const char* DEMO_ACTIVATION_CODE = "FALVORN-DEMO-2026";

/// One scripted answer. Without status, body and drop it only delays the normal answer.
struct ScriptedResponse {
    std::optional<int> status;
    std::optional<std::string> body;  ///< raw bytes to send
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
    bool drop = false;  ///< close the connection without any answer
};

/// Scripted answers keyed by "METHOD path" (or "METHOD path?query"), each list consumed in order.
class Scenario {
public:
    Scenario() = default;
    /// Adds the answers of a scenario file; throws std::runtime_error with the reason when it is malformed.
    void load(const std::filesystem::path& file);

    /// The next scripted answer for the request, if any is left.
    std::optional<ScriptedResponse> next(const std::string& method, const std::string& target,
                                         const std::string& path);

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<ScriptedResponse>> queues_;
};

/// Appends one JSON line per request to a file, flushed at once so tests can read it while we run. The
/// file holds tokens, so it is owner-only (0600), also when it existed before.
class RequestRecorder {
public:
    explicit RequestRecorder(const std::filesystem::path& file);
    void record(const httplib::Request& request);

private:
    std::mutex mutex_;
    std::ofstream out_;
};

/// The gateway's own answers for the demo code: plan, balance, catalog and chat.
class DemoGateway {
public:
    DemoGateway(std::string base_url, std::string installer_url);

    /// Answers one request the way a real gateway would.
    void answer(const httplib::Request& request, httplib::Response& response);

private:
    struct Account {
        long long remaining_cents = 0;
        long long requests_today = 0;
    };

    void activate(const httplib::Request& request, httplib::Response& response);
    void usage(const std::string& token, httplib::Response& response);
    void tools(const httplib::Request& request, httplib::Response& response);
    void chat(const httplib::Request& request, const std::string& token, httplib::Response& response);
    /// The Responses protocol a coding agent speaks: one answer, streamed as server-sent events.
    void responses(const httplib::Request& request, const std::string& token, httplib::Response& response);
    /// The Messages protocol: one answer, streamed as events or as one JSON message.
    void messages(const httplib::Request& request, const std::string& token, httplib::Response& response);
    /// Charges one answer to the account; returns the answer's serial number.
    long long charge(const std::string& token);
    /// The caller's token when it was issued here; otherwise answers 401 and returns nothing.
    std::optional<std::string> authorised(const httplib::Request& request, httplib::Response& response);
    /// Same, also accepting the token as "x-api-key" (how Messages clients send it).
    std::optional<std::string> authorised_by_key(const httplib::Request& request,
                                                 httplib::Response& response);

    std::string base_url_;
    std::string installer_url_;
    std::mutex mutex_;
    std::map<std::string, Account> accounts_;  ///< by issued token
    long long completions_ = 0;
};

/// Sends `value` as a JSON answer with `status`.
void send_json(httplib::Response& response, int status, const Json& value);

/// Closes the client connection of `request` at once, so the client sees no answer at all.
void drop_connection(const httplib::Request& request);

}  // namespace falvorn::demo_gateway
