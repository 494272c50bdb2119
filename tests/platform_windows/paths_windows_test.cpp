/*
 * Checks the Windows path helpers against real environment variables and real directories: where
 * user_home finds the home directory, how expand_user treats a tilde, how resolve_home makes paths
 * absolute, and how resolve_path follows directory links. ScopedVariable sets a variable for one
 * scope and TempDir supplies a scratch directory. Tests that move the current directory move it
 * back before any expectation runs, so a failure cannot leave it changed for later tests.
 */
#include "platform/paths.h"

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform_windows/windows_test_support.h"

namespace falvorn::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::TempDir;

TEST(PathsWindows, UserHomeComesFromUserProfileThenTheHomeDrive) {
    {
        // These values live only in this block, so the fallback below starts without them.
        ScopedVariable profile(L"USERPROFILE", L"D:\\Users\\\u5f20");
        ScopedVariable home(L"HOME", L"C:\\not\\this");
        EXPECT_EQ(user_home(), fs::path(L"D:\\Users\\\u5f20"));
    }
    // With USERPROFILE gone, HOMEDRIVE "E:" joined with HOMEPATH "\Users\someone" gives
    // E:\Users\someone.
    ScopedVariable profile(L"USERPROFILE", nullptr);
    ScopedVariable drive(L"HOMEDRIVE", L"E:");
    ScopedVariable rest(L"HOMEPATH", L"\\Users\\someone");
    EXPECT_EQ(user_home(), fs::path(L"E:\\Users\\someone"));
}

// USERPROFILE ends in a separator. "~" alone must still give C:\Users\me without it, while "~/"
// keeps exactly one. "~other" and a tilde that is not first stay as written, and empty input stays
// empty.
TEST(PathsWindows, ExpandUserOnlyExpandsALeadingTilde) {
    ScopedVariable profile(L"USERPROFILE", L"C:\\Users\\me\\");
    struct Case {
        std::string input;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"~", L"C:\\Users\\me"},
        {"~/", L"C:\\Users\\me\\"},
        {"~\\.codex", L"C:\\Users\\me\\.codex"},
        {"~/.falvorn/tools", L"C:\\Users\\me\\.falvorn\\tools"},
        {"~other\\x", L"~other\\x"},
        {"C:\\a\\~", L"C:\\a\\~"},
        {"", L""},
        {"~/\xe6\x96\x87\xe4\xbb\xb6", L"C:\\Users\\me\\\u6587\u4ef6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Separators are compared as Windows reads them: "/" and "\" are one.
        EXPECT_EQ(expand_user(c.input).lexically_normal(), c.expected.lexically_normal());
    }
}

TEST(PathsWindows, ResolveHomeMakesPathsAbsoluteAndKeepsMissingPartsAsWritten) {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    // Expectations are built from resolve_path of the real directory, so they are spelled the same
    // way as resolve_home's results.
    const fs::path real = resolve_path(dir.path() / "real");
    ASSERT_TRUE(fs::is_directory(real));
    // The current directory belongs to the whole process, so it is put back before anything is
    // asserted.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // "missing" does not exist, yet "missing\.." still cancels, leaving real\deeper under the
    // current directory.
    const fs::path relative = resolve_home(std::string("real\\missing\\..\\deeper"));
    fs::current_path(before);
    EXPECT_EQ(relative, real / "deeper");
    EXPECT_EQ(resolve_home(dir.text() + "\\real\\not\\there"), real / "not" / "there");
    {
        // With the home set to the scratch directory, the bare call and "~/real" both resolve
        // through it.
        ScopedVariable profile(L"USERPROFILE", dir.path().c_str());
        EXPECT_EQ(resolve_home(), resolve_path(dir.path()));
        EXPECT_EQ(resolve_home(std::string("~/real")), real);
    }
}

// The link points at "target". Parts after the link that exist resolve through it, and the missing
// tail "missing/file" is appended unchanged.
TEST(PathsWindows, ResolvesDirectoryLinks) {
    TempDir dir;
    fs::create_directories(dir.path() / "target" / "inner");
    const fs::path link = dir.path() / "link";
    // Wine answers success without making the link, so its presence is checked too.
    if (!::CreateSymbolicLinkW(link.c_str(), (dir.path() / "target").c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // GTEST_SKIP returns from the test, so nothing below runs without a working link.
        GTEST_SKIP() << "this system cannot make directory links here";
    }
    const fs::path target = resolve_path(dir.path() / "target");
    EXPECT_EQ(resolve_path(dir.path() / "link" / "inner"), target / "inner");
    EXPECT_EQ(resolve_path(dir.path() / "link" / "missing" / "file"), target / "missing" / "file");
}

}  // namespace
}  // namespace falvorn::platform
