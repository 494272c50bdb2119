// The largest gap between two drains of the window's event queue while one task posts 2,048 progress
// updates (what a 1 GiB download reports), once as a burst and once paced over about two seconds.
// Prints "burst_max_gap_ms=…" and "paced_max_gap_ms=…".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include "qt_app/client_window.h"

namespace {

using falvorn::qt_app::ClientWindow;

constexpr int UPDATES = 2048;

bool idle(const ClientWindow& window) {
    return window.settled();
}

// Runs one posting task and returns the largest gap, in milliseconds, between the ends of two
// consecutive drains from the task's start until everything it posted has been shown.
double measure(ClientWindow& window, QTimer* drain, QLabel* status, QProgressBar* progress,
               std::chrono::microseconds pause) {
    std::vector<qint64> ticks;
    QElapsedTimer clock;
    QEventLoop loop;
    const auto connection = QObject::connect(drain, &QTimer::timeout, &loop, [&] {
        ticks.push_back(clock.nsecsElapsed());
        if (idle(window) && status->text() == QStringLiteral("done")) {
            loop.quit();
        }
    });
    clock.start();
    ticks.push_back(0);
    window.run_task(
        QStringLiteral("bench"),
        [status, progress, pause](const ClientWindow::TaskContext& context) {
            for (int index = 0; index < UPDATES; ++index) {
                // What the install flow's progress callback queues for one report.
                const QString text = QStringLiteral("正在下载 Codex：%1 MB").arg(index / 2);
                const int percent = 2 + index * 68 / (UPDATES - 1);
                context.ui([status, text](ClientWindow&) { status->setText(text); });
                context.ui([progress, percent](ClientWindow&) { progress->setValue(percent); });
                if (pause.count() > 0) {
                    std::this_thread::sleep_for(pause);
                }
            }
        },
        QStringLiteral("done"));
    loop.exec();
    QObject::disconnect(connection);
    qint64 largest = 0;
    for (std::size_t index = 1; index < ticks.size(); ++index) {
        largest = std::max(largest, ticks[index] - ticks[index - 1]);
    }
    progress->setValue(0);
    return static_cast<double>(largest) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    {
        QApplication app(argc, argv);
        ClientWindow window;
        window.show();
        // The bottom bar is on the dashboard.
        window.findChild<QStackedWidget*>(QStringLiteral("mainStack"))->setCurrentWidget(window.dashboard());
        if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return idle(window); }, 60000)) {
            std::fputs("window_drain_gap: the window did not settle\n", stderr);
            return 1;
        }
        auto* drain = window.findChild<QTimer*>(QStringLiteral("eventDrain"));
        auto* status = window.findChild<QLabel*>(QStringLiteral("bottomStatus"));
        auto* progress = window.findChild<QProgressBar*>();
        if (drain == nullptr || status == nullptr || progress == nullptr) {
            std::fputs("window_drain_gap: the window has no drain timer, status line or progress bar\n",
                       stderr);
            return 1;
        }
        const double burst = measure(window, drain, status, progress, std::chrono::microseconds(0));
        const double paced = measure(window, drain, status, progress, std::chrono::microseconds(1000));
        std::printf("burst_max_gap_ms=%.1f\npaced_max_gap_ms=%.1f\n", burst, paced);
    }
    return status;
}
