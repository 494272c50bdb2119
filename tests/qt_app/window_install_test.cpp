// The installation flow from the Codex card: a Mac on Apple Silicon (system-facts override), the
// trusted download host on loopback, the fake macOS tools and a fake Codex bundle.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"
#include "tools/download_host/download_host.h"

using falvorn::platform::Json;
using falvorn::qt_app::ClientWindow;
using falvorn::qt_app::WindowSettings;
using falvorn::test::Widgets;

namespace fs = std::filesystem;

namespace {

// The host name the download host serves as a vendor, taken from a build definition. Installer
// URLs on any other host are refused.
const std::string VENDOR = FALVORN_TRUSTED_VENDOR_HOST;
// Final status after a complete installation.
const QString DONE = QStringLiteral("安装、配置并打开完成");

}  // namespace

// Each test signs in against a demo gateway whose installer URL points at a loopback DownloadHost,
// then drives the Codex desktop card.
class WindowInstallTest : public QObject {
    Q_OBJECT

private:
    falvorn::test::WindowFixture fixture_;
    // Borrowed from the fixture's scopes, which own the host and destroy it in finish.
    falvorn::download_host::DownloadHost* host_ = nullptr;
    // Every value the progress bar changes to, in order. It is cleared in init and before a rerun.
    std::vector<int> percents_;

    ClientWindow& window() { return fixture_.window(); }
    // The folder that the served disk image names, where write_bundle places apps.
    fs::path volume() { return fixture_.home().path() / "volume"; }

    // A bundle the fake tools accept; its executable is a script whose first line also names its
    // architectures for the fake lipo, so opening it really starts a process.
    void write_bundle(const std::string& name, falvorn::test::FakeBundle bundle = {}) {
        // Always overwrites whatever archs the caller passed.
        bundle.archs = "#!/bin/true x86_64 arm64";
        falvorn::test::write_fake_bundle(volume() / name, bundle);
        // Makes the bundle's executable runnable so that opening the app can start it.
        fs::permissions(volume() / name / "Contents" / "MacOS" / bundle.executable, fs::perms::owner_all);
    }

    // The desktop card offers its installation only on macOS on Apple silicon.
    void open_signed_in_window(const std::string& installer_host = VENDOR) {
        // Kept in the fixture so the system facts outlive the window.
        fixture_.keep<falvorn::test::ScopedSystemInfo>(falvorn::test::ScopedSystemInfo::darwin_arm64());
        falvorn::test::DemoGatewayOptions options = falvorn::test::default_demo_gateway_options();
        // The installer URL's host is the vendor by default. Passing another host gives a URL the
        // installer refuses.
        options.installer_url = host_->url(installer_host, "/codex/Codex.dmg");
        fixture_.start_gateway(options);
        WindowSettings settings;
        // Hands the host's HTTP options to the window's installer so that it can reach the
        // loopback host.
        settings.installer_options.http = host_->http_options();
        fixture_.open_window(settings);
        // Connected before sign-in. valueChanged fires only on a change, so resetting a bar
        // already at 0 records nothing, and a successful run records 2 first.
        connect(Widgets::board(window()).progress, &QProgressBar::valueChanged, this,
                [this](int value) { percents_.push_back(value); });
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    QPushButton* codex_button() { return Widgets::board(window()).agent_install_buttons.at("codex_desktop"); }

private slots:
    // private_path=false leaves PATH as it is. Fake tools and the host are kept after the home, so
    // finish pops the host first, then the tools.
    void init() {
        fixture_.start(/*private_path=*/false);
        fixture_.keep<falvorn::test::ScopedFakeTools>(fixture_.home().path() / "tools.log");
        host_ = &fixture_.keep<falvorn::download_host::DownloadHost>(fixture_.home().path() / "host",
                                                                     std::vector<std::string>{VENDOR});
        // The image text names volume(), so the fake tools find the bundle written there.
        host_->route("/codex/Codex.dmg", {.text = falvorn::test::fake_image_text(volume())});
        percents_.clear();
    }

    void cleanup() { fixture_.finish(); }

    void a_codex_installation_installs_configures_and_opens() {
        write_bundle("Codex.app");
        open_signed_in_window();
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("可安装"));
        QVERIFY(codex_button()->isEnabled());

        QTest::mouseClick(codex_button(), Qt::LeftButton);
        // The click disables the button and sets status and progress at once, before any task
        // result arrives.
        QVERIFY(!codex_button()->isEnabled());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("正在安装 Codex 桌面版"));
        QCOMPARE(Widgets::board(window()).progress->value(), 0);
        FALVORN_WAIT_FOR_TASKS(window());

        QCOMPARE(Widgets::board(window()).status_label->text(), DONE);
        QCOMPARE(Widgets::board(window()).progress->value(), 100);
        // The whole percentage sequence of a successful run.
        QCOMPARE(percents_, (std::vector<int>{2, 70, 74, 80, 88, 94, 96, 99, 100}));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("已安装并配置"));
        QCOMPARE(codex_button()->text(), QStringLiteral("更新"));
        QVERIFY(codex_button()->isEnabled());

        const fs::path app = fixture_.home().path() / "Applications" / "Codex.app";
        const QStringList lines = falvorn::test::logged_after_start(window());
        // The last three log lines report the installed path, the config and env files, and the
        // opened executable.
        QCOMPARE(
            lines.mid(lines.size() - 3),
            QStringList(
                {QStringLiteral("安装完成：") + QString::fromStdString(app.string()),
                 QStringLiteral("配置完成：") +
                     QString::fromStdString((fixture_.home().path() / ".codex" / "config.toml").string()) +
                     QStringLiteral("（智能体设置：") +
                     QString::fromStdString((fixture_.home().path() / ".codex" / ".env").string()) +
                     QStringLiteral("）"),
                 QStringLiteral("应用已打开：[\"") +
                     QString::fromStdString((app / "Contents" / "MacOS" / "Codex").string()) +
                     QStringLiteral("\"]")}));
        QVERIFY(fs::exists(fixture_.home().path() / ".falvorn" / "codex.env"));

        // "更新" runs the whole flow again.
        percents_.clear();
        QTest::mouseClick(codex_button(), Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).status_label->text(), DONE);
        QCOMPARE(percents_.back(), 100);
        QCOMPARE(host_->requests("/codex/Codex.dmg").count, 2);
    }

    // An unnotarized bundle makes the spctl step fail.
    void an_installer_failure_keeps_the_last_percentage_and_frees_the_button() {
        falvorn::test::FakeBundle unnotarized;
        unnotarized.notarized = false;
        write_bundle("Codex.app", unnotarized);
        open_signed_in_window();
        // Counts lines first so that only the lines added by the failure are compared.
        const int lines_before = falvorn::test::logged_after_start(window()).size();

        QTest::mouseClick(codex_button(), Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());

        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        const QString message = Widgets::gate(window()).activation_error_label->text();
        QVERIFY2(message.startsWith(QStringLiteral("spctl 执行失败：")), qPrintable(message));
        // The tool's message may run over several lines; each becomes a paragraph of its own.
        QCOMPARE(falvorn::test::logged_after_start(window()).mid(lines_before).join(QLatin1Char('\n')),
                 QStringLiteral("错误：") + message);
        // The bar stays at 80, the last percentage reported before the failure, and the card
        // returns to its installable state.
        QCOMPARE(Widgets::board(window()).progress->value(), 80);
        QVERIFY(codex_button()->isEnabled());
        QCOMPARE(codex_button()->text(), QStringLiteral("安装"));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("可安装"));
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    void a_refusal_before_the_first_report_leaves_the_bar_at_zero() {
        write_bundle("Codex.app");
        // A download address outside the trusted hosts: the installer refuses before its first report.
        open_signed_in_window("elsewhere.invalid");
        QVERIFY(codex_button()->isEnabled());
        // Set to 37 beforehand so the check proves the refusal resets the bar to 0.
        Widgets::board(window()).progress->setValue(37);
        QTest::mouseClick(codex_button(), Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        QCOMPARE(Widgets::board(window()).progress->value(), 0);
        QVERIFY(falvorn::test::logged_after_start(window()).last().startsWith(QStringLiteral("错误：")));
        QVERIFY(codex_button()->isEnabled());
        // Zero requests: the refusal came before any download.
        QCOMPARE(host_->requests("/codex/Codex.dmg").count, 0);
    }

    void an_application_not_detected_afterwards_stops_before_configuring() {
        // A ChatGPT.app without the Codex resources is installed but does not count as Codex.
        write_bundle("ChatGPT.app");
        open_signed_in_window();
        QTest::mouseClick(codex_button(), Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::gate(window()).activation_error_label->text(),
                 QStringLiteral("安装结束后仍未检测到应用，已停止配置"));
        QCOMPARE(falvorn::test::logged_after_start(window()).last(),
                 QStringLiteral("错误：安装结束后仍未检测到应用，已停止配置"));
        // Stops at 94, after installing (88) and before configuring, so no config.toml is written.
        QCOMPARE(Widgets::board(window()).progress->value(), 94);
        QVERIFY(fs::exists(fixture_.home().path() / "Applications" / "ChatGPT.app"));
        QVERIFY(!fs::exists(fixture_.home().path() / ".codex" / "config.toml"));
        QVERIFY(codex_button()->isEnabled());
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("可安装"));
    }
};

QTEST_MAIN(WindowInstallTest)
#include "window_install_test.moc"
