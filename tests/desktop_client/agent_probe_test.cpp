#include "desktop_client/agent_probe.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_client/gateway.h"
#include "platform/json_text.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::AgentProbeResult;
using desktop_client::probe_agent;
using platform::Json;

/// A home whose agents' own files point at a running demo gateway, written the way each agent keeps them.
class AgentProbeTest : public testing::Test {
protected:
    DemoGatewayProcess gateway{default_demo_gateway_options()};
    TempHome home;
    std::string token =
        desktop_client::GatewayClient(gateway.url()).activate("FALVORN-DEMO-2026", "probe").token;

    void write_codex(const std::string& token_value) const {
        home.write_file(".codex/config.toml",
                        "model = \"gpt-probe-codex\"\n"
                        "model_provider = \"falvorn\"\n\n"
                        "[model_providers.falvorn]\n"
                        "base_url = \"" +
                            gateway.url() +
                            "/v1/\"\n"
                            "wire_api = \"responses\"\n"
                            "env_key = \"TAVRIN_API_KEY\"\n");
        home.write_file(".codex/.env", "USER_SETTING=kept\nTAVRIN_API_KEY=" + token_value + "\n");
    }
    void write_claude(const std::string& token_key, const std::string& token_value) const {
        home.write_file(".claude/settings.json",
                        platform::to_file_text(Json{{"theme", "dark"},
                                                    {"env",
                                                     {{token_key, token_value},
                                                      {"ANTHROPIC_BASE_URL", gateway.url() + "/anthropic"},
                                                      {"ANTHROPIC_MODEL", "claude-probe"}}}}));
    }
    void write_tool_env(const std::string& tool_id, const std::string& token_value) const {
        // OpenClaw's profile carries the client's own names, Hermes's the OpenAI ones.
        const std::string prefix = tool_id == "openclaw" ? "FALVORN_" : "OPENAI_";
        home.write_file(".falvorn/tools/" + tool_id + "/" + tool_id + ".env",
                        "# FALVORN_MANAGED=1\n# FALVORN_TOOL=" + tool_id + "\nexport " + prefix +
                            "API_KEY=\"" + token_value + "\"\nexport " + prefix + "BASE_URL=\"" +
                            gateway.url() + "/v1\"\nexport " + prefix + "MODEL=\"" + tool_id + "-model\"\n");
    }
};

TEST_F(AgentProbeTest, EachAgentReachesTheGatewayTheWayItDoesItself) {
    write_codex(token);
    write_claude("ANTHROPIC_AUTH_TOKEN", token);
    write_tool_env("hermes", token);
    write_tool_env("openclaw", token);
    struct Case {
        std::string tool_id;
        std::string path;
        std::string header;
        std::string header_value;
        std::string model;
    };
    const std::vector<Case> cases = {
        {"codex_cli", "/v1/responses", "Authorization", "Bearer " + token, "gpt-probe-codex"},
        {"codex_desktop", "/v1/responses", "Authorization", "Bearer " + token, "gpt-probe-codex"},
        {"claude_code", "/anthropic/v1/messages", "Authorization", "Bearer " + token, "claude-probe"},
        {"hermes", "/v1/chat/completions", "Authorization", "Bearer " + token, "hermes-model"},
        {"openclaw", "/v1/chat/completions", "Authorization", "Bearer " + token, "openclaw-model"},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        ids.push_back(c.tool_id);
    }

    const std::vector<AgentProbeResult> results = desktop_client::probe_agents(ids, home.path());

    ASSERT_EQ(results.size(), cases.size());
    const std::vector<RecordedRequest> requests = gateway.requests();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.tool_id);
        EXPECT_EQ(results[k].tool_id, c.tool_id);
        EXPECT_TRUE(results[k].ok) << results[k].error;
        EXPECT_EQ(results[k].text(), "可用 · " + std::to_string(results[k].milliseconds) + " ms");
        std::size_t matching = 0;
        for (const RecordedRequest& request : requests) {
            if (request.method == "POST" && request.path == c.path &&
                request.header(c.header) == c.header_value &&
                platform::parse_json(request.body).at("model") == c.model) {
                ++matching;
            }
        }
        // codex_cli and codex_desktop read the same files, so each sees the other's request too.
        EXPECT_EQ(matching, c.path == "/v1/responses" ? 2U : 1U);
    }
}

TEST_F(AgentProbeTest, ClaudeCodeSendsAnApiKeyAsXApiKey) {
    write_claude("ANTHROPIC_API_KEY", token);
    const AgentProbeResult result = probe_agent("claude_code", home.path());
    EXPECT_TRUE(result.ok) << result.error;
    const RecordedRequest request = gateway.requests().back();
    EXPECT_EQ(request.header("x-api-key"), token);
    EXPECT_EQ(request.header_count("Authorization"), 0U);
}

TEST_F(AgentProbeTest, TheFilesAreReadBackNotRemembered) {
    // Claude Code's settings.json wins over the client's own env file, which only fills gaps.
    write_claude("ANTHROPIC_AUTH_TOKEN", "stale-token-from-settings");
    home.write_file(".falvorn/tools/claude_code/claude_code.env",
                    "export ANTHROPIC_AUTH_TOKEN=\"" + token + "\"\n");
    const AgentProbeResult result = probe_agent("claude_code", home.path());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "网关拒绝了请求（HTTP 401）：访问令牌无效或已过期，请重新激活");

    // Codex: its own .env first, then the client's codex.env.
    home.write_file(".falvorn/codex.env", "export TAVRIN_API_KEY=\"" + token + "\"\n");
    write_codex("");
    EXPECT_TRUE(probe_agent("codex_cli", home.path()).ok);
}

TEST_F(AgentProbeTest, FailuresComeInPlainWordsWithoutTheToken) {
    struct Case {
        const char* name;
        std::string tool_id;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string wrong = "wrong-token-" + token;
    const std::vector<Case> cases = {
        {"nothing configured", "hermes", [] {},
         "尚未配置：没有 " + (home.path() / ".falvorn/tools/hermes/hermes.env").string()},
        {"a token the gateway does not know", "openclaw", [&] { write_tool_env("openclaw", wrong); },
         "网关拒绝了请求（HTTP 401）：访问令牌无效或已过期，请重新激活"},
        {"no token in the agent's files", "codex_cli", [&] { write_codex(""); },
         "尚未配置：" + (home.path() / ".codex/.env").string() + " 和 " +
             (home.path() / ".falvorn/codex.env").string() + " 中都没有 TAVRIN_API_KEY"},
        {"no base URL", "claude_code",
         [&] { home.write_file(".claude/settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "x"}})"); },
         "尚未配置：" + (home.path() / ".claude/settings.json").string() + " 中没有 ANTHROPIC_BASE_URL"},
        {"a gateway that is not there", "hermes",
         [&] {
             home.write_file(".falvorn/tools/hermes/hermes.env",
                             "export OPENAI_API_KEY=\"" + token +
                                 "\"\nexport OPENAI_BASE_URL=\"http://127.0.0.1:1/v1\"\n");
         },
         "无法连接网关："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const AgentProbeResult result = probe_agent(c.tool_id, home.path());
        EXPECT_FALSE(result.ok);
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
                        "model = \"m\"\nmodel_provider = \"p\"\n[model_providers.p]\n"
                        "base_url = \"" +
                            gateway.url() + "/v1\"\nenv_key = \"KEY\"\n");
        home.write_file(".codex/.env", "KEY=anything\n");
        EXPECT_EQ(probe_agent("codex_cli", home.path()).error, c.error);
    }
}

}  // namespace
}  // namespace falvorn::test
