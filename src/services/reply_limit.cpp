/*
 * Aborts a network reply whose declared or received size passes a limit, and words the error for
 * it. Three reply signals feed one check, which sets a flag shared with the ReplySizeLimit object.
 */
#include "services/reply_limit.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

namespace halvex {

ReplySizeLimit::ReplySizeLimit(QNetworkReply* reply, qint64 maxBytes)
    : _maxBytes(maxBytes)
{
    const std::shared_ptr<bool> exceeded = _exceeded;
    auto check = [reply, maxBytes, exceeded](qint64 received, qint64 announced) {
        if (*exceeded || (received <= maxBytes && announced <= maxBytes))
            return;
        *exceeded = true;
        // The flag is set first because abort() emits finished() at once, and code run by that
        // signal may already ask exceeded(). An unknown total is reported as -1 and passes the
        // check.
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            check(0, length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, check);
    // Bytes may sit in the reply's buffer before any progress is reported.
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, check] { check(reply->bytesAvailable(), 0); });
}

QString ReplySizeLimit::message() const
{
    if (_maxBytes >= 1024 * 1024 && _maxBytes % (1024 * 1024) == 0)
        return QStringLiteral("the answer is larger than %1 MiB").arg(_maxBytes / (1024 * 1024));
    return QStringLiteral("the answer is larger than %1 KiB").arg(_maxBytes / 1024);
}

} // namespace halvex
