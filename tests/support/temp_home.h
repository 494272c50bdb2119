#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace falvorn::test {

/// A fresh temporary directory used as the home of one test. While it lives, $HOME points at it and
/// $CODEX_HOME and $CLAUDE_CONFIG_DIR are unset (the previous values are restored on destruction),
/// and the directory is removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::string str() const { return path_.string(); }

    /// Writes `content` to path()/relative (creating parents) and returns the full path.
    std::filesystem::path write_file(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_home_;
    // Agents' own directories follow these when set; a test must never write into the real ones.
    std::optional<std::string> previous_codex_home_;
    std::optional<std::string> previous_claude_config_dir_;
};

/// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);

/// `text` as the client writes a whole file of its own: unchanged, or on Windows with each line feed
/// not already after a carriage return written as CR LF.
std::string with_system_line_ends(std::string_view text);

/// `text` as a JSON string, quotes included, as the tools print it (a Windows path's backslashes
/// escaped).
inline std::string json_text(std::string_view text) {
    return platform::to_compact_text(platform::Json(std::string(text)));
}

/// Whether `text` has the shape of `form`, where each '#' stands for one digit and every other character
/// for itself (GoogleTest's regular expressions on Windows have no character classes).
inline bool has_form(std::string_view text, std::string_view form) {
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == '#' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

/// One line "<program>: error: <what>" and nothing more.
inline bool is_one_error_line(std::string_view text, std::string_view program) {
    const std::string prefix = std::string(program) + ": error: ";
    return text.starts_with(prefix) && text.size() > prefix.size() + 1 && text.find('\n') == text.size() - 1;
}

/// Writes `content` to `path`, creating its parent directories; throws when it cannot.
void write_text(const std::filesystem::path& path, const std::string& content);

/// Waits, up to `limit`, for a file that another process creates (in one rename); false if it never came.
bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

/// Permission bits (e.g. 0600) of a file, without following a final symbolic link.
unsigned file_mode(const std::filesystem::path& path);

/// Sets an environment variable for the scope and restores the previous value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace falvorn::test
