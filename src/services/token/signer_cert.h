#pragma once

#include "services/token/local_signer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <initializer_list>
#include <optional>
#include <utility>

namespace halvex {

// A certificate Name as attribute OID (dotted text) → value, in the certificate's
// order. A repeated attribute keeps the place of its first occurrence and takes the
// value of its last.
class NameMap {
public:
    NameMap() = default;
    NameMap(std::initializer_list<std::pair<QString, QString>> entries);

    void set(const QString& oid, const QString& value);
    std::optional<QString> value(const QString& oid) const;
    const QList<std::pair<QString, QString>>& entries() const { return _entries; }
    bool isEmpty() const { return _entries.isEmpty(); }

private:
    QList<std::pair<QString, QString>> _entries;
};

// One certificate read off the token, as the rest of the application sees it. Made
// once by fromToken and not changed afterwards.
struct SignerCert {
    QString thumbprint;   // lower-case hexadecimal SHA-1 of the DER, as the helper gave it
    QString module;       // the PKCS#11 module that listed it; "" when the helper gave none
    QByteArray der;
    QString subjectCn = QStringLiteral("Unknown");
    QString issuerCn;
    QString serialHex;    // by hexSerial
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
    bool selfSigned = false;
    bool isCa = false;    // key usage holds keyCertSign
    bool canSign = true;  // no key usage found, or digitalSignature or nonRepudiation
    QString subjectDn;    // by _displayDn
    QString issuerDn;
    QString subjectRawHex; // the subject Name as encoded, lower-case hexadecimal
    QString issuerRawHex;

    // True when notAfter is known and already past.
    bool isExpired() const;
    // Counts as one of the token's signing certificates: not self-signed, not a CA,
    // and usable for signing.
    bool isSignCapable() const { return !selfSigned && !isCa && canSign; }

    // Never fails: what cannot be read keeps the defaults above (the self-signed flag
    // then comes from comparing the raw names).
    static SignerCert fromToken(const TokenCert& cert);

    // A serial number (big-endian magnitude and sign) in upper-case hexadecimal, with a
    // "0" in front when the digit count is odd.
    static QString hexSerial(QByteArrayView magnitude, bool negative = false);

    // The name for comparison: the OIDs in ascending order, each "oid=value" with the
    // value lower-cased and trimmed, joined by ",".
    static QString _dnString(const NameMap& name);
    // The name for display: CN, OU, O, ST, C and E first (when non-empty), then every
    // other non-empty attribute in the certificate's order, joined by ", ".
    static QString _displayDn(const NameMap& name);
    // The first non-empty value in the name's order.
    static std::optional<QString> _firstValue(const NameMap& name);
};

} // namespace halvex
