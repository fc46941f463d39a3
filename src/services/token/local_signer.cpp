#include "services/token/local_signer.h"

#include "platform/local_dirs.h"
#include "platform/owner_checks.h"
#include "platform/system_info.h"
#include "services/halvex_paths.h"
#include "services/token/token_lock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QTimer>

#include <coroutine>

namespace halvex {

// Routine helper calls; off unless QT_LOGGING_RULES="halvex.localsign.debug=true".
Q_LOGGING_CATEGORY(lcLocalSignCalls, "halvex.localsign", QtInfoMsg)

namespace {

// A one-shot wake-up for a coroutine waiting on Qt signals. set() may be called from a
// signal handler; the waiting coroutine resumes from the event loop once the emission
// has returned, so it may then destroy the object that emitted the signal.
class Wakeup {
public:
    explicit Wakeup(QObject* context)
        : _context(context)
    {
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void set()
    {
        if (_set)
            return;
        _set = true;
        if (const std::coroutine_handle<> waiter = std::exchange(_waiter, {}))
            QMetaObject::invokeMethod(_context, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
    void reset() { _set = false; }

    class Awaiter {
    public:
        explicit Awaiter(Wakeup* w)
            : _w(w)
        {
        }
        bool await_ready() const noexcept { return _w->_set; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { _w->_waiter = waiter; }
        void await_resume() const noexcept {}

    private:
        Wakeup* _w;
    };
    // co_await wakeup.wait(): returns at once when set() was already called.
    Awaiter wait() { return Awaiter(this); }

private:
    QObject* _context;
    bool _set = false;
    std::coroutine_handle<> _waiter;
};

// How long a killed helper may take to be gone before the call returns anyway.
constexpr std::chrono::milliseconds kKillGrace{5000};

// The answer's "error" as text: a string as it stands, another JSON value in its JSON
// form; none when absent or null.
std::optional<QString> textOf(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    const QByteArray json = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

// A string member, "" when absent or not a string.
QString stringOf(const QJsonObject& o, QLatin1String key)
{
    return o.value(key).toString();
}

void wipe(QByteArray& bytes)
{
    // volatile so that the stores are not dropped as dead.
    volatile char* p = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        p[i] = 0;
    bytes.clear();
}

} // namespace

QString LocalSignError::toString() const
{
    if (kind == Kind::WrongPin)
        return QStringLiteral("WRONG_PIN:") + QString::number(retriesLeft);
    return QStringLiteral("LocalSignException: ") + message;
}

LocalSigner::LocalSigner() = default;

LocalSigner& LocalSigner::instance()
{
    static LocalSigner* signer = new LocalSigner();
    return *signer;
}

void LocalSigner::resetForTests()
{
    _moduleByThumbprint.clear();
    _timings = LocalSignerTimings{};
}

namespace {

QString g_refusal;

// The file itself when no other user could have written it; "" otherwise, noting why.
QString trusted(const QString& path)
{
    const QString problem = platform::programTrustProblem(path);
    if (problem.isEmpty()) {
        g_refusal.clear();
        return path;
    }
    if (problem != g_refusal)
        qWarning().noquote() << "[LocalSigner]" << LocalSigner::kRefused + problem;
    g_refusal = problem;
    return QString();
}

} // namespace

QString LocalSigner::_helperPath()
{
    const QString fromEnv = qEnvironmentVariable("HALVEX_LOCALSIGN");
    if (!fromEnv.isEmpty()) {
        const QFileInfo info(fromEnv);
        // Absolute, so that a bare name is started from where it was found rather than
        // looked up on PATH.
        if (info.isFile())
            return trusted(info.absoluteFilePath());
    }
    const QString folder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    const QString suffix = platform::executableSuffix();
    if (!folder.isEmpty()) {
        for (const QString& name : {QStringLiteral("halvex_localsign"), QStringLiteral("halvex-localsign")}) {
            const QFileInfo info(platform::joinPath(folder, name + suffix));
            if (info.isFile())
                return trusted(info.absoluteFilePath());
        }
    }
    g_refusal.clear();
    return QString();
}

QString LocalSigner::helperRefusal()
{
    return g_refusal;
}

QString LocalSigner::unavailableText()
{
    return g_refusal.isEmpty() ? kNotFound : kRefused + g_refusal;
}

QCoro::Task<bool> LocalSigner::isAvailable()
{
    co_return !_helperPath().isEmpty();
}

QCoro::Task<LocalSignOutcome<QJsonObject>> LocalSigner::_run(QJsonObject request)
{
    // The in-process queue first, then the machine-wide lock, then the helper.
    // (TokenLock::run spelled out: g++ 12 mishandles a lambda that init-captures a
    // coroutine parameter, destroying the parameter's data twice.)
    const CallQueue::Turn turn = co_await _queue.enter();
    const TokenLock::Held held = co_await TokenLock::_acquire();
    if (held.isBusy())
        co_return LocalSignError::localSign(TokenLock::kInUse);
    co_return co_await _runHelper(std::move(request));
}

QCoro::Task<LocalSignOutcome<QJsonObject>> LocalSigner::_runHelper(QJsonObject request)
{
    const QString cmd = request.value(QLatin1String("cmd")).toString();
    const QString path = _helperPath();
    if (path.isEmpty())
        co_return LocalSignError::localSign(unavailableText());

    // Declared before the process, so that they outlive it and its connections.
    Wakeup startedOrFailed(this);
    Wakeup ended(this);
    bool startFailed = false;
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);

    QProcess process;
    process.setProgram(path);
    process.setArguments({});
    process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&process, &QProcess::started, &process, [&startedOrFailed] { startedOrFailed.set(); });
    connect(&process, &QProcess::errorOccurred, &process, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            startFailed = true;
            startedOrFailed.set();
        }
    });
    connect(&process, &QProcess::finished, &process, [&ended] { ended.set(); });
    connect(&limit, &QTimer::timeout, &process, [&] {
        timedOut = true;
        ended.set();
    });

    process.start(QIODevice::ReadWrite);
    ++_helperStarts;
    co_await startedOrFailed.wait();
    if (startFailed)
        co_return LocalSignError::localSign(QStringLiteral("failed to launch local-sign helper: ") + process.errorString());

    {
        QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
        process.write(body);
        wipe(body); // it may hold the PIN
    }
    request = QJsonObject();
    process.closeWriteChannel();
    // QProcess drains standard output and standard error into its buffers as data
    // arrives, so a talkative helper never blocks on a full pipe while we wait.
    limit.start(_timings.callLimit);
    co_await ended.wait();
    limit.stop();

    if (timedOut) {
        if (process.state() != QProcess::NotRunning) {
            ended.reset();
            QTimer grace;
            grace.setSingleShot(true);
            connect(&grace, &QTimer::timeout, &process, [&ended] { ended.set(); });
            grace.start(kKillGrace);
            process.kill();
            co_await ended.wait();
        }
        qDebug().noquote() << "[LocalSigner]" << cmd << "timed out; helper terminated";
        co_return LocalSignError::localSign(kTimedOut);
    }

    const int exitCode = process.exitCode();
    const QByteArray output = process.readAllStandardOutput();
    const QByteArray errors = process.readAllStandardError();
    LocalSignOutcome<QJsonObject> answer = _readAnswer(output, errors, exitCode, cmd);
    co_return answer;
}

LocalSignOutcome<QJsonObject> LocalSigner::_readAnswer(const QByteArray& standardOutput,
                                                       const QByteArray& standardError, int exitCode,
                                                       const QString& cmd)
{
    const QString output = QString::fromUtf8(standardOutput).trimmed();
    const QString errors = QString::fromUtf8(standardError).trimmed();

    if (output.isEmpty()) {
        QString message = QStringLiteral("local-sign helper produced no output (exit %1)").arg(exitCode);
        if (!errors.isEmpty())
            message += QStringLiteral(": ") + errors;
        return LocalSignError::localSign(message);
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(output.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return LocalSignError::localSign(QStringLiteral("local-sign helper returned non-JSON: ") + output);
    const QJsonObject answer = doc.object();

    const QJsonValue ok = answer.value(QLatin1String("ok"));
    if (ok.isBool() && ok.toBool()) {
        // A listing runs at every change of the token and, without the watch, at every
        // poll: its line is written only when "halvex.localsign.debug" logging is on.
        if (cmd == QLatin1String("list_certs"))
            qCDebug(lcLocalSignCalls).noquote() << QStringLiteral("[LocalSigner] %1 ok (exit %2)").arg(cmd).arg(exitCode);
        else
            qDebug().noquote() << QStringLiteral("[LocalSigner] %1 ok (exit %2)").arg(cmd).arg(exitCode);
        return answer;
    }

    const QString error = textOf(answer.value(QLatin1String("error"))).value_or(kFailed);
    static const QString wrongPin = QStringLiteral("WRONG_PIN:");
    if (error.startsWith(wrongPin)) {
        bool parsed = false;
        const int left = error.mid(wrongPin.size()).toInt(&parsed, 10);
        return LocalSignError::wrongPin(parsed ? left : -1);
    }
    return LocalSignError::localSign(error);
}

TokenCert LocalSigner::_tokenCertFrom(const QJsonObject& o)
{
    TokenCert c;
    c.module = stringOf(o, QLatin1String("module"));
    c.thumbprint = stringOf(o, QLatin1String("thumbprint")).toLower();
    c.tokenLabel = stringOf(o, QLatin1String("token_label")).trimmed();
    c.tokenSerial = stringOf(o, QLatin1String("token_serial")).trimmed();
    const QJsonValue key = o.value(QLatin1String("has_private_key"));
    c.hasPrivateKey = key.isBool() && key.toBool();
    return c;
}

QCoro::Task<LocalSignOutcome<QList<TokenCert>>> LocalSigner::listCerts(QString module)
{
    QJsonObject request;
    request.insert(QStringLiteral("cmd"), QStringLiteral("list_certs"));
    if (!module.isEmpty())
        request.insert(QStringLiteral("module"), module);
    const LocalSignOutcome<QJsonObject> answer = co_await _run(std::move(request));
    if (!answer)
        co_return answer.error();

    co_return _certsFrom(*answer);
}

QList<TokenCert> LocalSigner::_certsFrom(const QJsonObject& answer)
{
    QList<TokenCert> certs;
    const QJsonValue listed = answer.value(QLatin1String("certs"));
    if (!listed.isArray())
        return certs;
    const QJsonArray array = listed.toArray();
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            continue;
        const QJsonObject o = element.toObject();
        const QString b64 = stringOf(o, QLatin1String("der_b64"));
        if (b64.isEmpty())
            continue;
        auto decoded = QByteArray::fromBase64Encoding(b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            // Not a certificate we could ever use; the rest of the listing still is.
            qDebug().noquote() << "[LocalSigner] skipping a listed certificate whose der_b64 is not Base64";
            continue;
        }
        TokenCert cert = _tokenCertFrom(o);
        cert.der = std::move(*decoded);
        certs.append(std::move(cert));
    }
    return certs;
}

std::optional<QByteArray> LocalSigner::_decodeHex(const QString& hex)
{
    for (const QChar c : hex) {
        const char16_t u = c.unicode();
        const bool digit = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!digit)
            return std::nullopt;
    }
    const QString even = hex.size() % 2 ? QLatin1Char('0') + hex : hex;
    return QByteArray::fromHex(even.toLatin1());
}

QCoro::Task<LocalSignOutcome<LocalSignResult>> LocalSigner::sign(SignHashArgs args)
{
    const QString key = args.thumbprint.toLower();
    QString module = args.module;
    if (module.isEmpty())
        module = _moduleByThumbprint.value(key);

    QJsonObject request;
    request.insert(QStringLiteral("cmd"), QStringLiteral("sign"));
    request.insert(QStringLiteral("thumbprint"), args.thumbprint);
    request.insert(QStringLiteral("hash_hex"), args.hashHex);
    request.insert(QStringLiteral("pin"), args.pin);
    if (!module.isEmpty())
        request.insert(QStringLiteral("module"), module);

    const LocalSignOutcome<QJsonObject> answer = co_await _run(std::move(request));
    if (!answer)
        co_return answer.error();

    const QString hex = stringOf(*answer, QLatin1String("signature_hex"));
    if (hex.isEmpty())
        co_return LocalSignError::localSign(kNoSignature);
    const QString signedWith = stringOf(*answer, QLatin1String("module"));
    if (!signedWith.isEmpty())
        _moduleByThumbprint.insert(key, signedWith);
    std::optional<QByteArray> bytes = _decodeHex(hex);
    if (!bytes)
        co_return LocalSignError::localSign(QStringLiteral("helper returned a signature that is not hexadecimal"));
    co_return LocalSignResult{std::move(*bytes)};
}

} // namespace halvex
