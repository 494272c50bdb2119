#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

// Where every file the client writes or reads lives: each agent's own files, found by the agent's own
// rules, and the client's own folder. Writers, detection, the probe, the token refresh and the report
// all build their paths here, so a file written by one is the file another looks for.
namespace falvorn::client {

/// Codex's home: `home`/.codex when a home is given, else $CODEX_HOME when set and not empty, else
/// the user's home/.codex. Its config.toml, backups and .env all live there.
std::filesystem::path codex_home_dir(const std::optional<std::string>& home,
                                     const platform::Environment& env);

/// Claude Code's configuration directory, by the same rule: `home`/.claude, else $CLAUDE_CONFIG_DIR,
/// else the user's home/.claude.
std::filesystem::path claude_config_dir(const std::optional<std::string>& home,
                                        const platform::Environment& env);

/// The agents' folders for one home, resolved once. A home given explicitly (a tool's --home, a test)
/// holds every agent's files below it; without one, the user's home and the agents' own variables.
struct AgentFiles {
    std::filesystem::path home;             ///< the resolved home: the client's own folder is below it
    std::filesystem::path codex_home;       ///< codex_home_dir
    std::filesystem::path claude_config;    ///< claude_config_dir
    std::filesystem::path openclaw_state;   ///< openclaw_state_dir (OPENCLAW_STATE_DIR, ...)
    std::filesystem::path openclaw_config;  ///< openclaw_config_path (OPENCLAW_CONFIG_PATH, ...)

    std::filesystem::path codex_config() const { return codex_home / "config.toml"; }
    std::filesystem::path codex_backups() const { return codex_home / "backups"; }
    /// Codex's own .env, which Codex loads at start wherever it is started.
    std::filesystem::path codex_agent_env() const { return codex_home / ".env"; }
    std::filesystem::path claude_settings() const { return claude_config / "settings.json"; }
};

/// The folders of `home` (none: the current user's) under the variables of `env`.
AgentFiles agent_files(const std::optional<std::string>& home, const platform::Environment& env);

/// agent_files under this process's environment.
AgentFiles agent_files(const std::optional<std::string>& home = std::nullopt);

/// agent_files for a home given as a path (none: the user's own), under this process's environment.
AgentFiles agent_files_at(const std::optional<std::filesystem::path>& home);

}  // namespace falvorn::client

namespace falvorn::client::paths {

// The client's own files below a (resolved) home directory.

inline constexpr std::string_view CODEX_ENV_FILENAME = "codex.env";
inline constexpr std::string_view CODEX_STATE_FILENAME = "codex-config-state.json";

/// H/.falvorn
inline std::filesystem::path client_dir(const std::filesystem::path& home) {
    return home / ".falvorn";
}

/// H/.falvorn/codex.env
inline std::filesystem::path codex_env_path(const std::filesystem::path& home) {
    return client_dir(home) / std::string(CODEX_ENV_FILENAME);
}

/// H/.falvorn/codex-config-state.json
inline std::filesystem::path codex_state_path(const std::filesystem::path& home) {
    return client_dir(home) / std::string(CODEX_STATE_FILENAME);
}

/// H/.falvorn/agent-settings.json: what each merge into an agent's own file set and replaced
inline std::filesystem::path settings_record_path(const std::filesystem::path& home) {
    return client_dir(home) / "agent-settings.json";
}

/// H/.falvorn/tools/{id}
inline std::filesystem::path tool_dir(const std::filesystem::path& home, std::string_view tool_id) {
    return client_dir(home) / "tools" / std::string(tool_id);
}

/// H/.falvorn/tools/{id}/{id}.env
inline std::filesystem::path tool_env_path(const std::filesystem::path& home, std::string_view tool_id) {
    return tool_dir(home, tool_id) / (std::string(tool_id) + ".env");
}

/// H/.falvorn/tools/{id}/state.json
inline std::filesystem::path tool_state_path(const std::filesystem::path& home, std::string_view tool_id) {
    return tool_dir(home, tool_id) / "state.json";
}

/// H/.falvorn/tools/{id}/profile.json
inline std::filesystem::path tool_profile_path(const std::filesystem::path& home, std::string_view tool_id) {
    return tool_dir(home, tool_id) / "profile.json";
}

/// H/.falvorn/assistant-state.json
inline std::filesystem::path assistant_state_path(const std::filesystem::path& home) {
    return client_dir(home) / "assistant-state.json";
}

/// H/.falvorn/cache/downloads
inline std::filesystem::path download_cache_dir(const std::filesystem::path& home) {
    return client_dir(home) / "cache" / "downloads";
}

/// H/.falvorn/install.lock: held by the one installation that may run at a time
inline std::filesystem::path install_lock_path(const std::filesystem::path& home) {
    return client_dir(home) / "install.lock";
}

/// H/.falvorn/run: the scripts the terminal runs
inline std::filesystem::path run_dir(const std::filesystem::path& home) {
    return client_dir(home) / "run";
}

}  // namespace falvorn::client::paths
