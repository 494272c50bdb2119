// Round trips and connections of the window's gateway requests through a delaying loopback relay:
//   sign_in_probe --gateway-port P [--https --ca FILE] [--label NAME] [--delay-ms D] [--runs N]
// Each run opens a fresh window offscreen, signs in with the demo code, refreshes the usage and asks the
// assistant one question, once with D/2 ms and once with D ms each way. Prints per operation the
// connections opened and the round trips: (median time at D - median time at D/2) / D. Comparing two
// delays rather than a delay with none leaves out waits that only loopback timing has (a delayed
// acknowledgement meeting a small write shows up at zero delay but not once packets take a while).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include "bench/figures.h"
#include "bench/sign_in/delay_proxy.h"
#include "qt_app/client_window.h"

namespace {

using falvorn::bench::median;
using Clock = std::chrono::steady_clock;
using falvorn::qt_app::ClientWindow;

constexpr auto WAIT_LIMIT = std::chrono::seconds(60);

struct Options {
    int gateway_port = 0;
    bool https = false;
    std::string ca;
    std::string label;  // names the rows; the scheme when empty
    int delay_ms = 50;
    int runs = 5;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "sign_in_probe: %s\n", message.c_str());
    std::exit(1);
}

// Runs the event loop until `done` holds; returns the moment it was first seen to hold.
Clock::time_point wait_for(const std::function<bool()>& done, const char* what) {
    const Clock::time_point limit = Clock::now() + WAIT_LIMIT;
    while (!done()) {
        if (Clock::now() > limit) {
            fail(std::string("timed out waiting for ") + what);
        }
        QApplication::processEvents(QEventLoop::AllEvents);
        QThread::usleep(200);
    }
    return Clock::now();
}

template <typename Widget>
Widget* find_widget(QWidget& root, const std::function<bool(Widget*)>& match, const char* what) {
    for (Widget* widget : root.findChildren<Widget*>()) {
        if (match(widget)) {
            return widget;
        }
    }
    fail(std::string("no widget: ") + what);
}

template <typename Widget>
Widget* named(QWidget& root, const char* name) {
    auto* widget = root.findChild<Widget*>(QString::fromLatin1(name));
    if (widget == nullptr) {
        fail(std::string("no widget: ") + name);
    }
    return widget;
}

// The buttons' object names are their style's ("primary", "smallButton"); their labels tell them apart.
QPushButton* button(QWidget& root, const QString& text) {
    return find_widget<QPushButton>(
        root, [&](QPushButton* b) { return b->text() == text; }, qPrintable(text));
}

struct Sample {
    double sign_in_ms = 0, refresh_ms = 0, chat_ms = 0;
    long sign_in_connections = 0, refresh_connections = 0, chat_connections = 0;
};

Sample one_run(const Options& options, falvorn::bench::DelayProxy& proxy) {
    falvorn::qt_app::WindowSettings settings;
    settings.server_url = QString::fromStdString(std::string(options.https ? "https" : "http") +
                                                 "://127.0.0.1:" + std::to_string(proxy.port()));
    if (options.https) {
        settings.http_options.ca_bundle = options.ca;
    }
    ClientWindow window(settings);
    window.show();
    // The window shows what its tasks post at each tick of its 80 ms timer; ticking every millisecond
    // keeps that wait out of the figures.
    auto* drain = window.findChild<QTimer*>(QStringLiteral("eventDrain"));
    if (drain == nullptr) {
        fail("no timer: eventDrain");
    }
    drain->setInterval(1);
    const auto idle = [] { return ClientWindow::running_task_count() == 0; };
    wait_for(idle, "the start-up preflight");

    // The dashboard joins the window after its first paint.
    QStackedWidget* stack = nullptr;
    QLabel* status = nullptr;
    QLabel* balance = nullptr;
    QTextEdit* log = nullptr;
    wait_for(
        [&] {
            stack = window.findChild<QStackedWidget*>(QStringLiteral("mainStack"));
            status = window.findChild<QLabel*>(QStringLiteral("bottomStatus"));
            balance = window.findChild<QLabel*>(QStringLiteral("balanceValue"));
            log = window.findChild<QTextEdit*>(QStringLiteral("chat"));
            return stack != nullptr && status != nullptr && balance != nullptr && log != nullptr;
        },
        "the dashboard (mainStack, bottomStatus, balanceValue, chat)");
    auto* code = named<QLineEdit>(window, "activationCode");
    code->setText(QStringLiteral("FALVORN-DEMO-2026"));

    Sample sample;
    const auto measure = [&](QPushButton* start, const std::function<bool()>& shown, double& ms,
                             long& connections, const char* what) {
        const long before = proxy.accepted();
        const Clock::time_point begin = Clock::now();
        start->click();
        const Clock::time_point end = wait_for(shown, what);
        ms = std::chrono::duration<double, std::milli>(end - begin).count();
        wait_for(idle, what);  // follow-up work ends before the next operation starts
        connections = proxy.accepted() - before;
    };

    measure(
        button(window, QStringLiteral("激活并进入")),
        [&] { return stack->currentIndex() == 1 && balance->text() != QStringLiteral("--"); },
        sample.sign_in_ms, sample.sign_in_connections, "the sign-in");
    measure(
        button(window, QStringLiteral("刷新余量")),
        [&] { return status->text() == QStringLiteral("余量已刷新"); }, sample.refresh_ms,
        sample.refresh_connections, "the usage refresh");
    auto* ask = named<QLineEdit>(window, "askInput");
    ask->setText(QStringLiteral("怎么安装 Codex？"));
    // The answer is shown when the assistant's task reports success; the usage refresh that an answer
    // queues comes after and is not part of the question's wait (its connections are counted, though).
    measure(
        button(window, QStringLiteral("发送")),
        [&] { return status->text() == QStringLiteral("助手回答完成"); }, sample.chat_ms,
        sample.chat_connections, "the assistant's answer");
    if (!log->toPlainText().contains(QStringLiteral("安装助手："))) {
        fail("the assistant's answer is not in the log");
    }
    window.close();
    return sample;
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
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--ca") {
            options.ca = value();
        } else if (arg == "--label") {
            options.label = value();
        } else if (arg == "--delay-ms") {
            options.delay_ms = std::stoi(value());
        } else if (arg == "--runs") {
            options.runs = std::stoi(value());
        } else {
            fail("unknown argument: " + arg);
        }
    }
    if (options.gateway_port <= 0 || options.delay_ms < 2 || options.runs <= 0 ||
        (options.https && options.ca.empty())) {
        fail(
            "usage: sign_in_probe --gateway-port P [--https --ca FILE] [--label NAME] [--delay-ms D] "
            "[--runs N]");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const Options options = parse(argc, argv);
    falvorn::bench::DelayProxy proxy(options.gateway_port);

    std::vector<Sample> plain, delayed;
    // Alternating, so that a busy moment of the machine falls on both sides alike.
    for (int run = 0; run < options.runs; ++run) {
        proxy.set_delay(std::chrono::milliseconds(options.delay_ms / 2));
        plain.push_back(one_run(options, proxy));
        proxy.set_delay(std::chrono::milliseconds(options.delay_ms));
        delayed.push_back(one_run(options, proxy));
    }

    const std::string label = !options.label.empty() ? options.label : options.https ? "https" : "http";
    const double round_trip_ms = 2.0 * (options.delay_ms - options.delay_ms / 2);
    struct Row {
        const char* name;
        double Sample::*ms;
        long Sample::*connections;
        int floor;
    };
    const Row rows[] = {
        {"sign_in", &Sample::sign_in_ms, &Sample::sign_in_connections, options.https ? 4 : 3},
        {"usage_refresh", &Sample::refresh_ms, &Sample::refresh_connections, 1},
        {"assistant_question", &Sample::chat_ms, &Sample::chat_connections, 1},
    };
    for (const Row& row : rows) {
        std::vector<double> base, slow;
        long connections = 0;
        for (int run = 0; run < options.runs; ++run) {
            base.push_back(plain[run].*row.ms);
            slow.push_back(delayed[run].*row.ms);
            connections = std::max(connections, delayed[run].*row.connections);
        }
        const double extra = median(slow) - median(base);
        std::printf(
            "%s %s: connections_opened=%ld round_trips=%.1f floor=%d (median %.0f ms at %d ms each "
            "way, %.0f ms at %d ms)\n",
            label.c_str(), row.name, connections, extra / round_trip_ms, row.floor, median(slow),
            options.delay_ms, median(base), options.delay_ms / 2);
    }
    return 0;
}
