// Access checks between two users: every call with one user's token and the
// other user's ids is refused, leaves the other's data as it was and shows none
// of it. Calls without a valid token are refused too.

#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace testsupport;

// Puts two users on one running server, gives A a certificate, a linked host, an unused link code
// and one history record, then tries to reach them with B's token or with no valid one. The
// refusal cases read A's data before and after through snapshotOfA and compare the two, so a call
// that is refused but still changes something is caught. QtTest runs initTestCase first, then the
// slots in declaration order, with each _data slot filling the table its test reads row by row.
// All cases share the server and both accounts, so a case that changes A has to put it back.
class TestAccess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void otherUsersIdsAreRefused_data();
    void otherUsersIdsAreRefused();
    void ownListsShowNothingOfTheOther();
    void callsWithoutValidTokenAreRefused_data();
    void callsWithoutValidTokenAreRefused();

private:
    QJsonObject snapshotOfA();

    // Holds the certificate and key files. Being the first data member it is destroyed last, after
    // the certificates and the server declared below it.
    QTemporaryDir m_dir;
    TestCert m_certA;
    TestCert m_certB;
    std::unique_ptr<Server> m_server;
    Account m_a;
    Account m_b;
    qint64 m_certIdA = 0;
    // Id of a link code that no host has used yet, the target of the cancel rows.
    qint64 m_linkIdA = 0;
    LinkedHost m_hostA;
};

// A QVERIFY that fails here returns at once and QtTest then skips the test slots, so the cases can
// count on the ids below being set.
void TestAccess::initTestCase()
{
    // The name given here is searched for in each refusal by otherUsersIdsAreRefused; change both
    // together.
    QVERIFY(m_certA.create(m_dir.path(), QStringLiteral("Alice Signer"), QStringLiteral("ec")));
    QVERIFY(m_certB.create(m_dir.path(), QStringLiteral("Bob Signer"), QStringLiteral("ec")));
    // One server for all cases: every case checks that A's data stayed as it was.
    m_server = std::make_unique<Server>();
    QVERIFY(m_server->start());
    m_a = m_server->createAccount(QStringLiteral("alice@example.com"));
    m_b = m_server->createAccount(QStringLiteral("bob@example.com"));
    // Two equal ids would let B's calls pass as A's own, and the refusals would then prove
    // nothing.
    QVERIFY(m_a.id > 0 && m_b.id > 0 && m_a.id != m_b.id);
    m_certIdA = registerCert(*m_server, m_a, m_certA);
    QVERIFY(m_certIdA > 0);
    // With a certificate of its own, B has a list of exactly one entry, which tells "only B's"
    // apart from "nothing at all".
    QVERIFY(registerCert(*m_server, m_b, m_certB) > 0);
    m_hostA = linkHost(*m_server, m_a, m_certIdA);
    QVERIFY(m_hostA.hostId > 0);
    Http &http = m_server->http();
    // The code linkHost generated was used up by linking the host, so a second one is requested to
    // have something left to cancel.
    http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), m_certIdA}}, m_a.token);
    const QJsonArray links = http.get(QStringLiteral("/ws/cert-link/list?certId=") + QString::number(m_certIdA), m_a.token)
                                 .value(QStringLiteral("links")).toArray();
    // The list can hold both codes, the used one and the new one; only an entry whose "used" is
    // not true sets the id. If none is found, the id stays 0 and the check below stops the run.
    for (const QJsonValue &l : links)
        if (!l.toObject().value(QStringLiteral("used")).toBool())
            m_linkIdA = l.toObject().value(QStringLiteral("id")).toInteger();
    QVERIFY(m_linkIdA > 0);
    // This single "Approved" record is what the later cases look for: its session id must not show
    // up in refusals, and its status must survive B's writes.
    QVERIFY(http.post(QStringLiteral("/ws/sign-history"),
                      {{QStringLiteral("userId"), m_a.id}, {QStringLiteral("sessionId"), QStringLiteral("a-1")},
                       {QStringLiteral("status"), QStringLiteral("Approved")}},
                      m_a.token)
                .value(QStringLiteral("ok")).toBool());
}

void TestAccess::cleanupTestCase()
{
    // Shuts the server down while the test run is still going. If initTestCase stopped before
    // creating it, the pointer is null and reset() does nothing.
    m_server.reset();
}

// Everything of A that B might reach, as A sees it.
QJsonObject TestAccess::snapshotOfA()
{
    // Each request made here replaces lastStatus(), so a test has to check the status of its own
    // call before it takes a snapshot.
    Http &http = m_server->http();
    const QString uid = QString::number(m_a.id);
    // The whole answers are kept and compared field by field, so a changed value, an added entry
    // and a removed one all show up as a difference.
    return {{QStringLiteral("certs"), http.get(QStringLiteral("/api/host/link-cert?userId=") + uid, m_a.token)},
            {QStringLiteral("links"), http.get(QStringLiteral("/ws/cert-link/list?certId=") + QString::number(m_certIdA), m_a.token)},
            {QStringLiteral("hosts"), http.get(QStringLiteral("/ws/hosts"), m_a.token)},
            {QStringLiteral("history"), http.get(QStringLiteral("/ws/sign-history?userId=") + uid, m_a.token)},
            {QStringLiteral("stats"), http.get(QStringLiteral("/ws/sign-stats?userId=") + uid, m_a.token)}};
}

void TestAccess::otherUsersIdsAreRefused_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body"); // JSON with A_ID, A_CERT, A_LINK, A_HOST, B_ID placeholders
    QTest::newRow("list A's certificates") << "GET" << "/api/host/link-cert?userId=A_ID" << "";
    // REGISTER_AS_A and REGISTER_CERT_A are no JSON but markers: these bodies need a fresh
    // signature, so the test builds them from a TestCert.
    QTest::newRow("register with A's user id") << "POST" << "/api/device/register-cert" << "REGISTER_AS_A";
    QTest::newRow("register A's certificate") << "POST" << "/api/device/register-cert" << "REGISTER_CERT_A";
    QTest::newRow("list A's link codes") << "GET" << "/ws/cert-link/list?certId=A_CERT" << "";
    QTest::newRow("link code for A's certificate") << "POST" << "/ws/cert-link/generate" << R"({"certId":A_CERT})";
    QTest::newRow("cancel A's link code") << "POST" << "/ws/cert-link/remove"
                                          << R"({"userId":B_ID,"certId":A_CERT,"linkId":A_LINK,"legacy":false})";
    // The same call with A's id in the body: naming the owner must not help when the token belongs
    // to B.
    QTest::newRow("cancel A's link code as A") << "POST" << "/ws/cert-link/remove"
                                               << R"({"userId":A_ID,"certId":A_CERT,"linkId":A_LINK,"legacy":false})";
    QTest::newRow("suspend A's host") << "POST" << "/ws/host/suspend" << R"({"userId":B_ID,"hostId":"A_HOST","suspended":true})";
    QTest::newRow("suspend A's host as A") << "POST" << "/ws/host/suspend" << R"({"userId":A_ID,"hostId":"A_HOST","suspended":true})";
    QTest::newRow("block local apps on A's host") << "POST" << "/ws/host/block-local-apps"
                                                  << R"({"userId":B_ID,"hostId":"A_HOST","blockLocalApps":true})";
    QTest::newRow("block a site on A's host") << "POST" << "/ws/host/block-site"
                                              << R"({"userId":B_ID,"hostId":"A_HOST","site":"x.test","action":"add"})";
    QTest::newRow("remove A's host") << "POST" << "/ws/host/remove" << R"({"userId":B_ID,"hostId":"A_HOST"})";
    QTest::newRow("read A's history") << "GET" << "/ws/sign-history?userId=A_ID" << "";
    // Reuses the session id of A's existing record, so if the write were accepted, the snapshot
    // would show "Denied" or a second entry.
    QTest::newRow("write A's history") << "POST" << "/ws/sign-history" << R"({"userId":A_ID,"sessionId":"a-1","status":"Denied"})";
    QTest::newRow("read A's counts") << "GET" << "/ws/sign-stats?userId=A_ID" << "";
    // The counts add up (0 + 1 + 0 = 1), so the sum gives the server no reason of its own to
    // refuse.
    QTest::newRow("write A's counts") << "POST" << "/ws/sign-stats"
                                      << R"({"userId":A_ID,"total":1,"approved":0,"denied":1,"timeout":0})";
    // The id arrives with a leading space, for example " 1"; it must not get past the owner check
    // by being written differently.
    QTest::newRow("user id as text") << "GET" << "/ws/sign-history?userId=%20A_ID" << "";
    // B's own id with a letter behind it, for example "2x", must be refused and not read as 2.
    QTest::newRow("user id that is no number") << "GET" << "/ws/sign-history?userId=B_IDx" << "";
}

void TestAccess::otherUsersIdsAreRefused()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, body);
    const QJsonObject before = snapshotOfA();
    // Takes the text by value because replace() works in place. No placeholder is part of another
    // and the inserted values are digits, so the order does not matter: with A's id 1,
    // "userId=A_ID" becomes "userId=1".
    auto fill = [&](QString s) {
        return s.replace(QStringLiteral("A_ID"), QString::number(m_a.id))
            .replace(QStringLiteral("B_ID"), QString::number(m_b.id))
            .replace(QStringLiteral("A_CERT"), QString::number(m_certIdA))
            .replace(QStringLiteral("A_LINK"), QString::number(m_linkIdA))
            .replace(QStringLiteral("A_HOST"), QString::number(m_hostA.hostId));
    };
    Http &http = m_server->http();
    QJsonObject answer;
    if (method == QLatin1String("GET")) {
        answer = http.get(fill(path), m_b.token);
    } else if (body == QLatin1String("REGISTER_AS_A")) {
        // B's own certificate, signed for A's user id but sent with B's token, so the body and the
        // token disagree.
        answer = http.post(path, m_certB.registrationBody(m_a.id), m_b.token);
    } else if (body == QLatin1String("REGISTER_CERT_A")) {
        // The proof is made with A's key for B's id, so the refusal has to come from the
        // certificate already being registered to A.
        answer = http.post(path, m_certA.registrationBody(m_b.id), m_b.token);
    } else {
        // Sent as raw text because the placeholders are filled in as text, some as bare numbers
        // and the host id inside quotes.
        answer = http.postRaw(path, fill(body).toUtf8(), m_b.token);
    }
    // toBool() also gives false when "ok" is absent, as in an empty answer; the check for an error
    // text rules that out.
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(!answer.value(QStringLiteral("error")).toString().isEmpty());
    // Nothing of A's leaks into the refusal.
    const QByteArray text = QJsonDocument(answer).toJson();
    QVERIFY(!text.contains("Alice Signer") && !text.contains("a-1") && !text.contains("TAVRO"));
    QCOMPARE(snapshotOfA(), before);
}

void TestAccess::ownListsShowNothingOfTheOther()
{
    Http &http = m_server->http();
    const QString uid = QString::number(m_b.id);
    const QJsonArray certs = http.get(QStringLiteral("/api/host/link-cert?userId=") + uid, m_b.token).value(QStringLiteral("certs")).toArray();
    // Exactly one entry also shows that B's refused attempt to register A's certificate left
    // nothing behind in B's list.
    QCOMPARE(certs.size(), 1);
    QCOMPARE(certs.first().toObject().value(QStringLiteral("thumbprint")).toString(), m_certB.thumbprint());
    QCOMPARE(http.get(QStringLiteral("/ws/hosts"), m_b.token).value(QStringLiteral("hosts")).toArray().size(), 0);
    // Has to come before the post below, which gives B a record of its own.
    QCOMPARE(http.get(QStringLiteral("/ws/sign-history?userId=") + uid, m_b.token).value(QStringLiteral("items")).toArray().size(), 0);
    QCOMPARE(http.get(QStringLiteral("/ws/sign-stats?userId=") + uid, m_b.token).value(QStringLiteral("total")).toInt(), 0);
    // B's record for the same session id does not touch A's.
    const QJsonObject before = snapshotOfA();
    QVERIFY(http.post(QStringLiteral("/ws/sign-history"),
                      {{QStringLiteral("userId"), m_b.id}, {QStringLiteral("sessionId"), QStringLiteral("a-1")},
                       {QStringLiteral("status"), QStringLiteral("Denied")}},
                      m_b.token)
                .value(QStringLiteral("ok")).toBool());
    // Asked without a userId, so the answer goes by the token alone. Were records keyed by session
    // id only, B's "Denied" would have replaced "Approved" here.
    const QJsonArray itemsA = http.get(QStringLiteral("/ws/sign-history"), m_a.token).value(QStringLiteral("items")).toArray();
    QCOMPARE(itemsA.size(), 1);
    QCOMPARE(itemsA.first().toObject().value(QStringLiteral("status")).toString(), QStringLiteral("Approved"));
    QCOMPARE(snapshotOfA(), before);
}

void TestAccess::callsWithoutValidTokenAreRefused_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    // The path doubles as the row's name. The ids in it need not exist, since the token is
    // expected to be refused with 401 before they matter.
    for (const char *get : {"/api/cert/trusted-roots", "/api/host/link-cert", "/ws/cert-link/list?certId=1",
                            "/ws/hosts", "/ws/sign-history", "/ws/sign-stats"})
        QTest::newRow(get) << "GET" << get;
    for (const char *post : {"/api/device/register-cert", "/ws/cert-link/generate", "/ws/cert-link/remove",
                             "/ws/host/suspend", "/ws/host/block-local-apps", "/ws/host/block-site",
                             "/ws/host/remove", "/ws/sign-history", "/ws/sign-stats"})
        QTest::newRow(post) << "POST" << post;
}

void TestAccess::callsWithoutValidTokenAreRefused()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    Http &http = m_server->http();
    const QJsonObject before = snapshotOfA();
    // One body serves all POST rows and carries A's real ids, so that nothing but the token stands
    // between the call and A's data. GET rows ignore it.
    const QJsonObject body{{QStringLiteral("userId"), m_a.id}, {QStringLiteral("hostId"), m_hostA.hostId},
                           {QStringLiteral("certId"), m_certIdA}, {QStringLiteral("suspended"), true},
                           {QStringLiteral("total"), 1}, {QStringLiteral("approved"), 1},
                           {QStringLiteral("denied"), 0}, {QStringLiteral("timeout"), 0}};
    // Works on a copy, as m_a.token is still needed. Only the first four characters change, so the
    // length and the rest match a real token.
    const QString forged = QString(m_a.token).replace(0, 4, QStringLiteral("0000"));
    for (const QString &token : {QString(), forged, QStringLiteral("x")}) {
        const QJsonObject answer = method == QLatin1String("GET") ? http.get(path, token) : http.post(path, body, token);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
        // Read right after the call, before another request replaces the status.
        QCOMPARE(http.lastStatus(), 401);
    }
    // A suspended account's token is refused too.
    http.post(QStringLiteral("/dev/account"), {{QStringLiteral("email"), m_a.email}, {QStringLiteral("suspended"), true}});
    // The token itself is still the right one; the reason shows that the account's state is
    // checked on top of it.
    const QJsonObject answer = method == QLatin1String("GET") ? http.get(path, m_a.token) : http.post(path, body, m_a.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(answer.value(QStringLiteral("reason")).toString(), QStringLiteral("account_suspended"));
    // Must come before the snapshot, which is read with A's token and would hold only refusals
    // while A is suspended. The following rows need A active as well.
    http.post(QStringLiteral("/dev/account"), {{QStringLiteral("email"), m_a.email}, {QStringLiteral("suspended"), false}});
    QCOMPARE(snapshotOfA(), before);
}

// Sockets need an application object and its event loop but no display, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TestAccess)
#include "tst_access.moc"
