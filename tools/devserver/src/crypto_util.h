#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Small wrappers over libsodium for what the back end needs: random values,
// digests, password hashing and constant-time comparison.
namespace devserver::crypto {

// Must be called once before anything else here; false when libsodium failed.
bool init();

QByteArray randomBytes(int count);
QString randomHex(int byteCount);
QString randomBase64Url(int byteCount); // no padding
quint32 randomBelow(quint32 upperBound);
QString randomDigits(int count);

QByteArray sha256(const QByteArray &data);
QString sha256Hex(const QByteArray &data);
QString base64Url(const QByteArray &data); // RFC 4648 base64url without padding
QByteArray hmacSha256(const QByteArray &key, const QByteArray &message);

bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// Argon2id through crypto_pwhash_str. `fast` uses the minimal cost (tests only).
std::optional<QString> hashPassword(const QString &password, bool fast);
bool verifyPassword(const QString &storedHash, const QString &password);

// Authenticated encryption (XSalsa20-Poly1305) with a 32-byte key; the nonce
// travels in front of the sealed bytes. open gives none when the bytes were
// not sealed with this key or were altered.
QByteArray seal(const QByteArray &key, const QByteArray &plain);
std::optional<QByteArray> open(const QByteArray &key, const QByteArray &sealed);

// The server secret kept in `path`: read when the file exists, else 32 random
// bytes written to a new owner-only file. Hex in the file. None (with `error`)
// when the file cannot be read or made, or holds too short a secret.
std::optional<QByteArray> loadOrCreateSecret(const QString &path, QString *error);

// Wipes a byte array in place.
void wipe(QByteArray &bytes);

} // namespace devserver::crypto
