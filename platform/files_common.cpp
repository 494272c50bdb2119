#include "platform/files.h"

#include <array>
#include <random>
#include <system_error>

#include "platform/files_detail.h"

// The parts of platform/files that read the same on every system; the rest is in files.cpp (POSIX)
// and files_windows.cpp.
namespace falvorn::platform {

namespace fs = std::filesystem;

namespace detail {

// Supplies the pieces of files.cpp that are the same on every system. It builds and recognises
// temporary names, wraps the platform's open and close calls so that failures throw
// filesystem_error, creates unique or new files with bounded retries, and reads whole files. The
// platform-specific primitives it relies on, such as open_native, close_native, read_some and
// size_hint, come from the detail namespace.
std::string random_part() {
    // Each thread seeds its own engine once from random_device, so threads never share generator
    // state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // The distribution's bounds are inclusive, hence size() minus one.
    std::uniform_int_distribution<std::size_t> pick(0, RANDOM_ALPHABET.size() - 1);
    std::string part;
    for (std::size_t i = 0; i < RANDOM_LENGTH; ++i) {
        part += RANDOM_ALPHABET[pick(engine)];
    }
    return part;
}

std::string temporary_name(std::string_view name) {
    return "." + std::string(name) + std::string(TEMPORARY_MARK) + random_part();
}

bool is_temporary_of(std::string_view entry, std::string_view name) {
    // head counts the leading dot, the name and the mark. The total length is checked first, which
    // also keeps front() and the substr calls in range. For name "a", an entry made for "ab" is
    // one character too long and is rejected.
    const std::size_t head = 1 + name.size() + TEMPORARY_MARK.size();
    if (entry.size() != head + RANDOM_LENGTH || entry.front() != '.' ||
        entry.substr(1, name.size()) != name ||
        entry.substr(1 + name.size(), TEMPORARY_MARK.size()) != TEMPORARY_MARK) {
        return false;
    }
    // Whatever follows head must consist only of alphabet characters, so a user's file that merely
    // starts the same way is not mistaken for a temporary.
    return entry.substr(head).find_first_not_of(RANDOM_ALPHABET) == std::string_view::npos;
}

fs::path directory_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare file name such as "settings.json" has an empty parent, which becomes "." so that
    // creating and flushing the directory get a real path.
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace detail

namespace {

// Must follow the open directly, so that the platform's last error still belongs to that open when
// it is reported.
FileHandle _opened(const fs::path& path, detail::OpenAccess access, unsigned mode, const char* what) {
    FileHandle file = detail::open_native(path, access, mode);
    if (!file) {
        detail::throw_last_error(what, path);
    }
    return file;
}

}  // namespace

void FileHandle::reset() noexcept {
    // Releasing first leaves native_ invalid even when the close fails, so the file is never
    // closed twice.
    if (native_ != INVALID) {
        detail::close_native(release());
    }
}

void FileHandle::close(const fs::path& for_errors) {
    // A failed close throws, but the handle is already released, so the destructor does not close
    // it again.
    if (native_ != INVALID && !detail::close_native(release())) {
        detail::throw_last_error("cannot close file", for_errors);
    }
}

FileHandle open_for_reading(const fs::path& path) {
    return _opened(path, detail::OpenAccess::read, 0, "cannot open file");
}

FileHandle open_for_writing(const fs::path& path) {
    return _opened(path, detail::OpenAccess::write, 0, "cannot open file");
}

FileHandle create_exclusive(const fs::path& path, unsigned mode) {
    return _opened(path, detail::OpenAccess::create, mode, "cannot create file");
}

fs::path create_unique_file(const fs::path& directory, std::string_view prefix, std::string_view suffix,
                            unsigned mode) {
    // Only a name collision is retried. With attempt starting at 0, there are at most
    // CREATE_ATTEMPTS + 1 tries, and any other error is rethrown at once.
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate =
            detail::child_path(directory, std::string(prefix) + detail::random_part() + std::string(suffix));
        try {
            FileHandle file = create_exclusive(candidate, mode);
            // Closing explicitly makes a close failure throw instead of being dropped by the
            // destructor.
            file.close(candidate);
            return candidate;
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists || attempt >= detail::CREATE_ATTEMPTS) {
                throw;
            }
        }
    }
}

bool create_new_file(const fs::path& path, std::string_view content, unsigned mode) {
    FileHandle file;
    try {
        file = create_exclusive(path, mode);
    } catch (const fs::filesystem_error& error) {
        // Only an existing path turns into false; every other creation failure propagates.
        if (error.code() == std::errc::file_exists) {
            return false;
        }
        throw;
    }
    try {
        write_all(file, content, path);
        flush_to_storage(file, path);
        file.close(path);
    } catch (...) {
        // Closes the handle without throwing, then removes the partly written file. Removal errors
        // are ignored so that the original exception is the one that escapes.
        file.reset();
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    // Runs only after a successful close, making the new directory entry durable.
    flush_directory(detail::directory_of(path));
    return true;
}

bool path_exists(const fs::path& path) noexcept {
    std::error_code error;
    // The error_code overload keeps this noexcept: an unreadable folder on the way yields false
    // instead of throwing.
    return fs::exists(path, error);
}

std::string read_file_bytes(const fs::path& path) {
    FileHandle file = open_for_reading(path);
    std::string bytes;
    // size_hint returns 0 when the size is unknown, so the reserve is only an optimisation. The
    // loop ends when read_some returns 0 at end of file.
    bytes.reserve(detail::size_hint(file));
    std::array<char, 65536> buffer;  // not cleared: each read fills what is used
    while (const std::size_t count = detail::read_some(file, buffer.data(), buffer.size(), path)) {
        bytes.append(buffer.data(), count);
    }
    return bytes;
}

}  // namespace falvorn::platform
