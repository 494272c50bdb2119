/*
 * Checks the functions that decide what an agent card shows: its status line and tooltip, the
 * install and test buttons, the restore offer, the manual install hint, and the refusal and
 * display name used when install is pressed. Each call takes a row of client::AGENT_TABLE, an
 * optional catalog entry and an optional detection result (passed as pointers, where null means
 * absent) and the SystemFacts of the machine. Three fixed SystemFacts stand for macOS on Apple
 * silicon, macOS on Intel, and Linux. Whether an agent can exist on the machine (runs_on,
 * test_applies) limits every offer, and the catalog decides the install button only for agents it
 * is allowed to decide.
 */
#include "desktop_client/card_offer.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace falvorn::desktop_client {
namespace {

// MAC and INTEL_MAC differ only in the machine string, "arm64" against "x86_64", which is what
// separates Apple silicon from Intel in these tests.
const platform::SystemFacts MAC{"Darwin", "23.1.0", "", "arm64", "mac", "3.12.0"};
const platform::SystemFacts INTEL_MAC{"Darwin", "23.1.0", "", "x86_64", "mac", "3.12.0"};
const platform::SystemFacts LINUX{"Linux", "6.1.0", "", "x86_64", "pc", "3.12.0"};

// Looks up a table row by tool id; every id passed in this file is one the table holds.
const client::AgentEntry& agent(const char* tool_id) {
    return *client::find_agent(tool_id);
}

// Sets only the two fields the tests vary; every other field keeps its default.
ToolCatalogEntry entry(bool available, std::string reason) {
    ToolCatalogEntry result;
    result.available = available;
    result.reason = std::move(reason);
    return result;
}

// Only installed is set; the rest of AgentStatus keeps its defaults.
AgentStatus detected(bool installed) {
    AgentStatus status;
    status.installed = installed;
    return status;
}

// The signed-in card of a catalog-installed agent: the first rule that applies gives the status line, and
// the button follows availability alone.
TEST(CardOfferTest, SignedInCardFollowsCatalogAndDetection) {
    const ToolCatalogEntry available = entry(true, "");
    const ToolCatalogEntry refused = entry(false, "Hermes 安装源正在准备中");
    const ToolCatalogEntry silent = entry(false, "");
    const AgentStatus installed = detected(true);
    const AgentStatus missing = detected(false);
    // Status precedence, read from the cases: being installed gives "已安装" whatever the catalog
    // says. Otherwise an unavailable entry shows its reason, or "暂未发布" when the reason is empty or
    // there is no entry, and an available entry shows "可安装". A null status counts as not
    // installed.
    const struct {
        const char* name;
        const ToolCatalogEntry* entry;
        const AgentStatus* status;
        std::string text;
        bool enabled;
        std::string label;
        std::string tooltip;
    } cases[] = {
        {"no entry, not installed", nullptr, &missing, "暂未发布", false, "安装", "自动安装源尚未发布"},
        {"no entry, not detected", nullptr, nullptr, "暂未发布", false, "安装", "自动安装源尚未发布"},
        {"unavailable with a reason", &refused, &missing, "Hermes 安装源正在准备中", false, "安装",
         "Hermes 安装源正在准备中"},
        {"unavailable without a reason", &silent, &missing, "暂未发布", false, "安装", "自动安装源尚未发布"},
        {"available", &available, &missing, "可安装", true, "安装", "自动下载、校验、安装、配置并打开"},
        {"installed and available", &available, &installed, "已安装", true, "更新",
         "自动下载、校验、安装、配置并打开"},
        {"installed, unavailable with a reason", &refused, &installed, "已安装", false, "更新",
         "Hermes 安装源正在准备中"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the "hermes" row on Linux, an agent whose install button the catalog
        // decides.
        const CardOffer offer = signed_in_card_offer(agent("hermes"), c.entry, c.status, LINUX);
        EXPECT_EQ(offer.status, c.text);
        // The status tooltip always repeats the status text.
        EXPECT_EQ(offer.status_tooltip, c.text);
        ASSERT_TRUE(offer.install.has_value());
        // The button is enabled only when the entry is available. Its label becomes "更新" once the
        // agent is installed, and its tooltip is the refusal reason or the fallback text.
        EXPECT_EQ(offer.install->enabled, c.enabled);
        EXPECT_EQ(offer.install->label, c.label);
        EXPECT_EQ(offer.install->tooltip, c.tooltip);
    }
}

// The desktop application off macOS on Apple silicon, and the command line that the user installs with npm,
// are not the catalog's to decide: their install button is left alone whatever the entry says.
TEST(CardOfferTest, CardsTheCatalogDoesNotDecide) {
    const ToolCatalogEntry available = entry(true, "");
    const AgentStatus installed = detected(true);
    // The desktop agent off Apple-silicon macOS gets a fixed status and no install button, even
    // with an available entry and a detected install.
    for (const platform::SystemFacts& facts : {LINUX, INTEL_MAC}) {
        const CardOffer desktop = signed_in_card_offer(agent("codex_desktop"), &available, &installed, facts);
        EXPECT_EQ(desktop.status, "仅适用于 Apple 芯片的 macOS");
        EXPECT_FALSE(desktop.install.has_value());
    }
    // The "codex_cli" card never gets an install button, and its status comes from detection
    // alone: "已安装" when detected, "未安装" when the status is null.
    const CardOffer cli_found = signed_in_card_offer(agent("codex_cli"), &available, &installed, MAC);
    EXPECT_EQ(cli_found.status, "已安装");
    EXPECT_FALSE(cli_found.install.has_value());
    EXPECT_EQ(signed_in_card_offer(agent("codex_cli"), &available, nullptr, MAC).status, "未安装");

    // On Apple-silicon macOS the desktop card goes back to the catalog's rules, so an available
    // entry with no detection gives "可安装" and an enabled button.
    const CardOffer desktop_on_mac = signed_in_card_offer(agent("codex_desktop"), &available, nullptr, MAC);
    EXPECT_EQ(desktop_on_mac.status, "可安装");
    ASSERT_TRUE(desktop_on_mac.install.has_value());
    EXPECT_TRUE(desktop_on_mac.install->enabled);
}

TEST(CardOfferTest, CardsBeforeSignIn) {
    const struct {
        const char* tool_id;
        // A reference to the file-level constants, which outlive the array.
        const platform::SystemFacts& facts;
        std::string status;
        std::string status_tooltip;
        std::string install_tooltip;
        bool primary;
    } cases[] = {
        {"codex_desktop", MAC, "未检查", "", "自动下载、校验、安装、配置并打开", true},
        {"codex_desktop", LINUX, "仅适用于 Apple 芯片的 macOS",
         "Codex 桌面版仅适用于 Apple 芯片的 macOS；在这台电脑上请用 Codex CLI 卡片。",
         "Codex 桌面版仅适用于 Apple 芯片的 macOS；在这台电脑上请用 Codex CLI 卡片。", false},
        {"codex_cli", LINUX, "未检查", "", "Codex CLI 请用 npm install -g @openai/codex 安装", false},
        {"claude_code", MAC, "未检查", "", "自动下载、校验、安装、配置并打开", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool_id) + " on " + c.facts.system + "/" + c.facts.machine);
        // Before sign-in there is no catalog entry or detection; only the row and the machine are
        // known.
        const CardOffer offer = initial_card_offer(agent(c.tool_id), c.facts);
        EXPECT_EQ(offer.status, c.status);
        EXPECT_EQ(offer.status_tooltip, c.status_tooltip);
        ASSERT_TRUE(offer.install.has_value());
        EXPECT_FALSE(offer.install->enabled);
        EXPECT_EQ(offer.install->label, "安装");
        EXPECT_EQ(offer.install->tooltip, c.install_tooltip);
        // install_is_primary is checked beside each card so the primary choice and the card always
        // agree on the same row and machine.
        EXPECT_EQ(install_is_primary(agent(c.tool_id), c.facts), c.primary);
    }
}

// A card's test speaks only for its own agent: the desktop card's is offered only where the desktop
// application can exist, before and after sign-in, and "全部测试" follows the same rule.
TEST(CardOfferTest, TestIsOfferedOnlyWhereTheCardsAgentCanExist) {
    const ToolCatalogEntry available = entry(true, "");
    const AgentStatus installed = detected(true);
    const struct {
        const char* name;
        platform::SystemFacts facts;
        bool desktop_testable;
    } systems[] = {
        {"macOS on Apple silicon", MAC, true},
        {"macOS on Intel", INTEL_MAC, false},
        {"Linux", LINUX, false},
    };
    for (const auto& system : systems) {
        for (const client::AgentEntry& row : client::AGENT_TABLE) {
            // Every row is testable on every system except "codex_desktop", which is testable only
            // on Apple-silicon macOS.
            const bool expected = row.tool_id != "codex_desktop" || system.desktop_testable;
            SCOPED_TRACE(std::string(row.tool_id) + " on " + system.name);
            // test_applies must give the same answer that both card builders show on the test
            // button.
            EXPECT_EQ(test_applies(row, system.facts), expected);
            // Detected files of another agent (the command line's) do not make the desktop card testable.
            const struct {
                const char* when;
                CardOffer offer;
            } offers[] = {
                {"before sign-in", initial_card_offer(row, system.facts)},
                {"signed in", signed_in_card_offer(row, &available, &installed, system.facts)},
            };
            for (const auto& [when, offer] : offers) {
                SCOPED_TRACE(when);
                EXPECT_EQ(offer.test.enabled, expected);
                if (expected) {
                    // An enabled test button has no tooltip; a disabled one explains that the
                    // agent needs Apple-silicon macOS.
                    EXPECT_EQ(offer.test.tooltip, "");
                } else {
                    EXPECT_NE(offer.test.tooltip.find("Apple 芯片的 macOS"), std::string::npos);
                }
            }
        }
    }
}

// "还原" is offered on a configured card only, and never on the desktop card where the desktop app cannot
// exist: the Codex files it would name are the command line's.
TEST(CardOfferTest, RestoreIsOfferedOnConfiguredCardsWhoseAgentCanExist) {
    // Loops every row on one system where all agents can exist and on one where the desktop agent
    // cannot.
    for (const auto& [facts, system] : {std::pair{MAC, "mac"}, std::pair{LINUX, "linux"}}) {
        for (const client::AgentEntry& row : client::AGENT_TABLE) {
            SCOPED_TRACE(std::string(row.tool_id) + " on " + system);
            const bool exists_here = runs_on(row, facts);
            const RestoreOffer configured = restore_offer(row, true, facts);
            // On a configured card, restore is enabled exactly when runs_on holds; the tooltip is
            // never empty either way.
            EXPECT_EQ(configured.enabled, exists_here);
            EXPECT_FALSE(configured.tooltip.empty());
            const RestoreOffer unconfigured = restore_offer(row, false, facts);
            // An unconfigured card never offers restore.
            EXPECT_FALSE(unconfigured.enabled);
            if (exists_here) {
                // Where the agent exists, the unconfigured tooltip differs from the configured
                // one. Where it does not, the configured tooltip points the user to the CLI card
                // instead.
                EXPECT_NE(unconfigured.tooltip, configured.tooltip);
            } else {
                EXPECT_NE(configured.tooltip.find("Codex CLI"), std::string::npos);
            }
        }
    }
}

// Agents the client cannot install yet tell how to install them by hand, only while they are missing.
TEST(CardOfferTest, ManualInstallIsShownForMissingAgentsTheClientCannotInstall) {
    const ToolCatalogEntry silent = entry(false, "");
    const AgentStatus installed = detected(true);
    const AgentStatus missing = detected(false);
    // A catalog entry with no reason and a missing agent: the "openclaw" hint must name the
    // Node.js version and give the npm command on a line of its own.
    const std::string openclaw =
        signed_in_card_offer(agent("openclaw"), &silent, &missing, LINUX).manual_install;
    EXPECT_NE(openclaw.find("Node.js 24"), std::string::npos);
    EXPECT_NE(openclaw.find("\nnpm install -g openclaw\n"), std::string::npos);  // a line of its own to copy
    // Without an entry or detection at all, "hermes" still gets a hint; it names an installer and
    // holds no link.
    const std::string hermes = signed_in_card_offer(agent("hermes"), nullptr, nullptr, LINUX).manual_install;
    EXPECT_NE(hermes.find("安装程序"), std::string::npos);
    EXPECT_EQ(hermes.find("http"), std::string::npos);

    // Once the agent is detected the hint is empty.
    EXPECT_EQ(signed_in_card_offer(agent("openclaw"), &silent, &installed, LINUX).manual_install, "");
    EXPECT_EQ(signed_in_card_offer(agent("hermes"), &silent, &installed, LINUX).manual_install, "");
    // The other agents never carry a manual hint, even while they are missing.
    for (const char* other : {"codex_cli", "claude_code", "codex_desktop"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(signed_in_card_offer(agent(other), &silent, &missing, MAC).manual_install, "");
    }
}

// Pressing install: the refusal's reason differs from the card's fallback texts, as the log has always
// written it.
TEST(CardOfferTest, InstallRefusalAndName) {
    // An available entry is never refused, even when it carries a reason.
    const ToolCatalogEntry available = entry(true, "ignored");
    const ToolCatalogEntry refused = entry(false, "稍后再试");
    const ToolCatalogEntry silent = entry(false, "");
    EXPECT_EQ(install_refusal(&available), std::nullopt);
    EXPECT_EQ(install_refusal(&refused), "稍后再试");
    // The refusal fallback is "该工具的自动安装源尚未发布", longer than the card tooltip fallback "自动安装源尚未发布";
    // a null entry gets the same refusal.
    EXPECT_EQ(install_refusal(&silent), "该工具的自动安装源尚未发布");
    EXPECT_EQ(install_refusal(nullptr), "该工具的自动安装源尚未发布");

    ToolCatalogEntry named = available;
    // With display_name left at its default, the tool id is used as the name.
    EXPECT_EQ(install_display_name(named, "claude_code"), "claude_code");
    named.display_name = "Claude Code";
    EXPECT_EQ(install_display_name(named, "claude_code"), "Claude Code");
}

}  // namespace
}  // namespace falvorn::desktop_client
