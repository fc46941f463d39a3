/*
 * Reads X.509 certificates into CertInfo and checks signatures made over a digest, using OpenSSL.
 * loadCertificateFile() brings PEM blocks and plain DER alike to parseDer(), which fills the
 * fields with the help of the name and time functions. verifyDigestSignature() takes the public
 * key out of a certificate, and verifyWithKey() then tries the signature encodings that fit the
 * key's type, each with a fresh context. Nothing is kept between calls except OpenSSL's per-thread
 * error queue, which is why it is cleared at several points.
 */
#include "x509_util.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace devserver::x509 {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so that the many early returns below release
// them without extra code.
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
struct BnFree { void operator()(BIGNUM *p) const { BN_free(p); } };
struct EcdsaSigFree { void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); } };

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

QString entryValue(X509_NAME_ENTRY *entry)
{
    // The conversion accepts the various ASN.1 string types and allocates the buffer itself, so it
    // must be released with OPENSSL_free once copied. A negative length means that nothing was
    // allocated; the empty result makes displayName() leave the attribute out.
    unsigned char *utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len < 0)
        return {};
    QString value = QString::fromUtf8(reinterpret_cast<const char *>(utf8), len);
    OPENSSL_free(utf8);
    return value;
}

// A value as RFC 4514 writes it inside a name: ",", "+", "\"", "\\", "<", ">" and ";"
// escaped, and a leading "#" or space and a trailing space, so that a reader splitting
// the name at its commas gets each value whole.
QString escapedValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        const bool special = QStringView(u",+\"\\<>;").contains(c);
        // Position matters for "#" and spaces. The value "#1, x" becomes "\#1\, x": the "#" is
        // first and the comma is special, while the space in the middle stays bare. A value of one
        // single space meets both conditions but still gets one backslash.
        const bool edge = (i == 0 && (c == u'#' || c == u' ')) || (i == value.size() - 1 && c == u' ');
        if (special || edge)
            out += u'\\';
        out += c;
    }
    return out;
}

// The display form of a name: the six well-known attributes in a fixed order,
// then the others in their own order, joined with ", "; each value escaped as
// RFC 4514 writes it.
QString displayName(X509_NAME *name, QString *commonName)
{
    struct Known { int nid; const char *label; };
    static const Known known[] = {
        {NID_commonName, "CN"},       {NID_organizationalUnitName, "OU"},
        {NID_organizationName, "O"},  {NID_stateOrProvinceName, "ST"},
        {NID_countryName, "C"},       {NID_pkcs9_emailAddress, "E"},
    };
    QStringList items;
    const int count = X509_NAME_entry_count(name);
    // The table gives the outer loop, so the output follows its order and not the certificate's: a
    // name stored as C=IN, O=Halvex Test, CN=a is shown as "CN=a, O=Halvex Test, C=IN". An
    // attribute that occurs twice, such as two OUs, keeps its own order within its group.
    for (const Known &k : known) {
        for (int i = 0; i < count; ++i) {
            X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
            if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != k.nid)
                continue;
            const QString value = entryValue(entry);
            if (value.isEmpty())
                continue;
            // The first non-empty CN wins, and it is stored without the escaping that the display
            // form gets. The caller passes in an empty string, or null when it has no use for the
            // CN.
            if (k.nid == NID_commonName && commonName && commonName->isEmpty())
                *commonName = value;
            items << QLatin1String(k.label) + u'=' + escapedValue(value);
        }
    }
    // The second pass picks up what the table does not cover, so that no attribute with a readable
    // value disappears from the display form.
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(obj);
        bool isKnown = false;
        for (const Known &k : known)
            isKnown = isKnown || k.nid == nid;
        if (isKnown)
            continue;
        const QString value = entryValue(entry);
        if (value.isEmpty())
            continue;
        QString label;
        if (nid == NID_serialNumber) {
            label = QStringLiteral("SERIALNUMBER");
        } else {
            char buf[128];
            OBJ_obj2txt(buf, sizeof buf, obj, 1);
            label = QString::fromLatin1(buf);
        }
        items << label + u'=' + escapedValue(value);
    }
    return items.join(QStringLiteral(", "));
}

QDateTime asn1Time(const ASN1_TIME *t)
{
    struct tm tmv {};
    // OpenSSL takes a null time to mean the current time, so null is caught first; otherwise an
    // absent date would turn into "now". A failure gives an invalid QDateTime.
    if (!t || ASN1_TIME_to_tm(t, &tmv) != 1)
        return {};
    // A struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is January
    // 2024.
    return QDateTime(QDate(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday),
                     QTime(tmv.tm_hour, tmv.tm_min, tmv.tm_sec), Qt::UTC);
}

const EVP_MD *digestType(qsizetype size)
{
    // The length alone picks the hash, so 32 bytes are taken as SHA-256. The null for other
    // lengths is what verifyDigestSignature() uses to refuse them, and so verifyWithCtx() never
    // passes a null hash on.
    switch (size) {
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
    }
}

bool verifyWithCtx(EVP_PKEY *key, const QByteArray &digest, const QByteArray &signature,
                   int padding, bool withMd)
{
    // Each call is one attempt with a new context, so the padding or hash set for one try cannot
    // leak into the next. A padding of 0 means that none is set, as for EC keys.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return false;
    if (padding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return false;
    // With the automatic setting the salt length is read from the signature, so signers that use
    // different salt lengths are all accepted.
    if (padding == RSA_PKCS1_PSS_PADDING
        && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1)
        return false;
    // With the hash set, PKCS#1 v1.5 expects the digest wrapped in a DigestInfo that names it;
    // left unset, the signature must hold the bare bytes.
    if (withMd && EVP_PKEY_CTX_set_signature_md(ctx.get(), digestType(digest.size())) != 1)
        return false;
    // The result is compared with 1 because OpenSSL returns 0 for a wrong signature and a negative
    // number for some errors, which would count as true.
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                           static_cast<size_t>(signature.size()),
                           reinterpret_cast<const unsigned char *>(digest.constData()),
                           static_cast<size_t>(digest.size()))
        == 1;
}

// r||s as PKCS#11 returns it, turned into the DER form OpenSSL verifies.
QByteArray rawEcdsaToDer(const QByteArray &raw)
{
    if (raw.isEmpty() || raw.size() % 2 != 0)
        return {};
    // Both numbers are big-endian and of equal width: 64 bytes split into 32 for r and 32 for s.
    // An odd length cannot be split and was refused above.
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.constData()), half, nullptr);
    BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.constData()) + half, half,
                          nullptr);
    // On success the signature object takes over r and s, so they are freed by hand just on this
    // failure path. BN_free accepts null, which covers the case where one of them was not made.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char *der = nullptr;
    // Given a null output pointer, OpenSSL allocates the buffer; it is copied and released below.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0)
        return {};
    QByteArray out(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return out;
}

} // namespace

std::optional<CertInfo> parseDer(const QByteArray &der)
{
    if (der.isEmpty())
        return std::nullopt;
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    // The call moves p past the bytes it consumed, which is what the check for trailing bytes
    // relies on.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Trailing bytes after the certificate mean this is not one DER certificate.
    if (p != reinterpret_cast<const unsigned char *>(der.constData()) + der.size())
        return std::nullopt;

    CertInfo info;
    info.der = der;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (X509_digest(cert.get(), EVP_sha1(), md, &mdLen) != 1)
        return std::nullopt;
    info.thumbprint =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(mdLen)).toHex());

    std::unique_ptr<BIGNUM, BnFree> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (serial) {
        // The length is in whole bytes, which gives the even number of digits: serial 10 becomes
        // "0A". Zero takes no bytes at all, so its empty text is replaced by "00".
        QByteArray bytes(BN_num_bytes(serial.get()), Qt::Uninitialized);
        BN_bn2bin(serial.get(), reinterpret_cast<unsigned char *>(bytes.data()));
        info.serialHex = QString::fromLatin1(bytes.toHex()).toUpper();
        if (info.serialHex.isEmpty())
            info.serialHex = QStringLiteral("00");
    }
    info.subject = displayName(X509_get_subject_name(cert.get()), &info.commonName);
    info.issuer = displayName(X509_get_issuer_name(cert.get()), nullptr);
    info.notBefore = asn1Time(X509_get0_notBefore(cert.get()));
    info.notAfter = asn1Time(X509_get0_notAfter(cert.get()));
    return info;
}

QList<CertInfo> loadCertificateFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return {};
    }
    const QByteArray data = file.readAll();
    QList<CertInfo> out;
    // The marker decides the format; data without it is tried as one DER certificate.
    if (data.contains("-----BEGIN")) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.constData(), static_cast<int>(data.size())));
        // The reader passes over PEM blocks of other kinds, such as a private key in the same
        // file, and returns null when no certificate is left. Each certificate is encoded back to
        // DER so that both formats go through parseDer() and give the same fields.
        while (X509 *raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            X509Ptr cert(raw);
            unsigned char *der = nullptr;
            const int len = i2d_X509(cert.get(), &der);
            if (len > 0) {
                if (auto info = parseDer(QByteArray(reinterpret_cast<const char *>(der), len)))
                    out << *info;
                OPENSSL_free(der);
            }
        }
        ERR_clear_error(); // the loop ends on "no start line"
    } else if (auto info = parseDer(data)) {
        out << *info;
    }
    // A file that can be read but yields no certificate is reported as an error as well, so an
    // empty list comes with a message if the caller passed a place for it.
    if (out.isEmpty() && error)
        *error = QStringLiteral("no certificate in %1").arg(path);
    return out;
}

namespace {

bool verifyWithKey(EVP_PKEY *key, const QByteArray &digest, const QByteArray &signature)
{
    // The caller does not say how the signature was encoded, so each form the key type allows is
    // tried until one verifies. Key types without a case are refused.
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return verifyWithCtx(key, digest, signature, RSA_PKCS1_PADDING, true)
            || verifyWithCtx(key, digest, signature, RSA_PKCS1_PADDING, false)
            || verifyWithCtx(key, digest, signature, RSA_PKCS1_PSS_PADDING, true);
    case EVP_PKEY_EC: {
        if (verifyWithCtx(key, digest, signature, 0, false))
            return true;
        // Reached when the bytes did not verify as DER: they may be raw r||s, and are converted
        // and tried once more.
        const QByteArray der = rawEcdsaToDer(signature);
        return !der.isEmpty() && verifyWithCtx(key, digest, der, 0, false);
    }
    case EVP_PKEY_ED25519: {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        // Ed25519 hashes internally and takes no digest type, so it is left null, and the digest
        // bytes are passed as the message itself in a single call.
        if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) != 1)
            return false;
        return EVP_DigestVerify(md.get(),
                                reinterpret_cast<const unsigned char *>(signature.constData()),
                                static_cast<size_t>(signature.size()),
                                reinterpret_cast<const unsigned char *>(digest.constData()),
                                static_cast<size_t>(digest.size()))
            == 1;
    }
    default:
        return false;
    }
}

} // namespace

bool verifyDigestSignature(const QByteArray &certDer, const QByteArray &digest,
                           const QByteArray &signature)
{
    // Refuses digests that are not 20, 32, 48 or 64 bytes long, and empty signatures, before any
    // key is read.
    if (!digestType(digest.size()) || signature.isEmpty())
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(certDer.constData());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!cert)
        return false;
    // This returns a reference of its own, which the smart pointer releases apart from the
    // certificate.
    PkeyPtr key(X509_get_pubkey(cert.get()));
    const bool ok = key && verifyWithKey(key.get(), digest, signature);
    // Failed attempts leave entries on OpenSSL's per-thread error queue.
    ERR_clear_error();
    return ok;
}

} // namespace devserver::x509
