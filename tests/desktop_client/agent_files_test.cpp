#include "client/agent_files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/redaction.h"
#include "desktop_client/agent_probe.h"
#include "desktop_client/agents.h"
#include "desktop_client/setup_report.h"
#include "desktop_client/token_refresh.h"
#include "platform/json_text.h"
#include "tests/support/loopback_payload.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using ::testing::HasSubstr;

// Obviously fake tokens; compared, never printed.
const std::string OLD_TOKEN = "sk-agent-files-old-token-1111";
const std::string NEW_TOKEN = "sk-agent-files-new-token-2222";
const std::string STRAY_TOKEN = "sk-stray-not-ours-token-3333";

Json payload(const std::string& token) {
    return test::loopback_payload(
        token, Json{{"codex", "m-codex"}, {"claude_code", "m-claude"}, {"hermes", "m-hermes"}});
}

bool holds(const fs::path& file, const std::string& text) {
    return fs::is_regular_file(file) && read_file(file).find(text) != std::string::npos;
}

void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = read_file(file);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    write_text(file, text);
}

TEST(AgentFilesTest, TheAgentsVariablesApplyOnlyWhenNoHomeIsGiven) {
    TempHome home;
    const platform::Environment env = {{"CODEX_HOME", "/x/codex"}, {"CLAUDE_CONFIG_DIR", "/x/claude"}};

    const client::AgentFiles own = client::agent_files(std::nullopt, env);
    EXPECT_EQ(own.home, fs::canonical(home.path()));
    EXPECT_EQ(own.codex_config(), fs::path("/x/codex/config.toml"));
    EXPECT_EQ(own.codex_agent_env(), fs::path("/x/codex/.env"));
    EXPECT_EQ(own.claude_settings(), fs::path("/x/claude/settings.json"));

    const client::AgentFiles given = client::agent_files(home.str(), env);
    EXPECT_EQ(given.codex_config(), fs::canonical(home.path()) / ".codex" / "config.toml");
    EXPECT_EQ(given.claude_settings(), fs::canonical(home.path()) / ".claude" / "settings.json");

    const client::AgentFiles empty = client::agent_files(std::nullopt, {{"CODEX_HOME", ""}});
    EXPECT_EQ(empty.codex_home, fs::canonical(home.path()) / ".codex");
}

/// The user's home with CODEX_HOME and CLAUDE_CONFIG_DIR pointing elsewhere, and Codex and Claude Code
/// configured there by the window's writers (which take no home).
class AgentFilesElsewhereTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = home_.path() / "bin";
        for (const char* command : {"codex", "claude"}) {
            const fs::path path = home_.write_file(std::string("bin/") + command, "#!/bin/sh\nexit 0\n");
            fs::permissions(path, fs::perms::owner_all);
        }
        desktop_client::configure_codex(client::ActivationRecord(payload(OLD_TOKEN)), false,
                                        /*agent_settings=*/true);
        desktop_client::configure_supported_tools(client::ActivationRecord(payload(OLD_TOKEN)),
                                                  std::vector<std::string>{"claude_code"},
                                                  /*agent_settings=*/true);
    }

    fs::path codex_home() const { return home_.path() / "elsewhere" / "codex"; }
    fs::path claude_dir() const { return home_.path() / "elsewhere" / "claude"; }

    const Json& row_named(const Json& rows, const std::string& name) const {
        for (const Json& row : rows) {
            if (row.value("name", "") == name) {
                return row;
            }
        }
        ADD_FAILURE() << "no row " << name << " in " << rows.dump();
        static const Json none = Json::object();
        return none;
    }

    Json report(const std::string& token) const {
        desktop_client::SetupCheckInput input;
        input.search_path = bin_.string();
        input.server_url = "http://127.0.0.1:9";
        input.token = token;
        return desktop_client::setup_checks(input);
    }

    TempHome home_;
    ScopedEnv codex_home_env_{"CODEX_HOME", codex_home().string()};
    ScopedEnv claude_dir_env_{"CLAUDE_CONFIG_DIR", claude_dir().string()};
    fs::path bin_;
};

TEST_F(AgentFilesElsewhereTest, TheWritersWriteWhereTheVariablesPoint) {
    EXPECT_TRUE(holds(codex_home() / "config.toml", "FALVORN_MANAGED"));
    EXPECT_TRUE(holds(codex_home() / ".env", OLD_TOKEN));
    EXPECT_TRUE(holds(claude_dir() / "settings.json", OLD_TOKEN));
    EXPECT_FALSE(fs::exists(home_.path() / ".codex"));
    EXPECT_FALSE(fs::exists(home_.path() / ".claude"));
}

TEST_F(AgentFilesElsewhereTest, ReadinessFindsTheConfiguration) {
    const client::CodexLaunchStatus status = desktop_client::codex_status((bin_ / "codex").string());
    EXPECT_EQ(status.config_path, codex_home() / "config.toml");
    EXPECT_TRUE(status.configured);
}

TEST_F(AgentFilesElsewhereTest, TheProbeReadsTheAgentsOwnFiles) {
    const desktop_client::GatewayAddresses gateway =
        desktop_client::gateway_addresses(client::ActivationRecord(payload(OLD_TOKEN)));
    // Only Codex's own files are left to tell the endpoint and the token. Nothing listens at the
    // gateway's address: a probe that found both there gets as far as trying to connect.
    fs::remove(home_.path() / ".falvorn" / "codex.env");
    const desktop_client::AgentProbeResult codex =
        desktop_client::probe_agent("codex_cli", std::nullopt, gateway);
    EXPECT_EQ(codex.status, desktop_client::AgentProbeStatus::failed);
    EXPECT_THAT(codex.error, ::testing::StartsWith("无法连接网关：")) << codex.error;

    // Claude Code's settings.json is the one in CLAUDE_CONFIG_DIR.
    replace_in(claude_dir() / "settings.json", "127.0.0.1:9", "127.0.0.2:9");
    const desktop_client::AgentProbeResult claude =
        desktop_client::probe_agent("claude_code", std::nullopt, gateway);
    EXPECT_EQ(claude.status, desktop_client::AgentProbeStatus::not_the_gateway);
    EXPECT_THAT(claude.error, HasSubstr((claude_dir() / "settings.json").string())) << claude.error;
}

TEST_F(AgentFilesElsewhereTest, TheTokenRefreshRewritesTheAgentsOwnFiles) {
    const std::vector<desktop_client::TokenRefresh> results =
        desktop_client::refresh_configured_agents(client::ActivationRecord(payload(NEW_TOKEN)), std::nullopt);

    ASSERT_EQ(results.size(), 2u);
    for (const desktop_client::TokenRefresh& result : results) {
        EXPECT_TRUE(result.ok) << result.agent << ": " << result.error;
        EXPECT_TRUE(result.agent_settings) << result.agent;
    }
    EXPECT_EQ(results[0].path, (codex_home() / "config.toml").string());
    EXPECT_EQ(results[1].name, "Claude Code");
    for (const fs::path& file : {codex_home() / ".env", claude_dir() / "settings.json"}) {
        EXPECT_TRUE(holds(file, NEW_TOKEN)) << file;
        EXPECT_FALSE(holds(file, OLD_TOKEN)) << file;
    }
    EXPECT_FALSE(fs::exists(home_.path() / ".codex"));
    EXPECT_FALSE(fs::exists(home_.path() / ".claude"));
}

TEST_F(AgentFilesElsewhereTest, TheReportChecksTheAgentsOwnFiles) {
    const Json complete = report(OLD_TOKEN);
    EXPECT_EQ(row_named(complete, "Codex").value("status", ""), "pass") << complete.dump();
    EXPECT_EQ(row_named(complete, "Claude Code").value("status", ""), "pass") << complete.dump();

    // A token the client did not write, only in the agents' own files: the report must see it there.
    replace_in(codex_home() / ".env", OLD_TOKEN, STRAY_TOKEN);
    replace_in(claude_dir() / "settings.json", OLD_TOKEN, STRAY_TOKEN);
    const Json stray = report(OLD_TOKEN);
    for (const char* name : {"Codex", "Claude Code"}) {
        const Json& row = row_named(stray, name);
        EXPECT_EQ(row.value("status", ""), "warn") << name;
        EXPECT_THAT(row.value("detail", ""), HasSubstr(client::token_prefix(STRAY_TOKEN))) << name;
    }
}

}  // namespace
}  // namespace falvorn::test
