/*
 * Checks that configure_assistant_agent writes a fixed, eight-member JSON state file at
 * `.falvorn/assistant-state.json` under the given or default home, holding a 12-character token
 * prefix but never the token, and that assistant_answer returns a fixed text per topic. state_of
 * builds an ActivationState shaped like an activation answer. configure_assistant_agent_dict turns
 * the returned record into JSON for comparison. lines_of and is_iso_utc_line check the written
 * text line by line, because the layout itself (indent, member order, final newline) is part of
 * what is checked. Every file test runs inside a TempHome, so nothing lands in the real home
 * directory.
 */
#include "desktop_client/assistant.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/temp_home.h"

namespace falvorn::desktop_client {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using test::TempHome;

// The exact note text that must close the state file; two tests compare it byte for byte against
// what was written.
const char* const NOTE =
    "Full token is kept in the running client session; this state file stores only a prefix.";

// Mirrors what an activation yields: the token sits in payload under api_keys, and the prefix is
// its first 12 bytes. For example, "demo-token-0123456789abcdef" gives "demo-token-0", while
// "tok-short" is shorter than 12 and is kept whole.
ActivationState state_of(std::string token, std::string plan, std::string device) {
    ActivationState state;
    state.payload = Json{{"api_keys", {{"TAVRIN_API_KEY", token}}}};
    // The prefix must be cut before the next line moves the token out; after the move, token would
    // be left in a moved-from state.
    state.token_prefix = token.substr(0, 12);
    state.token = std::move(token);
    state.plan_name = std::move(plan);
    state.device_status = std::move(device);
    return state;
}

// The record in its dictionary form, as the checks below compare it.
Json configure_assistant_agent_dict(const ActivationState& state, const std::string& server_url,
                                    const std::optional<std::string>& home = std::nullopt) {
    // The tests compare this dictionary with Json literals, so they never depend on the record
    // type's own fields.
    return configure_assistant_agent(state, server_url, home).to_dict();
}

// Splits on every '\n' and always keeps the piece after the last one. A text that ends in a
// newline therefore yields a final empty element, and an empty text yields one empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass takes the piece between start and the next newline; the loop ends when no newline
    // is left after start.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The trailing remainder, which is "" when the text ends in '\n'. The first test counts on
    // this to prove there is exactly one final newline.
    lines.push_back(text.substr(start));
    return lines;
}

// `"activated_at": "YYYY-MM-DDTHH:MM:SS[.ffffff]Z",` with two spaces in front; '#' stands for a digit.
bool is_iso_utc_line(const std::string& line) {
    // The lengths must be equal, so each '#' stands for exactly one digit and every other
    // character must match exactly.
    const auto matches = [](const std::string& text, const std::string& pattern) {
        return text.size() == pattern.size() &&
               std::equal(text.begin(), text.end(), pattern.begin(),
                          [](char t, char p) { return p == '#' ? (t >= '0' && t <= '9') : t == p; });
    };
    // Two timestamp forms are accepted: whole seconds, or seconds with exactly six fractional
    // digits. Both end in Z and a trailing comma.
    return matches(line, R"(  "activated_at": "####-##-##T##:##:##Z",)") ||
           matches(line, R"(  "activated_at": "####-##-##T##:##:##.######Z",)");
}

TEST(AssistantState, FileHoldsEightMembersInOrderWithThePrefixOnly) {
    TempHome home;
    const ActivationState state = state_of("demo-token-0123456789abcdef", "专业版", "active");

    const Json result = configure_assistant_agent_dict(state, "https://gateway.example/api//", home.str());

    // The expected path starts from the canonical home, so the reported state_path must be the
    // resolved path rather than the home string as it was passed.
    const fs::path path = fs::canonical(home.path()) / ".falvorn" / "assistant-state.json";
    EXPECT_EQ(result, (Json{{"state_path", path.string()}, {"mode", "created"}}));
    const std::string text = test::read_file(path);
    // The full token must appear nowhere in the file, not even inside another member.
    EXPECT_EQ(text.find(state.token), std::string::npos);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 11u) << text;  // "{", eight members, "}", and nothing after the final newline
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], R"(  "managed": true,)");
    EXPECT_EQ(lines[2], R"(  "agent": "install_assistant",)");
    EXPECT_EQ(lines[3], R"(  "server_url": "https://gateway.example/api",)");
    EXPECT_EQ(lines[4], R"(  "token_prefix": "demo-token-0",)");
    EXPECT_EQ(lines[5], R"(  "plan_name": "专业版",)");
    EXPECT_EQ(lines[6], R"(  "device_status": "active",)");
    // activated_at changes from run to run, so only its shape is checked.
    EXPECT_TRUE(is_iso_utc_line(lines[7])) << lines[7];
    // note is the last member, so it has no trailing comma.
    EXPECT_EQ(lines[8], std::string(R"(  "note": ")") + NOTE + "\"");
    EXPECT_EQ(lines[9], "}");
    EXPECT_EQ(lines[10], "");
}

TEST(AssistantState, AddressAndStateValuesAsWritten) {
    struct Case {
        const char* name;
        std::string server_url;
        ActivationState state;
        Json expected;  // server_url, token_prefix, plan_name, device_status
    };
    // A state built by hand whose token_prefix is the whole 20-character token. The expected
    // "tok-01234567" shows that the writer cuts to 12 characters itself instead of trusting the
    // stored prefix.
    ActivationState longer_prefix = state_of("tok-0123456789abcdef", "", "");
    longer_prefix.token_prefix = longer_prefix.token;  // a state built by hand with the whole token
    const std::vector<Case> cases = {
        {"one trailing slash", "http://127.0.0.1:8080/", state_of("tok-short", "", ""),
         Json::array({"http://127.0.0.1:8080", "tok-short", "", ""})},
        {"several trailing slashes", "https://gw.example////",
         state_of("tok-0123456789abcdef", "基础版", "new"),
         Json::array({"https://gw.example", "tok-01234567", "基础版", "new"})},
        {"address kept otherwise", " https://gw.example/a/b ", state_of("tok-0123456789abcdef", "", ""),
         Json::array({" https://gw.example/a/b ", "tok-01234567", "", ""})},
        {"never more than 12 characters", "https://gw.example", longer_prefix,
         Json::array({"https://gw.example", "tok-01234567", "", ""})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per case, so every case creates its file from scratch.
        TempHome home;
        const Json result = configure_assistant_agent_dict(c.state, c.server_url, home.str());
        // The file is read back through the path the call reported, which also checks that the
        // reported path is where the file really is.
        const Json written =
            platform::parse_json(test::read_file(result.at("state_path").get<std::string>()));
        EXPECT_EQ(Json::array({written.at("server_url"), written.at("token_prefix"), written.at("plan_name"),
                               written.at("device_status")}),
                  c.expected);
    }
}

TEST(AssistantState, SecondActivationUpdatesAndReplacesTheWholeFile) {
    TempHome home;
    const ActivationState first = state_of("tok-first-0123456789", "基础版", "new");
    const ActivationState second = state_of("tok-second-0123456789", "专业版", "active");
    // No file exists yet, so the first call reports "created".
    EXPECT_EQ(configure_assistant_agent(first, "https://one.example", home.str()).mode, "created");

    // A longer earlier content must not leave a tail behind.
    home.write_file(".falvorn/assistant-state.json", std::string(4096, 'x'));
    const Json result = configure_assistant_agent_dict(second, "https://two.example", home.str());
    EXPECT_EQ(result.at("mode"), "updated");
    // Parsing succeeds only if none of the 4096-byte filler is left after the shorter new text.
    const Json written = platform::parse_json(test::read_file(result.at("state_path").get<std::string>()));
    EXPECT_EQ(written.at("server_url"), "https://two.example");
    EXPECT_EQ(written.at("token_prefix"), "tok-second-0");
    // Exactly the eight members of the new record, with nothing merged in from before.
    EXPECT_EQ(written.size(), 8u);
}

TEST(AssistantState, DefaultHomeIsTheUsersAndTheFileIsPlain) {
    TempHome home;  // points HOME at a private directory
    // The umask is pinned to 022 so that a file created with the default mode 0666 comes out as
    // 0644. The old mask is restored straight after the call.
    const mode_t old_mask = umask(022);
    const Json result =
        configure_assistant_agent_dict(state_of("tok-0123456789abcdef", "", ""), "https://gw.example");
    umask(old_mask);
    const fs::path expected = fs::canonical(home.path()) / ".falvorn" / "assistant-state.json";
    EXPECT_EQ(result.at("state_path"), expected.string());
    // Written directly with the default permissions: it holds no secret.
    EXPECT_EQ(test::file_mode(expected), 0644u);
}

TEST(AssistantState, UnwritableLocationIsAGeneralError) {
    TempHome home;
    // A regular file named .falvorn blocks the directory from being created, so writing the state
    // must fail.
    home.write_file(".falvorn", "a file where the directory should be");
    try {
        configure_assistant_agent(state_of("tok-0123456789abcdef", "", ""), "https://gw.example", home.str());
        ADD_FAILURE() << "the call succeeded";
    } catch (const DesktopClientError& error) {
        ADD_FAILURE() << "a user-facing error for a file-system failure: " << error.what();
    } catch (const std::exception&) {
        SUCCEED();
    }
}

TEST(AssistantState, RecordsARealActivationWithoutItsToken) {
    TempHome home;
    auto options = test::default_demo_gateway_options();
    test::DemoGatewayProcess gateway(options);
    // A real activation against the demo gateway, so the token and prefix come from an actual
    // answer rather than from state_of.
    const ActivationState state = GatewayClient(gateway.url()).activate("FALVORN-DEMO-2026", "fp");

    // The trailing "/" passed here must be gone from the stored server_url, as the check below
    // expects.
    const Json result = configure_assistant_agent_dict(state, gateway.url() + "/", home.str());
    const std::string text = test::read_file(result.at("state_path").get<std::string>());
    EXPECT_EQ(text.find(state.token), std::string::npos);
    const Json written = platform::parse_json(text);
    // EXPECT_TRUE rather than EXPECT_EQ, because a failing EXPECT_EQ would print the token-derived
    // values in the test output.
    EXPECT_TRUE(written.at("token_prefix") == state.token_prefix);
    EXPECT_EQ(written.at("server_url"), gateway.url());
    EXPECT_EQ(written.at("plan_name"), "专业版");
    EXPECT_EQ(written.at("device_status"), "active");
    EXPECT_EQ(written.at("note"), NOTE);
}

// ---- built-in answers ----

TEST(AssistantAnswer, BuiltInAnswersPerTopic) {
    // The install answer. It ignores both the token prefix and the remaining amount, and it is
    // also the fallback for every topic that is not matched.
    const std::string install =
        "1. 先输入激活码并点击激活。\n"
        "2. 激活只会启用安装助手 agent，不会一次性安装所有智能体。\n"
        "3. 选择需要的智能体并点击安装；客户端会自动下载、校验、安装、配置并打开。\n"
        "4. 已配置工具会走我们下发的网关 base URL，而不是直接拿服务端 provider key。";
    const std::string activate_tail =
        "\n激活码用于换取本机用户 token。明文 token 只应保存在本机受保护 env 文件中。";
    const std::string quota_tail =
        "\n如果余量无法刷新，优先检查后端服务地址、token 是否存在，以及网关是否能访问 /v1/usage。";
    const std::string troubleshoot =
        "排查顺序：\n"
        "1. 确认服务地址能访问 /healthz。\n"
        "2. 重新激活并确认 token 前缀出现。\n"
        "3. 配置 Codex；若提示 foreign config，先备份用户原配置再决定是否覆盖。\n"
        "4. 检查 Codex；缺 codex_binary 时说明本机还没安装或 PATH 没配置。";
    struct Case {
        std::string topic;
        std::string token_prefix;
        std::string remaining;
        std::string expected;
    };
    // Topic matching is exact and case-sensitive: "INSTALL", "Quota", an empty topic and an
    // unknown topic all get the install text. An empty prefix shows "未激活" and an empty remaining
    // amount shows "尚未同步".
    const std::vector<Case> cases = {
        {"install", "", "", install},
        {"install", "demo-token-0", "12.5 元", install},
        {"activate", "", "", "当前 token 前缀：未激活" + activate_tail},
        {"activate", "demo-token-0", "", "当前 token 前缀：demo-token-0" + activate_tail},
        {"quota", "", "", "当前余量：尚未同步" + quota_tail},
        {"quota", "demo-token-0", "128.5 元", "当前余量：128.5 元" + quota_tail},
        {"troubleshoot", "demo-token-0", "1 元", troubleshoot},
        {"", "", "", install},
        {"INSTALL", "", "", install},
        {"Quota", "", "9 元", install},
        {"其它", "", "", install},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assistant_answer(c.topic, c.token_prefix, c.remaining), c.expected)
            << "topic \"" << c.topic << "\"";
    }
    // With only the topic given, the defaults behave like empty strings: the activate answer shows
    // the not-activated placeholder.
    EXPECT_EQ(assistant_answer("activate"), "当前 token 前缀：未激活" + activate_tail);
}

}  // namespace
}  // namespace falvorn::desktop_client
