#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "qt_app/client_window.h"
#include "tests/qt_app/window_test_access.h"

namespace falvorn::test {

using Access = qt_app::ClientWindow::TestAccess;

/// The paragraphs of the conversation view, in order.
inline QStringList log_paragraphs(const qt_app::ClientWindow& window) {
    QStringList paragraphs;
    for (QTextBlock block = Access::board(window).log_text->document()->begin(); block.isValid();
         block = block.next()) {
        paragraphs << block.text();
    }
    return paragraphs;
}

/// The non-empty paragraphs of the conversation view after the initial message.
inline QStringList logged_after_start(const qt_app::ClientWindow& window) {
    QStringList lines;
    const QStringList paragraphs = log_paragraphs(window);
    for (qsizetype index = 1; index < paragraphs.size(); ++index) {
        if (!paragraphs[index].isEmpty()) {
            lines << paragraphs[index];
        }
    }
    return lines;
}

inline QString log_text(const qt_app::ClientWindow& window) {
    return Access::board(window).log_text->toPlainText();
}

/// The install, check, configure and open buttons of one agent card, in grid order.
inline QList<QPushButton*> card_buttons(const qt_app::ClientWindow& window, const std::string& tool_id) {
    QPushButton* install = Access::board(window).agent_install_buttons.at(tool_id);
    return install->parentWidget()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

inline QPushButton* card_button(const qt_app::ClientWindow& window, const std::string& tool_id,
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
#define FALVORN_WAIT_FOR_TASKS(window)                                                               \
    QTRY_VERIFY_WITH_TIMEOUT(falvorn::qt_app::ClientWindow::running_task_count() == 0 &&             \
                                 falvorn::qt_app::ClientWindow::TestAccess::events(window)->empty(), \
                             falvorn::test::TASK_TIMEOUT_MS)

#define FALVORN_TRY_COMPARE(actual, expected) \
    QTRY_COMPARE_WITH_TIMEOUT(actual, expected, falvorn::test::TASK_TIMEOUT_MS)
#define FALVORN_TRY_VERIFY(condition) QTRY_VERIFY_WITH_TIMEOUT(condition, falvorn::test::TASK_TIMEOUT_MS)
