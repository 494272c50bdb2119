// The activation gate, the account display of the dashboard and the usage refresh.
#include "qt_app/client_window.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QStackedWidget>

#include "desktop_client/agent_restore.h"
#include "desktop_client/agents.h"
#include "desktop_client/assistant.h"
#include "desktop_client/sign_in.h"
#include "desktop_client/token_refresh.h"
#include "qt_app/control_bar.h"
#include "qt_app/dashboard_page.h"
#include "qt_app/gate_page.h"
#include "qt_app/status_bar.h"

namespace falvorn::qt_app {

void ClientWindow::activate() {
    gate_->show_error(QString());
    if (gate_->code().trimmed().isEmpty()) {
        gate_->show_error(QStringLiteral("请输入激活码"));
        return;
    }
    // Focus leaves the button before it is disabled; otherwise Qt hands it on to the next field in the
    // chain, the address, whose text a user would then overwrite.
    gate_->focus_code(false);
    gate_->show_busy(true);
    // The gateway trims the code and the identifier itself; they travel as typed.
    const std::string server_url = gate_->server_url().toStdString();
    const std::string code = gate_->code().toStdString();
    const std::string fingerprint = gate_->device_id().toStdString();
    pending_sign_in_ = PendingSignIn{gate_->server_url(), gate_->code(), gate_->device_id()};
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
        context.ui([](ClientWindow& window) { window.gate_->show_busy(false); });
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
                // The gateway turned the code down: it (remembered or typed) is not kept. A refusal of the
                // catalog or the usage says nothing about the code.
                if (error.refused_activation()) {
                    context.ui([](ClientWindow& window) { window._forget_refused_code(); });
                }
                throw;
            }
        }();
        const ActivationState& state = result.state;
        const desktop_client::UsageSummary& usage = result.usage;
        const ToolCatalog& catalog = result.catalog;
        const std::map<std::string, AgentStatus>& statuses = result.agent_statuses;

        context.activation->store(state);
        context.usage_payload->store(usage);
        context.tool_catalog->store(catalog);

        context.ui([state](ClientWindow& window) { window._render_activation(state); });
        context.ui([usage](ClientWindow& window) { window._render_usage(usage); });
        context.ui(
            [catalog, statuses](ClientWindow& window) { window._render_tool_catalog(catalog, statuses); });
        std::map<std::string, bool> configured;
        for (const client::AgentEntry& agent : client::AGENT_TABLE) {
            configured[std::string(agent.tool_id)] =
                desktop_client::agent_configured(std::string(agent.tool_id));
        }
        context.ui([configured](ClientWindow& window) { window._render_restore_offers(configured); });
        // Leaving the gate hands the focus on to the control bar, where a stray Space could sign out; start
        // on the cards instead, once the catalog has decided which of their buttons can be pressed.
        context.ui([](ClientWindow& window) { window.dashboard_page()->focus_first_control(); });
        const QString signed_in = QStringLiteral("激活成功：") + QString::fromStdString(state.plan_name) +
                                  QStringLiteral(" / ") + QString::fromStdString(state.token_prefix);
        context.ui([signed_in](ClientWindow& window) { window.log(signed_in); });

        // Every sign-in brings a new token: the agents configured before get it, or they stop working.
        for (const desktop_client::TokenRefresh& refreshed :
             desktop_client::refresh_configured_agents(state.record, std::nullopt)) {
            const QString line = QString::fromStdString(refreshed.log_line());
            context.ui([line](ClientWindow& window) { window.log(line); });
        }

        const desktop_client::AssistantAgentRecord written =
            desktop_client::configure_assistant_agent(state, server_url);
        const QString recorded =
            QStringLiteral("安装助手 agent 已激活：") + QString::fromStdString(written.state_path);
        context.ui([recorded](ClientWindow& window) { window.log(recorded); });
        context.ui([](ClientWindow& window) {
            window.log(QStringLiteral("请选择需要的智能体。点击“安装”后，客户端会自动完成后续流程。"));
        });
    } catch (...) {
        enable_button();
        // The user's next keystrokes retype the code, never the address.
        context.ui([](ClientWindow& window) {
            if (window.stack_->currentIndex() == 0) {
                window.gate_->focus_code(true);
            }
        });
        throw;
    }
    enable_button();
}

void ClientWindow::_render_activation(const ActivationState& state) {
    _show_status(QStringLiteral("已激活"));
    dashboard_page()->control_bar()->show_account(gate_->server_url(),
                                                  QString::fromStdString(state.plan_name),
                                                  QString::fromStdString(state.token_prefix));
    dashboard_page()->show_problem(QStringLiteral("接口状态：已激活\n安装目录已同步"));
    gate_->show_error(QString());
    stack_->setCurrentWidget(dashboard());
    _remember_sign_in();
}

void ClientWindow::_render_usage(const desktop_client::UsageSummary& usage) {
    dashboard_page()->show_usage(QString::fromStdString(usage.balance_text()),
                                 QString::fromStdString(usage.requests_text()));
}

void ClientWindow::refresh_usage() {
    if (!activation_->load()) {
        log(QStringLiteral("请先激活"));
        return;
    }
    const std::string server_url = gate_->server_url().toStdString();
    _run(
        QStringLiteral("刷新余量中"),
        [context = _task_context(), server_url] { _usage_worker(context, server_url); },
        QStringLiteral("余量已刷新"));
}

void ClientWindow::_usage_worker(const TaskContext& context, const std::string& server_url) {
    const std::shared_ptr<const ActivationState> state = context.activation->load();
    const desktop_client::GatewayClient gateway(server_url, context.http_options, context.http_session);
    const desktop_client::UsageSummary usage = desktop_client::read_usage(gateway.usage(state->token));
    context.usage_payload->store(usage);
    context.ui([usage](ClientWindow& window) { window._render_usage(usage); });
    context.ui([](ClientWindow& window) { window.log(QStringLiteral("余量已刷新")); });
}

}  // namespace falvorn::qt_app
