#include "client/agent_settings.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/managed_file_io.h"
#include "platform/json_text.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// ---- lines ----

/// The text cut at line feeds; `ends_with_newline` tells whether the last line had one.
struct Lines {
    std::vector<std::string> items;
    bool ends_with_newline = true;
};

Lines split_lines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.items.emplace_back(text.substr(start));
            lines.ends_with_newline = false;
            break;
        }
        lines.items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const Lines& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        text += lines.items[i];
        if (i + 1 < lines.items.size() || lines.ends_with_newline) {
            text += '\n';
        }
    }
    return text;
}

std::string_view trim_left(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

std::string_view without_cr(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// ---- Codex .env ----

/// True when the line assigns `key`, as "KEY=…" or "export KEY=…" (blanks allowed around the name).
bool assigns_key(std::string_view line, std::string_view key) {
    line = trim_left(line);
    if (line.substr(0, 6) == "export" && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
        line = trim_left(line.substr(6));
    }
    if (line.substr(0, key.size()) != key) {
        return false;
    }
    line = trim_left(line.substr(key.size()));
    return !line.empty() && line.front() == '=';
}

// Codex reads the file with dotenv rules: a plain value is taken as written, a single-quoted one
// literally; both forms avoid any expansion of "$".
std::string codex_env_line(std::string_view token) {
    const bool plain = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.+/=:@%,~").find(c) != std::string_view::npos;
    });
    if (plain) {
        return std::string(CODEX_TOKEN_KEY) + "=" + std::string(token);
    }
    if (token.find_first_of("'\n\r") != std::string_view::npos) {
        throw AgentSettingsError("the gateway token holds a character Codex's .env file cannot carry");
    }
    return std::string(CODEX_TOKEN_KEY) + "='" + std::string(token) + "'";
}

// ---- Claude Code settings.json ----

Json parse_settings(std::string_view text, const fs::path& path) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return Json::object();
    }
    Json settings;
    try {
        settings = platform::parse_json(text);
    } catch (const nlohmann::json::exception&) {
        // The parser's message may quote the file, which can hold secrets.
        throw AgentSettingsError("cannot merge agent settings: " + path.string() + " is not valid JSON");
    }
    if (!settings.is_object()) {
        throw AgentSettingsError("cannot merge agent settings: " + path.string() +
                                 " does not hold a JSON object");
    }
    // A null env is as good as none.
    if (settings.contains("env") && !settings["env"].is_object() && !settings["env"].is_null()) {
        throw AgentSettingsError("cannot merge agent settings: \"env\" in " + path.string() +
                                 " is not an object");
    }
    return settings;
}

std::optional<std::string> read_if_present(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    return read_file_bytes(path);
}

fs::path env_dir(const platform::Environment& env, const char* name, const fs::path& fallback) {
    const auto found = env.find(name);
    if (found == env.end() || found->second.empty()) {
        return fallback;
    }
    return fs::absolute(fs::path(found->second));
}

fs::path claude_settings_path(const fs::path& home, const platform::Environment& env) {
    return claude_config_dir(home, env) / "settings.json";
}

fs::path codex_env_path(const fs::path& home, const platform::Environment& env) {
    return codex_home_dir(home, env) / ".env";
}

}  // namespace

fs::path codex_home_dir(const fs::path& home, const platform::Environment& env) {
    return env_dir(env, "CODEX_HOME", home / ".codex");
}

fs::path claude_config_dir(const fs::path& home, const platform::Environment& env) {
    return env_dir(env, "CLAUDE_CONFIG_DIR", home / ".claude");
}

std::string merge_codex_env_text(std::string_view existing, std::string_view token) {
    const std::string ours = codex_env_line(token);
    Lines lines = split_lines(existing);
    std::vector<std::string> kept;
    bool placed = false;
    for (const std::string& line : lines.items) {
        if (assigns_key(without_cr(line), CODEX_TOKEN_KEY)) {
            if (!placed) {
                // A file written with CR LF keeps its line ends.
                kept.push_back(ours + (line.size() != without_cr(line).size() ? "\r" : ""));
                placed = true;
            }
            continue;
        }
        kept.push_back(line);
    }
    if (!placed) {
        kept.push_back(ours);
        lines.ends_with_newline = true;
    }
    lines.items = std::move(kept);
    return join_lines(lines);
}

std::string remove_codex_env_text(std::string_view existing) {
    Lines lines = split_lines(existing);
    std::erase_if(lines.items,
                  [](const std::string& line) { return assigns_key(without_cr(line), CODEX_TOKEN_KEY); });
    return join_lines(lines);
}

std::string merge_claude_settings_text(std::string_view existing,
                                       const std::vector<std::pair<std::string, std::string>>& values,
                                       const fs::path& path) {
    Json settings = parse_settings(existing, path);
    Json& env = settings["env"];
    if (env.is_null()) {
        env = Json::object();
    }
    for (const auto& [key, value] : values) {
        if (!value.empty()) {
            env[key] = value;
        }
    }
    return platform::to_file_text(settings);
}

std::string remove_claude_settings_text(std::string_view existing, const fs::path& path) {
    Json settings = parse_settings(existing, path);
    const auto env = settings.find("env");
    if (env == settings.end() || !env->is_object()) {
        return std::string(existing);
    }
    bool removed = false;
    for (const std::string_view key : CLAUDE_ENV_KEYS) {
        removed = env->erase(std::string(key)) > 0 || removed;
    }
    // Nothing of ours: the file stays exactly as it is, formatting included.
    return removed ? platform::to_file_text(settings) : std::string(existing);
}

SettingsChange compose_codex_env(const fs::path& home, const platform::Environment& env,
                                 std::string_view token) {
    SettingsChange change{codex_env_path(home, env), std::nullopt, {}};
    change.previous = read_if_present(change.path);
    change.text = merge_codex_env_text(change.previous.value_or(""), token);
    return change;
}

SettingsChange compose_codex_env_removal(const fs::path& home, const platform::Environment& env) {
    SettingsChange change{codex_env_path(home, env), std::nullopt, {}};
    change.previous = read_if_present(change.path);
    if (change.previous) {
        change.text = remove_codex_env_text(*change.previous);
    }
    return change;
}

SettingsChange compose_claude_settings(const fs::path& home, const platform::Environment& env,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
    SettingsChange change{claude_settings_path(home, env), std::nullopt, {}};
    change.previous = read_if_present(change.path);
    change.text = merge_claude_settings_text(change.previous.value_or(""), values, change.path);
    return change;
}

SettingsChange compose_claude_settings_removal(const fs::path& home, const platform::Environment& env) {
    SettingsChange change{claude_settings_path(home, env), std::nullopt, {}};
    change.previous = read_if_present(change.path);
    if (change.previous) {
        change.text = remove_claude_settings_text(*change.previous, change.path);
    }
    return change;
}

std::optional<fs::path> apply_settings_change(const SettingsChange& change, bool backup) {
    if (!change.previous && change.text.empty()) {
        return std::nullopt;
    }
    // A settings file kept elsewhere and linked in (a dotfiles folder) stays linked.
    std::error_code error;
    const fs::path target =
        fs::is_symlink(change.path, error) ? fs::weakly_canonical(change.path) : change.path;
    if (!change.changes()) {
        // Already as wanted; it still ends owner-only, whatever mode the user gave it.
        detail::_set_owner_only(target);
        return std::nullopt;
    }
    std::optional<fs::path> backup_path;
    if (backup && change.previous) {
        const fs::path candidate = change.path.string() + ".falvorn.bak";
        if (detail::_write_new_file(candidate, *change.previous, 0600)) {
            backup_path = candidate;
        }
    }
    detail::_atomic_write(target, change.text);
    detail::_set_owner_only(target);
    return backup_path;
}

}  // namespace falvorn::client
