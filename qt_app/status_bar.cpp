/*
 * Builds the dashboard's bottom bar as one horizontal row: an icon, the status label, a progress
 * bar and a button whose only job is to emit manual_requested. The three public setters write
 * straight into the label and the bar, so callers decide when the percentage number shows. The bar
 * keeps the 0 to 100 range set in the constructor.
 */
#include "qt_app/status_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

StatusBar::StatusBar(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setObjectName(QStringLiteral("bottomBar"));
    auto* layout = new QHBoxLayout(this);
    auto* icon = new QLabel(QStringLiteral("↓"));
    icon->setObjectName(QStringLiteral("downloadIcon"));
    icon->setFixedSize(38, 38);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    status_label_ = new QLabel(QStringLiteral("正在安装：等待任务开始"));
    status_label_->setObjectName(QStringLiteral("bottomStatus"));
    layout->addWidget(status_label_);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // The percentage belongs to installations; until one runs there is nothing to count.
    progress_->setTextVisible(false);
    // Stretch factor 1 gives the bar the row's spare width, while the icon, label and button stay
    // near their size hints.
    layout->addWidget(progress_, 1);
    layout->addWidget(_button(QStringLiteral("查看详细日志"), [this] { emit manual_requested(); }));
}

void StatusBar::show_status(const QString& text) {
    status_label_->setText(text);
}

// Unlike set_progress, this also switches the number on or off. QProgressBar ignores a value
// outside 0 to 100, so such a percent leaves the bar where it was.
void StatusBar::show_progress(int percent, bool visible) {
    progress_->setTextVisible(visible);
    progress_->setValue(percent);
}

void StatusBar::set_progress(int percent) {
    progress_->setValue(percent);
}

}  // namespace falvorn::qt_app
