#pragma once

#include <array>
#include <string_view>

namespace falvorn::client {

/// How an agent is found and started: a desktop application bundle, or a command on the search path.
enum class AgentKind { desktop, cli };

/// Which writer points an agent at the gateway, and so which env file starts it: the Codex writer
/// (~/.codex and codex.env, shared by the desktop app and the command line) or the tool writer.
enum class AgentSetup { codex, tool };

/// One agent the client sets up. Every layer reads its facts from AGENT_TABLE: the window's cards,
/// detection, configuration, profiles and opening.
struct AgentEntry {
    std::string_view tool_id;
    std::string_view display_name;
    std::string_view command;  ///< the command looked up on the search path; empty for a desktop app
    std::string_view icon;     ///< file name under the resource root's agent-icons folder
    AgentKind kind;
    std::string_view kind_label;  ///< the kind as the card shows it
    std::string_view summary;     ///< the card's one-line description
    AgentSetup setup;
};

/// Every agent, in the order of the dashboard, of detection and of catalog rendering. Adding an agent
/// is adding a row here.
inline constexpr std::array AGENT_TABLE{
    AgentEntry{"codex_desktop", "Codex 桌面版", "", "codex.svg", AgentKind::desktop, "桌面应用",
               "点击安装后自动配置并打开。", AgentSetup::codex},
    AgentEntry{"codex_cli", "Codex CLI", "codex", "codex.svg", AgentKind::cli, "CLI",
               "命令行版 Codex：配置后在终端中打开。", AgentSetup::codex},
    AgentEntry{"claude_code", "Claude Code", "claude", "claude_code.svg", AgentKind::cli, "CLI",
               "自动安装源待发布。", AgentSetup::tool},
    AgentEntry{"hermes", "Hermes", "hermes", "hermes.svg", AgentKind::cli, "CLI/Agent", "自动安装源待发布。",
               AgentSetup::tool},
    // OpenClaw works in its own workspace (where it keeps its starter files), never in the project folder.
    AgentEntry{"openclaw", "OpenClaw", "openclaw", "openclaw.svg", AgentKind::cli, "CLI/Agent",
               "自动安装源待发布。打开后在 OpenClaw 自己的工作区运行。", AgentSetup::tool},
};

/// The row of `tool_id`, or nullptr for an id the table does not hold.
constexpr const AgentEntry* find_agent(std::string_view tool_id) {
    for (const AgentEntry& entry : AGENT_TABLE) {
        if (entry.tool_id == tool_id) {
            return &entry;
        }
    }
    return nullptr;
}

/// The "desktop" / "cli" word of a kind, as detection results spell it.
constexpr std::string_view kind_name(AgentKind kind) {
    return kind == AgentKind::desktop ? "desktop" : "cli";
}

}  // namespace falvorn::client
