#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

class QNetworkReply;

namespace halvex {

// The largest answers read from the network; anything bigger is cut off unread.
inline constexpr qint64 kMaxBackendAnswerBytes = 64LL * 1024 * 1024; // back-end answers
inline constexpr qint64 kMaxCaCertificateBytes = 1024 * 1024;        // CA certificate downloads
inline constexpr qint64 kMaxCrlBytes = 20LL * 1024 * 1024;           // CRL downloads
inline constexpr qint64 kMaxOcspAnswerBytes = 1024 * 1024;           // OCSP answers (a few KiB)

// Watches a reply and aborts it as soon as its announced length or the bytes received
// pass `maxBytes`, so an endless or oversized answer never lands in memory whole.
// Ask `exceeded()` once the reply has finished.
class ReplySizeLimit {
public:
    ReplySizeLimit(QNetworkReply* reply, qint64 maxBytes);
    bool exceeded() const { return *_exceeded; }
    // "the answer is larger than N MiB" (or KiB below one MiB).
    QString message() const;

private:
    qint64 _maxBytes;
    std::shared_ptr<bool> _exceeded = std::make_shared<bool>(false);
};

} // namespace halvex
