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
                result.server_url = arguments[++index];
            } else {
                result.problems << QStringLiteral("--server needs a URL; using the default address");
            }
        } else if (argument.startsWith(server_equals)) {
            result.server_url = argument.mid(server_equals.size());
        } else {
            result.problems << QStringLiteral("ignoring unknown argument '%1'").arg(argument);
        }
    }
    return result;
}

}  // namespace falvorn::qt_app
