/*
 * Shared harness for the client's command-line tools: it parses arguments with CLI11, runs a
 * tool's work and maps every outcome to output and an exit status. run_tool_with first calls
 * parse; a returned status (0 for help, 2 for a usage error) ends the run. Otherwise it runs work
 * and prints its text to standard output. An exception becomes either a JSON refusal line on
 * standard output with status 2 or an error line on standard error with status 1, as is_refusal
 * decides. SIGPIPE is ignored before anything else, so a closed pipe shows up as a failed write
 * that emit turns into status 1.
 */
#include "client/tool_runner.h"

#include <cctype>
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>

namespace falvorn::client::tool_runner {

namespace {

// "--activation-json" takes the value name ACTIVATION_JSON.
std::string value_name(std::string name) {
    // Strips leading dashes, turns '-' into '_' and upper-cases the rest; "--agent-settings"
    // becomes "AGENT_SETTINGS".
    while (!name.empty() && name.front() == '-') {
        name.erase(name.begin());
    }
    for (char& c : name) {
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

void ignore_broken_pipe() {
#ifdef SIGPIPE  // Windows has none: a write to a closed pipe fails there as an error
    // With SIGPIPE ignored, a write to a closed reader puts std::cout in a failed state instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// The command-line tools' refusal line: {"ok": false, "error": message}.
platform::Json _failure(std::string_view message) {
    platform::Json result = platform::Json::object();
    result["ok"] = false;
    result["error"] = std::string(message);
    return result;
}

// The module's own error: one line {"ok": false, "error": message} on standard output; gives 2.
int _refusal(std::string_view tool, std::string_view message) {
    // The status is 2 unless the line itself cannot be written, in which case emit gives 1.
    return emit(tool, platform::to_compact_text(_failure(message)) + "\n", 2);
}

// The usage line of a CLI11 parser: "usage: tool [-h] --required VALUE [--optional VALUE] [--flag]".
std::string _usage_line(const CLI::App& app) {
    // Options without a long name are skipped, as is help, which is already shown as "[-h]".
    std::string line = "usage: " + app.get_name() + " [-h]";
    for (const CLI::Option* option : app.get_options()) {
        if (option == app.get_help_ptr() || option->get_lnames().empty()) {
            continue;
        }
        const std::string name = "--" + option->get_lnames().front();
        std::string word = name;
        // An expected maximum of 0 marks a flag, which takes no value word.
        if (option->get_expected_max() != 0) {
            word += " " + value_name(name);
        }
        line += option->get_required() ? " " + word : " [" + word + "]";
    }
    return line + "\n";
}

}  // namespace

// The flush comes before the check so that a failure of buffered output is seen here.
int emit(std::string_view tool, std::string_view text, int status) {
    std::cout << text << std::flush;
    if (!std::cout) {
        std::cerr << tool << ": cannot write to standard output\n";
        return 1;
    }
    return status;
}

int usage_error(std::string_view tool, std::string_view usage, std::string_view message) {
    std::cerr << usage << tool << ": error: " << message << "\n" << std::flush;
    return 2;
}

int failure_exit(std::string_view tool, const std::exception& error) {
    std::cerr << tool << ": error: " << error.what() << "\n" << std::flush;
    return 1;
}

// nullopt means parsing succeeded and the caller goes on; a value is the exit status to return at
// once.
std::optional<int> parse_arguments(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::ParseError& error) {
        return usage_error(app.get_name(), _usage_line(app), error.what());
    }
    return std::nullopt;
}

void add_agent_settings_flags(CLI::App& app, bool& merge, const std::string& merge_help, bool& remove,
                              const std::string& remove_help) {
    CLI::Option* merge_option = app.add_flag("--agent-settings", merge, merge_help);
    // Declaring the exclusion makes the parser reject the two flags given together as a usage
    // error.
    app.add_flag("--remove-agent-settings", remove, remove_help)->excludes(merge_option);
}

// exempt is taken by reference and read only after parsing, so a flag bound to it by this same
// parse, such as the removal flag, can waive the requirement.
std::optional<int> parse_arguments_requiring(CLI::App& app, int argc, char** argv, const CLI::Option& option,
                                             const bool& exempt) {
    if (const auto status = parse_arguments(app, argc, argv)) {
        return status;
    }
    if (!exempt && option.count() == 0) {
        // The message reuses CLI11's own RequiredError text, so it reads like the parser's other
        // usage errors.
        return usage_error(app.get_name(), _usage_line(app), CLI::RequiredError(option.get_name()).what());
    }
    return std::nullopt;
}

// "kept" and "restored" appear only when non-empty, which keeps the common case to ok, path and
// removed.
ToolOutput removal_output(std::string_view path_key, const std::filesystem::path& path, bool removed,
                          const std::vector<std::string>& kept, const std::vector<std::string>& restored) {
    platform::Json output = platform::Json::object();
    output["ok"] = true;
    output[std::string(path_key)] = path.string();
    output["removed"] = removed;
    if (!kept.empty()) {
        output["kept"] = kept;
    }
    if (!restored.empty()) {
        output["restored"] = restored;
    }
    return {platform::to_compact_text(output) + "\n"};
}

int run_tool_with(std::string_view tool, const ToolParse& parse, const ToolWork& work,
                  bool (*is_refusal)(const std::exception&)) {
    ignore_broken_pipe();
    try {
        if (const std::optional<int> status = parse()) {
            return *status;
        }
        const ToolOutput output = work();
        const int status = emit(tool, output.text, output.status);
        // The tool's output is written first and its error text goes to standard error afterwards.
        // The returned status is the output's own, or 1 if writing that output failed.
        if (!output.error.empty()) {
            std::cerr << tool << ": error: " << output.error << "\n" << std::flush;
        }
        return status;
    } catch (const std::exception& error) {
        return is_refusal(error) ? _refusal(tool, error.what()) : failure_exit(tool, error);
    }
}

// For tools that parse and print by themselves: any std::exception escaping tool_main becomes an
// error line on standard error and status 1.
int run_tool(std::string_view tool, int (*tool_main)(int, char**), int argc, char** argv) {
    ignore_broken_pipe();
    try {
        return tool_main(argc, argv);
    } catch (const std::exception& error) {
        return failure_exit(tool, error);
    }
}

}  // namespace falvorn::client::tool_runner
