#include "client/agent_settings.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/codex_config_writer.h"
#include "client/tool_config_writer.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using client::AgentSettingsError;
using platform::Json;

// Obviously fake; never a real credential.
constexpr const char* TOKEN = "fk-agent-0123456789-FAKE";

const char* const PAYLOAD = R"({
    "api_keys": {
        "TAVRIN_API_KEY": "fk-agent-0123456789-FAKE",
        "TAVRIN_CODEX_BASE_URL": "http://127.0.0.1:9/v1",
        "ANTHROPIC_BASE_URL": "http://127.0.0.1:9/anthropic"
    },
    "models": {"codex": "gw-codex", "claude_code": "gw-claude"}
})";

// ---- Codex .env --------------------------------------------------------------------------------------

TEST(CodexEnvMerge, OnlyTheTokenLineChangesAndEveryOtherByteStays) {
    struct Case {
        const char* label;
        std::string existing;
        std::string merged;
        std::string removed;  // the merged text with the token taken back out
    };
    const std::string ours = std::string("TAVRIN_API_KEY=") + TOKEN;
    const std::vector<Case> cases = {
        {"absent or empty", "", ours + "\n", ""},
        {"comments and other keys, no final line feed", "# mine\nA=1\n\nB='x y' # note",
         "# mine\nA=1\n\nB='x y' # note\n" + ours + "\n", "# mine\nA=1\n\nB='x y' # note\n"},
        {"replaced where it stood; later copies dropped",
         "A=1\nTAVRIN_API_KEY=old\nB=2\nexport TAVRIN_API_KEY=older\n", "A=1\n" + ours + "\nB=2\n",
         "A=1\nB=2\n"},
        {"export form and blanks around the name", "  export  TAVRIN_API_KEY = \"old\"\nC=3\n",
         ours + "\nC=3\n", "C=3\n"},
        {"CR LF lines keep their ends", "A=1\r\nTAVRIN_API_KEY=old\r\n", "A=1\r\n" + ours + "\r\n",
         "A=1\r\n"},
        {"longer names and comments are not ours",
         "TAVRIN_API_KEY_OLD=x\n#TAVRIN_API_KEY=y\nMY_TAVRIN_API_KEY=z\n",
         "TAVRIN_API_KEY_OLD=x\n#TAVRIN_API_KEY=y\nMY_TAVRIN_API_KEY=z\n" + ours + "\n",
         "TAVRIN_API_KEY_OLD=x\n#TAVRIN_API_KEY=y\nMY_TAVRIN_API_KEY=z\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string merged = client::merge_codex_env_text(c.existing, TOKEN);
        EXPECT_TRUE(merged == c.merged) << "merged text differs";
        EXPECT_EQ(client::merge_codex_env_text(merged, TOKEN), merged);
        EXPECT_EQ(client::remove_codex_env_text(merged), c.removed);
    }
}

TEST(CodexEnvMerge, TokensOutsideThePlainSetAreQuotedOrRefused) {
    EXPECT_EQ(client::merge_codex_env_text("", "a$b c#d"), "TAVRIN_API_KEY='a$b c#d'\n");
    for (const std::string token : {"it's", "line\nbreak", ""}) {
        if (token.empty()) {
            EXPECT_EQ(client::merge_codex_env_text("", token), "TAVRIN_API_KEY=''\n");
            continue;
        }
        try {
            (void)client::merge_codex_env_text("A=1\n", token);
            ADD_FAILURE() << "accepted a token the file cannot carry";
        } catch (const AgentSettingsError& error) {
            EXPECT_EQ(std::string(error.what()).find(token), std::string::npos) << "message quotes the token";
        }
    }
}

// ---- Claude Code settings.json ------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> CLAUDE_VALUES = {
    {"ANTHROPIC_BASE_URL", "http://gw/anthropic"}, {"ANTHROPIC_API_KEY", TOKEN}, {"ANTHROPIC_MODEL", ""}};

TEST(ClaudeSettingsMerge, OurKeysGoIntoEnvAndEverythingElseStays) {
    struct Case {
        const char* label;
        std::string existing;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"absent", "",
         Json{{"env", Json{{"ANTHROPIC_BASE_URL", "http://gw/anthropic"}, {"ANTHROPIC_API_KEY", TOKEN}}}}},
        {"blank", " \n\t",
         Json{{"env", Json{{"ANTHROPIC_BASE_URL", "http://gw/anthropic"}, {"ANTHROPIC_API_KEY", TOKEN}}}}},
        {"other keys and env entries, an old value replaced in place, a model kept when ours is empty",
         R"json({"permissions": {"allow": ["Bash(ls)"]}, "env": {"FOO": "1", "ANTHROPIC_API_KEY": "old",
             "ANTHROPIC_MODEL": "mine"}, "model": "opus", "n": 1.5, "emoji": "\u00e9✓"})json",
         Json{{"permissions", Json{{"allow", Json::array({"Bash(ls)"})}}},
              {"env", Json{{"FOO", "1"},
                           {"ANTHROPIC_API_KEY", TOKEN},
                           {"ANTHROPIC_MODEL", "mine"},
                           {"ANTHROPIC_BASE_URL", "http://gw/anthropic"}}},
              {"model", "opus"},
              {"n", 1.5},
              {"emoji", "é✓"}}},
        {"env null", R"({"env": null})",
         Json{{"env", Json{{"ANTHROPIC_BASE_URL", "http://gw/anthropic"}, {"ANTHROPIC_API_KEY", TOKEN}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string merged =
            client::merge_claude_settings_text(c.existing, CLAUDE_VALUES, "/x/settings.json");
        const Json parsed = platform::parse_json(merged);
        EXPECT_TRUE(parsed == c.expected) << "merged settings differ";
        EXPECT_EQ(merged, platform::to_file_text(parsed));
    }
}

TEST(ClaudeSettingsMerge, ContentThatCannotBeMergedIsRefusedNamingTheFile) {
    const fs::path path = "/home/someone/.claude/settings.json";
    for (const std::string& existing :
         {std::string("{\"env\": {\"A\": \"1\"},}"), std::string("// comment\n{}"), std::string("[]"),
          std::string("\"text\""), std::string(R"({"env": ["ANTHROPIC_API_KEY"]})"),
          std::string(R"({"env": "ANTHROPIC_API_KEY=x"})"), std::string("{\"secret\": \"sk-live-1")}) {
        SCOPED_TRACE(existing);
        for (const bool merging : {true, false}) {
            try {
                if (merging) {
                    (void)client::merge_claude_settings_text(existing, CLAUDE_VALUES, path);
                } else {
                    (void)client::remove_claude_settings_text(existing, path);
                }
                ADD_FAILURE() << "merged content that is not a settings object";
            } catch (const AgentSettingsError& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find(path.string()), std::string::npos) << message;
                EXPECT_EQ(message.find("sk-live"), std::string::npos) << "message quotes the file";
            }
        }
    }
}

TEST(ClaudeSettingsMerge, RemovalTakesOnlyOurKeysAndLeavesAFileWithoutThemByteForByte) {
    const std::string merged = client::merge_claude_settings_text(
        R"({"env": {"FOO": "1", "ANTHROPIC_AUTH_TOKEN": "user's"}, "theme": "dark"})",
        {{"ANTHROPIC_BASE_URL", "u"}, {"ANTHROPIC_API_KEY", TOKEN}, {"ANTHROPIC_MODEL", "m"}}, "s.json");
    EXPECT_EQ(platform::parse_json(client::remove_claude_settings_text(merged, "s.json")),
              (Json{{"env", Json{{"FOO", "1"}, {"ANTHROPIC_AUTH_TOKEN", "user's"}}}, {"theme", "dark"}}));
    const std::string untouched = "{ \"env\" : { \"FOO\" : \"1\" } }";
    EXPECT_EQ(client::remove_claude_settings_text(untouched, "s.json"), untouched);
}

// ---- the writers with agent settings, as processes ------------------------------------------------

platform::CapturedRun run(const char* tool, std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return platform::run_captured(args, std::chrono::seconds(30));
}

/// Every file below `root`, relative, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        }
    }
    return files;
}

// A fresh home holding the payload, with `variable` naming the directory `below` it (unset when none).
struct AgentHome {
    AgentHome(const char* variable, const std::optional<std::string>& below)
        : payload(home.write_file("activation.json", PAYLOAD).string()),
          scoped(variable,
                 below ? std::optional<std::string>((home.path() / *below).string()) : std::nullopt) {}
    TempHome home;
    std::string payload;
    ScopedEnv scoped;
};

class AgentSettingsToolTest : public ::testing::Test {
protected:
    void SetUp() override { payload_ = home_.write_file("activation.json", PAYLOAD).string(); }
    TempHome home_;
    std::string payload_;
};

TEST_F(AgentSettingsToolTest, CodexTokenGoesWhereCodexLooksAndComesBackOutAlone) {
    struct Case {
        const char* label;
        std::optional<std::string> codex_home;  // below the test home
        std::string env_file;                   // relative to the test home
    };
    const std::vector<Case> cases = {{"default home", std::nullopt, ".codex/.env"},
                                     {"CODEX_HOME set", "elsewhere/codex", "elsewhere/codex/.env"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AgentHome agent("CODEX_HOME", c.codex_home);
        const TempHome& home = agent.home;
        const std::string& payload = agent.payload;
        const fs::path env_file = home.write_file(c.env_file, "# mine\nOTHER=1\n");
        fs::permissions(env_file, fs::perms(0644));

        const auto written = run(CODEX_CONFIG_WRITER_BIN,
                                 {"--activation-json", payload, "--home", home.str(), "--agent-settings"});
        ASSERT_EQ(written.exit_code, 0) << written.stderr_text;
        const Json output = platform::parse_json(written.stdout_text);
        std::vector<std::string> keys;
        for (const auto& item : output.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"ok", "mode", "config_path", "env_path", "state_path",
                                                  "backup_path", "agent_env_path"}));
        EXPECT_EQ(output.at("agent_env_path"), env_file.string());
        EXPECT_TRUE(read_file(env_file) == "# mine\nOTHER=1\nTAVRIN_API_KEY=" + std::string(TOKEN) + "\n");
        EXPECT_EQ(file_mode(env_file), 0600u);
        EXPECT_EQ(written.stdout_text.find(TOKEN), std::string::npos);

        const auto before = snapshot(home.path());
        const auto removed = run(CODEX_CONFIG_WRITER_BIN, {"--home", home.str(), "--remove-agent-settings"});
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        EXPECT_EQ(removed.stdout_text,
                  "{\"ok\": true, \"agent_env_path\": \"" + env_file.string() + "\", \"removed\": true}\n");
        auto after = snapshot(home.path());
        EXPECT_EQ(after.at(fs::relative(env_file, home.path()).string()), "# mine\nOTHER=1\n");
        after[fs::relative(env_file, home.path()).string()] =
            before.at(fs::relative(env_file, home.path()).string());
        EXPECT_TRUE(after == before) << "the removal wrote another file";

        // Nothing left to take back: nothing written, reported as such.
        const auto again = run(CODEX_CONFIG_WRITER_BIN, {"--home", home.str(), "--remove-agent-settings"});
        EXPECT_NE(again.stdout_text.find("\"removed\": false"), std::string::npos);
    }
}

TEST_F(AgentSettingsToolTest, ClaudeSettingsAreMergedBackedUpOnceAndTightened) {
    struct Case {
        const char* label;
        std::optional<std::string> config_dir;  // below the test home
        std::string settings;                   // relative to the test home
    };
    const std::vector<Case> cases = {{"default directory", std::nullopt, ".claude/settings.json"},
                                     {"CLAUDE_CONFIG_DIR set", "cfg/claude", "cfg/claude/settings.json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AgentHome agent("CLAUDE_CONFIG_DIR", c.config_dir);
        const TempHome& home = agent.home;
        const std::string& payload = agent.payload;
        const std::string original = "{\"theme\": \"dark\", \"env\": {\"FOO\": \"1\"}}";
        const fs::path settings = home.write_file(c.settings, original);
        fs::permissions(settings, fs::perms(0644));

        const std::vector<std::string> args = {
            "--activation-json", payload,  "--home", home.str(),        "--tool",
            "claude_code",       "--tool", "hermes", "--agent-settings"};
        auto written = run(TOOL_CONFIG_WRITER_BIN, args);
        ASSERT_EQ(written.exit_code, 0) << written.stderr_text;
        Json results = platform::parse_json(written.stdout_text).at("results");
        const std::string backup = settings.string() + ".falvorn.bak";
        EXPECT_EQ(results[0].at("agent_settings_path"), settings.string());
        EXPECT_EQ(results[0].at("agent_settings_backup_path"), backup);
        EXPECT_EQ(results[1].size(), 5u) << "Hermes has no settings file of its own to name";
        EXPECT_EQ(platform::parse_json(read_file(settings)),
                  (Json{{"theme", "dark"},
                        {"env", Json{{"FOO", "1"},
                                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/anthropic"},
                                     {"ANTHROPIC_API_KEY", TOKEN},
                                     {"ANTHROPIC_MODEL", "gw-claude"}}}}));
        EXPECT_EQ(file_mode(settings), 0600u);
        EXPECT_EQ(read_file(backup), original);
        EXPECT_EQ(file_mode(backup), 0600u);
        EXPECT_EQ(written.stdout_text.find(TOKEN), std::string::npos);

        // The backup is the file from before the first change only.
        written = run(TOOL_CONFIG_WRITER_BIN, args);
        results = platform::parse_json(written.stdout_text).at("results");
        EXPECT_EQ(results[0].at("agent_settings_backup_path"), "");
        EXPECT_EQ(read_file(backup), original);

        const auto removed = run(TOOL_CONFIG_WRITER_BIN, {"--home", home.str(), "--remove-agent-settings"});
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        EXPECT_EQ(platform::parse_json(read_file(settings)),
                  (Json{{"theme", "dark"}, {"env", Json{{"FOO", "1"}}}}));
    }
}

TEST_F(AgentSettingsToolTest, LinkedSettingsStayLinkedAndAnUnchangedFileIsStillTightened) {
    // Settings kept in a dotfiles folder and linked in: the link stays, the file it points at is merged.
    const fs::path kept = home_.write_file("dotfiles/claude-settings.json", "{\"theme\": \"dark\"}");
    fs::create_directories(home_.path() / ".claude");
    fs::create_symlink(kept, home_.path() / ".claude" / "settings.json");
    const std::vector<std::string> args = {
        "--activation-json", payload_, "--home", home_.str(), "--tool", "claude_code", "--agent-settings"};
    ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, args).exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(home_.path() / ".claude" / "settings.json"));
    EXPECT_EQ(platform::parse_json(read_file(kept)).at("env").at("ANTHROPIC_MODEL"), "gw-claude");
    EXPECT_EQ(file_mode(kept), 0600u);

    // A second configure changes no byte, yet a mode the user widened in between is narrowed again.
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN,
                  {"--activation-json", payload_, "--home", home_.str(), "--agent-settings"})
                  .exit_code,
              0);
    const fs::path env_file = home_.path() / ".codex" / ".env";
    for (const fs::path& file : {kept, env_file}) {
        fs::permissions(file, fs::perms(0644));
    }
    const std::string settings_before = read_file(kept);
    const std::string env_before = read_file(env_file);
    ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, args).exit_code, 0);
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN,
                  {"--activation-json", payload_, "--home", home_.str(), "--agent-settings"})
                  .exit_code,
              0);
    EXPECT_EQ(read_file(kept), settings_before);
    EXPECT_EQ(read_file(env_file), env_before);
    EXPECT_EQ(file_mode(kept), 0600u);
    EXPECT_EQ(file_mode(env_file), 0600u);
}

TEST_F(AgentSettingsToolTest, SettingsThatCannotBeMergedStopTheConfigureBeforeAnythingIsWritten) {
    const std::string broken = "{\"env\": {\"FOO\": \"1\"}, // mine\n}";
    const fs::path settings = home_.write_file(".claude/settings.json", broken);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--activation-json", payload_, "--home", home_.str(), "--agent-settings"},
          std::vector<std::string>{"--home", home_.str(), "--remove-agent-settings"}}) {
        const auto result = run(TOOL_CONFIG_WRITER_BIN, args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.stdout_text, "{\"ok\": false, \"error\": \"cannot merge agent settings: " +
                                          settings.string() + " is not valid JSON\"}\n");
        EXPECT_EQ(read_file(settings), broken);
        EXPECT_FALSE(fs::exists(home_.path() / ".falvorn")) << "wrote the tools' own files";
        EXPECT_FALSE(fs::exists(settings.string() + ".falvorn.bak"));
    }
}

TEST_F(AgentSettingsToolTest, FlagsAreCheckedAsUsage) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {CODEX_CONFIG_WRITER_BIN, {"--home", "x", "--agent-settings"}},
        {TOOL_CONFIG_WRITER_BIN, {"--home", "x", "--agent-settings"}},
        {CODEX_CONFIG_WRITER_BIN, {"--activation-json", "a", "--agent-settings", "--remove-agent-settings"}},
        {TOOL_CONFIG_WRITER_BIN, {"--activation-json", "a", "--agent-settings", "--remove-agent-settings"}},
    };
    for (const Case& c : cases) {
        const auto result = run(c.tool, c.args);
        EXPECT_EQ(result.exit_code, 2) << c.tool;
        EXPECT_EQ(result.stdout_text, "");
        EXPECT_FALSE(result.stderr_text.empty());
    }
}

TEST_F(AgentSettingsToolTest, ReconfiguringCodexKeepsTheUserSettingsWithoutTheFlag) {
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN, {"--activation-json", payload_, "--home", home_.str()}).exit_code,
              0);
    const fs::path config = home_.path() / ".codex" / "config.toml";
    const std::string first = read_file(config);
    (void)home_.write_file(".codex/config.toml", first + "\n[mcp_servers.docs]\ncommand = \"npx\"\n");
    const auto again = run(CODEX_CONFIG_WRITER_BIN, {"--activation-json", payload_, "--home", home_.str()});
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_EQ(read_file(config), first + "\n[mcp_servers.docs]\ncommand = \"npx\"\n");
    EXPECT_EQ(again.stdout_text.find("agent_env_path"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.path() / ".codex" / ".env"));
}

}  // namespace
}  // namespace falvorn::test
