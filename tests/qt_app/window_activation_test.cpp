// Signing in against the demo gateway: refusals, the rendering of a sign-in, failures, the usage
// refresh.
#include <filesystem>
#include <memory>
#include <optional>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "platform/json_text.h"
#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

using falvorn::platform::Json;
using falvorn::qt_app::ClientWindow;
using falvorn::test::DEMO_CODE;
using falvorn::test::DemoGatewayOptions;
using falvorn::test::DemoGatewayProcess;
using falvorn::test::Widgets;

namespace {

// The tooltip an enabled install button must carry, compared in two tests.
const QString INSTALL_TOOLTIP = QStringLiteral("自动下载、校验、安装、配置并打开");
// The line logged last after a successful sign-in, after the activation line and the
// assistant-state line.
const QString CHOOSE_LINE = QStringLiteral("请选择需要的智能体。点击“安装”后，客户端会自动完成后续流程。");

// A token no real gateway would issue.
constexpr const char* FAKE_TOKEN = "fake-token-0123456789abcdef";

// Only the scenario changes from the defaults; a scenario is JSON keyed by "METHOD path", whose
// value is one canned answer (status, body, delay_ms) or a list of answers used in turn, as the
// failed-refresh test shows.
DemoGatewayOptions demo_options(const std::string& scenario = {}) {
    DemoGatewayOptions options = falvorn::test::default_demo_gateway_options();
    options.scenario_json = scenario;
    return options;
}

}  // namespace

class WindowActivationTest : public QObject {
    Q_OBJECT

private:
    // Started in init and finished in cleanup, so each test gets its own gateway, home folder and
    // window.
    falvorn::test::WindowFixture fixture_;

    ClientWindow& window() { return fixture_.window(); }

    // The gateway is started before the window is opened, and the wait lets the window's startup
    // tasks finish before a test touches any widget.
    void open_window(const std::string& scenario = {}) {
        fixture_.start_gateway(demo_options(scenario));
        fixture_.open_window();
        FALVORN_WAIT_FOR_TASKS(window());
    }

private slots:
    // These cases read the desktop card as the catalog left it, which the card does only on macOS on
    // Apple silicon; elsewhere it names the systems it is for.
    void init() {
        fixture_.start();
        fixture_.keep<falvorn::test::ScopedSystemInfo>(falvorn::test::ScopedSystemInfo::darwin_arm64());
    }
    void cleanup() { fixture_.finish(); }

    // Tab and U+3000 are refused as well, so a blank code is judged by Unicode whitespace, not
    // only by ASCII spaces.
    void empty_and_blank_codes_are_refused_data() {
        QTest::addColumn<QString>("code");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks") << QStringLiteral("   ");
        QTest::newRow("tab and ideographic space") << QStringLiteral("\t\u3000");
    }

    // The refusal must stay local: the seeded "old message" proves the label is rewritten, while
    // no task starts, log and status keep their earlier values, and the gateway gets no request.
    void empty_and_blank_codes_are_refused() {
        QFETCH(QString, code);
        open_window();
        Widgets::gate(window()).activation_error_label->setText(QStringLiteral("old message"));
        const QStringList log_before = falvorn::test::log_paragraphs(window());
        const QString status_before = Widgets::board(window()).status_label->text();
        Widgets::gate(window()).code_input->setText(code);
        QTest::mouseClick(Widgets::gate(window()).activation_button, Qt::LeftButton);
        QCOMPARE(Widgets::gate(window()).activation_error_label->text(), QStringLiteral("请输入激活码"));
        QCOMPARE(ClientWindow::running_task_count(), 0);
        QVERIFY(Widgets::gate(window()).activation_button->isEnabled());
        QVERIFY(window().settled());
        QCOMPARE(Widgets::board(window()).status_label->text(), status_before);
        QCOMPARE(falvorn::test::log_paragraphs(window()), log_before);
        QVERIFY(fixture_.gateway().requests().empty());
    }

    void a_sign_in_shows_the_account_and_the_catalog() {
        open_window();
        // With a hermes command on the PATH, the hermes card must read as installed.
        fixture_.put_on_path({"hermes"});
        // Blanks around the address and trailing slashes; blanks around the code.
        const QString address = QString::fromStdString(fixture_.gateway().url());
        Widgets::gate(window()).server_input->setText(QStringLiteral("  ") + address +
                                                      QStringLiteral("/// "));
        // The padded code must reach the gateway trimmed, as the request body checked below shows.
        fixture_.sign_in(QStringLiteral("  ") + DEMO_CODE + QStringLiteral(" "));

        const auto requests = fixture_.gateway().requests();
        QVERIFY(!requests.empty());
        QCOMPARE(QString::fromStdString(requests[0].path), QStringLiteral("/agent/api/activate"));
        QCOMPARE(QString::fromStdString(falvorn::platform::parse_json(requests[0].body).value("code", "")),
                 DEMO_CODE);

        const auto state = window().activation();
        QVERIFY(state != nullptr);
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("已激活"));
        QCOMPARE(Widgets::board(window()).plan_label->text(), QStringLiteral("专业版"));
        // The token label shows 12 characters, equal to the state's token_prefix and never the
        // whole token.
        QCOMPARE(Widgets::board(window()).token_label->text().size(), 12);
        QVERIFY(Widgets::board(window()).token_label->text() == QString::fromStdString(state->token_prefix));
        QVERIFY(Widgets::board(window()).token_label->text() != QString::fromStdString(state->token));
        QCOMPARE(Widgets::board(window()).server_value->text(), address + QStringLiteral("///"));
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("128.5 元"));
        QCOMPARE(Widgets::board(window()).requests_label->text(), QStringLiteral("3"));
        QCOMPARE(Widgets::board(window()).problem_text->text(),
                 QStringLiteral("接口状态：已激活\n安装目录已同步"));
        QVERIFY(Widgets::gate(window()).activation_button->isEnabled());
        QVERIFY(Widgets::gate(window()).activation_error_label->text().isEmpty());
        QVERIFY(window().usage_payload() != nullptr);
        // Four catalog entries arrive from the demo gateway; the three cards below cover its three
        // cases.
        QCOMPARE(window().tool_catalog()->size(), std::size_t{4});

        // Available and not installed; unavailable with a reason; installed but unavailable.
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("可安装"));
        QPushButton* codex = Widgets::board(window()).agent_install_buttons.at("codex_desktop");
        QVERIFY(codex->isEnabled());
        QCOMPARE(codex->text(), QStringLiteral("安装"));
        QCOMPARE(codex->toolTip(), INSTALL_TOOLTIP);
        const QString claude_reason =
            QStringLiteral("Claude Code 暂不提供自动安装，请先用官方命令行安装，客户端会自动配置网关");
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("claude_code")->text(), claude_reason);
        QPushButton* claude = Widgets::board(window()).agent_install_buttons.at("claude_code");
        QVERIFY(!claude->isEnabled());
        QCOMPARE(claude->text(), QStringLiteral("安装"));
        QCOMPARE(claude->toolTip(), claude_reason);
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("hermes")->text(), QStringLiteral("已安装"));
        QPushButton* hermes = Widgets::board(window()).agent_install_buttons.at("hermes");
        QVERIFY(!hermes->isEnabled());
        QCOMPARE(hermes->text(), QStringLiteral("更新"));
        QCOMPARE(hermes->toolTip(), QStringLiteral("Hermes 安装源正在准备中，请先手动安装 hermes 命令"));

        const QString state_path =
            QString::fromStdString((fixture_.home().path() / ".falvorn/assistant-state.json").string());
        // The final three log lines are checked together: plan and token prefix, then the state
        // file path, then the prompt to choose.
        const QStringList lines = falvorn::test::logged_after_start(window());
        QCOMPARE(
            lines.mid(lines.size() - 3),
            QStringList({QStringLiteral("激活成功：专业版 / ") + Widgets::board(window()).token_label->text(),
                         QStringLiteral("安装助手 agent 已激活：") + state_path, CHOOSE_LINE}));

        const std::string state_text =
            falvorn::test::read_file(fixture_.home().path() / ".falvorn/assistant-state.json");
        // The full token must not be written to the state file as text; only its prefix is
        // compared.
        QVERIFY(state_text.find(state->token) == std::string::npos);
        const Json written = falvorn::platform::parse_json(state_text);
        QCOMPARE(QString::fromStdString(written.at("server_url").get<std::string>()), address);
        QVERIFY(written.at("token_prefix").get<std::string>() == state->token_prefix);
    }

    // Sparse answers: an empty plan name shows "--", usage without a request count shows "--", and
    // remaining 12 with unit USD shows "12 USD"; the token comes from api_keys, so the logged
    // prefix is its 12 leading characters, "fake-token-0".
    void a_sparse_gateway_answer_renders_the_fallbacks() {
        const Json activation = {{"plan", {{"name", ""}}}, {"api_keys", {{"TAVRIN_API_KEY", FAKE_TOKEN}}}};
        const Json usage = {{"remaining", 12}, {"unit", "USD"}};
        // A missing reason and a null reason render alike; a reason on an available tool is not
        // shown; the entry without tool_id is left out, which is why the catalog holds three.
        const Json tools = {{"tools",
                             {{{"tool_id", "codex_desktop"}, {"available", false}},
                              {{"tool_id", "claude_code"}, {"available", true}, {"reason", "ignored"}},
                              {{"tool_id", "hermes"}, {"available", false}, {"reason", nullptr}},
                              {{"display_name", "no id"}, {"available", true}}}}};
        const Json scenario = {{"POST /agent/api/activate", {{"body", activation}}},
                               {"GET /v1/usage", {{"body", usage}}},
                               {"GET /agent/api/tools", {{"body", tools}}}};
        open_window(falvorn::platform::to_compact_text(scenario));
        // openclaw is not in the catalog, yet its card must show as installed, with a disabled
        // "更新" button, because its command is on the PATH.
        fixture_.put_on_path({"openclaw"});
        fixture_.sign_in();

        QCOMPARE(Widgets::board(window()).plan_label->text(), QStringLiteral("--"));
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("12 USD"));
        QCOMPARE(Widgets::board(window()).requests_label->text(), QStringLiteral("--"));
        QVERIFY(falvorn::test::logged_after_start(window()).contains(
            QStringLiteral("激活成功： / fake-token-0")));

        struct Expected {
            const char* tool_id;
            QString status;
            QString button;
            bool enabled;
            QString tooltip;
        };
        const Expected expected[] = {
            {"codex_desktop", QStringLiteral("暂未发布"), QStringLiteral("安装"), false,
             QStringLiteral("自动安装源尚未发布")},
            {"claude_code", QStringLiteral("可安装"), QStringLiteral("安装"), true, INSTALL_TOOLTIP},
            {"hermes", QStringLiteral("暂未发布"), QStringLiteral("安装"), false,
             QStringLiteral("自动安装源尚未发布")},
            {"openclaw", QStringLiteral("已安装"), QStringLiteral("更新"), false,
             QStringLiteral("自动安装源尚未发布")},
        };
        for (const Expected& card : expected) {
            QCOMPARE(Widgets::board(window()).agent_status_labels.at(card.tool_id)->text(), card.status);
            QPushButton* button = Widgets::board(window()).agent_install_buttons.at(card.tool_id);
            QCOMPARE(button->text(), card.button);
            QCOMPARE(button->isEnabled(), card.enabled);
            QCOMPARE(button->toolTip(), card.tooltip);
        }
        QCOMPARE(window().tool_catalog()->size(), std::size_t{3});
    }

    // Columns: canned gateway answers, code typed, address to use (empty keeps the default),
    // prefix of the log line, and the start of the message shown on the gate.
    void gateway_failures_leave_the_gate_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("log_prefix");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused code")
            << QString() << QStringLiteral("WRONG-CODE") << QString() << QStringLiteral("错误：")
            << QStringLiteral("HTTP 403: 激活码无效或已过期");
        // The code is accepted yet the sign-in fails as a whole, so no state may be kept.
        QTest::newRow("catalog fails after the code was accepted")
            << QStringLiteral(
                   R"({"GET /agent/api/tools": {"status": 503, "body": {"detail": "目录维护中"}}})")
            << DEMO_CODE << QString() << QStringLiteral("错误：") << QStringLiteral("HTTP 503: 目录维护中");
        QTest::newRow("no token") << QStringLiteral(R"({"POST /agent/api/activate": {"body": {"plan": {}}}})")
                                  << DEMO_CODE << QString() << QStringLiteral("错误：")
                                  << QStringLiteral("activation response did not include a user token");
        // A body that is not JSON logs under "未预期错误：" with some message, so only a non-empty text
        // is required.
        QTest::newRow("not JSON") << QStringLiteral(R"({"POST /agent/api/activate": {"body": "<html>"}})")
                                  << DEMO_CODE << QString() << QStringLiteral("未预期错误：") << QString();
        QTest::newRow("refused connection")
            << QString() << DEMO_CODE << QStringLiteral("http://127.0.0.1:1") << QStringLiteral("错误：")
            << QStringLiteral("cannot connect to gateway: ");
        // A blank address fails without a prescribed message; only the shared checks below apply.
        QTest::newRow("empty address")
            << QString() << DEMO_CODE << QStringLiteral("   ") << QString() << QString();
    }

    void gateway_failures_leave_the_gate() {
        QFETCH(QString, scenario);
        QFETCH(QString, code);
        QFETCH(QString, server);
        QFETCH(QString, log_prefix);
        QFETCH(QString, message);
        open_window(scenario.toStdString());
        if (!server.isEmpty()) {
            Widgets::gate(window()).server_input->setText(server);
        }
        fixture_.sign_in(code);

        // Every failure leaves the window on page 0 with no activation, usage or catalog kept and
        // the button enabled.
        QCOMPARE(Widgets::stack(window())->currentIndex(), 0);
        QVERIFY(window().activation() == nullptr);
        QVERIFY(window().usage_payload() == nullptr);
        QVERIFY(window().tool_catalog()->empty());
        QVERIFY(Widgets::gate(window()).activation_button->isEnabled());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        const QString shown = Widgets::gate(window()).activation_error_label->text();
        QVERIFY(!shown.isEmpty());
        QVERIFY2(shown.startsWith(message), qPrintable(shown));
        // Messages ending in ": " or empty are prefixes; the shown text must add detail after
        // them, such as the connection error. Any other message must match exactly.
        if (message.endsWith(QStringLiteral(": ")) || message.isEmpty()) {
            QVERIFY(shown.size() > message.size());
        } else {
            QCOMPARE(shown, message);
        }
        const QString last = falvorn::test::logged_after_start(window()).last();
        QVERIFY2(last.endsWith(shown), qPrintable(last));
        // The last log line starts with the row's prefix, or with "错误" when none is given, or with
        // "未预期错误：".
        QVERIFY2(last.startsWith(log_prefix.isEmpty() ? QStringLiteral("错误") : log_prefix) ||
                     last.startsWith(QStringLiteral("未预期错误：")),
                 qPrintable(last));
        // No state file, even in the row where activation itself succeeded before the catalog
        // failed.
        QVERIFY(!std::filesystem::exists(fixture_.home().path() / ".falvorn/assistant-state.json"));
        QCOMPARE(Widgets::board(window()).agent_status_labels.at("codex_desktop")->text(),
                 QStringLiteral("未检查"));
    }

    void the_activate_button_is_disabled_while_its_task_runs() {
        // The 1500 ms delay on activation keeps the task running long enough to read the button
        // and status while it is busy.
        open_window(R"({"POST /agent/api/activate": {"delay_ms": 1500}})");
        Widgets::gate(window()).code_input->setText(DEMO_CODE);
        QTest::mouseClick(Widgets::gate(window()).activation_button, Qt::LeftButton);
        QVERIFY(!Widgets::gate(window()).activation_button->isEnabled());
        // The gate itself shows that the sign-in is working.
        QCOMPARE(Widgets::gate(window()).activation_button->text(), QStringLiteral("激活中…"));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("激活中"));
        QVERIFY(Widgets::gate(window()).activation_error_label->text().isEmpty());
        FALVORN_WAIT_FOR_TASKS(window());
        QVERIFY(Widgets::gate(window()).activation_button->isEnabled());
        QCOMPARE(Widgets::gate(window()).activation_button->text(), QStringLiteral("激活并进入"));
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    void after_a_failed_sign_in_keystrokes_retype_the_code() {
        open_window();
        window().show();
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        const QString address = Widgets::gate(window()).server_input->text();
        QTest::keyClicks(Widgets::gate(window()).code_input, QStringLiteral("WRONG-CODE"));
        // A click gives the button focus; disabling it must not hand focus to the address.
        Widgets::gate(window()).activation_button->setFocus(Qt::MouseFocusReason);
        QTest::mouseClick(Widgets::gate(window()).activation_button, Qt::LeftButton);
        // Focus must be on the code input at once, before the task ends, and not on the address
        // input.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Widgets::gate(window()).code_input));
        FALVORN_WAIT_FOR_TASKS(window());
        QVERIFY(!Widgets::gate(window()).activation_error_label->text().isEmpty());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Widgets::gate(window()).code_input));
        // The whole wrong code is selected, so the next keystrokes replace it: typing DEMO_CODE
        // into the focused widget leaves exactly DEMO_CODE and the address unchanged.
        QCOMPARE(Widgets::gate(window()).code_input->selectedText(), QStringLiteral("WRONG-CODE"));

        QTest::keyClicks(QApplication::focusWidget(), DEMO_CODE);
        QCOMPARE(Widgets::gate(window()).code_input->text(), DEMO_CODE);
        QCOMPARE(Widgets::gate(window()).server_input->text(), address);
        QTest::mouseClick(Widgets::gate(window()).activation_button, Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::stack(window())->currentIndex(), 1);
    }

    void the_usage_refresh_needs_a_sign_in_and_renders_the_answer() {
        open_window();
        // Without a sign-in the refresh only logs "请先激活" and starts no task.
        window().refresh_usage();
        QCOMPARE(falvorn::test::logged_after_start(window()).last(), QStringLiteral("请先激活"));
        QCOMPARE(ClientWindow::running_task_count(), 0);

        fixture_.sign_in();
        const auto before = window().usage_payload();
        QPushButton* refresh = nullptr;
        // The refresh button is found by its label; with several matches the last one would be
        // used.
        for (QPushButton* button : window().findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("刷新余量")) {
                refresh = button;
            }
        }
        QVERIFY(refresh != nullptr);
        QTest::mouseClick(refresh, Qt::LeftButton);
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("刷新余量中"));
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("余量已刷新"));
        QCOMPARE(falvorn::test::logged_after_start(window()).last(), QStringLiteral("余量已刷新"));
        // Each refresh stores a new usage payload, so the pointer changes even when the values
        // shown stay the same.
        QVERIFY(window().usage_payload() != before);
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("128.5 元"));
        const auto requests = fixture_.gateway().requests();
        // The refresh asks the gateway for one day of usage.
        QCOMPARE(QString::fromStdString(requests.back().path), QStringLiteral("/v1/usage?days=1"));
    }

    void a_failed_refresh_keeps_the_shown_values() {
        // The first usage answer is the default one used during sign-in; the second, used by the
        // refresh, is a 500.
        open_window(R"({"GET /v1/usage": [{}, {"status": 500, "body": {"message": "busy"}}]})");
        fixture_.sign_in();
        const auto before = window().usage_payload();
        window().refresh_usage();
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("发生错误"));
        QCOMPARE(Widgets::gate(window()).activation_error_label->text(), QStringLiteral("HTTP 500: busy"));
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("128.5 元"));
        // A failed refresh keeps both the shown remaining value and the same payload object, while
        // the error appears on the gate label.
        QVERIFY(window().usage_payload() == before);
    }

    void a_task_uses_the_address_as_edited() {
        open_window();
        fixture_.sign_in();
        // A second gateway whose usage differs; held in a unique_ptr so its process ends with the
        // test.
        auto other = std::make_unique<DemoGatewayProcess>(
            demo_options(R"({"GET /v1/usage": {"body": {"remaining": 7, "unit": "元"}}})"));
        Widgets::gate(window()).server_input->setText(
            QStringLiteral(" ") + QString::fromStdString(other->url()) + QStringLiteral("\t"));
        window().refresh_usage();
        FALVORN_WAIT_FOR_TASKS(window());
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("7 元"));
        QCOMPARE(other->requests().size(), std::size_t{1});
    }
};

// QTEST_MAIN creates a widget application here, since the window and its buttons are real widgets.
QTEST_MAIN(WindowActivationTest)
#include "window_activation_test.moc"
