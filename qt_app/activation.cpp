// The activation gate, the account display of the dashboard and the usage refresh.
#include "qt_app/client_window.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "client/agent_table.h"
#include "desktop_client/agents.h"
#include "desktop_client/assistant.h"
#include "desktop_client/sign_in.h"
#include "desktop_client/token_refresh.h"
#include "platform/system_info.h"

namespace falvorn::qt_app {

QWidget* ClientWindow::_build_activation_gate() {
    auto* gate = new QWidget;
    gate->setObjectName(QStringLiteral("activationGate"));
    auto* gate_layout = new QHBoxLayout(gate);
    gate_layout->addStretch(1);

    auto* panel = _panel();
    panel->setObjectName(QStringLiteral("activationPanel"));
    panel->setMinimumWidth(520);
    panel->setMaximumWidth(620);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(34, 30, 34, 30);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("激活 AI 安装助手"));
    title->setObjectName(QStringLiteral("gateTitle"));
    layout->addWidget(title);
    auto* intro =
        new QLabel(QStringLiteral("输入激活码后进入工具工作台。工具不会一次性安装，由你按需点击安装。"));
    intro->setObjectName(QStringLiteral("muted"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    const std::pair<QString, QLineEdit*> fields[] = {
        {QStringLiteral("服务地址"), gate_.server_input},
        {QStringLiteral("激活码"), gate_.code_input},
        {QStringLiteral("设备标识"), gate_.fingerprint_input},
    };
    // Each caption sits right above its own field, apart from the next caption; as the field's buddy
    // it also names the field for assistive technology.
    for (const auto& [caption, field] : fields) {
        auto* label = new QLabel(caption);
        label->setObjectName(QStringLiteral("label"));
        label->setBuddy(field);
        auto* pair = new QVBoxLayout;
        pair->setSpacing(4);
        pair->addWidget(label);
        pair->addWidget(field);
        layout->addLayout(pair);
    }

    gate_.activation_error_label = new QLabel;
    gate_.activation_error_label->setObjectName(QStringLiteral("errorText"));
    gate_.activation_error_label->setWordWrap(true);
    layout->addWidget(_build_remember_box());
    layout->addWidget(gate_.activation_error_label);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_button(QStringLiteral("查看说明"), [this] { show_manual(); }));
    gate_.activation_button = _button(
        QStringLiteral("激活并进入"), [this] { activate(); }, true);
    buttons->addWidget(gate_.activation_button, 1);
    layout->addLayout(buttons);

    // At its natural height and centred: a stretched panel spreads its rows apart.
    gate_layout->addWidget(panel, 0, Qt::AlignVCenter);
    gate_layout->addStretch(1);
    return gate;
}

QFrame* ClientWindow::_build_control_bar() {
    auto* bar = _panel();
    bar->setObjectName(QStringLiteral("controlPanel"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);

    const auto caption = [](const QString& text) {
        auto* label = new QLabel(text);
        label->setObjectName(QStringLiteral("label"));
        return label;
    };
    board_.server_value = new QLabel(gate_.server_input->text());
    board_.server_value->setObjectName(QStringLiteral("value"));
    layout->addWidget(caption(QStringLiteral("服务")));
    layout->addWidget(board_.server_value);
    layout->addWidget(caption(QStringLiteral("套餐")));
    layout->addWidget(board_.plan_label);
    layout->addWidget(caption(QStringLiteral("Token")));
    layout->addWidget(board_.token_label);
    layout->addWidget(_button(QStringLiteral("刷新余量"), [this] { refresh_usage(); }));
    layout->addWidget(_button(QStringLiteral("预检"), [this] {
        run_preflight();
        show_preflight_report();
    }));
    layout->addWidget(_button(QStringLiteral("说明书"), [this] { show_manual(); }));
    board_.sign_in_again_button = _button(QStringLiteral("重新激活"), [this] { sign_in_again(); });
    board_.sign_in_again_button->setObjectName(QStringLiteral("signInAgain"));
    layout->addWidget(board_.sign_in_again_button);
    layout->addStretch(1);
    return bar;
}

QWidget* ClientWindow::_build_right_column() {
    auto* column = new QWidget;
    column->setMinimumWidth(300);
    column->setMaximumWidth(360);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    board_.problem_text = new QLabel(QStringLiteral("接口状态：等待激活\n输入产品码后自动检测"));
    board_.problem_text->setObjectName(QStringLiteral("rightValue"));
    layout->addWidget(_right_card(QStringLiteral("当前问题与解决方案"), board_.problem_text));

    auto* model = new QWidget;
    auto* model_layout = new QHBoxLayout(model);
    model_layout->setContentsMargins(0, 0, 0, 0);
    auto* model_value = new QLabel(QStringLiteral("5.5 大模型"));
    model_value->setObjectName(QStringLiteral("modelValue"));
    model_layout->addWidget(model_value);
    model_layout->addStretch();
    auto* model_switch = new QLabel(QStringLiteral("切换到 5.4"));
    model_switch->setObjectName(QStringLiteral("rightValue"));
    model_layout->addWidget(model_switch);
    layout->addWidget(_right_card(QStringLiteral("当前模型"), model));

    auto* account = new QWidget;
    auto* account_layout = new QVBoxLayout(account);
    account_layout->setContentsMargins(0, 0, 0, 0);
    // Each value on one line with its caption, so the card stays short enough for small screens.
    const auto captioned = [account_layout](const QString& caption, QLabel* value) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(caption);
        label->setObjectName(QStringLiteral("label"));
        row->addWidget(label);
        row->addWidget(value, 1);
        account_layout->addLayout(row);
    };
    captioned(QStringLiteral("当前余额"), board_.remaining_label);
    captioned(QStringLiteral("今日请求"), board_.requests_label);
    layout->addWidget(_right_card(QStringLiteral("账户信息"), account));

    // Off macOS on Apple silicon the desktop application is not an option: the advice names the card
    // that works here.
    const bool desktop_app_here = client::is_macos_apple_silicon(platform::system_facts());
    auto* notes = new QLabel(
        desktop_app_here
            ? QStringLiteral(
                  "记住这几句话：\n黑框不是报错，是 AI 正在工作的窗口。\n先把 Codex 跑通，再装其它工具。")
            : QStringLiteral(
                  "记住这几句话：\n黑框不是报错，是 AI 正在工作的窗口。\n先在“Codex CLI”卡片上点“配置”再点"
                  "“打开”，把 Codex 跑通，再装其它工具。"));
    notes->setObjectName(QStringLiteral("rightValue"));
    // The advice is longer than the column is wide.
    notes->setWordWrap(true);
    layout->addWidget(_right_card(QStringLiteral("AI 基本认知"), notes));
    layout->addStretch(1);
    return column;
}

void ClientWindow::activate() {
    gate_.activation_error_label->clear();
    if (gate_.code_input->text().trimmed().isEmpty()) {
        gate_.activation_error_label->setText(QStringLiteral("请输入激活码"));
        return;
    }
    // Focus leaves the button before it is disabled; otherwise Qt hands it on to the next field in the
    // chain, the address, whose text a user would then overwrite.
    gate_.code_input->setFocus(Qt::OtherFocusReason);
    _show_activation_busy(true);
    // The gateway trims the code and the identifier itself; they travel as typed.
    const std::string server_url = gate_.server_input->text().trimmed().toStdString();
    const std::string code = gate_.code_input->text().toStdString();
    const std::string fingerprint = gate_.fingerprint_input->text().toStdString();
    pending_sign_in_ = PendingSignIn{gate_.server_input->text().trimmed(), gate_.code_input->text(),
                                     gate_.fingerprint_input->text()};
    _run(
        QStringLiteral("激活中"),
        [context = _task_context(), server_url, code, fingerprint] {
            _activate_worker(context, server_url, code, fingerprint);
        },
        QStringLiteral("已激活"));
}

void ClientWindow::_activate_worker(const TaskContext& context, const std::string& server_url,
                                    const std::string& code, const std::string& fingerprint) {
    const auto enable_button = [&context] {
        context.ui([](ClientWindow& window) { window._show_activation_busy(false); });
    };
    try {
        const desktop_client::GatewayClient gateway(server_url, context.http_options, context.http_session);
        std::vector<std::string> tool_ids;
        for (const AgentEntry& agent : client::AGENT_TABLE) {
            tool_ids.emplace_back(agent.tool_id);
        }
        const desktop_client::SignIn result = [&] {
            try {
                return desktop_client::sign_in(
                    gateway, code, fingerprint, tool_ids,
                    [](const std::string& tool_id) { return desktop_client::agent_status(tool_id); });
            } catch (const desktop_client::DesktopClientError& error) {
                // The gateway answered and said no: the code (remembered or typed) is not kept.
                if (std::string_view(error.what()).starts_with("HTTP 4")) {
                    context.ui([](ClientWindow& window) { window._forget_refused_code(); });
                }
                throw;
            }
        }();
        const ActivationState& state = result.state;
        const Json& usage = result.usage;
        const ToolCatalog& catalog = result.catalog;
        const std::map<std::string, AgentStatus>& statuses = result.agent_statuses;

        context.activation->store(state);
        context.usage_payload->store(usage);
        context.tool_catalog->store(catalog);

        context.ui([state](ClientWindow& window) { window._render_activation(state); });
        context.ui([usage](ClientWindow& window) { window._render_usage(usage); });
        context.ui(
            [catalog, statuses](ClientWindow& window) { window._render_tool_catalog(catalog, statuses); });
        const QString signed_in = QStringLiteral("激活成功：") + QString::fromStdString(state.plan_name) +
                                  QStringLiteral(" / ") + QString::fromStdString(state.token_prefix);
        context.ui([signed_in](ClientWindow& window) { window.log(signed_in); });

        // Every sign-in brings a new token: the agents configured before get it, or they stop working.
        for (const desktop_client::TokenRefresh& refreshed :
             desktop_client::refresh_configured_agents(state.payload, std::nullopt)) {
            const QString line = QString::fromStdString(refreshed.log_line());
            context.ui([line](ClientWindow& window) { window.log(line); });
        }

        const Json written = desktop_client::configure_assistant_agent(state, server_url);
        const QString recorded = QStringLiteral("安装助手 agent 已激活：") +
                                 json_display_text(written.value("state_path", Json("")));
        context.ui([recorded](ClientWindow& window) { window.log(recorded); });
        context.ui([](ClientWindow& window) {
            window.log(QStringLiteral("请选择需要的智能体。点击“安装”后，客户端会自动完成后续流程。"));
        });
    } catch (...) {
        enable_button();
        // The user's next keystrokes retype the code, never the address.
        context.ui([](ClientWindow& window) {
            if (window.stack_->currentIndex() == 0) {
                window.gate_.code_input->setFocus(Qt::OtherFocusReason);
                window.gate_.code_input->selectAll();
            }
        });
        throw;
    }
    enable_button();
}

void ClientWindow::_show_activation_busy(bool busy) {
    gate_.activation_button->setEnabled(!busy);
    gate_.activation_button->setText(busy ? QStringLiteral("激活中…") : QStringLiteral("激活并进入"));
    if (busy) {
        gate_.activation_button->setCursor(Qt::BusyCursor);
    } else {
        gate_.activation_button->unsetCursor();
    }
}

void ClientWindow::_render_activation(const ActivationState& state) {
    board_.status_label->setText(QStringLiteral("已激活"));
    board_.plan_label->setText(state.plan_name.empty() ? QStringLiteral("--")
                                                       : QString::fromStdString(state.plan_name));
    board_.token_label->setText(QString::fromStdString(state.token_prefix));
    board_.server_value->setText(gate_.server_input->text().trimmed());
    board_.problem_text->setText(QStringLiteral("接口状态：已激活\n安装目录已同步"));
    gate_.activation_error_label->clear();
    stack_->setCurrentWidget(dashboard());
    _remember_sign_in();
}

void ClientWindow::_render_usage(const Json& payload) {
    const Json empty = Json::object();
    const Json& usage = payload.is_object() ? payload : empty;
    // A balance the gateway did not send reads "--" rather than an empty line.
    const Json remaining = usage.value("remaining", Json());
    const Json unit = usage.value("unit", Json());
    QString balance = remaining.is_null() ? QStringLiteral("--") : json_display_text(remaining);
    if (!unit.is_null()) {
        balance += QStringLiteral(" ") + json_display_text(unit);
    }
    board_.remaining_label->setText(balance);

    QString requests = QStringLiteral("--");
    const Json usage_group = usage.value("usage", Json());
    if (usage_group.is_object()) {
        const Json today = usage_group.value("today", Json());
        if (today.is_object() && today.contains("requests") && !today["requests"].is_null()) {
            requests = json_display_text(today["requests"]);
        }
    }
    board_.requests_label->setText(requests);
}

void ClientWindow::refresh_usage() {
    if (!activation_->load()) {
        log(QStringLiteral("请先激活"));
        return;
    }
    const std::string server_url = gate_.server_input->text().trimmed().toStdString();
    _run(
        QStringLiteral("刷新余量中"),
        [context = _task_context(), server_url] { _usage_worker(context, server_url); },
        QStringLiteral("余量已刷新"));
}

void ClientWindow::_usage_worker(const TaskContext& context, const std::string& server_url) {
    const std::shared_ptr<const ActivationState> state = context.activation->load();
    const desktop_client::GatewayClient gateway(server_url, context.http_options, context.http_session);
    Json usage = gateway.usage(state->token);
    context.usage_payload->store(usage);
    context.ui([usage](ClientWindow& window) { window._render_usage(usage); });
    context.ui([](ClientWindow& window) { window.log(QStringLiteral("余量已刷新")); });
}

}  // namespace falvorn::qt_app
