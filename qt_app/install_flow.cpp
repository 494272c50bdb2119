// One click on a card's install button: install, confirm, configure and open, with live progress.
#include "qt_app/client_window.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include "desktop_client/agents.h"
#include "desktop_client/installer.h"

namespace falvorn::qt_app {

void ClientWindow::install_agent(const std::string& tool_id) {
    const std::shared_ptr<const ActivationState> state = activation->load();
    if (!state) {
        gate_.activation_error_label->setText(QStringLiteral("请先激活"));
        stack->setCurrentIndex(0);
        return;
    }
    const std::shared_ptr<const ToolCatalog> catalog = tool_catalog->load();
    const auto found = catalog->find(tool_id);
    const bool available = found != catalog->end() && platform::field_is_true(found->second, "available");
    if (!available) {
        QString reason = found != catalog->end() ? field_display_text(found->second, "reason") : QString();
        if (reason.isEmpty()) {
            reason = QStringLiteral("该工具的自动安装源尚未发布");
        }
        log(QString::fromStdString(tool_id) + QStringLiteral(" 暂不可安装：") + reason);
        return;
    }
    const Json entry = found->second;

    if (const auto button = board_.agent_install_buttons.find(tool_id);
        button != board_.agent_install_buttons.end()) {
        button->second->setEnabled(false);
    }
    ++installs_running_;
    board_.progress->setValue(0);
    board_.progress->setTextVisible(true);
    QString name = field_display_text(entry, "display_name");
    if (name.isEmpty()) {
        name = QString::fromStdString(tool_id);
    }
    _run(
        QStringLiteral("正在安装 ") + name,
        [context = _task_context(), tool_id, entry, state] {
            _install_agent_worker(context, tool_id, entry, state->payload);
        },
        QStringLiteral("安装、配置并打开完成"));
}

void ClientWindow::_install_agent_worker(const TaskContext& context, const std::string& tool_id,
                                         const Json& entry, const Json& payload) {
    // Runs on this thread inside the installer; it only queues.
    const desktop_client::ProgressCallback report = [&context](const std::string& message, int percent) {
        const QString text = QString::fromStdString(message);
        context.ui([text](ClientWindow& window) { window.board_.status_label->setText(text); });
        context.ui([percent](ClientWindow& window) { window.board_.progress->setValue(percent); });
    };
    const auto enable_button = [&context, &tool_id] {
        context.ui([tool_id](ClientWindow& window) {
            --window.installs_running_;
            if (const auto button = window.board_.agent_install_buttons.find(tool_id);
                button != window.board_.agent_install_buttons.end()) {
                button->second->setEnabled(true);
            }
        });
    };

    desktop_client::InstallResult installed;
    Json configured;
    Json opened;
    try {
        try {
            installed = desktop_client::install_tool(entry, report, std::nullopt, context.installer_options);
            const Json status = desktop_client::agent_status(tool_id);
            if (!(status.is_object() && status.value("installed", false))) {
                throw desktop_client::DesktopClientError("安装结束后仍未检测到应用，已停止配置");
            }
            report("正在写入网关 API 配置", 96);
            configured = desktop_client::configure_agent(payload, tool_id, true);
            report("正在打开应用", 99);
            opened = desktop_client::open_agent(tool_id);
            _reap_started_agent(opened);
        } catch (const desktop_client::InstallerError& error) {
            throw desktop_client::DesktopClientError(error.what());
        }
    } catch (...) {
        enable_button();
        throw;
    }
    enable_button();

    QString config_path = field_display_text(configured, "config_path");
    if (config_path.isEmpty()) {
        config_path = field_display_text(configured, "profile_path");
    }
    const QString app_line = QStringLiteral("安装完成：") + QString::fromStdString(installed.app_path);
    QString config_line = QStringLiteral("配置完成：") + config_path;
    for (const char* key : {"agent_env_path", "agent_settings_path"}) {
        if (const QString agent_file = field_display_text(configured, key); !agent_file.isEmpty()) {
            config_line += QStringLiteral("（智能体设置：") + agent_file + QStringLiteral("）");
        }
    }
    const QString open_line =
        QStringLiteral("应用已打开：") +
        QString::fromStdString(platform::to_compact_text(opened.value("command", Json::array())));
    context.ui([](ClientWindow& window) { window.board_.progress->setValue(100); });
    context.ui([tool_id](ClientWindow& window) {
        window._render_agent_status(tool_id, QStringLiteral("已安装并配置"));
    });
    context.ui([tool_id](ClientWindow& window) {
        if (const auto button = window.board_.agent_install_buttons.find(tool_id);
            button != window.board_.agent_install_buttons.end()) {
            button->second->setText(QStringLiteral("更新"));
        }
    });
    context.ui([app_line](ClientWindow& window) { window.log(app_line); });
    context.ui([config_line](ClientWindow& window) { window.log(config_line); });
    context.ui([open_line](ClientWindow& window) { window.log(open_line); });
}

}  // namespace falvorn::qt_app
