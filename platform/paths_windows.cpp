#include "platform/paths.h"

#include <windows.h>

#include <shlobj.h>

#include "platform/wide_text_windows.h"

namespace falvorn::platform {

namespace {

namespace fs = std::filesystem;
using detail::from_wide;
using detail::to_wide;

std::optional<std::wstring> variable(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// "\\?\C:\x" and "\\?\UNC\server\share" are the forms GetFinalPathNameByHandleW answers with.
std::wstring without_verbatim_prefix(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\\\" + path.substr(8);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

// The path of an existing file or directory with every link and junction on the way resolved.
std::optional<fs::path> final_path(const fs::path& existing) {
    HANDLE handle = ::CreateFileW(existing.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    ::CloseHandle(handle);
    if (length == 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    buffer.resize(length);
    return fs::path(without_verbatim_prefix(buffer));
}

}  // namespace

std::filesystem::path user_home() {
    if (auto profile = variable(L"USERPROFILE")) {
        return fs::path(*profile);
    }
    auto drive = variable(L"HOMEDRIVE");
    auto rest = variable(L"HOMEPATH");
    if (drive && rest) {
        return fs::path(*drive + *rest);
    }
    wchar_t* known = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known != nullptr) {
        fs::path result(known);
        ::CoTaskMemFree(known);
        return result;
    }
    ::CoTaskMemFree(known);
    return fs::path(L"C:\\");
}

std::filesystem::path expand_user(const std::string& path) {
    const std::wstring wide = to_wide(path);
    if (wide.empty() || wide.front() != L'~' || (wide.size() > 1 && !is_separator(wide[1]))) {
        return fs::path(wide);
    }
    std::wstring home = user_home().native();
    while (home.size() > 1 && is_separator(home.back()) && home[home.size() - 2] != L':') {
        home.pop_back();
    }
    if (wide.size() == 1) {
        return fs::path(home);
    }
    if (!home.empty() && is_separator(home.back())) {
        home.pop_back();
    }
    return fs::path(home + wide.substr(1));
}

std::filesystem::path resolve_home(const std::optional<std::string>& home) {
    if (!home || home->empty()) {
        return resolve_path(user_home());
    }
    return resolve_path(expand_user(*home));
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    // Windows itself removes "." and ".." by the text of a path before it looks at the disk.
    std::error_code error;
    fs::path absolute = fs::absolute(path.empty() ? fs::path(L".") : path, error).lexically_normal();
    if (error) {
        absolute = path.lexically_normal();
    }
    if (absolute.has_relative_path() && !absolute.has_filename()) {
        absolute = absolute.parent_path();
    }
    // Resolves the longest part that exists and keeps the rest as written.
    fs::path existing = absolute;
    fs::path rest;
    while (true) {
        if (auto resolved = final_path(existing)) {
            return rest.empty() ? *resolved : (*resolved / rest).lexically_normal();
        }
        if (!existing.has_relative_path()) {
            return absolute;
        }
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
}

}  // namespace falvorn::platform
