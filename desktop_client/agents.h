#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/agent_table.h"
#include "client/codex_launcher.h"
#include "client/tool_config_writer.h"
#include "platform/json_text.h"
#include "platform/process.h"

namespace falvorn::desktop_client {

using Json = platform::Json;

/// What detection found of one agent.
struct AgentStatus {
    std::string tool_id;
    std::string display_name;
    bool installed = false;
    client::AgentKind kind = client::AgentKind::cli;
    std::string path;     ///< the bundle or the executable found; "" when not installed
    std::string command;  ///< the command looked for; "" for a desktop application
    std::string message;  ///< "已安装" or why the agent was not found

    /// {tool_id, display_name, installed, kind, path, message}; a command-line agent has "command"
    /// before "message".
    Json to_dict() const;
};

/// What configure_codex wrote.
struct CodexConfigureResult {
    std::string mode;  ///< "created" or "updated"
    std::string config_path;
    std::string env_path;
    std::string state_path;
    std::string backup_path;                    ///< "" when nothing was backed up
    std::optional<std::string> agent_env_path;  ///< Codex's own .env, when agent settings were asked for

    /// {mode, config_path, env_path, state_path, backup_path} and "agent_env_path" when set.
    Json to_dict() const;
};

/// What configure_agent wrote for one agent: the Codex configuration for the desktop application, the
/// tool configuration for a command-line agent.
struct AgentConfigureResult {
    std::string tool_id;
    std::variant<CodexConfigureResult, client::ToolConfigWriteResult> written;

    /// The main file the user would look at: Codex's config.toml or the tool's profile.json.
    std::string config_path() const;
    /// The agent's own files that were merged ("agent_env_path", "agent_settings_path"), in that order.
    std::vector<std::string> agent_files() const;
    /// Codex: {"tool_id"} followed by CodexConfigureResult's keys; a command-line agent: its tool
    /// configuration map.
    Json to_dict() const;
};

/// A started agent.
struct OpenResult {
    bool started = false;
    long pid = 0;
    std::vector<std::string> command;  ///< what was started, as shown to the user

    /// {started, pid, command}.
    Json to_dict() const;
};

/// How long one macOS lookup tool (osascript, mdfind) may run before it is stopped and counts as
/// "not found".
inline constexpr std::chrono::milliseconds MACOS_TOOL_TIMEOUT{3000};

/// Detects one agent of the agent table afresh.
/// Throws DesktopClientError "unknown agent: {tool_id}" for any other id.
AgentStatus agent_status(const std::string& tool_id,
                         std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// Path of the Codex desktop bundle on macOS, or "". A "ChatGPT.app" counts only when it holds
/// Contents/Resources/codex.
std::string find_codex_desktop_app(std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// First bundle of `names` found in ~/Applications, /Applications, then among running applications,
/// then through Spotlight; "" when none (and always "" off macOS, without touching anything).
std::string find_macos_app(const std::vector<std::string>& names,
                           std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// The fixed installation note of a tool id, "未知智能体" for an unknown one.
std::string install_instructions(const std::string& tool_id);

/// Writes the Codex gateway configuration. The writer's errors (e.g. a configuration the client does not
/// manage, without `force`) become DesktopClientError with the same message. With `agent_settings`, the token
/// also goes into Codex's own .env (merged).
CodexConfigureResult configure_codex(const client::ActivationRecord& payload, bool force = false,
                                     bool agent_settings = false);

/// Writes the configurations of the given command-line tools (all supported tools when none or empty).
/// Returns what was written, in the order of the ids.
/// With `agent_settings`, Claude Code's values also go into its own settings.json (merged); without an
/// Anthropic base URL that file is left alone and the result's agent_settings_error says why, for the
/// window to log while the rest of the configuration stands.
std::vector<client::ToolConfigWriteResult> configure_supported_tools(
    const client::ActivationRecord& payload,
    const std::optional<std::vector<std::string>>& tool_ids = std::nullopt, bool agent_settings = false);

/// Configures one installed agent. `agent_settings` also merges the gateway settings into the agent's
/// own settings files (the window asks for it).
AgentConfigureResult configure_agent(const client::ActivationRecord& payload, const std::string& tool_id,
                                     bool agent_settings = false);

/// Starts an installed agent with its gateway environment; does not wait.
/// A command-line agent opens in a terminal with its env file applied: Terminal on macOS, the user's
/// terminal emulator on Linux (DesktopClientError when none is found). `extra_env` is added to the
/// agent's environment before its env file is read (the proxy the client used).
OpenResult open_agent(const std::string& tool_id,
                      const std::optional<std::filesystem::path>& project_dir = std::nullopt,
                      const platform::Environment& extra_env = {});

/// The Codex command-line readiness record.
client::CodexLaunchStatus codex_status(const std::string& codex_command = "codex");

/// A dry-run launch of `codex --version`; "not ready" becomes DesktopClientError.
client::CodexLaunchResult codex_dry_run(const std::string& codex_command = "codex");

namespace detail {

/// Asks System Events for the bundle path of the running process named `display_name`; "" on any
/// failure, a time-out included.
std::string _running_macos_app_path(const std::string& display_name,
                                    std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// Asks Spotlight for an application bundle named exactly `name`; "" on any failure.
std::string _spotlight_macos_app_path(const std::string& name,
                                      std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// find_macos_app over explicit folder roots, tried in the given order before the running-application
/// and Spotlight stages.
std::string _find_macos_app_in(const std::vector<std::filesystem::path>& roots,
                               const std::vector<std::string>& names,
                               std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

}  // namespace detail

}  // namespace falvorn::desktop_client
