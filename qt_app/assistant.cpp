// The install assistant: questions to the gateway's chat endpoint from the center panel.
#include "qt_app/client_window.h"

#include "desktop_client/assistant.h"
#include "qt_app/assistant_panel.h"
#include "qt_app/dashboard_page.h"

namespace falvorn::qt_app {

void ClientWindow::ask_assistant() {
    AssistantPanel* panel = dashboard_page()->assistant();
    const QString topic = panel->topic();
    const QString question = panel->question();
    // Without an activation no request is made: the prompt and the local answer for the chosen
    // topic are logged, and the question stays in the field.
    if (!activation_->load()) {
        log(QStringLiteral("安装助手：请先输入激活码完成激活。"));
        log(QString::fromStdString(desktop_client::assistant_answer(topic.toStdString())));
        return;
    }
    if (question.isEmpty()) {
        log(QStringLiteral("安装助手：请先写下具体问题或粘贴报错信息。"));
        return;
    }
    // The field is cleared and the question echoed before the task starts, so it shows while the
    // answer is pending.
    panel->clear_question();
    log(QStringLiteral("你：") + question);
    // Built from the current address and copied into the worker, so later edits to the address do
    // not affect this request.
    const desktop_client::GatewayClient gateway = client();
    _run(
        QStringLiteral("助手回答中"),
        [context = _task_context(), gateway, topic = topic.toStdString(), question = question.toStdString()] {
            _assistant_worker(context, gateway, topic, question);
        },
        QStringLiteral("助手回答完成"));
}

void ClientWindow::_assistant_worker(const TaskContext& context, const desktop_client::GatewayClient& client,
                                     const std::string& topic, const std::string& question) {
    const std::shared_ptr<const ActivationState> state = context.activation->load();
    const std::string content = desktop_client::ask_assistant(client, *state, topic, question);
    const QString line = QStringLiteral("安装助手：") + QString::fromStdString(content);
    context.ui([line](ClientWindow& window) { window.log(line); });
    // Queued to the UI thread after the answer, so the balance shown accounts for the request; it
    // starts a task of its own.
    context.ui([](ClientWindow& window) { window.refresh_usage(); });
}

}  // namespace falvorn::qt_app
