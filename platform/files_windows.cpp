#include "platform/files.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files_detail.h"
#include "platform/wide_text_windows.h"

namespace falvorn::platform {

namespace fs = std::filesystem;

namespace {

// The portable conditions for the errors callers test for (file_exists above all); the system's own
// code for the rest.
std::error_code error_code_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        default:
            return std::error_code(static_cast<int>(error), std::system_category());
    }
}

[[noreturn]] void throw_error(const std::string& what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what + ": " + detail::windows_error_text(error), path, error_code_of(error));
}

HANDLE handle_of(const FileHandle& file) {
    return reinterpret_cast<HANDLE>(file.native());
}

FileHandle own(HANDLE handle) {
    return FileHandle(reinterpret_cast<FileHandle::native_type>(handle));
}

// A security descriptor whose only entry gives the current user full control, protected from the
// entries the parent directory would pass down: the Windows form of permission 0600.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            throw std::system_error(error_code_of(::GetLastError()), "cannot read the current user");
        }
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const BOOL read = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        const DWORD error = ::GetLastError();
        ::CloseHandle(token);
        if (!read) {
            throw std::system_error(error_code_of(error), "cannot read the current user");
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            throw std::system_error(error_code_of(::GetLastError()),
                                    "cannot build an owner-only access list");
        }
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }
    ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Windows has no group and other bits: a mode that gives them nothing means owner-only; any other mode
// keeps what the directory passes down.
bool owner_only(unsigned mode) {
    return (mode & 077u) == 0;
}

HANDLE create_new(const fs::path& path, unsigned mode, DWORD share) {
    std::unique_ptr<OwnerOnlySecurity> security;
    if (owner_only(mode)) {
        security = std::make_unique<OwnerOnlySecurity>();
    }
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share,
                         security ? security->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

// A writer keeps its temporary open, shared for nothing but its own rename, until the rename. Opening a
// temporary with no sharing therefore succeeds only once its writer is gone (a killed writer's handles
// die with it), and delete-on-close then removes it without a window for a live writer to step in.
void sweep_stale_temporaries(const fs::path& directory, std::string_view name) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (!detail::is_temporary_of(detail::from_wide(it->path().filename().native()), name)) {
            continue;
        }
        const HANDLE stale =
            ::CreateFileW(it->path().c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (stale != INVALID_HANDLE_VALUE) {
            ::CloseHandle(stale);
        }
    }
}

std::string with_windows_line_endings(std::string_view content) {
    std::string converted;
    converted.reserve(content.size() + content.size() / 16);
    // A line already ended by CR LF (text carried over from a file written on Windows) keeps it.
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) {
            converted += '\r';
        }
        converted += content[i];
    }
    return converted;
}

// A file that is open is not replaced on Windows (Wine refuses even when every opener shares deletion):
// another program reading the file that moment, or another writer between its own rename and closing
// its handle. Such a refusal is retried for up to a second before it counts.
bool replace_with_retries(const fs::path& from, const fs::path& to, DWORD flags, DWORD& error) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), flags)) {
            return true;
        }
        error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(to.c_str());
        const bool in_use = (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
                            attributes != INVALID_FILE_ATTRIBUTES &&
                            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
        if (!in_use || attempt == 100) {
            return false;
        }
        ::Sleep(10);
    }
}

// MoveFileExW refuses to replace a read-only file, which a rename on POSIX replaces like any other.
void replace_file(const fs::path& from, const fs::path& to) {
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    DWORD error = 0;
    if (replace_with_retries(from, to, flags, error)) {
        return;
    }
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        ::SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        if (::MoveFileExW(from.c_str(), to.c_str(), flags)) {
            return;
        }
        error = ::GetLastError();
        ::SetFileAttributesW(to.c_str(), attributes);
    }
    throw_error("cannot replace file", to, error);
}

}  // namespace

fs::path detail::child_path(const fs::path& directory, std::string_view name) {
    return directory / detail::to_wide(name);
}

FileHandle detail::open_native(const fs::path& path, OpenAccess access, unsigned mode) {
    switch (access) {
        case OpenAccess::read:
            return own(::CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        case OpenAccess::write:
            return own(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        case OpenAccess::create:
            break;
    }
    return own(create_new(path, mode, FILE_SHARE_READ | FILE_SHARE_DELETE));
}

bool detail::close_native(FileHandle::native_type native) noexcept {
    return ::CloseHandle(reinterpret_cast<HANDLE>(native)) != 0;
}

void detail::throw_last_error(const std::string& what, const fs::path& path) {
    throw_error(what, path, ::GetLastError());
}

std::size_t detail::size_hint(FileHandle& file) {
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(handle_of(file), &size) && size.QuadPart > 0) {
        return static_cast<std::size_t>(size.QuadPart);
    }
    return 0;
}

std::size_t detail::read_some(FileHandle& file, char* buffer, std::size_t size, const fs::path& for_errors) {
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle_of(file), buffer, chunk, &count, nullptr)) {
        detail::throw_last_error("cannot read file", for_errors);
    }
    return count;
}

void write_all(FileHandle& file, std::string_view content, const fs::path& for_errors) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(file), content.data(), chunk, &written, nullptr)) {
            detail::throw_last_error("cannot write file", for_errors);
        }
        content.remove_prefix(written);
    }
}

void flush_to_storage(FileHandle& file, const fs::path& for_errors) {
    if (!::FlushFileBuffers(handle_of(file))) {
        detail::throw_last_error("cannot flush file", for_errors);
    }
}

void flush_directory(const fs::path& directory) {
    // Best effort: NTFS flushes a directory's entries only through a handle opened for writing, which
    // ordinary users are often refused; the write-through rename has put the entry on storage anyway.
    const HANDLE handle = ::CreateFileW(directory.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::FlushFileBuffers(handle);
        ::CloseHandle(handle);
    }
}

void remove_stale_temporaries(const fs::path& path) {
    std::error_code error;
    const fs::path parent = detail::directory_of(path);
    if (fs::is_directory(parent, error)) {
        sweep_stale_temporaries(parent, detail::from_wide(path.filename().native()));
    }
}

std::string bytes_as_written(std::string_view content, LineEnds line_ends) {
    return line_ends == LineEnds::system ? with_windows_line_endings(content) : std::string(content);
}

void atomic_write_file(const fs::path& path, std::string_view content, unsigned mode, LineEnds line_ends) {
    const fs::path parent = detail::directory_of(path);
    fs::create_directories(parent);
    const std::string name = detail::from_wide(path.filename().native());
    sweep_stale_temporaries(parent, name);

    fs::path temporary;
    FileHandle file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = detail::child_path(parent, detail::temporary_name(name));
        // Shared for the rename below and for readers: once renamed, the file is the target while this
        // handle is still open, and a reader opening the target then must not be refused. Sweepers, who
        // ask for it unshared, still see it as in use.
        file = own(create_new(temporary, mode, FILE_SHARE_READ | FILE_SHARE_DELETE));
        const DWORD error = ::GetLastError();
        if (!file && ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
                      attempt >= detail::CREATE_ATTEMPTS)) {
            throw_error("cannot create temporary file", temporary, error);
        }
    }
    try {
        write_all(file, bytes_as_written(content, line_ends), temporary);
        // Without this a power loss can keep the rename but lose the data: an empty file.
        flush_to_storage(file, temporary);
        // Renamed while still open, so sweepers keep away until the file has its name.
        replace_file(temporary, path);
    } catch (...) {
        file.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    file.reset();
    flush_directory(parent);
}

FileHandle try_lock_file(const fs::path& path, unsigned mode) {
    (void)mode;  // the lock file holds nothing; the directory's own access list applies
    FileHandle file = own(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {  // INVALID_HANDLE_VALUE has the bits of FileHandle::INVALID
        throw_error("cannot open lock file", path, ::GetLastError());
    }
    OVERLAPPED whole = {};
    if (!::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION) {
            return FileHandle();
        }
        throw_error("cannot lock file", path, error);
    }
    return file;
}

std::optional<std::string> read_replaceable_file(const fs::path& path, std::uintmax_t max_size,
                                                 const fs::path& /*reference*/) {
    // The home's owner is the signed-in user here; links into another account's files need rights the
    // client never has, so only the kind, the read-only flag and the size are checked.
    std::error_code error;
    const fs::file_status named = fs::symlink_status(path, error);
    if (error || !fs::exists(named)) {
        return std::nullopt;
    }
    const fs::file_status target = fs::status(path, error);
    if (error || !fs::exists(target)) {
        throw FileRefused("is a link to a file that does not exist");
    }
    if (!fs::is_regular_file(target)) {
        throw FileRefused("is not a regular file (nor a link to one), so it was left alone");
    }
    if ((target.permissions() & fs::perms::owner_write) == fs::perms::none) {
        throw FileRefused("is read-only; it was left alone (make it writable to let the client change it)");
    }
    if (fs::file_size(path) > max_size) {
        throw FileRefused("is larger than " + std::to_string(max_size / (1024 * 1024)) +
                          " MiB, more than any settings file holds, so it was left alone");
    }
    return read_file_bytes(path);
}

std::string detail::owner_only_descriptor_text() {
    OwnerOnlySecurity security;
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(security.descriptor(), SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION, &text, nullptr)) {
        throw std::system_error(error_code_of(::GetLastError()), "cannot write the access list as text");
    }
    std::string result = detail::from_wide(text);
    ::LocalFree(text);
    return result;
}

FileHandle try_lock_directory(const fs::path& directory) {
    return try_lock_file(directory / ".lock");
}

std::optional<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_size) {
    std::error_code error;
    const fs::file_status target = fs::status(path, error);
    if (error || !fs::exists(target)) {
        return std::nullopt;
    }
    if (!fs::is_regular_file(target)) {
        throw FileRefused("is not a regular file (nor a link to one), so it was left alone");
    }
    if (fs::file_size(path) > max_size) {
        throw FileRefused("is larger than " + std::to_string(max_size / (1024 * 1024)) +
                          " MiB, more than any settings file holds, so it was left alone");
    }
    return read_file_bytes(path);
}

void set_owner_only(const fs::path& path) {
    OwnerOnlySecurity security;
    std::wstring name = path.native();
    const DWORD error = ::SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
        nullptr, security.acl(), nullptr);
    if (error != ERROR_SUCCESS) {
        throw_error("cannot set permissions", path, error);
    }
}

}  // namespace falvorn::platform
