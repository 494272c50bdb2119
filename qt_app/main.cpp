#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QStringList>

#include "desktop_client/installer.h"
#include "qt_app/client_window.h"
#include "qt_app/command_line.h"

int main(int argc, char** argv) {
    int status = 0;
    {
        QApplication app(argc, argv);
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
        falvorn::desktop_client::recover_interrupted_installation();  // an app an interrupted swap hid
        falvorn::qt_app::WindowSettings settings;
        settings.server_url = command_line.server_url;
        falvorn::qt_app::ClientWindow window(std::move(settings));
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
