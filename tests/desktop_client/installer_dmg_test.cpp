/*
 * Tests the macOS disk-image installer's helpers one at a time and then as a whole: reading the
 * hdiutil mount output, choosing the application bundle on the volume, checking signature,
 * identity, notarization policy and arm64 architecture, running external tools under time limits,
 * copying the bundle into the Applications folder through a staging folder and a backup, and
 * recovering what an interrupted swap left. The fake hdiutil, codesign, spctl, lipo and ditto
 * tools are steered by environment variables and write each call to a log. Tests can therefore
 * assert both the error text and the exact command sequence. Most cases fold success and failure
 * into one string, where an empty error means success.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include "desktop_client/dmg_installer.h"
#include "desktop_client/installer.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_client::InstallerError;
using desktop_client::InstallerOptions;
using desktop_client::TRUSTED_TOOL_IDENTITIES;
namespace detail = desktop_client::detail;

// Concatenates `text` `times` times, so zero or a negative count gives an empty string; it builds
// long error output of a known character count.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// The message of the InstallerError that `action` throws, or "" when it succeeds.
std::string error_of(const std::function<void()>& action) {
    // Only InstallerError is caught here, so any other exception escapes and fails the test
    // instead of being read as an expected message.
    try {
        action();
    } catch (const InstallerError& error) {
        return error.what();
    }
    return "";
}

// Converts an XML property list into libplist's binary encoding, so the same fixture can check
// that the parsers accept both forms.
std::string binary_plist(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    // The bytes are copied into the string before the buffer is freed, so the result owns its
    // data.
    std::string out(bytes, length);
    std::free(bytes);  // this libplist predates plist_mem_free
    plist_free(root);
    return out;
}

// Fixture shared by the installer tests. Members initialize in declaration order, so `home_` must
// come first because every later member is built from its path. The fake tools log into the
// temporary home, and `tools_` reads that log back.
class DmgTest : public ::testing::Test {
protected:
    TempHome home_;
    ScopedFakeTools tools_{home_.path() / "tools.log"};
    fs::path volume_ = home_.path() / "volume";
    fs::path apps_ = home_.path() / "Applications";
    // `at` throws std::out_of_range if the table lacks this key, which would fail every test of
    // this fixture at construction.
    const desktop_client::TrustedIdentity& identity_ = TRUSTED_TOOL_IDENTITIES.at("codex_desktop");
};

// ---- mount output ----

struct MountCase {
    const char* name;
    const char* fixture;
    bool binary;
    // A single expected column covers both outcomes, because the test compares either the result
    // or the error text with it.
    std::string expected;  ///< the mount point, or the error message
};

// googletest calls this to print a parameter, so failure output names the case instead of dumping
// its bytes.
void PrintTo(const MountCase& c, std::ostream* out) {
    *out << c.name;
}

class MountPointTest : public ::testing::TestWithParam<MountCase> {};

// The fixture is read as XML text and, for binary cases, re-encoded first, so both encodings run
// through the same parser and must give the same mount point.
TEST_P(MountPointTest, ReadsTheFirstUsableMountPoint) {
    const MountCase& c = GetParam();
    std::string payload = read_file(INSTALLER_FIXTURES / c.fixture);
    if (c.binary) {
        payload = binary_plist(payload);
    }
    std::string result;
    const std::string error = error_of([&] { result = detail::_mount_point(payload); });
    // An empty error means the call returned, so the parsed mount point is compared instead of the
    // message.
    EXPECT_EQ(error.empty() ? result : error, c.expected);
}

// The cases show the parser skipping entities that have no mount point or an empty one. Having
// none, or no entity list at all, yields the no-usable-mount-point message, and input that is not
// a property list yields the separate parse error.
INSTANTIATE_TEST_SUITE_P(
    Outputs, MountPointTest,
    ::testing::Values(
        MountCase{"SecondEntry", "mount_second_entry.plist", false, "/Volumes/Codex Installer"},
        MountCase{"SecondEntryBinary", "mount_second_entry.plist", true, "/Volumes/Codex Installer"},
        MountCase{"EmptyMountPointSkipped", "mount_empty_mount_point.plist", false, "/Volumes/Codex"},
        MountCase{"NoMountPoint", "mount_no_mount_point.plist", false, "DMG 中没有可用挂载点"},
        MountCase{"NoEntities", "mount_no_entities.plist", false, "DMG 中没有可用挂载点"},
        MountCase{"NotAPropertyList", "mount_not_plist.txt", false, "无法解析 DMG 挂载结果"}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return info.param.name; });

// ---- finding the application ----

TEST_F(DmgTest, FindAppTriesAllowedNamesInOrderAtTheTopOnly) {
    // Each case prepares a volume, then checks the bundle name found directly under it, or the
    // error.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;  ///< name under the volume, or the error message
    };
    // create_directories also creates missing parents and does not fail if the directory already
    // exists.
    const auto dir = [](const fs::path& path) { fs::create_directories(path); };
    const std::vector<Case> cases = {
        {"BothNames",
         [&](const fs::path& v) {
             dir(v / "Codex.app");
             dir(v / "ChatGPT.app");
         },
         "ChatGPT.app"},
        {"CodexOnly",
         [&](const fs::path& v) {
             dir(v / "Codex.app");
             dir(v / "Other.app");
         },
         "Codex.app"},
        // A link would be copied as a link pointing out of the Applications folder.
        {"SymlinkToDirectory",
         [&](const fs::path& v) {
             // The link target lies outside the volume, beside it, so a link that is followed
             // would lead out of the image.
             dir(v.parent_path() / (v.filename().string() + "-real"));
             fs::create_directory_symlink(v.parent_path() / (v.filename().string() + "-real"),
                                          v / "Codex.app");
         },
         "官方安装包中未找到预期的 Codex 应用"},
        {"SymlinkUnderTheSecondName",
         [&](const fs::path& v) {
             // The preferred name is a link while the other allowed name is a real directory. The
             // lookup fails outright rather than falling back, so a link under a preferred name
             // cannot be skipped in favour of a second choice.
             dir(v / "Codex.app");
             dir(v.parent_path() / (v.filename().string() + "-elsewhere"));
             fs::create_directory_symlink(v.parent_path() / (v.filename().string() + "-elsewhere"),
                                          v / "ChatGPT.app");
         },
         "官方安装包中未找到预期的 Codex 应用"},
        {"DanglingSymlink",
         [&](const fs::path& v) { fs::create_symlink("/nonexistent/Codex.app", v / "Codex.app"); },
         "官方安装包中未找到预期的 Codex 应用"},
        {"PlainFileUnderAllowedName", [&](const fs::path& v) { write_text(v / "Codex.app", "not a bundle"); },
         "Codex.app"},
        {"OnlyInSubfolder", [&](const fs::path& v) { dir(v / "Applications" / "Codex.app"); },
         "官方安装包中未找到预期的 Codex 应用"},
        {"OtherNameOnly", [&](const fs::path& v) { dir(v / "Codex Beta.app"); },
         "官方安装包中未找到预期的 Codex 应用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own volume directory named after the case, so entries made for one
        // case never show up in another.
        const fs::path volume = home_.path() / c.name;
        fs::create_directories(volume);
        c.prepare(volume);
        fs::path found;
        const std::string error = error_of([&] { found = detail::_find_app(volume, identity_.app_names); });
        // lexically_relative reduces the found path to its name under the volume, for example
        // "volume/X.app" to "X.app", so expectations stay independent of the temporary home.
        EXPECT_EQ(error.empty() ? found.lexically_relative(volume).string() : error, c.expected);
    }
}

// ---- signature, identity, execution policy ----

TEST_F(DmgTest, VerifyMacosAppChecksSignatureIdentityAndPolicy) {
    // Each case alters one property of a valid fake bundle and expects the matching error, or
    // success.
    struct Case {
        const char* name;
        std::function<void(FakeBundle&)> change;
        std::string expected;  ///< "" for success; "{app}" stands for the bundle's path
    };
    const std::vector<Case> cases = {
        {"Valid", [](FakeBundle&) {}, ""},
        {"Unsigned", [](FakeBundle& b) { b.is_signed = false; },
         "codesign 执行失败：{app}: code object is not signed at all"},
        {"Tampered", [](FakeBundle& b) { b.tampered = true; },
         "codesign 执行失败：{app}: a sealed resource is missing or invalid"},
        {"OtherTeam", [](FakeBundle& b) { b.team = "ABCDE12345"; }, "Codex 签名身份验证失败"},
        {"OtherIdentifier", [](FakeBundle& b) { b.identifier = "com.openai.codex.helper"; },
         "Codex 签名身份验证失败"},
        // Both expected texts occur in the identifier line of another team's app.
        {"IdentifierSpoofingTheTeam",
         [](FakeBundle& b) {
             // Passing this case requires the identity check to compare whole fields from their
             // own lines. A substring search over the output would accept it.
             b.identity_text =
                 "Identifier=com.openai.codex.TeamIdentifier=2DC432GLL2\nTeamIdentifier=ABCDE12345\n";
         },
         "Codex 签名身份验证失败"},
        {"NotNotarized", [](FakeBundle& b) { b.notarized = false; },
         "spctl 执行失败：{app}: rejected\nsource=Unnotarized Developer ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = home_.path() / c.name / "Codex.app";
        FakeBundle bundle;
        c.change(bundle);
        write_fake_bundle(app, bundle);
        std::string expected = c.expected;
        // Only the first placeholder is replaced; 5 is the length of "{app}".
        if (const auto at = expected.find("{app}"); at != std::string::npos) {
            expected.replace(at, 5, app.string());
        }
        EXPECT_EQ(error_of([&] { detail::_verify_macos_app(app, identity_.bundle_id, identity_.team_id); }),
                  expected);
    }
}

// Pins the three checks and their order: strict deep signature verification, then the detailed
// signing description used for the identity, then the execution policy assessment, all run on the
// bundle path.
TEST_F(DmgTest, VerifyMacosAppRunsTheThreeCommands) {
    const fs::path app = volume_ / "Codex.app";
    write_fake_bundle(app, {});
    detail::_verify_macos_app(app, identity_.bundle_id, identity_.team_id);
    EXPECT_THAT(tools_.calls(),
                ::testing::ElementsAre("codesign --verify --deep --strict --verbose=2 " + app.string(),
                                       "codesign -dv --verbose=4 " + app.string(),
                                       "spctl --assess --type execute --verbose=2 " + app.string()));
}

// ---- architecture ----

TEST_F(DmgTest, VerifyArm64NeedsTheArm64Word) {
    // The two texts separate a bundle that lacks arm64 from one whose executable cannot be located
    // at all.
    const std::string no_arm = "下载的 Codex 应用不包含 Apple Silicon 架构";
    const std::string unreadable = "无法读取 Codex 应用架构信息";
    // Cases append a dictionary body and the closing tags to this prefix to build a minimal
    // Info.plist.
    const std::string plist_head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    struct Case {
        const char* name;
        std::function<void(FakeBundle&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Universal", [](FakeBundle& b) { b.archs = "x86_64 arm64"; }, ""},
        {"Arm64Only", [](FakeBundle& b) { b.archs = "arm64"; }, ""},
        {"IntelOnly", [](FakeBundle& b) { b.archs = "x86_64"; }, no_arm},
        {"Arm64eOnly", [](FakeBundle& b) { b.archs = "arm64e"; }, no_arm},
        {"IntelAndArm64e", [](FakeBundle& b) { b.archs = "x86_64 arm64e"; }, no_arm},
        {"BinaryInfoPlist",
         [&](FakeBundle& b) {
             // A binary Info.plist naming the executable is accepted just like the XML form.
             b.info_plist = binary_plist(plist_head +
                                         "<key>CFBundleExecutable</key><string>Codex</string>"
                                         "</dict></plist>");
         },
         ""},
        {"NoExecutableKey",
         [&](FakeBundle& b) {
             b.info_plist = plist_head + "<key>CFBundleName</key><string>Codex</string></dict></plist>";
         },
         unreadable},
        {"InfoPlistNotAPlist", [](FakeBundle& b) { b.info_plist = "{ not a property list"; }, unreadable},
        // The executable's name must not lead lipo out of Contents/MacOS.
        {"ExecutableOutsideMacOS",
         [&](FakeBundle& b) {
             // A name that climbs out of Contents/MacOS is refused as unreadable before lipo runs,
             // so lipo never reads an arbitrary file in the bundle.
             b.info_plist =
                 plist_head + "<key>CFBundleExecutable</key><string>../Info.plist</string></dict></plist>";
         },
         unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = home_.path() / c.name / "Codex.app";
        FakeBundle bundle;
        c.change(bundle);
        write_fake_bundle(app, bundle);
        EXPECT_EQ(error_of([&] { detail::_verify_arm64(app); }), c.expected);
    }

    // With Info.plist deleted the executable name cannot be read, giving the same unreadable error
    // as a malformed plist.
    const fs::path missing_plist = home_.path() / "MissingPlist" / "Codex.app";
    write_fake_bundle(missing_plist, {});
    fs::remove(missing_plist / "Contents" / "Info.plist");
    EXPECT_EQ(error_of([&] { detail::_verify_arm64(missing_plist); }), unreadable);

    // With Info.plist intact but the executable deleted, lookup succeeds and lipo itself fails.
    // lipo's own error text is then passed through after the tool prefix.
    const fs::path missing_executable = home_.path() / "MissingExecutable" / "Codex.app";
    write_fake_bundle(missing_executable, {});
    fs::remove(missing_executable / "Contents" / "MacOS" / "Codex");
    EXPECT_THAT(error_of([&] { detail::_verify_arm64(missing_executable); }),
                ::testing::StartsWith("lipo 执行失败：fatal error: lipo: can't open input file: "));
    // Confirms that lipo was given the executable under Contents/MacOS named by
    // CFBundleExecutable.
    EXPECT_THAT(tools_.calls_starting("lipo"),
                ::testing::Contains("lipo -archs " + (missing_executable / "Contents/MacOS/Codex").string()));
}

// ---- running commands ----

TEST_F(DmgTest, RunReportsTheFirst300CharactersOfTheError) {
    // Each repetition is 10 characters but 20 UTF-8 bytes (five 3-byte characters plus five
    // digits), so 30 repetitions are 300 characters and 600 bytes. The expected message therefore
    // shows that the cut counts characters and never splits a multi-byte character.
    const std::string detail = repeat("错误信息：01234", 30);  // 300 characters of the 1000 printed
    // Each tool is paired with the variable that sets its fake's behaviour and with a command line
    // that reaches it.
    for (const auto& [tool, mode_variable, command] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"hdiutil", "FAKE_HDIUTIL_MODE", {"hdiutil", "attach", "-plist", "image.dmg"}},
             {"codesign", "FAKE_CODESIGN_MODE", {"codesign", "--verify", "x.app"}},
             {"spctl", "FAKE_SPCTL_MODE", {"spctl", "--assess", "x.app"}},
             {"lipo", "FAKE_LIPO_MODE", {"lipo", "-archs", "x"}},
             {"ditto", "FAKE_DITTO_MODE", {"ditto", "a", "b"}}}) {
        SCOPED_TRACE(tool);
        const std::vector<std::string>& argv = command;  // clang before 16 cannot capture a binding
        {
            // The inner blocks keep each mode to a single check, so the noisy and stdout-only
            // modes never apply at the same time.
            ScopedEnv noisy(mode_variable, "noisy");
            EXPECT_EQ(error_of([&] { detail::_run(argv); }), tool + " 执行失败：" + detail);
        }
        {
            // When the fake writes its error only to standard output, the message falls back to
            // that text. For hdiutil the expected text includes the subcommand.
            ScopedEnv quiet_stderr(mode_variable, "stdout");
            EXPECT_EQ(error_of([&] { detail::_run(argv); }), tool + " 执行失败：" + tool +
                                                                 (tool == "hdiutil" ? ": attach" : "") +
                                                                 " reported on standard output only");
        }
    }
}

TEST_F(DmgTest, RunFailsWhenTheProgramCannotStartOrOverrunsItsTime) {
    // A program that cannot start yields the generic command-failure message naming only the first
    // argument.
    EXPECT_EQ(error_of([] {
                  detail::_run({"falvorn-no-such-tool", "x"});
              }),
              "安装命令执行失败：falvorn-no-such-tool");

    // A command that outlives its limit (the second argument, one second here) gets the same
    // generic message as a failed start, so the two cannot be told apart from the text.
    ScopedEnv hang("FAKE_HDIUTIL_MODE", "hang");
    EXPECT_EQ(error_of([] {
                  detail::_run({"hdiutil", "attach", "image.dmg"}, 1s);
              }),
              "安装命令执行失败：hdiutil");
}

TEST_F(DmgTest, RunToleratesAFailureWhenAsked) {
    ScopedEnv fail("FAKE_SPCTL_MODE", "fail");
    // The third argument tolerates a non-zero exit, so the result is returned with its exit code
    // and standard error instead of being thrown.
    const auto result = detail::_run({"spctl", "--assess", "x.app"}, 120s, true);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.stderr_text, "x.app: rejected\n");
}

// ---- transactional copy ----

class CopyTest : public DmgTest {
protected:
    // Writes a fake bundle of the given version into a folder named after that version, so each
    // version keeps its own source. Calling it again rewrites the same path.
    fs::path source(const std::string& version) {
        fs::path app = home_.path() / ("source-" + version) / "Codex.app";
        FakeBundle bundle;
        bundle.version = version;
        write_fake_bundle(app, bundle);
        return app;
    }
    // The version written by `source` shows up in the installed Info.plist as a string value,
    // which the tests search for.
    std::string installed_plist() const { return read_file(apps_ / "Codex.app" / "Contents" / "Info.plist"); }
    // The staging and backup names sit next to the target; neither may survive a finished call,
    // whether it succeeded or failed.
    bool leftovers() const {
        return fs::exists(apps_ / ".Codex.app.installing") || fs::exists(apps_ / ".Codex.app.backup");
    }
};

TEST_F(CopyTest, CreatesThenUpdates) {
    // Without a verifier argument the copy is accepted as copied.
    const auto first = detail::_copy_app_transactionally(source("1"), apps_);
    EXPECT_EQ(first.installed_path, apps_ / "Codex.app");
    EXPECT_EQ(first.mode, "created");

    const auto second = detail::_copy_app_transactionally(source("2"), apps_);
    EXPECT_EQ(second.mode, "updated");
    EXPECT_THAT(installed_plist(), ::testing::HasSubstr("<string>2</string>"));
    EXPECT_FALSE(leftovers());
    // ditto always copies into the staging folder, never straight onto the final name, so the
    // installed bundle is replaced only after a full copy exists. The source paths are rebuilt by
    // calling `source` again, which rewrites those bundles.
    EXPECT_THAT(tools_.calls_starting("ditto"),
                ::testing::ElementsAre(
                    "ditto " + source("1").string() + " " + (apps_ / ".Codex.app.installing").string(),
                    "ditto " + source("2").string() + " " + (apps_ / ".Codex.app.installing").string()));
}

// Stale staging and backup folders from an earlier run are cleared, and their contents are never
// merged into the newly installed bundle.
TEST_F(CopyTest, RemovesLeftoversOfAnInterruptedRunFirst) {
    write_text(apps_ / ".Codex.app.installing" / "stale-file", "old staging");
    write_text(apps_ / ".Codex.app.backup" / "stale-file", "old backup");

    detail::_copy_app_transactionally(source("1"), apps_);

    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(fs::exists(apps_ / "Codex.app" / "stale-file"));
}

TEST_F(CopyTest, FailedVerificationRestoresThePreviousApplication) {
    detail::_copy_app_transactionally(source("1"), apps_);
    write_text(apps_ / "Codex.app" / "user-data", "kept");
    const std::string before = installed_plist();

    fs::path verified;
    const std::string error = error_of([&] {
        // The verifier runs on the copy under its final name. Throwing from it must put the
        // previous bundle back together with files the user added inside it.
        detail::_copy_app_transactionally(source("2"), apps_, [&](const fs::path& path) {
            verified = path;
            EXPECT_THAT(read_file(path / "Contents" / "Info.plist"),
                        ::testing::HasSubstr("<string>2</string>"));
            throw InstallerError("second verification failed");
        });
    });

    EXPECT_EQ(error, "second verification failed");
    // The verifier was given the final path, not the staging folder, so the check covers the
    // bundle exactly where it will run.
    EXPECT_EQ(verified, apps_ / "Codex.app");
    EXPECT_EQ(installed_plist(), before);
    EXPECT_EQ(read_file(apps_ / "Codex.app" / "user-data"), "kept");
    EXPECT_FALSE(leftovers());
}

// With no previous bundle, a rejected copy is removed entirely rather than left behind unchecked.
TEST_F(CopyTest, FailedVerificationWithoutPreviousLeavesNothing) {
    const std::string error = error_of([&] {
        detail::_copy_app_transactionally(source("1"), apps_,
                                          [](const fs::path&) { throw InstallerError("rejected"); });
    });
    EXPECT_EQ(error, "rejected");
    // symlink_status is used so that even a dangling link under the final name would count as left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(apps_ / "Codex.app")));
    EXPECT_FALSE(leftovers());
}

// A run that ended between moving the previous application aside and moving the new copy in leaves the
// previous application only as the backup; the next run must not delete it.
TEST_F(CopyTest, InterruptedSwapKeepsThePreviousApplicationForTheNextRun) {
    // The same interrupted state is replayed twice, once with the next run's check failing and
    // once with it passing.
    for (const bool next_run_succeeds : {false, true}) {
        SCOPED_TRACE(next_run_succeeds ? "next run succeeds" : "next run fails");
        fs::remove_all(apps_);
        detail::_copy_app_transactionally(source("1"), apps_);
        write_text(apps_ / "Codex.app" / "user-data", "kept");
        // Simulates an interruption after the old bundle was moved aside: nothing is under the
        // final name, the backup holds version 1 with user data, and a partial staging copy
        // remains.
        fs::rename(apps_ / "Codex.app", apps_ / ".Codex.app.backup");
        write_text(apps_ / ".Codex.app.installing" / "half", "partial copy");

        const std::string error = error_of([&] {
            detail::_copy_app_transactionally(source("2"), apps_, [&](const fs::path&) {
                if (!next_run_succeeds) {
                    throw InstallerError("rejected");
                }
            });
        });
        // On failure the backup returns under its name with its user data. On success version 2
        // replaces it and the old user data is gone.
        EXPECT_EQ(error, next_run_succeeds ? "" : "rejected");
        EXPECT_THAT(installed_plist(),
                    ::testing::HasSubstr(next_run_succeeds ? "<string>2</string>" : "<string>1</string>"));
        EXPECT_EQ(fs::exists(apps_ / "Codex.app" / "user-data"), !next_run_succeeds);
        EXPECT_FALSE(leftovers());
    }
}

// What the window's start does with what an interrupted swap left: the previous application takes its
// name again (a new copy in its place never passed its check), a staging leftover goes, an installation
// at work is left alone, and a clean folder is not even looked at twice (no lock file appears).
TEST_F(CopyTest, WindowStartPutsBackWhatAnInterruptedSwapLeft) {
    // Each flag builds one piece of an interrupted state before recovery runs.
    struct Case {
        const char* label;
        bool previous_aside;
        bool new_copy_in_place;
        bool staging_left;
        bool installation_running;
        const char* installed;  ///< version under the name afterwards, "" for none
    };
    const std::vector<Case> cases = {
        {"previous moved aside, nothing in its place", true, false, true, false, "1"},
        {"previous aside, the unchecked new copy in its place", true, true, false, false, "1"},
        {"only a half staging copy", false, false, true, false, ""},
        {"an installation at work", true, false, true, true, ""},
        {"nothing left over", false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(apps_);
        fs::remove_all(home_.path() / ".falvorn");
        if (c.previous_aside) {
            detail::_copy_app_transactionally(source("1"), apps_);
            write_text(apps_ / "Codex.app" / "user-data", "kept");
            fs::rename(apps_ / "Codex.app", apps_ / ".Codex.app.backup");
        }
        if (c.new_copy_in_place) {
            fs::copy(source("2"), apps_ / "Codex.app", fs::copy_options::recursive);
        }
        if (c.staging_left) {
            write_text(apps_ / ".Codex.app.installing" / "half", "partial copy");
        }
        // Holding the installation lock stands for another installation still working; recovery
        // must then leave every folder untouched.
        std::optional<platform::FileHandle> running;
        if (c.installation_running) {
            running.emplace(detail::lock_installation(home_.path()));
        }

        // Returns the paths it put back, empty when nothing was restored.
        const auto restored = desktop_client::recover_interrupted_installation(home_.str());

        // Only the two cases with a backup and no running installation expect version 1 back under
        // its name. A new copy found in place is discarded because it never passed its check.
        const bool put_back = std::string(c.installed) == "1";
        EXPECT_EQ(restored, put_back ? std::vector<fs::path>{apps_ / "Codex.app"} : std::vector<fs::path>{});
        if (put_back) {
            EXPECT_THAT(installed_plist(), ::testing::HasSubstr("<string>1</string>"));
            EXPECT_EQ(read_file(apps_ / "Codex.app" / "user-data"), "kept");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(apps_ / "Codex.app")));
        }
        // Staging and backup folders remain only when another installation holds the lock.
        EXPECT_EQ(leftovers(), c.installation_running);
        // The lock file appears only when a backup or staging folder was present, because a clean
        // folder is not locked at all.
        EXPECT_EQ(fs::exists(home_.path() / ".falvorn" / "install.lock"), c.previous_aside || c.staging_left);
    }
}

// The source is a link to a valid bundle. It is refused with the not-found error before anything
// is copied or checked, and the installed version stays as it was.
TEST_F(CopyTest, ACopyThatIsNoRealDirectoryIsNeverLeftInstalled) {
    detail::_copy_app_transactionally(source("1"), apps_);
    const std::string before = installed_plist();
    const fs::path link = home_.path() / "link" / "Codex.app";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(source("2"), link);

    bool verified = false;
    const std::string error = error_of(
        [&] { detail::_copy_app_transactionally(link, apps_, [&](const fs::path&) { verified = true; }); });
    EXPECT_EQ(error, "官方安装包中未找到预期的 Codex 应用");
    EXPECT_FALSE(verified);
    EXPECT_FALSE(fs::is_symlink(apps_ / "Codex.app"));
    EXPECT_EQ(installed_plist(), before);
    EXPECT_FALSE(leftovers());
}

TEST_F(CopyTest, FailedCopyLeavesThePreviousApplication) {
    detail::_copy_app_transactionally(source("1"), apps_);
    const std::string before = installed_plist();
    {
        // The copy error carries ditto's text with the staging path, and the previous bundle stays
        // in place.
        ScopedEnv fail("FAKE_DITTO_MODE", "fail");
        EXPECT_EQ(error_of([&] { detail::_copy_app_transactionally(source("2"), apps_); }),
                  "ditto 执行失败：ditto: " + (apps_ / ".Codex.app.installing").string() +
                      ": No space left on device");
    }
    {
        ScopedEnv hang("FAKE_DITTO_MODE", "hang");
        // The fourth argument is the command time limit; an empty verifier is passed only to reach
        // it.
        EXPECT_EQ(error_of([&] { detail::_copy_app_transactionally(source("2"), apps_, {}, 1s); }),
                  "安装命令执行失败：ditto");
    }
    EXPECT_EQ(installed_plist(), before);
}

// ---- the whole disk-image installation ----

class InstallDmgTest : public DmgTest {
protected:
    // Writes the image file with contents produced for `volume_`. The fake hdiutil then mounts at
    // that folder, as the detach command in the expectations shows.
    InstallDmgTest() { write_text(image_, fake_image_text(volume_)); }

    // Runs the whole installation with fixed source details and records every progress message
    // together with its percentage, in order.
    desktop_client::InstallResult install(const InstallerOptions& options = {}) {
        return detail::_install_macos_dmg(
            "codex_desktop", "https://example.invalid/codex.dmg", image_, "ab12", identity_, home_.path(),
            [this](const std::string& message, int percent) { reports_.emplace_back(message, percent); },
            options);
    }

    fs::path image_ = home_.path() / "codex.dmg";
    std::vector<std::pair<std::string, int>> reports_;
};

TEST_F(InstallDmgTest, InstallsVerifiesAndDetaches) {
    write_fake_bundle(volume_ / "Codex.app", {});

    const auto result = install();

    const std::string installed = (apps_ / "Codex.app").string();
    EXPECT_EQ(result.to_dict(), (platform::Json{{"tool_id", "codex_desktop"},
                                                {"app_path", installed},
                                                {"source_url", "https://example.invalid/codex.dmg"},
                                                {"sha256", "ab12"},
                                                {"mode", "created"}}));
    // Progress is reported at 74, 80, 88 and 94 percent, one report for each stage.
    EXPECT_THAT(reports_,
                ::testing::ElementsAre(std::pair<std::string, int>{"正在挂载安装包", 74},
                                       std::pair<std::string, int>{"正在验证 OpenAI 签名与 Apple 公证", 80},
                                       std::pair<std::string, int>{"正在安装到当前用户的应用目录", 88},
                                       std::pair<std::string, int>{"Codex 安装完成", 94}));
    const std::string in_image = (volume_ / "Codex.app").string();
    // The bundle is checked on the mounted volume before copying and checked again, with all four
    // commands, after installation. The image is detached last, at the mount point read from the
    // attach output.
    EXPECT_THAT(
        tools_.calls(),
        ::testing::ElementsAre(
            "hdiutil attach -nobrowse -readonly -plist " + image_.string(),
            "codesign --verify --deep --strict --verbose=2 " + in_image,
            "codesign -dv --verbose=4 " + in_image, "spctl --assess --type execute --verbose=2 " + in_image,
            "lipo -archs " + in_image + "/Contents/MacOS/Codex",
            "ditto " + in_image + " " + (apps_ / ".Codex.app.installing").string(),
            "codesign --verify --deep --strict --verbose=2 " + installed,
            "codesign -dv --verbose=4 " + installed, "spctl --assess --type execute --verbose=2 " + installed,
            "lipo -archs " + installed + "/Contents/MacOS/Codex", "hdiutil detach " + volume_.string()));

    // A second run over an installed bundle reports an update.
    EXPECT_EQ(install().mode, "updated");
}

// When both allowed bundles are on the volume, the preferred one is installed under its own name
// and the other is not copied.
TEST_F(InstallDmgTest, PrefersChatGptAppUnderItsOwnName) {
    write_fake_bundle(volume_ / "Codex.app", {});
    write_fake_bundle(volume_ / "ChatGPT.app", {});
    EXPECT_EQ(install().app_path, (apps_ / "ChatGPT.app").string());
    EXPECT_FALSE(fs::exists(apps_ / "Codex.app"));
}

// A detach that fails, or overruns its one-second limit, still leaves the successful result
// unchanged.
TEST_F(InstallDmgTest, DetachFailureOrHangDoesNotChangeTheResult) {
    write_fake_bundle(volume_ / "Codex.app", {});
    InstallerOptions quick_detach;
    quick_detach.detach_timeout = 1s;
    for (const char* mode : {"fail", "hang"}) {
        SCOPED_TRACE(mode);
        ScopedEnv detach("FAKE_HDIUTIL_DETACH_MODE", mode);
        EXPECT_EQ(install(quick_detach).app_path, (apps_ / "Codex.app").string());
    }
}

// Detach runs only once a mount point has been read: failures during attach or mount parsing
// detach nothing, while every later failure detaches exactly once. No case leaves an installed
// bundle or a backup behind.
TEST_F(InstallDmgTest, FailuresDetachOnlyAfterAMountPoint) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::function<void(FakeBundle&)> change;  ///< none: the volume holds no application
        std::string expected;                     ///< "{installed}" stands for the installed bundle's path
        bool detached;
    };
    // Leaves the fake bundle valid, so only the environment makes the case fail.
    const auto valid = [](FakeBundle&) {};
    const std::vector<Case> cases = {
        {"AttachFails",
         {{"FAKE_HDIUTIL_MODE", "fail"}},
         valid,
         "hdiutil 执行失败：hdiutil: attach failed - no mountable file systems",
         false},
        {"AttachHangs", {{"FAKE_HDIUTIL_MODE", "hang"}}, valid, "安装命令执行失败：hdiutil", false},
        {"NoMountPoint",
         {{"FAKE_HDIUTIL_OUTPUT", (INSTALLER_FIXTURES / "mount_no_mount_point.plist").string()}},
         valid,
         "DMG 中没有可用挂载点",
         false},
        {"NoApplication", {}, nullptr, "官方安装包中未找到预期的 Codex 应用", true},
        {"OtherTeam", {}, [](FakeBundle& b) { b.team = "ABCDE12345"; }, "Codex 签名身份验证失败", true},
        {"NotNotarized",
         {},
         [](FakeBundle& b) { b.notarized = false; },
         "spctl 执行失败：" + (home_.path() / "volume/Codex.app").string() +
             ": rejected\nsource=Unnotarized Developer ID",
         true},
        {"IntelOnly",
         {},
         [](FakeBundle& b) { b.archs = "x86_64"; },
         "下载的 Codex 应用不包含 Apple Silicon 架构",
         true},
        {"CopyFails",
         {{"FAKE_DITTO_MODE", "fail"}},
         valid,
         "ditto 执行失败：ditto: " + (apps_ / ".Codex.app.installing").string() + ": No space left on device",
         true},
        {"InstalledCopyBroken",
         {{"FAKE_DITTO_MODE", "tamper"}},
         valid,
         "codesign 执行失败：{installed}: a sealed resource is missing or invalid",
         true},
    };
    InstallerOptions quick;
    // The short limit keeps the hanging attach case fast.
    quick.command_timeout = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty volume and Applications folder, and from a fresh tool
        // log, so the detach assertion sees only this case's calls.
        fs::remove_all(volume_);
        fs::remove_all(apps_);
        fs::remove(home_.path() / "tools.log");
        fs::create_directories(volume_);
        if (c.change) {
            FakeBundle bundle;
            c.change(bundle);
            write_fake_bundle(volume_ / "Codex.app", bundle);
        }
        // Each environment setting lives until the end of this iteration, so it cannot leak into
        // the next case.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) {
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        }
        std::string expected = c.expected;
        // 11 is the length of "{installed}". The broken-copy error names the bundle under its
        // final name, showing that the second check ran after the swap and still removed the
        // bundle.
        if (const auto at = expected.find("{installed}"); at != std::string::npos) {
            expected.replace(at, 11, (apps_ / "Codex.app").string());
        }

        EXPECT_EQ(error_of([&] { install(quick); }), expected);

        // Exactly one detach of the mounted volume is expected when a mount point was read, and
        // none otherwise.
        EXPECT_EQ(tools_.calls_starting("hdiutil detach"),
                  c.detached ? std::vector<std::string>{"hdiutil detach " + volume_.string()}
                             : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(apps_ / "Codex.app")));
        EXPECT_FALSE(fs::exists(apps_ / ".Codex.app.backup"));
    }
}

}  // namespace
}  // namespace falvorn::test
