#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace falvorn::platform {
namespace {

namespace fs = std::filesystem;

// Changes the working directory for the scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(previous_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path previous_;
};

TEST(Paths, UserHomeComesFromHome) {
    test::TempHome home;
    EXPECT_EQ(user_home(), home.path());
    {
        // Without $HOME the password database answers.
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_FALSE(user_home().empty());
        EXPECT_TRUE(user_home().is_absolute());
    }
}

TEST(Paths, ExpandUserOnlyExpandsALeadingTilde) {
    test::TempHome home;
    const std::string h = home.str();
    const passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    std::string root_home = root->pw_dir;
    if (root_home != "/" && root_home.ends_with('/')) {
        root_home.pop_back();
    }
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"~", h},
        {"~/", h + "/"},
        {"~/a/b", h + "/a/b"},
        {"~other/a", "~other/a"},
        {"~no-such-user-here", "~no-such-user-here"},
        {"~root/x", root_home + "/x"},
        {"~root", root_home},
        {"a/~/b", "a/~/b"},
        {"/abs/path", "/abs/path"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_user(c.input).string(), c.expected) << c.input;
    }
    test::ScopedEnv slash_home("HOME", "/");
    EXPECT_EQ(expand_user("~").string(), "/");
    EXPECT_EQ(expand_user("~/x").string(), "/x");
}

TEST(Paths, ResolveHomeDefaultsToTheUsersHome) {
    test::TempHome home;
    EXPECT_EQ(resolve_home(), home.path());
    EXPECT_EQ(resolve_home(""), home.path());
    EXPECT_EQ(resolve_home("~"), home.path());
    EXPECT_EQ(resolve_home("~/sub/../other"), home.path() / "other");
}

TEST(Paths, ResolveHomeMakesRelativePathsAbsolute) {
    test::TempHome home;
    fs::create_directories(home.path() / "work");
    ScopedCwd cwd(home.path() / "work");
    EXPECT_EQ(resolve_home("alt/home"), home.path() / "work" / "alt" / "home");
    EXPECT_EQ(resolve_home("./a/./b/"), home.path() / "work" / "a" / "b");
    EXPECT_EQ(resolve_home(".."), home.path());
    EXPECT_EQ(resolve_path(""), home.path() / "work");
}

TEST(Paths, ResolvesSymbolicLinksAndKeepsMissingPartsAsWritten) {
    test::TempHome home;
    const fs::path real = home.path() / "real" / "home";
    fs::create_directories(real / "existing");
    fs::create_directory_symlink(real, home.path() / "linked");
    fs::create_directories(home.path() / "sub");
    fs::create_directory_symlink("../real/home", home.path() / "sub" / "relative-link");
    struct Case {
        fs::path input;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {home.path() / "linked", real},
        {home.path() / "linked" / "existing", real / "existing"},
        {home.path() / "linked" / "missing" / "deeper", real / "missing" / "deeper"},
        {home.path() / "linked" / "missing" / ".." / "existing", real / "existing"},
        {home.path() / "sub" / "relative-link" / "x", real / "x"},
        // ".." after a link goes up from the link's target, not from the link.
        {home.path() / "linked" / "..", home.path() / "real"},
        {home.path() / "nowhere" / "linked", home.path() / "nowhere" / "linked"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_path(c.input), c.expected) << c.input;
    }
    EXPECT_EQ(resolve_home((home.path() / "linked").string()), real);
}

TEST(Paths, SymbolicLinkLoopsDoNotHang) {
    test::TempHome home;
    fs::create_symlink(home.path() / "b", home.path() / "a");
    fs::create_symlink(home.path() / "a", home.path() / "b");
    fs::create_symlink("self", home.path() / "self");
    const fs::path looped = resolve_path(home.path() / "a" / "tail");
    EXPECT_TRUE(looped.is_absolute());
    EXPECT_EQ(looped.filename(), "tail");
    EXPECT_TRUE(resolve_path(home.path() / "self").is_absolute());
}

TEST(TempHomeSupport, RestoresHomeAndRemovesNarrowedTrees) {
    const auto before = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    fs::path kept;
    {
        test::TempHome home;
        kept = home.path();
        EXPECT_EQ(std::string(std::getenv("HOME")), home.str());
        const fs::path file = home.write_file("a/b/secret.env", "export X=1\n");
        EXPECT_EQ(test::read_file(file), "export X=1\n");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(test::file_mode(file), 0600u);
        fs::permissions(home.path() / "a" / "b", fs::perms::none);
        fs::permissions(home.path() / "a", fs::perms::owner_read);
    }
    EXPECT_FALSE(fs::exists(kept));
    const auto after = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace falvorn::platform
