#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace falvorn::desktop_client {

using Json = platform::Json;

// Inline so that they are initialised before any static object of a file that includes this header.

/// Tool id -> display name, for the four agents the client knows.
inline const std::map<std::string, std::string> AGENT_DISPLAY_NAMES = {
    {"codex_desktop", "Codex 桌面版"},
    {"claude_code", "Claude Code"},
    {"hermes", "Hermes"},
    {"openclaw", "OpenClaw"},
};

/// Tool id -> command name, for the command-line agents only.
inline const std::map<std::string, std::string> AGENT_COMMANDS = {
    {"claude_code", "claude"},
    {"hermes", "hermes"},
    {"openclaw", "openclaw"},
};

/// How long one macOS lookup tool (osascript, mdfind) may run before it is stopped and counts as
/// "not found".
inline constexpr std::chrono::milliseconds MACOS_TOOL_TIMEOUT{3000};

/// Detects one agent afresh. `codex_desktop` gives {tool_id, display_name, installed, kind, path,
/// message}; a command-line agent gives {tool_id, display_name, installed, kind, path, command, message}.
/// Throws DesktopClientError "unknown agent: {tool_id}" for any other id.
Json agent_status(const std::string& tool_id, std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// Path of the Codex desktop bundle on macOS, or "". A "ChatGPT.app" counts only when it holds
/// Contents/Resources/codex.
std::string find_codex_desktop_app(std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// First bundle of `names` found in ~/Applications, /Applications, then among running applications,
/// then through Spotlight; "" when none (and always "" off macOS, without touching anything).
std::string find_macos_app(const std::vector<std::string>& names,
                           std::chrono::milliseconds tool_timeout = MACOS_TOOL_TIMEOUT);

/// The fixed installation note of a tool id, "未知智能体" for an unknown one.
std::string install_instructions(const std::string& tool_id);

/// Writes the Codex gateway configuration. Returns {mode, config_path, env_path, state_path,
/// backup_path}. The writer's errors (e.g. a configuration the client does not manage, without
/// `force`) become DesktopClientError with the same message.
/// With `agent_settings`, the token also goes into Codex's own .env (merged) and the map gains
/// "agent_env_path" after the others.
Json configure_codex(const Json& payload, bool force = false, bool agent_settings = false);

/// Writes the configurations of the given command-line tools (all supported tools when none or empty).
/// Returns a JSON array of {tool_id, env_path, profile_path, state_path, mode}, in the order of the ids.
/// With `agent_settings`, Claude Code's values also go into its own settings.json (merged) and its map
/// gains "agent_settings_path" and "agent_settings_backup_path".
Json configure_supported_tools(const Json& payload,
                               const std::optional<std::vector<std::string>>& tool_ids = std::nullopt,
                               bool agent_settings = false);

/// Configures one installed agent: codex_desktop gives {"tool_id": "codex_desktop"} followed by the
/// configure_codex keys; a command-line agent its tool configuration map. `agent_settings` also
/// merges the gateway settings into the agent's own settings files (the window asks for it).
Json configure_agent(const Json& payload, const std::string& tool_id, bool agent_settings = false);

/// Starts an installed agent with its gateway environment; does not wait. Returns {started, pid, command}.
/// A command-line agent opens in a terminal with its env file applied: Terminal on macOS, the user's
/// terminal emulator on Linux (DesktopClientError when none is found).
Json open_agent(const std::string& tool_id);

/// The Codex command-line readiness record as a map (keys of CodexLaunchStatus::to_dict).
Json codex_status(const std::string& codex_command = "codex");

/// A dry-run launch of `codex --version` as a map; "not ready" becomes DesktopClientError.
Json codex_dry_run(const std::string& codex_command = "codex");

namespace detail {

/// The argument list that opens `shell_command` in the user's terminal emulator on Linux: $TERMINAL,
/// else x-terminal-emulator, else the first common emulator on the search path, each with its own
/// way of taking a command; the command runs in $SHELL (bash when unset). None when no emulator is found.
std::optional<std::vector<std::string>> _linux_terminal_argv(const std::string& shell_command);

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
