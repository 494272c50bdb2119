// The preflight report: run at start and on "预检", shown in the report view.
#include "qt_app/client_window.h"

#include <algorithm>
#include <cctype>

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "desktop_client/preflight.h"
#include "desktop_client/setup_report.h"

namespace falvorn::qt_app {

void ClientWindow::run_preflight() {
    QString command = report_.codex_input->text().trimmed();
    if (command.isEmpty()) {
        command = QStringLiteral("codex");
    }
    _run(
        QStringLiteral("预检中"),
        [context = _task_context(), command = command.toStdString(),
         server_url = gate_.server_input->text().trimmed().toStdString()] {
            _preflight_worker(context, command, server_url);
        },
        QStringLiteral("预检完成"));
}

void ClientWindow::show_preflight_report() {
    if (report_.preflight_dialog == nullptr) {
        // Made on first use only: start-up pays nothing for a window most sessions never open.
        report_.preflight_dialog = new QDialog(this);
        report_.preflight_dialog->setObjectName(QStringLiteral("preflightDialog"));
        report_.preflight_dialog->setWindowTitle(QStringLiteral("预检报告"));
        report_.preflight_dialog->resize(680, 340);
        auto* layout = new QVBoxLayout(report_.preflight_dialog);
        report_.preflight_text->setPlaceholderText(QStringLiteral("预检中…"));
        layout->addWidget(report_.preflight_text, 1);
        report_.preflight_text->show();
        QDialog* const dialog = report_.preflight_dialog;
        layout->addWidget(_button(QStringLiteral("关闭"), [dialog] { dialog->close(); }), 0, Qt::AlignRight);
    }
    // Not modal: the dashboard stays usable while the report is open, and each run refreshes it.
    report_.preflight_dialog->show();
    report_.preflight_dialog->raise();
    report_.preflight_dialog->activateWindow();
}

void ClientWindow::_preflight_worker(const TaskContext& context, const std::string& codex_command,
                                     const std::string& server_url) {
    Json result = desktop_client::desktop_preflight(std::nullopt, codex_command);
    // After the machine's rows: what the user set up, and whether the gateway takes the token.
    desktop_client::SetupCheckInput setup;
    setup.server_url = server_url;
    if (const std::shared_ptr<const ActivationState> state = context.activation->load()) {
        setup.token = state->token;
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
    report_.preflight_text->setPlainText(QString::fromStdString(text));
}

}  // namespace falvorn::qt_app
