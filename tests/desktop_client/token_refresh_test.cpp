/*
 * Tests that refresh_configured_agents writes a new token into exactly the agents whose files the
 * client wrote earlier. Each test sets up a temporary home with the client's writers. It then
 * refreshes from an ActivationRecord built on a payload carrying NEW_TOKEN, and checks both the
 * returned TokenRefresh list and the files on disk. A result records the agent, success with an
 * error text, whether the agent's own settings file was rewritten too, and a log line. Files the
 * client merged into get the token, while files the user owns or took over stay byte for byte.
 */
#include "desktop_client/token_refresh.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/codex_config_writer.h"
#include "client/tool_config_writer.h"
#include "platform/json_text.h"
#include "tests/support/loopback_payload.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::refresh_configured_agents;
using desktop_client::TokenRefresh;
using platform::Json;

// Obviously fake tokens; compared, never printed.
const std::string OLD_TOKEN = "sk-old-refresh-test-token-1111";
const std::string NEW_TOKEN = "sk-new-refresh-test-token-2222";

// Every payload names a model for codex, claude_code and hermes, so the tests differ only in the
// token and in which agents were configured beforehand.
Json payload(const std::string& token) {
    return test::loopback_payload(
        token, Json{{"codex", "m-codex"}, {"claude_code", "m-claude"}, {"hermes", "m-hermes"}});
}

// A missing file holds nothing, so a check that the old token is gone also passes for a file that
// was never written; the paired check for the new token rules that out.
bool holds(const fs::path& file, const std::string& text) {
    return fs::exists(file) && read_file(file).find(text) != std::string::npos;
}

// Keeps the order of the results, which lets the tests compare against an exact list and index
// results by position.
std::vector<std::string> agents_of(const std::vector<TokenRefresh>& results) {
    std::vector<std::string> agents;
    for (const TokenRefresh& result : results) {
        agents.push_back(result.agent);
    }
    return agents;
}

TEST(TokenRefreshTest, ANewTokenReachesEveryAgentConfiguredBeforeAndOnlyThose) {
    TempHome home;
    // Codex and Claude Code are configured with a final true argument and OpenClaw with false; the
    // agent_settings checks below line up with that split.
    client::write_codex_config(client::activation_config_from_payload(payload(OLD_TOKEN)), home.str(), false,
                               true);
    client::write_supported_tool_configs(payload(OLD_TOKEN), home.str(), {"claude_code"}, true);
    client::write_supported_tool_configs(payload(OLD_TOKEN), home.str(), {"openclaw"}, false);

    const std::vector<TokenRefresh> results =
        refresh_configured_agents(client::ActivationRecord(payload(NEW_TOKEN)), home.path());

    // Results come in a fixed order, codex then claude_code then openclaw, and hermes, present in
    // the payload but never configured, is absent.
    EXPECT_EQ(agents_of(results), (std::vector<std::string>{"codex", "claude_code", "openclaw"}));
    for (const TokenRefresh& result : results) {
        EXPECT_TRUE(result.ok) << result.agent << ": " << result.error;
    }
    EXPECT_TRUE(results[0].agent_settings);
    EXPECT_TRUE(results[1].agent_settings);
    EXPECT_FALSE(results[2].agent_settings);
    // Both the client's own env files under .falvorn and the agents' own files it merged into
    // (.codex/.env, .claude/settings.json) must now carry only the new token.
    const std::vector<fs::path> rewritten = {home.path() / ".falvorn/codex.env", home.path() / ".codex/.env",
                                             home.path() / ".falvorn/tools/claude_code/claude_code.env",
                                             home.path() / ".claude/settings.json",
                                             home.path() / ".falvorn/tools/openclaw/openclaw.env"};
    for (const fs::path& file : rewritten) {
        EXPECT_TRUE(holds(file, NEW_TOKEN)) << file;
        EXPECT_FALSE(holds(file, OLD_TOKEN)) << file;
    }
    EXPECT_FALSE(fs::exists(home.path() / ".falvorn/tools/hermes")) << "never configured, never written";
    // The log line names the agent and the client's env file path, never the token itself.
    EXPECT_EQ(results[1].log_line(),
              "已为 Claude Code 写入新令牌：" +
                  (home.path() / ".falvorn/tools/claude_code/claude_code.env").string());
}

TEST(TokenRefreshTest, OpenClawsOwnEnvGetsTheNewTokenWhenTheClientMergedIntoIt) {
    TempHome home;
    client::write_supported_tool_configs(payload(OLD_TOKEN), home.str(), {"openclaw"}, true);
    // The merged openclaw.json is captured before the refresh so it can be compared byte for byte
    // afterwards.
    const fs::path config = home.path() / ".openclaw/openclaw.json";
    const std::string merged = read_file(config);

    const std::vector<TokenRefresh> results =
        refresh_configured_agents(client::ActivationRecord(payload(NEW_TOKEN)), home.path());

    ASSERT_EQ(agents_of(results), (std::vector<std::string>{"openclaw"}));
    EXPECT_TRUE(results[0].ok) << results[0].error;
    EXPECT_TRUE(results[0].agent_settings);
    EXPECT_TRUE(holds(home.path() / ".openclaw/.env", NEW_TOKEN));
    EXPECT_FALSE(holds(home.path() / ".openclaw/.env", OLD_TOKEN));
    EXPECT_EQ(read_file(config), merged) << "the config refers to the token by name and needs no change";
}

TEST(TokenRefreshTest, AnAgentsOwnFileTheClientNeverMergedIntoStaysAsItIs) {
    TempHome home;
    client::write_supported_tool_configs(payload(OLD_TOKEN), home.str(), {"claude_code"}, false);
    const std::string users_own =
        R"({"env": {"ANTHROPIC_BASE_URL": "https://my.own.example", "ANTHROPIC_API_KEY": "mine"}})";
    // The user replaces the settings file after configuration with their own endpoint and key;
    // since claude_code was configured without merging, the refresh must leave it untouched yet
    // still update the client's env file.
    home.write_file(".claude/settings.json", users_own);

    const std::vector<TokenRefresh> results =
        refresh_configured_agents(client::ActivationRecord(payload(NEW_TOKEN)), home.path());

    ASSERT_EQ(agents_of(results), (std::vector<std::string>{"claude_code"}));
    EXPECT_FALSE(results[0].agent_settings);
    EXPECT_EQ(read_file(home.path() / ".claude/settings.json"), users_own);
    EXPECT_TRUE(holds(home.path() / ".falvorn/tools/claude_code/claude_code.env", NEW_TOKEN));
}

TEST(TokenRefreshTest, ACodexConfigurationTheUserTookOverIsRefusedAndTheOthersStillGetTheToken) {
    TempHome home;
    client::write_codex_config(client::activation_config_from_payload(payload(OLD_TOKEN)), home.str());
    client::write_supported_tool_configs(payload(OLD_TOKEN), home.str(), {"hermes"}, false);
    const std::string users_config = "model = \"my-own\"\n";
    // Overwriting the Codex config.toml after the client wrote it makes the refresh refuse Codex,
    // and the test checks that this refusal does not stop hermes from getting the token.
    home.write_file(".codex/config.toml", users_config);

    const std::vector<TokenRefresh> results =
        refresh_configured_agents(client::ActivationRecord(payload(NEW_TOKEN)), home.path());

    ASSERT_EQ(agents_of(results), (std::vector<std::string>{"codex", "hermes"}));
    EXPECT_FALSE(results[0].ok);
    // rfind from position 0 tests for a prefix: it returns 0 only when the log line starts with
    // the failure text.
    EXPECT_EQ(results[0].log_line().rfind("未能为 Codex 写入新令牌：", 0), 0U) << results[0].log_line();
    EXPECT_EQ(results[0].log_line().find(NEW_TOKEN), std::string::npos);
    EXPECT_EQ(read_file(home.path() / ".codex/config.toml"), users_config);
    EXPECT_TRUE(results[1].ok);
    EXPECT_TRUE(holds(home.path() / ".falvorn/tools/hermes/hermes.env", NEW_TOKEN));
}

TEST(TokenRefreshTest, NothingConfiguredNothingWritten) {
    TempHome home;
    // With nothing configured the result is empty and the home stays empty, so the refresh creates
    // no directory either.
    EXPECT_TRUE(refresh_configured_agents(client::ActivationRecord(payload(NEW_TOKEN)), home.path()).empty());
    EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace falvorn::test
