// The launcher's own options end at the first argument that is not one of them (or at "--"); everything
// after belongs to Codex, options included. Its argument table is written out by hand for that reason.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/codex_launcher.h"
#include "client/tool_runner.h"

namespace client = falvorn::client;

namespace {

// USAGE is printed alone before a usage error, and together with HELP for -h or --help. Both texts
// are kept in step with VALUE_OPTIONS and FLAG_OPTIONS by hand, so a new option means editing the
// tables and these texts.
constexpr std::string_view USAGE =
    "usage: codex_launcher [-h] [--home HOME] [--codex-command CODEX_COMMAND] [--cwd CWD] [--status]\n"
    "                      [--dry-run] [--wait]\n"
    "                      ...\n";

constexpr std::string_view HELP =
    "\n"
    "Inspect or launch Codex with Falvorn env.\n"
    "\n"
    "positional arguments:\n"
    "  codex_args            Arguments passed to Codex after --.\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --home HOME           Target home directory. Defaults to current user home.\n"
    "  --codex-command CODEX_COMMAND\n"
    "                        Codex command or absolute executable path.\n"
    "  --cwd CWD             Working directory for the Codex process.\n"
    "  --status              Only inspect local Codex readiness.\n"
    "  --dry-run             Build command and env preview without launching.\n"
    "  --wait                Wait for Codex process to exit.\n";

struct Arguments {
    std::string home;
    std::string codex_command = "codex";
    std::string cwd;
    bool status = false;
    bool dry_run = false;
    bool wait = false;
    // Everything from the first argument that is not one of the tool's options, with one leading
    // "--" dropped.
    std::vector<std::string> codex_args;
};

// The options that take a value and the flags, each with the field it sets.
struct ValueOption {
    std::string_view name;
    // A pointer to member: parse_arguments writes the option's value into whichever Arguments
    // field the matching row names.
    std::string Arguments::*field;
};
constexpr ValueOption VALUE_OPTIONS[] = {
    {"--home", &Arguments::home},
    {"--codex-command", &Arguments::codex_command},
    {"--cwd", &Arguments::cwd},
};

struct FlagOption {
    std::string_view name;
    bool Arguments::*field;
};
constexpr FlagOption FLAG_OPTIONS[] = {
    {"--status", &Arguments::status},
    {"--dry-run", &Arguments::dry_run},
    {"--wait", &Arguments::wait},
};

// Thrown by parse_arguments. main turns it into the usage text plus "codex_launcher: error:
// {message}" on standard error, with exit 2.
struct UsageError {
    std::string message;
};

// Thrown as soon as -h or --help is met, even after other options, so nothing after it is checked.
struct HelpRequested {};

// "-1" or "-.5" read as a value or an argument, not as an option the tool lacks.
bool looks_like_negative_number(std::string_view arg) {
    // "-1" and "-.5" qualify. "-" is too short, "-." has no digit, and "-1.2.3" fails at its
    // second point.
    if (arg.size() < 2 || arg[0] != '-') {
        return false;
    }
    bool digit = false;
    bool point = false;
    for (char c : arg.substr(1)) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

// A lone "-" is not an option, so it ends the tool's options and becomes the first of codex_args.
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-' && !looks_like_negative_number(arg);
}

// The tool's own options end at the first argument that is not one of them (or at "--"); from there
// on every argument belongs to Codex, options included.
Arguments parse_arguments(int argc, char** argv) {
    // Example: "--home=/h --wait exec -x" sets home and wait, stops at "exec" and gives codex_args
    // ["exec", "-x"]. Another: "--status -- --help" sets status and gives ["--help"].
    Arguments arguments;
    std::vector<std::string> unknown;
    int index = 1;
    for (; index < argc; ++index) {
        std::string_view arg = argv[index];
        // The loop stops at "--" without consuming it. index then points at it, and it is dropped
        // from codex_args below.
        if (arg == "--" || !looks_like_option(arg)) {
            break;
        }
        if (arg == "-h" || arg == "--help") {
            throw HelpRequested{};
        }
        std::string_view name = arg;
        std::optional<std::string> inline_value;
        // Only long options split at "=". "-x=1" stays whole and is collected as unknown.
        if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            inline_value = std::string(arg.substr(equals + 1));
        }
        std::string* target = nullptr;
        for (const auto& option : VALUE_OPTIONS) {
            // Every row is checked and a later match would overwrite an earlier one. The names
            // differ, so at most one row matches.
            target = name == option.name ? &(arguments.*option.field) : target;
        }
        if (target != nullptr) {
            // The value comes from "=..." or from the next argument. The next argument is refused
            // when it looks like an option or is "--", but a negative number such as "-1" is
            // taken.
            if (inline_value) {
                *target = *inline_value;
            } else if (index + 1 < argc && !looks_like_option(argv[index + 1]) &&
                       std::string_view(argv[index + 1]) != "--") {
                *target = argv[++index];
            } else {
                throw UsageError{"argument " + std::string(name) + ": expected one argument"};
            }
            continue;
        }
        bool* flag = nullptr;
        for (const auto& option : FLAG_OPTIONS) {
            flag = name == option.name ? &(arguments.*option.field) : flag;
        }
        // A flag given a value, such as "--wait=yes", is a usage error rather than quietly true.
        if (flag != nullptr && !inline_value) {
            *flag = true;
        } else if (flag != nullptr) {
            throw UsageError{"argument " + std::string(name) + ": ignored explicit argument '" +
                             *inline_value + "'"};
        } else {
            // Unknown options do not stop parsing. They are gathered and reported together once
            // the options end, e.g. "unrecognized arguments: --x --y".
            unknown.emplace_back(arg);
        }
    }
    if (!unknown.empty()) {
        std::string joined;
        for (const auto& arg : unknown) {
            joined += (joined.empty() ? "" : " ") + arg;
        }
        throw UsageError{"unrecognized arguments: " + joined};
    }
    // The remaining arguments are copied untouched, including any that look like options.
    arguments.codex_args.assign(argv + index, argv + argc);
    if (!arguments.codex_args.empty() && arguments.codex_args.front() == "--") {
        arguments.codex_args.erase(arguments.codex_args.begin());
    }
    return arguments;
}

}  // namespace

// work reads arguments only after parse has filled it. run_tool calls parse first and stops with
// its status when it gives one.
int main(int argc, char** argv) {
    Arguments arguments;
    const auto parse = [&]() -> std::optional<int> {
        try {
            arguments = parse_arguments(argc, argv);
        } catch (const HelpRequested&) {
            // Help goes to standard output with status 0. Usage errors go to standard error with
            // status 2.
            std::cout << USAGE << HELP;
            return 0;
        } catch (const UsageError& error) {
            return client::tool_runner::usage_error("codex_launcher", USAGE, error.message);
        }
        return std::nullopt;
    };
    const auto work = [&]() -> client::tool_runner::ToolOutput {
        const std::optional<std::string> home = client::tool_runner::given(arguments.home);
        const std::optional<std::string> cwd = client::tool_runner::given(arguments.cwd);
        falvorn::platform::Json output;
        // --status only inspects. Otherwise launch_codex receives the dry-run and wait flags and
        // decides what they mean together.
        if (arguments.status) {
            output = client::inspect_codex(home, arguments.codex_command).to_dict();
        } else {
            output = client::launch_codex(home, arguments.codex_command, arguments.codex_args, cwd,
                                          arguments.dry_run, arguments.wait)
                         .to_dict();
        }
        // Set after to_dict, so the printed object always has "ok": true, whatever the result put
        // under that key.
        output["ok"] = true;
        return {falvorn::platform::to_file_text(output)};
    };
    return client::tool_runner::run_tool<client::CodexLaunchError>("codex_launcher", parse, work);
}
