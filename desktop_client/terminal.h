#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace falvorn::desktop_client {

/// `value` as one word for /bin/sh: inside single quotes, each ' written as '\''. Nothing in it is
/// expanded, whatever it holds (backquotes, $( ), newlines, blanks).
std::string sh_quote(std::string_view value);

/// What to run in a terminal window.
struct TerminalJob {
    std::string display_name;                       ///< named in the line printed when the agent ends
    std::vector<std::string> argv;                  ///< the agent's command line; argv[0] looked up on PATH
    std::optional<std::filesystem::path> env_file;  ///< read with `.` before the agent starts
    std::filesystem::path project_dir;              ///< the agent starts here
    /// Variables taken out of the environment before the env file is read (only when there is one):
    /// the user's own credentials that would travel beside the gateway's.
    std::vector<std::string> unset = {};
    /// Variables exported before anything else (the proxy the client itself used).
    std::vector<std::pair<std::string, std::string>> exports = {};
};

/// The /bin/sh script a terminal runs for `job`: it deletes itself, creates `started_signal` so the
/// client knows the terminal really runs, enters the project folder, removes the job's `unset` variables
/// and reads the env file, runs the
/// agent, prints how it ended and then stays open with an interactive shell in that folder, also when
/// the agent was ended with Ctrl+C (the script catches the interrupt; the agent still receives it). Every
/// value is quoted with sh_quote; the shell at the end is "${SHELL:-/bin/sh}" and gets no text of ours.
std::string terminal_script(const TerminalJob& job, const std::filesystem::path& script_path,
                            const std::filesystem::path& started_signal);

/// The command line that opens a terminal emulator on Linux running `inner` (a program and its
/// arguments): $TERMINAL, else x-terminal-emulator, else the first common emulator on `search_path`
/// (none: this process's PATH), each with its own way of taking a command. An emulator of the xterm
/// family (x-terminal-emulator included when it leads to one) is taken only when nothing else is found,
/// and then in UTF-8 mode with a CJK font. None when there is none.
std::optional<std::vector<std::string>> linux_terminal_argv(
    const std::vector<std::string>& inner, const std::optional<std::string>& terminal_env,
    const std::optional<std::string>& search_path = std::nullopt);

/// A terminal that reported its start.
struct TerminalStart {
    long pid = 0;                      ///< the process the client started (the emulator, or osascript)
    std::vector<std::string> command;  ///< what was started, for the log
};

/// How long the client waits for a terminal to report that it runs the script.
inline constexpr std::chrono::milliseconds TERMINAL_START_TIMEOUT{15000};

/// Writes the script for `job` into `run_dir` (0600), opens a terminal running it (Terminal through
/// osascript on macOS, an emulator on Linux) and returns once the script has reported its start.
/// DesktopClientError when no terminal is found, the project folder does not exist, the terminal
/// program fails or ends without starting the script, or nothing reports within `start_timeout`.
TerminalStart open_in_terminal(const TerminalJob& job, const std::filesystem::path& run_dir,
                               std::chrono::milliseconds start_timeout = TERMINAL_START_TIMEOUT);

}  // namespace falvorn::desktop_client
