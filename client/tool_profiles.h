#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/activation_record.h"
#include "client/env_map.h"
#include "platform/json_text.h"

namespace falvorn::client {

/// Error of the tool-profile module; carries only a message (never a token).
class ToolProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The tool ids a profile can be derived for, in display order.
inline constexpr std::string_view PROFILE_TOOL_IDS[] = {"codex", "claude_code", "hermes", "openclaw"};

/// One agent's gateway profile. `env` holds the full values (secrets included); only the map form
/// and the env bundle are meant to leave the process.
struct ToolProfile {
    std::string tool_id;
    std::string display_name;
    std::vector<std::string> command_candidates;
    EnvMap env;
    std::string model;
    std::vector<std::string> notes;

    /// Keys "tool_id", "display_name", "command_candidates", "env" (redacted, keys sorted), "model",
    /// "notes".
    platform::Json to_dict() const;
};

/// The four profiles of one activation, always in the order codex, claude_code, hermes, openclaw.
class ToolProfileMap {
public:
    ToolProfileMap() = default;
    explicit ToolProfileMap(std::vector<ToolProfile> profiles) : profiles_(std::move(profiles)) {}

    /// The profile of `tool_id`, or nullptr.
    const ToolProfile* find(std::string_view tool_id) const;
    /// The profile of `tool_id`; throws ToolProfileError "unknown tool: {id}" when there is none.
    const ToolProfile& at(std::string_view tool_id) const;
    bool contains(std::string_view tool_id) const { return find(tool_id) != nullptr; }

    std::size_t size() const noexcept { return profiles_.size(); }
    std::vector<ToolProfile>::const_iterator begin() const noexcept { return profiles_.begin(); }
    std::vector<ToolProfile>::const_iterator end() const noexcept { return profiles_.end(); }

    /// One object mapping each tool id, in order, to the profile's map form.
    platform::Json to_dict() const;

private:
    std::vector<ToolProfile> profiles_;
};

/// Derives all four profiles from the activation record.
/// Throws ToolProfileError "activation payload missing api token" when there is no token, and
/// std::invalid_argument when the payload is not an object or its "api_keys" / "models" member is
/// present, not empty and not an object.
ToolProfileMap profiles_from_activation(const ActivationRecord& payload);
/// The same from the parsed payload, read into its record first.
ToolProfileMap profiles_from_activation(const platform::Json& payload);

/// The shell-sourceable env text of one profile: "# FALVORN_TOOL={id}", then one export line per
/// non-empty value in key order, full values, final line feed. No managed marker.
std::string render_env_bundle(const ToolProfile& profile);

/// Profile redaction rule: a new map (keys sorted) with secret values cut to 12 code points + "...".
EnvMap redact_env(const EnvMap& env);

/// True when the key, upper-cased, ends with "_API_KEY" or "_TOKEN" or equals "AUTHORIZATION".
bool is_secret_key(std::string_view key);

/// Env escaping rule: backslash, double quote, dollar sign and backquote get a backslash before them.
std::string shell_escape(std::string_view value);

/// Reads a saved activation response (UTF-8 JSON object). The path is used as written (no "~").
/// Throws std::runtime_error (not ToolProfileError) with a one-line message that never quotes the
/// file's content when the file is missing, unreadable, not UTF-8, not JSON or not an object.
platform::Json load_activation_payload(const std::filesystem::path& path);

}  // namespace falvorn::client
