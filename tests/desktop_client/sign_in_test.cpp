#include "desktop_client/sign_in.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/json_text.h"
#include "tests/support/http2_front.h"

namespace falvorn::desktop_client {
namespace {

using platform::Json;
using ::testing::ElementsAre;

// Obviously fake: nothing real may ever be printed.
constexpr const char* FAKE_TOKEN = "test-token-not-real-0000";

// Waits that end only when the code under test runs detection beside the gateway's requests; the limit
// turns a run one after the other into a failed test instead of a hang.
constexpr auto TOGETHER_LIMIT = std::chrono::seconds(20);

// The status and body of one endpoint's reply, always sent as application/json.
struct Answer {
    int status = 200;
    std::string body;
};

// A gateway on 127.0.0.1 whose three sign-in endpoints answer as the test says. It records the order
// in which requests arrive, the client port each came from, and can hold the catalog answer until
// detection has begun.
class FakeGateway {
public:
    // Handlers are registered before binding, and the constructor spins until the server runs, so
    // the first request is not refused.
    FakeGateway() {
        server_.Post("/agent/api/activate", [this](const httplib::Request& req, httplib::Response& res) {
            arrive("activate", req.remote_port);
            reply(res, activate);
        });
        server_.Get("/agent/api/tools", [this](const httplib::Request& req, httplib::Response& res) {
            arrive("catalog", req.remote_port);
            // With hold_until_together the catalog answer waits for a detection to start; with
            // hold_for_usage it waits for the usage request. If the wait times out the handler
            // answers 500, so a client that asks one thing after another fails instead of hanging.
            if ((hold_until_together && !wait_for({"detect"})) || (hold_for_usage && !wait_for({"usage"}))) {
                reply(res, {500, R"({"message": "the catalog was asked for alone"})"});
                return;
            }
            reply(res, catalog);
        });
        server_.Get("/v1/usage", [this](const httplib::Request& req, httplib::Response& res) {
            arrive("usage", req.remote_port);
            reply(res, usage);
        });
        // Binds a free port chosen by the system on loopback before listening on its own thread,
        // so url() and port() are valid once the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    // stop makes listen_after_bind return, so the join that follows can finish.
    ~FakeGateway() {
        server_.stop();
        thread_.join();
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    /// Records that a part has begun ("activate", "catalog", "usage", "detect").
    void arrive(const std::string& part, int client_port = 0) {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(part);
        // A detection passes no port, so client_ports_ holds one entry per HTTP request and stays
        // in the same order as those requests.
        if (client_port != 0) {
            client_ports_.push_back(client_port);
        }
        changed_.notify_all();
    }
    /// Waits until every named part has begun; false when they did not within the limit.
    bool wait_for(const std::vector<std::string>& parts) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before waiting and after each notify, so parts
        // that arrived before the call count too.
        return changed_.wait_for(lock, TOGETHER_LIMIT, [&] {
            for (const std::string& part : parts) {
                if (std::find(arrivals_.begin(), arrivals_.end(), part) == arrivals_.end()) {
                    return false;
                }
            }
            return true;
        });
    }
    std::vector<std::string> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    /// The client port of each request, in order of arrival: equal ports mean one kept connection.
    std::vector<int> client_ports() const {
        std::lock_guard lock(mutex_);
        return client_ports_;
    }

    // Carries a plan name and the token under api_keys.TAVRIN_API_KEY. sign_in's state then shows
    // the plan and the 12-character prefix test-token-n.
    Answer activate{200, R"({"plan": {"name": "专业版"}, "api_keys": {"TAVRIN_API_KEY": ")" +
                             std::string(FAKE_TOKEN) + R"("}})"};
    Answer catalog{200, R"({"tools": [{"tool_id": "hermes", "available": false, "reason": "未发布"}]})"};
    // remaining with unit gives the balance text "3.5 元", and today's request count gives the
    // requests text "2".
    Answer usage{200, R"({"remaining": 3.5, "unit": "元", "usage": {"today": {"requests": 2}}})"};
    bool hold_until_together = false;
    bool hold_for_usage = false;  ///< the catalog answers once the usage request is in

private:
    static void reply(httplib::Response& res, const Answer& answer) {
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> arrivals_;
    std::vector<int> client_ports_;
};

// A status that marks which tool was detected; the message lets tests tell it came from this
// detector.
AgentStatus detected(const std::string& tool_id) {
    AgentStatus status;
    status.tool_id = tool_id;
    status.message = "seen by the test";
    return status;
}

// Detection blocks until the catalog request has arrived, and the catalog handler blocks until
// detection has started. Each side waits for the other, so only a client that runs them at once
// succeeds within the limit.
TEST(SignIn, ActivatesThenAsksForCatalogAndUsageOnTheSameConnectionBesideDetection) {
    FakeGateway gateway;
    gateway.hold_until_together = true;
    std::mutex mutex;
    std::vector<std::string> detected_ids;
    const AgentDetector detect = [&](const std::string& tool_id) {
        {
            std::lock_guard lock(mutex);
            detected_ids.push_back(tool_id);
        }
        gateway.arrive("detect");
        // Detection must not wait for the gateway's answers, nor they for it.
        if (!gateway.wait_for({"catalog"})) {
            throw std::runtime_error("detection ran alone");
        }
        return detected(tool_id);
    };

    const GatewayClient client(gateway.url(), {}, std::make_shared<platform::HttpSession>());
    const SignIn result = sign_in(client, " CODE ", "device", {"codex_desktop", "hermes"}, detect);

    const std::vector<std::string> arrivals = gateway.arrivals();
    ASSERT_GE(arrivals.size(), 3u);
    // Activation comes first and alone, and catalog and usage are each asked for once, the catalog
    // before the usage.
    EXPECT_EQ(arrivals.front(), "activate") << "nothing is asked for before the activation has answered";
    EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), "activate"), 1);
    EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), "catalog"), 1);
    EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), "usage"), 1);
    EXPECT_LT(std::find(arrivals.begin(), arrivals.end(), "catalog"),
              std::find(arrivals.begin(), arrivals.end(), "usage"));
    const std::vector<int> ports = gateway.client_ports();
    ASSERT_EQ(ports.size(), 3u);
    // One client port for all three requests means they went over one kept connection.
    EXPECT_THAT(ports, ElementsAre(ports[0], ports[0], ports[0]))
        << "every request on the activation's connection";
    EXPECT_THAT(detected_ids, ElementsAre("codex_desktop", "hermes"));

    EXPECT_EQ(result.state.token_prefix, "test-token-n");
    EXPECT_EQ(result.state.plan_name, "专业版");
    EXPECT_EQ(result.usage.balance_text(), "3.5 元");
    EXPECT_EQ(result.usage.requests_text(), "2");
    ASSERT_EQ(result.catalog.size(), 1u);
    // The catalog is keyed by tool id.
    EXPECT_EQ(result.catalog.at("hermes").reason, "未发布");
    ASSERT_EQ(result.agent_statuses.size(), 2u);
    EXPECT_EQ(result.agent_statuses.at("hermes").tool_id, "hermes");
    EXPECT_EQ(result.agent_statuses.at("hermes").message, "seen by the test");
}

// Each case uses a fresh gateway. requests shows how far sign_in got: 1 stops at activation, 2 at
// the catalog, 3 reaches usage. Detection runs exactly once whenever activation gave a token and
// never otherwise. Only a 401 or 403 from activation counts as a refused code; a 503 there does
// not.
TEST(SignIn, FailuresReachTheCallerAsTheGatewayClientReportsThem) {
    struct Case {
        const char* name;
        Answer activate;
        Answer catalog;
        Answer usage;
        bool detection_fails;
        const char* message;
        bool desktop_error;  // DesktopClientError, else a general error
        bool refused_code;   // the activation turned the code down; nothing else does
        unsigned requests;   // requests the gateway received; detection runs once the token is in
    };
    const std::string token_answer =
        R"({"api_keys": {"TAVRIN_API_KEY": ")" + std::string(FAKE_TOKEN) + R"("}})";
    const Answer ok_activate{200, token_answer};
    const Answer ok_catalog{200, R"({"tools": []})"};
    const Answer ok_usage{200, R"({"remaining": 1, "unit": "元"})"};
    const Answer not_found{404, R"({"message": "not found"})"};
    const Answer too_many{429, R"({"message": "请求过于频繁"})"};
    const Case cases[] = {
        {"refused code",
         {403, R"({"message": "激活码无效或已过期"})"},
         ok_catalog,
         ok_usage,
         false,
         "HTTP 403: 激活码无效或已过期",
         true,
         true,
         1u},
        {"code refused as unauthorised",
         {401, R"({"detail": "unknown code"})"},
         ok_catalog,
         ok_usage,
         false,
         "HTTP 401: unknown code",
         true,
         true,
         1u},
        {"activation unavailable", {503, ""}, ok_catalog, ok_usage, false, "HTTP 503: ", true, false, 1u},
        {"no token",
         {200, R"({"plan": {}})"},
         ok_catalog,
         ok_usage,
         false,
         "activation response did not include a user token",
         true,
         false,
         1u},
        {"catalog refuses the token",
         ok_activate,
         {401, R"({"detail": "invalid token"})"},
         ok_usage,
         false,
         "HTTP 401: invalid token",
         true,
         false,
         2u},
        {"usage refuses the token",
         ok_activate,
         ok_catalog,
         {401, R"({"detail": "invalid token"})"},
         false,
         "HTTP 401: invalid token",
         true,
         false,
         3u},
        {"catalog not found", ok_activate, not_found, ok_usage, false, "HTTP 404: not found", true, false,
         2u},
        {"catalog rate-limited", ok_activate, too_many, ok_usage, false, "HTTP 429: 请求过于频繁", true,
         false, 2u},
        {"usage not found", ok_activate, ok_catalog, not_found, false, "HTTP 404: not found", true, false,
         3u},
        {"usage rate-limited", ok_activate, ok_catalog, too_many, false, "HTTP 429: 请求过于频繁", true,
         false, 3u},
        {"catalog fails: its error is shown and the usage is not asked for",
         ok_activate,
         {503, R"({"detail": "目录维护中"})"},
         {401, R"({"detail": "invalid token"})"},
         false,
         "HTTP 503: 目录维护中",
         true,
         false,
         2u},
        {"detection fails", ok_activate, ok_catalog, ok_usage, true, "unknown agent: nope", true, false, 3u},
        {"catalog answer is not JSON",
         ok_activate,
         {200, "<html>"},
         ok_usage,
         false,
         nullptr,
         false,
         false,
         2u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        gateway.activate = c.activate;
        gateway.catalog = c.catalog;
        gateway.usage = c.usage;
        std::atomic<int> detections{0};
        const AgentDetector detect = [&](const std::string& tool_id) {
            ++detections;
            if (c.detection_fails) {
                throw DesktopClientError("unknown agent: nope");
            }
            return detected(tool_id);
        };
        const GatewayClient client(gateway.url(), {}, std::make_shared<platform::HttpSession>());
        try {
            sign_in(client, "CODE", "device", {"hermes"}, detect);
            ADD_FAILURE() << "the sign-in succeeded";
        } catch (const DesktopClientError& error) {
            EXPECT_TRUE(c.desktop_error) << error.what();
            if (c.message != nullptr) {
                EXPECT_STREQ(error.what(), c.message);
            }
            // No error text may carry the token.
            EXPECT_EQ(std::string(error.what()).find(FAKE_TOKEN), std::string::npos);
            EXPECT_EQ(error.refused_activation(), c.refused_code);
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.desktop_error) << error.what();
            // Anything other than a DesktopClientError must be a GatewayProtocolError, as the
            // non-JSON catalog case produces.
            EXPECT_EQ(dynamic_cast<const GatewayProtocolError*>(&error) != nullptr, true) << error.what();
        }
        const std::vector<std::string> arrivals = gateway.arrivals();
        EXPECT_EQ(arrivals.size(), c.requests);
        EXPECT_EQ(detections.load(), c.requests > 1 ? 1 : 0);
    }
}

// hold_for_usage makes the catalog wait for the usage request, so over one HTTP/2 connection both
// must be in flight at once. The front's log shows h2 negotiated and one client port for all three
// requests.
TEST(SignIn, OverHttp2TheCatalogAndTheUsageGoAtOnceOnTheActivationsConnection) {
    // Skips when the HTTP/2 front program is not installed.
    if (!test::Http2Front::program()) {
        GTEST_SKIP() << "nghttpx is not installed (Debian package nghttp2-proxy)";
    }
    FakeGateway gateway;
    gateway.hold_for_usage = true;
    test::Http2Front front(gateway.port());
    const GatewayClient client(front.url(), front.http_options(), std::make_shared<platform::HttpSession>());
    // The plain function detected serves directly as the detector.
    const SignIn result = sign_in(client, "CODE", "device", {"hermes"}, detected);

    EXPECT_EQ(result.state.plan_name, "专业版");
    EXPECT_EQ(result.usage.balance_text(), "3.5 元");
    EXPECT_EQ(result.usage.requests_text(), "2");
    ASSERT_EQ(result.catalog.size(), 1u);
    EXPECT_EQ(result.catalog.at("hermes").reason, "未发布");
    const std::vector<test::FrontRequest> logged = front.requests();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[0].request, ::testing::StartsWith("POST /agent/api/activate "));
    for (const test::FrontRequest& request : logged) {
        EXPECT_EQ(request.alpn, "h2") << request.request;
        EXPECT_EQ(request.client_port, logged[0].client_port)
            << request.request << ": on the activation's connection";
    }
}

// Both requests go out at once, yet a catalog failure wins over the usage answer. A usage failure
// surfaces only when the catalog succeeded, and a non-JSON catalog gives GatewayProtocolError.
TEST(SignIn, OverHttp2TheCatalogsFailureComesFirstAndTheUsageAnswerIsNotUsed) {
    if (!test::Http2Front::program()) {
        GTEST_SKIP() << "nghttpx is not installed (Debian package nghttp2-proxy)";
    }
    struct Case {
        const char* name;
        Answer catalog;
        Answer usage;
        const char* message;  // nullptr: a general error (GatewayProtocolError)
    };
    const Answer ok_catalog{200, R"({"tools": []})"};
    const Answer ok_usage{200, R"({"remaining": 1, "unit": "元"})"};
    const Answer catalog_down{503, R"({"detail": "目录维护中"})"};
    const Answer usage_refused{401, R"({"detail": "invalid token"})"};
    const Case cases[] = {
        {"catalog fails, usage answers", catalog_down, ok_usage, "HTTP 503: 目录维护中"},
        {"both fail: the catalog's error", catalog_down, usage_refused, "HTTP 503: 目录维护中"},
        {"catalog answers, usage fails", ok_catalog, usage_refused, "HTTP 401: invalid token"},
        {"catalog answer is not JSON, usage answers", {200, "<html>"}, ok_usage, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        gateway.hold_for_usage = true;  // both requests are in before the catalog answers
        gateway.catalog = c.catalog;
        gateway.usage = c.usage;
        test::Http2Front front(gateway.port());
        const GatewayClient client(front.url(), front.http_options(),
                                   std::make_shared<platform::HttpSession>());
        try {
            sign_in(client, "CODE", "device", {"hermes"}, detected);
            ADD_FAILURE() << "the sign-in succeeded";
        } catch (const DesktopClientError& error) {
            ASSERT_NE(c.message, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.message);
        } catch (const GatewayProtocolError& error) {
            EXPECT_EQ(c.message, nullptr) << error.what();
        }
        const std::vector<std::string> arrivals = gateway.arrivals();
        // Unlike the sequential case, the usage request is sent even when the catalog fails.
        EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), "usage"), 1) << "asked for at once";
    }
}

// Anything but an object holding a tools array yields an empty catalog. Entries must be objects
// with a non-null tool_id, and only the boolean true is available. A null text becomes empty and a
// number is written as shown (7 gives "7", 1.5 gives "1.5"). A repeated id keeps the later entry.
TEST(ToolCatalogReading, ReadsEachShapeOfTheCatalogAnswer) {
    struct Expected {
        std::string tool_id;
        bool available;
        std::string reason;
        std::string display_name;
    };
    struct Case {
        const char* name;
        const char* response;
        std::vector<Expected> entries;  // in tool id order
    };
    const Case cases[] = {
        {"no tools member", R"({})", {}},
        {"tools null", R"({"tools": null})", {}},
        {"tools not a list", R"({"tools": {"tool_id": "hermes"}})", {}},
        {"answer not an object", R"([{"tool_id": "hermes"}])", {}},
        {"a full entry",
         R"({"tools": [{"tool_id": "codex_desktop", "available": true, "reason": "",
            "display_name": "Codex 桌面版", "installer": {"kind": "macos_dmg"}}]})",
         {{"codex_desktop", true, "", "Codex 桌面版"}}},
        {"entries without an id, with a null id, or not objects are left out",
         R"({"tools": [{"display_name": "no id", "available": true}, {"tool_id": null}, "hermes", 7,
            {"tool_id": "hermes"}]})",
         {{"hermes", false, "", ""}}},
        {"only the boolean true makes an entry available",
         R"({"tools": [{"tool_id": "a", "available": "true"}, {"tool_id": "b", "available": 1},
            {"tool_id": "c", "available": null}, {"tool_id": "d", "available": true}]})",
         {{"a", false, "", ""}, {"b", false, "", ""}, {"c", false, "", ""}, {"d", true, "", ""}}},
        {"texts: null is empty, numbers read as shown",
         R"({"tools": [{"tool_id": 7, "reason": null, "display_name": 1.5}]})",
         {{"7", false, "", "1.5"}}},
        {"a later entry with the same id replaces the earlier",
         R"({"tools": [{"tool_id": "hermes", "reason": "first"}, {"tool_id": "hermes", "reason": "second"}]})",
         {{"hermes", false, "second", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json response = platform::parse_json(c.response);
        const ToolCatalog catalog = read_tool_catalog(response);
        ASSERT_EQ(catalog.size(), c.entries.size());
        // The catalog iterates in key order, so entries are compared in tool id order: a, b, c, d.
        auto read = catalog.begin();
        for (const Expected& expected : c.entries) {
            EXPECT_EQ(read->first, expected.tool_id);
            EXPECT_EQ(read->second.tool_id, expected.tool_id);
            EXPECT_EQ(read->second.available, expected.available);
            EXPECT_EQ(read->second.reason, expected.reason);
            EXPECT_EQ(read->second.display_name, expected.display_name);
            ++read;
        }
    }
    // The installer judges the entry by its own reading of it: any value that is not false-like makes it
    // available (the card wants the boolean true), and the "installer" group counts only as an object.
    const Json full = platform::parse_json(R"({"tools": [
        {"tool_id": "codex_desktop", "available": 1, "reason": 7,
         "installer": {"kind": "macos_dmg", "url": "https://h/c.dmg", "bundle_id": null, "team_id": ["T"]}},
        {"tool_id": "hermes", "available": "no", "installer": "macos_dmg"}]})");
    // For 1, the entry's available flag is false while the install source's is true. Reason 7
    // reads "7", a null bundle_id reads empty, and the team_id array reads as its JSON text. A
    // non-object installer leaves kind empty, while the source still counts "no" as available.
    const ToolCatalog catalog = read_tool_catalog(full);
    const InstallSource& codex = catalog.at("codex_desktop").source;
    EXPECT_FALSE(catalog.at("codex_desktop").available);
    EXPECT_EQ(codex.tool_id, "codex_desktop");
    EXPECT_TRUE(codex.available);
    EXPECT_EQ(codex.reason, "7");
    EXPECT_EQ(codex.kind, "macos_dmg");
    EXPECT_EQ(codex.url, "https://h/c.dmg");
    EXPECT_EQ(codex.bundle_id, "");
    EXPECT_EQ(codex.team_id, "[\"T\"]");
    const InstallSource& hermes = catalog.at("hermes").source;
    EXPECT_TRUE(hermes.available);
    EXPECT_EQ(hermes.kind, "");
}

}  // namespace
}  // namespace falvorn::desktop_client
