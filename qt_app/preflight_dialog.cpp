/*
 * Builds the non-modal window for the preflight report: the constructor takes the caller's report
 * widget into its layout, and present() brings the already-built window forward.
 */
#include "qt_app/preflight_dialog.h"

#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

PreflightDialog::PreflightDialog(QTextEdit* report, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("preflightDialog"));
    setWindowTitle(QStringLiteral("预检报告"));
    resize(680, 340);
    auto* layout = new QVBoxLayout(this);
    report->setPlaceholderText(QStringLiteral("预检中…"));
    layout->addWidget(report, 1);
    report->show();
    layout->addWidget(_button(QStringLiteral("关闭"), [this] { close(); }), 0, Qt::AlignRight);
}

// Also works while the dialog is already open: show then does nothing, but raise and
// activateWindow still bring it to the front.
void PreflightDialog::present() {
    show();
    raise();
    activateWindow();
}

}  // namespace falvorn::qt_app
