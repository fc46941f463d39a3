/*
 * Wraps libsodium for Qt types: random tokens, digests, keyed digests, password hashes, sealed
 * blobs and a secret kept on disk. init() has to succeed before the other calls are used, as
 * libsodium requires. The text forms are built on the byte forms (hex and base64url over
 * randomBytes and sha256), and open reads back the layout that seal writes. The functions share no
 * state of their own, and those that can report failure do so through false or an empty optional.
 */
#include "crypto_util.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devserver::crypto {

bool init()
{
    // sodium_init gives 1 when the library was already set up, so a repeated call still counts as
    // success; only -1 is failure.
    return sodium_init() >= 0;
}

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    randombytes_buf(out.data(), static_cast<size_t>(out.size()));
    return out;
}

QString randomHex(int byteCount)
{
    // Two characters per byte: 16 bytes give 32 characters.
    return QString::fromLatin1(randomBytes(byteCount).toHex());
}

QString randomBase64Url(int byteCount)
{
    // The count is of random bytes, not characters: 32 bytes give 43 characters, as the padding is
    // dropped.
    return base64Url(randomBytes(byteCount));
}

quint32 randomBelow(quint32 upperBound)
{
    // Uniform over 0 to upperBound - 1, without the bias a plain remainder would bring; a bound of
    // 0 or 1 gives 0.
    return randombytes_uniform(upperBound);
}

QString randomDigits(int count)
{
    QString out;
    out.reserve(count);
    // Drawn digit by digit, so leading zeros survive and the text has exactly `count` characters,
    // such as "004217" for 6.
    for (int i = 0; i < count; ++i)
        out.append(QChar(u'0' + static_cast<char16_t>(randombytes_uniform(10))));
    return out;
}

QByteArray sha256(const QByteArray &data)
{
    QByteArray out(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()),
                       reinterpret_cast<const unsigned char *>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return out;
}

QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(sha256(data).toHex());
}

QString base64Url(const QByteArray &data)
{
    return QString::fromLatin1(
        data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    // The init/update/final form takes a key of any length, where the one-shot call expects a
    // fixed size.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(key.constData()),
                                static_cast<size_t>(key.size()));
    crypto_auth_hmacsha256_update(&state,
                                  reinterpret_cast<const unsigned char *>(message.constData()),
                                  static_cast<unsigned long long>(message.size()));
    QByteArray out(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char *>(out.data()));
    // The state is derived from the key, so it must not linger on the stack.
    sodium_memzero(&state, sizeof state);
    return out;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // sodium_memcmp reads the same number of bytes from both sides, so unequal sizes have to be
    // answered first.
    if (a.size() != b.size())
        return false;
    return sodium_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

// The result holds the salt and cost settings beside the hash, so verifyPassword needs no `fast`
// flag and accepts hashes of either cost. None is returned when hashing fails, typically for want
// of memory.
std::optional<QString> hashPassword(const QString &password, bool fast)
{
    QByteArray utf8 = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    const unsigned long long ops =
        fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const size_t mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    const int rc = crypto_pwhash_str(out, utf8.constData(),
                                     static_cast<unsigned long long>(utf8.size()), ops, mem);
    // Wiped before the result is looked at, so that the failure path clears it too.
    wipe(utf8);
    if (rc != 0)
        return std::nullopt;
    return QString::fromLatin1(out);
}

bool verifyPassword(const QString &storedHash, const QString &password)
{
    // An empty stored hash matches no password, not even an empty one.
    if (storedHash.isEmpty())
        return false;
    const QByteArray stored = storedHash.toLatin1();
    QByteArray utf8 = password.toUtf8();
    const bool ok = crypto_pwhash_str_verify(stored.constData(), utf8.constData(),
                                             static_cast<unsigned long long>(utf8.size())) == 0;
    wipe(utf8);
    return ok;
}

// Lays out nonce (24 bytes), authentication tag (16), then ciphertext: 100 plain bytes give 140.
// The nonce is fresh on each call, so equal plaintexts seal differently. The key must be 32 bytes
// long, since secretbox reads that many.
QByteArray seal(const QByteArray &key, const QByteArray &plain)
{
    QByteArray out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce,
                          reinterpret_cast<const unsigned char *>(key.constData()));
    return out;
}

std::optional<QByteArray> open(const QByteArray &key, const QByteArray &sealed)
{
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Keeps the subtraction below from going negative; exactly 40 bytes is valid and opens to an
    // empty array.
    if (sealed.size() < overhead || key.size() != crypto_secretbox_KEYBYTES)
        return std::nullopt;
    QByteArray plain(sealed.size() - overhead, Qt::Uninitialized);
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    // The tag is checked before anything is decrypted: a wrong key or a single altered byte gives
    // none.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   static_cast<unsigned long long>(sealed.size() - crypto_secretbox_NONCEBYTES),
                                   nonce, reinterpret_cast<const unsigned char *>(key.constData()))
        != 0)
        return std::nullopt;
    return plain;
}

// `error` must not be null; it is set whenever none is returned.
std::optional<QByteArray> loadOrCreateSecret(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    if (!QFileInfo::exists(path)) {
        // O_EXCL: never through a file or link someone else put there.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = QStringLiteral("cannot create the secret file ") + path;
            return std::nullopt;
        }
        QByteArray secret = randomBytes(32);
        const QByteArray hex = secret.toHex() + '\n';
        const bool written = ::write(fd, hex.constData(), static_cast<size_t>(hex.size())) == hex.size();
        // Closed whether or not the write succeeded, and its result counts, as a write error may
        // only surface here.
        const bool closed = ::close(fd) == 0;
        // A short write is a failure as well. The partial file is removed, or the next start would
        // find it and take it for the existing secret.
        if (!written || !closed) {
            ::unlink(native.constData());
            *error = QStringLiteral("cannot write the secret file ") + path;
            return std::nullopt;
        }
        return secret;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the secret file ") + path;
        return std::nullopt;
    }
    // A secret readable by others is made owner-only.
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && (st.st_mode & 077) != 0)
        ::chmod(native.constData(), 0600);
    // fromHex skips characters that are not hex digits, so an empty or garbled file shows up as
    // too few bytes in the check below.
    const QByteArray secret = QByteArray::fromHex(file.read(4096).trimmed());
    if (secret.size() < 16) {
        *error = QStringLiteral("the secret file %1 holds no secret of 16 bytes or more (hex)").arg(path);
        return std::nullopt;
    }
    return secret;
}

// sodium_memzero is not optimised away as a plain memset before release could be. data() detaches
// a shared array, so the caller must hold the only reference for the original bytes to be cleared.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

} // namespace devserver::crypto
