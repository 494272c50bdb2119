#include "desktop_client/agents.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "client/codex_config_writer.h"
#include "client/codex_launcher.h"
#include "client/tool_config_writer.h"
#include "client/tool_profiles.h"
#include "desktop_client/gateway.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CODEX_DESKTOP = "codex_desktop";
constexpr std::string_view INSTALLED_MESSAGE = "已安装";

/// Exists, following symbolic links: a dangling link counts as absent.
bool exists_followed(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

/// Last path component, ignoring trailing separators ("/a/Codex.app/" -> "Codex.app").
std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return fs::path(std::string(path)).filename().string();
}

/// Runs one macOS lookup tool; its stdout when it ran to completion with status 0, else nothing.
std::optional<std::string> run_lookup_tool(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds tool_timeout) {
    try {
        platform::CapturedRun run = platform::run_captured(argv, tool_timeout);
        if (run.timed_out || run.exit_code != 0) {
            return std::nullopt;
        }
        return std::move(run.stdout_text);
    } catch (const platform::ProcessError&) {
        return std::nullopt;
    }
}

/// The folder stage over explicit roots, in order; split out so the root order can be exercised
/// without touching the machine's own /Applications.
std::string find_in_roots(const std::vector<fs::path>& roots, const std::vector<std::string>& names) {
    for (const fs::path& root : roots) {
        for (const std::string& name : names) {
            const fs::path candidate = root / name;
            if (exists_followed(candidate)) {
                return candidate.string();
            }
        }
    }
    return "";
}

std::string display_name_of(const std::string& tool_id) {
    const auto found = AGENT_DISPLAY_NAMES.find(tool_id);
    return found == AGENT_DISPLAY_NAMES.end() ? tool_id : found->second;
}

/// Escapes a shell command for the inside of an AppleScript string literal.
std::string applescript_escape(std::string_view text) {
    std::string doubled;
    for (const char c : text) {
        doubled += c;
        if (c == '\\') {
            doubled += '\\';
        }
    }
    std::string escaped;
    for (const char c : doubled) {
        if (c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

Json open_codex_desktop(const std::string& bundle_path) {
    const fs::path env_path = platform::resolve_home() / ".falvorn" / client::codex_launcher::ENV_FILENAME;
    if (!exists_followed(env_path)) {
        throw DesktopClientError("Codex 网关环境尚未配置");
    }
    client::EnvMap env_file;
    try {
        env_file = client::read_env_file(env_path);
    } catch (const client::CodexLaunchError& error) {
        throw DesktopClientError(error.what());
    }

    const fs::path contents = fs::path(bundle_path) / "Contents";
    std::string executable_name;
    try {
        const Json info = platform::read_plist_file((contents / "Info.plist").string());
        const auto found = info.is_object() ? info.find("CFBundleExecutable") : info.end();
        if (found == info.end() || !found->is_string()) {
            throw DesktopClientError("无法定位 Codex 桌面版可执行文件");
        }
        executable_name = found->get<std::string>();
    } catch (const platform::PlistError&) {
        throw DesktopClientError("无法定位 Codex 桌面版可执行文件");
    }
    const std::string executable = (contents / "MacOS" / executable_name).string();

    platform::Environment environment = platform::current_environment();
    for (const auto& [key, value] : env_file) {
        environment[key] = value;
    }
    const long pid =
        platform::spawn_detached({.argv = {executable}, .env = std::move(environment), .cwd = {}});
    return Json{{"started", true}, {"pid", pid}, {"command", Json::array({executable})}};
}

Json open_command_line_agent(const std::string& tool_id, const std::string& command) {
    const std::string system = platform::system_facts().system;
    if (system != "Darwin" && system != "Linux") {
        const long pid = platform::spawn_detached({.argv = {command}, .env = {}, .cwd = {}});
        return Json{{"started", true}, {"pid", pid}, {"command", Json::array({command})}};
    }
    const fs::path env_path = platform::resolve_home() / ".falvorn" / "tools" / tool_id / (tool_id + ".env");
    // The path is escaped like an env value so that a home directory holding ", $, ` or \ cannot
    // change what the terminal's shell runs.
    const std::string shell_command =
        exists_followed(env_path) ? "source \"" + client::shell_escape(env_path.string()) + "\" && " + command
                                  : command;
    if (system == "Linux") {
        // Started directly, a command-line agent would run invisibly and without the gateway settings.
        const std::optional<std::vector<std::string>> argv = detail::_linux_terminal_argv(shell_command);
        if (!argv) {
            throw DesktopClientError("未找到终端程序，请安装终端或设置 TERMINAL 环境变量");
        }
        const long pid = platform::spawn_detached({.argv = *argv, .env = {}, .cwd = {}});
        return Json{
            {"started", true}, {"pid", pid}, {"command", Json::array({argv->front(), shell_command})}};
    }
    const std::string script =
        "tell application \"Terminal\" to do script \"" + applescript_escape(shell_command) + "\"";
    const long pid = platform::spawn_detached({.argv = {"osascript", "-e", script}, .env = {}, .cwd = {}});
    return Json{{"started", true}, {"pid", pid}, {"command", Json::array({"Terminal", shell_command})}};
}

}  // namespace

namespace detail {

std::optional<std::vector<std::string>> _linux_terminal_argv(const std::string& shell_command) {
    // How each emulator takes a command to run: most after "-e", some after "--" or "-x", some as is.
    static const std::map<std::string, std::vector<std::string>> COMMAND_FLAGS = {
        {"gnome-terminal", {"--"}},
        {"xfce4-terminal", {"-x"}},
        {"mate-terminal", {"-x"}},
        {"kitty", {}},
        {"foot", {}},
    };
    static const std::vector<std::string> COMMON = {
        "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal",
        "alacritty",           "kitty",          "foot",    "xterm"};
    const platform::Environment env = platform::current_environment();
    std::vector<std::string> candidates;
    if (const auto chosen = env.find("TERMINAL"); chosen != env.end() && !chosen->second.empty()) {
        candidates.push_back(chosen->second);
    }
    candidates.insert(candidates.end(), COMMON.begin(), COMMON.end());
    for (const std::string& candidate : candidates) {
        if (!platform::find_executable(candidate)) {
            continue;
        }
        const auto shell = env.find("SHELL");
        const std::string shell_path = shell != env.end() && !shell->second.empty() ? shell->second : "bash";
        const auto flags = COMMAND_FLAGS.find(last_component(candidate));
        std::vector<std::string> argv = {candidate};
        if (flags == COMMAND_FLAGS.end()) {
            argv.emplace_back("-e");
        } else {
            argv.insert(argv.end(), flags->second.begin(), flags->second.end());
        }
        argv.insert(argv.end(), {shell_path, "-c", shell_command});
        return argv;
    }
    return std::nullopt;
}

std::string _running_macos_app_path(const std::string& display_name, std::chrono::milliseconds tool_timeout) {
    const std::string script =
        "tell application \"System Events\" to get POSIX path of application file of (first process whose "
        "name is \"" +
        display_name + "\")";
    const std::optional<std::string> output = run_lookup_tool({"osascript", "-e", script}, tool_timeout);
    if (!output) {
        return "";
    }
    std::string path = platform::trim(*output);
    if (path.ends_with(".app") && exists_followed(path)) {
        return path;
    }
    return "";
}

std::string _spotlight_macos_app_path(const std::string& name, std::chrono::milliseconds tool_timeout) {
    const std::string query =
        "kMDItemContentType == 'com.apple.application-bundle' && kMDItemFSName == '" + name + "'";
    const std::optional<std::string> output = run_lookup_tool({"mdfind", query}, tool_timeout);
    if (!output) {
        return "";
    }
    for (const std::string& line : platform::split_lines(*output)) {
        std::string path = platform::trim(line);
        if (!path.empty() && exists_followed(path) && last_component(path) == name) {
            return path;
        }
    }
    return "";
}

std::string _find_macos_app_in(const std::vector<std::filesystem::path>& roots,
                               const std::vector<std::string>& names,
                               std::chrono::milliseconds tool_timeout) {
    if (platform::system_facts().system != "Darwin") {
        return "";
    }
    if (std::string found = find_in_roots(roots, names); !found.empty()) {
        return found;
    }
    for (const std::string& name : names) {
        const std::string display_name = name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
        if (std::string found = _running_macos_app_path(display_name, tool_timeout); !found.empty()) {
            return found;
        }
    }
    for (const std::string& name : names) {
        if (std::string found = _spotlight_macos_app_path(name, tool_timeout); !found.empty()) {
            return found;
        }
    }
    return "";
}

}  // namespace detail

std::string find_macos_app(const std::vector<std::string>& names, std::chrono::milliseconds tool_timeout) {
    if (platform::system_facts().system != "Darwin") {
        return "";
    }
    return detail::_find_macos_app_in({platform::user_home() / "Applications", fs::path("/Applications")},
                                      names, tool_timeout);
}

std::string find_codex_desktop_app(std::chrono::milliseconds tool_timeout) {
    std::string path = find_macos_app({"Codex.app", "OpenAI Codex.app", "ChatGPT.app"}, tool_timeout);
    if (!path.empty() && last_component(path) == "ChatGPT.app") {
        std::error_code error;
        if (!fs::is_regular_file(fs::path(path) / "Contents" / "Resources" / "codex", error)) {
            return "";
        }
    }
    return path;
}

Json agent_status(const std::string& tool_id, std::chrono::milliseconds tool_timeout) {
    if (tool_id == CODEX_DESKTOP) {
        const std::string path = find_codex_desktop_app(tool_timeout);
        const bool installed = !path.empty();
        return Json{{"tool_id", tool_id},
                    {"display_name", AGENT_DISPLAY_NAMES.at(tool_id)},
                    {"installed", installed},
                    {"kind", "desktop"},
                    {"path", path},
                    {"message", installed ? std::string(INSTALLED_MESSAGE) : "未检测到 Codex 桌面版应用"}};
    }
    const auto command = AGENT_COMMANDS.find(tool_id);
    if (command == AGENT_COMMANDS.end()) {
        throw DesktopClientError("unknown agent: " + tool_id);
    }
    const std::string path = platform::find_executable(command->second).value_or("");
    const bool installed = !path.empty();
    return Json{
        {"tool_id", tool_id},
        {"display_name", AGENT_DISPLAY_NAMES.at(tool_id)},
        {"installed", installed},
        {"kind", "cli"},
        {"path", path},
        {"command", command->second},
        {"message", installed ? std::string(INSTALLED_MESSAGE) : "未检测到 " + command->second + " 命令"}};
}

std::string install_instructions(const std::string& tool_id) {
    static const std::map<std::string, std::string> notes = {
        {"codex_desktop",
         "点击“安装”后，客户端会从 OpenAI 官方 HTTPS 地址下载 Codex，验证签名后安装到当前用户的应用目录，"
         "随后自动写入网关配置并打开。"},
        {"claude_code",
         "Claude Code 当前按 CLI 工具处理；自动安装源尚未发布，客户端不会执行未经验证的远程命令。"},
        {"hermes", "Hermes 自动安装源尚未发布，客户端会明确保持不可安装状态。"},
        {"openclaw", "OpenClaw 自动安装源尚未发布，客户端会明确保持不可安装状态。"},
    };
    const auto found = notes.find(tool_id);
    return found == notes.end() ? "未知智能体" : found->second;
}

Json configure_codex(const Json& payload, bool force, bool agent_settings) {
    client::CodexWriteResult written;
    try {
        written = client::write_codex_config(client::activation_config_from_payload(payload), std::nullopt,
                                             force, agent_settings);
    } catch (const client::CodexConfigError& error) {
        throw DesktopClientError(error.what());
    }
    Json result = Json{{"mode", written.mode},
                       {"config_path", written.config_path.string()},
                       {"env_path", written.env_path.string()},
                       {"state_path", written.state_path.string()},
                       {"backup_path", written.backup_path ? written.backup_path->string() : std::string()}};
    if (written.agent_env_path) {
        result["agent_env_path"] = written.agent_env_path->string();
    }
    return result;
}

Json configure_supported_tools(const Json& payload, const std::optional<std::vector<std::string>>& tool_ids,
                               bool agent_settings) {
    std::vector<std::string> ids;
    if (tool_ids && !tool_ids->empty()) {
        ids = *tool_ids;
    } else {
        for (const std::string_view id : client::SUPPORTED_TOOLS) {
            ids.emplace_back(id);
        }
    }
    std::vector<client::ToolConfigWriteResult> written;
    try {
        written = client::write_supported_tool_configs(payload, std::nullopt, ids, agent_settings);
    } catch (const client::ToolConfigError& error) {
        throw DesktopClientError(error.what());
    }
    Json results = Json::array();
    for (const client::ToolConfigWriteResult& result : written) {
        results.push_back(result.to_dict());
    }
    return results;
}

Json configure_agent(const Json& payload, const std::string& tool_id, bool agent_settings) {
    const Json status = agent_status(tool_id);
    if (!status.at("installed").get<bool>()) {
        throw DesktopClientError(display_name_of(tool_id) + " 尚未安装，请先点击安装");
    }
    if (tool_id == CODEX_DESKTOP) {
        Json result = Json{{"tool_id", tool_id}};
        const Json written = configure_codex(payload, false, agent_settings);
        for (const auto& [key, value] : written.items()) {
            result[key] = value;
        }
        return result;
    }
    return configure_supported_tools(payload, std::vector<std::string>{tool_id}, agent_settings).at(0);
}

Json open_agent(const std::string& tool_id) {
    const Json status = agent_status(tool_id);
    if (!status.at("installed").get<bool>()) {
        throw DesktopClientError(status.at("message").get<std::string>());
    }
    if (tool_id == CODEX_DESKTOP) {
        return open_codex_desktop(status.at("path").get<std::string>());
    }
    return open_command_line_agent(tool_id, status.at("command").get<std::string>());
}

Json codex_status(const std::string& codex_command) {
    return client::inspect_codex(std::nullopt, codex_command).to_dict();
}

Json codex_dry_run(const std::string& codex_command) {
    try {
        return client::launch_codex(std::nullopt, codex_command, {"--version"}, std::nullopt, true, false)
            .to_dict();
    } catch (const client::CodexLaunchError& error) {
        throw DesktopClientError(error.what());
    }
}

}  // namespace falvorn::desktop_client
