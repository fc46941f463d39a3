/*
 * Turns one DER-encoded X.509 certificate into a plain CertDetails value, using OpenSSL for the
 * parsing and Qt for text, dates and digests. readCertificate is the way in: it refuses input that
 * is not exactly one certificate, then lets small helpers each fill their own part of the result.
 * A helper that finds its part absent or unreadable leaves the field empty instead of failing the
 * whole read. No state is kept between calls, and no OpenSSL object outlives the call.
 */
#include "services/cert_reader.h"

#include <QCryptographicHash>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace halvex {

namespace {

// The free function is part of the type, so the smart pointer stores no deleter and one OpenSSL
// object cannot be released with another kind's function.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void freeGeneralNames(GENERAL_NAMES* names)
{
    GENERAL_NAMES_free(names);
}
// Releases the stack and also the object identifiers in it; freeing the stack alone would leak
// them.
void freeEku(EXTENDED_KEY_USAGE* eku)
{
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
}

QString objectId(const ASN1_OBJECT* object)
{
    if (!object)
        return {};
    char buffer[128];
    // n is the length the full text needs, not what fitted. For a 200-character identifier it is
    // 200 while the buffer holds 127 characters and a terminator, hence the qMin below.
    const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (n <= 0)
        return {};
    // A longer identifier is cut by OpenSSL; it stays a text either way.
    return QString::fromLatin1(buffer, qMin<int>(n, int(sizeof buffer) - 1));
}

QString stringText(const ASN1_STRING* s)
{
    if (!s)
        return {};
    unsigned char* utf8 = nullptr;
    // Converts from whatever string type the certificate used. OpenSSL allocates the result, so it
    // must go back through OPENSSL_free once copied.
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0 || !utf8)
        return {};
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    return text;
}

// Pairs keep the certificate's order and repeated attributes, which a map keyed by identifier
// would lose.
CertDetails::Name nameOf(const X509_NAME* name)
{
    CertDetails::Name pairs;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!entry)
            continue;
        pairs.append({objectId(X509_NAME_ENTRY_get_object(entry)), stringText(X509_NAME_ENTRY_get_data(entry))});
    }
    return pairs;
}

QString nameLine(const X509_NAME* name)
{
    QStringList parts;
    for (const auto& [key, value] : nameOf(name))
        parts << key + QLatin1Char('=') + value;
    return parts.join(QStringLiteral(", "));
}

std::optional<QDateTime> utcTime(const ASN1_TIME* t)
{
    struct tm parts {};
    // The null test has to come first: given null, ASN1_TIME_to_tm succeeds with the current time,
    // which would pass for a date in the certificate.
    if (!t || ASN1_TIME_to_tm(t, &parts) != 1)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become January 2024.
    const QDate date(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    const QTime time(parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QString serialOf(const X509* x)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    BnPtr bn(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    if (!bn)
        return {};
    QString hex;
    if (!BN_is_zero(bn.get())) {
        const bool negative = BN_is_negative(bn.get());
        // The sign is taken off before conversion so that the padding below counts digits only.
        // Minus ten gives "0A" and then "-0A"; with the sign left in, the odd length of "-0A"
        // would turn it into "0-0A".
        BN_set_negative(bn.get(), 0);
        char* text = BN_bn2hex(bn.get());
        if (!text)
            return {};
        hex = QString::fromLatin1(text).toUpper();
        OPENSSL_free(text);
        if (hex.size() % 2)
            hex.prepend(QLatin1Char('0'));
        if (negative)
            hex.prepend(QLatin1Char('-'));
    } else {
        hex = QStringLiteral("00");
    }
    return hex;
}

// The algorithm is read from the encoded key information first, so it is known even when the key
// itself cannot be loaded. Both the algorithm and the key are borrowed from the certificate and
// must not be freed here.
void readKey(const X509* x, CertDetails& d)
{
    const X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* algorithm = nullptr;
    if (pub && X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, pub) == 1 && algorithm) {
        d.keyAlgorithmOid = objectId(algorithm);
        const int nid = OBJ_obj2nid(algorithm);
        if (nid != NID_undef)
            if (const char* ln = OBJ_nid2ln(nid))
                d.keyAlgorithmName = QString::fromLatin1(ln);
    }
    // A key OpenSSL cannot load (unknown algorithm, bad encoding) leaves size and
    // exponent unknown; the rest of the certificate still reads.
    EVP_PKEY* key = X509_get0_pubkey(x);
    if (!key)
        return;
    d.keyBits = qMax(0, EVP_PKEY_get_bits(key));
    if (EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM* e = nullptr;
        // With e null on entry OpenSSL allocates the number, so unlike the key it belongs to this
        // function and is handed to BnPtr.
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && e) {
            BnPtr owned(e);
            if (char* text = BN_bn2dec(e)) {
                d.rsaExponent = QString::fromLatin1(text);
                OPENSSL_free(text);
            }
        }
    }
}

void readKeyUsage(X509* x, CertDetails& d)
{
    int critical = 0;
    // Null comes back when the extension is absent, repeated or undecodable; in each case the list
    // stays empty.
    std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>> bits(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &critical, nullptr)));
    if (!bits)
        return;
    static const char* const names[] = {"DIGITAL_SIGNATURE", "NON_REPUDIATION", "KEY_ENCIPHERMENT",
                                        "DATA_ENCIPHERMENT", "KEY_AGREEMENT",   "KEY_CERT_SIGN",
                                        "CRL_SIGN",          "ENCIPHER_ONLY",   "DECIPHER_ONLY"};
    // The bit number is the index into names, so their order must not change. Bits 0 and 2 set
    // give DIGITAL_SIGNATURE and KEY_ENCIPHERMENT. Bits beyond a short string read as 0.
    for (int bit = 0; bit < 9; ++bit)
        if (ASN1_BIT_STRING_get_bit(bits.get(), bit))
            d.keyUsages << QString::fromLatin1(names[bit]);
}

void readExtKeyUsage(X509* x, CertDetails& d)
{
    int critical = 0;
    std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, freeEku>> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &critical, nullptr)));
    if (!eku)
        return;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(eku.get(), i);
        switch (OBJ_obj2nid(purpose)) {
        case NID_server_auth: d.extKeyUsages << QStringLiteral("SERVER_AUTH"); break;
        case NID_client_auth: d.extKeyUsages << QStringLiteral("CLIENT_AUTH"); break;
        case NID_code_sign: d.extKeyUsages << QStringLiteral("CODE_SIGNING"); break;
        case NID_email_protect: d.extKeyUsages << QStringLiteral("EMAIL_PROTECTION"); break;
        case NID_time_stamp: d.extKeyUsages << QStringLiteral("TIME_STAMPING"); break;
        case NID_OCSP_sign: d.extKeyUsages << QStringLiteral("OCSP_SIGNING"); break;
        case NID_anyExtendedKeyUsage: d.extKeyUsages << QStringLiteral("ANY_EXTENDED_KEY_USAGE"); break;
        // A purpose without a label here is kept as its dotted identifier.
        default: d.extKeyUsages << objectId(purpose); break;
        }
    }
}

QString ipText(const ASN1_OCTET_STRING* ip)
{
    const int n = ip ? ASN1_STRING_length(ip) : 0;
    const unsigned char* b = ip ? ASN1_STRING_get0_data(ip) : nullptr;
    if (n == 4)
        return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
    if (n == 16) {
        QStringList groups;
        // Each byte pair forms one group: 0x20 and 0x01 give "2001". Leading zeros drop out, but
        // runs of zero groups are not shortened to "::".
        for (int i = 0; i < 16; i += 2)
            groups << QString::number((b[i] << 8) | b[i + 1], 16);
        return groups.join(QLatin1Char(':'));
    }
    // Any other length is shown as bare hex; a null address gives empty text.
    return QByteArray(reinterpret_cast<const char*>(b), qMax(0, n)).toHex();
}

void readAltNames(X509* x, CertDetails& d)
{
    int critical = 0;
    std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeGeneralNames>> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
    if (!names)
        return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (!name)
            continue;
        // The type decides which union member is valid, so each case may touch only its own. Kinds
        // whose content is not decoded still add a fixed label, so their presence shows.
        switch (name->type) {
        case GEN_EMAIL:
        case GEN_DNS:
        case GEN_URI: d.altNames << stringText(name->d.ia5); break;
        case GEN_IPADD: d.altNames << ipText(name->d.iPAddress); break;
        case GEN_DIRNAME: d.altNames << nameLine(name->d.directoryName); break;
        case GEN_RID: d.altNames << objectId(name->d.registeredID); break;
        case GEN_OTHERNAME: d.altNames << QStringLiteral("otherName"); break;
        case GEN_X400: d.altNames << QStringLiteral("x400Address"); break;
        case GEN_EDIPARTY: d.altNames << QStringLiteral("ediPartyName"); break;
        default: break;
        }
    }
}

} // namespace

std::optional<CertDetails> readCertificate(const QByteArray& der)
{
    if (der.isEmpty() || der.size() > kMaxCertificateBytes)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
    // d2i_X509 moves p past what it consumed. Requiring it to land on the end rejects trailing
    // bytes, so the digests below cover the certificate and nothing else.
    if (!x || p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size())
        return std::nullopt;

    CertDetails d;
    d.subject = nameOf(X509_get_subject_name(x.get()));
    d.issuer = nameOf(X509_get_issuer_name(x.get()));
    d.serialHex = serialOf(x.get());
    d.notBefore = utcTime(X509_get0_notBefore(x.get()));
    d.notAfter = utcTime(X509_get0_notAfter(x.get()));
    readKey(x.get(), d);
    readKeyUsage(x.get(), d);
    readExtKeyUsage(x.get(), d);
    readAltNames(x.get(), d);
    // Both digests are taken over the bytes as received, not over a re-encoding.
    d.sha1Hex = QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex());
    d.sha256Hex = QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
    return d;
}

} // namespace halvex
