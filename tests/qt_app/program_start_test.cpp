// The program as a user starts it: help and version without a display, and one window per user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "qt_app/command_line.h"
#include "qt_app/single_instance.h"

namespace {

using falvorn::qt_app::SingleInstance;

// Bounds every wait on a child process and every polling loop in this file, including the probe
// loop and the wait for the later claim's thread.
constexpr int PROCESS_TIMEOUT_MS = 60000;

/// The environment of a user whose home and runtime folder are private to the test.
QProcessEnvironment private_user(const QTemporaryDir& dir) {
    // Starting from the system environment keeps variables such as PATH, while the three overrides
    // move home, configuration and runtime folders into the temporary directory, so the socket the
    // program creates lands under dir/run rather than the real user's folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    QDir(dir.path()).mkpath(QStringLiteral("home"));
    QDir(dir.path()).mkpath(QStringLiteral("run"));
    // The runtime folder is made owner-only (mode 0700) after mkpath has created it; a per-user
    // runtime folder is expected to have these permissions.
    QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return env;
}

/// A socket file at `path` that nobody listens on, as a crashed window leaves it.
void leave_dead_socket(const QString& path) {
    // Binding a Unix socket creates its file on disk; closing it without ever listening leaves
    // that file behind with nothing accepting, so a connect to the path is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // The zero-filled address keeps sun_path terminated after the memcpy, which copies no
    // terminator; the encoded path must be shorter than sun_path for this to hold.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(path));
}

class ProgramStartTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the arguments and the exact first line expected on standard output; the "-h
    // after --server" row requires help to be found even after an option that takes a value.
    void help_and_version_need_no_display_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("first_line");
        QTest::newRow("--help") << QStringList{"--help"}
                                << QString::fromLatin1(falvorn::qt_app::COMMAND_LINE_USAGE);
        QTest::newRow("-h") << QStringList{"-h"} << QString::fromLatin1(falvorn::qt_app::COMMAND_LINE_USAGE);
        QTest::newRow("-h after --server") << QStringList{"--server", "http://127.0.0.1:9", "-h"}
                                           << QString::fromLatin1(falvorn::qt_app::COMMAND_LINE_USAGE);
        QTest::newRow("--version") << QStringList{"--version"}
                                   << QStringLiteral("falvorn_client " FALVORN_VERSION);
    }

    void help_and_version_need_no_display() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, first_line);
        QTemporaryDir dir;
        QProcessEnvironment env = private_user(dir);
        // With the X platform asked for and no display, opening a window would abort the program.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess program;
        program.setProcessEnvironment(env);
        // FALVORN_CLIENT_BIN is a build-time macro naming the client executable, which runs as a
        // separate process with the stripped environment.
        program.start(QStringLiteral(FALVORN_CLIENT_BIN), arguments);
        QVERIFY(program.waitForFinished(PROCESS_TIMEOUT_MS));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.readAllStandardError(), QByteArray());
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        // Output must end in a newline, and its first line is compared exactly with the row's
        // expected line.
        QVERIFY2(out.endsWith(QLatin1Char('\n')), qPrintable(out));
        QCOMPARE(out.section(QLatin1Char('\n'), 0, 0), first_line);
        // Rows whose expected line begins with "usage" are help rows and must list every option;
        // the version row must be exactly one line, so its output holds a single newline.
        if (first_line.startsWith(QLatin1String("usage"))) {
            for (const char* option : {"--server URL", "-h, --help", "--version"}) {
                QVERIFY2(out.contains(QLatin1String(option)), option);
            }
        } else {
            QCOMPARE(out.count(QLatin1Char('\n')), 1);
        }
    }

    void a_second_start_brings_the_first_window_forward_and_exits() {
        QTemporaryDir dir;
        const QProcessEnvironment env = private_user(dir);
        // The client's socket lives under XDG_RUNTIME_DIR, which private_user pointed at dir/run;
        // the dead socket left here must not stop the first start.
        const QString socket = dir.filePath(QStringLiteral("run/falvorn-client.socket"));
        leave_dead_socket(socket);

        QProcess first;
        first.setProcessEnvironment(env);
        // The first instance's error output goes to the test's own, since only the second
        // instance's error text is compared.
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(FALVORN_CLIENT_BIN),
                    {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--server"),
                     QStringLiteral("http://127.0.0.1:1")});
        QVERIFY(first.waitForStarted(PROCESS_TIMEOUT_MS));
        // The crashed window's socket did not stop it: it listens in its place.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(socket);
                return probe.waitForConnected(1000);
            }(),
            PROCESS_TIMEOUT_MS);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(socket).constData(), &info), 0);
        // Masking with 0077 keeps only the group and other permission bits; for example, mode 0755
        // would leave 055 and fail, so the socket must be owner-only.
        QCOMPARE(info.st_mode & 0077U, 0U);

        QProcess second;
        second.setProcessEnvironment(env);
        // Started without --server, the second instance must exit 0 with exactly this message
        // while the first is still running.
        second.start(QStringLiteral(FALVORN_CLIENT_BIN),
                     {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        QVERIFY(second.waitForFinished(PROCESS_TIMEOUT_MS));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(second.readAllStandardError()),
                 QStringLiteral("falvorn_client: the window is already open; it was brought to the front\n"));
        QCOMPARE(first.state(), QProcess::Running);

        first.terminate();
        QVERIFY(first.waitForFinished(PROCESS_TIMEOUT_MS));
    }

    // Rows: an empty path, a socket file nobody listens on, and a plain file; in each case the
    // first claim must still win the path.
    void a_later_claim_is_handed_to_the_first_data() {
        QTest::addColumn<QString>("left_behind");
        QTest::newRow("nothing") << QString();
        QTest::newRow("dead socket") << QStringLiteral("socket");
        QTest::newRow("plain file") << QStringLiteral("file");
    }

    void a_later_claim_is_handed_to_the_first() {
        QFETCH(QString, left_behind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("falvorn-client.socket"));
        if (left_behind == QLatin1String("socket")) {
            leave_dead_socket(path);
        } else if (left_behind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        SingleInstance running(path);
        QSignalSpy shown(&running, &SingleInstance::show_requested);
        // Claim::first means this object now serves the path; show_requested is counted from here
        // on.
        QCOMPARE(running.claim(), SingleInstance::Claim::first);

        // The later start blocks on its socket while this thread's event loop serves it.
        std::atomic<SingleInstance::Claim> later_claim{SingleInstance::Claim::first};
        std::atomic<bool> later_done{false};
        // claim() is run on its own thread because it blocks until answered, and the answer comes
        // only from `running`, whose socket is served by this thread's event loop.
        std::thread later([&] {
            SingleInstance later_start(path);
            later_claim = later_start.claim();
            later_done = true;
        });
        // The QTRY macros spin this thread's event loop while they poll, which lets `running`
        // accept the later claim and emit show_requested.
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, PROCESS_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(later_done, PROCESS_TIMEOUT_MS);
        later.join();
        QCOMPARE(later_claim, SingleInstance::Claim::handed_over);
        // Still one after the join: a single later start brings exactly one show request.
        QCOMPARE(shown.count(), 1);
    }
};

}  // namespace

// A core application without widgets is enough, because each window under test is either a child
// process or a SingleInstance object.
QTEST_GUILESS_MAIN(ProgramStartTest)

#include "program_start_test.moc"
