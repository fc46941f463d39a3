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

// Wipes a byte array in place.
void wipe(QByteArray &bytes);

} // namespace devserver::crypto
