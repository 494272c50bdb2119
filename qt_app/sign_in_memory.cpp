/*
 * Keeps the window's sign-in and network choices between starts. The gateway address, device
 * identifier and proxy mode and address go through a QSettings store, read synchronously and
 * synced on every write. Activation codes and proxy passwords go through QtKeychain jobs under one
 * service name, keyed by a prefix plus the trimmed address. Each secret-store call starts a
 * self-deleting job. outcome_of turns the job's finished signal into a CodeResult for the caller's
 * callback, which runs from the event loop after the call returns.
 */
#include "qt_app/sign_in_memory.h"

#include <utility>

#include <QSettings>

#include <qt6keychain/keychain.h>

namespace falvorn::qt_app {

namespace {

constexpr char SERVER_KEY[] = "sign_in/server_url";
constexpr char DEVICE_KEY[] = "sign_in/device_id";
constexpr char PROXY_MODE_KEY[] = "network/proxy_mode";
constexpr char PROXY_ADDRESS_KEY[] = "network/proxy_address";

QString secret_key(const QString& server_url) {
    return QStringLiteral("activation-code:") + server_url.trimmed();
}

QString proxy_secret_key(const QString& address) {
    return QStringLiteral("proxy-password:") + address.trimmed();
}

// Errors that mean "this machine has no secret store we can use", as opposed to "no code stored".
bool store_missing(QKeychain::Error error) {
    // True makes CodeResult.available false, which the window treats as "no store to remember in".
    // Any other error still reports a problem but leaves available true.
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError || error == QKeychain::AccessDenied ||
           error == QKeychain::AccessDeniedByUser;
}

SignInMemory::CodeResult outcome_of(const QKeychain::Job& job, QString code = QString()) {
    SignInMemory::CodeResult result;
    // EntryNotFound counts as success: a read then yields an empty code, and deleting an absent
    // entry succeeds.
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) {
        result.code = std::move(code);
        return result;
    }
    result.available = !store_missing(job.error());
    result.problem = QStringLiteral("系统密钥库不可用：") + job.errorString();
    return result;
}

// The store answers through a raw pointer to the job, so a job must live until it has answered: it has
// no parent to delete it early and deletes itself once finished. Its answer is connected with the memory
// as context, so a memory destroyed in the meantime (a window closed while saving) is not called back.
template <typename JobType>
JobType* start_job(const QString& key) {
    auto* job = new JobType(QString::fromLatin1(SignInMemory::SECRET_SERVICE));
    // The job removes itself after finishing, so no caller holds or frees it.
    job->setAutoDelete(true);
    // Without a secret store the code is not remembered at all, never written to a file instead.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

}  // namespace

SignInMemory::SignInMemory(QObject* parent)
    : QObject(parent),
      settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QStringLiteral("falvorn"), QStringLiteral("client"))) {}

SignInMemory::~SignInMemory() = default;

QString SignInMemory::settings_path() const {
    return settings_->fileName();
}

QString SignInMemory::server_url() const {
    return settings_->value(QLatin1String(SERVER_KEY)).toString();
}

QString SignInMemory::device_id() const {
    return settings_->value(QLatin1String(DEVICE_KEY)).toString();
}

void SignInMemory::remember(const QString& server_url, const QString& device_id) {
    settings_->setValue(QLatin1String(SERVER_KEY), server_url);
    settings_->setValue(QLatin1String(DEVICE_KEY), device_id);
    // Flushed at once, so the values reach storage even if the process ends before the settings
    // object is destroyed.
    settings_->sync();
}

void SignInMemory::read_code(const QString& server_url, CodeCallback done) {
    auto* job = start_job<QKeychain::ReadPasswordJob>(secret_key(server_url));
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] {
        done(outcome_of(*job, job->error() == QKeychain::NoError ? job->textData() : QString()));
    });
    // Connected before start, so the answer cannot arrive before anyone listens.
    job->start();
}

void SignInMemory::write_code(const QString& server_url, const QString& code, CodeCallback done) {
    auto* job = start_job<QKeychain::WritePasswordJob>(secret_key(server_url));
    job->setTextData(code);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] { done(outcome_of(*job)); });
    job->start();
}

void SignInMemory::forget_code(const QString& server_url, CodeCallback done) {
    auto* job = start_job<QKeychain::DeletePasswordJob>(secret_key(server_url));
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] { done(outcome_of(*job)); });
    job->start();
}

platform::ProxyMode SignInMemory::proxy_mode() const {
    const QString mode = settings_->value(QLatin1String(PROXY_MODE_KEY)).toString();
    // Any stored text other than "none" or "manual", including no entry at all, reads as system.
    return mode == QLatin1String("none")     ? platform::ProxyMode::none
           : mode == QLatin1String("manual") ? platform::ProxyMode::manual
                                             : platform::ProxyMode::system;
}

QString SignInMemory::proxy_address() const {
    return settings_->value(QLatin1String(PROXY_ADDRESS_KEY)).toString();
}

void SignInMemory::remember_proxy(platform::ProxyMode mode, const QString& address) {
    // Writes the same three words proxy_mode reads, so a saved mode reads back unchanged.
    const char* name = mode == platform::ProxyMode::none     ? "none"
                       : mode == platform::ProxyMode::manual ? "manual"
                                                             : "system";
    settings_->setValue(QLatin1String(PROXY_MODE_KEY), QLatin1String(name));
    settings_->setValue(QLatin1String(PROXY_ADDRESS_KEY), address);
    settings_->sync();
}

void SignInMemory::read_proxy_password(const QString& address, CodeCallback done) {
    auto* job = start_job<QKeychain::ReadPasswordJob>(proxy_secret_key(address));
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] {
        done(outcome_of(*job, job->error() == QKeychain::NoError ? job->textData() : QString()));
    });
    job->start();
}

void SignInMemory::write_proxy_password(const QString& address, const QString& password, CodeCallback done) {
    // An empty password deletes the entry instead of storing an empty secret, so a later read
    // finds EntryNotFound and reports an empty code.
    if (password.isEmpty()) {
        auto* job = start_job<QKeychain::DeletePasswordJob>(proxy_secret_key(address));
        connect(job, &QKeychain::Job::finished, this,
                [job, done = std::move(done)] { done(outcome_of(*job)); });
        job->start();
        return;
    }
    auto* job = start_job<QKeychain::WritePasswordJob>(proxy_secret_key(address));
    job->setTextData(password);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] { done(outcome_of(*job)); });
    job->start();
}

}  // namespace falvorn::qt_app
