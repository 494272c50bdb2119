#include "tests/support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace falvorn::test {

namespace {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

// Tests narrow permissions on purpose; give the owner full access again so the tree can be removed.
void grant_owner_access(const std::filesystem::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    ::chmod(root.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        grant_owner_access(it->path());
    }
}

}  // namespace

TempHome::TempHome() {
    std::string base = get_env("TMPDIR").value_or("");
    if (base.empty()) {
        base = "/tmp";
    }
    std::string pattern = base + "/falvorn-home-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary home under " + base + ": " +
                                 std::strerror(errno));
    }
    // The resolved form, so that paths the code under test resolves compare equal to path().
    path_ = std::filesystem::canonical(buffer.data());
    previous_home_ = get_env("HOME");
    set_env("HOME", path_.string());
    previous_codex_home_ = get_env("CODEX_HOME");
    set_env("CODEX_HOME", std::nullopt);
    previous_claude_config_dir_ = get_env("CLAUDE_CONFIG_DIR");
    set_env("CLAUDE_CONFIG_DIR", std::nullopt);
}

TempHome::~TempHome() {
    set_env("HOME", previous_home_);
    set_env("CODEX_HOME", previous_codex_home_);
    set_env("CLAUDE_CONFIG_DIR", previous_claude_config_dir_);
    grant_owner_access(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempHome::write_file(const std::string& relative, const std::string& content) const {
    std::filesystem::path target = path_ / relative;
    write_text(target, content);
    return target;
}

std::string with_system_line_ends(std::string_view text) {
    return std::string(text);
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
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path.string() + ": " + std::strerror(errno));
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, previous_);
}

}  // namespace falvorn::test
