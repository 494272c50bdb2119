/*
 * Reads the client's codex.env, checks that Codex is configured and its binary can be found, and
 * starts Codex with that environment. parse_env_text decodes UTF-8, splits lines on a wide set of
 * break characters, skips blank and # lines, shell-splits each line with quotes and backslashes
 * only, drops a leading export, and requires exactly one KEY=value word. inspect_codex gathers the
 * config, env and state paths and the binary lookup into a status whose missing list decides
 * readiness. launch_codex calls inspect_codex first and refuses unless ready, then overlays the
 * env file on the current environment, pins the home variables and spawns Codex detached, waiting
 * only on request.
 */
#include "client/codex_launcher.h"

#include <utility>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/managed_file_io.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A CR directly followed by LF counts as one break, and an empty tail after the last break adds no
// line, but inner empty lines are kept so error numbers match the file: U"a\r\nb\n" gives {a, b},
// while U"a\n\nb" gives {a, "", b}.
std::vector<std::u32string> split_lines(const std::u32string& text) {
    std::vector<std::u32string> lines;
    std::u32string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (!_is_env_line_break(c)) {
            current += c;
            continue;
        }
        if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
            ++i;
        }
        lines.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

// Trims Unicode whitespace from both ends, so an all-space line becomes empty and is skipped as
// blank.
std::u32string strip(const std::u32string& line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && platform::is_unicode_space(line[begin])) {
        ++begin;
    }
    while (end > begin && platform::is_unicode_space(line[end - 1])) {
        --end;
    }
    return line.substr(begin, end - begin);
}

// Carries a fixed message out of split_words; parse_env_text catches it and rethrows it as
// CodexLaunchError with the line number.
struct LineError {
    const char* message;
};

// Shell word splitting limited to quotes and backslashes: no expansion, no comments, no globbing.
std::vector<std::u32string> split_words(const std::u32string& line) {
    enum class State { outside, single_quoted, double_quoted };
    std::vector<std::u32string> words;
    std::u32string word;
    bool in_word = false;
    State state = State::outside;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char32_t c = line[i];
        switch (state) {
            case State::outside:
                if (c == U' ' || c == U'\t') {
                    if (in_word) {
                        words.push_back(std::move(word));
                        word.clear();
                        in_word = false;
                    }
                } else if (c == U'\\') {
                    if (i + 1 >= line.size()) {
                        throw LineError{"No escaped character"};
                    }
                    word += line[++i];
                    in_word = true;
                } else if (c == U'\'') {
                    state = State::single_quoted;
                    in_word = true;
                } else if (c == U'"') {
                    state = State::double_quoted;
                    in_word = true;
                } else {
                    word += c;
                    in_word = true;
                }
                break;
            case State::single_quoted:
                if (c == U'\'') {
                    state = State::outside;
                } else {
                    word += c;
                }
                break;
            case State::double_quoted:
                if (c == U'"') {
                    state = State::outside;
                } else if (c == U'\\') {
                    if (i + 1 >= line.size()) {
                        throw LineError{"No escaped character"};
                    }
                    char32_t next = line[++i];
                    // Inside double quotes a backslash escapes only $, `, " and \; before any
                    // other character the backslash is kept, so "\$" gives $ but "\x" gives \x.
                    if (next != U'$' && next != U'`' && next != U'"' && next != U'\\') {
                        word += c;
                    }
                    word += next;
                } else {
                    word += c;
                }
                break;
        }
    }
    // An unclosed single or double quote at the end of the line rejects the whole line.
    if (state != State::outside) {
        throw LineError{"No closing quotation"};
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

// Allows underscores and Unicode letters or digits, needs at least one non-underscore character,
// and rejects a leading digit: _A1 passes, while _ and 1A fail. Because has_character is tested
// first, key.front() is never read for an empty key.
bool is_valid_key(const std::u32string& key) {
    bool has_character = false;
    for (char32_t c : key) {
        if (c == U'_') {
            continue;
        }
        if (!platform::is_unicode_alnum(c)) {
            return false;
        }
        has_character = true;
    }
    return has_character && !platform::is_unicode_digit(key.front());
}

// The separator is added only once joined is non-empty, so leading empty items add no separator.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += item;
    }
    return joined;
}

// An absent key and an empty value both give an empty string, and inspect_codex treats both as
// missing.
std::string env_value(const EnvMap& env, std::string_view key) {
    auto found = env.find(std::string(key));
    return found == env.end() ? std::string() : found->second;
}

}  // namespace

// Accepts exactly these ten characters as line breaks; any of them ends a KEY=value line in
// split_lines.
bool detail::_is_env_line_break(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
        case U'\v':
        case U'\f':
        case U'\x1c':
        case U'\x1d':
        case U'\x1e':
        case U'\x85':
        case U'\u2028':
        case U'\u2029':
            return true;
        default:
            return false;
    }
}

EnvMap read_env_file(const fs::path& path) {
    return parse_env_text(read_utf8_file(path));
}

EnvMap parse_env_text(std::string_view utf8_text) {
    const std::u32string text = platform::decode_utf8(utf8_text);
    EnvMap env;
    std::size_t number = 0;
    for (const std::u32string& raw_line : split_lines(text)) {
        ++number;
        const std::u32string line = strip(raw_line);
        if (line.empty() || line.front() == U'#') {
            continue;
        }
        auto fail = [number](std::string_view message) {
            throw CodexLaunchError("invalid env line " + std::to_string(number) + ": " +
                                   std::string(message));
        };
        std::vector<std::u32string> words;
        try {
            words = split_words(line);
        } catch (const LineError& error) {
            fail(error.message);
        }
        // export is dropped only as the first word; a line holding just export leaves no words and
        // fails below.
        if (!words.empty() && words.front() == U"export") {
            words.erase(words.begin());
        }
        // Exactly one word must remain, and the key ends at its first '=': A=b=c gives key A and
        // value b=c, while A = b splits into three words and fails.
        if (words.size() != 1 || words.front().find(U'=') == std::u32string::npos) {
            fail("expected KEY=value");
        }
        const std::u32string& word = words.front();
        const std::size_t equals = word.find(U'=');
        const std::u32string key = word.substr(0, equals);
        if (!is_valid_key(key)) {
            fail("invalid key " + platform::encode_utf8(key));
        }
        // A key repeated later in the file overwrites its earlier value.
        env[platform::encode_utf8(key)] = platform::encode_utf8(word.substr(equals + 1));
    }
    return env;
}

// Builds the env_preview that launch_codex returns, with is_launcher_secret_key as the predicate
// handed to redact_env_with.
EnvMap redact_env_preview(const EnvMap& env) {
    return redact_env_with(env, is_launcher_secret_key);
}

// A command containing '/' is treated as a path: ~ is expanded, the path is checked with
// find_executable and then resolved with fs::canonical. Any other command is looked up by name in
// search_path. An empty string means not found, which inspect_codex records as codex_binary.
std::string locate_codex(const std::string& codex_command, const std::optional<std::string>& search_path) {
    if (codex_command.find('/') != std::string::npos) {
        const fs::path path = platform::expand_user(codex_command);
        // A regular file the user may run: a directory passes the execute-access test but cannot start.
        if (platform::find_executable(path.string())) {
            std::error_code error;
            // The error_code overload makes a failed resolve return empty instead of throwing.
            fs::path resolved = fs::canonical(path, error);
            return error ? std::string() : resolved.string();
        }
        return {};
    }
    return platform::find_executable(codex_command, search_path).value_or(std::string());
}

platform::Json CodexLaunchStatus::to_dict() const {
    platform::Json map = platform::Json::object();
    map["home"] = home.string();
    map["config_path"] = config_path.string();
    map["env_path"] = env_path.string();
    map["state_path"] = state_path.string();
    map["codex_command"] = codex_command;
    map["codex_command_path"] = codex_command_path;
    map["configured"] = configured;
    map["ready"] = ready;
    map["missing"] = missing;
    map["token_prefix"] = token_prefix;
    map["base_url"] = base_url;
    map["model"] = model;
    return map;
}

platform::Json CodexLaunchResult::to_dict() const {
    platform::Json map = platform::Json::object();
    map["started"] = started;
    map["command"] = command;
    map["cwd"] = cwd;
    // An absent pid or exit_code becomes JSON null, so a dry run shows both as null and a launch
    // without waiting shows exit_code as null.
    map["pid"] = pid ? platform::Json(*pid) : platform::Json(nullptr);
    map["exit_code"] = exit_code ? platform::Json(*exit_code) : platform::Json(nullptr);
    platform::Json preview = platform::Json::object();
    for (const auto& [key, value] : env_preview) {
        preview[key] = value;
    }
    map["env_preview"] = std::move(preview);
    map["status"] = status.to_dict();
    return map;
}

// Missing files are only recorded in missing, but a malformed codex.env still throws
// CodexLaunchError from read_env_file.
CodexLaunchStatus inspect_codex(const std::optional<std::string>& home, const std::string& codex_command,
                                const std::optional<std::string>& search_path) {
    CodexLaunchStatus status;
    status.home = platform::resolve_home(home);
    // Where the writer put it and Codex reads it: the same home rule for both.
    status.config_path = agent_files(home).codex_config();
    status.env_path = paths::codex_env_path(status.home);
    status.state_path = paths::codex_state_path(status.home);
    status.codex_command = codex_command;

    const bool config_exists = fs::exists(status.config_path);
    const bool env_exists = fs::exists(status.env_path);
    if (!config_exists) {
        status.missing.emplace_back("codex_config");
    }
    if (!env_exists) {
        status.missing.emplace_back("codex_env");
    } else {
        const EnvMap env = read_env_file(status.env_path);
        // Each key of REQUIRED_ENV_KEYS that is absent or empty adds an entry such as env:KEY.
        for (std::string_view key : REQUIRED_ENV_KEYS) {
            if (env_value(env, key).empty()) {
                status.missing.push_back("env:" + std::string(key));
            }
        }
        // These values are filled even when required keys are missing; absent ones come through as
        // empty strings.
        status.token_prefix = token_prefix(env_value(env, "TAVRIN_API_KEY"));
        status.base_url = env_value(env, "TAVRIN_CODEX_BASE_URL");
        status.model = env_value(env, "OPENAI_MODEL");
    }
    status.codex_command_path = locate_codex(codex_command, search_path);
    if (status.codex_command_path.empty()) {
        status.missing.emplace_back("codex_binary");
    }
    // configured needs only both files to exist, while ready also needs every required key and the
    // binary.
    status.configured = config_exists && env_exists;
    status.ready = status.missing.empty();
    return status;
}

CodexLaunchResult launch_codex(const std::optional<std::string>& home, const std::string& codex_command,
                               const std::vector<std::string>& codex_args,
                               const std::optional<std::string>& cwd, bool dry_run, bool wait,
                               const std::optional<std::string>& search_path) {
    CodexLaunchResult result;
    result.status = inspect_codex(home, codex_command, search_path);
    // Example message: "Codex is not ready: codex_env, codex_binary".
    if (!result.status.ready) {
        throw CodexLaunchError("Codex is not ready: " + join(result.status.missing, ", "));
    }
    // The env file is read a second time here; inspect_codex's copy is not kept in the status.
    const EnvMap env = read_env_file(result.status.env_path);

    platform::Environment environment = platform::current_environment();
    // Entries from the env file override inherited variables of the same name.
    for (const auto& [key, value] : env) {
        environment[key] = value;
    }
    // The env file must not move Codex into another home.
    environment["HOME"] = result.status.home.string();
    environment["USERPROFILE"] = result.status.home.string();

    result.command.push_back(result.status.codex_command_path);
    result.command.insert(result.command.end(), codex_args.begin(), codex_args.end());
    // An empty cwd string is treated like none and falls back to the current directory.
    result.cwd = (cwd && !cwd->empty()) ? platform::resolve_path(platform::expand_user(*cwd)).string()
                                        : fs::current_path().string();
    result.env_preview = redact_env_preview(env);
    // A dry run returns the command, cwd and preview without spawning, leaving started false and
    // pid unset.
    if (dry_run) {
        return result;
    }

    platform::SpawnOptions options;
    options.argv = result.command;
    options.env = std::move(environment);
    options.cwd = result.cwd;
    // started is set only after spawn_detached returns, and waiting uses the pid it returned.
    result.pid = platform::spawn_detached(options);
    result.started = true;
    if (wait) {
        result.exit_code = platform::wait_for_exit(*result.pid);
    }
    return result;
}

}  // namespace falvorn::client
