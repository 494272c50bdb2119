/*
 * Decides what each agent card shows and which of its buttons are enabled. The inputs are the
 * agent table entry and this machine's system facts, plus the catalog entry and the detection
 * status after sign-in. A desktop agent on a machine that is not macOS on Apple silicon gets the
 * same fixed "macOS only" text in every state. The Codex command line's install button is never
 * decided by the catalog. Every other agent's status line and install button come from whether it
 * is installed and whether its catalog entry is available.
 */
#include "desktop_client/card_offer.h"

namespace falvorn::desktop_client {

namespace {

const std::string INSTALL_TOOLTIP = "自动下载、校验、安装、配置并打开";
const std::string DESKTOP_ONLY_ON_MAC = "仅适用于 Apple 芯片的 macOS";
const std::string DESKTOP_ONLY_ON_MAC_TOOLTIP =
    "Codex 桌面版仅适用于 Apple 芯片的 macOS；在这台电脑上请用 Codex CLI 卡片。";
const std::string CODEX_CLI_INSTALL_TOOLTIP = "Codex CLI 请用 npm install -g @openai/codex 安装";
const std::string DESKTOP_TEST_ELSEWHERE_TOOLTIP =
    "Codex 桌面版只在 Apple 芯片的 macOS 上存在，这台电脑上没有可测试的桌面版；Codex CLI "
    "请在它自己的卡片上测试。";
const std::string OPENCLAW_BY_HAND =
    "手动安装：先安装 Node.js 24 或更高版本，再在终端运行\nnpm install -g openclaw\n装好后点击“检查”。";
const std::string HERMES_BY_HAND =
    "手动安装：按 Hermes 项目自己的安装说明运行它的官方安装程序，装好后点击“检查”。";

// Command-line agents never count as elsewhere; only a desktop agent on an unsupported machine
// does.
bool _desktop_app_elsewhere(const client::AgentEntry& agent, const platform::SystemFacts& facts) {
    return agent.kind == client::AgentKind::desktop && !desktop_app_runs_here(facts);
}

/// The Codex command line has no entry in the gateway's catalog: the user installs it with npm.
bool _installed_by_the_user(const client::AgentEntry& agent) {
    return agent.setup == client::AgentSetup::codex && agent.kind == client::AgentKind::cli;
}

// The default TestOffer is enabled, with an empty tooltip that keeps the button's own text.
TestOffer _test_offer(const client::AgentEntry& agent, const platform::SystemFacts& facts) {
    if (!test_applies(agent, facts)) {
        return {false, DESKTOP_TEST_ELSEWHERE_TOOLTIP};
    }
    return {};
}

/// Agents the client cannot install yet: the card says how to do it by hand while they are missing.
std::string _manual_install(const client::AgentEntry& agent) {
    // Only these two ids have a manual text; any other id gives "", so the card shows none.
    if (agent.tool_id == "openclaw") {
        return OPENCLAW_BY_HAND;
    }
    if (agent.tool_id == "hermes") {
        return HERMES_BY_HAND;
    }
    return {};
}

}  // namespace

bool test_applies(const client::AgentEntry& agent, const platform::SystemFacts& facts) {
    return !_desktop_app_elsewhere(agent, facts);
}

bool desktop_app_runs_here(const platform::SystemFacts& facts) {
    return client::is_macos_apple_silicon(facts);
}

bool install_is_primary(const client::AgentEntry& agent, const platform::SystemFacts& facts) {
    return agent.kind == client::AgentKind::desktop && desktop_app_runs_here(facts);
}

CardOffer initial_card_offer(const client::AgentEntry& agent, const platform::SystemFacts& facts) {
    if (_desktop_app_elsewhere(agent, facts)) {
        // Before sign-in the install button is always disabled, here and below, because the
        // catalog is not known yet.
        return {DESKTOP_ONLY_ON_MAC, DESKTOP_ONLY_ON_MAC_TOOLTIP,
                InstallOffer{false, "安装", DESKTOP_ONLY_ON_MAC_TOOLTIP}, _test_offer(agent, facts)};
    }
    return {"未检查", "",
            InstallOffer{false, "安装",
                         _installed_by_the_user(agent) ? CODEX_CLI_INSTALL_TOOLTIP : INSTALL_TOOLTIP},
            _test_offer(agent, facts)};
}

CardOffer signed_in_card_offer(const client::AgentEntry& agent, const ToolCatalogEntry* entry,
                               const AgentStatus* status, const platform::SystemFacts& facts) {
    const bool installed = status != nullptr && status->installed;
    if (_desktop_app_elsewhere(agent, facts)) {
        // The catalog offers a macOS download; here it could only fail.
        return {DESKTOP_ONLY_ON_MAC, DESKTOP_ONLY_ON_MAC, std::nullopt, _test_offer(agent, facts)};
    }
    if (_installed_by_the_user(agent)) {
        const std::string text = installed ? "已安装" : "未安装";
        // For the Codex command line only detection counts; the catalog entry is ignored.
        return {text, text, std::nullopt, _test_offer(agent, facts)};
    }
    const bool available = entry != nullptr && entry->available;
    const std::string reason = entry != nullptr ? entry->reason : std::string();
    // Installed beats available, which beats the reason. For example, installed with an
    // unavailable entry whose reason is "x" gives text "已安装", label "更新", a disabled button and
    // tooltip "x".
    std::string text;
    if (installed) {
        text = "已安装";
    } else if (available) {
        text = "可安装";
    } else {
        text = reason.empty() ? "暂未发布" : reason;
    }
    InstallOffer install{available, installed ? "更新" : "安装",
                         available ? INSTALL_TOOLTIP : (reason.empty() ? "自动安装源尚未发布" : reason)};
    return {text, text, std::move(install), _test_offer(agent, facts),
            installed ? std::string() : _manual_install(agent)};
}

RestoreOffer restore_offer(const client::AgentEntry& agent, bool configured,
                           const platform::SystemFacts& facts) {
    // Checked before configured, so this card stays disabled even when its files are configured.
    if (_desktop_app_elsewhere(agent, facts)) {
        return {false, "Codex 桌面版在这台电脑上没有配置；Codex 的文件请在 Codex CLI 卡片上还原。"};
    }
    if (!configured) {
        return {false, "尚未配置，没有需要还原的文件"};
    }
    return {true, "把该智能体自己的文件恢复成客户端写入之前的样子"};
}

std::optional<std::string> install_refusal(const ToolCatalogEntry* entry) {
    if (entry != nullptr && entry->available) {
        return std::nullopt;
    }
    // A null entry and an entry with an empty reason both give the fixed text.
    if (entry == nullptr || entry->reason.empty()) {
        return "该工具的自动安装源尚未发布";
    }
    return entry->reason;
}

std::string install_display_name(const ToolCatalogEntry& entry, const std::string& tool_id) {
    return entry.display_name.empty() ? tool_id : entry.display_name;
}

}  // namespace falvorn::desktop_client
