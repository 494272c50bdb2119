#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "platform/http.h"

class QSettings;

namespace falvorn::qt_app {

/// What the window remembers between starts. The gateway address and the device identifier go to the
/// platform's settings store (the user's configuration folder); the activation code, only when the user
/// asks for it, goes to the operating system's secret store and never into a file.
class SignInMemory : public QObject {
    Q_OBJECT

public:
    /// The secret store's entry for remembered codes: one service, one key per gateway address, so a
    /// code is only ever sent back to the gateway that accepted it.
    static constexpr const char* SECRET_SERVICE = "Falvorn Client";

    /// Uses the settings store of the user (the configuration folder's falvorn/client.conf).
    explicit SignInMemory(QObject* parent = nullptr);
    ~SignInMemory() override;
    SignInMemory(const SignInMemory&) = delete;
    SignInMemory& operator=(const SignInMemory&) = delete;

    /// The file that holds the remembered address and identifier.
    QString settings_path() const;

    /// The remembered gateway address; empty when none.
    QString server_url() const;
    /// The remembered device identifier; empty when none.
    QString device_id() const;
    /// Remembers both after a sign-in the gateway accepted.
    void remember(const QString& server_url, const QString& device_id);

    /// The outcome of a secret-store request. `available` is false when the platform has no usable
    /// secret store; `problem` then says why, in words for the user.
    struct CodeResult {
        bool available = true;
        QString code;  ///< the remembered code (reads only); empty when none
        QString problem;
    };
    using CodeCallback = std::function<void(const CodeResult&)>;

    // The secret store answers asynchronously, on the event loop; `done` runs on this object's thread.
    /// The code remembered for `server_url`.
    void read_code(const QString& server_url, CodeCallback done);
    /// Keeps `code` for `server_url`, replacing any earlier one.
    void write_code(const QString& server_url, const QString& code, CodeCallback done);
    /// Forgets the code of `server_url`; forgetting a code that is not there succeeds.
    void forget_code(const QString& server_url, CodeCallback done);

    /// The remembered network choice (系统代理 when none) and its manual address, which never holds a
    /// password: that goes to the secret store under the address.
    platform::ProxyMode proxy_mode() const;
    QString proxy_address() const;
    void remember_proxy(platform::ProxyMode mode, const QString& address);
    /// The manual proxy's password, kept for `address` (empty: forgotten). Same answers as the code's.
    void read_proxy_password(const QString& address, CodeCallback done);
    void write_proxy_password(const QString& address, const QString& password, CodeCallback done);

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace falvorn::qt_app
