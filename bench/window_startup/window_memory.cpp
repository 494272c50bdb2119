// Resident memory of a shown, idle window, read from /proc/self/status:
//   window_memory bare                           an empty QMainWindow of the client's size
//   window_memory client --server URL --code C   the client at its gate, then signed in against URL
// Prints "bare_rss_kib=…", or "client_gate_rss_kib=…" and "client_signed_in_rss_kib=…".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>

#include "qt_app/client_window.h"

namespace {

constexpr int WAIT_MS = 60000;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Lets pending paints and deferred work run before memory is read.
void settle() {
    QTest::qWait(300);
}

int bare() {
    QMainWindow window;
    window.resize(1320, 820);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fputs("window_memory: the bare window was not shown\n", stderr);
        return 1;
    }
    settle();
    std::printf("bare_rss_kib=%ld\n", resident_kib());
    return 0;
}

int client(const QString& server, const QString& code) {
    using falvorn::qt_app::ClientWindow;
    const auto idle = [](const ClientWindow& window) { return window.settled(); };
    falvorn::qt_app::WindowSettings settings;
    settings.server_url = server;
    ClientWindow window(settings);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return idle(window); }, WAIT_MS)) {
        std::fputs("window_memory: the window did not settle\n", stderr);
        return 1;
    }
    settle();
    std::printf("client_gate_rss_kib=%ld\n", resident_kib());

    auto* code_input = window.findChild<QLineEdit*>(QStringLiteral("activationCode"));
    auto* gate = window.findChild<QWidget*>(QStringLiteral("activationGate"));
    auto* sign_in = gate != nullptr ? gate->findChild<QPushButton*>(QStringLiteral("primary")) : nullptr;
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("mainStack"));
    if (code_input == nullptr || sign_in == nullptr || stack == nullptr) {
        std::fputs("window_memory: the gate has no code field or sign-in button\n", stderr);
        return 1;
    }
    QTest::keyClicks(code_input, code);
    QTest::mouseClick(sign_in, Qt::LeftButton);
    const bool signed_in = QTest::qWaitFor(
        [&] {
            const auto* balance = window.findChild<QLabel*>(QStringLiteral("balanceValue"));
            return idle(window) && stack->currentIndex() == 1 && balance != nullptr &&
                   balance->text() != QStringLiteral("--");
        },
        WAIT_MS);
    if (!signed_in) {
        std::fputs("window_memory: sign-in failed\n", stderr);
        return 1;
    }
    settle();
    std::printf("client_signed_in_rss_kib=%ld\n", resident_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 2;
    {
        QApplication app(argc, argv);
        const QStringList arguments = QApplication::arguments();
        if (arguments.size() == 2 && arguments[1] == QStringLiteral("bare")) {
            status = bare();
        } else if (arguments.size() == 6 && arguments[1] == QStringLiteral("client") &&
                   arguments[2] == QStringLiteral("--server") && arguments[4] == QStringLiteral("--code")) {
            status = client(arguments[3], arguments[5]);
        } else {
            std::fputs("usage: window_memory bare | window_memory client --server URL --code CODE\n", stderr);
        }
    }
    // Same exit path as the client: a task still running is not waited for.
    if (falvorn::qt_app::ClientWindow::running_task_count() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
