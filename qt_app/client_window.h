#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QSize>
#include <QString>

#include "client/agent_table.h"
#include "desktop_client/agent_restore.h"
#include "desktop_client/agents.h"
#include "desktop_client/gateway.h"
#include "desktop_client/installer.h"
#include "desktop_client/sign_in.h"
#include "platform/http.h"

class QLineEdit;
class QStackedWidget;
class QTextEdit;
class QTimer;
class QWidget;

namespace falvorn::qt_app {

class DashboardPage;
class GatePage;
class PreflightDialog;
class SignInMemory;

using client::AgentEntry;
using desktop_client::ActivationState;
using desktop_client::AgentStatus;

/// The resource root: `<prefix>/share/falvorn` when the program runs from an installed tree (found
/// beside the executable), otherwise the source tree the program was built from.
std::filesystem::path ROOT();

/// `desktop_client/assets/agent-icons` under a resource root.
std::filesystem::path ICON_DIR(const std::filesystem::path& root);

/// The gateway address the build was configured with.
QString default_server_url();

/// The manual shown by show_manual (an HTML fragment), from the window's resources.
QString SUPER_MANUAL_HTML();

/// The window's style sheet, from the window's resources.
QString style_sheet();

/// Thread-safe, unbounded first-in-first-out queue of callbacks for the UI thread.
class EventQueue {
public:
    using Callback = std::function<void()>;

    void put(Callback callback);
    /// The head of the queue, or an empty function when the queue is empty; never waits.
    Callback take();
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<Callback> callbacks_;
};

/// A value that one thread replaces whole while others read it: a reader gets the old or the new
/// value, never a mixture. Empty pointer = no value.
template <typename T>
class SharedValue {
public:
    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(T value) {
        auto next = std::make_shared<const T>(std::move(value));
        std::lock_guard lock(mutex_);
        value_ = std::move(next);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

using desktop_client::ToolCatalog;

/// What a construction may change from the build's defaults. The defaults are the product's
/// settings; tests pass a private resource root or loopback HTTP options.
struct WindowSettings {
    std::optional<QString> server_url;                   ///< default: default_server_url()
    std::optional<std::filesystem::path> resource_root;  ///< default: ROOT()
    platform::HttpOptions http_options;                  ///< for the gateway requests
    desktop_client::InstallerOptions installer_options;  ///< for the installer's downloads and tools
    /// The platform's proxy for an address ("" for none); none: Qt's system lookup. The window puts it,
    /// with the user's network choice, into both HTTP options.
    std::function<std::string(const std::string& url)> system_proxy;
    /// Remember the address, the identifier and (when asked) the code between starts. The program
    /// turns it on; a test turns it on only with a private configuration folder and secret store.
    bool remember_sign_in = false;
};

class ClientWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit ClientWindow(WindowSettings settings = {}, QWidget* parent = nullptr);
    ~ClientWindow() override;
    ClientWindow(const ClientWindow&) = delete;
    ClientWindow& operator=(const ClientWindow&) = delete;

    /// Tasks started by any window that have not ended yet (they outlive a closed window).
    static int running_task_count() noexcept;
    /// No task of any window runs and nothing waits in this window's queue: what the tasks posted has
    /// been shown.
    bool settled() const;

    // Actions, UI thread.
    void activate();
    void refresh_usage();
    void check_agent(const std::string& tool_id);
    void configure_agent(const std::string& tool_id);
    /// "打开". An agent that works in a project folder first asks for it, the first time (and again when
    /// the folder is gone); before the first run in a folder whose first questions need explaining, the
    /// guide says how to answer them (once per folder).
    void open_agent(const std::string& tool_id);
    /// "测试": asks the gateway the way the agent does, from the agent's own files; the card shows
    /// the answer. Each press is its own task, so cards tested together run at once.
    void test_agent(const std::string& tool_id);
    /// "全部测试": every card at once.
    void test_all_agents();
    /// "还原": finds the agent's files the client wrote into, asks in a window-modal dialog (取消 by
    /// default), then gives them back and shows the card unconfigured.
    void restore_agent(const std::string& tool_id);
    void install_agent(const std::string& tool_id);
    /// "项目文件夹": a menu of the agents that open in a project folder, each with its folder.
    void choose_project_folder();
    /// Asks in a window-modal dialog for the folder `tool_id` opens in; remembered per agent. With
    /// `then_open`, the agent is opened once a folder is accepted.
    void ask_project_folder(const std::string& tool_id, bool then_open);
    /// The folder `tool_id` opens in, when one was chosen and the agent can still use it.
    std::optional<std::filesystem::path> project_folder(const std::string& tool_id) const;
    void ask_assistant();
    void run_preflight();
    /// Back to the gate to sign in anew; a remembered code is forgotten. "重新激活" on the dashboard.
    void sign_in_again();
    /// "重新激活" asks first: it signs out at once and forgets the remembered code. The dialog is window
    /// modal and its default button is 取消, so a stray Enter or Space keeps the user signed in.
    void confirm_sign_in_again();
    /// The dashboard page. It joins the page stack after the window's first paint, so that start-up lays
    /// out and styles the gate alone; asking for it here puts it there at once.
    QWidget* dashboard();
    /// Opens the report window beside the dashboard (made on first use); each run refreshes it.
    void show_preflight_report();
    void show_manual();
    void log(const QString& message);
    /// Sizes and places the window inside the available area of its screen (the program calls it
    /// before the first show; below the usual minimum size the pages scroll).
    void fit_to_screen();
    /// Shows the window in front of the others, restored if it was minimised (a second start asks).
    void bring_forward();

    /// A gateway client for the trimmed address field; UI thread.
    desktop_client::GatewayClient client() const;

    /// The smallest window at which every text of both pages fits.
    static constexpr QSize MINIMUM_SIZE{1180, 720};

    /// What a task body holds: the shared fields and the queue, never the window. The window is reached
    /// only inside a callback queued through ui(), which the window runs on its own thread; a worker that
    /// touches a widget directly does not compile.
    class TaskContext {
    public:
        using Post = std::function<void(std::function<void(ClientWindow&)>)>;

        TaskContext(std::shared_ptr<EventQueue> events,
                    std::shared_ptr<SharedValue<ActivationState>> activation,
                    std::shared_ptr<SharedValue<desktop_client::UsageSummary>> usage_payload,
                    std::shared_ptr<SharedValue<ToolCatalog>> tool_catalog,
                    platform::HttpOptions http_options, std::shared_ptr<platform::HttpSession> http_session,
                    desktop_client::InstallerOptions installer_options, Post post)
            : events(std::move(events)),
              activation(std::move(activation)),
              usage_payload(std::move(usage_payload)),
              tool_catalog(std::move(tool_catalog)),
              http_options(std::move(http_options)),
              http_session(std::move(http_session)),
              installer_options(std::move(installer_options)),
              post_(std::move(post)) {}

        std::shared_ptr<EventQueue> events;
        std::shared_ptr<SharedValue<ActivationState>> activation;
        std::shared_ptr<SharedValue<desktop_client::UsageSummary>> usage_payload;
        std::shared_ptr<SharedValue<ToolCatalog>> tool_catalog;
        platform::HttpOptions http_options;
        std::shared_ptr<platform::HttpSession> http_session;  ///< the gateway connections of this window
        desktop_client::InstallerOptions installer_options;

        /// Queues `callback` to run on the UI thread with the window.
        void ui(std::function<void(ClientWindow&)> callback) const { post_(std::move(callback)); }

    private:
        // Holds the window inside a closure: nothing outside ui() can take it out.
        Post post_;
    };

    /// Runs `worker` on a task thread with this window's task context, as the window's own actions do:
    /// the status line shows `status`, then `success_status` or the failure reports.
    void run_task(const QString& status, std::function<void(const TaskContext&)> worker,
                  const QString& success_status = QStringLiteral("任务完成"));

    /// The signed-in state; empty before sign-in.
    std::shared_ptr<const ActivationState> activation() const { return activation_->load(); }
    /// The last usage response; empty before the first.
    std::shared_ptr<const desktop_client::UsageSummary> usage_payload() const {
        return usage_payload_->load();
    }
    /// The catalog of the last sign-in (empty before it).
    std::shared_ptr<const ToolCatalog> tool_catalog() const { return tool_catalog_->load(); }

    /// The pages. The dashboard is built when first needed (at the latest right after the window's
    /// first paint) and joins the stack only with dashboard().
    GatePage* gate_page() const { return gate_; }
    DashboardPage* dashboard_page();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Task runner.
    /// Runs `job` (which must not throw) on a thread of its own, counted as a running task.
    static void _run_quietly(std::function<void()> job);
    void _run(const QString& status, std::function<void()> worker,
              const QString& success_status = QStringLiteral("任务完成"));
    void _ui(std::function<void()> callback);
    void _drain_events();
    /// Runs one task body and posts its outcome: the success status, or the three failure reports.
    static void _run_task(const TaskContext& context, const std::function<void()>& worker,
                          const QString& success_status);

    // Renderings, UI thread (queued by tasks).
    void _render_activation(const ActivationState& state);
    void _render_usage(const desktop_client::UsageSummary& usage);
    void _render_agent_status(const std::string& tool_id, const QString& text);
    void _render_tool_catalog(const ToolCatalog& catalog, const std::map<std::string, AgentStatus>& statuses);
    void _render_preflight(const std::string& text);
    void _render_project_folder();
    void _start_open(const std::string& tool_id, const std::optional<std::filesystem::path>& folder);
    bool _first_run_guided(const std::string& tool_id, const std::filesystem::path& folder) const;
    void _show_first_run_guide(const std::string& tool_id, const std::filesystem::path& folder);
    /// Whether each card's agent is configured, as "还原" offers it.
    void _render_restore_offers(const std::map<std::string, bool>& configured);
    void _confirm_restore(const std::string& tool_id, const desktop_client::RestorePlan& plan);
    void _show_status(const QString& text);

    // Task bodies, task threads.
    static void _activate_worker(const TaskContext& context, const std::string& server_url,
                                 const std::string& code, const std::string& fingerprint);
    static void _usage_worker(const TaskContext& context, const std::string& server_url);
    static void _agent_status_worker(const TaskContext& context, const std::string& tool_id);
    static void _agent_config_worker(const TaskContext& context, const std::string& tool_id,
                                     const client::ActivationRecord& payload);
    static void _open_agent_worker(const TaskContext& context, const std::string& tool_id,
                                   const std::optional<std::filesystem::path>& project_folder,
                                   const std::string& server_url);
    /// Probes against the addresses `payload` (the signed-in activation) gives each agent.
    static void _test_agents_worker(const TaskContext& context, const std::vector<std::string>& tool_ids,
                                    const client::ActivationRecord& payload);
    static void _restore_plan_worker(const TaskContext& context, const std::string& tool_id);
    static void _restore_agent_worker(const TaskContext& context, const std::string& tool_id);
    // The window lives long and never waits for the agents it opens; their exit is collected in the
    // background so that they do not linger as zombies.
    static void _reap_started_agent(const desktop_client::OpenResult& opened);
    static void _install_agent_worker(const TaskContext& context, const std::string& tool_id,
                                      const desktop_client::InstallSource& entry,
                                      const client::ActivationRecord& payload);
    static void _assistant_worker(const TaskContext& context, const desktop_client::GatewayClient& client,
                                  const std::string& topic, const std::string& question);
    static void _preflight_worker(const TaskContext& context, const std::string& codex_command,
                                  const std::string& server_url);

    TaskContext _task_context();

    void _build_ui();
    /// The pages' requests, wired to the window's actions.
    void _connect_gate();
    void _connect_dashboard();

    // The remembered sign-in, signing in again and the window's fit on its screen (sign_in_flow.cpp).
    /// Fills the gate from what was remembered and, with a remembered code, signs in.
    void _start_remembered_sign_in();
    /// The gate's network choice becomes the one of the next request, and is remembered.
    void _apply_proxy();
    /// After an accepted sign-in: remembers the address and identifier, keeps or forgets the code.
    void _remember_sign_in();
    /// The gateway refused the code itself: a remembered code is useless from now on.
    void _forget_refused_code();
    /// A request was refused for its token: the gate, with the message and the caret in the code field.
    void _return_to_gate(const QString& message);

    // Fields shared with tasks; each is replaced whole.
    std::shared_ptr<SharedValue<ActivationState>> activation_;
    std::shared_ptr<SharedValue<desktop_client::UsageSummary>> usage_payload_;
    std::shared_ptr<SharedValue<ToolCatalog>> tool_catalog_;
    std::shared_ptr<EventQueue> events_;
    // Gateway requests of every task go through it, so each finds the connection the last one left open.
    std::shared_ptr<platform::HttpSession> http_session_;
    // The user's network choice, read by every request of every task.
    std::shared_ptr<SharedValue<platform::ProxySetting>> proxy_setting_;
    QTimer* timer_ = nullptr;

    QStackedWidget* stack_ = nullptr;
    GatePage* gate_ = nullptr;
    // Built on first use (dashboard_page()) and parentless until it joins the stack (see dashboard()).
    DashboardPage* dashboard_ = nullptr;
    std::optional<QString> pending_status_;  ///< the status shown before the dashboard was built
    bool dashboard_queued_ = false;
    bool code_read_pending_ = false;  ///< a remembered code is being read from the secret store
    /// The preflight's command field: read by the preflight, never shown.
    QLineEdit* codex_input_ = nullptr;
    /// The preflight report; placed in its dialog once "预检" was pressed.
    QTextEdit* preflight_text_ = nullptr;
    PreflightDialog* preflight_dialog_ = nullptr;

    WindowSettings settings_;
    std::filesystem::path icon_dir_;
    bool server_url_given_ = false;   ///< the address came from the command line or the test
    SignInMemory* memory_ = nullptr;  ///< only with WindowSettings::remember_sign_in
    /// What the running sign-in typed, kept on the UI thread for _remember_sign_in.
    struct PendingSignIn {
        QString server_url;
        QString code;
        QString device_id;
    };
    PendingSignIn pending_sign_in_;
    // Installations running: while one runs, the progress bar is theirs; other tasks leave it alone.
    int installs_running_ = 0;
};

}  // namespace falvorn::qt_app
