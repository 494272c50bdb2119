// The agent cards' actions: check, configure, open, test and restore, and the folder agents open in.
#include "qt_app/client_window.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include "desktop_client/agent_probe.h"
#include "desktop_client/agent_restore.h"
#include "desktop_client/agents.h"
#include "desktop_client/card_offer.h"
#include "desktop_client/project_folder.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "platform/system_info.h"
#include "qt_app/agent_card.h"
#include "qt_app/dashboard_page.h"
#include "qt_app/gate_page.h"
#include "qt_app/project_folder_dialog.h"
#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

namespace {

// One folder once served every agent; it is still offered as the first suggestion.
const char* SHARED_PROJECT_FOLDER_KEY = "agents/project_folder";
// Leaf name under an agent's own settings group. Through _agent_key, a tool id x gives the key
// agents/x/project_folder.
const char* PROJECT_FOLDER_NAME = "project_folder";
// The folders where the first-run guide was shown and the user went on to open the agent.
const char* GUIDED_FOLDERS_NAME = "first_run_guided";

// Joins the fixed prefix, the tool id and a leaf name with slashes, so each agent's settings sit
// in a group of their own.
QString _agent_key(const std::string& tool_id, const char* name) {
    return QStringLiteral("agents/") + QString::fromStdString(tool_id) + QStringLiteral("/") +
           QString::fromUtf8(name);
}

}  // namespace

void ClientWindow::_render_agent_status(const std::string& tool_id, const QString& text) {
    if (AgentCard* card = dashboard_page()->card(tool_id)) {
        card->show_status(text);
    }
}

// Rebuilds every dashboard card's offer. A card whose id is missing from the catalog or from the
// statuses passes a null pointer for that part. find_agent's result is dereferenced, so every
// card's tool id must be in the agent table.
void ClientWindow::_render_tool_catalog(const ToolCatalog& catalog,
                                        const std::map<std::string, AgentStatus>& statuses) {
    // Read once here and shared by every card in the loop.
    const platform::SystemFacts facts = platform::system_facts();
    for (AgentCard* card : dashboard_page()->cards()) {
        const auto entry = catalog.find(card->tool_id());
        const auto status = statuses.find(card->tool_id());
        card->show_offer(desktop_client::signed_in_card_offer(
            *client::find_agent(card->tool_id()), entry == catalog.end() ? nullptr : &entry->second,
            status == statuses.end() ? nullptr : &status->second, facts));
    }
}

// _run takes a start message, a task body and a finish message. The body captures the task context
// and the tool id by value because it outlives this call.
void ClientWindow::check_agent(const std::string& tool_id) {
    _run(
        QStringLiteral("检查智能体中"),
        [context = _task_context(), tool_id] { _agent_status_worker(context, tool_id); },
        QStringLiteral("智能体检查完成"));
}

// Runs as a task body and reaches the window only through context.ui. The log line is the display
// name, a full-width colon and the message, plus the path in parentheses when it is not empty.
void ClientWindow::_agent_status_worker(const TaskContext& context, const std::string& tool_id) {
    const AgentStatus status = desktop_client::agent_status(tool_id);
    QString message = QString::fromStdString(status.display_name) + QStringLiteral("：") +
                      QString::fromStdString(status.message);
    if (!status.path.empty()) {
        message += QStringLiteral(" (") + QString::fromStdString(status.path) + QStringLiteral(")");
    }
    // Only plain copies go into the ui lambdas, not the status object itself. There are two posts:
    // the log line first, then the card's installed or not-installed label.
    const bool installed = status.installed;
    context.ui([message](ClientWindow& window) { window.log(message); });
    context.ui([tool_id, installed](ClientWindow& window) {
        window._render_agent_status(tool_id, installed ? QStringLiteral("已安装") : QStringLiteral("未安装"));
    });
}

void ClientWindow::configure_agent(const std::string& tool_id) {
    // Read on the calling thread. The shared_ptr is captured by value, which keeps this state
    // alive for as long as the task reads its record.
    const std::shared_ptr<const ActivationState> state = activation_->load();
    if (!state) {
        log(QStringLiteral("请先激活"));
        return;
    }
    _run(
        QStringLiteral("配置智能体中"),
        [context = _task_context(), tool_id, state] {
            _agent_config_worker(context, tool_id, state->record);
        },
        QStringLiteral("智能体配置完成"));
}

void ClientWindow::_agent_config_worker(const TaskContext& context, const std::string& tool_id,
                                        const client::ActivationRecord& payload) {
    // The window also merges the gateway settings into the agent's own files, so the agent reaches the
    // gateway however the user starts it.
    const desktop_client::AgentConfigureResult result =
        desktop_client::configure_agent(payload, tool_id, true);
    const QString line = QString::fromStdString(tool_id) + QStringLiteral(" 配置完成：") +
                         QString::fromStdString(platform::to_compact_text(result.to_dict()));
    context.ui([line](ClientWindow& window) { window.log(line); });
    context.ui(
        [tool_id](ClientWindow& window) { window._render_agent_status(tool_id, QStringLiteral("已配置")); });
    // Each card that shares files with this agent is marked configured, so each of them gets a
    // fresh restore offer, not just the card that was pressed.
    std::map<std::string, bool> configured;
    for (const std::string& card : desktop_client::cards_sharing_files(tool_id)) {
        configured[card] = true;
    }
    context.ui([configured](ClientWindow& window) { window._render_restore_offers(configured); });
}

// Checks three things in order. An agent with no folder, or an unknown id, opens at once. With no
// usable saved folder it asks for one and reopens afterwards. In a folder not yet guided it shows
// the first-run guide, whose open button starts the agent. It opens directly only when all three
// checks pass.
void ClientWindow::open_agent(const std::string& tool_id) {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    if (agent == nullptr || agent->project_folder == client::ProjectFolder::none) {
        _start_open(tool_id, std::nullopt);
        return;
    }
    const std::optional<std::filesystem::path> folder = project_folder(tool_id);
    if (!folder) {
        ask_project_folder(tool_id, true);
        return;
    }
    // An empty guide skips the check, so agents without a guide never record guided folders.
    if (!agent->first_run_guide.empty() && !_first_run_guided(tool_id, *folder)) {
        _show_first_run_guide(tool_id, *folder);
        return;
    }
    _start_open(tool_id, folder);
}

void ClientWindow::_start_open(const std::string& tool_id,
                               const std::optional<std::filesystem::path>& folder) {
    _run(
        QStringLiteral("打开智能体中"),
        [context = _task_context(), tool_id, folder, server = gate_->server_url().toStdString()] {
            _open_agent_worker(context, tool_id, folder, server);
        },
        QStringLiteral("智能体已打开"));
}

// Only a process this call started is passed to reap_in_background; nothing is handed over when
// nothing was started.
void ClientWindow::_reap_started_agent(const desktop_client::OpenResult& opened) {
    if (opened.started) {
        platform::reap_in_background(opened.pid);
    }
}

void ClientWindow::_open_agent_worker(const TaskContext& context, const std::string& tool_id,
                                      const std::optional<std::filesystem::path>& project_folder,
                                      const std::string& server_url) {
    // The agent reaches the gateway the way the client just did, unless the user's environment says how.
    const platform::Environment env = platform::current_environment();
    const platform::Environment proxy = platform::child_proxy_environment(
        platform::proxy_for(server_url, context.http_options.proxy, env), env);
    const desktop_client::OpenResult result = desktop_client::open_agent(tool_id, project_folder, proxy);
    _reap_started_agent(result);
    const QString line = QString::fromStdString(tool_id) + QStringLiteral(" 已打开：") +
                         QString::fromStdString(platform::to_compact_text(result.to_dict().at("command")));
    context.ui([line](ClientWindow& window) { window.log(line); });
}

// An agent that test_applies rejects returns silently, even before the activation check, so its
// card never shows the pending text. An unknown tool id skips this check and goes on to the probe.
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
    // Set before the task starts, so the card shows the pending state at once until the worker's
    // result text replaces it.
    _render_agent_status(tool_id, QStringLiteral("测试中…"));
    _run(
        QStringLiteral("测试智能体中"),
        [context = _task_context(), tool_id, state] {
            _test_agents_worker(context, {tool_id}, state->record);
        },
        QStringLiteral("智能体测试完成"));
}

// Walks AGENT_TABLE in its order, marks each applicable card pending, then probes all of them in
// one task. When none apply, the task still runs with an empty list.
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
        // back() is the string just built from agent.tool_id, so the status goes to the card that
        // was just added.
        _render_agent_status(tool_ids.back(), QStringLiteral("测试中…"));
    }
    _run(
        QStringLiteral("测试智能体中"),
        [context = _task_context(), tool_ids, state] {
            _test_agents_worker(context, tool_ids, state->record);
        },
        QStringLiteral("智能体测试完成"));
}

// A single probe call covers every id. Each result then makes one ui post that sets its card's
// status and logs a line. The line uses the display name, or the raw tool id when the table has no
// entry for it.
void ClientWindow::_test_agents_worker(const TaskContext& context, const std::vector<std::string>& tool_ids,
                                       const client::ActivationRecord& payload) {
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

// Touches only the ids in the map, and skips any that have no dashboard card. The bool passed to
// restore_offer says whether the card now counts as configured.
void ClientWindow::_render_restore_offers(const std::map<std::string, bool>& configured) {
    const platform::SystemFacts facts = platform::system_facts();
    for (const auto& [tool_id, is_configured] : configured) {
        if (AgentCard* card = dashboard_page()->card(tool_id)) {
            card->show_restore_offer(
                desktop_client::restore_offer(*client::find_agent(tool_id), is_configured, facts));
        }
    }
}

// Restoring takes two tasks. This one only reads the plan and ends by asking the user. The restore
// itself runs in a second task, started from the confirmation's button.
void ClientWindow::restore_agent(const std::string& tool_id) {
    // What would be restored is read on a task thread; the confirmation names it.
    _run(
        QStringLiteral("读取可还原的文件"),
        [context = _task_context(), tool_id] { _restore_plan_worker(context, tool_id); },
        QStringLiteral("请确认还原"));
}

void ClientWindow::_restore_plan_worker(const TaskContext& context, const std::string& tool_id) {
    const desktop_client::RestorePlan plan = desktop_client::plan_restore(tool_id);
    context.ui([tool_id, plan](ClientWindow& window) { window._confirm_restore(tool_id, plan); });
}

void ClientWindow::_confirm_restore(const std::string& tool_id, const desktop_client::RestorePlan& plan) {
    // A second press before the first confirmation opened asks nothing more: one question at a time.
    if (findChild<QMessageBox*>(QStringLiteral("restoreConfirm")) != nullptr) {
        return;
    }
    // find_agent's result is dereferenced, so tool_id must be in the agent table.
    const QString name = qs(client::find_agent(tool_id)->display_name);
    QString text;
    if (!plan.agent_files.empty()) {
        text += QStringLiteral("以下文件会恢复成客户端写入之前的样子（之后被改动过的内容保留不动）：\n");
        for (const std::string& file : plan.agent_files) {
            text += QStringLiteral("  ") + QString::fromStdString(file) + QStringLiteral("\n");
        }
    }
    if (!plan.client_files.empty()) {
        text += QStringLiteral("客户端为它保存的以下配置会删除：\n");
        for (const std::string& file : plan.client_files) {
            text += QStringLiteral("  ") + QString::fromStdString(file) + QStringLiteral("\n");
        }
    }
    // More than one tool id in the plan means the files are shared, so every listed card goes back
    // to unconfigured together.
    if (plan.tool_ids.size() > 1) {
        text += QStringLiteral("这些文件由各 Codex 卡片共用，它们都会回到未配置状态。\n");
    }
    // An empty plan still lets the user confirm. The restore task then runs and resets the cards'
    // status and offers anyway.
    text += plan.empty() ? QStringLiteral("没有需要还原的文件。仍要把卡片标为未配置吗？")
                         : QStringLiteral("确定要还原吗？");
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("还原 ") + name, text,
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("restoreConfirm"));
    QPushButton* confirm = box->addButton(QStringLiteral("还原"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Cancel is both the default and the escape button and takes focus after open(), so Enter or
    // Esc on its own never restores.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The clicked button is compared by pointer with confirm. Any other button, including the one
    // Esc presses, logs the cancellation and starts nothing.
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm, tool_id, name](QAbstractButton* clicked) {
        if (clicked != confirm) {
            log(QStringLiteral("已取消还原 ") + name);
            return;
        }
        _run(
            QStringLiteral("还原智能体中"),
            [context = _task_context(), tool_id] { _restore_agent_worker(context, tool_id); },
            QStringLiteral("智能体已还原"));
    });
    // open() shows the box window-modal and returns at once, so the answer arrives only through
    // buttonClicked.
    box->open();
    cancel->setFocus(Qt::OtherFocusReason);
}

void ClientWindow::_restore_agent_worker(const TaskContext& context, const std::string& tool_id) {
    const desktop_client::AgentRestoreResult result = desktop_client::restore_agent(tool_id);
    // find_agent is dereferenced here too, so the tool id must be in the table.
    QString text = QString::fromStdString(std::string(client::find_agent(tool_id)->display_name)) +
                   QStringLiteral(" 还原完成：");
    for (const std::string& line : result.log_lines()) {
        text += QStringLiteral("\n") + QString::fromStdString(line);
    }
    context.ui([text](ClientWindow& window) { window.log(text); });
    // Every card the restore touched is marked unconfigured.
    std::map<std::string, bool> configured;
    for (const std::string& card : result.tool_ids) {
        configured[card] = false;
    }
    context.ui([configured](ClientWindow& window) {
        const platform::SystemFacts facts = platform::system_facts();
        for (const auto& [card, is_configured] : configured) {
            // A card whose agent cannot exist here keeps saying so.
            if (client::runs_on(*client::find_agent(card), facts)) {
                window._render_agent_status(card, qs(desktop_client::RESTORED_STATUS));
            }
        }
        window._render_restore_offers(configured);
    });
}

// Returns a folder only when the agent needs one, a choice was saved under its own key, and
// project_folder_refusal finds nothing against it now. The shared key is not read here.
std::optional<std::filesystem::path> ClientWindow::project_folder(const std::string& tool_id) const {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    if (agent == nullptr || agent->project_folder == client::ProjectFolder::none) {
        return std::nullopt;
    }
    const QString chosen = QSettings().value(_agent_key(tool_id, PROJECT_FOLDER_NAME)).toString();
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    const std::filesystem::path folder(chosen.toStdString());
    // A folder since removed, or one the agent cannot use, is asked for again.
    if (!desktop_client::project_folder_refusal(*agent, folder, platform::resolve_home()).empty()) {
        return std::nullopt;
    }
    return folder;
}

void ClientWindow::choose_project_folder() {
    // The menu deletes itself on close. Each entry lists one agent that needs a folder and can run
    // on this system, with its current folder or a not-chosen note.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("projectFolderMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const platform::SystemFacts facts = platform::system_facts();
    for (const AgentEntry& agent : client::AGENT_TABLE) {
        if (agent.project_folder == client::ProjectFolder::none || !client::runs_on(agent, facts)) {
            continue;
        }
        const std::optional<std::filesystem::path> folder = project_folder(std::string(agent.tool_id));
        QAction* action = menu->addAction(qs(agent.display_name) + QStringLiteral("：") +
                                          (folder ? QString::fromStdString(folder->string())
                                                  : QStringLiteral("未选择（第一次打开时询问）")));
        action->setObjectName(QStringLiteral("projectFolder_") + qs(agent.tool_id));
        // then_open is false, so picking from this menu only changes the folder and does not open
        // the agent.
        connect(action, &QAction::triggered, this,
                [this, tool_id = std::string(agent.tool_id)] { ask_project_folder(tool_id, false); });
    }
    QWidget* button = dashboard_page()->findChild<QWidget*>(QStringLiteral("projectFolderButton"));
    // Drops down from the button's bottom-left corner, or at the cursor when the dashboard has no
    // such button.
    menu->popup(button != nullptr ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos());
}

void ClientWindow::ask_project_folder(const std::string& tool_id, bool then_open) {
    // One question at a time: a second 打开 while the dialog is up adds nothing.
    // One closed but not yet deleted does not count.
    const auto* asking = findChild<ProjectFolderDialog*>(QStringLiteral("projectFolderDialog"));
    if (asking != nullptr && asking->isVisible()) {
        return;
    }
    // *agent is dereferenced below, so tool_id must be in the agent table.
    const client::AgentEntry* agent = client::find_agent(tool_id);
    const std::filesystem::path home = platform::resolve_home();
    // The folder chosen before, or the one every agent shared once, when this agent can use it.
    QString suggestion;
    // The per-agent choice comes first, then the shared key. The first non-empty candidate the
    // agent accepts wins; if none does, the dialog opens with an empty suggestion.
    for (const QString& candidate :
         {QSettings().value(_agent_key(tool_id, PROJECT_FOLDER_NAME)).toString(),
          QSettings().value(QString::fromUtf8(SHARED_PROJECT_FOLDER_KEY)).toString()}) {
        if (!candidate.isEmpty() && desktop_client::project_folder_refusal(
                                        *agent, std::filesystem::path(candidate.toStdString()), home)
                                        .empty()) {
            suggestion = candidate;
            break;
        }
    }
    // Parented to this window, so the findChild check above finds it on a later call.
    auto* dialog = new ProjectFolderDialog(*agent, suggestion, home, this);
    connect(
        dialog, &ProjectFolderDialog::folder_chosen, this, [this, tool_id, then_open](const QString& folder) {
            // Saved under the agent's own key only; the shared key stays as it was.
            QSettings().setValue(_agent_key(tool_id, PROJECT_FOLDER_NAME), folder);
            log(qs(client::find_agent(tool_id)->display_name) + QStringLiteral(" 的项目文件夹：") + folder);
            // Refreshes the folder button's tooltip so it shows the new choice straight away.
            _render_project_folder();
            if (then_open) {
                // Queued: the dialog closes first, and the guide (if any) becomes the only question.
                QMetaObject::invokeMethod(
                    this, [this, tool_id] { open_agent(tool_id); }, Qt::QueuedConnection);
            }
        });
    dialog->open();
}

// Matches the folder's path text exactly, so the same folder written another way counts as new.
bool ClientWindow::_first_run_guided(const std::string& tool_id, const std::filesystem::path& folder) const {
    return QSettings()
        .value(_agent_key(tool_id, GUIDED_FOLDERS_NAME))
        .toStringList()
        .contains(QString::fromStdString(folder.string()));
}

// Only one guide is shown at a time. Cancel records nothing, so the guide comes back the next time
// the agent opens in this folder.
void ClientWindow::_show_first_run_guide(const std::string& tool_id, const std::filesystem::path& folder) {
    const auto* shown = findChild<QMessageBox*>(QStringLiteral("firstRunGuide"));
    if (shown != nullptr && shown->isVisible()) {
        return;
    }
    const client::AgentEntry* agent = client::find_agent(tool_id);
    const QString name = qs(agent->display_name);
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("第一次运行 ") + name,
                                QStringLiteral("项目文件夹：") + QString::fromStdString(folder.string()) +
                                    QStringLiteral("\n\n") + qs(agent->first_run_guide),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("firstRunGuide"));
    // Selectable by mouse so the guide's text can be copied.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* go_on = box->addButton(QStringLiteral("知道了，打开"), QMessageBox::AcceptRole);
    go_on->setObjectName(QStringLiteral("firstRunGuideOpen"));
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Here the open button is the default and takes focus, unlike the restore confirmation, where
    // cancel is the default.
    box->setDefaultButton(go_on);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, go_on, tool_id, folder](QAbstractButton* clicked) {
        if (clicked != go_on) {
            return;
        }
        // Told once per folder: the questions it explains are asked there only the first time.
        QSettings settings;
        QStringList guided = settings.value(_agent_key(tool_id, GUIDED_FOLDERS_NAME)).toStringList();
        // Appended without a duplicate check. open_agent shows the guide only while the folder is
        // missing from this list.
        guided.append(QString::fromStdString(folder.string()));
        settings.setValue(_agent_key(tool_id, GUIDED_FOLDERS_NAME), guided);
        _start_open(tool_id, folder);
    });
    box->open();
    go_on->setFocus(Qt::OtherFocusReason);
}

// Rebuilds the folder button's tooltip using the same filter as the menu in choose_project_folder.
// project_folder re-checks each saved folder, so one that has since become unusable reads as not
// chosen.
void ClientWindow::_render_project_folder() {
    QString tooltip = QStringLiteral("各智能体打开时所在的文件夹（点击更换）：");
    const platform::SystemFacts facts = platform::system_facts();
    for (const AgentEntry& agent : client::AGENT_TABLE) {
        if (agent.project_folder == client::ProjectFolder::none || !client::runs_on(agent, facts)) {
            continue;
        }
        const std::optional<std::filesystem::path> folder = project_folder(std::string(agent.tool_id));
        tooltip += QStringLiteral("\n") + qs(agent.display_name) + QStringLiteral("：") +
                   (folder ? QString::fromStdString(folder->string()) : QStringLiteral("未选择"));
    }
    dashboard_page()->show_project_folder(QStringLiteral("项目文件夹"), tooltip);
}

}  // namespace falvorn::qt_app
