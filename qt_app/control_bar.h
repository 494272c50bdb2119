#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace falvorn::qt_app {

/// The dashboard's control bar: the gateway address, the plan and the token prefix, and the buttons for
/// the usage refresh, the preflight, the manual and signing in again.
class ControlBar : public QFrame {
    Q_OBJECT

public:
    explicit ControlBar(const QString& server_url, QWidget* parent = nullptr);

    /// The signed-in account: an empty plan name reads "--".
    void show_account(const QString& server_url, const QString& plan_name, const QString& token_prefix);

signals:
    void refresh_usage_requested();
    void preflight_requested();
    void manual_requested();
    void sign_in_again_requested();

private:
    QLabel* server_value_ = nullptr;
    QLabel* plan_label_ = nullptr;
    QLabel* token_label_ = nullptr;
};

}  // namespace falvorn::qt_app
