// The realtime channel over real sockets: a host's request reaches the user's
// channel, the result is acknowledged and reaches the host; cancellations,
// expiry, verification codes and documents are relayed; host rules refuse
// requests before they reach anyone; bad frames never break the channel.

#include "test_support.h"

#include <QJsonArray>
#include <QTest>

#include <limits>

using namespace testsupport;

namespace {

// A SHA-256 digest in hex, 64 digits. The malformed cases cut it to 62 and 40 digits or replace
// its first digit, so its length and alphabet must stay valid for those cases to break just one
// thing.
const QString kHash = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
// Base64 of 32 equal bytes. It stands in wherever a frame needs a public key (hostKexPub,
// mobileKexPub, hostSignPub), since the tests check that it is passed on and do no cryptography
// with it. A key of 31 bytes is refused, as malformedHostRequests shows.
const QString kKexPub = QString::fromLatin1(QByteArray(32, '\x07').toBase64());

// Builds the smallest request the server accepts: no hash algorithm and no certificate id, so the
// server's own choice for both is exercised. Fields in extra are inserted last and replace the
// defaults. With extra {website: X}, the request carries X and not the portal address.
QJsonObject signRequest(const QString &sessionId, QJsonObject extra = {})
{
    QJsonObject o{{QStringLiteral("type"), QStringLiteral("sign_request")},
                  {QStringLiteral("sessionId"), sessionId},
                  {QStringLiteral("hash"), kHash},
                  {QStringLiteral("website"), QStringLiteral("https://portal.example/sign")}};
    // QJsonObject::insert replaces the value of an existing key, which is what lets a test
    // override hash or website through extra.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

// Builds any other frame about a session. The precedence is the reverse of signRequest: type and
// sessionId are written over whatever extra holds, so a caller cannot change them by way of extra.
QJsonObject typed(const QString &type, const QString &sessionId, QJsonObject extra = {})
{
    // extra was taken by value, so writing into it leaves the caller's object alone.
    extra.insert(QStringLiteral("type"), type);
    extra.insert(QStringLiteral("sessionId"), sessionId);
    return extra;
}

} // namespace

// Each test function, and each row of a data-driven one, runs against a fresh server with one
// account (Alice), one certificate, one linked host and an open channel for both host and user.
// Tests send frames on one Peer and wait for their effect on the other. Two habits recur: waitFor
// takes the frame it returns out of the queue and keeps the ones it passes over, and a ping
// answered by a pong marks the point by which earlier frames must have arrived, so absence can
// then be checked with a timeout of 0.
class TestRelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void requestReachesUserAndResultReachesHost();
    void requestsWaitForAnOfflineUser();
    void cancellationAndExpiry();
    void verificationCodes();
    void documentRelay();
    // Qt Test pairs a function with its rows by name: hostRules_data fills the table and hostRules
    // runs once per row. Renaming one without the other leaves the test without data.
    void hostRules_data();
    void hostRules();
    void malformedHostRequests_data();
    void malformedHostRequests();
    void usersAreKeptApart();
    void sessionIdsAreScopedPerAccount();
    void hugeTimeoutsAreClamped_data();
    void hugeTimeoutsAreClamped();
    void helloIsRequired();
    void badFramesAreDropped();
    void oversizedFrameClosesOnlyThatChannel();
    void removedHostLosesItsChannel();

private:
    // Starts the server and fills the members below it. Called by init for most tests, and by the
    // test itself where the server needs other limits.
    void setUpServer(devserver::ServerOptions options = Server::defaults());

    // Declared before the certificates and the server, so it is destroyed after them; the
    // directory is removed from disk with this object.
    QTemporaryDir m_dir;
    TestCert m_cert;
    // A second identity for the tests that add another account. setUpServer does not register it.
    TestCert m_otherCert;
    // Declared ahead of the two peers, so that even without cleanup the peers would be destroyed
    // first.
    std::unique_ptr<Server> m_server;
    Account m_user;
    // The id the server gave Alice's certificate. 0 means not registered; setUpServer insists on a
    // positive value.
    qint64 m_certId = 0;
    LinkedHost m_host;
    std::unique_ptr<Peer> m_hostPeer;
    std::unique_ptr<Peer> m_userPeer;
};

// Runs once before all tests. The certificates are made here and not in init because they do not
// depend on a server and can be shared by every test, while accounts and hosts are created anew
// each time.
void TestRelay::initTestCase()
{
    QVERIFY(m_cert.create(m_dir.path(), QStringLiteral("Alice Signer"), QStringLiteral("ec")));
    QVERIFY(m_otherCert.create(m_dir.path(), QStringLiteral("Bob Signer"), QStringLiteral("ec")));
}

// Builds the whole chain in the order its parts depend on each other: the account, then a
// certificate registered to it, then a host linked to that certificate, then the host's channel
// and the user's. Each step uses the result of the one before, so each is checked before going on.
void TestRelay::setUpServer(devserver::ServerOptions options)
{
    // Assigning a new Server also destroys a previous one, should there be one.
    m_server = std::make_unique<Server>(std::move(options));
    QVERIFY(m_server->start());
    m_user = m_server->createAccount(QStringLiteral("alice@example.com"));
    m_certId = registerCert(*m_server, m_user, m_cert);
    QVERIFY(m_certId > 0);
    m_host = linkHost(*m_server, m_user, m_certId);
    QVERIFY(m_host.hostId > 0);
    m_hostPeer = connectHost(*m_server, m_host);
    QVERIFY(m_hostPeer);
    // Opened last, so the user's channel is already there when a test sends its first request;
    // requestReachesUserAndResultReachesHost counts on one delivery.
    m_userPeer = m_server->connectUser(m_user);
    QVERIFY(m_userPeer);
}

// Runs before each test function and each data row. If a check in setUpServer fails here, Qt Test
// skips the test function, so tests may use the members without checking them again.
void TestRelay::init()
{
    // These two tests need their own helloTimeoutMs or maxWsMessage, which must be set before the
    // server starts, so they call setUpServer themselves. The names are compared as text: renaming
    // either test means changing it here too, or a default server is built first and then
    // replaced.
    if (QByteArrayView(QTest::currentTestFunction()) != "helloIsRequired"
        && QByteArrayView(QTest::currentTestFunction()) != "oversizedFrameClosesOnlyThatChannel")
        setUpServer();
}

// Runs after each test, also after a failed one. The channels are closed before the server they
// are connected to goes away, and nothing is left over for the next test or row.
void TestRelay::cleanup()
{
    m_userPeer.reset();
    m_hostPeer.reset();
    m_server.reset();
}

// Follows one request through its whole life: the host asks, the user's channel receives it, the
// answer is acknowledged and passed to the host, and the host's own acknowledgement ends the
// redelivery. A second request then covers a denial.
void TestRelay::requestReachesUserAndResultReachesHost()
{
    m_hostPeer->send(signRequest(QStringLiteral("s-1"),
                                 {{QStringLiteral("isDocumentHash"), false},
                                  {QStringLiteral("docAvailable"), true},
                                  {QStringLiteral("hostKexPub"), kKexPub},
                                  {QStringLiteral("appName"), QStringLiteral("Portal Signer")},
                                  {QStringLiteral("ip"), QStringLiteral("10.0.0.5")},
                                  {QStringLiteral("hostLocation"), QJsonObject{{QStringLiteral("latitude"), 12.9}}}}));
    const auto accepted = m_hostPeer->waitFor(QStringLiteral("sign_accepted"), QStringLiteral("s-1"));
    QVERIFY(accepted);
    // The count of user channels the request went to. setUpServer opened one; with none open it is
    // 0, as requestsWaitForAnOfflineUser checks.
    QCOMPARE(accepted->value(QStringLiteral("delivered")).toInt(), 1);

    const auto request = m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("s-1"));
    QVERIFY(request);
    // Two digests joined by a bar: the SHA-1 thumbprint of the certificate to sign with, then the
    // hash from the host. The host sent just the second; the server adds the first from the
    // certificate it chose.
    QCOMPARE(request->value(QStringLiteral("documentHash")).toString(),
             QStringLiteral("sha1:") + m_cert.thumbprint() + QStringLiteral("|sha256:") + kHash);
    // The host named no algorithm, so this is the default. The sha256 prefix above depends on the
    // same choice.
    QCOMPARE(request->value(QStringLiteral("hashAlgorithm")).toString(), QStringLiteral("SHA-256"));
    // A prefix is compared because the subject may have further parts after the common name.
    QVERIFY(request->value(QStringLiteral("certName")).toString().startsWith(QStringLiteral("CN=Alice Signer")));
    QCOMPARE(request->value(QStringLiteral("hostId")).toInteger(), m_host.hostId);
    // A missing or unreadable time parses to an invalid QDateTime, which sorts before every valid
    // one, so the comparison fails in that case as well.
    QVERIFY(QDateTime::fromString(request->value(QStringLiteral("expiresAt")).toString(), Qt::ISODateWithMs)
            > QDateTime::currentDateTimeUtc());
    // The host's name, profile and user were not in the request. The server supplies them from
    // what it holds about the host, so the user sees the registered details and not something the
    // frame claimed.
    QCOMPARE(request->value(QStringLiteral("hostName")).toString(), QStringLiteral("HOST-PC"));
    QCOMPARE(request->value(QStringLiteral("hostProfile")).toString(), QStringLiteral("Front Desk"));
    QCOMPARE(request->value(QStringLiteral("hostUser")).toString(), QStringLiteral("clerk"));
    QCOMPARE(request->value(QStringLiteral("website")).toString(), QStringLiteral("https://portal.example/sign"));
    QCOMPARE(request->value(QStringLiteral("appName")).toString(), QStringLiteral("Portal Signer"));
    QCOMPARE(request->value(QStringLiteral("ip")).toString(), QStringLiteral("10.0.0.5"));
    // Compared as a QJsonValue and not through toBool(): an absent field is undefined and would
    // differ from false here, while toBool() would turn it into false and hide the loss.
    QCOMPARE(request->value(QStringLiteral("isDocumentHash")), QJsonValue(false));
    QCOMPARE(request->value(QStringLiteral("docAvailable")), QJsonValue(true));
    QCOMPARE(request->value(QStringLiteral("hostKexPub")).toString(), kKexPub);
    QCOMPARE(request->value(QStringLiteral("hostLocation")).toObject().value(QStringLiteral("latitude")).toDouble(), 12.9);

    // Kept in a variable so that the very same frame can be sent again below.
    const QJsonObject result = typed(QStringLiteral("remote_sign_result"), QStringLiteral("s-1"),
                                     {{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("0a0b0c")}});
    m_userPeer->send(result);
    QVERIFY(m_userPeer->waitFor(QStringLiteral("result_ack"), QStringLiteral("s-1")));
    auto delivered = m_hostPeer->waitFor(QStringLiteral("sign_result"), QStringLiteral("s-1"));
    QVERIFY(delivered);
    QCOMPARE(delivered->value(QStringLiteral("approved")).toBool(), true);
    QCOMPARE(delivered->value(QStringLiteral("signature")).toString(), QStringLiteral("0a0b0c"));
    // The request named no certificate. The host is linked to one, and the result tells it which
    // one was used.
    QCOMPARE(delivered->value(QStringLiteral("certId")).toInteger(), m_certId);

    // The application resends until acknowledged: each copy is acknowledged,
    // the host hears of the result once.
    m_userPeer->send(result);
    QVERIFY(m_userPeer->waitFor(QStringLiteral("result_ack"), QStringLiteral("s-1")));
    // The fence for the check below: a second sign_result would have been sent to this socket
    // before the pong, because the user's repeated result was already acknowledged when the ping
    // went out. A timeout of 0 is then enough to prove it absent.
    m_hostPeer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("pong")));
    QVERIFY(!m_hostPeer->waitFor(QStringLiteral("sign_result"), {}, 0));

    // Until the host acknowledges it, a reconnecting host gets the result again.
    auto again = connectHost(*m_server, m_host);
    // The first host channel took the result but sent no sign_result_ack, so receiving a frame
    // does not count as acknowledging it. This connection uses the same host credentials.
    QVERIFY(again);
    QVERIFY(again->waitFor(QStringLiteral("sign_result"), QStringLiteral("s-1")));
    again->send(typed(QStringLiteral("sign_result_ack"), QStringLiteral("s-1")));
    // Waiting for the pong makes sure the acknowledgement has been handled before the next
    // connection opens. Frames on two different sockets have no order between them, so without it
    // the third channel might still be given the result.
    again->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(again->waitFor(QStringLiteral("pong")));
    auto third = connectHost(*m_server, m_host);
    QVERIFY(third);
    third->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(third->waitFor(QStringLiteral("pong")));
    // The acknowledgement came on another connection than the one that made the request, and it
    // settled the result for the host as a whole.
    QVERIFY(!third->waitFor(QStringLiteral("sign_result"), {}, 0));

    // A sealed answer is passed on as given; a denial needs no signature.
    m_hostPeer->send(signRequest(QStringLiteral("s-2")));
    // The first host channel still works after the two later connections: its request gets
    // through, and the answer below comes back on it.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("s-2")));
    m_userPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("s-2"),
                           {{QStringLiteral("approved"), false}, {QStringLiteral("error"), QStringLiteral("denied")}}));
    delivered = m_hostPeer->waitFor(QStringLiteral("sign_result"), QStringLiteral("s-2"));
    QVERIFY(delivered);
    QCOMPARE(delivered->value(QStringLiteral("approved")).toBool(), false);
    QCOMPARE(delivered->value(QStringLiteral("error")).toString(), QStringLiteral("denied"));
}

// A request made while the user has no channel is accepted and kept, then delivered once the user
// connects.
void TestRelay::requestsWaitForAnOfflineUser()
{
    m_userPeer.reset();
    m_hostPeer->send(signRequest(QStringLiteral("later-1")));
    m_hostPeer->send(signRequest(QStringLiteral("later-2")));
    // Frames on one socket are handled in order, so the acceptance of the second request implies
    // the first has been dealt with too.
    auto accepted = m_hostPeer->waitFor(QStringLiteral("sign_accepted"), QStringLiteral("later-2"));
    QVERIFY(accepted);
    // Accepted, yet delivered to no channel. A host can tell from this that the user is not
    // online.
    QCOMPARE(accepted->value(QStringLiteral("delivered")).toInt(), 0);
    m_userPeer = m_server->connectUser(m_user);
    QVERIFY(m_userPeer);
    // Delivered in the order they were made.
    for (const QString &expected : {QStringLiteral("later-1"), QStringLiteral("later-2")}) {
        // No session id is given, so this takes the next request whichever it is. Waiting for each
        // id by name would pass in any order.
        const auto request = m_userPeer->waitFor(QStringLiteral("remote_sign_request"));
        QVERIFY(request);
        QCOMPARE(request->value(QStringLiteral("sessionId")).toString(), expected);
    }
}

// The two ways a request ends without an answer. The user's channel gets remote_sign_cancelled for
// both and tells them apart by the reason, while the host gets cancel_ack in one case and
// sign_expired in the other.
void TestRelay::cancellationAndExpiry()
{
    m_hostPeer->send(signRequest(QStringLiteral("c-1")));
    // The request must have reached the user before it is cancelled, otherwise there would be
    // nothing to withdraw from the channel.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("c-1")));
    m_hostPeer->send(typed(QStringLiteral("cancel"), QStringLiteral("c-1")));
    const auto ack = m_hostPeer->waitFor(QStringLiteral("cancel_ack"), QStringLiteral("c-1"));
    QVERIFY(ack);
    QCOMPARE(ack->value(QStringLiteral("cancelled")).toBool(), true);
    const auto withdrawn = m_userPeer->waitFor(QStringLiteral("remote_sign_cancelled"), QStringLiteral("c-1"));
    QVERIFY(withdrawn);
    QCOMPARE(withdrawn->value(QStringLiteral("reason")).toString(), QStringLiteral("withdrawn"));
    // A result that comes after the cancellation is answered with an error for
    // that session, which also ends the application's resending.
    m_userPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("c-1"),
                           {{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("00")}}));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("error"), QStringLiteral("c-1")));

    // A request lives no longer than the host asked (a short time here).
    m_hostPeer->send(signRequest(QStringLiteral("c-2"), {{QStringLiteral("timeoutSeconds"), 0.05}}));
    // With a life of 50 ms the request may already have expired when this runs. That does no harm:
    // received frames stay queued in the Peer, so the request is still found.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("c-2")));
    // Nobody sent anything to cause this; the server's own timer ends the request and informs both
    // sides.
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("sign_expired"), QStringLiteral("c-2")));
    const auto expired = m_userPeer->waitFor(QStringLiteral("remote_sign_cancelled"), QStringLiteral("c-2"));
    QVERIFY(expired);
    QCOMPARE(expired->value(QStringLiteral("reason")).toString(), QStringLiteral("expired"));
}

// The server makes up a code and sends it to both sides. The host has the server check what its
// operator typed and is told the verdict. A correct code ends the request, as does totp_done from
// the host.
void TestRelay::verificationCodes()
{
    m_hostPeer->send({{QStringLiteral("type"), QStringLiteral("totp_request")}, {QStringLiteral("sessionId"), QStringLiteral("t-1")},
                      {QStringLiteral("website"), QStringLiteral("https://portal.example")}});
    const auto issued = m_hostPeer->waitFor(QStringLiteral("totp_issued"), QStringLiteral("t-1"));
    QVERIFY(issued);
    const QString code = issued->value(QStringLiteral("code")).toString();
    // The code is a string and is checked as one, so leading zeros count: 004217 is valid, while
    // the number 4217 would not match.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch());
    const auto request = m_userPeer->waitFor(QStringLiteral("host_totp_request"), QStringLiteral("t-1"));
    QVERIFY(request);
    // Both sides must hold the same code, since the user reads it from one and it is checked for
    // the other.
    QCOMPARE(request->value(QStringLiteral("code")).toString(), code);
    const QDateTime expires = QDateTime::fromString(request->value(QStringLiteral("expiresAt")).toString(), Qt::ISODateWithMs);
    QVERIFY(expires > QDateTime::currentDateTimeUtc());
    // ISO text without an offset or Z would be read as local time. The check makes sure the server
    // marks its times as UTC, so that an application in another time zone does not misjudge the
    // expiry.
    QCOMPARE(expires.timeSpec(), Qt::UTC);

    // The host checks the code its operator typed.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    // Must differ from the real code, whatever that is: 123456 is tried as 000000, and a real
    // 000000 as 111111. A fixed wrong value could by chance be the right one.
    m_hostPeer->send(typed(QStringLiteral("totp_verify"), QStringLiteral("t-1"), {{QStringLiteral("code"), wrong}}));
    auto verdict = m_hostPeer->waitFor(QStringLiteral("totp_verify_result"), QStringLiteral("t-1"));
    QVERIFY(verdict && !verdict->value(QStringLiteral("ok")).toBool());
    // The wrong attempt did not use up the request; the right code is still accepted after it.
    m_hostPeer->send(typed(QStringLiteral("totp_verify"), QStringLiteral("t-1"), {{QStringLiteral("code"), code}}));
    verdict = m_hostPeer->waitFor(QStringLiteral("totp_verify_result"), QStringLiteral("t-1"));
    QVERIFY(verdict && verdict->value(QStringLiteral("ok")).toBool());
    // Tells the application that the code has been used and need no longer be shown.
    const auto done = m_userPeer->waitFor(QStringLiteral("host_totp_done"), QStringLiteral("t-1"));
    QVERIFY(done);
    QCOMPARE(done->value(QStringLiteral("reason")).toString(), QStringLiteral("done"));

    // A code request takes no signing result.
    m_hostPeer->send({{QStringLiteral("type"), QStringLiteral("totp_request")}, {QStringLiteral("sessionId"), QStringLiteral("t-2")}});
    // This request names no website and is relayed all the same.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("host_totp_request"), QStringLiteral("t-2")));
    m_userPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("t-2"),
                           {{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("00")}}));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("error"), QStringLiteral("t-2")));
    // The refused signing result did not end the code request: the host can still close it, and
    // the user's channel still hears of that.
    m_hostPeer->send(typed(QStringLiteral("totp_done"), QStringLiteral("t-2")));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("host_totp_done"), QStringLiteral("t-2")));
}

// Documents pass through the server in pieces. The user's channel asks with its public key, the
// host answers with chunks or a refusal, and each is passed on under the same type and session id.
void TestRelay::documentRelay()
{
    m_hostPeer->send(signRequest(QStringLiteral("d-1"), {{QStringLiteral("docAvailable"), true}}));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("d-1")));
    m_userPeer->send(typed(QStringLiteral("request_document"), QStringLiteral("d-1"), {{QStringLiteral("mobileKexPub"), kKexPub}}));
    // The frame keeps its type on the way to the host, and the key must arrive unchanged because
    // the host needs it to answer.
    const auto asked = m_hostPeer->waitFor(QStringLiteral("request_document"), QStringLiteral("d-1"));
    QVERIFY(asked);
    QCOMPARE(asked->value(QStringLiteral("mobileKexPub")).toString(), kKexPub);

    // Chunks in any order; the first carries the document's description.
    m_hostPeer->send(typed(QStringLiteral("document_chunk"), QStringLiteral("d-1"),
                           {{QStringLiteral("idx"), 1}, {QStringLiteral("total"), 2}, {QStringLiteral("data"), QStringLiteral("world")}}));
    m_hostPeer->send(typed(QStringLiteral("document_chunk"), QStringLiteral("d-1"),
                           {{QStringLiteral("idx"), 0}, {QStringLiteral("total"), 2}, {QStringLiteral("data"), QStringLiteral("hello ")},
                            {QStringLiteral("hostSignPub"), kKexPub}, {QStringLiteral("docName"), QStringLiteral("contract.pdf")},
                            {QStringLiteral("docExt"), QStringLiteral("pdf")}, {QStringLiteral("compressed"), QStringLiteral("gzip")},
                            {QStringLiteral("unexpected"), QStringLiteral("dropped")}}));
    // The server passes chunks on as they come and does not sort them: index 1 was sent first and
    // arrives first. Putting them in order by idx is left to the receiver.
    auto chunk = m_userPeer->waitFor(QStringLiteral("document_chunk"), QStringLiteral("d-1"));
    QVERIFY(chunk);
    QCOMPARE(chunk->value(QStringLiteral("idx")).toInt(), 1);
    QCOMPARE(chunk->value(QStringLiteral("data")).toString(), QStringLiteral("world"));
    chunk = m_userPeer->waitFor(QStringLiteral("document_chunk"), QStringLiteral("d-1"));
    QVERIFY(chunk);
    QCOMPARE(chunk->value(QStringLiteral("idx")).toInt(), 0);
    QCOMPARE(chunk->value(QStringLiteral("docName")).toString(), QStringLiteral("contract.pdf"));
    QCOMPARE(chunk->value(QStringLiteral("compressed")).toString(), QStringLiteral("gzip"));
    QCOMPARE(chunk->value(QStringLiteral("hostSignPub")).toString(), kKexPub);
    // Known fields are passed on and others dropped, so a new field in the chunk format has to be
    // made known to the server before it can reach the application.
    QVERIFY(!chunk->contains(QStringLiteral("unexpected")));

    // A chunk that cannot be placed goes back to the host as an error.
    m_hostPeer->send(typed(QStringLiteral("document_chunk"), QStringLiteral("d-1"),
                           {{QStringLiteral("idx"), QStringLiteral("zero")}, {QStringLiteral("data"), QStringLiteral("x")}}));
    // This chunk has text for its index and no total. The error carries the session id, so the
    // host can tell which transfer it concerns.
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("error"), QStringLiteral("d-1")));
    m_hostPeer->send(typed(QStringLiteral("document_response"), QStringLiteral("d-1"), {{QStringLiteral("error"), QStringLiteral("no document")}}));
    // Also the fence for the check two steps below: it was sent after the bad chunk on the same
    // socket, so a forwarded chunk would be in the queue by now.
    const auto refusal = m_userPeer->waitFor(QStringLiteral("document_response"), QStringLiteral("d-1"));
    QVERIFY(refusal);
    QCOMPARE(refusal->value(QStringLiteral("error")).toString(), QStringLiteral("no document"));
    QVERIFY(!m_userPeer->waitFor(QStringLiteral("document_chunk"), {}, 0)); // the bad chunk never arrived

    // With the host gone, the application hears so at once.
    m_hostPeer.reset();
    m_userPeer->send(typed(QStringLiteral("request_document"), QStringLiteral("d-1"), {{QStringLiteral("mobileKexPub"), kKexPub}}));
    const auto offline = m_userPeer->waitFor(QStringLiteral("document_response"), QStringLiteral("d-1"));
    QVERIFY(offline);
    // Just the presence of a text is checked, so its wording may change. Without an answer the
    // application would wait for a document that cannot come.
    QVERIFY(!offline->value(QStringLiteral("error")).toString().isEmpty());
}

// Each row holds a rule, a request it must refuse with the expected reason, and a request it must
// let through. The second request guards against a rule that blocks too much.
void TestRelay::hostRules_data()
{
    QTest::addColumn<QString>("rule");     // the setting made through the HTTP API
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("website");  // of the refused request; "" for a desktop app
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("allowedWebsite"); // a request the same rule lets through
    // A suspended host has no request that would pass, so allowedWebsite is empty and the test
    // repeats the same website after lifting the suspension.
    QTest::newRow("suspended host") << "suspend" << "" << "https://portal.example/x" << "host_suspended" << "";
    // The plain case: the rule is a bare host name and the request a full address on that host.
    QTest::newRow("blocked site") << "block-site" << "portal.example" << "https://portal.example/x" << "site_blocked"
                                  << "https://other.example";
    // Rule and request are reduced to a host name before they are compared: scheme, path, port,
    // letter case and a leading www do not matter. portal.example.org merely begins with the
    // blocked name and must pass.
    QTest::newRow("blocked site, other form") << "block-site" << "https://WWW.Portal.Example/login" << "portal.example:8443"
                                              << "site_blocked" << "https://portal.example.org";
    // A rule covers the names below it, but at a dot: eu.portal.example is blocked, while
    // notportal.example ends in the same letters and is a different site.
    QTest::newRow("blocked site, subdomain") << "block-site" << "portal.example" << "http://eu.portal.example/sign"
                                             << "site_blocked" << "https://notportal.example";
    // A request without a website counts as coming from a desktop application. This rule must not
    // touch requests that name a website.
    QTest::newRow("blocked local apps") << "block-local-apps" << "" << "" << "local_apps_blocked" << "https://portal.example";
}

// Sets the rule over HTTP, shows that a signing request and a code request are refused with the
// row's reason, then sends an allowed request and shows it is the first the user receives.
void TestRelay::hostRules()
{
    QFETCH(QString, rule);
    QFETCH(QString, value);
    QFETCH(QString, website);
    QFETCH(QString, reason);
    QFETCH(QString, allowedWebsite);
    // The host id is sent as text here and as a number in removedHostLosesItsChannel; the server
    // takes both.
    QJsonObject body{{QStringLiteral("userId"), m_user.id}, {QStringLiteral("hostId"), QString::number(m_host.hostId)}};
    // The rule's name is also the last part of the HTTP path, so block-site posts to
    // /ws/host/block-site. This chain adds the fields that particular endpoint reads; the final
    // branch serves block-site.
    if (rule == QLatin1String("suspend"))
        body.insert(QStringLiteral("suspended"), true);
    else if (rule == QLatin1String("block-local-apps"))
        body.insert(QStringLiteral("blockLocalApps"), true);
    else {
        body.insert(QStringLiteral("site"), value);
        body.insert(QStringLiteral("action"), QStringLiteral("add"));
    }
    // The answer is awaited before any request is sent. HTTP and the channel are separate
    // connections, so otherwise the request could overtake the rule.
    QVERIFY(m_server->http().post(QStringLiteral("/ws/host/") + rule, body, m_user.token).value(QStringLiteral("ok")).toBool());

    QJsonObject refused = signRequest(QStringLiteral("r-1"), {{QStringLiteral("appName"), QStringLiteral("Desktop Signer")}});
    // For a desktop application the field is taken out altogether, and appName alone describes the
    // source. An empty cell in the table thus means no website, not an empty one.
    if (website.isEmpty())
        refused.remove(QStringLiteral("website"));
    else
        refused[QStringLiteral("website")] = website;
    m_hostPeer->send(refused);
    const auto refusal = m_hostPeer->waitFor(QStringLiteral("sign_refused"), QStringLiteral("r-1"));
    QVERIFY(refusal);
    QCOMPARE(refusal->value(QStringLiteral("reason")).toString(), reason);
    // The reason is a fixed word for programs; error is text for people, so it is merely required
    // to be there.
    QVERIFY(!refusal->value(QStringLiteral("error")).toString().isEmpty());
    // Code requests follow the same rules.
    QJsonObject code = refused;
    // The copy keeps the website or its absence, so the same rule applies. It needs its own
    // session id so that its refusal can be told from the first one.
    code[QStringLiteral("type")] = QStringLiteral("totp_request");
    code[QStringLiteral("sessionId")] = QStringLiteral("r-2");
    m_hostPeer->send(code);
    QCOMPARE(m_hostPeer->waitFor(QStringLiteral("sign_refused"), QStringLiteral("r-2"))->value(QStringLiteral("reason")).toString(), reason);

    // The user never sees the refused requests: the first thing that reaches the
    // channel is a request the rule lets through (or one made after lifting it).
    if (rule == QLatin1String("suspend")) {
        // The same body is posted again with the flag turned off, which lifts the suspension on
        // the open channel without a reconnect.
        body[QStringLiteral("suspended")] = false;
        QVERIFY(m_server->http().post(QStringLiteral("/ws/host/suspend"), body, m_user.token).value(QStringLiteral("ok")).toBool());
    }
    m_hostPeer->send(signRequest(QStringLiteral("r-3"), {{QStringLiteral("website"), allowedWebsite.isEmpty() ? website : allowedWebsite}}));
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("sign_accepted"), QStringLiteral("r-3")));
    // Waits for any signing request, not for r-3 by name. Had r-1 slipped through, it would be
    // first in the queue and the comparison would fail.
    const auto first = m_userPeer->waitFor(QStringLiteral("remote_sign_request"));
    QVERIFY(first);
    QCOMPARE(first->value(QStringLiteral("sessionId")).toString(), QStringLiteral("r-3"));
    // Covers the refused code request r-2. It was sent before r-3 on the same socket, so it would
    // have arrived by now.
    QVERIFY(!m_userPeer->waitFor(QStringLiteral("host_totp_request"), {}, 0));
}

// Each row names one change to a valid request and the reason expected for it. The change is a
// keyword that malformedHostRequests turns into an edit.
void TestRelay::malformedHostRequests_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("hash too short") << "short-hash" << "invalid_request";
    QTest::newRow("hash not hex") << "not-hex" << "invalid_request";
    QTest::newRow("unknown algorithm") << "md5" << "invalid_request";
    QTest::newRow("SHA-1 length for SHA-256") << "sha1-length" << "invalid_request";
    QTest::newRow("session id with a space") << "bad-id" << "invalid_request";
    QTest::newRow("host key of 31 bytes") << "short-key" << "invalid_request";
    QTest::newRow("website that is no address") << "bad-website" << "invalid_request";
    // A well-formed id that this host may not use gets a reason of its own, unlike the ids below
    // that are malformed in themselves.
    QTest::newRow("certificate not linked to the host") << "other-cert" << "cert_not_linked";
    // A certificate id that names no certificate is never taken for the only one.
    QTest::newRow("certificate id that is no number") << "cert-text" << "invalid_request";
    QTest::newRow("certificate id with a fraction") << "cert-fraction" << "invalid_request";
    QTest::newRow("certificate id that is a boolean") << "cert-bool" << "invalid_request";
    QTest::newRow("certificate id of zero") << "cert-zero" << "invalid_request";
    // The limit holds for a location of any JSON type. An object, a text and an array are tried
    // because a check on objects alone would let the other two through.
    QTest::newRow("location object too large") << "big-location" << "invalid_request";
    QTest::newRow("location text too large") << "big-location-text" << "invalid_request";
    QTest::newRow("location array too large") << "big-location-array" << "invalid_request";
    // Here the request itself is valid; it is refused because an identical one is still open.
    QTest::newRow("session id in use") << "duplicate" << "duplicate_session";
}

void TestRelay::malformedHostRequests()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    // Kept apart from the request because one case changes the id, and the refusal is awaited
    // under the id that was sent.
    QString sid = QStringLiteral("m-1");
    QJsonObject request = signRequest(sid);
    // Each branch spoils one field. 62 digits are still whole bytes, so the length must be checked
    // and not just the parity. The g replaces a digit and keeps the length at 64. 40 digits would
    // suit SHA-1, but no algorithm is named and SHA-256 applies. The id "m 1" is stored in sid as
    // well. The array holds 9000 texts of 100 characters, each small but 900,000 characters
    // together.
    if (change == QLatin1String("short-hash"))
        request[QStringLiteral("hash")] = kHash.left(62);
    else if (change == QLatin1String("not-hex"))
        request[QStringLiteral("hash")] = QString(kHash).replace(0, 1, u'g');
    else if (change == QLatin1String("md5"))
        request[QStringLiteral("hashAlgorithm")] = QStringLiteral("MD5");
    else if (change == QLatin1String("sha1-length"))
        request[QStringLiteral("hash")] = kHash.left(40);
    else if (change == QLatin1String("bad-id"))
        request[QStringLiteral("sessionId")] = sid = QStringLiteral("m 1");
    else if (change == QLatin1String("short-key"))
        request[QStringLiteral("hostKexPub")] = QString::fromLatin1(QByteArray(31, 'k').toBase64());
    else if (change == QLatin1String("bad-website"))
        request[QStringLiteral("website")] = QStringLiteral("https://exa mple/");
    else if (change == QLatin1String("other-cert"))
        request[QStringLiteral("certId")] = m_certId + 1000;
    else if (change == QLatin1String("cert-text"))
        request[QStringLiteral("certId")] = QStringLiteral("first");
    else if (change == QLatin1String("cert-fraction"))
        request[QStringLiteral("certId")] = m_certId + 0.5;
    else if (change == QLatin1String("cert-bool"))
        request[QStringLiteral("certId")] = true;
    else if (change == QLatin1String("cert-zero"))
        request[QStringLiteral("certId")] = 0;
    else if (change == QLatin1String("big-location"))
        request[QStringLiteral("hostLocation")] = QJsonObject{{QStringLiteral("city"), QString(8 * 1024, u'c')}};
    else if (change == QLatin1String("big-location-text"))
        request[QStringLiteral("hostLocation")] = QString(900 * 1024, u'c');
    else if (change == QLatin1String("big-location-array"))
        request[QStringLiteral("hostLocation")] = QJsonArray::fromStringList(QStringList(9000, QString(100, u'c')));
    else if (change == QLatin1String("duplicate")) {
        // The first copy must go all the way through, and its frame must be taken from the user's
        // queue. Otherwise the final check would find this request and not m-ok.
        m_hostPeer->send(request);
        QVERIFY(m_hostPeer->waitFor(QStringLiteral("sign_accepted"), sid));
        QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), sid));
    }
    m_hostPeer->send(request);
    // The refusal repeats the session id even when the id itself is what is wrong, so the host can
    // match it to its request.
    const auto refusal = m_hostPeer->waitFor(QStringLiteral("sign_refused"), sid);
    QVERIFY(refusal);
    QCOMPARE(refusal->value(QStringLiteral("reason")).toString(), reason);
    // A valid request afterwards shows two things: the host's channel survived the bad one, and,
    // being the first the user sees, that the bad one was not relayed.
    m_hostPeer->send(signRequest(QStringLiteral("m-ok")));
    const auto first = m_userPeer->waitFor(QStringLiteral("remote_sign_request"));
    QCOMPARE(first->value(QStringLiteral("sessionId")).toString(), QStringLiteral("m-ok"));
}

// Two accounts on one server. Bob's application and host try each kind of frame that names Alice's
// session, and none may reach or change her request.
void TestRelay::usersAreKeptApart()
{
    // Bob has his own certificate, host and channel.
    const Account bob = m_server->createAccount(QStringLiteral("bob@example.com"));
    // Linked to Bob's own certificate, so that his host is fully valid and the refusals below are
    // due to ownership alone.
    const LinkedHost bobHost = linkHost(*m_server, bob, registerCert(*m_server, bob, m_otherCert), QStringLiteral("BOB-PC"));
    auto bobHostPeer = connectHost(*m_server, bobHost);
    auto bobPeer = m_server->connectUser(bob);
    QVERIFY(bobHostPeer && bobPeer);

    m_hostPeer->send(signRequest(QStringLiteral("alice-1"), {{QStringLiteral("docAvailable"), true}}));
    // Alice's request must be open before Bob acts on it; otherwise his frames would fail simply
    // because there was no such session.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("alice-1")));
    bobHostPeer->send(signRequest(QStringLiteral("bob-1")));
    // Taken without an id: if Alice's earlier request had gone to Bob's channel too, it would be
    // found here first.
    const auto first = bobPeer->waitFor(QStringLiteral("remote_sign_request"));
    QVERIFY(first);
    QCOMPARE(first->value(QStringLiteral("sessionId")).toString(), QStringLiteral("bob-1"));

    // Bob cannot answer, fetch or cancel Alice's request.
    bobPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("alice-1"),
                        {{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("ff")}}));
    QVERIFY(bobPeer->waitFor(QStringLiteral("error"), QStringLiteral("alice-1")));
    bobPeer->send(typed(QStringLiteral("request_document"), QStringLiteral("alice-1"), {{QStringLiteral("mobileKexPub"), kKexPub}}));
    // A document request is refused with document_response, not with error, the same kind of frame
    // the application gets when the host is offline.
    QVERIFY(bobPeer->waitFor(QStringLiteral("document_response"), QStringLiteral("alice-1")));
    bobHostPeer->send(typed(QStringLiteral("cancel"), QStringLiteral("alice-1")));
    QVERIFY(bobHostPeer->waitFor(QStringLiteral("error"), QStringLiteral("alice-1")));
    bobHostPeer->send(typed(QStringLiteral("document_chunk"), QStringLiteral("alice-1"),
                            {{QStringLiteral("idx"), 0}, {QStringLiteral("total"), 1}, {QStringLiteral("data"), QStringLiteral("x")}}));
    // Without this check, Bob's host could slip content into the document that Alice is shown
    // before she signs.
    QVERIFY(bobHostPeer->waitFor(QStringLiteral("error"), QStringLiteral("alice-1")));
    // Bob's host cannot use Alice's certificate either.
    bobHostPeer->send(signRequest(QStringLiteral("bob-2"), {{QStringLiteral("certId"), m_certId}}));
    // The answer is cert_not_linked, the same as for an id that does not exist, so it does not
    // reveal that the certificate belongs to someone else.
    QCOMPARE(bobHostPeer->waitFor(QStringLiteral("sign_refused"), QStringLiteral("bob-2"))->value(QStringLiteral("reason")).toString(),
             QStringLiteral("cert_not_linked"));

    // Alice's request is untouched: her answer still goes through to her host only.
    m_userPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("alice-1"),
                           {{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("aa")}}));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("result_ack"), QStringLiteral("alice-1")));
    // The signature is aa and not the ff that Bob sent, so his attempt left no trace in the
    // request.
    QCOMPARE(m_hostPeer->waitFor(QStringLiteral("sign_result"), QStringLiteral("alice-1"))->value(QStringLiteral("signature")).toString(),
             QStringLiteral("aa"));
    // The fence again: Alice's result has been delivered by now, so a copy sent to Bob's host
    // would have to precede this pong.
    bobHostPeer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(bobHostPeer->waitFor(QStringLiteral("pong")));
    QVERIFY(!bobHostPeer->waitFor(QStringLiteral("sign_result"), {}, 0));
    QVERIFY(!m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("bob-1"), 0));
}

// A session is identified by the account together with the id, not by the id alone. Both hosts use
// the same id at once, and each request keeps its own data, answer and host.
void TestRelay::sessionIdsAreScopedPerAccount()
{
    const Account bob = m_server->createAccount(QStringLiteral("bob@example.com"));
    const LinkedHost bobHost = linkHost(*m_server, bob, registerCert(*m_server, bob, m_otherCert), QStringLiteral("BOB-PC"));
    auto bobHostPeer = connectHost(*m_server, bobHost);
    auto bobPeer = m_server->connectUser(bob);
    QVERIFY(bobHostPeer && bobPeer);

    // Bob's host learns nothing of the id Alice's host is using: it takes it too.
    const QString shared = QStringLiteral("shared-1");
    // The location is given for Alice's request and not for Bob's. Finding it in her frame below
    // shows that the second request under the same id did not replace the first.
    m_hostPeer->send(signRequest(shared, {{QStringLiteral("hostLocation"), QJsonObject{{QStringLiteral("city"), QStringLiteral("Pune")}}}}));
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("sign_accepted"), shared));
    bobHostPeer->send(signRequest(shared));
    const auto bobAccepted = bobHostPeer->waitFor(QStringLiteral("sign_accepted"), shared);
    // A refusal here would tell one account which ids another is using.
    QVERIFY2(bobAccepted, "a session id in use under another account is refused");
    QVERIFY(bobPeer->waitFor(QStringLiteral("remote_sign_request"), shared));
    const auto aliceRequest = m_userPeer->waitFor(QStringLiteral("remote_sign_request"), shared);
    QVERIFY(aliceRequest);
    QCOMPARE(aliceRequest->value(QStringLiteral("hostLocation")).toObject().value(QStringLiteral("city")).toString(), QStringLiteral("Pune"));

    // Each answer reaches its own host only.
    m_userPeer->send(typed(QStringLiteral("remote_sign_result"), shared,
                           {{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("aa")}}));
    QCOMPARE(m_hostPeer->waitFor(QStringLiteral("sign_result"), shared)->value(QStringLiteral("signature")).toString(), QStringLiteral("aa"));
    // Waits 300 ms instead of using a ping. Bob's own request is still open, so a result meant for
    // Alice's host could arrive under the same id and look like his.
    QVERIFY(!bobHostPeer->waitFor(QStringLiteral("sign_result"), shared, 300));
    // A denial needs neither a signature nor an error text.
    bobPeer->send(typed(QStringLiteral("remote_sign_result"), shared, {{QStringLiteral("approved"), false}}));
    QCOMPARE(bobHostPeer->waitFor(QStringLiteral("sign_result"), shared)->value(QStringLiteral("approved")).toBool(), false);
    // Bob's host cannot cancel or acknowledge Alice's, and within one account
    // an id still names one request.
    bobHostPeer->send(typed(QStringLiteral("cancel"), QStringLiteral("shared-2")));
    QVERIFY(bobHostPeer->waitFor(QStringLiteral("error"), QStringLiteral("shared-2")));
    // Alice's request has been answered, but her host has not acknowledged the result, so the id
    // is still taken.
    m_hostPeer->send(signRequest(shared));
    QCOMPARE(m_hostPeer->waitFor(QStringLiteral("sign_refused"), shared)->value(QStringLiteral("reason")).toString(),
             QStringLiteral("duplicate_session"));
}

// Timeouts that do not fit a 64-bit count of milliseconds. Converting such a double to an integer
// is undefined in C++, so the limit has to be applied before the conversion.
void TestRelay::hugeTimeoutsAreClamped_data()
{
    QTest::addColumn<double>("seconds");
    // 1e16 seconds are 1e19 milliseconds, above the 64-bit maximum of about 9.22e18.
    QTest::newRow("1e16 seconds") << 1e16;
    QTest::newRow("1e300 seconds") << 1e300;
    // 9.3e15 seconds make 9.3e18 milliseconds. The number of seconds fits in 64 bits and the
    // product does not, so a check made before multiplying would miss it.
    QTest::newRow("just past the 64-bit milliseconds") << 9.3e15;
    // Multiplying this by 1000 gives infinity, so the clamp must cope with that too.
    QTest::newRow("largest double") << std::numeric_limits<double>::max();
}

void TestRelay::hugeTimeoutsAreClamped()
{
    QFETCH(double, seconds);
    const QString sid = QStringLiteral("long-1");
    // Taken before sending, so the life measured from it includes the time the frame was on its
    // way.
    const QDateTime asked = QDateTime::currentDateTimeUtc();
    m_hostPeer->send(signRequest(sid, {{QStringLiteral("timeoutSeconds"), seconds}}));
    const auto accepted = m_hostPeer->waitFor(QStringLiteral("sign_accepted"), sid);
    QVERIFY(accepted);
    // The longest life a request may have, not an expiry at once.
    const QDateTime expires = QDateTime::fromString(accepted->value(QStringLiteral("expiresAt")).toString(), Qt::ISODateWithMs);
    const qint64 ttl = Server::defaults().requestTtlMs;
    // The expiry must lie within a minute of the server's longest life, on either side, which
    // leaves room for a slow machine. An overflow would put it far off or in the past.
    QVERIFY2(asked.msecsTo(expires) > ttl - 60 * 1000 && asked.msecsTo(expires) <= ttl + 60 * 1000,
             qPrintable(expires.toString(Qt::ISODateWithMs)));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), sid));
    // The announced time could be right while the timer behind it was set wrongly. Half a second
    // without sign_expired shows that the request really stays open.
    QVERIFY(!m_hostPeer->waitFor(QStringLiteral("sign_expired"), sid, 500));
}

// A connection must introduce itself with valid credentials before anything else. Otherwise it
// gets an error and is closed; one that says nothing is closed after a time limit.
void TestRelay::helloIsRequired()
{
    auto options = Server::defaults();
    // Short, so that the silent connection below is closed quickly. It must be set before
    // setUpServer, which starts the server with it.
    options.helloTimeoutMs = 100;
    // Has to come before the table, which is built from the ids and tokens it creates.
    setUpServer(options);
    struct Case { const char *name; QJsonObject hello; };
    // The cases take valid values and spoil one point: an invented token, a real token with
    // another user's id, a number for a token, a user's token offered by a host. The last is a
    // well-formed frame that is out of place before the hello.
    const QList<Case> cases{
        {"wrong token", {{QStringLiteral("type"), QStringLiteral("mobile_connect")}, {QStringLiteral("userId"), QString::number(m_user.id)},
                         {QStringLiteral("sessionToken"), QString(64, u'a')}}},
        {"another user's id", {{QStringLiteral("type"), QStringLiteral("mobile_connect")}, {QStringLiteral("userId"), QString::number(m_user.id + 1)},
                               {QStringLiteral("sessionToken"), m_user.token}}},
        {"token of wrong type", {{QStringLiteral("type"), QStringLiteral("mobile_connect")}, {QStringLiteral("sessionToken"), 5}}},
        {"host with a wrong token", {{QStringLiteral("type"), QStringLiteral("host_connect")}, {QStringLiteral("hostId"), m_host.hostId},
                                     {QStringLiteral("hostToken"), m_user.token}}},
        {"anything before the hello", {{QStringLiteral("type"), QStringLiteral("remote_sign_result")}, {QStringLiteral("sessionId"), QStringLiteral("x")},
                                       {QStringLiteral("approved"), true}}},
    };
    for (const Case &c : cases) {
        // A new connection for each case, because the server closes it after the first bad hello.
        Peer peer;
        QVERIFY(peer.open(m_server->wsUrl()));
        peer.send(c.hello);
        // The error has to arrive before the closing, so that a client can learn why it was turned
        // away. The case's name is printed if the check fails.
        QVERIFY2(peer.waitFor(QStringLiteral("error")).has_value(), c.name);
        QVERIFY2(peer.waitClosed(), c.name);
    }
    // Silence ends the connection too, and only a /ws path is served.
    Peer silent;
    QVERIFY(silent.open(m_server->wsUrl()));
    // No frame is expected here, just the closing.
    QVERIFY(silent.waitClosed());
    Peer elsewhere;
    // The result of open is not checked: the server may refuse the handshake or close the
    // connection afterwards, and either way it must end up closed.
    elsewhere.open(QString(m_server->wsUrl()).replace(QStringLiteral("/ws"), QStringLiteral("/other")));
    QVERIFY(elsewhere.waitClosed());
    // The valid channels are not affected.
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(m_userPeer->waitFor(QStringLiteral("pong")));
}

// Bad input costs the sender that one frame, not the channel. The first half sends frames that
// cannot be understood, the second half approvals whose signature is unusable.
void TestRelay::badFramesAreDropped()
{
    // Text that is not JSON, JSON that is not an object, a missing or non-text type, an unknown
    // type, and known types with a missing or wrongly typed session id. No reply is awaited for
    // these; what counts is that the channel answers afterwards.
    for (const QString &frame : {QStringLiteral("not json"), QStringLiteral("[1,2]"), QStringLiteral("{}"),
                                 QStringLiteral("{\"type\":5}"), QStringLiteral("{\"type\":\"no_such_type\"}"),
                                 QStringLiteral("{\"type\":\"remote_sign_result\"}"),
                                 QStringLiteral("{\"type\":\"request_document\",\"sessionId\":[]}"),
                                 QStringLiteral("\"just a string\"")})
        m_userPeer->sendText(frame);
    // The length is given because the data begins with a zero byte; measured as a C string it
    // would be empty.
    m_userPeer->socket().sendBinaryMessage(QByteArray("\x00\x01binary", 8));
    m_userPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("nope"), {{QStringLiteral("approved"), QStringLiteral("yes")}}));
    // This frame has a usable session id, so the error can name it.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("error"), QStringLiteral("nope")));
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(m_userPeer->waitFor(QStringLiteral("pong")));
    QVERIFY(m_userPeer->isOpen());

    // An approval must carry a signature, and a signature must be hex.
    m_hostPeer->send(signRequest(QStringLiteral("b-1")));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("b-1")));
    // No signature, one that is not hex, and a number in place of text. Each is answered with an
    // error and the request stays open, so the next attempt concerns the same session.
    for (const QJsonObject &extra : {QJsonObject{{QStringLiteral("approved"), true}},
                                     QJsonObject{{QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("xyz")}},
                                     QJsonObject{{QStringLiteral("approved"), true}, {QStringLiteral("signature"), 12}}}) {
        m_userPeer->send(typed(QStringLiteral("remote_sign_result"), QStringLiteral("b-1"), extra));
        QVERIFY(m_userPeer->waitFor(QStringLiteral("error"), QStringLiteral("b-1")));
    }
    for (const QString &frame : {QStringLiteral("not json"), QStringLiteral("{\"type\":\"no_such_type\"}")})
        m_hostPeer->sendText(frame);
    m_hostPeer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("pong")));
    // None of the three bad approvals was passed on. They were all answered before the ping was
    // sent, so a result would have come ahead of the pong.
    QVERIFY(!m_hostPeer->waitFor(QStringLiteral("sign_result"), {}, 0));
}

// A message above the size limit closes the connection that sent it. Other channels, even of the
// same account, go on, and a message just under the limit still passes.
void TestRelay::oversizedFrameClosesOnlyThatChannel()
{
    auto options = Server::defaults();
    // 64 KiB, so that both sides of the limit can be tried with small messages.
    options.maxWsMessage = 64 * 1024;
    setUpServer(options);
    // An account may have several channels open at once. This one is sacrificed, so that
    // m_userPeer can show it was not affected.
    auto second = m_server->connectUser(m_user);
    QVERIFY(second);
    // A valid ping apart from its 100 KiB of padding, so its size is the sole reason for closing.
    second->send({{QStringLiteral("type"), QStringLiteral("ping")}, {QStringLiteral("pad"), QString(100 * 1024, u'x')}});
    QVERIFY(second->waitClosed());
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("ping")}});
    QVERIFY(m_userPeer->waitFor(QStringLiteral("pong")));
    // A document chunk as large as allowed still passes.
    m_hostPeer->send(signRequest(QStringLiteral("big")));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("big")));
    m_userPeer->send(typed(QStringLiteral("request_document"), QStringLiteral("big"), {{QStringLiteral("mobileKexPub"), kKexPub}}));
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("request_document"), QStringLiteral("big")));
    // 60 KiB of data leave 4 KiB of the 64 KiB limit for the other fields and the JSON around
    // them. The data is plain ASCII without characters to escape, so one character is one byte on
    // the wire.
    m_hostPeer->send(typed(QStringLiteral("document_chunk"), QStringLiteral("big"),
                           {{QStringLiteral("idx"), 0}, {QStringLiteral("total"), 1}, {QStringLiteral("data"), QString(60 * 1024, u'A')}}));
    QCOMPARE(m_userPeer->waitFor(QStringLiteral("document_chunk"), QStringLiteral("big"))->value(QStringLiteral("data")).toString().size(),
             60 * 1024);
}

// Removing a host over HTTP takes effect on its open channel at once. The host is told and
// disconnected, and its open requests are withdrawn from the user.
void TestRelay::removedHostLosesItsChannel()
{
    // Left open on purpose, so that there is a request to withdraw when the host is removed.
    m_hostPeer->send(signRequest(QStringLiteral("gone-1")));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("gone-1")));
    QVERIFY(m_server->http()
                .post(QStringLiteral("/ws/host/remove"), {{QStringLiteral("userId"), m_user.id}, {QStringLiteral("hostId"), m_host.hostId}},
                      m_user.token)
                .value(QStringLiteral("ok")).toBool());
    // The error concerns the channel and not a session, so it is awaited without an id. It must
    // come before the closing.
    QVERIFY(m_hostPeer->waitFor(QStringLiteral("error")));
    QVERIFY(m_hostPeer->waitClosed());
    // No host is left to receive an answer, so the application must stop offering the request.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_cancelled"), QStringLiteral("gone-1")));
}

// The variant without a GUI: it creates a QCoreApplication, which gives the sockets and timers
// their event loop and needs no display. The moc file is included below because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
