// What the window remembers, against a real Secret Service (gnome-keyring under a D-Bus session of the
// test's own) and a private configuration folder: run through with_secret_service.sh.
#include "qt_app/sign_in_memory.h"

#include <optional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

namespace {

using falvorn::qt_app::SignInMemory;

constexpr int STORE_TIMEOUT_MS = 30000;
const QString SERVER = QStringLiteral("https://gateway.example.test");
const QString CODE = QStringLiteral("CODE-7c1f-remembered-4d2a");

/// Runs one secret-store request and waits for its answer.
template <typename Start>
SignInMemory::CodeResult answer_of(Start start) {
    std::optional<SignInMemory::CodeResult> result;
    start([&result](const SignInMemory::CodeResult& answer) { result = answer; });
    [[maybe_unused]] const bool answered =
        QTest::qWaitFor([&] { return result.has_value(); }, STORE_TIMEOUT_MS);
    return result.value_or(SignInMemory::CodeResult{false, {}, QStringLiteral("no answer")});
}

/// Files under the private home that hold `needle`.
QStringList files_holding(const QByteArray& needle) {
    QStringList found;
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) {
            found << file.fileName();
        }
    }
    return found;
}

void require_private_home() {
    // Refuse to run against the real user's settings and keyring.
    QVERIFY2(QDir::homePath().startsWith(QDir::tempPath()) &&
                 qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(QDir::homePath()),
             "run through tests/qt_app/with_secret_service.sh");
}

class SecretServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { require_private_home(); }

    void address_and_identifier_survive_a_restart_in_the_configuration_folder() {
        {
            SignInMemory first;
            QCOMPARE(first.server_url(), QString());
            QCOMPARE(first.device_id(), QString());
            first.remember(SERVER, QStringLiteral("linux-x86_64-desk"));
            QVERIFY2(
                first.settings_path().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1Char('/')),
                qPrintable(first.settings_path()));
        }
        SignInMemory restarted;
        QCOMPARE(restarted.server_url(), SERVER);
        QCOMPARE(restarted.device_id(), QStringLiteral("linux-x86_64-desk"));
    }

    void a_kept_code_comes_back_for_its_own_gateway_only_and_is_forgotten() {
        SignInMemory memory;
        SignInMemory::CodeResult written =
            answer_of([&](auto done) { memory.write_code(SERVER, CODE, done); });
        QVERIFY2(written.available && written.problem.isEmpty(), qPrintable(written.problem));

        SignInMemory restarted;
        QCOMPARE(answer_of([&](auto done) { restarted.read_code(SERVER, done); }).code, CODE);
        // Another gateway never receives it.
        const SignInMemory::CodeResult other = answer_of(
            [&](auto done) { restarted.read_code(QStringLiteral("https://other.example.test"), done); });
        QVERIFY(other.available);
        QCOMPARE(other.code, QString());

        QVERIFY(answer_of([&](auto done) { restarted.forget_code(SERVER, done); }).problem.isEmpty());
        QCOMPARE(answer_of([&](auto done) { restarted.read_code(SERVER, done); }).code, QString());
        // Forgetting what is not there is no error: a refused code may be forgotten twice.
        const SignInMemory::CodeResult again =
            answer_of([&](auto done) { restarted.forget_code(SERVER, done); });
        QVERIFY(again.available);
        QVERIFY2(again.problem.isEmpty(), qPrintable(again.problem));
    }

    void a_request_outlives_its_memory_and_calls_nobody_back() {
        // A window closed right after signing in destroys its memory while the store is still busy:
        // the request still completes, and its answer reaches no destroyed object.
        int answers_to_the_dead = 0;
        const auto count = [&answers_to_the_dead](const SignInMemory::CodeResult&) { ++answers_to_the_dead; };
        const auto read_back = [] {
            SignInMemory reader;
            return answer_of([&](auto done) { reader.read_code(SERVER, done); }).code;
        };
        {
            SignInMemory memory;
            memory.write_code(SERVER, CODE, count);
            // The request goes out to the store before the memory is gone.
            QCoreApplication::processEvents();
        }
        QCOMPARE(read_back(), CODE);
        {
            SignInMemory memory;
            memory.read_code(SERVER, count);
            memory.forget_code(SERVER, count);
            memory.read_code(SERVER, count);
            QCoreApplication::processEvents();
        }
        QCOMPARE(read_back(), QString());
        QCOMPARE(answers_to_the_dead, 0);
    }

    void the_code_is_in_no_file() {
        SignInMemory memory;
        memory.remember(SERVER, QStringLiteral("device"));
        QVERIFY(answer_of([&](auto done) { memory.write_code(SERVER, CODE, done); }).problem.isEmpty());
        // The keyring's own file is encrypted; neither it nor the settings hold the code as text.
        QCOMPARE(files_holding(CODE.toUtf8()), QStringList());
        QVERIFY(answer_of([&](auto done) { memory.forget_code(SERVER, done); }).problem.isEmpty());
    }

    void the_proxy_choice_survives_a_restart_and_its_password_is_in_no_file() {
        using falvorn::platform::ProxyMode;
        const QString address = QStringLiteral("http://ann@proxy.example.test:3128");
        const QString password = QStringLiteral("proxy-pw-5e1b-kept-apart");
        {
            SignInMemory first;
            QCOMPARE(first.proxy_mode(), ProxyMode::system);
            first.remember_proxy(ProxyMode::manual, address);
            QVERIFY(answer_of([&](auto done) {
                        first.write_proxy_password(address, password, done);
                    }).problem.isEmpty());
        }
        SignInMemory later;
        QCOMPARE(later.proxy_mode(), ProxyMode::manual);
        QCOMPARE(later.proxy_address(), address);
        QCOMPARE(answer_of([&](auto done) { later.read_proxy_password(address, done); }).code, password);
        // Kept under its own address: another proxy does not get it.
        QCOMPARE(answer_of([&](auto done) {
                     later.read_proxy_password(QStringLiteral("http://ann@other:1"), done);
                 }).code,
                 QString());
        QCOMPARE(files_holding(password.toUtf8()), QStringList());

        // An empty password forgets it; 不使用代理 is remembered as such.
        QVERIFY(answer_of([&](auto done) {
                    later.write_proxy_password(address, QString(), done);
                }).problem.isEmpty());
        QCOMPARE(answer_of([&](auto done) { later.read_proxy_password(address, done); }).code, QString());
        later.remember_proxy(ProxyMode::none, QString());
        QCOMPARE(SignInMemory().proxy_mode(), ProxyMode::none);
    }
};

/// A session without any secret store: the code is refused with a reason and written nowhere.
class NoSecretStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { require_private_home(); }

    void the_store_reports_itself_unavailable_and_nothing_is_written() {
        SignInMemory memory;
        const SignInMemory::CodeResult read = answer_of([&](auto done) { memory.read_code(SERVER, done); });
        QVERIFY(!read.available);
        QVERIFY(!read.problem.isEmpty());
        const SignInMemory::CodeResult written =
            answer_of([&](auto done) { memory.write_code(SERVER, CODE, done); });
        QVERIFY(!written.available);
        QCOMPARE(files_holding(CODE.toUtf8()), QStringList());
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // `--no-secret-store` first: the D-Bus session of this run has no Secret Service.
    if (argc > 1 && QByteArray(argv[1]) == "--no-secret-store") {
        NoSecretStoreTest test;
        argv[1] = argv[0];
        return QTest::qExec(&test, argc - 1, argv + 1);
    }
    SecretServiceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "sign_in_memory_test.moc"
