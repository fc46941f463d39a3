/*
 * Finds out whether a certificate is revoked by asking its CA over HTTP, first through OCSP and
 * then, if that decides nothing, through a CRL. checkWithReport() drives both steps and records
 * each one in the report. Downloads go through caRequest(), which bounds their time and size, and
 * a downloaded status counts only after its signature has been verified against the issuer and its
 * dates have been checked. The issuer certificate is therefore needed for either step to decide.
 * Small DER readers and writers at the end build the OCSP request and pick fields out of
 * certificates.
 */
#include "services/revocation.h"
#include "services/reply_limit.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace halvex {

namespace {

// ---- OpenSSL handles -------------------------------------------------------------

template <auto Free>
struct Deleter {
    // The free function is a template argument, so the deleter holds no data. A result such as the
    // int from BIO_free is dropped.
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using DistPointsPtr = std::unique_ptr<STACK_OF(DIST_POINT), Deleter<CRL_DIST_POINTS_free>>;

// sk_X509_free releases the stack alone. Freeing the elements too would release the issuer in
// _ocspAnswerVerifies() twice, as its own X509Ptr already does that.
struct CertStackDeleter {
    // The stack does not own its certificates.
    void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackDeleter>;

// OPENSSL_free is a macro and cannot be passed to Deleter as a template argument.
struct OpenSslFreeDeleter {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// Gives null for empty or undecodable input. The error queue is cleared because OpenSSL keeps it
// per thread, and a later caller could take an old entry for its own failure.
X509Ptr parseX509(const QByteArray& der)
{
    if (der.isEmpty())
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return x;
}

// Plain char may be signed, so a byte such as 0xA0 would compare as negative without the cast. The
// index must lie inside the array.
quint8 byteAt(const QByteArray& b, qsizetype i)
{
    return static_cast<quint8>(b.at(i));
}

// These texts are both report output and control values: checkWithReport() compares against GOOD,
// REVOKED and NOT_REVOKED, and any other result leaves the step undecided.
const QString kGood = QStringLiteral("GOOD");
const QString kRevoked = QStringLiteral("REVOKED");
const QString kUnknown = QStringLiteral("UNKNOWN");
const QString kOcspError = QStringLiteral("OCSP_ERROR");
const QString kOcspParseFailed = QStringLiteral("OCSP_PARSE_FAILED");
const QString kOcspInvalid = QStringLiteral("OCSP_INVALID");
const QString kNoIssuerSubject = QStringLiteral("NO_ISSUER_SUBJECT");
const QString kNoIssuerKey = QStringLiteral("NO_ISSUER_KEY");
const QString kNoAnswer = QStringLiteral("NO_ANSWER");
const QString kNotRevoked = QStringLiteral("NOT_REVOKED");
const QString kCrlFailed = QStringLiteral("CRL_FAILED");
const QString kOcspStale = QStringLiteral("OCSP_STALE");

// Clocks differ a little between this PC and a CA; an answer or CRL may be this far in
// the future, or this far past its next update.
constexpr long kClockSkewSeconds = 5 * 60;
// Without a next update, an answer or CRL is taken as current for a week at most.
constexpr long kMaxAgeWithoutNextUpdate = 7 * 24 * 60 * 60;

RevocationTimings& timingsStore()
{
    static RevocationTimings t;
    return t;
}

// ---- a DER walk by tag and length ------------------------------------------------

// The element whose tag stands at `at`: where its content starts and where it ends.
struct Element {
    // Both are offsets into the whole buffer, not into the parent element. `end` is one past the
    // content, which is where the next sibling's tag stands.
    qsizetype content;
    qsizetype end;
};

// Lengths in short form, or in long form with any number of length bytes. None when
// the header or the content runs past the end of the bytes.
std::optional<Element> element(const QByteArray& der, qsizetype at)
{
    if (at < 0 || at + 1 >= der.size())
        return std::nullopt;
    const quint8 first = byteAt(der, at + 1);
    qsizetype content = at + 2;
    quint64 length = first;
    // In long form the low seven bits count the length bytes. For 30 82 01 0A, n is 2, the length
    // is 0x010A = 266 and the content starts four bytes after the tag.
    if (first >= 0x80) {
        const int n = first & 0x7f;
        if (at + 2 + n > der.size())
            return std::nullopt;
        length = 0;
        for (int k = 0; k < n; ++k) {
            // Anything above the size of the bytes already runs past their end.
            if (length > static_cast<quint64>(der.size()))
                return std::nullopt;
            length = (length << 8) | byteAt(der, at + 2 + k);
        }
        content = at + 2 + n;
    }
    // Compared with the bytes that remain rather than by adding to `content`, so a huge length
    // cannot overflow. `content` is at most der.size() here, so the difference is not negative.
    if (length > static_cast<quint64>(der.size() - content))
        return std::nullopt;
    return Element{content, content + static_cast<qsizetype>(length)};
}

// The offset of the subject Name inside a certificate's DER: the outer SEQUENCE, the
// tbsCertificate SEQUENCE, an optional [0] version, then serialNumber, signature,
// issuer and validity skipped by their lengths.
std::optional<qsizetype> subjectOffset(const QByteArray& der)
{
    if (der.isEmpty() || byteAt(der, 0) != 0x30)
        return std::nullopt;
    const auto outer = element(der, 0);
    if (!outer || outer->content >= der.size() || byteAt(der, outer->content) != 0x30)
        return std::nullopt;
    const auto tbs = element(der, outer->content);
    if (!tbs)
        return std::nullopt;
    qsizetype p = tbs->content;
    if (p < der.size() && byteAt(der, p) == 0xA0) {
        const auto version = element(der, p);
        if (!version)
            return std::nullopt;
        p = version->end;
    }
    for (int skip = 0; skip < 4; ++skip) { // serialNumber, signature, issuer, validity
        const auto e = element(der, p);
        if (!e)
            return std::nullopt;
        p = e->end;
    }
    if (p >= der.size())
        return std::nullopt;
    // Only the offset of the subject's tag is known to be in range. Callers still run element() on
    // it to check its length.
    return p;
}

// BN_bn2hex writes upper-case digits with a minus sign for a negative number. The result is empty
// when it fails.
QString hexOf(const BIGNUM* bn)
{
    std::unique_ptr<char, OpenSslFreeDeleter> text(BN_bn2hex(bn));
    return text ? QString::fromLatin1(text.get()) : QString();
}

QByteArray sha1(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

// The coroutine may resume from inside the reply's finished() signal, so the reply is deleted
// later by the event loop and not while it is still emitting.
struct ReplyDeleter {
    void operator()(QNetworkReply* r) const { r->deleteLater(); }
};

// The 'g' format drops trailing zeros: 1500 ms gives "1.5" and 10000 ms gives "10".
QString secondsText(std::chrono::milliseconds ms)
{
    return QString::number(static_cast<double>(ms.count()) / 1000.0, 'g', 6);
}

} // namespace

QString revStatusText(RevStatus status)
{
    switch (status) {
    case RevStatus::good:
        return QStringLiteral("good");
    case RevStatus::revoked:
        return QStringLiteral("revoked");
    case RevStatus::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// ---- CA endpoints ----------------------------------------------------------------

QNetworkAccessManager& caNetwork()
{
    // The application object owns the manager and deletes it at its own end. The QPointer then
    // turns null, and the next call makes a new manager instead of using a dangling one.
    static QPointer<QNetworkAccessManager> nam;
    if (!nam)
        nam = new QNetworkAccessManager(QCoreApplication::instance());
    return *nam;
}

// The arguments are taken by value because the coroutine suspends, and a caller's temporaries may
// be gone when it resumes. `completed` tells that an HTTP answer arrived, even one such as 404;
// otherwise `error` says why none did.
QCoro::Task<CaResponse> caRequest(QUrl url, std::optional<QByteArray> postBody, QByteArray contentType,
                                  std::chrono::milliseconds timeout, qint64 maxBytes)
{
    CaResponse r;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        r.error = QStringLiteral("not an http or https URL");
        co_return r;
    }
    QNetworkRequest request(url);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // A redirect may not leave https for http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    QNetworkAccessManager& nam = caNetwork();
    // A body that is present but empty still makes a POST; only nullopt makes a GET. The deleter
    // covers every co_return below.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(postBody ? nam.post(request, *postBody) : nam.get(request));
    QNetworkReply* raw = reply.get();

    // The limit covers the whole exchange, not only the wait between bytes.
    bool timedOut = false;
    // Declared after `timedOut` and the reply, so it is destroyed before them and its callback
    // cannot run with a dangling reference.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, &timedOut] {
        // Set before abort(), which emits finished() at once and may resume the coroutine; the
        // check after the wait must already see it.
        timedOut = true;
        raw->abort();
    });
    // Connected before control returns to the event loop, so the reply's queued signals do not
    // slip past the limit.
    const ReplySizeLimit limit(raw, maxBytes);
    timer.start(timeout);
    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished();
    timer.stop();

    // The two causes of a deliberate abort are tested before the reply's own error, which would
    // describe both only as a cancelled operation.
    if (timedOut) {
        r.error = QStringLiteral("no answer within %1 s").arg(secondsText(timeout));
        co_return r;
    }
    if (limit.exceeded()) {
        r.error = limit.message();
        co_return r;
    }
    // For example, HostNotFoundError is 3 and fails here, while ContentNotFoundError is 203 and
    // goes on to have its body read.
    const QNetworkReply::NetworkError error = raw->error();
    // Below 200 no HTTP answer came; from 200 on the answer is complete, whatever its status.
    if (error != QNetworkReply::NoError && static_cast<int>(error) < 200) {
        r.error = raw->errorString();
        co_return r;
    }
    r.completed = true;
    // Passed on for information: _ocsp() and _crl() judge the body alone.
    r.status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = raw->readAll();
    co_return r;
}

// ---- timings ---------------------------------------------------------------------

const RevocationTimings& Revocation::timings()
{
    return timingsStore();
}

// Applies to the whole process. A request already under way keeps the limit its timer was started
// with.
void Revocation::setTimings(const RevocationTimings& timings)
{
    timingsStore() = timings;
}

// ---- check -----------------------------------------------------------------------

QCoro::Task<RevStatus> Revocation::check(QByteArray certDer, std::optional<QByteArray> issuerDer)
{
    const RevocationReport report = co_await checkWithReport(std::move(certDer), std::move(issuerDer));
    co_return report.status;
}

// A GOOD or REVOKED answer from OCSP ends the check; any other OCSP result, such as UNKNOWN or a
// stale answer, falls through to the CRL. The note lists steps that were skipped, while the
// failure of a step that ran is found in report.ocsp or report.crl.
QCoro::Task<RevocationReport> Revocation::checkWithReport(QByteArray certDer, std::optional<QByteArray> issuerDer)
{
    RevocationReport report;
    const std::optional<Cert> cert = _parse(certDer);
    if (!cert) {
        report.note = QStringLiteral("the certificate does not parse");
        co_return report;
    }

    QStringList notes;
    // The OCSP request holds hashes of the issuer's name and key, and the answer is verified with
    // that certificate, so nothing can be asked without it.
    if (!issuerDer) {
        notes << QStringLiteral("no issuer certificate, so no OCSP request");
    } else if (const auto url = _extractOcspUrl(certDer); !url) {
        notes << QStringLiteral("no OCSP responder named");
    } else {
        const RevocationStep step = co_await _ocsp(*url, *cert, *issuerDer);
        report.ocsp = step;
        if (step.result == kGood || step.result == kRevoked) {
            report.status = step.result == kGood ? RevStatus::good : RevStatus::revoked;
            report.decidedBy = QStringLiteral("OCSP");
            co_return report;
        }
    }

    if (cert->crlUrls.isEmpty()) {
        notes << QStringLiteral("no CRL distribution point");
    } else {
        // Only the first address is tried. Without an issuer the call returns CRL_FAILED and
        // downloads nothing.
        const RevocationStep step = co_await _crl(cert->crlUrls.first(), cert->serialHex, issuerDer);
        report.crl = step;
        if (step.result == kRevoked || step.result == kNotRevoked) {
            report.status = step.result == kRevoked ? RevStatus::revoked : RevStatus::good;
            report.decidedBy = QStringLiteral("CRL");
        }
    }
    report.note = notes.join(QStringLiteral("; "));
    co_return report;
}

// Fails only when the certificate or its serial number cannot be read. A certificate without CRL
// addresses still parses, with an empty list.
std::optional<Revocation::Cert> Revocation::_parse(const QByteArray& der)
{
    const X509Ptr x = parseX509(der);
    if (!x)
        return std::nullopt;
    Cert c;
    c.der = der;

    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    if (!serial)
        return std::nullopt;
    // Kept with its sign, because _readCrl() turns this text back into a number; serialBytes below
    // is for the OCSP request only.
    c.serialHex = hexOf(serial.get());
    // The OCSP request carries the magnitude in whole bytes: lower-case hexadecimal
    // without a sign, a "0" in front of an odd number of digits.
    QString magnitude = c.serialHex.toLower();
    if (magnitude.startsWith(QLatin1Char('-')))
        magnitude.remove(0, 1);
    if (magnitude.size() % 2 != 0)
        magnitude.prepend(QLatin1Char('0'));
    // For example, the digits "a1b" were padded to "0a1b" and become the bytes 0A 1B.
    c.serialBytes = QByteArray::fromHex(magnitude.toLatin1());

    // Null when the certificate has no such extension, which leaves the address list empty.
    DistPointsPtr points(static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(x.get(), NID_crl_distribution_points, nullptr, nullptr)));
    if (points) {
        for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
            const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
            // Type 0 is the full-name form. The other form is a name relative to the CRL issuer
            // and shares a union with it, so reading `fullname` there would use the wrong member.
            if (!dp || !dp->distpoint || dp->distpoint->type != 0)
                continue;
            const GENERAL_NAMES* names = dp->distpoint->name.fullname;
            for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
                const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
                if (name->type != GEN_URI)
                    continue;
                const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
                // The length is passed along because the string's bytes are counted, not ended by
                // a zero. URIs of any scheme are collected; caRequest() turns away those that are
                // not http or https.
                c.crlUrls << QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                                 ASN1_STRING_length(uri));
            }
        }
    }
    ERR_clear_error();
    return c;
}

// ---- OCSP ------------------------------------------------------------------------

QCoro::Task<RevocationStep> Revocation::_ocsp(QString url, Cert cert, QByteArray issuerDer)
{
    RevocationStep step;
    step.url = url;
    QString why;
    // The same bytes serve twice: they go into the request, and _readOcspAnswer() later looks for
    // them in the answer.
    const std::optional<QByteArray> certId = _certId(cert.serialBytes, issuerDer, &why);
    if (!certId) {
        step.result = why;
        co_return step;
    }
    const QByteArray request = _ocspRequest(*certId);
    const CaResponse r = co_await caRequest(QUrl(url), request, QByteArrayLiteral("application/ocsp-request"),
                                            timings().ocsp, kMaxOcspAnswerBytes);
    if (!r.completed) {
        step.result = kNoAnswer;
        step.detail = r.error;
        co_return step;
    }
    RevocationStep read = _readOcspAnswer(r.body, *certId, issuerDer);
    // Set again because _readOcspAnswer() returns a fresh step that knows nothing of the address.
    read.url = url;
    co_return read;
}

// Builds the CertID that names the certificate to the responder: hash algorithm, hash of the
// issuer's name, hash of the issuer's key and serial number, in that fixed order. On failure `why`
// receives a result code, not a sentence, and _ocsp() uses it as the step's result.
std::optional<QByteArray> Revocation::_certId(const QByteArray& serialBytes, const QByteArray& issuerDer, QString* why)
{
    const std::optional<QByteArray> name = _extractSubjectName(issuerDer);
    if (!name) {
        if (why)
            *why = kNoIssuerSubject;
        return std::nullopt;
    }
    const std::optional<QByteArray> key = _extractPublicKeyBitString(issuerDer);
    if (!key) {
        if (why)
            *why = kNoIssuerKey;
        return std::nullopt;
    }
    // hashAlgorithm: SHA-1 (1.3.14.3.2.26) with NULL parameters.
    static const QByteArray sha1Algorithm = QByteArray::fromHex("300906052b0e03021a0500");
    QByteArray fields = sha1Algorithm;
    // The name is hashed with its tag and length, the key without its BIT STRING header and
    // unused-bits byte. Other ranges would give hashes the responder does not recognise.
    fields += _octet(sha1(*name));
    fields += _octet(sha1(*key));
    fields += _intTlv(serialBytes);
    // With a 16-byte serial whose first byte is below 0x80, the fields take 11 + 22 + 22 + 18 = 73
    // bytes, and the CertID takes 75.
    return _seq(fields);
}

QByteArray Revocation::_ocspRequest(const QByteArray& certId)
{
    // OCSPRequest { TBSRequest { requestList { Request { CertID } } } }: no version,
    // no requestor name, no extensions (so no nonce); not signed.
    const QByteArray request = _seq(certId);
    const QByteArray requestList = _seq(request);
    const QByteArray tbsRequest = _seq(requestList);
    // Each of the four wrappers adds two bytes while the content stays below 128, so a 75-byte
    // CertID makes an 83-byte request.
    return _seq(tbsRequest);
}

// Checks the outer status, then the signature, then finds the certificate's entry in the signed
// data, and last checks the dates. The order matters: the entry's status is read only after the
// signature has verified, and it is kept only if the entry is current.
RevocationStep Revocation::_readOcspAnswer(const QByteArray& body, const QByteArray& certId,
                                           const QByteArray& issuerDer)
{
    RevocationStep step;
    if (body.size() <= 4 || byteAt(body, 0) != 0x30) {
        step.result = kOcspInvalid;
        step.detail = QStringLiteral("not an OCSP response");
        return step;
    }
    const quint8 second = byteAt(body, 1);
    // Skips the outer SEQUENCE header. In 30 03 0A 01 06 the status element starts at offset 2 and
    // its value, 6, stands at offset 4; after 30 82 and two length bytes it starts at offset 4.
    const qsizetype p = second < 0x80 ? 2 : 2 + (second & 0x7f);
    if (p >= body.size() || byteAt(body, p) != 0x0A) {
        step.result = kOcspInvalid;
        step.detail = QStringLiteral("no response status");
        return step;
    }
    if (p + 2 >= body.size()) {
        step.result = kOcspInvalid;
        step.detail = QStringLiteral("the response status is cut short");
        return step;
    }
    // Zero means successful. Other values report a responder error, and such answers carry no
    // certificate status to read.
    if (byteAt(body, p + 2) != 0) {
        step.result = kOcspError;
        step.detail = QStringLiteral("response status %1").arg(byteAt(body, p + 2));
        return step;
    }

    // Only an answer signed by the issuer or by a responder it delegated counts, and
    // the certificate's entry is looked for only in the part the signature covers.
    QString why;
    if (!_ocspAnswerVerifies(body, issuerDer, &why)) {
        step.result = kOcspParseFailed;
        step.detail = why;
        return step;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(body.constData());
    const OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &in, static_cast<long>(body.size())));
    const OcspBasicPtr basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
    const OCSP_RESPDATA* data = basic ? OCSP_resp_get0_respdata(basic.get()) : nullptr;
    unsigned char* encoded = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer, which has to go back through
    // OPENSSL_free. The -1 lets the single test below also cover an answer without response data.
    const int encodedLength = data ? i2d_OCSP_RESPDATA(data, &encoded) : -1;
    ERR_clear_error();
    if (encodedLength <= 0) {
        step.result = kOcspParseFailed;
        step.detail = QStringLiteral("the response data cannot be read");
        return step;
    }
    // This constructor copies the bytes, so OpenSSL's buffer can be freed straight after.
    const QByteArray signedData(reinterpret_cast<const char*>(encoded), encodedLength);
    OPENSSL_free(encoded);

    // In an entry the status directly follows the CertID, so its tag is the byte after the match.
    // A responder that encodes the CertID differently from the request is not matched, and the
    // check moves on to the CRL.
    const qsizetype at = _indexOf(signedData, certId);
    const qsizetype tagAt = at + certId.size();
    if (at < 0 || tagAt >= signedData.size()) {
        step.result = kOcspParseFailed;
        step.detail = QStringLiteral("the answer does not name the certificate as asked");
        return step;
    }
    // The tag alone gives the status: 0x80 is good, 0xA1 is revoked with its details inside, and
    // 0x82 is unknown.
    switch (byteAt(signedData, tagAt)) {
    case 0x80:
        step.result = kGood;
        break;
    case 0xA1:
        step.result = kRevoked;
        break;
    case 0x82:
        step.result = kUnknown;
        break;
    default:
        step.result = kOcspParseFailed;
        step.detail = QStringLiteral("no certificate status after the certificate's entry");
        return step;
    }

    // A signed answer stays valid for ever, so only a current one counts: otherwise an
    // answer captured before a revocation could be replayed after it.
    QString stale;
    // Staleness replaces whatever was read, REVOKED included, so checkWithReport() goes on to the
    // CRL.
    if (!_ocspAnswerIsCurrent(basic.get(), certId, &stale)) {
        step.result = kOcspStale;
        step.detail = stale;
    }
    return step;
}

// Finds the entry whose encoded CertID equals the one asked for and judges its dates. The first
// match decides; an entry that cannot be encoded is passed over.
bool Revocation::_ocspAnswerIsCurrent(ocsp_basic_response_st* basic, const QByteArray& certId, QString* why)
{
    const int count = OCSP_resp_count(basic);
    for (int i = 0; i < count; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic, i);
        const OCSP_CERTID* id = single ? OCSP_SINGLERESP_get0_id(single) : nullptr;
        unsigned char* encoded = nullptr;
        const int length = id ? i2d_OCSP_CERTID(const_cast<OCSP_CERTID*>(id), &encoded) : -1;
        if (length <= 0) {
            ERR_clear_error();
            continue;
        }
        const bool same = QByteArrayView(reinterpret_cast<const char*>(encoded), length) == QByteArrayView(certId);
        OPENSSL_free(encoded);
        if (!same)
            continue;
        int reason = 0;
        ASN1_GENERALIZEDTIME* revokedAt = nullptr;
        ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
        ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
        OCSP_single_get0_status(single, &reason, &revokedAt, &thisUpdate, &nextUpdate);
        // -1 turns the age test off when a next update bounds the answer. An answer valid from
        // 10:00 to 12:00 is taken from 09:55 to 12:05; without a next update it is taken for seven
        // days after its date.
        const long maxAge = nextUpdate ? -1 : kMaxAgeWithoutNextUpdate;
        const bool current = thisUpdate && OCSP_check_validity(thisUpdate, nextUpdate, kClockSkewSeconds, maxAge) == 1;
        ERR_clear_error();
        if (!current && why)
            *why = nextUpdate ? QStringLiteral("the answer is outside its validity period")
                              : QStringLiteral("the answer is dated in the future or older than a week");
        return current;
    }
    if (why)
        *why = QStringLiteral("the answer holds no entry for the certificate");
    return false;
}

bool Revocation::_ocspAnswerVerifies(const QByteArray& body, const QByteArray& issuerDer, QString* why)
{
    // Returns false so that each failing check can clear the error queue, give its reason and
    // leave in one statement.
    auto fail = [why](const QString& reason) {
        ERR_clear_error();
        if (why)
            *why = reason;
        return false;
    };
    const auto* in = reinterpret_cast<const unsigned char*>(body.constData());
    const OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &in, static_cast<long>(body.size())));
    if (!response)
        return fail(QStringLiteral("the answer is not a well-formed OCSP response"));
    const OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
    if (!basic)
        return fail(QStringLiteral("the answer holds no basic OCSP response"));
    const X509Ptr issuer = parseX509(issuerDer);
    if (!issuer)
        return fail(QStringLiteral("the issuer certificate does not parse"));

    // The issuer itself may sign (it is trusted as given); any other signer must be
    // issued by it and carry the OCSP signing purpose, which OpenSSL checks when it
    // verifies the signer against a store that holds the issuer alone.
    CertStackPtr trusted(sk_X509_new_null());
    StorePtr store(X509_STORE_new());
    // The push takes no reference, so `issuer` has to outlive `trusted`, as the declaration order
    // ensures; the store takes a reference of its own. The partial-chain flag lets an intermediate
    // CA serve as the end of the chain. Without it, OpenSSL would look for a self-signed root that
    // the store does not hold.
    if (!trusted || !store || !sk_X509_push(trusted.get(), issuer.get())
        || X509_STORE_add_cert(store.get(), issuer.get()) != 1
        || X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1)
        return fail(QStringLiteral("out of memory"));
    // OCSP_TRUSTOTHER accepts a signer found in `trusted` without building a chain, and
    // OCSP_NOEXPLICIT leaves out the test for explicit OCSP trust on the root. Failure may be 0 or
    // negative, so only 1 counts as verified.
    const int verified = OCSP_basic_verify(basic.get(), trusted.get(), store.get(), OCSP_TRUSTOTHER | OCSP_NOEXPLICIT);
    if (verified != 1)
        return fail(QStringLiteral("the answer's signature does not verify against the issuer"));
    ERR_clear_error();
    return true;
}

// ---- CRL -------------------------------------------------------------------------

QCoro::Task<RevocationStep> Revocation::_crl(QString url, QString serialHex, std::optional<QByteArray> issuerDer)
{
    if (!issuerDer) {
        // Anyone can make a CRL; without the issuer's key nothing says this one is real.
        RevocationStep step;
        step.url = url;
        step.result = kCrlFailed;
        step.detail = QStringLiteral("no issuer certificate to verify the CRL with");
        co_return step;
    }
    const CaResponse r = co_await caRequest(QUrl(url), std::nullopt, QByteArray(), timings().crl, kMaxCrlBytes);
    RevocationStep step;
    if (!r.completed) {
        step.url = url;
        step.result = kCrlFailed;
        step.detail = r.error;
        co_return step;
    }
    // Replaces the whole step, so the address has to be filled in afterwards.
    step = _readCrl(r.body, serialHex, issuerDer);
    step.url = url;
    co_return step;
}

RevocationStep Revocation::_readCrl(const QByteArray& body, const QString& serialHex,
                                    const std::optional<QByteArray>& issuerDer)
{
    RevocationStep step;
    // Starts as a failure, so each early return below only has to add its detail. NOT_REVOKED is
    // set after all the checks have passed.
    step.result = kCrlFailed;

    CrlPtr crl;
    // Servers send a CRL as DER, which starts with a SEQUENCE tag, or as PEM text. The PEM marker
    // may stand anywhere in the body, so text in front of it does no harm.
    if (!body.isEmpty() && byteAt(body, 0) == 0x30) {
        const auto* in = reinterpret_cast<const unsigned char*>(body.constData());
        crl.reset(d2i_X509_CRL(nullptr, &in, static_cast<long>(body.size())));
    } else if (body.contains("-----BEGIN X509 CRL-----")) {
        // Reads from `body` in place without copying it, so the body has to outlive the BIO.
        BioPtr bio(BIO_new_mem_buf(body.constData(), static_cast<int>(body.size())));
        if (bio)
            crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error();
    if (!crl) {
        step.detail = QStringLiteral("the download is not a CRL");
        return step;
    }

    // Only a CRL of the issuer, signed with its key and current, says anything.
    const X509Ptr issuer = issuerDer ? parseX509(*issuerDer) : nullptr;
    // Borrowed from `issuer`, so it must not be freed here and is valid only as long as that
    // certificate.
    EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer.get()) : nullptr;
    if (!key) {
        ERR_clear_error();
        step.detail = QStringLiteral("no issuer key to verify the CRL with");
        return step;
    }
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer.get())) != 0
        || X509_CRL_verify(crl.get(), key) != 1) {
        ERR_clear_error();
        step.detail = QStringLiteral("the CRL's signature does not verify with the issuer's key");
        return step;
    }
    if (!_crlIsCurrent(crl.get(), &step.detail))
        return step;

    BIGNUM* raw = nullptr;
    const QByteArray serialText = serialHex.toLatin1();
    // BN_hex2bn returns how many characters it used, sign included, so anything but the full
    // length means that part of the text was not hexadecimal. It may have allocated a number even
    // then, which is why `raw` is freed.
    if (BN_hex2bn(&raw, serialText.constData()) != serialText.size()) {
        BN_free(raw);
        ERR_clear_error();
        step.detail = QStringLiteral("the certificate's serial number cannot be read");
        return step;
    }
    const BnPtr serial(raw);

    step.result = kNotRevoked;
    STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl.get());
    // A CRL that lists nothing gives a null stack, whose count is -1, so the loop does not run and
    // the result stays NOT_REVOKED.
    for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
        const BnPtr listed(ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(entry), nullptr));
        // Compared as numbers, so leading zeros or letter case in either form make no difference.
        if (listed && BN_cmp(listed.get(), serial.get()) == 0) {
            step.result = kRevoked;
            break;
        }
    }
    ERR_clear_error();
    return step;
}

// Accepts a CRL dated no more than five minutes ahead and no more than five minutes past its next
// update. If it names no next update, it must be less than a week old: one issued eight days ago
// is refused.
bool Revocation::_crlIsCurrent(const X509_crl_st* crl, QString* why)
{
    const ASN1_TIME* lastUpdate = X509_CRL_get0_lastUpdate(crl);
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    const time_t now = time(nullptr);
    const time_t latest = now + kClockSkewSeconds;
    const time_t earliest = now - kClockSkewSeconds;
    const time_t oldest = now - kMaxAgeWithoutNextUpdate;
    // X509_cmp_time: -1 when the time is before the reference, 1 after, 0 on error.
    QString fault;
    // The comparisons are written so that the error value 0 always lands on the refusing side: a
    // date that cannot be read makes the CRL not current.
    if (!lastUpdate || X509_cmp_time(lastUpdate, const_cast<time_t*>(&latest)) >= 0)
        fault = QStringLiteral("the CRL is dated in the future");
    else if (nextUpdate && X509_cmp_time(nextUpdate, const_cast<time_t*>(&earliest)) <= 0)
        fault = QStringLiteral("the CRL is past its next update");
    else if (!nextUpdate && X509_cmp_time(lastUpdate, const_cast<time_t*>(&oldest)) <= 0)
        fault = QStringLiteral("the CRL names no next update and is older than a week");
    ERR_clear_error();
    if (fault.isEmpty())
        return true;
    if (why)
        *why = fault;
    return false;
}

// ---- raw DER readers -------------------------------------------------------------

std::optional<QString> Revocation::_extractOcspUrl(const QByteArray& der)
{
    // id-ad-ocsp (1.3.6.1.5.5.7.48.1) as an encoded OID, followed by a GeneralName of
    // the uniformResourceIdentifier choice ([6], 0x86) with a short-form length.
    static const QByteArray oid = QByteArray::fromHex("06082b06010505073001");
    const qsizetype n = der.size();
    // Twelve bytes are the ten of the OID, the tag and the length, so the reads at i + 10 and i +
    // 11 stay inside the array. A shorter input skips the loop.
    for (qsizetype i = 0; i < n - 12; ++i) {
        if (der.at(i) != oid.at(0) || QByteArrayView(der).sliced(i, oid.size()) != oid)
            continue;
        // A match without a URI behind it does not end the search, since another responder entry
        // may follow.
        if (byteAt(der, i + 10) != 0x86)
            continue;
        const qsizetype length = byteAt(der, i + 11);
        if (i + 12 + length > n)
            continue;
        return QString::fromLatin1(der.constData() + i + 12, length);
    }
    return std::nullopt;
}

std::optional<QByteArray> Revocation::_extractSubjectName(const QByteArray& der)
{
    const auto at = subjectOffset(der);
    if (!at)
        return std::nullopt;
    const auto subject = element(der, *at);
    if (!subject)
        return std::nullopt;
    // Includes the tag and length, because the CertID's name hash covers the whole encoded Name.
    return der.mid(*at, subject->end - *at);
}

std::optional<QByteArray> Revocation::_extractPublicKeyBitString(const QByteArray& der)
{
    const auto at = subjectOffset(der);
    if (!at)
        return std::nullopt;
    const auto subject = element(der, *at);
    if (!subject)
        return std::nullopt;
    // In a certificate the public key information directly follows the subject. It holds the
    // algorithm first and then the BIT STRING with the key, so the key is reached by stepping over
    // the algorithm.
    const qsizetype spkiAt = subject->end;
    if (spkiAt >= der.size() || byteAt(der, spkiAt) != 0x30)
        return std::nullopt;
    const auto spki = element(der, spkiAt);
    if (!spki)
        return std::nullopt;
    const auto algorithm = element(der, spki->content);
    if (!algorithm)
        return std::nullopt;
    const qsizetype bitsAt = algorithm->end;
    if (bitsAt >= der.size() || byteAt(der, bitsAt) != 0x03)
        return std::nullopt;
    const auto bits = element(der, bitsAt);
    // The first content byte counts the unused bits; the key bits follow it.
    if (!bits || bits->end - bits->content < 1)
        return std::nullopt;
    // For a BIT STRING starting 03 82 01 0F 00, the content is 271 bytes and the key is the 270
    // after the unused-bits byte.
    return der.mid(bits->content + 1, bits->end - bits->content - 1);
}

// Gives the offset of the first match, or -1. An empty needle counts as not found, and the size
// test keeps `last` from going negative.
qsizetype Revocation::_indexOf(const QByteArray& haystack, const QByteArray& needle)
{
    if (needle.isEmpty() || needle.size() > haystack.size())
        return -1;
    const qsizetype last = haystack.size() - needle.size();
    for (qsizetype i = 0; i <= last; ++i) {
        if (QByteArrayView(haystack).sliced(i, needle.size()) == QByteArrayView(needle))
            return i;
    }
    return -1;
}

// ---- DER writers -----------------------------------------------------------------

QByteArray Revocation::_len(int length)
{
    QByteArray out;
    // DER wants the shortest form: 75 is written as 4B, 200 as 81 C8 and 300 as 82 01 2C. Two
    // length bytes reach 65535, so content must not be longer than that.
    if (length < 128) {
        out.append(static_cast<char>(length));
    } else if (length < 256) {
        out.append(static_cast<char>(0x81));
        out.append(static_cast<char>(length));
    } else {
        out.append(static_cast<char>(0x82));
        out.append(static_cast<char>((length >> 8) & 0xff));
        out.append(static_cast<char>(length & 0xff));
    }
    return out;
}

QByteArray Revocation::_seq(const QByteArray& content)
{
    return QByteArray(1, '\x30') + _len(static_cast<int>(content.size())) + content;
}

// Takes the magnitude of the serial and writes it as a positive INTEGER: C3 10 becomes 02 03 00 C3
// 10, while 43 10 becomes 02 02 43 10.
QByteArray Revocation::_intTlv(const QByteArray& serialBytes)
{
    QByteArray value = serialBytes;
    // A first byte above 0x7F would read as a negative number.
    if (!value.isEmpty() && byteAt(value, 0) > 0x7f)
        value.prepend('\0');
    return QByteArray(1, '\x02') + _len(static_cast<int>(value.size())) + value;
}

// A 20-byte SHA-1 hash becomes 22 bytes: 04, 14 and the hash.
QByteArray Revocation::_octet(const QByteArray& content)
{
    return QByteArray(1, '\x04') + _len(static_cast<int>(content.size())) + content;
}

} // namespace halvex
