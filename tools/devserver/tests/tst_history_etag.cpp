// The history and host list answers carry an entity tag: a GET naming the current tag
// gets 304 with no body, and any change to the list gives a new tag.

#include "test_support.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

using namespace testsupport;

namespace {

struct Got {
    int status = 0;
    QByteArray etag;
    QByteArray body;
};

Got getTagged(const Server &server, const Account &account, const QString &path, const QByteArray &ifNoneMatch)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(server.baseUrl() + path));
    request.setRawHeader("Authorization", "Bearer " + account.token.toUtf8());
    if (!ifNoneMatch.isEmpty())
        request.setRawHeader("If-None-Match", ifNoneMatch);
    QNetworkReply *reply = nam.get(request);
    QElapsedTimer waited;
    waited.start();
    while (!reply->isFinished() && waited.elapsed() < 10000)
        QTest::qWait(10);
    Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->rawHeader("ETag"), reply->readAll()};
    reply->deleteLater();
    return got;
}

Got getHistory(const Server &server, const Account &account, const QByteArray &ifNoneMatch = {})
{
    return getTagged(server, account, QStringLiteral("/ws/sign-history?userId=") + QString::number(account.id), ifNoneMatch);
}

Got getHosts(const Server &server, const Account &account, const QByteArray &ifNoneMatch = {})
{
    return getTagged(server, account, QStringLiteral("/ws/hosts"), ifNoneMatch);
}

} // namespace

class TestHistoryEtag : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void conditionalHistory()
    {
        Server server;
        QVERIFY(server.start());
        const Account a = server.createAccount(QStringLiteral("alice@example.com"));
        const Account b = server.createAccount(QStringLiteral("bob@example.com"));
        Http &http = server.http();
        auto post = [&](const Account &who, const QString &session, const QString &status = QStringLiteral("Approved")) {
            http.post(QStringLiteral("/ws/sign-history"),
                      {{QStringLiteral("sessionId"), session}, {QStringLiteral("status"), status}}, who.token);
        };

        post(a, QStringLiteral("s1"));
        const Got first = getHistory(server, a);
        QCOMPARE(first.status, 200);
        QVERIFY(!first.etag.isEmpty());
        QVERIFY(first.body.contains("s1"));

        // Unchanged: 304, no body, the same tag; also among several tags and as a weak tag.
        const QList<QByteArray> matching{first.etag, QByteArray("\"other\", ") + first.etag, QByteArray("W/") + first.etag};
        for (const QByteArray &tags : matching) {
            const Got same = getHistory(server, a, tags);
            QCOMPARE(same.status, 304);
            QVERIFY(same.body.isEmpty());
            QCOMPARE(same.etag, first.etag);
        }
        // Another user's writes leave A's tag alone.
        post(b, QStringLiteral("b1"));
        QCOMPARE(getHistory(server, a, first.etag).status, 304);

        // A new record, and a record replacing one with the same session, change the tag.
        post(a, QStringLiteral("s2"));
        const Got second = getHistory(server, a, first.etag);
        QCOMPARE(second.status, 200);
        QVERIFY(second.etag != first.etag);
        post(a, QStringLiteral("s2"), QStringLiteral("Denied"));
        const Got third = getHistory(server, a, second.etag);
        QCOMPARE(third.status, 200);
        QVERIFY(third.etag != second.etag);
        // The same record again leaves the answer, and so its tag, as it was.
        post(a, QStringLiteral("s2"), QStringLiteral("Denied"));
        QCOMPARE(getHistory(server, a, third.etag).status, 304);

        // A stale or foreign tag gets the whole list.
        QCOMPARE(getHistory(server, a, "\"h0-0-5000\"").status, 200);
    }

    // A history's tag depends on its own records alone: the same records give the same
    // tag whatever other accounts have written, so it tells nothing of their activity.
    void historyTagTellsNothingOfOthers()
    {
        auto tagOfBob = [](int othersRecords) {
            Server server;
            if (!server.start())
                return QByteArray();
            const Account a = server.createAccount(QStringLiteral("alice@example.com"));
            const Account b = server.createAccount(QStringLiteral("bob@example.com"));
            auto post = [&](const Account &who, const QString &session) {
                server.http().post(QStringLiteral("/ws/sign-history"),
                                   {{QStringLiteral("sessionId"), session}, {QStringLiteral("status"), QStringLiteral("Approved")}},
                                   who.token);
            };
            for (int i = 0; i < othersRecords; ++i)
                post(a, QStringLiteral("a%1").arg(i));
            post(b, QStringLiteral("b1"));
            const QByteArray before = getHistory(server, b).etag;
            // Alice signs again: Bob's tag stays.
            post(a, QStringLiteral("later"));
            return getHistory(server, b).etag == before ? before : QByteArray("moved");
        };
        const QByteArray quiet = tagOfBob(0);
        QVERIFY(!quiet.isEmpty());
        QVERIFY(quiet != "moved");
        QCOMPARE(tagOfBob(3), quiet);
    }

    // With entity tags switched off the server behaves as a back end without them: no
    // tag, and any If-None-Match, even "*", still gets the whole list.
    void withoutTags()
    {
        devserver::ServerOptions options = Server::defaults();
        options.entityTags = false;
        Server server(options);
        QVERIFY(server.start());
        const Account a = server.createAccount(QStringLiteral("alice@example.com"));
        server.http().post(QStringLiteral("/ws/sign-history"),
                           {{QStringLiteral("sessionId"), QStringLiteral("s1")}, {QStringLiteral("status"), QStringLiteral("Approved")}},
                           a.token);
        for (const QByteArray &tags : {QByteArray(), QByteArray("\"h1-1-5000\""), QByteArray("*")}) {
            const Got got = getHistory(server, a, tags);
            QCOMPARE(got.status, 200);
            QVERIFY(got.etag.isEmpty());
            QVERIFY(got.body.contains("s1"));
            const Got hosts = getHosts(server, a, tags);
            QCOMPARE(hosts.status, 200);
            QVERIFY(hosts.etag.isEmpty());
        }
    }

    // The host list: unchanged, 304; a host linked, coming online or going away, a new
    // tag and the whole list.
    void conditionalHosts()
    {
        QTemporaryDir dir;
        TestCert cert;
        QVERIFY(cert.create(dir.path(), QStringLiteral("Alice Signer"), QStringLiteral("ec")));
        Server server;
        QVERIFY(server.start());
        const Account a = server.createAccount(QStringLiteral("alice@example.com"));
        const Account b = server.createAccount(QStringLiteral("bob@example.com"));

        const Got empty = getHosts(server, a);
        QCOMPARE(empty.status, 200);
        QVERIFY(!empty.etag.isEmpty());
        QCOMPARE(getHosts(server, a, empty.etag).status, 304);

        const qint64 certId = registerCert(server, a, cert);
        QVERIFY(certId > 0);
        const LinkedHost host = linkHost(server, a, certId);
        QVERIFY(host.hostId > 0);
        const Got linked = getHosts(server, a, empty.etag);
        QCOMPARE(linked.status, 200);
        QVERIFY(linked.body.contains("HOST-PC"));
        QVERIFY(linked.etag != empty.etag);
        const Got same = getHosts(server, a, QByteArray("W/") + linked.etag);
        QCOMPARE(same.status, 304);
        QVERIFY(same.body.isEmpty());
        // Another account's tag is its own.
        QVERIFY(getHosts(server, b).etag != linked.etag);

        auto peer = connectHost(server, host);
        QVERIFY(peer);
        const Got online = getHosts(server, a, linked.etag);
        QCOMPARE(online.status, 200);
        QVERIFY(online.body.contains("\"online\":true"));
        QCOMPARE(getHosts(server, a, online.etag).status, 304);
    }
};

QTEST_MAIN(TestHistoryEtag)
#include "tst_history_etag.moc"
