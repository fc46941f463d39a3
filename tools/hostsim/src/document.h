#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace hostsim {

// gzip (RFC 1952) of `data`; none when zlib fails.
std::optional<QByteArray> gzip(const QByteArray &data);

// The document as it travels: the Base64 text of its bytes (gzip-compressed
// first when asked) sealed to the user's X25519 key, cut into "document_chunk"
// messages of at most `chunkSize` characters of envelope text each.
struct SealedDocument {
    QList<QJsonObject> chunks;
    QString error;
};

SealedDocument sealDocument(const QString &sessionId, const QString &path, const QByteArray &bytes,
                            bool compress, const QString &mobileKexPubB64, int chunkSize);

// Opens a sealed signature: the envelope's plaintext is the signature in hex.
std::optional<QByteArray> openSealedSignature(const QString &envelope, const QByteArray &ownKexPrivate,
                                              const QString &mobileSignPubB64, QString *error);

} // namespace hostsim
