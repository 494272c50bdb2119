#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace falvorn::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto GENEROUS = 60s;

fs::path write_executable(const fs::path& path, const std::string& content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
    return path;
}

fs::path write_script(const fs::path& path, const std::string& body) {
    return write_executable(path, "#!/bin/sh\n" + body, fs::perms::owner_all | fs::perms::group_read);
}

// A process counts as gone once it no longer exists or is only a zombie waiting for a reaper.
bool process_gone(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

TEST(RunCaptured, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
    // Each stream gets more than a pipe buffer's worth while the other is also being written, and the
    // larger one is written first to the stream a naive reader would read second.
    const std::string script =
        "yes 'stderr line' | head -c 1500000 >&2; "
        "yes 'stdout line' | head -c 1300000; "
        "yes 'stderr tail' | head -c 200000 >&2";
    const CapturedRun run = run_captured({"/bin/sh", "-c", script}, GENEROUS);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.stdout_text.size(), 1300000u);
    ASSERT_EQ(run.stderr_text.size(), 1700000u);
    EXPECT_EQ(run.stdout_text.substr(0, 24), "stdout line\nstdout line\n");
    EXPECT_EQ(run.stderr_text.substr(0, 24), "stderr line\nstderr line\n");
    EXPECT_EQ(run.stderr_text.substr(1500000 - 12, 24), "stderr line\nstderr tail\n");
}

TEST(RunCaptured, ReportsExitStatusAndSignals) {
    struct Case {
        std::string script;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"printf 'out'; printf 'err' >&2", 0, "out", "err"},
        {"echo failing >&2; exit 7", 7, "", "failing\n"},
        {"exit 255", 255, "", ""},
        {"printf partial; kill -TERM $$", -SIGTERM, "partial", ""},
        {"kill -KILL $$", -SIGKILL, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const CapturedRun run = run_captured({"/bin/sh", "-c", c.script}, GENEROUS);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.stdout_text, c.out);
        EXPECT_EQ(run.stderr_text, c.err);
        EXPECT_FALSE(run.timed_out);
    }
}

TEST(RunCaptured, PassesArgumentsWithoutAShell) {
    const CapturedRun run = run_captured({"printf", "%s|", "a b", "$HOME", "*", "'q'"}, GENEROUS);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "a b|$HOME|*|'q'|");
}

TEST(RunCaptured, StandardInputIsEmpty) {
    const CapturedRun run = run_captured({"cat"}, GENEROUS);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "");
}

TEST(RunCaptured, TimeOutKillsTheProgram) {
    const CapturedRun run = run_captured({"sleep", "30"}, 200ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -SIGKILL);
}

TEST(RunCaptured, TimeOutAppliesAfterTheProgramClosesItsOutput) {
    const CapturedRun run = run_captured({"/bin/sh", "-c", "echo early; exec >&- 2>&- sleep 30"}, 300ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -SIGKILL);
    EXPECT_EQ(run.stdout_text, "early\n");
}

TEST(RunCaptured, TimeOutKillsTheWholeProcessGroup) {
    test::TempHome home;
    const fs::path pid_file = home.path() / "grandchild.pid";
    // The grandchild keeps the output pipes open; it must die with its parent.
    const std::string script = "sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait";
    const CapturedRun run = run_captured({"/bin/sh", "-c", script}, 500ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -SIGKILL);
    const std::string pid_text = test::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const long grandchild = std::stol(pid_text);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!process_gone(grandchild) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunCaptured, ConcurrentStartsDoNotHoldEachOthersPipes) {
    // Programs started from other threads while a run is in progress must not inherit its pipes, or
    // its reads would only end when they do.
    test::TempHome home;
    const fs::path flag = home.path() / "release";
    const std::string wait_script = "while [ ! -e '" + flag.string() + "' ]; do sleep 0.05; done";
    std::vector<long> waiting;
    std::atomic<bool> short_runs_done{false};
    std::thread starter([&] {
        while (!short_runs_done && waiting.size() < 200) {
            waiting.push_back(
                spawn_detached(SpawnOptions{{"/bin/sh", "-c", wait_script}, std::nullopt, std::nullopt}));
        }
    });
    std::vector<std::thread> short_runs;
    std::vector<CapturedRun> results(4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        short_runs.emplace_back([&results, i] {
            for (int round = 0; round < 10; ++round) {
                results[i] = run_captured({"/bin/sh", "-c", "echo run " + std::to_string(i)}, 10s);
                if (results[i].timed_out) {
                    return;
                }
            }
        });
    }
    for (auto& thread : short_runs) {
        thread.join();
    }
    short_runs_done = true;
    starter.join();
    std::ofstream(flag) << "done";
    for (long pid : waiting) {
        wait_for_exit(pid);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].timed_out) << i;
        EXPECT_EQ(results[i].stdout_text, "run " + std::to_string(i) + "\n");
    }
}

TEST(RunCaptured, ProgramsThatCannotStartRaiseProcessError) {
    test::TempHome home;
    const fs::path plain = write_executable(home.path() / "plain.txt", "echo hi\n",
                                            fs::perms::owner_read | fs::perms::owner_write);
    // Executable bit set, but not a format the kernel can run: the failed exec must surface here,
    // not as exit status 127 from the child.
    const fs::path garbage = write_executable(home.path() / "garbage",
                                              std::string("\x7f"
                                                          "ELF\x01\x02",
                                                          6),
                                              fs::perms::owner_all);
    const fs::path missing_interpreter = write_executable(
        home.path() / "missing-interpreter", "#!/nonexistent/interpreter\n", fs::perms::owner_all);
    const std::vector<std::vector<std::string>> argvs = {
        {"falvorn-no-such-program-4711"},
        {(home.path() / "absent").string()},
        {plain.string()},
        {garbage.string()},
        {missing_interpreter.string()},
        {home.str()},
        {},
        {""},
    };
    for (const auto& argv : argvs) {
        SCOPED_TRACE(argv.empty() ? std::string("<empty argv>") : argv.front());
        EXPECT_THROW(run_captured(argv, GENEROUS), ProcessError);
    }
}

TEST(RunCaptured, LooksUpTheProgramOnThePathOfTheGivenEnvironment) {
    test::TempHome home;
    write_script(home.path() / "bin" / "falvorn-greeter", "printf '%s:%s' \"$GREETING\" \"$1\"\n");
    Environment env{{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}, {"GREETING", "hello 世界"}};
    const CapturedRun run = run_captured({"falvorn-greeter", "arg"}, GENEROUS, env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "hello 世界:arg");
    // The same name is not on this process's PATH.
    EXPECT_THROW(run_captured({"falvorn-greeter"}, GENEROUS), ProcessError);
}

TEST(RunCaptured, GivenEnvironmentReplacesThisProcesssEnvironment) {
    test::ScopedEnv leaked("FALVORN_PARENT_ONLY", "parent");
    Environment env{{"PATH", "/usr/bin:/bin"}, {"ONLY_CHILD", "x=y"}};
    const CapturedRun run = run_captured({"/bin/sh", "-c", "env | sort"}, GENEROUS, env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.stdout_text.find("ONLY_CHILD=x=y\n"), std::string::npos);
    EXPECT_EQ(run.stdout_text.find("FALVORN_PARENT_ONLY"), std::string::npos);
}

TEST(CurrentEnvironment, ReflectsThisProcess) {
    test::ScopedEnv value("FALVORN_PROBE", "a=b c");
    const Environment env = current_environment();
    ASSERT_EQ(env.count("FALVORN_PROBE"), 1u);
    EXPECT_EQ(env.at("FALVORN_PROBE"), "a=b c");
}

TEST(SpawnDetached, RunsWithItsOwnEnvironmentAndDirectoryAndReportsStatus) {
    test::TempHome home;
    const fs::path work = home.path() / "work dir";
    fs::create_directories(work);
    SpawnOptions options;
    options.argv = {"sh", "-c", "pwd > out.txt; printf '%s\\n' \"$FALVORN_VALUE\" >> out.txt; exit 3"};
    options.env = Environment{{"PATH", "/usr/bin:/bin"}, {"FALVORN_VALUE", "値 with spaces"}};
    options.cwd = work.string();
    const long pid = spawn_detached(options);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(wait_for_exit(pid), 3);
    EXPECT_EQ(test::read_file(work / "out.txt"), work.string() + "\n値 with spaces\n");
}

TEST(SpawnDetached, InheritsThisProcesssEnvironmentAndReportsSignals) {
    test::TempHome home;
    test::ScopedEnv value("FALVORN_INHERITED", "yes");
    const fs::path out = home.path() / "out.txt";
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c",
                    "printf '%s' \"$FALVORN_INHERITED\" > '" + out.string() + "'; kill -TERM $$"};
    const long pid = spawn_detached(options);
    EXPECT_EQ(wait_for_exit(pid), -SIGTERM);
    EXPECT_EQ(test::read_file(out), "yes");
}

// A started program gets the standard streams and nothing else, whatever this process has open without
// close-on-exec (a socket of another task, a file).
TEST(SpawnDetached, StartedProgramsGetOnlyTheStandardStreams) {
    test::TempHome home;
    const fs::path file = home.write_file("open.txt", "x");
    const int leaked = ::open(file.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GT(leaked, 2);
    // Says whether the shell itself holds that descriptor.
    const std::string script = "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked; exit 0";

    const auto captured = run_captured({"/bin/sh", "-c", script}, GENEROUS);
    EXPECT_EQ(captured.stdout_text, "") << "run_captured child holds descriptors";

    const fs::path out = home.path() / "fds.txt";
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "{ " + script + "; } > '" + out.string() + "'"};
    EXPECT_EQ(wait_for_exit(spawn_detached(options)), 0);
    EXPECT_EQ(test::read_file(out), "") << "spawned child holds descriptors";
    ::close(leaked);
}

TEST(SpawnDetached, ReapInBackgroundLeavesNoZombie) {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    const long pid = spawn_detached(options);
    reap_in_background(pid);
    // A zombie keeps its /proc entry until its parent collects it; bounded wait for the reaper thread.
    const fs::path entry = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 1000 && fs::exists(entry); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_THROW(wait_for_exit(pid), ProcessError);
}

TEST(SpawnDetached, FailuresToStartRaiseProcessError) {
    test::TempHome home;
    SpawnOptions missing;
    missing.argv = {"falvorn-no-such-program-4711"};
    EXPECT_THROW(spawn_detached(missing), ProcessError);

    SpawnOptions bad_cwd;
    bad_cwd.argv = {"/bin/true"};
    bad_cwd.cwd = (home.path() / "no-such-dir").string();
    EXPECT_THROW(spawn_detached(bad_cwd), ProcessError);

    SpawnOptions not_on_env_path;
    not_on_env_path.argv = {"sh", "-c", "true"};
    not_on_env_path.env = Environment{{"PATH", home.str()}};
    EXPECT_THROW(spawn_detached(not_on_env_path), ProcessError);
}

TEST(FindExecutable, SearchesDirectoriesInOrderAndSkipsWhatCannotRun) {
    test::TempHome home;
    const fs::path a = home.path() / "a";
    const fs::path b = home.path() / "b";
    const fs::path c = home.path() / "c";
    // "tool": not executable in a, a directory in b, a real one in c.
    write_executable(a / "tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(b / "tool");
    write_script(c / "tool", "exit 0\n");
    // "both": executable in b and c; the first directory wins.
    write_script(b / "both", "exit 0\n");
    write_script(c / "both", "exit 0\n");
    // A symbolic link to an executable counts; the path is returned as found, not resolved.
    fs::create_symlink(c / "tool", a / "linked");

    const std::string search = a.string() + ":" + b.string() + "/:" + c.string();
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"tool", (c / "tool").string()},
        {"both", (b / "both").string()},
        {"linked", (a / "linked").string()},
        {"absent", std::nullopt},
        {"", std::nullopt},
        {(c / "tool").string(), (c / "tool").string()},
        {(a / "tool").string(), std::nullopt},
        {(b / "tool").string(), std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(find_executable(item.name, search), item.expected);
    }
    EXPECT_EQ(find_executable("tool", ""), std::nullopt);
}

TEST(FindExecutable, UsesThisProcesssPathByDefault) {
    test::TempHome home;
    write_script(home.path() / "bin" / "falvorn-probe-tool", "exit 0\n");
    test::ScopedEnv path("PATH", (home.path() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(find_executable("falvorn-probe-tool"), (home.path() / "bin" / "falvorn-probe-tool").string());
    EXPECT_EQ(find_executable("falvorn-no-such-program-4711"), std::nullopt);
}

TEST(FindExecutable, EmptyEntryMeansTheCurrentDirectory) {
    test::TempHome home;
    write_script(home.path() / "here-tool", "exit 0\n");
    const fs::path previous = fs::current_path();
    fs::current_path(home.path());
    const auto found = find_executable("here-tool", "/nonexistent::/also-nonexistent");
    fs::current_path(previous);
    EXPECT_EQ(found, std::optional<std::string>("./here-tool"));
}

}  // namespace
}  // namespace falvorn::platform
