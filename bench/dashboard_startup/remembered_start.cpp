// The client as main starts it for a returning user: the remembered address and code sign it in on its
// own. Exits the moment the dashboard shows the balance (status 0), or after a minute (status 1).
//   remembered_start                 start, wait for the balance, exit
//   remembered_start --seed URL CODE sign in once with "记住激活码" ticked, so that later starts find both
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include "qt_app/client_window.h"

namespace {

using falvorn::qt_app::ClientWindow;

constexpr int LIMIT_MS = 60000;

bool balance_shown(ClientWindow& window) {
    const auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("mainStack"));
    const auto* balance = window.findChild<QLabel*>(QStringLiteral("balanceValue"));
    return stack != nullptr && balance != nullptr && stack->currentIndex() == 1 &&
           balance->text() != QStringLiteral("--");
}

int seed(ClientWindow& window, const char* code) {
    window.findChild<QLineEdit*>(QStringLiteral("activationCode"))->setText(QString::fromUtf8(code));
    auto* remember = window.findChild<QCheckBox*>(QStringLiteral("rememberCode"));
    QPushButton* start = nullptr;
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("激活并进入")) {
            start = button;
        }
    }
    if (remember == nullptr || start == nullptr) {
        std::fputs("remembered_start: no rememberCode box or 激活并进入 button\n", stderr);
        return 1;
    }
    // The box is enabled once the secret store has answered.
    QTimer poll;
    bool clicked = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!clicked && remember->isEnabled()) {
            remember->setChecked(true);
            start->click();
            clicked = true;
        } else if (clicked && balance_shown(window) && ClientWindow::running_task_count() == 0) {
            // The secret store files the code asynchronously, outside the window's tasks.
            poll.stop();
            QTimer::singleShot(1000, [] { QApplication::quit(); });
        }
    });
    poll.start(5);
    QTimer::singleShot(LIMIT_MS, [] { QApplication::exit(1); });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    const bool seeding = argc == 4 && std::strcmp(argv[1], "--seed") == 0;
    QApplication app(argc, argv);
    falvorn::qt_app::WindowSettings settings;
    settings.remember_sign_in = true;
    if (seeding) {
        settings.server_url = QString::fromUtf8(argv[2]);
    }
    ClientWindow window(std::move(settings));
    window.show();
    if (seeding) {
        const int status = seed(window, argv[3]);
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // Checked every millisecond, so that the figure is when the window has it, not when this looks.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&window] {
        if (balance_shown(window)) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    });
    poll.start(1);
    QTimer::singleShot(LIMIT_MS, [] {
        std::fputs("remembered_start: no balance within a minute\n", stderr);
        std::_Exit(1);
    });
    return QApplication::exec();
}
