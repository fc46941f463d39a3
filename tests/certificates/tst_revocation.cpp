// Revocation checking against the test PKI of tests/fixtures/make-pki: a real
// `openssl ocsp` responder on loopback, CRLs served over loopback HTTP, and OCSP
// answers made on the spot (valid, malformed and forged) from a scripted responder.

#include "services/revocation.h"
#include "support/pki_factory.h"
#include "support/scripted_http_server.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halvex;
using namespace std::chrono_literals;
using test::Issued;
using test::ScriptedHttpServer;

namespace {

// Sent with the scripted answers that claim to be OCSP. The HTML reply is sent as text/html
// instead.
const QByteArray kOcspType = "application/ocsp-response";

// With the defaults this makes an immediate 200 answer with a neutral binary type, which is how
// the DER CRLs are served. Callers override the rest to get a 404, a misleading type or a late
// answer.
ScriptedHttpServer::Reply reply(const QByteArray& body, const QByteArray& type = "application/octet-stream",
                                int status = 200, std::chrono::milliseconds delay = 0ms)
{
    return ScriptedHttpServer::Reply{status, type, body, delay, false};
}

// fromHex() skips characters that are not hex digits, so a typo in a literal gives shorter bytes
// rather than an error.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace

// The test functions share one generated PKI, two scripted servers and one OCSP port.
// initTestCase() builds them in dependency order. Each test then sets the routes it needs, runs
// the check, and leaves cleanup() to reset timings and servers. A test that starts another
// responder has to start the real one again before it ends, because other tests count on it.
class TestRevocation : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Lies inside _dir, so it goes away with the temporary directory. Fixture names are resolved
    // through path().
    QString _pki;
    // Chosen before the PKI is made, because the fixture leaves carry it in their OCSP URL. Every
    // responder started later has to listen on this same port to be asked at all.
    quint16 _ocspPort = 0;
    std::unique_ptr<ScriptedHttpServer> _www;      // the PKI's base URL: CA certificates, CRLs
    std::unique_ptr<ScriptedHttpServer> _scripted; // a responder that answers as told
    test::OcspResponder _responder;                // the real one, on the fixture leaves' OCSP URL
    // Loaded with their private keys so that tests can sign with them. ocspReply() and
    // test::issue() receive pointers to these members, so they have to be filled before either is
    // used.
    Issued _intermediate, _responderCert, _leafRsa;
    // Made in initTestCase() and reached from the data tables through certNamed() as "unknown",
    // "scripted" and "bare".
    Issued _unknownLeaf, _scriptedLeaf, _bareLeaf;

    QString path(const QString& name) const { return _pki + QLatin1Char('/') + name; }
    QByteArray der(const QString& name) const { return test::readFile(path(name + QStringLiteral(".der"))); }
    // Meaningful only once _ocspPort is set; before that it would name port 0.
    QString ocspUrl() const { return QStringLiteral("http://127.0.0.1:%1/ocsp").arg(_ocspPort); }

    // The CA is the intermediate in each case; only the database and the signer vary. That is how
    // a test gets a responder that lacks a certificate or signs with a forged key. The result is
    // an error text, empty on success.
    QString startResponder(const QString& index, const QString& signerPem, const QString& signerKey)
    {
        return _responder.start(index, path(QStringLiteral("intermediate-ca.pem")), signerPem, signerKey, _ocspPort);
    }
    // The normal state between tests: the intermediate's own database, signed by the delegated
    // responder certificate.
    QString startRealResponder()
    {
        return startResponder(path(QStringLiteral("ca/intermediate/index.txt")), path(QStringLiteral("ocsp-responder.pem")),
                              path(QStringLiteral("ocsp-responder.key.pem")));
    }
    // cli() replaces this route with a 404 and calls this again to bring the CRL back. The rows of
    // realResponderAnswerTimes() that end in "revoked" need it, since there the CRL is the only
    // source that says so.
    void serveFixtureCrl()
    {
        _www->setRoute("/crl/intermediate-ca.crl", reply(test::readFile(path(QStringLiteral("www/crl/intermediate-ca.crl")))));
    }

    // Turns the "cert" column of a data table into DER. Data rows hold names rather than bytes, so
    // the tables stay readable; a name with no special case is taken as a fixture file name.
    QByteArray certNamed(const QString& name) const
    {
        if (name == QLatin1String("unknown"))
            return _unknownLeaf.der;
        if (name == QLatin1String("scripted"))
            return _scriptedLeaf.der;
        if (name == QLatin1String("bare"))
            return _bareLeaf.der;
        if (name == QLatin1String("garbage"))
            return QByteArrayLiteral("<html>not a certificate</html>");
        return der(name);
    }

    // The CertID this system sends for a certificate of the intermediate.
    QByteArray ourCertId(const QByteArray& certDer) const
    {
        // The parse result is used without a test, so certDer has to be a readable certificate. If
        // the CertID itself cannot be built, the empty array makes the comparisons in the tests
        // fail.
        return Revocation::_certId(Revocation::_parse(certDer)->serialBytes, _intermediate.der).value_or(QByteArray());
    }

    // Starts from a good answer signed by the delegated responder and changes what the key asks
    // for. A key without a branch, such as "goodSigned", leaves that answer as it is, so a
    // misspelt key would also produce a valid "good".
    ScriptedHttpServer::Reply ocspReply(const QString& key, const QByteArray& certDer)
    {
        // Status 0 means good and 1 revoked. The signer is the delegated responder certificate,
        // not the issuer.
        test::OcspAnswer answer{certDer, &_intermediate, &_responderCert, 0, {}, {}};
        // A whole OCSPResponse in five bytes: a SEQUENCE of 3 bytes holding an ENUMERATED with
        // value 1, malformedRequest. An error answer like this has no signed part.
        if (key == QLatin1String("status1"))
            return reply(hex("30030a0101"), kOcspType);
        if (key == QLatin1String("html"))
            return reply("<html><body>Service unavailable</body></html>", "text/html");
        // The body does not matter here. The 10 s delay has to stay well above the 300 ms limit
        // that outcomes() sets for this key.
        if (key == QLatin1String("silent"))
            return reply(hex("30030a0101"), kOcspType, 200, 10s);
        if (key == QLatin1String("revokedByIssuer")) {
            // An issuer may sign OCSP answers for its own certificates directly, without a
            // delegated certificate.
            answer.signer = &_intermediate;
            answer.status = 1;
        } else if (key == QLatin1String("noNull")) {
            // The same CertID with the hash algorithm's NULL parameters left out.
            const QByteArray id = ourCertId(certDer);
            // Skips the CertID's 2-byte SEQUENCE header and its 11-byte AlgorithmIdentifier (30
            // 09, the 7-byte SHA-1 OID, 05 00), then puts a 9-byte one without the 05 00 in front.
            // _seq() writes a new outer length, so the result is well formed and 2 bytes shorter.
            answer.certIdBytes = Revocation::_seq(hex("300706052b0e03021a") + id.mid(2 + 11));
        } else if (key == QLatin1String("forgedUnrelated")) {
            // Static because answer.signer still points at it after this branch has ended, when
            // makeOcspResponse() signs. The certificate is marked for OCSP signing, so the missing
            // link to the intermediate is the reason to refuse it.
            static const Issued impostor = test::issue({.cn = QStringLiteral("Impostor Responder"), .ocspSigning = true});
            answer.signer = &impostor;
        } else if (key == QLatin1String("forgedSameName")) {
            // Has the intermediate's subject name but its own key. A check that compared names
            // without verifying a signature would accept it. Static for the same lifetime reason
            // as above.
            static const Issued lookalike = test::issue({.subjectOf = _intermediate.der, .ca = true});
            answer.signer = &lookalike;
        } else if (key == QLatin1String("forgedLeafSigner")) {
            answer.signer = &_leafRsa; // issued by the intermediate, but not for OCSP signing
        } else if (key == QLatin1String("stale")) {
            // Captured a month ago: valid then, replayed now.
            answer.thisUpdate = -30 * 86400L;
            // The answer was valid for one day, and that day ended 29 days ago.
            answer.nextUpdate = -29 * 86400L;
        } else if (key == QLatin1String("oldNoNext")) {
            // With no next update the answer sets no end of its own, so its age decides. Eight
            // days and the six days of "recentNoNext" lie on either side of the one-week limit.
            answer.thisUpdate = -8 * 86400L;
            answer.nextUpdate.reset();
        } else if (key == QLatin1String("recentNoNext")) {
            answer.thisUpdate = -6 * 86400L;
            answer.nextUpdate.reset();
        } else if (key == QLatin1String("future")) {
            // One hour ahead is refused while the 120 s of "slightlyAhead" is accepted, so the
            // skew allowed lies between the two.
            answer.thisUpdate = 3600;
            answer.nextUpdate = 7200;
        } else if (key == QLatin1String("slightlyAhead")) {
            answer.thisUpdate = 120; // within the clock skew allowed
        } else if (key == QLatin1String("justPastNext")) {
            answer.thisUpdate = -3600;
            answer.nextUpdate = -120; // within the clock skew allowed
        } else if (key == QLatin1String("decoy")) {
            // A genuine answer about another certificate, with an unsigned extra
            // certificate that carries this certificate's CertID followed by "good".
            answer.certDer = _leafRsa.der;
            // The bytes 80 00 encode certStatus "good". Put right after the CertID, they look like
            // a matching entry to code that searches the whole response instead of reading the
            // signed part.
            const Issued decoy = test::issue({.cn = QStringLiteral("Decoy"),
                                              .extraExtension = ourCertId(certDer) + hex("8000")});
            answer.extraCerts = {decoy.der};
        }
        // Answers that did not return early are signed here, so the forged and stale ones differ
        // from a good one only in the fields set above.
        return reply(test::makeOcspResponse(answer), kOcspType);
    }

    // Builds the CRL that a "crl" column names. Apart from the HTML page and the 404, the replies
    // are real signed CRLs.
    ScriptedHttpServer::Reply crlReply(const QString& key)
    {
        // These are the serials of _scriptedLeaf and _unknownLeaf, so "listing" revokes either of
        // them. Change them together with the serials in initTestCase().
        const QList<QByteArray> listed = {"3C68", "48A1C0DE00000000000000000000F00D"};
        if (key == QLatin1String("listing"))
            return reply(test::makeCrl(_intermediate, listed));
        // Holds one entry that belongs to neither leaf, so the lookup has to compare serials and
        // cannot just test for an empty list.
        if (key == QLatin1String("notListing"))
            return reply(test::makeCrl(_intermediate, {"01"}));
        if (key == QLatin1String("pemListing"))
            return reply(test::makeCrl(_intermediate, listed, true), "text/plain");
        // Served with status 200, so only the content shows that it is no CRL. It begins with
        // "<h", the bytes 3C 68 of the scripted leaf's serial.
        if (key == QLatin1String("html"))
            return reply("<html><head><title>Not Found</title></head><h1>Not Found</h1></html>", "text/html");
        if (key == QLatin1String("wrongKey")) {
            // The CRL names the intermediate as its issuer but is signed with this other key, so
            // only the signature check can catch it.
            static const Issued other = test::issue({.cn = QStringLiteral("Other Key"), .ca = true});
            return reply(test::makeCrl(_intermediate, {}, false, &other));
        }
        if (key == QLatin1String("otherIssuer")) {
            // Signed by its own issuer, a CA other than the certificate's.
            static const Issued other = test::issue({.cn = QStringLiteral("Other CA"), .ca = true});
            return reply(test::makeCrl(other, {}));
        }
        // Valid for 30 days, from 40 days ago until 10 days ago.
        if (key == QLatin1String("stale"))
            return reply(test::makeCrl(_intermediate, {}, false, nullptr, {-40 * 86400L, -10 * 86400L}));
        // Begins in one hour and runs to the eighth day, so the start date alone rules it out.
        if (key == QLatin1String("future"))
            return reply(test::makeCrl(_intermediate, {}, false, nullptr, {3600, 8 * 86400L}));
        if (key == QLatin1String("oldNoNext"))
            return reply(test::makeCrl(_intermediate, {}, false, nullptr, {-8 * 86400L, std::nullopt}));
        // One day old with no next update, the accepted counterpart to the eight days of
        // "oldNoNext".
        if (key == QLatin1String("recentNoNext"))
            return reply(test::makeCrl(_intermediate, {}, false, nullptr, {-86400L, std::nullopt}));
        // Other keys, "missing" among them, get a 404, which is how a row asks for no CRL at all.
        return reply(QByteArray(), "text/plain", 404);
    }

    // Waits by running the event loop, not by blocking. The scripted servers answer from the same
    // loop, so a blocking wait would keep them from replying. Passing nullopt as the issuer stands
    // for a chain whose issuer is not known.
    static RevocationReport run(const QByteArray& certDer, std::optional<QByteArray> issuerDer)
    {
        return QCoro::waitFor(Revocation::checkWithReport(certDer, std::move(issuerDer)));
    }

private Q_SLOTS:
    // The order matters: the servers and the port come first because their URLs are written into
    // the certificates, then the PKI, then the keys loaded from it, then the leaves signed with
    // those keys, and last the responder. A failure here makes Qt Test skip the test functions.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _www = std::make_unique<ScriptedHttpServer>();
        _scripted = std::make_unique<ScriptedHttpServer>();
        _ocspPort = test::freePort();
        _pki = _dir.filePath(QStringLiteral("pki"));
        // makePki() reports a failure as text and success as an empty string, so the text can be
        // shown by the check that follows.
        const QString made = test::makePki(QStringLiteral(HALVEX_FIXTURES_DIR), _pki, _www->baseUrl(), ocspUrl());
        QVERIFY2(made.isEmpty(), qPrintable(made));
        serveFixtureCrl();

        _intermediate = test::loadIssued(path(QStringLiteral("intermediate-ca.pem")), path(QStringLiteral("intermediate-ca.key.pem")));
        _responderCert = test::loadIssued(path(QStringLiteral("ocsp-responder.pem")), path(QStringLiteral("ocsp-responder.key.pem")));
        _leafRsa = test::loadIssued(path(QStringLiteral("leaf-rsa.pem")), path(QStringLiteral("leaf-rsa.key.pem")));
        // Without these private keys none of the leaves, CRLs or scripted answers could be signed,
        // so stop here rather than in a later test.
        QVERIFY(_intermediate.key && _responderCert.key && _leafRsa.key);

        // Nothing is served at this address until outcomes() sets a route for a row. The unknown
        // and the scripted leaf share it.
        const QString customCrl = _www->baseUrl() + QStringLiteral("/crl/custom.crl");
        // Issued by the intermediate but never entered in its database, so the real
        // responder does not know it.
        _unknownLeaf = test::issue({.cn = QStringLiteral("Unknown To The Responder"), .issuer = &_intermediate,
                                    .serialHex = "48A1C0DE00000000000000000000F00D", .ocspUrl = ocspUrl(),
                                    .crlUrls = {customCrl}});
        // Serial 3C68 is "<h" in ASCII: a byte search of any HTML page finds it.
        _scriptedLeaf = test::issue({.cn = QStringLiteral("Scripted"), .issuer = &_intermediate, .serialHex = "3C68",
                                     .ocspUrl = _scripted->baseUrl() + QStringLiteral("/ocsp"), .crlUrls = {customCrl}});
        // Carries neither an OCSP URL nor a CRL point, so a check of it has nowhere to send a
        // request.
        _bareLeaf = test::issue({.cn = QStringLiteral("No Revocation Pointers"), .issuer = &_intermediate,
                                 .serialHex = "3C69"});

        // Comes last because it reads the database, certificates and key that makePki() wrote.
        const QString started = startRealResponder();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    // Qt Test calls this after each test function and after each data row, also when the row
    // failed.
    void cleanup()
    {
        // The timings are static state of Revocation. Without this reset, the short limit of the
        // "silent" row would also apply to the rows and tests after it.
        Revocation::setTimings({});
        // Tests look at the recorded requests, for instance to find exactly one or none, so
        // requests of an earlier row must not be left over.
        _www->clear();
        _scripted->clear();
    }

    // An empty "ocsp" or "crl" column leaves that scripted route unset. An empty "ocspResult" or
    // "crlResult" means the report has no entry for that step, which is different from a step that
    // ran and failed.
    void outcomes_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("withIssuer");
        QTest::addColumn<QString>("ocsp");
        QTest::addColumn<QString>("crl");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("ocspResult");
        QTest::addColumn<QString>("crlResult");

        // The real responder on the fixture leaves' OCSP URL.
        QTest::newRow("good by OCSP") << "leaf-rsa" << true << "" << "" << "good" << "GOOD" << "";
        QTest::newRow("revoked by OCSP") << "leaf-revoked" << true << "" << "" << "revoked" << "REVOKED" << "";
        // An UNKNOWN from the responder does not settle the matter: the CRL is still asked, and
        // its verdict becomes the status.
        QTest::newRow("unknown by OCSP, the CRL does not list it")
            << "unknown" << true << "" << "notListing" << "good" << "UNKNOWN" << "NOT_REVOKED";
        // When neither source gives a verdict the status stays unknown and does not fall back to
        // good.
        QTest::newRow("unknown by OCSP, no CRL to be had")
            << "unknown" << true << "" << "missing" << "unknown" << "UNKNOWN" << "CRL_FAILED";
        QTest::newRow("unknown by OCSP, an HTML page where the CRL should be")
            << "unknown" << true << "" << "html" << "unknown" << "UNKNOWN" << "CRL_FAILED";

        // Answers made on the spot.
        QTest::newRow("valid answer from the delegated responder decides alone")
            << "scripted" << true << "goodSigned" << "listing" << "good" << "GOOD" << "";
        // In this row and the one before it the CRL would say the opposite of the OCSP answer, so
        // the status shows which was believed. The empty crlResult shows that the CRL step did not
        // run.
        QTest::newRow("answer signed by the issuer itself")
            << "scripted" << true << "revokedByIssuer" << "notListing" << "revoked" << "REVOKED" << "";
        // A well-formed error answer is reported as OCSP_ERROR, while the HTML page of the next
        // row is no OCSP response at all and gives OCSP_INVALID. Both lead on to the CRL.
        QTest::newRow("OCSP malformedRequest, the CRL decides")
            << "scripted" << true << "status1" << "listing" << "revoked" << "OCSP_ERROR" << "REVOKED";
        QTest::newRow("OCSP answer is an HTML page")
            << "scripted" << true << "html" << "notListing" << "good" << "OCSP_INVALID" << "NOT_REVOKED";
        // The same certificate is meant, but the answer's CertID bytes differ from those sent, so
        // the answer is not taken as being about it.
        QTest::newRow("CertID encoded without NULL parameters")
            << "scripted" << true << "noNull" << "notListing" << "good" << "OCSP_PARSE_FAILED" << "NOT_REVOKED";
        QTest::newRow("responder never answers (limit shortened)")
            << "scripted" << true << "silent" << "notListing" << "good" << "NO_ANSWER" << "NOT_REVOKED";

        // Forged answers all say "good" for a certificate the CRL lists.
        QTest::newRow("forged: signed by an unrelated responder")
            << "scripted" << true << "forgedUnrelated" << "listing" << "revoked" << "OCSP_PARSE_FAILED" << "REVOKED";
        QTest::newRow("forged: signed by a look-alike of the issuer")
            << "scripted" << true << "forgedSameName" << "listing" << "revoked" << "OCSP_PARSE_FAILED" << "REVOKED";
        QTest::newRow("forged: signer issued by the issuer but not for OCSP")
            << "scripted" << true << "forgedLeafSigner" << "listing" << "revoked" << "OCSP_PARSE_FAILED" << "REVOKED";
        // The signature on this answer is genuine, so it must fail because the signed entry is
        // about leaf-rsa and not the certificate asked for.
        QTest::newRow("forged: genuine answer about another certificate plus a decoy")
            << "scripted" << true << "decoy" << "listing" << "revoked" << "OCSP_PARSE_FAILED" << "REVOKED";

        // The CRL step.
        QTest::newRow("CRL served as PEM")
            << "scripted" << true << "status1" << "pemListing" << "revoked" << "OCSP_ERROR" << "REVOKED";
        QTest::newRow("HTML page holding the serial's bytes is no CRL")
            << "scripted" << true << "status1" << "html" << "unknown" << "OCSP_ERROR" << "CRL_FAILED";
        // This CRL and the next four refused ones list nothing. If one were believed, the status
        // would be good, so "unknown" proves that it was rejected. The one-day-old CRL after them
        // is just as empty and does give good.
        QTest::newRow("CRL not signed by the issuer")
            << "scripted" << true << "status1" << "wrongKey" << "unknown" << "OCSP_ERROR" << "CRL_FAILED";
        QTest::newRow("CRL of another CA")
            << "scripted" << true << "status1" << "otherIssuer" << "unknown" << "OCSP_ERROR" << "CRL_FAILED";
        QTest::newRow("CRL past its next update")
            << "scripted" << true << "status1" << "stale" << "unknown" << "OCSP_ERROR" << "CRL_FAILED";
        QTest::newRow("CRL dated in the future")
            << "scripted" << true << "status1" << "future" << "unknown" << "OCSP_ERROR" << "CRL_FAILED";
        QTest::newRow("CRL without next update, older than a week")
            << "scripted" << true << "status1" << "oldNoNext" << "unknown" << "OCSP_ERROR" << "CRL_FAILED";
        QTest::newRow("CRL without next update, a day old")
            << "scripted" << true << "status1" << "recentNoNext" << "good" << "OCSP_ERROR" << "NOT_REVOKED";
        // Without an issuer nothing can verify a CRL: anyone could have made it.
        QTest::newRow("no issuer: the CRL cannot be verified")
            << "leaf-revoked" << false << "" << "" << "unknown" << "" << "CRL_FAILED";
        // A good OCSP answer is on offer too, but the CertID needs hashes of the issuer's name and
        // key. Without an issuer no question can be asked, and ocspResult stays empty.
        QTest::newRow("no issuer: an empty CRL does not make it good")
            << "scripted" << false << "goodSigned" << "notListing" << "unknown" << "" << "CRL_FAILED";

        // Validly signed answers outside their validity are not believed.
        QTest::newRow("OCSP good replayed a month later, the CRL lists it")
            << "scripted" << true << "stale" << "listing" << "revoked" << "OCSP_STALE" << "REVOKED";
        QTest::newRow("OCSP good without next update, older than a week")
            << "scripted" << true << "oldNoNext" << "listing" << "revoked" << "OCSP_STALE" << "REVOKED";
        // The CRL lists this certificate, so "good" shows that the six-day-old answer was accepted
        // and ended the check.
        QTest::newRow("OCSP good without next update, six days old")
            << "scripted" << true << "recentNoNext" << "listing" << "good" << "GOOD" << "";
        QTest::newRow("OCSP good dated an hour ahead")
            << "scripted" << true << "future" << "listing" << "revoked" << "OCSP_STALE" << "REVOKED";
        QTest::newRow("OCSP good two minutes ahead (clock skew)")
            << "scripted" << true << "slightlyAhead" << "listing" << "good" << "GOOD" << "";
        QTest::newRow("OCSP good two minutes past its next update (clock skew)")
            << "scripted" << true << "justPastNext" << "listing" << "good" << "GOOD" << "";

        // With this and the next row neither step runs. outcomes() also checks that neither
        // scripted server was contacted.
        QTest::newRow("no OCSP URL and no CRL point") << "bare" << true << "" << "" << "unknown" << "" << "";
        QTest::newRow("not a certificate") << "garbage" << true << "" << "" << "unknown" << "" << "";
    }
    // Sets up the routes a row asks for, runs the check with a report, and compares each step and
    // the final status. It then runs the plain check() as well.
    void outcomes()
    {
        QFETCH(QString, cert);
        QFETCH(bool, withIssuer);
        QFETCH(QString, ocsp);
        QFETCH(QString, crl);
        QFETCH(QString, status);
        QFETCH(QString, ocspResult);
        QFETCH(QString, crlResult);

        const QByteArray certDer = certNamed(cert);
        // The answer depends on the certificate too, because it has to carry that certificate's
        // CertID.
        if (!ocsp.isEmpty())
            _scripted->setRoute("/ocsp", ocspReply(ocsp, certDer));
        if (!crl.isEmpty())
            _www->setRoute("/crl/custom.crl", crlReply(crl));
        // Set before the check starts. The reply takes 10 s, so the shorter limit makes the row
        // end as NO_ANSWER without that wait.
        if (ocsp == QLatin1String("silent"))
            Revocation::setTimings({300ms, 6000ms});

        const RevocationReport report =
            run(certDer, withIssuer ? std::optional<QByteArray>(_intermediate.der) : std::nullopt);
        // A missing step becomes an empty string, which is what the table holds for it.
        QCOMPARE(report.ocsp ? report.ocsp->result : QString(), ocspResult);
        QCOMPARE(report.crl ? report.crl->result : QString(), crlResult);
        QCOMPARE(revStatusText(report.status), status);
        // The entry point without a report has to reach the same status. It does the whole
        // exchange again against the same routes, so request counts in this function cover two
        // checks.
        QCOMPARE(QCoro::waitFor(Revocation::check(certDer, withIssuer ? std::optional<QByteArray>(_intermediate.der)
                                                                          : std::nullopt)),
                 report.status);
        if (cert == QLatin1String("bare") || cert == QLatin1String("garbage")) {
            QVERIFY(_www->requests().isEmpty());
            QVERIFY(_scripted->requests().isEmpty());
        }
    }

    // The first serial begins with a byte above 0x7F and needs a leading 00 as a DER INTEGER, the
    // second does not. That is the one byte between 84 and 83.
    void requestIsWhatOpensslSends_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<int>("size");
        QTest::newRow("16-byte serial above 0x7F") << "leaf-revoked" << 84;
        QTest::newRow("16-byte serial below 0x80") << "leaf-ec" << 83;
    }
    void requestIsWhatOpensslSends()
    {
        QFETCH(QString, cert);
        QFETCH(int, size);
        const QByteArray certDer = der(cert);
        const QByteArray request = Revocation::_ocspRequest(ourCertId(certDer));
        // Compared as hex so that a failure prints readable bytes.
        QCOMPARE(request.toHex(), test::opensslOcspRequest(certDer, _intermediate.der).toHex());
        QCOMPARE(request.size(), size);
        // The CertID sits inside four SEQUENCEs with 2-byte headers, 8 bytes in all: 84 - 8 = 76
        // and 83 - 8 = 75. That leaves no room for a nonce or other extensions.
        QCOMPARE(ourCertId(certDer).size(), size - 8);
    }

    // Looks at the request as it arrives over HTTP, while requestIsWhatOpensslSends() checks only
    // the bytes built in memory.
    void sentRequest()
    {
        _scripted->setRoute("/ocsp", ocspReply(QStringLiteral("goodSigned"), _scriptedLeaf.der));
        QCOMPARE(run(_scriptedLeaf.der, _intermediate.der).status, RevStatus::good);
        // Exactly one, so there is neither a retry nor a second attempt by GET.
        QCOMPARE(_scripted->requests().size(), 1);
        const auto sent = _scripted->lastRequest();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.path, QByteArray("/ocsp"));
        QCOMPARE(sent.headers.value("content-type"), QByteArray("application/ocsp-request"));
        QVERIFY(!sent.headers.contains("authorization"));
        QCOMPARE(sent.body.toHex(), test::opensslOcspRequest(_scriptedLeaf.der, _intermediate.der).toHex());
        QVERIFY(_www->requests().isEmpty()); // OCSP decided: no CRL download
    }

    // DER lengths up to 127 take a single byte. Above that the first byte is 0x80 plus the number
    // of length bytes that follow, so 128 is 81 80 and 256 is 82 01 00. The rows lie on both sides
    // of each change.
    void lengths_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("0") << 0 << hex("00");
        QTest::newRow("127") << 127 << hex("7f");
        QTest::newRow("128") << 128 << hex("8180");
        QTest::newRow("255") << 255 << hex("81ff");
        QTest::newRow("256") << 256 << hex("820100");
        QTest::newRow("65535") << 65535 << hex("82ffff");
    }
    void lengths()
    {
        QFETCH(int, length);
        QFETCH(QByteArray, encoded);
        QCOMPARE(Revocation::_len(length).toHex(), encoded.toHex());
    }

    // "bytes" is the serial as a plain number, "tlv" its DER INTEGER. The two differ in more than
    // the header when the first bit is set: 80 becomes 02 02 00 80, because without the 00 it
    // would read as negative.
    void serials_data()
    {
        QTest::addColumn<QByteArray>("serialHex");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("tlv");
        QTest::newRow("odd digit count padded") << QByteArray("ABC") << hex("0abc") << hex("02020abc");
        QTest::newRow("first byte 0x80 gets a 00") << QByteArray("80") << hex("80") << hex("02020080");
        QTest::newRow("first byte 0x7F as is") << QByteArray("7F01") << hex("7f01") << hex("02027f01");
        // Zero keeps one byte. An empty value would not be a valid INTEGER.
        QTest::newRow("zero") << QByteArray("0") << hex("00") << hex("020100");
    }
    void serials()
    {
        QFETCH(QByteArray, serialHex);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, tlv);
        // The serial goes through a real certificate, so the test covers reading it from DER and
        // writing it back.
        const Issued cert = test::issue({.issuer = &_intermediate, .serialHex = serialHex});
        const auto parsed = Revocation::_parse(cert.der);
        QVERIFY(parsed);
        QCOMPARE(parsed->serialBytes.toHex(), bytes.toHex());
        QCOMPARE(Revocation::_intTlv(parsed->serialBytes).toHex(), tlv.toHex());
    }

    // The readers walk the DER by hand, so they are tried on CA, leaf and responder certificates
    // and on different kinds of key.
    void rawReadersMatchOpenssl_data()
    {
        QTest::addColumn<QString>("cert");
        for (const char* name : {"root-ca", "intermediate-ca", "leaf-rsa", "leaf-ec", "ocsp-responder"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void rawReadersMatchOpenssl()
    {
        QFETCH(QString, cert);
        const QByteArray certDer = der(cert);
        // openssl's own view of the same fields, through the CLI.
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"),
                                                   path(cert + QStringLiteral(".pem")), QStringLiteral("-noout"),
                                                   QStringLiteral("-pubkey")});
        // Also fails when the openssl program cannot be started, which would otherwise show up as
        // an empty key.
        QVERIFY(openssl.waitForFinished(20000));
        const QByteArray spkiPem = openssl.readAllStandardOutput();
        // simplified() leaves spaces where the line breaks were. fromBase64() skips them, so what
        // remains is the DER of the key structure.
        QByteArray spki = QByteArray::fromBase64(
            QByteArray(spkiPem).replace("-----BEGIN PUBLIC KEY-----", "").replace("-----END PUBLIC KEY-----", "").simplified());
        QVERIFY(!spki.isEmpty());
        const auto key = Revocation::_extractPublicKeyBitString(certDer);
        QVERIFY(key);
        // The key bits are the tail of the SubjectPublicKeyInfo.
        QVERIFY(spki.endsWith(*key));
        // endsWith() alone would also hold for an empty or shortened key. An uncompressed P-256
        // point is 65 bytes (04 and two 32-byte coordinates), and the RSA keys are longer.
        QVERIFY(key->size() >= 65);

        const auto name = Revocation::_extractSubjectName(certDer);
        QVERIFY(name);
        // The name is returned with its own SEQUENCE header, because issuerNameHash covers the
        // whole encoding.
        QCOMPARE(name->at(0), '\x30');
        QVERIFY(certDer.contains(*name));
        // The issuer's subject hashes to the CertID's issuerNameHash that OpenSSL computes.
        if (cert == QLatin1String("intermediate-ca")) {
            const QByteArray request = test::opensslOcspRequest(der(QStringLiteral("leaf-rsa")), certDer);
            QVERIFY(request.contains(QCryptographicHash::hash(*name, QCryptographicHash::Sha1)));
            // issuerKeyHash covers the key bits without the BIT STRING's tag, length and
            // unused-bits byte. Finding the hash in the request proves that the reader leaves
            // exactly those off.
            QVERIFY(request.contains(QCryptographicHash::hash(*key, QCryptographicHash::Sha1)));
        }
    }

    // Each row breaks the structure at a different point. The readers must return nothing rather
    // than follow a length out of the buffer.
    void rawReadersRefuseBrokenInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray leaf = der(QStringLiteral("leaf-ec"));
        QTest::newRow("empty") << QByteArray();
        // The size is given because the last byte is 00; without it QByteArray would stop at that
        // byte and hold 4 bytes.
        QTest::newRow("not a SEQUENCE") << QByteArray("\x31\x03\x30\x01\x00", 5);
        // The outer SEQUENCE is intact, but its first element is an INTEGER where the certificate
        // body should start.
        QTest::newRow("no tbsCertificate SEQUENCE") << hex("300302010a");
        QTest::newRow("cut short inside the issuer") << leaf.left(60);
        // 84 announces four length bytes, giving 4294967295 with a single byte left. In a signed
        // 32-bit variable that would be -1 and could slip past a simple upper bound check.
        QTest::newRow("length bytes running past the end") << hex("3084ffffffff30");
        // Nine length bytes do not fit into a 64-bit integer, so the count has to be refused
        // before the value is added up.
        QTest::newRow("nine length bytes") << hex("3089ffffffffffffffffff");
    }
    void rawReadersRefuseBrokenInput()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!Revocation::_extractSubjectName(bytes));
        QVERIFY(!Revocation::_extractPublicKeyBitString(bytes));
    }

    void versionOneCertificate()
    {
        // No explicit [0] version; a hand-made tbsCertificate with long-form lengths.
        const QByteArray name = hex("3011310f300d06035504030c0654657374204e");
        const QByteArray spki = hex("3013300906072a8648ce3d020103060004aabbccdd");
        // Starts directly with the serial number 02 01 01, where a later version would have its
        // [0] element first. A reader that assumed that element would be one field off for
        // everything after it.
        QByteArray tbs = hex("020101") + hex("300a06082a8648ce3d040302") + name
            + hex("301e170d3230303130313030303030305a170d3330303130313030303030305a") + name + spki;
        // 81 says that one length byte follows. The body is 106 bytes (6A), which fits; a body of
        // more than 255 bytes would not, and the cast would cut its length.
        tbs = hex("3081") + QByteArray(1, static_cast<char>(tbs.size())) + tbs;
        // The signature is an empty BIT STRING. That is enough, because these readers take fields
        // out and verify nothing.
        const QByteArray certDer = Revocation::_seq(tbs + hex("300a06082a8648ce3d040302") + hex("030100"));
        QCOMPARE(Revocation::_extractSubjectName(certDer)->toHex(), name.toHex());
        // The BIT STRING holds 00 04 AA BB CC DD. The leading 00 counts unused bits and is not
        // part of the key.
        QCOMPARE(Revocation::_extractPublicKeyBitString(certDer)->toHex(), QByteArray("04aabbccdd"));
    }

    // Most of these inputs are bare fragments and not certificates, since the search looks for the
    // OID's bytes wherever they stand and reads the element after them.
    void ocspUrls_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("url");
        // The complete DER element, with tag and length, of 1.3.6.1.5.5.7.48.1, the access method
        // for OCSP.
        const QByteArray oid = hex("06082b06010505073001");
        QTest::newRow("fixture leaf") << der(QStringLiteral("leaf-rsa")) << ocspUrl();
        QTest::newRow("CA without a responder") << der(QStringLiteral("intermediate-ca")) << QString();
        QTest::newRow("plain") << oid + hex("8609") + "http://a/" + hex("0000") << "http://a/";
        // 82 marks a DNS name, so the first match is passed over and the search goes on to the URI
        // of 3 bytes behind the second OID.
        QTest::newRow("wrong GeneralName skipped, next match taken")
            << oid + hex("8205") + "x.org" + oid + hex("8603") + "h:/" + hex("00") << "h:/";
        // Announces 64 bytes where 10 follow. The result is no URL at all, not the part that is
        // there.
        QTest::newRow("length past the end") << oid + hex("8640") + "http://cut" << QString();
        QTest::newRow("match too close to the end") << hex("00") + oid + hex("8600") << QString();
    }
    void ocspUrls()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, url);
        QCOMPARE(Revocation::_extractOcspUrl(bytes).value_or(QString()), url);
    }

    // Covers both ends of the haystack, since a loop bound that is off by one would miss the match
    // at the end or read beyond it.
    void indexOf_data()
    {
        QTest::addColumn<QByteArray>("haystack");
        QTest::addColumn<QByteArray>("needle");
        QTest::addColumn<int>("at");
        QTest::newRow("start") << hex("010203") << hex("0102") << 0;
        QTest::newRow("end") << hex("010203") << hex("0203") << 1;
        QTest::newRow("whole") << hex("010203") << hex("010203") << 0;
        QTest::newRow("first of two") << hex("0a0b0a0b") << hex("0a0b") << 0;
        QTest::newRow("absent") << hex("010203") << hex("0302") << -1;
        // Differs from QByteArray::indexOf(), which finds an empty needle at 0. Here -1 keeps an
        // empty search value from counting as found.
        QTest::newRow("empty needle") << hex("010203") << QByteArray() << -1;
        QTest::newRow("needle longer") << hex("01") << hex("0101") << -1;
    }
    void indexOf()
    {
        QFETCH(QByteArray, haystack);
        QFETCH(QByteArray, needle);
        QFETCH(int, at);
        QCOMPARE(Revocation::_indexOf(haystack, needle), at);
    }

    // halvex-cli revocation check, as support would run it against the responder.
    void cli()
    {
        // Returns the exit code and the combined output, standard output first, so that checks can
        // look for text without caring which stream it went to.
        auto runCli = [](const QStringList& files) {
            QProcess p;
            // The test's own servers answer from this event loop, so wait in it.
            QSignalSpy finished(&p, &QProcess::finished);
            p.start(QStringLiteral(HALVEX_CLI_BIN), QStringList{QStringLiteral("revocation"), QStringLiteral("check")} + files);
            finished.wait(60000);
            return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
        };
        // In multiline mode ^ and $ match at each line, so this picks the word from the "status"
        // line alone. With no such line the result is empty, the check fails and prints the
        // output.
        auto status = [](const QString& output) {
            const auto m = QRegularExpression(QStringLiteral("^status\\s+(\\w+)$"), QRegularExpression::MultilineOption).match(output);
            return m.captured(1);
        };

        auto [code, out] = runCli({path(QStringLiteral("leaf-rsa.der")), path(QStringLiteral("intermediate-ca.der"))});
        QCOMPARE(code, 0);
        QVERIFY2(status(out) == QLatin1String("good"), qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("decided by\\s+OCSP"))), qPrintable(out));

        // PEM files this time, where the first run had DER: the tool has to accept both.
        std::tie(code, out) = runCli({path(QStringLiteral("leaf-revoked.pem")), path(QStringLiteral("intermediate-ca.pem"))});
        QVERIFY2(status(out) == QLatin1String("revoked"), qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("decided by\\s+OCSP"))), qPrintable(out));

        // A responder whose database lacks leaf-ec, and no CRL to be had.
        QString index = QString::fromUtf8(test::readFile(path(QStringLiteral("ca/intermediate/index.txt"))));
        QStringList lines = index.split(QLatin1Char('\n'));
        // The database has one line per certificate, and leaf-ec is recognised by the "Signer EC"
        // in its subject.
        lines.removeIf([](const QString& l) { return l.contains(QLatin1String("Signer EC")); });
        QVERIFY(test::writeFile(_dir.filePath(QStringLiteral("index-without-ec.txt")), lines.join(QLatin1Char('\n')).toUtf8()));
        QString started = startResponder(_dir.filePath(QStringLiteral("index-without-ec.txt")),
                                         path(QStringLiteral("ocsp-responder.pem")), path(QStringLiteral("ocsp-responder.key.pem")));
        QVERIFY2(started.isEmpty(), qPrintable(started));
        // Takes away the second source as well, so that nothing can give a verdict.
        _www->setRoute("/crl/intermediate-ca.crl", reply(QByteArray(), "text/plain", 404));
        std::tie(code, out) = runCli({path(QStringLiteral("leaf-ec.der")), path(QStringLiteral("intermediate-ca.der"))});
        // An undecided status is still a completed check, so the exit code is 0. The missing file
        // further down gives 1.
        QCOMPARE(code, 0);
        QVERIFY2(status(out) == QLatin1String("unknown"), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("UNKNOWN")) && out.contains(QLatin1String("CRL_FAILED")), qPrintable(out));

        // A forged responder: a look-alike of the issuer signs "good" for every
        // certificate, the revoked one included. Refused; the CRL decides.
        const Issued lookalike = test::issue({.subjectOf = _intermediate.der, .ca = true});
        // The openssl responder reads its signer from files, so the forged certificate and key are
        // written out first.
        QVERIFY(test::writeFile(_dir.filePath(QStringLiteral("forged.pem")), test::pemOf(lookalike.der).toLatin1()));
        QVERIFY(test::writeFile(_dir.filePath(QStringLiteral("forged.key.pem")), test::keyPem(lookalike)));
        // Splits the untouched index again, so the leaf-ec line removed above is back.
        lines = index.split(QLatin1Char('\n'));
        for (QString& l : lines) {
            QStringList fields = l.split(QLatin1Char('\t'));
            // The fields are separated by tabs: status, expiry, revocation date, serial and so on.
            // "R" marks a revoked entry, and empty lines have too few fields to pass.
            if (fields.size() >= 3 && fields[0] == QLatin1String("R")) {
                fields[0] = QStringLiteral("V");
                // Emptied and not removed: the number of tabs has to stay the same, and a valid
                // entry has no revocation date.
                fields[2].clear();
                l = fields.join(QLatin1Char('\t'));
            }
        }
        QVERIFY(test::writeFile(_dir.filePath(QStringLiteral("index-all-good.txt")), lines.join(QLatin1Char('\n')).toUtf8()));
        started = startResponder(_dir.filePath(QStringLiteral("index-all-good.txt")), _dir.filePath(QStringLiteral("forged.pem")),
                                 _dir.filePath(QStringLiteral("forged.key.pem")));
        QVERIFY2(started.isEmpty(), qPrintable(started));
        // Replaces the 404 set above. With the forged answer refused, this CRL is what has to
        // report the revocation.
        serveFixtureCrl();
        std::tie(code, out) = runCli({path(QStringLiteral("leaf-revoked.der")), path(QStringLiteral("intermediate-ca.der"))});
        QVERIFY2(status(out) == QLatin1String("revoked"), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("OCSP_PARSE_FAILED")) && out.contains(QRegularExpression(QStringLiteral("decided by\\s+CRL"))),
                 qPrintable(out));

        std::tie(code, out) = runCli({_dir.filePath(QStringLiteral("missing.der"))});
        QCOMPARE(code, 1);

        // The forging responder still holds the shared port, so the real one is put back for the
        // tests that follow.
        started = startRealResponder();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }

    // The real responder with its clock shifted (libfaketime), answering from a
    // database made before leaf-revoked was revoked: what a captured answer replayed
    // later looks like. The fixture CRL lists leaf-revoked.
    void realResponderAnswerTimes_data()
    {
        QTest::addColumn<QString>("clock");
        // Extra options for the openssl responder that set how long after the answer its next
        // update falls. With an empty list the answer has no next update.
        QTest::addColumn<QStringList>("validity");
        QTest::addColumn<QString>("ocspResult");
        QTest::addColumn<QString>("status");
        const QStringList fiveMinutes{"-nmin", "5"};
        // "good" is right here although the CRL lists the leaf: a current, signed answer ends the
        // check before the CRL is read.
        QTest::newRow("current answer") << "" << fiveMinutes << "GOOD" << "good";
        QTest::newRow("a month old, next update five minutes later")
            << "-30d" << fiveMinutes << "OCSP_STALE" << "revoked";
        // Made two days ago and valid for one, so it ran out a day ago, far beyond any clock skew.
        QTest::newRow("two days old, next update a day later")
            << "-2d" << QStringList{"-ndays", "1"} << "OCSP_STALE" << "revoked";
        QTest::newRow("eight days old, no next update") << "-8d" << QStringList{} << "OCSP_STALE" << "revoked";
        // Together with the eight-day row this brackets the one-week limit, now with answers from
        // openssl instead of the scripted ones.
        QTest::newRow("six days old, no next update") << "-6d" << QStringList{} << "GOOD" << "good";
        QTest::newRow("dated an hour ahead") << "+1h" << fiveMinutes << "OCSP_STALE" << "revoked";
    }
    void realResponderAnswerTimes()
    {
        QFETCH(QString, clock);
        QFETCH(QStringList, validity);
        QFETCH(QString, ocspResult);
        QFETCH(QString, status);
        const QString index = QString::fromUtf8(test::readFile(path(QStringLiteral("ca/intermediate/index.txt"))));
        QStringList lines = index.split(QLatin1Char('\n'));
        // The same edit as in cli(): revoked entries become valid ones, as they stood before the
        // revocation.
        for (QString& l : lines) {
            QStringList fields = l.split(QLatin1Char('\t'));
            if (fields.size() >= 3 && fields[0] == QLatin1String("R")) {
                fields[0] = QStringLiteral("V");
                fields[2].clear();
                l = fields.join(QLatin1Char('\t'));
            }
        }
        const QString before = _dir.filePath(QStringLiteral("index-before-revocation.txt"));
        QVERIFY(test::writeFile(before, lines.join(QLatin1Char('\n')).toUtf8()));
        // Calls start() directly because startResponder() has no parameters for the validity
        // options and the clock.
        QString started = _responder.start(before, path(QStringLiteral("intermediate-ca.pem")),
                                           path(QStringLiteral("ocsp-responder.pem")),
                                           path(QStringLiteral("ocsp-responder.key.pem")), _ocspPort, validity, clock);
        QVERIFY2(started.isEmpty(), qPrintable(started));

        const RevocationReport report = run(der(QStringLiteral("leaf-revoked")), _intermediate.der);
        // The next line reads the OCSP step, so make sure there is one.
        QVERIFY(report.ocsp);
        QCOMPARE(report.ocsp->result, ocspResult);
        QCOMPARE(revStatusText(report.status), status);

        // The responder with the shifted clock must not answer for later rows or tests.
        started = startRealResponder();
        QVERIFY2(started.isEmpty(), qPrintable(started));
    }
};

// Gives the tests an event loop without a GUI, which is enough for QProcess and the local servers
// and lets them run without a display. The include after it is needed because a Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestRevocation)
#include "tst_revocation.moc"
