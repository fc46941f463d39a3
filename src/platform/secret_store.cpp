#include "platform/secret_store.h"

#include <QDebug>
#include <QVariant>
#include <memory>
#include <qt6keychain/keychain.h>
#include <qcoro/qcorosignal.h>

#if defined(Q_OS_LINUX)
#include "platform/secret_service_linux.h"
#endif

namespace halvex::platform {

namespace {

// Keychain jobs are QObjects; they are released on the event loop once the caller has
// read their result. A job whose answer has not come yet (the keyring took longer than
// we wait) must not be deleted: the keyring's late answer would reach a deleted job.
// Such a job deletes itself when that answer comes, and its result is ignored.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const
    {
        if (job->property("halvexPending").toBool()) {
            QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
            return;
        }
        job->deleteLater();
    }
};
template <typename J> using JobPtr = std::unique_ptr<J, JobDeleter>;

// Runs a keychain job to its end and reports its error code, or OtherError when the
// keyring did not answer in time.
QCoro::Task<QKeychain::Error> runJob(QKeychain::Job* job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // never a plain-text file in place of the keyring
    job->setProperty("halvexPending", true);
    job->start();
    const auto done = co_await qCoro(job, &QKeychain::Job::finished, timeout);
    if (!done.has_value())
        co_return QKeychain::OtherError;
    job->setProperty("halvexPending", false);
    co_return job->error();
}

bool isBackendFailure(QKeychain::Error e)
{
    return e == QKeychain::NoBackendAvailable || e == QKeychain::NotImplemented
        || e == QKeychain::OtherError || e == QKeychain::AccessDenied
        || e == QKeychain::AccessDeniedByUser;
}

// On Linux the Secret Service is spoken to directly over the application's own D-Bus
// connection, which spares loading libsecret and the GLib/GIO stack it brings. Where
// QtKeychain would not have used the Secret Service (KWallet on KDE), QtKeychain stays,
// so that entries stored there are found as before.
#if defined(Q_OS_LINUX)
bool useSecretServiceClient()
{
    static const bool use = secret_service::appliesToThisSession();
    return use;
}
#endif

} // namespace

const QStringList& SecretStore::knownKeys()
{
    static const QStringList keys{QStringLiteral("auth_token"), QStringLiteral("e2ee_kex_sec"),
                                  QStringLiteral("e2ee_sign_sec")};
    return keys;
}

SecretStore& SecretStore::instance()
{
    static SecretStore store;
    return store;
}

void SecretStore::useMemoryOnly()
{
    _memoryOnly = true;
}

void SecretStore::resetForTests()
{
    _memoryOnly = false;
    _memory.clear();
}

void SecretStore::_fallBackToMemory(const QString& why)
{
    if (_memoryOnly)
        return;
    _memoryOnly = true;
    qDebug().noquote() << "[Secrets] no keyring available (" + why
            + ") — secrets are kept in memory for this run only";
}

QCoro::Task<std::optional<QString>> SecretStore::read(QString key)
{
    if (_memoryOnly) {
        const auto it = _memory.constFind(key);
        co_return it == _memory.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
#if defined(Q_OS_LINUX)
    if (useSecretServiceClient()) {
        const secret_service::ReadResult result = co_await secret_service::read(_service, key, _timeout);
        if (result.status == secret_service::Status::Ok)
            co_return result.value;
        if (result.status == secret_service::Status::NotFound)
            co_return std::nullopt;
        _fallBackToMemory(QStringLiteral("read failed"));
        const auto it = _memory.constFind(key);
        co_return it == _memory.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
#endif
    JobPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(_service));
    job->setKey(key);
    const QKeychain::Error err = co_await runJob(job.get(), _timeout);
    if (err == QKeychain::NoError)
        co_return job->textData();
    if (err == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (isBackendFailure(err)) {
        _fallBackToMemory(QStringLiteral("read failed"));
        const auto it = _memory.constFind(key);
        co_return it == _memory.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    co_return std::nullopt;
}

QCoro::Task<bool> SecretStore::write(QString key, QString value)
{
#if defined(Q_OS_LINUX)
    if (!_memoryOnly && useSecretServiceClient()) {
        const secret_service::Status status = co_await secret_service::write(_service, key, value, _timeout);
        if (status == secret_service::Status::Ok)
            co_return true;
        _fallBackToMemory(QStringLiteral("write failed"));
    }
#endif
    if (!_memoryOnly) {
        JobPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(_service));
        job->setKey(key);
        job->setTextData(value);
        const QKeychain::Error err = co_await runJob(job.get(), _timeout);
        if (err == QKeychain::NoError)
            co_return true;
        _fallBackToMemory(QStringLiteral("write failed"));
    }
    _memory.insert(key, value);
    co_return true;
}

QCoro::Task<bool> SecretStore::remove(QString key)
{
    _memory.remove(key);
    if (_memoryOnly)
        co_return true;
#if defined(Q_OS_LINUX)
    if (useSecretServiceClient()) {
        const secret_service::Status status = co_await secret_service::remove(_service, key, _timeout);
        if (status == secret_service::Status::Ok || status == secret_service::Status::NotFound)
            co_return true;
        _fallBackToMemory(QStringLiteral("delete failed"));
        co_return true;
    }
#endif
    JobPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(_service));
    job->setKey(key);
    const QKeychain::Error err = co_await runJob(job.get(), _timeout);
    if (err == QKeychain::NoError || err == QKeychain::EntryNotFound)
        co_return true;
    if (isBackendFailure(err)) {
        _fallBackToMemory(QStringLiteral("delete failed"));
        co_return true;
    }
    co_return false;
}

QCoro::Task<void> SecretStore::removeAll()
{
    for (const QString& key : knownKeys())
        co_await remove(key);
}

} // namespace halvex::platform
