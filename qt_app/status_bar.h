#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QProgressBar;

namespace falvorn::qt_app {

/// The dashboard's bottom bar: what the last task reported, an installation's percentage, and the button
/// to the manual.
class StatusBar : public QFrame {
    Q_OBJECT

public:
    explicit StatusBar(QWidget* parent = nullptr);

    void show_status(const QString& text);
    /// A percentage of an installation; `visible` shows the number on the bar.
    void show_progress(int percent, bool visible);
    void set_progress(int percent);

signals:
    void manual_requested();

private:
    QLabel* status_label_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

}  // namespace falvorn::qt_app
