#include "tools/demo_gateway/demo_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "platform/text.h"

namespace falvorn::demo_gateway {

namespace {

constexpr long long START_BALANCE_CENTS = 12850;  // 128.50
constexpr long long CHAT_PRICE_CENTS = 2;         // 0.02 per answer
constexpr long long REQUESTS_BEFORE_DEMO = 3;     // a fresh account has already been used a little
// What a coding agent gets back from the agent protocols, whatever it asked.
constexpr const char* AGENT_ANSWER = "演示网关已收到请求：这是来自网关的回答。";

std::string _new_token() {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes for a token");
    }
    return "demo-token-" + platform::hex_encode(random);
}

std::string _device_id(const std::string& fingerprint) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(fingerprint.data()), fingerprint.size(), digest);
    return "dev-" + platform::hex_encode(std::span(digest, 6));
}

Json _money(long long cents) {
    return static_cast<double>(cents) / 100.0;
}

std::string _text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The value after "label" on the line that starts with it, e.g. "问题类型：" in the window's prompt.
std::string _prompt_line(const std::string& prompt, const std::string& label) {
    for (const std::string& line : platform::split_lines(prompt)) {
        if (line.starts_with(label)) {
            return line.substr(label.size());
        }
    }
    return "";
}

std::string _chat_answer(const std::string& prompt, const std::string& remaining, long long requests) {
    std::string runtime = _prompt_line(prompt, "运行环境：");
    std::string topic = _prompt_line(prompt, "问题类型：");
    if (topic.empty()) {
        if (prompt.find("激活") != std::string::npos) {
            topic = "activate";
        } else if (prompt.find("余额") != std::string::npos || prompt.find("余量") != std::string::npos) {
            topic = "quota";
        } else if (prompt.find("报错") != std::string::npos || prompt.find("失败") != std::string::npos) {
            topic = "troubleshoot";
        }
    }
    const std::string where = runtime.empty() ? "你的电脑" : runtime;
    if (topic == "activate") {
        return "激活已完成时，控制栏会显示套餐和 token 前缀。若激活失败：\n"
               "1. 检查服务地址是否填写正确（以 https:// 开头）。\n"
               "2. 确认激活码没有多余字符，大小写一致。\n"
               "3. 同一激活码换设备时，请使用新的设备标识重新激活。";
    }
    if (topic == "quota") {
        return "当前余额 " + remaining + " 元，今天已请求 " + std::to_string(requests) +
               " 次。\n余额不足时请联系管理员续费；点击“刷新余量”即可看到最新数字。";
    }
    if (topic == "troubleshoot") {
        return "针对 " + where +
               " 的排查建议：\n"
               "1. 先点击“预检”，确认网络和目录权限正常。\n"
               "2. 重新打开智能体，看是否仍然报同样的错误。\n"
               "3. 仍有问题时，把完整报错粘贴给我（不要粘贴完整 token）。";
    }
    return "在 " + where +
           " 上的安装步骤：\n"
           "1. 在工作台选择需要的智能体，点击“安装”。\n"
           "2. 客户端会自动下载官方安装包并校验签名，然后写入网关配置。\n"
           "3. 安装完成后应用会自动打开，直接开始使用即可。";
}

Json _catalog_entries(const std::string& installer_url) {
    Json codex = Json::object();
    codex["tool_id"] = "codex_desktop";
    codex["display_name"] = "Codex 桌面版";
    codex["available"] = true;
    codex["reason"] = "";
    codex["version"] = "26.1.0";
    codex["installer"] = Json{{"kind", "macos_dmg"},
                              {"url", installer_url},
                              {"bundle_id", "com.openai.codex"},
                              {"team_id", "2DC432GLL2"}};
    const auto unavailable = [](const char* id, const char* name, const char* reason) {
        Json entry = Json::object();
        entry["tool_id"] = id;
        entry["display_name"] = name;
        entry["available"] = false;
        entry["reason"] = reason;
        entry["installer"] = nullptr;
        return entry;
    };
    return Json::array(
        {codex,
         unavailable("claude_code", "Claude Code",
                     "Claude Code 暂不提供自动安装，请先用官方命令行安装，客户端会自动配置网关"),
         unavailable("hermes", "Hermes", "Hermes 安装源正在准备中，请先手动安装 hermes 命令"),
         unavailable("openclaw", "OpenClaw", "OpenClaw 安装源正在准备中，请先手动安装 openclaw 命令")});
}

bool _same_peer(int fd, const httplib::Request& request) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return false;
    }
    sockaddr_storage local{};
    length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    char address[INET6_ADDRSTRLEN] = {};
    int peer_port = -1;
    int local_port = -1;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
        peer_port = ntohs(in->sin_port);
        local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
        peer_port = ntohs(in6->sin6_port);
        local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    } else {
        return false;
    }
    return peer_port == request.remote_port && local_port == request.local_port &&
           request.remote_addr == address;
}

Json _json_or_null(const std::string& text) {
    try {
        return platform::parse_json(text);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

// A rough size of the request for the usage figures: its length in code points over four.
long long _prompt_tokens(const std::string& body) {
    return static_cast<long long>(platform::code_point_count(platform::sanitize_utf8(body)) / 4 + 1);
}

// One server-sent event; the data is compact JSON on a single line.
std::string _event(const char* name, const Json& data) {
    return std::string("event: ") + name + "\ndata: " + platform::to_compact_text(data) + "\n\n";
}

// The server library files the two ends of the connection among the headers; they were not sent.
bool _is_connection_note(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

void send_json(httplib::Response& response, int status, const Json& value) {
    response.status = status;
    response.set_content(platform::to_compact_text(value), "application/json");
}

void drop_connection(const httplib::Request& request) {
    int fd = -1;
    if (request.ssl != nullptr) {
        fd = SSL_get_fd(request.ssl);
    } else {
        // The plain request does not carry its socket; find it by the two ends of the connection.
        const long limit = sysconf(_SC_OPEN_MAX);
        for (int candidate = 3; candidate < (limit > 0 ? limit : 1024); ++candidate) {
            if (_same_peer(candidate, request)) {
                fd = candidate;
                break;
            }
        }
    }
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

// ---- Scenario ----

void Scenario::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read scenario file " + file.string());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json document;
    try {
        document = platform::parse_json(text);
    } catch (const Json::exception& error) {
        throw std::runtime_error("scenario file is not JSON: " + std::string(error.what()));
    }
    if (!document.is_object()) {
        throw std::runtime_error("scenario file must hold an object keyed by \"METHOD path\"");
    }
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : document.items()) {
        const Json entries = value.is_array() ? value : Json::array({value});
        for (const Json& entry : entries) {
            if (!entry.is_object()) {
                throw std::runtime_error("scenario entry for \"" + key + "\" is not an object");
            }
            ScriptedResponse scripted;
            if (entry.contains("status")) {
                scripted.status = entry.at("status").get<int>();
            }
            if (entry.contains("body_base64")) {
                std::optional<std::string> body =
                    platform::base64_decode(entry.at("body_base64").get<std::string>());
                if (!body) {
                    throw std::runtime_error("body_base64 is not base64");
                }
                scripted.body = std::move(*body);
                scripted.content_type = "application/octet-stream";
            } else if (entry.contains("body")) {
                const Json& body = entry.at("body");
                scripted.body = body.is_string() ? body.get<std::string>() : platform::to_compact_text(body);
                scripted.content_type = body.is_string() ? "text/plain; charset=utf-8" : "application/json";
            }
            if (scripted.status && !scripted.body) {
                scripted.body = "";
            }
            if (scripted.body && !scripted.status) {
                scripted.status = 200;
            }
            if (const auto headers = entry.find("headers"); headers != entry.end()) {
                for (const auto& [name, header_value] : headers->items()) {
                    scripted.headers.emplace_back(name, header_value.get<std::string>());
                }
            }
            scripted.delay_ms = entry.value("delay_ms", 0);
            scripted.drop = entry.value("drop", false);
            queues_[key].push_back(std::move(scripted));
        }
    }
}

std::optional<ScriptedResponse> Scenario::next(const std::string& method, const std::string& target,
                                               const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const std::string& key : {method + " " + target, method + " " + path}) {
        const auto found = queues_.find(key);
        if (found != queues_.end() && !found->second.empty()) {
            ScriptedResponse scripted = std::move(found->second.front());
            found->second.pop_front();
            return scripted;
        }
    }
    return std::nullopt;
}

// ---- RequestRecorder ----

namespace {

// Created owner-only before the stream opens it; an existing file is narrowed too.
const std::filesystem::path& _owner_only_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot open record file " + file.string());
    }
    ::close(fd);
    return file;
}

}  // namespace

RequestRecorder::RequestRecorder(const std::filesystem::path& file)
    : out_(_owner_only_file(file), std::ios::binary | std::ios::app) {
    if (!out_) {
        throw std::runtime_error("cannot open record file " + file.string());
    }
}

void RequestRecorder::record(const httplib::Request& request) {
    Json line = Json::object();
    line["method"] = request.method;
    line["path"] = platform::sanitize_utf8(request.target);
    Json headers = Json::array();
    for (const auto& [name, value] : request.headers) {
        if (_is_connection_note(name)) {
            continue;
        }
        headers.push_back(Json::array({platform::sanitize_utf8(name), platform::sanitize_utf8(value)}));
    }
    line["headers"] = std::move(headers);
    // The exact bytes, whatever they are; the text form only when it is UTF-8.
    line["body_base64"] = platform::base64_encode(request.body);
    line["body"] = platform::is_valid_utf8(request.body) ? Json(request.body) : Json(nullptr);
    std::lock_guard lock(mutex_);
    out_ << platform::to_compact_text(line) << '\n';
    out_.flush();
}

// ---- DemoGateway ----

DemoGateway::DemoGateway(std::string base_url, std::string installer_url)
    : base_url_(std::move(base_url)), installer_url_(std::move(installer_url)) {}

void DemoGateway::answer(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const auto only = [&](const char* method) {
        if (request.method == method) {
            return true;
        }
        send_json(response, 405, Json{{"message", "不支持的请求方法：" + request.method}});
        return false;
    };
    if (path == "/agent/api/activate") {
        if (only("POST")) {
            activate(request, response);
        }
    } else if (path == "/v1/usage") {
        if (only("GET")) {
            if (const auto token = authorised(request, response)) {
                usage(*token, response);
            }
        }
    } else if (path == "/agent/api/tools") {
        if (only("GET") && authorised(request, response)) {
            tools(request, response);
        }
    } else if (path == "/v1/chat/completions") {
        if (only("POST")) {
            if (const auto token = authorised(request, response)) {
                chat(request, *token, response);
            }
        }
    } else if (path == "/v1/responses") {
        if (only("POST")) {
            if (const auto token = authorised(request, response)) {
                responses(request, *token, response);
            }
        }
    } else if (path == "/anthropic/v1/messages") {
        if (only("POST")) {
            if (const auto token = authorised_by_key(request, response)) {
                messages(request, *token, response);
            }
        }
    } else if (path == "/anthropic/v1/messages/count_tokens") {
        if (only("POST") && authorised_by_key(request, response)) {
            send_json(response, 200, Json{{"input_tokens", _prompt_tokens(request.body)}});
        }
    } else if (path == "/healthz") {
        send_json(response, 200, Json{{"ok", true}});
    } else {
        send_json(response, 404, Json{{"message", "接口不存在：" + path}});
    }
}

std::optional<std::string> DemoGateway::authorised(const httplib::Request& request,
                                                   httplib::Response& response) {
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) {
        const std::string token = header.substr(7);
        std::lock_guard lock(mutex_);
        if (accounts_.count(token) != 0) {
            return token;
        }
    }
    // Never echo what the caller sent: it may be a real token.
    send_json(response, 401, Json{{"detail", "访问令牌无效或已过期，请重新激活"}});
    return std::nullopt;
}

std::optional<std::string> DemoGateway::authorised_by_key(const httplib::Request& request,
                                                          httplib::Response& response) {
    const std::string key = request.get_header_value("x-api-key");
    if (!key.empty()) {
        std::lock_guard lock(mutex_);
        if (accounts_.count(key) != 0) {
            return key;
        }
    }
    return authorised(request, response);
}

long long DemoGateway::charge(const std::string& token) {
    std::lock_guard lock(mutex_);
    Account& stored = accounts_[token];
    stored.requests_today += 1;
    stored.remaining_cents -= CHAT_PRICE_CENTS;
    return ++completions_;
}

void DemoGateway::responses(const httplib::Request& request, const std::string& token,
                            httplib::Response& response) {
    const Json body = _json_or_null(request.body);
    if (!body.is_object()) {
        send_json(response, 400, Json{{"message", "请求体必须是 JSON 对象"}});
        return;
    }
    const std::string number = std::to_string(charge(token));
    const std::string model = _text_field(body, "model");
    const std::string response_id = "resp_demo_" + number;
    const std::string item_id = "msg_demo_" + number;
    const long long input_tokens = _prompt_tokens(request.body);
    const long long output_tokens = static_cast<long long>(platform::code_point_count(AGENT_ANSWER));
    const Json text_part =
        Json{{"type", "output_text"}, {"text", AGENT_ANSWER}, {"annotations", Json::array()}};
    const Json done_item = Json{{"id", item_id},
                                {"type", "message"},
                                {"status", "completed"},
                                {"role", "assistant"},
                                {"content", Json::array({text_part})}};
    const auto envelope = [&](const char* status, const Json& output) {
        Json object = Json{{"id", response_id},
                           {"object", "response"},
                           {"created_at", static_cast<long long>(std::time(nullptr))},
                           {"status", status},
                           {"model", model},
                           {"output", output}};
        if (std::string_view(status) == "completed") {
            object["usage"] = Json{{"input_tokens", input_tokens},
                                   {"input_tokens_details", Json{{"cached_tokens", 0}}},
                                   {"output_tokens", output_tokens},
                                   {"output_tokens_details", Json{{"reasoning_tokens", 0}}},
                                   {"total_tokens", input_tokens + output_tokens}};
        }
        return object;
    };
    std::string events;
    events += _event("response.created", Json{{"type", "response.created"},
                                              {"response", envelope("in_progress", Json::array())}});
    events += _event("response.output_item.added", Json{{"type", "response.output_item.added"},
                                                        {"output_index", 0},
                                                        {"item", Json{{"id", item_id},
                                                                      {"type", "message"},
                                                                      {"status", "in_progress"},
                                                                      {"role", "assistant"},
                                                                      {"content", Json::array()}}}});
    events += _event("response.output_text.delta", Json{{"type", "response.output_text.delta"},
                                                        {"item_id", item_id},
                                                        {"output_index", 0},
                                                        {"content_index", 0},
                                                        {"delta", AGENT_ANSWER}});
    events += _event("response.output_item.done",
                     Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done_item}});
    events += _event(
        "response.completed",
        Json{{"type", "response.completed"}, {"response", envelope("completed", Json::array({done_item}))}});
    response.status = 200;
    response.set_content(events, "text/event-stream");
}

void DemoGateway::messages(const httplib::Request& request, const std::string& token,
                           httplib::Response& response) {
    const Json body = _json_or_null(request.body);
    if (!body.is_object()) {
        send_json(
            response, 400,
            Json{{"type", "error"},
                 {"error", Json{{"type", "invalid_request_error"}, {"message", "请求体必须是 JSON 对象"}}}});
        return;
    }
    const std::string id = "msg_demo_" + std::to_string(charge(token));
    const std::string model = _text_field(body, "model");
    const long long input_tokens = _prompt_tokens(request.body);
    const long long output_tokens = static_cast<long long>(platform::code_point_count(AGENT_ANSWER));
    if (!platform::field_is_true(body, "stream")) {
        send_json(response, 200,
                  Json{{"id", id},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model},
                       {"content", Json::array({Json{{"type", "text"}, {"text", AGENT_ANSWER}}})},
                       {"stop_reason", "end_turn"},
                       {"stop_sequence", nullptr},
                       {"usage", Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}});
        return;
    }
    std::string events;
    events += _event(
        "message_start",
        Json{{"type", "message_start"},
             {"message", Json{{"id", id},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", Json{{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
    events += _event("content_block_start", Json{{"type", "content_block_start"},
                                                 {"index", 0},
                                                 {"content_block", Json{{"type", "text"}, {"text", ""}}}});
    events +=
        _event("content_block_delta", Json{{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", Json{{"type", "text_delta"}, {"text", AGENT_ANSWER}}}});
    events += _event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}});
    events +=
        _event("message_delta", Json{{"type", "message_delta"},
                                     {"delta", Json{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                     {"usage", Json{{"output_tokens", output_tokens}}}});
    events += _event("message_stop", Json{{"type", "message_stop"}});
    response.status = 200;
    response.set_content(events, "text/event-stream");
}

void DemoGateway::activate(const httplib::Request& request, httplib::Response& response) {
    Json body;
    try {
        body = platform::parse_json(request.body);
    } catch (const Json::exception&) {
        send_json(response, 400, Json{{"message", "请求体必须是 JSON 对象"}});
        return;
    }
    if (!body.is_object()) {
        send_json(response, 400, Json{{"message", "请求体必须是 JSON 对象"}});
        return;
    }
    const std::string code = platform::trim(_text_field(body, "code"));
    const std::string fingerprint = _text_field(body, "fingerprint");
    if (code.empty()) {
        send_json(response, 400, Json{{"message", "缺少激活码"}});
        return;
    }
    if (code != DEMO_ACTIVATION_CODE) {
        send_json(response, 403, Json{{"message", "激活码无效或已过期"}});
        return;
    }
    const std::string token = _new_token();
    {
        std::lock_guard lock(mutex_);
        accounts_[token] = Account{START_BALANCE_CENTS, REQUESTS_BEFORE_DEMO};
    }
    Json payload = Json::object();
    payload["ok"] = true;
    payload["user"] = Json{{"id", "demo-user-0001"}, {"name", "演示用户"}};
    payload["plan"] = Json{{"name", "专业版"}, {"expires_at", "2027-12-31T23:59:59Z"}};
    payload["device"] = Json{{"id", _device_id(fingerprint)},
                             {"status", "active"},
                             {"fingerprint", fingerprint},
                             {"hostname", _text_field(body, "hostname")}};
    payload["api_keys"] = Json{{"TAVRIN_API_KEY", token},
                               {"OPENAI_API_KEY", token},
                               {"TAVRIN_CODEX_BASE_URL", base_url_ + "/v1"},
                               {"OPENAI_BASE_URL", base_url_ + "/v1"},
                               {"ANTHROPIC_API_KEY", token},
                               {"ANTHROPIC_BASE_URL", base_url_ + "/anthropic"}};
    payload["models"] = Json{{"default_text", "falvorn-5.5"},  {"codex", "falvorn-5.5-codex"},
                             {"claude", "falvorn-5.5-sonnet"}, {"claude_code", "falvorn-5.5-sonnet"},
                             {"hermes", "falvorn-5.5"},        {"openclaw", "falvorn-5.5"}};
    send_json(response, 200, payload);
}

void DemoGateway::usage(const std::string& token, httplib::Response& response) {
    Account account;
    {
        std::lock_guard lock(mutex_);
        account = accounts_[token];
    }
    Json payload = Json::object();
    payload["remaining"] = _money(account.remaining_cents);
    payload["unit"] = "元";
    payload["days"] = 1;
    payload["usage"] =
        Json{{"today",
              Json{{"requests", account.requests_today},
                   {"cost", _money((account.requests_today - REQUESTS_BEFORE_DEMO) * CHAT_PRICE_CENTS)}}}};
    send_json(response, 200, payload);
}

void DemoGateway::tools(const httplib::Request& request, httplib::Response& response) {
    Json payload = Json::object();
    payload["platform"] = request.get_param_value("platform");
    payload["arch"] = request.get_param_value("arch");
    payload["tools"] = _catalog_entries(installer_url_);
    send_json(response, 200, payload);
}

void DemoGateway::chat(const httplib::Request& request, const std::string& token,
                       httplib::Response& response) {
    Json body;
    try {
        body = platform::parse_json(request.body);
    } catch (const Json::exception&) {
        body = nullptr;
    }
    const Json* messages = nullptr;
    if (body.is_object()) {
        if (const auto found = body.find("messages");
            found != body.end() && found->is_array() && !found->empty()) {
            messages = &*found;
        }
    }
    if (messages == nullptr) {
        send_json(response, 400, Json{{"message", "请求缺少 messages"}});
        return;
    }
    std::string prompt;
    for (const Json& message : *messages) {
        if (message.is_object() && _text_field(message, "role") == "user") {
            prompt = _text_field(message, "content");
        }
    }
    Account account;
    long long id = 0;
    {
        std::lock_guard lock(mutex_);
        Account& stored = accounts_[token];
        stored.requests_today += 1;
        stored.remaining_cents -= CHAT_PRICE_CENTS;
        account = stored;
        id = ++completions_;
    }
    const std::string remaining = platform::to_compact_text(_money(account.remaining_cents));
    const std::string content = _chat_answer(prompt, remaining, account.requests_today);
    const auto prompt_tokens = static_cast<long long>(platform::code_point_count(prompt));
    const auto completion_tokens = static_cast<long long>(platform::code_point_count(content));

    Json payload = Json::object();
    payload["id"] = "chatcmpl-demo-" + std::to_string(id);
    payload["object"] = "chat.completion";
    payload["created"] = static_cast<long long>(std::time(nullptr));
    payload["model"] = _text_field(body, "model").empty() ? "default" : _text_field(body, "model");
    payload["choices"] = Json::array({Json{{"index", 0},
                                           {"message", Json{{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}});
    payload["usage"] = Json{{"prompt_tokens", prompt_tokens},
                            {"completion_tokens", completion_tokens},
                            {"total_tokens", prompt_tokens + completion_tokens}};
    send_json(response, 200, payload);
}

}  // namespace falvorn::demo_gateway
