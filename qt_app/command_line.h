#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace falvorn::qt_app {

/// What the window's own arguments ask for, once Qt has taken its options (-platform, -style, ...).
struct CommandLine {
    std::optional<QString> server_url;  ///< `--server URL` or `--server=URL`
    bool show_help = false;             ///< `-h` or `--help`
    bool show_version = false;          ///< `--version`
    QStringList problems;               ///< one diagnostic line per argument that was not understood
};

/// Reads the arguments after the program name. Nothing here stops the program: what is not
/// understood is reported and left out.
CommandLine parse_command_line(const QStringList& arguments);

/// The usage line printed after the diagnostics.
inline constexpr const char* COMMAND_LINE_USAGE =
    "usage: falvorn_client [--server URL] [-h|--help] [--version] [Qt options]";

/// The text of `--help`: the usage line, what the program is and each option.
QString command_line_help(const QString& default_server);

/// The text of `--version`: the program's name and its version, one line.
QString command_line_version();

}  // namespace falvorn::qt_app
