/*
 * Writes documents into one folder and remembers for each session where its document went. save()
 * chooses a path, writes the file and records the path in the preferences only after the write has
 * succeeded; pathFor() reads that record back and checks that the file still exists. save() uses
 * the file name as given, so reducing an outside name with safeFileName() is the caller's step
 * before it. isExecutableFileType() likewise stands apart and is not consulted when saving.
 */
#include "services/doc_store.h"

#include "platform/local_dirs.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>

namespace halvex {

namespace {

const QString kFolderName = QStringLiteral("Halvex Documents");
constexpr qsizetype kMaxNameLength = 120;

QString onlyChars(const QString& s, const QRegularExpression& notAllowed)
{
    QString out = s;
    out.remove(notAllowed);
    return out;
}

// Names Windows reserves for devices, with or without an extension.
bool isDeviceName(const QString& name)
{
    // Matches the whole name up to its first dot: "con.txt" is a device name, "console.txt" is
    // not.
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    return device.match(name).hasMatch();
}

} // namespace

QString safeFileName(const QString& name, const QString& ext)
{
    // 1. Only the last path piece.
    QString n = name;
    // Both separators count on every platform, so "C:\a/b.pdf" gives "b.pdf". lastIndexOf() gives
    // -1 for a missing one, and max() then picks the other.
    const qsizetype cut = std::max(n.lastIndexOf(QLatin1Char('\\')), n.lastIndexOf(QLatin1Char('/')));
    if (cut >= 0)
        n = n.mid(cut + 1);
    // 2. Characters no file system accepts, and control characters, become "_".
    QString cleaned;
    cleaned.reserve(n.size());
    for (const QChar c : std::as_const(n)) {
        if (QStringLiteral(":*?\"<>|").contains(c) || c.unicode() < 0x20 || c.unicode() == 0x7f)
            cleaned += QLatin1Char('_');
        else
            cleaned += c;
    }
    n = cleaned.trimmed();
    // A name of dots only ("." or "..") would name a folder, not a file; Windows also
    // drops trailing dots and spaces.
    while (n.endsWith(QLatin1Char('.')) || n.endsWith(QLatin1Char(' ')))
        n.chop(1);
    // 3.
    if (n.isEmpty())
        n = QStringLiteral("document");
    // Tested after the trailing dots are gone, so "CON." has already become "CON" and is caught,
    // giving "_CON".
    if (isDeviceName(n))
        n.prepend(QLatin1Char('_'));
    // 4.
    static const QRegularExpression notAlnum(QStringLiteral("[^A-Za-z0-9]"));
    // An extension may come with or without its dot, since "pdf" and ".pdf" both reduce to "pdf".
    // It is added only to a name without any dot: "report" becomes "report.pdf", while "report.v2"
    // stays as it is.
    const QString cleanExt = onlyChars(ext, notAlnum);
    if (!n.contains(QLatin1Char('.')) && !ext.isEmpty() && !cleanExt.isEmpty())
        n += QLatin1Char('.') + cleanExt;
    // 5./6. At most 120 characters, keeping a short extension.
    if (n.size() <= kMaxNameLength)
        return n;
    // For a name of 130 characters ending in ".pdf" the dot is at 126, so the 4 characters from
    // there are kept and the first 116 go before them, 120 in all. An ending longer than 12
    // characters, dot included, is not treated as an extension and is cut with the rest.
    const qsizetype dot = n.lastIndexOf(QLatin1Char('.'));
    QString keep;
    if (dot > 0 && n.size() - dot <= 12)
        keep = n.mid(dot);
    return n.left(kMaxNameLength - keep.size()) + keep;
}

bool isExecutableFileType(const QString& path)
{
    static const QStringList types{
        QStringLiteral("exe"),  QStringLiteral("msi"),  QStringLiteral("msp"),  QStringLiteral("bat"),
        QStringLiteral("cmd"),  QStringLiteral("com"),  QStringLiteral("ps1"),  QStringLiteral("psm1"),
        QStringLiteral("vbs"),  QStringLiteral("vbe"),  QStringLiteral("js"),   QStringLiteral("jse"),
        QStringLiteral("wsf"),  QStringLiteral("wsh"),  QStringLiteral("hta"),  QStringLiteral("lnk"),
        QStringLiteral("scr"),  QStringLiteral("pif"),  QStringLiteral("cpl"),  QStringLiteral("dll"),
        QStringLiteral("jar"),  QStringLiteral("reg"),  QStringLiteral("sh"),   QStringLiteral("bash"),
        QStringLiteral("zsh"),  QStringLiteral("csh"),  QStringLiteral("ksh"),  QStringLiteral("desktop"),
        QStringLiteral("appimage"), QStringLiteral("run"), QStringLiteral("bin"), QStringLiteral("py"),
        QStringLiteral("pl"),   QStringLiteral("rb"),   QStringLiteral("command"), QStringLiteral("app"),
        QStringLiteral("deb"),  QStringLiteral("rpm"),  QStringLiteral("url"),  QStringLiteral("scf"),
        QStringLiteral("application"), QStringLiteral("gadget"), QStringLiteral("msc"), QStringLiteral("inf"),
    };
    // Only the part after the last dot counts, so "invoice.pdf.exe" is recognised as "exe". This
    // test needs no file on disk; the permission test below applies only to an existing one.
    const QFileInfo info(path);
    if (types.contains(info.suffix().toLower()))
        return true;
    return info.exists() && info.isExecutable();
}

DocStore& DocStore::instance()
{
    static DocStore store;
    return store;
}

platform::Preferences& DocStore::_prefs()
{
    return platform::Preferences::instance();
}

QString DocStore::folder()
{
    // The temporary folder is a last resort, used only when neither profile variable is set and no
    // documents folder is known.
    const bool hasProfile = !qEnvironmentVariable("USERPROFILE").isEmpty() || !qEnvironmentVariable("HOMEPATH").isEmpty();
    QString base = platform::documentsDir();
    if (!hasProfile && base.isEmpty())
        base = QDir::tempPath();
    const QString dir = platform::joinPath(base, kFolderName);
    // The outcome of creating the folder is not reported here; a failure shows up when writeFile()
    // tries to open its file.
    QDir().mkpath(dir);
    return dir;
}

QString DocStore::targetPath(const QString& sessionId, const QString& fileName)
{
    const QString dir = folder();
    QString path = platform::joinPath(dir, fileName);
    // A taken name gets the session id before its extension: "a.pdf" for session "s-1" becomes
    // "a-s-1.pdf". That second path is not checked again, so a further save of the same name in
    // the same session replaces the earlier copy.
    if (QFileInfo::exists(path)) {
        const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
        const QString stem = dot > 0 ? fileName.left(dot) : fileName;
        const QString extension = dot > 0 ? fileName.mid(dot) : QString();
        static const QRegularExpression notIdChar(QStringLiteral("[^A-Za-z0-9_-]"));
        path = platform::joinPath(dir, stem + QLatin1Char('-') + onlyChars(sessionId, notIdChar) + extension);
    }
    return path;
}

QString DocStore::writeFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place only at commit(), so a failure at
    // any of the three steps leaves an existing file at the path untouched.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return QString();
    // A full disk shows only when the buffered bytes are flushed, and then often as
    // "Unknown error": say what the user can act on.
    const QStorageInfo storage(QFileInfo(path).absolutePath());
    // Allows 4096 bytes beyond the content before ruling out a full disk; a negative count means
    // the free space is unknown.
    if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < bytes.size() + 4096) {
        // The need is rounded up and the free space down, so 1025 bytes show as 2 KB needed and
        // never as less than the real size.
        return QStringLiteral("the disk is full (%1 KB needed, %2 KB free on %3)")
            .arg((bytes.size() + 1023) / 1024)
            .arg(storage.bytesAvailable() / 1024)
            .arg(QDir::toNativeSeparators(storage.rootPath()));
    }
    const QString reason = file.errorString();
    if (reason.isEmpty() || reason == QLatin1String("Unknown error"))
        return QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(path));
    return reason;
}

void DocStore::remember(const QString& sessionId, const QString& path)
{
    // Without a session id there is no key to store under, so the file is saved but cannot be
    // found again through pathFor().
    if (!sessionId.isEmpty())
        _prefs().setString(QStringLiteral("doc_path_") + sessionId, path);
}

std::optional<QString> DocStore::save(const QString& sessionId, const QString& fileName, const QByteArray& bytes,
                                      QString* error)
{
    const QString path = targetPath(sessionId, fileName);
    const QString failure = writeFile(path, bytes);
    // The caller's error text is written only on failure and may be null; on success it keeps its
    // old content.
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return std::nullopt;
    }
    remember(sessionId, path);
    return path;
}

std::optional<QString> DocStore::pathFor(const QString& sessionId)
{
    if (sessionId.isEmpty())
        return std::nullopt;
    const auto stored = _prefs().string(QStringLiteral("doc_path_") + sessionId);
    // A file that was deleted or moved counts as not stored, though its preference entry stays.
    if (!stored || stored->isEmpty() || !QFileInfo::exists(*stored))
        return std::nullopt;
    return stored;
}

} // namespace halvex
