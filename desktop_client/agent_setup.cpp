/*
 * Runs the one-click setup of an agent: it installs the agent, checks that detection now finds it,
 * writes its gateway configuration with the agent's own settings files, and starts it. Progress is
 * reported along the way. Installer failures are turned into user-facing client errors, and the
 * three summary log lines are built from the combined result.
 */
#include "desktop_client/agent_setup.h"

#include <optional>

#include "desktop_client/gateway.h"
#include "platform/json_text.h"

namespace falvorn::desktop_client {

std::vector<std::string> AgentSetupResult::summary_lines() const {
    std::string config_line = "配置完成：" + configured.config_path();
    for (const std::string& file : configured.agent_files()) {
        if (!file.empty()) {
            config_line += "（智能体设置：" + file + "）";
        }
    }
    return {"安装完成：" + installed.app_path, config_line,
            "应用已打开：" + platform::to_compact_text(opened.to_dict().at("command"))};
}

AgentSetupResult install_configure_open(const std::string& tool_id, const InstallSource& entry,
                                        const client::ActivationRecord& payload,
                                        const ProgressCallback& report, const InstallerOptions& options) {
    // Wraps report so that a null callback is simply skipped for the two steps reported here;
    // install_tool is handed report itself.
    const auto progress = [&report](const std::string& message, int percent) {
        if (report) {
            report(message, percent);
        }
    };
    try {
        AgentSetupResult result;
        result.installed = install_tool(entry, report, std::nullopt, options);
        // Detection is run again after installing, so a configuration is never written for an
        // application that still cannot be found.
        if (!agent_status(tool_id).installed) {
            throw DesktopClientError("安装结束后仍未检测到应用，已停止配置");
        }
        progress("正在写入网关 API 配置", 96);
        result.configured = configure_agent(payload, tool_id, true);
        progress("正在打开应用", 99);
        result.opened = open_agent(tool_id);
        return result;
    } catch (const InstallerError& error) {
        throw DesktopClientError(error.what());
    }
}

}  // namespace falvorn::desktop_client
