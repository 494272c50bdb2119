#pragma once

#include <QFrame>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QTextEdit;

namespace falvorn::qt_app {

/// The dashboard's center panel: the install assistant's header, the conversation view that is also the
/// window's log, the topic, the question field and its buttons.
class AssistantPanel : public QFrame {
    Q_OBJECT

public:
    explicit AssistantPanel(QWidget* parent = nullptr);

    /// The header's icon label, drawn once the dashboard joins the window.
    QLabel* icon_label() const { return icon_; }

    /// Appends the message and one empty paragraph after it.
    void log(const QString& message);

    QString topic() const;
    /// The question field with surrounding white space removed.
    QString question() const;
    void clear_question();

signals:
    /// "发送", or Enter in the question field.
    void ask_requested();
    void manual_requested();

private:
    QLabel* icon_ = nullptr;
    QTextEdit* log_text_ = nullptr;
    QComboBox* topic_select_ = nullptr;
    QLineEdit* ask_input_ = nullptr;
};

}  // namespace falvorn::qt_app
