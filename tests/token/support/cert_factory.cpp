/*
 * Builds signed certificates in memory for the token tests, and reads the encoded names back
 * through OpenSSL as reference values for the code under test. A certificate is filled in field by
 * field, signed last with one key shared by the whole process, and returned as DER. The name
 * functions take such DER, parse it again and encode just the Name, giving an empty array when
 * parsing fails. The digest and script helpers work independently of the certificates.
 */
#include "cert_factory.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace halvex::test {

namespace {

// Created on first use and kept until the process ends. Callers borrow the pointer and must not
// free it.
EVP_PKEY* sharedKey()
{
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

void fillName(X509_NAME* name, const QList<std::pair<QString, QString>>& entries)
{
    for (const auto& [field, value] : entries) {
        const QByteArray f = field.toLatin1();
        const QByteArray v = value.toUtf8();
        // Position -1 with set 0 appends every entry as an RDN of its own, so list order becomes
        // the order in the encoded Name.
        if (!X509_NAME_add_entry_by_txt(name, f.constData(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(v.constData()),
                                        static_cast<int>(v.size()), -1, 0))
            throw std::runtime_error("bad name entry " + f.toStdString());
    }
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse(const QByteArray& der)
{
    // d2i_X509 advances the pointer it is given, hence the local copy. The result is null if the
    // bytes do not parse.
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

QByteArray nameDer(const X509_NAME* name)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(name, &out);
    QByteArray der(reinterpret_cast<const char*>(out), n);
    OPENSSL_free(out);
    return der;
}

} // namespace

QByteArray makeCertDer(const CertParams& params)
{
    std::unique_ptr<X509, X509Free> x(X509_new());
    X509_set_version(x.get(), params.version1 ? X509_VERSION_1 : X509_VERSION_3);

    // Starting from null makes BN_hex2bn allocate the number, so it is freed here. "0abc" becomes
    // the integer 2748.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, params.serialHex.constData());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);

    // Days become seconds relative to now: -1 gives -86400, a start one day ago.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(params.notBeforeDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(params.notAfterDays) * 86400);
    fillName(X509_get_subject_name(x.get()), params.subject);
    fillName(X509_get_issuer_name(x.get()), params.issuer.isEmpty() ? params.subject : params.issuer);
    X509_set_pubkey(x.get(), sharedKey());

    if (!params.keyUsage.isEmpty() && !params.version1) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        const QByteArray value = params.keyUsage.toLatin1();
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, value.constData());
        if (!ext)
            throw std::runtime_error("bad key usage " + value.toStdString());
        // X509_add_ext stores a copy, so this extension still has to be freed.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers the fields set above, so signing has to stay last.
    X509_sign(x.get(), sharedKey(), EVP_sha256());

    // With a null output pointer OpenSSL allocates the buffer; its bytes are copied before it is
    // freed.
    unsigned char* out = nullptr;
    const int n = i2d_X509(x.get(), &out);
    QByteArray der(reinterpret_cast<const char*>(out), n);
    OPENSSL_free(out);
    return der;
}

QByteArray subjectNameDer(const QByteArray& certDer)
{
    const auto x = parse(certDer);
    return x ? nameDer(X509_get_subject_name(x.get())) : QByteArray();
}

QByteArray issuerNameDer(const QByteArray& certDer)
{
    const auto x = parse(certDer);
    return x ? nameDer(X509_get_issuer_name(x.get())) : QByteArray();
}

QString sha1Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

QString writeScript(const QString& path, const QByteArray& body)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write("#!/bin/sh\n" + body + "\n");
    f.close();
    // Mode 0755: a group-writable helper would be refused by LocalSigner, as
    // helperOthersCouldChangeIsRefused shows.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                     | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return path;
}

} // namespace halvex::test
