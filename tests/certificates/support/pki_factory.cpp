/*
 * Produces test certificates, CRLs, OCSP messages and soft tokens, and runs an `openssl ocsp`
 * responder. issue and loadIssued give a certificate as DER together with its private key; that
 * pair is then passed on as issuer or signer to issue, makeCrl and makeOcspResponse, which parse
 * the DER again on each call. OpenSSL objects stay inside the functions, and results leave as
 * bytes or text. makePki and makeToken leave the work to bash scripts, while OcspResponder keeps
 * its child process until stop or destruction.
 */
#include "support/pki_factory.h"

#include <QProcessEnvironment>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <signal.h>
#include <sys/prctl.h>

namespace halvex::test {

namespace {

// Takes the OpenSSL free function as a template argument, so the deleter has no state and the
// owning pointer stays as small as a raw one.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST_free>>;

// Frees the stack and every certificate in it, so whatever is pushed must be owned by the stack
// alone.
struct StackDeleter {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// d2i_X509 moves the pointer it is given past the bytes read, hence the local p. Bytes that do not
// decode give a null pointer.
X509Ptr parse(const QByteArray& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A new P-256 key on every call, held by a shared_ptr so that copies of an Issued share it.
std::shared_ptr<EVP_PKEY> newKey()
{
    return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Reads plain hex without a 0x prefix: "1F" becomes 31. BN_hex2bn allocates the number because bn
// starts as null, and owned frees it after the conversion.
IntPtr integer(const QByteArray& hex)
{
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, hex.constData());
    BnPtr owned(bn);
    return IntPtr(BN_to_ASN1_INTEGER(owned.get(), nullptr));
}

// value uses the syntax of openssl.cnf, where a leading "critical," sets the critical flag.
// X509_add_ext adds a copy at the end, so ext is still ours to free.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const QByteArray& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.constData());
    Q_ASSERT(ext);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

template <typename T>
QByteArray derOf(T* object, int (*encode)(const T*, unsigned char**))
{
    // Starting from null makes the encoder allocate the buffer, which has to be released with
    // OPENSSL_free once it is copied.
    unsigned char* out = nullptr;
    const int n = encode(object, &out);
    QByteArray bytes(reinterpret_cast<const char*>(out), n);
    OPENSSL_free(out);
    return bytes;
}

QByteArray bioText(BIO* bio)
{
    char* data = nullptr;
    // data points into memory the BIO still owns; the returned array is a deep copy, so it stays
    // valid after the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(n));
}

} // namespace

// Builds an X.509 certificate around a new key. Without o.issuer it is self-signed: its own name,
// key and certificate stand in for the issuer's.
Issued issue(const CertOptions& o)
{
    Issued out;
    out.key = newKey();
    X509Ptr cert(X509_new());
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    IntPtr serial = integer(o.serialHex);
    X509_set_serialNumber(cert.get(), serial.get());
    // Days are relative to now and may be negative: -1 gives -86400 s, yesterday at this time.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.notBeforeDays) * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.notAfterDays) * 86400L);

    NamePtr name(X509_NAME_new());
    const QByteArray org = o.org.toUtf8();
    const QByteArray cn = o.cn.toUtf8();
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.constData()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                               -1, -1, 0);
    if (!o.subjectOf.isEmpty()) {
        X509Ptr model = parse(o.subjectOf);
        // Takes the whole name of another certificate, replacing o.org and o.cn. The copy is
        // needed because the original belongs to model, which is freed at the end of this block.
        name.reset(X509_NAME_dup(X509_get_subject_name(model.get())));
    }
    X509_set_subject_name(cert.get(), name.get());
    X509Ptr issuerCert = o.issuer ? parse(o.issuer->der) : nullptr;
    X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert.get()) : name.get());
    X509_set_pubkey(cert.get(), out.key.get());

    X509V3_CTX ctx;
    // The key identifiers below are worked out from these two certificates, so the public key must
    // already be set on cert.
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // ca decides first: with ca and ocspSigning both set, the key usage is that of a CA, but the
    // OCSPSigning purpose is still added below.
    addExtension(cert.get(), &ctx, NID_key_usage,
                 o.ca ? "critical,keyCertSign,cRLSign"
                      : (o.ocspSigning ? "critical,digitalSignature" : "critical,digitalSignature,nonRepudiation"));
    if (o.ocspSigning)
        addExtension(cert.get(), &ctx, NID_ext_key_usage, "OCSPSigning");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    // The identifier is copied from the issuer's subject key identifier, and "always" makes a
    // missing one an error. issue puts one in each certificate it makes.
    if (issuerCert)
        addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    QStringList access;
    for (const QString& url : o.caIssuers)
        access << QStringLiteral("caIssuers;URI:") + url;
    if (!o.ocspUrl.isEmpty())
        access << QStringLiteral("OCSP;URI:") + o.ocspUrl;
    if (!access.isEmpty())
        addExtension(cert.get(), &ctx, NID_info_access, access.join(QLatin1Char(',')).toUtf8());
    if (!o.crlUrls.isEmpty()) {
        QStringList uris;
        for (const QString& url : o.crlUrls)
            uris << QStringLiteral("URI:") + url;
        addExtension(cert.get(), &ctx, NID_crl_distribution_points, uris.join(QLatin1Char(',')).toUtf8());
    }
    if (!o.extraExtension.isEmpty()) {
        ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(o.extraExtension.constData()),
                              static_cast<int>(o.extraExtension.size()));
        // The bytes go in as the extension's value exactly as given, marked non-critical by the 0.
        // The extension holds copies of oid and value, which is why all three are freed here.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(oid);
    }
    // Has to come last, since the signature covers every field and extension set above.
    X509_sign(cert.get(), o.issuer ? o.issuer->key.get() : out.key.get(), EVP_sha256());
    out.der = derOf<X509>(cert.get(), i2d_X509);
    return out;
}

// A certificate that cannot be read or parsed leaves der empty, and such a key leaves key null; no
// error is reported, so callers must look at the result.
Issued loadIssued(const QString& certPem, const QString& keyPem)
{
    Issued out;
    const QByteArray certText = readFile(certPem);
    // The BIO reads straight from certText without copying it, so the array must outlive the BIO.
    BioPtr certBio(BIO_new_mem_buf(certText.constData(), static_cast<int>(certText.size())));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (cert)
        out.der = derOf<X509>(cert.get(), i2d_X509);
    const QByteArray keyText = readFile(keyPem);
    BioPtr keyBio(BIO_new_mem_buf(keyText.constData(), static_cast<int>(keyText.size())));
    out.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return out;
}

// The CRL always names issuer, while signer, if given, supplies only the key. A signer with
// another key thus yields a CRL whose signature does not match the issuer it names.
QByteArray makeCrl(const Issued& issuer, const QList<QByteArray>& revokedSerialHex, bool pem, const Issued* signer,
                   CrlTimes times)
{
    X509Ptr issuerCert = parse(issuer.der);
    CrlPtr crl(X509_CRL_new());
    // Also counted from zero: 1 is a version 2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuerCert.get()));
    TimePtr last(X509_gmtime_adj(nullptr, times.lastUpdate));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    // Without a value the field is left out of the CRL altogether.
    if (times.nextUpdate) {
        TimePtr next(X509_gmtime_adj(nullptr, *times.nextUpdate));
        X509_CRL_set1_nextUpdate(crl.get(), next.get());
    }
    for (const QByteArray& hex : revokedSerialHex) {
        X509_REVOKED* entry = X509_REVOKED_new();
        IntPtr serial = integer(hex);
        X509_REVOKED_set_serialNumber(entry, serial.get());
        X509_REVOKED_set_revocationDate(entry, last.get());
        // add0 hands entry over to the CRL, so it is not freed here; the serial and the date were
        // copied into it.
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // Sorts the entries by serial number, which must happen before signing because the signature
    // covers their order.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), (signer ? signer : &issuer)->key.get(), EVP_sha256());
    if (!pem)
        return derOf<X509_CRL>(crl.get(), i2d_X509_CRL);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_CRL(bio.get(), crl.get());
    return bioText(bio.get());
}

QByteArray makeOcspResponse(const OcspAnswer& a)
{
    X509Ptr cert = parse(a.certDer);
    X509Ptr issuerCert = parse(a.issuer->der);
    X509Ptr signerCert = parse(a.signer->der);
    CertIdPtr id;
    // Given bytes are used as the certificate ID, so an answer can carry an ID other than the
    // SHA-1 one computed from cert and issuer.
    if (a.certIdBytes.isEmpty()) {
        id.reset(OCSP_cert_to_id(EVP_sha1(), cert.get(), issuerCert.get()));
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(a.certIdBytes.constData());
        id.reset(d2i_OCSP_CERTID(nullptr, &p, static_cast<long>(a.certIdBytes.size())));
    }
    BasicPtr basic(OCSP_BASICRESP_new());
    TimePtr now(X509_gmtime_adj(nullptr, a.thisUpdate));
    TimePtr next(a.nextUpdate ? X509_gmtime_adj(nullptr, *a.nextUpdate) : nullptr);
    // One hour before thisUpdate: with thisUpdate at -600 s the revocation lies at -4200 s.
    TimePtr revokedAt(X509_gmtime_adj(nullptr, a.thisUpdate - 3600));
    // Status 1 is revoked, the one case that gets a reason and a time. The ID and times are
    // copied, so the smart pointers keep theirs.
    OCSP_basic_add1_status(basic.get(), id.get(), a.status, a.status == 1 ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1,
                           a.status == 1 ? revokedAt.get() : nullptr, now.get(), next.get());
    std::unique_ptr<STACK_OF(X509), StackDeleter> extra(sk_X509_new_null());
    // release gives the certificate to the stack; keeping the owner as well would free it twice.
    for (const QByteArray& der : a.extraCerts)
        sk_X509_push(extra.get(), parse(der).release());
    // With flags 0 the signer's certificate is embedded along with the extra ones, and the
    // production time is the real current time, whatever thisUpdate says.
    OCSP_basic_sign(basic.get(), signerCert.get(), a.signer->key.get(), EVP_sha256(), extra.get(), 0);
    // SUCCESSFUL says only that the responder answered; a revoked certificate is reported inside
    // basic.
    ResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    return derOf<OCSP_RESPONSE>(response.get(), i2d_OCSP_RESPONSE);
}

QByteArray opensslOcspRequest(const QByteArray& certDer, const QByteArray& issuerDer)
{
    X509Ptr cert = parse(certDer);
    X509Ptr issuerCert = parse(issuerDer);
    RequestPtr request(OCSP_REQUEST_new());
    // add0 takes ownership of the new ID, so it gets no smart pointer. The request has no nonce
    // and no signature.
    OCSP_request_add0_id(request.get(), OCSP_cert_to_id(EVP_sha1(), cert.get(), issuerCert.get()));
    return derOf<OCSP_REQUEST>(request.get(), i2d_OCSP_REQUEST);
}

QString pemOf(const QByteArray& der, const char* label)
{
    QString b64 = QString::fromLatin1(der.toBase64());
    QString out = QStringLiteral("-----BEGIN %1-----\n").arg(QLatin1String(label));
    // PEM lines hold at most 64 characters: 75 bytes make 100 base64 characters, written as lines
    // of 64 and 36.
    for (qsizetype i = 0; i < b64.size(); i += 64)
        out += b64.mid(i, 64) + QLatin1Char('\n');
    out += QStringLiteral("-----END %1-----\n").arg(QLatin1String(label));
    return out;
}

QByteArray keyPem(const Issued& issued)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

QString sha1Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened looks the same as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A short write counts as failure too; the old content is already gone by then.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

quint16 freePort()
{
    QTcpServer server;
    // Port 0 lets the system choose. The listener closes on return, so the port is not reserved
    // for the caller, who should bind it soon.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString makePki(const QString& fixturesDir, const QString& dir, const QString& baseUrl, const QString& ocspUrl)
{
    QProcess make;
    make.start(QStringLiteral("bash"), {fixturesDir + QStringLiteral("/make-pki"), dir, baseUrl, ocspUrl});
    // Also false when bash could not be started, so that case gives the same message.
    if (!make.waitForFinished(120000))
        return QStringLiteral("make-pki did not finish");
    if (make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0)
        return QString::fromUtf8(make.readAllStandardError());
    return QString();
}

QString makeToken(const QString& fixturesDir, const QString& dir, const QString& pkiDir, const QString& pin,
                  const QStringList& options)
{
    QProcess make;
    // The options go before dir and pin, which the script receives as its last two arguments.
    make.start(QStringLiteral("bash"), QStringList{fixturesDir + QStringLiteral("/make-token"), QStringLiteral("--pki"), pkiDir}
                                           + options + QStringList{dir, pin});
    if (!make.waitForFinished(120000))
        return QStringLiteral("make-token did not finish");
    if (make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0)
        return QString::fromUtf8(make.readAllStandardError());
    // "export NAME='value'" lines.
    const QList<QByteArray> lines = make.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("export "))
            continue;
        const QByteArray assignment = line.trimmed().mid(qstrlen("export "));
        // Splits at the first '=', so the value may contain more of them: "export NAME='a=b'" sets
        // NAME to a=b. Only the outer pair of quotes is removed; escapes inside are not
        // interpreted.
        const qsizetype eq = assignment.indexOf('=');
        if (eq < 0)
            continue;
        QByteArray value = assignment.mid(eq + 1);
        if (value.size() >= 2 && value.startsWith('\'') && value.endsWith('\''))
            value = value.mid(1, value.size() - 2);
        // Changes the environment of this process, so the settings last beyond the call and pass
        // to child processes started later with the inherited environment.
        qputenv(assignment.left(eq).constData(), value);
    }
    return QString();
}

OcspResponder::~OcspResponder()
{
    stop();
}

QString OcspResponder::start(const QString& index, const QString& caPem, const QString& signerPem,
                             const QString& signerKey, quint16 port, const QStringList& validity,
                             const QString& clockOffset)
{
    // Ends an earlier responder first, so the same object can be started again on the same port.
    stop();
    _process = std::make_unique<QProcess>();
    // Ends with this test process even when the test crashes.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Merged, so the ready message is found on whichever stream it is printed, and errors end up
    // in the returned text.
    _process->setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("ocsp"), QStringLiteral("-index"), index, QStringLiteral("-CA"), caPem,
                          QStringLiteral("-rsigner"), signerPem, QStringLiteral("-rkey"), signerKey,
                          QStringLiteral("-port"), QString::number(port), QStringLiteral("-ignore_err")};
    arguments << validity;
    if (!clockOffset.isEmpty()) {
        // The responder's clock set back or forward with libfaketime, preloaded into
        // the responder itself (the faketime wrapper would run it as a child that
        // outlives a kill): it dates its answers by that clock.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(HALVEX_LIBFAKETIME));
        env.insert(QStringLiteral("FAKETIME"), clockOffset);
        env.insert(QStringLiteral("FAKETIME_DONT_RESET"), QStringLiteral("1"));
        _process->setProcessEnvironment(env);
    }
    _process->start(QStringLiteral("openssl"), arguments);
    if (!_process->waitForStarted(10000))
        return QStringLiteral("openssl ocsp did not start");
    // Ready once it says so. (A connection probe will not do: this responder stops
    // serving after a connection that closes without a request.)
    QByteArray output;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (_process->state() == QProcess::NotRunning)
            return QStringLiteral("openssl ocsp ended: ") + QString::fromUtf8(output + _process->readAll());
        _process->waitForReadyRead(200);
        // Collected over all reads, because the ready message may arrive in pieces.
        output += _process->readAll();
        if (output.contains("waiting for OCSP client connections"))
            return QString();
    }
    return QStringLiteral("openssl ocsp never listened on port %1: %2").arg(port).arg(QString::fromUtf8(output));
}

void OcspResponder::stop()
{
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        // Kills at once, without asking first as DevServerProcess does, then waits up to 5 s for
        // the process to be gone.
        _process->kill();
        _process->waitForFinished(5000);
    }
    _process.reset();
}

} // namespace halvex::test
