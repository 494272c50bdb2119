// What a person sees at every size the window allows: no text cut, every card button inside the list,
// the caret where the user types first, and the busy and disabled looks. Runs offscreen in the suite
// and once more on a real X server (tests/e2e), where fonts and scroll bars lay out differently.
#include <memory>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>

#include "desktop_client/card_offer.h"
#include "qt_app/command_line.h"
#include "qt_app/control_bar.h"
#include "qt_app/gate_page.h"
#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/temp_home.h"

using falvorn::platform::Json;
using falvorn::qt_app::ClientWindow;
using falvorn::qt_app::ToolCatalog;
using falvorn::test::Widgets;

namespace {

// Reasons as a gateway writes them: whole sentences, one of them with a long unbroken word.
ToolCatalog long_reason_catalog() {
    const auto unavailable = [](const char* id, const char* reason) {
        return Json{{"tool_id", id}, {"available", false}, {"reason", reason}};
    };
    return falvorn::desktop_client::read_tool_catalog(Json{
        {"tools",
         Json::array({
             Json{{"tool_id", "codex_desktop"}, {"available", true}, {"reason", ""}},
             unavailable("claude_code",
                         "Claude Code 暂不提供自动安装，请先用官方命令行安装，客户端会自动配置网关"),
             unavailable("hermes", "Hermes 安装源正在准备中，请先手动安装 hermes 命令，安装后点击“检查”确认"),
             unavailable("openclaw",
                         "OpenClaw installer pending: see "
                         "https://downloads.example.invalid/openclaw/releases/latest-stable"),
         })}});
}

QPushButton* button_with_text(const ClientWindow& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// Where `widget` lies in window coordinates, cut to what its ancestors let show.
QRect visible_rect(const QWidget* widget, const QWidget* window) {
    QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    for (const QWidget* parent = widget->parentWidget(); parent != nullptr && parent != window;
         parent = parent->parentWidget()) {
        rect &= QRect(parent->mapTo(window, QPoint(0, 0)), parent->size());
    }
    return rect & window->rect();
}

// Labels that show text on the current page and could be cut: unwrapped ones narrower than their
// text, wrapped ones shorter than their lines, and any label its containers do not show whole.
QStringList cut_labels(const ClientWindow& window) {
    QStringList cut;
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty() || !label->window()->isVisible() ||
            label->window() != &window) {
            continue;
        }
        bool fits = true;
        if (label->wordWrap()) {
            fits = label->height() >= label->heightForWidth(label->width());
        } else {
            const QSize needed = label->minimumSizeHint();
            fits = label->width() >= needed.width() && label->height() >= needed.height();
        }
        // A label inside the scrolled card list may lie below the visible part; that is scrolling,
        // not cutting.
        const bool scrolled = label->parentWidget() != nullptr &&
                              label->parentWidget()->objectName() == QStringLiteral("toolCard");
        if (!scrolled && visible_rect(label, &window).size() != label->size()) {
            fits = false;
        }
        if (!fits) {
            cut << QStringLiteral("%1 (%2x%3)").arg(label->text()).arg(label->width()).arg(label->height());
        }
    }
    return cut;
}

}  // namespace

class WindowLayoutTest : public QObject {
    Q_OBJECT

private:
    falvorn::test::WindowFixture fixture_;

    ClientWindow& window() { return fixture_.window(); }

    // The dashboard as a sign-in leaves it, without a gateway: long reasons on the cards.
    void show_dashboard() {
        const ToolCatalog catalog = long_reason_catalog();
        for (falvorn::qt_app::AgentCard* card : window().dashboard_page()->cards()) {
            const auto entry = catalog.find(card->tool_id());
            card->show_offer(falvorn::desktop_client::signed_in_card_offer(
                *falvorn::client::find_agent(card->tool_id()),
                entry == catalog.end() ? nullptr : &entry->second, nullptr,
                falvorn::platform::system_facts()));
        }
        window().dashboard_page()->show_usage(QStringLiteral("128.5 元"), QStringLiteral("3"));
        window().dashboard_page()->control_bar()->show_account(
            window().gate_page()->server_url(), QStringLiteral("专业版"), QStringLiteral("demo-token-0"));
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        QApplication::processEvents();
        QApplication::processEvents();
    }

    void resize_to(const QSize& size) {
        window().resize(size);
        // A real X server answers the resize asynchronously.
        QTRY_COMPARE_WITH_TIMEOUT(window().size(), size.expandedTo(window().minimumSize()), 20000);
        QApplication::processEvents();
    }

private slots:
    void init() {
        fixture_.start();
        fixture_.open_window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        // The dashboard joins the window once the gate has been painted; both pages count for the
        // sizes below.
        QTRY_COMPARE_WITH_TIMEOUT(Widgets::stack(window())->count(), 2, 20000);
        // The start-up preflight changes the status text; measure once it has settled.
        FALVORN_WAIT_FOR_TASKS(window());
    }

    void cleanup() { fixture_.finish(); }

    void sizes_data() {
        QTest::addColumn<QSize>("requested");
        QTest::newRow("smaller than allowed") << QSize(1000, 600);
        QTest::newRow("minimum") << ClientWindow::MINIMUM_SIZE;
        QTest::newRow("1280x720") << QSize(1280, 720);
        QTest::newRow("initial") << QSize(1320, 820);
        QTest::newRow("full hd") << QSize(1920, 1080);
    }

    void no_text_is_cut_at_any_allowed_size_data() { sizes_data(); }

    void no_text_is_cut_at_any_allowed_size() {
        QFETCH(QSize, requested);
        QVERIFY(window().minimumSize() == ClientWindow::MINIMUM_SIZE);
        // The layouts themselves must fit into the minimum, or Qt would squeeze them.
        const QSize needed = window().centralWidget()->minimumSizeHint();
        QVERIFY2(needed.width() <= ClientWindow::MINIMUM_SIZE.width() &&
                     needed.height() <= ClientWindow::MINIMUM_SIZE.height(),
                 qPrintable(QStringLiteral("content needs %1x%2").arg(needed.width()).arg(needed.height())));

        resize_to(requested);
        QStringList cut = cut_labels(window());
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("gate: ") + cut.join(QStringLiteral(", "))));
        show_dashboard();
        QApplication::processEvents();
        cut = cut_labels(window());
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("dashboard: ") + cut.join(QStringLiteral(", "))));
    }

    void every_card_button_is_reachable_inside_the_list_data() { sizes_data(); }

    void every_card_button_is_reachable_inside_the_list() {
        QFETCH(QSize, requested);
        resize_to(requested);
        show_dashboard();
        auto* scroll = window().findChild<QScrollArea*>(QStringLiteral("toolScroll"));
        QWidget* viewport = scroll->viewport();
        QVERIFY(scroll->widget()->width() <= viewport->width());
        for (const auto& [tool_id, install] : Widgets::board(window()).agent_install_buttons) {
            for (QPushButton* button : falvorn::test::card_buttons(window(), tool_id)) {
                scroll->ensureWidgetVisible(button, 0, 0);
                QApplication::processEvents();
                const QRect rect(button->mapTo(viewport, QPoint(0, 0)), button->size());
                QVERIFY2(viewport->rect().contains(rect),
                         qPrintable(QString::fromStdString(tool_id) + QStringLiteral(" ") + button->text()));
            }
            // The whole reason is at hand, wrapped on the card and in the tool tip.
            QLabel* status = Widgets::board(window()).agent_status_labels.at(tool_id);
            QVERIFY(status->wordWrap());
            QCOMPARE(status->toolTip(), status->text());
        }
        QCOMPARE(scroll->horizontalScrollBar()->value(), 0);
    }

    void pressing_a_card_button_keeps_the_list_in_place() {
        show_dashboard();
        auto* scroll = window().findChild<QScrollArea*>(QStringLiteral("toolScroll"));
        window().activateWindow();
        // Install buttons wait for the catalog; the check button is there from the start.
        QPushButton* pressed = falvorn::test::card_button(window(), "codex_desktop", QStringLiteral("检查"));
        QVERIFY(pressed != nullptr);
        QVERIFY(pressed->isEnabled());
        pressed->setFocus(Qt::TabFocusReason);
        // A real X server activates the window asynchronously.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), pressed, 20000);
        // Disabled while it has focus, as a running task does: focus moves on within the card.
        pressed->setEnabled(false);
        QApplication::processEvents();
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused != nullptr);
        QCOMPARE(focused->parentWidget(), pressed->parentWidget());
        QCOMPARE(scroll->horizontalScrollBar()->value(), 0);
        pressed->setEnabled(true);
    }

    void the_caret_starts_in_the_code_field() {
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Widgets::gate(window()).code_input));
    }

    void captions_sit_next_to_their_fields() {
        for (QLineEdit* field : {Widgets::gate(window()).server_input, Widgets::gate(window()).code_input,
                                 Widgets::gate(window()).fingerprint_input}) {
            const QLabel* caption = nullptr;
            for (QLabel* label : window().findChildren<QLabel*>(QStringLiteral("label"))) {
                if (label->buddy() == field) {
                    caption = label;
                }
            }
            QVERIFY(caption != nullptr);
            const int gap = field->mapTo(&window(), QPoint(0, 0)).y() -
                            (caption->mapTo(&window(), QPoint(0, 0)).y() + caption->height());
            QVERIFY2(gap >= 0 && gap <= 8, qPrintable(caption->text() + QStringLiteral(": gap %1").arg(gap)));
        }
    }

    void disabled_buttons_look_disabled() {
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        QApplication::processEvents();
        const auto background = [](QPushButton* button) {
            const QImage image = button->grab().toImage();
            return image.pixelColor(image.width() / 2, image.height() / 2);
        };
        for (const std::string tool_id : {"codex_desktop", "claude_code"}) {
            QPushButton* install = Widgets::board(window()).agent_install_buttons.at(tool_id);
            install->setEnabled(false);
            const QColor disabled = background(install);
            install->setEnabled(true);
            const QColor enabled = background(install);
            install->setEnabled(false);
            QVERIFY2(disabled != enabled, tool_id.c_str());
        }
    }

    void the_topic_list_opens_dark() {
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        QApplication::processEvents();
        QAbstractItemView* popup = Widgets::board(window()).topic_select->view();
        QWidget* anchor = popup;
        anchor->ensurePolished();
        const QColor base = popup->palette().color(QPalette::Base);
        const QColor text = popup->palette().color(QPalette::Text);
        QVERIFY2(base.lightness() < 80, qPrintable(base.name()));
        QVERIFY2(text.lightness() > 180, qPrintable(text.name()));
    }

    void the_progress_bar_shows_a_percentage_only_for_installations() {
        QVERIFY(!Widgets::board(window()).progress->isTextVisible());
        FALVORN_WAIT_FOR_TASKS(window());
        // A left-over value from an earlier installation is not shown beside another task's status.
        Widgets::board(window()).progress->setTextVisible(true);
        Widgets::board(window()).progress->setValue(100);
        window().run_preflight();
        QVERIFY(!Widgets::board(window()).progress->isTextVisible());
        QCOMPARE(Widgets::board(window()).progress->value(), 0);
    }

    void the_account_card_captions_its_values() {
        show_dashboard();
        QStringList captions;
        for (QLabel* label :
             Widgets::board(window()).remaining_label->parentWidget()->findChildren<QLabel*>()) {
            if (label->objectName() == QStringLiteral("label")) {
                captions << label->text();
            }
        }
        QCOMPARE(captions, QStringList({QStringLiteral("当前余额"), QStringLiteral("今日请求")}));
        QCOMPARE(Widgets::board(window()).requests_label->text(), QStringLiteral("3"));
        QCOMPARE(Widgets::board(window()).remaining_label->text(), QStringLiteral("128.5 元"));
    }

    void the_preflight_button_opens_the_report() {
        FALVORN_WAIT_FOR_TASKS(window());
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        Widgets::report(window()).preflight_text->setPlainText(QStringLiteral("old report"));
        QTest::mouseClick(button_with_text(window(), QStringLiteral("预检")), Qt::LeftButton);
        QVERIFY(Widgets::report(window()).preflight_dialog != nullptr);
        QTRY_VERIFY(Widgets::report(window()).preflight_dialog->isVisible());
        QVERIFY(Widgets::report(window()).preflight_text->isVisible());
        QCOMPARE(Widgets::report(window()).preflight_text->window(),
                 static_cast<QWidget*>(Widgets::report(window()).preflight_dialog));
        // The run refreshes what the open report shows.
        FALVORN_TRY_VERIFY(
            Widgets::report(window()).preflight_text->toPlainText().startsWith(QStringLiteral("系统：")));
        QCOMPARE(Widgets::board(window()).status_label->text(), QStringLiteral("预检完成"));
        // Closing and pressing again reuses the one report window.
        QDialog* first = Widgets::report(window()).preflight_dialog;
        first->close();
        QTest::mouseClick(button_with_text(window(), QStringLiteral("预检")), Qt::LeftButton);
        QCOMPARE(Widgets::report(window()).preflight_dialog, first);
        QTRY_VERIFY(first->isVisible());
        FALVORN_WAIT_FOR_TASKS(window());
    }
};

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void arguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("none") << QStringList() << QString() << QStringList();
        QTest::newRow("server") << QStringList({"--server", "http://127.0.0.1:9"}) << "http://127.0.0.1:9"
                                << QStringList();
        QTest::newRow("server=") << QStringList({"--server=https://g.example"}) << "https://g.example"
                                 << QStringList();
        QTest::newRow("unknown kept going")
            << QStringList({"--verbose", "--server", "http://a", "extra"}) << "http://a"
            << QStringList({"ignoring unknown argument '--verbose'", "ignoring unknown argument 'extra'"});
        QTest::newRow("server without value")
            << QStringList({"--server"}) << QString()
            << QStringList({"--server needs a URL; using the default address"});
    }

    void arguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, server);
        QFETCH(QStringList, problems);
        const falvorn::qt_app::CommandLine parsed = falvorn::qt_app::parse_command_line(arguments);
        QCOMPARE(parsed.server_url.value_or(QString()), server);
        QCOMPARE(parsed.problems, problems);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int status = 0;
    {
        WindowLayoutTest layout;
        status |= QTest::qExec(&layout, argc, argv);
    }
    CommandLineTest command_line;
    status |= QTest::qExec(&command_line, argc, argv);
    return status;
}

#include "window_layout_test.moc"
