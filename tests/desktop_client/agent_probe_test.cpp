#include "desktop_client/agent_probe.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/agent_settings.h"
#include "client/codex_config_writer.h"
#include "client/tool_config_writer.h"
#include "client/tool_profiles.h"
#include "desktop_client/gateway.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::AgentProbeResult;
using desktop_client::AgentProbeStatus;
using desktop_client::GatewayAddresses;
using desktop_client::probe_agent;
using platform::Json;

std::size_t model_requests(const DemoGatewayProcess& server) {
    std::size_t count = 0;
    for (const RecordedRequest& request : server.requests()) {
        count += request.method == "POST" && request.path != "/agent/api/activate" ? 1 : 0;
    }
    return count;
}

/// A signed-in gateway, a second recording server that stands for any other address, and a home.
class AgentProbeTest : public testing::Test {
protected:
    DemoGatewayProcess gateway{default_demo_gateway_options()};
    DemoGatewayProcess elsewhere{default_demo_gateway_options()};
    TempHome home;
    desktop_client::ActivationState activation =
        desktop_client::GatewayClient(gateway.url()).activate("FALVORN-DEMO-2026", "probe");
    std::string token = activation.token;
    GatewayAddresses addresses = desktop_client::gateway_addresses(activation.record);

    /// Every agent's files as the client writes them when the window configures it.
    void configure_all() const {
        client::write_codex_config(client::activation_config_from_payload(activation.payload), home.str(),
                                   false, true);
        const client::ToolProfileMap profiles = client::profiles_from_activation(activation.payload);
        for (const char* tool_id : {"claude_code", "hermes", "openclaw"}) {
            client::write_tool_config(profiles.at(tool_id), home.str(), true);
        }
    }

    AgentProbeResult probe(const std::string& tool_id) const {
        return probe_agent(tool_id, home.path(), addresses);
    }

    /// The result says nothing was sent, and neither server saw a model request.
    void expect_nothing_sent(const AgentProbeResult& result, AgentProbeStatus status,
                             const std::string& start) const {
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.error.rfind(start, 0), 0U) << result.error;
        EXPECT_EQ(result.text(), result.error);
        EXPECT_EQ(result.error.find(token.substr(6)), std::string::npos) << "the token leaked";
        EXPECT_EQ(model_requests(gateway), 0U);
        EXPECT_EQ(model_requests(elsewhere), 0U);
    }
};

TEST_F(AgentProbeTest, ConfiguredByTheClientEachAgentSendsExactlyItsCredentials) {
    configure_all();
    struct Case {
        std::string tool_id;
        std::string path;
        std::string model;
        std::size_t api_keys;  ///< x-api-key headers, each the token
    };
    const Json models = activation.payload.at("models");
    const std::vector<Case> cases = {
        // Codex reads config.toml and its own .env.
        {"codex_cli", "/v1/responses", models.at("codex"), 0},
        // Claude Code sends the bearer token and, from the client's key helper, the same token as a key.
        {"claude_code", "/anthropic/v1/messages", models.at("claude"), 1},
        {"hermes", "/v1/chat/completions", models.at("hermes"), 0},
        // OpenClaw reads openclaw.json and its .env, and speaks the api kind written there.
        {"openclaw", "/v1/chat/completions", models.at("openclaw"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool_id);
        const std::size_t before = gateway.requests().size();
        const AgentProbeResult result = probe(c.tool_id);
        EXPECT_TRUE(result.ok()) << result.error;
        const std::vector<RecordedRequest> all = gateway.requests();
        const std::vector<RecordedRequest> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].path, c.path);
        EXPECT_EQ(platform::parse_json(seen[0].body).at("model"), c.model);
        EXPECT_EQ(seen[0].header_count("Authorization"), 1U);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
        EXPECT_EQ(seen[0].header_count("x-api-key"), c.api_keys);
        if (c.api_keys > 0) {
            EXPECT_EQ(seen[0].header("x-api-key"), token);
        }
    }
    EXPECT_EQ(model_requests(elsewhere), 0U);
}

TEST_F(AgentProbeTest, AnAgentPointedElsewhereIsNamedAndNothingIsSent) {
    struct Case {
        const char* name;
        std::string tool_id;
        std::function<void()> arrange;
        AgentProbeStatus status;
        std::string error;
    };
    const std::string other = elsewhere.url();
    const fs::path settings = home.path() / ".claude/settings.json";
    const fs::path codex_config = home.path() / ".codex/config.toml";
    const fs::path openclaw_config = home.path() / ".openclaw/openclaw.json";
    const std::vector<Case> cases = {
        // The client's env file still holds the gateway's token; the user's own address is back.
        {"Claude Code with the user's own base URL", "claude_code",
         [&] {
             home.write_file(".claude/settings.json",
                             R"({"env": {"ANTHROPIC_BASE_URL": ")" + other + R"(/anthropic/"}})");
         },
         AgentProbeStatus::not_the_gateway,
         "未指向网关：" + settings.string() + " 中的 ANTHROPIC_BASE_URL 是 " + other +
             "/anthropic，网关的地址是 " + gateway.url() + "/anthropic"},
        // A provider of the user's own, even at the gateway's address, is not the client's.
        {"Codex with a provider of the user's", "codex_cli",
         [&] {
             home.write_file(".codex/config.toml",
                             "model = \"m\"\nmodel_provider = \"mine\"\n"
                             "[model_providers.mine]\nbase_url = \"" +
                                 gateway.url() + "/v1\"\nenv_key = \"TAVRIN_API_KEY\"\n");
         },
         AgentProbeStatus::not_the_gateway,
         "未指向网关：" + codex_config.string() + " 中的 model_provider 是 mine，不是客户端的 falvorn"},
        {"Codex with a profile that selects the user's provider", "codex_cli",
         [&] {
             home.write_file(".codex/config.toml",
                             "model_provider = \"falvorn\"\nprofile = \"work\"\n"
                             "[profiles.work]\nmodel_provider = \"mine\"\n"
                             "[model_providers.falvorn]\nbase_url = \"" +
                                 gateway.url() + "/v1\"\nenv_key = \"TAVRIN_API_KEY\"\n");
         },
         AgentProbeStatus::not_the_gateway,
         "未指向网关：" + codex_config.string() + " 中的 model_provider 是 mine"},
        {"Codex's provider moved to another address", "codex_cli",
         [&] {
             home.write_file(".codex/config.toml",
                             "model_provider = \"falvorn\"\n[model_providers.falvorn]\n"
                             "base_url = \"" +
                                 other + "/v1?key=secret-in-query\"\nenv_key = \"K\"\n");
         },
         AgentProbeStatus::not_the_gateway,
         "未指向网关：" + codex_config.string() + " 中的 model_providers.falvorn.base_url 是 " + other +
             "/v1，"},
        {"Hermes at another address", "hermes",
         [&] {
             home.write_file(
                 ".falvorn/tools/hermes/hermes.env",
                 "export OPENAI_API_KEY=\"" + token + "\"\nexport OPENAI_BASE_URL=\"" + other + "/v1\"\n");
         },
         AgentProbeStatus::not_the_gateway, "未指向网关："},
        {"OpenClaw's default model from a provider of the user's", "openclaw",
         [&] {
             home.write_file(".openclaw/openclaw.json",
                             "{ agents: { defaults: { model: { primary: 'mine/gpt' } } } }\n");
         },
         AgentProbeStatus::not_the_gateway,
         "未指向网关：" + openclaw_config.string() +
             " 中的 agents.defaults.model 是 mine/gpt，不是客户端的 falvorn"},
        {"OpenClaw's provider at another address", "openclaw",
         [&] {
             home.write_file(".openclaw/openclaw.json",
                             "{models: {providers: {falvorn: {baseUrl: '" + other +
                                 "/v1', apiKey: '${FALVORN_API_KEY}', api: 'openai-completions'}}},\n"
                                 " agents: {defaults: {model: 'falvorn/m'}}}\n");
         },
         AgentProbeStatus::not_the_gateway,
         "未指向网关：" + openclaw_config.string() + " 中的 models.providers.falvorn.baseUrl 是 " + other +
             "/v1，"},
        // Claude Code would hand the gateway what a helper of the user's prints, or a key of theirs.
        {"Claude Code with a key helper of the user's", "claude_code",
         [&] {
             home.write_file(".claude/settings.json", R"({"apiKeyHelper": "pass show anthropic", "env": {)"
                                                      R"("ANTHROPIC_BASE_URL": ")" +
                                                          gateway.url() +
                                                          R"(/anthropic", "ANTHROPIC_AUTH_TOKEN": ")" +
                                                          token + "\"}}");
         },
         AgentProbeStatus::foreign_credential, settings.string() + " 中的 apiKeyHelper 不是客户端写入的"},
        {"Claude Code with a key of the user's beside the token", "claude_code",
         [&] {
             home.write_file(
                 ".claude/settings.json",
                 R"({"env": {"ANTHROPIC_BASE_URL": ")" + gateway.url() +
                     R"(/anthropic", "ANTHROPIC_API_KEY": "sk-ant-users-own", "ANTHROPIC_AUTH_TOKEN": ")" +
                     token + "\"}}");
         },
         AgentProbeStatus::foreign_credential,
         "Claude Code 会同时发送两个不同的凭据（ANTHROPIC_AUTH_TOKEN 和 ANTHROPIC_API_KEY）"},
    };
    configure_all();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const AgentProbeResult result = probe(c.tool_id);
        expect_nothing_sent(result, c.status, c.error);
        EXPECT_EQ(result.error.find("secret-in-query"), std::string::npos) << result.error;
    }
}

TEST_F(AgentProbeTest, WithoutTheGatewaysAddressesNothingIsSent) {
    configure_all();
    const AgentProbeResult result = probe_agent("claude_code", home.path(), GatewayAddresses{});
    expect_nothing_sent(result, AgentProbeStatus::not_the_gateway, "未指向网关：");
    EXPECT_NE(result.error.find("网关没有给这个智能体地址"), std::string::npos) << result.error;
}

TEST_F(AgentProbeTest, OpenClawIsReadFromItsOwnJson5AndEnv) {
    // Comments, unquoted keys, single quotes, trailing commas; the key by reference from OpenClaw's .env.
    home.write_file(".openclaw/openclaw.json",
                    "// mine\n{\n  models: {providers: {\n    falvorn: {baseUrl: '" + gateway.url() +
                        "/v1/', apiKey: '${FALVORN_API_KEY}', api: \"openai-completions\",\n"
                        "      headers: {'X-Team': 'blue'}, models: [{id: 'm1', name: 'm1'},],},\n  }},\n"
                        "  /* the default */ agents: {defaults: {model: {primary: 'falvorn/m1'}}},\n}\n");
    home.write_file(".openclaw/.env", "OTHER=1\nFALVORN_API_KEY=" + token + "\n");
    const AgentProbeResult result = probe("openclaw");
    ASSERT_TRUE(result.ok()) << result.error;
    const RecordedRequest request = gateway.requests().back();
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(request.header("X-Team"), "blue");
    EXPECT_EQ(platform::parse_json(request.body).at("model"), "m1");

    // A reference OpenClaw cannot resolve makes it refuse to start: nothing is sent.
    home.write_file(".openclaw/.env", "OTHER=1\n");
    const std::size_t before = model_requests(gateway);
    const AgentProbeResult missing = probe("openclaw");
    EXPECT_EQ(missing.status, AgentProbeStatus::not_configured);
    EXPECT_EQ(missing.error, "尚未配置：" + (home.path() / ".openclaw/.env").string() + " 和 " +
                                 (home.path() / ".falvorn/tools/openclaw/openclaw.env").string() +
                                 " 中都没有 FALVORN_API_KEY");
    EXPECT_EQ(model_requests(gateway), before);
}

TEST_F(AgentProbeTest, CodexSendsWhatItsProviderTableAdds) {
    home.write_file(".codex/config.toml",
                    "model = \"m\"\nmodel_provider = \"falvorn\"\n"
                    "[model_providers.falvorn]\nbase_url = \"" +
                        gateway.url() +
                        "/v1\"\nenv_key = \"TAVRIN_API_KEY\"\n"
                        "http_headers = { \"X-Static\" = \"s\" }\n"
                        "env_http_headers = { \"X-From-Env\" = \"TEAM_HEADER\", "
                        "\"X-Unset\" = \"NOT_SET\" }\n"
                        "query_params = { \"api-version\" = \"2025 01\" }\n");
    // A line of the user's that the client's own env reader refuses does not hide the rest.
    home.write_file(".codex/.env", "OTHER_KEY=keep me\nTAVRIN_API_KEY=" + token + "\nTEAM_HEADER=from-env\n");
    const AgentProbeResult result = probe("codex_cli");
    ASSERT_TRUE(result.ok()) << result.error;
    const RecordedRequest request = gateway.requests().back();
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(request.header("X-Static"), "s");
    EXPECT_EQ(request.header("X-From-Env"), "from-env");
    EXPECT_EQ(request.header_count("X-Unset"), 0U);
    EXPECT_EQ(request.header_count("x-api-key"), 0U);
}

TEST_F(AgentProbeTest, TheAgentsOwnVariablesSayWhereTheirFilesAre) {
    // Without an explicit home, the user's files: where CLAUDE_CONFIG_DIR and OPENCLAW_CONFIG_PATH say.
    configure_all();
    fs::rename(home.path() / ".claude", home.path() / "claude-elsewhere");
    fs::rename(home.path() / ".openclaw/openclaw.json", home.path() / "oc.json");
    const ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", (home.path() / "claude-elsewhere").string());
    const ScopedEnv openclaw_config("OPENCLAW_CONFIG_PATH", (home.path() / "oc.json").string());
    const ScopedEnv openclaw_state("OPENCLAW_STATE_DIR", (home.path() / ".openclaw").string());
    for (const char* tool_id : {"claude_code", "openclaw"}) {
        SCOPED_TRACE(tool_id);
        const AgentProbeResult result = probe_agent(tool_id, std::nullopt, addresses);
        EXPECT_TRUE(result.ok()) << result.error;
    }
}

TEST_F(AgentProbeTest, TheClientsStateNamesTheAddressesItWrote) {
    EXPECT_TRUE(desktop_client::gateway_addresses_from_client_state(home.path()).by_tool.empty());
    configure_all();
    const GatewayAddresses from_state = desktop_client::gateway_addresses_from_client_state(home.path());
    for (const char* tool_id : {"codex_desktop", "codex_cli", "claude_code", "hermes", "openclaw"}) {
        SCOPED_TRACE(tool_id);
        EXPECT_FALSE(addresses.of(tool_id).empty());
        EXPECT_TRUE(desktop_client::same_address(from_state.of(tool_id), addresses.of(tool_id)))
            << from_state.of(tool_id);
    }
}

TEST_F(AgentProbeTest, TheCommandLineCheckComparesWithWhatTheClientWrote) {
    configure_all();
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), FALVORN_AGENT_CHECK_BIN);
        return platform::run_captured(args, std::chrono::seconds(60));
    };
    const platform::CapturedRun reached = run({"--home", home.str(), "codex_cli", "claude_code"});
    EXPECT_EQ(reached.exit_code, 0) << reached.stdout_text << reached.stderr_text;
    EXPECT_TRUE(std::regex_match(reached.stdout_text,
                                 std::regex("codex_cli: 可用 · \\d+ ms\nclaude_code: 可用 · \\d+ ms\n")))
        << reached.stdout_text;

    // The user's own address back in settings.json: said, and nothing sent anywhere.
    home.write_file(".claude/settings.json",
                    R"({"env": {"ANTHROPIC_BASE_URL": ")" + elsewhere.url() + R"("}})");
    const std::size_t before = model_requests(gateway);
    const platform::CapturedRun pointed = run({"--home", home.str(), "claude_code"});
    EXPECT_EQ(pointed.exit_code, 1);
    EXPECT_EQ(pointed.stdout_text.rfind("claude_code: 未指向网关：", 0), 0U) << pointed.stdout_text;
    EXPECT_EQ(pointed.stdout_text.find(token.substr(6)), std::string::npos);
    EXPECT_EQ(model_requests(gateway), before);
    EXPECT_EQ(model_requests(elsewhere), 0U);

    // A saved activation response names the addresses instead; one that cannot be read is a usage error.
    const fs::path saved = home.write_file("activation.json", platform::to_file_text(activation.payload));
    EXPECT_EQ(run({"--home", home.str(), "--activation", saved.string(), "hermes"}).exit_code, 0);
    const platform::CapturedRun unreadable =
        run({"--home", home.str(), "--activation", (home.path() / "none.json").string(), "hermes"});
    EXPECT_EQ(unreadable.exit_code, 2);
    EXPECT_EQ(unreadable.stdout_text, "");
    EXPECT_EQ(run({"--home", home.str()}).exit_code, 2);
}

TEST(AgentProbeAddressTest, AddressesAreComparedAsEndpoints) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://gw.example/v1", "https://gw.example/v1/", true},
        {"HTTPS://GW.Example:443/v1", "https://gw.example/v1", true},
        {"http://127.0.0.1:80/anthropic", "http://127.0.0.1/anthropic//", true},
        {"https://gw.example", "https://gw.example/", true},
        {"http://gw.example/v1", "https://gw.example/v1", false},
        {"https://gw.example:8443/v1", "https://gw.example/v1", false},
        {"https://gw.example/v2", "https://gw.example/v1", false},
        {"https://gw.example/V1", "https://gw.example/v1", false},
        {"https://gw.example.evil/v1", "https://gw.example/v1", false},
        {"https://user@gw.example/v1", "https://gw.example/v1", false},
        {"https://gw.example/v1?x=1", "https://gw.example/v1", false},
        {"", "", false},
        {"https://gw.example/v1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(desktop_client::same_address(c.a, c.b), c.same);
        EXPECT_EQ(desktop_client::same_address(c.b, c.a), c.same);
    }
}

TEST_F(AgentProbeTest, ClaudeCodeSendsAnApiKeyAsXApiKey) {
    // What an earlier version wrote: the token as the key, no bearer token, no helper.
    home.write_file(
        ".claude/settings.json",
        platform::to_file_text(Json{
            {"env", {{"ANTHROPIC_API_KEY", token}, {"ANTHROPIC_BASE_URL", gateway.url() + "/anthropic"}}}}));
    const AgentProbeResult result = probe("claude_code");
    EXPECT_TRUE(result.ok()) << result.error;
    const RecordedRequest request = gateway.requests().back();
    EXPECT_EQ(request.header("x-api-key"), token);
    EXPECT_EQ(request.header_count("Authorization"), 0U);
}

TEST_F(AgentProbeTest, TheFilesAreReadBackNotRemembered) {
    // Claude Code's settings.json wins over the client's own env file, which only fills gaps.
    home.write_file(".claude/settings.json",
                    platform::to_file_text(Json{{"env",
                                                 {{"ANTHROPIC_AUTH_TOKEN", "stale-token-from-settings"},
                                                  {"ANTHROPIC_BASE_URL", gateway.url() + "/anthropic"}}}}));
    home.write_file(".falvorn/tools/claude_code/claude_code.env",
                    "export ANTHROPIC_AUTH_TOKEN=\"" + token + "\"\n");
    const AgentProbeResult result = probe("claude_code");
    EXPECT_EQ(result.status, AgentProbeStatus::failed);
    EXPECT_EQ(result.error, "网关拒绝了请求（HTTP 401）：访问令牌无效或已过期，请重新激活");

    // Codex: its own .env first, then the client's codex.env.
    home.write_file(".codex/config.toml",
                    "model_provider = \"falvorn\"\n[model_providers.falvorn]\nbase_url = \"" + gateway.url() +
                        "/v1\"\nenv_key = \"TAVRIN_API_KEY\"\n");
    home.write_file(".falvorn/codex.env", "export TAVRIN_API_KEY=\"" + token + "\"\n");
    EXPECT_TRUE(probe("codex_cli").ok());
}

TEST_F(AgentProbeTest, FailuresComeInPlainWordsWithoutTheToken) {
    struct Case {
        const char* name;
        std::string tool_id;
        std::function<void()> arrange;
        GatewayAddresses gateway;
        std::string error;
    };
    const auto hermes_env = [&](const std::string& token_value, const std::string& base) {
        home.write_file(
            ".falvorn/tools/hermes/hermes.env",
            "export OPENAI_API_KEY=\"" + token_value + "\"\nexport OPENAI_BASE_URL=\"" + base + "\"\n");
    };
    const std::vector<Case> cases = {
        {"nothing configured", "hermes", [] {}, addresses,
         "尚未配置：没有 " + (home.path() / ".falvorn/tools/hermes/hermes.env").string()},
        {"a token the gateway does not know", "hermes",
         [&] { hermes_env("wrong-token-" + token, gateway.url() + "/v1"); }, addresses,
         "网关拒绝了请求（HTTP 401）：访问令牌无效或已过期，请重新激活"},
        {"no token in the agent's files", "codex_cli",
         [&] {
             home.write_file(".codex/config.toml",
                             "model_provider = \"falvorn\"\n[model_providers.falvorn]\n"
                             "base_url = \"" +
                                 gateway.url() + "/v1\"\nenv_key = \"TAVRIN_API_KEY\"\n");
         },
         addresses,
         "尚未配置：" + (home.path() / ".codex/.env").string() + " 和 " +
             (home.path() / ".falvorn/codex.env").string() + " 中都没有 TAVRIN_API_KEY"},
        {"no base URL", "claude_code",
         [&] { home.write_file(".claude/settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "x"}})"); },
         addresses,
         "尚未配置：" + (home.path() / ".claude/settings.json").string() + " 中没有 ANTHROPIC_BASE_URL"},
        {"a gateway that is not there", "hermes", [&] { hermes_env(token, "http://127.0.0.1:1/v1"); },
         GatewayAddresses{{{"hermes", "http://127.0.0.1:1/v1"}}}, "无法连接网关："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const AgentProbeResult result = probe_agent(c.tool_id, home.path(), c.gateway);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.text(), result.error);
        EXPECT_EQ(result.error.rfind(c.error, 0), 0U) << result.error;
        EXPECT_EQ(result.error.find(token.substr(6)), std::string::npos) << "the token leaked";
    }
}

TEST(AgentProbeGatewayErrorTest, TheGatewaysOwnMessageIsShown) {
    struct Case {
        std::string scripted;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"status": 500, "body": {"message": "网关繁忙"}})", "网关拒绝了请求（HTTP 500）：网关繁忙"},
        {R"({"status": 429, "body": {"error": {"type": "rate_limit", "message": "请求过于频繁"}}})",
         "网关拒绝了请求（HTTP 429）：请求过于频繁"},
        {R"({"status": 502, "body": "<html>bad gateway</html>"})", "网关拒绝了请求（HTTP 502）：Bad Gateway"},
        {R"({"status": 200, "body": "event: response.created\ndata: {}\n\n"})",
         "网关的回答不完整：没有 response.completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scripted);
        DemoGatewayOptions options = default_demo_gateway_options();
        options.scenario_json = R"({"POST /v1/responses": [)" + c.scripted + "]}";
        DemoGatewayProcess gateway(options);
        TempHome home;
        home.write_file(".codex/config.toml",
                        "model = \"m\"\nmodel_provider = \"falvorn\"\n[model_providers.falvorn]\n"
                        "base_url = \"" +
                            gateway.url() + "/v1\"\nenv_key = \"KEY\"\n");
        home.write_file(".codex/.env", "KEY=anything\n");
        EXPECT_EQ(
            probe_agent("codex_cli", home.path(), GatewayAddresses{{{"codex_cli", gateway.url() + "/v1"}}})
                .error,
            c.error);
    }
}

}  // namespace
}  // namespace falvorn::test
