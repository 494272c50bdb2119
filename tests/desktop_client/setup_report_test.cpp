/*
 * Tests setup_checks and window_preflight against a demo gateway run as a separate process. SetUp
 * starts the gateway, signs in once with the demo code to get an activation record and a token,
 * and puts executable scripts for codex, claude, hermes and openclaw in a private bin. Tests that
 * need configured agents call configure_every_agent, which writes each agent's files from that
 * record. rows_for builds the SetupCheckInput from the private home and bin and returns the setup
 * rows: one per agent found, plus a gateway row. Tests then edit agent files, remove them, or sign
 * in again, and check which rows warn or fail and what their details say.
 */
#include "desktop_client/setup_report.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_client/agents.h"
#include "desktop_client/gateway.h"
#include "desktop_client/preflight.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The activation code the demo gateway accepts. FilesOfAnEarlierSignIn asserts that a second
// sign-in with it yields a different token.
constexpr const char* DEMO_CODE = "FALVORN-DEMO-2026";

/// A private home whose agents were configured by the real writers for one sign-in at the demo gateway,
/// with stand-in agent commands on a search path of its own.
class SetupReportTest : public ::testing::Test {
protected:
    // The gateway has to be running before sign_in, which needs its url. The scripts only exit 0,
    // which is enough for the PATH lookup to find them.
    void SetUp() override {
        gateway_ = std::make_unique<DemoGatewayProcess>(default_demo_gateway_options());
        configured_ = sign_in();
        bin_ = home_.path() / "bin";
        fs::create_directories(bin_);
        for (const char* command : {"codex", "claude", "hermes", "openclaw"}) {
            const fs::path path = home_.write_file(std::string("bin/") + command, "#!/bin/sh\nexit 0\n");
            fs::permissions(path, fs::perms::owner_all);
        }
    }

    // Each call activates anew at the running gateway, with a device label that names this test.
    desktop_client::ActivationState sign_in() const {
        return desktop_client::GatewayClient(gateway_->url()).activate(DEMO_CODE, "setup-report-test");
    }

    // Writes the codex files first and then the other tools' files, all with agent settings on, so
    // each agent's own settings file also holds the token and the gateway address.
    void configure_every_agent() const {
        desktop_client::configure_codex(configured_.record, false, /*agent_settings=*/true);
        desktop_client::configure_supported_tools(configured_.record, std::nullopt, /*agent_settings=*/true);
    }

    // An empty token means signed out, and the gateway addresses are then left unset. A server_url
    // override changes only where the gateway is asked; the agent addresses still come from the
    // first sign-in's record.
    Json rows_for(const std::string& token, std::string server_url = "") const {
        desktop_client::SetupCheckInput input;
        input.home = home_.str();
        input.search_path = bin_.string();
        input.server_url = server_url.empty() ? gateway_->url() : server_url;
        input.token = token;
        if (!token.empty()) {
            input.gateway = desktop_client::gateway_addresses(configured_.record);
        }
        return desktop_client::setup_checks(input);
    }

    // Returns a reference into rows, so rows must outlive it. A missing row throws with every row
    // dumped, so the test fails with the rows shown.
    static const Json& row_named(const Json& rows, const std::string& name) {
        for (const Json& row : rows) {
            if (row.at("name") == name) {
                return row;
            }
        }
        throw std::runtime_error("no row " + name + " in " + rows.dump());
    }

    static std::vector<std::string> names_of(const Json& rows) {
        std::vector<std::string> names;
        for (const Json& row : rows) {
            names.push_back(row.at("name").get<std::string>());
        }
        return names;
    }

    TempHome home_;
    std::unique_ptr<DemoGatewayProcess> gateway_;
    desktop_client::ActivationState configured_;
    fs::path bin_;
};

// Signed out and with no agent files, only the gateway row appears, and it warns with a hint to
// press the activate button.
TEST_F(SetupReportTest, NothingConfiguredAndSignedOutGivesOnlyTheGatewayRowAskingToSignIn) {
    const Json rows = rows_for("");
    ASSERT_EQ(rows.size(), 1U) << rows.dump();
    EXPECT_EQ(rows[0].at("name"), "网关");
    EXPECT_EQ(rows[0].at("status"), "warn");
    EXPECT_THAT(rows[0].at("detail").get<std::string>(), HasSubstr("按“激活并进入”"));
}

// Rows come in agent order and then the gateway. No detail may contain the full token, though the
// gateway row shows its prefix and the claude row shows the command path found in the private bin.
TEST_F(SetupReportTest, EveryConfiguredAgentPassesWithTheCurrentTokenAndTheGatewayAcceptsIt) {
    configure_every_agent();
    const Json rows = rows_for(configured_.token);
    EXPECT_EQ(names_of(rows),
              (std::vector<std::string>{"Codex", "Claude Code", "Hermes", "OpenClaw", "网关"}));
    for (const Json& row : rows) {
        EXPECT_EQ(row.at("status"), "pass") << row.dump();
        EXPECT_THAT(row.at("detail").get<std::string>(), Not(HasSubstr(configured_.token)));
    }
    EXPECT_THAT(row_named(rows, "Claude Code").at("detail").get<std::string>(),
                HasSubstr((bin_ / "claude").string()));
    EXPECT_THAT(row_named(rows, "网关").at("detail").get<std::string>(), HasSubstr(configured_.token_prefix));
}

// The window's text: the machine's report as the command line formats it, then one line per setup row.
TEST_F(SetupReportTest, WindowReportTextEndsWithOneLinePerSetupRow) {
    configure_every_agent();
    desktop_client::SetupCheckInput input;
    input.home = home_.str();
    input.search_path = bin_.string();
    input.server_url = gateway_->url();
    input.token = configured_.token;
    // window_preflight pairs the machine report, formatted as the command line does, with the
    // setup rows. text() appends one "[PASS] name: detail" line per row, each preceded by a line
    // feed.
    const desktop_client::PreflightReport report = desktop_client::window_preflight(input, "codex");

    std::string expected = desktop_client::format_preflight(report.machine);
    for (const Json& row : report.setup) {
        const std::string status = row.at("status").get<std::string>();
        EXPECT_EQ(status, "pass") << row.dump();
        expected +=
            "\n[PASS] " + row.at("name").get<std::string>() + ": " + row.at("detail").get<std::string>();
    }
    EXPECT_EQ(names_of(report.setup),
              (std::vector<std::string>{"Codex", "Claude Code", "Hermes", "OpenClaw", "网关"}));
    EXPECT_EQ(report.text(), expected);
    EXPECT_THAT(report.text(), Not(HasSubstr(configured_.token)));
}

// A second sign-in makes the first token stale while every agent file still carries it. Each agent
// row warns with the old 12-character prefix and a hint to press configure, showing neither full
// token, and the gateway row passes because the new token is valid.
TEST_F(SetupReportTest, FilesOfAnEarlierSignInWarnWithTheOldPrefixAndSayToConfigureAgain) {
    configure_every_agent();
    const desktop_client::ActivationState later = sign_in();
    ASSERT_NE(later.token, configured_.token);
    const Json rows = rows_for(later.token);
    for (const std::string name : {"Codex", "Claude Code", "Hermes", "OpenClaw"}) {
        const Json& row = row_named(rows, name);
        const std::string detail = row.at("detail").get<std::string>();
        EXPECT_EQ(row.at("status"), "warn") << detail;
        EXPECT_THAT(detail, HasSubstr("不是当前登录的 token"));
        EXPECT_THAT(detail, HasSubstr(configured_.token.substr(0, 12)));
        EXPECT_THAT(detail, HasSubstr("按“配置”"));
        EXPECT_THAT(detail, Not(HasSubstr(configured_.token)));
        EXPECT_THAT(detail, Not(HasSubstr(later.token)));
    }
    // The new token itself is fine at the gateway.
    EXPECT_EQ(row_named(rows, "网关").at("status"), "pass");
}

TEST_F(SetupReportTest, OneStaleAgentFileIsFoundEvenWhenTheClientsOwnFilesAreCurrent) {
    configure_every_agent();
    // Claude Code's own settings still name an old token: the client's env file alone is not enough.
    const fs::path settings = home_.path() / ".claude" / "settings.json";
    // Only the claude settings file gets the other token; every other file the client wrote still
    // holds the current one.
    std::string text = read_file(settings);
    const std::size_t at = text.find(configured_.token);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, configured_.token.size(), "old-token-0123456789abcdef");
    write_text(settings, text);

    const Json rows = rows_for(configured_.token);
    // The detail shows the first 12 characters of the replacement value, old-token-01.
    EXPECT_EQ(row_named(rows, "Claude Code").at("status"), "warn");
    EXPECT_THAT(row_named(rows, "Claude Code").at("detail").get<std::string>(), HasSubstr("old-token-01"));
    EXPECT_EQ(row_named(rows, "Hermes").at("status"), "pass");
}

// Removing one file, or one command, per agent turns that row to warn with an exact detail. A
// missing file names its path and asks to configure; a missing command asks to install and then
// check. The untouched claude row still passes.
TEST_F(SetupReportTest, MissingFilesAndCommandsSayWhatToPress) {
    configure_every_agent();
    fs::remove(home_.path() / ".falvorn/tools/hermes/profile.json");
    fs::remove(home_.path() / ".codex/config.toml");
    fs::remove(bin_ / "openclaw");
    const Json rows = rows_for(configured_.token);

    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"Hermes", "缺少 " + (home_.path() / ".falvorn/tools/hermes/profile.json").string() +
                       "；请在 Hermes 卡片上按“配置”"},
        {"Codex", "缺少 " + (home_.path() / ".codex/config.toml").string() + "；请在 Codex 卡片上按“配置”"},
        {"OpenClaw", "未在 PATH 中找到 openclaw；请在 OpenClaw 卡片上按“安装”，装好后按“检查”"},
    };
    for (const Case& c : cases) {
        const Json& row = row_named(rows, c.name);
        EXPECT_EQ(row.at("status"), "warn") << c.name;
        EXPECT_EQ(row.at("detail"), c.expected) << c.name;
    }
    EXPECT_EQ(row_named(rows, "Claude Code").at("status"), "pass");
}

TEST_F(SetupReportTest, OpenClawEntriesThatReplaceTheGatewaysModelAreNamed) {
    configure_every_agent();
    // The user's own agent entry with a model of its own, written the way OpenClaw's users write JSON5.
    const fs::path config = home_.path() / ".openclaw" / "openclaw.json";
    std::string text = "// mine\n" + read_file(config);
    // 11 is the length of "agents": {, so the user's entries object is inserted ahead of the
    // existing members. The comment line, unquoted keys and single quotes added here must still be
    // read.
    text.replace(text.find("\"agents\": {"), 11, "\"agents\": { entries: { main: { model: 'x/y' } },");
    write_text(config, text);
    const Json rows = rows_for(configured_.token);
    EXPECT_EQ(row_named(rows, "OpenClaw").at("status"), "warn");
    EXPECT_EQ(row_named(rows, "OpenClaw").at("detail"),
              "agents.entries.main.model 会替换网关的模型；请在 OpenClaw 的配置文件中去掉它们");
    EXPECT_EQ(row_named(rows, "Hermes").at("status"), "pass");
}

TEST_F(SetupReportTest, AnAgentPointedElsewhereOrHandedAKeyOfTheUsersSaysSoAndWhatToPress) {
    configure_every_agent();
    const fs::path settings = home_.path() / ".claude" / "settings.json";
    std::string text = read_file(settings);
    // The claude detail reports both URLs with /anthropic appended: the one configured in the file
    // and the gateway's own.
    text.replace(text.find(gateway_->url()), gateway_->url().size(), "https://x.example");
    write_text(settings, text);
    const fs::path openclaw = home_.path() / ".openclaw" / "openclaw.json";
    text = read_file(openclaw);
    // 9 is the length of "falvorn/ with its opening quote, so the model's provider prefix becomes
    // mine/.
    text.replace(text.find("\"falvorn/"), 9, "\"mine/");
    write_text(openclaw, text);
    const Json rows = rows_for(configured_.token);
    EXPECT_EQ(row_named(rows, "Claude Code").at("status"), "warn");
    EXPECT_THAT(row_named(rows, "Claude Code").at("detail").get<std::string>(),
                HasSubstr("未指向网关：" + settings.string() +
                          " 中的 ANTHROPIC_BASE_URL 是 https://x.example/anthropic，网关的地址是 " +
                          gateway_->url() + "/anthropic；请在 Claude Code 卡片上按“配置”"));
    EXPECT_EQ(row_named(rows, "OpenClaw").at("status"), "warn");
    EXPECT_THAT(row_named(rows, "OpenClaw").at("detail").get<std::string>(), HasSubstr("未指向网关："));
    EXPECT_EQ(row_named(rows, "Codex").at("status"), "pass");
    EXPECT_EQ(row_named(rows, "Hermes").at("status"), "pass");
    // Nothing was sent to check where they point.
    for (const RecordedRequest& request : gateway_->requests()) {
        EXPECT_EQ(request.path.find("/v1/chat"), std::string::npos) << request.path;
        EXPECT_EQ(request.path.find("/messages"), std::string::npos) << request.path;
    }
}

// Four ways the gateway row fails: a token the gateway never issued, a 403, a 429, and a port
// where nothing listens. No detail may contain the token.
TEST_F(SetupReportTest, TheGatewayRowFailsForARefusedTokenAndForAnAddressThatDoesNotAnswer) {
    // Refuses the usage request twice, then answers as the demo does.
    DemoGatewayOptions refusing_options = default_demo_gateway_options();
    refusing_options.scenario_json = R"({"GET /v1/usage": [{"status": 403, "body": {"detail": "禁止"}}, )"
                                     R"({"status": 429, "body": {"detail": "请求过于频繁"}}]})";
    // The forbidden case and the rate-limited case both use this gateway, in table order, which
    // matches its scripted answers of 403 first and 429 second.
    const DemoGatewayProcess refusing(refusing_options);
    struct Case {
        std::string what;
        std::string token;
        std::string server_url;
        std::string expected;
    };
    const Case cases[] = {
        {"unknown token", "never-issued-token-0000", "", "请按“重新激活”"},
        {"forbidden token", configured_.token, refusing.url(), "网关拒绝了当前 token（HTTP 403: 禁止）"},
        {"rate-limited", configured_.token, refusing.url(),
         "网关可连接，但用量请求失败（HTTP 429: 请求过于频繁）"},
        {"nobody listening", configured_.token, "http://127.0.0.1:1", "无法连接网关"},
    };
    for (const Case& c : cases) {
        const Json rows = rows_for(c.token, c.server_url);
        const Json& row = row_named(rows, "网关");
        const std::string detail = row.at("detail").get<std::string>();
        EXPECT_EQ(row.at("status"), "fail") << c.what;
        EXPECT_THAT(detail, HasSubstr(c.expected)) << c.what;
        EXPECT_THAT(detail, Not(HasSubstr(c.token))) << c.what;
    }
}

}  // namespace
}  // namespace falvorn::test
