// From start to a dashboard that shows the balance, for a user whose code is remembered, beside the
// floor: a bare window's start-up plus the sign-in's round trips. The gateway sits behind a delaying
// loopback relay; each sample is a fresh process, timed from its spawn to its exit (it exits the moment
// the balance is shown).
//   dashboard_startup_probe --gateway-port P --client PROGRAM --bare PROGRAM [--delay-ms D] [--runs N]
// Prints, for one-way delays D/2 and D: the median of the client, the floor (the bare window's median
// plus R round trips, 3 by default: the connection, the activation, the catalog and the usage at once),
// and the client's round trips ((median at D - median at D/2) / D).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/sign_in/delay_proxy.h"

extern char** environ;

namespace {

using falvorn::bench::median;
using Clock = std::chrono::steady_clock;

struct Options {
    int gateway_port = 0;
    std::string client;
    std::string bare;
    int delay_ms = 50;
    int runs = 15;
    double floor_round_trips = 3;  // over HTTP: the connection, the activation, the catalog and usage at once
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "dashboard_startup_probe: %s\n", message.c_str());
    std::exit(1);
}

// Wall time of one run of `arguments`, in milliseconds; fails on a non-zero exit.
double run_ms(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const Clock::time_point begin = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        fail("cannot start " + arguments[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Clock::time_point end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(arguments[0] + " failed");
    }
    return std::chrono::duration<double, std::milli>(end - begin).count();
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--gateway-port") {
            options.gateway_port = std::stoi(value());
        } else if (arg == "--client") {
            options.client = value();
        } else if (arg == "--bare") {
            options.bare = value();
        } else if (arg == "--delay-ms") {
            options.delay_ms = std::stoi(value());
        } else if (arg == "--floor-round-trips") {
            options.floor_round_trips = std::stod(value());
        } else if (arg == "--runs") {
            options.runs = std::stoi(value());
        } else {
            fail("unknown argument: " + arg);
        }
    }
    if (options.gateway_port <= 0 || options.client.empty() || options.bare.empty() || options.delay_ms < 2 ||
        options.runs <= 0) {
        fail(
            "usage: dashboard_startup_probe --gateway-port P --client PROGRAM --bare PROGRAM [--delay-ms D] "
            "[--runs N] [--floor-round-trips R]");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    falvorn::bench::DelayProxy proxy(options.gateway_port);
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    run_ms({options.client, "--seed", address, "FALVORN-DEMO-2026"});

    const int delays[] = {options.delay_ms / 2, options.delay_ms};
    double client[2] = {0, 0};
    double bare = 0;
    std::vector<double> bare_samples;
    for (int d = 0; d < 2; ++d) {
        proxy.set_delay(std::chrono::milliseconds(delays[d]));
        std::vector<double> samples;
        for (int run = 0; run < options.runs; ++run) {
            // Interleaved, so that a busy moment of the machine weighs on both alike.
            samples.push_back(run_ms({options.client}));
            bare_samples.push_back(run_ms({options.bare, "--one-line"}));
        }
        client[d] = median(samples);
    }
    bare = median(bare_samples);
    const double round_trips = (client[1] - client[0]) / options.delay_ms;
    std::printf("bare_one_line_ms=%.1f\n", bare);
    for (int d = 0; d < 2; ++d) {
        const double floor = bare + options.floor_round_trips * 2 * delays[d];
        std::printf(
            "dashboard_start_ms_at_%dms=%.1f floor_ms=%.1f (bare window + %.0f round trips) ratio=%.2f\n",
            delays[d], client[d], floor, options.floor_round_trips, client[d] / floor);
    }
    std::printf("dashboard_round_trips=%.2f (median at %d ms - median at %d ms, over %d ms)\n", round_trips,
                delays[1], delays[0], options.delay_ms);
    return 0;
}
