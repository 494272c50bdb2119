/*
 * Tests restore_agent and its helpers by configuring an agent into a TempHome one or more times
 * with the client's writers, then undoing it and checking the files on disk. USER_FILES seeds
 * files the user had beforehand, configure() runs the same writer the window uses, and
 * plan_restore, restore_agent and agent_configured are then checked against what the writers left.
 * The cases cover byte-for-byte return of earlier files, deletion of files that did not exist
 * before, keeping what the user changed since, a codex_cli configuration the client no longer
 * owns, a later configuration undone to its own start, an agent with only client files, and a
 * corrupt record.
 */
#include "desktop_client/agent_restore.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/codex_config_writer.h"
#include "client/tool_config_writer.h"
#include "desktop_client/gateway.h"
#include "platform/json_text.h"
#include "tests/support/loopback_payload.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::agent_configured;
using desktop_client::AgentRestoreResult;
using desktop_client::KeptReason;
using desktop_client::restore_agent;
using platform::Json;

// Obviously fake tokens; compared, never printed.
const std::string FIRST_TOKEN = "sk-first-restore-test-token-1111";
// Two distinct tokens let each test configure twice with different secrets, so a restore that went
// back only one step would leave content from the first configuration instead of the user's
// original.
const std::string SECOND_TOKEN = "sk-second-restore-test-token-2222";

// Uses one model name for all three model slots, so a second call with another model makes every
// writer change its output.
Json payload(const std::string& token, const std::string& model = "m-default") {
    return test::loopback_payload(token,
                                  Json{{"codex", model}, {"claude_code", model}, {"default_text", model}});
}

/// Configures `tool_id` as the window does (the agent's own files included).
void configure(const TempHome& home, const std::string& tool_id, const Json& activation, bool force = false) {
    // codex_cli goes through its own writer, which takes the parsed activation config and honours
    // force. Every other id goes through the generic writer, limited to that one id, and force is
    // not passed on.
    if (tool_id == "codex_cli") {
        client::write_codex_config(client::activation_config_from_payload(activation), home.str(), force,
                                   true);
    } else {
        client::write_supported_tool_configs(activation, home.str(), {tool_id}, true);
    }
}

// The user's own files, with comments, odd spacing and values the client also sets.
const std::map<std::string, std::map<std::string, std::string>> USER_FILES = {
    {"codex_cli",
     {{".codex/config.toml",
       "# my own settings\nmodel = \"o3\"  # the one I like\napproval_policy = \"never\"\r\n\n"
       "[mcp_servers.docs]\ncommand = \"docs-server\"\n"},
      {".codex/.env", "# keys\nTAVRIN_API_KEY=mine\nOTHER=1\n"}}},
    {"claude_code",
     {{".claude/settings.json",
       "{\n    \"env\": {\"ANTHROPIC_BASE_URL\": \"https://example.invalid\", \"KEEP\": \"yes\"},\n"
       "    \"apiKeyHelper\": \"my-helper\",\n    \"theme\": \"dark\"\n}\n"}}},
    {"openclaw",
     {{".openclaw/openclaw.json",
       "// mine\n{\n  agents: { defaults: { model: 'other/model' } }, // trailing comment\n  ui: {theme: "
       "'x',},\n}\n"},
      {".openclaw/.env", "FALVORN_API_KEY=old\n# note\n"}}},
};

// The client-owned env file that each configuration writes under .falvorn; a full restore must
// delete it.
const std::map<std::string, std::string> CLIENT_FILE = {
    {"codex_cli", ".falvorn/codex.env"},
    {"claude_code", ".falvorn/tools/claude_code/claude_code.env"},
    {"openclaw", ".falvorn/tools/openclaw/openclaw.env"},
};

// Flattens the restored entries to their path strings so one assertion can compare them with an
// expected vector.
std::vector<std::string> restored_paths(const AgentRestoreResult& result) {
    std::vector<std::string> paths;
    for (const auto& file : result.restored) {
        paths.push_back(file.path);
    }
    return paths;
}

// Parameterised over the three tool ids that have USER_FILES entries; INSTANTIATE_TEST_SUITE_P
// below supplies them.
class RestoreEachAgentTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RestoreEachAgentTest, GivesTheUsersFilesBackByteForByteAfterTwoConfigurations) {
    TempHome home;
    const std::string tool_id = GetParam();
    for (const auto& [relative, content] : USER_FILES.at(tool_id)) {
        home.write_file(relative, content);
    }
    // The Codex configuration is the user's: only a forced write replaces it, after a backup.
    configure(home, tool_id, payload(FIRST_TOKEN), true);
    // The second configuration uses a new token and model and rewrites the same files, so restore
    // must go back past both writes to the state before the first.
    configure(home, tool_id, payload(SECOND_TOKEN, "m-other"));
    ASSERT_TRUE(agent_configured(tool_id, home.path()));

    // plan_restore must list exactly the user's earlier agent files: two for codex_cli
    // (config.toml and .env), one for claude_code.
    const desktop_client::RestorePlan plan = desktop_client::plan_restore(tool_id, home.path());
    EXPECT_EQ(plan.agent_files.size(), USER_FILES.at(tool_id).size());
    const AgentRestoreResult result = restore_agent(tool_id, home.path());

    for (const auto& [relative, content] : USER_FILES.at(tool_id)) {
        EXPECT_EQ(read_file(home.path() / relative), content) << relative;
    }
    EXPECT_EQ(result.restored.size(), USER_FILES.at(tool_id).size());
    // No file was edited between configuring and restoring, so nothing is kept back.
    EXPECT_TRUE(result.kept.empty());
    EXPECT_FALSE(fs::exists(home.path() / CLIENT_FILE.at(tool_id)));
    EXPECT_FALSE(agent_configured(tool_id, home.path()));
    // Nothing is left for a second restore to do.
    const AgentRestoreResult again = restore_agent(tool_id, home.path());
    EXPECT_TRUE(again.restored.empty() && again.kept.empty() && again.cleared.empty());
    // An empty result still yields one log line, the nothing-to-restore message, not an empty
    // vector.
    EXPECT_EQ(again.log_lines(), std::vector<std::string>{"没有需要还原的文件"});
}

TEST_P(RestoreEachAgentTest, RemovesTheFilesThatWereNotThereBefore) {
    TempHome home;
    const std::string tool_id = GetParam();
    // No user files are seeded, so every agent file present after configuring was created by the
    // client, and restore must delete it rather than write content back.
    configure(home, tool_id, payload(FIRST_TOKEN));
    configure(home, tool_id, payload(SECOND_TOKEN, "m-other"));
    for (const auto& [relative, content] : USER_FILES.at(tool_id)) {
        ASSERT_TRUE(fs::exists(home.path() / relative)) << relative;
    }

    const AgentRestoreResult result = restore_agent(tool_id, home.path());

    for (const auto& [relative, content] : USER_FILES.at(tool_id)) {
        EXPECT_FALSE(fs::exists(home.path() / relative)) << relative;
    }
    ASSERT_EQ(result.restored.size(), USER_FILES.at(tool_id).size());
    for (const auto& file : result.restored) {
        // removed marks an entry that restore deleted instead of rewriting.
        EXPECT_TRUE(file.removed) << file.path;
    }
    EXPECT_FALSE(agent_configured(tool_id, home.path()));
}

INSTANTIATE_TEST_SUITE_P(Agents, RestoreEachAgentTest,
                         ::testing::Values("codex_cli", "claude_code", "openclaw"));

TEST(AgentRestoreTest, KeepsAndNamesWhatTheUserChangedSince) {
    TempHome home;
    // Both agents are configured in the same home before either is restored, so each restore must
    // touch only its own files.
    for (const std::string tool_id : {"codex_cli", "claude_code"}) {
        for (const auto& [relative, content] : USER_FILES.at(tool_id)) {
            home.write_file(relative, content);
        }
        configure(home, tool_id, payload(FIRST_TOKEN), true);
    }
    // Codex itself notes a trusted folder in its configuration; the user picks another model for Claude.
    const fs::path codex_config = home.path() / ".codex/config.toml";
    // Appending keeps the client's text but makes the file differ from what configuration left,
    // which restore must notice.
    const std::string changed_config =
        read_file(codex_config) + "\n[projects.\"/work\"]\ntrust_level = \"trusted\"\n";
    write_text(codex_config, changed_config);
    const fs::path claude_settings = home.path() / ".claude/settings.json";
    Json settings = platform::parse_json(read_file(claude_settings));
    // An added key inside env, not a whole-file edit; restore is expected to report it by its
    // dotted path env.ANTHROPIC_MODEL.
    settings["env"]["ANTHROPIC_MODEL"] = "my-model";
    write_text(claude_settings, platform::to_file_text(settings));

    const AgentRestoreResult codex = restore_agent("codex_cli", home.path());
    EXPECT_EQ(read_file(codex_config), changed_config);
    // The changed config.toml is kept whole, with reason changed_since, instead of being merged.
    ASSERT_EQ(codex.kept.size(), 1U);
    EXPECT_EQ(codex.kept[0].path, codex_config.string());
    EXPECT_EQ(codex.kept[0].why, KeptReason::changed_since);
    // The token goes from Codex's .env all the same: it is given back as the user had it.
    EXPECT_EQ(restored_paths(codex), std::vector<std::string>{(home.path() / ".codex/.env").string()});
    EXPECT_EQ(read_file(home.path() / ".codex/.env"), USER_FILES.at("codex_cli").at(".codex/.env"));

    // claude_code is handled entry by entry: the user's new key stays, the user's original keys
    // come back, and the token key the client added is gone.
    const AgentRestoreResult claude = restore_agent("claude_code", home.path());
    ASSERT_EQ(claude.kept.size(), 1U);
    EXPECT_EQ(claude.kept[0].entries, std::vector<std::string>{"env.ANTHROPIC_MODEL"});
    const Json after = platform::parse_json(read_file(claude_settings));
    EXPECT_EQ(after["env"]["ANTHROPIC_MODEL"], "my-model");
    EXPECT_EQ(after["env"]["ANTHROPIC_BASE_URL"], "https://example.invalid");
    EXPECT_EQ(after["apiKeyHelper"], "my-helper");
    EXPECT_FALSE(after["env"].contains("ANTHROPIC_AUTH_TOKEN"));
    // The first log line must name both the kept entry and its file.
    const std::string line = claude.log_lines().at(0);
    EXPECT_NE(line.find("env.ANTHROPIC_MODEL"), std::string::npos) << line;
    EXPECT_NE(line.find(claude_settings.string()), std::string::npos) << line;
}

TEST(AgentRestoreTest, LeavesACodexConfigurationThatIsNoLongerTheClients) {
    TempHome home;
    configure(home, "codex_cli", payload(FIRST_TOKEN));
    // Replacing the whole file after configuring leaves nothing the client wrote in it, so restore
    // keeps it with reason not_ours.
    const std::string own = "model = \"mine\"\n";
    home.write_file(".codex/config.toml", own);

    const AgentRestoreResult result = restore_agent("codex_cli", home.path());

    EXPECT_EQ(read_file(home.path() / ".codex/config.toml"), own);
    ASSERT_EQ(result.kept.size(), 1U);
    EXPECT_EQ(result.kept[0].why, KeptReason::not_ours);
    // Restoring codex_cli also covers codex_desktop, which uses the same .codex/config.toml;
    // tool_ids lists both, codex_desktop first.
    EXPECT_FALSE(agent_configured("codex_desktop", home.path()));
    EXPECT_EQ(result.tool_ids, (std::vector<std::string>{"codex_desktop", "codex_cli"}));
}

TEST(AgentRestoreTest, ALaterConfigurationIsUndoneToItsOwnStartNotToAnEarlierOnes) {
    TempHome home;
    const std::string users = "# first file of mine\nmodel = \"o3\"\n";
    home.write_file(".codex/config.toml", users);
    configure(home, "codex_cli", payload(FIRST_TOKEN), true);
    // A full configure-then-restore cycle first, so the backups directory already holds the user's
    // original file.
    restore_agent("codex_cli", home.path());
    ASSERT_EQ(read_file(home.path() / ".codex/config.toml"), users);
    // The user then drops the file; the next configuration starts from nothing and rewrites once.
    fs::remove(home.path() / ".codex/config.toml");
    // With no file present, this configuration creates config.toml afresh without force; the next
    // one only rewrites it.
    configure(home, "codex_cli", payload(FIRST_TOKEN));
    configure(home, "codex_cli", payload(SECOND_TOKEN));

    // Restore must return to the state before the second cycle, which had no file, not to the
    // user's content from the first cycle.
    restore_agent("codex_cli", home.path());

    EXPECT_FALSE(fs::exists(home.path() / ".codex/config.toml"));
    // Backups are never removed: the user's first file is still among them.
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(home.path() / ".codex/backups")) {
        // Counts the backups whose content equals the original; exactly one shows that it survived
        // and that the later cycles added no copy of it.
        backups += read_file(entry.path()) == users ? 1 : 0;
    }
    EXPECT_EQ(backups, 1);
}

TEST(AgentRestoreTest, HermesHasOnlyTheClientsFilesAndLosesThem) {
    TempHome home;
    configure(home, "hermes", payload(FIRST_TOKEN));
    ASSERT_TRUE(agent_configured("hermes", home.path()));

    const AgentRestoreResult result = restore_agent("hermes", home.path());

    EXPECT_TRUE(result.restored.empty());
    // hermes gets no agent files of its own, so what restore touches lies under
    // .falvorn/tools/hermes and is reported as cleared: three entries here.
    EXPECT_EQ(result.cleared.size(), 3U);
    EXPECT_FALSE(fs::exists(home.path() / ".falvorn/tools/hermes"));
    EXPECT_FALSE(agent_configured("hermes", home.path()));
}

TEST(AgentRestoreTest, ADamagedRecordChangesNothing) {
    TempHome home;
    home.write_file(".claude/settings.json", USER_FILES.at("claude_code").at(".claude/settings.json"));
    configure(home, "claude_code", payload(FIRST_TOKEN));
    const std::string configured = read_file(home.path() / ".claude/settings.json");
    // Corrupting the shared record must make restore throw before it writes anything, so the
    // settings stay as configured and the agent still counts as configured.
    home.write_file(".falvorn/agent-settings.json", "{not json");

    EXPECT_THROW(restore_agent("claude_code", home.path()), desktop_client::DesktopClientError);
    EXPECT_EQ(read_file(home.path() / ".claude/settings.json"), configured);
    EXPECT_TRUE(agent_configured("claude_code", home.path()));
    // An unknown tool id also throws DesktopClientError rather than returning an empty result.
    EXPECT_THROW(restore_agent("nobody", home.path()), desktop_client::DesktopClientError);
}

}  // namespace
}  // namespace falvorn::test
