#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace halvex {

// The application's end-to-end key pairs and the sealing and opening of envelopes
// with them: an X25519 pair to receive what hosts seal for us, an Ed25519 pair to sign
// what we seal for them. Public halves live in the preferences store, private halves
// in the protected secret store; the pairs last for the life of the installation.
// The cryptographic work runs on a worker thread with copies of its inputs.
class E2ee : public QObject {
    Q_OBJECT
public:
    static E2ee& instance();

    // Loads both pairs, making and storing a new pair wherever a half is missing. Ends
    // silently on failure, leaving the pairs it could not load absent.
    QCoro::Task<void> init();

    // Seals the UTF-8 bytes of `plaintext` for the peer's X25519 public key (Base64);
    // the envelope's JSON text, or none when nothing could be sealed.
    QCoro::Task<std::optional<QString>> seal(QString plaintext, QString peerKexPubB64);
    // Opens an envelope signed with the sender's Ed25519 public key (Base64); the
    // plaintext as text, or none on any failure (including bytes that are not UTF-8).
    QCoro::Task<std::optional<QString>> open(QString envelopeJson, QString senderSignPubB64);

    // Opening a sealed document in one go on a worker: the keys it needs (a copy of
    // the own private key, wiped when the copy goes; none when a pair is missing or the
    // sender's key is not Base64), and the opening itself, which runs on any thread.
    // It takes the envelope's UTF-8 bytes and decodes the plaintext, Base64 text,
    // straight to the bytes it stands for: no text copies of what can be tens of
    // megabytes.
    struct OpenKeys {
        QByteArray ownKexSec;
        QByteArray senderSignPub;
        OpenKeys() = default;
        OpenKeys(const OpenKeys&) = default;
        OpenKeys(OpenKeys&&) = default;
        OpenKeys& operator=(const OpenKeys&) = default;
        OpenKeys& operator=(OpenKeys&&) = default;
        ~OpenKeys();
    };
    std::optional<OpenKeys> openKeys(const QString& senderSignPubB64) const;
    enum class OpenFailure { NotOpened, NotBase64 };
    struct OpenedBytes {
        QByteArray bytes;
        std::optional<OpenFailure> failure; // NotOpened also for a non-UTF-8 plaintext; an empty one opens to no bytes
    };
    static OpenedBytes openBase64Now(QByteArray envelopeUtf8, const OpenKeys& keys);

    QString kexPubB64() const;
    QString signPubB64() const;
    bool hasKexPair() const { return !_kexPub.isEmpty() && !_kexSec.isEmpty(); }
    bool hasSignPair() const { return !_signPub.isEmpty() && !_signSec.isEmpty(); }
    // The sequence number of the last envelope sealed in this process (0 before any).
    qint64 seq() const { return _seq; }

    // Forgets the pairs and the counter; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    E2ee() = default;
    ~E2ee() override;
    enum class Kind { Kex, Sign };
    QCoro::Task<bool> _loadOrMake(Kind kind);
    void _wipe();

    QByteArray _kexPub;
    QByteArray _kexSec;
    QByteArray _signPub;
    QByteArray _signSec;
    qint64 _seq = 0;
};

} // namespace halvex
