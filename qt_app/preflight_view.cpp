// The preflight report: run at start and on "预检", shown in the report view.
#include "qt_app/client_window.h"

#include <algorithm>
#include <cctype>

#include <QLineEdit>
#include <QTextEdit>

#include "desktop_client/preflight.h"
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
    Json result = desktop_client::desktop_preflight(std::nullopt, codex_command);
    // After the machine's rows: what the user set up, and whether the gateway takes the token.
    desktop_client::SetupCheckInput setup;
    setup.server_url = server_url;
    if (const std::shared_ptr<const ActivationState> state = context.activation->load()) {
        setup.token = state->token;
        setup.gateway = desktop_client::gateway_addresses(state->payload);
    }
    setup.http_options = context.http_options;
    result["setup_checks"] = desktop_client::setup_checks(setup);
    context.ui([result = std::move(result)](ClientWindow& window) { window._render_preflight(result); });
    context.ui([](ClientWindow& window) { window.log(QStringLiteral("安装前检查已刷新")); });
}

void ClientWindow::_render_preflight(const Json& result) {
    std::string text = desktop_client::format_preflight(result);
    for (const Json& row : result.value("setup_checks", Json::array())) {
        std::string status = row.value("status", "");
        std::transform(status.begin(), status.end(), status.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        text += "\n[" + status + "] " + row.value("name", "") + ": " + row.value("detail", "");
    }
    preflight_text_->setPlainText(QString::fromStdString(text));
}

}  // namespace falvorn::qt_app
