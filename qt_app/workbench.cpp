// The agent cards' actions: check, configure, open and test, and the folder agents open in.
#include "qt_app/client_window.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

#include "desktop_client/agent_probe.h"
#include "desktop_client/agents.h"
#include "desktop_client/card_offer.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "qt_app/agent_card.h"
#include "qt_app/dashboard_page.h"

namespace falvorn::qt_app {

namespace {

const char* PROJECT_FOLDER_KEY = "agents/project_folder";

}  // namespace

void ClientWindow::_render_agent_status(const std::string& tool_id, const QString& text) {
    if (AgentCard* card = dashboard_->card(tool_id)) {
        card->show_status(text);
    }
}

void ClientWindow::_render_tool_catalog(const ToolCatalog& catalog,
                                        const std::map<std::string, AgentStatus>& statuses) {
    const platform::SystemFacts facts = platform::system_facts();
    for (AgentCard* card : dashboard_->cards()) {
        const auto entry = catalog.find(card->tool_id());
        const auto status = statuses.find(card->tool_id());
        card->show_offer(desktop_client::signed_in_card_offer(
            *client::find_agent(card->tool_id()), entry == catalog.end() ? nullptr : &entry->second,
            status == statuses.end() ? nullptr : &status->second, facts));
    }
}

void ClientWindow::check_agent(const std::string& tool_id) {
    _run(
        QStringLiteral("检查智能体中"),
        [context = _task_context(), tool_id] { _agent_status_worker(context, tool_id); },
        QStringLiteral("智能体检查完成"));
}

void ClientWindow::_agent_status_worker(const TaskContext& context, const std::string& tool_id) {
    const AgentStatus status = desktop_client::agent_status(tool_id);
    QString message = QString::fromStdString(status.display_name) + QStringLiteral("：") +
                      QString::fromStdString(status.message);
    if (!status.path.empty()) {
        message += QStringLiteral(" (") + QString::fromStdString(status.path) + QStringLiteral(")");
    }
    const bool installed = status.installed;
    context.ui([message](ClientWindow& window) { window.log(message); });
    context.ui([tool_id, installed](ClientWindow& window) {
        window._render_agent_status(tool_id, installed ? QStringLiteral("已安装") : QStringLiteral("未安装"));
    });
}

void ClientWindow::configure_agent(const std::string& tool_id) {
    const std::shared_ptr<const ActivationState> state = activation_->load();
    if (!state) {
        log(QStringLiteral("请先激活"));
        return;
    }
    _run(
        QStringLiteral("配置智能体中"),
        [context = _task_context(), tool_id, state] {
            _agent_config_worker(context, tool_id, state->payload);
        },
        QStringLiteral("智能体配置完成"));
}

void ClientWindow::_agent_config_worker(const TaskContext& context, const std::string& tool_id,
                                        const Json& payload) {
    // The window also merges the gateway settings into the agent's own files, so the agent reaches the
    // gateway however the user starts it.
    const desktop_client::AgentConfigureResult result =
        desktop_client::configure_agent(payload, tool_id, true);
    const QString line = QString::fromStdString(tool_id) + QStringLiteral(" 配置完成：") +
                         QString::fromStdString(platform::to_compact_text(result.to_dict()));
    context.ui([line](ClientWindow& window) { window.log(line); });
    context.ui(
        [tool_id](ClientWindow& window) { window._render_agent_status(tool_id, QStringLiteral("已配置")); });
}

void ClientWindow::open_agent(const std::string& tool_id) {
    _run(
        QStringLiteral("打开智能体中"),
        [context = _task_context(), tool_id, folder = project_folder()] {
            _open_agent_worker(context, tool_id, folder);
        },
        QStringLiteral("智能体已打开"));
}

void ClientWindow::_reap_started_agent(const desktop_client::OpenResult& opened) {
    if (opened.started) {
        platform::reap_in_background(opened.pid);
    }
}

void ClientWindow::_open_agent_worker(const TaskContext& context, const std::string& tool_id,
                                      const std::filesystem::path& project_folder) {
    const desktop_client::OpenResult result = desktop_client::open_agent(tool_id, project_folder);
    _reap_started_agent(result);
    const QString line = QString::fromStdString(tool_id) + QStringLiteral(" 已打开：") +
                         QString::fromStdString(platform::to_compact_text(result.to_dict().at("command")));
    context.ui([line](ClientWindow& window) { window.log(line); });
}

void ClientWindow::test_agent(const std::string& tool_id) {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    if (agent != nullptr && !desktop_client::test_applies(*agent, platform::system_facts())) {
        return;
    }
    // Only the signed-in gateway's addresses tell whether an agent points at the gateway.
    const std::shared_ptr<const ActivationState> state = activation_->load();
    if (!state) {
        log(QStringLiteral("请先激活"));
        return;
    }
    _render_agent_status(tool_id, QStringLiteral("测试中…"));
    _run(
        QStringLiteral("测试智能体中"),
        [context = _task_context(), tool_id, state] {
            _test_agents_worker(context, {tool_id}, state->payload);
        },
        QStringLiteral("智能体测试完成"));
}

void ClientWindow::test_all_agents() {
    const std::shared_ptr<const ActivationState> state = activation_->load();
    if (!state) {
        log(QStringLiteral("请先激活"));
        return;
    }
    std::vector<std::string> tool_ids;
    const platform::SystemFacts facts = platform::system_facts();
    for (const AgentEntry& agent : client::AGENT_TABLE) {
        // A card whose agent cannot exist here has nothing of its own to test.
        if (!desktop_client::test_applies(agent, facts)) {
            continue;
        }
        tool_ids.emplace_back(agent.tool_id);
        _render_agent_status(tool_ids.back(), QStringLiteral("测试中…"));
    }
    _run(
        QStringLiteral("测试智能体中"),
        [context = _task_context(), tool_ids, state] {
            _test_agents_worker(context, tool_ids, state->payload);
        },
        QStringLiteral("智能体测试完成"));
}

void ClientWindow::_test_agents_worker(const TaskContext& context, const std::vector<std::string>& tool_ids,
                                       const Json& payload) {
    const std::vector<desktop_client::AgentProbeResult> results = desktop_client::probe_agents(
        tool_ids, std::nullopt, desktop_client::gateway_addresses(payload), context.http_options);
    for (const desktop_client::AgentProbeResult& result : results) {
        const QString text = QString::fromStdString(result.text());
        const client::AgentEntry* agent = client::find_agent(result.tool_id);
        const std::string name = agent == nullptr ? result.tool_id : std::string(agent->display_name);
        const QString line = QString::fromStdString(name) + QStringLiteral(" 测试：") + text;
        context.ui([tool_id = result.tool_id, text, line](ClientWindow& window) {
            window._render_agent_status(tool_id, text);
            window.log(line);
        });
    }
}

std::filesystem::path ClientWindow::project_folder() const {
    const QString chosen = QSettings().value(QString::fromUtf8(PROJECT_FOLDER_KEY)).toString();
    if (!chosen.isEmpty() && QFileInfo(chosen).isDir()) {
        return std::filesystem::path(chosen.toStdString());
    }
    return platform::resolve_home();
}

void ClientWindow::choose_project_folder() {
    const QString current = QString::fromStdString(project_folder().string());
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("选择项目文件夹"), current);
    if (chosen.isEmpty()) {
        return;
    }
    QSettings().setValue(QString::fromUtf8(PROJECT_FOLDER_KEY), chosen);
    _render_project_folder();
    log(QStringLiteral("项目文件夹：") + chosen);
}

void ClientWindow::_render_project_folder() {
    const QString folder = QString::fromStdString(project_folder().string());
    const QString name = QFileInfo(folder).fileName();
    dashboard_->show_project_folder(
        QStringLiteral("项目：") + (name.isEmpty() ? folder : name),
        QStringLiteral("智能体在这个文件夹中打开：") + folder + QStringLiteral("（点击更换）"));
}

}  // namespace falvorn::qt_app
