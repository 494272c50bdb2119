#pragma once

#include <QDialog>

class QTextEdit;

namespace falvorn::qt_app {

/// The preflight report's window: not modal, so the dashboard stays usable while it is open, and each run
/// of the preflight refreshes its text.
class PreflightDialog : public QDialog {
    Q_OBJECT

public:
    /// Shows `report`, the window's report view, which until now was never placed.
    PreflightDialog(QTextEdit* report, QWidget* parent);

    /// Shows the dialog in front of the window.
    void present();
};

}  // namespace falvorn::qt_app
