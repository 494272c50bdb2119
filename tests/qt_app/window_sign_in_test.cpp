// Signing in by keyboard, signing in again (the dashboard's button and a refused token), the focus ring,
// and, under a real Secret Service (with_secret_service.sh, `--remembered`), the sign-in remembered
// across windows.
#include <memory>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include "platform/json_text.h"
#include "qt_app/sign_in_memory.h"
#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/scoped_system_info.h"

using falvorn::platform::Json;
using falvorn::qt_app::ClientWindow;
using falvorn::qt_app::SignInMemory;
using falvorn::test::Widgets;

namespace {

// Linear search of every push button in the window; it returns the first one whose text matches
// exactly, or nullptr if none does.
QPushButton* button_with_text(ClientWindow& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

/// Presses "重新激活" and confirms it in the dialog it opens.
void confirm_sign_in_again(ClientWindow& window) {
    // The button and the message box are found by their object names. A failed QVERIFY here
    // returns only from this helper, not from the calling test.
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("signInAgain")), Qt::LeftButton);
    auto* confirm = window.findChild<QMessageBox*>(QStringLiteral("signInAgainConfirm"));
    QVERIFY(confirm != nullptr);
    QAbstractButton* yes = nullptr;
    for (QAbstractButton* button : confirm->buttons()) {
        // Keeps the last button with AcceptRole. That button then has to carry the label "重新激活",
        // which makes sure the confirmation's accepting button is the one pressed.
        yes = confirm->buttonRole(button) == QMessageBox::AcceptRole ? button : yes;
    }
    QVERIFY(yes != nullptr);
    QCOMPARE(yes->text(), QStringLiteral("重新激活"));
    QTest::mouseClick(yes, Qt::LeftButton);
}

/// How many pixels of `widget`, drawn as it now is, have the ring's yellow.
int ring_pixels(QWidget* widget) {
    // grab() renders the widget as it now looks, including its focus drawing, into an image that
    // is scanned pixel by pixel.
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            // The bool adds as 0 or 1. A pixel counts when red is above 240, green is from 191 to
            // 224 and blue is below 60.
            count += colour.red() > 240 && colour.green() > 190 && colour.green() < 225 && colour.blue() < 60;
        }
    }
    return count;
}

}  // namespace

// The default suite. init only starts the fixture, so each test opens its own window through
// open_window, optionally with a scripted gateway.
class WindowSignInTest : public QObject {
    Q_OBJECT

private:
    falvorn::test::WindowFixture fixture_;

    ClientWindow& window() { return fixture_.window(); }

    // An empty scenario keeps the demo gateway's default answers. A non-empty one is sent as
    // compact JSON text in scenario_json. The method then waits until the window is active and its
    // start-up tasks are done.
    void open_window(const Json& scenario = Json::object()) {
        falvorn::test::DemoGatewayOptions options = falvorn::test::default_demo_gateway_options();
        if (!scenario.empty()) {
            options.scenario_json = falvorn::platform::to_compact_text(scenario);
        }
        fixture_.start_gateway(options);
        fixture_.open_window();
        window().show();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        FALVORN_WAIT_FOR_TASKS(window());
    }

    /// The confirmation of "重新激活" once it is shown and one of its buttons has the keyboard focus.
    void open_confirmation(QMessageBox*& confirm, QPushButton*& focused) {
        // Results come back through out-parameters because QVERIFY can only return from a void
        // function. Callers must check QTest::currentTestFailed() afterwards.
        confirm = window().findChild<QMessageBox*>(QStringLiteral("signInAgainConfirm"));
        QVERIFY(confirm != nullptr);
        // Polled until the message box is visible and the focus widget belongs to it. The box can
        // appear before it has the focus.
        QTRY_VERIFY(confirm->isVisible() && QApplication::focusWidget() != nullptr &&
                    QApplication::focusWidget()->window() == confirm);
        focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
        // If the focus is not on a push button, the failure message names the class of whatever
        // has it.
        QVERIFY2(focused != nullptr, QApplication::focusWidget()->metaObject()->className());
    }

private slots:
    void init() { fixture_.start(); }
    void cleanup() { fixture_.finish(); }

    void enter_in_the_code_field_signs_in() {
        open_window();
        QLineEdit* code = Widgets::gate(window()).code_input;
        // The code field must already hold the focus when the window opens, so typing goes
        // straight into it.
        QVERIFY(code->hasFocus());
        QTest::keyClicks(code, falvorn::test::DEMO_CODE);
        QTest::keyClick(code, Qt::Key_Return);
        FALVORN_WAIT_FOR_TASKS(window());
        // Page 1 of the stack is the dashboard; page 0 is the gate.
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    void a_focused_button_is_pressed_by_enter_and_space_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void a_focused_button_is_pressed_by_enter_and_space() {
        QFETCH(int, key);
        open_window();
        QLineEdit* code = Widgets::gate(window()).code_input;
        code->setText(falvorn::test::DEMO_CODE);
        QPushButton* activate = Widgets::gate(window()).activation_button;
        // Focused with a Tab reason, as keyboard navigation would do, before the key is sent to
        // the button.
        activate->setFocus(Qt::TabFocusReason);
        QVERIFY(activate->hasFocus());
        QTest::keyClick(activate, static_cast<Qt::Key>(key));
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    // Each control must draw no yellow while unfocused and enough yellow once focused. The same
    // check then runs on the manual-install label of a missing agent after signing in.
    void every_focusable_control_shows_the_ring_when_focused() {
        open_window();
        window().dashboard();
        const auto shows_the_ring = [](QWidget* control, QWidget* elsewhere) {
            // Checks and assertions inside this lambda return only from the lambda, which is why
            // the loop below tests currentTestFailed.
            QVERIFY(control != nullptr);
            // Enabled first, since a disabled control cannot take the focus and would fail for
            // that reason alone.
            control->setEnabled(true);
            // The focus is moved away first, so the "before" count is taken with the control
            // unfocused.
            elsewhere->setFocus(Qt::TabFocusReason);
            const int before = ring_pixels(control);
            control->setFocus(Qt::TabFocusReason);
            QVERIFY(control->hasFocus());
            const int after = ring_pixels(control);
            // A ring round the whole control: at least its two long sides in yellow.
            QVERIFY2(before == 0 && after >= 2 * control->width(),
                     qPrintable(QStringLiteral("%1: %2 -> %3 yellow pixels")
                                    .arg(control->metaObject()->className())
                                    .arg(before)
                                    .arg(after)));
        };
        QWidget* const controls[] = {
            Widgets::gate(window()).code_input,
            Widgets::gate(window()).activation_button,
            button_with_text(window(), QStringLiteral("查看说明")),
            Widgets::gate(window()).remember_code,
        };
        for (QWidget* control : controls) {
            shows_the_ring(control, Widgets::gate(window()).server_input);
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        // A missing agent's hand-install text takes the focus, for selecting it from the keyboard.
        fixture_.sign_in();
        QPushButton* install = Widgets::board(window()).agent_install_buttons.at("openclaw");
        // Looked up by object name among the siblings of the openclaw card's install button, so it
        // belongs to that card.
        auto* manual = install->parentWidget()->findChild<QLabel*>(QStringLiteral("manualInstall"));
        QVERIFY(manual != nullptr && manual->isVisible());
        // The focus comes from that card's "检查" button, so moving onto the label has to draw the
        // ring.
        shows_the_ring(manual, falvorn::test::card_button(window(), "openclaw", QStringLiteral("检查")));
    }

    // After sign-in the focus starts on the first control of the cards that the catalog left usable,
    // never on 重新激活: on macOS on Apple silicon the desktop app's install, which the catalog enables.
    void after_sign_in_the_focus_is_on_the_first_usable_card_button_data() {
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("tool_id");
        QTest::addColumn<QString>("button");
        QTest::newRow("Linux") << false << QStringLiteral("codex_cli") << QStringLiteral("检查");
        QTest::newRow("macOS on Apple silicon")
            << true << QStringLiteral("codex_desktop") << QStringLiteral("安装");
    }

    void after_sign_in_the_focus_is_on_the_first_usable_card_button() {
        QFETCH(bool, mac);
        QFETCH(QString, tool_id);
        QFETCH(QString, button);
        // Keeps the faked system facts for the whole test. The Linux row gives an x86_64 machine,
        // and the other row the ready-made arm64 Darwin facts.
        fixture_.keep<falvorn::test::ScopedSystemInfo>(
            mac ? falvorn::test::ScopedSystemInfo::darwin_arm64()
                : falvorn::platform::SystemFacts{"Linux", "6.1.0-test", "#1 SMP", "x86_64", "test-host",
                                                 "3.12.0"});
        open_window();
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
        QPushButton* expected = falvorn::test::card_button(window(), tool_id.toStdString(), button);
        QVERIFY(expected != nullptr);
        QVERIFY(expected->isEnabled());
        // Polled rather than checked once, so the focus may land on the expected button some time
        // after the page has changed.
        QTRY_COMPARE(QApplication::focusWidget(), expected);
    }

    // First the three keys that must leave the user signed in, then the Tab-and-Space path that
    // confirms, and finally a normal sign-in again from the cleared gate.
    void the_dashboard_button_asks_then_leads_back_to_an_empty_code_field() {
        open_window();
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
        auto* again = window().findChild<QPushButton*>(QStringLiteral("signInAgain"));
        QVERIFY(again != nullptr);
        QCOMPARE(again->text(), QStringLiteral("重新激活"));

        // It asks first, with 取消 focused: a stray key on it keeps the user signed in.
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Escape}) {
            QTest::mouseClick(again, Qt::LeftButton);
            QMessageBox* confirm = nullptr;
            QPushButton* focused = nullptr;
            open_confirmation(confirm, focused);
            if (QTest::currentTestFailed()) {
                return;
            }
            // 取消 must hold the focus and also be the box's default button, so Return, Space and
            // Escape all cancel.
            QCOMPARE(focused->text(), QStringLiteral("取消"));
            QCOMPARE(confirm->defaultButton(), focused);
            QTest::keyClick(focused, key);
            // Polled until no message box with that name is left among the window's children.
            QTRY_VERIFY(window().findChild<QMessageBox*>(QStringLiteral("signInAgainConfirm")) == nullptr);
            QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
            // The activation must still be there after each cancel, along with the dashboard page.
            QVERIFY(window().activation() != nullptr);
        }

        // Confirmed from the keyboard: Tab to its 重新激活 and Space.
        QTest::mouseClick(again, Qt::LeftButton);
        QMessageBox* confirm = nullptr;
        QPushButton* focused = nullptr;
        open_confirmation(confirm, focused);
        if (QTest::currentTestFailed()) {
            return;
        }
        // Tabs at most five times, waiting after each press for a push button to hold the focus,
        // and stops as soon as it reaches "重新激活".
        for (int tabs = 0; tabs < 5 && focused->text() != QStringLiteral("重新激活"); ++tabs) {
            QTest::keyClick(focused, Qt::Key_Tab);
            QTRY_VERIFY(qobject_cast<QPushButton*>(QApplication::focusWidget()) != nullptr);
            focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
        }
        QCOMPARE(focused->text(), QStringLiteral("重新激活"));
        QTest::keyClick(focused, Qt::Key_Space);
        // Checked straight after the key press, without polling: the page switch back to the gate
        // has to happen synchronously.
        QCOMPARE(Widgets::stack(window())->currentIndex(), 0);
        QCOMPARE(Widgets::gate(window()).code_input->text(), QString());
        // The offscreen platform activates no window when the dialog closes, as a window manager would.
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        QTRY_VERIFY(Widgets::gate(window()).code_input->hasFocus());
        // Signing in once more works as the first time.
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
        // This is the same status text a first sign-in gives, so nothing from the earlier session
        // is left in the text.
        QCOMPARE(Widgets::board(window()).problem_text->text(),
                 QStringLiteral("接口状态：已激活\n安装目录已同步"));
    }

    // First fit_to_screen must keep the window inside the screen's available area. Then, at a
    // fixed 1264x632 size, every visible focusable control on the dashboard must be scrollable
    // into view and reachable inside the window.
    void on_a_small_screen_the_window_fits_and_every_control_can_be_scrolled_to() {
        fixture_.open_window();
        window().fit_to_screen();
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        const QRect available = window().screen()->availableGeometry();
        QVERIFY2(available.contains(window().geometry()), qPrintable(QStringLiteral("%1x%2 on %3x%4")
                                                                         .arg(window().width())
                                                                         .arg(window().height())
                                                                         .arg(available.width())
                                                                         .arg(available.height())));
        // What the window gets on a 1280x720 screen with a 40-pixel panel and a window manager's frame.
        // (The offscreen screen is larger: the minimum is bounded here as fit_to_screen bounds it there.)
        window().setMinimumSize(window().minimumSize().boundedTo(QSize(1264, 632)));
        // Example: a minimum of 1300x700 becomes 1264x632 after the line above, so this resize is
        // allowed.
        window().resize(1264, 632);
        QTRY_COMPARE(window().size(), QSize(1264, 632));
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        // Lets the page switch and layout finish before any geometry is read.
        QApplication::processEvents();
        const QRect inside_window = window().rect();
        for (QWidget* control : window().dashboard()->findChildren<QWidget*>()) {
            // Scroll bars and controls that take no focus are skipped, as are controls that are
            // hidden inside the window.
            if (control->focusPolicy() == Qt::NoFocus || !control->isVisibleTo(&window()) ||
                qobject_cast<QScrollBar*>(control) != nullptr) {
                continue;
            }
            // Scroll every area around the control, innermost first, as a user would.
            for (QWidget* parent = control->parentWidget(); parent != nullptr;
                 parent = parent->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(parent)) {
                    // Zero margins: the control only has to come fully into the view, with no
                    // space around it.
                    area->ensureWidgetVisible(control, 0, 0);
                }
            }
            QApplication::processEvents();
            for (QWidget* parent = control->parentWidget(); parent != nullptr;
                 parent = parent->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(parent)) {
                    const QRect view = area->viewport()->rect();
                    const QRect in_view(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
                    // A view taller than the screen (the conversation) fills the area instead.
                    const bool fits = control->width() <= view.width() && control->height() <= view.height();
                    QVERIFY2(fits ? view.contains(in_view)
                                  : view.intersected(in_view).height() >= view.height() / 2,
                             qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 cut by %6 of %7x%8")
                                            .arg(control->objectName())
                                            .arg(in_view.x())
                                            .arg(in_view.y())
                                            .arg(in_view.width())
                                            .arg(in_view.height())
                                            .arg(area->objectName())
                                            .arg(view.width())
                                            .arg(view.height())));
                }
            }
            const QRect shown(control->mapTo(&window(), QPoint(0, 0)), control->size());
            // A control up to half the window's width and half its height must lie wholly inside
            // the window; a larger one only has to overlap it.
            const bool fits_window =
                shown.width() <= inside_window.width() / 2 && shown.height() <= inside_window.height() / 2;
            QVERIFY2(
                fits_window ? inside_window.contains(shown) : !inside_window.intersected(shown).isEmpty(),
                qPrintable(QStringLiteral("%1 '%2' at %3,%4 %5x%6 is out of reach")
                               .arg(control->metaObject()->className(), control->objectName())
                               .arg(shown.x())
                               .arg(shown.y())
                               .arg(shown.width())
                               .arg(shown.height())));
        }
    }

    void a_refused_token_returns_to_the_gate_with_the_message() {
        // The sign-in's own usage request is answered; the next one refuses the token.
        open_window(
            Json{{"GET /v1/usage",
                  Json::array({Json::object(),
                               Json{{"status", 401}, {"body", R"({"detail":"令牌已失效，请重新激活"})"}}})}});
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
        // "刷新余量" makes the second usage request, which is the one that gets the 401.
        QTest::mouseClick(button_with_text(window(), QStringLiteral("刷新余量")), Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::stack(window())->currentIndex(), 0);
        QCOMPARE(Widgets::gate(window()).activation_error_label->text(),
                 QStringLiteral("HTTP 401: 令牌已失效，请重新激活"));
        // Polled, because the focus may reach the code field after the page has changed.
        QTRY_VERIFY(Widgets::gate(window()).code_input->hasFocus());
        QCOMPARE(Widgets::board(window()).problem_text->text(),
                 QStringLiteral("接口状态：token 已失效\n请按“重新激活”输入激活码"));
        // Other failures stay where they happen.
        fixture_.sign_in(QStringLiteral("WRONG-CODE"));
        QCOMPARE(Widgets::stack(window())->currentIndex(), 0);
    }
};

/// The window's memory across restarts, in a private home with a real, unlocked Secret Service.
class RememberedSignInTest : public QObject {
    Q_OBJECT

private:
    // Each test starts its own gateway in init. Windows are opened through
    // open_remembering_window, and the secret store is read and written directly through
    // SignInMemory.
    falvorn::test::WindowFixture fixture_;

    ClientWindow& open_remembering_window(bool with_address) {
        // remember_sign_in is always on here. Only the server address differs between calls.
        falvorn::qt_app::WindowSettings settings;
        settings.remember_sign_in = true;
        // Without an address the window starts with the remembered one.
        settings.server_url = with_address
                                  ? std::optional<QString>(QString::fromStdString(fixture_.gateway().url()))
                                  : std::nullopt;
        // The returned reference belongs to the fixture and is only valid until close_window or
        // cleanup.
        ClientWindow& window = fixture_.open_window(std::move(settings));
        window.show();
        return window;
    }

    /// What an earlier sign-in with the box ticked leaves: the address, an identifier and the code.
    static bool remember_code(const QString& server) {
        // Stores the address, the identifier "desk" and the demo code. It returns whether the
        // store answered within the timeout, not whether the write succeeded.
        SignInMemory memory;
        memory.remember(server, QStringLiteral("desk"));
        std::optional<SignInMemory::CodeResult> written;
        memory.write_code(server, falvorn::test::DEMO_CODE,
                          [&](const SignInMemory::CodeResult& answer) { written = answer; });
        return QTest::qWaitFor([&] { return written.has_value(); }, falvorn::test::TASK_TIMEOUT_MS);
    }

    static SignInMemory::CodeResult remembered_code(const QString& server) {
        SignInMemory memory;
        std::optional<SignInMemory::CodeResult> result;
        // The answer arrives through the callback, so the wait below pumps events until the store
        // has replied.
        memory.read_code(server, [&](const SignInMemory::CodeResult& answer) { result = answer; });
        [[maybe_unused]] const bool answered =
            QTest::qWaitFor([&] { return result.has_value(); }, falvorn::test::TASK_TIMEOUT_MS);
        // With no reply in time, a failed result carrying "no answer" is returned instead, so
        // polling callers simply try again.
        return result.value_or(SignInMemory::CodeResult{false, {}, QStringLiteral("no answer")});
    }

private slots:
    void initTestCase() {
        // Fails the whole suite at once unless home is inside the temp directory, which keeps the
        // real keyring untouched.
        QVERIFY2(QDir::homePath().startsWith(QDir::tempPath()), "run through with_secret_service.sh");
    }
    void init() {
        fixture_.start();
        fixture_.start_gateway();
    }
    void cleanup() { fixture_.finish(); }

    // The first window signs in with the box ticked and a custom identifier. The second starts
    // without an address and signs in by itself. After "重新激活" the third window stays on the gate.
    void a_ticked_box_signs_in_by_itself_at_the_next_start_until_signing_in_again() {
        const QString server = QString::fromStdString(fixture_.gateway().url());
        ClientWindow& first = open_remembering_window(true);
        QCheckBox* box = Widgets::gate(first).remember_code;
        // The box is only ticked once it has been enabled.
        QTRY_VERIFY_WITH_TIMEOUT(box->isEnabled(), falvorn::test::TASK_TIMEOUT_MS);
        QVERIFY(!box->isChecked());
        box->setChecked(true);
        Widgets::gate(first).fingerprint_input->setText(QStringLiteral("desk-under-test"));
        fixture_.sign_in();
        QCOMPARE(Widgets::stack(first)->currentIndex(), 1);
        // Polled, because write_code answers through a callback some time after the dashboard is
        // shown.
        QTRY_COMPARE_WITH_TIMEOUT(remembered_code(server).code, falvorn::test::DEMO_CODE,
                                  falvorn::test::TASK_TIMEOUT_MS);
        fixture_.close_window();

        // The next start: the address and identifier are back, and it signs in by itself.
        ClientWindow& second = open_remembering_window(false);
        QCOMPARE(Widgets::gate(second).server_input->text(), server);
        QCOMPARE(Widgets::gate(second).fingerprint_input->text(), QStringLiteral("desk-under-test"));
        // The second window starts activating with no click, and the button text shows it.
        QTRY_COMPARE_WITH_TIMEOUT(Widgets::gate(second).activation_button->text(), QStringLiteral("激活中…"),
                                  falvorn::test::TASK_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(Widgets::stack(second)->currentIndex(), 1, falvorn::test::TASK_TIMEOUT_MS);
        FALVORN_WAIT_FOR_TASKS(second);

        // "重新激活" forgets the code: the start after it waits on the gate.
        confirm_sign_in_again(second);
        // Polled until the store no longer returns the code.
        QTRY_COMPARE_WITH_TIMEOUT(remembered_code(server).code, QString(), falvorn::test::TASK_TIMEOUT_MS);
        fixture_.close_window();
        ClientWindow& third = open_remembering_window(false);
        QTRY_VERIFY_WITH_TIMEOUT(Widgets::gate(third).remember_code->isEnabled(),
                                 falvorn::test::TASK_TIMEOUT_MS);
        // With the code forgotten, the third window stays on the gate with an empty code field.
        QCOMPARE(Widgets::stack(third)->currentIndex(), 0);
        QCOMPARE(Widgets::gate(third).code_input->text(), QString());
    }

    void a_window_closed_while_its_code_is_saved_keeps_the_code() {
        const QString server = QString::fromStdString(fixture_.gateway().url());
        ClientWindow& window = open_remembering_window(true);
        QTRY_VERIFY_WITH_TIMEOUT(Widgets::gate(window).remember_code->isEnabled(),
                                 falvorn::test::TASK_TIMEOUT_MS);
        Widgets::gate(window).remember_code->setChecked(true);
        // The user closes the window the moment it signs in. The save starts right after the page
        // changes; two turns of the event loop later it has gone out to the store, still unanswered.
        bool closed = false;
        // Queued connection plus a zero-delay timer, so the close happens on a later turn of the
        // event loop than the page change. The captured references stay valid because the test
        // waits for closed.
        connect(
            Widgets::stack(window), &QStackedWidget::currentChanged, this,
            [&] {
                QTimer::singleShot(0, this, [&] {
                    fixture_.close_window();
                    closed = true;
                });
            },
            Qt::QueuedConnection);
        QTest::keyClicks(Widgets::gate(window).code_input, falvorn::test::DEMO_CODE);
        QTest::mouseClick(Widgets::gate(window).activation_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(closed, falvorn::test::TASK_TIMEOUT_MS);
        // The code still reaches the store even though its window was destroyed before the store
        // answered.
        QTRY_COMPARE_WITH_TIMEOUT(remembered_code(server).code, falvorn::test::DEMO_CODE,
                                  falvorn::test::TASK_TIMEOUT_MS);
    }

    // The code is remembered for the server's address. The address field is then changed before
    // the store answers, so the code must not be used, and no activation request may reach the
    // gateway.
    void a_remembered_code_goes_only_to_the_address_it_was_remembered_for() {
        const QString server = QString::fromStdString(fixture_.gateway().url());
        QVERIFY(remember_code(server));
        ClientWindow& window = open_remembering_window(false);
        // Edited before the secret store could answer: the same server under another name is another address.
        QString elsewhere = server;
        elsewhere.replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
        Widgets::gate(window).server_input->setText(elsewhere);
        QTRY_VERIFY_WITH_TIMEOUT(Widgets::gate(window).remember_code->isEnabled(),
                                 falvorn::test::TASK_TIMEOUT_MS);
        FALVORN_WAIT_FOR_TASKS(window);
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);
        QCOMPARE(Widgets::gate(window).code_input->text(), QString());
        for (const auto& request : fixture_.gateway().requests()) {
            // Every request the gateway received is checked. A path containing "activate" means
            // the code was sent to the other address.
            QVERIFY2(request.path.find("activate") == std::string::npos, "the remembered code was sent");
        }
    }

    void a_refused_remembered_code_is_forgotten() {
        const QString server = QString::fromStdString(fixture_.gateway().url());
        {
            SignInMemory memory;
            memory.remember(server, QStringLiteral("desk"));
            std::optional<SignInMemory::CodeResult> written;
            // The demo gateway only accepts DEMO_CODE, so sending this code at the next start
            // fails.
            memory.write_code(server, QStringLiteral("EXPIRED-CODE"),
                              [&](const SignInMemory::CodeResult& answer) { written = answer; });
            QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), falvorn::test::TASK_TIMEOUT_MS);
        }
        ClientWindow& window = open_remembering_window(false);
        // Polled until the automatic sign-in has failed and put a message on the gate.
        QTRY_VERIFY_WITH_TIMEOUT(!Widgets::gate(window).activation_error_label->text().isEmpty(),
                                 falvorn::test::TASK_TIMEOUT_MS);
        FALVORN_WAIT_FOR_TASKS(window);
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);
        // The failed remembered code unticks the box and is removed from the store.
        QVERIFY(!Widgets::gate(window).remember_code->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(remembered_code(server).code, QString(), falvorn::test::TASK_TIMEOUT_MS);
    }

    void only_the_activations_own_refusal_forgets_the_remembered_code_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("forgotten");
        // The first two rows refuse a request other than the activation, so the code must stay.
        // Only the activation's own 403 forgets it.
        QTest::newRow("catalog rate-limited") << QStringLiteral("GET /agent/api/tools") << 429 << false;
        QTest::newRow("usage not found") << QStringLiteral("GET /v1/usage") << 404 << false;
        QTest::newRow("activation forbidden") << QStringLiteral("POST /agent/api/activate") << 403 << true;
    }

    void only_the_activations_own_refusal_forgets_the_remembered_code() {
        QFETCH(QString, route);
        QFETCH(int, status);
        QFETCH(bool, forgotten);
        // The demo code is good; only the scripted answer refuses, once.
        fixture_.start_gateway([&] {
            falvorn::test::DemoGatewayOptions options = falvorn::test::default_demo_gateway_options();
            options.scenario_json = falvorn::platform::to_compact_text(
                Json{{route.toStdString(),
                      Json::array({Json{{"status", status}, {"body", {{"detail", "不行"}}}}})}});
            return options;
        }());
        const QString server = QString::fromStdString(fixture_.gateway().url());
        QVERIFY(remember_code(server));
        ClientWindow& window = open_remembering_window(false);
        // Example: the rate-limited row expects "HTTP 429: 不行" on the gate.
        const QString message = QStringLiteral("HTTP %1: 不行").arg(status);
        QTRY_COMPARE_WITH_TIMEOUT(Widgets::gate(window).activation_error_label->text(), message,
                                  falvorn::test::TASK_TIMEOUT_MS);
        FALVORN_WAIT_FOR_TASKS(window);
        QCOMPARE(Widgets::stack(window)->currentIndex(), 0);
        // The box stays ticked exactly when the code is kept.
        QCOMPARE(Widgets::gate(window).remember_code->isChecked(), !forgotten);
        QTRY_COMPARE_WITH_TIMEOUT(remembered_code(server).code,
                                  forgotten ? QString() : falvorn::test::DEMO_CODE,
                                  falvorn::test::TASK_TIMEOUT_MS);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // "--remembered" selects the Secret Service suite. The flag itself must not reach qExec, which
    // would take it as an unknown option.
    if (argc > 1 && QByteArray(argv[1]) == "--remembered") {
        RememberedSignInTest test;
        // Example: "test --remembered -v2" is passed on as "test -v2" with argc 2, so the program
        // name still comes first.
        argv[1] = argv[0];
        return QTest::qExec(&test, argc - 1, argv + 1);
    }
    WindowSignInTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_sign_in_test.moc"
