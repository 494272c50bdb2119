#include "tests/support/temp_home.h"

#include <windows.h>

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/wide_text_windows.h"

// Windows: the home is %USERPROFILE%, under the system's temporary directory in a folder whose name holds
// a space and Chinese, as many Windows user names do. POSIX permission bits do not exist here.
namespace falvorn::test {

namespace {

using platform::detail::from_wide;
using platform::detail::to_wide;

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wide_name = to_wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    return from_wide(value);
}

// Through the C runtime, which updates its own copy and the process's environment both.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    ::_wputenv_s(to_wide(name).c_str(), value ? to_wide(*value).c_str() : L"");
}

// Tests mark files read-only; clear the marks so that the tree can be removed.
void clear_read_only(const std::filesystem::path& root) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

}  // namespace

TempHome::TempHome() {
    std::random_device seed;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path candidate;
    for (int attempt = 0;; ++attempt) {
        candidate = base / (L"falvorn home 用户 " + std::to_wstring(seed()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            break;
        }
        if (attempt == 100) {
            throw std::runtime_error("cannot create a temporary home under " + base.string() + ": " +
                                     ec.message());
        }
    }
    // The resolved form, so that paths the code under test resolves compare equal to path().
    path_ = platform::resolve_path(candidate);
    previous_home_ = get_env("USERPROFILE");
    set_env("USERPROFILE", path_.string());
    previous_codex_home_ = get_env("CODEX_HOME");
    set_env("CODEX_HOME", std::nullopt);
    previous_claude_config_dir_ = get_env("CLAUDE_CONFIG_DIR");
    set_env("CLAUDE_CONFIG_DIR", std::nullopt);
}

TempHome::~TempHome() {
    set_env("USERPROFILE", previous_home_);
    set_env("CODEX_HOME", previous_codex_home_);
    set_env("CLAUDE_CONFIG_DIR", previous_claude_config_dir_);
    clear_read_only(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempHome::write_file(const std::string& relative, const std::string& content) const {
    // Named as Windows names it, whatever separator `relative` uses.
    std::filesystem::path target = (path_ / relative).make_preferred();
    write_text(target, content);
    return target;
}

std::string with_system_line_ends(std::string_view text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            converted += '\r';
        }
        converted += text[i];
    }
    return converted;
}

void write_text(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

unsigned file_mode(const std::filesystem::path& path) {
    throw std::runtime_error("POSIX permission bits do not exist on Windows: " + path.string());
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, previous_);
}

}  // namespace falvorn::test
