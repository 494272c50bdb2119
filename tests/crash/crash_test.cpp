// Work killed with SIGKILL at random moments and at every step: what the user is left with is always
// a whole file and a working application.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relative path -> content ("/" for a directory) of everything under `root`.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(root))) {
        return entries;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        entries[name] = entry.is_directory() ? "/" : read_file(entry.path());
    }
    return entries;
}

std::string payload(const std::string& token, const std::string& model) {
    return R"({"api_keys": {"TAVRIN_API_KEY": ")" + token +
           R"(", "TAVRIN_CODEX_BASE_URL": "https://gw.example/v1"}, "models": {"codex": ")" + model +
           R"("}, "plan": {"name": "Pro"}, "device": {"id": "dev-1"}})";
}

// The state file without the moment it was written.
platform::Json state_without_time(const std::string& text) {
    platform::Json state = platform::parse_json(text);
    state.erase("updated_at");
    return state;
}

TEST(CrashMatrix, WritersKilledAtRandomMomentsLeaveEachFileOldOrNew) {
    TempHome home;
    const std::vector<std::string> payloads = {
        home.write_file("a.json", payload("fk-crash-aaaaaaaaaaaaaaaa-FAKE", "model-a")).string(),
        home.write_file("b.json", payload("fk-crash-bbbbbbbbbbbbbbbb-FAKE", "model-b")).string()};
    const fs::path config = home.path() / ".codex" / "config.toml";
    const fs::path env = home.path() / ".falvorn" / "codex.env";
    const fs::path state = home.path() / ".falvorn" / "codex-config-state.json";
    const auto argv = [&](std::size_t which) {
        return std::vector<std::string>{CODEX_CONFIG_WRITER_BIN, "--activation-json", payloads[which],
                                        "--home", home.str()};
    };

    // The two versions of each file, and how long one run takes here.
    std::vector<std::string> configs;
    std::vector<std::string> envs;
    std::vector<platform::Json> states;
    std::vector<std::chrono::nanoseconds> durations;
    for (std::size_t round = 0; round < 6; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto run = platform::run_captured(argv(round % 2), 30s);
        durations.push_back(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        if (round < 2) {
            configs.push_back(read_file(config));
            envs.push_back(read_file(env));
            states.push_back(state_without_time(read_file(state)));
        }
    }
    ASSERT_NE(configs[0], configs[1]);
    ASSERT_NE(envs[0], envs[1]);
    std::sort(durations.begin(), durations.end());
    const auto typical = durations[durations.size() / 2];

    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<long long> moment(0, std::chrono::nanoseconds(typical * 5 / 4).count());
    int killed = 0;
    constexpr int TRIALS = 200;
    for (int trial = 0; trial < TRIALS; ++trial) {
        platform::SpawnOptions options;
        options.argv = argv(static_cast<std::size_t>(trial) % 2);
        const long pid = platform::spawn_detached(options);
        std::this_thread::sleep_for(std::chrono::nanoseconds(moment(random)));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        const int status = platform::wait_for_exit(pid);
        killed += status == -SIGKILL ? 1 : 0;
        ASSERT_TRUE(status == 0 || status == -SIGKILL) << "trial " << trial << ": status " << status;

        const std::string config_now = read_file(config);
        const std::string env_now = read_file(env);
        EXPECT_TRUE(config_now == configs[0] || config_now == configs[1]) << "trial " << trial << "\n"
                                                                          << config_now;
        EXPECT_TRUE(env_now == envs[0] || env_now == envs[1]) << "trial " << trial;
        platform::Json state_now;
        ASSERT_NO_THROW(state_now = state_without_time(read_file(state))) << "trial " << trial;
        EXPECT_TRUE(state_now == states[0] || state_now == states[1]) << "trial " << trial;
        EXPECT_EQ(file_mode(env), 0600u);
        if (HasFailure()) {
            break;
        }
    }
    std::cout << "killed " << killed << " of " << TRIALS << " writers (a run takes about "
              << std::chrono::duration_cast<std::chrono::microseconds>(typical).count() << " us)\n";
    // The moments are spread over a whole run, so most writers die before they finish.
    EXPECT_GT(killed, TRIALS / 4);

    // The next write sweeps what the killed writers left behind.
    ASSERT_EQ(platform::run_captured(argv(0), 30s).exit_code, 0);
    for (const fs::path& file : {config, env, state}) {
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("." + file.filename().string() + ".")) << name;
        }
    }
}

class InstallationCrash : public ::testing::Test {
protected:
    InstallationCrash() {
        for (const char* version : {"1", "2", "3"}) {
            const fs::path app = home_.path() / (std::string("source-") + version) / "Codex.app";
            FakeBundle bundle;
            bundle.version = version;
            write_fake_bundle(app, bundle);
            write_text(app / "Contents" / "Resources" / "data.bin", std::string(4096, version[0]));
            sources_[version] = app;
            trees_[version] = tree(app);
        }
    }

    // Runs one swap of `version`; with `crash_at` the process is killed after that many changes to the
    // Applications folder. Returns the exit status (-9 when killed).
    int swap(const std::string& version, bool reject, long crash_at = 0) {
        platform::Environment env = platform::current_environment();
        env["PATH"] = std::string(FALVORN_FAKES_DIR) + ":" + env["PATH"];
        if (crash_at > 0) {
            env["LD_PRELOAD"] = CRASH_SHIM_LIB;
            env["CRASH_AT"] = std::to_string(crash_at);
            env["CRASH_FILTER"] = apps_.string();
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        }
        std::vector<std::string> argv = {SWAP_DRIVER_BIN, sources_[version].string(), apps_.string()};
        if (reject) {
            argv.emplace_back("reject");
        }
        const auto run = platform::run_captured(argv, 60s, env);
        EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 3 || run.exit_code == -SIGKILL)
            << run.exit_code << " " << run.stderr_text;
        return run.exit_code;
    }

    // The installed application's version when it is whole, "" when there is none, "torn" otherwise.
    std::string installed() {
        const auto now = tree(apps_ / "Codex.app");
        if (now.empty()) {
            return "";
        }
        for (const auto& [version, expected] : trees_) {
            if (now == expected) {
                return version;
            }
        }
        return "torn";
    }

    bool leftovers() const {
        return fs::exists(apps_ / ".Codex.app.installing") || fs::exists(apps_ / ".Codex.app.backup");
    }

    // What the window does at its start.
    void recover() {
        const auto run = platform::run_captured({SWAP_DRIVER_BIN, "recover", home_.str()}, 60s);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    }

    TempHome home_;
    fs::path apps_ = home_.path() / "Applications";
    std::map<std::string, fs::path> sources_;
    std::map<std::string, std::map<std::string, std::string>> trees_;
};

// Every step of the swap (and of its rollback when the installed copy is refused) is a place where the
// process can die. Afterwards a failing installation still leaves the user with a whole application
// when there was one, and a good installation leaves the new one and nothing else.
TEST_F(InstallationCrash, KilledAtEachStepTheNextInstallationLeavesAWorkingApp) {
    int crashes = 0;
    for (const bool window_starts : {false, true}) {
        for (const bool had_previous : {true, false}) {
            for (const bool rejected : {false, true}) {
                for (long step = 1;; ++step) {
                    SCOPED_TRACE((window_starts ? "window started, " : "") +
                                 std::string(had_previous ? "previous app, " : "no previous app, ") +
                                 std::string(rejected ? "copy refused, " : "copy accepted, ") +
                                 "killed after step " + std::to_string(step));
                    fs::remove_all(apps_);
                    if (had_previous) {
                        ASSERT_EQ(swap("1", false), 0);
                    }
                    const int status = swap("2", rejected, step);
                    if (status != -SIGKILL) {
                        break;  // the swap ended before that many steps
                    }
                    ++crashes;
                    // Whatever the user has under the name is whole.
                    const std::string after_crash = installed();
                    EXPECT_NE(after_crash, "torn");

                    // The window's start puts back a previous application the swap had moved aside, and a
                    // copy that never passed its check makes way for it.
                    if (window_starts) {
                        recover();
                        const std::string recovered = installed();
                        EXPECT_FALSE(leftovers());
                        if (had_previous) {
                            EXPECT_TRUE(recovered == "1" || (recovered == "2" && !rejected)) << recovered;
                        } else {
                            EXPECT_TRUE(recovered.empty() || recovered == "2") << recovered;
                        }
                    }

                    // A failing installation next: the previous whole application survives.
                    EXPECT_EQ(swap("3", true), 3);
                    const std::string after_failure = installed();
                    EXPECT_NE(after_failure, "torn");
                    if (had_previous) {
                        EXPECT_TRUE(after_failure == "1" || after_failure == "2") << after_failure;
                    } else {
                        EXPECT_TRUE(after_failure.empty() || after_failure == "2") << after_failure;
                    }
                    EXPECT_FALSE(leftovers());

                    // A good installation next: the new application, nothing left over.
                    EXPECT_EQ(swap("3", false), 0);
                    EXPECT_EQ(installed(), "3");
                    EXPECT_FALSE(leftovers());
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
    std::cout << "killed " << crashes << " installations at their steps\n";
    EXPECT_GT(crashes, 8);
}

}  // namespace
}  // namespace falvorn::test
