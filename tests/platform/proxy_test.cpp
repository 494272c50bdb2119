#include "platform/proxy.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/http.h"

namespace falvorn::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

UrlParts url_of(const std::string& text) {
    const auto parts = parse_url(text);
    if (!parts) {
        throw std::invalid_argument("not a URL: " + text);
    }
    return *parts;
}

TEST(ProxyEnvironment, PicksTheVariableOfTheSchemeAndHonoursNoProxy) {
    struct Case {
        const char* name;
        const char* url;
        Environment env;
        const char* expected;
    };
    const Case cases[] = {
        {"https_proxy for https",
         "https://gw.example/",
         {{"https_proxy", "http://p1:3128"}},
         "http://p1:3128"},
        {"HTTPS_PROXY for https",
         "https://gw.example/",
         {{"HTTPS_PROXY", "http://p2:3128"}},
         "http://p2:3128"},
        {"lower case first",
         "https://gw.example/",
         {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
         "http://lower:1"},
        {"http_proxy for http", "http://gw.example/", {{"http_proxy", "http://p3:8080"}}, "http://p3:8080"},
        {"upper-case HTTP_PROXY is not read", "http://gw.example/", {{"HTTP_PROXY", "http://p4:8080"}}, ""},
        {"an http proxy is not for https", "https://gw.example/", {{"http_proxy", "http://p3:8080"}}, ""},
        {"all_proxy behind the scheme's",
         "https://gw.example/",
         {{"all_proxy", "socks5h://all:1080"}, {"https_proxy", "http://p1:3128"}},
         "http://p1:3128"},
        {"all_proxy alone",
         "https://gw.example/",
         {{"all_proxy", "socks5h://all:1080"}},
         "socks5h://all:1080"},
        {"ALL_PROXY alone", "http://gw.example/", {{"ALL_PROXY", "http://ALL:1"}}, "http://ALL:1"},
        {"an empty variable counts as unset",
         "https://gw.example/",
         {{"https_proxy", ""}, {"all_proxy", "http://all:1"}},
         "http://all:1"},
        {"nothing set", "https://gw.example/", {}, ""},
        {"no_proxy *", "https://gw.example/", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, ""},
        {"NO_PROXY host",
         "https://gw.example/",
         {{"https_proxy", "http://p:1"}, {"NO_PROXY", "gw.example"}},
         ""},
        {"domain covers subdomains",
         "https://api.gw.example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "gw.example"}},
         ""},
        {"leading dot covers the domain itself",
         "https://gw.example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", ".gw.example"}},
         ""},
        {"a suffix that is not a domain does not match",
         "https://evilgw.example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "gw.example"}},
         "http://p:1"},
        {"case does not matter",
         "https://GW.Example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "gw.EXAMPLE"}},
         ""},
        {"list with blanks",
         "https://b.example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "a.example, b.example"}},
         ""},
        {"port given: that port only",
         "https://gw.example:8443/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "gw.example:8443"}},
         ""},
        {"port given: another port is proxied",
         "https://gw.example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "gw.example:8443"}},
         "http://p:1"},
        {"port given: the scheme's default port",
         "https://gw.example/",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "gw.example:443"}},
         ""},
        {"IPv4 network", "http://10.1.2.3/", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
        {"outside the network",
         "http://11.1.2.3/",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}},
         "http://p:1"},
        {"IPv6 address", "http://[fd00::5]/", {{"http_proxy", "http://p:1"}, {"no_proxy", "fd00::5"}}, ""},
        {"IPv6 address with port",
         "http://[fd00::5]:81/",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "[fd00::5]:81"}},
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(environment_proxy(url_of(c.url), c.env), c.expected) << c.name;
    }
}

TEST(ProxyDecision, LoopbackIsNeverProxied) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"app.localhost", true},
        {"127.0.0.1", true},
        {"127.200.3.4", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"localhost.example", false},
        {"127.0.0.1.example", false},
        {"::2", false},
        {"1::", false},
        {"gw.example", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    }
    const ProxyPolicy everything{
        .setting =
            [] {
                return ProxySetting{.mode = ProxyMode::manual, .address = "http://manual:1", .password = {}};
            },
        .system = [](const std::string&) { return std::string("http://system:1"); }};
    const Environment env{{"https_proxy", "http://env:1"}, {"http_proxy", "http://env:1"}};
    for (const char* url : {"http://localhost:8080/", "https://127.0.0.1/", "http://[::1]:9/x"}) {
        EXPECT_EQ(proxy_for(url, everything, env), "") << url;
        EXPECT_EQ(proxy_for(url, ProxyPolicy{}, env), "") << url;
    }
}

TEST(ProxyDecision, TheUsersChoiceThenTheSystemThenTheEnvironment) {
    const auto setting = [](ProxyMode mode, std::string address = {}, std::string password = {}) {
        return [=] { return ProxySetting{.mode = mode, .address = address, .password = password}; };
    };
    const auto system_says = [](std::string answer) {
        return [answer](const std::string&) { return answer; };
    };
    const Environment env{{"https_proxy", "http://env:1"}};
    const Environment exempt{{"https_proxy", "http://env:1"}, {"no_proxy", "gw.example"}};
    struct Case {
        const char* name;
        ProxyPolicy policy;
        const Environment* env;
        const char* expected;
    };
    const Case cases[] = {
        {"no choice: the environment", {}, &env, "http://env:1"},
        {"none wins over everything", {setting(ProxyMode::none), system_says("http://sys:1")}, &env, ""},
        {"manual wins over the system",
         {setting(ProxyMode::manual, "manual:3128"), system_says("http://sys:1")},
         &env,
         "http://manual:3128"},
        {"manual with its password",
         {setting(ProxyMode::manual, "http://ann@manual:3128", "p@ss:w/rd"), {}},
         &env,
         "http://ann:p%40ss%3Aw%2Frd@manual:3128"},
        {"manual without an address goes direct", {setting(ProxyMode::manual), {}}, &env, ""},
        {"system answers", {setting(ProxyMode::system), system_says("http://sys:1")}, &env, "http://sys:1"},
        {"system says direct: the environment",
         {setting(ProxyMode::system), system_says("")},
         &env,
         "http://env:1"},
        {"no_proxy exempts a manual proxy", {setting(ProxyMode::manual, "http://manual:1"), {}}, &exempt, ""},
        {"no_proxy exempts the system's proxy", {{}, system_says("http://sys:1")}, &exempt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_for("https://gw.example/v1/usage", c.policy, *c.env), c.expected) << c.name;
    }
}

TEST(ProxyDecision, ShownWithoutCredentialsAndListedForLibcurl) {
    EXPECT_EQ(redact_proxy("http://ann:secret@proxy.example:3128"), "http://proxy.example:3128");
    EXPECT_EQ(redact_proxy("ann:secret@proxy.example:3128/"), "http://proxy.example:3128");
    EXPECT_EQ(redact_proxy("socks5h://p:1080"), "socks5h://p:1080");
    // A password that holds "@" still leaves nothing of itself.
    EXPECT_EQ(redact_proxy("http://ann:se@cret@p:1"), "http://p:1");
    EXPECT_EQ(manual_proxy_url({ProxyMode::manual, "http://ann:own@p:1", "other"}), "http://ann:own@p:1");
    EXPECT_EQ(manual_proxy_url({ProxyMode::manual, "p:1", "orphan"}), "http://p:1");

    EXPECT_EQ(no_proxy_list({}), "localhost,127.0.0.1,127.0.0.0/8,::1");
    EXPECT_EQ(no_proxy_list({{"NO_PROXY", "a.example, .b.example"}}),
              "localhost,127.0.0.1,127.0.0.0/8,::1,a.example,.b.example");
    EXPECT_EQ(no_proxy_list({{"no_proxy", "a.example,*"}}), "*");

    // What an opened agent gets: the client's proxy, unless the user's environment names its own.
    EXPECT_EQ(child_proxy_environment("http://p:1", {{"no_proxy", "corp.example"}}),
              (Environment{{"HTTPS_PROXY", "http://p:1"},
                           {"NO_PROXY", "localhost,127.0.0.1,127.0.0.0/8,::1,corp.example"}}));
    EXPECT_EQ(child_proxy_environment("", {}), Environment{});
    EXPECT_EQ(child_proxy_environment("http://p:1", {{"HTTPS_PROXY", "http://own:1"}}), Environment{});
    EXPECT_EQ(child_proxy_environment("http://p:1", {{"all_proxy", "socks5h://own:1"}}), Environment{});
}

// A forward proxy on loopback that answers every request itself and remembers the request lines.
class FakeProxy {
public:
    explicit FakeProxy(int status = 200) {
        server_.set_pre_routing_handler(
            [this, status](const httplib::Request& request, httplib::Response& response) {
                {
                    std::lock_guard lock(mutex_);
                    targets_.push_back(request.target);
                }
                response.status = status;
                response.set_content("via proxy", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ~FakeProxy() {
        server_.stop();
        thread_.join();
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};

class ProxyTransfer : public ::testing::Test {
protected:
    // The decisions here must not depend on the proxies of whoever runs the test.
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
    }

    static HttpRequest request_to(std::string url, ProxyPolicy policy) {
        HttpRequest request;
        request.url = std::move(url);
        request.connect_timeout = std::chrono::milliseconds(5000);
        request.options.proxy = std::move(policy);
        return request;
    }
};

TEST_F(ProxyTransfer, EachRequestAsksTheSystemAnew) {
    FakeProxy first;
    FakeProxy second;
    std::atomic<int> asked{0};
    std::string answer = first.url();
    std::mutex answer_mutex;
    const ProxyPolicy policy{.setting = {}, .system = [&](const std::string& url) {
                                 EXPECT_EQ(url, "http://gw.example/v1/usage?days=1");
                                 ++asked;
                                 std::lock_guard lock(answer_mutex);
                                 return answer;
                             }};
    EXPECT_EQ(http_fetch(request_to("http://gw.example/v1/usage?days=1", policy)).body, "via proxy");
    {
        std::lock_guard lock(answer_mutex);
        answer = second.url();
    }
    HttpSession session;  // a kept connection to the first proxy must not carry the next request
    EXPECT_EQ(http_fetch(request_to("http://gw.example/v1/usage?days=1", policy), &session).body,
              "via proxy");
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(first.targets(), std::vector<std::string>{"http://gw.example/v1/usage?days=1"});
    EXPECT_EQ(second.targets(), std::vector<std::string>{"http://gw.example/v1/usage?days=1"});
}

TEST_F(ProxyTransfer, LoopbackAndNoProxyHostsGoDirect) {
    FakeProxy proxy;
    FakeProxy server;  // stands for a loopback gateway: it answers the same way
    const ProxyPolicy manual{.setting =
                                 [&] {
                                     return ProxySetting{ProxyMode::manual, proxy.url(), {}};
                                 },
                             .system = {}};
    EXPECT_EQ(http_fetch(request_to("http://127.0.0.1:" + std::to_string(server.port()) + "/x", manual))
                  .head.status,
              200);
    EXPECT_EQ(http_fetch(request_to("http://localhost:" + std::to_string(server.port()) + "/y", manual))
                  .head.status,
              200);
    EXPECT_TRUE(proxy.targets().empty());
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/x", "/y"}));

    // The environment's proxy is not read for a loopback address either.
    setenv("http_proxy", proxy.url().c_str(), 1);
    EXPECT_EQ(
        http_fetch(request_to("http://127.0.0.1:" + std::to_string(server.port()) + "/z", {})).head.status,
        200);
    EXPECT_TRUE(proxy.targets().empty());
}

TEST_F(ProxyTransfer, FailuresNameTheProxyWithoutItsPassword) {
    FakeProxy wants_credentials(407);
    int closed_port = 0;
    {
        FakeProxy gone;
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string address;
        HttpError::Kind kind;
        std::string named;
        const char* reason;
    };
    const Case cases[] = {
        {"refused", "http://annabel@127.0.0.1:" + std::to_string(closed_port), HttpError::Kind::connect,
         "proxy http://127.0.0.1:" + std::to_string(closed_port), ""},
        {"authentication", "http://annabel@127.0.0.1:" + std::to_string(wants_credentials.port()),
         HttpError::Kind::proxy, "proxy http://127.0.0.1:" + std::to_string(wants_credentials.port()),
         "authentication required (HTTP 407)"},
    };
    for (const Case& c : cases) {
        const ProxyPolicy policy{.setting =
                                     [&] {
                                         return ProxySetting{ProxyMode::manual, c.address, "hunter2-secret"};
                                     },
                                 .system = {}};
        try {
            http_fetch(request_to("http://gw.example/", policy));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.named)) << c.name;
            EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.name;
            EXPECT_THAT(error.what(), Not(HasSubstr("hunter2"))) << c.name;
            EXPECT_THAT(error.what(), Not(HasSubstr("annabel"))) << c.name;
        }
    }
}

}  // namespace
}  // namespace falvorn::platform
