#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

// What every command-line tool shares: one form for usage errors, for the module's refusal and for
// any other failure, and the exit codes that go with them (help 0, refusal and usage error 2, other
// failure 1).
namespace falvorn::client::detail {

/// Entry of a tool executable: a closed output pipe becomes a write error that the tool reports
/// (exit 1) instead of a silent death by signal; nothing escapes `tool_main` unreported.
int _run_tool(std::string_view tool, int (*tool_main)(int, char**), int argc, char** argv);

/// The usage line of a CLI11 parser: "usage: tool [-h] --required VALUE [--optional VALUE] [--flag]".
std::string _usage_line(const CLI::App& app);

/// Parses the arguments with `app`. Nothing when the tool goes on; otherwise the exit status, after
/// printing the help (0) or the usage error (2).
std::optional<int> _parse_arguments(CLI::App& app, int argc, char** argv);

/// A usage error: the usage text, then "{tool}: error: {message}", both on standard error; gives 2.
int _usage_error(std::string_view tool, std::string_view usage, std::string_view message);

/// The module's own error: one line {"ok": false, "error": message} on standard output; gives 2.
int _refusal(std::string_view tool, std::string_view message);

/// Any other failure: "{tool}: error: {what}" on standard error, nothing on standard output; gives 1.
int _failure_exit(std::string_view tool, const std::exception& error);

}  // namespace falvorn::client::detail
