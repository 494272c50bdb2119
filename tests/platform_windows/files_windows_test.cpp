#include "platform/files.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files_detail.h"
#include "tests/platform_windows/windows_test_support.h"

namespace falvorn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> entries_of(const fs::path& directory) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename());
    }
    return names;
}

// True when the file's access list is protected from inheritance and grants access to the current
// user alone.
::testing::AssertionResult owner_only(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return ::testing::AssertionFailure() << "cannot read the access list";
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<unsigned char> user(256);
    DWORD size = static_cast<DWORD>(user.size());
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if ((control & SE_DACL_PROTECTED) == 0) {
        result = ::testing::AssertionFailure() << "the access list inherits from the directory";
    } else if (dacl == nullptr || dacl->AceCount != 1) {
        result = ::testing::AssertionFailure()
                 << "expected one entry, found " << (dacl == nullptr ? 0 : dacl->AceCount);
    } else {
        void* ace = nullptr;
        ::GetAce(dacl, 0, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !::EqualSid(&allowed->SidStart, me)) {
            result = ::testing::AssertionFailure() << "the entry is not the current user's";
        }
    }
    ::LocalFree(descriptor);
    return result;
}

TEST(FilesWindows, AtomicWriteReplacesTheTargetWithWindowsLineEndings) {
    TempDir dir;
    struct Case {
        std::string name;
        bool read_only_target;
    };
    for (const Case& c : {Case{"new", false}, Case{"existing", false}, Case{"read-only", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir.path() / c.name / "deeper" / "config.toml";
        if (c.name != "new") {
            testing::write_text(target, "old content that is longer than the new one\n");
        }
        if (c.read_only_target) {
            ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
        }
        atomic_write_file(target, "a = 1\nb = \"\xe4\xbd\xa0\"\n\r\n");
        EXPECT_EQ(read_raw(target), "a = 1\r\nb = \"\xe4\xbd\xa0\"\r\n\r\n");
        EXPECT_EQ(entries_of(target.parent_path()), std::vector<fs::path>{"config.toml"});
    }
}

TEST(FilesWindows, AtomicWriteOfAUsersFileKeepsItsLineEnds) {
    TempDir dir;
    // A file with CR LF and one with bare line feeds, edited in place: neither gains a carriage return.
    for (const std::string content : {"a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n", "mixed\r\nends\n\r"}) {
        const fs::path target = dir.path() / "settings.json";
        atomic_write_file(target, content, 0600, LineEnds::as_given);
        EXPECT_EQ(read_raw(target), content);
    }
}

TEST(FilesWindows, AtomicWriteRemovesOnlyTheTemporariesOfWritersThatAreGone) {
    TempDir dir;
    const fs::path target = dir.path() / "state.json";
    const fs::path stale = dir.path() / ".state.json.falvorn-tmp.abcdefghij_1";
    const fs::path live = dir.path() / ".state.json.falvorn-tmp.livewriter_2";
    const fs::path other = dir.path() / ".state.json.abcdefghij_1";  // an old-style name: a user file now
    testing::write_text(stale, "left by a killed writer");
    testing::write_text(live, "still being written");
    testing::write_text(other, "not ours");
    // A writer at work holds its temporary open, shared for deletion only.
    const HANDLE writer = ::CreateFileW(live.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    atomic_write_file(target, "{}\n");
    ::CloseHandle(writer);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(read_raw(target), "{}\r\n");
}

TEST(FilesWindows, CreateNewFileNeverTouchesWhatExists) {
    TempDir dir;
    const fs::path path = dir.path() / "backup.toml";
    EXPECT_TRUE(create_new_file(path, std::string("raw\nbytes\0kept", 14)));
    EXPECT_EQ(read_raw(path), std::string("raw\nbytes\0kept", 14));
    EXPECT_FALSE(create_new_file(path, "other"));
    EXPECT_EQ(read_file_bytes(path), std::string("raw\nbytes\0kept", 14));
    EXPECT_THROW(create_new_file(dir.path() / "missing" / "x", "y"), fs::filesystem_error);
}

TEST(FilesWindows, ErrorsCarryThePortableConditions) {
    TempDir dir;
    const fs::path path = dir.path() / "taken";
    testing::write_text(path, "");
    try {
        create_exclusive(path);
        ADD_FAILURE() << "created over an existing file";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
        EXPECT_EQ(error.path1(), path);
    }
    try {
        read_file_bytes(dir.path() / "absent");
        ADD_FAILURE() << "read a missing file";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(FilesWindows, UniqueFilesAndHandlesWriteAndReadBack) {
    TempDir dir;
    const fs::path created = create_unique_file(dir.path(), "download-", ".part");
    const std::string name = detail::from_wide(created.filename().native());
    EXPECT_EQ(name.rfind("download-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 5), ".part");
    EXPECT_NE(create_unique_file(dir.path(), "download-", ".part"), created);

    FileHandle file = open_for_writing(created);
    write_all(file, std::string(200000, 'x'), created);
    flush_to_storage(file, created);
    file.close(created);
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(read_file_bytes(created), std::string(200000, 'x'));
}

// Wine keeps no access lists of its own (it folds them into Unix permission bits); a file given a
// protected list of two entries shows whether this system keeps what it is given.
bool system_keeps_access_lists(const fs::path& directory) {
    const fs::path probe = directory / "probe";
    testing::write_text(probe, "");
    EXPLICIT_ACCESS_W entries[2] = {};
    ::BuildExplicitAccessWithNameW(&entries[0], const_cast<wchar_t*>(L"CURRENT_USER"), GENERIC_ALL,
                                   SET_ACCESS, NO_INHERITANCE);
    ::BuildExplicitAccessWithNameW(&entries[1], const_cast<wchar_t*>(L"EVERYONE"), GENERIC_READ, SET_ACCESS,
                                   NO_INHERITANCE);
    PACL acl = nullptr;
    if (::SetEntriesInAclW(2, entries, nullptr, &acl) != ERROR_SUCCESS) {
        return false;
    }
    std::wstring name = probe.native();
    const DWORD set = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    PACL read = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool kept = false;
    if (set == ERROR_SUCCESS &&
        ::GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &read, nullptr, &descriptor) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(descriptor, &control, &revision);
        kept = (control & SE_DACL_PROTECTED) != 0 && read != nullptr && read->AceCount == 2;
        ::LocalFree(descriptor);
    }
    fs::remove(probe);
    return kept;
}

// What the owner-only files are given, checked where Wine cannot keep it: a protected list (nothing
// inherited from the folder) with one entry, full access for the current user.
TEST(FilesWindows, OwnerOnlyAccessListGrantsTheCurrentUserAlone) {
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> user(256);
    DWORD size = static_cast<DWORD>(user.size());
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    const std::string me = detail::from_wide(sid);
    ::LocalFree(sid);
    EXPECT_EQ(detail::owner_only_descriptor_text(), "D:P(A;;FA;;;" + me + ")");
}

TEST(FilesWindows, FilesMadeForTheOwnerGrantTheCurrentUserAlone) {
    TempDir dir;
    if (!system_keeps_access_lists(dir.path())) {
        GTEST_SKIP() << "this system does not keep access lists (Wine folds them into Unix permissions)";
    }
    const fs::path written = dir.path() / "config.toml";
    atomic_write_file(written, "x\n");
    EXPECT_TRUE(owner_only(written));
    const fs::path created = dir.path() / "backup";
    ASSERT_TRUE(create_new_file(created, "y"));
    EXPECT_TRUE(owner_only(created));
    EXPECT_TRUE(owner_only(create_unique_file(dir.path(), "download-", ".part")));
    const fs::path inherited = dir.path() / "codex.env";
    testing::write_text(inherited, "export A=1\n");
    EXPECT_FALSE(owner_only(inherited));
    set_owner_only(inherited);
    EXPECT_TRUE(owner_only(inherited));
    EXPECT_EQ(read_file_bytes(inherited), "export A=1\n");
}

TEST(FilesWindows, SetOwnerOnlyKeepsTheContent) {
    TempDir dir;
    const fs::path path = dir.path() / "codex.env";
    testing::write_text(path, "export A=1\n");
    set_owner_only(path);
    EXPECT_EQ(read_file_bytes(path), "export A=1\n");
    EXPECT_THROW(set_owner_only(dir.path() / "absent"), fs::filesystem_error);
}

}  // namespace
}  // namespace falvorn::platform
