/*
 * Detects, configures and starts the agents shown on the desktop client's cards. Detection goes
 * through agent_status. For the desktop Codex card it looks for a macOS app bundle in the user's
 * and the system's Applications folders, then among running processes, then via Spotlight;
 * command-line agents are looked up as executables. configure_agent and open_agent both call
 * agent_status first and refuse an agent that is not installed. Configuration goes to the Codex
 * writer or the generic tool writer according to the agent's setup, with writer errors rethrown as
 * DesktopClientError. Opening either spawns the desktop app's executable with the Codex env file
 * merged into its environment, or hands a command-line agent to a terminal job.
 */
#include "desktop_client/agents.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/codex_config_writer.h"
#include "client/codex_launcher.h"
#include "client/tool_config_writer.h"
#include "client/tool_profiles.h"
#include "desktop_client/gateway.h"
#include "desktop_client/terminal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INSTALLED_MESSAGE = "已安装";

/// Last path component, ignoring trailing separators ("/a/Codex.app/" -> "Codex.app").
std::string last_component(std::string_view path) {
    // Stops at size 1 so a lone "/" is kept rather than emptied; a trailing slash left in place
    // would make filename() return an empty name.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return fs::path(std::string(path)).filename().string();
}

/// Runs one macOS lookup tool; its stdout when it ran to completion with status 0, else nothing.
std::optional<std::string> run_lookup_tool(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds tool_timeout) {
    try {
        // A timeout, a non-zero status or a failure to start the tool all count as not found, so
        // detection falls through to the next stage instead of failing.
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
    // Roots are the outer loop: with roots [~/Applications, /Applications] and names [Codex.app,
    // ChatGPT.app], ~/Applications/ChatGPT.app wins over /Applications/Codex.app.
    for (const fs::path& root : roots) {
        for (const std::string& name : names) {
            const fs::path candidate = root / name;
            if (platform::path_exists(candidate)) {
                return candidate.string();
            }
        }
    }
    return "";
}

std::string display_name_of(const std::string& tool_id) {
    const client::AgentEntry* entry = client::find_agent(tool_id);
    // Falls back to the raw id for an unknown agent, so messages still name something.
    return entry == nullptr ? tool_id : std::string(entry->display_name);
}

OpenResult open_codex_desktop(const std::string& bundle_path, const platform::Environment& extra_env) {
    const fs::path env_path = client::paths::codex_env_path(platform::resolve_home());
    // Refuses to open until the Codex env file exists, since its variables are what the launch
    // below merges in.
    if (!platform::path_exists(env_path)) {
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
        // The executable name comes from the bundle's Info.plist; a plist that fails to parse, is
        // not an object, or lacks a string CFBundleExecutable all give the same user message.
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

    // Merge order is the current environment, then extra_env, then the env file, so the env file's
    // value wins for a key set in more than one.
    platform::Environment environment = platform::current_environment();
    for (const auto& [key, value] : extra_env) {
        environment[key] = value;
    }
    for (const auto& [key, value] : env_file) {
        environment[key] = value;
    }
    const long pid =
        platform::spawn_detached({.argv = {executable}, .env = std::move(environment), .cwd = {}});
    return OpenResult{.started = true, .pid = pid, .command = {executable}};
}

OpenResult open_command_line_agent(const client::AgentEntry& agent, const std::string& command,
                                   const std::optional<fs::path>& project_dir,
                                   const platform::Environment& extra_env) {
    // Outside macOS and Linux the command is spawned directly, without the terminal job's env
    // file, project directory or unset list.
    const std::string system = platform::system_facts().system;
    if (system != "Darwin" && system != "Linux") {
        const long pid = platform::spawn_detached({.argv = {command}, .env = {}, .cwd = {}});
        return OpenResult{.started = true, .pid = pid, .command = {command}};
    }
    const fs::path home = platform::resolve_home();
    // Codex agents use Codex's env file, other agents their own per-tool env file; a missing file
    // is simply not passed to the job.
    const fs::path env_path = agent.setup == client::AgentSetup::codex
                                  ? client::paths::codex_env_path(home)
                                  : client::paths::tool_env_path(home, agent.tool_id);
    const TerminalJob job{
        .display_name = std::string(agent.display_name),
        .argv = {command},
        .env_file = platform::path_exists(env_path) ? std::optional(env_path) : std::nullopt,
        .project_dir = project_dir.value_or(home),
        // The user's own Anthropic key or login in their shell would go beside the gateway's token.
        .unset = agent.settings_file == client::AgentSettingsFile::claude_settings
                     ? client::claude_foreign_environment()
                     : std::vector<std::string>{},
        .exports = {extra_env.begin(), extra_env.end()}};
    // open_in_terminal is given the home's run directory; the pid and command it returns are
    // passed through to the result.
    TerminalStart started = open_in_terminal(job, client::paths::run_dir(home));
    return OpenResult{.started = true, .pid = started.pid, .command = std::move(started.command)};
}

/// configure_codex with the writer's own error left as it is, for callers that act on its kind.
CodexConfigureResult _configure_codex(const client::ActivationRecord& payload, bool force,
                                      bool agent_settings) {
    // force and agent_settings go straight to the writer; the card path below always passes force
    // as false.
    const client::CodexWriteResult written = client::write_codex_config(
        client::activation_config_from_payload(payload), std::nullopt, force, agent_settings);
    CodexConfigureResult result{
        .mode = written.mode,
        .config_path = written.config_path.string(),
        .env_path = written.env_path.string(),
        .state_path = written.state_path.string(),
        .backup_path = written.backup_path ? written.backup_path->string() : std::string(),
        .agent_env_path = std::nullopt};
    // agent_env_path stays empty when the writer reports no agent env file, and to_dict then
    // leaves the key out.
    if (written.agent_env_path) {
        result.agent_env_path = written.agent_env_path->string();
    }
    return result;
}

/// The Codex writer refuses a configuration it did not write; the card says what the user can do.
CodexConfigureResult configure_codex_for_card(const client::ActivationRecord& payload, bool agent_settings) {
    // Only the not_managed refusal gets the long explanation naming the config file and the two
    // ways out; every other writer error keeps its own message.
    try {
        return _configure_codex(payload, false, agent_settings);
    } catch (const client::CodexConfigError& error) {
        if (error.kind() != client::CodexConfigError::Kind::not_managed) {
            throw DesktopClientError(error.what());
        }
        const fs::path config = client::agent_files().codex_config();
        throw DesktopClientError(
            config.string() +
            " 不是客户端写入的 Codex 配置，客户端没有改动它。要改由客户端配置：先把这个文件备份并移走，"
            "再点击“配置”；或在终端运行 codex_config_writer --force（原文件会备份到 ~/.codex/backups）。");
    }
}

}  // namespace

namespace detail {

std::string _running_macos_app_path(const std::string& display_name, std::chrono::milliseconds tool_timeout) {
    // Asks System Events for the bundle path of the first running process with this name, such as
    // "Codex" for Codex.app.
    const std::string script =
        "tell application \"System Events\" to get POSIX path of application file of (first process whose "
        "name is \"" +
        display_name + "\")";
    const std::optional<std::string> output = run_lookup_tool({"osascript", "-e", script}, tool_timeout);
    if (!output) {
        return "";
    }
    std::string path = platform::trim(*output);
    // Output is accepted only when it ends in .app and exists, so stray text or an unrelated path
    // is ignored.
    if (path.ends_with(".app") && platform::path_exists(path)) {
        return path;
    }
    return "";
}

std::string _spotlight_macos_app_path(const std::string& name, std::chrono::milliseconds tool_timeout) {
    // Spotlight query for application bundles whose file name is exactly name, such as
    // "Codex.app".
    const std::string query =
        "kMDItemContentType == 'com.apple.application-bundle' && kMDItemFSName == '" + name + "'";
    const std::optional<std::string> output = run_lookup_tool({"mdfind", query}, tool_timeout);
    if (!output) {
        return "";
    }
    for (const std::string& line : platform::split_lines(*output)) {
        std::string path = platform::trim(line);
        // mdfind can list several hits; the first existing one whose last component equals name is
        // taken, and blank lines are skipped.
        if (!path.empty() && platform::path_exists(path) && last_component(path) == name) {
            return path;
        }
    }
    return "";
}

std::string _find_macos_app_in(const std::vector<std::filesystem::path>& roots,
                               const std::vector<std::string>& names,
                               std::chrono::milliseconds tool_timeout) {
    // Each stage is tried for all names before the next one (folders, then running processes, then
    // Spotlight), so a folder hit avoids spawning any tool.
    if (platform::system_facts().system != "Darwin") {
        return "";
    }
    if (std::string found = find_in_roots(roots, names); !found.empty()) {
        return found;
    }
    for (const std::string& name : names) {
        // Process names lack the .app suffix: "OpenAI Codex.app" becomes "OpenAI Codex".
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
    // The user's own Applications folder is searched before /Applications.
    return detail::_find_macos_app_in({platform::user_home() / "Applications", fs::path("/Applications")},
                                      names, tool_timeout);
}

std::string find_codex_desktop_app(std::chrono::milliseconds tool_timeout) {
    std::string path = find_macos_app({"Codex.app", "OpenAI Codex.app", "ChatGPT.app"}, tool_timeout);
    // A ChatGPT.app counts as the Codex desktop app only when it holds a Contents/Resources/codex
    // regular file; otherwise nothing is reported, and no other name is tried afterwards.
    if (!path.empty() && last_component(path) == "ChatGPT.app") {
        std::error_code error;
        // The error_code overload makes a failed status check count as missing rather than throw.
        if (!fs::is_regular_file(fs::path(path) / "Contents" / "Resources" / "codex", error)) {
            return "";
        }
    }
    return path;
}

Json AgentStatus::to_dict() const {
    Json map = Json{{"tool_id", tool_id},
                    {"display_name", display_name},
                    {"installed", installed},
                    {"kind", client::kind_name(kind)},
                    {"path", path}};
    // command is reported only for command-line agents.
    if (kind == client::AgentKind::cli) {
        map["command"] = command;
    }
    map["message"] = message;
    return map;
}

Json CodexConfigureResult::to_dict() const {
    Json map = Json{{"mode", mode},
                    {"config_path", config_path},
                    {"env_path", env_path},
                    {"state_path", state_path},
                    {"backup_path", backup_path}};
    if (agent_env_path) {
        map["agent_env_path"] = *agent_env_path;
    }
    return map;
}

std::string AgentConfigureResult::config_path() const {
    // written holds one of two writer results; anything that is not Codex is the generic tool
    // result, whose profile file serves as the config path.
    if (const auto* codex = std::get_if<CodexConfigureResult>(&written)) {
        return codex->config_path;
    }
    return std::get<client::ToolConfigWriteResult>(written).profile_path.string();
}

std::vector<std::string> AgentConfigureResult::agent_files() const {
    std::vector<std::string> files;
    if (const auto* codex = std::get_if<CodexConfigureResult>(&written)) {
        if (codex->agent_env_path) {
            files.push_back(*codex->agent_env_path);
        }
    } else if (const auto& tool = std::get<client::ToolConfigWriteResult>(written);
               tool.agent_settings_path) {
        files.push_back(tool.agent_settings_path->string());
    }
    return files;
}

Json AgentConfigureResult::to_dict() const {
    if (const auto* codex = std::get_if<CodexConfigureResult>(&written)) {
        // Codex results are flattened beside tool_id, while the generic tool result's own
        // dictionary is returned as it is.
        Json map = Json{{"tool_id", tool_id}};
        const Json written_map = codex->to_dict();
        for (const auto& [key, value] : written_map.items()) {
            map[key] = value;
        }
        return map;
    }
    return std::get<client::ToolConfigWriteResult>(written).to_dict();
}

Json OpenResult::to_dict() const {
    return Json{{"started", started}, {"pid", pid}, {"command", command}};
}

// Throws for an unknown id; otherwise fills the fields from the agent table and leaves path,
// installed and message to detection.
AgentStatus agent_status(const std::string& tool_id, std::chrono::milliseconds tool_timeout) {
    const client::AgentEntry* entry = client::find_agent(tool_id);
    if (entry == nullptr) {
        throw DesktopClientError("unknown agent: " + tool_id);
    }
    AgentStatus status{.tool_id = tool_id,
                       .display_name = std::string(entry->display_name),
                       .installed = false,
                       .kind = entry->kind,
                       .path = {},
                       .command = std::string(entry->command),
                       .message = {}};
    // Desktop agents are detected by their app bundle, all others by finding their command as an
    // executable.
    if (entry->kind == client::AgentKind::desktop) {
        status.path = find_codex_desktop_app(tool_timeout);
        status.installed = !status.path.empty();
        status.message = status.installed ? std::string(INSTALLED_MESSAGE) : "未检测到 Codex 桌面版应用";
        return status;
    }
    status.path = platform::find_executable(status.command).value_or("");
    status.installed = !status.path.empty();
    status.message =
        status.installed ? std::string(INSTALLED_MESSAGE) : "未检测到 " + status.command + " 命令";
    return status;
}

std::string install_instructions(const std::string& tool_id) {
    const client::AgentEntry* entry = client::find_agent(tool_id);
    return entry == nullptr ? "未知智能体" : std::string(entry->install_note);
}

CodexConfigureResult configure_codex(const client::ActivationRecord& payload, bool force,
                                     bool agent_settings) {
    try {
        return _configure_codex(payload, force, agent_settings);
    } catch (const client::CodexConfigError& error) {
        throw DesktopClientError(error.what());
    }
}

std::vector<client::ToolConfigWriteResult> configure_supported_tools(
    const client::ActivationRecord& payload, const std::optional<std::vector<std::string>>& tool_ids,
    bool agent_settings) {
    std::vector<std::string> ids;
    // A missing or empty list means every supported tool.
    if (tool_ids && !tool_ids->empty()) {
        ids = *tool_ids;
    } else {
        for (const std::string_view id : client::SUPPORTED_TOOLS) {
            ids.emplace_back(id);
        }
    }
    try {
        return client::write_supported_tool_configs(payload, std::nullopt, ids, agent_settings);
    } catch (const client::ToolConfigError& error) {
        throw DesktopClientError(error.what());
    }
}

AgentConfigureResult configure_agent(const client::ActivationRecord& payload, const std::string& tool_id,
                                     bool agent_settings) {
    const AgentStatus status = agent_status(tool_id);
    if (!status.installed) {
        throw DesktopClientError(display_name_of(tool_id) + " 尚未安装，请先点击安装");
    }
    // find_agent cannot be null here because agent_status has already thrown for an unknown id.
    if (client::find_agent(tool_id)->setup == client::AgentSetup::codex) {
        return AgentConfigureResult{.tool_id = tool_id,
                                    .written = configure_codex_for_card(payload, agent_settings)};
    }
    return AgentConfigureResult{
        .tool_id = tool_id,
        .written = std::move(
            configure_supported_tools(payload, std::vector<std::string>{tool_id}, agent_settings).at(0))};
}

OpenResult open_agent(const std::string& tool_id, const std::optional<fs::path>& project_dir,
                      const platform::Environment& extra_env) {
    // Detection runs again on each open, so the path reflects the machine now; the not-installed
    // message goes to the user unchanged.
    const AgentStatus status = agent_status(tool_id);
    if (!status.installed) {
        throw DesktopClientError(status.message);
    }
    if (status.kind == client::AgentKind::desktop) {
        return open_codex_desktop(status.path, extra_env);
    }
    return open_command_line_agent(*client::find_agent(tool_id), status.command, project_dir, extra_env);
}

client::CodexLaunchStatus codex_status(const std::string& codex_command) {
    return client::inspect_codex(std::nullopt, codex_command);
}

client::CodexLaunchResult codex_dry_run(const std::string& codex_command) {
    try {
        // Launches Codex with --version only, turning launcher errors into client errors.
        return client::launch_codex(std::nullopt, codex_command, {"--version"}, std::nullopt, true, false);
    } catch (const client::CodexLaunchError& error) {
        throw DesktopClientError(error.what());
    }
}

}  // namespace falvorn::desktop_client
