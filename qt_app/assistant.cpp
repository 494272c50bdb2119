// The install assistant: questions to the gateway's chat endpoint from the center panel.
#include "qt_app/client_window.h"

#include <QComboBox>
#include <QLineEdit>

#include "desktop_client/assistant.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::qt_app {

void ClientWindow::ask_assistant() {
    const QString topic = board_.topic_select->currentText();
    const QString question = board_.ask_input->text().trimmed();
    if (!activation->load()) {
        log(QStringLiteral("安装助手：请先输入激活码完成激活。"));
        log(QString::fromStdString(desktop_client::assistant_answer(topic.toStdString())));
        return;
    }
    if (question.isEmpty()) {
        log(QStringLiteral("安装助手：请先写下具体问题或粘贴报错信息。"));
        return;
    }
    board_.ask_input->clear();
    log(QStringLiteral("你：") + question);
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
    std::string model;
    if (const Json& payload = state->payload; payload.is_object() && payload.contains("models") &&
                                              payload["models"].is_object() &&
                                              payload["models"].contains("default_text")) {
        model = json_display_text(payload["models"]["default_text"]).toStdString();
    }
    const platform::SystemFacts facts = platform::system_facts();
    const std::string runtime = facts.system + " " + facts.release + " / " + facts.machine;
    const std::string prompt = "运行环境：" + runtime + "\n问题类型：" + topic + "\n用户问题：" + question;

    const Json answer = client.chat(state->token, prompt, model);
    const std::string content = platform::trim(answer.is_object() && answer.contains("content")
                                                   ? json_display_text(answer["content"]).toStdString()
                                                   : std::string());
    const QString line = QStringLiteral("安装助手：") + QString::fromStdString(content);
    context.ui([line](ClientWindow& window) { window.log(line); });
    context.ui([](ClientWindow& window) { window.refresh_usage(); });
}

}  // namespace falvorn::qt_app
