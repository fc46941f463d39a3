/*
 * Starts a helper process, hands it one JSON request on standard input and turns the lines it
 * writes back into signals. Output goes from _onOutput, which cuts it into lines, to _handleLine,
 * which checks a line and emits tokensChanged or just restarts the silence timer. Failures end in
 * _fail, which stops the process and emits ended. _process names the current helper; callbacks
 * compare against it, because a slot may stop or restart the watch while they are still running.
 */
#include "services/token/token_watch.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

namespace halvex {

TokenWatch::TokenWatch(QObject* parent)
    : QObject(parent)
    , _silence(new QTimer(this))
{
    _silence->setSingleShot(true);
    connect(_silence, &QTimer::timeout, this, [this] { _fail(QStringLiteral("the watch stopped answering")); });
}

TokenWatch::~TokenWatch()
{
    stop();
}

bool TokenWatch::running() const
{
    return _process && _process->state() != QProcess::NotRunning;
}

qint64 TokenWatch::processId() const
{
    return _process ? _process->processId() : 0;
}

void TokenWatch::start(const TokenWatchOptions& options)
{
    stop();
    _pending.clear();
    // With the default options this is 30000 * 2 + 1500 = 61500 ms, so one late heartbeat does not
    // end the watch.
    _silenceLimit = options.heartbeat * 2 + options.interval;

    QJsonArray modules;
    for (const QString& m : options.modules)
        modules.append(m);
    QJsonObject request{
        {QStringLiteral("cmd"), QStringLiteral("watch")},
        {QStringLiteral("modules"), modules},
        {QStringLiteral("interval_ms"), static_cast<qint64>(options.interval.count())},
        {QStringLiteral("heartbeat_ms"), static_cast<qint64>(options.heartbeat.count())},
        // So that a watch that starts after this process has ended sees it and ends.
        {QStringLiteral("parent_pid"), QCoreApplication::applicationPid()},
    };
    if (!options.lockPath.isEmpty())
        request.insert(QStringLiteral("lock"), options.lockPath);

    auto* process = new QProcess(this);
    _process = process;
    process->setProgram(options.helperPath);
    process->setArguments({});
    // What the helper writes on standard error is of no use here; it writes nothing.
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, &TokenWatch::_onOutput);
    // A program that fails to start emits no finished(), so it is reported here; a crash emits
    // both and is left to the finished() handler.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process == _process && error == QProcess::FailedToStart)
            _fail(QStringLiteral("the watch could not be started: ") + process->errorString());
    });
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        if (process != _process)
            return;
        _onOutput(); // a last line written just before the end
        // That last line may have failed the watch already, or a slot may have started a new one,
        // which must not be stopped for the old one's end.
        if (process != _process)
            return;
        _fail(status == QProcess::CrashExit ? QStringLiteral("the watch was ended")
                                            : QStringLiteral("the watch ended (exit %1)").arg(code));
    });
    process->start(QIODevice::ReadWrite);
    ++_starts;
    // QProcess buffers the request until the helper is up; the channel closes once it is written,
    // which gives the helper its end of input.
    process->write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    process->closeWriteChannel();
    _silence->start(_silenceLimit);
}

void TokenWatch::stop()
{
    _silence->stop();
    // Cleared first and disconnected next, so that the kill below cannot come back through
    // finished() and be reported as ended().
    QProcess* process = std::exchange(_process, nullptr);
    if (!process)
        return;
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        // Reaped in the background; a killed helper is gone at once.
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        // Without a parent the process object outlives this one, so the destructor need not wait;
        // the timer deletes it if finished() does not come within 10 seconds.
        process->setParent(nullptr);
        QTimer::singleShot(std::chrono::seconds(10), process, &QObject::deleteLater);
    } else {
        process->deleteLater();
    }
}

void TokenWatch::_onOutput()
{
    QProcess* process = _process;
    if (!process)
        return;
    _pending += process->readAllStandardOutput();
    for (;;) {
        const qsizetype end = _pending.indexOf('\n');
        if (end < 0)
            break;
        const QByteArray line = _pending.left(end).trimmed();
        _pending.remove(0, end + 1);
        if (!line.isEmpty())
            _handleLine(line);
        if (process != _process)
            return; // ended while handling the line
    }
    if (_pending.size() > kMaxLine)
        _fail(QStringLiteral("the watch wrote an overlong line"));
}

void TokenWatch::_handleLine(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        _fail(QStringLiteral("the watch wrote something that is not JSON"));
        return;
    }
    const QJsonObject o = doc.object();
    const QJsonValue ok = o.value(QLatin1String("ok"));
    if (!ok.isBool() || !ok.toBool()) {
        const QString why = o.value(QLatin1String("error")).toString();
        _fail(QStringLiteral("the watch failed: ") + (why.isEmpty() ? QStringLiteral("no reason given") : why));
        return;
    }
    const QString event = o.value(QLatin1String("event")).toString();
    if (event == QLatin1String("tokens")) {
        const QJsonValue tokens = o.value(QLatin1String("tokens"));
        if (!tokens.isArray()) {
            _fail(QStringLiteral("the watch wrote a token list that is not a list"));
            return;
        }
        // Restarted before the signal, so that a slot calling stop() leaves the timer stopped.
        _silence->start(_silenceLimit);
        Q_EMIT tokensChanged(tokens.toArray());
    } else if (event == QLatin1String("alive")) {
        _silence->start(_silenceLimit);
    } else {
        _fail(QStringLiteral("the watch wrote an unknown event"));
    }
}

void TokenWatch::_fail(const QString& why)
{
    if (!_process)
        return;
    // Stopping first leaves running() false when the slot runs, so it can call start() at once,
    // and a further failure of this watch returns above.
    stop();
    Q_EMIT ended(why);
}

} // namespace halvex
