/*
 * Turns the program's arguments into a CommandLine and builds the help and version texts.
 * parse_command_line reads the arguments once, left to right. A later address replaces an earlier
 * one, and each unknown or incomplete option adds a problem message instead of stopping the parse.
 */
#include "qt_app/command_line.h"

namespace falvorn::qt_app {

CommandLine parse_command_line(const QStringList& arguments) {
    CommandLine result;
    const QString server = QStringLiteral("--server");
    const QString server_equals = QStringLiteral("--server=");
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (argument == server) {
            if (index + 1 < arguments.size()) {
                // Takes the next argument as the address whatever it is, and skips it: "--server
                // --help" sets the address to "--help".
                result.server_url = arguments[++index];
            } else {
                result.problems << QStringLiteral("--server needs a URL; using the default address");
            }
        } else if (argument.startsWith(server_equals)) {
            // "--server=" with nothing after it sets an empty address, while a bare trailing
            // --server assigns nothing.
            result.server_url = argument.mid(server_equals.size());
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            result.show_help = true;
        } else if (argument == QLatin1String("--version")) {
            result.show_version = true;
        } else {
            result.problems << QStringLiteral("ignoring unknown argument '%1'").arg(argument);
        }
    }
    return result;
}

QString command_line_help(const QString& default_server) {
    // Both values go in through one arg call, so a % in the usage text is never read as a
    // placeholder for the address.
    return QStringLiteral(
               "%1\n"
               "Signs in to the model gateway with an activation code, shows the plan, balance and\n"
               "requests, and sets up AI coding agents to work through the gateway.\n"
               "\n"
               "Options:\n"
               "  --server URL   the gateway address shown on the sign-in page (default: %2)\n"
               "  -h, --help     print this help and exit\n"
               "  --version      print the version and exit\n"
               "\n"
               "Qt's own options (-platform, -style, ...) are accepted as well. One window runs per\n"
               "user: starting the program again brings the running window to the front.\n")
        .arg(QString::fromLatin1(COMMAND_LINE_USAGE), default_server);
}

QString command_line_version() {
    // FALVORN_VERSION must expand to a string literal, joined to the text at compile time.
    return QStringLiteral("falvorn_client " FALVORN_VERSION "\n");
}

}  // namespace falvorn::qt_app
