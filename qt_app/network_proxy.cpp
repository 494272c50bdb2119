#include "qt_app/network_proxy.h"

#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

namespace falvorn::qt_app {

std::string system_proxy_for(const std::string& url) {
    const QList<QNetworkProxy> answers =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QString::fromStdString(url))));
    // The answers are in the order to try; the first one this client can use decides.
    for (const QNetworkProxy& proxy : answers) {
        QString scheme;
        // NoProxy ends the search with "" even if later answers name a proxy; HTTP and caching
        // HTTP map to http, SOCKS5 to socks5h, and any other type is skipped.
        switch (proxy.type()) {
            case QNetworkProxy::NoProxy:
                return {};
            case QNetworkProxy::HttpProxy:
            case QNetworkProxy::HttpCachingProxy:
                scheme = QStringLiteral("http");
                break;
            case QNetworkProxy::Socks5Proxy:
                scheme = QStringLiteral("socks5h");
                break;
            default:
                continue;
        }
        QUrl address;
        address.setScheme(scheme);
        address.setHost(proxy.hostName());
        address.setPort(proxy.port());
        address.setUserName(proxy.user());
        address.setPassword(proxy.password());
        return address.toString(QUrl::FullyEncoded).toStdString();
    }
    return {};
}

std::pair<QString, QString> split_proxy_password(const QString& address) {
    if (!address.contains(QLatin1Char('@'))) {
        return {address, QString()};
    }
    // Without a scheme, "user:password@host" would read as scheme "user".
    QUrl url(address.contains(QLatin1String("://")) ? address : QStringLiteral("http://") + address);
    // A '@' with no password before it (user@host), or an address QUrl rejects, comes back whole.
    if (!url.isValid() || url.password().isEmpty()) {
        return {address, QString()};
    }
    const QString password = url.password(QUrl::FullyDecoded);
    url.setPassword(QString());
    return {url.toString(QUrl::FullyEncoded), password};
}

}  // namespace falvorn::qt_app
