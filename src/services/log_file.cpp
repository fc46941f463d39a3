/*
 * Masks secrets in log text and sends it to standard error and to a size-limited file that rotates
 * into numbered copies. While installed, handler() receives each Qt message, prints it and passes
 * it to writeLocked(); LogFile::write() reaches the same function directly and so touches only the
 * file. g_mutex guards the path, the size limit and the files on disk, and an empty path switches
 * file output off. Call install() first, because until then there is no path to write to or read
 * back from.
 */
#include "services/log_file.h"

#include "platform/owner_checks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>

namespace halvex {

namespace {

// Not recursive: code that holds it must not log through Qt, since handler() would wait for the
// same lock.
QMutex g_mutex;
QString g_path;
qint64 g_maxBytes = LogFile::kMaxBytes;
QtMessageHandler g_previous = nullptr;
// Keeps a second install() from storing handler() as its own predecessor in g_previous; a repeated
// call changes only the path and the limit.
bool g_installed = false;

QString rotated(const QString& path, int n)
{
    return n == 0 ? path : path + u'.' + QString::number(n);
}

// With three files, .2 is deleted, .1 becomes .2 and the live file becomes .1. The numbers run
// downwards because QFile::rename does not replace an existing file. The caller holds g_mutex.
void rotateLocked()
{
    QFile::remove(rotated(g_path, LogFile::kFiles - 1));
    for (int n = LogFile::kFiles - 2; n >= 0; --n)
        QFile::rename(rotated(g_path, n), rotated(g_path, n + 1));
}

void writeLocked(const QString& line)
{
    if (g_path.isEmpty())
        return;
    const QByteArray bytes = (redactSecrets(line) + u'\n').toUtf8();
    const qint64 size = QFileInfo(g_path).size();
    // The limit counts the masked UTF-8 bytes. With a limit of 100 and 90 bytes on disk, a 10-byte
    // line still fits and an 11-byte line rotates first. An empty or absent file is not rotated,
    // so a single line above the limit is written whole.
    if (size > 0 && size + bytes.size() > g_maxBytes)
        rotateLocked();
    QFile file(g_path);
    // Created readable by this user alone (the rotated files are renamed copies and
    // keep the mode); never created wider and narrowed afterwards, when another user
    // could open it in between.
    const QFile::Permissions mine = QFile::ReadOwner | QFile::WriteOwner;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, mine))
        return;
    // A file an earlier version made readable by others.
    if (file.permissions() != mine)
        file.setPermissions(mine);
    file.write(bytes);
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString formatted = qFormatLogMessage(type, context, message);
    // Standard error as before (with the same secret filter as the file).
    const QByteArray err = (redactSecrets(formatted) + u'\n').toLocal8Bit();
    std::fwrite(err.constData(), 1, size_t(err.size()), stderr);
    std::fflush(stderr);
    {
        // The time is taken under the lock, so lines from several threads are stamped in the order
        // they are written.
        QMutexLocker lock(&g_mutex);
        writeLocked(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + u' ' + formatted);
    }
    if (type == QtFatalMsg)
        std::abort();
}

// File paths are long runs of letters too: an absolute path of short names is kept.
bool looksLikePath(const QString& run)
{
    if (!run.startsWith(u'/'))
        return false;
    const QStringList parts = run.split(u'/', Qt::SkipEmptyParts);
    // One name is not enough, because a slash is also a Base64 character.
    if (parts.size() < 2)
        return false;
    return std::all_of(parts.cbegin(), parts.cend(), [](const QString& p) { return p.size() < 32 && !p.contains(u'='); });
}

} // namespace

QString redactSecrets(QString text)
{
    static const QString hidden = QStringLiteral("<hidden>");
    // name: value, name=value, "name":"value" for names that hold secrets.
    static const QRegularExpression named(
        QStringLiteral(R"((\b[\w-]*(?:pin|password|passwd|passphrase|token|secret|key|code|otp|totp|signature|hash|)"
                       R"(document|doc_b64|pdf|der_b64|cookie|authorization)[\w-]*\b"?[ \t]*[:=][ \t]*)("[^"]*"|'[^']*'|[^\s,;&}]+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral(R"(\b(Bearer|Basic)\s+[^\s,;]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression jwt(QStringLiteral(R"(\beyJ[\w-]+\.[\w-]+\.[\w-]*)"));
    static const QRegularExpression longRun(QStringLiteral(R"([A-Za-z0-9+/_=-]{32,})"));
    static const QRegularExpression thumbprint(QStringLiteral(R"(^[0-9a-fA-F]{40}$)"));

    text.replace(named, QStringLiteral("\\1") + hidden);
    text.replace(bearer, QStringLiteral("\\1 ") + hidden);
    // Must come before the long-run pass: dots split a token into runs, and parts shorter than 32
    // characters would stay readable.
    text.replace(jwt, hidden);
    QString out;
    qsizetype from = 0;
    auto it = longRun.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(from, m.capturedStart() - from);
        const QString run = m.captured();
        if (thumbprint.match(run).hasMatch() || looksLikePath(run))
            out += run;
        else
            out += hidden;
        from = m.capturedEnd();
    }
    out += QStringView(text).mid(from);
    return out;
}

QString LogFile::defaultPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share/Halvex User");
    return base + QStringLiteral("/logs/halvex-user.log");
}

void LogFile::install(const QString& path, qint64 maxBytes)
{
    {
        QMutexLocker lock(&g_mutex);
        // The folder, and each missing one above it, for this user alone; no log file
        // in a folder that another user could read.
        QString error;
        const bool privateFolder = platform::makePrivateDir(QFileInfo(path).absolutePath(), &error);
        // Printed directly, because the lock is held and a Qt message could enter handler() and
        // wait for it.
        if (!privateFolder)
            std::fprintf(stderr, "[Log] no log file: %s\n", qPrintable(error));
        g_path = privateFolder ? path : QString();
        g_maxBytes = maxBytes;
    }
    if (!g_installed) {
        g_previous = qInstallMessageHandler(handler);
        g_installed = true;
    }
}

void LogFile::uninstall()
{
    if (g_installed) {
        qInstallMessageHandler(g_previous);
        g_installed = false;
    }
    QMutexLocker lock(&g_mutex);
    g_path.clear();
}

QString LogFile::path()
{
    QMutexLocker lock(&g_mutex);
    return g_path;
}

void LogFile::write(const QString& line)
{
    QMutexLocker lock(&g_mutex);
    writeLocked(line);
}

QStringList LogFile::lastLines(int count)
{
    QMutexLocker lock(&g_mutex);
    QStringList lines;
    if (g_path.isEmpty())
        return lines;
    for (int n = 0; n < kFiles && lines.size() < count; ++n) {
        QFile file(rotated(g_path, n));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringList these = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        // Taking from the end and prepending keeps the oldest line first. For count 3, with d and
        // e in the live file and a, b, c in .1, the result is c, d, e.
        while (!these.isEmpty() && lines.size() < count)
            lines.prepend(these.takeLast());
    }
    return lines;
}

} // namespace halvex
