#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace halvex::platform {

// The protected per-user secret store: the session token and the end-to-end private
// keys live here under the same key names the preferences store would use.
//
// Backed by the system keyring: Windows Credential Manager through QtKeychain; on Linux
// the Secret Service through the application's own D-Bus connection
// (secret_service_linux.h), or QtKeychain on a KDE session where it would use KWallet.
// When no keyring answers, secrets are kept in this process's
// memory for the rest of the run and a debug line says so; nothing is ever written in
// the clear as a fallback.
class SecretStore {
public:
    // Every key any part of the application keeps in this store, so that signing
    // out can remove them all.
    static const QStringList& knownKeys();

    static SecretStore& instance();

    // Service name under which entries are filed in the keyring. Tests use their own.
    void setServiceName(const QString& name) { _service = name; }
    QString serviceName() const { return _service; }

    // How long to wait for the keyring before treating it as unavailable.
    void setTimeout(std::chrono::milliseconds t) { _timeout = t; }

    // Forces the in-memory mode (no keyring is contacted).
    void useMemoryOnly();
    bool isMemoryOnly() const { return _memoryOnly; }

    // The value under `key`, or none when there is none (or the keyring failed).
    QCoro::Task<std::optional<QString>> read(QString key);
    // Stores `value` under `key`; true when it is held (in the keyring or, in memory
    // mode, for this run).
    QCoro::Task<bool> write(QString key, QString value);
    // Removes `key`; a missing entry counts as removed.
    QCoro::Task<bool> remove(QString key);
    // Removes every key in knownKeys().
    QCoro::Task<void> removeAll();

    // Forgets the memory fallback and goes back to trying the keyring; for tests.
    void resetForTests();

private:
    SecretStore() = default;
    void _fallBackToMemory(const QString& why);

    QString _service = QStringLiteral("Halvex User");
    std::chrono::milliseconds _timeout{10000};
    bool _memoryOnly = false;
    QHash<QString, QString> _memory;
};

} // namespace halvex::platform
