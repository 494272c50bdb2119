#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/agent_files.h"
#include "platform/json_text.h"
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

/// The files above this size are no settings file anyone keeps; they are refused before being read.
inline constexpr std::uintmax_t MAX_AGENT_FILE_SIZE = 16u * 1024 * 1024;

/// What the client does with one entry of Claude Code's settings.json while it is configured.
enum class ClaudeEntryRole {
    base_url,    ///< holds the gateway's Anthropic base URL
    token,       ///< holds the gateway's token
    model,       ///< holds the gateway's model, when the activation names one
    key_helper,  ///< holds the command that prints the gateway's token (ClaudeGateway::key_helper)
    cleared,    ///< holds "": a value of the same name in the environment Claude Code starts with is not used
    set_aside,  ///< another credential, endpoint or provider switch: removed, and restored on removal
};

/// One entry of Claude Code's settings.json that the client owns.
struct ClaudeOwnedEntry {
    std::string_view object;  ///< "env" for the env object, "" for the top level
    std::string_view key;
    ClaudeEntryRole role;
};

/// The gateway's endpoint and credential are one unit: while they are configured, nothing else that
/// would send Claude Code's requests elsewhere or carry another credential stays in effect. Values are
/// written in this order. An entry the client needs to own is one more row.
inline constexpr ClaudeOwnedEntry CLAUDE_OWNED_ENTRIES[] = {
    {"env", "ANTHROPIC_BASE_URL", ClaudeEntryRole::base_url},
    {"env", "ANTHROPIC_AUTH_TOKEN", ClaudeEntryRole::token},
    {"env", "ANTHROPIC_MODEL", ClaudeEntryRole::model},
    // A key Claude Code stored through its own login is sent beside the bearer token unless a key
    // helper answers first; the helper's answer is the gateway's token, so every header carries it.
    {"", "apiKeyHelper", ClaudeEntryRole::key_helper},
    // A key exported in the user's shell wins over the helper unless the settings blank it.
    {"env", "ANTHROPIC_API_KEY", ClaudeEntryRole::cleared},
    // Other credentials, and headers that may carry one.
    {"env", "CLAUDE_CODE_OAUTH_TOKEN", ClaudeEntryRole::set_aside},
    {"env", "ANTHROPIC_CUSTOM_HEADERS", ClaudeEntryRole::set_aside},
    // Other endpoints and the switches to other providers.
    {"env", "ANTHROPIC_UNIX_SOCKET", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_BEDROCK", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_VERTEX", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_FOUNDRY", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_ANTHROPIC_AWS", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_MANTLE", ClaudeEntryRole::set_aside},
    {"env", "CLAUDE_CODE_USE_GATEWAY", ClaudeEntryRole::set_aside},
};

/// Variables that, in the environment Claude Code starts with, would give it a credential, endpoint or
/// provider other than the gateway's: the `env` entries of CLAUDE_OWNED_ENTRIES but the model, and the
/// ways of handing it a key or login token by file descriptor. A start that applies the tool's env file
/// removes them first, so that only the gateway's remain.
std::vector<std::string> claude_foreign_environment();

/// The gateway's values for Claude Code.
struct ClaudeGateway {
    std::string base_url;
    std::string token;
    std::string model;  ///< may be empty: the user's own model setting then stays
    /// The shell command Claude Code runs for its key (claude_key_helper); when empty, a helper of the
    /// user's is only set aside.
    std::string key_helper = {};
};

/// A POSIX shell command that prints the token from the client's env file for Claude Code at
/// `env_file`, so that the token itself is written nowhere else.
std::string claude_key_helper(const std::filesystem::path& env_file);

/// The proxy variables of settings.json's "env" (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, any case) through
/// which Claude Code would carry the token unencrypted: only for an http:// `base_url`, and not when the
/// file's NO_PROXY covers its host. The user's proxy is theirs to keep; the caller says so instead.
std::vector<std::string> claude_cleartext_proxies(std::string_view settings_text, std::string_view base_url);

/// What the record keeps of a value the client set: "sha256:" and the digest of `text`, enough to tell
/// whether a file still holds it without the record holding the token. Only the user's values that a
/// merge replaced are kept whole, for removal to give them back.
std::string recorded_set(std::string_view text);

/// Whether `recorded` (a record's "set") is a digest made by recorded_set; records of earlier versions
/// hold the value itself.
bool is_recorded_digest(std::string_view recorded);

/// Whether `text` is the value `recorded` notes, in either form.
bool recorded_set_is(std::string_view recorded, std::string_view text);

/// Where the record of what each merge set and replaced lives: H/.falvorn/agent-settings.json.
std::filesystem::path settings_record_path(const std::optional<std::string>& home);

/// The record at `record_path`: an empty object when absent. Throws AgentSettingsError for a record that
/// cannot be used or is damaged (it holds what removal restores).
platform::Json load_settings_record(const std::filesystem::path& record_path);

/// The part of `record` about the file at `path`; null when the record does not name it. Throws
/// AgentSettingsError (the record at `record_path` is damaged) when that part is not of the shape a
/// merge of `format` writes ("dotenv", "claude_settings", "openclaw_json5").
platform::Json settings_file_record(const platform::Json& record, const std::filesystem::path& path,
                                    const std::filesystem::path& record_path, std::string_view format);

/// A merged text and this file's part of the record: what the merge set and what it replaced, with
/// what it takes to give the file back byte for byte.
struct SettingsMerge {
    std::string text;
    platform::Json record;
};

/// A text with the client's entries taken back out: none when the file did not exist before the
/// client created it and holds nothing else. `kept` names the entries the user changed since the
/// merge; they are left as they are.
struct SettingsRemoval {
    std::optional<std::string> text;
    std::vector<std::string> kept;
    /// Entries of the user's brought back although the user had taken out the object (or emptied the
    /// file) that held them while configured.
    std::vector<std::string> restored = {};
};

/// `existing` (a dotenv file an agent reads; none when absent) with the line `{key}=<token>`
/// replacing the first assignment of that key (later ones dropped) or added at the end; every other
/// byte kept. `record` is this file's record from an earlier merge (null when none): what that merge
/// replaced stays the value to restore. Throws AgentSettingsError when the token holds a character the
/// format cannot carry.
SettingsMerge merge_codex_env_text(const std::optional<std::string>& existing, std::string_view token,
                                   const platform::Json& record, std::string_view key = CODEX_TOKEN_KEY);

/// Takes the merge recorded in `record` back out of `existing`. A null record (a file configured by an
/// earlier version) removes every assignment of TAVRIN_API_KEY.
SettingsRemoval remove_codex_env_text(std::string_view existing, const platform::Json& record,
                                      std::string_view key = CODEX_TOKEN_KEY);

/// `existing` (Claude Code's settings.json text; none when absent) with CLAUDE_OWNED_ENTRIES applied:
/// only the bytes of those entries change. Whitespace-only text counts as an empty object. Throws
/// AgentSettingsError naming `path` when the text is not a JSON object, `env` is not an object, an
/// owned key appears twice or a value cannot be written.
SettingsMerge merge_claude_settings_text(const std::optional<std::string>& existing,
                                         const ClaudeGateway& gateway, const platform::Json& record,
                                         const std::filesystem::path& path);

/// Takes the merge recorded in `record` back out of `existing`: each replaced or set-aside entry is
/// restored, each entry still holding the client's value removed, an entry the user changed since is
/// left and named. The same errors as the merge.
SettingsRemoval remove_claude_settings_text(std::string_view existing, const platform::Json& record,
                                            const std::filesystem::path& path);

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

/// One planned change of an agent's settings file, composed before anything is written.
struct SettingsChange {
    std::filesystem::path path;              ///< the file as the agent names it
    std::optional<std::string> previous;     ///< its bytes before the change; none when absent
    std::optional<std::string> text;         ///< its content after the change; none: the file goes
    std::filesystem::path record_path;       ///< the record that learns of the change
    platform::Json record;                   ///< this file's record after the change; null: none any more
    std::vector<std::string> kept;           ///< entries a removal left because the user changed them
    std::vector<std::string> restored = {};  ///< entries a removal brought back into a new object

    /// True when applying would change the file (or create or delete it).
    bool changes() const { return previous != text; }
};

/// Plans the token in Codex's `.env`. Throws AgentSettingsError as merge_codex_env_text does, and for a
/// file the client may not change (see read_agent_file).
SettingsChange compose_codex_env(const std::optional<std::string>& home, const platform::Environment& env,
                                 std::string_view token);

/// Plans taking the token back out of Codex's `.env` (no change when the file is absent).
SettingsChange compose_codex_env_removal(const std::optional<std::string>& home,
                                         const platform::Environment& env);

/// Plans the merge into Claude Code's settings.json. Throws AgentSettingsError for a file that
/// cannot be merged; nothing is written then.
SettingsChange compose_claude_settings(const std::optional<std::string>& home,
                                       const platform::Environment& env, const ClaudeGateway& gateway);

/// Plans taking the client's entries back out of Claude Code's settings.json (no change when absent).
SettingsChange compose_claude_settings_removal(const std::optional<std::string>& home,
                                               const platform::Environment& env);

/// Reads an agent's file that the client is about to change: none when absent. Refuses, with an
/// AgentSettingsError naming the file and never blocking, anything that is not a regular file (or a
/// link to one), a file larger than MAX_AGENT_FILE_SIZE, a read-only file, and a link to a file owned
/// by someone other than the owner of `home_dir`.
std::optional<std::string> read_agent_file(const std::filesystem::path& path,
                                           const std::filesystem::path& home_dir);

/// Writes a planned change: first the record (0600, atomically), then the file, atomically, through a
/// symbolic link to the file it points at, ending 0600 (it holds the token); or removes the file when
/// the plan says so. A merge that changes nothing still narrows the file to 0600.
void apply_settings_change(const SettingsChange& change);

}  // namespace falvorn::client
