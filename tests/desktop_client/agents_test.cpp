#include "desktop_client/agents.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/codex_launcher.h"
#include "client/tool_config_writer.h"
#include "client/tool_profiles.h"
#include "desktop_client/gateway.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::DesktopClientError;
using desktop_client::Json;
using namespace std::chrono_literals;

const fs::path FAKES = FALVORN_FAKES_DIR;
const fs::path FIXTURES = fs::path(FALVORN_TESTS_DIR) / "desktop_client" / "fixtures" / "agents";

// Obviously fake; still compared without printing wherever it could show up.
const std::string FAKE_TOKEN = "sk-fake-agents-test-token-0000";

Json activation_payload() {
    return Json{{"api_keys",
                 {{"TAVRIN_API_KEY", FAKE_TOKEN},
                  {"TAVRIN_CODEX_BASE_URL", "https://gateway.example.test/codex/"},
                  {"OPENAI_BASE_URL", "https://gateway.example.test/v1"},
                  {"ANTHROPIC_BASE_URL", "https://gateway.example.test/anthropic"}}},
                {"models", {{"codex", "gpt-fake-codex"}, {"default_text", "gpt-fake-text"}}},
                {"plan", {{"name", "Pro"}}},
                {"device", {{"id", "device-1"}}}};
}

platform::SystemFacts linux_x86_64() {
    platform::SystemFacts facts = ScopedSystemInfo::darwin_arm64();
    facts.system = "Linux";
    facts.release = "6.1.0";
    facts.machine = "x86_64";
    return facts;
}

std::vector<std::string> keys_of(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

/// Each recorded call of a fake macOS tool: its arguments.
std::vector<std::vector<std::string>> read_calls(const fs::path& log) {
    std::vector<std::vector<std::string>> calls;
    if (!fs::exists(log)) {
        return calls;
    }
    std::vector<std::string> current;
    std::string arg;
    for (const char c : read_file(log)) {
        if (c == '\0') {
            current.push_back(arg);
            arg.clear();
        } else if (c == '\036') {
            calls.push_back(current);
            current.clear();
        } else {
            arg += c;
        }
    }
    return calls;
}

void make_dirs(const fs::path& path) {
    fs::create_directories(path);
}

void make_executable(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
}

/// A test home with a private search path holding only the chosen fakes (plus the system directories the
/// fake scripts need), and logs/answer folders for the fake macOS tools.
class AgentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = home_.path() / "bin";
        make_dirs(bin_);
        osascript_log_ = home_.path() / "osascript.log";
        mdfind_log_ = home_.path() / "mdfind.log";
        osascript_answers_ = home_.path() / "osascript-answers";
        mdfind_answers_ = home_.path() / "mdfind-answers";
        make_dirs(osascript_answers_);
        make_dirs(mdfind_answers_);
        env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.string() + ":/usr/bin:/bin"));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_OSASCRIPT_SCRIPT_LOG", osascript_log_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_MDFIND_LOG", mdfind_log_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_OSASCRIPT_ANSWERS", osascript_answers_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_MDFIND_ANSWERS", mdfind_answers_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_OSASCRIPT_SLEEP", std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_MDFIND_SLEEP", std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_AGENT_LOG", std::nullopt));
    }

    void install_fakes(const std::vector<std::string>& names, const fs::path& dir) {
        make_dirs(dir);
        for (const std::string& name : names) {
            fs::create_symlink(FAKES / name, dir / name);
        }
    }
    void install_fakes(const std::vector<std::string>& names) { install_fakes(names, bin_); }

    void set_env(const std::string& name, const std::optional<std::string>& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    fs::path make_bundle(const fs::path& bundle) {
        make_dirs(bundle / "Contents");
        return bundle;
    }

    TempHome home_;
    fs::path bin_;
    fs::path osascript_log_, mdfind_log_, osascript_answers_, mdfind_answers_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// --- registry and command-line detection ---------------------------------------------------------------

TEST_F(AgentsTest, CommandLineAgentIsFoundOnPathByFullPathOrReportedMissing) {
    struct Case {
        std::string tool_id, display_name, command;
    };
    const std::vector<Case> cases = {{"claude_code", "Claude Code", "claude"},
                                     {"hermes", "Hermes", "hermes"},
                                     {"openclaw", "OpenClaw", "openclaw"}};
    const std::vector<std::string> cli_keys = {"tool_id", "display_name", "installed", "kind",
                                               "path",    "command",      "message"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool_id);
        Json missing = desktop_client::agent_status(c.tool_id).to_dict();
        EXPECT_EQ(keys_of(missing), cli_keys);
        EXPECT_EQ(missing, (Json{{"tool_id", c.tool_id},
                                 {"display_name", c.display_name},
                                 {"installed", false},
                                 {"kind", "cli"},
                                 {"path", ""},
                                 {"command", c.command},
                                 {"message", "未检测到 " + c.command + " 命令"}}));
    }

    // Two directories on the search path hold the command: the first one wins, reported in full.
    const fs::path second = home_.path() / "bin2";
    install_fakes({"claude", "hermes", "openclaw"}, second);
    install_fakes({"claude", "hermes", "openclaw"});
    set_env("PATH", bin_.string() + ":" + second.string() + ":/usr/bin:/bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool_id);
        const desktop_client::AgentStatus found = desktop_client::agent_status(c.tool_id);
        EXPECT_EQ(keys_of(found.to_dict()), cli_keys);
        EXPECT_TRUE(found.installed);
        EXPECT_EQ(found.kind, client::AgentKind::cli);
        EXPECT_EQ(found.command, c.command);
        EXPECT_EQ(found.path, (bin_ / c.command).string());
        EXPECT_EQ(found.message, "已安装");
    }
}

TEST_F(AgentsTest, UnknownAgentIsRefusedByEveryOperation) {
    for (const std::string id : {"cursor", "codex", ""}) {
        SCOPED_TRACE(id);
        const std::string expected = "unknown agent: " + id;
        try {
            desktop_client::agent_status(id);
            ADD_FAILURE() << "agent_status accepted " << id;
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(), expected);
        }
        try {
            desktop_client::configure_agent(client::ActivationRecord(activation_payload()), id);
            ADD_FAILURE() << "configure_agent accepted " << id;
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(), expected);
        }
        try {
            desktop_client::open_agent(id);
            ADD_FAILURE() << "open_agent accepted " << id;
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
    EXPECT_FALSE(fs::exists(home_.path() / ".falvorn"));
}

TEST(AgentRegistry, InstallInstructionsKnowTheFourAgentsAndNothingElse) {
    EXPECT_EQ(desktop_client::install_instructions("cursor"), "未知智能体");
    EXPECT_EQ(desktop_client::install_instructions("codex"), "未知智能体");
    EXPECT_EQ(desktop_client::install_instructions("hermes"),
              "Hermes 自动安装源尚未发布，客户端会明确保持不可安装状态。");
    for (const client::AgentEntry& agent : client::AGENT_TABLE) {
        SCOPED_TRACE(agent.tool_id);
        EXPECT_NE(desktop_client::install_instructions(std::string(agent.tool_id)), "未知智能体");
    }
    // The agents the tool writer sets up are exactly the tools it supports.
    const std::vector<std::string> supported(std::begin(client::SUPPORTED_TOOLS),
                                             std::end(client::SUPPORTED_TOOLS));
    std::vector<std::string> commands;
    for (const client::AgentEntry& agent : client::AGENT_TABLE) {
        if (agent.setup == client::AgentSetup::tool) {
            commands.emplace_back(agent.tool_id);
        }
    }
    EXPECT_EQ(commands, supported);
}

// --- Codex desktop detection ---------------------------------------------------------------------------

TEST_F(AgentsTest, OffMacOsCodexDesktopIsNotInstalledWithoutLookingAnywhere) {
    install_fakes({"osascript", "mdfind"});
    make_bundle(home_.path() / "Applications" / "Codex.app");
    (void)home_.write_file("osascript-answers/Codex", (home_.path() / "Applications" / "Codex.app").string());
    for (const std::string system : {"Linux", "Windows"}) {
        SCOPED_TRACE(system);
        platform::SystemFacts facts = linux_x86_64();
        facts.system = system;
        ScopedSystemInfo scoped(facts);
        const Json status = desktop_client::agent_status("codex_desktop").to_dict();
        EXPECT_EQ(keys_of(status), (std::vector<std::string>{"tool_id", "display_name", "installed", "kind",
                                                             "path", "message"}));
        EXPECT_EQ(status, (Json{{"tool_id", "codex_desktop"},
                                {"display_name", "Codex 桌面版"},
                                {"installed", false},
                                {"kind", "desktop"},
                                {"path", ""},
                                {"message", "未检测到 Codex 桌面版应用"}}));
        EXPECT_EQ(desktop_client::find_macos_app({"Codex.app"}), "");
    }
    EXPECT_FALSE(fs::exists(osascript_log_));
    EXPECT_FALSE(fs::exists(mdfind_log_));
}

TEST_F(AgentsTest, FolderStageTriesRootsInOrderThenNamesAndStopsThere) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "mdfind"});
    const std::vector<std::string> names = {"Codex.app", "OpenAI Codex.app", "ChatGPT.app"};
    struct Case {
        std::string label;
        std::vector<std::string> first_root, second_root;  // entries; "->x" makes a dangling link
        std::string expected;                              // "1/name" or "2/name"
    };
    const std::vector<Case> cases = {
        {"first root wins over second", {"Codex.app"}, {"Codex.app"}, "1/Codex.app"},
        {"a later name in the first root beats an earlier one in the second",
         {"OpenAI Codex.app"},
         {"Codex.app"},
         "1/OpenAI Codex.app"},
        {"within a root the earlier name wins", {"ChatGPT.app", "Codex.app"}, {}, "1/Codex.app"},
        {"a dangling link does not count", {"Codex.app->x"}, {"Codex.app"}, "2/Codex.app"},
        {"any kind of entry counts", {"OpenAI Codex.app=file"}, {}, "1/OpenAI Codex.app"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path base = home_.path() / ("roots" + std::to_string(index++));
        const fs::path roots[] = {base / "1", base / "2"};
        for (int r = 0; r < 2; ++r) {
            make_dirs(roots[r]);
            for (const std::string& entry : r == 0 ? c.first_root : c.second_root) {
                if (const auto arrow = entry.find("->"); arrow != std::string::npos) {
                    fs::create_symlink(roots[r] / entry.substr(arrow + 2), roots[r] / entry.substr(0, arrow));
                } else if (const auto equals = entry.find("=file"); equals != std::string::npos) {
                    std::ofstream(roots[r] / entry.substr(0, equals)) << "x";
                } else {
                    make_bundle(roots[r] / entry);
                }
            }
        }
        EXPECT_EQ(desktop_client::detail::_find_macos_app_in({roots[0], roots[1]}, names, 200ms),
                  (base / c.expected).string());
    }
    // Found in a folder: no tool was asked.
    EXPECT_FALSE(fs::exists(osascript_log_));
    EXPECT_FALSE(fs::exists(mdfind_log_));

    // The public entry looks in the home's Applications folder.
    make_bundle(home_.path() / "Applications" / "OpenAI Codex.app");
    EXPECT_EQ(desktop_client::find_codex_desktop_app(200ms),
              (home_.path() / "Applications" / "OpenAI Codex.app").string());
}

TEST_F(AgentsTest, ChatGptBundleCountsOnlyWithItsCodexFile) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "mdfind"});
    // A running Codex elsewhere would be found by a later stage; the folder stage must not fall through.
    const fs::path elsewhere = make_bundle(home_.path() / "elsewhere" / "Codex.app");
    (void)home_.write_file("osascript-answers/Codex", elsewhere.string() + "\n");
    const fs::path chatgpt = home_.path() / "Applications" / "ChatGPT.app";
    const fs::path codex_file = chatgpt / "Contents" / "Resources" / "codex";

    struct Case {
        std::string label;
        std::string codex_entry;  // "", "file", "link", "dir", "dangling"
        bool counts;
    };
    const std::vector<Case> cases = {
        {"no codex file", "", false},
        {"regular file", "file", true},
        {"link to a regular file", "link", true},
        {"a directory", "dir", false},
        {"dangling link", "dangling", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(chatgpt);
        make_dirs(chatgpt / "Contents" / "Resources");
        if (c.codex_entry == "file") {
            std::ofstream(codex_file) << "#!/bin/sh\n";
        } else if (c.codex_entry == "link") {
            std::ofstream(chatgpt / "Contents" / "Resources" / "codex-real") << "#!/bin/sh\n";
            fs::create_symlink("codex-real", codex_file);
        } else if (c.codex_entry == "dir") {
            make_dirs(codex_file);
        } else if (c.codex_entry == "dangling") {
            fs::create_symlink("missing", codex_file);
        }
        const Json status = desktop_client::agent_status("codex_desktop", 200ms).to_dict();
        EXPECT_EQ(status.at("installed"), c.counts);
        EXPECT_EQ(status.at("path"), c.counts ? chatgpt.string() : "");
        EXPECT_EQ(status.at("message"), c.counts ? "已安装" : "未检测到 Codex 桌面版应用");
    }
    EXPECT_TRUE(read_calls(osascript_log_).empty());
}

TEST_F(AgentsTest, RunningApplicationAnswerMustBeAnExistingBundlePath) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript"});
    const fs::path bundle = make_bundle(home_.path() / "Running" / "Codex.app");
    struct Case {
        std::string label, output;
        int exit_status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain answer", bundle.string() + "\n", 0, bundle.string()},
        {"white space around it", "  \t" + bundle.string() + " \n\n", 0, bundle.string()},
        {"trailing slash", bundle.string() + "/\n", 0, ""},
        {"not an app", (home_.path() / "Running").string() + "\n", 0, ""},
        {"bundle that does not exist", (home_.path() / "Gone.app").string() + "\n", 0, ""},
        {"non-zero exit status", bundle.string() + "\n", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        (void)home_.write_file("osascript-answers/Codex", c.output);
        (void)home_.write_file("osascript-answers/Codex.exit", std::to_string(c.exit_status));
        EXPECT_EQ(desktop_client::detail::_running_macos_app_path("Codex", 2s), c.expected);
    }
    const auto calls = read_calls(osascript_log_);
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"-e",
                                        "tell application \"System Events\" to get POSIX path of "
                                        "application file of (first process whose name is \"Codex\")"}));
}

TEST_F(AgentsTest, SpotlightLineMustExistAndCarryTheExactName) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"mdfind"});
    const fs::path bundle = make_bundle(home_.path() / "Spot" / "Codex.app");
    const fs::path lower = make_bundle(home_.path() / "Spot" / "codex.app");
    const fs::path other = make_bundle(home_.path() / "Spot" / "Codex Beta.app");
    struct Case {
        std::string label, output;
        int exit_status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"first usable line",
         (home_.path() / "Gone" / "Codex.app").string() + "\n" + other.string() + "\n" + bundle.string() +
             "\n",
         0, bundle.string()},
        {"trimmed line", "   " + bundle.string() + "  \r\n", 0, bundle.string()},
        {"name differs in case only", lower.string() + "\n", 0, ""},
        {"no output", "", 0, ""},
        {"non-zero exit status", bundle.string() + "\n", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        (void)home_.write_file("mdfind-answers/Codex.app", c.output);
        (void)home_.write_file("mdfind-answers/Codex.app.exit", std::to_string(c.exit_status));
        EXPECT_EQ(desktop_client::detail::_spotlight_macos_app_path("Codex.app", 2s), c.expected);
    }
    const auto calls = read_calls(mdfind_log_);
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{
                  "kMDItemContentType == 'com.apple.application-bundle' && kMDItemFSName == 'Codex.app'"}));
}

TEST_F(AgentsTest, StagesRunInOrderRunningApplicationsBeforeSpotlight) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "mdfind"});
    const fs::path running = make_bundle(home_.path() / "Running" / "OpenAI Codex.app");
    const fs::path spotlight = make_bundle(home_.path() / "Spot" / "Codex.app");
    (void)home_.write_file("mdfind-answers/Codex.app", spotlight.string() + "\n");

    // Spotlight alone: every running-application query is asked first, in name order.
    EXPECT_EQ(desktop_client::find_codex_desktop_app(2s), spotlight.string());
    auto calls = read_calls(osascript_log_);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[0][1].find("name is \"Codex\")"), std::string::npos);
    EXPECT_NE(calls[1][1].find("name is \"OpenAI Codex\")"), std::string::npos);
    EXPECT_NE(calls[2][1].find("name is \"ChatGPT\")"), std::string::npos);
    EXPECT_EQ(read_calls(mdfind_log_).size(), 1u);

    // A running application beats Spotlight, even for a later name.
    (void)home_.write_file("osascript-answers/OpenAI Codex", running.string() + "\n");
    fs::remove(mdfind_log_);
    EXPECT_EQ(desktop_client::find_codex_desktop_app(2s), running.string());
    EXPECT_FALSE(fs::exists(mdfind_log_));

    // Nothing anywhere: three queries of each tool, then not installed.
    fs::remove(home_.path() / "osascript-answers" / "OpenAI Codex");
    fs::remove(home_.path() / "mdfind-answers" / "Codex.app");
    fs::remove(osascript_log_);
    EXPECT_FALSE(desktop_client::agent_status("codex_desktop", 2s).installed);
    EXPECT_EQ(read_calls(osascript_log_).size(), 3u);
    EXPECT_EQ(read_calls(mdfind_log_).size(), 3u);
}

TEST_F(AgentsTest, HangingLookupToolsAreStoppedAtTheTimeOut) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "mdfind"});
    // Answers exist, so an empty result can only come from the tools being stopped.
    const fs::path bundle = make_bundle(home_.path() / "Running" / "Codex.app");
    (void)home_.write_file("osascript-answers/Codex", bundle.string() + "\n");
    (void)home_.write_file("mdfind-answers/Codex.app", bundle.string() + "\n");
    ASSERT_EQ(desktop_client::find_codex_desktop_app(5s), bundle.string());

    set_env("FAKE_OSASCRIPT_SLEEP", "30");
    set_env("FAKE_MDFIND_SLEEP", "30");
    // The default time-out of one call, then the whole detection with a short one.
    EXPECT_EQ(desktop_client::detail::_running_macos_app_path("Codex"), "");
    EXPECT_EQ(desktop_client::detail::_spotlight_macos_app_path("Codex.app", 300ms), "");
    const Json status = desktop_client::agent_status("codex_desktop", 300ms).to_dict();
    EXPECT_EQ(status.at("installed"), false);
    EXPECT_EQ(status.at("path"), "");
}

// --- configuration --------------------------------------------------------------------------------------

TEST_F(AgentsTest, ConfiguringAnAgentThatIsNotInstalledIsRefused) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "mdfind"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude_code", "Claude Code 尚未安装，请先点击安装"},
        {"hermes", "Hermes 尚未安装，请先点击安装"},
        {"openclaw", "OpenClaw 尚未安装，请先点击安装"},
        {"codex_desktop", "Codex 桌面版 尚未安装，请先点击安装"},
    };
    for (const auto& [tool_id, message] : cases) {
        SCOPED_TRACE(tool_id);
        try {
            desktop_client::configure_agent(client::ActivationRecord(activation_payload()), tool_id);
            ADD_FAILURE() << "configured " << tool_id;
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    EXPECT_FALSE(fs::exists(home_.path() / ".falvorn"));
    EXPECT_FALSE(fs::exists(home_.path() / ".codex"));
}

TEST_F(AgentsTest, ConfigureAgentReturnsTheWritersMapsWithToolIdFirst) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"hermes"});
    make_bundle(home_.path() / "Applications" / "Codex.app");
    const fs::path& h = home_.path();

    const Json codex =
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "codex_desktop")
            .to_dict();
    EXPECT_EQ(codex, (Json{{"tool_id", "codex_desktop"},
                           {"mode", "created"},
                           {"config_path", (h / ".codex/config.toml").string()},
                           {"env_path", (h / ".falvorn/codex.env").string()},
                           {"state_path", (h / ".falvorn/codex-config-state.json").string()},
                           {"backup_path", ""}}));
    EXPECT_EQ(keys_of(codex).front(), "tool_id");
    const Json again =
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "codex_desktop")
            .to_dict();
    EXPECT_EQ(again.at("mode"), "updated");
    EXPECT_EQ(again.at("backup_path"), "");  // the same configuration again is no replacement

    const Json hermes =
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "hermes").to_dict();
    EXPECT_EQ(hermes, (Json{{"tool_id", "hermes"},
                            {"env_path", (h / ".falvorn/tools/hermes/hermes.env").string()},
                            {"profile_path", (h / ".falvorn/tools/hermes/profile.json").string()},
                            {"state_path", (h / ".falvorn/tools/hermes/state.json").string()},
                            {"mode", "created"}}));
    EXPECT_FALSE(fs::exists(h / ".falvorn/tools/claude_code"));
}

TEST_F(AgentsTest, WithAgentSettingsTheAgentsOwnFilesAreMergedAndNamedAfterTheOtherKeys) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"claude"});
    make_bundle(home_.path() / "Applications" / "Codex.app");
    const fs::path& h = home_.path();

    const Json codex =
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "codex_desktop", true)
            .to_dict();
    EXPECT_EQ(keys_of(codex), (std::vector<std::string>{"tool_id", "mode", "config_path", "env_path",
                                                        "state_path", "backup_path", "agent_env_path"}));
    EXPECT_EQ(codex.at("agent_env_path"), (h / ".codex/.env").string());
    EXPECT_TRUE(read_file(h / ".codex/.env") == "TAVRIN_API_KEY=" + FAKE_TOKEN + "\n");

    const fs::path settings = home_.write_file(".claude/settings.json", R"({"theme": "light"})");
    const Json claude =
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "claude_code", true)
            .to_dict();
    EXPECT_EQ(keys_of(claude), (std::vector<std::string>{"tool_id", "env_path", "profile_path", "state_path",
                                                         "mode", "agent_settings_path"}));
    EXPECT_EQ(claude.at("agent_settings_path"), settings.string());
    const Json merged = platform::parse_json(read_file(settings));
    EXPECT_EQ(merged.at("theme"), "light");
    EXPECT_EQ(merged.at("env").at("ANTHROPIC_BASE_URL"), "https://gateway.example.test/anthropic");
    EXPECT_TRUE(merged.at("env").at("ANTHROPIC_AUTH_TOKEN") == FAKE_TOKEN);
    EXPECT_TRUE(platform::to_compact_text(claude).find(FAKE_TOKEN) == std::string::npos);

    // A settings file that cannot be merged is a clear error naming it; the file stays as it was.
    (void)home_.write_file(".claude/settings.json", "{,}");
    try {
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "claude_code", true);
        ADD_FAILURE() << "merged into a file that is not JSON";
    } catch (const DesktopClientError& error) {
        EXPECT_EQ(error.what(), "cannot merge agent settings: " + settings.string() + " is not valid JSON");
    }
    EXPECT_EQ(read_file(settings), "{,}");

    // Without an Anthropic base URL the settings file is left alone, the rest is written, and the result
    // says why for the window's log.
    Json no_endpoint = activation_payload();
    no_endpoint["api_keys"].erase("ANTHROPIC_BASE_URL");
    (void)home_.write_file(".claude/settings.json", R"({"theme": "light"})");
    fs::remove(h / ".falvorn/tools/claude_code/claude_code.env");
    const Json skipped =
        desktop_client::configure_agent(client::ActivationRecord(no_endpoint), "claude_code", true).to_dict();
    EXPECT_EQ(skipped.at("agent_settings_error"),
              "the activation names no Anthropic base URL, so " + settings.string() + " was left as it is");
    EXPECT_FALSE(skipped.contains("agent_settings_path"));
    EXPECT_EQ(read_file(settings), R"({"theme": "light"})");
    EXPECT_TRUE(fs::exists(h / ".falvorn/tools/claude_code/claude_code.env"));
}

TEST_F(AgentsTest, ForeignCodexConfigurationIsRefusedWithWhatTheUserCanDo) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    make_bundle(home_.path() / "Applications" / "Codex.app");
    install_fakes({"codex"});
    const fs::path config = home_.write_file(".codex/config.toml", "model = \"mine\"\n");
    for (const std::string tool_id : {"codex_desktop", "codex_cli"}) {
        SCOPED_TRACE(tool_id);
        try {
            desktop_client::configure_agent(client::ActivationRecord(activation_payload()), tool_id, true);
            ADD_FAILURE() << "a foreign configuration was overwritten";
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(),
                      config.string() +
                          " 不是客户端写入的 Codex 配置，客户端没有改动它。要改由客户端配置：先把这个文件"
                          "备份并移走，再点击“配置”；或在终端运行 codex_config_writer --force（原文件会"
                          "备份到 ~/.codex/backups）。");
        }
        EXPECT_EQ(read_file(config), "model = \"mine\"\n");
        EXPECT_FALSE(fs::exists(home_.path() / ".falvorn/codex.env"));
        EXPECT_FALSE(fs::exists(home_.path() / ".codex/.env"));
        EXPECT_FALSE(fs::exists(home_.path() / ".codex/backups"));
    }

    // configure_codex itself may force, after a backup.
    const Json forced =
        desktop_client::configure_codex(client::ActivationRecord(activation_payload()), true).to_dict();
    EXPECT_EQ(forced.at("mode"), "updated");
    EXPECT_EQ(read_file(forced.at("backup_path").get<std::string>()), "model = \"mine\"\n");
}

TEST_F(AgentsTest, CodexCommandLineIsFoundOnPathAndConfiguredLikeTheDesktopApp) {
    ScopedSystemInfo linux_facts(linux_x86_64());
    try {
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "codex_cli");
        ADD_FAILURE() << "configured without codex";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "Codex CLI 尚未安装，请先点击安装");
    }
    install_fakes({"codex"});
    const Json status = desktop_client::agent_status("codex_cli").to_dict();
    EXPECT_EQ(status.at("installed"), true);
    EXPECT_EQ(status.at("kind"), "cli");
    EXPECT_EQ(status.at("path"), (bin_ / "codex").string());

    const Json written =
        desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "codex_cli", true)
            .to_dict();
    const fs::path& h = home_.path();
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"tool_id", "mode", "config_path", "env_path",
                                                          "state_path", "backup_path", "agent_env_path"}));
    EXPECT_EQ(written.at("tool_id"), "codex_cli");
    EXPECT_EQ(written.at("config_path"), (h / ".codex/config.toml").string());
    EXPECT_NE(read_file(h / ".codex/.env").find("TAVRIN_API_KEY=" + FAKE_TOKEN), std::string::npos);
    // What the launcher needs is there: the check of readiness finds nothing missing.
    EXPECT_TRUE(desktop_client::codex_status().missing.empty());
}

TEST_F(AgentsTest, WriterErrorsBecomeDesktopClientErrorsExceptTheProfileError) {
    try {
        desktop_client::configure_codex(client::ActivationRecord(Json::object()));
        ADD_FAILURE() << "empty payload accepted";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(),
                     "activation payload missing required fields: api_keys.TAVRIN_API_KEY, "
                     "api_keys.TAVRIN_CODEX_BASE_URL, models.codex");
    }
    try {
        desktop_client::configure_supported_tools(client::ActivationRecord(activation_payload()),
                                                  std::vector<std::string>{"codex_desktop"});
        ADD_FAILURE() << "unsupported tool accepted";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "unsupported tool writer: codex_desktop");
    }
    // No token at all is not an expected error of the window: it passes on unconverted.
    EXPECT_THROW(desktop_client::configure_supported_tools(
                     client::ActivationRecord(Json{{"models", {{"codex", "m"}}}})),
                 client::ToolProfileError);
}

TEST_F(AgentsTest, ConfigureSupportedToolsWithoutIdsWritesAllThree) {
    for (const std::optional<std::vector<std::string>>& ids :
         {std::optional<std::vector<std::string>>{},
          std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
        const auto results =
            desktop_client::configure_supported_tools(client::ActivationRecord(activation_payload()), ids);
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].tool_id, "claude_code");
        EXPECT_EQ(results[1].tool_id, "hermes");
        EXPECT_EQ(results[2].tool_id, "openclaw");
        EXPECT_EQ(keys_of(results[0].to_dict()),
                  (std::vector<std::string>{"tool_id", "env_path", "profile_path", "state_path", "mode"}));
        for (const client::ToolConfigWriteResult& result : results) {
            EXPECT_TRUE(fs::exists(result.env_path));
        }
    }
    const auto ordered = desktop_client::configure_supported_tools(
        client::ActivationRecord(activation_payload()), std::vector<std::string>{"openclaw", "claude_code"});
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].tool_id, "openclaw");
    EXPECT_EQ(ordered[0].mode, "updated");
    EXPECT_EQ(ordered[1].tool_id, "claude_code");
}

// --- opening ---------------------------------------------------------------------------------------------

TEST_F(AgentsTest, OpeningAnAgentThatIsMissingOrUnconfiguredIsRefused) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "mdfind"});
    const std::vector<std::pair<std::string, std::string>> missing = {
        {"codex_desktop", "未检测到 Codex 桌面版应用"}, {"claude_code", "未检测到 claude 命令"}};
    for (const auto& [tool_id, message] : missing) {
        try {
            desktop_client::open_agent(tool_id);
            ADD_FAILURE() << "opened " << tool_id;
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }

    make_bundle(home_.path() / "Applications" / "Codex.app");
    try {
        desktop_client::open_agent("codex_desktop");
        ADD_FAILURE() << "opened Codex without its env file";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "Codex 网关环境尚未配置");
    }

    (void)home_.write_file(".falvorn/codex.env", "# FALVORN_MANAGED=1\nexport A=1 2\n");
    try {
        desktop_client::open_agent("codex_desktop");
        ADD_FAILURE() << "opened Codex with a malformed env file";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "invalid env line 2: expected KEY=value");
    }
}

TEST_F(AgentsTest, CodexDesktopExecutableMustBeNamedByInfoPlist) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    const fs::path bundle = make_bundle(home_.path() / "Applications" / "Codex.app");
    (void)desktop_client::configure_codex(client::ActivationRecord(activation_payload()));
    for (const std::string fixture : {"", "Info.garbage.plist", "Info.no-executable.plist"}) {
        SCOPED_TRACE(fixture);
        fs::remove(bundle / "Contents" / "Info.plist");
        if (!fixture.empty()) {
            fs::copy_file(FIXTURES / fixture, bundle / "Contents" / "Info.plist");
        }
        try {
            desktop_client::open_agent("codex_desktop");
            ADD_FAILURE() << "started without a usable Info.plist";
        } catch (const DesktopClientError& error) {
            EXPECT_STREQ(error.what(), "无法定位 Codex 桌面版可执行文件");
        }
    }
}

TEST_F(AgentsTest, CodexDesktopStartsFromBundleExecutableWithTheEnvFileOverTheEnvironment) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    struct Case {
        std::string plist, executable;
    };
    const std::vector<Case> cases = {{"Info.xml.plist", "Codex"}, {"Info.binary.plist", "Codex Helper"}};
    const fs::path bundle = make_bundle(home_.path() / "Applications" / "Codex.app");
    (void)desktop_client::configure_codex(client::ActivationRecord(activation_payload()));
    // The env file wins over the client's own value; the client's other variables stay.
    set_env("OPENAI_MODEL", "client-side-model");
    set_env("FALVORN_AGENTS_TEST_MARKER", "kept");
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plist);
        fs::remove_all(bundle / "Contents");
        make_dirs(bundle / "Contents" / "MacOS");
        fs::copy_file(FIXTURES / c.plist, bundle / "Contents" / "Info.plist");
        // The bundle executable is the recording fake agent.
        const fs::path executable = bundle / "Contents" / "MacOS" / c.executable;
        fs::copy_file(FAKES / "claude", executable);
        make_executable(executable);
        const fs::path log = home_.path() / ("app-run-" + std::to_string(run++) + ".log");
        set_env("FAKE_AGENT_LOG", log.string());

        const Json opened = desktop_client::open_agent("codex_desktop").to_dict();
        EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"started", "pid", "command"}));
        EXPECT_EQ(opened.at("started"), true);
        EXPECT_EQ(opened.at("command"), Json::array({executable.string()}));
        const long pid = opened.at("pid").get<long>();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(platform::wait_for_exit(pid), 0);
        ASSERT_TRUE(wait_for_file(log));
        const std::string recorded = read_file(log);
        EXPECT_NE(recorded.find("name: " + c.executable + "\nargv:\nenv:\n"), std::string::npos);
        EXPECT_NE(recorded.find("\nOPENAI_MODEL=gpt-fake-codex\n"), std::string::npos);
        EXPECT_NE(recorded.find("\nTAVRIN_CODEX_BASE_URL=https://gateway.example.test/codex\n"),
                  std::string::npos);
        EXPECT_TRUE(recorded.find("\nTAVRIN_API_KEY=" + FAKE_TOKEN + "\n") != std::string::npos);
        EXPECT_NE(recorded.find("\nFALVORN_AGENTS_TEST_MARKER=kept\n"), std::string::npos);
        EXPECT_NE(recorded.find("\nHOME=" + home_.str() + "\n"), std::string::npos);
    }
}

TEST_F(AgentsTest, CommandLineAgentOnMacOsRunsInTerminalUnderBinShFromAScriptFile) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    install_fakes({"osascript", "codex"});
    (void)desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "codex_cli");
    const fs::path report = home_.path() / "codex.report";
    set_env("FAKE_CODEX_REPORT", report.string());
    set_env("FAKE_OSASCRIPT_RUN_TERMINAL", "1");
    const fs::path project = home_.path() / "my \"project\"";
    make_dirs(project);

    const Json opened = desktop_client::open_agent("codex_cli", project).to_dict();

    ASSERT_EQ(opened.at("command").size(), 2U);
    EXPECT_EQ(opened.at("command")[0], "Terminal");
    const std::string shell_command = opened.at("command")[1].get<std::string>();
    const std::string run_dir = (home_.path() / ".falvorn" / "run").string();
    EXPECT_EQ(shell_command.rfind("/bin/sh '" + run_dir + "/codex-", 0), 0U) << shell_command;
    const auto calls = read_calls(osascript_log_);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "-e", "tell application \"Terminal\" to do script \"" + shell_command + "\""}));
    // The script Terminal ran started codex in the project folder with the gateway token of codex.env.
    ASSERT_TRUE(wait_for_file(report));
    const std::string reported = read_file(report);
    EXPECT_NE(reported.find("cwd=" + fs::canonical(project).string() + "\n"), std::string::npos) << reported;
    EXPECT_NE(reported.find("TAVRIN_API_KEY=" + FAKE_TOKEN + "\n"), std::string::npos);
}

TEST_F(AgentsTest, CommandLineAgentOnLinuxOpensInATerminalThatReadsItsEnvFileAndStaysOpen) {
    ScopedSystemInfo linux_facts(linux_x86_64());
    install_fakes({"claude"});
    (void)desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "claude_code");
    // The user's own Anthropic credentials in the environment the client was started from.
    set_env("ANTHROPIC_API_KEY", "sk-ant-api03-USERKEY-exported");
    set_env("ANTHROPIC_AUTH_TOKEN", "USERKEY-for-another-service");
    set_env("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-USERKEY-login");
    set_env("ANTHROPIC_CUSTOM_HEADERS", "x-api-key: sk-ant-api03-USERKEY-header");
    set_env("FALVORN_AGENTS_TEST_MARKER", "kept");
    const fs::path terminal_log = home_.path() / "terminal.log";
    const fs::path terminal_output = home_.path() / "terminal.out";
    const fs::path agent_log = home_.path() / "claude.log";
    set_env("TERMINAL", (FAKES / "terminal").string());
    set_env("FAKE_TERMINAL_LOG", terminal_log.string());
    set_env("FAKE_TERMINAL_OUTPUT", terminal_output.string());
    set_env("FAKE_AGENT_LOG", agent_log.string());
    set_env("SHELL", "/bin/true");  // the shell the terminal is left with

    const Json opened = desktop_client::open_agent("claude_code").to_dict();

    const std::vector<std::string> command = opened.at("command").get<std::vector<std::string>>();
    ASSERT_EQ(command.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(command.begin(), command.begin() + 3),
              (std::vector<std::string>{(FAKES / "terminal").string(), "-e", "/bin/sh"}));
    EXPECT_EQ(fs::path(command[3]).parent_path(), home_.path() / ".falvorn" / "run");
    EXPECT_EQ(read_file(terminal_log), "-e\n/bin/sh\n" + command[3] + "\n");
    ASSERT_TRUE(wait_for_file(agent_log));
    const std::string recorded = read_file(agent_log);
    EXPECT_NE(recorded.find("ANTHROPIC_BASE_URL=https://gateway.example.test/anthropic"), std::string::npos);
    // Claude Code got the gateway's token and none of the user's credentials; the rest is theirs.
    const std::string token =
        client::read_env_file(home_.path() / ".falvorn/tools/claude_code/claude_code.env")
            .at("ANTHROPIC_AUTH_TOKEN");
    EXPECT_TRUE(recorded.find("\nANTHROPIC_AUTH_TOKEN=" + token + "\n") != std::string::npos);
    EXPECT_EQ(recorded.find("USERKEY"), std::string::npos);
    for (const char* name : {"ANTHROPIC_API_KEY=", "CLAUDE_CODE_OAUTH_TOKEN=", "ANTHROPIC_CUSTOM_HEADERS="}) {
        EXPECT_EQ(recorded.find(std::string("\n") + name), std::string::npos) << name;
    }
    EXPECT_NE(recorded.find("\nFALVORN_AGENTS_TEST_MARKER=kept\n"), std::string::npos);
    EXPECT_TRUE(wait_for_file(terminal_output));
}

TEST_F(AgentsTest, CommandLineAgentOnWindowsStartsDirectlyWithoutTheEnvFile) {
    platform::SystemFacts facts = linux_x86_64();
    facts.system = "Windows";
    ScopedSystemInfo windows(facts);
    install_fakes({"hermes", "osascript"});
    (void)desktop_client::configure_agent(client::ActivationRecord(activation_payload()), "hermes");
    ASSERT_TRUE(fs::exists(home_.path() / ".falvorn/tools/hermes/hermes.env"));
    const fs::path log = home_.path() / "hermes.log";
    set_env("FAKE_AGENT_LOG", log.string());

    const Json opened = desktop_client::open_agent("hermes").to_dict();
    EXPECT_EQ(opened.at("command"), Json::array({"hermes"}));
    EXPECT_EQ(platform::wait_for_exit(opened.at("pid").get<long>()), 0);
    ASSERT_TRUE(wait_for_file(log));
    const std::string recorded = read_file(log);
    EXPECT_NE(recorded.find("name: hermes\nargv:\nenv:\n"), std::string::npos);
    EXPECT_EQ(recorded.find("OPENAI_BASE_URL="), std::string::npos);
    EXPECT_TRUE(recorded.find(FAKE_TOKEN) == std::string::npos);
    EXPECT_FALSE(fs::exists(osascript_log_));
}

// --- Codex command-line wrappers ----------------------------------------------------------------------

TEST_F(AgentsTest, CodexStatusAndDryRunWrapTheLauncher) {
    const Json status = desktop_client::codex_status().to_dict();
    EXPECT_EQ(status.at("ready"), false);
    EXPECT_EQ(status.at("missing"), Json::array({"codex_config", "codex_env", "codex_binary"}));
    try {
        desktop_client::codex_dry_run();
        ADD_FAILURE() << "dry run without configuration";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "Codex is not ready: codex_config, codex_env, codex_binary");
    }

    // A configured home with an executable codex: the dry run reports --version and starts nothing.
    (void)desktop_client::configure_codex(client::ActivationRecord(activation_payload()));
    const fs::path codex = home_.write_file("bin/codex", "#!/bin/sh\necho started >\"$HOME/codex-ran\"\n");
    make_executable(codex);
    const Json dry = desktop_client::codex_dry_run().to_dict();
    EXPECT_EQ(dry.at("started"), false);
    EXPECT_EQ(dry.at("command"), Json::array({codex.string(), "--version"}));
    EXPECT_TRUE(dry.at("pid").is_null());
    EXPECT_EQ(dry.at("status").at("ready"), true);
    EXPECT_TRUE(platform::to_compact_text(dry).find(FAKE_TOKEN) == std::string::npos);
    EXPECT_FALSE(fs::exists(home_.path() / "codex-ran"));

    // A malformed env file: the readiness check passes the launcher's error on unchanged.
    (void)home_.write_file(".falvorn/codex.env", "export OK=1\nexport =x\n");
    EXPECT_THROW(desktop_client::codex_status(), client::CodexLaunchError);
    try {
        desktop_client::codex_dry_run();
        ADD_FAILURE() << "dry run with a malformed env file";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "invalid env line 2: invalid key ");
    }
}

}  // namespace
}  // namespace falvorn::test
