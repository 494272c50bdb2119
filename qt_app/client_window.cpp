#include "qt_app/client_window.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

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

QString json_display_text(const Json& value) {
    return QString::fromStdString(platform::display_text(value));
}

QString field_display_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return QString();
    }
    const auto member = object.find(key);
    return member == object.end() ? QString() : json_display_text(*member);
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
    usage_payload_ = std::make_shared<SharedValue<Json>>();
    tool_catalog_ = std::make_shared<SharedValue<ToolCatalog>>();
    tool_catalog_->store(ToolCatalog{});
    http_session_ = std::make_shared<platform::HttpSession>();
    events_ = std::make_shared<EventQueue>();

    _build_ui();
    // The address is usually prefilled: the first thing a user types is the code.
    gate_.code_input->setFocus(Qt::OtherFocusReason);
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
    if (dashboard_ != nullptr && dashboard_->parent() == nullptr) {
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
    return desktop_client::GatewayClient(gate_.server_input->text().trimmed().toStdString(),
                                         settings_.http_options, http_session_);
}

void ClientWindow::_build_ui() {
    // Set before the first child exists: every widget is then styled once, when it is first shown,
    // rather than once plain and again when a sheet arrives over the finished tree.
    setStyleSheet(QString::fromUtf8(STYLE_SHEET.data(), static_cast<qsizetype>(STYLE_SHEET.size())));

    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    setCentralWidget(root);
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(22, 16, 22, 10);
    outer->setSpacing(10);

    auto* brand = new QLabel(QStringLiteral("—— 让 AI 成为生产力 ——"));
    brand->setObjectName(QStringLiteral("brand"));
    outer->addWidget(brand);

    gate_.server_input = _input(*settings_.server_url);
    gate_.code_input = _input(QString());
    // Names that no style rule matches: they only let tools find the fields.
    gate_.server_input->setObjectName(QStringLiteral("activationServer"));
    gate_.code_input->setObjectName(QStringLiteral("activationCode"));
    gate_.code_input->setPlaceholderText(QStringLiteral("请输入激活码"));
    connect(gate_.code_input, &QLineEdit::returnPressed, this, [this] {
        if (gate_.activation_button->isEnabled()) {
            activate();
        }
    });
    gate_.fingerprint_input = _input(QString::fromStdString(desktop_client::default_fingerprint()));
    gate_.fingerprint_input->setAccessibleName(QStringLiteral("设备标识"));
    // Read by the preflight, never shown: a parented widget must be hidden explicitly.
    report_.codex_input = _input(QStringLiteral("codex"));
    report_.codex_input->setParent(this);
    report_.codex_input->hide();
    board_.plan_label = _value_label(QStringLiteral("--"));
    board_.remaining_label = _value_label(QStringLiteral("--"));
    board_.remaining_label->setObjectName(QStringLiteral("balanceValue"));
    board_.token_label = _value_label(QStringLiteral("--"));
    board_.requests_label = _value_label(QStringLiteral("--"));
    board_.requests_label->setObjectName(QStringLiteral("requestValue"));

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

    stack_->addWidget(_build_activation_gate());
    dashboard_ = _build_dashboard();
    // The first paint shows the gate; the dashboard joins the stack right after it.
    root->installEventFilter(this);

    report_.preflight_text = new QTextEdit(this);
    report_.preflight_text->setObjectName(QStringLiteral("preflight"));
    report_.preflight_text->setReadOnly(true);
    report_.preflight_text->hide();

    log(QStringLiteral(
        "安装助手：激活成功。请选择需要的智能体，点击“安装”后我会完成下载、校验、安装、配置和打开。"));
    stack_->setCurrentIndex(0);
    run_preflight();
}

QWidget* ClientWindow::_build_dashboard() {
    auto* dashboard = new QWidget;
    dashboard->setObjectName(QStringLiteral("dashboard"));
    auto* dashboard_layout = new QVBoxLayout(dashboard);
    dashboard_layout->setContentsMargins(0, 0, 0, 0);
    dashboard_layout->setSpacing(10);

    auto* steps = new QHBoxLayout;
    steps->setSpacing(10);
    steps->addWidget(_step_chip(QStringLiteral("1"), QStringLiteral("输入产品码"), false));
    steps->addWidget(_step_chip(QStringLiteral("2"), QStringLiteral("选工具"), false));
    steps->addWidget(_step_chip(QStringLiteral("3"), QStringLiteral("AI 带装"), true));
    steps->addWidget(_step_chip(QStringLiteral("4"), QStringLiteral("开始使用"), false));
    dashboard_layout->addLayout(steps);

    dashboard_layout->addWidget(_build_control_bar());

    // The side columns keep their width at the minimum window size and take a share of any extra
    // width, so the centre never has to squeeze their texts.
    auto* main_row = new QHBoxLayout;
    main_row->setSpacing(14);
    main_row->addWidget(_build_side_panel(), 1);
    main_row->addWidget(_build_center_panel(), 4);
    main_row->addWidget(_build_right_column(), 1);
    dashboard_layout->addLayout(main_row, 1);

    dashboard_layout->addWidget(_build_bottom_bar());
    return dashboard;
}

QWidget* ClientWindow::dashboard() {
    if (dashboard_->parent() == nullptr) {
        stack_->addWidget(dashboard_);
        for (const QueuedIcon& icon : queued_icons_) {
            _load_icon(icon.label, icon.file_name, icon.side);
        }
        queued_icons_.clear();
    }
    return dashboard_;
}

bool ClientWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched == centralWidget() && !dashboard_queued_) {
        dashboard_queued_ = true;
        watched->removeEventFilter(this);
        // Queued, so that this paint reaches the screen before the dashboard is styled and laid out.
        QTimer::singleShot(0, this, [this] { dashboard(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

QFrame* ClientWindow::_build_center_panel() {
    auto* panel = _panel();
    panel->setObjectName(QStringLiteral("centerPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("assistantIcon"));
    icon->setFixedSize(40, 40);
    _queue_icon(icon, "codex.svg", 30);
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("AI 安装助手"));
    title->setObjectName(QStringLiteral("assistantTitle"));
    titles->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("有任何问题都可以问我；出现报错，请把错误码粘给我。"));
    subtitle->setObjectName(QStringLiteral("assistantSub"));
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto* pill = new QLabel(QStringLiteral("🤝 我会一步一步带你装好，不懂英文也没关系"));
    pill->setObjectName(QStringLiteral("pill"));
    header->addWidget(pill);
    layout->addLayout(header);

    board_.log_text = new QTextEdit;
    board_.log_text->setObjectName(QStringLiteral("chat"));
    board_.log_text->setAccessibleName(QStringLiteral("对话与日志"));
    board_.log_text->setReadOnly(true);
    layout->addWidget(board_.log_text, 1);

    auto* input_row = new QHBoxLayout;
    board_.topic_select = new QComboBox;
    board_.topic_select->addItems({QStringLiteral("install"), QStringLiteral("activate"),
                                   QStringLiteral("quota"), QStringLiteral("troubleshoot")});
    board_.topic_select->setCurrentIndex(0);
    board_.topic_select->setFixedWidth(132);
    input_row->addWidget(board_.topic_select);
    board_.ask_input = _input(QString());
    board_.ask_input->setObjectName(QStringLiteral("askInput"));
    board_.ask_input->setPlaceholderText(QStringLiteral("把问题写在这里"));
    board_.ask_input->setAccessibleName(QStringLiteral("问题"));
    input_row->addWidget(board_.ask_input, 1);
    connect(board_.ask_input, &QLineEdit::returnPressed, this, [this] { ask_assistant(); });
    input_row->addWidget(_button(QStringLiteral("发送"), [this] { ask_assistant(); }));
    input_row->addWidget(_button(QStringLiteral("详细日志"), [this] { show_manual(); }));
    layout->addLayout(input_row);
    return panel;
}

QFrame* ClientWindow::_build_bottom_bar() {
    auto* bar = _panel();
    bar->setObjectName(QStringLiteral("bottomBar"));
    auto* layout = new QHBoxLayout(bar);
    auto* icon = new QLabel(QStringLiteral("↓"));
    icon->setObjectName(QStringLiteral("downloadIcon"));
    icon->setFixedSize(38, 38);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    board_.status_label = new QLabel(QStringLiteral("正在安装：等待任务开始"));
    board_.status_label->setObjectName(QStringLiteral("bottomStatus"));
    layout->addWidget(board_.status_label);
    board_.progress = new QProgressBar;
    board_.progress->setObjectName(QStringLiteral("progress"));
    board_.progress->setRange(0, 100);
    board_.progress->setValue(0);
    // The percentage belongs to installations; until one runs there is nothing to count.
    board_.progress->setTextVisible(false);
    layout->addWidget(board_.progress, 1);
    layout->addWidget(_button(QStringLiteral("查看详细日志"), [this] { show_manual(); }));
    return bar;
}

// --- widget factories ---

QFrame* ClientWindow::_panel() {
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setObjectName(QStringLiteral("panel"));
    return frame;
}

QLabel* ClientWindow::_step_chip(const QString& number, const QString& text, bool active) {
    auto* chip = new QLabel(number + QStringLiteral("  ") + text);
    chip->setObjectName(active ? QStringLiteral("stepActive") : QStringLiteral("stepChip"));
    chip->setAlignment(Qt::AlignCenter);
    chip->setMinimumHeight(46);
    return chip;
}

QFrame* ClientWindow::_right_card(const QString& title, QWidget* content) {
    auto* card = _panel();
    card->setObjectName(QStringLiteral("rightCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setSpacing(10);
    auto* title_label = new QLabel(title);
    title_label->setObjectName(QStringLiteral("rightTitle"));
    layout->addWidget(title_label);
    layout->addWidget(content);
    return card;
}

QLineEdit* ClientWindow::_input(const QString& value) {
    return new QLineEdit(value);
}

QPushButton* ClientWindow::_button(const QString& text, std::function<void()> callback, bool primary) {
    auto* button = new QPushButton(text);
    // Enter presses a focused button as Space does, also outside dialogs.
    button->setAutoDefault(true);
    if (primary) {
        button->setObjectName(QStringLiteral("primary"));
    }
    connect(button, &QPushButton::clicked, this, [callback = std::move(callback)] { callback(); });
    return button;
}

QPushButton* ClientWindow::_small_button(const QString& text, const QString& tooltip,
                                         std::function<void()> callback, bool primary) {
    auto* button = _button(text, std::move(callback), primary);
    if (!primary) {
        button->setObjectName(QStringLiteral("smallButton"));
    }
    button->setToolTip(tooltip);
    button->setMinimumWidth(78);
    return button;
}

QLabel* ClientWindow::_value_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("value"));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

void ClientWindow::_queue_icon(QLabel* label, std::string_view file_name, int side) {
    queued_icons_.push_back({label, file_name, side});
}

void ClientWindow::_load_icon(QLabel* label, std::string_view file_name, int side) const {
    // Drawn straight from the vector image at the label's size: sharper than scaling a bitmap, and it
    // spares start-up the probing of every image-format plugin.
    const QString path = QString::fromStdString((icon_dir_ / std::string(file_name)).string());
    if (!QFileInfo(path).isFile()) {
        return;
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || renderer.defaultSize().isEmpty()) {
        return;
    }
    const qreal ratio = devicePixelRatioF();
    const QSize size = renderer.defaultSize().scaled(side, side, Qt::KeepAspectRatio);
    QPixmap image(size * ratio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        renderer.render(&painter);
    }
    image.setDevicePixelRatio(ratio);
    label->setPixmap(image);
    label->setAlignment(Qt::AlignCenter);
}

// --- task runner ---

void ClientWindow::_run_task(const TaskContext& context, const std::function<void()>& worker,
                             const QString& success_status) {
    QString log_line;
    QString message;
    try {
        worker();
        context.ui(
            [success_status](ClientWindow& window) { window.board_.status_label->setText(success_status); });
        return;
    } catch (const desktop_client::DesktopClientError& error) {
        message = QString::fromUtf8(error.what());
        log_line = QStringLiteral("错误：") + message;
    } catch (const std::exception& error) {
        message = QString::fromUtf8(error.what());
        log_line = QStringLiteral("未预期错误：") + message;
    } catch (...) {
        message = QStringLiteral("unknown failure");
        log_line = QStringLiteral("未预期错误：") + message;
    }
    context.ui([log_line](ClientWindow& window) { window.log(log_line); });
    context.ui([](ClientWindow& window) { window.board_.status_label->setText(QStringLiteral("发生错误")); });
    context.ui([message](ClientWindow& window) { window.gate_.activation_error_label->setText(message); });
    // A refused token is of no further use: whatever asked, the way on is a new sign-in.
    if (message.startsWith(QLatin1String("HTTP 401:"))) {
        context.ui([message](ClientWindow& window) { window._return_to_gate(message); });
    }
}

void ClientWindow::_run(const QString& status, std::function<void()> worker, const QString& success_status) {
    board_.status_label->setText(status);
    if (installs_running_ == 0) {
        // A task without progress: an old percentage beside its status would read as its own.
        board_.progress->setTextVisible(false);
        board_.progress->setValue(0);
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
    board_.log_text->append(message);
    board_.log_text->append(QString());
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
