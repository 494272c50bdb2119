// What a freshly built window shows before and right after its first timer ticks.
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "desktop_client/gateway.h"
#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

using falvorn::qt_app::ClientWindow;
using falvorn::qt_app::WindowSettings;
using falvorn::test::Widgets;

namespace {

// First paragraph of every new window's log. Several tests compare the log's opening paragraph
// against it, so a change to the window's greeting must also be made here.
const QString INITIAL_MESSAGE = QStringLiteral(
    "安装助手：激活成功。请选择需要的智能体，点击“安装”后我会完成下载、校验、安装、配置和打开。");

}  // namespace

// Most slots build their own ClientWindow on the stack rather than through the fixture. cleanup's
// finish() then has no window to wait on, but it still polls the static running task count until
// it reaches zero, so tasks a destroyed window left running end before the home is removed.
class WindowConstructionTest : public QObject {
    Q_OBJECT

private:
    // Rebuilt around each slot by init and cleanup. It owns the temporary home and the PATH
    // override that every window here runs under.
    falvorn::test::WindowFixture fixture_;

private slots:
    // Qt Test calls this before every slot. start() with its default argument points PATH at the
    // fresh home, so each test gets an empty home and a search path with nothing on it.
    void init() {
        // Nothing found on the search path: the report does not depend on this machine.
        fixture_.start();
    }

    // finish drops the gateway, the scopes, PATH and then the home only after the running task
    // count reaches zero, in that order.
    void cleanup() { fixture_.finish(); }

    // Checks the state right after construction, before any event is processed. A server_url given
    // in the settings must reach both the gate's input and the dashboard's server value.
    void starts_on_the_gate_with_its_fields() {
        WindowSettings settings;
        settings.server_url = QStringLiteral("https://gateway.test.example");
        ClientWindow window(settings);

        QCOMPARE(window.windowTitle(), QStringLiteral("Falvorn Client"));
        QCOMPARE(window.size(), QSize(1320, 820));
        // The gate is page 0 and is current from the start.
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);
        QCOMPARE(Widgets::stack(window)->currentWidget()->objectName(), QStringLiteral("activationGate"));
        QCOMPARE(window.dashboard()->objectName(), QStringLiteral("dashboard"));
        QCOMPARE(Widgets::stack(window)->indexOf(window.dashboard()), 1);
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);

        QCOMPARE(Widgets::gate(window).server_input->text(), QStringLiteral("https://gateway.test.example"));
        QCOMPARE(Widgets::board(window).server_value->text(), QStringLiteral("https://gateway.test.example"));
        QVERIFY(Widgets::gate(window).code_input->text().isEmpty());
        QCOMPARE(Widgets::gate(window).code_input->placeholderText(), QStringLiteral("请输入激活码"));
        // The fingerprint field is prefilled from the gateway library's default_fingerprint(), so
        // this check follows whatever that function returns.
        QCOMPARE(Widgets::gate(window).fingerprint_input->text(),
                 QString::fromStdString(falvorn::desktop_client::default_fingerprint()));
        // The hidden command field starts as the plain name "codex". The preflight looks this name
        // up on PATH, as the last preflight test shows.
        QCOMPARE(Widgets::report(window).codex_input->text(), QStringLiteral("codex"));
        QVERIFY(Widgets::gate(window).activation_error_label->text().isEmpty());
        QCOMPARE(Widgets::gate(window).activation_button->text(), QStringLiteral("激活并进入"));
        QVERIFY(Widgets::gate(window).activation_button->isEnabled());
        // All four account values show "--" until usage is known, and each is right-aligned.
        for (QLabel* value : {Widgets::board(window).plan_label, Widgets::board(window).remaining_label,
                              Widgets::board(window).token_label, Widgets::board(window).requests_label}) {
            QCOMPARE(value->text(), QStringLiteral("--"));
            QVERIFY(value->alignment() & Qt::AlignRight);
        }
        QCOMPARE(Widgets::board(window).problem_text->text(),
                 QStringLiteral("接口状态：等待激活\n输入产品码后自动检测"));
        QCOMPARE(Widgets::board(window).progress->minimum(), 0);
        QCOMPARE(Widgets::board(window).progress->maximum(), 100);
        QCOMPARE(Widgets::board(window).progress->value(), 0);
        // No percentage until an installation reports one.
        QVERIFY(!Widgets::board(window).progress->isTextVisible());
        QCOMPARE(Widgets::board(window).ask_input->placeholderText(), QStringLiteral("把问题写在这里"));
        // Exactly four topics, in this order, and the first is selected.
        QCOMPARE(Widgets::board(window).topic_select->count(), 4);
        const QStringList topics{QStringLiteral("install"), QStringLiteral("activate"),
                                 QStringLiteral("quota"), QStringLiteral("troubleshoot")};
        for (int index = 0; index < topics.size(); ++index) {
            QCOMPARE(Widgets::board(window).topic_select->itemText(index), topics[index]);
        }
        QCOMPARE(Widgets::board(window).topic_select->currentText(), QStringLiteral("install"));
        // Before sign-in there is no activation, no usage payload and an empty tool catalog.
        QVERIFY(!window.activation());
        QVERIFY(!window.usage_payload());
        QVERIFY(window.tool_catalog()->empty());
        // The timer already runs after construction, ticking every 80 ms. The preflight test
        // further down shows that results appear only on its ticks.
        QVERIFY(Widgets::timer(window)->isActive());
        QCOMPARE(Widgets::timer(window)->interval(), 80);
    }

    // The dashboard is not built with the window. It is added to the stack only after the gate has
    // been shown.
    void the_dashboard_joins_once_the_gate_is_painted() {
        // Counts DashboardPage widgets across the whole application, not just this window's stack.
        // A count of 1 at the end therefore also proves that no second page was made elsewhere.
        const auto dashboards = [] {
            qsizetype count = 0;
            for (QWidget* widget : QApplication::allWidgets()) {
                count += qobject_cast<falvorn::qt_app::DashboardPage*>(widget) != nullptr ? 1 : 0;
            }
            return count;
        };
        // A default window, with no settings given.
        ClientWindow window;
        // Start-up builds, styles and lays out the gate alone; the preflight it starts has a status
        // already, which the dashboard shows once built.
        QCOMPARE(Widgets::stack(window)->count(), 1);
        // Before the window is shown, the stack holds only the gate and no dashboard page exists
        // anywhere.
        QCOMPARE(dashboards(), 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Typing begins while the dashboard may still be pending. QTRY_COMPARE spins the event
        // loop until the stack holds two pages, or it fails on timeout.
        QTest::keyClicks(Widgets::gate(window).code_input, QStringLiteral("CODE-1"));
        QTRY_COMPARE(Widgets::stack(window)->count(), 2);
        QCOMPARE(Widgets::stack(window)->indexOf(window.dashboard()), 1);
        // Nothing the user sees or types into changes as it joins.
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);
        QCOMPARE(window.size(), QSize(1320, 820));
        // Focus and typed text are compared after the dashboard joins, so building it must not
        // take focus or reset the field.
        QCOMPARE(window.focusWidget(), static_cast<QWidget*>(Widgets::gate(window).code_input));
        QCOMPARE(Widgets::gate(window).code_input->text(), QStringLiteral("CODE-1"));
        // Its icons are drawn as it joins.
        QVERIFY(!window.findChild<QLabel*>(QStringLiteral("assistantIcon"))->pixmap().isNull());
        // Once the tasks are waited for, exactly one page exists. The status label shows the
        // finished preflight, and the log still opens with the greeting.
        FALVORN_WAIT_FOR_TASKS(window);
        QCOMPARE(dashboards(), 1);
        QCOMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检完成"));
        QCOMPARE(falvorn::test::log_paragraphs(window).constFirst(), INITIAL_MESSAGE);
    }

    // Widgets::board on a window that was just built already shows the pending preflight status. A
    // status set before the dashboard existed is therefore carried onto it.
    void a_status_shown_before_the_dashboard_is_built_is_kept() {
        ClientWindow window;
        // The preflight started with the window; its status waits for the dashboard.
        QCOMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检中"));
        FALVORN_WAIT_FOR_TASKS(window);
        // The finished status arrives only through the timer, so QTRY_COMPARE keeps the event loop
        // running until it appears.
        QTRY_COMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检完成"));
    }

    // The value itself comes from the build, so only equality with default_server_url() and its
    // https scheme are checked.
    void the_default_address_is_the_build_setting() {
        ClientWindow window;
        QCOMPARE(Widgets::gate(window).server_input->text(), falvorn::qt_app::default_server_url());
        QVERIFY(Widgets::gate(window).server_input->text().startsWith(QStringLiteral("https://")));
    }

    // log_paragraphs splits the log into paragraphs. The trailing empty string is the blank
    // paragraph written after the greeting.
    void the_log_starts_with_the_initial_message_and_a_blank_line() {
        ClientWindow window;
        QCOMPARE(falvorn::test::log_paragraphs(window), QStringList({INITIAL_MESSAGE, QString()}));
    }

    // Two messages after the greeting give six paragraphs: each message is followed by exactly one
    // empty one.
    void every_message_is_followed_by_one_blank_paragraph() {
        ClientWindow window;
        window.log(QStringLiteral("first"));
        window.log(QStringLiteral("second"));
        QCOMPARE(falvorn::test::log_paragraphs(window),
                 QStringList({INITIAL_MESSAGE, QString(), QStringLiteral("first"), QString(),
                              QStringLiteral("second"), QString()}));
    }

    // The anchored pattern matches only the object names stepChip and stepActive. The index
    // comparisons below assume the four chips are found in display order.
    void the_step_chips_never_change_and_only_the_third_is_active() {
        ClientWindow window;
        const QList<QLabel*> chips = window.dashboard()->findChildren<QLabel*>(
            QRegularExpression(QStringLiteral("^step(Chip|Active)$")));
        QCOMPARE(chips.size(), 4);
        const QStringList texts{QStringLiteral("1  输入产品码"), QStringLiteral("2  选工具"),
                                QStringLiteral("3  AI 带装"), QStringLiteral("4  开始使用")};
        for (int index = 0; index < 4; ++index) {
            QCOMPARE(chips[index]->text(), texts[index]);
            // Index 2, the third chip, is the only one named stepActive. The others keep stepChip.
            QCOMPARE(chips[index]->objectName(),
                     index == 2 ? QStringLiteral("stepActive") : QStringLiteral("stepChip"));
            QCOMPARE(chips[index]->minimumHeight(), 46);
            QVERIFY(chips[index]->alignment() & Qt::AlignHCenter);
        }
    }

    void the_cards_start_unchecked_with_disabled_install_buttons() {
        // On macOS on Apple silicon the desktop card is unchecked like the others; elsewhere it names
        // the systems it is for (covered with the workbench).
        const falvorn::test::ScopedSystemInfo mac(falvorn::test::ScopedSystemInfo::darwin_arm64());
        // Calling dashboard() builds the page, so the card frames and maps below exist.
        ClientWindow window;
        window.dashboard();
        const QString install_tooltip = QStringLiteral("自动下载、校验、安装、配置并打开");
        // One row per card, in display order. tool_id keys the status and button maps, name is
        // compared with the card's title label, and only codex_cli has its own install tooltip.
        const struct {
            std::string tool_id;
            QString name;
            QString install_tooltip;
        } cards[] = {
            {"codex_desktop", QStringLiteral("Codex 桌面版"), install_tooltip},
            {"codex_cli", QStringLiteral("Codex CLI"),
             QStringLiteral("Codex CLI 请用 npm install -g @openai/codex 安装")},
            {"claude_code", QStringLiteral("Claude Code"), install_tooltip},
            {"hermes", QStringLiteral("Hermes"), install_tooltip},
            {"openclaw", QStringLiteral("OpenClaw"), install_tooltip},
        };
        // std::size gives 5 rows. Both maps and the toolCard frames must have exactly that many
        // entries.
        constexpr int CARDS = static_cast<int>(std::size(cards));
        QCOMPARE(Widgets::board(window).agent_status_labels.size(), std::size_t{CARDS});
        QCOMPARE(Widgets::board(window).agent_install_buttons.size(), std::size_t{CARDS});
        // Frames are matched to table rows by position, so the cards must keep the table's order.
        const QList<QFrame*> frames = window.findChildren<QFrame*>(QStringLiteral("toolCard"));
        QCOMPARE(frames.size(), CARDS);
        for (int index = 0; index < CARDS; ++index) {
            const auto& card = cards[index];
            QCOMPARE(frames[index]->findChildren<QLabel*>(QStringLiteral("panelTitle")).value(0)->text(),
                     card.name);
            QCOMPARE(Widgets::board(window).agent_status_labels.at(card.tool_id)->text(),
                     QStringLiteral("未检查"));
            QPushButton* install = Widgets::board(window).agent_install_buttons.at(card.tool_id);
            // Each install button sits directly in its own card's frame.
            QCOMPARE(install->parentWidget(), frames[index]);
            QCOMPARE(install->text(), QStringLiteral("安装"));
            // Install stays disabled before sign-in even though every card exists.
            QVERIFY(!install->isEnabled());
            QCOMPARE(install->toolTip(), card.install_tooltip);
            QStringList texts;
            // Every card carries the same six buttons in this order, each at least 78 pixels wide.
            for (QPushButton* button : falvorn::test::card_buttons(window, card.tool_id)) {
                texts << button->text();
                QCOMPARE(button->minimumWidth(), 78);
            }
            QCOMPARE(texts,
                     QStringList({QStringLiteral("安装"), QStringLiteral("检查"), QStringLiteral("配置"),
                                  QStringLiteral("打开"), QStringLiteral("还原"), QStringLiteral("测试")}));
            // Nothing is configured before sign-in, so nothing can be restored.
            QVERIFY(!falvorn::test::card_button(window, card.tool_id, QStringLiteral("还原"))->isEnabled());
        }
    }

    // Proves that finished preflight work is shown only when the event loop lets the timer tick.
    void the_preflight_report_appears_only_at_the_timer_ticks() {
        ClientWindow window;
        QCOMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检中"));
        // Without an event loop nothing is drained, however long the task has been done.
        while (ClientWindow::running_task_count() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The report is still empty and settled() is false even though no task runs.
        QVERIFY(Widgets::report(window).preflight_text->toPlainText().isEmpty());
        QVERIFY(!window.settled());

        // The try-compare runs the event loop, which lets the timer deliver the report.
        FALVORN_TRY_COMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检完成"));
        const QStringList report =
            Widgets::report(window).preflight_text->toPlainText().split(QLatin1Char('\n'));
        // PATH holds only the empty home, so the report says Codex is not ready and warns that
        // codex is not on PATH.
        QVERIFY(report.value(0).startsWith(QStringLiteral("系统：")));
        QCOMPARE(report.value(1), QStringLiteral("Codex ready：False"));
        QVERIFY(report.contains(QStringLiteral("[WARN] Codex 命令: 未在 PATH 中找到 codex")));
        // The preflight adds exactly one log line after the start-up messages.
        QCOMPARE(falvorn::test::logged_after_start(window),
                 QStringList({QStringLiteral("安装前检查已刷新")}));
        // The report widget exists, named and read-only, but stays hidden.
        QVERIFY(Widgets::report(window).preflight_text->isHidden());
        QCOMPARE(Widgets::report(window).preflight_text->objectName(), QStringLiteral("preflight"));
        QVERIFY(Widgets::report(window).preflight_text->isReadOnly());
    }

    // The env file opens a quote and never closes it, so reading it at start fails on its first
    // line.
    void a_refused_env_file_shows_on_the_gate_at_start() {
        fixture_.home().write_file(".falvorn/codex.env",
                                   "export TAVRIN_CODEX_BASE_URL=\"https://unterminated\n");
        ClientWindow window;
        FALVORN_WAIT_FOR_TASKS(window);
        const QString message = Widgets::gate(window).activation_error_label->text();
        // QVERIFY2 prints the actual message when the prefix check fails.
        QVERIFY2(message.startsWith(QStringLiteral("invalid env line 1")), qPrintable(message));
        // The failure sets the error status, logs the same text behind its prefix, leaves the
        // report empty and keeps the gate as the current page.
        QCOMPARE(Widgets::board(window).status_label->text(), QStringLiteral("发生错误"));
        QCOMPARE(falvorn::test::logged_after_start(window),
                 QStringList({QStringLiteral("未预期错误：") + message}));
        QVERIFY(Widgets::report(window).preflight_text->toPlainText().isEmpty());
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);
    }

    // Each icon pixmap is smaller than its label: at most 30 pixels in a 40-pixel label, and at
    // most 34 in a 44-pixel one.
    void icons_load_from_the_resource_root() {
        ClientWindow window;
        window.dashboard();
        QLabel* assistant = window.findChild<QLabel*>(QStringLiteral("assistantIcon"));
        QVERIFY(assistant != nullptr);
        QCOMPARE(assistant->size(), QSize(40, 40));
        QVERIFY(!assistant->pixmap().isNull());
        QVERIFY(assistant->pixmap().width() <= 30 && assistant->pixmap().height() <= 30);
        const QList<QLabel*> icons = window.findChildren<QLabel*>(QStringLiteral("agentIcon"));
        QCOMPARE(icons.size(), 5);  // one per card
        for (QLabel* icon : icons) {
            QCOMPARE(icon->size(), QSize(44, 44));
            QVERIFY(!icon->pixmap().isNull());
            QVERIFY(icon->pixmap().width() <= 34 && icon->pixmap().height() <= 34);
        }
    }

    // resource_root names a folder that is never created, so no icon file can load.
    void missing_icons_leave_the_labels_empty_and_log_nothing() {
        WindowSettings settings;
        settings.resource_root = fixture_.home().path() / "no-resources";
        ClientWindow window(settings);
        window.dashboard();
        // Both the assistant label and every agent label end up with a null pixmap.
        QVERIFY(window.findChild<QLabel*>(QStringLiteral("assistantIcon"))->pixmap().isNull());
        for (QLabel* icon : window.findChildren<QLabel*>(QStringLiteral("agentIcon"))) {
            QVERIFY(icon->pixmap().isNull());
        }
        FALVORN_WAIT_FOR_TASKS(window);
        // The only log line after start is the preflight's. A missing icon adds nothing.
        QCOMPARE(falvorn::test::logged_after_start(window),
                 QStringList({QStringLiteral("安装前检查已刷新")}));
    }

    void the_preflight_uses_the_hidden_codex_command_field() {
        ClientWindow window;
        // Waits for the start-up preflight first so that its result cannot be taken for the one
        // started below.
        FALVORN_WAIT_FOR_TASKS(window);
        // A command that exists on the search path passes the Codex command check.
        const auto bin = fixture_.home().path() / "bin";
        std::filesystem::create_directories(bin);
        fixture_.home().write_file("bin/my-codex", "#!/bin/sh\nexit 0\n");
        // owner_all gives the script execute permission, which the lookup needs.
        std::filesystem::permissions(bin / "my-codex", std::filesystem::perms::owner_all);
        // This local ScopedEnv nests inside the fixture's PATH override and is undone when the
        // slot returns, before cleanup runs.
        falvorn::test::ScopedEnv path("PATH", bin.string());
        // The surrounding spaces are kept on purpose. The file is named without them, so the PASS
        // line proves the command is trimmed before the lookup.
        Widgets::report(window).codex_input->setText(QStringLiteral("  my-codex  "));
        window.run_preflight();
        // run_preflight sets the pending status at once, before any event is processed.
        QCOMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检中"));
        FALVORN_TRY_VERIFY(Widgets::report(window).preflight_text->toPlainText().contains(
            QStringLiteral("[PASS] Codex 命令: ")));
        FALVORN_TRY_COMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检完成"));
        // Waits again so that no preflight is still reading PATH or the home when cleanup removes
        // them.
        FALVORN_WAIT_FOR_TASKS(window);
    }

    void the_layout_follows_the_design() {
        ClientWindow window;
        window.dashboard();
        QWidget* root = window.centralWidget();
        QCOMPARE(root->objectName(), QStringLiteral("root"));
        auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
        QVERIFY(outer != nullptr);
        // Outer margins are left 22, top 16, right 22, bottom 10, with 10 pixels between items.
        QCOMPARE(outer->contentsMargins(), QMargins(22, 16, 22, 10));
        QCOMPARE(outer->spacing(), 10);
        QCOMPARE(qobject_cast<QLabel*>(outer->itemAt(0)->widget())->text(),
                 QStringLiteral("—— 让 AI 成为生产力 ——"));
        QCOMPARE(outer->itemAt(0)->widget()->objectName(), QStringLiteral("brand"));
        // The pages sit in a scroll area, so that a screen smaller than they need scrolls them.
        auto* page_scroll = qobject_cast<QScrollArea*>(outer->itemAt(1)->widget());
        QVERIFY(page_scroll != nullptr);
        QVERIFY(page_scroll->widgetResizable());
        QCOMPARE(page_scroll->widget(), static_cast<QWidget*>(Widgets::stack(window)));
        // Stretch 1 on the page scroll area gives it all the extra height, while the brand line
        // keeps its natural size.
        QCOMPARE(outer->stretch(1), 1);
        QCOMPARE(Widgets::stack(window)->objectName(), QStringLiteral("mainStack"));

        auto* panel = window.findChild<QFrame*>(QStringLiteral("activationPanel"));
        QCOMPARE(panel->minimumWidth(), 520);
        QCOMPARE(panel->maximumWidth(), 620);
        QCOMPARE(panel->layout()->contentsMargins(), QMargins(34, 30, 34, 30));
        QCOMPARE(panel->layout()->spacing(), 12);
        // The window's minimum size is the class constant MINIMUM_SIZE.
        QCOMPARE(window.minimumSize(), ClientWindow::MINIMUM_SIZE);
        // The side columns keep their design width as a minimum and share any extra width.
        QCOMPARE(window.findChild<QFrame*>(QStringLiteral("sidePanel"))->minimumWidth(), 250);
        QCOMPARE(window.findChild<QFrame*>(QStringLiteral("sidePanel"))->maximumWidth(), 330);
        QCOMPARE(window.findChild<QFrame*>(QStringLiteral("controlPanel"))->layout()->contentsMargins(),
                 QMargins(12, 8, 12, 8));
        QCOMPARE(Widgets::board(window).problem_text->parentWidget()->objectName(),
                 QStringLiteral("rightCard"));
        // The right column has no object name, so it is reached as the grandparent of
        // problem_text.
        QWidget* right_column = Widgets::board(window).problem_text->parentWidget()->parentWidget();
        QCOMPARE(right_column->minimumWidth(), 300);
        QCOMPARE(right_column->maximumWidth(), 360);
        QVERIFY(right_column->objectName().isEmpty());
        QStringList titles;
        for (QLabel* title : right_column->findChildren<QLabel*>(QStringLiteral("rightTitle"))) {
            titles << title->text();
        }
        // The right column's four titles, top to bottom.
        QCOMPARE(titles, QStringList({QStringLiteral("当前问题与解决方案"), QStringLiteral("当前模型"),
                                      QStringLiteral("账户信息"), QStringLiteral("AI 基本认知")}));
        auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("toolScroll"));
        QVERIFY(scroll->widgetResizable());
        // The tool list scrolls only vertically and has no frame.
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
        QCOMPARE(scroll->widget()->objectName(), QStringLiteral("toolBox"));
        QCOMPARE(Widgets::board(window).topic_select->width(), 132);
        QCOMPARE(Widgets::board(window).log_text->objectName(), QStringLiteral("chat"));
        QVERIFY(Widgets::board(window).log_text->isReadOnly());
        QVERIFY(Widgets::report(window).codex_input->isHidden());
        // The status is still pending because this test never runs the event loop.
        QCOMPARE(Widgets::board(window).status_label->text(), QStringLiteral("预检中"));
        QCOMPARE(Widgets::board(window).status_label->objectName(), QStringLiteral("bottomStatus"));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("downloadIcon"))->size(), QSize(38, 38));
    }
};

QTEST_MAIN(WindowConstructionTest)
#include "window_construction_test.moc"
