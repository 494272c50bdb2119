#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// What the POSIX and Windows implementations of platform/files share; not for use outside them.
namespace falvorn::platform::detail {

/// The random part of the names the client gives its own new files and temporaries.
inline constexpr std::string_view RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
inline constexpr std::size_t RANDOM_LENGTH = 12;

/// How many taken names a creation tries before it gives up.
inline constexpr int CREATE_ATTEMPTS = 100;

/// RANDOM_LENGTH characters of RANDOM_ALPHABET.
std::string random_part();

/// Whether `entry` is ".{name}." followed by a random part: a temporary of ours for the file `name`.
bool is_temporary_of(std::string_view entry, std::string_view name);

/// `directory` / `name`, with `name` in UTF-8 (each system has its own implementation).
std::filesystem::path child_path(const std::filesystem::path& directory, std::string_view name);

}  // namespace falvorn::platform::detail
