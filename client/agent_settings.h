#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

// The agents' own settings files that the client merges into: Codex's `.env` in its home directory
// (Codex loads it at start) and the `env` object of Claude Code's `settings.json`. Each merge changes
// only the keys the client owns and keeps everything else as it was, so the user's own settings
// survive every configure and every removal.
namespace falvorn::client {

/// A merge that cannot be done without losing the user's content (a settings file that is not valid
/// JSON, a value that the file format cannot hold). Message only; it names the file, never a value.
class AgentSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The key through which Codex finds the gateway token (the provider's env_key).
inline constexpr std::string_view CODEX_TOKEN_KEY = "TAVRIN_API_KEY";

/// The keys of Claude Code's `env` object the client owns, in the order they are added.
inline constexpr std::string_view CLAUDE_ENV_KEYS[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY",
                                                       "ANTHROPIC_MODEL"};

/// Codex's home: $CODEX_HOME when set and not empty, else `home`/.codex.
std::filesystem::path codex_home_dir(const std::filesystem::path& home, const platform::Environment& env);

/// Claude Code's configuration directory: $CLAUDE_CONFIG_DIR when set and not empty, else `home`/.claude.
std::filesystem::path claude_config_dir(const std::filesystem::path& home, const platform::Environment& env);

/// One planned change of an agent's settings file, composed before anything is written.
struct SettingsChange {
    std::filesystem::path path;           ///< the file as the agent names it
    std::optional<std::string> previous;  ///< its bytes before the change; none when absent
    std::string text;                     ///< its content after the change

    /// True when applying would change the file (or create it).
    bool changes() const { return !previous || *previous != text; }
};

/// `existing` (an env file Codex reads) with the line `TAVRIN_API_KEY=<token>` added or replacing
/// every earlier assignment of that key; every other line kept byte for byte. Throws
/// AgentSettingsError when the token holds a character the format cannot carry.
std::string merge_codex_env_text(std::string_view existing, std::string_view token);

/// `existing` without any assignment of TAVRIN_API_KEY; every other line kept byte for byte.
std::string remove_codex_env_text(std::string_view existing);

/// `existing` (Claude Code's settings.json text) with each non-empty pair of `values` set in its
/// `env` object, every other key and env entry kept. Whitespace-only text counts as an empty object.
/// Throws AgentSettingsError naming `path` when the text is not a JSON object or `env` is not an object.
std::string merge_claude_settings_text(std::string_view existing,
                                       const std::vector<std::pair<std::string, std::string>>& values,
                                       const std::filesystem::path& path);

/// `existing` without the CLAUDE_ENV_KEYS in its `env` object; the same errors as the merge.
std::string remove_claude_settings_text(std::string_view existing, const std::filesystem::path& path);

/// A Codex configuration with the user's settings carried over, and what of the user's could not stay.
struct CodexCarryOver {
    std::string text;
    /// The previous file's entries that are not in `text`, as dotted TOML keys in file order; a
    /// parenthesised note instead when none of the previous file could be kept.
    std::vector<std::string> replaced;
};

/// The freshly rendered Codex configuration `fresh` with everything of `previous` kept as the user
/// wrote it, comments included, but for what clashes with the writer's own keys and tables (the
/// top-level `model` and `model_provider`, the tables `model_providers.falvorn` and `profiles.falvorn`):
/// the writer's keys take the writer's values in place, an entry that redefines one of them in another
/// form (an inline table, dotted keys, a table in place of a key) goes. The user's other keys in the
/// writer's tables stay. Entries of a file without the managed marker whose value the writer changes
/// count as replaced. A leading byte order mark is dropped; a `previous` that is not valid TOML gives
/// `fresh` whole.
CodexCarryOver carry_over_codex_settings(std::string_view previous, std::string_view fresh);

/// Plans the token in Codex's `.env`. Throws AgentSettingsError as merge_codex_env_text does.
SettingsChange compose_codex_env(const std::filesystem::path& home, const platform::Environment& env,
                                 std::string_view token);

/// Plans the removal of the token from Codex's `.env` (no change when the file is absent).
SettingsChange compose_codex_env_removal(const std::filesystem::path& home, const platform::Environment& env);

/// Plans the merge into Claude Code's settings.json. Throws AgentSettingsError for a file that
/// cannot be merged; nothing is written then.
SettingsChange compose_claude_settings(const std::filesystem::path& home, const platform::Environment& env,
                                       const std::vector<std::pair<std::string, std::string>>& values);

/// Plans the removal of the client's keys from Claude Code's settings.json (no change when absent).
SettingsChange compose_claude_settings_removal(const std::filesystem::path& home,
                                               const platform::Environment& env);

/// Writes a planned change atomically, through a symbolic link to the file it points at, ending
/// 0600 (the file holds the token). With `backup`, a file that existed is first copied once to
/// "{path}.falvorn.bak" (0600), the copy from before the client's first change; returns its path
/// when this call made it. Does nothing when the change changes nothing.
std::optional<std::filesystem::path> apply_settings_change(const SettingsChange& change, bool backup);

}  // namespace falvorn::client
