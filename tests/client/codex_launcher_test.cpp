/*
 * Tests the Codex launcher in two layers: the library calls inspect_codex, locate_codex and
 * launch_codex, and the codex_launcher program run as a child process. Each test gets a fresh
 * TempHome, and configure writes the config and env file through write_codex_config. The codex
 * program in FAKES, reached through the search path each call passes in, is expected to write its
 * environment, working directory and arguments to the file named by FAKE_CODEX_REPORT. It also
 * ends with the status in FAKE_CODEX_EXIT or the signal in FAKE_CODEX_SIGNAL. read_report parses
 * that file, and every tool run checks that TOKEN appears on neither output stream.
 */
#include "client/codex_launcher.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/codex_config_writer.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using client::CodexLaunchError;
using client::EnvMap;
using platform::Json;

// An obviously fake token: a failing assertion can never print a real one.
constexpr const char* TOKEN = "fk-launch-0123456789-FAKE";
#ifdef _WIN32
// The stand-in is a Windows program there, found by the name the launcher looks up plus ".exe".
const std::string FAKES = fs::absolute(fs::path(FALVORN_FAKES_DIR).make_preferred()).string();
// Absolute and with backslash separators, so the string compares equal to the path the launcher
// reports as found.
const std::string FAKE_CODEX = FAKES + "\\codex.exe";
#else
const std::string FAKES = FALVORN_FAKES_DIR;
// Elsewhere the directory is used as given and the program has the plain name codex.
const std::string FAKE_CODEX = FAKES + "/codex";
#endif

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One line "codex_launcher: error: <what>" and nothing more.
bool is_one_error_line(const std::string& text) {
    // Example: "codex_launcher: error: x\n" passes, because it is longer than the prefix plus one
    // and its only line feed is the last character. "codex_launcher: error: \n" fails the length
    // test, and a message with an earlier line feed fails the find test.
    const std::string prefix = "codex_launcher: error: ";
    return text.starts_with(prefix) && text.size() > prefix.size() + 1 && text.find('\n') == text.size() - 1;
}

// Writes the configuration and env file the way the configuration writer does.
void configure(const fs::path& home) {
    // The token, base URL and model given here are what the readiness and launch tests expect
    // back; the last two fields stay empty.
    client::write_codex_config(
        client::CodexActivationConfig{TOKEN, "https://gw.example/codex", "gw-codex", "", ""}, home.string());
}

// The report file of the fake codex: key -> value, and the arguments in order.
struct FakeReport {
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
};

FakeReport read_report(const fs::path& path) {
    // Splits on line feeds, and a final line without one is still read. "arg=" lines keep their
    // order and may repeat, other lines split at their first '=' so values may contain '=', a
    // later duplicate key overwrites, and lines without '=' are dropped.
    FakeReport report;
    std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // When no line feed remains, start jumps to the end so the loop stops after this line.
        start = end == std::string::npos ? text.size() : end + 1;
        const std::size_t equals = line.find('=');
        // Tested before the general split so an argument line is never stored under the key "arg".
        if (line.rfind("arg=", 0) == 0) {
            report.args.push_back(line.substr(4));
        } else if (equals != std::string::npos) {
            report.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return report;
}

// Changes the process-wide working directory for one scope and restores the previous one when the
// scope ends. Copying is deleted so the restore happens exactly once.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedCurrentDirectory() { fs::current_path(previous_); }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    fs::path previous_;
};

// Fixture with a fresh home per test. empty_bin gives an existing, empty directory to use as the
// search path, so name lookups there find nothing. Creating it again is harmless because
// create_directories does not fail on an existing directory.
class CodexLauncher : public ::testing::Test {
protected:
    TempHome home;
    std::string empty_bin() const {
        fs::create_directories(home.path() / "empty-bin");
        return (home.path() / "empty-bin").string();
    }
    fs::path report() const { return home.path() / "codex-report.txt"; }
};

// ---------------------------------------------------------------------------------------------
// Readiness

TEST_F(CodexLauncher, NothingInstalledListsTheMissingItemsInOrder) {
    // With nothing written and an empty search path, missing lists all three items in the fixed
    // order config, env, binary, and every read-from-file field is empty.
    const auto status = client::inspect_codex(home.str(), "codex", empty_bin());
    EXPECT_EQ(status.home, home.path());
    EXPECT_EQ(status.config_path, home.path() / ".codex" / "config.toml");
    EXPECT_EQ(status.env_path, home.path() / ".falvorn" / "codex.env");
    EXPECT_EQ(status.state_path, home.path() / ".falvorn" / "codex-config-state.json");
    EXPECT_THAT(status.missing, ::testing::ElementsAre("codex_config", "codex_env", "codex_binary"));
    EXPECT_FALSE(status.configured);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.codex_command_path, "");
    EXPECT_EQ(status.token_prefix, "");
    EXPECT_EQ(status.base_url, "");
    EXPECT_EQ(status.model, "");
}

TEST_F(CodexLauncher, EnvItemsAreListedOnlyWhenTheEnvFileExists) {
    home.write_file(".codex/config.toml", "# FALVORN_MANAGED=1\n");
    // Both files exist, but the key is empty and the base URL absent. Both show up as env: items
    // while the model is still read, so configured is true but ready is false.
    home.write_file(".falvorn/codex.env", "export TAVRIN_API_KEY=\"\"\nexport OPENAI_MODEL=\"m\"\n");
    auto status = client::inspect_codex(home.str(), "codex", FAKES);
    EXPECT_THAT(status.missing, ::testing::ElementsAre("env:TAVRIN_API_KEY", "env:TAVRIN_CODEX_BASE_URL"));
    EXPECT_TRUE(status.configured);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.model, "m");

    // Without the env file the individual env items are no longer listed, only codex_env, and
    // configured turns false.
    fs::remove(home.path() / ".falvorn" / "codex.env");
    status = client::inspect_codex(home.str(), "codex", FAKES);
    EXPECT_THAT(status.missing, ::testing::ElementsAre("codex_env"));
    EXPECT_FALSE(status.configured);
}

TEST_F(CodexLauncher, ReadyAfterTheWriterWithTheCommandOnTheSearchPath) {
    configure(home.path());
    // With no home given, this passes only if the default home resolves to home.path(), where
    // configure wrote the files.
    const auto status = client::inspect_codex(std::nullopt, "codex", FAKES);
    EXPECT_TRUE(status.ready);
    EXPECT_TRUE(status.configured);
    EXPECT_TRUE(status.missing.empty());
    EXPECT_EQ(status.codex_command, "codex");
    EXPECT_EQ(status.codex_command_path, FAKE_CODEX);
    // The prefix is the token's first 12 characters; the dry-run preview adds "..." to the same
    // prefix.
    EXPECT_EQ(status.token_prefix, "fk-launch-01");
    EXPECT_EQ(status.base_url, "https://gw.example/codex");
    EXPECT_EQ(status.model, "gw-codex");

    const Json map = status.to_dict();
    std::vector<std::string> keys;
    for (const auto& item : map.items()) {
        keys.push_back(item.key());
    }
    // ElementsAre checks the order of the keys as well as the set.
    EXPECT_THAT(keys, ::testing::ElementsAre("home", "config_path", "env_path", "state_path", "codex_command",
                                             "codex_command_path", "configured", "ready", "missing",
                                             "token_prefix", "base_url", "model"));
    EXPECT_EQ(map["home"], home.str());
    // An empty missing list must serialise as an empty array, not null.
    EXPECT_EQ(map["missing"], Json::array());
}

TEST_F(CodexLauncher, MalformedEnvFileEndsTheInspection) {
    home.write_file(".falvorn/codex.env", "# FALVORN_MANAGED=1\n# header\nexport TAVRIN_API_KEY\n");
    try {
        client::inspect_codex(home.str(), "codex", FAKES);
        ADD_FAILURE() << "no error";
    } catch (const CodexLaunchError& error) {
        EXPECT_EQ(std::string(error.what()), "invalid env line 3: expected KEY=value");
    }
}

TEST_F(CodexLauncher, CommandPathsAreCheckedAsPathsAndNamesAreLookedUp) {
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    // The setup has a working copy, a link to it, a file without execute permission (mode 0644)
    // and a directory, so each lookup outcome can be tried.
    fs::copy_file(FAKE_CODEX, bin / "codex-real");
    fs::create_symlink(bin / "codex-real", bin / "codex");
    home.write_file("bin/not-executable", "#!/bin/sh\n");
    fs::permissions(bin / "not-executable", fs::perms(0644), fs::perm_options::replace);
    fs::create_directories(bin / "a-directory");

    {
        ScopedCurrentDirectory cwd(home.path());
        // Relative paths resolve against the working directory, and a path to a link is reported
        // as its target.
        EXPECT_EQ(client::locate_codex("./bin/codex"), (bin / "codex-real").string());
        EXPECT_EQ(client::locate_codex("bin/codex"), (bin / "codex-real").string());
    }
    // This resolves only if ~ expands to home.path().
    EXPECT_EQ(client::locate_codex("~/bin/codex"), (bin / "codex-real").string());
    // A non-executable file, a directory and an absent path all give an empty string instead of
    // throwing.
    EXPECT_EQ(client::locate_codex((bin / "not-executable").string()), "");
    EXPECT_EQ(client::locate_codex((bin / "a-directory").string()), "");
    EXPECT_EQ(client::locate_codex((bin / "absent").string()), "");
    // A name found on the search path is reported as found, links not followed.
    EXPECT_EQ(client::locate_codex("codex", bin.string()), (bin / "codex").string());
    EXPECT_EQ(client::locate_codex("codex", empty_bin()), "");

    configure(home.path());
    // Even with the configuration written, a command that is not executable leaves codex_binary as
    // the only missing item.
    const auto status = client::inspect_codex(home.str(), (bin / "not-executable").string(), FAKES);
    EXPECT_THAT(status.missing, ::testing::ElementsAre("codex_binary"));
}

// ---------------------------------------------------------------------------------------------
// Launching

TEST_F(CodexLauncher, NotReadyRaisesWithTheMissingItems) {
    try {
        // The two flags are dry run and wait, in that order, as the other launch tests use them.
        // The error lists the missing items in the same order that status.missing does.
        client::launch_codex(home.str(), "codex", {}, std::nullopt, true, false, empty_bin());
        ADD_FAILURE() << "no error";
    } catch (const CodexLaunchError& error) {
        EXPECT_EQ(std::string(error.what()), "Codex is not ready: codex_config, codex_env, codex_binary");
    }
}

TEST_F(CodexLauncher, DryRunReportsCommandCwdAndRedactedPreviewAndStartsNothing) {
    configure(home.path());
    // If the program were started, the report file would appear, and the last check rules that
    // out.
    ScopedEnv report_to("FAKE_CODEX_REPORT", report().string());
    const fs::path missing_dir = home.path() / "not" / "yet";
    // A working directory that does not exist yet is accepted in a dry run and echoed back
    // unchanged.
    const auto result = client::launch_codex(home.str(), "codex", {"exec", "--", "x"}, missing_dir.string(),
                                             true, false, FAKES);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.pid.has_value());
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_THAT(result.command, ::testing::ElementsAre(FAKE_CODEX, "exec", "--", "x"));
    EXPECT_EQ(result.cwd, missing_dir.string());
    // Both key entries are cut to the 12-character prefix plus "...", and the OPENAI_ names appear
    // alongside the TAVRIN ones.
    const EnvMap preview{{"OPENAI_API_KEY", "fk-launch-01..."},
                         {"OPENAI_BASE_URL", "https://gw.example/codex"},
                         {"OPENAI_MODEL", "gw-codex"},
                         {"TAVRIN_API_KEY", "fk-launch-01..."},
                         {"TAVRIN_CODEX_BASE_URL", "https://gw.example/codex"}};
    EXPECT_EQ(result.env_preview, preview);
    EXPECT_TRUE(result.status.ready);

    const Json map = result.to_dict();
    std::vector<std::string> keys;
    for (const auto& item : map.items()) {
        keys.push_back(item.key());
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("started", "command", "cwd", "pid", "exit_code", "env_preview",
                                             "status"));
    EXPECT_TRUE(map["pid"].is_null());
    EXPECT_TRUE(map["exit_code"].is_null());
    // The serialised result must not contain the full token anywhere.
    EXPECT_FALSE(contains(platform::to_file_text(map), TOKEN));
    EXPECT_FALSE(fs::exists(report()));
}

TEST_F(CodexLauncher, WaitedLaunchGivesTheExitStatusAndTheGatewayEnvironment) {
    configure(home.path());
    // The env file tries to move Codex into another home.
    const fs::path env_path = home.path() / ".falvorn" / "codex.env";
    // Appends HOME and USERPROFILE overrides to the written env file. The report still shows both
    // as the test home, so the launcher's own home value wins over the file.
    const std::string env_text =
        read_file(env_path) + "export HOME=\"/elsewhere\"\nexport USERPROFILE=\"/x\"\n";
    home.write_file(".falvorn/codex.env", env_text);
    const fs::path work = home.path() / "work";
    fs::create_directories(work);
    ScopedEnv report_to("FAKE_CODEX_REPORT", report().string());
    ScopedEnv exit_with("FAKE_CODEX_EXIT", "7");

    // "~" as home expands to the test home. An argument with a space and a trailing "--" must
    // reach Codex unchanged as separate arguments.
    const auto result =
        client::launch_codex("~", "codex", {"--model", "a b", "--"}, work.string(), false, true, FAKES);
    EXPECT_TRUE(result.started);
    ASSERT_TRUE(result.pid.has_value());
    EXPECT_GT(*result.pid, 0);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.env_preview.count("HOME"), 1u);  // the preview shows the file as it is

    const FakeReport report_seen = read_report(report());
    EXPECT_EQ(report_seen.values.at("HOME"), home.str());
    EXPECT_EQ(report_seen.values.at("USERPROFILE"), home.str());
    EXPECT_EQ(report_seen.values.at("cwd"), work.string());
    EXPECT_EQ(report_seen.values.at("OPENAI_MODEL"), "gw-codex");
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print the token.
    EXPECT_TRUE(report_seen.values.at("TAVRIN_API_KEY") == TOKEN);
    EXPECT_THAT(report_seen.args, ::testing::ElementsAre("--model", "a b", "--"));
}

TEST_F(CodexLauncher, SignalEndsAsNegativeExitCode) {
    configure(home.path());
    ScopedEnv signal("FAKE_CODEX_SIGNAL", "TERM");
    const auto result = client::launch_codex(home.str(), "codex", {}, std::nullopt, false, true, FAKES);
    // A process ended by a signal reports minus the signal number: TERM, 15, gives -15.
    EXPECT_EQ(result.exit_code, -15);
}

TEST_F(CodexLauncher, LaunchWithoutWaitReturnsAtOnceWithThePid) {
    configure(home.path());
    ScopedEnv report_to("FAKE_CODEX_REPORT", report().string());
    // Without waiting, the call returns with a pid but no exit code, and the working directory
    // defaults to the test's current one.
    const auto result = client::launch_codex(home.str(), "codex", {"run"}, std::nullopt, false, false, FAKES);
    EXPECT_TRUE(result.started);
    ASSERT_TRUE(result.pid.has_value());
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_EQ(result.cwd, fs::current_path().string());
    // The child runs on its own, so the test waits for the report to appear. It then collects the
    // child, whose status must be 0.
    ASSERT_TRUE(wait_for_file(report()));
    EXPECT_THAT(read_report(report()).args, ::testing::ElementsAre("run"));
    EXPECT_EQ(platform::wait_for_exit(*result.pid), 0);
}

TEST_F(CodexLauncher, RealLaunchInAMissingDirectoryFails) {
    configure(home.path());
    // A real launch into a missing directory throws ProcessError from the process layer, while a
    // dry run with such a directory succeeds.
    EXPECT_THROW(
        client::launch_codex(home.str(), "codex", {}, (home.path() / "absent").string(), false, true, FAKES),
        platform::ProcessError);
}

// ---------------------------------------------------------------------------------------------
// The command-line tool

struct ToolRun {
    int exit_code;
    std::string out;
    std::string err;
};

class CodexLauncherTool : public CodexLauncher {
protected:
    // Starts from the current environment, replaces PATH so only the given directories are
    // searched and points HOME at the test home. The extras are applied last so they override. The
    // program path becomes the first argument and the run is limited to 30 seconds.
    ToolRun run_tool(std::vector<std::string> arguments, const std::string& path,
                     const std::map<std::string, std::string>& extra = {}) {
        platform::Environment env = platform::current_environment();
        env["PATH"] = path;
        env["HOME"] = home.str();
        for (const auto& [key, value] : extra) {
            env[key] = value;
        }
        arguments.insert(arguments.begin(), CODEX_LAUNCHER_BIN);
        const auto run = platform::run_captured(arguments, std::chrono::seconds(30), env);
        EXPECT_FALSE(contains(run.stdout_text, TOKEN));
        EXPECT_FALSE(contains(run.stderr_text, TOKEN));
        return {run.exit_code, run.stdout_text, run.stderr_text};
    }
#ifdef _WIN32
    std::string fakes_path() const {
        return FAKES;
    }
#else
    // Appends /usr/bin and /bin, so the system directories stay on the search path after FAKES.
    std::string fakes_path() const {
        return FAKES + ":/usr/bin:/bin";
    }
#endif

    // The Codex arguments a dry run reports.
    std::vector<std::string> dry_run_args(const std::vector<std::string>& arguments) {
        // Runs a dry run and takes the command array from its JSON. It checks that the first entry
        // is the resolved program, then returns only the arguments that follow it.
        const ToolRun run = run_tool(arguments, fakes_path());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> args =
            platform::parse_json(run.out).at("command").get<std::vector<std::string>>();
        EXPECT_EQ(args.front(), FAKE_CODEX);
        args.erase(args.begin());
        return args;
    }
};

TEST_F(CodexLauncherTool, StatusPrintsTheMapWithOkLast) {
    // Status with an empty search path prints the to_dict map with two-space indentation and the
    // same key order, followed by "ok": true as the last key.
    const ToolRun run = run_tool({"--status"}, empty_bin());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // Paths go through json_text, so any characters JSON must escape, such as backslashes, match
    // what the tool prints.
    const auto path_of = [&](const fs::path& relative) {
        return json_text((home.path() / relative).string());
    };
    EXPECT_EQ(run.out,
              "{\n"
              "  \"home\": " +
                  json_text(home.str()) +
                  ",\n"
                  "  \"config_path\": " +
                  path_of(fs::path(".codex") / "config.toml") +
                  ",\n"
                  "  \"env_path\": " +
                  path_of(fs::path(".falvorn") / "codex.env") +
                  ",\n"
                  "  \"state_path\": " +
                  path_of(fs::path(".falvorn") / "codex-config-state.json") +
                  ",\n"
                  "  \"codex_command\": \"codex\",\n"
                  "  \"codex_command_path\": \"\",\n"
                  "  \"configured\": false,\n"
                  "  \"ready\": false,\n"
                  "  \"missing\": [\n"
                  "    \"codex_config\",\n"
                  "    \"codex_env\",\n"
                  "    \"codex_binary\"\n"
                  "  ],\n"
                  "  \"token_prefix\": \"\",\n"
                  "  \"base_url\": \"\",\n"
                  "  \"model\": \"\",\n"
                  "  \"ok\": true\n"
                  "}\n");
}

TEST_F(CodexLauncherTool, OwnErrorsPrintTheErrorLineAndExit2) {
    // The launcher's own errors go to standard output as one-line JSON with ok false, and the exit
    // status is 2.
    const ToolRun not_ready = run_tool({}, empty_bin());
    EXPECT_EQ(not_ready.exit_code, 2);
    EXPECT_EQ(not_ready.out,
              "{\"ok\": false, \"error\": \"Codex is not ready: codex_config, codex_env, codex_binary\"}\n");

    // The third line (after a header and a blank) has no '='. --status, --dry-run and a waited
    // launch all report it the same way, and the token on that line must not leak into either
    // stream.
    home.write_file(".falvorn/codex.env",
                    "# FALVORN_MANAGED=1\n\nexport TAVRIN_API_KEY " + std::string(TOKEN) + "\n");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--status"}, {"--dry-run"}, {"--wait", "exec"}}) {
        const ToolRun malformed = run_tool(arguments, fakes_path());
        EXPECT_EQ(malformed.exit_code, 2);
        EXPECT_EQ(malformed.out, "{\"ok\": false, \"error\": \"invalid env line 3: expected KEY=value\"}\n");
    }
}

TEST_F(CodexLauncherTool, DryRunPrintsNullPidAndExitCode) {
    configure(home.path());
    // "~/missing" is expanded against the test home, and the dry run starts nothing, so no report
    // appears.
    const ToolRun run = run_tool({"--dry-run", "--cwd", "~/missing"}, fakes_path(),
                                 {{"FAKE_CODEX_REPORT", report().string()}});
    EXPECT_EQ(run.exit_code, 0);
    const Json output = platform::parse_json(run.out);
    // Re-serialising the parsed output must reproduce the printed text exactly, which pins the
    // tool to that format.
    EXPECT_EQ(run.out, platform::to_file_text(output));
    EXPECT_TRUE(contains(run.out, "  \"pid\": null,\n  \"exit_code\": null,\n"));
    EXPECT_EQ(output["started"], false);
    EXPECT_EQ(output["cwd"], (home.path() / "missing").string());
    EXPECT_EQ(output["env_preview"]["TAVRIN_API_KEY"], "fk-launch-01...");
    EXPECT_EQ(output["status"]["ready"], true);
    EXPECT_EQ(output.items().begin().key(), "started");
    EXPECT_EQ((--output.end()).key(), "ok");
    EXPECT_FALSE(fs::exists(report()));
}

// Tool options are read until the first argument the tool does not take or the first "--". That
// "--" is dropped, but a second one passes on. After "exec", even "--status" and "-h" go to Codex.
// "--cwd" consumes its value, "--home=" carries its value inline, and "-5" starts the Codex
// arguments.
TEST_F(CodexLauncherTool, CodexArgumentsStartAtTheFirstForeignArgumentOrDoubleDash) {
    configure(home.path());
    using Args = std::vector<std::string>;
    EXPECT_EQ(dry_run_args({"--dry-run", "--", "--version"}), Args({"--version"}));
    EXPECT_EQ(dry_run_args({"--dry-run", "exec", "--", "x"}), Args({"exec", "--", "x"}));
    EXPECT_EQ(dry_run_args({"--dry-run", "--", "--", "x"}), Args({"--", "x"}));
    EXPECT_EQ(dry_run_args({"--dry-run", "exec", "--status", "-h"}), Args({"exec", "--status", "-h"}));
    EXPECT_EQ(dry_run_args({"--dry-run", "--cwd", "/tmp", "resume", "--last"}), Args({"resume", "--last"}));
    EXPECT_EQ(dry_run_args({"--dry-run", "--home=" + home.str()}), Args());
    EXPECT_EQ(dry_run_args({"--dry-run", "-5"}), Args({"-5"}));
}

TEST_F(CodexLauncherTool, UsageErrorsExit2AndHelpExits0) {
    configure(home.path());
    // These are an unknown option before or after a known one, an unknown short option, "--home"
    // without its value, "--cwd" followed by an option name, and a value given to a flag. Each
    // exits 2 with nothing on standard output and the usage and error text on standard error.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--bogus"},
                                                      {"--dry-run", "--bogus", "--", "x"},
                                                      {"-x", "exec"},
                                                      {"--home"},
                                                      {"--cwd", "--status"},
                                                      {"--status=yes"}}) {
        const ToolRun run = run_tool(arguments, fakes_path());
        EXPECT_EQ(run.exit_code, 2) << arguments.front();
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(contains(run.err, "usage: codex_launcher")) << run.err;
        EXPECT_TRUE(contains(run.err, "codex_launcher: error: ")) << run.err;
    }
    for (const char* flag : {"-h", "--help"}) {
        // Help still wins after --dry-run, exits 0 and prints to standard output.
        const ToolRun help = run_tool({"--dry-run", flag}, fakes_path());
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_EQ(help.err, "");
        for (const char* text :
             {"Inspect or launch Codex with Falvorn env.",
              "Target home directory. Defaults to current user home.",
              "Codex command or absolute executable path.", "Working directory for the Codex process.",
              "Only inspect local Codex readiness.", "Build command and env preview without launching.",
              "Wait for Codex process to exit.", "Arguments passed to Codex after --."}) {
            EXPECT_TRUE(contains(help.out, text)) << text;
        }
    }
}

TEST_F(CodexLauncherTool, WaitedLaunchReportsExitStatusOrSignal) {
    configure(home.path());
    // The tool also ignores a HOME set in the env file, as the report below shows.
    home.write_file(".falvorn/codex.env",
                    read_file(home.path() / ".falvorn" / "codex.env") + "export HOME=\"/elsewhere\"\n");
    const ToolRun exited = run_tool({"--wait", "--", "--flag"}, fakes_path(),
                                    {{"FAKE_CODEX_EXIT", "3"}, {"FAKE_CODEX_REPORT", report().string()}});
    // The tool itself exits 0 even though Codex ended with 3; the child's status is only in the
    // JSON.
    EXPECT_EQ(exited.exit_code, 0);
    const Json output = platform::parse_json(exited.out);
    EXPECT_EQ(output["started"], true);
    EXPECT_EQ(output["exit_code"], 3);
    EXPECT_TRUE(output["pid"].is_number_integer());
    const FakeReport report_seen = read_report(report());
    EXPECT_EQ(report_seen.values.at("HOME"), home.str());
    EXPECT_THAT(report_seen.args, ::testing::ElementsAre("--flag"));

    const ToolRun killed = run_tool({"--wait"}, fakes_path(), {{"FAKE_CODEX_SIGNAL", "KILL"}});
    EXPECT_EQ(killed.exit_code, 0);
    // KILL, signal 9, is reported as -9.
    EXPECT_EQ(platform::parse_json(killed.out)["exit_code"], -9);
}

TEST_F(CodexLauncherTool, OtherFailuresExit1WithNothingOnStandardOutput) {
    configure(home.path());
    // A real launch into a missing directory exits 1, with no JSON and exactly one error line on
    // standard error.
    const ToolRun missing_cwd = run_tool({"--cwd", (home.path() / "absent").string()}, fakes_path());
    EXPECT_EQ(missing_cwd.exit_code, 1);
    EXPECT_EQ(missing_cwd.out, "");
    EXPECT_TRUE(is_one_error_line(missing_cwd.err)) << missing_cwd.err;

    // Not valid UTF-8 inside the quotes. Unlike a malformed line, which exits 2 with JSON, this
    // decoding failure exits 1 even for --status.
    home.write_file(".falvorn/codex.env", "export TAVRIN_API_KEY=\"caf\xe9\"\n");
    const ToolRun not_utf8 = run_tool({"--status"}, fakes_path());
    EXPECT_EQ(not_utf8.exit_code, 1);
    EXPECT_EQ(not_utf8.out, "");
    EXPECT_TRUE(is_one_error_line(not_utf8.err)) << not_utf8.err;
}

}  // namespace
}  // namespace falvorn::test
