// One click on a card's install button: install, confirm, configure and open, with live progress.
#include "qt_app/client_window.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include "desktop_client/agent_setup.h"

namespace falvorn::qt_app {

void ClientWindow::install_agent(const std::string& tool_id) {
    const std::shared_ptr<const ActivationState> state = activation_->load();
    if (!state) {
        gate_.activation_error_label->setText(QStringLiteral("请先激活"));
        stack_->setCurrentIndex(0);
        return;
    }
    const std::shared_ptr<const ToolCatalog> catalog = tool_catalog_->load();
    const auto found = catalog->find(tool_id);
    const bool available = found != catalog->end() && found->second.available;
    if (!available) {
        QString reason = found != catalog->end() ? QString::fromStdString(found->second.reason) : QString();
        if (reason.isEmpty()) {
            reason = QStringLiteral("该工具的自动安装源尚未发布");
        }
        log(QString::fromStdString(tool_id) + QStringLiteral(" 暂不可安装：") + reason);
        return;
    }
    const Json entry = found->second.source;

    if (const auto button = board_.agent_install_buttons.find(tool_id);
        button != board_.agent_install_buttons.end()) {
        button->second->setEnabled(false);
    }
    ++installs_running_;
    board_.progress->setValue(0);
    board_.progress->setTextVisible(true);
    QString name = QString::fromStdString(found->second.display_name);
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

    desktop_client::AgentSetupResult done;
    try {
        done = desktop_client::install_configure_open(tool_id, entry, payload, report,
                                                      context.installer_options);
        _reap_started_agent(done.opened);
    } catch (...) {
        enable_button();
        throw;
    }
    enable_button();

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
    for (const std::string& line : done.summary_lines()) {
        context.ui([text = QString::fromStdString(line)](ClientWindow& window) { window.log(text); });
    }
}

}  // namespace falvorn::qt_app
