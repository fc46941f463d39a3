#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
struct ocsp_basic_response_st;
struct X509_crl_st;

namespace halvex {

// Whether an issuer has revoked a certificate. `unknown` covers every case that
// neither OCSP nor the CRL decided; callers treat it like `good`.
enum class RevStatus { good, revoked, unknown };

// "good", "revoked" or "unknown".
QString revStatusText(RevStatus status);

// ---- plain requests to certificate authorities -----------------------------------

// The answer of a CA endpoint (issuer certificate, OCSP responder, CRL). `completed` is
// false when no complete HTTP answer came; `error` then says why.
struct CaResponse {
    bool completed = false;
    int status = 0;
    QByteArray body;
    QString error;
};

// The network access manager used for every CA endpoint; never the back end's, so no
// authorisation header can reach an outside party. Made on first use, owned by the
// application object.
QNetworkAccessManager& caNetwork();

// One GET (no body) or POST (with `postBody`) of `url` with only the given content type
// header, bounded as a whole by `timeout`. Only http and https URLs are requested: a
// URL taken from a certificate must not make the application read local files or other
// schemes. An answer larger than `maxBytes` is cut off and counts as no answer. Never
// fails to its caller.
QCoro::Task<CaResponse> caRequest(QUrl url, std::optional<QByteArray> postBody, QByteArray contentType,
                                  std::chrono::milliseconds timeout, qint64 maxBytes);

// ---- revocation checking ---------------------------------------------------------

// The limits of the two steps; tests shorten them.
struct RevocationTimings {
    std::chrono::milliseconds ocsp{4000}; // request and answer together
    std::chrono::milliseconds crl{6000};  // the download
};

// What one step found: the URL it asked, its result text ("GOOD", "REVOKED",
// "UNKNOWN", "OCSP_ERROR", "OCSP_PARSE_FAILED", "OCSP_INVALID", "OCSP_STALE" (signed
// but outside its validity), "NO_ISSUER_SUBJECT", "NO_ISSUER_KEY", "NO_ANSWER" for OCSP;
// "REVOKED", "NOT_REVOKED", "CRL_FAILED" (not fetched, not a CRL, not verified with
// the issuer's key, or not current) for the CRL) and, for support, a few words on why.
struct RevocationStep {
    QString url;
    QString result;
    QString detail;
};

// The answer of a check with the way to it, for diagnostics.
struct RevocationReport {
    RevStatus status = RevStatus::unknown;
    std::optional<RevocationStep> ocsp; // none when no OCSP request was made
    std::optional<RevocationStep> crl;  // none when the CRL was not consulted
    QString decidedBy;                  // "OCSP", "CRL", or "" when neither decided
    QString note;                       // why a step was left out
};

// Revocation checking of a token certificate: its issuer's OCSP responder first, with
// a request built here byte by byte, then the certificate's CRL. Every answer must be
// signed by the issuer (or, for OCSP, a responder it delegated) and current; without an
// issuer certificate the CRL cannot be verified and counts as "CRL_FAILED". Holds no
// state.
class Revocation {
public:
    // Never fails: whatever goes wrong gives RevStatus::unknown.
    static QCoro::Task<RevStatus> check(QByteArray certDer, std::optional<QByteArray> issuerDer);
    // The same check, with what each step found.
    static QCoro::Task<RevocationReport> checkWithReport(QByteArray certDer, std::optional<QByteArray> issuerDer);

    // What the check needs from the certificate itself.
    struct Cert {
        QByteArray der;
        QString serialHex;     // upper-case hexadecimal, "-" in front of a negative number
        QByteArray serialBytes; // the magnitude as the OCSP request carries it (whole bytes)
        QStringList crlUrls;    // URIs of the CRL distribution points, in order
    };
    static std::optional<Cert> _parse(const QByteArray& der);

    static QCoro::Task<RevocationStep> _ocsp(QString url, Cert cert, QByteArray issuerDer);
    static QCoro::Task<RevocationStep> _crl(QString url, QString serialHex, std::optional<QByteArray> issuerDer);

    // The request sent to the responder, and the CertID inside it, for a certificate
    // of `serialBytes` issued by `issuerDer`. None (with the result text in `why`) when
    // the issuer's name or key cannot be found.
    static std::optional<QByteArray> _certId(const QByteArray& serialBytes, const QByteArray& issuerDer,
                                             QString* why = nullptr);
    static QByteArray _ocspRequest(const QByteArray& certId);
    // The result of a responder's answer to a request that carried `certId`.
    static RevocationStep _readOcspAnswer(const QByteArray& body, const QByteArray& certId,
                                          const QByteArray& issuerDer);
    // Whether an OCSP answer carries a signature of the issuer, or of a responder the
    // issuer delegated (OpenSSL's OCSP verification).
    static bool _ocspAnswerVerifies(const QByteArray& body, const QByteArray& issuerDer, QString* why = nullptr);
    // Whether the single response for `certId` is current: this update no later than a
    // few minutes ahead, next update no earlier than a few minutes ago, and at most a
    // week old when it names no next update.
    static bool _ocspAnswerIsCurrent(ocsp_basic_response_st* basic, const QByteArray& certId, QString* why);
    // The same bounds for a CRL's this and next update.
    static bool _crlIsCurrent(const X509_crl_st* crl, QString* why);
    // The result of a downloaded CRL for the serial.
    static RevocationStep _readCrl(const QByteArray& body, const QString& serialHex,
                                   const std::optional<QByteArray>& issuerDer);

    static std::optional<QString> _extractOcspUrl(const QByteArray& der);
    static std::optional<QByteArray> _extractSubjectName(const QByteArray& der);
    static std::optional<QByteArray> _extractPublicKeyBitString(const QByteArray& der);
    static qsizetype _indexOf(const QByteArray& haystack, const QByteArray& needle);

    static QByteArray _len(int length);
    static QByteArray _seq(const QByteArray& content);
    static QByteArray _intTlv(const QByteArray& serialBytes);
    static QByteArray _octet(const QByteArray& content);

    static const RevocationTimings& timings();
    static void setTimings(const RevocationTimings& timings);
};

} // namespace halvex
