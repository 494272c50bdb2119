// Photographs the window.
//   window_screenshot --server URL --code CODE --out DIR
//       Builds the real window, photographs the activation gate, signs in with the given code and
//       photographs the populated dashboard; prints the two PNG paths, one per line. On an X server
//       (QT_QPA_PLATFORM=xcb) the pictures are the server's own pixels; without one, offscreen.
//   window_screenshot --grab-screen FILE [--rect X,Y,W,H]
//       Saves what the X server shows (the whole screen or one rectangle of it) as PNG or, for a
//       FILE ending in .ppm, as plain pixels that a test script can read without an image library.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>

#include "qt_app/client_window.h"

namespace {

constexpr int WAIT_MS = 60000;

bool idle(const falvorn::qt_app::ClientWindow& window) {
    return window.settled();
}

// The widget named `name`; the program stops when the window has none, since every step needs it.
template <typename Widget>
Widget* part(const QObject& parent, const char* name) {
    auto* found = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (found == nullptr) {
        std::fprintf(stderr, "window_screenshot: the window has no %s\n", name);
        std::exit(1);
    }
    return found;
}

// What the user sees of the window: the X server's pixels on a real display, the widgets' own
// rendering offscreen (where there is no server to ask).
QPixmap photograph(QWidget& window) {
    if (QGuiApplication::platformName() == QStringLiteral("offscreen")) {
        return window.grab();
    }
    return window.screen()->grabWindow(window.winId());
}

int grab_screen(const QStringList& arguments) {
    QString file;
    QRect rect;
    for (qsizetype index = 1; index + 1 < arguments.size(); index += 2) {
        if (arguments[index] == QStringLiteral("--grab-screen")) {
            file = arguments[index + 1];
        } else if (arguments[index] == QStringLiteral("--rect")) {
            const QStringList parts = arguments[index + 1].split(QLatin1Char(','));
            if (parts.size() == 4) {
                rect = QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
            }
        }
    }
    if (file.isEmpty() || (arguments.size() != 3 && arguments.size() != 5)) {
        std::fputs("usage: window_screenshot --grab-screen FILE [--rect X,Y,W,H]\n", stderr);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = rect.isValid()
                                ? screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
                                : screen->grabWindow(0);
    const char* format = file.endsWith(QStringLiteral(".ppm")) ? "PPM" : "PNG";
    if (picture.isNull() || !picture.save(file, format)) {
        std::fprintf(stderr, "window_screenshot: cannot write %s\n", qPrintable(file));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A picture, not a session: draw offscreen unless the caller chose a platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (QApplication::arguments().contains(QStringLiteral("--grab-screen"))) {
        return grab_screen(QApplication::arguments());
    }
    QString server;
    QString code;
    QString out;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype index = 1; index + 1 < arguments.size(); index += 2) {
        if (arguments[index] == QStringLiteral("--server")) {
            server = arguments[index + 1];
        } else if (arguments[index] == QStringLiteral("--code")) {
            code = arguments[index + 1];
        } else if (arguments[index] == QStringLiteral("--out")) {
            out = arguments[index + 1];
        }
    }
    if (server.isEmpty() || code.isEmpty() || out.isEmpty() || arguments.size() != 7) {
        std::fputs("usage: window_screenshot --server URL --code CODE --out DIR\n", stderr);
        return 2;
    }
    std::filesystem::create_directories(out.toStdString());
    const QString gate_path = out + QStringLiteral("/gate.png");
    const QString dashboard_path = out + QStringLiteral("/dashboard.png");

    falvorn::qt_app::WindowSettings settings;
    settings.server_url = server;
    falvorn::qt_app::ClientWindow window(settings);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return idle(window); }, WAIT_MS)) {
        std::fputs("window_screenshot: the window did not settle\n", stderr);
        return 1;
    }
    // As a window manager would: the new window gets the input focus, so the caret shows where the
    // user types first.
    window.activateWindow();
    static_cast<void>(
        QTest::qWaitForWindowActive(&window, 5000));  // a picture without the caret is still a picture
    QTest::qWait(500);
    if (!photograph(window).save(gate_path)) {
        std::fprintf(stderr, "window_screenshot: cannot write %s\n", qPrintable(gate_path));
        return 1;
    }

    // The gate's one primary button is the sign-in button.
    auto* code_input = part<QLineEdit>(window, "activationCode");
    auto* sign_in = part<QPushButton>(*part<QWidget>(window, "activationGate"), "primary");
    auto* stack = part<QStackedWidget>(window, "mainStack");
    QTest::keyClicks(code_input, code);
    QTest::mouseClick(sign_in, Qt::LeftButton);
    const bool signed_in = QTest::qWaitFor(
        [&] {
            const auto* balance = window.findChild<QLabel*>(QStringLiteral("balanceValue"));
            return idle(window) && sign_in->isEnabled() && stack->currentIndex() == 1 && balance != nullptr &&
                   balance->text() != QStringLiteral("--");
        },
        WAIT_MS);
    if (!signed_in) {
        std::fprintf(stderr, "window_screenshot: sign-in failed: %s\n",
                     qPrintable(part<QLabel>(window, "errorText")->text()));
        return 1;
    }
    // Let the server paint the new page before its pixels are read.
    QTest::qWait(500);
    if (!photograph(window).save(dashboard_path)) {
        std::fprintf(stderr, "window_screenshot: cannot write %s\n", qPrintable(dashboard_path));
        return 1;
    }
    std::printf("%s\n%s\n", qPrintable(gate_path), qPrintable(dashboard_path));
    std::fflush(stdout);
    return 0;
}
