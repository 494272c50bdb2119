#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace falvorn::client::paths {

// Where the client keeps its own files below a home directory. Every writer, reader and launcher
// builds these paths here, so a file written by one is the file another looks for.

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

/// H/.falvorn/tools/{id}
inline std::filesystem::path tool_dir(const std::filesystem::path& home, std::string_view tool_id) {
    return client_dir(home) / "tools" / std::string(tool_id);
}

/// H/.falvorn/tools/{id}/{id}.env
inline std::filesystem::path tool_env_path(const std::filesystem::path& home, std::string_view tool_id) {
    return tool_dir(home, tool_id) / (std::string(tool_id) + ".env");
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

}  // namespace falvorn::client::paths
