#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/agent_table.h"
#include "desktop_client/agents.h"
#include "desktop_client/sign_in.h"
#include "platform/system_info.h"

namespace falvorn::desktop_client {

/// What an agent card's install button offers.
struct InstallOffer {
    bool enabled = false;
    std::string label;    ///< "安装", or "更新" for an agent already installed
    std::string tooltip;  ///< what pressing it does, or why it cannot be pressed
};

/// What an agent card's test button offers. A test speaks only for the card's own agent, so it is offered
/// only where that agent can exist.
struct TestOffer {
    bool enabled = true;
    std::string tooltip;  ///< why it cannot be pressed; "" keeps the button's own description
};

/// What one agent card shows and offers. The other actions (check, configure, open) are offered on every
/// card at all times: they report for themselves why they cannot be done.
struct CardOffer {
    std::string status;          ///< the card's status line
    std::string status_tooltip;  ///< the status line's tooltip; "" for none
    /// The install button; nullopt leaves it as it stands (the catalog does not decide it for this agent).
    std::optional<InstallOffer> install;
    TestOffer test = {};
    /// How to install the agent by hand when the client cannot; "" for none.
    std::string manual_install = {};
};

/// What an agent card's restore button ("还原") offers.
struct RestoreOffer {
    bool enabled = false;
    std::string tooltip;  ///< what pressing it does, or why it cannot be pressed
};

/// "还原" is offered on a configured card whose agent can exist here (the desktop application's card
/// elsewhere shares its files with the Codex command line's, which restores them).
RestoreOffer restore_offer(const client::AgentEntry& agent, bool configured,
                           const platform::SystemFacts& facts);

/// The card's status line once its configuration has been restored.
inline constexpr std::string_view RESTORED_STATUS = "未配置";

/// Whether the card's test (and so "全部测试") covers this agent here.
bool test_applies(const client::AgentEntry& agent, const platform::SystemFacts& facts);

/// The Codex desktop application runs on macOS on Apple silicon only; elsewhere its card says so.
bool desktop_app_runs_here(const platform::SystemFacts& facts);

/// The card as it is built, before sign-in.
CardOffer initial_card_offer(const client::AgentEntry& agent, const platform::SystemFacts& facts);

/// Whether the card's install button is the primary (green) one: only the desktop application's, where it
/// runs.
bool install_is_primary(const client::AgentEntry& agent, const platform::SystemFacts& facts);

/// The card after sign-in, from the agent's catalog entry (nullptr when the catalog has none) and its
/// detection (nullptr when it was not detected).
CardOffer signed_in_card_offer(const client::AgentEntry& agent, const ToolCatalogEntry* entry,
                               const AgentStatus* status, const platform::SystemFacts& facts);

/// Why pressing install starts nothing: nullopt when the catalog entry is available, else the reason the
/// log names (the entry's own, or a fixed text when it gives none or there is no entry).
std::optional<std::string> install_refusal(const ToolCatalogEntry* entry);

/// The name the status line shows while an agent installs: the entry's display name, else the tool id.
std::string install_display_name(const ToolCatalogEntry& entry, const std::string& tool_id);

}  // namespace falvorn::desktop_client
