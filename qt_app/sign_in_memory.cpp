#include "qt_app/sign_in_memory.h"

#include <utility>

#include <QSettings>

#include <qt6keychain/keychain.h>

namespace falvorn::qt_app {

namespace {

constexpr char SERVER_KEY[] = "sign_in/server_url";
constexpr char DEVICE_KEY[] = "sign_in/device_id";

QString secret_key(const QString& server_url) {
    return QStringLiteral("activation-code:") + server_url.trimmed();
}

// Errors that mean "this machine has no secret store we can use", as opposed to "no code stored".
bool store_missing(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError || error == QKeychain::AccessDenied ||
           error == QKeychain::AccessDeniedByUser;
}

SignInMemory::CodeResult outcome_of(const QKeychain::Job& job, QString code = QString()) {
    SignInMemory::CodeResult result;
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
JobType* start_job(const QString& server_url) {
    auto* job = new JobType(QString::fromLatin1(SignInMemory::SECRET_SERVICE));
    job->setAutoDelete(true);
    // Without a secret store the code is not remembered at all, never written to a file instead.
    job->setInsecureFallback(false);
    job->setKey(secret_key(server_url));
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
    settings_->sync();
}

void SignInMemory::read_code(const QString& server_url, CodeCallback done) {
    auto* job = start_job<QKeychain::ReadPasswordJob>(server_url);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] {
        done(outcome_of(*job, job->error() == QKeychain::NoError ? job->textData() : QString()));
    });
    job->start();
}

void SignInMemory::write_code(const QString& server_url, const QString& code, CodeCallback done) {
    auto* job = start_job<QKeychain::WritePasswordJob>(server_url);
    job->setTextData(code);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] { done(outcome_of(*job)); });
    job->start();
}

void SignInMemory::forget_code(const QString& server_url, CodeCallback done) {
    auto* job = start_job<QKeychain::DeletePasswordJob>(server_url);
    connect(job, &QKeychain::Job::finished, this, [job, done = std::move(done)] { done(outcome_of(*job)); });
    job->start();
}

}  // namespace falvorn::qt_app
