// The manual dialog.
#include "qt_app/client_window.h"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

void ClientWindow::show_manual() {
    // Owned by the window while open, so the window's style sheet reaches it; gone when this returns.
    const QPointer<QDialog> dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("超级说明书"));
    dialog->resize(720, 620);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QTextEdit;
    text->setReadOnly(true);
    text->setHtml(SUPER_MANUAL_HTML());
    layout->addWidget(text);
    QDialog* const target = dialog;
    layout->addWidget(_button(QStringLiteral("关闭"), [target] { target->close(); }));
    dialog->exec();
    delete dialog.data();
}

}  // namespace falvorn::qt_app
