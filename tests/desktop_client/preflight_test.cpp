/*
 * Tests the desktop preflight report. desktop_preflight builds a JSON report from system facts,
 * the packaging target and the codex readiness findings. format_preflight turns that report into
 * text lines, and the preflight command line entry prints the report and returns a status. The
 * fixture gives each test a private home and a PATH whose first folder is an empty bin inside that
 * home, so whether codex is found depends only on install_codex. Some tests run the built entry as
 * a child process with that home and path. Others call the functions in process and swap the
 * system facts through ScopedSystemInfo.
 */
#include "desktop_client/preflight.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/codex_launcher.h"
#include "desktop_client/agents.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::Json;
using namespace std::chrono_literals;

// The report shows only the first 12 characters of this token as token_prefix, so the tests
// compare against substr(0, 12) and check that the full value never appears in output.
const std::string FAKE_TOKEN = "sk-fake-preflight-token-9999";

// Builds the activation answer that configure_codex consumes. api_keys carries the token and the
// base URL, and models names the codex model; the later report echoes the base URL and the model
// but shows only a prefix of the token.
Json activation_payload() {
    return Json{
        {"api_keys",
         {{"TAVRIN_API_KEY", FAKE_TOKEN}, {"TAVRIN_CODEX_BASE_URL", "https://gateway.example.test/codex"}}},
        {"models", {{"codex", "gpt-fake-codex"}}}};
}

// Collects the object's keys in the order the Json type yields them, so the report's member order
// can be compared and not only its members.
std::vector<std::string> keys_of(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Splits on each line feed and always keeps the piece after the last one: "a\nb" gives {"a","b"},
// "a\n" gives {"a",""} and an empty string gives {""}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Builds one check entry with its members in the order name, status, detail, so whole-object
// comparisons against report entries match.
Json check(const std::string& name, const std::string& status, const std::string& detail) {
    return Json{{"name", name}, {"status", status}, {"detail", detail}};
}

/// A private home and a search path with an empty bin folder of its own (plus the system folders).
class PreflightTest : public ::testing::Test {
protected:
    // path_ keeps the PATH override for in-process calls for the test's lifetime, and
    // run_preflight passes the same value explicitly to child runs.
    void SetUp() override {
        bin_ = home_.path() / "bin";
        fs::create_directories(bin_);
        // The private bin comes first, so a codex put there by install_codex is found before any
        // codex in /usr/bin or /bin.
        search_path_ = bin_.string() + ":/usr/bin:/bin";
        path_ = std::make_unique<ScopedEnv>("PATH", search_path_);
    }

    // Writes a script that only exits 0 and gives the owner read, write and execute, so a PATH
    // lookup accepts it as the codex command. The returned path is what the command check reports
    // as its detail.
    fs::path install_codex() {
        fs::path codex = home_.write_file("bin/codex", "#!/bin/sh\nexit 0\n");
        fs::permissions(codex, fs::perms::owner_all);
        return codex;
    }

    // Runs the built preflight binary as a child with the private HOME and PATH layered over the
    // current environment, and waits at most 60 seconds. Extra args are appended after the program
    // name.
    platform::CapturedRun run_preflight(const std::vector<std::string>& args = {}) {
        platform::Environment env = platform::current_environment();
        env["HOME"] = home_.str();
        env["PATH"] = search_path_;
        std::vector<std::string> argv = {FALVORN_PREFLIGHT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return platform::run_captured(argv, 60s, env);
    }

    std::string path_in_home(const std::string& relative) const { return (home_.path() / relative).string(); }

    // path_ is declared last, so it is destroyed first and restores PATH before the temporary home
    // goes away.
    TempHome home_;
    fs::path bin_;
    std::string search_path_;
    std::unique_ptr<ScopedEnv> path_;
};

// The entry ignores unknown arguments and exits 0 even when codex is not ready. It must write
// nothing to stderr and create no .falvorn folder in a bare home.
TEST_F(PreflightTest, CommandLineEntryPrintsTheWholeReportOnABareMachine) {
    const platform::SystemFacts facts = platform::system_facts();
    // The real entry runs on the build machine's own system.
    const std::string target = desktop_client::packaging_target_for(facts.system, facts.machine);
    // On an unsupported build machine ok would be false and the entry would exit 2, so the test
    // stops here instead of failing further down for that reason.
    ASSERT_NE(target, "unsupported");
    const platform::CapturedRun run = run_preflight({"--ignored", "extra"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");

    // On a bare home every codex-related check warns, and each warning's name is repeated in
    // warnings in check order. missing lists config, then env, then binary, while the checks put
    // the command before the files.
    const Json expected = {
        {"ok", true},
        {"ready", false},
        {"system", facts.system},
        {"release", facts.release},
        {"machine", facts.machine},
        {"runtime_version", facts.runtime_version},
        {"packaging_target", target},
        {"checks", Json::array({
                       check("操作系统", "pass", facts.system + " " + facts.release + " " + facts.machine),
                       check("发行目标", "pass", target),
                       check("Codex 命令", "warn", "未在 PATH 中找到 codex"),
                       check("Codex 配置", "warn", path_in_home(".codex/config.toml")),
                       check("Gateway env", "warn", path_in_home(".falvorn/codex.env")),
                       check("配置状态", "warn", path_in_home(".falvorn/codex-config-state.json")),
                   })},
        {"warnings", Json::array({"Codex 命令", "Codex 配置", "Gateway env", "配置状态"})},
        {"codex",
         {{"ready", false},
          {"configured", false},
          {"missing", Json::array({"codex_config", "codex_env", "codex_binary"})},
          {"token_prefix", ""},
          {"base_url", ""},
          {"model", ""}}},
    };
    // Byte for byte: key order, two-space indentation, Chinese unescaped, final line feed.
    EXPECT_EQ(run.stdout_text, platform::to_file_text(expected));
    // Pins the layout independently of to_file_text: checks sits at the top level indented two
    // spaces, its entries four, their members six, and the Chinese name is written raw.
    EXPECT_NE(run.stdout_text.find("\n  \"checks\": [\n    {\n      \"name\": \"操作系统\","),
              std::string::npos);
    // Reading readiness must leave the home untouched.
    EXPECT_FALSE(fs::exists(home_.path() / ".falvorn"));
}

// After configure_codex and install_codex every check passes, ready is true, and the token appears
// only as its 12-character prefix.
TEST_F(PreflightTest, AfterConfiguringCodexEveryCheckPasses) {
    (void)desktop_client::configure_codex(client::ActivationRecord(activation_payload()));
    const fs::path codex = install_codex();
    const platform::CapturedRun run = run_preflight();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.stdout_text.find(FAKE_TOKEN) == std::string::npos);
    const Json report = platform::parse_json(run.stdout_text);
    EXPECT_EQ(keys_of(report),
              (std::vector<std::string>{"ok", "ready", "system", "release", "machine", "runtime_version",
                                        "packaging_target", "checks", "warnings", "codex"}));
    EXPECT_EQ(report.at("ready"), true);
    EXPECT_EQ(report.at("warnings"), Json::array());
    for (const Json& item : report.at("checks")) {
        EXPECT_EQ(item.at("status"), "pass") << item.at("name");
    }
    // checks[2] is the codex command check; its detail is the resolved path of the script in the
    // private bin.
    EXPECT_EQ(report.at("checks")[2].at("detail"), codex.string());
    EXPECT_EQ(report.at("codex"), (Json{{"ready", true},
                                        {"configured", true},
                                        {"missing", Json::array()},
                                        {"token_prefix", FAKE_TOKEN.substr(0, 12)},
                                        {"base_url", "https://gateway.example.test/codex"},
                                        {"model", "gpt-fake-codex"}}));

    const std::vector<std::string> lines = lines_of(desktop_client::format_preflight(report));
    // Booleans print as True or False after a full-width colon.
    EXPECT_EQ(lines.at(1), "Codex ready：True");
    EXPECT_EQ(lines.back(), "Token 前缀：" + FAKE_TOKEN.substr(0, 12));
    EXPECT_EQ(lines.size(), 9u);  // system, ready, six checks, token prefix: no "缺失：" line
}

TEST_F(PreflightTest, EnvFileTheReadinessCheckRefusesEndsTheEntryWithStatusOne) {
    (void)home_.write_file(".falvorn/codex.env", "# comment\nexport TAVRIN_API_KEY=\"unterminated\n");
    const platform::CapturedRun run = run_preflight();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_NE(run.stderr_text.find("invalid env line 2: No closing quotation"), std::string::npos);
    EXPECT_THROW(desktop_client::desktop_preflight(), client::CodexLaunchError);
}

// With ScopedSystemInfo reporting darwin arm64, the head line and the system check read Darwin
// 23.4.0 arm64 whatever the build machine is.
TEST_F(PreflightTest, ReportOnAMacWithNothingInstalled) {
    ScopedSystemInfo mac(ScopedSystemInfo::darwin_arm64());
    const Json report = desktop_client::desktop_preflight(home_.str());
    const std::string target = desktop_client::packaging_target_for("Darwin", "arm64");
    EXPECT_EQ(report.at("packaging_target"), target);
    // When missing is non-empty the text ends with one line joining its entries with a comma and a
    // space, and there is no trailing line feed.
    EXPECT_EQ(desktop_client::format_preflight(report),
              "系统：Darwin 23.4.0 arm64\n"
              "Codex ready：False\n"
              "[PASS] 操作系统: Darwin 23.4.0 arm64\n"
              "[PASS] 发行目标: " +
                  target +
                  "\n"
                  "[WARN] Codex 命令: 未在 PATH 中找到 codex\n"
                  "[WARN] Codex 配置: " +
                  path_in_home(".codex/config.toml") +
                  "\n"
                  "[WARN] Gateway env: " +
                  path_in_home(".falvorn/codex.env") +
                  "\n"
                  "[WARN] 配置状态: " +
                  path_in_home(".falvorn/codex-config-state.json") +
                  "\n"
                  "缺失：codex_config, codex_env, codex_binary");
    EXPECT_EQ(report.at("warnings"), Json::array({"Codex 命令", "Codex 配置", "Gateway env", "配置状态"}));
}

// Each case rebuilds .codex and .falvorn, and statuses are listed in check order: system, target,
// command, codex config, env, state. No codex is installed, so ready stays false in every case.
// The state check follows the config and env findings rather than the state file: it passes
// without the file in the second case and warns with it in the third.
TEST_F(PreflightTest, CodexChecksFollowTheReadinessFindings) {
    struct Case {
        std::string label;
        bool config, state;
        std::string env;  // "" = no env file
        std::vector<std::string> statuses;
        std::string missing_line;
    };
    // Holds both variables. Leaving out the token line, as the first case does, makes missing name
    // env:TAVRIN_API_KEY instead of codex_env while the env check itself still passes.
    const std::string full_env = "export TAVRIN_API_KEY=\"" + FAKE_TOKEN +
                                 "\"\nexport TAVRIN_CODEX_BASE_URL=\"https://g.example.test\"\n";
    const std::vector<Case> cases = {
        {"env without the token",
         false,
         false,
         "export TAVRIN_CODEX_BASE_URL=\"https://g.example.test\"\n",
         {"pass", "pass", "warn", "warn", "pass", "warn"},
         "缺失：codex_config, env:TAVRIN_API_KEY, codex_binary"},
        {"configuration and env without a state file",
         true,
         false,
         full_env,
         {"pass", "pass", "warn", "pass", "pass", "pass"},
         "缺失：codex_binary"},
        {"state file alone",
         false,
         true,
         "",
         {"pass", "pass", "warn", "warn", "warn", "warn"},
         "缺失：codex_config, codex_env, codex_binary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears both folders before each case so files from an earlier case cannot change the
        // findings.
        fs::remove_all(home_.path() / ".codex");
        fs::remove_all(home_.path() / ".falvorn");
        if (c.config) {
            (void)home_.write_file(".codex/config.toml", "# FALVORN_MANAGED=1\n");
        }
        if (c.state) {
            (void)home_.write_file(".falvorn/codex-config-state.json", "{}\n");
        }
        if (!c.env.empty()) {
            (void)home_.write_file(".falvorn/codex.env", c.env);
        }
        const Json report = desktop_client::desktop_preflight(home_.str(), "codex");
        std::vector<std::string> statuses;
        for (const Json& item : report.at("checks")) {
            statuses.push_back(item.at("status"));
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(report.at("ready"), false);
        // The state check's detail is the state file path whether or not that file exists.
        EXPECT_EQ(report.at("checks")[5].at("detail"), path_in_home(".falvorn/codex-config-state.json"));
        const std::vector<std::string> lines = lines_of(desktop_client::format_preflight(report));
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.missing_line), lines.end());
    }
}

// The second argument changes the command that is looked up, but the warning text still names
// codex.
TEST_F(PreflightTest, MissingCommandIsReportedAsCodexWhateverItsName) {
    const Json report = desktop_client::desktop_preflight(home_.str(), "my-codex");
    EXPECT_EQ(report.at("checks")[2], check("Codex 命令", "warn", "未在 PATH 中找到 codex"));
}

// An unsupported system sets ok to false and fails the first two checks; those two join warnings
// ahead of the four codex ones.
TEST_F(PreflightTest, UnsupportedSystemFailsTheSystemChecksAndTheEntryExitsTwo) {
    platform::SystemFacts facts = ScopedSystemInfo::darwin_arm64();
    facts.system = "SunOS";
    facts.release = "5.11";
    facts.machine = "i86pc";
    ScopedSystemInfo sunos(facts);
    const Json report = desktop_client::desktop_preflight(home_.str());
    EXPECT_EQ(report.at("ok"), false);
    EXPECT_EQ(report.at("packaging_target"), "unsupported");
    EXPECT_EQ(report.at("checks")[0], check("操作系统", "fail", "SunOS 5.11 i86pc"));
    EXPECT_EQ(report.at("checks")[1], check("发行目标", "fail", "unsupported"));
    EXPECT_EQ(report.at("warnings"),
              Json::array({"操作系统", "发行目标", "Codex 命令", "Codex 配置", "Gateway env", "配置状态"}));

    // The entry prints the complete report and only its status tells.
    char name[] = "preflight";
    char* argv[] = {name, nullptr};
    ::testing::internal::CaptureStdout();
    // main is called in process so the swapped system facts apply, and stdout is captured to parse
    // what it prints. Status 2 marks an unsupported system, apart from 1 for a refused env file
    // and 0 for success.
    const int status = desktop_client::main(1, argv);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    const Json printed_report = platform::parse_json(printed);
    EXPECT_EQ(printed_report.at("ok"), false);
    EXPECT_EQ(printed_report.at("checks").size(), 6u);
}

// format_preflight reads only the members that are present. Without checks or a codex map it gives
// just the two head lines; a codex map with an empty missing list adds only the token prefix line.
TEST(PreflightFormat, ReadsOnlyWhatItFinds) {
    struct Case {
        std::string label;
        Json result;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no checks and no codex map",
         {{"system", "Linux"}, {"release", "6.1.0"}, {"machine", "x86_64"}, {"ready", true}},
         "系统：Linux 6.1.0 x86_64\nCodex ready：True"},
        {"codex map with a token prefix only",
         {{"system", "Linux"},
          {"release", "6.1.0"},
          {"machine", "x86_64"},
          {"ready", false},
          {"checks", Json::array({check("Gateway env", "warn", "/h/.falvorn/codex.env")})},
          {"codex", {{"missing", Json::array()}, {"token_prefix", "sk-abcdefghi"}}}},
         "系统：Linux 6.1.0 x86_64\nCodex ready：False\n[WARN] Gateway env: /h/.falvorn/codex.env\n"
         "Token 前缀：sk-abcdefghi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(desktop_client::format_preflight(c.result), c.expected);
    }
}

// The target depends on the system name alone, matched case-sensitively, so lowercase darwin is
// unsupported. Darwin and Windows give the same one-line target for arm64 and x86_64.
TEST(PreflightPackaging, TargetDependsOnTheSystemAlone) {
    EXPECT_EQ(desktop_client::packaging_target_for("Linux", "aarch64"),
              "Linux AppImage or tarball, secondary support");
    EXPECT_EQ(desktop_client::packaging_target_for("FreeBSD", "amd64"), "unsupported");
    EXPECT_EQ(desktop_client::packaging_target_for("darwin", "arm64"), "unsupported");
    for (const std::string system : {"Darwin", "Windows"}) {
        SCOPED_TRACE(system);
        const std::string target = desktop_client::packaging_target_for(system, "arm64");
        EXPECT_EQ(target, desktop_client::packaging_target_for(system, "x86_64"));
        EXPECT_NE(target, "unsupported");
        EXPECT_EQ(target.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace falvorn::test
