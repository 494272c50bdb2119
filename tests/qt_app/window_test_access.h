/*
 * Lets test code reach ClientWindow's private members through static one-line forwarders on the
 * nested TestAccess class. The getters hand back the window's own page structures, stack, timer
 * and shared-state pointers by reference or pointer, so each result is only valid while that
 * window lives. The other functions call the window's private _run, _ui, _drain_events and render
 * methods with their arguments unchanged, moving the std::function arguments through.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <QString>

#include "qt_app/client_window.h"

namespace falvorn::qt_app {

/// What the window tests, the screenshot tool and the window benchmarks reach inside a ClientWindow:
/// the widgets of each page, the queue and the shared fields, the runner and the renderings they drive
/// without a gateway.
class ClientWindow::TestAccess {
public:
    static const GatePage& gate(const ClientWindow& window) { return window.gate_; }
    static const DashboardPage& board(const ClientWindow& window) { return window.board_; }
    static const PreflightReport& report(const ClientWindow& window) { return window.report_; }
    static QStackedWidget* stack(const ClientWindow& window) { return window.stack_; }
    static QTimer* timer(const ClientWindow& window) { return window.timer_; }
    static const std::shared_ptr<EventQueue>& events(const ClientWindow& window) { return window.events_; }
    static const std::shared_ptr<SharedValue<ActivationState>>& activation(const ClientWindow& window) {
        return window.activation_;
    }
    static const std::shared_ptr<SharedValue<Json>>& usage_payload(const ClientWindow& window) {
        return window.usage_payload_;
    }
    static const std::shared_ptr<SharedValue<ToolCatalog>>& tool_catalog(const ClientWindow& window) {
        return window.tool_catalog_;
    }

    static void run(ClientWindow& window, const QString& status, std::function<void()> worker,
                    const QString& success_status = QStringLiteral("任务完成")) {
        window._run(status, std::move(worker), success_status);
    }
    static void ui(ClientWindow& window, std::function<void()> callback) { window._ui(std::move(callback)); }
    // Runs the queued work at once, without waiting for the window's drain timer to fire.
    static void drain_events(ClientWindow& window) { window._drain_events(); }

    static void render_tool_catalog(ClientWindow& window, const ToolCatalog& catalog,
                                    const std::map<std::string, AgentStatus>& statuses) {
        // Feeds a catalog and its agent statuses straight to the renderer, so a test can set up
        // the cards without fetching them first.
        window._render_tool_catalog(catalog, statuses);
    }
    static void render_usage(ClientWindow& window, const Json& payload) { window._render_usage(payload); }
};

}  // namespace falvorn::qt_app
