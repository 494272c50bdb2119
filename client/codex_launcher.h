#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/codex_config_writer.h"
#include "client/env_map.h"
#include "client/redaction.h"
#include "platform/json_text.h"

namespace falvorn::client {

/// Env keys that must hold a value for Codex to be ready, in the order they are reported.
inline constexpr std::array<std::string_view, 2> REQUIRED_ENV_KEYS = {"TAVRIN_API_KEY",
                                                                      "TAVRIN_CODEX_BASE_URL"};

// The launcher reads the files the writer wrote.
namespace codex_launcher {
using codex_config_writer::ENV_FILENAME;
using codex_config_writer::STATE_FILENAME;
}  // namespace codex_launcher

/// The module's error type: env-file format errors and "Codex is not ready". Message only.
class CodexLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Readiness of the Codex command-line program.
struct CodexLaunchStatus {
    std::filesystem::path home;
    std::filesystem::path config_path;
    std::filesystem::path env_path;
    std::filesystem::path state_path;  ///< reported only, never read
    std::string codex_command;         ///< as the caller gave it
    std::string codex_command_path;    ///< "" when not found
    bool configured = false;           ///< config and env file both exist
    bool ready = false;                ///< nothing missing
    std::vector<std::string> missing;  ///< "codex_config", "codex_env", "env:KEY", "codex_binary"
    std::string token_prefix;          ///< first 12 code points of TAVRIN_API_KEY, or ""
    std::string base_url;              ///< TAVRIN_CODEX_BASE_URL, or ""
    std::string model;                 ///< OPENAI_MODEL, or ""

    /// Keys in field order, paths as text.
    platform::Json to_dict() const;
};

/// Outcome of launch_codex.
struct CodexLaunchResult {
    bool started = false;              ///< false for a dry run
    std::vector<std::string> command;  ///< located command path, then the Codex arguments
    std::string cwd;                   ///< resolved working directory
    std::optional<long> pid;
    std::optional<int> exit_code;  ///< exit status, or -N for signal N; only when waited for
    EnvMap env_preview;            ///< env file values, launcher redaction rule applied
    CodexLaunchStatus status;

    /// Keys in field order; absent pid and exit code are null; "status" holds status.to_dict().
    platform::Json to_dict() const;
};

/// Parses an env file. Format errors throw CodexLaunchError "invalid env line {n}: ...";
/// a missing or unreadable file throws std::filesystem::filesystem_error, invalid UTF-8
/// TextDecodeError.
EnvMap read_env_file(const std::filesystem::path& path);

/// The reader of read_env_file on text already in memory (valid UTF-8).
EnvMap parse_env_text(std::string_view utf8_text);

namespace detail {
/// The characters that end a line of an env file (the same set a general-purpose "split lines" uses:
/// LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS); CR LF ends one line.
bool _is_env_line_break(char32_t c);
}  // namespace detail

/// Keys sorted; values of TOKEN_KEYS, of keys ending in "_API_KEY" and of "AUTHORIZATION" shortened
/// to 12 code points followed by "..." (empty values stay empty).
EnvMap redact_env_preview(const EnvMap& env);

/// Path of the Codex command: a command holding "/" is checked as a path (absolute, links resolved,
/// must be executable); otherwise it is looked up on `search_path` (none: PATH). "" when not found.
std::string locate_codex(const std::string& codex_command = "codex",
                         const std::optional<std::string>& search_path = std::nullopt);

/// Readiness of Codex in the home directory `home` (none: the user's home). A malformed env file
/// throws CodexLaunchError; errors reading it pass on.
CodexLaunchStatus inspect_codex(const std::optional<std::string>& home = std::nullopt,
                                const std::string& codex_command = "codex",
                                const std::optional<std::string>& search_path = std::nullopt);

/// Starts Codex (or, with `dry_run`, only reports what would be started) with the env file's values
/// overlaid on this process's environment and HOME/USERPROFILE set to the resolved home. Throws
/// CodexLaunchError when Codex is not ready; a failure to start passes on (platform::ProcessError).
/// With `wait` the result carries the exit status (-N for signal N).
CodexLaunchResult launch_codex(const std::optional<std::string>& home = std::nullopt,
                               const std::string& codex_command = "codex",
                               const std::vector<std::string>& codex_args = {},
                               const std::optional<std::string>& cwd = std::nullopt, bool dry_run = false,
                               bool wait = false,
                               const std::optional<std::string>& search_path = std::nullopt);

}  // namespace falvorn::client
