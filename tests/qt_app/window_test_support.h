#pragma once

#include <map>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include "qt_app/agent_card.h"
#include "qt_app/client_window.h"
#include "qt_app/dashboard_page.h"

namespace falvorn::test {

/// The activation gate's widgets.
struct GateWidgets {
    QLineEdit* server_input = nullptr;
    QLineEdit* code_input = nullptr;
    QLineEdit* fingerprint_input = nullptr;
    QLabel* activation_error_label = nullptr;
    QPushButton* activation_button = nullptr;
    QCheckBox* remember_code = nullptr;
};

/// The dashboard's widgets that the actions read and the renderings change.
struct DashboardWidgets {
    QLabel* server_value = nullptr;
    QLabel* plan_label = nullptr;
    QLabel* remaining_label = nullptr;
    QLabel* token_label = nullptr;
    QLabel* requests_label = nullptr;
    QTextEdit* log_text = nullptr;
    QComboBox* topic_select = nullptr;
    QLineEdit* ask_input = nullptr;
    QLabel* problem_text = nullptr;
    QLabel* status_label = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* sign_in_again_button = nullptr;
    std::map<std::string, QLabel*> agent_status_labels;
    std::map<std::string, QPushButton*> agent_install_buttons;
    QPushButton* project_folder_button = nullptr;
};

/// The preflight's command field (never shown) and its report window.
struct ReportWidgets {
    QLineEdit* codex_input = nullptr;
    QTextEdit* preflight_text = nullptr;
    QDialog* preflight_dialog = nullptr;  ///< there once "预检" was pressed
};

/// A window's widgets as a person's tools find them: by object name, or by position among widgets that
/// share a name the style sheet gives them.
class Widgets {
public:
    static GateWidgets gate(const qt_app::ClientWindow& window) {
        auto* gate = named<QWidget>(window, "activationGate");
        return {named<QLineEdit>(*gate, "activationServer"), named<QLineEdit>(*gate, "activationCode"),
                named<QLineEdit>(*gate, "activationDevice"), named<QLabel>(*gate, "errorText"),
                named<QPushButton>(*gate, "primary"),        named<QCheckBox>(*gate, "rememberCode")};
    }

    /// Found also while the dashboard has not joined the window yet.
    static DashboardWidgets board(qt_app::ClientWindow& window) {
        const QWidget& page = *window.dashboard_page();
        DashboardWidgets widgets;
        // The control bar's values, left to right: the address, the plan, the token prefix.
        const QList<QLabel*> values =
            named<QWidget>(page, "controlPanel")
                ->findChildren<QLabel*>(QStringLiteral("value"), Qt::FindDirectChildrenOnly);
        if (values.size() != 3) {
            qFatal("the control bar has %d values, not 3", static_cast<int>(values.size()));
        }
        widgets.server_value = values[0];
        widgets.plan_label = values[1];
        widgets.token_label = values[2];
        widgets.remaining_label = named<QLabel>(page, "balanceValue");
        widgets.requests_label = named<QLabel>(page, "requestValue");
        widgets.log_text = named<QTextEdit>(page, "chat");
        widgets.topic_select = named<QComboBox>(page, "topicSelect");
        widgets.ask_input = named<QLineEdit>(page, "askInput");
        // The first card of the right column.
        widgets.problem_text = named<QLabel>(page, "rightValue");
        widgets.status_label = named<QLabel>(page, "bottomStatus");
        widgets.progress = named<QProgressBar>(page, "progress");
        widgets.sign_in_again_button = named<QPushButton>(page, "signInAgain");
        widgets.project_folder_button = named<QPushButton>(page, "projectFolderButton");
        for (qt_app::AgentCard* card : page.findChildren<qt_app::AgentCard*>(QStringLiteral("toolCard"))) {
            widgets.agent_status_labels[card->tool_id()] = named<QLabel>(*card, "value");
            // The first button of the card's grid.
            widgets.agent_install_buttons[card->tool_id()] =
                card->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly).value(0);
        }
        return widgets;
    }

    static ReportWidgets report(const qt_app::ClientWindow& window) {
        return {named<QLineEdit>(window, "codexCommand"), named<QTextEdit>(window, "preflight"),
                window.findChild<QDialog*>(QStringLiteral("preflightDialog"))};
    }

    static QStackedWidget* stack(const qt_app::ClientWindow& window) {
        return named<QStackedWidget>(window, "mainStack");
    }

    /// The 80 ms timer that drains the window's queue.
    static QTimer* timer(const qt_app::ClientWindow& window) { return named<QTimer>(window, "eventDrain"); }

private:
    // A missing widget ends the test program at once: every step after it needs it.
    template <typename Widget>
    static Widget* named(const QObject& root, const char* name) {
        auto* found = root.findChild<Widget*>(QString::fromLatin1(name));
        if (found == nullptr) {
            qFatal("no %s named %s", Widget::staticMetaObject.className(), name);
        }
        return found;
    }
};

/// The paragraphs of the conversation view, in order.
inline QStringList log_paragraphs(qt_app::ClientWindow& window) {
    QStringList paragraphs;
    for (QTextBlock block = Widgets::board(window).log_text->document()->begin(); block.isValid();
         block = block.next()) {
        paragraphs << block.text();
    }
    return paragraphs;
}

/// The non-empty paragraphs of the conversation view after the initial message.
inline QStringList logged_after_start(qt_app::ClientWindow& window) {
    QStringList lines;
    const QStringList paragraphs = log_paragraphs(window);
    for (qsizetype index = 1; index < paragraphs.size(); ++index) {
        if (!paragraphs[index].isEmpty()) {
            lines << paragraphs[index];
        }
    }
    return lines;
}

inline QString log_text(qt_app::ClientWindow& window) {
    return Widgets::board(window).log_text->toPlainText();
}

/// The install, check, configure, open and test buttons of one agent card, in grid order.
inline QList<QPushButton*> card_buttons(qt_app::ClientWindow& window, const std::string& tool_id) {
    QPushButton* install = Widgets::board(window).agent_install_buttons.at(tool_id);
    return install->parentWidget()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

inline QPushButton* card_button(qt_app::ClientWindow& window, const std::string& tool_id,
                                const QString& text) {
    for (QPushButton* button : card_buttons(window, tool_id)) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

inline constexpr int TASK_TIMEOUT_MS = 60000;

}  // namespace falvorn::test

/// Waits until every task has ended and the window has run everything they posted.
#define FALVORN_WAIT_FOR_TASKS(window) \
    QTRY_VERIFY_WITH_TIMEOUT((window).settled(), falvorn::test::TASK_TIMEOUT_MS)

#define FALVORN_TRY_COMPARE(actual, expected) \
    QTRY_COMPARE_WITH_TIMEOUT(actual, expected, falvorn::test::TASK_TIMEOUT_MS)
#define FALVORN_TRY_VERIFY(condition) QTRY_VERIFY_WITH_TIMEOUT(condition, falvorn::test::TASK_TIMEOUT_MS)
