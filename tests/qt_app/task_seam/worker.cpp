// Workers as a task body would write them. Built only by the task-seam tests: the legal form must
// compile, and each illegal one must be refused by the compiler.
#include <QLabel>

#include "qt_app/client_window.h"
#include "qt_app/dashboard_page.h"
#include "qt_app/status_bar.h"

namespace falvorn::qt_app {

void worker(const ClientWindow::TaskContext& context) {
#if defined(FALVORN_SEAM_LEGAL)
    // The only way to the window: a callback that the window runs on its own thread.
    context.ui([](ClientWindow& window) { window.log(QStringLiteral("from the UI thread")); });
#elif defined(FALVORN_SEAM_WINDOW_MEMBER)
    context.window->log(QStringLiteral("from a task thread"));
#elif defined(FALVORN_SEAM_POSTER)
    context.post_([](ClientWindow& window) { window.log(QStringLiteral("around ui()")); });
#elif defined(FALVORN_SEAM_WIDGET)
    // Holding a window reference inside a callback does not open its widgets to the worker either.
    context.ui(
        [](ClientWindow& window) { window.dashboard_->status_bar()->show_status(QStringLiteral("x")); });
#else
#error "choose a case"
#endif
}

}  // namespace falvorn::qt_app
