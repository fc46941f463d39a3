#pragma once

#include <QString>
#include <QStringList>

namespace halvex {

// Hides what looks like a secret in a log line or report: values named like a PIN,
// password, token, key, code, signature, hash or document; bearer credentials; JSON web
// tokens; and long runs of Base64 or hexadecimal (a certificate's 40-digit thumbprint is
// kept: it is public and support needs it).
QString redactSecrets(QString text);

// The log file: every message the application logs goes, as before, to standard error
// and also, with the time in front, to a file in the user's data folder. The file is
// rotated at kMaxBytes: halvex-user.log, then .1 and .2 (kFiles in all).
class LogFile {
public:
    static constexpr qint64 kMaxBytes = 1024 * 1024;
    static constexpr int kFiles = 3;

    // <user data folder>/logs/halvex-user.log
    static QString defaultPath();
    // Installs the message handler writing to `path`; tests give a path and a smaller
    // limit.
    static void install(const QString& path = defaultPath(), qint64 maxBytes = kMaxBytes);
    // Puts Qt's previous message handler back.
    static void uninstall();
    // The file written to; "" while none is installed.
    static QString path();

    // Writes one line (secrets hidden) to the file, rotating first when it would grow
    // past the limit.
    static void write(const QString& line);
    // The last `count` lines of the log files, oldest first.
    static QStringList lastLines(int count = 200);
};

} // namespace halvex
