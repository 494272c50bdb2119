// One install click without a window: install, detect, configure and open the Codex desktop app on a
// pretended Mac (system-facts override) against the loopback download host and the fake macOS tools.
#include "desktop_client/agent_setup.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_client/gateway.h"
#include "platform/process.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"
#include "tools/download_host/download_host.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::DesktopClientError;
using download_host::DownloadHost;
using platform::Json;

// The vendor host name comes from a build definition; the DownloadHost is built with it, and
// entry() builds the installer URL on it.
const std::string VENDOR = FALVORN_TRUSTED_VENDOR_HOST;

// A key, two base URLs and a codex model; run() wraps it in an ActivationRecord for the configure
// step.
Json activation_payload() {
    return Json{{"api_keys",
                 {{"TAVRIN_API_KEY", "sk-setup-test-0123456789"},
                  {"TAVRIN_CODEX_BASE_URL", "https://gateway.example.test/codex/"},
                  {"OPENAI_BASE_URL", "https://gateway.example.test/v1"}}},
                {"models", {{"codex", "gpt-fake-codex"}}}};
}

class AgentSetupTest : public ::testing::Test {
protected:
    // The route is set in the constructor body because fake_image_text needs volume_, which is
    // declared after host_ and only ready once every member is built. Each test then fills volume_
    // with write_bundle before calling run().
    AgentSetupTest() { host_.route("/codex/Codex.dmg", {.text = fake_image_text(volume_)}); }

    // A bundle the fake tools accept; its executable is a script, so opening it really starts a process.
    void write_bundle(const std::string& name, FakeBundle bundle = {}) {
        // This overwrites any archs the caller set, so every bundle lists both architectures and
        // passes on the pretended arm64 Mac.
        bundle.archs = "#!/bin/true x86_64 arm64";
        write_fake_bundle(volume_ / name, bundle);
        // owner_all makes the script executable; without it the open step could not start a
        // process and the pid wait in the first test would fail.
        fs::permissions(volume_ / name / "Contents" / "MacOS" / bundle.executable, fs::perms::owner_all);
    }

    // A catalog entry in the shape read_install_source reads: a macos_dmg installer pointing at
    // the routed image, plus the bundle identity.
    Json entry() const {
        return Json{{"tool_id", "codex_desktop"},
                    {"display_name", "Codex 桌面版"},
                    {"available", true},
                    {"installer",
                     {{"kind", "macos_dmg"},
                      {"url", host_.url(VENDOR, "/codex/Codex.dmg")},
                      {"bundle_id", "com.openai.codex"},
                      {"team_id", "2DC432GLL2"}}}};
    }

    // Runs install, configure and open once; the progress callback ignores the message and appends
    // each percent, in order, to percents_.
    desktop_client::AgentSetupResult run() {
        desktop_client::InstallerOptions options;
        options.http = host_.http_options();
        return desktop_client::install_configure_open(
            "codex_desktop", desktop_client::read_install_source(entry()),
            client::ActivationRecord(activation_payload()),
            [this](const std::string&, int percent) { percents_.push_back(percent); }, options);
    }

    // Returns the DesktopClientError message, or "(no error)" when run succeeds, so a wrong
    // expectation prints something readable; other exception types propagate.
    std::string error_of_run() {
        try {
            (void)run();
        } catch (const DesktopClientError& error) {
            return error.what();
        }
        return "(no error)";
    }

    TempHome home_;
    // Members are built in declaration order: the temporary home first, then the system-facts
    // override and the fake tools, whose log lives in it, then the download host rooted under it.
    ScopedSystemInfo mac_{ScopedSystemInfo::darwin_arm64()};
    ScopedFakeTools tools_{home_.path() / "tools.log"};
    DownloadHost host_{home_.path() / "host", {VENDOR}};
    fs::path volume_ = home_.path() / "volume";
    std::vector<int> percents_;
};

TEST_F(AgentSetupTest, InstallsConfiguresAndOpensReportingEachStep) {
    write_bundle("Codex.app");
    const desktop_client::AgentSetupResult done = run();
    ASSERT_TRUE(done.opened.started);
    // The opened executable is a script, so waiting on its pid returns its exit status; 0 shows
    // the app really ran.
    EXPECT_EQ(platform::wait_for_exit(done.opened.pid), 0);

    const fs::path app = home_.path() / "Applications" / "Codex.app";
    EXPECT_EQ(done.installed.app_path, app.string());
    EXPECT_EQ(done.configured.tool_id, "codex_desktop");
    EXPECT_EQ(done.configured.config_path(), (home_.path() / ".codex" / "config.toml").string());
    EXPECT_EQ(done.opened.command, std::vector<std::string>{(app / "Contents" / "MacOS" / "Codex").string()});
    // Every percent the callback saw, in order; adding or reordering a reported step changes this
    // list.
    EXPECT_EQ(percents_, (std::vector<int>{2, 70, 74, 80, 88, 94, 96, 99}));
    EXPECT_EQ(done.summary_lines(),
              (std::vector<std::string>{
                  "安装完成：" + app.string(),
                  "配置完成：" + (home_.path() / ".codex" / "config.toml").string() + "（智能体设置：" +
                      (home_.path() / ".codex" / ".env").string() + "）",
                  "应用已打开：[\"" + (app / "Contents" / "MacOS" / "Codex").string() + "\"]"}));
    // The client's own env file is written too, beside the agent's config.toml and .env named in
    // the summary.
    EXPECT_TRUE(fs::exists(home_.path() / ".falvorn" / "codex.env"));
}

TEST_F(AgentSetupTest, FailuresBecomeUserMessagesAndStopBeforeConfiguring) {
    struct Case {
        const char* name;
        const char* bundle;
        bool notarized;
        bool mac;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        // The installer's own refusal, its message unchanged.
        {"not notarized", "Codex.app", false, true, "spctl 执行失败："},
        // Installed, but a ChatGPT.app without the Codex resources does not count as Codex.
        {"not detected", "ChatGPT.app", true, true, "安装结束后仍未检测到应用，已停止配置"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears volume_ and Applications so that a bundle left by the previous case
        // cannot satisfy this one.
        fs::remove_all(volume_);
        fs::remove_all(home_.path() / "Applications");
        FakeBundle bundle;
        bundle.notarized = c.notarized;
        write_bundle(c.bundle, bundle);
        const std::string message = error_of_run();
        EXPECT_TRUE(message.starts_with(c.expected_prefix)) << message;
        // Both failures stop before configuring, so neither the agent configuration nor the client
        // env file may exist.
        EXPECT_FALSE(fs::exists(home_.path() / ".codex" / "config.toml"));
        EXPECT_FALSE(fs::exists(home_.path() / ".falvorn" / "codex.env"));
    }
}

TEST(AgentSetupSummary, NamesTheMainFileAndEachMergedAgentFile) {
    struct Case {
        const char* name;
        desktop_client::AgentConfigureResult configured;
        std::string expected;
    };
    client::ToolConfigWriteResult claude{.tool_id = "claude_code",
                                         .env_path = "/h/.falvorn/tools/claude_code/claude_code.env",
                                         .profile_path = "/h/.falvorn/tools/claude_code/profile.json",
                                         .state_path = "/h/.falvorn/tools/claude_code/state.json",
                                         .mode = "created",
                                         .agent_settings_path = "/h/.claude/settings.json",
                                         .agent_env_path = std::nullopt,
                                         .agent_settings_overrides = {},
                                         .agent_settings_checked = std::nullopt,
                                         .agent_settings_error = std::nullopt};
    // hermes is a copy of claude without an agent settings path, which drops the bracketed
    // settings part from its line.
    client::ToolConfigWriteResult hermes = claude;
    hermes.tool_id = "hermes";
    hermes.profile_path = "/h/.falvorn/tools/hermes/profile.json";
    hermes.agent_settings_path = std::nullopt;
    // An empty backup_path and no agent_env_path give a summary line naming only the main config
    // path.
    const desktop_client::CodexConfigureResult codex{.mode = "updated",
                                                     .config_path = "/h/.codex/config.toml",
                                                     .env_path = "/h/.falvorn/codex.env",
                                                     .state_path = "/h/.falvorn/codex-config-state.json",
                                                     .backup_path = "",
                                                     .agent_env_path = std::nullopt};
    const std::vector<Case> cases = {
        {"codex without agent files", {"codex_desktop", codex}, "配置完成：/h/.codex/config.toml"},
        {"claude with its settings",
         {"claude_code", claude},
         "配置完成：/h/.falvorn/tools/claude_code/profile.json（智能体设置：/h/.claude/settings.json）"},
        {"hermes", {"hermes", hermes}, "配置完成：/h/.falvorn/tools/hermes/profile.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The opened command has an argument with a space and quotes, so the last line checks the
        // JSON-style escaping of embedded quotes.
        const desktop_client::AgentSetupResult result{
            .installed = {"x", "/A/X.app", "", "", "created"},
            .configured = c.configured,
            .opened = {.started = true, .pid = 7, .command = {"Terminal", "source \"/h/a b\" && x"}}};
        EXPECT_EQ(result.summary_lines(),
                  (std::vector<std::string>{"安装完成：/A/X.app", c.expected,
                                            "应用已打开：[\"Terminal\", \"source \\\"/h/a b\\\" && x\"]"}));
    }
}

TEST(AgentResults, MapsKeepTheirKeysAndOrder) {
    desktop_client::AgentStatus desktop{.tool_id = "codex_desktop",
                                        .display_name = "Codex 桌面版",
                                        .installed = true,
                                        .kind = client::AgentKind::desktop,
                                        .path = "/A/Codex.app",
                                        .command = "",
                                        .message = "已安装"};
    // to_dict must emit keys in declaration order, and this entry leaves out the empty command
    // key.
    EXPECT_EQ(platform::to_compact_text(desktop.to_dict()),
              "{\"tool_id\": \"codex_desktop\", \"display_name\": \"Codex 桌面版\", \"installed\": true, "
              "\"kind\": \"desktop\", \"path\": \"/A/Codex.app\", \"message\": \"已安装\"}");
    desktop_client::CodexConfigureResult codex{.mode = "created",
                                               .config_path = "/c",
                                               .env_path = "/e",
                                               .state_path = "/s",
                                               .backup_path = "",
                                               .agent_env_path = "/a"};
    // Here backup_path is emitted even though it is empty, unlike the command key above.
    EXPECT_EQ(
        platform::to_compact_text(desktop_client::AgentConfigureResult{"codex_desktop", codex}.to_dict()),
        "{\"tool_id\": \"codex_desktop\", \"mode\": \"created\", \"config_path\": \"/c\", \"env_path\": "
        "\"/e\", \"state_path\": \"/s\", \"backup_path\": \"\", \"agent_env_path\": \"/a\"}");
    EXPECT_EQ(platform::to_compact_text(
                  desktop_client::OpenResult{.started = true, .pid = 42, .command = {"hermes"}}.to_dict()),
              "{\"started\": true, \"pid\": 42, \"command\": [\"hermes\"]}");
}

}  // namespace
}  // namespace falvorn::test
