#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/activation_record.h"
#include "client/agent_files.h"
#include "client/managed_file_io.h"
#include "platform/json_text.h"

namespace falvorn::client {

/// Provider id written into the Codex configuration.
inline constexpr std::string_view PROVIDER_ID = "falvorn";

namespace codex_config_writer {
using falvorn::client::MANAGED_MARKER;
using falvorn::client::PROVIDER_ID;
inline constexpr std::string_view ENV_FILENAME = paths::CODEX_ENV_FILENAME;
inline constexpr std::string_view STATE_FILENAME = paths::CODEX_STATE_FILENAME;
}  // namespace codex_config_writer

/// The module's error type: a refusal or missing required payload fields. Callers that act on the
/// failure read `kind()`; the message is for the user.
class CodexConfigError : public std::runtime_error {
public:
    enum class Kind {
        other,
        not_managed,  ///< the configuration exists and was not written by us; force replaces it
    };

    explicit CodexConfigError(const std::string& message, Kind kind = Kind::other)
        : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// What the writer needs from the activation payload.
struct CodexActivationConfig {
    std::string token;           ///< full gateway API token
    std::string codex_base_url;  ///< without trailing "/"
    std::string model;
    std::string plan_name;
    std::string device_id;

    /// First 12 code points of the token (the whole token when shorter).
    std::string token_prefix() const;
};

/// Outcome of write_codex_config. `backup_path` is none when no configuration existed before.
struct CodexWriteResult {
    std::filesystem::path config_path;
    std::filesystem::path env_path;
    std::filesystem::path state_path;
    std::optional<std::filesystem::path> backup_path;
    std::string mode;  ///< "created" or "updated"
    /// Codex's own .env that received the token; only when agent settings were asked for.
    std::optional<std::filesystem::path> agent_env_path;
    /// Entries of the previous configuration that could not stay (dotted TOML keys); their old
    /// form is in the backup.
    std::vector<std::string> replaced = {};
};

/// Outcome of remove_codex_agent_settings.
struct CodexAgentSettingsRemoval {
    std::filesystem::path agent_env_path;
    bool removed = false;           ///< the file changed: the token line is gone, what it replaced is back
    std::vector<std::string> kept;  ///< entries left because the user changed them since the merge
};

/// Derives the writer's settings from the activation record. Throws CodexConfigError when the token, the
/// Codex base URL or the model is missing; std::invalid_argument when the payload is not an object or
/// one of its groups has the wrong type.
CodexActivationConfig activation_config_from_payload(const ActivationRecord& payload);
/// The same from the parsed payload, read into its record first.
CodexActivationConfig activation_config_from_payload(const platform::Json& payload);

/// Reads a saved activation response (UTF-8 JSON) and derives the record. A missing or unreadable
/// file throws std::filesystem::filesystem_error, invalid UTF-8 TextDecodeError, text that is not JSON
/// std::invalid_argument (whose message never quotes the file's content).
CodexActivationConfig load_activation_config(const std::filesystem::path& path);

/// Writes C/config.toml, H/.falvorn/codex.env (0600) and H/.falvorn/codex-config-state.json, C being
/// Codex's home (codex_home_dir: H/.codex when a home is given, else $CODEX_HOME, else ~/.codex).
/// A configuration without the managed marker is replaced only with `force`; a replaced
/// configuration is first copied to C/backups/, and the user's own tables and keys in it are
/// carried over into the new one. With `agent_settings`, the token also goes into Codex's own C/.env,
/// merged, and the record under H/.falvorn learns what the merge replaced. Throws CodexConfigError when it
/// refuses; file-system failures pass on.
CodexWriteResult write_codex_config(const CodexActivationConfig& activation,
                                    const std::optional<std::string>& home = std::nullopt, bool force = false,
                                    bool agent_settings = false);

/// Takes the token line back out of Codex's own .env, leaving every other line; writes nothing else.
CodexAgentSettingsRemoval remove_codex_agent_settings(const std::optional<std::string>& home = std::nullopt);

/// Text of H/.codex/config.toml.
std::string render_codex_toml(const CodexActivationConfig& activation);

/// Text of H/.falvorn/codex.env (holds the full token).
std::string render_env_file(const CodexActivationConfig& activation);

/// The state map ("managed", "provider", "model", "codex_base_url", "token_prefix", "plan_name",
/// "device_id", "updated_at" taken now).
platform::Json render_state(const CodexActivationConfig& activation);

}  // namespace falvorn::client
