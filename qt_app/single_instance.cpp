#include "qt_app/single_instance.h"

#include <cstdio>
#include <utility>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace falvorn::qt_app {

namespace {

// What a later start sends, and what the running window answers once it has acted on it.
constexpr char SHOW_REQUEST[] = "show\n";
constexpr char SHOW_ANSWER[] = "shown\n";
constexpr int CONNECT_WAIT_MS = 2000;
constexpr int ANSWER_WAIT_MS = 5000;

}  // namespace

SingleInstance::SingleInstance(QString socket_path, QObject* parent)
    : QObject(parent), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::default_socket_path() {
#if defined(Q_OS_WIN)
    // A named pipe: the name carries the user, and the server admits only that user.
    return QStringLiteral("falvorn-client-") + qEnvironmentVariable("USERNAME");
#else
    // Qt refuses a runtime folder that another user owns or that others may enter.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        return QString();
    }
    return QDir(runtime).filePath(QStringLiteral("falvorn-client.socket"));
#endif
}

SingleInstance::Claim SingleInstance::claim() {
    if (socket_path_.isEmpty()) {
        return Claim::first;
    }
    // Two starts at the same moment: the lock lets one of them look and listen before the other looks.
    // A lock left by a crashed process names a dead process id and is taken over.
    QLockFile lock(socket_path_ + QStringLiteral(".lock"));
    lock.tryLock(CONNECT_WAIT_MS);

    QLocalSocket running;
    running.connectToServer(socket_path_);
    if (running.waitForConnected(CONNECT_WAIT_MS)) {
        running.write(SHOW_REQUEST);
        running.waitForBytesWritten(CONNECT_WAIT_MS);
        // A window too busy to answer still runs, so this start ends either way.
        while (!running.canReadLine() && running.waitForReadyRead(ANSWER_WAIT_MS)) {
        }
        const bool answered = running.canReadLine() && running.readLine() == SHOW_ANSWER;
        return answered ? Claim::handed_over : Claim::busy;
    }

    // Nobody answers: whatever sits at the path is the socket of a window that is gone.
    QLocalServer::removeServer(socket_path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::_answer_next_start);
    if (!server_->listen(socket_path_)) {
        std::fprintf(stderr,
                     "falvorn_client: cannot listen on %s (%s); later starts open windows of their own\n",
                     qPrintable(socket_path_), qPrintable(server_->errorString()));
    }
    return Claim::first;
}

void SingleInstance::_answer_next_start() {
    while (QLocalSocket* later = server_->nextPendingConnection()) {
        connect(later, &QLocalSocket::disconnected, later, &QObject::deleteLater);
        const auto answer = [this, later] {
            if (!later->canReadLine()) {
                return;
            }
            if (later->readLine() == SHOW_REQUEST) {
                emit show_requested();
                later->write(SHOW_ANSWER);
                later->flush();
            }
            later->disconnectFromServer();
        };
        connect(later, &QLocalSocket::readyRead, this, answer);
        // The request may have arrived with the connection, before readyRead could be heard.
        answer();
    }
}

}  // namespace falvorn::qt_app
