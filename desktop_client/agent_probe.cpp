/*
 * Checks whether each agent is set up to reach the gateway. It rebuilds, from the agent's own
 * files and the client's env files, the request that agent would send, then sends one tiny request
 * with it and times the answer. read_agent_endpoint picks a reader for each agent. A reader throws
 * Refused, with a status and a user message, as soon as a setting is missing, points elsewhere or
 * would send a foreign credential, so nothing is sent then. agent_refusal runs only the reading;
 * probe_agent also builds the request, fetches it without redirects and classifies the answer, and
 * probe_agents runs one probe per agent at once. The expected addresses come from
 * GatewayAddresses, filled from an activation or from the client's state files.
 */
#include "desktop_client/agent_probe.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>

#include <toml++/toml.h>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/codex_config_writer.h"
#include "client/codex_launcher.h"
#include "client/managed_file_io.h"
#include "client/openclaw_settings.h"
#include "client/settings_json5.h"
#include "client/tool_profiles.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// One short turn: enough for the gateway to authenticate, route to the model and answer.
constexpr const char* PROBE_PROMPT = "ping";
// The cap on each probe answer, sent as max_output_tokens or max_tokens depending on the protocol.
constexpr int PROBE_MAX_TOKENS = 16;

/// What the agent would send, read from its files: only built once it may be sent to the gateway.
struct AgentEndpoint {
    // Chooses the request path and body shape in probe_request. Readers that do not set it get
    // chat completions.
    AgentProtocol protocol = AgentProtocol::chat_completions;
    std::string base_url;
    // May stay empty: the hermes and claude readers do not require a model, and the body then
    // carries an empty string.
    std::string model;
    /// The credentials, and the headers the user added, as the agent sends them.
    platform::HttpHeaders headers;
    // Already form-encoded; probe_request adds the "?" before it.
    std::string query;  ///< appended to the address, without "?"
};

/// Why nothing is sent; thrown while the agent's files are read.
class Refused : public std::runtime_error {
public:
    // The status travels with the message so that agent_refusal and probe_agent can report it
    // unchanged. Any other exception thrown while reading becomes not_configured there.
    Refused(AgentProbeStatus status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    AgentProbeStatus status() const noexcept { return status_; }

private:
    AgentProbeStatus status_;
};

// [[noreturn]] lets the readers call it where a value would otherwise have to be returned, as in
// the catch blocks below.
[[noreturn]] void not_configured(const std::string& message) {
    throw Refused(AgentProbeStatus::not_configured, message);
}

// For the client's own env file, a missing file means no values. A file the reader rejects stops
// the probe, with the file's path and the reader's reason.
client::EnvMap env_file_or_empty(const fs::path& path) {
    if (!platform::path_exists(path)) {
        return {};
    }
    try {
        return client::read_env_file(path);
    } catch (const client::CodexLaunchError& error) {
        not_configured(path.string() + "：" + error.what());
    }
}

// An agent's own .env is the user's file, written for the agent's reader, not ours: a line our reader
// does not take (a value with spaces, say) is skipped, the rest still count.
client::EnvMap agent_env_file_or_empty(const fs::path& path) {
    if (!platform::path_exists(path)) {
        return {};
    }
    const std::string text = client::read_utf8_file(path);
    try {
        // The whole text is tried first. Only if it is rejected is each line parsed alone: a
        // rejected line is dropped, and a key repeated on a later line takes that line's value.
        return client::parse_env_text(text);
    } catch (const client::CodexLaunchError&) {
    }
    client::EnvMap values;
    for (const std::string& line : platform::split_lines(text)) {
        try {
            for (auto& [key, value] : client::parse_env_text(line)) {
                values[key] = std::move(value);
            }
        } catch (const client::CodexLaunchError&) {
        }
    }
    return values;
}

// An absent key and an empty value both give "", and every caller treats the two alike.
std::string value_of(const client::EnvMap& env, const std::string& key) {
    const auto found = env.find(key);
    return found == env.end() ? "" : found->second;
}

// where names the file in the message, so the user sees which file lacks the setting.
void require(const std::string& value, const std::string& what, const fs::path& where) {
    if (value.empty()) {
        not_configured("尚未配置：" + where.string() + " 中没有 " + what);
    }
}

/// An address as it may be shown: without a user, a password, a query or a fragment, which can hold keys.
std::string shown_address(const std::string& address) {
    // A parsed address is rebuilt from scheme, host, port and path, with trailing slashes
    // stripped. The user, password, query and fragment are left out of it.
    const std::optional<platform::UrlParts> parts = platform::parse_url(address);
    if (!parts) {
        return "“" + address + "”";
    }
    return parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port) +
           platform::strip_trailing_slashes(parts->path);
}

/// Refuses when the agent's `address` (its setting `what` in `where`) is not the gateway's `expected`.
void require_gateway(const std::string& address, const std::string& expected, const std::string& what,
                     const fs::path& where) {
    // same_address is false when either side is empty. So an agent with no expected address is
    // always refused, and the message says the gateway gave it none.
    if (same_address(address, expected)) {
        return;
    }
    throw Refused(
        AgentProbeStatus::not_the_gateway,
        "未指向网关：" + where.string() + " 中的 " + what + " 是 " + shown_address(address) +
            (expected.empty() ? "，网关没有给这个智能体地址" : "，网关的地址是 " + shown_address(expected)));
}

// A missing file and a TOML parse error both count as not configured, not as a failure of the
// probe.
toml::table codex_config(const fs::path& config_path) {
    if (!platform::path_exists(config_path)) {
        not_configured("尚未配置：没有 " + config_path.string());
    }
    try {
        return toml::parse(client::read_utf8_file(config_path));
    } catch (const toml::parse_error& error) {
        not_configured(config_path.string() + " 无法解析：" + std::string(error.description()));
    }
}

AgentEndpoint codex_endpoint(const client::AgentFiles& files, const std::string& expected) {
    const fs::path config_path = files.codex_config();
    const toml::table config = codex_config(config_path);
    AgentEndpoint endpoint;
    // Always the responses protocol for this agent, whatever its provider table holds.
    endpoint.protocol = AgentProtocol::responses;
    endpoint.model = config["model"].value_or(std::string());
    std::string provider = config["model_provider"].value_or(std::string());
    // A profile the file selects overrides the provider and the model.
    if (const auto profile = config["profile"].value<std::string>()) {
        // A named profile that is missing, or that lacks a key, leaves the top-level value in
        // place, because value_or falls back to it.
        const auto selected = config["profiles"][*profile];
        provider = selected["model_provider"].value_or(provider);
        endpoint.model = selected["model"].value_or(endpoint.model);
    }
    require(provider, "model_provider", config_path);
    // Only the client's provider id is accepted. Any other provider is reported as pointing
    // elsewhere before its table is read.
    if (provider != client::PROVIDER_ID) {
        throw Refused(AgentProbeStatus::not_the_gateway,
                      "未指向网关：" + config_path.string() + " 中的 model_provider 是 " + provider +
                          "，不是客户端的 " + std::string(client::PROVIDER_ID));
    }
    const std::string table_name = "model_providers." + provider;
    const auto provider_table = config["model_providers"][provider];
    const std::string base_url = provider_table["base_url"].value_or(std::string());
    require(base_url, table_name + ".base_url", config_path);
    // The address is checked before the token is looked up. So a wrong address is reported even
    // when the token is also missing.
    require_gateway(base_url, expected, table_name + ".base_url", config_path);
    endpoint.base_url = platform::strip_trailing_slashes(base_url);
    const std::string env_key = provider_table["env_key"].value_or(std::string());
    require(env_key, table_name + ".env_key", config_path);

    // Codex's own .env first: it is what Codex reads when started anywhere; then the client's env file,
    // which the client's terminal applies.
    const fs::path own_env_path = files.codex_agent_env();
    const fs::path client_env_path = client::paths::codex_env_path(files.home);
    const client::EnvMap own_env = agent_env_file_or_empty(own_env_path);
    const client::EnvMap client_env = env_file_or_empty(client_env_path);
    // An empty value in the agent's own .env counts as unset and falls through to the client's env
    // file. Example: own "K=" and client "K=t" give "t".
    const auto variable = [&](const std::string& name) {
        std::string value = value_of(own_env, name);
        return value.empty() ? value_of(client_env, name) : value;
    };
    const std::string token = variable(env_key);
    if (token.empty()) {
        not_configured("尚未配置：" + own_env_path.string() + " 和 " + client_env_path.string() +
                       " 中都没有 " + env_key);
    }
    // The token header comes first; the provider table's headers follow it.
    endpoint.headers.emplace_back("Authorization", "Bearer " + token);
    // Codex adds what the provider's table asks for to every request to it.
    if (const toml::table* headers = provider_table["http_headers"].as_table()) {
        for (const auto& [name, value] : *headers) {
            if (const auto text = value.value<std::string>()) {
                endpoint.headers.emplace_back(std::string(name.str()), *text);
            }
        }
    }
    if (const toml::table* headers = provider_table["env_http_headers"].as_table()) {
        for (const auto& [name, value] : *headers) {
            // Here each value names a variable. The header is added only when that variable is
            // non-empty in either env file: X-Org = "ORG_ID" with ORG_ID=7 adds "X-Org: 7".
            if (const auto text = value.value<std::string>(); text && !variable(*text).empty()) {
                endpoint.headers.emplace_back(std::string(name.str()), variable(*text));
            }
        }
    }
    if (const toml::table* params = provider_table["query_params"].as_table()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [name, value] : *params) {
            if (const auto text = value.value<std::string>()) {
                pairs.emplace_back(std::string(name.str()), *text);
            }
        }
        // The string-valued parameters, form-encoded together; probe_request appends them after
        // "?".
        endpoint.query = platform::form_encode(pairs);
    }
    return endpoint;
}

/// "Name: value" lines, as Claude Code reads ANTHROPIC_CUSTOM_HEADERS.
void add_custom_headers(platform::HttpHeaders& headers, const std::string& lines) {
    // Only the first colon splits, so "X-Team: a:b" gives ("X-Team", "a:b"). Lines with no colon
    // or with an empty name are skipped.
    for (const std::string& line : platform::split_lines(lines)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && !platform::trim(line.substr(0, colon)).empty()) {
            headers.emplace_back(platform::trim(line.substr(0, colon)),
                                 platform::trim(line.substr(colon + 1)));
        }
    }
}

// A missing settings.json is not an error: the values then come only from the tool env file.
// Invalid JSON stops the probe as not configured, and env values that are not strings are ignored.
AgentEndpoint claude_endpoint(const client::AgentFiles& files, const std::string& expected) {
    const fs::path settings_path = files.claude_settings();
    const fs::path tool_env_path = client::paths::tool_env_path(files.home, "claude_code");
    client::EnvMap settings_env;
    std::string key_helper;
    if (platform::path_exists(settings_path)) {
        Json settings;
        try {
            settings = platform::parse_json(client::read_utf8_file(settings_path));
        } catch (const std::exception&) {
            not_configured(settings_path.string() + " 不是有效的 JSON");
        }
        if (settings.is_object() && settings.contains("env") && settings["env"].is_object()) {
            for (const auto& [key, value] : settings["env"].items()) {
                if (value.is_string()) {
                    settings_env[key] = value.get<std::string>();
                }
            }
        }
        if (settings.is_object() && settings.contains("apiKeyHelper") &&
            settings["apiKeyHelper"].is_string()) {
            key_helper = settings["apiKeyHelper"].get<std::string>();
        }
    }
    // The environment the client's terminal gives Claude Code fills what settings.json leaves open.
    const client::EnvMap tool_env = env_file_or_empty(tool_env_path);
    client::EnvMap values = settings_env;
    for (const auto& [key, value] : tool_env) {
        // try_emplace keeps settings.json's value for any key it sets, even an empty one, so the
        // tool env file cannot fill such a key.
        values.try_emplace(key, value);
    }
    // The file blamed when the address is wrong: settings.json if it sets the address, else the
    // tool env file.
    const fs::path base_url_source =
        settings_env.contains("ANTHROPIC_BASE_URL") ? settings_path : tool_env_path;
    const std::string base_url = value_of(values, "ANTHROPIC_BASE_URL");
    require(base_url, "ANTHROPIC_BASE_URL",
            platform::path_exists(settings_path) ? settings_path : tool_env_path);
    require_gateway(base_url, expected, "ANTHROPIC_BASE_URL", base_url_source);

    AgentEndpoint endpoint;
    endpoint.protocol = AgentProtocol::messages;
    endpoint.base_url = platform::strip_trailing_slashes(base_url);
    endpoint.model = value_of(values, "ANTHROPIC_MODEL");
    const std::string bearer = value_of(values, "ANTHROPIC_AUTH_TOKEN");
    // x-api-key: a key in the environment wins; else what the key helper prints.
    std::string api_key = value_of(values, "ANTHROPIC_API_KEY");
    std::string api_key_source = "ANTHROPIC_API_KEY";
    // The key helper is consulted only when ANTHROPIC_API_KEY is unset. It must be the exact
    // command the client writes for tool_env_path; any other command is refused as a foreign
    // credential.
    if (api_key.empty() && !key_helper.empty()) {
        if (key_helper != client::claude_key_helper(tool_env_path)) {
            throw Refused(
                AgentProbeStatus::foreign_credential,
                settings_path.string() +
                    " 中的 apiKeyHelper 不是客户端写入的：Claude Code 会把它给出的密钥一并发往网关");
        }
        // The client's helper prints the token of the client's env file.
        api_key = value_of(tool_env, "ANTHROPIC_AUTH_TOKEN");
        api_key_source = "apiKeyHelper";
        require(api_key, "ANTHROPIC_AUTH_TOKEN", tool_env_path);
    }
    // At least one credential is needed, either a bearer token or an x-api-key.
    if (bearer.empty() && api_key.empty()) {
        not_configured("尚未配置：" +
                       (platform::path_exists(settings_path) ? settings_path : tool_env_path).string() +
                       " 中没有 ANTHROPIC_AUTH_TOKEN");
    }
    // Equal values are both sent, one in each header. Different values are refused before anything
    // is sent.
    if (!bearer.empty() && !api_key.empty() && bearer != api_key) {
        throw Refused(AgentProbeStatus::foreign_credential,
                      "Claude Code 会同时发送两个不同的凭据（ANTHROPIC_AUTH_TOKEN 和 " + api_key_source +
                          "），其中一个不是网关的：" + settings_path.string());
    }
    if (!bearer.empty()) {
        endpoint.headers.emplace_back("Authorization", "Bearer " + bearer);
    }
    if (!api_key.empty()) {
        endpoint.headers.emplace_back("x-api-key", api_key);
    }
    // Custom headers go last, after the credentials.
    add_custom_headers(endpoint.headers, value_of(values, "ANTHROPIC_CUSTOM_HEADERS"));
    return endpoint;
}

/// Reads openclaw.json (JSON5) by offsets: the members on the way to a value.
class OpenClawConfig {
public:
    // The document is checked once, here. Construction either refuses or leaves top_ at a
    // top-level '{', so later lookups never need to check it again.
    OpenClawConfig(std::string text, fs::path path) : text_(std::move(text)), path_(std::move(path)) {
        try {
            const std::size_t top = client::settings_json5::check_document(text_);
            if (text_[top] == '{') {
                top_ = top;
            }
        } catch (const client::settings_json5::SyntaxError& error) {
            not_configured(path_.string() + " 不是有效的 JSON5：" + error.what());
        }
        if (!top_) {
            not_configured(path_.string() + " 不是一个对象");
        }
    }

    /// Offset of the value at the dotted `names`; none when a step is absent or not an object.
    std::optional<std::size_t> value(const std::vector<std::string>& names) const {
        // Empty names give the top object's offset. Each step must land on '{', and find returns
        // members.size() for an absent name. Example: {"a": {"b": 1}} with ["a","b"] gives the
        // offset of 1, while ["a","b","c"] gives none because 1 is not an object.
        std::size_t at = *top_;
        for (const std::string& name : names) {
            if (text_[at] != '{') {
                return std::nullopt;
            }
            const client::settings_json5::Object object = client::settings_json5::scan_object(text_, at);
            const std::size_t index = object.find(name);
            if (index == object.members.size()) {
                return std::nullopt;
            }
            at = object.members[index].value_start;
        }
        return at;
    }

    /// The string at `names`; "" when absent or not a string.
    std::string string(const std::vector<std::string>& names) const {
        const std::optional<std::size_t> at = value(names);
        // string_at gives nothing for a value that is not a string. So a model written as an
        // object reads as "" here and is then looked up under "primary".
        return at ? client::settings_json5::string_at(text_, *at).value_or("") : "";
    }

    /// The string members of the object at `names`.
    std::vector<std::pair<std::string, std::string>> strings(const std::vector<std::string>& names) const {
        std::vector<std::pair<std::string, std::string>> found;
        const std::optional<std::size_t> at = value(names);
        if (!at || text_[*at] != '{') {
            return found;
        }
        // Members whose value is not a string are skipped, so a header given as a number is not
        // sent.
        for (const auto& member : client::settings_json5::scan_object(text_, *at).members) {
            if (auto text = client::settings_json5::string_at(text_, member.value_start)) {
                found.emplace_back(member.key, std::move(*text));
            }
        }
        return found;
    }

private:
    std::string text_;
    fs::path path_;
    // Set only when the top value is an object. The constructor refuses otherwise, so it always
    // holds a value once construction returns.
    std::optional<std::size_t> top_;
};

// Upper-case ASCII letters, digits and underscores, not starting with a digit. "API_KEY"
// qualifies; "apiKey" and "1X" do not.
bool is_variable_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

/// OpenClaw's "${VAR}" references in a string ("$${VAR}" stays literal); a missing variable makes OpenClaw
/// refuse to start, so the probe refuses too.
std::string expand_openclaw(const std::string& text,
                            const std::function<std::string(const std::string&)>& variable,
                            const std::string& where) {
    // Traces with K=v: "a${K}b" gives "avb", and "$${K}" gives "${K}". "${k}" and an unclosed
    // "${K" are copied as they are. An unset or empty K stops the probe, naming the files in
    // `where`.
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // close is found only at "${"; at "$${" it stays npos. So when the name after "$$" is not
        // valid, one "$" is copied and the "${" after it is tried on the next step.
        const std::size_t close = text.compare(at, 2, "${") == 0 ? text.find('}', at + 2) : std::string::npos;
        if (text.compare(at, 3, "$${") == 0) {
            const std::size_t end = text.find('}', at + 3);
            if (end != std::string::npos && is_variable_name(text.substr(at + 3, end - at - 3))) {
                out += text.substr(at + 1, end - at);
                at = end + 1;
                continue;
            }
        }
        if (close != std::string::npos && is_variable_name(text.substr(at + 2, close - at - 2))) {
            const std::string name = text.substr(at + 2, close - at - 2);
            const std::string value = variable(name);
            if (value.empty()) {
                not_configured("尚未配置：" + where + " 中都没有 " + name);
            }
            out += value;
            at = close + 1;
            continue;
        }
        out += text[at++];
    }
    return out;
}

AgentEndpoint openclaw_endpoint(const client::AgentFiles& files, const std::string& expected) {
    const fs::path config_path = files.openclaw_config;
    if (!platform::path_exists(config_path)) {
        not_configured("尚未配置：没有 " + config_path.string());
    }
    const OpenClawConfig config(client::read_utf8_file(config_path), config_path);
    const std::string provider_id(client::OPENCLAW_PROVIDER_ID);
    const std::vector<std::string> provider_names = {"models", "providers", provider_id};
    // Whether the provider object exists decides which refusal is given when the default model is
    // missing.
    const bool has_provider = config.value(provider_names).has_value();
    // The default model is "provider/model", or an object whose primary is.
    std::string primary = config.string({"agents", "defaults", "model"});
    if (primary.empty()) {
        primary = config.string({"agents", "defaults", "model", "primary"});
    }
    // With no default model and no provider, the agent is not configured at all. With the provider
    // but no model, the agent would use its built-in default model, so it counts as pointing
    // elsewhere.
    if (primary.empty()) {
        if (!has_provider) {
            not_configured("尚未配置：" + config_path.string() + " 中没有 models.providers." + provider_id);
        }
        throw Refused(AgentProbeStatus::not_the_gateway,
                      "未指向网关：" + config_path.string() +
                          " 中没有 agents.defaults.model，OpenClaw 会用它自带的默认模型");
    }
    const std::size_t slash = primary.find('/');
    // The part before the first slash must be the client's provider id. The rest, slashes
    // included, becomes the model: "<id>/a/b" gives "a/b".
    if (slash == std::string::npos || primary.substr(0, slash) != provider_id) {
        throw Refused(AgentProbeStatus::not_the_gateway, "未指向网关：" + config_path.string() +
                                                             " 中的 agents.defaults.model 是 " + primary +
                                                             "，不是客户端的 " + provider_id);
    }
    if (!has_provider) {
        not_configured("尚未配置：" + config_path.string() + " 中没有 models.providers." + provider_id);
    }

    // OpenClaw loads its own .env; the client's terminal also applies the tool env file.
    const fs::path own_env_path = files.openclaw_state / ".env";
    const fs::path tool_env_path = client::paths::tool_env_path(files.home, "openclaw");
    const client::EnvMap own_env = agent_env_file_or_empty(own_env_path);
    const client::EnvMap tool_env = env_file_or_empty(tool_env_path);
    const auto variable = [&](const std::string& name) {
        std::string value = value_of(own_env, name);
        return value.empty() ? value_of(tool_env, name) : value;
    };
    // Named in the message when a "${VAR}" reference cannot be filled.
    const std::string sources = own_env_path.string() + " 和 " + tool_env_path.string();
    const std::string table_name = "models.providers." + provider_id;

    AgentEndpoint endpoint;
    endpoint.model = primary.substr(slash + 1);
    const std::string base_url =
        expand_openclaw(config.string({"models", "providers", provider_id, "baseUrl"}), variable, sources);
    require(base_url, table_name + ".baseUrl", config_path);
    require_gateway(base_url, expected, table_name + ".baseUrl", config_path);
    endpoint.base_url = platform::strip_trailing_slashes(base_url);
    const std::string api = config.string({"models", "providers", provider_id, "api"});
    // Only two api values map to a protocol. Anything else, an absent api included, is not
    // configured.
    if (api == client::OPENCLAW_PROVIDER_API) {
        endpoint.protocol = AgentProtocol::chat_completions;
    } else if (api == "openai-responses") {
        endpoint.protocol = AgentProtocol::responses;
    } else {
        not_configured(config_path.string() + " 中 " + table_name + ".api 是 “" + api + "”，客户端只写入 " +
                       std::string(client::OPENCLAW_PROVIDER_API));
    }
    const std::string api_key =
        expand_openclaw(config.string({"models", "providers", provider_id, "apiKey"}), variable, sources);
    require(api_key, table_name + ".apiKey", config_path);
    // The expanded apiKey is sent only as a bearer token.
    endpoint.headers.emplace_back("Authorization", "Bearer " + api_key);
    for (const auto& [name, value] : config.strings({"models", "providers", provider_id, "headers"})) {
        // Header values are expanded too, so a header naming an unset variable stops the probe.
        endpoint.headers.emplace_back(name, expand_openclaw(value, variable, sources));
    }
    return endpoint;
}

// Only the client's tool env file is read, and a missing file is reported by name before anything
// else.
AgentEndpoint hermes_endpoint(const client::AgentFiles& files, const std::string& expected) {
    const fs::path env_path = client::paths::tool_env_path(files.home, "hermes");
    if (!platform::path_exists(env_path)) {
        not_configured("尚未配置：没有 " + env_path.string());
    }
    const client::EnvMap env = env_file_or_empty(env_path);
    AgentEndpoint endpoint;
    endpoint.protocol = AgentProtocol::chat_completions;
    const std::string base_url = value_of(env, "OPENAI_BASE_URL");
    const std::string token = value_of(env, "OPENAI_API_KEY");
    endpoint.model = value_of(env, "OPENAI_MODEL");
    require(base_url, "OPENAI_BASE_URL", env_path);
    require_gateway(base_url, expected, "OPENAI_BASE_URL", env_path);
    require(token, "OPENAI_API_KEY", env_path);
    endpoint.base_url = platform::strip_trailing_slashes(base_url);
    endpoint.headers.emplace_back("Authorization", "Bearer " + token);
    return endpoint;
}

// An unknown tool id is not configured. Agents with the codex setup are read from the codex files
// whatever their settings file says; of the rest, those with no settings file go to
// hermes_endpoint.
AgentEndpoint read_agent_endpoint(const std::string& tool_id, const std::optional<fs::path>& home,
                                  const GatewayAddresses& gateway) {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    if (agent == nullptr) {
        not_configured("unknown agent: " + tool_id);
    }
    const client::AgentFiles files = client::agent_files_at(home);
    // Empty when the gateway gave no address for this tool; require_gateway then refuses.
    const std::string expected = gateway.of(tool_id);
    if (agent->setup == client::AgentSetup::codex) {
        return codex_endpoint(files, expected);
    }
    switch (agent->settings_file) {
        case client::AgentSettingsFile::claude_settings:
            return claude_endpoint(files, expected);
        case client::AgentSettingsFile::openclaw_config:
            return openclaw_endpoint(files, expected);
        case client::AgentSettingsFile::none:
            break;
    }
    return hermes_endpoint(files, expected);
}

platform::HttpRequest probe_request(const AgentEndpoint& endpoint) {
    platform::HttpRequest request;
    request.method = "POST";
    // Header order: Content-Type first, then the agent's headers in their order, then the
    // protocol's own headers.
    request.headers = {{"Content-Type", "application/json"}};
    request.headers.insert(request.headers.end(), endpoint.headers.begin(), endpoint.headers.end());
    Json body;
    switch (endpoint.protocol) {
        case AgentProtocol::responses:
            request.url = endpoint.base_url + "/responses";
            // The responses body asks for a stream, so probe_agent checks the answer text for its
            // closing event.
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
            request.headers.emplace_back("anthropic-version", "2023-06-01");
            body = Json{{"model", endpoint.model},
                        {"max_tokens", PROBE_MAX_TOKENS},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", PROBE_PROMPT}}})}};
            break;
        case AgentProtocol::chat_completions:
            request.url = endpoint.base_url + "/chat/completions";
            body = Json{{"model", endpoint.model},
                        {"max_tokens", PROBE_MAX_TOKENS},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", PROBE_PROMPT}}})}};
            break;
    }
    // Example: base "…/v1" with query "a=1" on the responses protocol gives "…/v1/responses?a=1".
    if (!endpoint.query.empty()) {
        request.url += "?" + endpoint.query;
    }
    request.body = platform::to_wire_text(body);
    return request;
}

/// The gateway's own words for a refusal: "message", "detail", "error.message" or a string "error".
std::string gateway_words(const std::string& body) {
    // A body that is not a JSON object gives "", and probe_agent then uses the standard reason
    // phrase instead.
    Json answer;
    try {
        answer = platform::parse_json(body);
    } catch (const std::exception&) {
        return "";
    }
    if (!answer.is_object()) {
        return "";
    }
    // Order: "message", then "detail" (each only when truthy_field_text gives text), then "error"
    // as a string, then "error.message".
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

/// `text` with every header value the probe sent replaced by "***".
std::string without_secrets(std::string text, const platform::HttpHeaders& headers) {
    // Every header the agent sends is masked, not only credentials. Content-Type and the protocol
    // headers are not in this list.
    for (const auto& [name, value] : headers) {
        // "Bearer <token>": the token alone may be quoted back too.
        const std::string secret = value.starts_with("Bearer ") ? value.substr(7) : value;
        // Values shorter than four characters are not masked.
        if (secret.size() < 4) {
            continue;
        }
        // The search resumes where "***" was just written, so each occurrence is masked. For
        // example, token "abcd1234" in "bad token abcd1234" gives "bad token ***".
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

/// Where an activation names each agent's address: the profile whose env carries it, and the key.
struct AddressSource {
    std::string_view tool_id;
    std::string_view profile;
    std::string_view key;
};
// Both codex entries read the same key of the codex profile. claude_code, hermes and openclaw each
// read their own profile.
constexpr AddressSource ADDRESS_SOURCES[] = {
    {client::CODEX_DESKTOP_ID, "codex", "TAVRIN_CODEX_BASE_URL"},
    {"codex_cli", "codex", "TAVRIN_CODEX_BASE_URL"},
    {"claude_code", "claude_code", "ANTHROPIC_BASE_URL"},
    {"hermes", "hermes", "OPENAI_BASE_URL"},
    {"openclaw", "openclaw", "FALVORN_BASE_URL"},
};

std::string default_port(const std::string& scheme) {
    // Used only to fill in a missing port, so that an address with and without its scheme's
    // default port compare equal.
    return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// A missing, unreadable or invalid file gives null, and callers then record no address.
Json json_file_or_null(const fs::path& path) {
    try {
        return platform::path_exists(path) ? platform::parse_json(client::read_utf8_file(path)) : Json();
    } catch (const std::exception&) {
        return Json();
    }
}

}  // namespace

// An absent tool gives "", which same_address never matches.
std::string GatewayAddresses::of(std::string_view tool_id) const {
    const auto found = by_tool.find(tool_id);
    return found == by_tool.end() ? std::string() : found->second;
}

GatewayAddresses gateway_addresses(const client::ActivationRecord& payload) {
    GatewayAddresses addresses;
    client::ToolProfileMap profiles;
    try {
        // If the activation yields no profiles, every tool is left without an address.
        profiles = client::profiles_from_activation(payload);
    } catch (const std::exception&) {
        return addresses;  // no token, so no agent was configured for this gateway
    }
    for (const AddressSource& source : ADDRESS_SOURCES) {
        const client::ToolProfile* profile = profiles.find(source.profile);
        const std::string address = profile == nullptr ? "" : value_of(profile->env, std::string(source.key));
        // A tool whose profile lacks the key gets no entry, rather than an empty one.
        if (!address.empty()) {
            addresses.by_tool.emplace(source.tool_id, address);
        }
    }
    return addresses;
}

// Same table as gateway_addresses, but read from the state files the client wrote. Codex tools
// take codex_base_url from the codex state; the others take their key from env_preview in their
// own tool state file. Missing or non-object state gives no entry.
GatewayAddresses gateway_addresses_from_client_state(const fs::path& home) {
    GatewayAddresses addresses;
    const Json codex_state = json_file_or_null(client::paths::codex_state_path(home));
    for (const AddressSource& source : ADDRESS_SOURCES) {
        std::string address;
        if (source.profile == "codex") {
            address =
                codex_state.is_object() ? platform::truthy_field_text(codex_state, "codex_base_url") : "";
        } else {
            const Json state = json_file_or_null(client::paths::tool_state_path(home, source.profile));
            const auto preview = state.is_object() ? state.find("env_preview") : state.end();
            if (state.is_object() && preview != state.end() && preview->is_object()) {
                address = platform::truthy_field_text(*preview, source.key);
            }
        }
        if (!address.empty()) {
            addresses.by_tool.emplace(source.tool_id, address);
        }
    }
    return addresses;
}

// Examples: an https address without a port equals the same address with port 443; hosts that
// differ only in letter case match; "/v1/" equals "/v1". User, password and query must match
// exactly.
bool same_address(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    const std::optional<platform::UrlParts> left = platform::parse_url(a);
    const std::optional<platform::UrlParts> right = platform::parse_url(b);
    if (!left || !right) {
        // When either side does not parse, the two strings are compared whole, less their trailing
        // slashes.
        return platform::strip_trailing_slashes(a) == platform::strip_trailing_slashes(b);
    }
    const auto port = [](const platform::UrlParts& parts) {
        return parts.port.empty() ? default_port(parts.scheme) : parts.port;
    };
    return left->scheme == right->scheme &&
           platform::to_lower_ascii(left->host) == platform::to_lower_ascii(right->host) &&
           port(*left) == port(*right) && left->user == right->user && left->password == right->password &&
           platform::strip_trailing_slashes(left->path) == platform::strip_trailing_slashes(right->path) &&
           left->query == right->query;
}

// A reached result reads as the elapsed milliseconds; any other shows its error message.
std::string AgentProbeResult::text() const {
    return ok() ? "可用 · " + std::to_string(milliseconds) + " ms" : error;
}

// Runs only the reading and sends nothing. Nothing back means probe_agent would send. A Refused
// keeps its status; any other exception becomes not configured, with its reason.
std::optional<AgentProbeResult> agent_refusal(const std::string& tool_id, const std::optional<fs::path>& home,
                                              const GatewayAddresses& gateway) {
    try {
        read_agent_endpoint(tool_id, home, gateway);
        return std::nullopt;
    } catch (const Refused& refused) {
        return AgentProbeResult{
            .tool_id = tool_id, .status = refused.status(), .milliseconds = 0, .error = refused.what()};
    } catch (const std::exception& error) {
        return AgentProbeResult{.tool_id = tool_id,
                                .status = AgentProbeStatus::not_configured,
                                .milliseconds = 0,
                                .error = std::string("无法读取配置：") + error.what()};
    }
}

AgentProbeResult probe_agent(const std::string& tool_id, const std::optional<fs::path>& home,
                             const GatewayAddresses& gateway, const platform::HttpOptions& http_options) {
    // Starts as failed. Connection errors, non-2xx answers and incomplete streams keep that status
    // and only set the error.
    AgentProbeResult result{
        .tool_id = tool_id, .status = AgentProbeStatus::failed, .milliseconds = 0, .error = ""};
    AgentEndpoint endpoint;
    try {
        endpoint = read_agent_endpoint(tool_id, home, gateway);
    } catch (const Refused& refused) {
        result.status = refused.status();
        result.error = refused.what();
        return result;
    } catch (const std::exception& error) {
        result.status = AgentProbeStatus::not_configured;
        result.error = std::string("无法读取配置：") + error.what();
        return result;
    }
    platform::HttpRequest request = probe_request(endpoint);
    request.options = http_options;
    // Redirects are not followed, so a 3xx answer is reported as refused, with its status code.
    request.follow_redirects = false;
    // The clock starts after the request is built, so only the fetch is timed.
    const auto started = std::chrono::steady_clock::now();
    platform::HttpResponse response;
    try {
        response = platform::http_fetch(request);
    } catch (const platform::HttpError& error) {
        result.error = without_secrets("无法连接网关：" + std::string(error.what()), endpoint.headers);
        return result;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const long status = response.head.status;
    if (status < 200 || status >= 300) {
        std::string words = gateway_words(response.body);
        if (words.empty()) {
            words = std::string(platform::http_standard_reason(status));
        }
        // The gateway's words pass through without_secrets, as the connection error does.
        result.error = without_secrets("网关拒绝了请求（HTTP " + std::to_string(status) + "）" +
                                           (words.empty() ? std::string() : "：" + words),
                                       endpoint.headers);
        return result;
    }
    // A streamed Responses answer is complete only with its closing event.
    if (endpoint.protocol == AgentProtocol::responses &&
        response.body.find("response.completed") == std::string::npos) {
        result.error = "网关的回答不完整：没有 response.completed";
        return result;
    }
    result.status = AgentProbeStatus::reached;
    // Truncated to whole milliseconds.
    result.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return result;
}

// Every probe is started before the first get, so all run at once and the wait is about that of
// the slowest. Results come back in tool_ids order, and get rethrows any exception a task let out.
std::vector<AgentProbeResult> probe_agents(const std::vector<std::string>& tool_ids,
                                           const std::optional<fs::path>& home,
                                           const GatewayAddresses& gateway,
                                           const platform::HttpOptions& http_options) {
    std::vector<std::future<AgentProbeResult>> running;
    running.reserve(tool_ids.size());
    for (const std::string& tool_id : tool_ids) {
        // Captured by value, so each thread owns copies that outlive this loop's iterations.
        running.push_back(std::async(std::launch::async, [tool_id, home, gateway, http_options] {
            return probe_agent(tool_id, home, gateway, http_options);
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
