// halvex-host against the development back end over real sockets: linking,
// signing with every answer the user can give, documents, verification codes,
// cancellation, and the whole flow with both executables and a SoftHSM2 token.

#include "test_support.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/kex.h>
#include <halvex_crypto/sign.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <zlib.h>

using namespace testsupport;
namespace hc = halvex::crypto;

namespace {

// Paths compiled in by the build. The tests start the built executables and judge them by exit
// code, output and traffic, not by calling their functions.
const QString kHostBin = QStringLiteral(HALVEX_HOST_BIN);
const QString kServerBin = QStringLiteral(HALVEX_DEVSERVER_BIN);

// Built from the pointer and size of b, so b must outlive the use of the view. A temporary is fine
// inside one expression, as in the call that opens the document envelope, because it lives until
// that expression ends.
hc::ByteView view(const QByteArray &b)
{
    return {reinterpret_cast<const std::uint8_t *>(b.constData()), static_cast<std::size_t>(b.size())};
}

// Accepts whatever offers data() and size(), such as keys and opened plaintext, and copies the
// content so the result does not depend on the source.
QByteArray bytes(const auto &container)
{
    return QByteArray(reinterpret_cast<const char *>(container.data()), static_cast<qsizetype>(container.size()));
}

// Returns the unpacked data only when the stream was read to its proper end. Truncated or damaged
// input gives an empty array, which then fails the comparison with the expected content.
QByteArray gunzip(const QByteArray &data)
{
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead
    // of its own format.
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return {};
    QByteArray out;
    char buffer[16384];
    // zlib declares next_in without const but only reads from it, so casting the constness away
    // does not put the input at risk of change.
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Each pass offers an empty buffer, and inflate() returns Z_OK as long as it makes progress.
    // If the input runs out early it returns Z_BUF_ERROR, which ends the loop without
    // Z_STREAM_END.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is the part left unused. For 40000 bytes of output, three full-speed passes
        // would append 16384, 16384 and 7232 bytes, the last with 9152 left over.
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - zs.avail_out));
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : QByteArray();
}

// One run of halvex-host, with the event loop running (the server may be in this process).
struct HostRun {
    // QProcess kills a child that is still running when it is destroyed, so a test that returns
    // early on a failed check leaves no host behind.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    // Filled by finish() only, so line() finds nothing before finish() has been called.
    QByteArray output;

    // Standard input stays open after this call, with or without initial input. The verification
    // code test depends on that, as it types the code later.
    void start(const QStringList &args, const QByteArray &input = {})
    {
        process->start(kHostBin, args);
        process->waitForStarted(5000);
        if (!input.isNull())
            process->write(input);
    }
    // Returns the exit code of the host, or -1 if it crashed or had to be killed. No ExitCode
    // value is negative, so -1 cannot pass for an expected result.
    int finish(int timeoutMs = 30000)
    {
        // qWaitFor keeps processing events. A blocking waitForFinished() would stop a server
        // living in this process, and the host would wait for answers that could not come.
        const bool done = QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, timeoutMs);
        // Appended, so a second finish() on the same run keeps what the first one read.
        output += process->readAllStandardOutput();
        if (!done) {
            process->kill();
            process->waitForFinished(2000);
            return -1;
        }
        // Also appears for rows that expect a failure. It is there to explain the exit code and
        // decides nothing.
        if (process->exitCode() != 0)
            qInfo().noquote() << "halvex-host stderr:" << process->readAllStandardError();
        // exitCode() means something only after a normal exit, so a crash is reported as -1.
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }
    // Returns the rest of the first line with this prefix: "RESULT " on "RESULT timeout" gives
    // "timeout". Pass the trailing space with the prefix and keep it ASCII, since its length in
    // characters is used to skip bytes. Without a match the result is empty.
    QString line(const QString &prefix) const
    {
        for (const QByteArray &l : output.split('\n'))
            if (l.startsWith(prefix.toUtf8()))
                return QString::fromUtf8(l.mid(prefix.size())).trimmed();
        return {};
    }
};

} // namespace

// Runs the host as a child process while the test plays the user. For each test, init() starts a
// server in this process with one account and two registered certificates, and m_userPeer is the
// user's connection that receives requests and sends answers. The last test brings its own server
// process and its own peer instead. The usual order is to start a HostRun, wait for the request on
// the peer, answer it, then call finish() and read the output lines.
class TestHostSim : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test runs init() and cleanup() around each data row as well, so the ten rows of
    // signAnswers get ten separate servers and a suspension or block cannot leak into the next
    // row.
    void init();
    void cleanup();
    void linkKeepsCredentials();
    // Qt Test pairs this with signAnswers() by the _data suffix, so the two must be renamed
    // together.
    void signAnswers_data();
    void signAnswers();
    void documentIsServedSealed();
    void verificationCode();
    void cancelFromAnotherProcess();
    void wholeFlowWithBothExecutablesAndSoftHsm();

private:
    // Without this argument the host would fall back to the credentials of whoever runs the tests.
    QStringList withCreds(QStringList args) const { return QStringList{QStringLiteral("--credentials"), m_creds} + args; }
    QString newLinkCode(qint64 certId);

    // Lives as long as the test object and holds the certificates, the credentials files and the
    // documents; the directory is removed with it.
    QTemporaryDir m_dir;
    TestCert m_rsa;
    TestCert m_ec;
    std::unique_ptr<Server> m_server;
    Account m_user;
    // Ids are given out by the current server, so init() fetches both again each time. Zero means
    // not registered.
    qint64 m_rsaId = 0;
    qint64 m_ecId = 0;
    QString m_creds;
    std::unique_ptr<Peer> m_userPeer;
};

// The certificates do not depend on a server, so they are made once and registered anew with each
// server in init().
void TestHostSim::initTestCase()
{
    QVERIFY(m_rsa.create(m_dir.path(), QStringLiteral("Host Test Rsa"), QStringLiteral("rsa")));
    QVERIFY(m_ec.create(m_dir.path(), QStringLiteral("Host Test Ec"), QStringLiteral("ec")));
}

// Asks as the account owner for a fresh code on each call, because a code can be used only once.
// If the server refuses, the result is an empty string and the link that uses it fails.
QString TestHostSim::newLinkCode(qint64 certId)
{
    return m_server->http()
        .post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, m_user.token)
        .value(QStringLiteral("linkCode")).toString();
}

// Leaves a linked host and a connected user behind, except for the two tests that do the linking
// themselves.
void TestHostSim::init()
{
    m_server = std::make_unique<Server>();
    QVERIFY(m_server->start());
    m_user = m_server->createAccount(QStringLiteral("hana@example.com"));
    m_rsaId = registerCert(*m_server, m_user, m_rsa);
    m_ecId = registerCert(*m_server, m_user, m_ec);
    QVERIFY(m_rsaId > 0 && m_ecId > 0);
    // The name comes from the test function, not the row, so the rows of signAnswers share one
    // file. It has to be deleted each time, or linking would try to extend a host known only to
    // the previous server.
    m_creds = m_dir.filePath(QStringLiteral("creds-%1.json").arg(QString::fromLatin1(QTest::currentTestFunction())));
    QFile::remove(m_creds);
    // The function name is a plain char pointer; wrapping it in QByteArrayView compares the text
    // and not the addresses.
    if (QByteArrayView(QTest::currentTestFunction()) != "linkKeepsCredentials"
        && QByteArrayView(QTest::currentTestFunction()) != "wholeFlowWithBothExecutablesAndSoftHsm") {
        HostRun link;
        // Only the RSA certificate is linked, which is why the sign commands in these tests need
        // no --cert.
        link.start(withCreds({QStringLiteral("--server"), m_server->baseUrl(), QStringLiteral("link"), newLinkCode(m_rsaId),
                              QStringLiteral("--machine"), QStringLiteral("SIM-PC")}));
        QCOMPARE(link.finish(), 0);
        m_userPeer = m_server->connectUser(m_user);
        QVERIFY(m_userPeer);
    }
}

// The peer goes first because it is connected to the server. Both pointers may be null here, as
// when init() stopped early, and reset() accepts that.
void TestHostSim::cleanup()
{
    m_userPeer.reset();
    m_server.reset();
}

// Follows one credentials file through a first and a second link, then checks that a spent code
// leaves no file behind and that two certificates make signing ambiguous.
void TestHostSim::linkKeepsCredentials()
{
    HostRun link;
    // The code is passed in lower case on purpose: linking must not depend on how the operator
    // types it.
    link.start(withCreds({QStringLiteral("--server"), m_server->baseUrl(), QStringLiteral("link"),
                          newLinkCode(m_rsaId).toLower(), QStringLiteral("--machine"), QStringLiteral("SIM-PC")}));
    QCOMPARE(link.finish(), 0);
    // The host id may be any number, while the certificate id is filled in from the registration,
    // so the line must name the right certificate.
    QVERIFY(QRegularExpression(QStringLiteral("^host=\\d+ cert=%1 Host Test Rsa$").arg(m_rsaId)).match(link.line(QStringLiteral("LINKED "))).hasMatch());

    QFile file(m_creds);
    // Masks out the owner's bits and requires that no read or write bit for group or others
    // remains.
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QCOMPARE(saved.value(QStringLiteral("wsUrl")).toString(), m_server->wsUrl());
    QCOMPARE(saved.value(QStringLiteral("certs")).toArray().size(), 1);
    const qint64 hostId = saved.value(QStringLiteral("hostId")).toInteger();

    // A second code adds the other certificate to the same host.
    HostRun second;
    // No --server this time: the address has to come from the credentials file that the first link
    // wrote.
    second.start(withCreds({QStringLiteral("link"), newLinkCode(m_ecId)}));
    QCOMPARE(second.finish(), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject after = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    // The same id with two certificates shows that the host was extended and not replaced.
    QCOMPARE(after.value(QStringLiteral("hostId")).toInteger(), hostId);
    QCOMPARE(after.value(QStringLiteral("certs")).toArray().size(), 2);
    // The server must agree: one host, still called SIM-PC although the second link gave no
    // machine name.
    const QJsonArray hosts = m_server->http().get(QStringLiteral("/ws/hosts"), m_user.token).value(QStringLiteral("hosts")).toArray();
    QCOMPARE(hosts.size(), 1);
    QCOMPARE(hosts.first().toObject().value(QStringLiteral("machine")).toString(), QStringLiteral("SIM-PC"));

    // A used code is refused and the credentials stay as they were.
    const QString code = newLinkCode(m_ecId);
    HostRun other;
    // Uses a credentials file of its own, so this run becomes a separate host and m_creds keeps
    // its two certificates.
    other.start({QStringLiteral("--credentials"), m_dir.filePath(QStringLiteral("other.json")), QStringLiteral("--server"),
                 m_server->baseUrl(), QStringLiteral("link"), code});
    QCOMPARE(other.finish(), 0);
    HostRun again;
    again.start({QStringLiteral("--credentials"), m_dir.filePath(QStringLiteral("third.json")), QStringLiteral("--server"),
                 m_server->baseUrl(), QStringLiteral("link"), code});
    // The code was spent by the run before, so this is an ordinary failure, code 1, and not a
    // usage error.
    QCOMPARE(again.finish(), 1);
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("third.json"))));

    // Signing needs a choice when the host has two certificates.
    HostRun sign;
    // 64 hex digits are the 32 bytes of a SHA-256 hash, so the hash is well formed and the missing
    // --cert is what leads to code 2.
    sign.start(withCreds({QStringLiteral("sign"), QStringLiteral("--hash"), QString(64, u'a')}));
    QCOMPARE(sign.finish(), 2);
}

// Each row pairs a way of answering with the exit code and the text expected after "RESULT ". Rows
// with code 4 are refused by the server's rules, so for them signAnswers() expects no request to
// reach the user.
void TestHostSim::signAnswers_data()
{
    QTest::addColumn<QString>("mode");      // how the user answers
    QTest::addColumn<QStringList>("extra"); // further halvex-host arguments
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    const QStringList web{QStringLiteral("--website"), QStringLiteral("https://portal.example/sign")};
    QTest::newRow("approved, plain") << "approve" << web << 0 << "approved";
    QTest::newRow("approved, sealed") << "approve-sealed" << (web + QStringList{QStringLiteral("--seal")}) << 0 << "approved";
    // "FILE" is a marker for signAnswers(), which takes it out and adds --file with a real path;
    // the host never sees it.
    QTest::newRow("approved, file from an app") << "approve" << QStringList{QStringLiteral("--app"), QStringLiteral("Desk Signer"), QStringLiteral("FILE")}
                                                << 0 << "approved";
    QTest::newRow("denied") << "deny" << web << 3 << "denied denied";
    QTest::newRow("signature of another hash") << "wrong-signature" << web << 6 << "unverified signature";
    QTest::newRow("sealed for another key") << "seal-other-key" << (web + QStringList{QStringLiteral("--seal")}) << 6 << "unverified seal";
    // Half a second keeps the row short, and the user side is expected to see the request
    // withdrawn afterwards.
    QTest::newRow("nobody answers") << "silent" << (web + QStringList{QStringLiteral("--timeout"), QStringLiteral("0.5")}) << 5 << "timeout";
    QTest::newRow("host suspended") << "suspend" << web << 4 << "blocked host_suspended";
    QTest::newRow("site blocked") << "block-site" << web << 4 << "blocked site_blocked";
    QTest::newRow("desktop apps blocked") << "block-apps" << QStringList{QStringLiteral("--app"), QStringLiteral("Desk Signer")} << 4
                                          << "blocked local_apps_blocked";
}

// Sets up the host's rules for the row, starts the host, plays the user's answer and finally
// compares exit code and result line. The expected exit code also selects the path: 4 means that
// the user must not be asked.
void TestHostSim::signAnswers()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    // init() linked exactly one host to this new account, so the first entry is the right one.
    const qint64 hostId = m_server->http().get(QStringLiteral("/ws/hosts"), m_user.token)
                              .value(QStringLiteral("hosts")).toArray().first().toObject().value(QStringLiteral("hostId")).toInteger();
    // Adds the ids that the three settings share. QVERIFY returns only from the lambda, so a
    // refused setting is recorded as a failure while the test function runs on.
    auto setting = [&](const QString &path, QJsonObject body) {
        body.insert(QStringLiteral("userId"), m_user.id);
        body.insert(QStringLiteral("hostId"), hostId);
        QVERIFY(m_server->http().post(path, body, m_user.token).value(QStringLiteral("ok")).toBool());
    };
    // The rule has to be in force before the host starts, or the request could reach the user
    // first.
    if (mode == QLatin1String("suspend"))
        setting(QStringLiteral("/ws/host/suspend"), {{QStringLiteral("suspended"), true}});
    else if (mode == QLatin1String("block-site"))
        setting(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("site"), QStringLiteral("portal.example")}, {QStringLiteral("action"), QStringLiteral("add")}});
    else if (mode == QLatin1String("block-apps"))
        setting(QStringLiteral("/ws/host/block-local-apps"), {{QStringLiteral("blockLocalApps"), true}});

    QByteArray digest = QCryptographicHash::hash("the contract", QCryptographicHash::Sha256);
    QStringList args{QStringLiteral("sign"), QStringLiteral("--not-document-hash")};
    // removeAll() returns how many markers it removed, so it both tests for the marker and cleans
    // the argument list.
    if (extra.removeAll(QStringLiteral("FILE"))) {
        const QString path = m_dir.filePath(QStringLiteral("contract.txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("file contents to sign");
        f.close();
        // The host hashes the file itself, so the expected digest changes from the fixed text to
        // the file's content.
        digest = QCryptographicHash::hash("file contents to sign", QCryptographicHash::Sha256);
        args << QStringLiteral("--file") << path;
    } else {
        args << QStringLiteral("--hash") << QString::fromLatin1(digest.toHex());
    }
    HostRun host;
    host.start(withCreds(args + extra));

    if (exitCode != 4) {
        const auto request = m_userPeer->waitFor(QStringLiteral("remote_sign_request"), {}, 15000);
        QVERIFY(request);
        const QString sid = request->value(QStringLiteral("sessionId")).toString();
        // Only the end is compared, which leaves room for text in front of the hex digits.
        QVERIFY(request->value(QStringLiteral("documentHash")).toString().endsWith(QString::fromLatin1(digest.toHex())));
        // A missing field would be an undefined value and not false, so this also proves that
        // --not-document-hash was passed on.
        QCOMPARE(request->value(QStringLiteral("isDocumentHash")), QJsonValue(false));
        // The key must be present with --seal and absent without it.
        QCOMPARE(request->contains(QStringLiteral("hostKexPub")), extra.contains(QStringLiteral("--seal")));
        QJsonObject answer{{QStringLiteral("type"), QStringLiteral("remote_sign_result")}, {QStringLiteral("sessionId"), sid},
                           {QStringLiteral("approved"), mode != QLatin1String("deny")}};
        QString signature = m_rsa.signDigestHex(digest);
        // A genuine signature by the right key, but over another digest. The host must notice that
        // it does not fit the hash it asked about.
        if (mode == QLatin1String("wrong-signature"))
            signature = m_rsa.signDigestHex(QCryptographicHash::hash("something else", QCryptographicHash::Sha256));
        if (mode == QLatin1String("deny")) {
            answer.insert(QStringLiteral("error"), QStringLiteral("denied"));
        } else if (mode.contains(QLatin1String("seal"))) {
            // Sealed as the application does: the hex text, to the host's key, signed with its own Ed25519 key.
            const hc::SignKeyPair app = hc::generateSignKeyPair();
            // The host's public key for this request, sent as Base64.
            QByteArray peer = QByteArray::fromBase64(request->value(QStringLiteral("hostKexPub")).toString().toLatin1());
            // Seals to a new key whose private half is dropped at once, so the envelope is well
            // formed but the host cannot open it.
            if (mode == QLatin1String("seal-other-key"))
                peer = bytes(hc::generateKeyPair().publicKey);
            const std::string sealed = hc::SecureEnvelope::seal(hc::asBytes(signature.toStdString()), 1, app.privateKey, view(peer));
            answer.insert(QStringLiteral("sealedSignature"), QString::fromStdString(sealed));
            // The signing key was made just now and is unknown to the host, so its public half has
            // to travel with the envelope.
            answer.insert(QStringLiteral("mobileSignPub"), QString::fromLatin1(bytes(app.publicKey).toBase64()));
        } else if (mode != QLatin1String("silent")) {
            answer.insert(QStringLiteral("signature"), signature);
        }
        if (mode != QLatin1String("silent")) {
            m_userPeer->send(answer);
            // The acknowledgement shows that the server took the answer before the test turns to
            // the host's exit.
            QVERIFY(m_userPeer->waitFor(QStringLiteral("result_ack"), sid));
        } else {
            // The host gives up and withdraws the request.
            QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_cancelled"), sid, 15000));
        }
        QCOMPARE(host.finish(), exitCode);
        // The host prints the hex digits in lower case. In the sealed row this also proves that
        // the opened text is the signature that was sealed.
        if (exitCode == 0)
            QCOMPARE(host.line(QStringLiteral("SIGNATURE ")), signature.toLower());
    } else {
        QCOMPARE(host.finish(), exitCode);
        // Refused before it reached anyone: the next thing the user sees is a new request.
        HostRun next;
        // A different hash and an unblocked site, so this request can be told apart from the
        // refused one. The short timeout lets it end without an answer.
        next.start(withCreds({QStringLiteral("sign"), QStringLiteral("--hash"), QString(64, u'b'), QStringLiteral("--website"),
                              QStringLiteral("https://fine.example"), QStringLiteral("--timeout"), QStringLiteral("0.5")}));
        // A suspension covers the whole host, so the second request is refused as well. The other
        // two rules concern one site or desktop apps, and a request for another site still gets
        // through.
        if (mode == QLatin1String("suspend"))
            QCOMPARE(next.finish(), 4);
        else
            QCOMPARE(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), {}, 15000)->value(QStringLiteral("website")).toString(),
                     QStringLiteral("https://fine.example"));
        // Collects the run that nobody answered. After a suspension it has already ended and this
        // returns at once.
        next.finish();
    }
    // Works for both paths, since finish() has filled the output in each of them.
    QCOMPARE(host.line(QStringLiteral("RESULT ")), result);
}

// Plays a user who reads the document before signing, undoing each layer the host put on it, and
// then one who asks for a document that was not offered.
void TestHostSim::documentIsServedSealed()
{
    const QString path = m_dir.filePath(QStringLiteral("Quarterly Report.pdf"));
    QByteArray content;
    // Makes 28890 bytes of repetitive text. Even compressed it has to exceed the chunk size of 500
    // given below, or the test for several chunks would fail.
    for (int i = 0; i < 2000; ++i)
        content += "%PDF line " + QByteArray::number(i) + '\n';
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();

    HostRun host;
    // The same file is signed and shown, so the signature sent further down can be made over the
    // content. The space in its name needs no quoting, as QProcess passes the arguments as a list.
    host.start(withCreds({QStringLiteral("sign"), QStringLiteral("--file"), path, QStringLiteral("--document"), path,
                          QStringLiteral("--gzip"), QStringLiteral("--chunk-size"), QStringLiteral("500"),
                          QStringLiteral("--document-hash"), QStringLiteral("--website"), QStringLiteral("https://docs.example")}));
    const auto request = m_userPeer->waitFor(QStringLiteral("remote_sign_request"), {}, 15000);
    QVERIFY(request);
    QCOMPARE(request->value(QStringLiteral("docAvailable")), QJsonValue(true));
    QCOMPARE(request->value(QStringLiteral("isDocumentHash")), QJsonValue(true));
    const QString sid = request->value(QStringLiteral("sessionId")).toString();

    // The user's key pair for this exchange: the public half goes out with the request and the
    // private half opens the envelope.
    const hc::KexKeyPair mine = hc::generateKeyPair();
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("request_document")}, {QStringLiteral("sessionId"), sid},
                      {QStringLiteral("mobileKexPub"), QString::fromLatin1(bytes(mine.publicKey).toBase64())}});
    // Keyed by chunk index and sorted by it, so chunks may arrive in a different order, and a
    // repeated one replaces itself instead of being counted twice.
    QMap<int, QString> pieces;
    QJsonObject first;
    int total = -1;
    // The total is known only from the chunks, so -1 forces the first pass. After that the loop
    // ends once that many different indexes are present.
    while (total < 0 || pieces.size() < total) {
        const auto chunk = m_userPeer->waitFor(QStringLiteral("document_chunk"), sid, 15000);
        QVERIFY(chunk);
        total = chunk->value(QStringLiteral("total")).toInt();
        pieces.insert(chunk->value(QStringLiteral("idx")).toInt(), chunk->value(QStringLiteral("data")).toString());
        // Name, extension, compression and the host's signing key are read from chunk 0, wherever
        // it comes in the sequence.
        if (chunk->value(QStringLiteral("idx")).toInt() == 0)
            first = *chunk;
    }
    QVERIFY(total > 1);
    QCOMPARE(first.value(QStringLiteral("docName")).toString(), QStringLiteral("Quarterly Report.pdf"));
    QCOMPARE(first.value(QStringLiteral("docExt")).toString(), QStringLiteral("pdf"));
    QCOMPARE(first.value(QStringLiteral("compressed")).toString(), QStringLiteral("gzip"));
    QString envelope;
    // Iterating a QMap follows ascending keys, which puts the pieces back in the order of the
    // envelope.
    for (const QString &p : pieces)
        envelope += p;
    // Needs two keys: the user's private key to decrypt and the host's public signing key to check
    // who sealed it.
    const hc::Bytes plain = hc::SecureEnvelope::open(envelope.toStdString(), mine.privateKey,
                                                     view(QByteArray::fromBase64(first.value(QStringLiteral("hostSignPub")).toString().toLatin1())));
    // Undoes the layers from the outside in: the opened envelope is Base64 text, which decodes to
    // gzip data, which unpacks to the file.
    QCOMPARE(gunzip(QByteArray::fromBase64(bytes(plain))), content);

    // Signs the original bytes and not the compressed ones, because --file made the host hash the
    // file as it is on disk.
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("remote_sign_result")}, {QStringLiteral("sessionId"), sid},
                      {QStringLiteral("approved"), true},
                      {QStringLiteral("signature"), m_rsa.signDigestHex(QCryptographicHash::hash(content, QCryptographicHash::Sha256))}});
    QCOMPARE(host.finish(), 0);
    QCOMPARE(host.line(QStringLiteral("RESULT ")), QStringLiteral("approved"));

    // Without a document the host says so.
    HostRun bare;
    // Started without --document, so there is nothing to serve when the user asks.
    bare.start(withCreds({QStringLiteral("sign"), QStringLiteral("--hash"), QString(64, u'c'), QStringLiteral("--timeout"), QStringLiteral("10")}));
    const auto second = m_userPeer->waitFor(QStringLiteral("remote_sign_request"), {}, 15000);
    QVERIFY(second);
    const QString sid2 = second->value(QStringLiteral("sessionId")).toString();
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("request_document")}, {QStringLiteral("sessionId"), sid2},
                      {QStringLiteral("mobileKexPub"), QString::fromLatin1(bytes(mine.publicKey).toBase64())}});
    QVERIFY(!m_userPeer->waitFor(QStringLiteral("document_response"), sid2, 15000)->value(QStringLiteral("error")).toString().isEmpty());
    // The request is still open after the failed document query; the denial is what ends it, with
    // code 3.
    m_userPeer->send({{QStringLiteral("type"), QStringLiteral("remote_sign_result")}, {QStringLiteral("sessionId"), sid2},
                      {QStringLiteral("approved"), false}, {QStringLiteral("error"), QStringLiteral("denied")}});
    QCOMPARE(bare.finish(), 3);
}

// Covers both uses of totp: showing a code and ending, and waiting for the operator to type one.
void TestHostSim::verificationCode()
{
    HostRun plain;
    plain.start(withCreds({QStringLiteral("totp"), QStringLiteral("--website"), QStringLiteral("https://portal.example")}));
    QCOMPARE(plain.finish(), 0);
    const QString code = plain.line(QStringLiteral("CODE "));
    // Matched as text, so leading zeros have to be printed.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{6}$")).match(code).hasMatch());
    QVERIFY(QDateTime::fromString(plain.line(QStringLiteral("EXPIRES ")), Qt::ISODateWithMs).isValid());
    // Looks the message up by the session id the host printed, which ties the code on the user's
    // side to this run.
    const auto shown = m_userPeer->waitFor(QStringLiteral("host_totp_request"), plain.line(QStringLiteral("SESSION ")));
    QVERIFY(shown);
    QCOMPARE(shown->value(QStringLiteral("code")).toString(), code);

    // With --check the operator types what the user read out.
    for (const bool right : {true, false}) {
        HostRun checked;
        checked.start(withCreds({QStringLiteral("totp"), QStringLiteral("--check")}));
        const auto request = m_userPeer->waitFor(QStringLiteral("host_totp_request"), {}, 15000);
        QVERIFY(request);
        // The wrong code has a seventh character that is a letter, so it cannot happen to equal
        // the six digits the server picked.
        const QString spoken = right ? request->value(QStringLiteral("code")).toString() : QStringLiteral("999999x");
        // The host reads a line, so the newline is needed to complete the input.
        checked.process->write(spoken.toLatin1() + '\n');
        QCOMPARE(checked.finish(), right ? 0 : 3);
        // Only the accepted code is expected to close the request on the user's side.
        if (right)
            QVERIFY(m_userPeer->waitFor(QStringLiteral("host_totp_done"), request->value(QStringLiteral("sessionId")).toString()));
    }
}

// One process waits for an answer while a second one, using the same credentials and so acting as
// the same host, withdraws the request.
void TestHostSim::cancelFromAnotherProcess()
{
    HostRun waiting;
    // The session id is chosen here so that the second process can name it. The timeout of 60
    // seconds is longer than the 30 that finish() waits, so the run cannot pass by timing out.
    waiting.start(withCreds({QStringLiteral("sign"), QStringLiteral("--hash"), QString(64, u'd'), QStringLiteral("--session"),
                             QStringLiteral("to-cancel"), QStringLiteral("--timeout"), QStringLiteral("60")}));
    // The request must have arrived before it is cancelled, otherwise there might be nothing to
    // withdraw.
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_request"), QStringLiteral("to-cancel"), 15000));
    HostRun cancel;
    cancel.start(withCreds({QStringLiteral("cancel"), QStringLiteral("to-cancel")}));
    QCOMPARE(cancel.finish(), 0);
    QCOMPARE(cancel.line(QStringLiteral("CANCELLED ")), QStringLiteral("to-cancel"));
    QVERIFY(m_userPeer->waitFor(QStringLiteral("remote_sign_cancelled"), QStringLiteral("to-cancel")));
    // Code 7 and not 5: the waiting process has to learn that the request was cancelled elsewhere.
    QCOMPARE(waiting.finish(), 7);
    HostRun again;
    again.start(withCreds({QStringLiteral("cancel"), QStringLiteral("to-cancel")}));
    // The session is gone by now, so cancelling it again is a failure.
    QCOMPARE(again.finish(), 1);
}

void TestHostSim::wholeFlowWithBothExecutablesAndSoftHsm()
{
    // Everything as from a shell: the server and the host are processes, the
    // certificate lives on a SoftHSM2 token, and a small WebSocket client plays the user.
    const QString makeToken = QStringLiteral(HALVEX_SOURCE_DIR "/tests/fixtures/make-token");
    QTemporaryDir tokenDir;
    // A missing fixture or a failing script skips the test, because the token tools are not
    // present on all machines.
    bool ok = QFile::exists(makeToken);
    if (ok)
        run(makeToken, {tokenDir.path()}, &ok);
    if (!ok)
        QSKIP("the SoftHSM2 token fixture is not available");
    // Signs the input with the key of the given id on the token, passing data through two files in
    // the token directory. Returns an empty array if the tool reports failure. The ECDSA mechanism
    // signs its input as it is, so callers pass a digest and not the message.
    auto p11 = [&](const QString &id, const QString &mechanism, const QByteArray &input) {
        const QString in = tokenDir.filePath(QStringLiteral("in.bin"));
        const QString out = tokenDir.filePath(QStringLiteral("out.bin"));
        QFile f(in);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(input);
        f.close();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points SoftHSM at the fixture's own configuration, for this child process only, so it
        // finds the test token and not one installed on the machine.
        env.insert(QStringLiteral("SOFTHSM2_CONF"), tokenDir.filePath(QStringLiteral("softhsm2.conf")));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("pkcs11-tool"), {QStringLiteral("--module"), QStringLiteral("/usr/lib/softhsm/libsofthsm2.so"),
                                                QStringLiteral("--token-label"), QStringLiteral("Halvex Token 1"), QStringLiteral("--login"),
                                                QStringLiteral("--pin"), QStringLiteral("123456"), QStringLiteral("--sign"), QStringLiteral("--id"), id,
                                                QStringLiteral("-m"), mechanism, QStringLiteral("--input-file"), in,
                                                QStringLiteral("--output-file"), out});
        p.waitForFinished(30000);
        QFile o(out);
        o.open(QIODevice::ReadOnly);
        return p.exitCode() == 0 ? o.readAll() : QByteArray();
    };

    QProcess server;
    server.start(kServerBin, {QStringLiteral("--fast-password-hash")});
    // The server's first line on stdout is the sign that it is ready, and it also carries the
    // addresses read below.
    QVERIFY(QTest::qWaitFor([&] { return server.canReadLine(); }, 10000));
    const QString ready = QString::fromUtf8(server.readLine());
    const QString base = QRegularExpression(QStringLiteral("http_url=(\\S+)")).match(ready).captured(1);
    const QString ws = QRegularExpression(QStringLiteral("ws_url=(\\S+)")).match(ready).captured(1);
    Http http(base);

    const QString email = QStringLiteral("token.holder@example.com");
    http.post(QStringLiteral("/api/auth/signup"), {{QStringLiteral("name"), QStringLiteral("Token Holder")}, {QStringLiteral("email"), email},
                                                   {QStringLiteral("password"), QStringLiteral("a good password")},
                                                   {QStringLiteral("appType"), QStringLiteral("user")}});
    // Fetches the sign-up code from the development server in place of a mailbox. %40 is the @ of
    // the address, escaped for the query.
    const QString otp = http.get(QStringLiteral("/dev/codes?email=token.holder%40example.com")).value(QStringLiteral("code")).toString();
    const QJsonObject account = http.post(QStringLiteral("/api/auth/verify-otp"), {{QStringLiteral("email"), email},
                                                                                  {QStringLiteral("otp"), otp},
                                                                                  {QStringLiteral("purpose"), QStringLiteral("signup")}})
                                    .value(QStringLiteral("data")).toObject();
    const QString token = account.value(QStringLiteral("token")).toString();
    QVERIFY(!token.isEmpty());

    // Register the token's EC certificate with a proof signed on the token.
    QFile derFile(tokenDir.filePath(QStringLiteral("pki/leaf-ec.der")));
    QVERIFY(derFile.open(QIODevice::ReadOnly));
    const QByteArray der = derFile.readAll();
    const QString ts = localTimestamp(QDateTime::currentDateTime());
    // The proof covers the UTF-8 bytes of the timestamp text, so the very same string has to be
    // sent along as testTimestamp.
    const QByteArray proof = p11(QStringLiteral("02"), QStringLiteral("ECDSA"), QCryptographicHash::hash(ts.toUtf8(), QCryptographicHash::Sha256));
    QVERIFY(!proof.isEmpty());
    const QJsonObject registered = http.post(QStringLiteral("/api/device/register-cert"),
                                             {{QStringLiteral("certDerBase64"), QString::fromLatin1(der.toBase64())},
                                              {QStringLiteral("testSignature"), QString::fromLatin1(proof.toHex())},
                                              {QStringLiteral("testTimestamp"), ts},
                                              {QStringLiteral("userId"), QString::number(account.value(QStringLiteral("id")).toInteger())}},
                                             token);
    QVERIFY2(registered.value(QStringLiteral("ok")).toBool(), qPrintable(registered.value(QStringLiteral("error")).toString()));
    const qint64 certId = registered.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger();
    const QString code = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, token)
                             .value(QStringLiteral("linkCode")).toString();

    HostRun link;
    // init() does not link for this test, so the credentials file is new and refers to the server
    // process, not to m_server.
    link.start(withCreds({QStringLiteral("--server"), base, QStringLiteral("link"), code}));
    QCOMPARE(link.finish(), 0);

    Peer user;
    QVERIFY(user.open(ws));
    // The user identifies itself in the first frame, and the reply is awaited so that the
    // connection is known to the server before a request is made.
    user.send({{QStringLiteral("type"), QStringLiteral("mobile_connect")},
               {QStringLiteral("userId"), QString::number(account.value(QStringLiteral("id")).toInteger())},
               {QStringLiteral("sessionToken"), token}, {QStringLiteral("deviceId"), QStringLiteral("desktop-test")},
               {QStringLiteral("platform"), QStringLiteral("windows")}, {QStringLiteral("deviceModel"), QStringLiteral("TEST")},
               {QStringLiteral("cryptoMode"), QStringLiteral("none")}});
    QVERIFY(user.waitFor(QStringLiteral("connected")));

    const QByteArray digest = QCryptographicHash::hash("signed from the shell", QCryptographicHash::Sha256);
    HostRun sign;
    sign.start(withCreds({QStringLiteral("sign"), QStringLiteral("--hash"), QString::fromLatin1(digest.toHex()),
                          QStringLiteral("--website"), QStringLiteral("https://portal.example")}));
    const auto request = user.waitFor(QStringLiteral("remote_sign_request"), {}, 15000);
    QVERIFY(request);
    // Shows that the request names the token's certificate, the only one linked to this host.
    QVERIFY(request->value(QStringLiteral("certName")).toString().contains(QStringLiteral("Halvex Test Signer")));
    // The digest goes to the token unhashed; hashing it again would give a signature that the host
    // could not verify.
    const QByteArray signature = p11(QStringLiteral("02"), QStringLiteral("ECDSA"), digest);
    user.send({{QStringLiteral("type"), QStringLiteral("remote_sign_result")},
               {QStringLiteral("sessionId"), request->value(QStringLiteral("sessionId"))},
               {QStringLiteral("approved"), true}, {QStringLiteral("signature"), QString::fromLatin1(signature.toHex())}});
    QVERIFY(user.waitFor(QStringLiteral("result_ack")));
    // Code 0 means the host itself checked the token's signature against the certificate it
    // received when linking.
    QCOMPARE(sign.finish(), 0);
    QCOMPARE(sign.line(QStringLiteral("RESULT ")), QStringLiteral("approved"));

    // Exit code 0 after terminate() requires the server to handle the request and shut down in
    // order; a process simply ended by the signal would not report it as a normal exit.
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
}

// Provides a QCoreApplication, and so the event loop that sockets and processes need, without a
// display. The moc include below is required because the Q_OBJECT class is defined in this source
// and not in a header.
QTEST_GUILESS_MAIN(TestHostSim)
#include "tst_hostsim.moc"
