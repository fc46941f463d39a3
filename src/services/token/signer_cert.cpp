/*
 * Turns a certificate listed by the token helper into the fields the rest of the program shows and
 * tests. The DER takes two paths: byte walkers yield the raw names and key usage, while OpenSSL
 * parses the same bytes, wrapped as PEM, for names, serial and dates. The parsed parts land in a
 * ParsedCert of plain Qt values, so no OpenSSL object outlives the parse. fromToken then fills a
 * SignerCert step by step and returns what it has so far when a part is missing.
 */
#include "services/token/signer_cert.h"

#include "services/token/der_helpers.h"

#include <QHash>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace halvex {

namespace {

// Deleters for std::unique_ptr, so that OpenSSL objects are released on every early return.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// What the X.509 parse yields for SignerCert. Fields that could not be read are none.
struct ParsedCert {
    NameMap subject;
    NameMap issuer;
    std::optional<std::pair<QByteArray, bool>> serial; // magnitude, negative
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
};

// Keyed by dotted OID. One unreadable entry rejects the whole name, while a name without entries
// gives an empty map. When an attribute type repeats, the last value wins: OU=A then OU=B leaves
// B.
std::optional<NameMap> nameMap(const X509_NAME* name)
{
    if (!name)
        return std::nullopt;
    NameMap map;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[128];
        // The final 1 asks for the numeric form even when OpenSSL knows a name for the OID. The
        // result is the full length needed, so a value of 128 or more means the text was cut off.
        const int oidLength = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        if (oidLength <= 0 || oidLength >= static_cast<int>(sizeof oid))
            return std::nullopt;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0)
            return std::nullopt;
        map.set(QString::fromLatin1(oid, oidLength),
                QString::fromUtf8(reinterpret_cast<const char*>(utf8), length));
        // ASN1_STRING_to_UTF8 allocated this buffer; QString::fromUtf8 has already copied it.
        OPENSSL_free(utf8);
    }
    return map;
}

std::optional<QDateTime> dateTime(const ASN1_TIME* t)
{
    struct tm parts{};
    // The null test must come first, because ASN1_TIME_to_tm takes a null time to mean the current
    // time.
    if (!t || ASN1_TIME_to_tm(t, &parts) != 1)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 is January
    // 2025.
    const QDate date(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    const QTime time(parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

// The sign travels apart from the bytes because BN_bn2bin writes the absolute value. Zero has no
// bytes, so its magnitude is empty; hexSerial turns that into "00".
std::optional<std::pair<QByteArray, bool>> serialOf(const X509* x)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    if (!serial)
        return std::nullopt;
    std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn)
        return std::nullopt;
    QByteArray magnitude(BN_num_bytes(bn.get()), Qt::Uninitialized);
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(magnitude.data()));
    return std::make_pair(magnitude, BN_is_negative(bn.get()) != 0);
}

// None when the certificate or either name can't be read. A bad serial or date leaves just that
// field empty, so the caller can still use the names.
std::optional<ParsedCert> parsePem(const QString& pem)
{
    // The memory BIO reads from this buffer without copying it, so `text` has to outlive `bio`.
    const QByteArray text = pem.toLatin1();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.constData(), static_cast<int>(text.size())));
    if (!bio)
        return std::nullopt;
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto subject = nameMap(X509_get_subject_name(x.get()));
    auto issuer = nameMap(X509_get_issuer_name(x.get()));
    if (!subject || !issuer) {
        ERR_clear_error();
        return std::nullopt;
    }
    ParsedCert parsed{std::move(*subject), std::move(*issuer), serialOf(x.get()),
                      dateTime(X509_get0_notBefore(x.get())), dateTime(X509_get0_notAfter(x.get()))};
    // Cleared on success too: a serial or date that failed to convert may have left entries in the
    // thread's error queue, which later OpenSSL calls could mistake for their own.
    ERR_clear_error();
    return parsed;
}

// Labels of the attributes shown after the six well-known ones (RFC 4514's names).
QString labelOf(const QString& oid)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("2.5.4.5"), QStringLiteral("SERIALNUMBER")},
        {QStringLiteral("2.5.4.7"), QStringLiteral("L")},
        {QStringLiteral("2.5.4.9"), QStringLiteral("STREET")},
        {QStringLiteral("0.9.2342.19200300.100.1.25"), QStringLiteral("DC")},
        {QStringLiteral("0.9.2342.19200300.100.1.1"), QStringLiteral("UID")},
    };
    // An OID without a label here is shown as its dotted number.
    return labels.value(oid, oid);
}

const QString kCn = QStringLiteral("2.5.4.3");

} // namespace

// ---- NameMap -----------------------------------------------------------------------

NameMap::NameMap(std::initializer_list<std::pair<QString, QString>> entries)
{
    for (const auto& [oid, value] : entries)
        set(oid, value);
}

// Keeps one entry per OID. A repeated OID gets the new value but holds its first position, which
// matters to _firstValue and _displayDn, as both follow entry order.
void NameMap::set(const QString& oid, const QString& value)
{
    for (auto& entry : _entries) {
        if (entry.first == oid) {
            entry.second = value;
            return;
        }
    }
    _entries.append({oid, value});
}

std::optional<QString> NameMap::value(const QString& oid) const
{
    for (const auto& entry : _entries) {
        if (entry.first == oid)
            return entry.second;
    }
    return std::nullopt;
}

// ---- SignerCert --------------------------------------------------------------------

bool SignerCert::isExpired() const
{
    // False when the end date is unknown, and still false at the exact moment of notAfter.
    return notAfter && QDateTime::currentDateTimeUtc() > *notAfter;
}

// Upper-case hexadecimal with an even digit count and no superfluous zero bytes. Bytes 00 0A give
// "000A", are stripped to "A" and padded to "0A"; with the negative flag the result is "-0A".
QString SignerCert::hexSerial(QByteArrayView magnitude, bool negative)
{
    QString digits = QString::fromLatin1(magnitude.toByteArray().toHex()).toUpper();
    qsizetype lead = 0;
    // Stops before the last digit, so a serial of zero keeps one "0".
    while (lead < digits.size() - 1 && digits.at(lead) == QLatin1Char('0'))
        ++lead;
    digits = digits.mid(lead);
    if (digits.isEmpty())
        digits = QStringLiteral("0");
    if (digits.size() % 2)
        digits.prepend(QLatin1Char('0'));
    // Zero carries no minus sign, whatever the flag says.
    const bool zero = digits == QLatin1String("00");
    return negative && !zero ? QLatin1Char('-') + digits : digits;
}

// A form for comparing names, not for display: sorting by OID and folding case and outer spaces
// makes names equal that differ just in those respects. OIDs are unique in a NameMap, so the order
// is fully determined.
QString SignerCert::_dnString(const NameMap& name)
{
    QList<std::pair<QString, QString>> sorted = name.entries();
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList items;
    for (const auto& [oid, value] : sorted)
        items << oid + QLatin1Char('=') + value.toLower().trimmed();
    return items.join(QLatin1Char(','));
}

// Well-known attributes come first in the table's order, the others after them in entry order;
// empty values are left out. A name encoded as C=XX, O=Acme, L=Town, CN=Ann becomes "CN=Ann,
// O=Acme, C=XX, L=Town".
QString SignerCert::_displayDn(const NameMap& name)
{
    static const std::pair<QString, QString> wellKnown[] = {
        {kCn, QStringLiteral("CN")},
        {QStringLiteral("2.5.4.11"), QStringLiteral("OU")},
        {QStringLiteral("2.5.4.10"), QStringLiteral("O")},
        {QStringLiteral("2.5.4.8"), QStringLiteral("ST")},
        {QStringLiteral("2.5.4.6"), QStringLiteral("C")},
        {QStringLiteral("1.2.840.113549.1.9.1"), QStringLiteral("E")},
    };
    QStringList items;
    for (const auto& [oid, label] : wellKnown) {
        const std::optional<QString> v = name.value(oid);
        if (v && !v->isEmpty())
            items << label + QLatin1Char('=') + *v;
    }
    for (const auto& [oid, value] : name.entries()) {
        // The capture is spelled out because C++17 does not let a lambda capture a structured
        // binding directly.
        const bool known = std::any_of(std::begin(wellKnown), std::end(wellKnown),
                                       [&oid = oid](const auto& w) { return w.first == oid; });
        if (!known && !value.isEmpty())
            items << labelOf(oid) + QLatin1Char('=') + value;
    }
    return items.join(QStringLiteral(", "));
}

std::optional<QString> SignerCert::_firstValue(const NameMap& name)
{
    for (const auto& entry : name.entries()) {
        if (!entry.second.isEmpty())
            return entry.second;
    }
    return std::nullopt;
}

SignerCert SignerCert::fromToken(const TokenCert& token)
{
    SignerCert c;
    c.thumbprint = token.thumbprint;
    c.module = token.module;
    c.der = token.der;
    const RawNames raw = _rawNames(c.der);
    c.issuerRawHex = raw.issuerHex;
    c.subjectRawHex = raw.subjectHex;
    // Until the parse says otherwise: self-signed when the encoded names are equal.
    c.selfSigned = !raw.issuerHex.isEmpty() && raw.issuerHex == raw.subjectHex;

    // The fields are computed in this order; at the first one that cannot be, the
    // rest keep their defaults.
    const std::optional<ParsedCert> parsed = parsePem(derToPem(c.der));
    if (!parsed)
        return c;
    const std::optional<QString> cn = parsed->subject.value(kCn);
    // Without a usable common name, the first non-empty attribute stands in, then "Unknown". The
    // issuer falls back to "" instead.
    c.subjectCn = cn && !cn->isEmpty() ? *cn : _firstValue(parsed->subject).value_or(QStringLiteral("Unknown"));
    const std::optional<QString> issuerCn = parsed->issuer.value(kCn);
    c.issuerCn = issuerCn && !issuerCn->isEmpty() ? *issuerCn : _firstValue(parsed->issuer).value_or(QString());
    if (!parsed->serial)
        return c;
    c.serialHex = hexSerial(parsed->serial->first, parsed->serial->second);
    // Both dates are stored or neither is.
    if (!parsed->notBefore || !parsed->notAfter)
        return c;
    c.notBefore = parsed->notBefore;
    c.notAfter = parsed->notAfter;
    // Replaces the byte comparison above with the normalised one, so names that differ in letter
    // case or string type still count as equal.
    c.selfSigned = _dnString(parsed->subject) == _dnString(parsed->issuer);
    const QStringList usage = keyUsageBits(c.der);
    c.isCa = usage.contains(QLatin1String("keyCertSign"));
    // A certificate for which no key usage is found counts as able to sign. One that lists
    // keyEncipherment alone does not.
    c.canSign = usage.isEmpty() || usage.contains(QLatin1String("digitalSignature"))
        || usage.contains(QLatin1String("nonRepudiation"));
    c.subjectDn = _displayDn(parsed->subject);
    c.issuerDn = _displayDn(parsed->issuer);
    return c;
}

} // namespace halvex
