#include "desktop_client/agent_probe.h"

#include <chrono>
#include <future>
#include <utility>

#include <toml++/toml.h>

#include "client/codex_launcher.h"
#include "client/managed_file_io.h"
#include "desktop_client/gateway.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// One short turn: enough for the gateway to authenticate, route to the model and answer.
constexpr const char* PROBE_PROMPT = "ping";
constexpr int PROBE_MAX_TOKENS = 16;

client::EnvMap env_file_or_empty(const fs::path& path) {
    if (!platform::path_exists(path)) {
        return {};
    }
    try {
        return client::read_env_file(path);
    } catch (const client::CodexLaunchError& error) {
        throw DesktopClientError(path.string() + "：" + error.what());
    }
}

std::string value_of(const client::EnvMap& env, const std::string& key) {
    const auto found = env.find(key);
    return found == env.end() ? "" : found->second;
}

void require(const std::string& value, const std::string& what, const fs::path& where) {
    if (value.empty()) {
        throw DesktopClientError("尚未配置：" + where.string() + " 中没有 " + what);
    }
}

AgentEndpoint codex_endpoint(const fs::path& home) {
    const fs::path config_path = home / ".codex" / "config.toml";
    if (!platform::path_exists(config_path)) {
        throw DesktopClientError("尚未配置：没有 " + config_path.string());
    }
    toml::table config;
    try {
        config = toml::parse(client::read_utf8_file(config_path));
    } catch (const toml::parse_error& error) {
        throw DesktopClientError(config_path.string() + " 无法解析：" + std::string(error.description()));
    }
    AgentEndpoint endpoint;
    endpoint.protocol = AgentProtocol::responses;
    endpoint.model = config["model"].value_or(std::string());
    const std::string provider = config["model_provider"].value_or(std::string());
    require(provider, "model_provider", config_path);
    const auto provider_table = config["model_providers"][provider];
    endpoint.base_url = platform::strip_trailing_slashes(provider_table["base_url"].value_or(std::string()));
    const std::string env_key = provider_table["env_key"].value_or(std::string());
    require(endpoint.base_url, "model_providers." + provider + ".base_url", config_path);
    require(env_key, "model_providers." + provider + ".env_key", config_path);
    // Codex's own .env first: it is what Codex reads when started anywhere; then the client's env file,
    // which the client's terminal applies.
    const fs::path own_env = home / ".codex" / ".env";
    const fs::path client_env = home / ".falvorn" / std::string(client::codex_launcher::ENV_FILENAME);
    endpoint.token = value_of(env_file_or_empty(own_env), env_key);
    if (endpoint.token.empty()) {
        endpoint.token = value_of(env_file_or_empty(client_env), env_key);
    }
    if (endpoint.token.empty()) {
        throw DesktopClientError("尚未配置：" + own_env.string() + " 和 " + client_env.string() +
                                 " 中都没有 " + env_key);
    }
    return endpoint;
}

AgentEndpoint claude_endpoint(const fs::path& home) {
    const fs::path settings_path = home / ".claude" / "settings.json";
    const fs::path tool_env_path = home / ".falvorn" / "tools" / "claude_code" / "claude_code.env";
    client::EnvMap values;
    if (platform::path_exists(settings_path)) {
        Json settings;
        try {
            settings = platform::parse_json(client::read_utf8_file(settings_path));
        } catch (const std::exception&) {
            throw DesktopClientError(settings_path.string() + " 不是有效的 JSON");
        }
        if (settings.is_object() && settings.contains("env") && settings["env"].is_object()) {
            for (const auto& [key, value] : settings["env"].items()) {
                if (value.is_string()) {
                    values[key] = value.get<std::string>();
                }
            }
        }
    }
    // The environment the client's terminal gives Claude Code fills what settings.json leaves open.
    for (const auto& [key, value] : env_file_or_empty(tool_env_path)) {
        values.try_emplace(key, value);
    }
    const fs::path where = platform::path_exists(settings_path) ? settings_path : tool_env_path;
    AgentEndpoint endpoint;
    endpoint.protocol = AgentProtocol::messages;
    endpoint.base_url = platform::strip_trailing_slashes(value_of(values, "ANTHROPIC_BASE_URL"));
    endpoint.model = value_of(values, "ANTHROPIC_MODEL");
    endpoint.token = value_of(values, "ANTHROPIC_AUTH_TOKEN");
    endpoint.bearer = !endpoint.token.empty();
    if (endpoint.token.empty()) {
        endpoint.token = value_of(values, "ANTHROPIC_API_KEY");
    }
    require(endpoint.base_url, "ANTHROPIC_BASE_URL", where);
    require(endpoint.token, "ANTHROPIC_AUTH_TOKEN", where);
    return endpoint;
}

AgentEndpoint openai_tool_endpoint(const std::string& tool_id, const fs::path& home) {
    const fs::path env_path = home / ".falvorn" / "tools" / tool_id / (tool_id + ".env");
    if (!platform::path_exists(env_path)) {
        throw DesktopClientError("尚未配置：没有 " + env_path.string());
    }
    const client::EnvMap env = env_file_or_empty(env_path);
    // OpenClaw's variables carry the client's own names; its provider speaks openai-completions.
    const std::string prefix = tool_id == "openclaw" ? "FALVORN_" : "OPENAI_";
    AgentEndpoint endpoint;
    endpoint.protocol = AgentProtocol::chat_completions;
    endpoint.base_url = platform::strip_trailing_slashes(value_of(env, prefix + "BASE_URL"));
    endpoint.token = value_of(env, prefix + "API_KEY");
    endpoint.model = value_of(env, prefix + "MODEL");
    require(endpoint.base_url, prefix + "BASE_URL", env_path);
    require(endpoint.token, prefix + "API_KEY", env_path);
    return endpoint;
}

platform::HttpRequest probe_request(const AgentEndpoint& endpoint) {
    platform::HttpRequest request;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    Json body;
    switch (endpoint.protocol) {
        case AgentProtocol::responses:
            request.url = endpoint.base_url + "/responses";
            request.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
            request.headers.emplace_back("Accept", "text/event-stream");
            body =
                Json{{"model", endpoint.model},
                     {"input", Json::array({Json{{"role", "user"},
                                                 {"content", Json::array({Json{{"type", "input_text"},
                                                                               {"text", PROBE_PROMPT}}})}}})},
                     {"max_output_tokens", PROBE_MAX_TOKENS},
                     {"stream", true}};
            break;
        case AgentProtocol::messages:
            request.url = endpoint.base_url + "/v1/messages";
            if (endpoint.bearer) {
                request.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
            } else {
                request.headers.emplace_back("x-api-key", endpoint.token);
            }
            request.headers.emplace_back("anthropic-version", "2023-06-01");
            body = Json{{"model", endpoint.model},
                        {"max_tokens", PROBE_MAX_TOKENS},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", PROBE_PROMPT}}})}};
            break;
        case AgentProtocol::chat_completions:
            request.url = endpoint.base_url + "/chat/completions";
            request.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
            body = Json{{"model", endpoint.model},
                        {"max_tokens", PROBE_MAX_TOKENS},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", PROBE_PROMPT}}})}};
            break;
    }
    request.body = platform::to_wire_text(body);
    return request;
}

/// The gateway's own words for a refusal: "message", "detail", "error.message" or a string "error".
std::string gateway_words(const std::string& body) {
    Json answer;
    try {
        answer = platform::parse_json(body);
    } catch (const std::exception&) {
        return "";
    }
    if (!answer.is_object()) {
        return "";
    }
    for (const char* key : {"message", "detail"}) {
        if (std::string text = platform::truthy_field_text(answer, key); !text.empty()) {
            return text;
        }
    }
    if (const auto error = answer.find("error"); error != answer.end()) {
        if (error->is_string()) {
            return error->get<std::string>();
        }
        if (error->is_object()) {
            return platform::truthy_field_text(*error, "message");
        }
    }
    return "";
}

std::string without(std::string text, const std::string& secret) {
    if (secret.empty()) {
        return text;
    }
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace

std::string AgentProbeResult::text() const {
    return ok ? "可用 · " + std::to_string(milliseconds) + " ms" : error;
}

AgentEndpoint read_agent_endpoint(const std::string& tool_id, const fs::path& home) {
    if (tool_id == "codex_desktop" || tool_id == "codex_cli") {
        return codex_endpoint(home);
    }
    if (tool_id == "claude_code") {
        return claude_endpoint(home);
    }
    if (tool_id == "hermes" || tool_id == "openclaw") {
        return openai_tool_endpoint(tool_id, home);
    }
    throw DesktopClientError("unknown agent: " + tool_id);
}

AgentProbeResult probe_agent(const std::string& tool_id, const fs::path& home,
                             const platform::HttpOptions& http_options) {
    AgentProbeResult result{.tool_id = tool_id, .ok = false, .milliseconds = 0, .error = ""};
    AgentEndpoint endpoint;
    try {
        endpoint = read_agent_endpoint(tool_id, home);
    } catch (const DesktopClientError& error) {
        result.error = error.what();
        return result;
    } catch (const std::exception& error) {
        result.error = std::string("无法读取配置：") + error.what();
        return result;
    }
    platform::HttpRequest request = probe_request(endpoint);
    request.options = http_options;
    request.follow_redirects = false;
    const auto started = std::chrono::steady_clock::now();
    platform::HttpResponse response;
    try {
        response = platform::http_fetch(request);
    } catch (const platform::HttpError& error) {
        result.error = without("无法连接网关：" + std::string(error.what()), endpoint.token);
        return result;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const long status = response.head.status;
    if (status < 200 || status >= 300) {
        std::string words = gateway_words(response.body);
        if (words.empty()) {
            words = std::string(platform::http_standard_reason(status));
        }
        result.error = without("网关拒绝了请求（HTTP " + std::to_string(status) + "）" +
                                   (words.empty() ? std::string() : "：" + words),
                               endpoint.token);
        return result;
    }
    // A streamed Responses answer is complete only with its closing event.
    if (endpoint.protocol == AgentProtocol::responses &&
        response.body.find("response.completed") == std::string::npos) {
        result.error = "网关的回答不完整：没有 response.completed";
        return result;
    }
    result.ok = true;
    result.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return result;
}

std::vector<AgentProbeResult> probe_agents(const std::vector<std::string>& tool_ids, const fs::path& home,
                                           const platform::HttpOptions& http_options) {
    std::vector<std::future<AgentProbeResult>> running;
    running.reserve(tool_ids.size());
    for (const std::string& tool_id : tool_ids) {
        running.push_back(std::async(std::launch::async, [tool_id, home, http_options] {
            return probe_agent(tool_id, home, http_options);
        }));
    }
    std::vector<AgentProbeResult> results;
    results.reserve(running.size());
    for (auto& one : running) {
        results.push_back(one.get());
    }
    return results;
}

}  // namespace falvorn::desktop_client
