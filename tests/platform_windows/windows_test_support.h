#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/wide_text_windows.h"

namespace falvorn::platform::testing {

/// The directory of the running test program, where the helper programs are built too.
inline std::filesystem::path program_directory() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path();
}

/// The helper program that reports what it was given.
inline std::string child_program() {
    return detail::from_wide((program_directory() / L"windows_test_child.exe").native());
}

/// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() / (L"falvorn-test-" + std::to_wstring(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string text() const { return detail::from_wide(path_.native()); }

private:
    std::filesystem::path path_;
};

/// Sets an environment variable of this process for one test and restores it afterwards.
class ScopedVariable {
public:
    ScopedVariable(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
        const DWORD size = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(name_.c_str(), old.data(), size));
            old_ = old;
            had_ = true;
        }
        ::SetEnvironmentVariableW(name_.c_str(), value);
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
    std::wstring old_;
    bool had_ = false;
};

inline void write_text(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace falvorn::platform::testing
