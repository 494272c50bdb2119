// One click on a card's install button: install, confirm, configure and open, with live progress.
#include "qt_app/client_window.h"

#include <QStackedWidget>

#include "desktop_client/agent_setup.h"
#include "desktop_client/card_offer.h"
#include "qt_app/agent_card.h"
#include "qt_app/dashboard_page.h"
#include "qt_app/gate_page.h"
#include "qt_app/status_bar.h"

namespace falvorn::qt_app {

// Checks run in this order. With no activation, the gate page shows an error and comes to the
// front. Next, the catalog entry is looked up; it may be null for an unknown id. Then
// install_refusal decides whether the tool may be installed, and a refusal is only logged. Only
// after all three checks does the card's button get disabled and the install get counted and
// handed to _run.
void ClientWindow::install_agent(const std::string& tool_id) {
    const std::shared_ptr<const ActivationState> state = activation_->load();
    if (!state) {
        gate_->show_error(QStringLiteral("请先激活"));
        stack_->setCurrentIndex(0);
        return;
    }
    const std::shared_ptr<const ToolCatalog> catalog = tool_catalog_->load();
    const auto found = catalog->find(tool_id);
    const desktop_client::ToolCatalogEntry* entry = found == catalog->end() ? nullptr : &found->second;
    // When entry is null, the decision is left to install_refusal. *entry is dereferenced below
    // only when no refusal came back.
    if (const std::optional<std::string> refusal = desktop_client::install_refusal(entry)) {
        log(QString::fromStdString(tool_id) + QStringLiteral(" 暂不可安装：") +
            QString::fromStdString(*refusal));
        return;
    }

    if (AgentCard* card = dashboard_page()->card(tool_id)) {
        card->set_install_enabled(false);
    }
    // Incremented here on the window's thread. The matching decrement is queued by the worker's
    // enable_button.
    ++installs_running_;
    dashboard_page()->status_bar()->show_progress(0, true);
    _run(
        QStringLiteral("正在安装 ") +
            QString::fromStdString(desktop_client::install_display_name(*entry, tool_id)),
        [context = _task_context(), tool_id, source = entry->source, state] {
            _install_agent_worker(context, tool_id, source, state->record);
        },
        QStringLiteral("安装、配置并打开完成"));
}

void ClientWindow::_install_agent_worker(const TaskContext& context, const std::string& tool_id,
                                         const desktop_client::InstallSource& entry,
                                         const client::ActivationRecord& payload) {
    // Runs on this thread inside the installer; it only queues.
    const desktop_client::ProgressCallback report = [&context](const std::string& message, int percent) {
        const QString text = QString::fromStdString(message);
        context.ui([text](ClientWindow& window) { window._show_status(text); });
        context.ui([percent](ClientWindow& window) {
            window.dashboard_page()->status_bar()->set_progress(percent);
        });
    };
    // The card is looked up again by id on the UI side, and a missing card is skipped. The
    // running-install count is lowered either way.
    const auto enable_button = [&context, &tool_id] {
        context.ui([tool_id](ClientWindow& window) {
            --window.installs_running_;
            if (AgentCard* card = window.dashboard_page()->card(tool_id)) {
                card->set_install_enabled(true);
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

    // Reached only on success: progress goes to 100, the card is marked installed, the restore
    // offers are redrawn and the summary lines are logged.
    context.ui([](ClientWindow& window) { window.dashboard_page()->status_bar()->set_progress(100); });
    context.ui([tool_id](ClientWindow& window) {
        if (AgentCard* card = window.dashboard_page()->card(tool_id)) {
            card->show_installed();
        }
    });
    // Every card that shares files with this tool is marked as configured. Repeated names collapse
    // into a single map key.
    std::map<std::string, bool> configured;
    for (const std::string& card : desktop_client::cards_sharing_files(tool_id)) {
        configured[card] = true;
    }
    context.ui([configured](ClientWindow& window) { window._render_restore_offers(configured); });
    for (const std::string& line : done.summary_lines()) {
        context.ui([text = QString::fromStdString(line)](ClientWindow& window) { window.log(text); });
    }
}

}  // namespace falvorn::qt_app
