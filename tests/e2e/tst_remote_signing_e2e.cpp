// A host's signing request travels through the development back end to the
// application, is signed on a real SoftHSM2 token, and the host verifies the signature,
// sealed and unsealed; the outcome lands in the back end's history.

#include "host_process_fixture.h"
#include "platform/secret_store.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/kex.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

// Runs host, development server and signing application in one process and checks the whole round
// trip between them. initTestCase builds token, environment, server, signer and host in that
// order, since each step uses what came before, and then opens the application's channel. The
// tests share that one connection and keep apart by session id. The two approving tests go through
// signThroughTheApp, which plays the host's side and the user's approval; the denial test sends
// its request itself. Qt Test runs the slots in declaration order.
class TestRemoteSigningE2e : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TokenFixture> _token;
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<testsupport::Server> _server;
    std::unique_ptr<testsupport::Peer> _host;
    testsupport::Account _account;
    SignRequestService& s = SignRequestService::instance();
    // The 32-byte SHA-256 digest goes out as 64 hex characters, and the same bytes later check the
    // returned signature.
    const QByteArray _hash = QCryptographicHash::hash("purchase order 42", QCryptographicHash::Sha256);

    std::optional<QJsonObject> signThroughTheApp(const QString& sessionId, const QString& hostKexPub)
    {
        QJsonObject request{{QStringLiteral("type"), QStringLiteral("sign_request")},
                            {QStringLiteral("sessionId"), sessionId},
                            {QStringLiteral("hash"), QString::fromLatin1(_hash.toHex())},
                            {QStringLiteral("website"), QStringLiteral("https://portal.example.test/po")}};
        // This field selects the form of the answer: with it the result carries sealedSignature,
        // without it a plain signature.
        if (!hostKexPub.isEmpty())
            request.insert(QStringLiteral("hostKexPub"), hostKexPub);
        _host->send(request);
        if (!_host->waitFor(QStringLiteral("sign_accepted"), sessionId))
            return std::nullopt;
        // qWaitFor keeps the event loop running, so the application can receive the request while
        // this waits. It accepts whichever request is current, so an earlier one must be finished
        // by then.
        if (!QTest::qWaitFor([&] { return s.current().has_value(); }, 10000))
            return std::nullopt;
        // The awaited approval yields an empty optional on success and an error text otherwise.
        const auto failure = QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin)));
        if (failure) {
            qWarning("approve failed: %s", qPrintable(*failure));
            return std::nullopt;
        }
        return _host->waitFor(QStringLiteral("sign_result"), sessionId, 15000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _token = std::make_unique<test::TokenFixture>();
        QVERIFY2(_token->ok(), qPrintable(_token->error()));
        _env = std::make_unique<test::TestEnv>();
        // Comes before setUpSigner, which signs the application in.
        platform::SecretStore::instance().useMemoryOnly();

        _server = std::make_unique<testsupport::Server>();
        QVERIFY(_server->start());
        // An account, the application signed in to it, the token's certificate registered.
        const auto signer = host_e2e::setUpSigner(_server->http(), _server->wsUrl(), *_token);
        QVERIFY2(signer.certId > 0, qPrintable(signer.error));
        _account = signer.account;
        const qint64 certId = signer.certId;

        // A host links to it with a link code and connects.
        const auto linked = testsupport::linkHost(*_server, _account, certId);
        QVERIFY(linked.hostId > 0);
        _host = testsupport::connectHost(*_server, linked);
        QVERIFY(_host);

        s.start();
        QVERIFY(QTest::qWaitFor([&] { return s.connected(); }, 10000));
    }
    void cleanupTestCase()
    {
        // The service stops while the server is still up. Resetting an empty unique_ptr does
        // nothing, so the resets also hold when initTestCase ended early.
        QCoro::waitFor(s.stop());
        _host.reset();
        _server.reset();
    }

    void sealedSignatureReachesTheHostAndVerifies()
    {
        const auto hostKex = crypto::generateKeyPair();
        // The 32 raw key bytes become 44 base64 characters.
        const QString hostKexPub = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(hostKex.publicKey.data()), 32).toBase64());
        const auto result = signThroughTheApp(QStringLiteral("e2e-sealed"), hostKexPub);
        QVERIFY(result.has_value());
        QCOMPARE(result->value(QStringLiteral("approved")), QJsonValue(true));
        // A sealed result must not also carry the signature in the clear.
        QVERIFY(!result->contains(QStringLiteral("signature")));
        const QByteArray signPub = QByteArray::fromBase64(result->value(QStringLiteral("mobileSignPub")).toString().toLatin1());
        const crypto::Bytes plain = crypto::SecureEnvelope::open(
            result->value(QStringLiteral("sealedSignature")).toString().toStdString(), hostKex.privateKey,
            {reinterpret_cast<const std::uint8_t*>(signPub.constData()), static_cast<std::size_t>(signPub.size())});
        // The opened envelope holds hex text, not raw bytes: the two characters "a7" become one
        // byte.
        const QByteArray signature = QByteArray::fromHex(
            QByteArray(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size())));
        // _hash is already a digest, so it is checked as it stands and not hashed again.
        QVERIFY(test::verifyDigestSignature(_token->certDer(QStringLiteral("leaf-rsa")), _hash, signature));
        _host->send({{QStringLiteral("type"), QStringLiteral("sign_result_ack")}, {QStringLiteral("sessionId"), QStringLiteral("e2e-sealed")}});
    }

    void plainSignatureAndTheHistory()
    {
        const auto result = signThroughTheApp(QStringLiteral("e2e-plain"), QString());
        QVERIFY(result.has_value());
        const QByteArray signature = QByteArray::fromHex(result->value(QStringLiteral("signature")).toString().toLatin1());
        QVERIFY(test::verifyDigestSignature(_token->certDer(QStringLiteral("leaf-rsa")), _hash, signature));

        // The recorded outcomes are in the back end's history.
        bool found = false;
        // Fetches the history anew on each poll, because the record may appear after the host has
        // its result. Session id and status must match in the same item, and once found is true
        // later items cannot clear it.
        QVERIFY(QTest::qWaitFor([&] {
            const QJsonObject history = _server->http().get(QStringLiteral("/ws/sign-history?userId=") + QString::number(_account.id), _account.token);
            for (const QJsonValue& item : history.value(QStringLiteral("items")).toArray())
                found = found || (item.toObject().value(QStringLiteral("sessionId")).toString() == QLatin1String("e2e-plain")
                                  && item.toObject().value(QStringLiteral("status")).toString() == QLatin1String("Approved"));
            return found;
        }, 10000));
    }

    void deniedRequestReachesTheHostAsDenied()
    {
        _host->send({{QStringLiteral("type"), QStringLiteral("sign_request")}, {QStringLiteral("sessionId"), QStringLiteral("e2e-deny")},
                     {QStringLiteral("hash"), QString::fromLatin1(_hash.toHex())}, {QStringLiteral("website"), QStringLiteral("https://portal.example.test")}});
        // Tests the optional before reading it, and waits for this session id so that reject acts
        // on the right request.
        QVERIFY(QTest::qWaitFor([&] { return s.current() && s.current()->sessionId == QLatin1String("e2e-deny"); }, 10000));
        s.reject();
        const auto result = _host->waitFor(QStringLiteral("sign_result"), QStringLiteral("e2e-deny"), 15000);
        QVERIFY(result.has_value());
        // A missing "approved" would read as undefined, which differs from false, so the field
        // must be present.
        QCOMPARE(result->value(QStringLiteral("approved")), QJsonValue(false));
    }
};

QTEST_GUILESS_MAIN(TestRemoteSigningE2e)
#include "tst_remote_signing_e2e.moc"
