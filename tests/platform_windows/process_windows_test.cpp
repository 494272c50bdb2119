/*
 * Exercises the Windows process layer by starting the test child program in one of its modes and
 * checking its output, its exit code and whether it is still running. run_captured is driven
 * through run_child, which puts child_program() first and defaults to a long timeout, so only the
 * timeout tests choose a short one. spawn_detached is paired with wait_for_exit or
 * reap_in_background. find_executable and current_environment are checked against files and
 * variables the tests create themselves. Scratch scripts, copies of the child and search
 * directories live in TempDir.
 */
#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform_windows/windows_test_support.h"

namespace falvorn::platform {
namespace {

using namespace std::chrono_literals;
using testing::child_program;
using testing::TempDir;
namespace fs = std::filesystem;

// Far longer than any normal child run needs. The timeout tests pass 1 or 2 seconds instead.
constexpr auto GENEROUS = 60s;

// args is taken by value, so putting the child program first changes only this copy.
CapturedRun run_child(std::vector<std::string> args, const std::optional<Environment>& env = std::nullopt,
                      std::chrono::milliseconds timeout = GENEROUS) {
    args.insert(args.begin(), child_program());
    return run_captured(args, timeout, env);
}

// Opening fails once the process id no longer names a process, so that gives false. An ended
// process is signalled and yields WAIT_OBJECT_0. Only WAIT_TIMEOUT from a zero wait means it still
// runs.
bool process_running(DWORD pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

// The child writes 4096-byte pieces, stderr first, until 1,300,000 bytes of 'o' and 1,700,000
// bytes of 'e' are out.
TEST(RunCapturedWindows, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
    // Far more than a pipe buffer on each stream, written alternately.
    const CapturedRun run = run_child({"flood", "1300000", "1700000"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, std::string(1300000, 'o'));
    EXPECT_EQ(run.stderr_text, std::string(1700000, 'e'));
}

// 3221225477 is 0xC0000005. exit_code is an int, so that code comes back as the int with the same
// bits, a negative value.
TEST(RunCapturedWindows, ReportsExitCodes) {
    struct Case {
        std::string code;
        int expected;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"7", 7},
        {"255", 255},
        {"3221225477", static_cast<int>(0xC0000005u)},  // an access violation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const CapturedRun run = run_child({"exit", c.code});
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.expected);
    }
}

// The child prints each argument in brackets on its own line. The empty argument must arrive as
// "[]", and the shell characters must be printed, not acted on.
TEST(RunCapturedWindows, PassesArgumentsUnchangedWithoutAShell) {
    // Each argument must reach the program's C runtime exactly as given.
    const std::vector<std::string> arguments = {
        "plain",
        "two words",
        "",
        "say \"hi\"",
        "trailing\\",
        "C:\\Program Files\\dir\\",
        "back\\\\\"slash",
        "\\\\server\\share",
        "tab\there",
        "%PATH% & echo injected | more > out.txt",
        "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80",
    };
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CapturedRun run = run_child(argv);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::string expected;
    for (const auto& argument : arguments) {
        expected += "[" + argument + "]\n";
    }
    EXPECT_EQ(run.stdout_text, expected);
}

// The child reads until ReadFile fails or returns zero bytes. A count of zero shows that its input
// was at end from the start.
TEST(RunCapturedWindows, StandardInputIsEmpty) {
    const CapturedRun run = run_child({"stdin"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "read 0 bytes\n");
}

// The child prints "grandchild <pid>" and then sleeps for ten minutes. -9 is the exit code
// reported for a run ended by its timeout.
TEST(RunCapturedWindows, TimeOutEndsTheProgramAndEverythingItStarted) {
    // The grandchild also holds the output pipes open, so only ending the whole tree lets the run end.
    const CapturedRun run = run_child({"tree"}, std::nullopt, 2s);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -9);
    // rfind from position 0 only matches at the start, so this checks a prefix.
    ASSERT_EQ(run.stdout_text.rfind("grandchild ", 0), 0u) << run.stdout_text;
    // 11 is the length of "grandchild ".
    const DWORD grandchild = static_cast<DWORD>(std::stoul(run.stdout_text.substr(11)));
    EXPECT_FALSE(process_running(grandchild));
}

// The child only sleeps and writes nothing, so the timeout cannot depend on output arriving.
TEST(RunCapturedWindows, TimeOutAppliesToAProgramWithNoOutput) {
    const CapturedRun run = run_child({"sleep", "600000"}, std::nullopt, 1s);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -9);
}

// The handle's numeric value is passed in decimal. The child asks about that same number, and
// "closed" means it is no handle in the child.
TEST(RunCapturedWindows, OnlyTheStandardHandlesAreInherited) {
    // An inheritable handle of this process must not reach the program.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE event = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
    const CapturedRun run = run_child({"handle", value});
    ::CloseHandle(event);
    EXPECT_EQ(run.stdout_text, "closed\n");
}

// FALVORN_ONLY_HERE is set in this process but missing from the given map, so the child must
// report it unset.
TEST(RunCapturedWindows, GivenEnvironmentReplacesThisProcesssEnvironment) {
    testing::ScopedVariable only_here(L"FALVORN_ONLY_HERE", L"parent");
    Environment env = {{"FALVORN_GIVEN", "\xe5\x80\xbc value"}, {"SystemRoot", "C:\\windows"}};
    const CapturedRun run = run_child({"env", "FALVORN_GIVEN", "FALVORN_ONLY_HERE"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "FALVORN_GIVEN=\xe5\x80\xbc value\nFALVORN_ONLY_HERE unset\n");
}

// Both "Path" and "PATH" are given; the child sees "C:\ours". "LOWER_ONLY" finds "lower_only"
// because Windows looks variables up without regard to case.
TEST(RunCapturedWindows, NamesThatDifferOnlyInCaseAreOneVariableAndTheUpperCaseSpellingWins) {
    const Environment env = {{"Path", "C:\\inherited"}, {"PATH", "C:\\ours"}, {"lower_only", "kept"}};
    const CapturedRun run = run_child({"env", "PATH", "LOWER_ONLY"}, env);
    EXPECT_EQ(run.stdout_text, "PATH=C:\\ours\nLOWER_ONLY=kept\n");
}

// The copied child is found by name alone, without ".exe", through the given Path. With an empty
// PATH it cannot be found, and ProcessError is thrown.
TEST(RunCapturedWindows, LooksUpTheProgramOnThePathOfTheGivenEnvironment) {
    TempDir dir;
    fs::copy_file(child_program(), dir.path() / "helper.exe");
    const Environment env = {{"Path", dir.text()}, {"SystemRoot", "C:\\windows"}};
    const CapturedRun run = run_captured({"helper", "args", "found"}, GENEROUS, env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "[found]\n");
    EXPECT_THROW(run_captured({"helper", "args"}, GENEROUS, Environment{{"PATH", ""}}), ProcessError);
}

TEST(RunCapturedWindows, BatchFilesGetTheirArgumentsOrAreRefused) {
    TempDir dir;
    // %1 keeps the quotes the argument arrived in, so the script's own echo cannot act on "&" or "|".
    testing::write_text(dir.path() / "show.cmd", "@echo off\r\necho [%1] [%2]\r\n");
    const std::string script = (dir.path() / "show.cmd").string();
    // The script is named by its full path, with one argument containing a space and one
    // containing &, | and >.
    const CapturedRun run = run_captured({script, "two words", "a&b|c>d"}, GENEROUS);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "[\"two words\"] [\"a&b|c>d\"]\r\n");
    // A percent sign, a quote or a line break makes run_captured refuse with ProcessError instead
    // of running the script.
    for (const std::string bad : {"%PATH%", "quote\"d", "line\nbreak"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(run_captured({script, bad}, GENEROUS), ProcessError);
    }
}

// The cases are: no argv at all, an empty program name, an unknown name, an absent file, and a
// text file named like a program.
TEST(RunCapturedWindows, ProgramsThatCannotStartRaiseProcessError) {
    TempDir dir;
    testing::write_text(dir.path() / "not-a-program.exe", "plain text");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"falvorn-no-such-program"},
        {(dir.path() / "missing.exe").string()},
        {(dir.path() / "not-a-program.exe").string()},
    };
    for (const auto& argv : cases) {
        // The case with no argv has no front element to label it.
        SCOPED_TRACE(argv.empty() ? "(none)" : argv.front());
        EXPECT_THROW(run_captured(argv, GENEROUS), ProcessError);
    }
}

TEST(SpawnDetachedWindows, RunsWithItsOwnEnvironmentAndDirectoryAndReportsItsExit) {
    TempDir dir;
    // The fields are argv, env and cwd. No environment is given, so only the exit code 42 is
    // checked through wait_for_exit.
    const long pid = spawn_detached(SpawnOptions{{child_program(), "exit", "42"}, std::nullopt, dir.text()});
    EXPECT_EQ(wait_for_exit(pid), 42);

    // The directory and environment are checked through a program that writes what it sees to a file.
    testing::write_text(dir.path() / "report.cmd", "@echo off\r\necho %CD%^|%FALVORN_GIVEN%> seen.txt\r\n");
    SpawnOptions options;
    options.argv = {(dir.path() / "report.cmd").string()};
    options.env = Environment{{"FALVORN_GIVEN", "yes"},
                              {"SystemRoot", "C:\\windows"},
                              {"ComSpec", "C:\\windows\\system32\\cmd.exe"}};
    options.cwd = dir.text();
    EXPECT_EQ(wait_for_exit(spawn_detached(options)), 0);
    std::ifstream seen(dir.path() / "seen.txt");
    std::string line;
    std::getline(seen, line);
    // The directory is compared as a path, so differences in spelling that paths ignore do not
    // fail the test.
    EXPECT_EQ(fs::path(line.substr(0, line.find('|'))), fs::path(dir.path()));
    EXPECT_EQ(line.substr(line.find('|')), "|yes");
}

// An unknown program and a working directory that does not exist must both throw instead of
// returning a process id.
TEST(SpawnDetachedWindows, FailuresToStartRaiseProcessError) {
    EXPECT_THROW(spawn_detached(SpawnOptions{{"falvorn-no-such-program"}, std::nullopt, std::nullopt}),
                 ProcessError);
    EXPECT_THROW(spawn_detached(SpawnOptions{{child_program()}, std::nullopt, "C:\\falvorn\\no\\such\\dir"}),
                 ProcessError);
}

TEST(SpawnDetachedWindows, ReapInBackgroundLetsGoOfTheProcess) {
    const long pid =
        spawn_detached(SpawnOptions{{child_program(), "sleep", "10"}, std::nullopt, std::nullopt});
    // The child sleeps only 10 ms, so it may already be gone. OpenProcess then fails and nothing
    // is checked.
    reap_in_background(pid);
    // Nothing of ours holds it any more; waiting goes through the process id while it still exists.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        EXPECT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
        ::CloseHandle(process);
    }
}

// TRUE makes the comparison ignore case. -1 marks both strings as null-terminated.
bool same_file_name(const std::string& found, const fs::path& expected) {
    const std::wstring wide = detail::to_wide(found);
    return ::CompareStringOrdinal(wide.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The search string holds an empty entry and a quoted directory with a space. "tool.txt" and
// "plain" exist but have no executable extension, so they are never found. The folder "folder.exe"
// in the first directory is passed over for the file "folder.cmd" in the second. A full path
// without an extension still gets ".exe" added.
TEST(FindExecutableWindows, SearchesDirectoriesInOrderWithTheExecutableExtensions) {
    TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second dir";
    testing::write_text(first / "tool.txt", "");
    testing::write_text(first / "plain", "");
    fs::create_directories(first / "folder.exe");
    testing::write_text(second / "tool.exe", "");
    testing::write_text(second / "plain", "");
    testing::write_text(second / "folder.cmd", "");
    testing::write_text(second / "script.CMD", "");
    const std::string search = first.string() + ";;\"" + second.string() + "\"";
    struct Case {
        std::string name;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"tool", second / "tool.exe"},
        {"tool.exe", second / "tool.exe"},
        {"script", second / "script.CMD"},
        {"folder", second / "folder.cmd"},
        {"plain", std::nullopt},
        {"tool.txt", std::nullopt},
        {"", std::nullopt},
        {(second / "tool").string(), second / "tool.exe"},
        {(first / "plain").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = find_executable(c.name, search);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << found.value_or("");
        if (found) {
            // File names are compared as Windows does, without regard to case.
            EXPECT_TRUE(same_file_name(*found, *c.expected)) << *found;
        }
    }
    // With an empty search string there is nowhere to look, even for a name that exists.
    EXPECT_EQ(find_executable("tool", std::string()), std::nullopt);
}

// planted.exe sits in the current directory, while the only search directory does not exist, so
// any hit could only come from the current directory.
TEST(FindExecutableWindows, NeverLooksInTheCurrentDirectoryUnasked) {
    TempDir dir;
    testing::write_text(dir.path() / "planted.exe", "");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto found = find_executable("planted", (dir.path() / "elsewhere").string());
    fs::current_path(before);
    EXPECT_EQ(found, std::nullopt);
}

// The child-free check: the set variable comes back as UTF-8, and no name is empty or starts with
// '='.
TEST(CurrentEnvironmentWindows, ReflectsThisProcessInUtf8AndLeavesOutDriveEntries) {
    testing::ScopedVariable variable(L"FALVORN_CURRENT", L"\u4f60\u597d");
    const Environment env = current_environment();
    ASSERT_TRUE(env.count("FALVORN_CURRENT"));
    EXPECT_EQ(env.at("FALVORN_CURRENT"), "\xe4\xbd\xa0\xe5\xa5\xbd");
    for (const auto& [name, value] : env) {
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name.front(), '=');
    }
}

}  // namespace
}  // namespace falvorn::platform
