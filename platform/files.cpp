#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files_detail.h"

namespace falvorn::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int fd_of(const FileHandle& file) {
    return static_cast<int>(file.native());
}

// A writer holds an exclusive lock on its temporary until the rename, and the lock dies with the
// process; so a temporary whose lock we can take belongs to a writer that was killed.
void sweep_stale_temporaries(const fs::path& directory, std::string_view name) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (!detail::is_temporary_of(entry, name)) {
            continue;
        }
        FileHandle file(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file || ::flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd_of(file), &opened) == 0 && ::lstat(it->path().c_str(), &named) == 0 &&
            S_ISREG(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            ::unlink(it->path().c_str());
        }
    }
}

// Creates and locks a fresh temporary for `target`. A sweeper that removed it between the creation and
// the lock leaves it without a name; then another name is tried.
FileHandle create_locked_temporary(const fs::path& directory, std::string_view name, unsigned mode,
                                   fs::path& temporary) {
    for (int attempt = 0;; ++attempt) {
        temporary = detail::child_path(directory, detail::temporary_name(name));
        FileHandle file = detail::open_native(temporary, detail::OpenAccess::create, mode);
        if (!file) {
            if (errno != EEXIST || attempt >= detail::CREATE_ATTEMPTS) {
                throw_errno("cannot create temporary file", temporary, errno);
            }
            continue;
        }
        while (::flock(fd_of(file), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw_errno("cannot lock temporary file", temporary, errno);
            }
        }
        struct stat st {};
        if (::fstat(fd_of(file), &st) != 0) {
            throw_errno("cannot inspect temporary file", temporary, errno);
        }
        if (st.st_nlink > 0) {
            return file;
        }
        if (attempt >= detail::CREATE_ATTEMPTS) {
            throw_errno("cannot keep temporary file", temporary, ENOENT);
        }
    }
}

}  // namespace

fs::path detail::child_path(const fs::path& directory, std::string_view name) {
    return directory / std::string(name);
}

FileHandle detail::open_native(const fs::path& path, OpenAccess access, unsigned mode) {
    switch (access) {
        case OpenAccess::read:
            return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        case OpenAccess::write:
            return FileHandle(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        case OpenAccess::create:
            break;
    }
    return FileHandle(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
}

bool detail::close_native(FileHandle::native_type native) noexcept {
    // After close, even EINTR leaves the descriptor released on Linux and macOS: never close twice.
    return ::close(static_cast<int>(native)) == 0 || errno == EINTR;
}

void detail::throw_last_error(const std::string& what, const fs::path& path) {
    throw_errno(what, path, errno);
}

std::size_t detail::size_hint(FileHandle& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        return static_cast<std::size_t>(st.st_size);
    }
    return 0;
}

std::size_t detail::read_some(FileHandle& file, char* buffer, std::size_t size, const fs::path& for_errors) {
    for (;;) {
        const ssize_t n = ::read(fd_of(file), buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw_errno("cannot read file", for_errors, errno);
        }
    }
}

void write_all(FileHandle& file, std::string_view content, const fs::path& for_errors) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd_of(file), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot write file", for_errors, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

void flush_to_storage(FileHandle& file, const fs::path& for_errors) {
#if defined(__APPLE__)
    // fsync on macOS stops at the drive's cache; only the full flush survives a power loss.
    if (::fcntl(fd_of(file), F_FULLFSYNC) == 0) {
        return;
    }
#endif
    while (::fsync(fd_of(file)) != 0) {
        if (errno != EINTR) {
            throw_errno("cannot flush file", for_errors, errno);
        }
    }
}

void flush_directory(const fs::path& directory) {
    FileHandle dir(::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (dir) {
        // Some file systems refuse to flush a directory; the data itself is on storage by now.
        ::fsync(fd_of(dir));
    }
}

void remove_stale_temporaries(const fs::path& path) {
    std::error_code error;
    const fs::path parent = detail::directory_of(path);
    if (fs::is_directory(parent, error)) {
        sweep_stale_temporaries(parent, path.filename().string());
    }
}

std::string bytes_as_written(std::string_view content, LineEnds) {
    return std::string(content);
}

void atomic_write_file(const fs::path& path, std::string_view content, unsigned mode, LineEnds) {
    const fs::path parent = detail::directory_of(path);
    fs::create_directories(parent);
    const std::string name = path.filename().string();
    sweep_stale_temporaries(parent, name);

    fs::path temporary;
    FileHandle file = create_locked_temporary(parent, name, mode, temporary);
    try {
        // The creation mode is narrowed by the umask; the file must end with exactly `mode`.
        if (::fchmod(fd_of(file), static_cast<mode_t>(mode)) != 0) {
            throw_errno("cannot set permissions", temporary, errno);
        }
        write_all(file, content, temporary);
        // Without this a power loss can keep the rename but lose the data: an empty file.
        flush_to_storage(file, temporary);
        // Renamed while still open, so the lock keeps sweepers away until the file has its name.
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    file.reset();
    flush_directory(parent);
}

FileHandle try_lock_file(const fs::path& path, unsigned mode) {
    FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file) {
        throw_errno("cannot open lock file", path, errno);
    }
    while (::flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return FileHandle();
        }
        if (errno != EINTR) {
            throw_errno("cannot lock file", path, errno);
        }
    }
    return file;
}

FileHandle try_lock_directory(const fs::path& directory) {
    FileHandle held(::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!held) {
        throw_errno("cannot open directory to lock it", directory, errno);
    }
    while (::flock(fd_of(held), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return FileHandle();
        }
        if (errno != EINTR) {
            throw_errno("cannot lock directory", directory, errno);
        }
    }
    return held;
}

namespace {

std::string too_large(std::uintmax_t max_size) {
    return "is larger than " + std::to_string(max_size / (1024 * 1024)) +
           " MiB, more than any settings file holds, so it was left alone";
}

/// Reads `path` with the kind and size checks of both readers; `writable` adds the owner's write
/// permission, `reference` the owner check. None when nothing is there.
std::optional<std::string> read_checked(const fs::path& path, std::uintmax_t max_size, bool writable,
                                        const fs::path* reference, bool dangling_is_absent) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_errno("cannot inspect file", path, errno);
    }
    const bool link = S_ISLNK(named.st_mode);
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        if (errno == ENOENT) {
            if (dangling_is_absent) {
                return std::nullopt;
            }
            throw FileRefused("is a link to a file that does not exist");
        }
        throw_errno("cannot inspect file", path, errno);
    }
    const auto check = [&](const struct stat& st) {
        if (!S_ISREG(st.st_mode)) {
            throw FileRefused("is not a regular file (nor a link to one), so it was left alone");
        }
        if (writable && (st.st_mode & S_IWUSR) == 0) {
            throw FileRefused(
                "is read-only; it was left alone (make it writable to let the client change it)");
        }
        if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
            throw FileRefused(too_large(max_size));
        }
    };
    check(target);
    struct stat owner {};
    if (reference != nullptr && ::stat(reference->c_str(), &owner) == 0 && owner.st_uid != target.st_uid) {
        // A folder on the way may be the link (a team's shared folder linked in as ~/.claude).
        std::error_code error;
        const bool linked = link || fs::canonical(path.parent_path(), error) != path.parent_path();
        throw FileRefused(linked ? "links to a file owned by another user, so it was left alone"
                                 : "is owned by another user, so it was left alone");
    }
    // Non-blocking: should a pipe have taken the file's place since the check, the open does not wait.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        throw_errno("cannot open file", path, errno);
    }
    struct stat opened {};
    if (::fstat(fd_of(file), &opened) != 0) {
        throw_errno("cannot inspect file", path, errno);
    }
    check(opened);
    if (opened.st_dev != target.st_dev || opened.st_ino != target.st_ino) {
        throw FileRefused("changed while it was being read, so it was left alone");
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(opened.st_size));
    std::array<char, 65536> buffer;  // not cleared: each read fills what is used
    while (const std::size_t count = detail::read_some(file, buffer.data(), buffer.size(), path)) {
        bytes.append(buffer.data(), count);
        if (bytes.size() > max_size) {
            throw FileRefused(too_large(max_size));
        }
    }
    return bytes;
}

}  // namespace

std::optional<std::string> read_replaceable_file(const fs::path& path, std::uintmax_t max_size,
                                                 const fs::path& reference) {
    return read_checked(path, max_size, true, &reference, false);
}

std::optional<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_size) {
    return read_checked(path, max_size, false, nullptr, true);
}

void set_owner_only(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace falvorn::platform
