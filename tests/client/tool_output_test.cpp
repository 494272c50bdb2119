// Every command-line tool (the four configuration tools and the preflight) treats an output it cannot
// write (a full disk, a closed pipe) as a failure, for its success line and for its refusal line alike.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#ifdef _WIN32
#include "platform/wide_text_windows.h"
#endif
#include "tests/support/temp_home.h"

namespace falvorn::client {
namespace {

constexpr const char* PAYLOAD = R"({"api_keys": {"TAVRIN_API_KEY": "fk-output-test-FAKE",
  "TAVRIN_CODEX_BASE_URL": "https://gw.example/v1"}, "models": {"codex": "m"}})";

struct ClosedPipeRun {
    int status = -1;  // exit status, or -N for signal N
    std::string stderr_text;
};

#ifdef _WIN32
// Runs argv with its standard output on a pipe whose reading end is already closed, as when the
// reader of `tool | more` has gone: every write fails (the pipe is being closed).
ClosedPipeRun run_into_closed_pipe(const std::vector<std::string>& argv, const std::filesystem::path& err) {
    using platform::detail::to_wide;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ::CloseHandle(read_end);
    const HANDLE err_file = ::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Each argument quoted whole: none here holds a double quote or ends in a backslash.
    std::wstring line;
    for (const auto& arg : argv) {
        line += (line.empty() ? L"\"" : L" \"") + to_wide(arg) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = err_file;
    PROCESS_INFORMATION info{};
    const bool started = ::CreateProcessW(to_wide(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    ::CloseHandle(write_end);
    ::CloseHandle(err_file);
    ClosedPipeRun run;
    if (!started) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    run.status = static_cast<int>(code);
    run.stderr_text = test::read_file(err);
    return run;
}
#else
// Runs argv with its standard output on a pipe whose reading end is already closed, as when the
// reader of `tool | head` has gone: every write fails.
ClosedPipeRun run_into_closed_pipe(const std::vector<std::string>& argv, const std::filesystem::path& err) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child starts with the default action for SIGPIPE, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    ClosedPipeRun run;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.stderr_text = test::read_file(err);
    return run;
}
#endif

struct OutputCase {
    const char* name;
    std::vector<std::string> argv;  // "{payload}" and "{home}" are filled in
    int status_when_written;
};

TEST(ToolOutput, UnwritableOutputExitsOneWithADiagnostic) {
#ifdef _WIN32
    const bool full_device = false;  // Windows has no device that is always full; the closed pipe remains
#else
    const bool full_device = std::filesystem::exists("/dev/full");
    if (!full_device) {
        GTEST_SKIP() << "no /dev/full";
    }
#endif
    test::TempHome home;
    const std::string payload = home.write_file("activation.json", PAYLOAD).string();
    const std::string empty_payload = home.write_file("empty.json", "{}").string();
    const std::vector<OutputCase> cases = {
        {"codex_config_writer success",
         {CODEX_CONFIG_WRITER_BIN, "--activation-json", "{payload}", "--home", "{home}"},
         0},
        {"codex_config_writer refusal",
         {CODEX_CONFIG_WRITER_BIN, "--activation-json", "{empty}", "--home", "{home}"},
         2},
        {"codex_launcher status", {CODEX_LAUNCHER_BIN, "--status", "--home", "{home}"}, 0},
        {"codex_launcher refusal",
         {CODEX_LAUNCHER_BIN, "--dry-run", "--home", "{home}", "--codex-command", "/nonexistent/codex"},
         2},
        {"tool_config_writer success",
         {TOOL_CONFIG_WRITER_BIN, "--activation-json", "{payload}", "--home", "{home}"},
         0},
        {"tool_config_writer refusal",
         {TOOL_CONFIG_WRITER_BIN, "--activation-json", "{empty}", "--home", "{home}"},
         2},
        {"tool_profiles success", {TOOL_PROFILES_BIN, "--activation-json", "{payload}"}, 0},
        {"tool_profiles refusal", {TOOL_PROFILES_BIN, "--activation-json", "{payload}", "--tool", "nope"}, 2},
    // The preflight takes no arguments: its home comes from the environment.
#ifdef _WIN32
        {"preflight report", {PREFLIGHT_BIN}, 0},  // the temporary home is %USERPROFILE% already
#else
        {"preflight report", {"/usr/bin/env", "HOME={home}", PREFLIGHT_BIN}, 0},
#endif
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv;
        for (const auto& arg : c.argv) {
            argv.push_back(arg == "{payload}"     ? payload
                           : arg == "{empty}"     ? empty_payload
                           : arg == "{home}"      ? home.str()
                           : arg == "HOME={home}" ? "HOME=" + home.str()
                                                  : arg);
        }
        const auto written = platform::run_captured(argv, std::chrono::seconds(30));
        EXPECT_EQ(written.exit_code, c.status_when_written) << c.name;

        if (full_device) {
            std::vector<std::string> to_full = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
            to_full.insert(to_full.end(), argv.begin(), argv.end());
            const auto run = platform::run_captured(to_full, std::chrono::seconds(30));
            EXPECT_EQ(run.exit_code, 1) << c.name;
            EXPECT_NE(run.stderr_text.find("cannot write to standard output"), std::string::npos) << c.name;
        }

        const auto closed = run_into_closed_pipe(argv, home.path() / "stderr.txt");
        EXPECT_EQ(closed.status, 1) << c.name;
        EXPECT_NE(closed.stderr_text.find("cannot write to standard output"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace falvorn::client

namespace falvorn::client {
namespace {

// One form for every tool that reads arguments (the preflight reads none): the usage line, then
// "<tool>: error: <what>", on standard error; exit 2.
TEST(ToolUsage, EveryToolReportsAUsageErrorInOneForm) {
    struct UsageCase {
        const char* tool;
        std::vector<std::string> argv;
    };
    const std::vector<UsageCase> cases = {
        {"codex_config_writer", {CODEX_CONFIG_WRITER_BIN}},
        {"codex_config_writer", {CODEX_CONFIG_WRITER_BIN, "--activation-json", "a.json", "--bogus"}},
        {"codex_launcher", {CODEX_LAUNCHER_BIN, "--bogus"}},
        {"codex_launcher", {CODEX_LAUNCHER_BIN, "--home"}},
        {"tool_profiles", {TOOL_PROFILES_BIN}},
        {"tool_profiles", {TOOL_PROFILES_BIN, "--activation-json", "a.json", "extra"}},
        {"tool_config_writer", {TOOL_CONFIG_WRITER_BIN, "--activation-json", "a.json", "--tool", "codex"}},
        {"tool_config_writer", {TOOL_CONFIG_WRITER_BIN, "--activation-json"}},
    };
    for (const auto& c : cases) {
        const auto run = platform::run_captured(c.argv, std::chrono::seconds(30));
        const std::string label = ::testing::PrintToString(c.argv);
        EXPECT_EQ(run.exit_code, 2) << label;
        EXPECT_EQ(run.stdout_text, "") << label;
        const std::string usage = std::string("usage: ") + c.tool + " [-h]";
        EXPECT_EQ(run.stderr_text.rfind(usage, 0), 0u) << label << "\n" << run.stderr_text;
        const std::string error = std::string("\n") + c.tool + ": error: ";
        const auto at = run.stderr_text.find(error);
        ASSERT_NE(at, std::string::npos) << label << "\n" << run.stderr_text;
        // The error is the last line, and it says something.
        const std::string last = run.stderr_text.substr(at + 1);
        EXPECT_GT(last.size(), error.size()) << label;
        EXPECT_EQ(last.find('\n'), last.size() - 1) << label << "\n" << run.stderr_text;
    }
    // The usage line names options as they are used: a flag takes no value.
    const auto profiles = platform::run_captured({TOOL_PROFILES_BIN}, std::chrono::seconds(30));
    EXPECT_EQ(profiles.stderr_text.substr(0, profiles.stderr_text.find('\n')),
              "usage: tool_profiles [-h] --activation-json ACTIVATION_JSON [--tool TOOL] [--env]");
}

struct ToolRun {
    std::string tool;
    std::vector<std::string> argv;
};

// A failure other than the module's refusal: "<tool>: error: <what>" on standard error, nothing on
// standard output, exit 1.
void expect_failure_line(const ToolRun& c, const platform::CapturedRun& run) {
    EXPECT_EQ(run.exit_code, 1) << c.tool << " " << run.stderr_text;
    EXPECT_EQ(run.stderr_text.rfind(c.tool + ": error: ", 0), 0u) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "") << c.tool;
}

// Failures other than the module's refusal read "<tool>: error: <what>" with nothing on standard output.
TEST(ToolUsage, OtherFailuresNameTheToolInOneForm) {
    test::TempHome home;
    const std::string missing = (home.path() / "missing.json").string();
    const std::vector<ToolRun> cases = {
        {"codex_config_writer",
         {CODEX_CONFIG_WRITER_BIN, "--activation-json", missing, "--home", home.str()}},
        {"tool_profiles", {TOOL_PROFILES_BIN, "--activation-json", missing}},
        {"tool_config_writer", {TOOL_CONFIG_WRITER_BIN, "--activation-json", missing, "--home", home.str()}},
        {"codex_launcher",
         {CODEX_LAUNCHER_BIN, "--dry-run", "--home", home.str(), "--codex-command", "/bin/sh", "--cwd",
          missing}},
    };
    home.write_file(".codex/config.toml", "# FALVORN_MANAGED=1\n");
    home.write_file(".falvorn/codex.env", std::string("export TAVRIN_API_KEY=\"x\"\n") +
                                              "export TAVRIN_CODEX_BASE_URL=\"u\"\n\xff\n");
    for (const auto& c : cases) {
        expect_failure_line(c, platform::run_captured(c.argv, std::chrono::seconds(30)));
    }
}

// A payload whose text field holds tens of thousands of nested arrays once killed every tool by stack
// overflow; it is refused with a diagnostic like any other unreadable payload.
TEST(ToolUsage, DeeplyNestedPayloadIsRefusedNotACrash) {
    test::TempHome home;
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    const std::string payload =
        home.write_file("deep.json",
                        R"({"api_keys": {"TAVRIN_API_KEY": "fk-deep-FAKE", "TAVRIN_CODEX_BASE_URL": )"
                        R"("https://gw.example/v1"}, "models": {"codex": )" +
                            deep + "}}")
            .string();
    const std::vector<ToolRun> cases = {
        {"codex_config_writer",
         {CODEX_CONFIG_WRITER_BIN, "--activation-json", payload, "--home", home.str()}},
        {"tool_profiles", {TOOL_PROFILES_BIN, "--activation-json", payload}},
        {"tool_config_writer", {TOOL_CONFIG_WRITER_BIN, "--activation-json", payload, "--home", home.str()}},
    };
    for (const auto& c : cases) {
        const auto run = platform::run_captured(c.argv, std::chrono::seconds(30));
        expect_failure_line(c, run);
        EXPECT_EQ(run.stderr_text.find("fk-deep-FAKE"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".codex"));
}

}  // namespace
}  // namespace falvorn::client
