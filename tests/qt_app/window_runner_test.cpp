// The task runner: ordering of queued callbacks, failure reports, a failing callback, the manual
// dialog's modal loop, and tasks that outlive their window.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include "desktop_client/gateway.h"
#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/temp_home.h"

using falvorn::qt_app::ClientWindow;
using falvorn::test::Widgets;

// Every test slot gets a freshly started fixture and an open window from init, and cleanup hands
// both back through finish, so no window, task or log carries over from one test to the next.
class WindowRunnerTest : public QObject {
    Q_OBJECT

private:
    // Owns the window under test; window() is only usable between open_window in init and finish
    // in cleanup.
    falvorn::test::WindowFixture fixture_;

    ClientWindow& window() { return fixture_.window(); }

private slots:
    // Qt Test calls this before each test function, and the fixture must be started before a
    // window can be opened on it.
    void init() {
        fixture_.start();
        fixture_.open_window();
        // Start from a quiet window: the start-up preflight has run and been shown.
        FALVORN_WAIT_FOR_TASKS(window());
    }

    void cleanup() { fixture_.finish(); }

    // Two tasks each post 500 callbacks from their own threads; the callbacks must run in the
    // order they were queued, however the two threads interleave, and none may run off the thread
    // that ran the test.
    void callbacks_of_two_tasks_run_in_posting_order_on_the_ui_thread() {
        // The test's lock makes "posted" well defined: a number is drawn and the callback queued at once.
        std::mutex posting;
        int next_number = 0;
        std::vector<int> ran;
        std::atomic<int> off_thread{0};
        QThread* const ui_thread = QThread::currentThread();
        // The lock is held across both drawing the number and calling context.ui, so no other
        // thread can queue a callback between the two. The queue order is then exactly 0, 1, 2 and
        // so on.
        const auto worker = [&](const ClientWindow::TaskContext& context, int count) {
            for (int index = 0; index < count; ++index) {
                std::lock_guard lock(posting);
                const int number = next_number++;
                // The number is captured by value because the loop reuses it; the other captures
                // are references to locals that live until the tasks have been waited for.
                context.ui([&, number](ClientWindow&) {
                    if (QThread::currentThread() != ui_thread) {
                        // Atomic, because a callback that wrongly ran on a worker thread would
                        // bump it at the same time as another.
                        ++off_thread;
                    }
                    ran.push_back(number);
                });
            }
        };
        window().run_task(
            QStringLiteral("A"), [&](const ClientWindow::TaskContext& context) { worker(context, 500); },
            QStringLiteral("A done"));
        window().run_task(
            QStringLiteral("B"), [&](const ClientWindow::TaskContext& context) { worker(context, 500); },
            QStringLiteral("B done"));
        FALVORN_WAIT_FOR_TASKS(window());
        // 500 callbacks from A plus 500 from B give 1000 entries, and entry i must be the number
        // i.
        QCOMPARE(ran.size(), std::size_t{1000});
        for (std::size_t index = 0; index < ran.size(); ++index) {
            QCOMPARE(ran[index], static_cast<int>(index));
        }
        QCOMPARE(off_thread.load(), 0);
    }

    // The busy text is shown at once, and the success text replaces the label only after all three
    // of the task's own updates have run.
    void a_success_shows_its_text_after_every_update_it_posted() {
        ClientWindow& w = window();
        std::vector<QString> seen;
        w.run_task(
            QStringLiteral("工作中"),
            [&w, &seen](const ClientWindow::TaskContext& context) {
                for (int step = 1; step <= 3; ++step) {
                    context.ui([&w, &seen, step](ClientWindow&) {
                        Widgets::board(w).status_label->setText(QStringLiteral("step %1").arg(step));
                        seen.push_back(Widgets::board(w).status_label->text());
                    });
                }
            },
            QStringLiteral("全部完成"));
        // Checked before any waiting: run_task puts the busy text up itself, before any callback
        // has had a chance to run.
        QCOMPARE(Widgets::board(w).status_label->text(), QStringLiteral("工作中"));
        FALVORN_WAIT_FOR_TASKS(w);
        // Each callback reads the label back right after setting it, so this order is the order
        // the three callbacks actually ran in.
        QCOMPARE(seen, (std::vector<QString>{QStringLiteral("step 1"), QStringLiteral("step 2"),
                                             QStringLiteral("step 3")}));
        // The third argument of run_task is the success text, and it has overwritten "step 3", so
        // it came after that update.
        QCOMPARE(Widgets::board(w).status_label->text(), QStringLiteral("全部完成"));
    }

    void the_default_success_text() {
        // No success text is given here, so the status label should fall back to "任务完成" once the
        // empty body returns.
        window().run_task(QStringLiteral("工作中"), [](const ClientWindow::TaskContext&) {});
        FALVORN_TRY_COMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("任务完成"));
    }

    // Row 0 throws the client's own error type and row 1 a plain std::runtime_error with the same
    // message; only the prefix of the logged line differs ("错误：" against "未预期错误：").
    void failures_are_reported_in_three_places_after_earlier_updates_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("log_line");
        QTest::newRow("desktop error") << 0 << QStringLiteral("错误：网关拒绝了请求");
        QTest::newRow("other error") << 1 << QStringLiteral("未预期错误：网关拒绝了请求");
    }

    // The body queues one update and then throws. The update must still be logged before the error
    // line, the status shows "发生错误" rather than the success text, and the gate's error label gets
    // the bare message.
    void failures_are_reported_in_three_places_after_earlier_updates() {
        QFETCH(int, kind);
        QFETCH(QString, log_line);
        ClientWindow& w = window();
        w.run_task(
            QStringLiteral("工作中"),
            [kind](const ClientWindow::TaskContext& context) {
                context.ui([](ClientWindow& target) { target.log(QStringLiteral("第一步")); });
                if (kind == 0) {
                    throw falvorn::desktop_client::DesktopClientError("网关拒绝了请求");
                }
                throw std::runtime_error("网关拒绝了请求");
            },
            QStringLiteral("不应出现"));
        FALVORN_WAIT_FOR_TASKS(w);
        const QStringList lines = falvorn::test::logged_after_start(w);
        // mid(size - 2) keeps the last two lines, so the error line has to come directly after
        // "第一步", with nothing logged between them.
        QCOMPARE(lines.mid(lines.size() - 2), QStringList({QStringLiteral("第一步"), log_line}));
        QCOMPARE(Widgets::board(w).status_label->text(), QStringLiteral("发生错误"));
        QCOMPARE(Widgets::gate(w).activation_error_label->text(), QStringLiteral("网关拒绝了请求"));
        // The gate's label gets it even though the task came from elsewhere; the page does not change.
        QCOMPARE(Widgets::stack(w)->currentIndex(), 0);
    }

    // With the window's timer stopped, callbacks run only when the test fires a tick. The task
    // queues three callbacks and the second one throws. The first tick runs callback 1, stops at 2
    // and drops it, leaving 3 for the second tick.
    void a_failing_callback_is_abandoned_and_the_rest_wait_for_the_next_tick() {
        ClientWindow& w = window();
        QTimer* const timer = Widgets::timer(w);
        // Stopped before run_task, so no tick can run the callbacks before the test counts them.
        timer->stop();
        std::vector<int> ran;
        w.run_task(QStringLiteral("工作中"), [&ran](const ClientWindow::TaskContext& context) {
            context.ui([&ran](ClientWindow&) { ran.push_back(1); });
            context.ui([](ClientWindow&) { throw std::runtime_error("render failed"); });
            context.ui([&ran](ClientWindow&) { ran.push_back(3); });
        });
        // running_task_count is static and counts tasks across windows. Reaching 0 means the body
        // has returned, so all three callbacks are queued before the first tick.
        QTRY_COMPARE_WITH_TIMEOUT(ClientWindow::running_task_count(), 0, falvorn::test::TASK_TIMEOUT_MS);
        const QStringList before = falvorn::test::log_paragraphs(w);
        // One tick of the timer, as its own timeout runs it.
        const auto tick = [timer] { QVERIFY(QMetaObject::invokeMethod(timer, "timeout")); };
        tick();
        QCOMPARE(ran, std::vector<int>{1});
        // Callback 3 is still queued and the success text is still pending, so the window is not
        // settled yet.
        QVERIFY(!w.settled());
        tick();
        QCOMPARE(ran, (std::vector<int>{1, 3}));
        // The success text still appears after a callback failed, because the task body itself
        // returned normally.
        QCOMPARE(Widgets::board(w).status_label->text(), QStringLiteral("任务完成"));
        QVERIFY(w.settled());
        // Nothing about it in the window.
        QCOMPARE(falvorn::test::log_paragraphs(w), before);
        // Restarts the timer stopped above, so queued callbacks run on their own again for
        // cleanup.
        Widgets::timer(w)->start();
    }

    // show_manual blocks in the dialog's modal loop. Work done inside that loop has to show that
    // task updates and the success text still reach the window while the dialog is open.
    void updates_keep_appearing_while_the_manual_is_open() {
        ClientWindow& w = window();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The body blocks on this until the dialog has been found. Its update is therefore posted
        // while the manual is open, not before.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        w.run_task(
            QStringLiteral("工作中"),
            [released](const ClientWindow::TaskContext& context) {
                released.wait();
                context.ui([](ClientWindow& target) { target.log(QStringLiteral("对话框打开时的更新")); });
            },
            QStringLiteral("对话框下完成"));

        bool seen_while_open = false;
        QString title;
        QString html;
        QSize size;
        // Queued before show_manual blocks, so it fires inside the dialog's own event loop. If no
        // modal dialog is active yet, it returns and seen_while_open stays false.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            title = dialog->windowTitle();
            size = dialog->size();
            html = dialog->findChild<QTextEdit*>()->toPlainText();
            // Only now may the task body post its update.
            release.set_value();
            // qWaitFor keeps processing events from inside the modal loop, so the task's callbacks
            // and its success text have to get through while the dialog is still up.
            seen_while_open = QTest::qWaitFor(
                [&] {
                    return Widgets::board(w).status_label->text() == QStringLiteral("对话框下完成") &&
                           falvorn::test::log_text(w).contains(QStringLiteral("对话框打开时的更新"));
                },
                falvorn::test::TASK_TIMEOUT_MS);
            QPushButton* close = nullptr;
            // Keeps the last button whose text is "关闭"; if there is none, the dialog is not closed
            // from here.
            for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                if (button->text() == QStringLiteral("关闭")) {
                    close = button;
                }
            }
            if (close != nullptr) {
                QTest::mouseClick(close, Qt::LeftButton);
            }
        });
        // Only returns after the lambda above has clicked 关闭.
        w.show_manual();  // returns when the dialog closes
        QVERIFY(seen_while_open);
        QCOMPARE(title, QStringLiteral("超级说明书"));
        QCOMPARE(size, QSize(720, 620));
        QVERIFY(html.startsWith(QStringLiteral("Falvorn Client 超级说明书")));
        QVERIFY(
            html.contains(QStringLiteral("~/.falvorn/tools/<tool> 下的 env/profile/state；Claude Code 和 "
                                         "OpenClaw 还会合并进它们自己的设置文件")));
        // No QDialog is left among the window's children once the manual has closed.
        QVERIFY(w.findChildren<QDialog*>().isEmpty());
    }

    // Each of the four button texts must open the manual. button->click() runs the modal loop, the
    // zero-delay timer checks the title there and closes the dialog, and then click returns.
    void the_manual_buttons_open_the_manual() {
        ClientWindow& w = window();
        w.dashboard();
        const QStringList texts{QStringLiteral("查看说明"), QStringLiteral("说明书"),
                                QStringLiteral("详细日志"), QStringLiteral("查看详细日志")};
        for (const QString& text : texts) {
            QPushButton* button = nullptr;
            // If more than one button has the text, the last one found is the one that gets
            // clicked.
            for (QPushButton* candidate : w.findChildren<QPushButton*>()) {
                if (candidate->text() == text) {
                    button = candidate;
                }
            }
            QVERIFY2(button != nullptr, qPrintable(text));
            bool opened = false;
            QTimer::singleShot(0, [&opened] {
                if (QWidget* modal = QApplication::activeModalWidget()) {
                    opened = modal->windowTitle() == QStringLiteral("超级说明书");
                    modal->close();
                }
            });
            button->click();
            // Stays false if no modal widget was active when the timer fired, or if its title was
            // not the manual's.
            QVERIFY2(opened, qPrintable(text));
        }
    }

    // The task stays blocked until its window has been closed. It then queues a callback and
    // throws. Neither the callback nor the failure report may touch the closed window, and the
    // task must still finish.
    void tasks_that_outlive_the_window_touch_nothing_of_it() {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> posted{false};
        {
            window().run_task(
                QStringLiteral("工作中"),
                [released, &posted](const ClientWindow::TaskContext& context) {
                    released.wait();
                    // Queued after the window is gone, as a task body does: it must never run.
                    context.ui([](ClientWindow& gone) { gone.log(QStringLiteral("too late")); });
                    // Set after context.ui returns, so it proves the body really reached the post
                    // after the window had gone.
                    posted = true;
                    throw falvorn::desktop_client::DesktopClientError("after close");
                },
                QStringLiteral("done"));
        }
        // Closed before release, so the post and the throw both happen with no window left.
        fixture_.close_window();
        release.set_value();
        // running_task_count is static, so the task can still be counted after its window is gone.
        QTRY_VERIFY_WITH_TIMEOUT(ClientWindow::running_task_count() == 0, falvorn::test::TASK_TIMEOUT_MS);
        QVERIFY(posted.load());
    }
};

// QTEST_MAIN supplies main and its application object. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(WindowRunnerTest)
#include "window_runner_test.moc"
