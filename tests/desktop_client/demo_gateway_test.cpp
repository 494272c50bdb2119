// The demo gateway's side of the coding agents' protocols, and its request record.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_client/gateway.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/temp_home.h"

#ifdef FALVORN_DEMO_GATEWAY_BIN

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// The fixed reply text the demo gateway gives in every protocol; each test finds it where its
// protocol puts the answer.
constexpr const char* ANSWER = "演示网关已收到请求：这是来自网关的回答。";

// One server-sent event: its name and its parsed data line (left null when the block has no data
// line).
struct Event {
    std::string name;
    Json data;
};

/// The server-sent events of a body: "event: NAME" and "data: JSON" lines, blocks split by a blank line.
std::vector<Event> events_of(const std::string& body) {
    // Blocks are split on "\n\n". Within a block, the last "event: " line and the last "data: "
    // line win, and any other line is ignored.
    std::vector<Event> events;
    std::size_t start = 0;
    // A body that ends in "\n\n" yields no empty trailing event, because start reaches body.size()
    // right after the last block.
    while (start < body.size()) {
        std::size_t end = body.find("\n\n", start);
        const std::string block =
            body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        Event event;
        std::size_t line_start = 0;
        while (line_start < block.size()) {
            const std::size_t line_end = block.find('\n', line_start);
            const std::string line = block.substr(line_start, line_end - line_start);
            // rfind with position 0 can match only at the start, so it works as a starts-with
            // test.
            if (line.rfind("event: ", 0) == 0) {
                event.name = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                event.data = platform::parse_json(line.substr(6));
            }
            // A last line without '\n' ends the block.
            line_start = line_end == std::string::npos ? block.size() : line_end + 1;
        }
        events.push_back(event);
        start = end == std::string::npos ? body.size() : end + 2;
    }
    return events;
}

// Also checks that each event's data "type" equals its name; at() throws when data has no "type",
// which fails the calling test.
std::vector<std::string> names_of(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const Event& event : events) {
        names.push_back(event.name);
        EXPECT_EQ(event.data.at("type"), event.name) << "data type differs from the event name";
    }
    return names;
}

// Adds the JSON content type to any headers passed in, and sends the body in compact form.
platform::HttpResponse post(const std::string& url, platform::HttpHeaders headers, const Json& body) {
    headers.emplace_back("Content-Type", "application/json");
    return platform::http_fetch(platform::HttpRequest{.method = "POST",
                                                      .url = url,
                                                      .headers = std::move(headers),
                                                      .body = platform::to_compact_text(body),
                                                      .options = {}});
}

class DemoGatewayAgentsTest : public ::testing::Test {
protected:
    // A fresh gateway per test. The activation made here is the first request recorded, which the
    // refusal test counts.
    void SetUp() override {
        gateway_ = std::make_unique<DemoGatewayProcess>(default_demo_gateway_options());
        desktop_client::GatewayClient client(gateway_->url());
        // The token this activation issues is the one the agent endpoints accept.
        token_ = client.activate("FALVORN-DEMO-2026", "fp").token;
    }
    std::unique_ptr<DemoGatewayProcess> gateway_;
    std::string token_;
};

TEST_F(DemoGatewayAgentsTest, ResponsesAnswerIsStreamedUpToItsCompletion) {
    const auto response = post(gateway_->url() + "/v1/responses", {{"Authorization", "Bearer " + token_}},
                               Json{{"model", "gw-codex"}, {"stream", true}, {"input", Json::array()}});
    ASSERT_EQ(response.head.status, 200);
    // Starts-with rather than equality, so the content type may carry parameters such as a
    // charset.
    EXPECT_EQ(response.head.header("content-type").value_or("").rfind("text/event-stream", 0), 0u);
    const std::vector<Event> events = events_of(response.body);
    EXPECT_EQ(names_of(events),
              (std::vector<std::string>{"response.created", "response.output_item.added",
                                        "response.output_text.delta", "response.output_item.done",
                                        "response.completed"}));
    // Asserted before the events are indexed, so a shorter stream cannot be read out of range.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].data.at("delta"), ANSWER);
    const Json& completed = events[4].data.at("response");
    EXPECT_EQ(completed.at("status"), "completed");
    EXPECT_EQ(completed.at("model"), "gw-codex");
    EXPECT_EQ(completed.at("output").at(0).at("content").at(0).at("text"), ANSWER);
    // The completed response repeats, unchanged, the item that the output_item.done event carried.
    EXPECT_EQ(completed.at("output").at(0), events[3].data.at("item"));
    EXPECT_TRUE(completed.at("usage").at("total_tokens").is_number_integer());
}

TEST_F(DemoGatewayAgentsTest, MessagesAnswerComesStreamedOrWhole) {
    // The key as Messages clients send it, or as a bearer token.
    for (const auto& header : {std::pair<std::string, std::string>{"x-api-key", token_},
                               std::pair<std::string, std::string>{"Authorization", "Bearer " + token_}}) {
        SCOPED_TRACE(header.first);
        // The "?beta=true" query must not stop the request from being routed.
        const std::string url = gateway_->url() + "/anthropic/v1/messages?beta=true";
        const Json request = Json{{"model", "gw-claude"}, {"max_tokens", 32}, {"messages", Json::array()}};

        const auto whole = post(url, {header}, request);
        ASSERT_EQ(whole.head.status, 200);
        const Json message = platform::parse_json(whole.body);
        EXPECT_EQ(message.at("type"), "message");
        EXPECT_EQ(message.at("model"), "gw-claude");
        EXPECT_EQ(message.at("content"), Json::array({Json{{"type", "text"}, {"text", ANSWER}}}));
        EXPECT_EQ(message.at("stop_reason"), "end_turn");

        // The same request with only "stream" added must switch the answer to server-sent events.
        Json streamed_request = request;
        streamed_request["stream"] = true;
        const auto streamed = post(url, {header}, streamed_request);
        ASSERT_EQ(streamed.head.status, 200);
        const std::vector<Event> events = events_of(streamed.body);
        EXPECT_EQ(names_of(events),
                  (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                            "content_block_stop", "message_delta", "message_stop"}));
        ASSERT_EQ(events.size(), 6u);
        EXPECT_EQ(events[0].data.at("message").at("model"), "gw-claude");
        EXPECT_EQ(events[2].data.at("delta").at("text"), ANSWER);
        EXPECT_EQ(events[4].data.at("delta").at("stop_reason"), "end_turn");
    }
    const auto counted =
        post(gateway_->url() + "/anthropic/v1/messages/count_tokens", {{"x-api-key", token_}},
             Json{{"model", "gw-claude"}, {"messages", Json::array()}});
    ASSERT_EQ(counted.head.status, 200);
    // Even an empty message list counts a positive number of input tokens.
    EXPECT_GT(platform::parse_json(counted.body).at("input_tokens").get<long long>(), 0);
}

TEST_F(DemoGatewayAgentsTest, AgentRequestsWithoutAnIssuedTokenAreRefusedAndRecorded) {
    struct Case {
        const char* path;
        platform::HttpHeaders headers;
    };
    // No header at all, a valid token in the wrong header for the Responses endpoint, and two
    // tokens that were never issued: each is answered with 401.
    const std::vector<Case> cases = {
        {"/v1/responses", {}},
        {"/v1/responses", {{"x-api-key", token_}}},  // Responses clients send a bearer token only
        {"/anthropic/v1/messages", {{"x-api-key", "not-issued"}}},
        {"/anthropic/v1/messages/count_tokens", {{"Authorization", "Bearer not-issued"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(post(gateway_->url() + c.path, c.headers, Json{{"model", "m"}}).head.status, 401);
    }
    // Activation plus one record per refused request.
    EXPECT_EQ(gateway_->requests().size(), 1 + cases.size());
}

// Only the permission bits are kept. A failed stat returns 0, so a missing file fails the mode
// check instead of reading an unset struct.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0;
}

// A new record file is created owner-only.
TEST(DemoGatewayRecord, RecordFileIsOwnerOnlyNewOrAlreadyThere) {
    DemoGatewayProcess gateway(default_demo_gateway_options());
    EXPECT_EQ(mode_of(gateway.record_file()), 0600u);

    // A file that was there with a wider mode is narrowed before anything is recorded in it.
    TempHome home;
    // An existing file is made 0644 first, so the test can see it being narrowed.
    const fs::path existing = home.write_file("record.jsonl", "");
    fs::permissions(existing, fs::perms(0644));
    const auto run = platform::run_captured(
        {FALVORN_DEMO_GATEWAY_BIN, "--record", existing.string(), "--host", "256.256.256.256"},
        std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 1) << "the address cannot be listened on";
    EXPECT_EQ(mode_of(existing), 0600u);
}

}  // namespace
}  // namespace falvorn::test

#endif
