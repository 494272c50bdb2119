#pragma once

#include <QString>
#include <QWidget>

#include "platform/http.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace falvorn::qt_app {

/// Page 0, the activation gate: the gateway address, the activation code and the device identifier, the
/// box that remembers the code, the refusal, and the button that signs in.
class GatePage : public QWidget {
    Q_OBJECT

public:
    /// `can_remember`: whether this window may keep the code between starts at all.
    GatePage(const QString& server_url, const QString& device_id, bool can_remember,
             QWidget* parent = nullptr);

    /// The address field with surrounding white space removed.
    QString server_url() const;
    /// The code and the identifier as typed: the gateway trims them itself.
    QString code() const;
    QString device_id() const;
    void set_server_url(const QString& url);
    void set_code(const QString& code);
    void set_device_id(const QString& device_id);

    QString error() const;
    void show_error(const QString& message);

    /// The sign-in button's working look (disabled, "激活中…") or its resting one.
    void show_busy(bool busy);
    bool busy() const;

    /// The caret in the code field, its text selected when `select` (the next keystrokes retype it).
    void focus_code(bool select);

    bool remember_code() const;
    void set_remember_code(bool remember);
    /// Whether the box can be ticked; `problem` (when not empty) says why it cannot.
    void set_remember_available(bool available, const QString& problem = QString());

    /// The network choice: 系统代理, 不使用代理 or 手动 with the address field (as typed, trimmed).
    platform::ProxyMode proxy_mode() const;
    QString proxy_address() const;
    void set_proxy(platform::ProxyMode mode, const QString& address);

signals:
    /// The network choice was changed: another mode, or an edited manual address.
    void proxy_changed();
    /// "激活并进入", or Enter in the code field while no sign-in runs.
    void activate_requested();
    void manual_requested();

private:
    QLineEdit* server_input_ = nullptr;
    QLineEdit* code_input_ = nullptr;
    QLineEdit* fingerprint_input_ = nullptr;
    QLabel* activation_error_label_ = nullptr;
    QPushButton* activation_button_ = nullptr;
    QCheckBox* remember_code_ = nullptr;
    QComboBox* proxy_mode_ = nullptr;
    QLineEdit* proxy_address_ = nullptr;
};

}  // namespace falvorn::qt_app
