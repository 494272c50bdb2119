/*
 * Tests the shell script that a terminal runs for an agent job, and the code that chooses and
 * starts a Linux terminal emulator. The script tests render `terminal_script` for a `TerminalJob`
 * and run it under dash, with RECORD_DIR and SHELL pointing at recording scripts. They then
 * compare the files those scripts leave against the job's values. `FakeTerminal` sets Linux system
 * facts and $TERMINAL so that `open_in_terminal` launches the program from the fakes folder. The
 * `linux_terminal_argv` tests build folders of empty executables and check which emulator is
 * chosen and which flags come before the command.
 */
#include "desktop_client/terminal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/escaping.h"
#include "desktop_client/gateway.h"
#include "platform/process.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using desktop_client::DesktopClientError;
using desktop_client::TerminalJob;
using namespace std::chrono_literals;

// Folder set at build time through FALVORN_FAKES_DIR; its `terminal` program is what $TERMINAL
// points at in `FakeTerminal`.
const fs::path FAKES = FALVORN_FAKES_DIR;

// Values a gateway, a user's folder name or an agent's name could hold that a shell would act on if
// they were not quoted.
const std::vector<std::string> HOSTILE = {
    "plain",
    "two  words",
    "it's",
    "`touch PWNED`",
    "$(touch PWNED)",
    "line\nbreak",
    "\"double\" \\ back\\slash",
    "$HOME ${PATH}",
    "*",
    "-n",
    "'; touch PWNED; '",
};

/// An agent that writes each of its arguments, its working folder and $GATEWAY_VALUE to files, exactly.
fs::path write_recording_agent(const fs::path& dir) {
    // The agent numbers its arguments from 1 into arg1, arg2, and so on, and counts them into
    // argc. It records the folder with `pwd -P`, which resolves links, so tests compare against
    // fs::canonical. It saves the hexadecimal SigIgn mask of its own process from /proc. With
    // AGENT_EXIT unset it exits 0.
    const fs::path agent = dir / "recording-agent";
    write_text(agent,
               "#!/bin/sh\n"
               "out=\"$RECORD_DIR\"\n"
               "n=0\n"
               "for a in \"$@\"; do n=$((n+1)); printf '%s' \"$a\" >\"$out/arg$n\"; done\n"
               "printf '%s' \"$n\" >\"$out/argc\"\n"
               "printf '%s' \"$(pwd -P)\" >\"$out/cwd\"\n"
               "printf '%s' \"$GATEWAY_VALUE\" >\"$out/env\"\n"
               "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >\"$out/sigign\"\n"
               // Ctrl+C in a terminal interrupts the whole foreground group: the script and the agent.
               "if [ \"$AGENT_EXIT\" = interrupt ]; then kill -INT \"$PPID\"; kill -INT $$; fi\n"
               "exit \"${AGENT_EXIT:-0}\"\n");
    // owner_all replaces the mode with 0700, which makes the script executable for the test user.
    fs::permissions(agent, fs::perms::owner_all);
    return agent;
}

/// A stand-in for the user's interactive shell: records that it started, where, and with which arguments.
fs::path write_recording_shell(const fs::path& dir) {
    // The file holds the physical working folder and all arguments, joined by "|", so a run with
    // only -i in "/x" gives "/x|-i".
    const fs::path shell = dir / "user-shell";
    write_text(shell,
               "#!/bin/sh\n"
               "printf '%s|%s' \"$(pwd -P)\" \"$*\" >\"$RECORD_DIR/shell\"\n");
    fs::permissions(shell, fs::perms::owner_all);
    return shell;
}

// Pairs the captured exit code and output of one script run with the folder where the agent and
// shell wrote their records.
struct ScriptRun {
    platform::CapturedRun run;
    fs::path record;
};

/// Runs the terminal script for `job` under dash, the strictest /bin/sh we meet, as a terminal would.
ScriptRun run_script(const TempHome& home, const TerminalJob& job) {
    // The recording scripts write into this folder through shell redirections, and those fail if
    // the folder does not exist, so it is created before the run.
    const fs::path record = home.path() / "record";
    fs::create_directories(record);
    const fs::path script = home.path() / "run" / "job.sh";
    const fs::path signal = home.path() / "run" / "job.started";
    // The script is given its own path and the signal path; the checks below rely on it deleting
    // the first and creating the second.
    write_text(script, desktop_client::terminal_script(job, script, signal));
    platform::Environment env = platform::current_environment();
    env["RECORD_DIR"] = record.string();
    // The recording shell exits at once, so the script's final hand-over to $SHELL returns instead
    // of waiting for input. Without it, the run would last until the 30 s limit.
    env["SHELL"] = write_recording_shell(home.path()).string();
    platform::CapturedRun run = platform::run_captured({"dash", script.string()}, 30s, env);
    EXPECT_FALSE(fs::exists(script)) << "the script removes itself";
    EXPECT_TRUE(fs::exists(signal)) << "the script reports its start";
    return {run, record};
}

// Each HOSTILE value goes into every place the script quotes. If any quoting is missing, the value
// gets split, expanded or run, and the argc, arg1, cwd, env or PWNED checks catch it.
TEST(TerminalScriptTest, HostileValuesReachTheAgentUnchangedAndRunNothing) {
    for (const std::string& value : HOSTILE) {
        SCOPED_TRACE(testing::PrintToString(value));
        TempHome home;
        const fs::path agent = write_recording_agent(home.path());
        // The value in every place the script names: folder, env file path and content, agent, name.
        const fs::path project = home.path() / ("project " + value);
        fs::create_directories(project);
        const fs::path env_file = home.path() / ("env " + value) / "tool.env";
        // The env file's content carries the value only through `client::export_line`, so this
        // also checks that its quoting survives being read with ".".
        write_text(env_file, "# FALVORN_MANAGED=1\n" + client::export_line("GATEWAY_VALUE", value));
        const TerminalJob job{.display_name = "Agent " + value,
                              .argv = {agent.string(), value, "second"},
                              .env_file = env_file,
                              .project_dir = project};

        const ScriptRun result = run_script(home, job);

        EXPECT_EQ(result.run.exit_code, 0) << result.run.stderr_text;
        // "2" shows the value stayed one word: "two  words" unquoted would give 3 arguments, and
        // "*" would expand into file names.
        EXPECT_EQ(read_file(result.record / "argc"), "2");
        EXPECT_EQ(read_file(result.record / "arg1"), value);
        EXPECT_EQ(read_file(result.record / "arg2"), "second");
        EXPECT_EQ(read_file(result.record / "cwd"), fs::canonical(project).string());
        EXPECT_EQ(read_file(result.record / "env"), value);
        EXPECT_NE(result.run.stdout_text.find("Agent " + value + " 已退出（状态 0）"), std::string::npos)
            << result.run.stdout_text;
        // An unquoted `touch PWNED` would create the file in the shell's current folder, which is
        // the project, the home or the test's own folder.
        for (const fs::path& where : {home.path(), project, fs::current_path()}) {
            EXPECT_FALSE(fs::exists(where / "PWNED")) << "a command ran in " << where;
        }
    }
}

// Same values, but passed through `TerminalJob::exports` with no env file, so the quoting checked
// is the script's own export code.
TEST(TerminalScriptTest, ExportedValuesReachTheAgentUnchangedAndRunNothing) {
    for (const std::string& value : HOSTILE) {
        SCOPED_TRACE(testing::PrintToString(value));
        TempHome home;
        const TerminalJob job{.display_name = "Agent",
                              .argv = {write_recording_agent(home.path()).string()},
                              .env_file = std::nullopt,
                              .project_dir = home.path(),
                              .exports = {{"GATEWAY_VALUE", value}}};

        const ScriptRun result = run_script(home, job);

        EXPECT_EQ(result.run.exit_code, 0) << result.run.stderr_text;
        EXPECT_EQ(read_file(result.record / "env"), value);
        EXPECT_FALSE(fs::exists(home.path() / "PWNED"));
    }
}

TEST(TerminalScriptTest, TheTerminalStaysOpenWithAShellInTheProjectFolderWhateverTheAgentDid) {
    struct Case {
        const char* name;
        std::string agent_exit;
        bool agent_missing;
        std::string status_text;
    };
    // 127 is the shell's status for a command it cannot find, and 130 is 128 plus SIGINT (2),
    // which a process killed by Ctrl+C reports.
    const std::vector<Case> cases = {
        {"ends well", "0", false, "（状态 0）"},
        {"fails", "3", false, "（状态 3）"},
        {"is not there", "0", true, "（状态 127）"},
        {"is ended with Ctrl+C", "interrupt", false, "（状态 130）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path project = home.path() / "my project";
        fs::create_directories(project);
        const fs::path agent =
            c.agent_missing ? home.path() / "no-such-agent" : write_recording_agent(home.path());
        // run_script copies the current environment, so AGENT_EXIT reaches the agent for this case
        // and is restored when the iteration ends.
        ScopedEnv exit_status("AGENT_EXIT", c.agent_exit);
        const ScriptRun result = run_script(home, TerminalJob{.display_name = "Claude Code",
                                                              .argv = {agent.string()},
                                                              .env_file = std::nullopt,
                                                              .project_dir = project});

        EXPECT_NE(result.run.stdout_text.find("Claude Code 已退出" + c.status_text), std::string::npos)
            << result.run.stdout_text;
        // The user's shell took over, interactive, in the project folder, with no command text of ours.
        EXPECT_EQ(read_file(result.record / "shell"), fs::canonical(project).string() + "|-i");
        if (!c.agent_missing) {
            // The script catches Ctrl+C for itself only: the agent must still be interruptible.
            const unsigned long ignored = std::stoul(read_file(result.record / "sigign"), nullptr, 16);
            EXPECT_EQ(ignored & (1UL << (SIGINT - 1)), 0UL) << "the agent ignores SIGINT";
        }
    }
}

TEST(TerminalScriptTest, SourcesTheEnvFileWithDotNotSource) {
    const TerminalJob job{
        .display_name = "x", .argv = {"true"}, .env_file = fs::path("/e/x.env"), .project_dir = "/p"};
    const std::string script = desktop_client::terminal_script(job, "/r/s.sh", "/r/s.started");
    // The exact text expects four spaces of indent and a single-quoted path; `source` is not in
    // POSIX sh, and dash rejects it.
    EXPECT_NE(script.find("\n    . '/e/x.env'\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("source"), std::string::npos) << script;
}

TEST(TerminalScriptTest, VariablesAreTakenOutOnlyBeforeAnEnvFileIsRead) {
    TerminalJob job{.display_name = "x",
                    .argv = {"true"},
                    .env_file = fs::path("/e/x.env"),
                    .project_dir = "/p",
                    .unset = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}};
    std::string script = desktop_client::terminal_script(job, "/r/s.sh", "/r/s.started");
    // The unset line must sit directly before the "." line, so the credentials are removed and
    // then only the env file's values apply.
    EXPECT_NE(script.find("\n    unset 'ANTHROPIC_API_KEY' 'CLAUDE_CODE_OAUTH_TOKEN'\n    . '/e/x.env'\n"),
              std::string::npos)
        << script;
    // Not configured: the agent starts with the user's own environment, credentials included.
    job.env_file = std::nullopt;
    script = desktop_client::terminal_script(job, "/r/s.sh", "/r/s.started");
    EXPECT_EQ(script.find("unset"), std::string::npos) << script;
}

/// The stand-in terminal on a search path of its own, chosen through $TERMINAL.
struct FakeTerminal {
    // Members are initialised in declaration order, so `home` exists before the log, output and
    // project paths are built from it.
    TempHome home;
    fs::path log = home.path() / "terminal.log";
    fs::path output = home.path() / "terminal.out";
    fs::path project = home.path() / "work dir";
    // Starts from the macOS arm64 facts and overrides the system and machine, so the code under
    // test takes its Linux route.
    ScopedSystemInfo linux_facts{[] {
        platform::SystemFacts facts = ScopedSystemInfo::darwin_arm64();
        facts.system = "Linux";
        facts.machine = "x86_64";
        return facts;
    }()};
    ScopedEnv terminal{"TERMINAL", (FAKES / "terminal").string()};
    // The fake terminal reads these variables; the log holds each argument it received, one per
    // line, as the next test shows.
    ScopedEnv terminal_log{"FAKE_TERMINAL_LOG", log.string()};
    ScopedEnv terminal_output{"FAKE_TERMINAL_OUTPUT", output.string()};

    // The project folder must exist, because `open_in_terminal` refuses a missing one, as
    // RefusesAMissingProjectFolderOrNoTerminal checks.
    FakeTerminal() { fs::create_directories(project); }

    TerminalJob job() const {
        return TerminalJob{
            .display_name = "Hermes", .argv = {"true"}, .env_file = std::nullopt, .project_dir = project};
    }
};

TEST(OpenInTerminalTest, ReturnsOnceTheScriptReportsItsStart) {
    FakeTerminal fake;
    const fs::path run_dir = fake.home.path() / ".falvorn" / "run";

    const desktop_client::TerminalStart start = desktop_client::open_in_terminal(fake.job(), run_dir);

    // The log is written by the terminal process, so the test waits for it rather than reading it
    // at once.
    ASSERT_TRUE(wait_for_file(fake.log));
    const std::string logged = read_file(fake.log);
    // The expected command is the terminal, "-e", "/bin/sh" and then the script path, which must
    // sit inside run_dir.
    ASSERT_GE(start.command.size(), 4U);
    EXPECT_EQ(start.command[0], (FAKES / "terminal").string());
    EXPECT_EQ(std::vector<std::string>(start.command.begin() + 1, start.command.begin() + 3),
              (std::vector<std::string>{"-e", "/bin/sh"}));
    EXPECT_EQ(logged, "-e\n/bin/sh\n" + start.command[3] + "\n");
    EXPECT_EQ(fs::path(start.command[3]).parent_path(), run_dir);
    // run_dir is created with mode 0700, and it is empty once the call returns, because the script
    // deleted itself and the start signal was removed.
    EXPECT_EQ(file_mode(run_dir), 0700U);
    EXPECT_TRUE(fs::is_empty(run_dir)) << "script and signal are cleaned up";
}

TEST(OpenInTerminalTest, ATerminalThatFailsOrNeverRunsTheScriptIsAnError) {
    struct Case {
        const char* name;
        std::string exit_status;
        std::string message_part;
    };
    // The second case ends with status 0 without running the script, so the call can only fail
    // when the 300 ms wait runs out; the expected message shows 0 for that wait.
    const std::vector<Case> cases = {
        {"fails", "4", "终端未能启动（terminal 退出状态 4）"},
        {"ends without running it", "0", "终端没有在 0 秒内启动"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTerminal fake;
        ScopedEnv exit_status("FAKE_TERMINAL_EXIT", c.exit_status);
        try {
            desktop_client::open_in_terminal(fake.job(), fake.home.path() / "run", 300ms);
            ADD_FAILURE() << "no error";
        } catch (const DesktopClientError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
        }
    }
}

TEST(OpenInTerminalTest, RefusesAMissingProjectFolderOrNoTerminal) {
    FakeTerminal fake;
    TerminalJob job = fake.job();
    // The folder under home named "gone" is never created, so the call is refused before any
    // terminal starts.
    job.project_dir = fake.home.path() / "gone";
    EXPECT_THROW(desktop_client::open_in_terminal(job, fake.home.path() / "run"), DesktopClientError);

    // With $TERMINAL unset and PATH holding only the temporary home, no emulator can be found,
    // which yields the exact message checked below.
    ScopedEnv no_choice("TERMINAL", std::nullopt);
    ScopedEnv no_emulators("PATH", fake.home.path().string());
    try {
        desktop_client::open_in_terminal(fake.job(), fake.home.path() / "run");
        ADD_FAILURE() << "no error";
    } catch (const DesktopClientError& error) {
        EXPECT_STREQ(error.what(), "未找到终端程序，请安装终端或设置 TERMINAL 环境变量");
    }
}

TEST(LinuxTerminalArgvTest, EachEmulatorTakesTheCommandItsOwnWay) {
    TempHome home;
    struct Case {
        std::string emulator;
        std::vector<std::string> flags;
    };
    // xterm needs font flags before -e to draw Chinese, gnome-terminal takes "--", xfce4-terminal
    // takes "-x", and kitty takes the command directly after its own path.
    const std::vector<Case> cases = {
        {"xterm", {"-u8", "-fa", "Monospace", "-fd", "Noto Sans Mono CJK SC", "-fs", "11", "-e"}},
        {"gnome-terminal", {"--"}},
        {"xfce4-terminal", {"-x"}},
        {"kitty", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emulator);
        const fs::path dir = home.path() / c.emulator;
        write_text(dir / c.emulator, "#!/bin/sh\n");
        fs::permissions(dir / c.emulator, fs::perms::owner_all);
        // The third argument is the search path, so each emulator is found alone in its own
        // folder.
        const auto argv =
            desktop_client::linux_terminal_argv({"/bin/sh", "/s.sh"}, std::nullopt, dir.string());
        ASSERT_TRUE(argv.has_value());
        std::vector<std::string> expected = {(dir / c.emulator).string()};
        expected.insert(expected.end(), c.flags.begin(), c.flags.end());
        expected.insert(expected.end(), {"/bin/sh", "/s.sh"});
        EXPECT_EQ(*argv, expected);
    }
    // This folder is never created, so there is nothing to find and the result is empty.
    EXPECT_FALSE(
        desktop_client::linux_terminal_argv({"/bin/sh"}, std::nullopt, (home.path() / "empty").string()));
}

/// The system's x-terminal-emulator wins unless it leads to an xterm, which cannot draw Chinese without
/// being told a font; then any other emulator found goes first, and xterm only when it is all there is.
TEST(LinuxTerminalArgvTest, TerminalsThatDrawChineseComeBeforeTheXtermFamily) {
    TempHome home;
    // Creates an empty executable script; for lookup only its name and executable bit matter.
    const auto make = [&](const fs::path& dir, const std::string& name) {
        write_text(dir / name, "#!/bin/sh\n");
        fs::permissions(dir / name, fs::perms::owner_all);
        return dir / name;
    };
    struct Case {
        const char* name;
        std::string emulator_target;              ///< what x-terminal-emulator links to
        std::vector<std::string> others;          ///< other emulators on the path
        std::optional<std::string> terminal_env;  ///< $TERMINAL
        std::string expected;                     ///< the program chosen (file name)
        bool cjk_font;
    };
    const std::vector<Case> cases = {
        {"system choice is a modern emulator",
         "konsole",
         {"gnome-terminal"},
         std::nullopt,
         "x-terminal-emulator",
         false},
        {"system choice is uxterm", "uxterm", {"gnome-terminal"}, std::nullopt, "gnome-terminal", false},
        {"only uxterm", "uxterm", {}, std::nullopt, "x-terminal-emulator", true},
        {"the user names xterm", "konsole", {"xterm"}, "xterm", "xterm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home.path() / c.name;
        // The real target lives in a "real" subfolder that is not on the search path, so the
        // system choice is reachable only through the symlink. The chosen file name then tells
        // which rule applied.
        const fs::path target = make(dir / "real", c.emulator_target);
        fs::create_symlink(target, dir / "x-terminal-emulator");
        for (const std::string& other : c.others) {
            make(dir, other);
        }
        const auto argv =
            desktop_client::linux_terminal_argv({"/bin/sh", "/s.sh"}, c.terminal_env, dir.string());
        ASSERT_TRUE(argv.has_value());
        EXPECT_EQ(fs::path(argv->front()).filename().string(), c.expected);
        // The CJK font name appears only when the chosen program is of the xterm family, whether
        // reached directly or through the symlink.
        EXPECT_EQ(std::find(argv->begin(), argv->end(), "Noto Sans Mono CJK SC") != argv->end(), c.cjk_font);
        // Whatever the emulator, the command to run must be the last two arguments, unchanged.
        EXPECT_EQ(std::vector<std::string>(argv->end() - 2, argv->end()),
                  (std::vector<std::string>{"/bin/sh", "/s.sh"}));
    }
}

}  // namespace
}  // namespace falvorn::test
