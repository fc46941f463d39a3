#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace halvex {

// One signing or verification-code request from a host, as the channel delivered it.
struct IncomingSignRequest {
    QString sessionId;
    QString hostName;
    QString hostProfile;
    QString hostEmail;
    QString hostUser;
    QString hostId;        // the back end's id of the sending host, as text; "" when not sent
    QString certName;      // reduced to its common name
    QString documentHash;  // "thumbprint|hash", each part optionally "prefix:"-ed
    QString hashAlgorithm; // "SHA-256" when the host named none
    QString appName;
    QString website;
    QString ip;
    QString mac;
    bool totp = false;
    QString code;
    std::optional<QDateTime> expiresAt; // local time
    bool isDocumentHash = true;
    bool docAvailable = false;
    bool docFetchFailed = false;
    QString hostKexPub;
    std::optional<QVariantMap> hostLocation;
    QDateTime requestTime; // local time the request was built

    static IncomingSignRequest fromJson(const QJsonObject& message, bool totp,
                                        const QDateTime& now = QDateTime::currentDateTime());

    // The certificate's SHA-1 thumbprint (40+ lower-case hex digits) or "".
    QString thumbprint() const;
    // The hash to sign as hex digits (case kept, even length) or "".
    QString hashHex() const;
    // The website's host and port, else the app, else "Local application".
    QString target() const;
    // The host's display name, else its computer name, else "A host".
    QString who() const;

    // "CN=Alice Example, O=Org" → "Alice Example"; a text without "CN=" stays whole.
    static QString commonNameOf(const QString& name);
};

} // namespace halvex
