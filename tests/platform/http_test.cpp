#include "platform/http.h"

#include <arpa/inet.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "platform/curl_library.h"
#include "tests/support/http2_front.h"
#include "tests/support/temp_home.h"
#include "tools/download_host/test_ca.h"

namespace falvorn::platform {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = HttpError::Kind;

// Runs an httplib server on 127.0.0.1 and an ephemeral port for the life of the object.
class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) {
            std::this_thread::yield();
        }
    }
    ~LoopbackServer() {
        server_->stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

// Lets a stalling handler hold its response until the test is over.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        condition_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

struct ReceivedRequest {
    std::string method;
    std::string body;
    httplib::Headers headers;
};

// A TCP socket bound to a free loopback port, listening when `backlog` > 0; its port in `port`.
int loopback_socket(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot open a loopback socket");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port on which nothing listens: bound once to learn a free number, then closed.
int closed_port() {
    int port = 0;
    ::close(loopback_socket(0, port));
    return port;
}

HttpError::Kind error_kind_of(const HttpRequest& request) {
    try {
        http_fetch(request);
    } catch (const HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "request to " << request.url << " did not fail";
    return Kind::other;
}

class HttpTest : public ::testing::Test {
protected:
    HttpTest() : http_(std::make_unique<httplib::Server>()) {
        auto& server = http_.server();
        const auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            received_.push_back({req.method, req.body, req.headers});
            res.set_content("ok", "text/plain");
        };
        server.Get("/echo", record);
        server.Post("/echo", record);
        server.Put("/echo", record);
        server.Delete("/echo", record);
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        server.Get("/old", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Hop", "1");
            res.set_redirect("/new", 302);
        });
        server.Get("/new", [this](const httplib::Request&, httplib::Response& res) {
            ++new_requests_;
            res.set_header("X-Final", "yes");
            res.set_content("arrived", "text/plain");
        });
        server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/image.dmg", 302);
        });
        server.Get("/loop",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(200000, 'x'), "application/octet-stream");
        });
        server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset == 6) {
                    sink.done();
                    return true;
                }
                if (offset > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
                const char letter = static_cast<char>('a' + offset);
                sink.write(&letter, 1);
                return true;
            });
        });
        server.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                gate_.wait();
                sink.done();
                return true;
            });
        });
        server.Get("/hop-to-stall", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/stall-head", 302);
        });
        server.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("partial", 7);
                    return true;
                }
                gate_.wait();
                sink.done();
                return true;
            });
        });
    }
    ~HttpTest() override { gate_.open(); }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_.port()) + path;
    }

    std::vector<ReceivedRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    Gate gate_;
    std::atomic<int> new_requests_{0};
    std::mutex mutex_;
    std::vector<ReceivedRequest> received_;
    LoopbackServer http_;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyExactlyAsGiven) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> content_type;
    };
    const std::vector<Case> cases = {
        {"GET", std::nullopt, "application/json"},
        {"POST", std::string(R"({"code": "\u6fc0\u6d3b"})"), "application/json"},
        {"PUT", std::string("a=1&b=2"), "text/plain; charset=utf-8"},
        {"DELETE", std::nullopt, std::nullopt},
        {"POST", std::string("raw"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body.value_or("<no body>"));
        HttpRequest request;
        request.method = c.method;
        request.url = url("/echo");
        if (c.content_type) {
            request.headers.emplace_back("Content-Type", *c.content_type);
        }
        request.headers.emplace_back("Authorization", "Bearer fake-token");
        request.body = c.body;
        const auto before = received().size();

        const HttpResponse response = http_fetch(request);

        EXPECT_EQ(response.head.status, 200);
        EXPECT_EQ(response.body, "ok");
        const auto all = received();
        ASSERT_EQ(all.size(), before + 1);
        const ReceivedRequest& got = all.back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body.value_or(""));
        EXPECT_EQ(got.headers.count("User-Agent"), 0u);
        EXPECT_EQ(got.headers.count("Expect"), 0u);
        EXPECT_EQ(got.headers.count("Accept-Encoding"), 0u);
        if (c.content_type) {
            EXPECT_EQ(got.headers.count("Content-Type"), 1u);
            EXPECT_EQ(got.headers.find("Content-Type")->second, *c.content_type);
        } else {
            EXPECT_EQ(got.headers.count("Content-Type"), 0u);
        }
        ASSERT_EQ(got.headers.count("Authorization"), 1u);
        EXPECT_EQ(got.headers.find("Authorization")->second, "Bearer fake-token");
    }
}

TEST_F(HttpTest, SendsUserAgentOnlyWhenListed) {
    HttpRequest request;
    request.url = url("/echo");
    request.headers = {{"User-Agent", "Falvorn-Client/0.1"}};
    http_fetch(request);
    const auto all = received();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].headers.count("User-Agent"), 1u);
    EXPECT_EQ(all[0].headers.find("User-Agent")->second, "Falvorn-Client/0.1");
}

TEST_F(HttpTest, ErrorStatusIsAResponseWithItsBody) {
    HttpRequest request;
    request.url = url("/missing");
    const HttpResponse response = http_fetch(request);
    EXPECT_EQ(response.head.status, 404);
    EXPECT_EQ(response.body, "no such thing");
    EXPECT_EQ(response.head.header("content-type"), "text/plain");
}

TEST_F(HttpTest, FollowsRedirectAndReportsOnlyTheFinalResponse) {
    HttpRequest request;
    request.url = url("/old");
    const HttpResponse response = http_fetch(request);
    EXPECT_EQ(response.head.status, 200);
    EXPECT_EQ(response.head.final_url, url("/new"));
    EXPECT_EQ(response.body, "arrived");
    EXPECT_EQ(response.head.header("X-FINAL"), "yes");
    EXPECT_EQ(response.head.header("x-hop"), std::nullopt);
    EXPECT_EQ(response.head.header("location"), std::nullopt);
    for (const auto& [name, value] : response.head.headers) {
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            << name;
    }
}

TEST_F(HttpTest, WithoutFollowingTheRedirectIsTheResponse) {
    HttpRequest request;
    request.url = url("/old");
    request.follow_redirects = false;
    const HttpResponse response = http_fetch(request);
    EXPECT_EQ(response.head.status, 302);
    EXPECT_EQ(response.head.final_url, url("/old"));
    EXPECT_EQ(response.head.header("Location"), "/new");
}

TEST_F(HttpTest, RedirectLoopIsCapped) {
    HttpRequest request;
    request.url = url("/loop");
    request.max_redirects = 3;
    EXPECT_EQ(error_kind_of(request), Kind::redirect);
}

TEST_F(HttpTest, RedirectToAnotherProtocolIsRefused) {
    // Only http and https are ever followed; with https_only_redirects the refusal says why.
    for (const bool https_only : {false, true}) {
        SCOPED_TRACE(https_only);
        HttpRequest request;
        request.url = url("/to-ftp");
        request.https_only_redirects = https_only;
        EXPECT_EQ(error_kind_of(request), https_only ? Kind::insecure_redirect : Kind::redirect);
    }
}

TEST_F(HttpTest, HeadArrivesBeforeTheBody) {
    HttpRequest request;
    request.url = url("/big");
    std::optional<HttpResponseHead> seen_head;
    size_t blocks_before_head = 0;
    size_t body_bytes = 0;
    const HttpResponseHead head = http_stream(
        request,
        [&](const HttpResponseHead& h) {
            seen_head = h;
            return true;
        },
        [&](std::string_view block) {
            if (!seen_head) {
                ++blocks_before_head;
            }
            body_bytes += block.size();
            return true;
        });
    ASSERT_TRUE(seen_head.has_value());
    EXPECT_EQ(blocks_before_head, 0u);
    EXPECT_EQ(body_bytes, 200000u);
    EXPECT_EQ(seen_head->status, 200);
    EXPECT_EQ(seen_head->final_url, url("/big"));
    EXPECT_EQ(seen_head->header("Content-Length"), "200000");
    EXPECT_EQ(head.status, 200);
}

// The head is handed over when its header block is complete; a body that never starts does not hold it.
TEST_F(HttpTest, HeadArrivesWithItsHeaderBlockEvenWhenTheBodyStalls) {
    for (const std::string path : {"/stall-head", "/hop-to-stall"}) {
        HttpRequest request;
        request.url = url(path);
        request.idle_timeout = std::chrono::seconds(120);
        std::optional<HttpResponseHead> seen;
        try {
            http_stream(
                request,
                [&](const HttpResponseHead& head) {
                    seen = head;
                    return false;
                },
                [](std::string_view) { return true; });
            ADD_FAILURE() << "the refused head did not stop the transfer";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), Kind::aborted) << path << ": " << error.what();
        }
        ASSERT_TRUE(seen.has_value()) << path;
        EXPECT_EQ(seen->status, 404);
        EXPECT_EQ(seen->reason, "Not Found");
        EXPECT_EQ(seen->final_url, url("/stall-head"));
    }
}

TEST_F(HttpTest, EachRedirectIsJudgedBeforeItIsFollowed) {
    std::vector<std::string> asked;
    HttpRequest request;
    request.url = url("/old");
    request.redirect_allowed = [&](const std::string& target) {
        asked.push_back(target);
        return false;
    };
    EXPECT_EQ(error_kind_of(request), Kind::redirect);
    EXPECT_EQ(asked, std::vector<std::string>{url("/new")});
    EXPECT_EQ(new_requests_, 0);

    request.redirect_allowed = [&](const std::string&) { return true; };
    const HttpResponse followed = http_fetch(request);
    EXPECT_EQ(followed.body, "arrived");
    EXPECT_EQ(followed.head.final_url, url("/new"));
}

TEST_F(HttpTest, CallbacksCanAbort) {
    struct Case {
        std::string path;
        bool head_says_go;
        bool body_says_go;
        size_t expected_body_calls;
    };
    const std::vector<Case> cases = {
        {"/big", false, true, 0},
        {"/big", true, false, 1},
        {"/empty", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.head_says_go ? " body abort" : " head abort"));
        HttpRequest request;
        request.url = url(c.path);
        size_t body_calls = 0;
        try {
            http_stream(
                request, [&](const HttpResponseHead&) { return c.head_says_go; },
                [&](std::string_view) {
                    ++body_calls;
                    return c.body_says_go;
                });
            ADD_FAILURE() << "transfer was not aborted";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), Kind::aborted);
        }
        EXPECT_EQ(body_calls, c.expected_body_calls);
    }
}

TEST_F(HttpTest, ExceptionFromACallbackReachesTheCaller) {
    HttpRequest request;
    request.url = url("/big");
    EXPECT_THROW(
        http_stream(
            request, [](const HttpResponseHead&) -> bool { throw std::logic_error("from callback"); },
            [](std::string_view) { return true; }),
        std::logic_error);
}

TEST_F(HttpTest, StalledBodyTimesOut) {
    HttpRequest request;
    request.url = url("/stall-body");
    request.idle_timeout = std::chrono::seconds(1);
    bool head_seen = false;
    try {
        http_stream(
            request,
            [&](const HttpResponseHead& head) {
                head_seen = head.status == 200;
                return true;
            },
            [](std::string_view) { return true; });
        ADD_FAILURE() << "stalled transfer did not time out";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), Kind::timeout);
    }
    EXPECT_TRUE(head_seen);
}

TEST_F(HttpTest, IdleTimeOutCountsFromTheLastByteNotTheStart) {
    // Six bytes 400 ms apart: the whole transfer outlasts the idle limit, no single wait does.
    HttpRequest request;
    request.url = url("/trickle");
    request.idle_timeout = std::chrono::seconds(1);
    EXPECT_EQ(http_fetch(request).body, "abcdef");
}

TEST(HttpTransport, ServerThatNeverAnswersTimesOut) {
    // A listening socket that never accepts: the connection completes in the backlog, the request is
    // sent, and no byte ever comes back.
    int port = 0;
    const int fd = loopback_socket(4, port);

    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    request.idle_timeout = std::chrono::seconds(1);
    EXPECT_EQ(error_kind_of(request), Kind::timeout);
    ::close(fd);
}

// Accepts one connection, keeps the raw request head and answers with a fixed response.
class RawRequestCapture {
public:
    explicit RawRequestCapture(
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        : reply_(std::move(reply)) {
        fd_ = loopback_socket(1, port_);
        thread_ = std::thread([this] {
            const int client = ::accept(fd_, nullptr, nullptr);
            char buffer[4096];
            while (raw_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                raw_.append(buffer, static_cast<size_t>(n));
            }
            ::send(client, reply_.data(), reply_.size(), 0);
            ::close(client);
        });
    }
    ~RawRequestCapture() {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    RawRequestCapture(const RawRequestCapture&) = delete;
    RawRequestCapture& operator=(const RawRequestCapture&) = delete;

    int port() const { return port_; }
    // The request head, available once the exchange is over.
    const std::string& raw() {
        thread_.join();
        return raw_;
    }

private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string raw_;
};

TEST(HttpTransport, RequestHeadCarriesOnlyTheListedHeaders) {
    RawRequestCapture capture;
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(capture.port()) + "/v1/chat";
    request.headers = {
        {"Content-Type", "application/json"}, {"X-Empty", ""}, {"Authorization", "Bearer fake"}};
    request.body = "{}";
    EXPECT_EQ(http_fetch(request).body, "ok");
    const std::string expected =
        "POST /v1/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(capture.port()) +
        "\r\nContent-Type: application/json\r\nX-Empty:\r\n"
        "Authorization: Bearer fake\r\nContent-Length: 2\r\n\r\n";
    // The body may arrive in the same read as the head.
    EXPECT_EQ(capture.raw().substr(0, expected.size()), expected);
}

TEST(HttpTransport, UnreadableContentLengthIsItsOwnKind) {
    struct Case {
        std::string header_block;
        std::optional<Kind> kind;  // none: the response arrives
    };
    const std::vector<Case> cases = {
        {"Content-Length: abc\r\n", Kind::invalid_length},
        {"Content-Length: -5\r\n", Kind::invalid_length},
        {"Content-Length:\r\n", Kind::invalid_length},
        {"X-Before: 1\r\nContent-Length: lots\r\n", Kind::invalid_length},
        {"Content-Length: 3\r\n", std::nullopt},
        // Without a readable length the body runs to the end of the connection.
        {"X-Length: abc\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header_block);
        RawRequestCapture server("HTTP/1.1 200 OK\r\n" + c.header_block + "Connection: close\r\n\r\nabc");
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/image";
        if (c.kind) {
            EXPECT_EQ(error_kind_of(request), *c.kind);
        } else {
            EXPECT_EQ(http_fetch(request).body, "abc");
        }
    }
}

TEST(HttpTransport, MalformedStatusLineIsNotALengthFault) {
    RawRequestCapture server("HTTP/1.1 2x0 OK\r\nContent-Length: abc\r\n\r\nabc");
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/image";
    const Kind kind = error_kind_of(request);
    EXPECT_NE(kind, Kind::invalid_length);
}

TEST(ParseUrl, ReadsThePartsTheTransferWillUse) {
    struct Case {
        std::string text;
        std::optional<UrlParts> expected;
    };
    const std::vector<Case> cases = {
        {"https://downloads.example/codex/Codex.dmg",
         UrlParts{"https", "", "", "downloads.example", "", "/codex/Codex.dmg", "", ""}},
        {"HTTPS://user:p%40ss@Host.Example:8443/a%20b?x=1&y=2#frag",
         UrlParts{"https", "user", "p%40ss", "Host.Example", "8443", "/a%20b", "x=1&y=2", "frag"}},
        {"https://a.example", UrlParts{"https", "", "", "a.example", "", "/", "", ""}},
        {"http://[::1]:8080/x", UrlParts{"http", "", "", "[::1]", "8080", "/x", "", ""}},
        {"ftp://files.example/pub", UrlParts{"ftp", "", "", "files.example", "", "/pub", "", ""}},
        {"file:///tmp/image.dmg", UrlParts{"file", "", "", "", "", "/tmp/image.dmg", "", ""}},
        // A user name alone, or an empty fragment, is still written into the address.
        {"https://user@a.example/#", UrlParts{"https", "user", "", "a.example", "", "/", "", ""}},
        {"", std::nullopt},
        {"downloads.example/codex", std::nullopt},
        {"/relative/path", std::nullopt},
        {"https://", std::nullopt},
        {"https://a.example:99999/", std::nullopt},
        {"https://a b.example/", std::nullopt},
        {std::string("https://a.example\0.evil/", 25), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = parse_url(c.text);
        ASSERT_EQ(parts.has_value(), c.expected.has_value());
        if (!parts) {
            continue;
        }
        EXPECT_EQ(parts->scheme, c.expected->scheme);
        EXPECT_EQ(parts->user, c.expected->user);
        EXPECT_EQ(parts->password, c.expected->password);
        EXPECT_EQ(parts->host, c.expected->host);
        EXPECT_EQ(parts->port, c.expected->port);
        EXPECT_EQ(parts->path, c.expected->path);
        EXPECT_EQ(parts->query, c.expected->query);
        EXPECT_EQ(parts->fragment, c.expected->fragment);
    }
}

TEST(HttpTransport, RefusedConnection) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    request.headers = {{"Authorization", "Bearer fake-secret-token"}};
    request.body = "fake-secret-body";
    try {
        http_fetch(request);
        ADD_FAILURE() << "connection was not refused";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), Kind::connect);
        EXPECT_THAT(error.what(), Not(HasSubstr("fake-secret")));
        EXPECT_THAT(error.what(), Not(HasSubstr("Bearer")));
        EXPECT_STRNE(error.what(), "");
    }
}

TEST(HttpTransport, UnknownHost) {
    HttpRequest request;
    request.url = "http://no-such-host.invalid/";
    EXPECT_EQ(error_kind_of(request), Kind::resolve);
}

TEST(HttpTransport, ConcurrentRequestsUseTheirOwnTransfers) {
    LoopbackServer http(std::make_unique<httplib::Server>());
    http.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("number " + req.matches[1].str(), "text/plain");
    });
    std::vector<std::string> bodies(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(http.port()) + "/n/" + std::to_string(i);
            bodies[i] = http_fetch(request).body;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i], "number " + std::to_string(i));
    }
}

// Connections as the server sees them: each distinct client port is one accepted connection.
class ConnectionCounter {
public:
    void saw(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        ports_.push_back(request.remote_port);
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        std::vector<int> distinct = ports_;
        std::sort(distinct.begin(), distinct.end());
        return static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    }
    std::vector<int> ports() const {
        std::lock_guard lock(mutex_);
        return ports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> ports_;
};

TEST(HttpSessionReuse, SequentialRequestsShareAConnectionOnlyWithinASession) {
    ConnectionCounter counter;
    LoopbackServer http(std::make_unique<httplib::Server>());
    http.server().Get("/keep", [&counter](const httplib::Request& req, httplib::Response& res) {
        counter.saw(req);
        res.set_content("kept", "text/plain");
    });
    http.server().Get("/close", [&counter](const httplib::Request& req, httplib::Response& res) {
        counter.saw(req);
        res.set_header("Connection", "close");
        res.set_content("closed", "text/plain");
    });
    http.server().Post("/keep", [&counter](const httplib::Request& req, httplib::Response& res) {
        counter.saw(req);
        res.set_content(req.body, "text/plain");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(http.port());

    struct Case {
        const char* name;
        bool session;
        std::vector<std::string> paths;  // "POST /keep" posts, anything else is a GET path
        std::size_t connections;
    };
    const Case cases[] = {
        {"three requests in one session", true, {"/keep", "POST /keep", "/keep"}, 1},
        {"three requests without a session", false, {"/keep", "/keep", "/keep"}, 3},
        {"a connection the server closed is not reused", true, {"/keep", "/close", "/keep", "/keep"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seen_before = counter.ports().size();
        auto session = c.session ? std::make_unique<HttpSession>() : nullptr;
        for (const std::string& path : c.paths) {
            HttpRequest request;
            if (path.starts_with("POST ")) {
                request.method = "POST";
                request.body = "posted";
                request.url = base + path.substr(5);
            } else {
                request.url = base + path;
            }
            const HttpResponse response = http_fetch(request, session.get());
            EXPECT_EQ(response.head.status, 200);
            EXPECT_FALSE(response.body.empty());
        }
        std::vector<int> ports = counter.ports();
        ports.erase(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(seen_before));
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(static_cast<std::size_t>(std::unique(ports.begin(), ports.end()) - ports.begin()),
                  c.connections);
        EXPECT_EQ(counter.ports().size() - seen_before, c.paths.size()) << "one request per call";
    }
}

TEST(HttpSessionReuse, ConcurrentRequestsBorrowHandlesOfTheirOwn) {
    // Both requests must be inside the server at once before either is answered: only two transfers
    // of their own can do that. Afterwards a third request finds an idle connection and opens none.
    ConnectionCounter counter;
    std::mutex mutex;
    std::condition_variable both_arrived;
    int inside = 0;
    LoopbackServer http(std::make_unique<httplib::Server>());
    http.server().Get(R"(/hold/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        counter.saw(req);
        std::unique_lock lock(mutex);
        ++inside;
        both_arrived.notify_all();
        const bool together =
            both_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; });
        res.set_content(together ? "together " + req.matches[1].str() : "alone", "text/plain");
    });
    http.server().Get("/after", [&counter](const httplib::Request& req, httplib::Response& res) {
        counter.saw(req);
        res.set_content("after", "text/plain");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(http.port());

    HttpSession session;
    std::vector<std::string> bodies(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            HttpRequest request;
            request.url = base + "/hold/" + std::to_string(i);
            bodies[i] = http_fetch(request, &session).body;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bodies[0], "together 0");
    EXPECT_EQ(bodies[1], "together 1");
    EXPECT_EQ(counter.connections(), 2u);

    HttpRequest after;
    after.url = base + "/after";
    EXPECT_EQ(http_fetch(after, &session).body, "after");
    EXPECT_EQ(counter.connections(), 2u) << "the third request reuses an idle connection";
}

// A server for requests sent together: "/first/{status}" and "/second/{status}" answer with that status,
// the first saying whether the second had come in before it was answered ("/warm/200" opens a
// connection for them). It records what happened in order, and with `hold_first` keeps the first answer
// until the second request is in (or a limit passes).
class GroupServer {
public:
    GroupServer() : http_(std::make_unique<httplib::Server>()) {
        http_.server().Get(
            R"(/(first|second|warm)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
                const std::string name = req.matches[1].str();
                counter.saw(req);
                if (name == "warm") {
                    res.set_content("warm", "text/plain");
                    return;
                }
                std::unique_lock lock(mutex_);
                events_.push_back(name + " in");
                changed_.notify_all();
                if (name == "first" && hold_first) {
                    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return saw("second in"); });
                }
                if (name == "second" && hold_second) {
                    lock.unlock();
                    second_gate.wait();
                    lock.lock();
                }
                // The second may reach the server first: only the first can tell that both were in.
                const bool together = name == "first" && saw("second in");
                events_.push_back(name + " out");
                res.status = std::stoi(req.matches[2].str());
                res.set_content(name == "second" ? name : name + (together ? " with the other" : " alone"),
                                "text/plain");
            });
    }

    int port() const { return http_.port(); }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    ConnectionCounter counter;
    bool hold_first = false;
    bool hold_second = false;
    Gate second_gate;

private:
    bool saw(const std::string& event) const {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    LoopbackServer http_;  // last: stopped before the state its handlers use
};

HttpRequest group_request(const std::string& base, const std::string& path, const HttpOptions& options = {}) {
    HttpRequest request;
    request.url = base + path;
    request.options = options;
    return request;
}

std::optional<Kind> error_kind(const HttpOutcome& outcome) {
    if (!outcome.error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const HttpError& error) {
        return error.kind();
    } catch (...) {
        return Kind::other;
    }
}

TEST(HttpFetchAll, OverHttp11OneAfterTheOtherOnTheSessionsConnectionUntilOneFails) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        bool refuse_first;  // the caller's judge finds the first answer unusable
        std::vector<std::string> events;
        long second_status;  // 0: the second was not sent
    };
    const Case cases[] = {
        {"both answered",
         "/first/200",
         "/second/200",
         false,
         {"first in", "first out", "second in", "second out"},
         200},
        {"the second's failure is its own",
         "/first/200",
         "/second/503",
         false,
         {"first in", "first out", "second in", "second out"},
         503},
        {"a failed first stops the second", "/first/500", "/second/200", false, {"first in", "first out"}, 0},
        {"a first the caller cannot use stops the second",
         "/first/200",
         "/second/200",
         true,
         {"first in", "first out"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupServer server;
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        HttpSession session;
        // An earlier request leaves the connection the group is to use.
        http_fetch(group_request(base, "/warm/200"), &session);
        const std::size_t before = server.counter.ports().size();
        std::vector<std::size_t> judged;
        const auto usable = [&](std::size_t index, const HttpResponse& response) {
            judged.push_back(index);
            EXPECT_FALSE(response.body.empty()) << "judged with its whole answer";
            return !(c.refuse_first && index == 0);
        };
        const std::vector<HttpOutcome> outcomes =
            http_fetch_all({group_request(base, c.first), group_request(base, c.second)}, &session, usable);

        EXPECT_EQ(server.events(), c.events);
        ASSERT_EQ(outcomes.size(), 2u);
        ASSERT_FALSE(outcomes[0].error);
        EXPECT_EQ(outcomes[0].response.body, "first alone");
        EXPECT_EQ(outcomes[0].response.head.status, std::stol(std::string(c.first).substr(7)));
        if (c.second_status != 0) {
            ASSERT_FALSE(outcomes[1].error);
            EXPECT_EQ(outcomes[1].response.head.status, c.second_status);
            EXPECT_EQ(outcomes[1].response.body, "second");
        } else {
            EXPECT_EQ(error_kind(outcomes[1]), Kind::aborted);
        }
        std::vector<int> ports = server.counter.ports();
        EXPECT_EQ(ports.size() - before, c.second_status != 0 ? 2u : 1u);
        EXPECT_EQ(server.counter.connections(), 1u) << "the warm-up's connection carries the group";
    }
}

TEST(HttpFetchAll, WithoutASessionTheGroupStillOpensOneConnection) {
    GroupServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::vector<HttpOutcome> outcomes =
        http_fetch_all({group_request(base, "/first/200"), group_request(base, "/second/200")});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].response.body, "first alone");
    EXPECT_EQ(outcomes[1].response.body, "second");
    EXPECT_EQ(server.counter.connections(), 1u);
}

// A loopback listener that accepts only when the test asks, so the test sees each connection the client
// opens and what arrives on it.
class RawListener {
public:
    RawListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(socket_, 8) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RawListener() { ::close(socket_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int port() const { return port_; }
    /// A connection already waiting to be accepted, or -1.
    int accept_waiting() const {
        pollfd state{socket_, POLLIN, 0};
        return ::poll(&state, 1, 0) == 1 ? ::accept(socket_, nullptr, nullptr) : -1;
    }
    /// The next connection, however long it takes to come.
    int accept_next() const { return ::accept(socket_, nullptr, nullptr); }

private:
    int socket_;
    int port_ = 0;
};

bool nothing_to_read(int socket) {
    pollfd state{socket, POLLIN, 0};
    return ::poll(&state, 1, 0) == 0;
}

// Reads one request head on `socket` and answers it with "ok", keeping the connection; returns the head
// (what came of it when nothing more arrives for a long while: a fault of the client's).
std::string answer_ok(int socket) {
    std::string head;
    char block[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd state{socket, POLLIN, 0};
        if (::poll(&state, 1, 10'000) != 1) {
            break;
        }
        const ssize_t got = ::read(socket, block, sizeof block);
        if (got <= 0) {
            break;
        }
        head.append(block, static_cast<std::size_t>(got));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(::write(socket, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    return head;
}

TEST(HttpSessionPreconnect, TheFirstRequestGoesOverTheConnectionOpenedAhead) {
    RawListener listener;
    const std::string port = std::to_string(listener.port());
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> resolve;
    };
    const Case cases[] = {
        {"an address", "http://127.0.0.1:" + port + "/x", {}},
        {"a name given by a resolve entry",
         "http://gateway.test:" + port + "/x",
         {"gateway.test:" + port + ":127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpSession session;
        HttpRequest request;
        request.url = c.url;
        request.options.resolve = c.resolve;
        session.preconnect(request.url, request.options);
        int opened = -1;
        for (int tries = 0; opened < 0 && tries < 500; ++tries) {
            opened = listener.accept_waiting();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(opened, 0) << "no connection before the request";
        EXPECT_TRUE(nothing_to_read(opened)) << "something was sent ahead of the request";

        std::future<HttpResponse> response =
            std::async(std::launch::async, [&] { return http_fetch(request, &session); });
        EXPECT_THAT(answer_ok(opened), ::testing::StartsWith("GET /x HTTP/1.1\r\n"));
        EXPECT_EQ(response.get().body, "ok");
        EXPECT_EQ(listener.accept_waiting(), -1) << "the request opened a connection of its own";
        ::close(opened);
    }
}

TEST(HttpSessionPreconnect, AConnectionTheServerClosedMeanwhileIsNotUsed) {
    RawListener listener;
    HttpSession session;
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
    session.preconnect(request.url, request.options);
    int opened = -1;
    for (int tries = 0; opened < 0 && tries < 500; ++tries) {
        opened = listener.accept_waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(opened, 0);
    ::close(opened);

    std::future<HttpResponse> response =
        std::async(std::launch::async, [&] { return http_fetch(request, &session); });
    const int fresh = listener.accept_next();
    answer_ok(fresh);
    EXPECT_EQ(response.get().body, "ok");
    ::close(fresh);
}

TEST(HttpSessionPreconnect, AnAddressReachedThroughAProxyIsLeftAlone) {
    RawListener listener;
    const std::string port = std::to_string(listener.port());
    HttpSession session;
    HttpOptions options;
    options.resolve = {"gateway.test:" + port + ":127.0.0.1"};
    options.proxy.setting = [] { return ProxySetting{ProxyMode::manual, "http://127.0.0.1:9", {}}; };
    session.preconnect("http://gateway.test:" + port + "/x", options);
    EXPECT_EQ(listener.accept_waiting(), -1);
}

TEST(HttpFetchAll, OverHttp2AtOnceOnTheSessionsConnection) {
    if (!test::Http2Front::program()) {
        GTEST_SKIP() << "nghttpx is not installed (Debian package nghttp2-proxy)";
    }
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        bool hold_second;  // the second answer waits until the test ends
        const char* first_body;
        long second_status;  // 0: abandoned
        const char* second_body;
    };
    const Case cases[] = {
        // The server holds the first answer until the second request is in: only sending both at once
        // lets the first say so.
        {"both answered", "/first/200", "/second/200", false, "first with the other", 200, "second"},
        {"the second's failure is its own", "/first/200", "/second/404", false, "first with the other", 404,
         "second"},
        {"a failed first abandons the second under way", "/first/500", "/second/200", true,
         "first with the other", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupServer server;
        server.hold_first = true;
        server.hold_second = c.hold_second;
        test::Http2Front front(server.port());
        const HttpOptions options = front.http_options();
        HttpSession session;
        EXPECT_EQ(http_fetch(group_request(front.url(), "/warm/200", options), &session).head.status, 200);
        const std::vector<HttpOutcome> outcomes = http_fetch_all(
            {group_request(front.url(), c.first, options), group_request(front.url(), c.second, options)},
            &session);
        server.second_gate.open();

        ASSERT_EQ(outcomes.size(), 2u);
        ASSERT_FALSE(outcomes[0].error);
        EXPECT_EQ(outcomes[0].response.body, c.first_body);
        if (c.second_status != 0) {
            ASSERT_FALSE(outcomes[1].error);
            EXPECT_EQ(outcomes[1].response.head.status, c.second_status);
            EXPECT_EQ(outcomes[1].response.body, c.second_body);
        } else {
            EXPECT_EQ(error_kind(outcomes[1]), Kind::aborted);
        }
        const std::vector<test::FrontRequest> logged = front.requests();
        ASSERT_GE(logged.size(), c.second_status != 0 ? 3u : 2u);
        for (const test::FrontRequest& request : logged) {
            EXPECT_EQ(request.alpn, "h2") << request.request;
            EXPECT_EQ(request.client_port, logged.front().client_port)
                << request.request << ": one connection for the warm-up and the group";
        }
    }
}

// HTTPS against a server whose certificate comes from a throw-away CA.
class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempHome();
        certificates_ = new download_host::TestCertificates(
            download_host::make_test_certificates(dir_->path() / "certs", {"trusted.example"}));
    }
    static void TearDownTestSuite() {
        delete certificates_;
        delete dir_;
    }

    HttpsTest()
        : https_(std::make_unique<httplib::SSLServer>(certificates_->server_cert.c_str(),
                                                      certificates_->server_key.c_str())),
          http_(std::make_unique<httplib::Server>()) {
        EXPECT_TRUE(https_.server().is_valid());
        https_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        https_.server().Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:" + std::to_string(http_.port()) + "/");
        });
        https_.server().Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(trusted_url("/"));
        });
        http_.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("plain", "text/plain");
        });
        http_.server().Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(trusted_url("/"));
        });
    }

    std::string trusted_url(const std::string& path) const {
        return "https://trusted.example:" + std::to_string(https_.port()) + path;
    }

    HttpRequest trusted_request(const std::string& url) const {
        HttpRequest request;
        request.url = url;
        request.options.ca_bundle = certificates_->ca_cert.string();
        request.options.resolve = {"trusted.example:" + std::to_string(https_.port()) + ":127.0.0.1",
                                   "other.example:" + std::to_string(https_.port()) + ":127.0.0.1"};
        return request;
    }

    static test::TempHome* dir_;
    static download_host::TestCertificates* certificates_;
    LoopbackServer https_;
    LoopbackServer http_;
};

test::TempHome* HttpsTest::dir_ = nullptr;
download_host::TestCertificates* HttpsTest::certificates_ = nullptr;

TEST_F(HttpsTest, TrustedCaAndResolveEntryReachTheServer) {
    const HttpResponse response = http_fetch(trusted_request(trusted_url("/")));
    EXPECT_EQ(response.head.status, 200);
    EXPECT_EQ(response.body, "secure");
    EXPECT_EQ(response.head.final_url, trusted_url("/"));
}

TEST_F(HttpsTest, ASessionReusesOnlyConnectionsVerifiedForTheSameHostAndTrust) {
    ConnectionCounter counter;
    https_.server().Get("/count", [&counter](const httplib::Request& req, httplib::Response& res) {
        counter.saw(req);
        res.set_content("counted", "text/plain");
    });
    HttpSession session;
    EXPECT_EQ(http_fetch(trusted_request(trusted_url("/count")), &session).body, "counted");
    EXPECT_EQ(http_fetch(trusted_request(trusted_url("/count")), &session).body, "counted");
    EXPECT_EQ(counter.connections(), 1u);

    // The open connection was verified for trusted.example with the test CA: a request for another
    // name, or without that CA, must make its own handshake and fail it.
    const std::string other = "https://other.example:" + std::to_string(https_.port()) + "/count";
    try {
        http_fetch(trusted_request(other), &session);
        ADD_FAILURE() << "a host the certificate does not name was reached";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), Kind::tls);
    }
    HttpRequest untrusted = trusted_request(trusted_url("/count"));
    untrusted.options.ca_bundle.reset();
    try {
        http_fetch(untrusted, &session);
        ADD_FAILURE() << "a request without the CA was answered";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), Kind::tls);
    }

    EXPECT_EQ(http_fetch(trusted_request(trusted_url("/count")), &session).body, "counted");
    EXPECT_EQ(counter.connections(), 1u);
    EXPECT_EQ(counter.ports().size(), 3u);
}

TEST_F(HttpsTest, CertificateFailuresAreTlsErrors) {
    const std::string port = std::to_string(https_.port());
    // The system store does not know the throw-away CA.
    HttpRequest untrusted;
    untrusted.url = "https://127.0.0.1:" + port + "/";
    EXPECT_EQ(error_kind_of(untrusted), Kind::tls);
    // The CA is trusted but the certificate does not name this host.
    EXPECT_EQ(error_kind_of(trusted_request("https://other.example:" + port + "/")), Kind::tls);
}

TEST_F(HttpsTest, HttpsOnlyRedirectsRefuseHttp) {
    HttpRequest request = trusted_request(trusted_url("/to-http"));
    request.https_only_redirects = true;
    EXPECT_EQ(error_kind_of(request), Kind::insecure_redirect);

    request.https_only_redirects = false;
    EXPECT_EQ(http_fetch(request).body, "plain");
}

TEST_F(HttpsTest, HttpsOnlyRedirectsFollowHttps) {
    for (const std::string& start :
         {trusted_url("/to-https"), "http://127.0.0.1:" + std::to_string(http_.port()) + "/to-https"}) {
        SCOPED_TRACE(start);
        HttpRequest request = trusted_request(start);
        request.https_only_redirects = true;
        const HttpResponse response = http_fetch(request);
        EXPECT_EQ(response.body, "secure");
        EXPECT_EQ(response.head.final_url, trusted_url("/"));
    }
}

// Whether a shared library whose file name contains `part` is mapped into this process.
bool library_mapped(const char* part) {
    struct Search {
        const char* part;
        bool found;
    } search{part, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, search->part) != nullptr) {
                search->found = true;
            }
            return 0;
        },
        &search);
    return search.found;
}

TEST(HttpLibrary, LoadedOnFirstUseOnly) {
    // A fresh process: earlier tests of this one have loaded it already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (library_mapped("libcurl")) {
                std::_Exit(1);
            }
            const bool parsed = parse_url("https://downloads.example/").has_value();
            std::_Exit(parsed && library_mapped("libcurl") ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST(HttpLibrary, MissingLibraryOrFunctionIsAnHttpError) {
    struct Case {
        std::string file_name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"libfalvorn-absent.so.1", "cannot load the HTTP library: libfalvorn-absent.so.1"},
        {"libm.so.6", "HTTP library libm.so.6 has no function curl_global_init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        try {
            detail::load_curl_library(c.file_name);
            ADD_FAILURE() << "loaded";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), Kind::other);
            EXPECT_THAT(error.what(), ::testing::StartsWith(c.message));
        }
    }
}

TEST(FormEncode, EncodesLikeAnHtmlForm) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"platform", "macos"}, {"arch", "arm64"}}, "platform=macos&arch=arm64"},
        {{{"platform", "mac os"}, {"arch", ""}}, "platform=mac+os&arch="},
        {{{"a&b", "c=d"}}, "a%26b=c%3Dd"},
        {{{"q", "中文"}}, "q=%E4%B8%AD%E6%96%87"},
        {{{"safe", "A-z_0.9~"}}, "safe=A-z_0.9~"},
        {{{"reserved", "/?#+%"}}, "reserved=%2F%3F%23%2B%25"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_encode(c.pairs), c.expected);
    }
}

}  // namespace
}  // namespace falvorn::platform
