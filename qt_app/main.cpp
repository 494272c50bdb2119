#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QIcon>
#include <QStringList>

#include "desktop_client/installer.h"
#include "qt_app/client_window.h"
#include "qt_app/command_line.h"
#include "qt_app/single_instance.h"

int main(int argc, char** argv) {
    // Help and version are answered before Qt starts, so that they need no display.
    QStringList raw_arguments;
    for (int index = 1; index < argc; ++index) {
        raw_arguments << QString::fromLocal8Bit(argv[index]);
    }
    const falvorn::qt_app::CommandLine early = falvorn::qt_app::parse_command_line(raw_arguments);
    if (early.show_help) {
        std::fputs(qPrintable(falvorn::qt_app::command_line_help(falvorn::qt_app::default_server_url())),
                   stdout);
        return 0;
    }
    if (early.show_version) {
        std::fputs(qPrintable(falvorn::qt_app::command_line_version()), stdout);
        return 0;
    }

    int status = 0;
    {
        QApplication app(argc, argv);
        // The task bar and the dock show our icon, and Wayland compositors match the window to the
        // installed desktop entry by this name.
        QGuiApplication::setDesktopFileName(QStringLiteral("com.falvorn.client"));
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/com.falvorn.client.svg")));
        // Qt has taken its own options out of the arguments. A mistyped option must not cost the user
        // the window: it is reported and left out.
        const falvorn::qt_app::CommandLine command_line =
            falvorn::qt_app::parse_command_line(QApplication::arguments().mid(1));
        for (const QString& problem : command_line.problems) {
            std::fprintf(stderr, "falvorn_client: %s\n", qPrintable(problem));
        }
        if (!command_line.problems.isEmpty()) {
            std::fprintf(stderr, "%s\n", falvorn::qt_app::COMMAND_LINE_USAGE);
        }

        falvorn::qt_app::SingleInstance single(falvorn::qt_app::SingleInstance::default_socket_path());
        switch (single.claim()) {
            case falvorn::qt_app::SingleInstance::Claim::first:
                break;
            case falvorn::qt_app::SingleInstance::Claim::handed_over:
                std::fprintf(stderr,
                             "falvorn_client: the window is already open; it was brought to the front\n");
                return 0;
            case falvorn::qt_app::SingleInstance::Claim::busy:
                std::fprintf(stderr, "falvorn_client: the window is already open but did not answer\n");
                return 0;
        }
        // Only the one running window looks after an interrupted installation.
        falvorn::desktop_client::recover_interrupted_installation();  // an app an interrupted swap hid

        falvorn::qt_app::WindowSettings settings;
        settings.server_url = command_line.server_url;
        settings.remember_sign_in = true;
        falvorn::qt_app::ClientWindow window(std::move(settings));
        window.fit_to_screen();
        QObject::connect(&single, &falvorn::qt_app::SingleInstance::show_requested, &window,
                         [&window] { window.bring_forward(); });
        window.show();
        status = QApplication::exec();
    }
    // The window does not wait for its tasks. If some are still running (a slow download, a hung
    // agent), end the process without running static destructors under their feet.
    if (falvorn::qt_app::ClientWindow::running_task_count() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
