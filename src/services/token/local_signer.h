#pragma once

#include "services/token/call_queue.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace halvex {

// One certificate as the local-sign helper lists it.
struct TokenCert {
    QString module;      // "module"; "" when absent
    QString thumbprint;  // "thumbprint" in lower case; "" when absent
    QByteArray der;      // "der_b64", Base64-decoded
    QString tokenLabel;  // "token_label", trimmed; "" when absent
    QString tokenSerial; // "token_serial", trimmed; "" when absent
    bool hasPrivateKey = false; // "has_private_key" is the JSON literal true
};

// The signature the helper made.
struct LocalSignResult {
    QByteArray signature;
    // The signature as lower-case hexadecimal, two digits per byte.
    QString signatureHex() const { return QString::fromLatin1(signature.toHex()); }
};

// Why a token call failed. The token side reports two kinds of failure, which callers
// tell apart and turn into their own messages:
//  - LocalSign: the helper could not be found, started or understood, timed out, or
//    reported a failure other than a wrong PIN; `message` says which.
//  - WrongPin: the token refused the PIN; `retriesLeft` is the number of tries the
//    token still allows, 0 when it is now locked, -1 when the helper did not say.
// They travel as values inside LocalSignOutcome rather than as exceptions.
struct LocalSignError {
    enum class Kind { LocalSign, WrongPin };

    Kind kind = Kind::LocalSign;
    QString message;
    int retriesLeft = -1;

    static LocalSignError localSign(QString message) { return {Kind::LocalSign, std::move(message), -1}; }
    static LocalSignError wrongPin(int retriesLeft) { return {Kind::WrongPin, QString(), retriesLeft}; }

    bool isWrongPin() const { return kind == Kind::WrongPin; }
    // "LocalSignException: " + message, or "WRONG_PIN:" + retriesLeft.
    QString toString() const;
};

// The value of a token call, or why it failed.
template <typename T>
class LocalSignOutcome {
public:
    // A failure without a message; only for code that needs a default value
    // (QCoro::waitFor, containers) before it assigns the real outcome.
    LocalSignOutcome()
        : _v(std::in_place_index<1>)
    {
    }
    LocalSignOutcome(T value)
        : _v(std::in_place_index<0>, std::move(value))
    {
    }
    LocalSignOutcome(LocalSignError error)
        : _v(std::in_place_index<1>, std::move(error))
    {
    }

    bool ok() const { return _v.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(_v); }
    T& value() & { return std::get<0>(_v); }
    T&& value() && { return std::get<0>(std::move(_v)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const LocalSignError& error() const { return std::get<1>(_v); }

private:
    std::variant<T, LocalSignError> _v;
};

// The arguments of a signature. Build the value in its own statement before a
// co_await (g++ 12 miscompiles braced string initialisers inside co_await).
struct SignHashArgs {
    QString hashHex;    // the digest to sign, as hexadecimal text
    QString module;     // PKCS#11 module path, or "" to let the signer choose
    QString pin;        // the token PIN as the user typed it
    QString thumbprint; // the certificate's SHA-1 thumbprint, either case
};

// The time limit of one helper call; tests shorten it.
struct LocalSignerTimings {
    // Counted from the closing of the helper's standard input.
    std::chrono::milliseconds callLimit{60000};
};

// The client of the local-sign helper, the separate program that does all token work.
// Each call starts one helper process, writes one JSON request to its standard input
// and reads one JSON answer from its standard output. Calls of this process run one at
// a time in call order, and each holds the machine-wide token lock (TokenLock) while
// its helper runs.
class LocalSigner : public QObject {
    Q_OBJECT
public:
    static LocalSigner& instance();

    static inline const QString kNotFound =
        QStringLiteral("halvex_localsign helper not found (host-local signing unavailable)");
    // Followed by the reason.
    static inline const QString kRefused = QStringLiteral("local-sign helper refused, as another user could change it: ");
    static inline const QString kTimedOut = QStringLiteral("local-sign helper timed out");
    static inline const QString kNoSignature = QStringLiteral("helper returned no signature");
    static inline const QString kFailed = QStringLiteral("local sign failed");

    // True when _helperPath finds a helper.
    QCoro::Task<bool> isAvailable();
    // Every certificate the helper lists, for `module` or, when it is empty, for the
    // module the helper chooses.
    QCoro::Task<LocalSignOutcome<QList<TokenCert>>> listCerts(QString module = QString());
    // Signs `hashHex` with the certificate's private key after logging in with the PIN.
    // Without a module, the one that last signed for this thumbprint is used.
    QCoro::Task<LocalSignOutcome<LocalSignResult>> sign(SignHashArgs args);

    // For a lower-case thumbprint, the module the helper reported when it last signed
    // with that certificate.
    const QHash<QString, QString>& moduleByThumbprint() const { return _moduleByThumbprint; }

    // Where the helper is: $HALVEX_LOCALSIGN when it names an existing file (for
    // development); otherwise halvex_localsign, then halvex-localsign (with the
    // platform's executable suffix) in the application's own folder. Never the shared
    // data directory, where another user could plant a program. A helper that another
    // user could have written (platform::programTrustProblem) is refused: "" then,
    // with the reason in helperRefusal() and, once per reason, in the log.
    static QString _helperPath();
    // Why the helper found last was refused; "" when none was.
    static QString helperRefusal();
    // What a caller tells the user when _helperPath() is "": the refusal, or kNotFound.
    static QString unavailableText();
    // One helper call: queue, lock, start, request, answer.
    QCoro::Task<LocalSignOutcome<QJsonObject>> _run(QJsonObject request);
    // The bytes of a hexadecimal text, "0" put in front of an odd digit count; none
    // when the text holds anything but hexadecimal digits.
    static std::optional<QByteArray> _decodeHex(const QString& hex);
    static TokenCert _tokenCertFrom(const QJsonObject& o);
    // What the helper's standard output (and error, and exit code) of one call says:
    // the answer object when it has ok true, else the error to report. `cmd` only
    // names the call in the debug log.
    static LocalSignOutcome<QJsonObject> _readAnswer(const QByteArray& standardOutput, const QByteArray& standardError,
                                                     int exitCode, const QString& cmd);
    // The certificates of a list_certs answer; entries without Base64 DER are skipped.
    static QList<TokenCert> _certsFrom(const QJsonObject& answer);

    // Helper processes started so far by this process's calls; for the benchmark.
    static qint64 helperStarts() { return _helperStarts; }

    const LocalSignerTimings& timings() const { return _timings; }
    void setTimings(LocalSignerTimings timings) { _timings = timings; }
    // Forgets the remembered modules and restores the default timings; for tests.
    void resetForTests();

private:
    LocalSigner();
    QCoro::Task<LocalSignOutcome<QJsonObject>> _runHelper(QJsonObject request);

    QHash<QString, QString> _moduleByThumbprint;
    CallQueue _queue{this};
    LocalSignerTimings _timings;
    static inline qint64 _helperStarts = 0;
};

} // namespace halvex
