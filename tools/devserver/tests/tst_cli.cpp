// The halvex-devserver executable: its ready line, the code in its log, a
// clean stop on SIGTERM, and a database that outlives it when named.

#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <sys/stat.h>

using namespace testsupport;

namespace {

// HALVEX_DEVSERVER_BIN has to be defined by the build as a quoted string literal, since
// QStringLiteral accepts nothing else.
const QString kBinary = QStringLiteral(HALVEX_DEVSERVER_BIN);

// A started server and what its ready line said. The unique_ptr lets start() return the process by
// move, and destroying a QProcess kills a child that still runs, so a test that leaves early on a
// failed check leaves no server behind. Empty strings mean that no valid ready line was read.
struct Running {
    std::unique_ptr<QProcess> process;
    QString httpUrl;
    QString wsUrl;
    QString db;
};

// Starts the server and reads its ready line.
Running start(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    // Failure is not thrown or flagged: a process that does not start, a wait that times out and a
    // line that does not match all return with httpUrl empty. The process pointer is set in each
    // case.
    Running r;
    r.process = std::make_unique<QProcess>();
    r.process->setProcessEnvironment(env);
    // The flag goes ahead of the caller's arguments, so every server started through here has it.
    // Tests that expect the binary to refuse run it directly instead.
    r.process->start(kBinary, QStringList{QStringLiteral("--fast-password-hash")} + args);
    if (!r.process->waitForStarted(5000))
        return r;
    // qWaitFor keeps the event loop turning while it polls. Watching for NotRunning as well ends
    // the wait as soon as a server dies at startup, instead of after the full ten seconds.
    if (!QTest::qWaitFor([&] { return r.process->canReadLine() || r.process->state() == QProcess::NotRunning; }, 10000))
        return r;
    // Only standard output is read here. Standard error stays buffered in the QProcess, which is
    // what lets the tests inspect the log later.
    const QString line = QString::fromUtf8(r.process->readLine()).trimmed();
    static const QRegularExpression ready(QStringLiteral(
        "^HALVEX_DEVSERVER http_port=(\\d+) http_url=(http://127\\.0\\.0\\.1:\\1) ws_url=(ws://127\\.0\\.0\\.1:\\1/ws) db=(.+)$"));
    const auto m = ready.match(line);
    if (m.hasMatch()) {
        r.httpUrl = m.captured(2);
        r.wsUrl = m.captured(3);
        r.db = m.captured(4);
    } else {
        qWarning().noquote() << "unexpected ready line:" << line;
    }
    return r;
}

// On Unix terminate() sends SIGTERM. A process killed by the signal itself would report CrashExit,
// so NormalExit with code 0 shows that the server handled it and left by its own path. A server
// that had already exited also gives false, because waitForFinished() then has nothing to wait
// for. The QProcess stays alive, so its remaining output can still be read afterwards.
bool stop(Running &r)
{
    r.process->terminate();
    return r.process->waitForFinished(10000) && r.process->exitStatus() == QProcess::NormalExit
        && r.process->exitCode() == 0;
}

} // namespace

// Runs the built executable as a child process and checks it only from outside: ready line, HTTP,
// WebSocket, standard error, exit code and files. Each test starts its own processes and keeps its
// files in its own temporary directory where it names any, so the tests share no state and can run
// singly or in any order.
class TestCli : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readyLineLogAndCleanStop();
    void namedDatabaseOutlivesTheServer();
    void quietCodesStayOutOfTheLog();
    void relayStateKeepsAnAnswerAcrossARestart();
    void badCommandLines();
    void serverSecretIsNeverBuiltIn();
};

void TestCli::readyLineLogAndCleanStop()
{
    Running server = start({});
    QVERIFY(!server.httpUrl.isEmpty());
    // Checked while the server runs, so that the file's absence at the end of the test means it
    // was removed and not that it never existed.
    QVERIFY(QFileInfo::exists(server.db));
    Http http(server.httpUrl);
    QCOMPARE(http.get(QStringLiteral("/health")).value(QStringLiteral("ok")).toBool(), true);
    http.post(QStringLiteral("/api/auth/signup"), {{QStringLiteral("name"), QStringLiteral("Quinn")},
                                                   {QStringLiteral("email"), QStringLiteral("quinn@example.com")},
                                                   {QStringLiteral("password"), QStringLiteral("long enough pw")},
                                                   {QStringLiteral("appType"), QStringLiteral("user")}});
    const QString code = http.get(QStringLiteral("/dev/codes?email=quinn%40example.com")).value(QStringLiteral("code")).toString();
    // The length check also guards the log search below: with an empty code the expected text
    // would end at "code " and match whatever followed.
    QCOMPARE(code.size(), 6);
    // The log is the development mailbox: the same code is written there.
    const QByteArray expected = QByteArray("[mail] to quinn@example.com purpose signup code ") + code.toLatin1();
    // Each read drains the buffer, and the mail line may arrive split over two reads or later than
    // the HTTP reply. Appending to one log and searching the whole of it finds the line in either
    // case.
    QByteArray log;
    const bool logged = QTest::qWaitFor([&] {
        log += server.process->readAllStandardError();
        return log.contains(expected);
    }, 5000);
    QVERIFY2(logged, log.constData());
    // The channel answers on the printed URL.
    Peer peer;
    QVERIFY(peer.open(server.wsUrl));
    // A bad token is enough here: the error reply proves that the printed ws_url reaches the
    // message handler, with no account needed.
    peer.send({{QStringLiteral("type"), QStringLiteral("mobile_connect")}, {QStringLiteral("sessionToken"), QStringLiteral("bad")}});
    QVERIFY(peer.waitFor(QStringLiteral("error")));

    QVERIFY(stop(server));
    QVERIFY(!QFileInfo::exists(server.db)); // the temporary database went with it
}

void TestCli::namedDatabaseOutlivesTheServer()
{
    // Declared before the Running objects and so destroyed after them: a server still alive on an
    // early return is killed before its directory is deleted.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("dev.sqlite"));
    Running first = start({QStringLiteral("--db"), db});
    // The path must come back exactly as it was given on the command line.
    QCOMPARE(first.db, db);
    Http http(first.httpUrl);
    http.post(QStringLiteral("/api/auth/signup"), {{QStringLiteral("name"), QStringLiteral("Rae")},
                                                   {QStringLiteral("email"), QStringLiteral("rae@example.com")},
                                                   {QStringLiteral("password"), QStringLiteral("long enough pw")},
                                                   {QStringLiteral("appType"), QStringLiteral("user")}});
    const QString code = http.get(QStringLiteral("/dev/codes?email=rae%40example.com")).value(QStringLiteral("code")).toString();
    QVERIFY(http.post(QStringLiteral("/api/auth/verify-otp"), {{QStringLiteral("email"), QStringLiteral("rae@example.com")},
                                                               {QStringLiteral("otp"), code},
                                                               {QStringLiteral("purpose"), QStringLiteral("signup")}})
                .value(QStringLiteral("ok")).toBool());
    QVERIFY(stop(first));
    QVERIFY(QFileInfo::exists(db));

    // A new process with the same --db holds nothing in memory from the first, so the login can
    // succeed only if the account was read from the file. Its port may differ, hence a second Http
    // on its own URL.
    Running second = start({QStringLiteral("--db"), db});
    Http again(second.httpUrl);
    QVERIFY(again.post(QStringLiteral("/api/auth/login"), {{QStringLiteral("email"), QStringLiteral("rae@example.com")},
                                                           {QStringLiteral("password"), QStringLiteral("long enough pw")},
                                                           {QStringLiteral("appType"), QStringLiteral("user")}})
                .value(QStringLiteral("ok")).toBool());
    QVERIFY(stop(second));
}

void TestCli::quietCodesStayOutOfTheLog()
{
    Running server = start({QStringLiteral("--quiet-codes")});
    Http http(server.httpUrl);
    http.post(QStringLiteral("/api/auth/signup"), {{QStringLiteral("name"), QStringLiteral("Sam")},
                                                   {QStringLiteral("email"), QStringLiteral("sam@example.com")},
                                                   {QStringLiteral("password"), QStringLiteral("long enough pw")},
                                                   {QStringLiteral("appType"), QStringLiteral("user")}});
    // The option silences only the log; /dev/codes must still hand out the code, which the test
    // needs in order to know what to search for.
    const QString code = http.get(QStringLiteral("/dev/codes?email=sam%40example.com")).value(QStringLiteral("code")).toString();
    QCOMPARE(code.size(), 6);
    // Stopping first means the whole log has been collected, so a code written late could not slip
    // past the check for its absence.
    QVERIFY(stop(server));
    const QByteArray log = server.process->readAllStandardError();
    // The mail line itself must be there, otherwise an empty log would pass the next check for the
    // wrong reason.
    QVERIFY(log.contains("[mail] to sam@example.com"));
    QVERIFY(!log.contains(QByteArray(QByteArray("code ") + code.toLatin1())));
}

void TestCli::relayStateKeepsAnAnswerAcrossARestart()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("dev.sqlite"));
    const QString state = dir.filePath(QStringLiteral("relay.json"));
    // Both starts get the same two files. The second server has to recognise the same user token
    // and host credentials as well as hold the undelivered answer.
    const QStringList keep{QStringLiteral("--db"), db, QStringLiteral("--relay-state"), state};
    Running first = start(keep);
    QVERIFY(!first.httpUrl.isEmpty());
    Http http(first.httpUrl);
    const QString email = QStringLiteral("kai@example.com");
    http.post(QStringLiteral("/api/auth/signup"), {{QStringLiteral("name"), QStringLiteral("Kai")}, {QStringLiteral("email"), email},
                                                   {QStringLiteral("password"), QStringLiteral("long enough pw")},
                                                   {QStringLiteral("appType"), QStringLiteral("user")}});
    const QString code = http.get(QStringLiteral("/dev/codes?email=kai%40example.com")).value(QStringLiteral("code")).toString();
    const QJsonObject data = http.post(QStringLiteral("/api/auth/verify-otp"),
                                       {{QStringLiteral("email"), email}, {QStringLiteral("otp"), code},
                                        {QStringLiteral("purpose"), QStringLiteral("signup")}})
                                 .value(QStringLiteral("data")).toObject();
    const Account user{data.value(QStringLiteral("id")).toInteger(), data.value(QStringLiteral("token")).toString(), email};
    // A missing id reads as 0, so this stops the test here if the sign-up failed.
    QVERIFY(user.id > 0);
    TestCert cert;
    QVERIFY(cert.create(dir.path(), QStringLiteral("Kai Signer"), QStringLiteral("ec")));
    const qint64 certId = http.post(QStringLiteral("/api/device/register-cert"), cert.registrationBody(user.id), user.token)
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
    QVERIFY(certId > 0);
    // The link code is made for this certificate by the signed-in user, then exchanged at
    // /host/link, without a user token, for the hostId and hostToken that the host says hello
    // with.
    const QString link = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, user.token)
                             .value(QStringLiteral("linkCode")).toString();
    const QJsonObject linked = http.post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), link},
                                                                        {QStringLiteral("machine"), QStringLiteral("PC-1")}});
    const QJsonObject hostHello{{QStringLiteral("type"), QStringLiteral("host_connect")},
                                {QStringLiteral("hostId"), linked.value(QStringLiteral("hostId"))},
                                {QStringLiteral("hostToken"), linked.value(QStringLiteral("hostToken"))}};
    const QJsonObject userHello{{QStringLiteral("type"), QStringLiteral("mobile_connect")},
                                {QStringLiteral("userId"), QString::number(user.id)},
                                {QStringLiteral("sessionToken"), user.token}, {QStringLiteral("deviceId"), QStringLiteral("d1")}};
    // One fixed session id runs through both servers, so every wait below can be tied to this
    // request and the resend after the restart refers to the same one.
    const QString sid = QStringLiteral("kept-1");
    const QJsonObject result{{QStringLiteral("type"), QStringLiteral("remote_sign_result")}, {QStringLiteral("sessionId"), sid},
                             {QStringLiteral("approved"), true}, {QStringLiteral("signature"), QStringLiteral("abcd")}};
    {
        Peer host, userPeer;
        QVERIFY(host.open(first.wsUrl) && userPeer.open(first.wsUrl));
        host.send(hostHello);
        userPeer.send(userHello);
        // Both sides must be known to the server before the request goes out, as it has to be
        // passed from one to the other.
        QVERIFY(host.waitFor(QStringLiteral("host_connected")) && userPeer.waitFor(QStringLiteral("connected")));
        // "ab" repeated 32 times is 64 hex digits, the length of a 32-byte hash.
        host.send({{QStringLiteral("type"), QStringLiteral("sign_request")}, {QStringLiteral("sessionId"), sid},
                   {QStringLiteral("hash"), QStringLiteral("ab").repeated(32)}, {QStringLiteral("website"), QStringLiteral("https://a.example")}});
        QVERIFY(host.waitFor(QStringLiteral("sign_accepted"), sid));
        QVERIFY(userPeer.waitFor(QStringLiteral("remote_sign_request"), sid));
        // The host goes away before the answer; the answer waits for its next hello.
        host.socket().close();
        QVERIFY(host.waitClosed());
        userPeer.send(result);
        // The acknowledgement comes although the host is gone, so it means that the server has
        // taken the answer, not that the host has received it.
        QVERIFY(userPeer.waitFor(QStringLiteral("result_ack"), sid));
    }
    QVERIFY(stop(first));
    QVERIFY(QFileInfo::exists(state));
    // Neither the group nor others may read the file, as it holds the waiting answer.
    QCOMPARE(QFileInfo(state).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions{});

    Running second = start(keep);
    QVERIFY(!second.httpUrl.isEmpty());
    Peer host, userPeer;
    QVERIFY(host.open(second.wsUrl) && userPeer.open(second.wsUrl));
    // Only the host says hello at this point. The user's socket is open but silent, so the
    // signature can have come only from what was kept across the restart.
    host.send(hostHello);
    const auto delivered = host.waitFor(QStringLiteral("sign_result"), sid);
    QVERIFY(delivered.has_value());
    QCOMPARE(delivered->value(QStringLiteral("signature")).toString(), QStringLiteral("abcd"));
    // The user's resend is known and acknowledged, not refused as unknown.
    userPeer.send(userHello);
    QVERIFY(userPeer.waitFor(QStringLiteral("connected")));
    userPeer.send(result);
    QVERIFY(userPeer.waitFor(QStringLiteral("result_ack"), sid));
    QVERIFY(!userPeer.receivesWithin(QStringLiteral("error"), 100));
    QVERIFY(stop(second));
}

void TestCli::badCommandLines()
{
    // Listening without a port number lets the system pick a free one. The socket stays open for
    // the whole test, so the first case asks for a port that is certainly in use.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    // In this table code 2 goes with a command line rejected as written, such as port 70000, which
    // is above the 65535 limit, or an unknown option. Code 1 goes with well-formed options that
    // fail when used: a busy port, a missing certificate file, a secret file in a directory that
    // does not exist. The message is a fragment that standard error must contain.
    struct Case { QStringList args; int exitCode; const char *message; };
    const QList<Case> cases{
        {{QStringLiteral("--port"), QString::number(taken.serverPort())}, 1, "cannot listen"},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, 2, "--port"},
        {{QStringLiteral("--otp-ttl-ms"), QStringLiteral("soon")}, 2, "--otp-ttl-ms"},
        {{QStringLiteral("--listen"), QStringLiteral("localhost.example")}, 2, "--listen"},
        {{QStringLiteral("--trusted-root"), QStringLiteral("/nonexistent/root.pem")}, 1, "root.pem"},
        {{QStringLiteral("--no-such-option")}, 2, "no-such-option"},
        {{QStringLiteral("--codes-per-account"), QStringLiteral("0")}, 2, "--codes-per-account"},
        {{QStringLiteral("--max-connections-per-client"), QStringLiteral("many")}, 2, "--max-connections-per-client"},
        {{QStringLiteral("--secret-file"), QStringLiteral("/nonexistent/dir/secret")}, 1, "secret"},
    };
    for (const Case &c : cases) {
        QProcess p;
        p.start(kBinary, c.args);
        // If a bad command line were accepted, the server would keep running; this wait would then
        // fail and the QProcess destructor would kill it.
        QVERIFY(p.waitForFinished(10000));
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(p.exitCode() == c.exitCode, err.constData());
        QVERIFY2(err.contains(c.message), err.constData());
        QVERIFY(p.readAllStandardOutput().isEmpty()); // no ready line
    }
    QProcess help;
    help.start(kBinary, {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10000));
    QCOMPARE(help.exitCode(), 0);
    const QByteArray text = help.readAllStandardOutput();
    QVERIFY(text.contains("HALVEX_DEVSERVER") && text.contains("/dev/codes") && text.contains("--fast-password-hash"));
}

void TestCli::serverSecretIsNeverBuiltIn()
{
    QTemporaryDir dir;
    // Gives the permission bits alone: a regular file's 0100600 masked with 0777 is 0600. A file
    // that cannot be examined gives -1, which equals no real mode, so the comparison fails.
    auto modeOf = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A value inherited from the shell running the tests would otherwise take part in the cases
    // about files.
    env.remove(QStringLiteral("HALVEX_DEVSERVER_SECRET"));

    // Made at first start beside the database, owner-only, and kept.
    const QString db = dir.filePath(QStringLiteral("a.sqlite"));
    Running first = start({QStringLiteral("--db"), db}, env);
    QVERIFY(!first.httpUrl.isEmpty());
    QFile secret(db + QStringLiteral(".secret"));
    QVERIFY(secret.open(QIODevice::ReadOnly));
    const QByteArray kept = secret.readAll().trimmed();
    secret.close();
    // 64 lowercase hex digits, that is 32 bytes; trimmed() allows for a line end in the file.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(kept)).hasMatch(), kept.constData());
    QCOMPARE(modeOf(secret.fileName()), 0600);
    QVERIFY(stop(first));
    Running second = start({QStringLiteral("--db"), db}, env);
    QVERIFY(!second.httpUrl.isEmpty());
    QVERIFY(stop(second));
    // The same QFile is opened again, which is why it was closed above. Equal contents show that
    // the second start used the existing secret and did not write a new one.
    QVERIFY(secret.open(QIODevice::ReadOnly));
    QCOMPARE(secret.readAll().trimmed(), kept);

    // Or a file named on the command line.
    const QString named = dir.filePath(QStringLiteral("key"));
    Running withFile = start({QStringLiteral("--db"), dir.filePath(QStringLiteral("b.sqlite")), QStringLiteral("--secret-file"), named}, env);
    QVERIFY(!withFile.httpUrl.isEmpty());
    QCOMPARE(modeOf(named), 0600);
    // With a file named, none may appear beside the database, so there is just one place where the
    // secret lives.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("b.sqlite.secret"))));
    QVERIFY(stop(withFile));

    // Or the environment, kept out of the log; too short a one is refused.
    const QString value = QStringLiteral("an environment secret of some length");
    env.insert(QStringLiteral("HALVEX_DEVSERVER_SECRET"), value);
    Running fromEnv = start({QStringLiteral("--db"), dir.filePath(QStringLiteral("c.sqlite"))}, env);
    QVERIFY(!fromEnv.httpUrl.isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("c.sqlite.secret"))));
    QVERIFY(stop(fromEnv));
    // Read after the stop, so the search covers everything the server logged from start to exit.
    QVERIFY(!fromEnv.process->readAllStandardError().contains(value.toUtf8()));
    env.insert(QStringLiteral("HALVEX_DEVSERVER_SECRET"), QStringLiteral("short"));
    // Run directly because no ready line is expected; start() would only report an empty URL,
    // while here the exit code and the message naming the variable matter.
    QProcess refused;
    refused.setProcessEnvironment(env);
    refused.start(kBinary, {QStringLiteral("--db"), dir.filePath(QStringLiteral("d.sqlite"))});
    QVERIFY(refused.waitForFinished(10000));
    QCOMPARE(refused.exitCode(), 1);
    QVERIFY(refused.readAllStandardError().contains("HALVEX_DEVSERVER_SECRET"));
}

// The guiless main gives the tests a QCoreApplication, whose event loop the processes and sockets
// need, without requiring a display. The moc file is included because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
