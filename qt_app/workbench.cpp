// The agent workbench: the side panel's cards and their check, configure and open actions.
#include "qt_app/client_window.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop_client/agents.h"
#include "platform/process.h"

namespace falvorn::qt_app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const QString INSTALL_TOOLTIP = QStringLiteral("自动下载、校验、安装、配置并打开");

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

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("toolScroll"));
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
    auto* install = _small_button(
        QStringLiteral("安装"), INSTALL_TOOLTIP, [this, tool_id] { install_agent(tool_id); },
        tool_id == "codex_desktop");
    install->setEnabled(false);
    board_.agent_install_buttons[tool_id] = install;
    actions->addWidget(install, 0, 0);
    actions->addWidget(_small_button(QStringLiteral("检查"), QStringLiteral("检查是否已安装"),
                                     [this, tool_id] { check_agent(tool_id); }),
                       0, 1);
    actions->addWidget(_small_button(QStringLiteral("配置"), QStringLiteral("写入该智能体的网关配置"),
                                     [this, tool_id] { configure_agent(tool_id); }),
                       1, 0);
    actions->addWidget(_small_button(QStringLiteral("打开"), QStringLiteral("打开该智能体"),
                                     [this, tool_id] { open_agent(tool_id); }),
                       1, 1);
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

        const auto button_found = board_.agent_install_buttons.find(tool_id);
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
        [context = _task_context(), tool_id] { _open_agent_worker(context, tool_id); },
        QStringLiteral("智能体已打开"));
}

void ClientWindow::_reap_started_agent(const desktop_client::OpenResult& opened) {
    if (opened.started) {
        platform::reap_in_background(opened.pid);
    }
}

void ClientWindow::_open_agent_worker(const TaskContext& context, const std::string& tool_id) {
    const desktop_client::OpenResult result = desktop_client::open_agent(tool_id);
    _reap_started_agent(result);
    const QString line = QString::fromStdString(tool_id) + QStringLiteral(" 已打开：") +
                         QString::fromStdString(platform::to_compact_text(result.to_dict().at("command")));
    context.ui([line](ClientWindow& window) { window.log(line); });
}

}  // namespace falvorn::qt_app
