// The sign request service with real parts: a WebSocket back end on loopback, a real
// SoftHSM2 token through the real local-sign helper, the real envelope library, and a
// scripted HTTP back end for the history.

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/doc_store.h"
#include "services/e2ee.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "support/ws_test_server.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/kex.h>
#include <halvex_crypto/sign.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <zlib.h>

using namespace halvex;
using namespace std::chrono_literals;
using halvex::test::ScriptedHttpServer;
using halvex::test::WsTestServer;

namespace {

// Drives the sign request service as a back end and a host would: a test sends frames over a local
// WebSocket server, the service shows, queues, signs or refuses, and the test reads the answers
// from the frames and HTTP requests that the two servers recorded. Init brings the singletons up
// in the order they depend on each other, from server addresses through login, keys and token to
// the connection, and cleanup stops the service before its servers go. Some tests call the
// service's frame handlers directly, where the exact moment of a result matters or no socket is
// needed.
QByteArray gzip(const QByteArray& data)
{
    // Zeroed fields make zlib use its own allocators.
    z_stream zs{};
    // Adding 16 to the window bits asks for a gzip header and trailer instead of the zlib ones.
    // The header starts with 1f 8b, which the test without a flag relies on.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is valid only after deflateInit2 and covers the worst case, so a single deflate
    // call with Z_FINISH can complete.
    QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))), '\0');
    // The zlib field is not const, but deflate only reads its input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer from the upper bound to the bytes written; otherwise zeros would follow the
    // gzip trailer.
    out.resize(static_cast<qsizetype>(zs.total_out));
    deflateEnd(&zs);
    return out;
}

crypto::ByteView view(const QByteArray& b)
{
    // Nothing is copied here, so the array has to outlive the use. A temporary passed inside a
    // call lives until the whole expression ends.
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

// What a host holds: its own key pairs, as the host simulator has them.
struct FakeHostKeys {
    // Used to open what the service seals for this host; the signing pair below signs the
    // documents the host sends. Every object has new keys.
    crypto::KexKeyPair kex = crypto::generateKeyPair();
    crypto::SignKeyPair sign = crypto::generateSignKeyPair();
    QString kexPubB64() const
    {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(kex.publicKey.data()), 32).toBase64());
    }
    QString signPubB64() const
    {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(sign.publicKey.data()), 32).toBase64());
    }
};

} // namespace

class TestSignRequestService : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    // Made once in initTestCase() and shared by all tests, unlike the two servers, which are new
    // for each test.
    std::unique_ptr<test::TokenFixture> _token;
    std::unique_ptr<ScriptedHttpServer> _http;
    std::unique_ptr<WsTestServer> _ws;
    SignRequestService& s = SignRequestService::instance();
    QStringList _notified;
    QStringList _opened;
    // The digest that request() puts into each message, so signatures can be checked against this
    // one value.
    QByteArray _hash = QCryptographicHash::hash("the contract", QCryptographicHash::Sha256);

    // Builds the frame a host sends. The two optional fields are added only when they differ from
    // the default, since their absence has a meaning: the request counts as a document hash, and
    // the signature goes back unsealed.
    QJsonObject request(const QString& sessionId, const QString& thumb, bool isDocumentHash = true,
                        const QString& hostKexPub = QString())
    {
        // The form that IncomingSignRequest splits at the bar: the certificate's thumbprint first,
        // then the digest to sign.
        const QString documentHash = QStringLiteral("sha1:") + thumb + QStringLiteral("|sha256:") + QString::fromLatin1(_hash.toHex());
        QJsonObject m{{QStringLiteral("type"), QStringLiteral("remote_sign_request")},
                      {QStringLiteral("sessionId"), sessionId},
                      {QStringLiteral("hostName"), QStringLiteral("PC-9")},
                      {QStringLiteral("hostId"), 9},
                      {QStringLiteral("certName"), QStringLiteral("CN=Whoever, O=Test")},
                      {QStringLiteral("documentHash"), documentHash},
                      {QStringLiteral("website"), QStringLiteral("https://portal.test/sign")}};
        if (!isDocumentHash)
            m.insert(QStringLiteral("isDocumentHash"), false);
        if (!hostKexPub.isEmpty())
            m.insert(QStringLiteral("hostKexPub"), hostKexPub);
        return m;
    }
    // Holds all results since init() made the server, so the expected sizes in a test are running
    // totals.
    QList<QJsonObject> results() const { return _ws->framesOfType(QStringLiteral("remote_sign_result")); }
    int historyPosts() const
    {
        int n = 0;
        // Counts the POSTs only, as history can also be asked for at the same path; each
        // comparison adds 0 or 1.
        for (const auto& r : _http->requestsTo("/ws/sign-history"))
            n += r.method == "POST";
        return n;
    }
    QByteArray signatureOf(const QJsonObject& result) const
    {
        // A result without a "signature" field gives an empty array.
        return QByteArray::fromHex(result.value(QStringLiteral("signature")).toString().toLatin1());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before the first init(). If the token cannot be set up, Qt Test skips the
        // tests instead of failing each one.
        _token = std::make_unique<test::TokenFixture>();
        QVERIFY2(_token->ok(), qPrintable(_token->error()));
    }

    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        // Keeps the keys made below out of the user's keyring.
        platform::SecretStore::instance().useMemoryOnly();
        // Code that finds the user's profile through this variable lands inside the test
        // environment.
        qputenv("USERPROFILE", _env->path(QStringLiteral("profile")).toLocal8Bit());
        _http = std::make_unique<ScriptedHttpServer>();
        _http->setJson(R"({"ok":true})");
        _http->setRouteJson("/api/auth/login", R"({"ok":true,"data":{"token":"tok","id":5}})");
        _ws = std::make_unique<WsTestServer>();
        // The servers are new for each test, so both addresses have to be set again, and before
        // the login and the connection that use them.
        AppConfig::instance().serverUrl = _http->baseUrl();
        AppConfig::instance().wsUrl = QStringLiteral("ws://127.0.0.1:%1").arg(_ws->port()); // "/ws" is added
        auto& session = AuthSession::instance();
        session.resetForTests();
        QCoro::waitFor(session.load());
        QVERIFY(QCoro::waitFor(session.login(QStringLiteral("u@x.io"), QStringLiteral("pw"))).succeeded());
        E2ee::instance().resetForTests();
        QCoro::waitFor(E2ee::instance().init());
        QCoro::waitFor(TokenService::instance().refresh());
        // The tests need two of them, one with an RSA key and one with an EC key.
        QVERIFY2(TokenService::instance().certs().size() >= 2, "the SoftHSM2 token's signing certificates");

        // Has to come before the settings below, so that nothing of the previous test, such as a
        // remembered decision or a seen session id, reaches this one.
        s.resetForTests();
        // Short enough for the tests to wait for the real timers well within the five seconds that
        // the QTRY macros allow by default.
        s.setTimings({400ms, 300ms});
        _notified.clear();
        _opened.clear();
        // Writes each notification as one line that can be compared, such as "portal.test sign
        // PC-9" or "ERP code A host".
        s.setNotifier([this](const QString& target, bool totp, const QString& who) {
            _notified << target + (totp ? QStringLiteral(" code ") : QStringLiteral(" sign ")) + who;
        });
        // Returning true reports the file as opened, while nothing is started on the machine.
        s.setFileOpener([this](const QString& path) {
            _opened << path;
            return true;
        });
        s.start();
        QTRY_VERIFY(s.connected());
        // The connection being up is not enough: waiting for this frame shows that the service has
        // introduced itself before a test sends requests.
        QTRY_VERIFY(!_ws->framesOfType(QStringLiteral("mobile_connect")).isEmpty());
    }
    void cleanup()
    {
        // The service is stopped while both servers still exist, so it does not see its connection
        // break or try to reach a server that is gone.
        QCoro::waitFor(s.stop());
        SignHistoryService::instance().clear();
        _ws.reset();
        _http.reset();
    }

    void approveSignsOnTheTokenAndReturnsTheSignature()
    {
        const QString thumb = _token->thumbprint(QStringLiteral("leaf-rsa"));
        // Sent in upper case to show that the certificate is found whatever the case of the
        // thumbprint.
        _ws->sendJson(request(QStringLiteral("s1"), thumb.toUpper()));
        QTRY_VERIFY(s.current().has_value());
        QCOMPARE(_notified, QStringList{QStringLiteral("portal.test sign PC-9")});
        QCOMPARE(s.certLabel(*s.current()), QStringLiteral("Whoever"));

        // A wrong PIN keeps the request; SoftHSM2 does not say how many tries are left.
        QCOMPARE(QCoro::waitFor(s.approve(QStringLiteral("000000"))).value_or(QString()),
                 QStringLiteral("Incorrect PIN — try again."));
        QCOMPARE(s.current()->sessionId, QStringLiteral("s1"));
        QVERIFY(results().isEmpty());

        QSignalSpy changed(&s, &SignRequestService::changed);
        // Approving gives an error text on failure and nothing on success, so the negation here
        // means that it worked.
        QVERIFY(!QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))));
        QVERIFY(!s.current());
        QVERIFY(!s.busy());
        QTRY_COMPARE(results().size(), 1);
        const QJsonObject result = results().first();
        QCOMPARE(result[QStringLiteral("approved")], QJsonValue(true));
        QCOMPARE(result[QStringLiteral("sessionId")].toString(), QStringLiteral("s1"));
        // The request carried no host key, so the signature is sent in the clear.
        QVERIFY(!result.contains(QStringLiteral("sealedSignature")));
        // Verified with the token's own certificate against the digest itself, which shows that
        // the service signs the given hash and does not hash it again.
        QVERIFY(test::verifyDigestSignature(_token->certDer(QStringLiteral("leaf-rsa")), _hash, signatureOf(result)));

        // The outcome is in the history at once and posted to the back end.
        QCOMPARE(SignHistoryService::instance().records().first().status, QStringLiteral("Approved"));
        // The local record is there when approve() returns, but the post is still on its way and
        // has to be waited for.
        QTRY_COMPARE(historyPosts(), 1);
        const QJsonObject posted = QJsonDocument::fromJson(_http->requestsTo("/ws/sign-history").first().body).object();
        // Just the digest is posted, without the thumbprint part or the "sha256:" prefix.
        QCOMPARE(posted[QStringLiteral("docHash")].toString(), QString::fromLatin1(_hash.toHex()));
        QCOMPARE(posted[QStringLiteral("mode")].toString(), QStringLiteral("Remote (desktop)"));

        // The back end's acknowledgement stops the resends.
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("result_ack")}, {QStringLiteral("sessionId"), QStringLiteral("s1")}});
        QTRY_VERIFY(s.client()->pendingResultIds().isEmpty());
    }

    void sealedForAHostThatSentAKey()
    {
        FakeHostKeys host;
        const QString thumb = _token->thumbprint(QStringLiteral("leaf-ec"));
        _ws->sendJson(request(QStringLiteral("s2"), thumb, true, host.kexPubB64()));
        QTRY_VERIFY(s.current().has_value());
        QVERIFY(!QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))));
        QTRY_COMPARE(results().size(), 1);
        const QJsonObject result = results().first();
        QVERIFY(!result.contains(QStringLiteral("signature")));
        // The host needs this public key to check who sealed the envelope.
        QCOMPARE(result[QStringLiteral("mobileSignPub")].toString(), E2ee::instance().signPubB64());
        const std::string envelope = result[QStringLiteral("sealedSignature")].toString().toStdString();
        const QByteArray signPub = QByteArray::fromBase64(result[QStringLiteral("mobileSignPub")].toString().toLatin1());
        const crypto::Bytes plain = crypto::SecureEnvelope::open(envelope, host.kex.privateKey, view(signPub));
        // What was sealed is the signature as hex text, so it is decoded once more after opening.
        const QByteArray signature = QByteArray::fromHex(QByteArray(reinterpret_cast<const char*>(plain.data()),
                                                                    static_cast<qsizetype>(plain.size())));
        QVERIFY(test::verifyDigestSignature(_token->certDer(QStringLiteral("leaf-ec")), _hash, signature));

        // A host key that cannot be used: the plain signature goes back.
        _ws->sendJson(request(QStringLiteral("s3"), thumb, true, QStringLiteral("bm90IGEga2V5")));
        QTRY_VERIFY(s.current().has_value());
        QVERIFY(!QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))));
        // The second result joins the first in the list, which is why the check below takes the
        // last one.
        QTRY_COMPARE(results().size(), 2);
        QVERIFY(test::verifyDigestSignature(_token->certDer(QStringLiteral("leaf-ec")), _hash, signatureOf(results().last())));
    }

    void repeatsWithinTheWindowAreAnsweredAutomatically()
    {
        const QString thumb = _token->thumbprint(QStringLiteral("leaf-rsa"));
        // The last argument marks the request as not being a document hash, which is what allows
        // later repeats to be answered without asking.
        _ws->sendJson(request(QStringLiteral("r1"), thumb, false));
        QTRY_VERIFY(s.current().has_value());
        QVERIFY(!QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))));
        // The PIN is kept for the window because the token needs it to sign a repeat.
        QVERIFY(s.holdsRememberedPin());

        // A repeat for the same certificate inside the window: signed, never shown.
        _ws->sendJson(request(QStringLiteral("r2"), thumb, false));
        // No approve() was called for this second result.
        QTRY_COMPARE(results().size(), 2);
        QVERIFY(!s.current());
        // Still the one notification for r1.
        QCOMPARE(_notified.size(), 1);
        QVERIFY(test::verifyDigestSignature(_token->certDer(QStringLiteral("leaf-rsa")), _hash, signatureOf(results().last())));

        // A document hash is always shown, window or not.
        _ws->sendJson(request(QStringLiteral("r3"), thumb, true));
        QTRY_VERIFY(s.current().has_value());
        // The rejection takes the place of the approval as the remembered decision, so the next
        // repeat is refused instead of signed.
        s.reject();

        // After a rejection, a repeat inside the window is denied at once and not recorded.
        QTRY_COMPARE(historyPosts(), 3); // the approval, the automatic signing, the rejection
        // Taken after the three expected posts have arrived; a late one would otherwise be blamed
        // on r4.
        const int posts = historyPosts();
        _ws->sendJson(request(QStringLiteral("r4"), thumb, false));
        // One each for the approval, the automatic signing, the rejection and the automatic
        // denial.
        QTRY_COMPARE(results().size(), 4);
        QCOMPARE(results().last()[QStringLiteral("approved")], QJsonValue(false));
        QCOMPARE(results().last()[QStringLiteral("error")].toString(), QStringLiteral("denied"));
        QVERIFY(!s.current());
        // That something does not happen cannot be polled for, so a stray post gets 50 ms to show
        // up.
        QTest::qWait(50);
        QCOMPARE(historyPosts(), posts);

        // Once the window has passed the repeat is shown again, and the PIN is gone.
        QTRY_VERIFY(!s.holdsRememberedPin());
        // Longer than both configured timings, 400 and 300 ms, so the decision has expired
        // whichever of them is still running.
        QTest::qWait(450);
        _ws->sendJson(request(QStringLiteral("r5"), thumb, false));
        QTRY_VERIFY(s.current().has_value());
        QCOMPARE(s.current()->sessionId, QStringLiteral("r5"));

        // A session id seen before is ignored, even once answered.
        _ws->sendJson(request(QStringLiteral("r1"), thumb, false));
        QTest::qWait(100);
        // r5 is still the current request, so an accepted r1 would be waiting in the queue.
        QVERIFY(s.queue().isEmpty());
    }

    void failedApprovalMessages()
    {
        IncomingSignRequest r;
        r.sessionId = QStringLiteral("m1");
        r.certName = QStringLiteral("Nobody");
        // There is no hex digit in it, so the cleaned hash is empty.
        r.documentHash = QStringLiteral("zz");
        QCOMPARE(*QCoro::waitFor(s.approve(QStringLiteral("1"))), QStringLiteral("No pending request."));
        s._onRequest(r);
        QCOMPARE(*QCoro::waitFor(s.approve(QStringLiteral("1"))), QStringLiteral("Malformed document hash."));
        s.reject();
        // A new id is needed, because a session id that was seen before is ignored.
        r.sessionId = QStringLiteral("m2");
        // A valid hash of two bytes but no thumbprint, so the request gets past the hash check and
        // fails when the certificate is looked up.
        r.documentHash = QStringLiteral("abcd");
        s._onRequest(r);
        QCOMPARE(*QCoro::waitFor(s.approve(QStringLiteral("1"))),
                 QStringLiteral("The certificate \"Nobody\" is not on the connected token."));
        // A failed approval leaves the request in place for another attempt.
        QCOMPARE(s.current()->sessionId, QStringLiteral("m2"));
    }

    void queueAndCancellations()
    {
        const QString thumb = _token->thumbprint(QStringLiteral("leaf-rsa"));
        for (const char* id : {"q1", "q2", "q3"})
            _ws->sendJson(request(QString::fromLatin1(id), thumb));
        // Two and not three, because the request being shown is not part of the queue.
        QTRY_COMPARE(s.queue().size(), 2);
        QCOMPARE(s.current()->sessionId, QStringLiteral("q1"));
        // Requests that go straight to the queue are announced as well.
        QCOMPARE(_notified.size(), 3);

        // Cancelling a queued request leaves the current one alone.
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("remote_sign_cancelled")}, {QStringLiteral("sessionId"), QStringLiteral("q2")}});
        QTRY_COMPARE(s.queue().size(), 1);
        QCOMPARE(s.current()->sessionId, QStringLiteral("q1"));
        // Cancelling the current one brings the next.
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("remote_sign_cancelled")}, {QStringLiteral("sessionId"), QStringLiteral("q1")}});
        QTRY_COMPARE(s.current()->sessionId, QStringLiteral("q3"));

        // A code request is shown and dismissed without answering the host.
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("host_totp_request")}, {QStringLiteral("sessionId"), QStringLiteral("c1")},
                       {QStringLiteral("code"), QStringLiteral("482913")}, {QStringLiteral("appName"), QStringLiteral("ERP")}});
        QTRY_COMPARE(s.queue().size(), 1);
        QCOMPARE(_notified.last(), QStringLiteral("ERP code A host"));
        s.reject();
        // Rejecting q3 moves the code request up from the queue.
        QCOMPARE(s.current()->sessionId, QStringLiteral("c1"));
        s.dismissTotp();
        QVERIFY(!s.current());
        // Neither the two cancellations nor the dismissed code sent a result.
        QTRY_COMPARE(results().size(), 1); // only the rejection of q3

        // host_totp_done with an empty id is ignored.
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("host_totp_done")}});
        QTest::qWait(50);
        QVERIFY(s.connected());
    }

    void stopForgetsRequestsAndTheDecision()
    {
        const QString thumb = _token->thumbprint(QStringLiteral("leaf-rsa"));
        // Not a document hash, so approving it leaves a decision that stop() has to forget.
        _ws->sendJson(request(QStringLiteral("t1"), thumb, false));
        QTRY_VERIFY(s.current().has_value());
        QVERIFY(!QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))));
        QCoro::waitFor(s.stop());
        QVERIFY(!s.connected());
        QVERIFY(!s.client());
        // The window of 400 or 300 ms may still be open here; it is stop() that must clear the
        // decision.
        QVERIFY(!s._recentActionMatches(thumb));
    }

    void documentsArriveInChunks_data()
    {
        // The first column says whether the bytes are packed, the second whether the host says so.
        // In the last row the service has to notice it from the first bytes.
        QTest::addColumn<bool>("compressed");
        QTest::addColumn<bool>("flagged");
        QTest::newRow("plain") << false << false;
        QTest::newRow("gzip flagged") << true << true;
        QTest::newRow("gzip by magic bytes") << true << false;
    }
    void documentsArriveInChunks()
    {
        QFETCH(bool, compressed);
        QFETCH(bool, flagged);
        FakeHostKeys host;
        const QByteArray document = QByteArray("%PDF-1.7 contract ") + QByteArray(5000, 'x');
        // The host's order is pack, encode, seal, and the service has to undo it backwards: open,
        // decode, unpack.
        const QByteArray payload = (compressed ? gzip(document) : document).toBase64();
        const std::string envelope = crypto::SecureEnvelope::seal(
            view(payload), 1, host.sign.privateKey,
            view(QByteArray::fromBase64(E2ee::instance().kexPubB64().toLatin1())));
        const QString text = QString::fromStdString(envelope);

        IncomingSignRequest r;
        // The slash is there on purpose: the id also ends up in a file name, where it has to be
        // removed.
        r.sessionId = QStringLiteral("d/1");
        s.requestDocument(r);
        QCOMPARE(s.docState(), DocState::Fetching);
        QTRY_VERIFY(!_ws->framesOfType(QStringLiteral("request_document")).isEmpty());
        const QJsonObject ask = _ws->framesOfType(QStringLiteral("request_document")).last();
        // The request carries our public key, which the host needs to seal the document for us.
        QCOMPARE(ask[QStringLiteral("mobileKexPub")].toString(), E2ee::instance().kexPubB64());

        // The extra 1 makes three pieces cover the text when the size is not a multiple of three.
        // For 100 characters a piece is 34 long, giving 34, 34 and 32; with 33 the last character
        // would be lost.
        const qsizetype third = text.size() / 3 + 1;
        auto chunk = [&](int idx) {
            QJsonObject m{{QStringLiteral("type"), QStringLiteral("document_chunk")}, {QStringLiteral("sessionId"), QStringLiteral("d/1")},
                          {QStringLiteral("idx"), idx}, {QStringLiteral("total"), 3}, {QStringLiteral("data"), text.mid(idx * third, third)}};
            // The details of the document come with piece 0 only. It is sent after piece 2 below,
            // so the service must accept pieces before it knows the sender's key.
            if (idx == 0) {
                m.insert(QStringLiteral("hostSignPub"), host.signPubB64());
                // Has a folder and a colon, which have to come out as "contract_final"; the
                // separate extension completes the name.
                m.insert(QStringLiteral("docName"), QStringLiteral("C:\\docs\\contract:final"));
                m.insert(QStringLiteral("docExt"), QStringLiteral(".pdf"));
                if (flagged)
                    m.insert(QStringLiteral("compressed"), QStringLiteral("gzip"));
            }
            _ws->sendJson(m);
        };
        chunk(2);
        chunk(0);
        // Chunks sent again (one already joined, one still waiting) take their own place.
        chunk(0);
        chunk(2);
        // Gives all four frames time to arrive, so that still being in the fetching state means
        // that repeats were not counted as the missing piece.
        QTest::qWait(50);
        QCOMPARE(s.docState(), DocState::Fetching);
        chunk(1);
        QTRY_COMPARE(s.docState(), DocState::Opened);
        QCOMPARE(_opened.size(), 1);
        QVERIFY(_opened.first().endsWith(QStringLiteral("contract_final.pdf")));
        QFile saved(_opened.first());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), document);
        QCOMPARE(DocStore::instance().pathFor(QStringLiteral("d/1")).value_or(QString()), _opened.first());

        // The same name again gets the cleaned session id before the extension.
        const auto second = DocStore::instance().save(QStringLiteral("d/1"), QStringLiteral("contract_final.pdf"), "x");
        // The session id "d/1" loses its slash and becomes "d1".
        QVERIFY(second->endsWith(QStringLiteral("contract_final-d1.pdf")));
        QFile::remove(*second);
        QFile::remove(_opened.first());
        // A remembered path is given out only while the file exists.
        QVERIFY(!DocStore::instance().pathFor(QStringLiteral("d/1")));
    }

    void documentFailures()
    {
        IncomingSignRequest r;
        r.sessionId = QStringLiteral("f1");

        // No answer in time.
        s.requestDocument(r);
        QTRY_COMPARE(s.docState(), DocState::Failed);
        QCOMPARE(s.docError(), QStringLiteral("Document fetch timed out."));

        // The host refuses; a refusal for another session changes nothing.
        s.requestDocument(r);
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("document_response")}, {QStringLiteral("sessionId"), QStringLiteral("other")}, {QStringLiteral("error"), QStringLiteral("no")}});
        // The right session but no "error" field, so this is not a refusal and the fetch goes on.
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("document_response")}, {QStringLiteral("sessionId"), QStringLiteral("f1")}});
        QTest::qWait(50);
        QCOMPARE(s.docState(), DocState::Fetching);
        _ws->sendJson({{QStringLiteral("type"), QStringLiteral("document_response")}, {QStringLiteral("sessionId"), QStringLiteral("f1")}, {QStringLiteral("error"), QStringLiteral("gone")}});
        QTRY_COMPARE(s.docError(), QStringLiteral("The host could not share the document."));

        // An envelope that does not open.
        s._onDocumentChunk({{QStringLiteral("sessionId"), QStringLiteral("f1")}, {QStringLiteral("data"), QStringLiteral("{\"v\":2}")}});
        // The chunk carries neither "idx" nor "total", so it counts as the whole document and goes
        // straight to opening, which runs in the background.
        QTRY_COMPARE(s.docError(), QStringLiteral("Could not decrypt the document."));

        // A host announcing an absurd number of chunks is cut off at once.
        s._onDocumentChunk({{QStringLiteral("sessionId"), QStringLiteral("f2")}, {QStringLiteral("idx"), 5}, {QStringLiteral("total"), 1e12}});
        // Checked without waiting, because the refusal happens inside the call. The count of 1e12
        // would not even fit a 32-bit integer.
        QCOMPARE(s.docState(), DocState::Failed);
        QVERIFY(s.docError().startsWith(QStringLiteral("Could not open the document: ")));

        // And one whose pieces add up to too much text.
        s.setDocumentLimits({4096, 1000, 1 << 20});
        s._onDocumentChunk({{QStringLiteral("sessionId"), QStringLiteral("f3")}, {QStringLiteral("idx"), 0}, {QStringLiteral("total"), 2},
                            {QStringLiteral("data"), QString(800, QLatin1Char('a'))}});
        // The first 800 characters are within the limit of 1000; the second piece makes 1600 and
        // is refused.
        s._onDocumentChunk({{QStringLiteral("sessionId"), QStringLiteral("f3")}, {QStringLiteral("idx"), 1}, {QStringLiteral("total"), 2},
                            {QStringLiteral("data"), QString(800, QLatin1Char('a'))}});
        QVERIFY(s.docError().contains(QStringLiteral("larger than")));

        // An envelope that opens to something other than Base64.
        s.setDocumentLimits({});
        FakeHostKeys host;
        // The spaces and the exclamation mark are not Base64 characters. The envelope around it is
        // valid, so the failure comes from the decoding step after it.
        const QByteArray notBase64("this is not base64 at all!");
        const std::string envelope = crypto::SecureEnvelope::seal(
            view(notBase64), 1, host.sign.privateKey,
            view(QByteArray::fromBase64(E2ee::instance().kexPubB64().toLatin1())));
        s.requestDocument(r);
        s._onDocumentChunk({{QStringLiteral("sessionId"), QStringLiteral("f1")}, {QStringLiteral("idx"), 0}, {QStringLiteral("total"), 1},
                            {QStringLiteral("hostSignPub"), host.signPubB64()},
                            {QStringLiteral("data"), QString::fromStdString(envelope)}});
        QTRY_COMPARE(s.docError(), QStringLiteral("Could not open the document: the content is not valid Base64."));

        // Without key pairs nothing can be fetched.
        E2ee::instance().resetForTests();
        // The reset is not followed by init(), so there is no key for a host to seal to, and the
        // error is set before the call returns.
        s.requestDocument(r);
        QCOMPARE(s.docError(), QStringLiteral("Secure channel not ready."));
    }

    void documentsThatAreProgramsAreSavedButNotOpened_data()
    {
        QTest::addColumn<QByteArray>("content");
        // The largest size that the content may have after unpacking.
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("docName");
        QTest::addColumn<QString>("error"); // prefix; "" when opened
        // The name alone marks this as a program. The file is kept, but the state is Failed and
        // the message says where it was saved.
        QTest::newRow("script") << QByteArray("#!/bin/sh\necho hi\n") << qint64(1 << 20) << "setup.sh" << "Saved to ";
        // Starts like gzip but does not unpack, so the bytes are taken as they are and opened as a
        // normal text file.
        QTest::newRow("bad gzip saved as is") << QByteArray("\x1f\x8b\x08 not gzip") << qint64(1 << 20) << "raw.bin.txt" << "";
        // 300000 zero bytes pack into a very small file, so only a limit during unpacking can
        // catch it; here that is 100000.
        QTest::newRow("gzip bomb") << gzip(QByteArray(300000, '\0')) << qint64(100000) << "big.txt" << "Could not open the document: it unpacks to more than";
    }
    void documentsThatAreProgramsAreSavedButNotOpened()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, limit);
        QFETCH(QString, docName);
        QFETCH(QString, error);
        // The piece count and the text size, 4096 and 67108864, are generous enough that only the
        // unpacking limit matters in these rows.
        s.setDocumentLimits({4096, 64LL << 20, limit});
        FakeHostKeys host;
        const QByteArray payload = content.toBase64();
        const QString text = QString::fromStdString(crypto::SecureEnvelope::seal(
            view(payload), 1, host.sign.privateKey, view(QByteArray::fromBase64(E2ee::instance().kexPubB64().toLatin1()))));
        // Handled without a requestDocument() before it, as a single chunk that is the complete
        // document.
        s._onDocumentChunk({{QStringLiteral("sessionId"), QStringLiteral("x1")}, {QStringLiteral("data"), text},
                            {QStringLiteral("hostSignPub"), host.signPubB64()}, {QStringLiteral("docName"), docName}});
        if (error.isEmpty()) {
            QTRY_COMPARE(s.docState(), DocState::Opened);
            QFile f(_opened.last());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), content);
        } else {
            QTRY_COMPARE(s.docState(), DocState::Failed);
            // Only the start is compared, because the rest of the message depends on the path or
            // the limit.
            QVERIFY2(s.docError().startsWith(error), qPrintable(s.docError()));
            // Whatever the reason for the failure, the file must not have reached the opener.
            QVERIFY(_opened.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestSignRequestService)
#include "tst_sign_request_service.moc"
