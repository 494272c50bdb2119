#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::client {

/// How an agent is found and started: a desktop application bundle, or a command on the search path.
enum class AgentKind { desktop, cli };

/// Which writer points an agent at the gateway, and so which env file starts it: the Codex writer
/// (~/.codex and codex.env, shared by the desktop app and the command line) or the tool writer.
enum class AgentSetup { codex, tool };

/// The wire protocol an agent speaks to its model endpoint.
enum class ModelApi {
    responses,         ///< POST {base}/responses, bearer token (Codex)
    messages,          ///< POST {base}/v1/messages, x-api-key or bearer token (Claude Code)
    chat_completions,  ///< POST {base}/chat/completions, bearer token (the others)
};

/// The agent's own settings file that the tool writer merges the gateway into, besides the client's env
/// file (the Codex writer has Codex's files): none, Claude Code's settings.json, or OpenClaw's
/// openclaw.json with its .env.
enum class AgentSettingsFile { none, claude_settings, openclaw_config };

/// Where an agent runs: on any system the client runs on, or on macOS on Apple silicon only.
enum class AgentPlatforms { any, macos_apple_silicon };

/// Where "打开" starts an agent: nowhere of the user's choosing (a desktop application, or an agent that
/// works in its own workspace), in a project folder the user picks, or in one that is neither the home
/// folder nor above it (the agent remembers its trust in a folder only below the home folder, so there
/// its first question would return at every start).
enum class ProjectFolder { none, any, below_home };

/// One agent the client sets up. Every layer reads its facts from AGENT_TABLE: the window's cards,
/// detection, configuration, profiles, opening and the probe.
struct AgentEntry {
    std::string_view tool_id;
    std::string_view display_name;
    std::string_view command;  ///< the command looked up on the search path; empty for a desktop app
    std::string_view icon;     ///< file name under the resource root's agent-icons folder
    AgentKind kind;
    std::string_view kind_label;  ///< the kind as the card shows it
    std::string_view summary;     ///< the card's one-line description
    AgentSetup setup;
    AgentSettingsFile settings_file;  ///< the agent's own file that a tool write merges into
    ModelApi api;                     ///< how the agent asks its endpoint, as its configuration says
    AgentPlatforms platforms;         ///< where the agent exists at all
    std::string_view install_note;    ///< how the agent gets installed, as the install guide says it
    ProjectFolder project_folder;     ///< where "打开" starts it
    /// What the agent asks, in English, the first time it runs in a folder, and how to answer, told in
    /// the window before that run; empty when it asks nothing the user must know.
    std::string_view first_run_guide;
};

/// The id of the Codex desktop application: the one agent the client installs itself.
inline constexpr std::string_view CODEX_DESKTOP_ID = "codex_desktop";

/// Claude Code's first run in a folder, as the terminal shows it: the text style and the security notes
/// once per user, then the trust question once per folder, where Enter on the preselected "No, exit"
/// ends Claude Code.
inline constexpr std::string_view CLAUDE_CODE_FIRST_RUN_GUIDE =
    "Claude Code 第一次在这个文件夹运行时，会在终端里用英文提几个问题，请这样回答：\n"
    "1. 文字样式（Choose the text style…）：用 ↑↓ 选一个看得清的配色，按回车。以后可用 /theme 更换。\n"
    "2. 安全提示（Security notes）：提醒 Claude 可能出错、只用于你信任的代码。按回车继续。\n"
    "3. 是否信任这个文件夹（Quick safety check … trust）：默认选中的是“No, exit”，直接按回车 Claude Code "
    "会退出。请按 ↓ 选中“Yes, I trust this folder”（Git 仓库中是“Yes, I trust this folder and its "
    "repository”）再按回车：这是 Claude Code 在这里读写文件、运行命令的前提，之后在这个文件夹中不再询问。"
    "只对你信任的文件夹这样选择。\n"
    "前两个问题只在第一次使用 Claude Code 时出现。随后出现输入框，可以直接用中文提问；"
    "顶部的英文提示（如 auth may not work as expected、Model … isn't recognized）不影响通过网关使用。";

/// Every agent, in the order of the dashboard, of detection and of catalog rendering. Adding an agent
/// is adding a row here.
inline constexpr std::array AGENT_TABLE{
    AgentEntry{
        CODEX_DESKTOP_ID, "Codex 桌面版", "", "codex.svg", AgentKind::desktop, "桌面应用",
        "点击安装后自动配置并打开。", AgentSetup::codex, AgentSettingsFile::none, ModelApi::responses,
        AgentPlatforms::macos_apple_silicon,
        "点击“安装”后，客户端会从 OpenAI 官方 HTTPS 地址下载 Codex，验证签名后安装到当前用户的应用目录，"
        "随后自动写入网关配置并打开。",
        ProjectFolder::none, ""},
    AgentEntry{"codex_cli", "Codex CLI", "codex", "codex.svg", AgentKind::cli, "CLI",
               "命令行版 Codex：配置后在终端中打开。", AgentSetup::codex, AgentSettingsFile::none,
               ModelApi::responses, AgentPlatforms::any,
               "Codex CLI 由用户用 npm 安装（npm install -g @openai/codex）；客户端检测到 codex "
               "命令后写入网关配置。",
               ProjectFolder::any, ""},
    AgentEntry{"claude_code", "Claude Code", "claude", "claude_code.svg", AgentKind::cli, "CLI",
               "自动安装源待发布。", AgentSetup::tool, AgentSettingsFile::claude_settings, ModelApi::messages,
               AgentPlatforms::any,
               "Claude Code 当前按 CLI 工具处理；自动安装源尚未发布，客户端不会执行未经验证的远程命令。",
               ProjectFolder::below_home, CLAUDE_CODE_FIRST_RUN_GUIDE},
    AgentEntry{"hermes", "Hermes", "hermes", "hermes.svg", AgentKind::cli, "CLI/Agent", "自动安装源待发布。",
               AgentSetup::tool, AgentSettingsFile::none, ModelApi::chat_completions, AgentPlatforms::any,
               "Hermes 自动安装源尚未发布，客户端会明确保持不可安装状态。", ProjectFolder::any, ""},
    // OpenClaw works in its own workspace (where it keeps its starter files), never in the project folder.
    AgentEntry{"openclaw", "OpenClaw", "openclaw", "openclaw.svg", AgentKind::cli, "CLI/Agent",
               "自动安装源待发布。打开后在 OpenClaw 自己的工作区运行。", AgentSetup::tool,
               AgentSettingsFile::openclaw_config, ModelApi::chat_completions, AgentPlatforms::any,
               "OpenClaw 自动安装源尚未发布，客户端会明确保持不可安装状态。", ProjectFolder::none, ""},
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

/// The settings file of the agent `tool_id`; none for an id the table does not hold.
constexpr AgentSettingsFile settings_file_of(std::string_view tool_id) {
    const AgentEntry* agent = find_agent(tool_id);
    return agent == nullptr ? AgentSettingsFile::none : agent->settings_file;
}

/// How a machine name is read: exactly as uname prints it on macOS ("arm64"), or also in any case and
/// in the spelling of other systems ("aarch64"), as the installer's policy reads it.
enum class MachineSpelling { exact, any };

/// Whether `facts` describe macOS on Apple silicon.
inline bool is_macos_apple_silicon(const platform::SystemFacts& facts,
                                   MachineSpelling spelling = MachineSpelling::exact) {
    if (facts.system != "Darwin") {
        return false;
    }
    if (spelling == MachineSpelling::exact) {
        return facts.machine == "arm64";
    }
    const std::string machine = platform::to_lower_ascii(facts.machine);
    return machine == "arm64" || machine == "aarch64";
}

/// Whether `agent` exists on the system `facts` describe.
inline bool runs_on(const AgentEntry& agent, const platform::SystemFacts& facts) {
    return agent.platforms == AgentPlatforms::any || is_macos_apple_silicon(facts);
}

/// The "desktop" / "cli" word of a kind, as detection results spell it.
constexpr std::string_view kind_name(AgentKind kind) {
    return kind == AgentKind::desktop ? "desktop" : "cli";
}

}  // namespace falvorn::client
