#pragma once

#include <string>
#include <vector>

#include "desktop_client/agents.h"
#include "desktop_client/installer.h"

namespace falvorn::desktop_client {

/// The outcome of one install click: the installation, the configuration written for it and the
/// started application.
struct AgentSetupResult {
    InstallResult installed;
    AgentConfigureResult configured;
    OpenResult opened;

    /// The three log lines of a finished setup: "安装完成：{app}", "配置完成：{config}" with each merged
    /// agent file in "（智能体设置：{file}）", and "应用已打开：{command as JSON}".
    std::vector<std::string> summary_lines() const;
};

/// Installs the catalog entry of `tool_id` (its install source `entry`), confirms that detection now finds
/// the agent, writes its gateway configuration (the agent's own settings files included) and opens it.
/// Progress goes to `report` from the calling thread. Every failure, the installer's included, is a
/// DesktopClientError whose message is for the user; an agent still not detected after installing stops
/// before anything is written.
AgentSetupResult install_configure_open(const std::string& tool_id, const InstallSource& entry,
                                        const client::ActivationRecord& payload,
                                        const ProgressCallback& report, const InstallerOptions& options = {});

}  // namespace falvorn::desktop_client
