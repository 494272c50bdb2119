/*
 * Exercises the installer's download step against a local DownloadHost that serves the vendor,
 * operator and untrusted host names over HTTPS and plain HTTP. Each test registers routes on the
 * host and calls either the detail function _download or the public download_installer_image with
 * a cache folder and options. It then checks the returned digest and path, the progress reports
 * the callback collected, the error message, the requests the host saw, and that the cache holds
 * only finished images. A parameterised suite covers malformed or refused responses. Two RAII
 * helpers put a large transfer on a memory file system and cap the file size the process may
 * write.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_client/installer.h"
#include "tests/support/temp_home.h"
#include "tools/download_host/download_host.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::InstallerError;
using desktop_client::InstallerOptions;
using desktop_client::MAX_DOWNLOAD_BYTES;
using desktop_client::detail::_download;
using download_host::DownloadHost;
using download_host::DownloadRoute;
using download_host::generated_sha256;
using download_host::make_test_certificates;
using download_host::sha256_hex;

// The two host names the client accepts come from build-time definitions; UNTRUSTED is served by
// the same host but lies outside that list.
const std::string VENDOR = FALVORN_TRUSTED_VENDOR_HOST;
const std::string OPERATOR = FALVORN_TRUSTED_OPERATOR_HOST;
const std::string UNTRUSTED = "downloads.untrusted.example";
// One progress block is 2^20 bytes, so 3 MiB + 5 bytes yields three block reports and one more for
// the 5-byte tail.
constexpr std::uint64_t MiB = 1048576;

// A fresh directory on /dev/shm when that has room for two images; empty path otherwise.
struct MemoryCacheDir {
    // Uses /dev/shm only when it has more than twice MAX_DOWNLOAD_BYTES free; otherwise path stays
    // empty and the caller falls back to the regular cache.
    MemoryCacheDir() {
        std::error_code error;
        const auto space = fs::space("/dev/shm", error);
        if (!error && space.available > 2 * MAX_DOWNLOAD_BYTES) {
            std::string name = "/dev/shm/falvorn-cache-XXXXXX";
            // mkdtemp rewrites the XXXXXX suffix in place, which is why the name lives in a
            // writable string; on failure path stays empty.
            if (::mkdtemp(name.data()) != nullptr) {
                path = name;
            }
        }
    }
    // Removes the whole tree and ignores errors, so cleanup never throws from a destructor.
    ~MemoryCacheDir() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    // Not copyable, so exactly one object owns and removes the directory.
    MemoryCacheDir(const MemoryCacheDir&) = delete;
    MemoryCacheDir& operator=(const MemoryCacheDir&) = delete;
    fs::path path;
};

// Files of this process may grow to `bytes` and no further while it lives: a write past it fails with
// EFBIG instead of raising SIGXFSZ.
struct FileSizeLimit {
    // Lowers only the soft limit; the hard limit stays as it was, and the old values are kept in
    // saved_limit for the destructor.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_limit);
        rlimit limit = saved_limit;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of the
        // signal's default action, which ends the process.
        saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    }
    // Puts back the saved limit and handler, so later tests in the same process write without a
    // cap.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_limit);
        ::signal(SIGXFSZ, saved_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    rlimit saved_limit{};
    void (*saved_handler)(int) = nullptr;
};

// Members are initialised in declaration order, so host_ and cache_ can both be built under
// home_'s directory. The constructor body then creates the cache folder, since _download does not
// make it (see MissingCacheDirectoryIsAFileSystemError).
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() { fs::create_directories(cache_); }

    // Copies the host's HTTP settings into the options. The one-second step timeout makes the
    // stall case fail quickly; HeadersAreJudgedBeforeAStalledBody raises it.
    InstallerOptions options() const {
        InstallerOptions options;
        options.http = host_.http_options();
        options.download_step_timeout = std::chrono::seconds(1);
        return options;
    }

    // Appends each (message, percent) pair to reports_; the lambda holds this, so it must not
    // outlive the fixture.
    desktop_client::ProgressCallback recorder() {
        return [this](const std::string& message, int percent) { reports_.emplace_back(message, percent); };
    }

    // Lists only the names directly inside the cache folder; the failure tests expect it empty,
    // meaning any partial file was removed.
    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cache_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Returns the InstallerError text, or a marker when nothing was thrown, so EXPECT_EQ shows a
    // mismatch instead of the test aborting. Exceptions of other types pass through.
    std::string fail_message(const std::string& url, const InstallerOptions& use) {
        try {
            _download(url, cache_, recorder(), use);
        } catch (const InstallerError& error) {
            return error.what();
        }
        return "(no error)";
    }

    TempHome home_;
    // Serves all three host names, so untrusted redirect targets are reachable and any request
    // that does reach them is counted.
    DownloadHost host_{home_.path() / "host", {VENDOR, OPERATOR, UNTRUSTED}};
    fs::path cache_ = home_.path() / ".falvorn" / "cache" / "downloads";
    std::vector<std::pair<std::string, int>> reports_;
};

TEST_F(DownloadTest, StreamsTheImageIntoTheCacheWithItsDigest) {
    // The expected percents fit 5 + 65 × received / size, rounded down. 1 MiB of 3 MiB + 5 gives
    // 65/3 ≈ 21.7 → 21, then 43.3 → 43, then just under 65 → 64, and the full size gives 70.
    const std::uint64_t size = 3 * MiB + 5;
    host_.route("/codex.dmg", {.generated_size = size});

    const auto image = _download(host_.url(VENDOR, "/codex.dmg"), cache_, recorder(), options());

    EXPECT_EQ(image.sha256, generated_sha256(size));
    EXPECT_EQ(image.path.parent_path(), cache_);
    const std::string name = image.path.filename().string();
    // Only the prefix and extension are fixed; the middle of the name is not checked.
    EXPECT_TRUE(name.starts_with("codex-") && name.ends_with(".dmg")) << name;
    EXPECT_EQ(fs::file_size(image.path), size);
    // Owner read and write only.
    EXPECT_EQ(file_mode(image.path), 0600u);
    // Exactly one entry, so no temporary or partial file is left beside the image.
    EXPECT_THAT(cache_files(), ::testing::ElementsAre(name));

    // One report per 1 MiB block, the last one for the short tail.
    EXPECT_THAT(reports_, ::testing::ElementsAre(std::pair<std::string, int>{"正在下载 Codex：1 MB", 5 + 21},
                                                 std::pair<std::string, int>{"正在下载 Codex：2 MB", 5 + 43},
                                                 std::pair<std::string, int>{"正在下载 Codex：3 MB", 5 + 64},
                                                 std::pair<std::string, int>{"正在下载 Codex：3 MB", 70}));

    const auto request = host_.requests("/codex.dmg");
    EXPECT_EQ(request.count, 1);
    const auto agent = request.last_headers.find("User-Agent");
    ASSERT_NE(agent, request.last_headers.end());
    EXPECT_EQ(agent->second, "Falvorn-Client/0.1");
    // No Accept-Encoding header is sent, so the body is requested as served, matching the
    // generated bytes the digest check compares against.
    EXPECT_EQ(request.last_headers.count("Accept-Encoding"), 0u);
}

TEST_F(DownloadTest, ReportsPercentOfTheDeclaredLength) {
    host_.route("/codex.dmg", {.generated_size = 100 * MiB});

    _download(host_.url(VENDOR, "/codex.dmg"), cache_, recorder(), options());

    ASSERT_EQ(reports_.size(), 100u);
    // At 50 of 100 MiB, 5 + 65 × 0.5 = 37.5 rounds down to 37.
    EXPECT_EQ(reports_[49], (std::pair<std::string, int>{"正在下载 Codex：50 MB", 37}));
    EXPECT_EQ(reports_.back(), (std::pair<std::string, int>{"正在下载 Codex：100 MB", 70}));
    // The percent never goes down from one report to the next.
    for (std::size_t i = 1; i < reports_.size(); ++i) {
        EXPECT_LE(reports_[i - 1].second, reports_[i].second);
    }
}

// Writing and hashing run beside the receiving, but a block is reported only once it is in the file, and
// always on the caller's thread (the window's install flow relies on that).
TEST_F(DownloadTest, ReportsFollowTheFileOnTheCallersThread) {
    host_.route("/codex.dmg", {.generated_size = 12 * MiB});
    const auto caller = std::this_thread::get_id();
    std::vector<std::uint64_t> sizes_at_report;
    bool on_caller_thread = true;
    const auto watch = [&](const std::string& message, int percent) {
        reports_.emplace_back(message, percent);
        // Stays true only if every call ran on the thread that called _download.
        on_caller_thread = on_caller_thread && std::this_thread::get_id() == caller;
        // Records the size of each cache entry at report time; twelve sizes for twelve reports
        // means exactly one file existed at each report.
        for (const auto& entry : fs::directory_iterator(cache_)) {
            sizes_at_report.push_back(fs::file_size(entry.path()));
        }
    };

    const auto image = _download(host_.url(VENDOR, "/codex.dmg"), cache_, watch, options());

    EXPECT_EQ(image.sha256, generated_sha256(12 * MiB));
    EXPECT_TRUE(on_caller_thread);
    ASSERT_EQ(reports_.size(), 12u);
    ASSERT_EQ(sizes_at_report.size(), 12u);
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        EXPECT_EQ(reports_[i].first, "正在下载 Codex：" + std::to_string(i + 1) + " MB");
        // The i-th report (counting from 0) comes only after at least i+1 whole blocks are in the
        // file.
        EXPECT_GE(sizes_at_report[i], (i + 1) * MiB) << reports_[i].first;
    }
}

TEST_F(DownloadTest, ReportsTwentyThroughoutWithoutDeclaredLength) {
    // Without a declared length no fraction can be formed, so every report, the tail included,
    // carries 20.
    host_.route("/codex.dmg", {.generated_size = 2 * MiB + 10, .send_length = false});

    const auto image = _download(host_.url(VENDOR, "/codex.dmg"), cache_, recorder(), options());

    EXPECT_EQ(image.sha256, generated_sha256(2 * MiB + 10));
    EXPECT_THAT(reports_, ::testing::ElementsAre(std::pair<std::string, int>{"正在下载 Codex：1 MB", 20},
                                                 std::pair<std::string, int>{"正在下载 Codex：2 MB", 20},
                                                 std::pair<std::string, int>{"正在下载 Codex：2 MB", 20}));
}

TEST_F(DownloadTest, SmallBodyReportsZeroMegabytesAndANeverAboveSeventyPercent) {
    // A declared length below the real size (the body is chunked) cannot push the percent past 70.
    host_.route("/codex.dmg", {.text = std::string(1000, 'x'), .content_length = "10"});

    const auto image = _download(host_.url(VENDOR, "/codex.dmg"), cache_, recorder(), options());

    EXPECT_EQ(image.sha256, sha256_hex(std::string(1000, 'x')));
    // 1000 bytes is less than one block, so a single tail report names 0 MB. 1000 of a declared 10
    // would be far over 100%, but the percent stops at 70.
    EXPECT_THAT(reports_, ::testing::ElementsAre(std::pair<std::string, int>{"正在下载 Codex：0 MB", 70}));
}

TEST_F(DownloadTest, DeclaredLengthOfExactlyTheCapPasses) {
    host_.route("/codex.dmg",
                {.generated_size = 2 * MiB, .content_length = std::to_string(MAX_DOWNLOAD_BYTES)});

    // The cap is inclusive. 2 MiB of a declared 1 GiB is 65 × 2/1024 ≈ 0.13, which rounds down to
    // 0, so both reports read 5.
    const auto image = _download(host_.url(VENDOR, "/codex.dmg"), cache_, recorder(), options());

    EXPECT_EQ(image.sha256, generated_sha256(2 * MiB));
    EXPECT_THAT(reports_, ::testing::Each(::testing::Field(&std::pair<std::string, int>::second, 5)));
}

// Start and target are on different hosts that are both trusted, so the redirect is followed and
// the image is fetched once.
TEST_F(DownloadTest, RedirectToTheOtherTrustedHostIsFollowed) {
    host_.route("/start",
                {.kind = DownloadRoute::Kind::redirect, .location = host_.url(OPERATOR, "/image.dmg")});
    host_.route("/image.dmg", {.text = "image bytes"});

    const auto image = _download(host_.url(VENDOR, "/start"), cache_, recorder(), options());

    EXPECT_EQ(image.sha256, sha256_hex("image bytes"));
    EXPECT_EQ(host_.requests("/image.dmg").count, 1);
}

struct FailureCase {
    const char* name;
    DownloadRoute route;
    std::string expected;  ///< whole message, or its beginning when `prefix_only`
    // Set for errors whose tail comes from the transport layer and so is not fixed by the test.
    bool prefix_only = false;
    bool body_read = true;  ///< false: the failure comes before any body byte is taken
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// The download fixture, with a FailureCase as its parameter.
class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, FailsWithItsMessageAndLeavesNoFile) {
    const FailureCase& c = GetParam();
    // A copy, because the placeholder location is replaced in each run.
    DownloadRoute route = c.route;
    // Locations are written with placeholders: the port is known only now.
    for (const auto& [placeholder, value] :
         std::vector<std::pair<std::string, std::string>>{{"{untrusted}", host_.url(UNTRUSTED, "/image.dmg")},
                                                          {"{plain}", host_.plain_url(VENDOR, "/image.dmg")},
                                                          {"{loop}", host_.url(VENDOR, "/codex.dmg")}}) {
        // Only an exact placeholder match is replaced; other locations pass through unchanged.
        if (route.location == placeholder) {
            route.location = value;
        }
    }
    host_.route("/codex.dmg", route);
    // Gives /image.dmg a body, so a redirect aimed there would find content if it were followed.
    host_.route("/image.dmg", {.text = "image bytes"});

    const std::string message = fail_message(host_.url(VENDOR, "/codex.dmg"), options());
    // Stores the real text in the test report, which matters for the prefix-only cases whose tail
    // varies.
    RecordProperty("message", message);

    if (c.prefix_only) {
        EXPECT_TRUE(message.starts_with(c.expected)) << message;
        // A bare prefix would mean the underlying cause was dropped from the message.
        EXPECT_GT(message.size(), c.expected.size()) << "the underlying error is named";
    } else {
        EXPECT_EQ(message, c.expected);
    }
    // Every failure leaves the cache empty, including cases that wrote blocks before failing.
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    // Refusals that come from the headers or redirects must happen before the first block, so
    // nothing is reported.
    if (!c.body_read) {
        EXPECT_THAT(reports_, ::testing::IsEmpty());
    }
}

// The empty-body, length, status and redirect rows fail before or without a full block. The cut
// after 1.5 MiB and the stall after 0.5 MiB fail mid-body, so their reports are not checked. The
// loop row points /codex.dmg back at itself.
INSTANTIATE_TEST_SUITE_P(
    Responses, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"EmptyBody", {.text = ""}, "下载到的安装包为空"},
        FailureCase{"EmptyChunkedBody", {.text = "", .send_length = false}, "下载到的安装包为空"},
        FailureCase{"LengthWithTrailingText",
                    {.text = "abc", .content_length = "12abc"},
                    "安装包响应包含无效的文件尺寸",
                    false,
                    false},
        FailureCase{"LengthNotANumber",
                    {.text = "abc", .content_length = "abc"},
                    "安装包响应包含无效的文件尺寸",
                    false,
                    false},
        FailureCase{"LengthNegative",
                    {.text = "abc", .content_length = "-5"},
                    "安装包响应包含无效的文件尺寸",
                    false,
                    false},
        FailureCase{"LengthFraction",
                    {.text = "abc", .content_length = "3.0"},
                    "安装包响应包含无效的文件尺寸",
                    false,
                    false},
        // libcurl refuses an empty length before the headers are handed over: a malformed response too.
        FailureCase{"LengthEmpty",
                    {.text = "abc", .content_length = ""},
                    "安装包响应包含无效的文件尺寸",
                    false,
                    false},
        FailureCase{"LengthOneAboveTheCap",
                    {.generated_size = 2 * MiB, .content_length = std::to_string(MAX_DOWNLOAD_BYTES + 1)},
                    "安装包超过客户端允许的最大尺寸",
                    false,
                    false},
        FailureCase{"NotFound",
                    {.kind = DownloadRoute::Kind::status, .status = 404},
                    "下载安装包失败：HTTP Error 404: Not Found",
                    false,
                    false},
        FailureCase{"ServerError",
                    {.kind = DownloadRoute::Kind::status, .status = 503},
                    "下载安装包失败：HTTP Error 503: Service Unavailable",
                    false,
                    false},
        FailureCase{"RedirectToUntrustedHost",
                    {.kind = DownloadRoute::Kind::redirect, .location = "{untrusted}"},
                    "安装包必须来自客户端内置白名单中的 HTTPS 域名",
                    false,
                    false},
        FailureCase{"RedirectToPlainHttp",
                    {.kind = DownloadRoute::Kind::redirect, .location = "{plain}"},
                    "安装包必须来自客户端内置白名单中的 HTTPS 域名",
                    false,
                    false},
        FailureCase{"RedirectLoop",
                    {.kind = DownloadRoute::Kind::redirect, .location = "{loop}"},
                    "下载安装包失败：",
                    true,
                    false},
        FailureCase{"ConnectionCut",
                    {.kind = DownloadRoute::Kind::cut, .generated_size = 4 * MiB, .cut_after = 3 * MiB / 2},
                    "下载安装包失败：",
                    true},
        FailureCase{"Stall",
                    {.kind = DownloadRoute::Kind::stall, .generated_size = 4 * MiB, .cut_after = MiB / 2},
                    "下载安装包失败：",
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// What the header block says is judged as soon as it is complete: a body that then never comes does not
// turn the refusal into a time-out.
TEST_F(DownloadTest, HeadersAreJudgedBeforeAStalledBody) {
    struct Case {
        const char* name;
        DownloadRoute route;
        std::string expected;
    };
    // Both routes stall after the headers: one declares a length one byte over the cap, the other
    // sends 404.
    const std::vector<Case> cases = {
        {"DeclaredLengthAboveTheCap",
         {.kind = DownloadRoute::Kind::stall, .generated_size = MAX_DOWNLOAD_BYTES + 1},
         "安装包超过客户端允许的最大尺寸"},
        {"ErrorStatus",
         {.kind = DownloadRoute::Kind::stall, .generated_size = 10, .status = 404},
         "下载安装包失败：HTTP Error 404: Not Found"},
    };
    InstallerOptions patient = options();
    // Long enough that a refusal that waited for the body would read as a time-out instead.
    patient.download_step_timeout = std::chrono::seconds(120);
    for (const auto& c : cases) {
        // Each case gets its own path named after it, so the two routes do not collide.
        host_.route(std::string("/") + c.name, c.route);
        EXPECT_EQ(fail_message(host_.url(VENDOR, std::string("/") + c.name), patient), c.expected) << c.name;
    }
    // A chain of redirects that ends on an untrusted host: refused at the hop, before any request there.
    host_.route("/hop",
                {.kind = DownloadRoute::Kind::redirect, .location = host_.url(UNTRUSTED, "/stalled")});
    host_.route("/stalled", {.kind = DownloadRoute::Kind::stall, .generated_size = 10});
    EXPECT_EQ(fail_message(host_.url(VENDOR, "/hop"), patient),
              "安装包必须来自客户端内置白名单中的 HTTPS 域名");
    // The untrusted hop was refused before any connection, so the stalled route never saw a
    // request.
    EXPECT_EQ(host_.requests("/stalled").count, 0);
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
}

// Every hop is judged before the client connects to it, even when the chain would end on a trusted host.
TEST_F(DownloadTest, RedirectHopToAnUntrustedHostIsNeverRequested) {
    host_.route("/codex.dmg",
                {.kind = DownloadRoute::Kind::redirect, .location = host_.url(UNTRUSTED, "/via")});
    host_.route("/via",
                {.kind = DownloadRoute::Kind::redirect, .location = host_.url(OPERATOR, "/image.dmg")});
    host_.route("/image.dmg", {.text = "image bytes"});
    // A scheme-relative location keeps https but switches to UNTRUSTED, so it must be judged like
    // an absolute one.
    host_.route("/relative",
                {.kind = DownloadRoute::Kind::redirect,
                 .location = "//" + UNTRUSTED + ":" + std::to_string(host_.https_port()) + "/via"});

    // Both chains must stop at their first hop to UNTRUSTED, even though /via would lead on to the
    // trusted OPERATOR.
    for (const char* start : {"/codex.dmg", "/relative"}) {
        EXPECT_EQ(fail_message(host_.url(VENDOR, start), options()),
                  "安装包必须来自客户端内置白名单中的 HTTPS 域名")
            << start;
    }
    // The counts span both runs: neither the untrusted hop nor the trusted end was ever requested.
    EXPECT_EQ(host_.requests("/via").count, 0);
    EXPECT_EQ(host_.requests("/image.dmg").count, 0);
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
}

// The public entry judges the first address too (the detail function leaves that to its caller) and
// makes the cache folder it is given.
TEST_F(DownloadTest, PublicEntryRefusesAnUntrustedStartAndCreatesTheCacheFolder) {
    host_.route("/codex.dmg", {.text = "image bytes"});
    const fs::path fresh = home_.path() / "fresh cache";
    // An untrusted HTTPS host and the vendor over plain HTTP are both refused before any request
    // is made.
    for (const std::string& url :
         {host_.url(UNTRUSTED, "/codex.dmg"), host_.plain_url(VENDOR, "/codex.dmg")}) {
        try {
            desktop_client::download_installer_image(url, fresh, {}, options());
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "accepted " << url;
        } catch (const InstallerError& error) {
            EXPECT_STREQ(error.what(), "安装包必须来自客户端内置白名单中的 HTTPS 域名") << url;
        }
    }
    EXPECT_EQ(host_.requests("/codex.dmg").count, 0);

    // fresh did not exist before this call; the public entry creates it and stores the image
    // there.
    const auto image =
        desktop_client::download_installer_image(host_.url(VENDOR, "/codex.dmg"), fresh, {}, options());
    EXPECT_EQ(image.path.parent_path(), fresh);
    EXPECT_EQ(image.sha256, sha256_hex("image bytes"));
}

TEST_F(DownloadTest, HttpErrorNamesTheReasonOfEveryStatus) {
    for (const auto& [status, reason] :
         std::vector<std::pair<int, std::string>>{{418, "I'm a teapot"},
                                                  {451, "Unavailable For Legal Reasons"},
                                                  {511, "Network Authentication Required"}}) {
        host_.route("/codex.dmg", {.kind = DownloadRoute::Kind::status, .status = status});
        // Each status is followed by its standard HTTP reason phrase after the fixed prefix.
        EXPECT_EQ(fail_message(host_.url(VENDOR, "/codex.dmg"), options()),
                  "下载安装包失败：HTTP Error " + std::to_string(status) + ": " + reason);
    }
}

TEST_F(DownloadTest, RedirectToPlainHttpIsNeverRequested) {
    host_.route("/codex.dmg",
                {.kind = DownloadRoute::Kind::redirect, .location = host_.plain_url(VENDOR, "/x")});

    EXPECT_EQ(fail_message(host_.url(VENDOR, "/codex.dmg"), options()),
              "安装包必须来自客户端内置白名单中的 HTTPS 域名");
    // The plain-HTTP target received no request at all.
    EXPECT_EQ(host_.plain_requests("/x").count, 0);
}

TEST_F(DownloadTest, TransportFailuresBecomeDownloadErrors) {
    host_.route("/codex.dmg", {.text = "image bytes"});

    InstallerOptions refused = options();
    // A libcurl resolve entry maps VENDOR on port 1 to loopback, where the connection is refused,
    // as the "refused" label below records.
    refused.http.resolve = {VENDOR + ":1:127.0.0.1"};
    InstallerOptions other_ca = options();
    // A CA bundle from a separate test authority, so the host's own certificate fails
    // verification.
    other_ca.http.ca_bundle = make_test_certificates(home_.path() / "other-ca", {VENDOR}).ca_cert.string();

    for (const auto& [url, use] : std::vector<std::pair<std::string, InstallerOptions>>{
             {"https://" + VENDOR + ":1/codex.dmg", refused}, {host_.url(VENDOR, "/codex.dmg"), other_ca}}) {
        SCOPED_TRACE(url);
        const std::string message = fail_message(url, use);
        RecordProperty(url == host_.url(VENDOR, "/codex.dmg") ? "untrusted_certificate" : "refused", message);
        EXPECT_THAT(message, ::testing::StartsWith("下载安装包失败："));
        EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    }
    // Neither transport failure got as far as an HTTP request: one never connected, and the other
    // failed certificate verification.
    EXPECT_EQ(host_.requests("/codex.dmg").count, 0);
}

TEST_F(DownloadTest, MissingCacheDirectoryIsAFileSystemError) {
    host_.route("/codex.dmg", {.text = "image bytes"});
    // The detail function does not create the cache folder, and the error surfaces as
    // filesystem_error, not as InstallerError.
    EXPECT_THROW(_download(host_.url(VENDOR, "/codex.dmg"), home_.path() / "missing", recorder(), options()),
                 fs::filesystem_error);
}

TEST_F(DownloadTest, BodyWithoutLengthIsStoppedJustPastTheCap) {
    // Twice the cap on offer; the client must stop at the first block that passes it.
    host_.route("/codex.dmg", {.generated_size = 2 * MAX_DOWNLOAD_BYTES, .send_length = false});
    // A whole GiB passes through the cache: a memory file system, where there is room, keeps the disk
    // out of the test's running time.
    const MemoryCacheDir memory;
    // An empty path means /dev/shm was unusable, so the fixture's on-disk cache is used instead.
    const fs::path cache = memory.path.empty() ? cache_ : memory.path;
    std::vector<std::uint64_t> sizes_at_report;
    const auto watch = [&](const std::string& message, int percent) {
        reports_.emplace_back(message, percent);
        for (const auto& entry : fs::directory_iterator(cache)) {
            sizes_at_report.push_back(fs::file_size(entry.path()));
        }
    };

    std::string message;
    try {
        _download(host_.url(VENDOR, "/codex.dmg"), cache, watch, options());
    } catch (const InstallerError& error) {
        message = error.what();
    }

    EXPECT_EQ(message, "安装包超过客户端允许的最大尺寸");
    // 1024 reports, one per block up to exactly the cap; the block that crosses the cap is refused
    // before it is reported.
    ASSERT_EQ(reports_.size(), MAX_DOWNLOAD_BYTES / MiB);
    // With no declared length, the percent stays at 20 to the end.
    EXPECT_EQ(reports_.back(), (std::pair<std::string, int>{"正在下载 Codex：1024 MB", 20}));
    // The file grew by whole blocks and held exactly the cap at the last report; the overflowing block
    // never reached it.
    ASSERT_FALSE(sizes_at_report.empty());
    EXPECT_EQ(sizes_at_report.back(), MAX_DOWNLOAD_BYTES);
    // The file that held the cap was removed after the refusal.
    EXPECT_TRUE(fs::is_empty(cache));
    // The client stopped reading long before the server finished its 2 GiB.
    EXPECT_LT(host_.bytes_sent("/codex.dmg"), 2 * MAX_DOWNLOAD_BYTES);
}

// A block that cannot be written stops the transfer: the blocks before it were reported, the rest never
// are, the message names the write error, and the partial file goes.
TEST_F(DownloadTest, WriteFailureStopsTheTransfer) {
    const std::uint64_t size = 64 * MiB;
    host_.route("/codex.dmg", {.generated_size = size});

    std::string message;
    {
        // 2 MiB + 100 bytes fits two blocks, so writing the third passes the limit and fails with
        // EFBIG. The inner scope lifts the limit before the checks run.
        const FileSizeLimit limit(2 * MiB + 100);
        message = fail_message(host_.url(VENDOR, "/codex.dmg"), options());
    }

    EXPECT_THAT(message, ::testing::StartsWith("下载安装包失败："));
    EXPECT_GT(message.size(), std::string("下载安装包失败：").size()) << "the write error is named";
    // With a 64 MiB length, 1 MiB gives 65/64 → 1 and 2 MiB gives 130/64 → 2 above the base of 5;
    // the failed third block is never reported.
    EXPECT_THAT(reports_, ::testing::ElementsAre(std::pair<std::string, int>{"正在下载 Codex：1 MB", 5 + 1},
                                                 std::pair<std::string, int>{"正在下载 Codex：2 MB", 5 + 2}));
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    // The transfer was stopped rather than drained to the end.
    EXPECT_LT(host_.bytes_sent("/codex.dmg"), size / 2);
}

// Whatever the progress callback throws (a cancelled task, say) stops the transfer and comes out as it is.
TEST_F(DownloadTest, ProgressCallbackThatThrowsStopsTheTransfer) {
    // A local type that nothing else throws, so EXPECT_THROW proves the callback's own exception
    // came out unchanged.
    struct Cancelled {};
    const std::uint64_t size = 64 * MiB;
    host_.route("/codex.dmg", {.generated_size = size});
    const auto cancel_at_second = [this](const std::string& message, int percent) {
        reports_.emplace_back(message, percent);
        // Throws during the second report, after two blocks are already in the file.
        if (reports_.size() == 2) {
            throw Cancelled{};
        }
    };

    EXPECT_THROW(_download(host_.url(VENDOR, "/codex.dmg"), cache_, cancel_at_second, options()), Cancelled);

    // No report follows the throw.
    EXPECT_EQ(reports_.size(), 2u);
    // The partial file is removed even though the exception is not an InstallerError.
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
    EXPECT_LT(host_.bytes_sent("/codex.dmg"), size / 2);
}

}  // namespace
}  // namespace falvorn::test
