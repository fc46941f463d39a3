/*
 * Prepares a document for its trip to the user's device and opens the signature that comes back.
 * sealDocument() takes the bytes through optional gzip, Base64, a sealed envelope and a split into
 * JSON messages, in that order; openSealedSignature() undoes an envelope travelling the other way.
 * Peer keys arrive as Base64 text and must decode to 32 bytes before they reach the crypto
 * library. No state is kept between calls.
 */
#include "document.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/sign.h>

#include <QFileInfo>

#include <zlib.h>

namespace hostsim {
namespace {

// Passes on the array's own pointer and length without a copy, so the array has to stay alive and
// unchanged while the view is in use.
halvex::crypto::ByteView view(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

std::optional<QByteArray> fromBase64(const QString &text)
{
    // Without the abort flag Qt would skip invalid characters and return shortened bytes. Empty
    // text still decodes successfully, which is one reason the callers test the size as well.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

std::optional<QByteArray> gzip(const QByteArray &data)
{
    z_stream zs{};
    // 15 is zlib's largest window; the added 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound() gives an upper limit for a one-pass compression, so a single deflate() with
    // Z_FINISH can complete and no output loop is needed.
    QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = static_cast<qsizetype>(zs.total_out);
    // Runs before the result is tested so that the zlib state is released on failure too.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    out.truncate(written);
    return out;
}

SealedDocument sealDocument(const QString &sessionId, const QString &path, const QByteArray &bytes,
                            bool compress, const QString &mobileKexPubB64, int chunkSize)
{
    SealedDocument result;
    const auto peerKey = fromBase64(mobileKexPubB64);
    if (!peerKey || peerKey->size() != 32) {
        result.error = QStringLiteral("the user's key is not a Base64 X25519 public key");
        return result;
    }
    QByteArray content = bytes;
    if (compress) {
        const auto packed = gzip(bytes);
        if (!packed) {
            result.error = QStringLiteral("gzip failed");
            return result;
        }
        content = *packed;
    }
    const QByteArray plaintext = content.toBase64();
    std::string envelope;
    halvex::crypto::SignKeyPair signer;
    try {
        // The signing pair lives for this call only; its public half travels in the first chunk.
        signer = halvex::crypto::generateSignKeyPair();
        envelope = halvex::crypto::SecureEnvelope::seal(view(plaintext), 1, signer.privateKey, view(*peerKey));
    } catch (const halvex::crypto::CryptoError &e) {
        result.error = QString::fromUtf8(e.what());
        return result;
    }
    const QString text = QString::fromStdString(envelope);
    // At least 1, so the division below cannot divide by zero. The count is rounded up: 2500
    // characters at 1000 each give (2500 + 999) / 1000 = 3 chunks, the last with 500.
    const int size = qMax(1, chunkSize);
    const int total = static_cast<int>((text.size() + size - 1) / size);
    const QFileInfo info(path);
    for (int i = 0; i < total; ++i) {
        QJsonObject chunk{{QStringLiteral("type"), QStringLiteral("document_chunk")},
                          {QStringLiteral("sessionId"), sessionId},
                          {QStringLiteral("idx"), i},
                          {QStringLiteral("total"), total},
                          {QStringLiteral("data"), text.mid(qsizetype(i) * size, size)}};
        // The details that apply to the whole document go once, in chunk 0. The suffix is what
        // follows the last dot, so "a.tar.gz" gives "gz".
        if (i == 0) {
            chunk.insert(QStringLiteral("hostSignPub"),
                         QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(signer.publicKey.data()),
                                                        static_cast<qsizetype>(signer.publicKey.size()))
                                                 .toBase64()));
            chunk.insert(QStringLiteral("docName"), info.fileName());
            chunk.insert(QStringLiteral("docExt"), info.suffix());
            chunk.insert(QStringLiteral("compressed"), compress ? QStringLiteral("gzip") : QString());
        }
        result.chunks << chunk;
    }
    return result;
}

std::optional<QByteArray> openSealedSignature(const QString &envelope, const QByteArray &ownKexPrivate,
                                              const QString &mobileSignPubB64, QString *error)
{
    const auto signer = fromBase64(mobileSignPubB64);
    if (!signer || signer->size() != 32) {
        *error = QStringLiteral("the answer has no usable \"mobileSignPub\"");
        return std::nullopt;
    }
    try {
        const halvex::crypto::Bytes plain =
            halvex::crypto::SecureEnvelope::open(envelope.toStdString(), view(ownKexPrivate), view(*signer));
        const QByteArray hex(reinterpret_cast<const char *>(plain.data()), static_cast<qsizetype>(plain.size()));
        // Still hex text, not signature bytes; runSign() trims, checks and decodes it.
        return hex;
    } catch (const std::exception &e) {
        *error = QStringLiteral("the sealed signature does not open: %1").arg(QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

} // namespace hostsim
