// The preflight report: run at start and on "预检", shown in the report view.
#include "qt_app/client_window.h"

#include <QLineEdit>
#include <QTextEdit>

#include "desktop_client/setup_report.h"
#include "qt_app/gate_page.h"
#include "qt_app/preflight_dialog.h"

namespace falvorn::qt_app {

void ClientWindow::run_preflight() {
    QString command = codex_input_->text().trimmed();
    if (command.isEmpty()) {
        command = QStringLiteral("codex");
    }
    _run(
        QStringLiteral("预检中"),
        [context = _task_context(), command = command.toStdString(),
         server_url = gate_->server_url().toStdString()] { _preflight_worker(context, command, server_url); },
        QStringLiteral("预检完成"));
}

void ClientWindow::show_preflight_report() {
    if (preflight_dialog_ == nullptr) {
        // Made on first use only: start-up pays nothing for a window most sessions never open.
        preflight_dialog_ = new PreflightDialog(preflight_text_, this);
    }
    preflight_dialog_->present();
}

void ClientWindow::_preflight_worker(const TaskContext& context, const std::string& codex_command,
                                     const std::string& server_url) {
    // After the machine's rows: what the user set up, and whether the gateway takes the token.
    desktop_client::SetupCheckInput setup;
    setup.server_url = server_url;
    if (const std::shared_ptr<const ActivationState> state = context.activation->load()) {
        setup.token = state->token;
        setup.gateway = desktop_client::gateway_addresses(state->record);
    }
    setup.http_options = context.http_options;
    const std::string text = desktop_client::window_preflight(setup, codex_command).text();
    context.ui([text](ClientWindow& window) { window._render_preflight(text); });
    context.ui([](ClientWindow& window) { window.log(QStringLiteral("安装前检查已刷新")); });
}

void ClientWindow::_render_preflight(const std::string& text) {
    preflight_text_->setPlainText(QString::fromStdString(text));
}

}  // namespace falvorn::qt_app
