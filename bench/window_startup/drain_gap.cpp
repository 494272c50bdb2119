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
#include "tests/qt_app/window_test_access.h"

namespace {

using falvorn::qt_app::ClientWindow;
using Access = falvorn::qt_app::ClientWindow::TestAccess;

constexpr int UPDATES = 2048;

bool idle(const ClientWindow& window) {
    return ClientWindow::running_task_count() == 0 && Access::events(window)->empty();
}

// Runs one posting task and returns the largest gap, in milliseconds, between the ends of two
// consecutive drains from the task's start until everything it posted has been shown.
double measure(ClientWindow& window, std::chrono::microseconds pause) {
    std::vector<qint64> ticks;
    QElapsedTimer clock;
    QEventLoop loop;
    const auto connection = QObject::connect(Access::timer(window), &QTimer::timeout, &loop, [&] {
        ticks.push_back(clock.nsecsElapsed());
        if (idle(window) && Access::board(window).status_label->text() == QStringLiteral("done")) {
            loop.quit();
        }
    });
    clock.start();
    ticks.push_back(0);
    Access::run(
        window, QStringLiteral("bench"),
        [&window, pause] {
            for (int index = 0; index < UPDATES; ++index) {
                // What the install flow's progress callback queues for one report.
                const QString text = QStringLiteral("正在下载 Codex：%1 MB").arg(index / 2);
                const int percent = 2 + index * 68 / (UPDATES - 1);
                Access::ui(window, [&window, text] { Access::board(window).status_label->setText(text); });
                Access::ui(window, [&window, percent] { Access::board(window).progress->setValue(percent); });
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
    Access::board(window).progress->setValue(0);
    return static_cast<double>(largest) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    {
        QApplication app(argc, argv);
        ClientWindow window;
        window.show();
        Access::stack(window)->setCurrentWidget(window.dashboard());  // the bottom bar is on the dashboard
        if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return idle(window); }, 60000)) {
            std::fputs("window_drain_gap: the window did not settle\n", stderr);
            return 1;
        }
        const double burst = measure(window, std::chrono::microseconds(0));
        const double paced = measure(window, std::chrono::microseconds(1000));
        std::printf("burst_max_gap_ms=%.1f\npaced_max_gap_ms=%.1f\n", burst, paced);
    }
    return status;
}
