#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/json_text.h"

// Reading and writing the files the configuration modules manage: the marker by which the client knows
// its own files, and the atomic, owner-only writes that every managed file goes through.
namespace falvorn::client {

/// Text by which the client recognises a file it wrote; managed files with comments carry
/// "# FALVORN_MANAGED=1" as their first line.
inline constexpr std::string_view MANAGED_MARKER = "FALVORN_MANAGED=1";

/// A file that had to be read as UTF-8 holds bytes that are not valid UTF-8.
class TextDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a whole file as bytes. Missing or unreadable files throw std::filesystem::filesystem_error.
std::string read_file_bytes(const std::filesystem::path& path);

/// Reads a whole file that must be UTF-8. Missing or unreadable files throw
/// std::filesystem::filesystem_error; invalid UTF-8 throws TextDecodeError.
std::string read_utf8_file(const std::filesystem::path& path);

/// Reads a whole file, replacing invalid UTF-8 by U+FFFD (files the user may have written by hand).
std::string read_utf8_file_lenient(const std::filesystem::path& path);

/// True when `text` contains MANAGED_MARKER anywhere (case-sensitive).
bool is_managed(std::string_view text);

namespace detail {

/// Writes `content` to a uniquely named 0600 temporary file beside `path` and renames it over
/// `path` (creating missing parent directories). Whatever stood at `path`, a symbolic link
/// included, is replaced. On failure the temporary file is removed and the error passes on. Line
/// ends are the system's (CR LF on Windows) unless `line_ends` keeps the content's own.
void _atomic_write(const std::filesystem::path& path, std::string_view content,
                   platform::LineEnds line_ends = platform::LineEnds::system);

/// True when `path` is a regular file (no link) whose bytes are exactly `content`. Given the bytes a
/// write leaves (platform::bytes_as_written), writing it again would change nothing but, at most, its
/// permission.
bool _holds_exactly(const std::filesystem::path& path, std::string_view content);

/// _atomic_write unless the file already holds exactly `content` (then it is only made owner-only);
/// returns whether it wrote.
bool _write_if_changed(const std::filesystem::path& path, std::string_view content,
                       platform::LineEnds line_ends = platform::LineEnds::system);

/// Writes a state document unless the file already holds the same document apart from its "updated_at",
/// so that a repeated write with the same inputs leaves the file (and its time) as it was. Returns
/// whether it wrote.
bool _write_state_if_changed(const std::filesystem::path& path, const platform::Json& state);

}  // namespace detail
}  // namespace falvorn::client
