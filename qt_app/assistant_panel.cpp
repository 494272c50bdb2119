/*
 * Builds the dashboard's center panel and serves as the window's log view. The window reads
 * topic() and question() when ask_requested fires, then calls clear_question and log; the panel
 * itself never talks to the gateway.
 */
#include "qt_app/assistant_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

AssistantPanel::AssistantPanel(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setObjectName(QStringLiteral("centerPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    icon_ = new QLabel;
    icon_->setObjectName(QStringLiteral("assistantIcon"));
    icon_->setFixedSize(40, 40);
    header->addWidget(icon_);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("AI 安装助手"));
    title->setObjectName(QStringLiteral("assistantTitle"));
    titles->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("有任何问题都可以问我；出现报错，请把错误码粘给我。"));
    subtitle->setObjectName(QStringLiteral("assistantSub"));
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto* pill = new QLabel(QStringLiteral("🤝 我会一步一步带你装好，不懂英文也没关系"));
    pill->setObjectName(QStringLiteral("pill"));
    header->addWidget(pill);
    layout->addLayout(header);

    log_text_ = new QTextEdit;
    log_text_->setObjectName(QStringLiteral("chat"));
    log_text_->setAccessibleName(QStringLiteral("对话与日志"));
    // Read-only: only log() writes to it.
    log_text_->setReadOnly(true);
    layout->addWidget(log_text_, 1);

    auto* input_row = new QHBoxLayout;
    topic_select_ = new QComboBox;
    // A name no style rule matches: it only lets tools find the selector.
    topic_select_->setObjectName(QStringLiteral("topicSelect"));
    // These texts are what topic() returns and what the window passes on as the topic, so renaming
    // one changes the topic that is sent.
    topic_select_->addItems({QStringLiteral("install"), QStringLiteral("activate"), QStringLiteral("quota"),
                             QStringLiteral("troubleshoot")});
    topic_select_->setCurrentIndex(0);
    topic_select_->setFixedWidth(132);
    input_row->addWidget(topic_select_);
    ask_input_ = _input(QString());
    ask_input_->setObjectName(QStringLiteral("askInput"));
    ask_input_->setPlaceholderText(QStringLiteral("把问题写在这里"));
    ask_input_->setAccessibleName(QStringLiteral("问题"));
    input_row->addWidget(ask_input_, 1);
    // Enter and "发送" emit the same signal, so both go through the one handler in the window.
    connect(ask_input_, &QLineEdit::returnPressed, this, [this] { emit ask_requested(); });
    input_row->addWidget(_button(QStringLiteral("发送"), [this] { emit ask_requested(); }));
    input_row->addWidget(_button(QStringLiteral("详细日志"), [this] { emit manual_requested(); }));
    layout->addLayout(input_row);
}

void AssistantPanel::log(const QString& message) {
    log_text_->append(message);
    // Every call adds two paragraphs, the message and a blank one, which separates entries in the
    // conversation.
    log_text_->append(QString());
}

QString AssistantPanel::topic() const {
    return topic_select_->currentText();
}

QString AssistantPanel::question() const {
    // Trimmed, so a question of only spaces reads as empty and the window turns it down.
    return ask_input_->text().trimmed();
}

void AssistantPanel::clear_question() {
    ask_input_->clear();
}

}  // namespace falvorn::qt_app
