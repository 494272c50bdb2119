/*
 * Builds one horizontal row: three captioned values (server address, plan, token prefix) followed
 * by four buttons. Each button's click only re-emits one of the bar's signals, so whoever owns the
 * bar decides what refreshing, preflight, the manual or signing in again do. The three value
 * labels are kept as members so that show_account can later replace their texts. Until then the
 * plan and token read "--" and the server shows the address given here.
 */
#include "qt_app/control_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

ControlBar::ControlBar(const QString& server_url, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setObjectName(QStringLiteral("controlPanel"));
    plan_label_ = _value_label(QStringLiteral("--"));
    token_label_ = _value_label(QStringLiteral("--"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);

    const auto caption = [](const QString& text) {
        auto* label = new QLabel(text);
        label->setObjectName(QStringLiteral("label"));
        return label;
    };
    // Kept as a member because show_account replaces the address passed to the constructor.
    server_value_ = new QLabel(server_url);
    server_value_->setObjectName(QStringLiteral("value"));
    layout->addWidget(caption(QStringLiteral("服务")));
    layout->addWidget(server_value_);
    layout->addWidget(caption(QStringLiteral("套餐")));
    layout->addWidget(plan_label_);
    layout->addWidget(caption(QStringLiteral("Token")));
    layout->addWidget(token_label_);
    layout->addWidget(_button(QStringLiteral("刷新余量"), [this] { emit refresh_usage_requested(); }));
    layout->addWidget(_button(QStringLiteral("预检"), [this] { emit preflight_requested(); }));
    layout->addWidget(_button(QStringLiteral("说明书"), [this] { emit manual_requested(); }));
    auto* sign_in_again = _button(QStringLiteral("重新激活"), [this] { emit sign_in_again_requested(); });
    sign_in_again->setObjectName(QStringLiteral("signInAgain"));
    layout->addWidget(sign_in_again);
    // The trailing stretch takes all spare width, so the labels and buttons stay packed to the
    // left.
    layout->addStretch(1);
}

void ControlBar::show_account(const QString& server_url, const QString& plan_name,
                              const QString& token_prefix) {
    // An empty plan name falls back to the "--" shown at construction. The token prefix is shown
    // as given, so an empty prefix clears the "--".
    plan_label_->setText(plan_name.isEmpty() ? QStringLiteral("--") : plan_name);
    token_label_->setText(token_prefix);
    server_value_->setText(server_url);
}

}  // namespace falvorn::qt_app
