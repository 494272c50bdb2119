#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

// A symbolic-link chain longer than this is treated as a loop.
constexpr int MAX_SYMLINKS = 40;

std::string join_components(const std::vector<std::string>& parts) {
    if (parts.empty()) {
        return "/";
    }
    std::string result;
    for (const auto& part : parts) {
        result += '/';
        result += part;
    }
    return result;
}

std::string join_rest(std::string path, const std::string& rest) {
    if (rest.empty()) {
        return path;
    }
    if (path.back() != '/') {
        path += '/';
    }
    return path + rest;
}

struct Resolver {
    std::map<std::string, std::optional<std::vector<std::string>>> seen;
    int followed = 0;

    // Walks `rest` from `parts` the way a non-strict realpath does: existing symbolic links are
    // replaced by their targets, ".." drops the previous component, and components that do not exist
    // are kept as written. Returns false (with `parts`/`unresolved` set) when a loop stops the walk.
    bool walk(std::vector<std::string>& parts, std::string rest, std::string& unresolved) {
        if (!rest.empty() && rest.front() == '/') {
            parts.clear();
        }
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string name = rest.substr(0, slash);
            rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
            if (name.empty() || name == ".") {
                continue;
            }
            if (name == "..") {
                if (!parts.empty()) {
                    parts.pop_back();
                }
                continue;
            }
            parts.push_back(name);
            const std::string candidate = join_components(parts);
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                continue;
            }
            auto known = seen.find(candidate);
            if (known != seen.end()) {
                if (known->second) {
                    parts = *known->second;
                    continue;
                }
                unresolved = join_rest(candidate, rest);
                return false;
            }
            if (++followed > MAX_SYMLINKS) {
                unresolved = join_rest(candidate, rest);
                return false;
            }
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
            const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
            if (length < 0) {
                continue;
            }
            target.resize(static_cast<std::size_t>(length));
            seen[candidate] = std::nullopt;
            parts.pop_back();
            if (!walk(parts, target, unresolved)) {
                unresolved = join_rest(unresolved, rest);
                return false;
            }
            seen[candidate] = parts;
        }
        return true;
    }
};

}  // namespace

std::filesystem::path user_home() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

std::filesystem::path expand_user(const std::string& path) {
    if (path.empty() || path.front() != '~') {
        return path;
    }
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = user_home().string();
    } else {
        // "~name" is that user's home, as in a shell; an unknown name stays as written.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr) {
            return path;
        }
        home = found->pw_dir;
    }
    std::string expanded =
        strip_trailing_slashes(home) + (slash == std::string::npos ? std::string() : path.substr(slash));
    return expanded.empty() ? std::filesystem::path("/") : std::filesystem::path(expanded);
}

std::filesystem::path resolve_home(const std::optional<std::string>& home) {
    if (!home || home->empty()) {
        return resolve_path(user_home());
    }
    return resolve_path(expand_user(*home));
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    std::string text = path.string();
    std::vector<std::string> parts;
    if (text.empty() || text.front() != '/') {
        // The working directory as the kernel reports it has no symbolic links left.
        std::string cwd = std::filesystem::current_path().string();
        text = join_rest(cwd, text);
    }
    Resolver resolver;
    std::string unresolved;
    if (!resolver.walk(parts, text, unresolved)) {
        // A symbolic-link loop: keep the rest as written, like a non-strict realpath.
        return std::filesystem::path(unresolved).lexically_normal();
    }
    return join_components(parts);
}

}  // namespace falvorn::platform
