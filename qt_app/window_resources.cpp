// The window's style sheet and manual are Qt resources built into the program: files a designer or
// translator edits as they are, never C++ string literals.
#include <QFile>

#include "qt_app/client_window.h"

namespace falvorn::qt_app {

namespace {

QString resource_text(const QString& name) {
    QFile file(name);
    // Built into the program: only a broken build lacks it, and a window without its sheet still works.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace

QString style_sheet() {
    return resource_text(QStringLiteral(":/falvorn/style.qss"));
}

QString SUPER_MANUAL_HTML() {
    return resource_text(QStringLiteral(":/falvorn/manual.html"));
}

}  // namespace falvorn::qt_app
