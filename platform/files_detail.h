#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

// What the POSIX and Windows implementations of platform/files share; not for use outside them.
namespace falvorn::platform::detail {

/// The random part of the names the client gives its own new files and temporaries.
inline constexpr std::string_view RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
inline constexpr std::size_t RANDOM_LENGTH = 12;

/// How many taken names a creation tries before it gives up.
inline constexpr int CREATE_ATTEMPTS = 100;

/// What sets the name of a temporary apart from any file a user would keep beside the target.
inline constexpr std::string_view TEMPORARY_MARK = ".falvorn-tmp.";

/// RANDOM_LENGTH characters of RANDOM_ALPHABET.
std::string random_part();

/// A fresh name for a temporary of the file `name`: ".{name}.falvorn-tmp.{random part}".
std::string temporary_name(std::string_view name);

/// Whether `entry` is a name temporary_name gives for the file `name` (and so a temporary of ours).
bool is_temporary_of(std::string_view entry, std::string_view name);

/// How open_native opens a file: an existing one to read, an existing one to write (truncated), or a
/// new one created exclusively.
enum class OpenAccess { read, write, create };

/// Opens `path` as `access` says (a new file gets permission `mode`); an invalid handle on failure,
/// with the system's error left for throw_last_error.
FileHandle open_native(const std::filesystem::path& path, OpenAccess access, unsigned mode = 0600);

/// Closes a valid native file; false when the system reports a failure to close.
bool close_native(FileHandle::native_type native) noexcept;

/// Throws the filesystem_error for the system's last error (errno, or GetLastError on Windows).
[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& path);

/// The size of an open regular file, or 0 when the system does not tell (only a hint for reading).
std::size_t size_hint(FileHandle& file);

/// Reads up to `size` bytes into `buffer`; 0 at the end of the file. Failures throw naming `for_errors`.
std::size_t read_some(FileHandle& file, char* buffer, std::size_t size,
                      const std::filesystem::path& for_errors);

/// The directory that holds `path` ("." for a bare name).
std::filesystem::path directory_of(const std::filesystem::path& path);

/// `directory` / `name`, with `name` in UTF-8 (each system has its own implementation).
std::filesystem::path child_path(const std::filesystem::path& directory, std::string_view name);

/// Windows: the security descriptor owner-only files are created and set with, as the system writes it
/// (SDDL, e.g. "D:P(A;;FA;;;S-1-5-21-...)"), so that it can be checked where the file system keeps none.
std::string owner_only_descriptor_text();

}  // namespace falvorn::platform::detail
