#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

// A client of the freedesktop Secret Service (gnome-keyring, KeePassXC, kwalletd's
// Secret Service side…) over the application's own QtDBus session-bus connection.
//
// Items are filed exactly as QtKeychain 0.13's libsecret backend files them (schema
// "org.qt.keychain", attributes user = key, server = service, type = "plaintext", the
// service name as label, in the collection the "default" alias names), so entries
// written by earlier versions are read, replaced and removed, and the other way round.
//
// Secrets travel over an encrypted session (dh-ietf1024-sha256-aes128-cbc-pkcs7), or a
// plain one only when the service offers no other.
namespace halvex::platform::secret_service {

enum class Status {
    Ok,
    NotFound, // no such entry
    Denied,   // the collection stayed locked: the user dismissed the unlock prompt
    Failed,   // no service, no answer within the time allowed, or an error from it
};

struct ReadResult {
    Status status = Status::Failed;
    QString value;
};

// True where QtKeychain 0.13 would itself have used the Secret Service: everywhere but
// a KDE 4 or Plasma 5 session as it detects them, where it prefers KWallet (and where
// QtKeychain therefore stays in use, so that nobody loses entries stored there).
bool appliesToThisSession();

// Each call gives up after `timeout` in all, prompts included.
QCoro::Task<ReadResult> read(QString service, QString key, std::chrono::milliseconds timeout);
QCoro::Task<Status> write(QString service, QString key, QString value, std::chrono::milliseconds timeout);
// Removes every entry for `key`; none at all counts as removed (Ok).
QCoro::Task<Status> remove(QString service, QString key, std::chrono::milliseconds timeout);

// The algorithm of the session currently open with the service, empty when none is.
QString sessionAlgorithm();

} // namespace halvex::platform::secret_service
