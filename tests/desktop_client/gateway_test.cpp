/*
 * Checks GatewayClient against a real demo gateway process: the exact request bodies, paths and
 * headers the gateway records, how answers become ActivationState, the catalog query, chat results
 * and usage summaries, and how each failure is classed. DesktopClientError is the user-facing kind
 * and carries an HTTP status and the request kind; GatewayProtocolError covers unusable answers
 * and unusable addresses. A scenario is JSON keyed by "METHOD path". Each key lists answers played
 * once each, in order, before the gateway's normal answers, so tests must make their calls in the
 * order they scripted them. ScopedSystemInfo pins the machine facts the client reads, and tokens
 * are compared with EXPECT_TRUE so they never appear in failure output.
 */
#include "desktop_client/gateway.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "platform/system_info.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/scoped_system_info.h"

namespace falvorn::desktop_client {
namespace {

using platform::Json;
using test::DemoGatewayProcess;
using test::RecordedRequest;
using test::ScopedSystemInfo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The code the demo gateway's normal answer accepts; a different code is refused with 403 further
// down.
constexpr const char* DEMO_CODE = "FALVORN-DEMO-2026";
// Obviously fake: scripted answers do not check tokens, and nothing real may ever be printed.
constexpr const char* FAKE_TOKEN = "test-token-not-real-0000";

// The fixed system prompt as it must travel: every non-ASCII character a lower-case \u escape.
constexpr const char* SYSTEM_PROMPT_ON_WIRE =
    R"(\u4f60\u662f Falvorn Client \u7684\u5b89\u88c5\u52a9\u624b\u3002\u8bf7\u4f7f\u7528\u7b80\u4f53\u4e2d)"
    R"(\u6587\uff0c\u7ed9\u51fa\u7b80\u77ed\u3001\u51c6\u786e\u3001\u53ef\u6267\u884c\u7684\u6392\u67e5\u6b65)"
    R"(\u9aa4\uff1b\u4e25\u683c\u4f9d\u636e\u7528\u6237\u63d0\u4f9b\u7684\u64cd\u4f5c\u7cfb\u7edf\u548c\u82af)"
    R"(\u7247\u73af\u5883\u56de\u7b54\uff0c\u4e0d\u8981\u63a8\u8350\u5176\u5b83\u7cfb\u7edf\u4e13\u5c5e\u4f9d)"
    R"(\u8d56\uff1b\u4e0d\u8981\u7d22\u8981\u6216\u56de\u663e\u5b8c\u6574 API Key\u3001\u6fc0\u6d3b\u7801\u7b49)"
    R"(\u79d8\u5bc6\u3002)";

// Reads a whole fixture file from the gateway fixtures folder under FALVORN_TESTS_DIR, a path set
// at build time.
std::string fixture_text(const std::string& name) {
    std::ifstream in(std::filesystem::path(FALVORN_TESTS_DIR) / "desktop_client/fixtures/gateway" / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A demo gateway that plays `scenario` (JSON in the --scenario format) before its normal answers.
std::unique_ptr<DemoGatewayProcess> start_gateway(const Json& scenario = Json::object(), bool tls = false) {
    auto options = test::default_demo_gateway_options();
    options.tls = tls;
    // An empty scenario passes no scenario option at all, so the gateway answers only in its
    // normal way.
    if (!scenario.empty()) {
        options.scenario_json = platform::to_compact_text(scenario);
    }
    return std::make_unique<DemoGatewayProcess>(options);
}

platform::SystemFacts facts(std::string system, std::string machine, std::string node = "test-host") {
    // Starts from the Apple-silicon preset and overrides three fields; every other fact, such as
    // the version, stays as the preset has it.
    platform::SystemFacts result = ScopedSystemInfo::darwin_arm64();
    result.system = std::move(system);
    result.machine = std::move(machine);
    result.node = std::move(node);
    return result;
}

// Runs `call` and returns the DesktopClientError message; fails the test on any other outcome.
std::string desktop_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const DesktopClientError& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected DesktopClientError, got another error: " << error.what();
        // The empty return lets the caller's own comparison run; the failure is already recorded.
        return "";
    }
    ADD_FAILURE() << "expected DesktopClientError, the call succeeded";
    return "";
}

// ---- requests on the wire ----

TEST(GatewayRequests, ActivationBodyIsTrimmedWireJsonOfTheMachineFacts) {
    platform::SystemFacts mac = facts("Darwin", "arm64", "Studio Mac.local");
    // A long kernel version with spaces, colons and a semicolon, to show that os_version is passed
    // through unchanged.
    mac.version = "Darwin Kernel Version 23.4.0: Fri Mar 15 00:10:42 PDT 2024; root:xnu/RELEASE_ARM64_T6000";
    ScopedSystemInfo scoped(mac);
    auto gateway = start_gateway();
    GatewayClient client(gateway->url());

    // The code and fingerprint are padded with U+3000, spaces, a tab and a newline. The body shows
    // both trimmed at the ends while the inner space of the fingerprint stays.
    const ActivationState state =
        client.activate("\u3000 " + std::string(DEMO_CODE) + "\t\u3000\n", " \u3000设备 一\u3000 ");

    const auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/agent/api/activate");
    EXPECT_EQ(
        request.body,
        R"({"code": "FALVORN-DEMO-2026", "fingerprint": "\u8bbe\u5907 \u4e00", "hostname": "Studio Mac.local", )"
        R"("os": "Darwin", "os_version": "Darwin Kernel Version 23.4.0: Fri Mar 15 00:10:42 PDT 2024; )"
        R"(root:xnu/RELEASE_ARM64_T6000", "arch": "arm64", "app_version": "desktop-client-0.1"})");
    EXPECT_EQ(request.header_count("Content-Type"), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Activation sends no token header, and no request carries a User-Agent.
    EXPECT_EQ(request.header_count("Authorization"), 0u);
    EXPECT_EQ(request.header_count("User-Agent"), 0u);

    // The state carries the whole answer; the token is compared without ever printing it.
    const std::string token = state.payload.at("api_keys").at("TAVRIN_API_KEY").get<std::string>();
    EXPECT_TRUE(state.token == token);
    // Longer than 12 characters, so the prefix check below really cuts the token.
    EXPECT_GT(token.size(), 12u);
    EXPECT_TRUE(state.token_prefix == token.substr(0, 12));
    EXPECT_EQ(state.plan_name, "专业版");
    EXPECT_EQ(state.device_status, "active");
    // The payload keeps keys the state does not read, such as the base URL built from the gateway
    // address.
    EXPECT_EQ(state.payload.at("api_keys").at("TAVRIN_CODEX_BASE_URL"), gateway->url() + "/v1");
}

TEST(GatewayRequests, ActivationStateReadsTokenPlanAndDevice) {
    struct Case {
        const char* name;
        Json answer;
        std::string token;
        std::string prefix;
        std::string plan;
        std::string device;
    };
    // Each case is one scripted activation answer, consumed in order by the loop below. A
    // 14-character Chinese token gives a 12-character prefix, so the prefix counts code points,
    // not bytes. A null or empty group, a null name and an empty status all read as "", and extra
    // keys are ignored.
    const std::vector<Case> cases = {
        {"short token is its own prefix", Json{{"api_keys", {{"TAVRIN_API_KEY", "tok-short"}}}}, "tok-short",
         "tok-short", "", ""},
        {"prefix counts characters, not bytes",
         Json{{"api_keys", {{"TAVRIN_API_KEY", "令牌令牌令牌令牌令牌令牌令牌"}}},
              {"plan", {{"name", "基础版"}}},
              {"device", {{"status", "pending"}}}},
         "令牌令牌令牌令牌令牌令牌令牌", "令牌令牌令牌令牌令牌令牌", "基础版", "pending"},
        {"empty and null groups read as empty",
         Json{{"api_keys", {{"TAVRIN_API_KEY", "tok-0123456789abcdef"}}},
              {"plan", nullptr},
              {"device", Json::object()}},
         "tok-0123456789abcdef", "tok-01234567", "", ""},
        {"null texts read as empty",
         Json{{"api_keys", {{"TAVRIN_API_KEY", "tok-0123456789abcdef"}, {"OPENAI_API_KEY", "other"}}},
              {"plan", {{"name", nullptr}}},
              {"device", {{"status", ""}, {"id", "dev-1"}}}},
         "tok-0123456789abcdef", "tok-01234567", "", ""},
    };
    Json scripted = Json::array();
    for (const auto& c : cases) {
        scripted.push_back(Json{{"status", 200}, {"body", c.answer}});
    }
    auto gateway = start_gateway(Json{{"POST /agent/api/activate", scripted}});
    GatewayClient client(gateway->url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ActivationState state = client.activate(DEMO_CODE, "fp");
        EXPECT_TRUE(state.token == c.token);
        EXPECT_TRUE(state.token_prefix == c.prefix);
        EXPECT_EQ(state.plan_name, c.plan);
        EXPECT_EQ(state.device_status, c.device);
        // The payload is the whole answer as received, including keys the state does not read.
        EXPECT_EQ(state.payload, c.answer);
    }
}

TEST(GatewayRequests, TokenHeaderGoesExactlyWithTheThreeTokenOperations) {
    auto gateway = start_gateway();
    GatewayClient client(gateway->url());
    const ActivationState state = client.activate(DEMO_CODE, "fp");
    client.tool_catalog(state.token);
    client.usage(state.token);
    client.chat(state.token, "你好");

    struct Expected {
        const char* method;
        const char* path_start;
        bool with_token;
        bool with_body;
    };
    // Only activation goes without a token header, and only the two POST requests carry a body.
    const std::vector<Expected> expected = {{"POST", "/agent/api/activate", false, true},
                                            {"GET", "/agent/api/tools?", true, false},
                                            {"GET", "/v1/usage?days=1", true, false},
                                            {"POST", "/v1/chat/completions", true, true}};
    const auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_THAT(requests[i].path, StartsWith(expected[i].path_start));
        // GET included: every request says it speaks JSON, once.
        EXPECT_EQ(requests[i].header_count("Content-Type"), 1u);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].header_count("User-Agent"), 0u);
        EXPECT_EQ(requests[i].header_count("Authorization"), expected[i].with_token ? 1u : 0u);
        if (expected[i].with_token) {
            EXPECT_TRUE(requests[i].header("Authorization") == "Bearer " + state.token);
        }
        EXPECT_EQ(!requests[i].body.empty(), expected[i].with_body);
    }
}

TEST(GatewayRequests, CatalogQueryFollowsTheSystemFacts) {
    struct Case {
        const char* system;
        const char* machine;
        const char* path;
    };
    // Only the exact spellings "Darwin", "Linux" and "Windows" are mapped; "darwin" is just
    // lower-cased. "aarch64" in any case becomes arm64, and other architectures are lower-cased.
    // In the query a space becomes '+', and '/' and '&' are percent-encoded.
    const std::vector<Case> cases = {
        {"Darwin", "arm64", "/agent/api/tools?platform=macos&arch=arm64"},
        {"Darwin", "x86_64", "/agent/api/tools?platform=macos&arch=x86_64"},
        {"Linux", "aarch64", "/agent/api/tools?platform=linux&arch=arm64"},
        {"Linux", "AARCH64", "/agent/api/tools?platform=linux&arch=arm64"},
        {"Windows", "AMD64", "/agent/api/tools?platform=windows&arch=amd64"},
        {"darwin", "arm64", "/agent/api/tools?platform=darwin&arch=arm64"},
        {"Plan 9", "mips/le&x", "/agent/api/tools?platform=plan+9&arch=mips%2Fle%26x"},
    };
    Json scripted = Json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        scripted.push_back(Json{{"status", 200}, {"body", {{"tools", Json::array()}}}});
    }
    auto gateway = start_gateway(Json{{"GET /agent/api/tools", scripted}});
    GatewayClient client(gateway->url());
    for (const auto& c : cases) {
        // Scoped per loop pass, so each request reads its own facts and the earlier ones are
        // restored afterwards.
        ScopedSystemInfo scoped(facts(c.system, c.machine));
        EXPECT_EQ(client.tool_catalog(FAKE_TOKEN), (Json{{"tools", Json::array()}}));
    }
    const auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].path, cases[i].path) << cases[i].system << " " << cases[i].machine;
    }
}

TEST(GatewayRequests, ChatBodyIsTwoMessagesInWireJson) {
    struct Case {
        std::string question;
        std::string model;
        std::string model_on_wire;
        std::string question_on_wire;
    };
    const std::vector<Case> cases = {
        {"  安装 Codex？\n", "", "default", R"(\u5b89\u88c5 Codex\uff1f)"},
        {"\u3000😀 ok\t", "falvorn-5.5", "falvorn-5.5", R"(\ud83d\ude00 ok)"},
        {"第一行\n第二行 \"引号\" \\ 反斜杠", "模型", R"(\u6a21\u578b)",
         R"(\u7b2c\u4e00\u884c\n\u7b2c\u4e8c\u884c \"\u5f15\u53f7\" \\ \u53cd\u659c\u6760)"},
    };
    auto gateway = start_gateway();
    GatewayClient client(gateway->url());
    const ActivationState state = client.activate(DEMO_CODE, "fp");
    for (const auto& c : cases) {
        client.chat(state.token, c.question, c.model);
    }
    const auto requests = gateway->requests();
    // The first recorded request is the activation, hence the offset of one below.
    ASSERT_EQ(requests.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string expected = R"({"model": ")" + cases[i].model_on_wire +
                                     R"(", "messages": [{"role": "system", "content": ")" +
                                     SYSTEM_PROMPT_ON_WIRE + R"("}, {"role": "user", "content": ")" +
                                     cases[i].question_on_wire + R"("}]})";
        EXPECT_EQ(requests[i + 1].body, expected);
    }
}

TEST(GatewayRequests, ChatReturnsContentUsageAndRawInOrder) {
    auto gateway = start_gateway();
    GatewayClient client(gateway->url());
    const ActivationState state = client.activate(DEMO_CODE, "fp");
    const Json result =
        client.chat(state.token, "运行环境：Linux 6.1 / x86_64\n问题类型：quota\n用户问题：还剩多少？");

    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    // The keys come in this order: content, usage, then raw.
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "usage", "raw"}));
    const Json& raw = result.at("raw");
    // usage and content are copied out of raw, content from the first choice's message.
    EXPECT_EQ(result.at("usage"), raw.at("usage"));
    EXPECT_EQ(result.at("content"), raw.at("choices").at(0).at("message").at("content"));
    // The demo gateway's chat answer to a quota question reports today's request count.
    EXPECT_THAT(result.at("content").get<std::string>(), HasSubstr("今天已请求"));
}

TEST(GatewayRequests, TrailingSlashesAreDroppedAndAPathIsKept) {
    struct Case {
        std::string suffix;
        std::string server_url_suffix;
        std::string path;
    };
    // Every trailing slash is dropped and any path is kept as the prefix of each request. The
    // scripted answers match the cases: three on /v1/usage, one each on /gw and /gw/api.
    const std::vector<Case> cases = {
        {"", "", "/v1/usage?days=1"},
        {"/", "", "/v1/usage?days=1"},
        {"///", "", "/v1/usage?days=1"},
        {"/gw", "/gw", "/gw/v1/usage?days=1"},
        {"/gw/api//", "/gw/api", "/gw/api/v1/usage?days=1"},
    };
    const Json ok = Json{{"status", 200}, {"body", {{"remaining", 1}, {"unit", "元"}}}};
    auto gateway = start_gateway(Json{{"GET /v1/usage", Json::array({ok, ok, ok})},
                                      {"GET /gw/v1/usage", Json::array({ok})},
                                      {"GET /gw/api/v1/usage", Json::array({ok})}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        GatewayClient client(gateway->url() + c.suffix);
        EXPECT_EQ(client.server_url(), gateway->url() + c.server_url_suffix);
        EXPECT_EQ(client.usage(FAKE_TOKEN).at("remaining"), 1);
    }
    const auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].path, cases[i].path);
    }
}

// ---- failures ----

// Runs one operation of the gateway client with fixed arguments.
void run_operation(const GatewayClient& client, const std::string& operation) {
    // FAIL() returns only from this helper; the calling test still goes on to its next case.
    if (operation == "activate") {
        client.activate(DEMO_CODE, "fp");
    } else if (operation == "usage") {
        client.usage(FAKE_TOKEN);
    } else if (operation == "tool_catalog") {
        client.tool_catalog(FAKE_TOKEN);
    } else if (operation == "chat") {
        client.chat(FAKE_TOKEN, "问题");
    } else {
        FAIL() << "unknown operation in fixture: " << operation;
    }
}

// Maps an operation to the scenario key its request hits. Anything not listed, "usage" included,
// maps to the usage endpoint.
const char* endpoint_of(const std::string& operation) {
    if (operation == "activate") {
        return "POST /agent/api/activate";
    }
    if (operation == "tool_catalog") {
        return "GET /agent/api/tools";
    }
    if (operation == "chat") {
        return "POST /v1/chat/completions";
    }
    return "GET /v1/usage";
}

// The fixture's cases, and a scenario that plays each case's scripted answer once, in order.
std::pair<Json, Json> load_cases(const std::string& fixture) {
    // The fixture file holds a "cases" array; each case's "response" is the scripted answer for
    // its own operation.
    const Json cases = platform::parse_json(fixture_text(fixture)).at("cases");
    Json scenario = Json::object();
    for (const Json& c : cases) {
        // A case without "operation" is taken as a usage call.
        scenario[endpoint_of(c.value("operation", "usage"))].push_back(c.at("response"));
        // "also" lists extra answers under other keys, for cases whose call reaches more than one
        // endpoint. Each answer is appended in case order, so the cases must run in fixture order.
        if (c.contains("also")) {
            for (const auto& [key, entries] : c.at("also").items()) {
                for (const Json& entry : entries) {
                    scenario[key].push_back(entry);
                }
            }
        }
    }
    return {cases, scenario};
}

// The dashboard's two usage lines, from answers as sparse or odd as gateways send them.
TEST(GatewayUsage, SummaryReadsBalanceAndTodaysRequests) {
    struct Case {
        const char* answer;
        const char* balance;
        const char* requests;
    };
    // Balance is "remaining unit" with one space between, or the number alone without a unit, and
    // 100.0 keeps its ".0". A null remaining or a null unit shows "--", and a string request count
    // is shown as it is. Anything not shaped as nested objects gives "--" for both lines.
    const Case cases[] = {
        {R"({"remaining": 3.5, "unit": "元", "usage": {"today": {"requests": 2}}})", "3.5 元", "2"},
        {R"({"remaining": 12, "unit": "USD"})", "12 USD", "--"},
        {R"({"remaining": 100.0})", "100.0", "--"},
        {R"({"remaining": null, "unit": "元"})", "-- 元", "--"},
        {R"({"unit": null, "usage": {"today": {"requests": "7"}}})", "--", "7"},
        {R"({"usage": {"today": {"requests": null}}})", "--", "--"},
        {R"({"usage": {"today": 5}})", "--", "--"},
        {R"({"usage": [1]})", "--", "--"},
        {R"([1, 2])", "--", "--"},
        {R"("text")", "--", "--"},
    };
    for (const Case& c : cases) {
        const desktop_client::UsageSummary summary =
            desktop_client::read_usage(platform::parse_json(c.answer));
        EXPECT_EQ(summary.balance_text(), c.balance) << c.answer;
        EXPECT_EQ(summary.requests_text(), c.requests) << c.answer;
    }
}

TEST(GatewayFailures, ErrorStatusesBecomeHttpMessages) {
    const auto [cases, scenario] = load_cases("error_bodies.json");
    auto gateway = start_gateway(scenario);
    GatewayClient client(gateway->url());
    for (const Json& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        // Every error case goes through usage, so the fixture scripts them all on the usage
        // endpoint.
        EXPECT_EQ(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), c.at("error").get<std::string>());
    }
}

TEST(GatewayFailures, UnusableAnswersAreGeneralErrors) {
    const auto [cases, scenario] = load_cases("general_errors.json");
    auto gateway = start_gateway(scenario);
    GatewayClient client(gateway->url());
    for (const Json& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        try {
            // Each case must end in GatewayProtocolError with a non-empty message; a user-facing
            // error or success fails it.
            run_operation(client, c.at("operation").get<std::string>());
            ADD_FAILURE() << "the call succeeded";
        } catch (const DesktopClientError& error) {
            ADD_FAILURE() << "a user-facing error for an unusable answer: " << error.what();
        } catch (const GatewayProtocolError& error) {
            EXPECT_STRNE(error.what(), "");
        }
    }
    // One recorded request per case, so an unusable answer is never retried.
    EXPECT_EQ(gateway->requests().size(), cases.size());
}

TEST(GatewayFailures, TokenAndAnswerMessages) {
    const auto [cases, scenario] = load_cases("answers.json");
    auto gateway = start_gateway(scenario);
    GatewayClient client(gateway->url());
    for (const Json& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const std::string operation = c.at("operation").get<std::string>();
        // A case with "error" expects that DesktopClientError message. Every other case is a
        // successful chat whose content, usage and raw are compared with the fixture.
        if (c.contains("error")) {
            EXPECT_EQ(desktop_error_of([&] { run_operation(client, operation); }),
                      c.at("error").get<std::string>());
        } else {
            const Json result = client.chat(FAKE_TOKEN, "问题");
            EXPECT_EQ(result.at("content"), c.at("content"));
            EXPECT_EQ(result.at("usage"), c.at("usage"));
            EXPECT_EQ(result.at("raw"), c.at("response").at("body"));
        }
    }
}

TEST(GatewayFailures, EmptyQuestionIsRefusedBeforeAnyRequest) {
    auto gateway = start_gateway();
    GatewayClient client(gateway->url());
    // Questions that are empty once trimmed, U+3000 included, are refused with a fixed message.
    for (const std::string question : {"", "   ", "\u3000\n\t\u3000"}) {
        EXPECT_EQ(desktop_error_of([&] { client.chat(FAKE_TOKEN, question); }), "请输入要咨询的问题");
    }
    // The refusal comes before any request is sent.
    EXPECT_TRUE(gateway->requests().empty());
}

TEST(GatewayFailures, AddressWithoutSchemeFailsBeforeConnecting) {
    auto gateway = start_gateway();
    const std::string host_and_port = "127.0.0.1:" + std::to_string(gateway->port());
    // A bare host and port (with or without a slash), a bare name, an empty address and an empty
    // scheme are all rejected as unusable before any connection is made.
    for (const std::string& address : {host_and_port, host_and_port + "/", std::string("localhost"),
                                       std::string(""), "://" + host_and_port}) {
        SCOPED_TRACE(address);
        GatewayClient client(address);
        EXPECT_THROW(client.usage(FAKE_TOKEN), GatewayProtocolError);
        EXPECT_THROW(client.activate(DEMO_CODE, "fp"), GatewayProtocolError);
    }
    EXPECT_TRUE(gateway->requests().empty());
}

// A bound socket that does not listen: connections to its port are refused.
class RefusingPort {
public:
    // The address is zero-filled, so port 0 lets the system choose a free loopback port, and
    // getsockname then reads back the port that was chosen. The socket is never put into
    // listening, so connections to it are refused for as long as it stays open.
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(GatewayFailures, UnreachableGatewaysCannotBeConnected) {
    RefusingPort refusing;
    auto tls_gateway = start_gateway(Json::object(), /*tls=*/true);
    struct Case {
        const char* name;
        std::string url;
    };
    // Three ways of never reaching the gateway. The ".invalid" top-level name is reserved and
    // never resolves. The TLS gateway's certificate comes from a CA the client was not given.
    const std::vector<Case> cases = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(refusing.port())},
        {"unknown host", "http://falvorn-gateway.invalid"},
        // The client was not handed the CA that issued the certificate.
        {"untrusted certificate", tls_gateway->url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayClient client(c.url);
        const std::string message = desktop_error_of([&] { client.activate(DEMO_CODE, "fp"); });
        // Each message starts with a fixed phrase and must go on to give a reason.
        EXPECT_THAT(message, StartsWith("cannot connect to gateway: "));
        EXPECT_GT(message.size(), std::string("cannot connect to gateway: ").size());
    }
    // A failed handshake reaches the TLS gateway, but nothing is recorded as a request.
    EXPECT_TRUE(tls_gateway->requests().empty());
}

// Code decides by the status and the request an error carries, never by its text: each operation's
// refusal names itself, and a failure without an answer carries no status.
TEST(GatewayFailures, RefusalsCarryTheirStatusAndRequest) {
    struct Case {
        const char* operation;
        int status;
        GatewayRequest request;
        bool refused_activation;  // the code that was sent is of no use
    };
    // refused_activation holds only for activation refused with 401 or 403; a 503 on activation,
    // or any status on another operation, leaves it false.
    const Case cases[] = {
        {"activate", 403, GatewayRequest::activation, true},
        {"activate", 401, GatewayRequest::activation, true},
        {"activate", 503, GatewayRequest::activation, false},
        {"tool_catalog", 429, GatewayRequest::tool_catalog, false},
        {"usage", 404, GatewayRequest::usage, false},
        {"chat", 401, GatewayRequest::chat, false},
    };
    Json scenario = Json::object();
    for (const Case& c : cases) {
        // One scripted refusal per case, in case order, whose detail text becomes the message
        // after "HTTP <status>: ".
        scenario[endpoint_of(c.operation)].push_back(
            Json{{"status", c.status}, {"body", {{"detail", "不行"}}}});
    }
    auto gateway = start_gateway(scenario);
    const GatewayClient client(gateway->url());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status));
        try {
            run_operation(client, c.operation);
            ADD_FAILURE() << "the call succeeded";
        } catch (const DesktopClientError& error) {
            EXPECT_EQ(error.what(), "HTTP " + std::to_string(c.status) + ": 不行");
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.request(), c.request);
            EXPECT_EQ(error.refused_activation(), c.refused_activation);
        }
    }

    RefusingPort refusing;
    const GatewayClient unreachable("http://127.0.0.1:" + std::to_string(refusing.port()));
    try {
        unreachable.activate(DEMO_CODE, "fp");
        ADD_FAILURE() << "the call succeeded";
    } catch (const DesktopClientError& error) {
        // Without any answer, the status is 0 and the request kind is none.
        EXPECT_EQ(error.status(), 0);
        EXPECT_EQ(error.request(), GatewayRequest::none);
        EXPECT_FALSE(error.refused_activation());
    }
}

TEST(GatewayTls, TrustedCertificateCarriesTheWholeConversation) {
    auto gateway = start_gateway(Json::object(), /*tls=*/true);
    platform::HttpOptions options;
    options.ca_bundle = gateway->ca_cert().string();
    // With the gateway's CA given, activation, catalog, usage and chat all succeed over TLS, even
    // with a trailing slash on the address.
    GatewayClient client(gateway->url() + "/", options);

    const ActivationState state = client.activate(DEMO_CODE, "fp");
    EXPECT_EQ(state.plan_name, "专业版");
    const Json catalog = client.tool_catalog(state.token);
    EXPECT_EQ(catalog.at("tools").at(0).at("tool_id"), "codex_desktop");
    EXPECT_EQ(client.usage(state.token).at("unit"), "元");
    EXPECT_FALSE(client.chat(state.token, "怎么安装？").at("content").get<std::string>().empty());
    EXPECT_EQ(gateway->requests().size(), 4u);
}

TEST(GatewayTls, ErrorStatusAndDroppedConnectionOverTls) {
    auto gateway = start_gateway(
        Json{{"GET /v1/usage", Json::array({Json{{"status", 401}}, Json{{"drop", true}}})}}, /*tls=*/true);
    platform::HttpOptions options;
    options.ca_bundle = gateway->ca_cert().string();
    GatewayClient client(gateway->url(), options);
    // A 401 with no body still makes a DesktopClientError whose text after the status is empty.
    EXPECT_EQ(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), "HTTP 401: ");
    // A connection dropped before any answer is a protocol error, not a failure to connect.
    EXPECT_THROW(client.usage(FAKE_TOKEN), GatewayProtocolError);
}

TEST(GatewaySecrets, EchoedTokenNeverReachesAnErrorMessage) {
    const std::string token = "tok-ABCDEFGH-this-part-is-secret";
    const Json activation = Json{{"status", 200}, {"body", {{"api_keys", {{"TAVRIN_API_KEY", token}}}}}};
    const Json echo = Json{{"status", 401}, {"body", {{"message", "token " + token + " expired; " + token}}}};
    auto gateway = start_gateway(Json{{"POST /agent/api/activate", Json::array({activation})},
                                      {"GET /v1/usage", Json::array({echo})}});
    GatewayClient client(gateway->url());
    const ActivationState state = client.activate(DEMO_CODE, "fp");
    const std::string message = desktop_error_of([&] { client.usage(state.token); });
    EXPECT_EQ(message.find(token), std::string::npos);
    // Every echo of the token is cut to its first 12 characters plus "...", here
    // "tok-ABCDEFGH..."; the rest of the message is kept.
    EXPECT_EQ(message, "HTTP 401: token tok-ABCDEFGH... expired; tok-ABCDEFGH...");
}

TEST(GatewaySecrets, RedirectsCarryTheCodeOrTokenOnlyToTheSameOrigin) {
    auto other = start_gateway();
    const std::string other_port = std::to_string(other->port());
    struct Case {
        const char* label;
        bool tls;  // the named gateway's
        std::string target;
        bool followed;
    };
    // A redirect is followed only to the same scheme, host and port: a relative Location on the
    // same server is followed, while another port, another host name, or https to http is refused.
    const std::vector<Case> cases = {
        {"another port", false, other->url() + "/agent/api/activate", false},
        {"another host name", false, "http://localhost:" + other_port + "/agent/api/activate", false},
        {"from https to http", true, other->url() + "/agent/api/activate", false},
        {"the same server, another path", false, "/moved/agent/api/activate", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = other->requests().size();
        // A 307 redirect keeps the method and body, so following it would resend the code or
        // token.
        const Json redirect{{"status", 307}, {"headers", {{"Location", c.target}}}};
        auto named =
            start_gateway(Json{{"POST /agent/api/activate", Json::array({redirect})},
                               {"GET /v1/usage", Json::array({redirect})},
                               {"POST /moved/agent/api/activate", Json::array({Json{{"status", 401}}})}},
                          c.tls);
        platform::HttpOptions options;
        if (c.tls) {
            options.ca_bundle = named->ca_cert().string();
        }
        GatewayClient client(named->url(), options);
        // The followed redirect meets a scripted 401, and both the original and the moved request
        // are recorded on the same gateway.
        if (c.followed) {
            EXPECT_EQ(desktop_error_of([&] { client.activate(DEMO_CODE, "fp"); }), "HTTP 401: ");
            ASSERT_EQ(named->requests().size(), 2u);
            EXPECT_EQ(named->requests()[1].path, "/moved/agent/api/activate");
            continue;
        }
        const std::string refused =
            "the gateway redirected to another address, which was refused: " + c.target;
        // A refused redirect names its target; the activation and the usage call each reach the
        // named gateway once, and the other gateway records nothing.
        EXPECT_EQ(desktop_error_of([&] { client.activate(DEMO_CODE, "fp"); }), refused);
        EXPECT_EQ(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), refused);
        EXPECT_EQ(named->requests().size(), 2u);
        EXPECT_EQ(other->requests().size(), before) << "the code or the token reached another server";
    }
}

TEST(GatewaySecrets, UnreadableAnswerIsNotQuotedInTheError) {
    // A truncated answer: the parser's own message would quote the unfinished token.
    const std::string secret = "this-part-is-secret";
    // A body that stops inside the token string, so reading it must fail.
    const Json answer =
        Json{{"status", 200}, {"body", R"({"api_keys": {"TAVRIN_API_KEY": "tok-ABCDEFGH-)" + secret}};
    auto gateway = start_gateway(Json{{"POST /agent/api/activate", Json::array({answer})}});
    GatewayClient client(gateway->url());
    try {
        client.activate(DEMO_CODE, "fp");
        ADD_FAILURE() << "the call succeeded";
    } catch (const GatewayProtocolError& error) {
        // The protocol error's message must not repeat the cut-off part of the token.
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    }
}

TEST(GatewayDemo, WrongCodeAndUnknownTokenAreRefused) {
    auto gateway = start_gateway();
    GatewayClient client(gateway->url());
    // A code the demo gateway does not accept gives 403, and an unknown token gives 401 on all
    // three token operations.
    EXPECT_THAT(desktop_error_of([&] { client.activate("FALVORN-DEMO-2025", "fp"); }),
                StartsWith("HTTP 403: "));
    EXPECT_THAT(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), StartsWith("HTTP 401: "));
    EXPECT_THAT(desktop_error_of([&] { client.tool_catalog(FAKE_TOKEN); }), StartsWith("HTTP 401: "));
    EXPECT_THAT(desktop_error_of([&] { client.chat(FAKE_TOKEN, "问题"); }), StartsWith("HTTP 401: "));
    // A clean stop returns 0, and the gateway's log then shows each request line with its status.
    EXPECT_EQ(gateway->stop(), 0);
    EXPECT_THAT(gateway->log(), HasSubstr("GET /v1/usage?days=1 -> 401"));
}

TEST(GatewayDemo, ScriptedDelayFallsBackToTheNormalAnswer) {
    // An entry with only a delay is answered, after 200 ms, in the normal way, and the client
    // waits that long.
    auto gateway = start_gateway(Json{{"GET /v1/usage", Json::array({Json{{"delay_ms", 200}}})}});
    GatewayClient client(gateway->url());
    const ActivationState state = client.activate(DEMO_CODE, "fp");
    const Json usage = client.usage(state.token);
    EXPECT_EQ(usage.at("unit"), "元");
    EXPECT_TRUE(usage.at("remaining").is_number());
    EXPECT_TRUE(usage.at("usage").at("today").at("requests").is_number_integer());
}

TEST(GatewayDemo, ScenarioTextAndFilesPlayInOrder) {
    auto options = test::default_demo_gateway_options();
    // Answers given as text play before those from the scenario file. After both run out, the
    // normal answers follow and refuse the fake token.
    options.scenario_json = R"({"GET /v1/usage": [{"status": 500, "body": "first"}]})";
    options.scenario_file =
        std::filesystem::path(FALVORN_TESTS_DIR) / "desktop_client/fixtures/gateway/usage_outage.json";
    DemoGatewayProcess gateway(options);
    GatewayClient client(gateway.url());
    EXPECT_EQ(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), "HTTP 500: first");
    EXPECT_EQ(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), "HTTP 503: 网关维护中");
    // A remaining amount given as a string is passed through by usage() as it is.
    EXPECT_EQ(client.usage(FAKE_TOKEN).at("remaining"), "不限");
    // Then the normal answers, which know no such token.
    EXPECT_THAT(desktop_error_of([&] { client.usage(FAKE_TOKEN); }), StartsWith("HTTP 401: "));
}

// ---- device identifier ----

TEST(DefaultFingerprint, SystemMachineHostLowerCasedWithHyphensForBlanks) {
    struct Case {
        const char* system;
        const char* machine;
        const char* node;
        const char* expected;
    };
    // The fingerprint is system, machine and host name joined by hyphens and lower-cased,
    // non-ASCII letters included ("Ä" becomes "ä"). Each ASCII space becomes a hyphen, so two
    // spaces give two hyphens, while tabs and U+3000 are kept.
    const std::vector<Case> cases = {
        {"Darwin", "arm64", "Studio Mac.local", "darwin-arm64-studio-mac.local"},
        {"Linux", "x86_64", "Build  Box", "linux-x86_64-build--box"},
        {"Windows", "AMD64", "ÄRGER PC", "windows-amd64-ärger-pc"},
        {"Linux", "aarch64", "tab\there\u3000x", "linux-aarch64-tab\there\u3000x"},
    };
    for (const auto& c : cases) {
        ScopedSystemInfo scoped(facts(c.system, c.machine, c.node));
        EXPECT_EQ(default_fingerprint(), c.expected);
    }
}

// An answer nested tens of thousands deep once crashed whoever copied or printed it (the window's
// workers copy every answer); it is refused as an unusable answer instead.
TEST(GatewayAnswers, DeeplyNestedAnswersAreRefusedNotACrash) {
    // 30000 nested arrays, sent both bare and under "choices", must be refused with a protocol
    // error on a 200 answer.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    for (const std::string& body : {deep, R"({"choices": )" + deep + "}"}) {
        EXPECT_THROW(
            detail::_answer_json(GatewayRequest::chat, 200, body, "POST /v1/chat/completions", "fk-token"),
            GatewayProtocolError);
    }
    // As an error body it is only text, shown after the status.
    try {
        // With status 502 the deep body is not parsed; it is quoted as text after "HTTP 502: ".
        detail::_answer_json(GatewayRequest::usage, 502, deep, "GET /v1/usage?days=1", "fk-token");
        ADD_FAILURE() << "an error status was read as an answer";
    } catch (const DesktopClientError& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("HTTP 502: [[[["));
    }
}

}  // namespace
}  // namespace falvorn::desktop_client
