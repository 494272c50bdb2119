#pragma once

#include <string>
#include <utility>

#include <QString>

namespace falvorn::qt_app {

/// The platform's proxy for `url` through Qt's system lookup (on Linux the desktop's settings and PAC
/// files through libproxy; the system settings on macOS and Windows): a proxy URL, or "" for a direct
/// connection. Asked anew at every call, so a changed setting counts at once; safe on any thread.
std::string system_proxy_for(const std::string& url);

/// A manual proxy address split into the address without its password (what may be shown and kept in
/// the settings file) and the password (for the secret store; empty when the address holds none).
std::pair<QString, QString> split_proxy_password(const QString& address);

}  // namespace falvorn::qt_app
