// The agent workbench: the side panel's cards and their check, configure and open actions.
#include "qt_app/client_window.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

#include "desktop_client/agent_probe.h"
#include "desktop_client/agents.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace falvorn::qt_app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QString INSTALL_TOOLTIP = QStringLiteral("自动下载、校验、安装、配置并打开");
const QString DESKTOP_ONLY_ON_MAC = QStringLiteral("仅适用于 Apple 芯片的 macOS");
const QString DESKTOP_ONLY_ON_MAC_TOOLTIP =
    QStringLiteral("Codex 桌面版仅适用于 Apple 芯片的 macOS；在这台电脑上请用 Codex CLI 卡片。");
const QString CODEX_CLI_INSTALL_TOOLTIP = QStringLiteral("Codex CLI 请用 npm install -g @openai/codex 安装");
const char* PROJECT_FOLDER_KEY = "agents/project_folder";

/// The Codex desktop application exists for macOS on Apple silicon only; elsewhere its card says so.
bool desktop_app_supported_here() {
    return client::runs_on(*client::find_agent(client::CODEX_DESKTOP_ID), platform::system_facts());
}

/// The Codex command line has no entry in the gateway's catalog: the user installs it with npm.
bool installed_by_the_user(const std::string& tool_id) {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    return agent != nullptr && agent->setup == client::AgentSetup::codex &&
           agent->kind == client::AgentKind::cli;
}

}  // namespace

QFrame* ClientWindow::_build_side_panel() {
    auto* panel = _panel();
    panel->setObjectName(QStringLiteral("sidePanel"));
    panel->setMinimumWidth(250);
    panel->setMaximumWidth(330);
    auto* layout = new QVBoxLayout(panel);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("安装状态"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("移动状态上可操作"));
    subtitle->setObjectName(QStringLiteral("muted"));
    layout->addWidget(subtitle);

    // Where "打开" starts an agent, and the check of every card at once.
    auto* tools_row = new QHBoxLayout;
    board_.project_folder_button = _small_button(QString(), QString(), [this] { choose_project_folder(); });
    board_.project_folder_button->setObjectName(QStringLiteral("projectFolderButton"));
    board_.project_folder_button->setAccessibleName(QStringLiteral("项目文件夹"));
    tools_row->addWidget(board_.project_folder_button, 1);
    auto* test_all =
        _small_button(QStringLiteral("全部测试"), QStringLiteral("同时测试每个智能体能否连通网关"),
                      [this] { test_all_agents(); });
    test_all->setAccessibleName(QStringLiteral("全部测试"));
    tools_row->addWidget(test_all);
    layout->addLayout(tools_row);
    _render_project_folder();

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("toolScroll"));
    // The list takes the keyboard focus to scroll; a screen reader names it.
    scroll->setAccessibleName(QStringLiteral("智能体列表"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("toolBox"));
    auto* cards = new QVBoxLayout(box);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(10);
    // Placed while still empty: placing lays the content out, and the cards are laid out once, styled,
    // when the dashboard joins the window.
    scroll->setWidget(box);
    for (const AgentEntry& agent : client::AGENT_TABLE) {
        cards->addWidget(_agent_card(agent));
    }
    cards->addStretch(1);
    layout->addWidget(scroll, 1);
    return panel;
}

QFrame* ClientWindow::_agent_card(const AgentEntry& agent) {
    const std::string tool_id(agent.tool_id);
    auto* card = _panel();
    card->setObjectName(QStringLiteral("toolCard"));
    card->setMinimumHeight(132);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("agentIcon"));
    icon->setFixedSize(44, 44);
    _queue_icon(icon, agent.icon, 34);
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    auto* name = new QLabel(qs(agent.display_name));
    name->setObjectName(QStringLiteral("panelTitle"));
    titles->addWidget(name);
    auto* kind = new QLabel(qs(agent.kind_label));
    kind->setObjectName(QStringLiteral("muted"));
    titles->addWidget(kind);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    auto* summary = new QLabel(qs(agent.summary));
    summary->setObjectName(QStringLiteral("muted"));
    summary->setWordWrap(true);
    layout->addWidget(summary);

    // Catalog reasons are whole sentences: the label wraps them and never asks for more width than the
    // card has, so the buttons below stay inside the list; the tool tip holds the whole text.
    auto* status = new QLabel(QStringLiteral("未检查"));
    status->setObjectName(QStringLiteral("value"));
    status->setWordWrap(true);
    QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    status->setSizePolicy(wrapping);
    layout->addWidget(status);
    board_.agent_status_labels[tool_id] = status;

    auto* actions = new QGridLayout;
    actions->setHorizontalSpacing(6);
    actions->setVerticalSpacing(6);
    // Every button names its agent, for screen readers and for anyone tabbing through five cards.
    const QString agent_name = qs(agent.display_name);
    const auto named = [&agent_name](QPushButton* button) {
        button->setAccessibleName(button->text() + QStringLiteral(" ") + agent_name);
        return button;
    };
    const bool desktop_elsewhere = tool_id == client::CODEX_DESKTOP_ID && !desktop_app_supported_here();
    auto* install = named(_small_button(
        QStringLiteral("安装"), INSTALL_TOOLTIP, [this, tool_id] { install_agent(tool_id); },
        tool_id == client::CODEX_DESKTOP_ID && !desktop_elsewhere));
    install->setEnabled(false);
    if (desktop_elsewhere) {
        install->setToolTip(DESKTOP_ONLY_ON_MAC_TOOLTIP);
        status->setText(DESKTOP_ONLY_ON_MAC);
        status->setToolTip(DESKTOP_ONLY_ON_MAC_TOOLTIP);
    } else if (installed_by_the_user(tool_id)) {
        install->setToolTip(CODEX_CLI_INSTALL_TOOLTIP);
    }
    board_.agent_install_buttons[tool_id] = install;
    actions->addWidget(install, 0, 0);
    actions->addWidget(named(_small_button(QStringLiteral("检查"), QStringLiteral("检查是否已安装"),
                                           [this, tool_id] { check_agent(tool_id); })),
                       0, 1);
    actions->addWidget(named(_small_button(QStringLiteral("配置"), QStringLiteral("写入该智能体的网关配置"),
                                           [this, tool_id] { configure_agent(tool_id); })),
                       1, 0);
    actions->addWidget(
        named(_small_button(QStringLiteral("打开"), QStringLiteral("在项目文件夹中打开该智能体"),
                            [this, tool_id] { open_agent(tool_id); })),
        1, 1);
    actions->addWidget(named(_small_button(QStringLiteral("测试"),
                                           QStringLiteral("按该智能体自己的配置向网关发一个最小请求"),
                                           [this, tool_id] { test_agent(tool_id); })),
                       2, 0, 1, 2);
    layout->addLayout(actions);
    return card;
}

void ClientWindow::_render_agent_status(const std::string& tool_id, const QString& text) {
    const auto found = board_.agent_status_labels.find(tool_id);
    if (found != board_.agent_status_labels.end()) {
        found->second->setText(text);
        found->second->setToolTip(text);
    }
}

void ClientWindow::_render_tool_catalog(const ToolCatalog& catalog,
                                        const std::map<std::string, AgentStatus>& statuses) {
    for (const AgentEntry& agent : client::AGENT_TABLE) {
        const std::string tool_id(agent.tool_id);
        const auto entry_found = catalog.find(tool_id);
        const auto status_found = statuses.find(tool_id);
        const bool installed = status_found != statuses.end() && status_found->second.installed;
        const auto button_found = board_.agent_install_buttons.find(tool_id);
        if (tool_id == client::CODEX_DESKTOP_ID && !desktop_app_supported_here()) {
            // The catalog offers a macOS download; here it could only fail.
            _render_agent_status(tool_id, DESKTOP_ONLY_ON_MAC);
            continue;
        }
        if (installed_by_the_user(tool_id)) {
            _render_agent_status(tool_id, installed ? QStringLiteral("已安装") : QStringLiteral("未安装"));
            continue;
        }
        const bool available = entry_found != catalog.end() && entry_found->second.available;
        const QString reason =
            entry_found != catalog.end() ? QString::fromStdString(entry_found->second.reason) : QString();
        QString text;
        if (installed) {
            text = QStringLiteral("已安装");
        } else if (available) {
            text = QStringLiteral("可安装");
        } else {
            text = reason.isEmpty() ? QStringLiteral("暂未发布") : reason;
        }
        _render_agent_status(tool_id, text);

        if (button_found == board_.agent_install_buttons.end()) {
            continue;
        }
        QPushButton* button = button_found->second;
        button->setText(installed ? QStringLiteral("更新") : QStringLiteral("安装"));
        button->setEnabled(available);
        if (available) {
            button->setToolTip(INSTALL_TOOLTIP);
        } else {
            button->setToolTip(reason.isEmpty() ? QStringLiteral("自动安装源尚未发布") : reason);
        }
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
    _render_agent_status(tool_id, QStringLiteral("测试中…"));
    _run(
        QStringLiteral("测试智能体中"),
        [context = _task_context(), tool_id] { _test_agents_worker(context, {tool_id}); },
        QStringLiteral("智能体测试完成"));
}

void ClientWindow::test_all_agents() {
    std::vector<std::string> tool_ids;
    for (const AgentEntry& agent : client::AGENT_TABLE) {
        tool_ids.emplace_back(agent.tool_id);
        _render_agent_status(tool_ids.back(), QStringLiteral("测试中…"));
    }
    _run(
        QStringLiteral("测试智能体中"),
        [context = _task_context(), tool_ids] { _test_agents_worker(context, tool_ids); },
        QStringLiteral("智能体测试完成"));
}

void ClientWindow::_test_agents_worker(const TaskContext& context, const std::vector<std::string>& tool_ids) {
    const std::vector<desktop_client::AgentProbeResult> results =
        desktop_client::probe_agents(tool_ids, std::nullopt, context.http_options);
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
    board_.project_folder_button->setText(QStringLiteral("项目：") + (name.isEmpty() ? folder : name));
    board_.project_folder_button->setToolTip(QStringLiteral("智能体在这个文件夹中打开：") + folder +
                                             QStringLiteral("（点击更换）"));
}

}  // namespace falvorn::qt_app
