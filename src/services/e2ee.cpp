/*
 * Loads or makes the two key pairs, keeps them in memory and uses them to seal and open envelopes.
 * init() fills the key members from the two stores; until both pairs are there, sealing and
 * opening give none. seal() and open() check the keys first and then hand copies to sealOnWorker
 * and openOnWorker, which turn an exception into none. A caller with a worker of its own takes
 * openKeys() first and passes the result to openBase64Now(), which touches no member.
 */
#include "services/e2ee.h"

#include "platform/preferences.h"
#include "platform/secret_store.h"

#include <QDebug>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <halvex_crypto/base64.h>
#include <halvex_crypto/envelope.h>
#include <halvex_crypto/kex.h>
#include <halvex_crypto/sign.h>

#include <qcoro/qcorofuture.h>

#include <span>
#include <string>

namespace halvex {

namespace {

// The length in bytes that both halves of a stored pair must have once decoded, whichever kind it
// is.
constexpr qsizetype kKeySize = 32;

// The view owns nothing, so the array must outlive it and stay unchanged while it is in use.
crypto::ByteView view(const QByteArray& b)
{
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

template <typename Container>
QByteArray toQByteArray(const Container& c)
{
    return QByteArray(reinterpret_cast<const char*>(c.data()), static_cast<qsizetype>(c.size()));
}

// Strict Base64: anything that is not valid Base64 gives none.
std::optional<QByteArray> fromBase64(const QString& text)
{
    // toLatin1() turns a character outside Latin-1 into '?', which Base64 does not have, so such
    // text is refused as well. Empty text decodes to an empty array, not to none.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

void wipe(QByteArray& b)
{
    // data() detaches shared bytes before they are overwritten, so wiping one holder leaves
    // another that shared them intact. This lets a worker wipe its arguments while the members
    // keep their keys.
    if (!b.isEmpty())
        crypto::secureWipe(b.data(), static_cast<std::size_t>(b.size()));
    b.clear();
}

// The worker inputs: copies, so the worker never touches the event loop's data.
struct SealArgs {
    QString plaintext; // encoded as UTF-8 on the worker
    qint64 seq = 0;
    QByteArray ownSignSeed;
    QByteArray peerKexPub;
};
struct OpenArgs {
    QString envelope; // encoded as UTF-8 on the worker
    QByteArray ownKexSec;
    QByteArray senderSignPub;
};

// An exception from the sealing ends as none; the seed is wiped after the catch, so that happens
// on both ways out.
std::optional<QString> sealOnWorker(SealArgs args)
{
    std::optional<QString> out;
    try {
        const QByteArray plaintext = args.plaintext.toUtf8();
        const std::string text = crypto::SecureEnvelope::seal(view(plaintext), args.seq,
                                                               view(args.ownSignSeed), view(args.peerKexPub));
        out = QString::fromStdString(text);
    } catch (...) {
    }
    wipe(args.ownSignSeed);
    return out;
}

std::optional<QString> openOnWorker(OpenArgs args)
{
    std::optional<QString> out;
    try {
        const QByteArray envelope = args.envelope.toUtf8();
        crypto::Bytes plain = crypto::SecureEnvelope::open(
            std::string_view(envelope.constData(), static_cast<std::size_t>(envelope.size())),
            view(args.ownKexSec), view(args.senderSignPub));
        // Stateless makes a sequence cut off at the end count as an error; a decoder with state
        // would hold it back for a next call and the text would pass as valid.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(QByteArrayView(reinterpret_cast<const char*>(plain.data()),
                                                  static_cast<qsizetype>(plain.size())));
        crypto::secureWipe(plain.data(), plain.size());
        if (!utf8.hasError())
            out = std::move(text);
    } catch (...) {
    }
    wipe(args.ownKexSec);
    return out;
}

} // namespace

E2ee& E2ee::instance()
{
    // Made at first use and not deleted, so static objects that are destroyed at exit can still
    // call it.
    static E2ee* e2ee = new E2ee();
    return *e2ee;
}

E2ee::~E2ee()
{
    _wipe();
}

void E2ee::_wipe()
{
    wipe(_kexSec);
    wipe(_signSec);
    _kexPub.clear();
    _signPub.clear();
}

void E2ee::resetForTests()
{
    _wipe();
    _seq = 0;
}

QString E2ee::kexPubB64() const
{
    // Empty unless the private half is present too, so a key whose envelopes we could not open is
    // not handed out.
    return hasKexPair() ? QString::fromLatin1(_kexPub.toBase64()) : QString();
}

QString E2ee::signPubB64() const
{
    return hasSignPair() ? QString::fromLatin1(_signPub.toBase64()) : QString();
}

QCoro::Task<void> E2ee::init()
{
    // Each awaited call stands in a statement of its own (g++ 12 mishandles a co_await
    // inside a condition).
    const bool kexLoaded = co_await _loadOrMake(Kind::Kex);
    // The signing pair is tried only once the exchange pair is there. changed() follows in either
    // case, so a listener has to ask hasKexPair() and hasSignPair() for the outcome.
    if (kexLoaded) {
        const bool signLoaded = co_await _loadOrMake(Kind::Sign);
        Q_UNUSED(signLoaded);
    }
    Q_EMIT changed();
}

QCoro::Task<bool> E2ee::_loadOrMake(Kind kind)
{
    const bool kex = kind == Kind::Kex;
    const QString pubKey = kex ? QStringLiteral("e2ee_kex_pub") : QStringLiteral("e2ee_sign_pub");
    const QString secKey = kex ? QStringLiteral("e2ee_kex_sec") : QStringLiteral("e2ee_sign_sec");
    auto& prefs = platform::Preferences::instance();
    auto& secrets = platform::SecretStore::instance();

    // A private half left in the plain store by an older version moves once.
    const auto plainSecret = prefs.string(secKey);
    if (plainSecret) {
        const QString moved = *plainSecret;
        co_await secrets.write(secKey, moved);
        prefs.remove(secKey);
    }
    const auto pubText = prefs.string(pubKey);
    auto secText = co_await secrets.read(secKey);

    // One missing or empty half makes the whole pair new, because a surviving half does not fit a
    // freshly made partner.
    if (!pubText || !secText || pubText->isEmpty() || secText->isEmpty()) {
        QByteArray pub, sec;
        try {
            if (kex) {
                auto pair = crypto::generateKeyPair();
                pub = toQByteArray(pair.publicKey);
                sec = toQByteArray(pair.privateKey);
            } else {
                auto pair = crypto::generateSignKeyPair();
                pub = toQByteArray(pair.publicKey);
                sec = toQByteArray(pair.privateKey);
            }
        } catch (...) {
            qDebug().noquote() << "[E2ee] could not make a key pair";
            co_return false;
        }
        QByteArray secB64 = sec.toBase64();
        QString secretText = QString::fromLatin1(secB64);
        wipe(secB64);
        // The private half is stored before the public one and before the members are set. If the
        // store refuses it, the pair is dropped: after a restart nobody could open what hosts had
        // sealed for it.
        const bool stored = co_await secrets.write(secKey, secretText);
        secretText.fill(QLatin1Char('\0'));
        if (!stored) {
            wipe(sec);
            qDebug().noquote() << "[E2ee] could not store a new key pair";
            co_return false;
        }
        prefs.setString(pubKey, QString::fromLatin1(pub.toBase64()));
        (kex ? _kexPub : _signPub) = pub;
        (kex ? _kexSec : _signSec) = sec;
        co_return true;
    }

    auto pub = fromBase64(*pubText);
    auto sec = fromBase64(*secText);
    if (secText)
        secText->fill(QLatin1Char('\0'));
    // A damaged pair is not replaced: it stays in the stores and the next init() meets it again. A
    // half of 31 bytes, for example, is valid Base64 but fails here.
    if (!pub || !sec || pub->size() != kKeySize || sec->size() != kKeySize) {
        if (sec)
            wipe(*sec);
        qDebug().noquote() << "[E2ee] stored key pair is damaged";
        co_return false;
    }
    (kex ? _kexPub : _signPub) = *pub;
    (kex ? _kexSec : _signSec) = *sec;
    co_return true;
}

QCoro::Task<std::optional<QString>> E2ee::seal(QString plaintext, QString peerKexPubB64)
{
    if (!hasKexPair() || !hasSignPair() || peerKexPubB64.isEmpty())
        co_return std::nullopt;
    const auto peer = fromBase64(peerKexPubB64);
    if (!peer)
        co_return std::nullopt;
    // The number is taken before the work starts, so a seal that fails on the worker still uses
    // one up: if the first one fails, the next envelope carries 2. The early returns above use
    // none.
    SealArgs args{plaintext, ++_seq, _signSec, *peer};
    QFuture<std::optional<QString>> sealed = QtConcurrent::run(sealOnWorker, std::move(args));
    co_return co_await sealed;
}

QCoro::Task<std::optional<QString>> E2ee::open(QString envelopeJson, QString senderSignPubB64)
{
    // The signing pair is required here too, although opening uses only our private exchange key
    // and the sender's public key.
    if (!hasKexPair() || !hasSignPair() || envelopeJson.isEmpty() || senderSignPubB64.isEmpty())
        co_return std::nullopt;
    const auto sender = fromBase64(senderSignPubB64);
    if (!sender)
        co_return std::nullopt;
    OpenArgs args{envelopeJson, _kexSec, *sender};
    QFuture<std::optional<QString>> opened = QtConcurrent::run(openOnWorker, std::move(args));
    co_return co_await opened;
}

E2ee::OpenKeys::~OpenKeys()
{
    wipe(ownKexSec);
}

std::optional<E2ee::OpenKeys> E2ee::openKeys(const QString& senderSignPubB64) const
{
    if (!hasKexPair() || !hasSignPair() || senderSignPubB64.isEmpty())
        return std::nullopt;
    auto sender = fromBase64(senderSignPubB64);
    if (!sender)
        return std::nullopt;
    OpenKeys keys;
    keys.ownKexSec = _kexSec;
    keys.ownKexSec.detach(); // a copy of its own, wiped with the keys
    keys.senderSignPub = std::move(*sender);
    return keys;
}

E2ee::OpenedBytes E2ee::openBase64Now(QByteArray envelopeUtf8, const OpenKeys& keys)
{
    // Starts as NotOpened so that an exception leaves the right answer behind; the failure is
    // cleared only when the document's bytes, perhaps none, were obtained.
    OpenedBytes out{{}, OpenFailure::NotOpened};
    if (envelopeUtf8.isEmpty())
        return out;
    try {
        crypto::Bytes plain = crypto::SecureEnvelope::open(
            std::string_view(envelopeUtf8.constData(), static_cast<std::size_t>(envelopeUtf8.size())),
            view(keys.ownKexSec), view(keys.senderSignPub));
        envelopeUtf8 = QByteArray(); // the sealed text is no longer needed
        const QByteArrayView text(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size()));
        if (text.isEmpty()) {
            // Opened, and nothing in it: an empty document.
            out.failure.reset();
        } else {
            // Decoded from the plaintext's own buffer, which is wiped afterwards: by the
            // fast strict decoder, or else by Qt's, which also takes unpadded text.
            std::optional<QByteArray> decoded{QByteArray(text.size() / 4 * 3, Qt::Uninitialized)};
            // Four characters stand for at most three bytes, which sizes the buffer: "QUJDRA=="
            // has 8 characters and gets room for 6 bytes, and truncate() then leaves the 4 bytes
            // of "ABCD".
            const auto size = crypto::decodeBase64To(std::string_view(text.data(), static_cast<std::size_t>(text.size())),
                                                     reinterpret_cast<std::uint8_t*>(decoded->data()));
            if (size) {
                decoded->truncate(static_cast<qsizetype>(*size));
            } else {
                // fromRawData() borrows the plaintext instead of copying it, so the decoding has
                // to end before the buffer is wiped below.
                auto lax = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), text.size()),
                                                          QByteArray::AbortOnBase64DecodingErrors);
                decoded = lax ? std::optional<QByteArray>(std::move(*lax)) : std::nullopt;
            }
            if (decoded) {
                // Valid Base64 is ASCII, so the plaintext was UTF-8 text.
                out.bytes = std::move(*decoded);
                out.failure.reset();
            } else if (text.isValidUtf8()) {
                // Readable text that is not Base64 gets its own reason; bytes that are not UTF-8
                // keep NotOpened.
                out.failure = OpenFailure::NotBase64;
            }
        }
        crypto::secureWipe(plain.data(), plain.size());
    } catch (...) {
    }
    return out;
}

} // namespace halvex
