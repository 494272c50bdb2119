#include "qt_app/client_window.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "qt_app/agent_card.h"
#include "qt_app/assistant_panel.h"
#include "qt_app/control_bar.h"
#include "qt_app/dashboard_page.h"
#include "qt_app/gate_page.h"
#include "qt_app/network_proxy.h"
#include "qt_app/status_bar.h"
#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

namespace {

// Counts tasks of every window: main uses it to decide whether the process may run its normal exit
// path, and tests wait for it to reach zero before tearing down their fixtures.
std::atomic<int> running_tasks{0};

}  // namespace

std::filesystem::path ROOT() {
    // An installed client keeps its resources in <prefix>/<datadir>/falvorn next to <prefix>/<bindir>.
    if (QCoreApplication::instance() != nullptr) {
        const std::filesystem::path installed =
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) /
            FALVORN_BIN_TO_RESOURCE_ROOT;
        std::error_code error;
        if (std::filesystem::is_directory(installed / "desktop_client" / "assets", error)) {
            return installed.lexically_normal();
        }
    }
    return std::filesystem::path(FALVORN_SOURCE_DIR);
}

std::filesystem::path ICON_DIR(const std::filesystem::path& root) {
    return root / "desktop_client" / "assets" / "agent-icons";
}

QString default_server_url() {
    return QStringLiteral(FALVORN_DEFAULT_GATEWAY_URL);
}

// --- EventQueue ---

void EventQueue::put(Callback callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

EventQueue::Callback EventQueue::take() {
    std::lock_guard lock(mutex_);
    if (callbacks_.empty()) {
        return {};
    }
    Callback head = std::move(callbacks_.front());
    callbacks_.pop_front();
    return head;
}

bool EventQueue::empty() const {
    std::lock_guard lock(mutex_);
    return callbacks_.empty();
}

// --- construction ---

ClientWindow::ClientWindow(WindowSettings settings, QWidget* parent)
    : QMainWindow(parent), settings_(std::move(settings)) {
    server_url_given_ = settings_.server_url.has_value();
    if (!settings_.server_url) {
        settings_.server_url = default_server_url();
    }
    icon_dir_ = ICON_DIR(settings_.resource_root ? *settings_.resource_root : ROOT());

    setWindowTitle(QStringLiteral("Falvorn Client"));
    resize(1320, 820);
    setMinimumSize(MINIMUM_SIZE);

    activation_ = std::make_shared<SharedValue<ActivationState>>();
    usage_payload_ = std::make_shared<SharedValue<desktop_client::UsageSummary>>();
    tool_catalog_ = std::make_shared<SharedValue<ToolCatalog>>();
    tool_catalog_->store(ToolCatalog{});
    http_session_ = std::make_shared<platform::HttpSession>();
    events_ = std::make_shared<EventQueue>();
    proxy_setting_ = std::make_shared<SharedValue<platform::ProxySetting>>();
    proxy_setting_->store(platform::ProxySetting{});
    const platform::ProxyPolicy proxy{
        .setting =
            [chosen = proxy_setting_] {
                const auto setting = chosen->load();
                return setting ? *setting : platform::ProxySetting{};
            },
        .system = settings_.system_proxy ? settings_.system_proxy : std::function(system_proxy_for)};
    settings_.http_options.proxy = proxy;
    settings_.installer_options.http.proxy = proxy;

    _build_ui();
    // The address is usually prefilled: the first thing a user types is the code.
    gate_->focus_code(false);
    _start_remembered_sign_in();

    // Created only now, so the updates of the preflight started by _build_ui wait for the first tick.
    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("eventDrain"));
    connect(timer_, &QTimer::timeout, this, &ClientWindow::_drain_events);
    timer_->start(80);
}

// Running tasks keep their own references to the queue and the shared fields; what they post after
// this point is never run.
ClientWindow::~ClientWindow() {
    if (dashboard_ != nullptr && dashboard_->parentWidget() == nullptr) {
        delete dashboard_;
    }
}

int ClientWindow::running_task_count() noexcept {
    return running_tasks.load();
}

ClientWindow::TaskContext ClientWindow::_task_context() {
    // The queue outlives the window; what is queued after the window is gone is never run.
    TaskContext::Post post = [events = events_, target = this](std::function<void(ClientWindow&)> callback) {
        events->put([target, callback = std::move(callback)] { callback(*target); });
    };
    return TaskContext(events_, activation_, usage_payload_, tool_catalog_, settings_.http_options,
                       http_session_, settings_.installer_options, std::move(post));
}

desktop_client::GatewayClient ClientWindow::client() const {
    return desktop_client::GatewayClient(gate_->server_url().toStdString(), settings_.http_options,
                                         http_session_);
}

void ClientWindow::_build_ui() {
    // Set before the first child exists: every widget is then styled once, when it is first shown,
    // rather than once plain and again when a sheet arrives over the finished tree.
    setStyleSheet(style_sheet());

    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    setCentralWidget(root);
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(22, 16, 22, 10);
    outer->setSpacing(10);

    auto* brand = new QLabel(QStringLiteral("—— 让 AI 成为生产力 ——"));
    brand->setObjectName(QStringLiteral("brand"));
    outer->addWidget(brand);

    // Read by the preflight, never shown: a parented widget must be hidden explicitly.
    codex_input_ = _input(QStringLiteral("codex"));
    // A name no style rule matches: it only lets tools find the field.
    codex_input_->setObjectName(QStringLiteral("codexCommand"));
    codex_input_->setParent(this);
    codex_input_->hide();

    stack_ = new QStackedWidget;
    stack_->setObjectName(QStringLiteral("mainStack"));
    // On a screen smaller than the pages need, the pages scroll instead of being cut.
    auto* page_scroll = new QScrollArea;
    page_scroll->setObjectName(QStringLiteral("pageScroll"));
    page_scroll->setWidgetResizable(true);
    page_scroll->setFrameShape(QFrame::NoFrame);
    // Not a tab stop of its own: tabbing to a control inside already scrolls it into view.
    page_scroll->setFocusPolicy(Qt::NoFocus);
    page_scroll->setWidget(stack_);
    page_scroll->verticalScrollBar()->setObjectName(QStringLiteral("pageScrollBar"));
    page_scroll->horizontalScrollBar()->setObjectName(QStringLiteral("pageScrollBar"));
    outer->addWidget(page_scroll, 1);

    gate_ = new GatePage(*settings_.server_url, QString::fromStdString(desktop_client::default_fingerprint()),
                         settings_.remember_sign_in);
    stack_->addWidget(gate_);
    _connect_gate();
    // The first paint shows the gate; the dashboard is built and joins the stack right after it.
    root->installEventFilter(this);

    preflight_text_ = new QTextEdit(this);
    preflight_text_->setObjectName(QStringLiteral("preflight"));
    preflight_text_->setReadOnly(true);
    preflight_text_->hide();

    stack_->setCurrentIndex(0);
    run_preflight();
}

DashboardPage* ClientWindow::dashboard_page() {
    if (dashboard_ == nullptr) {
        dashboard_ = new DashboardPage(*settings_.server_url);
        _connect_dashboard();
        _render_project_folder();
        log(QStringLiteral(
            "安装助手：激活成功。请选择需要的智能体，点击“安装”后我会完成下载、校验、安装、配置和打开。"));
        if (pending_status_) {
            dashboard_->status_bar()->show_status(*std::exchange(pending_status_, std::nullopt));
        }
    }
    return dashboard_;
}

QWidget* ClientWindow::dashboard() {
    if (dashboard_page()->parentWidget() == nullptr) {
        stack_->addWidget(dashboard_);
        // No icon is drawn before the gate is shown.
        dashboard_->load_icons(icon_dir_);
        // Styled and laid out now, while the gate is idle or a sign-in travels, rather than when the
        // sign-in's answer switches to it.
        dashboard_->ensurePolished();
        if (QLayout* layout = dashboard_->layout()) {
            layout->activate();
        }
    }
    return dashboard_;
}

bool ClientWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched == centralWidget() && !dashboard_queued_) {
        dashboard_queued_ = true;
        watched->removeEventFilter(this);
        // Queued, so that this paint reaches the screen before the dashboard is styled and laid out; a
        // remembered code's answer comes first when it is awaited (it queues the dashboard itself).
        if (!code_read_pending_) {
            QTimer::singleShot(0, this, [this] { dashboard(); });
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// --- task runner ---

void ClientWindow::_run_task(const TaskContext& context, const std::function<void()>& worker,
                             const QString& success_status) {
    QString log_line;
    QString message;
    bool token_refused = false;
    try {
        worker();
        context.ui([success_status](ClientWindow& window) { window._show_status(success_status); });
        return;
    } catch (const desktop_client::DesktopClientError& error) {
        message = QString::fromUtf8(error.what());
        log_line = QStringLiteral("错误：") + message;
        token_refused = error.status() == 401;
    } catch (const std::exception& error) {
        message = QString::fromUtf8(error.what());
        log_line = QStringLiteral("未预期错误：") + message;
    } catch (...) {
        message = QStringLiteral("unknown failure");
        log_line = QStringLiteral("未预期错误：") + message;
    }
    context.ui([log_line](ClientWindow& window) { window.log(log_line); });
    context.ui([](ClientWindow& window) { window._show_status(QStringLiteral("发生错误")); });
    context.ui([message](ClientWindow& window) { window.gate_->show_error(message); });
    // A refused token is of no further use: whatever asked, the way on is a new sign-in.
    if (token_refused) {
        context.ui([message](ClientWindow& window) { window._return_to_gate(message); });
    }
}

void ClientWindow::_run(const QString& status, std::function<void()> worker, const QString& success_status) {
    _show_status(status);
    if (installs_running_ == 0 && dashboard_ != nullptr) {
        // A task without progress: an old percentage beside its status would read as its own (a status
        // bar yet to be built shows none).
        dashboard_->status_bar()->show_progress(0, false);
    }
    TaskContext context = _task_context();
    ++running_tasks;
    try {
        std::thread([context = std::move(context), worker = std::move(worker),
                     success_status = QString(success_status)]() mutable {
            {
                // Everything the task holds is released before it counts as ended.
                const TaskContext task_context = std::move(context);
                const std::function<void()> task_worker = std::move(worker);
                const QString task_success = std::move(success_status);
                _run_task(task_context, task_worker, task_success);
            }
            --running_tasks;
        }).detach();
    } catch (...) {
        --running_tasks;
        throw;
    }
}

// A job that reports nothing (opening the gateway's connection ahead of a sign-in) runs on a thread of
// its own, counted with the tasks: the program does not end under it, and tests wait for it.
void ClientWindow::_run_quietly(std::function<void()> job) {
    ++running_tasks;
    try {
        std::thread([job = std::move(job)]() mutable {
            std::exchange(job, {})();
            --running_tasks;
        }).detach();
    } catch (...) {
        --running_tasks;
        throw;
    }
}

void ClientWindow::run_task(const QString& status, std::function<void(const TaskContext&)> worker,
                            const QString& success_status) {
    _run(
        status, [context = _task_context(), worker = std::move(worker)] { worker(context); }, success_status);
}

bool ClientWindow::settled() const {
    return running_task_count() == 0 && events_->empty();
}

void ClientWindow::_ui(std::function<void()> callback) {
    events_->put(std::move(callback));
}

void ClientWindow::_drain_events() {
    while (EventQueue::Callback callback = events_->take()) {
        try {
            callback();
        } catch (const std::exception& error) {
            // Abandon this one; the rest wait for the next tick.
            std::fprintf(stderr, "falvorn_client: a queued update failed: %s\n", error.what());
            return;
        } catch (...) {
            std::fprintf(stderr, "falvorn_client: a queued update failed\n");
            return;
        }
    }
}

void ClientWindow::log(const QString& message) {
    dashboard_page()->assistant()->log(message);
}

void ClientWindow::_show_status(const QString& text) {
    // The start-up's first task should not build the dashboard before the gate is painted.
    if (dashboard_ == nullptr) {
        pending_status_ = text;
        return;
    }
    dashboard_->status_bar()->show_status(text);
}

void ClientWindow::_connect_gate() {
    connect(gate_, &GatePage::activate_requested, this, [this] { activate(); });
    connect(gate_, &GatePage::manual_requested, this, [this] { show_manual(); });
    connect(gate_, &GatePage::proxy_changed, this, [this] { _apply_proxy(); });
}

void ClientWindow::_connect_dashboard() {
    ControlBar* bar = dashboard_->control_bar();
    connect(bar, &ControlBar::refresh_usage_requested, this, [this] { refresh_usage(); });
    connect(bar, &ControlBar::preflight_requested, this, [this] {
        run_preflight();
        show_preflight_report();
    });
    connect(bar, &ControlBar::manual_requested, this, [this] { show_manual(); });
    connect(bar, &ControlBar::sign_in_again_requested, this, [this] { confirm_sign_in_again(); });

    connect(dashboard_, &DashboardPage::choose_project_folder_requested, this,
            [this] { choose_project_folder(); });
    connect(dashboard_, &DashboardPage::test_all_requested, this, [this] { test_all_agents(); });
    for (AgentCard* card : dashboard_->cards()) {
        const std::string tool_id = card->tool_id();
        connect(card, &AgentCard::install_requested, this, [this, tool_id] { install_agent(tool_id); });
        connect(card, &AgentCard::check_requested, this, [this, tool_id] { check_agent(tool_id); });
        connect(card, &AgentCard::configure_requested, this, [this, tool_id] { configure_agent(tool_id); });
        connect(card, &AgentCard::open_requested, this, [this, tool_id] { open_agent(tool_id); });
        connect(card, &AgentCard::test_requested, this, [this, tool_id] { test_agent(tool_id); });
        connect(card, &AgentCard::restore_requested, this, [this, tool_id] { restore_agent(tool_id); });
    }

    connect(dashboard_->assistant(), &AssistantPanel::ask_requested, this, [this] { ask_assistant(); });
    connect(dashboard_->assistant(), &AssistantPanel::manual_requested, this, [this] { show_manual(); });
    connect(dashboard_->status_bar(), &StatusBar::manual_requested, this, [this] { show_manual(); });
}

void ClientWindow::bring_forward() {
    if (isMinimized()) {
        showNormal();
    }
    show();
    raise();
    activateWindow();
}

}  // namespace falvorn::qt_app
