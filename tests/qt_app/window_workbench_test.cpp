// The agent cards' check, configure and open actions, the install action's refusals, and the
// install assistant, on this machine with fake command-line agents on the search path.
#include <filesystem>
#include <memory>
#include <string>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>

#include "desktop_client/agents.h"
#include "desktop_client/assistant.h"
#include "platform/json_text.h"
#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

using falvorn::platform::Json;
using falvorn::qt_app::ClientWindow;
using falvorn::test::DemoGatewayProcess;
using falvorn::test::Widgets;

namespace fs = std::filesystem;

namespace {

// Drives the client window's agent workbench through QTest against a demo gateway process and a
// temporary home directory. init resets the remembered "agents" settings, puts only claude on the
// search path and fixes the system facts; most slots then call open_window (optionally with a
// scenario that overrides gateway answers), sign in if the case needs it, click card buttons or
// call window methods, wait for background tasks, and compare the status label, the card labels
// and the log lines written since start. Dialogs, the guide box, the menu and the restore
// confirmation are found by object name and awaited until visible before being answered. Requests
// recorded by the gateway are read back to check chat bodies and how many calls were made.
QPushButton* button_with_text(ClientWindow& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// The chat requests the gateway received, as parsed bodies.
std::vector<Json> chat_bodies(const DemoGatewayProcess& gateway) {
    // Keeps only exact "/v1/chat/completions" paths, in the order the gateway recorded them, so
    // usage refreshes and tool catalog requests never count as chats.
    std::vector<Json> bodies;
    for (const auto& request : gateway.requests()) {
        if (request.path == "/v1/chat/completions") {
            bodies.push_back(falvorn::platform::parse_json(request.body));
        }
    }
    return bodies;
}

}  // namespace

// QTest runs each private slot as a test function, with init before and cleanup after every one;
// the moc include at the end is what makes the Q_OBJECT class in this source file link.
class WindowWorkbenchTest : public QObject {
    Q_OBJECT

private:
    // Owns the gateway, the temporary home and the window for one test; started in init and
    // finished in cleanup.
    falvorn::test::WindowFixture fixture_;

    ClientWindow& window() { return fixture_.window(); }

    // The argument always replaces the default options' scenario_json, so the default empty string
    // also clears any scenario those options carried. Callers pass JSON objects keyed by method
    // and path, such as "GET /agent/api/tools", whose bodies the gateway returns instead of its
    // own. The gateway is started before the window opens.
    void open_window(const std::string& scenario = {}) {
        falvorn::test::DemoGatewayOptions options = falvorn::test::default_demo_gateway_options();
        options.scenario_json = scenario;
        fixture_.start_gateway(options);
        fixture_.open_window();
        // The cards as a shown window has them, also where a test uses them before signing in.
        window().dashboard();
        // Waits for the tasks that opening started, so the first status comparison in a test never
        // races a late detection result.
        FALVORN_WAIT_FOR_TASKS(window());
    }

    // Stack index 1 is the dashboard page; index 0 is the activation gate, as
    // install_without_sign_in_returns_to_the_gate shows.
    void sign_in() {
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    // A missing button makes QVERIFY record the failure and return from this helper only, so the
    // calling test goes on and usually fails at its next comparison.
    void click(const std::string& tool_id, const QString& text) {
        QPushButton* button = falvorn::test::card_button(window(), tool_id, text);
        QVERIFY(button != nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // The newest log line since start; tests read it right after a refusal that logs synchronously
    // or after waiting for tasks.
    QString last_line() { return falvorn::test::logged_after_start(window()).last(); }

    /// A stand-in terminal emulator on the search path: on Linux a command-line agent opens in one.
    void put_terminal_on_path() {
        // The link lands in home/bin, the folder the fixture puts on the search path, and its full
        // path is the first element of the command the open test expects.
        const fs::path terminal = fixture_.home().path() / "bin" / "x-terminal-emulator";
        fs::create_symlink(fs::path(FALVORN_FAKES_DIR) / "terminal", terminal);
    }

    /// The window-modal widget named `name` once it is shown.
    template <typename Widget>
    Widget* shown(const char* name) {
        // Stays null when the wait times out, which the caller's own QVERIFY then reports.
        Widget* widget = nullptr;
        // QTRY_VERIFY returns void on failure, which cannot compile in a function returning a
        // pointer, so the wait runs inside a void lambda.
        [&] {
            QTRY_VERIFY((widget = window().findChild<Widget*>(QString::fromUtf8(name))) != nullptr &&
                        widget->isVisible());
        }();
        return widget;
    }

    /// Whether the widget named `name` is there and shown (a closed one may wait for its deletion).
    template <typename Widget>
    bool is_shown(const char* name) {
        // A closed dialog may still be a child until its deferred deletion, so only visibility
        // tells whether it is really up.
        const Widget* widget = window().findChild<Widget*>(QString::fromUtf8(name));
        return widget != nullptr && widget->isVisible();
    }

    /// Types `folder` into the project folder dialog and presses 确定.
    void answer_folder_dialog(const QString& folder) {
        // Waits for the dialog first, so the text is never typed into a dialog that has not been
        // created yet.
        auto* dialog = shown<QDialog>("projectFolderDialog");
        QVERIFY(dialog != nullptr);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("projectFolderEdit"));
        edit->setText(folder);
        // After a refused folder the dialog stays open with its error label shown, so the helper
        // can be called again on the same dialog.
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("projectFolderAccept")),
                          Qt::LeftButton);
    }

    QStringList opened_lines() {
        // Counts opens: every successful 打开 logs one such line for claude_code.
        return falvorn::test::logged_after_start(window()).filter(QStringLiteral("claude_code 已打开："));
    }

private slots:
    // Runs before every slot, so no test sees another test's folder or guide choices.
    void init() {
        fixture_.start();
        // Remembered folders and guides belong to the test that chose them.
        QSettings().remove(QStringLiteral("agents"));
        // Only the fake claude is installed.
        fixture_.put_on_path({"claude"});
        // Held by the fixture until finish; these values reappear in the assistant's prompt as
        // "Linux 6.1.0-test / x86_64".
        fixture_.keep<falvorn::test::ScopedSystemInfo>(
            falvorn::platform::SystemFacts{"Linux", "6.1.0-test", "#1 SMP", "x86_64", "test-host", "3.12.0"});
    }

    void cleanup() { fixture_.finish(); }

    void a_check_logs_what_detection_found() {
        open_window();
        // put_on_path placed claude in home/bin, so that is the path detection must report.
        const fs::path claude = fixture_.home().path() / "bin" / "claude";
        click("claude_code", QStringLiteral("检查"));
        // Read before waiting: the check runs as a background task and the label shows the busy
        // text while it is pending.
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("检查智能体中"));
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(last_line(), QStringLiteral("Claude Code：已安装 (") +
                                  QString::fromStdString(claude.string()) + QStringLiteral(")"));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(),
                 QStringLiteral("已安装"));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("智能体检查完成"));

        click("hermes", QStringLiteral("检查"));
        FALVORN_WAIT_FOR_TASKS(window());
        // The expected wording comes from agent_status itself, so the comparison holds whatever
        // detection says about a missing hermes.
        const Json status = falvorn::desktop_client::agent_status("hermes").to_dict();
        QCOMPARE(last_line(), QStringLiteral("Hermes：") +
                                  QString::fromStdString(status.at("message").get<std::string>()));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("hermes")->text(), QStringLiteral("未安装"));
        // A check never touches the install button.
        QVERIFY(!Widgets::board(window()).agent_install_buttons.at("hermes")->isEnabled());
        QCOMPARE(Widgets::board(window()).agent_install_buttons.at("hermes")->text(), QStringLiteral("安装"));
    }

    void configure_needs_a_sign_in_then_writes_and_a_check_replaces_the_status() {
        open_window();
        // Before sign-in the call refuses at once, logs the prompt to activate and starts no task.
        window().configure_agent("claude_code");
        QCOMPARE(last_line(), QStringLiteral("请先激活"));
        QCOMPARE(ClientWindow::running_task_count(), 0);

        sign_in();
        click("claude_code", QStringLiteral("配置"));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("配置智能体中"));
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("智能体配置完成"));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(),
                 QStringLiteral("已配置"));
        const QString line = last_line();
        QVERIFY2(line.startsWith(QStringLiteral("claude_code 配置完成：{")), qPrintable(line));
        // The line carries the JSON result after the fixed prefix; mid drops exactly that prefix's
        // length in UTF-16 units.
        const Json result = falvorn::platform::parse_json(
            line.mid(QStringLiteral("claude_code 配置完成：").size()).toStdString());
        QVERIFY(fs::exists(result.at("profile_path").get<std::string>()));
        // The window also merges into the agent's own settings and names that file.
        QCOMPARE(result.at("agent_settings_path").get<std::string>(),
                 (fixture_.home().path() / ".claude" / "settings.json").string());
        QVERIFY(fs::exists(fixture_.home().path() / ".claude" / "settings.json"));

        // A later check replaces "已配置" on the card with the detection result "已安装".
        click("claude_code", QStringLiteral("检查"));
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(),
                 QStringLiteral("已安装"));
    }

    void a_refused_configuration_leaves_the_card_as_it_was() {
        open_window();
        sign_in();
        // Captured before the click so the failure can be shown to leave the card label untouched.
        const QString before = Widgets::board(window()).agent_status_labels.at("openclaw")->text();
        click("openclaw", QStringLiteral("配置"));
        FALVORN_WAIT_FOR_TASKS(window());
        // The error shows in three places: status label, an "错误：" log line and the gate's
        // activation error label.
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        QVERIFY(last_line().startsWith(QStringLiteral("错误：")));
        QVERIFY(!Widgets::gate(window()).activation_error_label->text().isEmpty());
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("openclaw")->text(), before);
    }

    void the_first_open_asks_for_the_folder_and_refuses_home_and_its_parents() {
        put_terminal_on_path();
        // With TERMINAL unset the open command expected below begins with the x-terminal-emulator
        // link in home/bin; SHELL is pinned to /bin/true.
        const falvorn::test::ScopedEnv no_choice("TERMINAL", std::nullopt);
        const falvorn::test::ScopedEnv shell("SHELL", "/bin/true");
        // canonical resolves any links in the home path, so the typed folders and the expected
        // texts spell home the same way.
        const fs::path home = fs::canonical(fixture_.home().path());
        const fs::path project = home / "projects" / "demo";
        fs::create_directories(project);
        open_window();
        // The first 打开 asks for a folder and starts nothing until one is accepted.
        click("claude_code", QStringLiteral("打开"));
        auto* dialog = shown<QDialog>("projectFolderDialog");
        QVERIFY(dialog != nullptr);
        QCOMPARE(ClientWindow::running_task_count(), 0);
        auto* error = dialog->findChild<QLabel*>(QStringLiteral("projectFolderError"));
        QVERIFY(!error->isVisible());

        // Each row is a typed folder and a fragment its error must contain: home spelled three
        // ways (absolute, "~", trailing slash), an ancestor and the root, then a folder that does
        // not exist.
        const struct {
            QString folder;
            QString reason;
        } refused[] = {
            {QString::fromStdString(home.string()), QStringLiteral("这是主文件夹。")},
            {QStringLiteral("~"), QStringLiteral("这是主文件夹。")},
            {QString::fromStdString(home.string()) + QStringLiteral("/"), QStringLiteral("这是主文件夹。")},
            {QString::fromStdString(home.parent_path().string()),
             QStringLiteral("这是主文件夹的上级文件夹。")},
            {QStringLiteral("/"), QStringLiteral("这是主文件夹的上级文件夹。")},
            {QString::fromStdString((home / "missing").string()), QStringLiteral("文件夹不存在：")},
        };
        // All rows go into the same dialog, which must stay open and show the row's reason each
        // time.
        for (const auto& row : refused) {
            answer_folder_dialog(row.folder);
            QVERIFY2(dialog->isVisible(), qPrintable(row.folder));
            QVERIFY2(error->isVisible() && error->text().contains(row.reason), qPrintable(error->text()));
            // Only the home and ancestor refusals add the trust explanation; a missing folder gets
            // just its own reason.
            if (!row.reason.startsWith(QStringLiteral("文件夹不存在"))) {
                // The reason: Claude Code would ask its English question again at every start.
                QVERIFY(error->text().contains(QStringLiteral("不会记住你对文件夹的信任")));
            }
            QCOMPARE(ClientWindow::running_task_count(), 0);
        }

        answer_folder_dialog(QString::fromStdString(project.string()));
        // An accepted dialog is deleted, so the wait is for it to vanish rather than merely hide.
        QTRY_VERIFY(window().findChild<QDialog*>(QStringLiteral("projectFolderDialog")) == nullptr);
        // The guide follows; opening waits for it.
        auto* guide = shown<QMessageBox>("firstRunGuide");
        QVERIFY(guide != nullptr);
        // Opening waits for the guide: no task runs while it is up.
        QCOMPARE(ClientWindow::running_task_count(), 0);
        QTest::mouseClick(guide->findChild<QPushButton*>(QStringLiteral("firstRunGuideOpen")),
                          Qt::LeftButton);
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("打开智能体中"));
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("智能体已打开"));
        // Only the start is compared: terminal link, "-e", "/bin/sh", then a path under
        // home/.falvorn/run; what follows that path is not checked.
        const QString expected_start =
            QStringLiteral("claude_code 已打开：[\"") +
            QString::fromStdString((fixture_.home().path() / "bin" / "x-terminal-emulator").string()) +
            QStringLiteral("\", \"-e\", \"/bin/sh\", \"") +
            QString::fromStdString((fixture_.home().path() / ".falvorn" / "run").string());
        QVERIFY2(last_line().startsWith(expected_start), qPrintable(last_line()));
        // An open leaves the card at "未检查" rather than any earlier detection result.
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(),
                 QStringLiteral("未检查"));

        // Remembered: the next 打开 asks nothing.
        click("claude_code", QStringLiteral("打开"));
        QVERIFY(!is_shown<QDialog>("projectFolderDialog"));
        QVERIFY(!is_shown<QMessageBox>("firstRunGuide"));
        FALVORN_WAIT_FOR_TASKS(window());
        // One line from the guided open and one from this unguided one.
        QCOMPARE(opened_lines().size(), 2);
    }

    void the_guide_is_shown_once_per_folder_and_the_folder_can_be_changed() {
        put_terminal_on_path();
        const falvorn::test::ScopedEnv no_choice("TERMINAL", std::nullopt);
        const falvorn::test::ScopedEnv shell("SHELL", "/bin/true");
        const fs::path first = fs::canonical(fixture_.home().path()) / "first";
        const fs::path second = fs::canonical(fixture_.home().path()) / "second";
        fs::create_directories(first);
        fs::create_directories(second);
        open_window();
        // The false argument chooses a folder without opening the agent, which is why no guide
        // follows.
        window().ask_project_folder("claude_code", false);
        answer_folder_dialog(QString::fromStdString(first.string()));
        // Chosen without opening: nothing starts and nothing is explained yet.
        QVERIFY(!is_shown<QMessageBox>("firstRunGuide"));
        // project_folder returns the remembered folder as an optional path, equal to the canonical
        // one typed.
        QCOMPARE(window().project_folder("claude_code"), std::optional(first));

        // 取消 on the guide opens nothing, and the guide comes back at the next 打开.
        click("claude_code", QStringLiteral("打开"));
        auto* guide = shown<QMessageBox>("firstRunGuide");
        QVERIFY(guide != nullptr);
        // The guide names Claude Code's English prompts and the chosen folder, so the user can
        // answer them in the terminal.
        for (const QString& answer :
             {QStringLiteral("Yes, I trust this folder"), QStringLiteral("No, exit"),
              QStringLiteral("Choose the text style"), QStringLiteral("Security notes"),
              QString::fromStdString(first.string())}) {
            QVERIFY2(guide->text().contains(answer), qPrintable(answer));
        }
        // Escape cancels the guide; it is deleted and nothing is opened.
        QTest::keyClick(guide, Qt::Key_Escape);
        QTRY_VERIFY(window().findChild<QMessageBox*>(QStringLiteral("firstRunGuide")) == nullptr);
        FALVORN_WAIT_FOR_TASKS(window());
        QVERIFY(opened_lines().isEmpty());
        // The guide was not accepted, so it is shown again.
        click("claude_code", QStringLiteral("打开"));
        guide = shown<QMessageBox>("firstRunGuide");
        QVERIFY(guide != nullptr);
        QTest::mouseClick(guide->findChild<QPushButton*>(QStringLiteral("firstRunGuideOpen")),
                          Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        click("claude_code", QStringLiteral("打开"));
        QVERIFY(!is_shown<QMessageBox>("firstRunGuide"));
        FALVORN_WAIT_FOR_TASKS(window());
        // Two opens: the one after the accepted guide and the one just made without a guide.
        QCOMPARE(opened_lines().size(), 2);

        // 项目文件夹 offers each agent that opens in a project folder; a new folder gets its own guide.
        QTest::mouseClick(Widgets::board(window()).project_folder_button, Qt::LeftButton);
        auto* menu = shown<QMenu>("projectFolderMenu");
        QVERIFY(menu != nullptr);
        QAction* claude = menu->findChild<QAction*>(QStringLiteral("projectFolder_claude_code"));
        QVERIFY(claude != nullptr);
        QCOMPARE(claude->text(), QStringLiteral("Claude Code：") + QString::fromStdString(first.string()));
        QVERIFY(menu->findChild<QAction*>(QStringLiteral("projectFolder_openclaw")) == nullptr);
        claude->trigger();
        auto* dialog = shown<QDialog>("projectFolderDialog");
        QVERIFY(dialog != nullptr);
        // The dialog starts with the current folder filled in.
        QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("projectFolderEdit"))->text(),
                 QString::fromStdString(first.string()));
        answer_folder_dialog(QString::fromStdString(second.string()));
        QTRY_VERIFY(window().findChild<QDialog*>(QStringLiteral("projectFolderDialog")) == nullptr);
        // A changed folder shows no guide at once; the next 打开 does, since the guide is kept per
        // folder.
        QVERIFY(!is_shown<QMessageBox>("firstRunGuide"));
        click("claude_code", QStringLiteral("打开"));
        QVERIFY(shown<QMessageBox>("firstRunGuide") != nullptr);
    }

    void a_removed_folder_is_asked_for_again() {
        const fs::path gone = fs::canonical(fixture_.home().path()) / "gone";
        fs::create_directories(gone);
        open_window();
        window().ask_project_folder("claude_code", false);
        answer_folder_dialog(QString::fromStdString(gone.string()));
        QCOMPARE(window().project_folder("claude_code"), std::optional(gone));
        // Removing an empty folder makes project_folder answer nullopt, so a remembered but
        // vanished folder counts as none.
        fs::remove(gone);
        QCOMPARE(window().project_folder("claude_code"), std::nullopt);
        click("claude_code", QStringLiteral("打开"));
        QVERIFY(shown<QDialog>("projectFolderDialog") != nullptr);
        // The renewed question starts no task until a folder is accepted.
        QCOMPARE(ClientWindow::running_task_count(), 0);
    }

    /// The restore confirmation once it is shown with the keyboard focus on one of its buttons.
    void open_restore_confirmation(QMessageBox*& confirm) {
        FALVORN_WAIT_FOR_TASKS(window());
        QTRY_VERIFY((confirm = window().findChild<QMessageBox*>(QStringLiteral("restoreConfirm"))) !=
                        nullptr &&
                    confirm->isVisible() && QApplication::focusWidget() != nullptr &&
                    QApplication::focusWidget()->window() == confirm);
    }

    void restore_asks_first_then_gives_the_files_back_and_unconfigures_the_card() {
        // Uneven spacing in the original makes the restore check byte for byte, not just as equal
        // JSON.
        const std::string original = "{\n  \"theme\" : \"dark\",\n  \"env\": {\"KEEP\": \"1\"}\n}\n";
        const fs::path settings = fixture_.home().write_file(".claude/settings.json", original);
        open_window();
        QPushButton* restore = falvorn::test::card_button(window(), "claude_code", QStringLiteral("还原"));
        QVERIFY(restore != nullptr);
        QCOMPARE(restore->accessibleName(), QStringLiteral("还原 Claude Code"));
        // Restore stays disabled until there is a configuration to undo, both before and after
        // sign-in.
        QVERIFY(!restore->isEnabled());
        sign_in();
        QVERIFY2(!restore->isEnabled(), "nothing configured yet");
        click("claude_code", QStringLiteral("配置"));
        FALVORN_WAIT_FOR_TASKS(window());
        QVERIFY(restore->isEnabled());
        const std::string configured = falvorn::test::read_file(settings);
        // Configuring merged into this file, so the restore below has something to give back.
        QVERIFY(configured != original);

        // From the keyboard; 取消 has the focus and Escape keeps everything as it is.
        restore->setFocus(Qt::TabFocusReason);
        QTest::keyClick(restore, Qt::Key_Space);
        QMessageBox* confirm = nullptr;
        open_restore_confirmation(confirm);
        QVERIFY(confirm != nullptr);
        QCOMPARE(confirm->windowModality(), Qt::WindowModal);
        QVERIFY2(confirm->text().contains(QString::fromStdString(settings.string())),
                 qPrintable(confirm->text()));
        QCOMPARE(qobject_cast<QPushButton*>(QApplication::focusWidget())->text(), QStringLiteral("取消"));
        // Escape on 取消 rejects the box; the file, the card label and a "已取消" log line show nothing
        // was restored.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(window().findChild<QMessageBox*>(QStringLiteral("restoreConfirm")) == nullptr);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(falvorn::test::read_file(settings), configured);
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(),
                 QStringLiteral("已配置"));
        QCOMPARE(last_line(), QStringLiteral("已取消还原 Claude Code"));

        // Two quick presses, the second before the confirmation is up, ask once.
        QTest::mouseClick(restore, Qt::LeftButton);
        QTest::mouseClick(restore, Qt::LeftButton);
        open_restore_confirmation(confirm);
        QVERIFY(confirm != nullptr);
        // Exactly one box with that name, proving the second press asked nothing.
        QCOMPARE(window().findChildren<QMessageBox*>(QStringLiteral("restoreConfirm")).size(), 1);
        // The accept button is found by role rather than text, then clicked.
        for (QAbstractButton* button : confirm->buttons()) {
            if (confirm->buttonRole(button) == QMessageBox::AcceptRole) {
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
        FALVORN_WAIT_FOR_TASKS(window());
        // The settings file is the original bytes again, and the tools folder for claude_code is
        // gone.
        QCOMPARE(falvorn::test::read_file(settings), original);
        QVERIFY(!fs::exists(fixture_.home().path() / ".falvorn/tools/claude_code"));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(),
                 QStringLiteral("未配置"));
        // Nothing is configured any more, so restore is disabled again.
        QVERIFY(!restore->isEnabled());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("智能体已还原"));
        // One line per file under the heading, in Chinese.
        const QStringList lines = falvorn::test::logged_after_start(window());
        // The per-file lines come after the heading, so the search starts at the heading's index.
        const qsizetype heading = lines.indexOf(QStringLiteral("Claude Code 还原完成："));
        QVERIFY2(heading >= 0, qPrintable(lines.join(QStringLiteral("\n"))));
        QVERIFY2(lines.mid(heading).contains(QStringLiteral("已还原 ") +
                                             QString::fromStdString(settings.string())),
                 qPrintable(lines.join(QStringLiteral("\n"))));
    }

    void every_card_button_and_tab_stop_has_a_name() {
        open_window();
        QCOMPARE(
            falvorn::test::card_button(window(), "claude_code", QStringLiteral("配置"))->accessibleName(),
            QStringLiteral("配置 Claude Code"));
        QCOMPARE(falvorn::test::card_button(window(), "codex_cli", QStringLiteral("测试"))->accessibleName(),
                 QStringLiteral("测试 Codex CLI"));
        // Every widget of the main window that Tab can reach must expose a non-blank accessible
        // name.
        for (QWidget* widget : window().findChildren<QWidget*>()) {
            // A combo box's popup list is its own window, reached through the combo box, not by Tab.
            const bool hidden_for_good =
                widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
            // Widgets without tab focus, and widgets in other top-level windows such as popups,
            // are skipped.
            if ((widget->focusPolicy() & Qt::TabFocus) == 0 || widget->window() != &window() ||
                hidden_for_good) {
                continue;
            }
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(accessible != nullptr);
            QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
                     qPrintable(QStringLiteral("unnamed tab stop: ") + widget->metaObject()->className() +
                                QStringLiteral(" ") + widget->objectName()));
        }
    }

    // The system facts say Linux on x86_64, so the desktop card shows its platform note instead of
    // an install state.
    void off_macos_the_desktop_card_says_what_it_is_for() {
        open_window();
        sign_in();
        QPushButton* install = Widgets::board(window()).agent_install_buttons.at("codex_desktop");
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("仅适用于 Apple 芯片的 macOS"));
        QVERIFY(!install->isEnabled());
        QCOMPARE(install->objectName(), QStringLiteral("smallButton"));
        // The command-line card has no catalog entry: detection alone decides what it reads.
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_cli")->text(),
                 QStringLiteral("未安装"));

        // Its test would only read the command line's files: disabled, saying why, and skipped by
        // "全部测试", which still tests every other card.
        QPushButton* test = falvorn::test::card_button(window(), "codex_desktop", QStringLiteral("测试"));
        QVERIFY(test != nullptr);
        QVERIFY(!test->isEnabled());
        QVERIFY2(test->toolTip().contains(QStringLiteral("Apple 芯片的 macOS")), qPrintable(test->toolTip()));
        QVERIFY(falvorn::test::card_button(window(), "codex_cli", QStringLiteral("测试"))->isEnabled());
        QPushButton* test_all = nullptr;
        // The loop keeps the last button with that text; no match leaves the pointer null.
        for (QPushButton* button : window().dashboard()->findChildren<QPushButton*>()) {
            test_all = button->text() == QStringLiteral("全部测试") ? button : test_all;
        }
        QVERIFY(test_all != nullptr);
        QTest::mouseClick(test_all, Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("仅适用于 Apple 芯片的 macOS"));
        const QString log = falvorn::test::log_text(window());
        // "全部测试" skips the desktop card yet still tests the command-line one.
        QVERIFY2(!log.contains(QStringLiteral("Codex 桌面版 测试")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Codex CLI 测试")), qPrintable(log));
    }

    // Agents the client cannot install say on the card how to install them by hand, as text to copy.
    void missing_agents_show_how_to_install_them_by_hand() {
        open_window();
        sign_in();
        // Both missing agents show a selectable manual install label next to their install button.
        for (const char* tool_id : {"hermes", "openclaw"}) {
            QPushButton* install = Widgets::board(window()).agent_install_buttons.at(tool_id);
            auto* manual = install->parentWidget()->findChild<QLabel*>(QStringLiteral("manualInstall"));
            QVERIFY(manual != nullptr);
            QVERIFY2(!manual->isHidden(), tool_id);
            QVERIFY(manual->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
            QVERIFY(manual->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        }
        auto* openclaw = Widgets::board(window())
                             .agent_install_buttons.at("openclaw")
                             ->parentWidget()
                             ->findChild<QLabel*>(QStringLiteral("manualInstall"));
        QVERIFY2(openclaw->text().contains(QStringLiteral("npm install -g openclaw")),
                 qPrintable(openclaw->text()));
        // Configure and open still answer as before while the agent is missing.
        click("openclaw", QStringLiteral("配置"));
        FALVORN_WAIT_FOR_TASKS(window());
        // Configure on the missing openclaw answers by asking to install first.
        QVERIFY(falvorn::test::log_text(window()).contains(QStringLiteral("请先点击安装")));
        auto* claude = Widgets::board(window())
                           .agent_install_buttons.at("claude_code")
                           ->parentWidget()
                           ->findChild<QLabel*>(QStringLiteral("manualInstall"));
        // claude is on the path, so its hint label is hidden.
        QVERIFY(claude != nullptr && claude->isHidden());
    }

    void a_test_shows_the_gateways_answer_on_the_card() {
        open_window();
        sign_in();
        click("claude_code", QStringLiteral("配置"));
        FALVORN_WAIT_FOR_TASKS(window());
        // Both tests are started before one wait; the claude test reaches the gateway, the hermes
        // one stops before any request.
        click("claude_code", QStringLiteral("测试"));
        click("hermes", QStringLiteral("测试"));
        FALVORN_WAIT_FOR_TASKS(window());
        const QString claude = Widgets::board(window()).agent_status_labels.at("claude_code")->text();
        // The claude label holds "可用 · " then a whole number of milliseconds.
        QVERIFY2(QRegularExpression(QStringLiteral("^可用 · \\d+ ms$")).match(claude).hasMatch(),
                 qPrintable(claude));
        // hermes was never configured, so the missing env file under .falvorn/tools/hermes is
        // named instead.
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("hermes")->text(),
                 QStringLiteral("尚未配置：没有 ") +
                     QString::fromStdString(
                         (fixture_.home().path() / ".falvorn/tools/hermes/hermes.env").string()));
        std::size_t messages = 0;
        for (const auto& request : fixture_.gateway().requests()) {
            messages += request.path == "/anthropic/v1/messages" ? 1 : 0;
        }
        // Exactly one messages request: claude's test made it and hermes made none.
        QCOMPARE(messages, std::size_t{1});
    }

    void install_without_sign_in_returns_to_the_gate() {
        open_window();
        // The dashboard is forced up without a sign-in, to show that install itself sends the user
        // back to the gate.
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
        window().install_agent("codex_desktop");
        QCOMPARE(Widgets::gate(window()).activation_error_label->text(), QStringLiteral("请先激活"));
        QCOMPARE(Widgets::stack(window())->currentIndex(), 0);
        QCOMPARE(ClientWindow::running_task_count(), 0);
    }

    // Three refusals: a reason given by the catalog, an empty reason that falls back to the
    // default text, and openclaw, which the catalog does not list and so gets the same default.
    void an_unavailable_entry_is_not_installed_data() {
        QTest::addColumn<QString>("tool_id");
        QTest::addColumn<QString>("line");
        QTest::newRow("reason from the catalog")
            << QStringLiteral("hermes")
            << QStringLiteral("hermes 暂不可安装：Hermes 安装源正在准备中，请先手动安装 hermes 命令");
        QTest::newRow("empty reason")
            << QStringLiteral("codex_desktop")
            << QStringLiteral("codex_desktop 暂不可安装：该工具的自动安装源尚未发布");
        QTest::newRow("no entry") << QStringLiteral("openclaw")
                                  << QStringLiteral("openclaw 暂不可安装：该工具的自动安装源尚未发布");
    }

    void an_unavailable_entry_is_not_installed() {
        QFETCH(QString, tool_id);
        QFETCH(QString, line);
        // Both listed entries are unavailable; openclaw is missing from the list on purpose.
        const Json tools = {{"tools",
                             {{{"tool_id", "codex_desktop"}, {"available", false}, {"reason", ""}},
                              {{"tool_id", "hermes"},
                               {"available", false},
                               {"reason", "Hermes 安装源正在准备中，请先手动安装 hermes 命令"}}}}};
        // Overrides only the tool catalog answer; the other endpoints keep their default answers.
        open_window(falvorn::platform::to_compact_text(Json{{"GET /agent/api/tools", {{"body", tools}}}}));
        sign_in();
        const QString status_before = Widgets::board(window()).status_label->text();
        window().install_agent(tool_id.toStdString());
        // The refusal logs at once, starts no task and leaves the status label as it was.
        QCOMPARE(last_line(), line);
        QCOMPARE(ClientWindow::running_task_count(), 0);
        QCOMPARE(Widgets::board(window()).status_label->text(), status_before);
        // The install button reflects availability and stays disabled.
        QVERIFY(!Widgets::board(window()).agent_install_buttons.at(tool_id.toStdString())->isEnabled());
    }

    void an_entry_without_a_name_installs_under_its_id() {
        // An entry with only tool_id and available true, so the window must name it by its id.
        const Json tools = {{"tools", {{{"tool_id", "claude_code"}, {"available", true}}}}};
        open_window(falvorn::platform::to_compact_text(Json{{"GET /agent/api/tools", {{"body", tools}}}}));
        sign_in();
        QPushButton* install = Widgets::board(window()).agent_install_buttons.at("claude_code");
        QVERIFY(install->isEnabled());
        const QString text_before = install->text();  // "更新": the fake claude is installed
        QTest::mouseClick(install, Qt::LeftButton);
        // The busy text uses the id, "claude_code", because the entry has no name.
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("正在安装 claude_code"));
        QVERIFY(!install->isEnabled());
        FALVORN_WAIT_FOR_TASKS(window());
        // The installer admits only the Codex desktop application.
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        QVERIFY(last_line().startsWith(QStringLiteral("错误：")));
        QVERIFY(install->isEnabled());
        QCOMPARE(install->text(), text_before);
        QCOMPARE(Widgets::board(window()).progress->value(), 0);
    }

    void the_assistant_refuses_without_sign_in_and_blank_questions() {
        open_window();
        // Before sign-in the topic's local answer still comes out after the refusal line.
        Widgets::board(window()).topic_select->setCurrentText(QStringLiteral("quota"));
        Widgets::board(window()).ask_input->setText(QStringLiteral("余额？"));
        QTest::mouseClick(button_with_text(window(), QStringLiteral("发送")), Qt::LeftButton);
        const QStringList answer = QString::fromStdString(falvorn::desktop_client::assistant_answer("quota"))
                                       .split(QLatin1Char('\n'));
        // mid(1) drops the first line logged after start; the rest is the refusal and then the
        // answer text line by line.
        QCOMPARE(falvorn::test::logged_after_start(window()).mid(1),
                 QStringList({QStringLiteral("安装助手：请先输入激活码完成激活。")}) + answer);
        QCOMPARE(answer.value(0), QStringLiteral("当前余量：尚未同步"));
        // A refused question is left in the field so it can be sent later.
        QCOMPARE(Widgets::board(window()).ask_input->text(), QStringLiteral("余额？"));

        sign_in();
        // Whitespace only, spaces and a tab, counts as blank after sign-in; no task starts and no
        // chat is sent.
        Widgets::board(window()).ask_input->setText(QStringLiteral("  \t "));
        QTest::mouseClick(button_with_text(window(), QStringLiteral("发送")), Qt::LeftButton);
        QCOMPARE(last_line(), QStringLiteral("安装助手：请先写下具体问题或粘贴报错信息。"));
        QCOMPARE(ClientWindow::running_task_count(), 0);
        QVERIFY(chat_bodies(fixture_.gateway()).empty());
        // Enter in the question field is the send button: a blank question is refused the same way...
        Widgets::board(window()).ask_input->setText(QStringLiteral(" "));
        QTest::keyClick(Widgets::board(window()).ask_input, Qt::Key_Return);
        QCOMPARE(last_line(), QStringLiteral("安装助手：请先写下具体问题或粘贴报错信息。"));
        QCOMPARE(ClientWindow::running_task_count(), 0);
        // ...and a question goes to the gateway.
        Widgets::board(window()).ask_input->setText(QStringLiteral("回车发送"));
        QTest::keyClick(Widgets::board(window()).ask_input, Qt::Key_Return);
        FALVORN_WAIT_FOR_TASKS(window());
        // Only the non-blank question reached the gateway.
        QCOMPARE(chat_bodies(fixture_.gateway()).size(), 1U);
    }

    void an_answer_is_logged_and_followed_by_a_usage_refresh() {
        open_window();
        sign_in();
        Widgets::board(window()).topic_select->setCurrentText(QStringLiteral("quota"));
        // Surrounding spaces are trimmed before the question is logged and sent.
        Widgets::board(window()).ask_input->setText(QStringLiteral("  余额还剩多少？  "));
        QTest::mouseClick(button_with_text(window(), QStringLiteral("发送")), Qt::LeftButton);
        // The field is cleared as soon as the question is accepted, before the answer arrives.
        QVERIFY(Widgets::board(window()).ask_input->text().isEmpty());
        QCOMPARE(last_line(), QStringLiteral("你：余额还剩多少？"));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("助手回答中"));
        FALVORN_WAIT_FOR_TASKS(window());

        const std::vector<Json> bodies = chat_bodies(fixture_.gateway());
        QCOMPARE(bodies.size(), std::size_t{1});
        // With the default scenario the request asks for model "falvorn-5.5".
        QCOMPARE(QString::fromStdString(bodies[0].at("model").get<std::string>()),
                 QStringLiteral("falvorn-5.5"));
        // The second message joins the system facts from init, the chosen topic and the trimmed
        // question, one per line.
        QCOMPARE(
            QString::fromStdString(bodies[0].at("messages").at(1).at("content").get<std::string>()),
            QStringLiteral("运行环境：Linux 6.1.0-test / x86_64\n问题类型：quota\n用户问题：余额还剩多少？"));
        const QStringList lines = falvorn::test::logged_after_start(window());
        const qsizetype asked = lines.lastIndexOf(QStringLiteral("你：余额还剩多少？"));
        // The answer line follows the question directly; the usage refresh comes after it.
        QVERIFY(lines.value(asked + 1).startsWith(QStringLiteral("安装助手：当前余额 128.48 元")));
        QCOMPARE(lines.last(), QStringLiteral("余量已刷新"));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("余量已刷新"));
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("128.48 元"));
        QCOMPARE(Widgets::board(window()).requests_label->text(), QStringLiteral("4"));
        // The refresh is the last request the gateway saw, asking for one day of usage.
        QCOMPARE(QString::fromStdString(fixture_.gateway().requests().back().path),
                 QStringLiteral("/v1/usage?days=1"));
    }

    void without_a_default_model_the_chat_asks_for_default() {
        // The activation answer names no default model, so the chat must ask for "default".
        const Json activation = {{"plan", {{"name", "基础版"}}},
                                 {"api_keys", {{"TAVRIN_API_KEY", "fake-token-0123456789"}}}};
        // The answer's surrounding spaces are trimmed before logging.
        const Json chat = {{"choices", {{{"message", {{"content", "  好的  "}}}}}}};
        open_window(falvorn::platform::to_compact_text(
            Json{{"POST /agent/api/activate", {{"body", activation}}},
                 {"GET /v1/usage", {{"body", {{"remaining", 1}, {"unit", "元"}}}}},
                 {"GET /agent/api/tools", {{"body", {{"tools", Json::array()}}}}},
                 {"POST /v1/chat/completions", {{"body", chat}}}}));
        sign_in();
        Widgets::board(window()).ask_input->setText(QStringLiteral("hi"));
        window().ask_assistant();
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(QString::fromStdString(chat_bodies(fixture_.gateway()).at(0).at("model").get<std::string>()),
                 QStringLiteral("default"));
        QVERIFY(falvorn::test::logged_after_start(window()).contains(QStringLiteral("安装助手：好的")));
    }

    void a_failed_answer_is_reported_and_refreshes_nothing() {
        // The chat endpoint answers 502 with a message, which becomes the error text.
        open_window(R"({"POST /v1/chat/completions": {"status": 502, "body": {"message": "模型不可用"}}})");
        sign_in();
        const std::size_t requests_before = fixture_.gateway().requests().size();
        Widgets::board(window()).ask_input->setText(QStringLiteral("为什么失败？"));
        window().ask_assistant();
        FALVORN_WAIT_FOR_TASKS(window());
        const QStringList lines = falvorn::test::logged_after_start(window());
        // The last two lines are the question and the error; no answer line comes between them.
        QCOMPARE(lines.mid(lines.size() - 2), QStringList({QStringLiteral("你：为什么失败？"),
                                                           QStringLiteral("错误：HTTP 502: 模型不可用")}));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        QCOMPARE(Widgets::gate(window()).activation_error_label->text(),
                 QStringLiteral("HTTP 502: 模型不可用"));
        // The field is cleared even when the answer fails.
        QVERIFY(Widgets::board(window()).ask_input->text().isEmpty());
        // Exactly one more request, the failed chat: no usage refresh follows a failure.
        QCOMPARE(fixture_.gateway().requests().size(), requests_before + 1);
    }
};

// Builds the QApplication that the widgets need and runs every test slot of the class.
QTEST_MAIN(WindowWorkbenchTest)
#include "window_workbench_test.moc"
