#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Files as the client handles them: one owner per open file, whole reads and writes, and the atomic,
// durable replacement of a file. Failures throw std::filesystem::filesystem_error naming the path.
namespace falvorn::platform {

/// Owns one open file (a descriptor, or a handle on Windows) and closes it once.
class FileHandle {
public:
    /// The system's own value for the open file (an int descriptor, or a HANDLE's bits).
    using native_type = std::intptr_t;
    static constexpr native_type INVALID = -1;

    FileHandle() noexcept = default;
    explicit FileHandle(native_type native) noexcept : native_(native) {}
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            native_ = other.release();
        }
        return *this;
    }

    native_type native() const noexcept { return native_; }
    bool valid() const noexcept { return native_ != INVALID; }
    explicit operator bool() const noexcept { return valid(); }

    /// Gives up ownership without closing.
    native_type release() noexcept {
        const native_type native = native_;
        native_ = INVALID;
        return native;
    }

    /// Closes the file, ignoring errors (for paths that are failing anyway).
    void reset() noexcept;

    /// Closes the file; a failure to close (data that could not be written out) throws.
    void close(const std::filesystem::path& for_errors);

private:
    native_type native_ = INVALID;
};

/// Opens an existing file for reading.
FileHandle open_for_reading(const std::filesystem::path& path);

/// Opens an existing file for writing, truncating it.
FileHandle open_for_writing(const std::filesystem::path& path);

/// Creates `path` exclusively with permission `mode` and opens it for writing. Something already at
/// `path` throws a filesystem_error whose code is std::errc::file_exists.
FileHandle create_exclusive(const std::filesystem::path& path, unsigned mode = 0600);

/// Creates a new file "{prefix}{random}{suffix}" in `directory` exclusively with permission `mode`,
/// closes it and returns its path.
std::filesystem::path create_unique_file(const std::filesystem::path& directory, std::string_view prefix,
                                         std::string_view suffix, unsigned mode = 0600);

/// Writes all of `content`, retrying short and interrupted writes.
void write_all(FileHandle& file, std::string_view content, const std::filesystem::path& for_errors);

/// Asks the system to put the file's data on stable storage (the full flush on macOS).
void flush_to_storage(FileHandle& file, const std::filesystem::path& for_errors);

/// Reads a whole file as bytes.
std::string read_file_bytes(const std::filesystem::path& path);

/// Whether something exists at `path`, following symbolic links (a dangling link counts as absent);
/// false, too, when it cannot be told (a folder on the way is unreadable).
bool path_exists(const std::filesystem::path& path) noexcept;

/// A file the client must not read or replace; the message says why in plain words, without the path.
class FileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a file the caller is about to replace; none when nothing is at `path`. Refuses with FileRefused,
/// never blocking: anything but a regular file or a link to one (a pipe, a device, a directory), a
/// link that leads nowhere, a file without write permission for its owner, a file larger than
/// `max_size` (before reading it), and a file whose owner is not the owner of `reference` (the home the
/// file belongs to), whichever component of its path is a link. Other failures throw filesystem_error.
std::optional<std::string> read_replaceable_file(const std::filesystem::path& path, std::uintmax_t max_size,
                                                 const std::filesystem::path& reference);

/// Reads a file that the caller replaces whatever its mode and wherever a link leads (with a backup of
/// its own): none when nothing is at `path` or a link there leads nowhere. Refuses with FileRefused,
/// never blocking, anything but a regular file or a link to one, and a file larger than `max_size`.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_size);

/// Replaces `path` with `content` so that a reader, a crash or a power loss leaves either the old or the
/// new file, never a torn or empty one: a uniquely named temporary ".{name}.falvorn-tmp.XXXXXXXXXXXX" with
/// permission `mode` beside the target, its data flushed before it is renamed over the target, and the
/// directory flushed after. Missing parent directories are created. Whatever stood at `path`, a symbolic
/// link included, is replaced. Temporaries of that exact naming for the same file that a killed writer
/// left behind are removed; a temporary of a writer still at work is never touched. With the system's line
/// ends, each line feed is written as CR LF on Windows; a file of the user's that was edited in place
/// keeps its own bytes, whatever its line ends.
enum class LineEnds { system, as_given };

/// Removes what killed writers of `path` left beside it (the temporaries atomic_write_file sweeps before
/// it writes), for a caller that finds nothing to write; never touches a writer still at work.
void remove_stale_temporaries(const std::filesystem::path& path);

void atomic_write_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600,
                       LineEnds line_ends = LineEnds::system);

/// The bytes atomic_write_file puts in the file for `content`: what a file must hold for writing it
/// again to change nothing.
std::string bytes_as_written(std::string_view content, LineEnds line_ends = LineEnds::system);

/// Creates `path` exclusively with permission `mode` and writes `content` to it. Returns false, writing
/// nothing, when something already exists at `path`; other failures throw (and remove the partly
/// written file).
bool create_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

/// Opens `path` (created with permission `mode` when missing) and takes its exclusive lock without
/// waiting. The returned handle holds the lock until it is closed or the process ends, however it ends;
/// an invalid handle means another holder has it. Other failures throw.
FileHandle try_lock_file(const std::filesystem::path& path, unsigned mode = 0600);

/// Takes the exclusive lock of the existing directory `directory` without waiting, creating nothing in
/// it (on Windows, where a directory cannot be locked, the file ".lock" inside it is locked instead).
/// The handle holds the lock as try_lock_file's does; an invalid handle means another holder has it.
FileHandle try_lock_directory(const std::filesystem::path& directory);

/// Sets owner read and write only (0600).
void set_owner_only(const std::filesystem::path& path);

/// Flushes a directory's entries (a rename or a creation inside it) to stable storage; best effort.
void flush_directory(const std::filesystem::path& directory);

}  // namespace falvorn::platform
