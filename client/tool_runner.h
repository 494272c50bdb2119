#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

// What every command-line tool shares: its output, one form for usage errors, for the module's
// refusal and for any other failure, and the exit codes that go with them (help 0, refusal and usage
// error 2, other failure 1). Each tool's own argument table lives in its `*_main.cpp`.
namespace falvorn::client::tool_runner {

/// Prints a tool's output and gives `status`; a failed write (a full disk, a closed pipe) is not success:
/// it is reported on standard error as `tool` and gives 1.
int emit(std::string_view tool, std::string_view text, int status);

/// A usage error: the usage text, then "{tool}: error: {message}", both on standard error; gives 2.
int usage_error(std::string_view tool, std::string_view usage, std::string_view message);

/// Any other failure: "{tool}: error: {what}" on standard error, nothing on standard output; gives 1.
int failure_exit(std::string_view tool, const std::exception& error);

/// Parses the arguments with `app`. Nothing when the tool goes on; otherwise the exit status, after
/// printing the help (0) or the usage error (2).
std::optional<int> parse_arguments(CLI::App& app, int argc, char** argv);

/// The pair both writers take: --agent-settings, and --remove-agent-settings, which excludes it.
void add_agent_settings_flags(CLI::App& app, bool& merge, const std::string& merge_help, bool& remove,
                              const std::string& remove_help);

/// Parses as parse_arguments does; then `option` must have been given unless the flag `exempt` is set
/// (a usage error naming it otherwise): an option that only some of a tool's actions need.
std::optional<int> parse_arguments_requiring(CLI::App& app, int argc, char** argv, const CLI::Option& option,
                                             const bool& exempt);

/// An option's text as the modules take it: empty means not given.
inline std::optional<std::string> given(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

/// What a tool prints when its work succeeds, and the exit status that goes with it.
struct ToolOutput {
    std::string text;
    int status = 0;
    std::string error = {};  ///< when not empty, printed as "{tool}: error: {error}" on standard error
};

/// The line of a writer that took its agent settings back: {"ok": true, path_key: path, "removed": removed},
/// with "kept" naming the entries left because the user changed them and "restored" the user's entries
/// brought back into an object the user had taken out, each when there are any.
ToolOutput removal_output(std::string_view path_key, const std::filesystem::path& path, bool removed,
                          const std::vector<std::string>& kept = {},
                          const std::vector<std::string>& restored = {});

/// Reads the arguments: nothing when the tool goes on, else the exit status it ends with (help, usage
/// error).
using ToolParse = std::function<std::optional<int>()>;

/// The tool's work once its arguments are read.
using ToolWork = std::function<ToolOutput()>;

/// Runs a tool: `parse`, then `work`, whose output is emitted. An exception for which `is_refusal`
/// holds becomes the refusal line (2); any other, "{tool}: error: {what}" (1). A closed output pipe
/// is a write error that the tool reports (1) instead of a silent death by signal.
int run_tool_with(std::string_view tool, const ToolParse& parse, const ToolWork& work,
                  bool (*is_refusal)(const std::exception&));

/// The same with the module's own error types `Refusals` as the refusals.
template <typename... Refusals>
int run_tool(std::string_view tool, const ToolParse& parse, const ToolWork& work) {
    return run_tool_with(tool, parse, work, [](const std::exception& error) {
        return (false || ... || (dynamic_cast<const Refusals*>(&error) != nullptr));
    });
}

/// Entry of a tool whose whole `tool_main` prints for itself: the same closed-pipe handling, and
/// nothing escapes `tool_main` unreported.
int run_tool(std::string_view tool, int (*tool_main)(int, char**), int argc, char** argv);

}  // namespace falvorn::client::tool_runner
