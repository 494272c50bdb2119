#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace falvorn::qt_app {

/// One running window per user. The first start listens on a local socket in the user's runtime
/// folder; a later start finds it, asks the running window to come forward and goes away, so that two
/// windows never race on the same files and installations.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        first,        ///< no window runs: this process shows one and listens for later starts
        handed_over,  ///< a window runs and came forward: this process ends
        busy,         ///< a window runs but did not answer in time: this process ends all the same
    };

    /// `socket_path`: where the socket lives (default_socket_path() in the program).
    explicit SingleInstance(QString socket_path, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    /// The socket for the current user: a fixed name in the runtime folder (owner-only by the
    /// platform's rules); empty when the platform has no usable runtime folder.
    static QString default_socket_path();

    /// Asks a running window to come forward, or becomes the running window. A socket left behind by
    /// a window that crashed is removed. Never throws; a socket that cannot be made lets this start
    /// go on as the first (a second window is better than none).
    Claim claim();

    const QString& socket_path() const { return socket_path_; }

signals:
    /// A later start asked for the window.
    void show_requested();

private:
    void _answer_next_start();

    QString socket_path_;
    QLocalServer* server_ = nullptr;
};

}  // namespace falvorn::qt_app
