// The window's network through real proxies (tinyproxy), in a network namespace of its own: the
// gateway listens on an address of that namespace that is not loopback, the download hosts' names
// lead to loopback through the namespace's own hosts file, and nothing can leave the machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "desktop_client/gateway.h"
#include "desktop_client/installer.h"
#include "platform/process.h"
#include "qt_app/client_window.h"
#include "tests/qt_app/window_fixture.h"
#include "tools/download_host/download_host.h"

namespace {

namespace fs = std::filesystem;
using falvorn::qt_app::ClientWindow;
using falvorn::test::Widgets;

// The namespace's own address for the gateway: not loopback, so a proxy applies to it.
constexpr char GATEWAY_ADDRESS[] = "10.77.0.2";

// Why the namespace could not be made; empty once the test runs inside it.
std::string no_namespace;

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// Enters new network and mount namespaces (and a user namespace when not root), with loopback up, the
// gateway's address on it, and `hosts` as /etc/hosts. Must run before any thread starts.
std::string enter_namespace(const std::string& hosts) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const int flags = CLONE_NEWNET | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0) {
        return std::string("cannot make a network namespace: ") + std::strerror(errno);
    }
    if (uid != 0 && (!write_file("/proc/self/setgroups", "deny") ||
                     !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                     !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        return "cannot map the user into the namespace";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    char hosts_file[] = "/tmp/falvorn-proxy-hosts-XXXXXX";
    const int fd = mkstemp(hosts_file);
    if (fd < 0 || !write_file(hosts_file, hosts) ||
        mount(hosts_file, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return "cannot put a hosts file in place";
    }
    close(fd);
    unlink(hosts_file);
    const std::string up =
        std::string("ip link set lo up && ip addr add ") + GATEWAY_ADDRESS + "/32 dev lo 2>/dev/null";
    if (std::system(up.c_str()) != 0) {
        return "cannot bring up loopback in the namespace (is iproute2 installed?)";
    }
    return {};
}

QPushButton* button_with_text(ClientWindow& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// One tinyproxy on a loopback port, logging every request it forwards.
class Tinyproxy {
public:
    Tinyproxy(const fs::path& dir, const std::string& name, const std::string& extra = {})
        : port_(free_port()), log_(dir / (name + ".log")) {
        const fs::path config = dir / (name + ".conf");
        write_file(config, "Port " + std::to_string(port_) +
                               "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                               "DisableViaHeader Yes\nLogLevel Info\nLogFile \"" +
                               log_.string() + "\"\n" + extra);
        pid_ = falvorn::platform::spawn_detached(
            {.argv = {"tinyproxy", "-d", "-c", config.string()}, .env = {}, .cwd = {}});
        for (int tries = 0; tries < 200 && !accepts(port_); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Tinyproxy() { stop(); }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    void stop() {
        if (pid_ > 0) {
            kill(static_cast<pid_t>(pid_), SIGTERM);
            waitpid(static_cast<pid_t>(pid_), nullptr, 0);
            pid_ = -1;
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    /// How many requests it forwarded whose request line holds `what`.
    int forwarded(const std::string& what) const {
        std::ifstream in(log_);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            if (line.find("Request (file descriptor") != std::string::npos &&
                line.find(what) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

private:
    int port_;
    fs::path log_;
    long pid_ = -1;
};

}  // namespace

class WindowProxyTest : public QObject {
    Q_OBJECT

    falvorn::test::WindowFixture fixture;
    std::unique_ptr<falvorn::test::TempHome> dir;
    std::unique_ptr<Tinyproxy> first;
    std::unique_ptr<Tinyproxy> second;
    std::mutex system_mutex;
    std::string system_answer;  // what the platform says the proxy is, changed while the window runs
    std::string gateway_url;

    void system_says(const std::string& proxy) {
        std::lock_guard lock(system_mutex);
        system_answer = proxy;
    }
    ClientWindow& window() { return fixture.window(); }
    QString log_text() { return falvorn::test::log_text(window()); }
    void refresh_usage() {
        window().refresh_usage();
        FALVORN_WAIT_FOR_TASKS(window());
    }

private slots:
    void initTestCase() {
        if (!no_namespace.empty()) {
            QSKIP(no_namespace.c_str());
        }
        dir = std::make_unique<falvorn::test::TempHome>();
        first = std::make_unique<Tinyproxy>(dir->path(), "first");
        second = std::make_unique<Tinyproxy>(dir->path(), "second");
        QVERIFY2(accepts(first->port()) && accepts(second->port()), "tinyproxy did not start");
        fixture.start(false);
        falvorn::test::DemoGatewayOptions options = falvorn::test::default_demo_gateway_options();
        options.host = GATEWAY_ADDRESS;
        gateway_url = fixture.start_gateway(options).url();
        system_says(first->url());
        falvorn::qt_app::WindowSettings settings;
        settings.system_proxy = [this](const std::string&) {
            std::lock_guard lock(system_mutex);
            return system_answer;
        };
        fixture.open_window(std::move(settings));
    }

    void sign_in_usage_and_a_question_go_through_the_system_proxy() {
        fixture.sign_in();
        QVERIFY2(window().activation() != nullptr, qPrintable(log_text()));
        Widgets::board(window()).ask_input->setText(QStringLiteral("怎么安装 Codex？"));
        QTest::mouseClick(button_with_text(window(), QStringLiteral("发送")), Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(first->forwarded("POST " + gateway_url + "/agent/api/activate "), 1);
        QCOMPARE(first->forwarded("GET " + gateway_url + "/agent/api/tools?"), 1);
        // The answer to the question refreshes the usage once more.
        QCOMPARE(first->forwarded("GET " + gateway_url + "/v1/usage?days=1 "), 2);
        QCOMPARE(first->forwarded("POST " + gateway_url + "/v1/chat/completions "), 1);
        QCOMPARE(second->forwarded("HTTP/1.1"), 0);
    }

    void the_codex_download_goes_through_the_proxy() {
        const std::string vendor = FALVORN_TRUSTED_VENDOR_HOST;
        falvorn::download_host::DownloadHost host(dir->path() / "downloads", {vendor});
        host.route("/codex.dmg",
                   {.kind = falvorn::download_host::DownloadRoute::Kind::body, .text = "image bytes"});
        falvorn::desktop_client::InstallerOptions options;
        options.http.ca_bundle =
            host.http_options().ca_bundle;  // the name leads to loopback through /etc/hosts
        options.http.proxy.system = [this](const std::string&) {
            std::lock_guard lock(system_mutex);
            return system_answer;
        };
        const auto image = falvorn::desktop_client::download_installer_image(
            host.url(vendor, "/codex.dmg"), dir->path() / "cache", {}, options);
        QVERIFY(fs::file_size(image.path) == 11);
        QCOMPARE(first->forwarded("CONNECT " + vendor + ":" + std::to_string(host.https_port()) + " "), 1);
    }

    void no_proxy_and_loopback_go_direct() {
        const int before = first->forwarded("/v1/usage");
        {
            falvorn::test::ScopedEnv exempt("no_proxy", std::string("example.org, ") + GATEWAY_ADDRESS);
            refresh_usage();
        }
        QCOMPARE(first->forwarded("/v1/usage"), before);
        QVERIFY(log_text().trimmed().endsWith(QStringLiteral("余量已刷新")));

        falvorn::test::DemoGatewayProcess local(falvorn::test::default_demo_gateway_options());
        falvorn::platform::HttpOptions http;
        http.proxy.system = [this](const std::string&) { return first->url(); };
        falvorn::desktop_client::GatewayClient(local.url(), http).activate("FALVORN-DEMO-2026", "device");
        QCOMPARE(local.requests().size(), std::size_t{1});
        QCOMPARE(first->forwarded("127.0.0.1"), 0);
    }

    void a_changed_system_proxy_serves_the_next_request() {
        const int before = first->forwarded("/v1/usage");
        system_says(second->url());
        refresh_usage();
        QCOMPARE(second->forwarded("GET " + gateway_url + "/v1/usage?days=1 "), 1);
        QCOMPARE(first->forwarded("/v1/usage"), before);
    }

    void open_hands_the_agent_the_proxy_the_client_used() {
        // A stand-in terminal and agent first on the search path; the agent writes its environment.
        const fs::path bin = dir->path() / "bin";
        fs::create_directories(bin);
        fs::copy_file(fs::path(FALVORN_FAKES_DIR) / "claude", bin / "claude");
        fs::create_symlink(fs::path(FALVORN_FAKES_DIR) / "terminal", bin / "x-terminal-emulator");
        const falvorn::test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
        const falvorn::test::ScopedEnv no_choice("TERMINAL", std::nullopt);
        const falvorn::test::ScopedEnv shell("SHELL", "/bin/true");
        // Claude Code opens in the project folder it was given, after its first-run guide.
        const fs::path project = dir->path() / "project";
        fs::create_directories(project);
        window().ask_project_folder("claude_code", false);
        auto* folder_dialog = window().findChild<QDialog*>(QStringLiteral("projectFolderDialog"));
        QVERIFY(folder_dialog != nullptr);
        folder_dialog->findChild<QLineEdit*>(QStringLiteral("projectFolderEdit"))
            ->setText(QString::fromStdString(project.string()));
        QTest::mouseClick(folder_dialog->findChild<QPushButton*>(QStringLiteral("projectFolderAccept")),
                          Qt::LeftButton);
        const auto environment_of_opened_agent = [&](const std::string& name) {
            const fs::path log = dir->path() / name;
            const falvorn::test::ScopedEnv record("FAKE_AGENT_LOG", log.string());
            window().open_agent("claude_code");
            if (auto* guide = window().findChild<QMessageBox*>(QStringLiteral("firstRunGuide"));
                guide != nullptr && guide->isVisible()) {
                QTest::mouseClick(guide->findChild<QPushButton*>(QStringLiteral("firstRunGuideOpen")),
                                  Qt::LeftButton);
            }
            [[maybe_unused]] const bool ran =
                QTest::qWaitFor([&] { return fs::exists(log); }, falvorn::test::TASK_TIMEOUT_MS);
            // The open task reads the environment when it starts the agent: it must have ended before
            // the environment changes again.
            [[maybe_unused]] const bool ended =
                QTest::qWaitFor([&] { return window().settled(); }, falvorn::test::TASK_TIMEOUT_MS);
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return QString::fromStdString(text.str());  // empty when the agent never ran
        };
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        const QString handed = environment_of_opened_agent("agent-handed.log");
        QVERIFY2(handed.contains(QStringLiteral("\nHTTPS_PROXY=") + QString::fromStdString(second->url()) +
                                 QStringLiteral("\n")),
                 qPrintable(handed));
        QVERIFY(handed.contains(QStringLiteral("\nNO_PROXY=localhost,127.0.0.1,127.0.0.0/8,::1\n")));

        // The user's own proxy stays the agent's.
        const falvorn::test::ScopedEnv own("HTTPS_PROXY", "http://own.proxy.test:1");
        const QString own_env = environment_of_opened_agent("agent-own.log");
        QVERIFY2(own_env.contains(QStringLiteral("\nHTTPS_PROXY=http://own.proxy.test:1\n")),
                 qPrintable(own_env));
        QVERIFY(!own_env.contains(QStringLiteral("NO_PROXY=")));
    }

    void a_stopped_proxy_is_named_in_the_message() {
        second->stop();
        refresh_usage();
        const QString expected =
            QStringLiteral("错误：cannot connect to gateway: proxy ") + QString::fromStdString(second->url());
        QVERIFY2(log_text().contains(expected), qPrintable(log_text()));
    }

    void a_manual_proxy_with_a_password_chosen_with_the_keyboard() {
        Tinyproxy guarded(dir->path(), "guarded", "BasicAuth ann s3cret-pw\n");
        const QString address = QStringLiteral("http://ann@127.0.0.1:") + QString::number(guarded.port());
        auto* mode = window().findChild<QComboBox*>(QStringLiteral("proxyMode"));
        auto* field = window().findChild<QLineEdit*>(QStringLiteral("proxyAddress"));
        QVERIFY(mode != nullptr && field != nullptr);
        mode->setFocus();
        QTest::keyClick(mode, Qt::Key_End);  // 手动, the last choice
        QCOMPARE(mode->currentText(), QStringLiteral("手动"));
        QVERIFY(field->isEnabled());

        field->setFocus();
        // Without credentials first: the proxy asks for them.
        QTest::keyClicks(field, QStringLiteral("127.0.0.1:") + QString::number(guarded.port()));
        QTest::keyClick(field, Qt::Key_Return);
        refresh_usage();
        QVERIFY2(
            log_text().contains(QStringLiteral("proxy http://127.0.0.1:") + QString::number(guarded.port()) +
                                QStringLiteral(": authentication required (HTTP 407)")),
            qPrintable(log_text().right(300)));

        field->clear();
        QTest::keyClicks(field,
                         QStringLiteral("http://ann:s3cret-pw@127.0.0.1:") + QString::number(guarded.port()));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), address);  // the password left the field
        refresh_usage();
        QCOMPARE(guarded.forwarded("GET " + gateway_url + "/v1/usage?days=1 "), 2);
        QVERIFY(log_text().trimmed().endsWith(QStringLiteral("余量已刷新")));
        QVERIFY(!log_text().contains(QStringLiteral("s3cret-pw")));
    }

    void cleanupTestCase() {
        if (fixture.has_window()) {
            fixture.finish();
        }
    }
};

int main(int argc, char** argv) {
    no_namespace = enter_namespace("127.0.0.1 localhost\n127.0.0.1 " FALVORN_TRUSTED_VENDOR_HOST
                                   " " FALVORN_TRUSTED_OPERATOR_HOST "\n::1 localhost\n");
    QApplication app(argc, argv);
    WindowProxyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_proxy_test.moc"
