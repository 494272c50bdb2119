/*
 * Tests the desktop client's installer in two parts: the fixed trust policy, then install_tool run
 * end to end against a loopback DownloadHost and fake macOS tools. The policy tests cover the
 * built-in hosts, the single tool identity, URL acceptance, progress clamping and the key order of
 * results. The fixture writes a fake app bundle into a volume folder, serves its image at
 * /codex/Codex.dmg, pins the system facts to Darwin on arm64, and records every progress report
 * and tool call. With these the tests check step order and side effects: no download stays in the
 * cache, a concurrent second installation is refused, and a bad entry is rejected before anything
 * is created or fetched.
 */
#include "desktop_client/installer.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_bundle.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"
#include "tools/download_host/download_host.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::install_tool;
using desktop_client::InstallerError;
using desktop_client::InstallerOptions;
using download_host::DownloadHost;
using download_host::DownloadRoute;
using download_host::sha256_hex;
using platform::Json;

// VENDOR and OPERATOR come from compile-time definitions, so the tests compare against whatever
// hosts the client was built to trust; UNTRUSTED is also served by the loopback host but must be
// refused.
const std::string VENDOR = FALVORN_TRUSTED_VENDOR_HOST;
const std::string OPERATOR = FALVORN_TRUSTED_OPERATOR_HOST;
const std::string UNTRUSTED = "downloads.untrusted.example";

TEST(InstallerPolicyTest, TrustsExactlyTheBuiltInHostsAndIdentity) {
    // The set must equal exactly these two hosts, so adding or dropping a trusted host fails here.
    EXPECT_EQ(desktop_client::TRUSTED_DOWNLOAD_HOSTS, (std::set<std::string>{VENDOR, OPERATOR}));
    ASSERT_EQ(desktop_client::TRUSTED_TOOL_IDENTITIES.size(), 1u);
    const auto& codex = desktop_client::TRUSTED_TOOL_IDENTITIES.at("codex_desktop");
    EXPECT_EQ(codex.installer_kind, "macos_dmg");
    EXPECT_EQ(codex.bundle_id, "com.openai.codex");
    EXPECT_EQ(codex.team_id, "2DC432GLL2");
    EXPECT_EQ(codex.app_names, (std::set<std::string>{"ChatGPT.app", "Codex.app"}));
    // The download cap is pinned to 1073741824 bytes, which is 1024 × 1024 × 1024.
    EXPECT_EQ(desktop_client::MAX_DOWNLOAD_BYTES, 1073741824u);
}

TEST(InstallerPolicyTest, TrustedUrlAcceptsOnlyHttpsOnTrustedHostsUnchanged) {
    const std::string whitelist = "安装包必须来自客户端内置白名单中的 HTTPS 域名";
    const std::string format = "安装包 URL 格式不受支持";
    // An empty expectation means the URL must come back byte for byte, even with an upper-case
    // scheme or host, a port, dot segments or an encoded query. The last case puts userinfo on an
    // untrusted host and still gets the whitelist message, which shows the host is checked before
    // the format.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://" + VENDOR + "/codex/Codex-1.2.dmg", ""},
        {"https://" + OPERATOR + ":8443/a/../b/Codex.dmg?sig=x%20y&t=1", ""},
        {"HTTPS://" + VENDOR + "/Codex.dmg", ""},
        {"https://" +
             [] {
                 // Upper-cases the trusted vendor host to show that host matching ignores case.
                 std::string upper = VENDOR;
                 for (auto& c : upper) {
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 }
                 return upper;
             }() +
             "/Codex.dmg",
         ""},
        {"http://" + VENDOR + "/Codex.dmg", whitelist},
        {"https://" + UNTRUSTED + "/Codex.dmg", whitelist},
        {"https://" + VENDOR + ".evil.example/Codex.dmg", whitelist},
        {"ftp://" + VENDOR + "/Codex.dmg", whitelist},
        {"", whitelist},
        {"not a url", whitelist},
        {"https://user@" + VENDOR + "/Codex.dmg", format},
        {"https://:secret@" + VENDOR + "/Codex.dmg", format},
        {"https://" + VENDOR + "/Codex.dmg#part", format},
        {"https://user@" + UNTRUSTED + "/Codex.dmg", whitelist},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        try {
            // If no exception is thrown, the URL must be unchanged and the case must expect
            // success; if one is thrown, its message must match. Either kind of mismatch fails the
            // case.
            EXPECT_EQ(desktop_client::detail::_trusted_url(url), url);
            EXPECT_EQ(expected, "");
        } catch (const InstallerError& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

TEST(InstallerPolicyTest, ProgressReportClampsThePercent) {
    std::vector<int> seen;
    const desktop_client::ProgressCallback record = [&](const std::string&, int percent) {
        seen.push_back(percent);
    };
    // long long allows out-of-range inputs: -5 becomes 0 and 250 becomes 100, while 0, 37 and 100
    // pass through unchanged.
    for (const long long percent : {-5LL, 0LL, 37LL, 100LL, 250LL}) {
        desktop_client::detail::report_progress(record, "step", percent);
    }
    EXPECT_THAT(seen, ::testing::ElementsAre(0, 0, 37, 100, 100));
    // An empty callback must be accepted without throwing.
    desktop_client::detail::report_progress({}, "nobody listens", 50);
}

TEST(InstallerPolicyTest, ResultMapKeepsItsKeyOrder) {
    const desktop_client::InstallResult result{"codex_desktop", "/Users/a/Applications/Codex.app",
                                               "https://x/Codex.dmg", std::string(64, 'a'), "updated"};
    // The compact text must list the keys in field order (tool_id, app_path, source_url, sha256,
    // mode), not sorted.
    EXPECT_EQ(platform::to_compact_text(result.to_dict()),
              "{\"tool_id\": \"codex_desktop\", \"app_path\": \"/Users/a/Applications/Codex.app\", "
              "\"source_url\": \"https://x/Codex.dmg\", \"sha256\": \"" +
                  std::string(64, 'a') + "\", \"mode\": \"updated\"}");
}

// ---- install_tool against the loopback host and the fake macOS tools ----

class InstallToolTest : public ::testing::Test {
protected:
    // The bundle is written before the route is registered because the served text is computed
    // from the volume at that moment.
    InstallToolTest() {
        write_fake_bundle(volume_ / "Codex.app", {});
        host_.route("/codex/Codex.dmg", {.text = fake_image_text(volume_)});
    }

    // Builds a catalog entry that passes every check; tests change one field of a copy to trigger
    // one rule.
    Json entry(const std::string& url) const {
        return Json{{"tool_id", "codex_desktop"},
                    {"available", true},
                    {"installer",
                     {{"kind", "macos_dmg"},
                      {"url", url},
                      {"bundle_id", "com.openai.codex"},
                      {"team_id", "2DC432GLL2"}}}};
    }

    InstallerOptions options() const {
        InstallerOptions options;
        options.http = host_.http_options();
        return options;
    }

    // Returns the InstallerError message, or "(no error)" so that an unexpected success shows up
    // as a string mismatch; other exceptions propagate. Progress goes into reports_ through
    // recorder().
    std::string error_of(const Json& tool) {
        try {
            install_tool(tool, recorder(), home_.str(), options());
        } catch (const InstallerError& error) {
            return error.what();
        }
        return "(no error)";
    }

    desktop_client::ProgressCallback recorder() {
        return [this](const std::string& message, int percent) { reports_.emplace_back(message, percent); };
    }

    // directory_iterator throws if cache_ is missing, so callers rely on an earlier install having
    // created the cache directory.
    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(cache_)) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    // Declaration order matters: home_ must exist before tools_, host_, volume_ and cache_ derive
    // their paths from it, and mac_ pins the system facts for the fixture's lifetime.
    TempHome home_;
    ScopedSystemInfo mac_{ScopedSystemInfo::darwin_arm64()};
    ScopedFakeTools tools_{home_.path() / "tools.log"};
    DownloadHost host_{home_.path() / "host", {VENDOR, OPERATOR, UNTRUSTED}};
    fs::path volume_ = home_.path() / "volume";
    fs::path cache_ = home_.path() / ".falvorn" / "cache" / "downloads";
    std::vector<std::pair<std::string, int>> reports_;
};

TEST_F(InstallToolTest, DownloadsVerifiesAndInstallsLeavingNoDownload) {
    const std::string url = host_.url(VENDOR, "/codex/Codex.dmg");

    const auto result = install_tool(entry(url), recorder(), home_.str(), options());

    EXPECT_EQ(result.tool_id, "codex_desktop");
    EXPECT_EQ(result.app_path, (home_.path() / "Applications" / "Codex.app").string());
    EXPECT_EQ(result.source_url, url);
    EXPECT_EQ(result.sha256, sha256_hex(fake_image_text(volume_)));
    // The first install into an empty home reports "created"; the second one below, with no
    // callback, reports "updated".
    EXPECT_EQ(result.mode, "created");
    EXPECT_TRUE(fs::is_directory(result.app_path));
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    // The image is tiny, so the download step shows 0 MB; the percents rise 2, 70, 74, 80, 88, 94
    // across the fixed sequence of steps.
    EXPECT_THAT(reports_,
                ::testing::ElementsAre(std::pair<std::string, int>{"准备下载 Codex 官方安装包", 2},
                                       std::pair<std::string, int>{"正在下载 Codex：0 MB", 70},
                                       std::pair<std::string, int>{"正在挂载安装包", 74},
                                       std::pair<std::string, int>{"正在验证 OpenAI 签名与 Apple 公证", 80},
                                       std::pair<std::string, int>{"正在安装到当前用户的应用目录", 88},
                                       std::pair<std::string, int>{"Codex 安装完成", 94}));
    // The image handed to hdiutil was the downloaded file in the cache.
    const auto attach = tools_.calls_starting("hdiutil attach");
    ASSERT_EQ(attach.size(), 1u);
    // The attached path must end in .falvorn/cache/downloads/codex-<name without a slash>.dmg.
    EXPECT_THAT(attach[0], ::testing::MatchesRegex(".*/\\.falvorn/cache/downloads/codex-[^/]*\\.dmg"));

    EXPECT_EQ(install_tool(entry(url), {}, home_.str(), options()).mode, "updated");
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
}

// Two installations at once: while the first is about to swap, a second one (on its own thread) fails at
// once with a clear message and touches nothing; the first then ends with a whole application, and the
// lock dies with it so that the next installation runs.
TEST_F(InstallToolTest, ASecondInstallationWhileOneRunsFailsAtOnceAndTouchesNothing) {
    const std::string url = host_.url(VENDOR, "/codex/Codex.dmg");
    // An earlier install makes the next call an update, so the swap of an existing app is what
    // runs concurrently.
    ASSERT_EQ(install_tool(entry(url), {}, home_.str(), options()).mode, "created");
    // Recording a baseline lets the later check count only the first installation's attach.
    const auto attaches_before = tools_.calls_starting("hdiutil attach").size();

    std::string second;
    const desktop_client::ProgressCallback first_progress = [&](const std::string& message, int percent) {
        reports_.emplace_back(message, percent);
        if (message == "正在安装到当前用户的应用目录") {
            // The second installation runs on its own thread and is joined inside the first one's
            // callback at the install step, while the first still holds the lock. If the second
            // waited for the lock instead of failing, this join would never return.
            std::thread([&] { second = error_of(entry(url)); }).join();
        }
    };
    const auto first = install_tool(entry(url), first_progress, home_.str(), options());

    EXPECT_EQ(second, "另一个 Codex 安装正在进行，请等它结束后再试");
    EXPECT_EQ(first.mode, "updated");
    EXPECT_TRUE(fs::is_directory(home_.path() / "Applications" / "Codex.app" / "Contents"));
    // No backup or staging sibling may survive the swap.
    EXPECT_FALSE(fs::exists(home_.path() / "Applications" / ".Codex.app.backup"));
    EXPECT_FALSE(fs::exists(home_.path() / "Applications" / ".Codex.app.installing"));
    // The second one downloaded and mounted nothing and reported no progress of its own.
    EXPECT_EQ(tools_.calls_starting("hdiutil attach").size(), attaches_before + 1);
    // Six reports are exactly the first installation's steps; the second used error_of, whose
    // recorder would have pushed any progress of its own past six.
    EXPECT_EQ(reports_.size(), 6u);
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());

    // Succeeding again shows that the lock ended with the first installation.
    EXPECT_EQ(install_tool(entry(url), {}, home_.str(), options()).mode, "updated");
}

TEST_F(InstallToolTest, FailedInstallationLeavesNoDownloadEither) {
    // Rewrites the bundle as not notarized, so the spctl check fails after the download and mount.
    write_fake_bundle(volume_ / "Codex.app", {.notarized = false});

    EXPECT_THAT(error_of(entry(host_.url(OPERATOR, "/codex/Codex.dmg"))),
                ::testing::StartsWith("spctl 执行失败："));
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(home_.path() / "Applications" / "Codex.app"));
}

TEST_F(InstallToolTest, LeftoverDownloadsOfAKilledInstallationAreSweptAtTheStart) {
    struct Leftover {
        std::string name;
        bool swept;
    };
    // Only the first two names are swept: the kept ones have a 3-character or upper-case middle, a
    // .txt ending, or no codex- prefix, while both swept names have a 12-character middle of
    // lowercase letters, digits or underscore.
    const std::vector<Leftover> leftovers = {
        {"codex-abcdefghij_9.dmg.part", true},
        {"codex-0123456789ab.dmg", true},
        {"codex-abc.dmg.part", false},           // not our naming
        {"codex-ABCDEFGHIJKL.dmg.part", false},  //
        {"codex-abcdefghijkl.txt", false},       //
        {"notes.dmg.part", false},               //
    };
    for (const auto& leftover : leftovers) {
        write_text(cache_ / leftover.name, "partial image");
    }
    // A 404 makes the install fail early, which shows the sweep runs at the start, before the
    // download.
    host_.route("/codex/Codex.dmg", {.kind = DownloadRoute::Kind::status, .status = 404});
    error_of(entry(host_.url(VENDOR, "/codex/Codex.dmg")));
    for (const auto& leftover : leftovers) {
        EXPECT_EQ(fs::exists(cache_ / leftover.name), !leftover.swept) << leftover.name;
    }
}

TEST_F(InstallToolTest, DownloadFailureLeavesNoDownload) {
    host_.route("/codex/Codex.dmg", {.kind = DownloadRoute::Kind::status, .status = 404});
    // The HTTP status and reason appear after the download-failure prefix.
    EXPECT_EQ(error_of(entry(host_.url(VENDOR, "/codex/Codex.dmg"))),
              "下载安装包失败：HTTP Error 404: Not Found");
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    // Nothing was downloaded, so no fake tool such as hdiutil may have been called.
    EXPECT_THAT(tools_.calls(), ::testing::IsEmpty());
}

// Each case breaks one rule, and afterwards neither .falvorn nor Applications may exist in the
// home.
TEST_F(InstallToolTest, ChecksTheEntryInOrderBeforeTouchingAnything) {
    const std::string good_url = host_.url(VENDOR, "/codex/Codex.dmg");
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json tool = entry(good_url);
        change(tool);
        return tool;
    };
    struct Case {
        const char* name;
        Json tool;
        std::optional<platform::SystemFacts> facts;  ///< none: Darwin on arm64
        std::string expected;
    };
    // Variants of the system facts: an Intel Mac, Linux on arm, and an upper-case AARCH64 machine
    // name.
    platform::SystemFacts intel_mac = ScopedSystemInfo::darwin_arm64();
    intel_mac.machine = "x86_64";
    platform::SystemFacts linux_arm = ScopedSystemInfo::darwin_arm64();
    linux_arm.system = "Linux";
    linux_arm.machine = "aarch64";
    platform::SystemFacts upper_aarch = ScopedSystemInfo::darwin_arm64();
    upper_aarch.machine = "AARCH64";

    const std::string whitelist = "安装包必须来自客户端内置白名单中的 HTTPS 域名";
    // A missing tool_id is reported as "unknown". An unavailable entry gives its own reason even
    // though its kind is also wrong, so availability is checked before kind. A missing, 0, empty
    // or null available counts as unavailable, and a null reason falls back to the generic
    // message. Kind and bundle_id are compared case-sensitively. The Intel case carries a bad URL
    // yet gets the platform message, so the platform is checked before the URL. AARCH64 passes the
    // platform check and then fails on its http URL.
    const std::vector<Case> cases = {
        {"NoToolId", with([](Json& t) { t.erase("tool_id"); }), {}, "不支持的自动安装工具：unknown"},
        {"OtherTool",
         with([](Json& t) { t["tool_id"] = "claude_code"; }),
         {},
         "不支持的自动安装工具：claude_code"},
        {"UnavailableWithReason",
         with([](Json& t) {
             t["available"] = false;
             t["reason"] = "暂未开放";
             t["installer"]["kind"] = "shell";
         }),
         {},
         "暂未开放"},
        {"AvailableMissing", with([](Json& t) { t.erase("available"); }), {}, "该工具当前没有可用安装源"},
        {"AvailableZero", with([](Json& t) { t["available"] = 0; }), {}, "该工具当前没有可用安装源"},
        {"AvailableEmptyText", with([](Json& t) { t["available"] = ""; }), {}, "该工具当前没有可用安装源"},
        {"AvailableNullReasonNull",
         with([](Json& t) {
             t["available"] = nullptr;
             t["reason"] = nullptr;
         }),
         {},
         "该工具当前没有可用安装源"},
        {"WrongKind",
         with([](Json& t) { t["installer"]["kind"] = "MACOS_DMG"; }),
         {},
         "服务端返回了客户端不允许执行的安装类型"},
        {"NoInstaller",
         with([](Json& t) { t["installer"] = nullptr; }),
         {},
         "服务端返回了客户端不允许执行的安装类型"},
        {"IntelMacBeforeUrl", with([](Json& t) { t["installer"]["url"] = "http://evil.example/x.dmg"; }),
         intel_mac, "当前安装计划只支持 macOS Apple Silicon"},
        {"LinuxOnArm", entry(good_url), linux_arm, "当前安装计划只支持 macOS Apple Silicon"},
        {"UpperCaseAarch64Passes",
         with([](Json& t) { t["installer"]["url"] = "http://" + VENDOR + "/x.dmg"; }), upper_aarch,
         whitelist},
        {"EmptyUrl", with([](Json& t) { t["installer"]["url"] = ""; }), {}, whitelist},
        {"UntrustedHost",
         with([&](Json& t) { t["installer"]["url"] = host_.url(UNTRUSTED, "/codex/Codex.dmg"); }),
         {},
         whitelist},
        {"UserInfo",
         with([&](Json& t) { t["installer"]["url"] = "https://me@" + VENDOR + "/codex/Codex.dmg"; }),
         {},
         "安装包 URL 格式不受支持"},
        {"BundleIdCase",
         with([](Json& t) { t["installer"]["bundle_id"] = "com.openai.Codex"; }),
         {},
         "安装目录中的发布者身份与客户端信任策略不一致"},
        {"TeamMissing",
         with([](Json& t) { t["installer"].erase("team_id"); }),
         {},
         "安装目录中的发布者身份与客户端信任策略不一致"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own system facts for the duration of that case, falling back to
        // Darwin on arm64 when it gives none.
        const ScopedSystemInfo facts(c.facts.value_or(ScopedSystemInfo::darwin_arm64()));
        EXPECT_EQ(error_of(c.tool), c.expected);
        EXPECT_FALSE(fs::exists(home_.path() / ".falvorn"));
        EXPECT_FALSE(fs::exists(home_.path() / "Applications"));
    }
    // No case may have reached the host, reported progress or run a tool.
    EXPECT_EQ(host_.requests("/codex/Codex.dmg").count, 0);
    EXPECT_THAT(reports_, ::testing::IsEmpty());
    EXPECT_THAT(tools_.calls(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace falvorn::test
