/*
 * Derives each agent's gateway profile from an activation record and turns it into the forms that
 * leave the process: a redacted JSON map and a shell-sourceable env bundle.
 * profiles_from_activation reads the api-key and model groups through writers_group and picks each
 * value by a fallback order. It builds four ToolProfile entries in the fixed order codex,
 * claude_code, hermes, openclaw, and ToolProfileMap then looks them up by scanning that list.
 * load_activation_payload comes before all this: it reads and parses a saved response, and its
 * error messages carry only the path and a byte offset, never file content.
 */
#include "client/tool_profiles.h"

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/agent_table.h"
#include "client/escaping.h"
#include "client/managed_file_io.h"
#include "client/redaction.h"
#include "platform/json_text.h"

namespace falvorn::client {

namespace {

using platform::Json;

// Starting from Json::array() makes an empty vector serialize as [] instead of null.
Json string_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) {
        list.push_back(item);
    }
    return list;
}

// Json::object() likewise makes an empty map serialize as {} instead of null.
Json env_object(const EnvMap& env) {
    Json object = Json::object();
    for (const auto& [key, value] : env) {
        object[key] = value;
    }
    return object;
}

// "field A, or else field B": the first text that is not empty.
std::string first_present(std::initializer_list<std::string> candidates) {
    // The list order is the priority. For example, {"", "abc"} gives "abc", and an all-empty list
    // gives an empty string, which callers treat as absent.
    for (const auto& candidate : candidates) {
        if (!candidate.empty()) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

// env goes through redact_env first, so secrets in the map form are cut short; the full values
// stay only in the struct.
Json ToolProfile::to_dict() const {
    Json dict = Json::object();
    dict["tool_id"] = tool_id;
    dict["display_name"] = display_name;
    dict["command_candidates"] = string_list(command_candidates);
    dict["env"] = env_object(redact_env(env));
    dict["model"] = model;
    dict["notes"] = string_list(notes);
    return dict;
}

// The first profile with a matching id wins if ids repeat; a miss returns nullptr rather than
// throwing.
const ToolProfile* ToolProfileMap::find(std::string_view tool_id) const {
    for (const auto& profile : profiles_) {
        if (profile.tool_id == tool_id) {
            return &profile;
        }
    }
    return nullptr;
}

const ToolProfile& ToolProfileMap::at(std::string_view tool_id) const {
    if (const ToolProfile* profile = find(tool_id)) {
        return *profile;
    }
    throw ToolProfileError("unknown tool: " + std::string(tool_id));
}

// Each profile is keyed by its id, so a repeated id overwrites the earlier entry.
Json ToolProfileMap::to_dict() const {
    Json dict = Json::object();
    for (const auto& profile : profiles_) {
        dict[profile.tool_id] = profile.to_dict();
    }
    return dict;
}

// Token fallback example: with no tavrin key and an openai key "k", token is "k", and with no
// anthropic key anthropic_token is "k" too.
ToolProfileMap profiles_from_activation(const ActivationRecord& payload) {
    const PayloadApiKeys& keys = payload.writers_group(payload.api_keys());
    const PayloadModels& models = payload.writers_group(payload.models());

    const std::string token =
        first_present({keys.tavrin_api_key.present_text(), keys.openai_api_key.present_text()});
    const std::string openai_base_url = keys.openai_base_url.present_text();
    // Kept as given: a trailing "/" stays.
    const std::string codex_base_url = keys.tavrin_codex_base_url.present_text();
    const std::string anthropic_token = first_present({keys.anthropic_api_key.present_text(), token});
    const std::string anthropic_base_url = keys.anthropic_base_url.present_text();
    // Only the token is mandatory. Missing base URLs or models stay empty, and render_env_bundle
    // then leaves those variables out.
    if (token.empty()) {
        throw ToolProfileError("activation payload missing api token");
    }

    // The Claude model does not fall back to the default. With models {codex: "m1"}, default,
    // codex, hermes and openclaw all get "m1" but claude_model is "".
    const std::string default_model =
        first_present({models.default_text.present_text(), models.codex.present_text()});
    const std::string claude_model =
        first_present({models.claude.present_text(), models.claude_code.present_text()});
    const std::string codex_model = first_present({models.codex.present_text(), default_model});
    const std::string hermes_model = first_present({models.hermes.present_text(), default_model});
    const std::string openclaw_model = first_present({models.openclaw.present_text(), default_model});

    // Shared env shape for the OpenAI-compatible profiles; only the model differs per tool.
    const auto openai_compatible = [&](const std::string& profile_model) {
        return EnvMap{
            {"OPENAI_API_KEY", token},
            {"OPENAI_BASE_URL", openai_base_url},
            {"OPENAI_MODEL", profile_model},
        };
    };

    // The command-line agents' names and commands are the agent table's.
    const auto agent_name = [](std::string_view tool_id) {
        return std::string(find_agent(tool_id)->display_name);
    };
    const auto agent_command = [](std::string_view tool_id) {
        return std::string(find_agent(tool_id)->command);
    };

    std::vector<ToolProfile> profiles;
    // For Codex, OPENAI_BASE_URL prefers the Codex-specific base URL and uses the general OpenAI
    // one only when that is empty.
    profiles.push_back(ToolProfile{
        .tool_id = "codex",
        .display_name = "Codex CLI",
        .command_candidates = {"codex"},
        .env =
            {
                {"TAVRIN_API_KEY", token},
                {"OPENAI_API_KEY", token},
                {"TAVRIN_CODEX_BASE_URL", codex_base_url},
                {"OPENAI_BASE_URL", first_present({codex_base_url, openai_base_url})},
                {"OPENAI_MODEL", codex_model},
            },
        .model = codex_model,
        .notes = {"Implemented by codex_config_writer and codex_launcher"},
    });
    profiles.push_back(ToolProfile{
        .tool_id = "claude_code",
        .display_name = agent_name("claude_code"),
        .command_candidates = {agent_command("claude_code")},
        .env =
            {
                // As a bearer token: Claude Code takes it without asking whether to trust a custom key.
                {"ANTHROPIC_AUTH_TOKEN", anthropic_token},
                {"ANTHROPIC_BASE_URL", anthropic_base_url},
                {"ANTHROPIC_MODEL", claude_model},
            },
        .model = claude_model,
        .notes = {"CLI-first candidate; exact desktop behavior must be verified per version",
                  "Do not assume official Anthropic endpoint when base URL is gateway-controlled"},
    });
    profiles.push_back(ToolProfile{
        .tool_id = "hermes",
        .display_name = agent_name("hermes"),
        .command_candidates = {agent_command("hermes")},
        .env = openai_compatible(hermes_model),
        .model = hermes_model,
        .notes = {"OpenAI-compatible candidate; config file path still requires product-specific probe"},
    });
    profiles.push_back(ToolProfile{
        .tool_id = "openclaw",
        .display_name = agent_name("openclaw"),
        .command_candidates = {agent_command("openclaw")},
        // Names of the client's own: OpenClaw's other features read OPENAI_* for their own vendor and
        // would carry the gateway's token there.
        .env =
            {
                {"FALVORN_API_KEY", token},
                {"FALVORN_BASE_URL", openai_base_url},
                {"FALVORN_MODEL", openclaw_model},
            },
        .model = openclaw_model,
        .notes = {"OpenAI-compatible candidate; write adapter must not overwrite foreign config by default"},
    });
    // The push order above is the order that ToolProfileMap iteration and to_dict follow.
    return ToolProfileMap(std::move(profiles));
}

ToolProfileMap profiles_from_activation(const Json& payload) {
    return profiles_from_activation(ActivationRecord(payload));
}

// The header line names the tool, so the bundle can be identified without its file name.
std::string render_env_bundle(const ToolProfile& profile) {
    std::string text = "# FALVORN_TOOL=" + profile.tool_id + "\n";
    for (const auto& [key, value] : profile.env) {  // std::map: ascending byte order
        // An empty value writes no line, so a missing field leaves the variable unset instead of
        // exporting it as an empty string.
        if (!value.empty()) {
            text += export_line(key, value);
        }
    }
    return text;
}

EnvMap redact_env(const EnvMap& env) {
    return redact_env_with(env, &is_profile_secret_key);
}

bool is_secret_key(std::string_view key) {
    return is_profile_secret_key(key);
}

std::string shell_escape(std::string_view value) {
    return detail::_shell_escape(value);
}

Json load_activation_payload(const std::filesystem::path& path) {
    std::string text;
    try {
        // Decoding and file-system failures are both turned into std::runtime_error naming the
        // path. The file-system case keeps only the error code's message.
        text = read_utf8_file(path);
    } catch (const TextDecodeError&) {
        throw std::runtime_error("activation JSON is not valid UTF-8: " + path.string());
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::runtime_error("cannot read activation JSON " + path.string() + ": " +
                                 error.code().message());
    }
    Json payload;
    try {
        payload = platform::parse_json(text);
    } catch (const nlohmann::json::parse_error& error) {
        // The parser's own message quotes the text it last read, which may be part of the token.
        throw std::runtime_error("activation JSON is not valid JSON: " + path.string() + " (byte " +
                                 std::to_string(error.byte) + ")");
    }
    // Valid JSON whose top level is an array or a scalar is refused here, so callers can index the
    // result as an object.
    if (!payload.is_object()) {
        throw std::runtime_error("activation JSON is not an object: " + path.string());
    }
    return payload;
}

}  // namespace falvorn::client
