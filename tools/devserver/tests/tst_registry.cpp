// Certificates, link codes, hosts and history over real sockets, for one user.

#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <sys/stat.h>

using namespace testsupport;

// Drives a development server through its HTTP routes, and once through its WebSocket channel, and
// checks both the answers and what later requests read back. Qt Test runs initTestCase first,
// which makes an RSA and an EC certificate that the tests share. Each test then starts its own
// Server, creates an account in it and usually registers a shared certificate, because link codes
// need a certificate id and hosts need a link code. Requests for the account carry its token,
// while linking a host relies on the link code, or on the host's own id and token.
class TestRegistry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before any test function, and runs none of them if a check in it
    // fails.
    void initTestCase();
    void registrationChecksTheProof_data();
    void registrationChecksTheProof();
    void registeredCertificatesAndTrustedRoots();
    void softHsmSignaturesRegister();
    void linkCodesAreUsedOnce();
    void hostsPerAccountAreCapped();
    void storedDatabaseIsOwnerOnlyAndHoldsNoCode();
    void hostSettings();
    void historyAndCounts();
    void historyLimitKeepsTheNewest();

private:
    // Holds the files of both certificates. It is declared before them, so it is destroyed after
    // them and the directory outlives the objects created in it.
    QTemporaryDir m_dir;
    TestCert m_rsa;
    TestCert m_ec;
};

void TestRegistry::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The two certificates differ in key type as well as in identity, so either can stand for
    // "another certificate" when the other one is under test.
    QVERIFY(m_rsa.create(m_dir.path(), QStringLiteral("Rsa Signer"), QStringLiteral("rsa")));
    QVERIFY(m_ec.create(m_dir.path(), QStringLiteral("Ec Signer"), QStringLiteral("ec")));
}

// Supplies the rows for the test of the same name. An empty change leaves the valid request alone;
// any other name must match a branch in that test exactly, because an unmatched name would send
// the request unaltered.
void TestRegistry::registrationChecksTheProof_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("RSA, PKCS#1 v1.5") << "rsa" << "" << true;
    QTest::newRow("EC P-256, DER signature") << "ec" << "" << true;
    QTest::newRow("signature over another timestamp") << "rsa" << "other-timestamp" << false;
    QTest::newRow("altered signature") << "rsa" << "flip-signature" << false;
    QTest::newRow("signature by another key") << "rsa" << "other-key" << false;
    QTest::newRow("no signature") << "ec" << "no-signature" << false;
    QTest::newRow("timestamp ten minutes old") << "rsa" << "stale" << false;
    QTest::newRow("timestamp ten minutes ahead") << "ec" << "future" << false;
    QTest::newRow("thumbprint of another certificate") << "rsa" << "thumbprint" << false;
    QTest::newRow("serial of another certificate") << "rsa" << "serial" << false;
    QTest::newRow("DER that is no certificate") << "rsa" << "not-a-cert" << false;
    QTest::newRow("invalid Base64") << "rsa" << "bad-base64" << false;
    QTest::newRow("number where text belongs") << "ec" << "wrong-type" << false;
}

// Runs once per row. It builds a valid registration, spoils at most one aspect of it, posts it,
// then checks both the answer and the certificate list, so a refusal that still stored something
// would fail.
void TestRegistry::registrationChecksTheProof()
{
    QFETCH(QString, cert);
    QFETCH(QString, change);
    QFETCH(bool, accepted);
    // A new server for each row lets the list check below expect exactly one certificate or none,
    // whatever earlier rows registered.
    Server server;
    QVERIFY(server.start());
    const Account user = server.createAccount(QStringLiteral("ivy@example.com"));
    const TestCert &c = cert == QLatin1String("ec") ? m_ec : m_rsa;
    // Always the certificate of the other key type: for an "rsa" row this is the EC one, and the
    // reverse.
    const TestCert &other = cert == QLatin1String("ec") ? m_rsa : m_ec;
    QJsonObject body = c.registrationBody(user.id);
    const QString ts = body.value(QStringLiteral("testTimestamp")).toString();

    if (change == QLatin1String("other-timestamp")) {
        // The signature itself is well made, but over the timestamp with an extra 0 at the end.
        // The body still carries the original text, so only a check of the signature against the
        // sent timestamp can catch it.
        body[QStringLiteral("testSignature")] = c.signHex(ts + u'0');
    } else if (change == QLatin1String("flip-signature")) {
        QString sig = body.value(QStringLiteral("testSignature")).toString();
        // Changes one hex digit, the high half of the sixth byte, and keeps the length. A 0
        // becomes 1 and anything else becomes 0, so "a" turns into "0" and the result always
        // differs from the original.
        sig[10] = sig[10] == u'0' ? u'1' : u'0';
        body[QStringLiteral("testSignature")] = sig;
    } else if (change == QLatin1String("other-key")) {
        body[QStringLiteral("testSignature")] = other.signHex(ts);
    } else if (change == QLatin1String("no-signature")) {
        body.remove(QStringLiteral("testSignature"));
    } else if (change == QLatin1String("stale") || change == QLatin1String("future")) {
        // Ten minutes either way, so -10 * 60 moves the time by -600 seconds. The new timestamp is
        // signed again below, which leaves its age as the only reason to refuse it.
        const int minutes = change == QLatin1String("stale") ? -10 : 10;
        const QString moved = localTimestamp(QDateTime::currentDateTime().addSecs(minutes * 60));
        body[QStringLiteral("testTimestamp")] = moved;
        body[QStringLiteral("testSignature")] = c.signHex(moved); // a valid proof, at the wrong time
    } else if (change == QLatin1String("thumbprint")) {
        // The certificate and signature still belong together here; only the claimed thumbprint
        // disagrees with the DER that is sent.
        body[QStringLiteral("thumbprint")] = other.thumbprint();
    } else if (change == QLatin1String("serial")) {
        body[QStringLiteral("serialNumber")] = QStringLiteral("0102");
    } else if (change == QLatin1String("not-a-cert")) {
        // This is valid Base64, so decoding succeeds and the refusal has to come from reading the
        // certificate. The bytes contain no zero, which matters because this QByteArray
        // constructor stops at the first one.
        body[QStringLiteral("certDerBase64")] = QString::fromLatin1(QByteArray("\x30\x03\x02\x01\x01").toBase64());
    } else if (change == QLatin1String("bad-base64")) {
        // Asterisks lie outside the Base64 alphabet, so this covers the step before the one that
        // "not-a-cert" reaches.
        body[QStringLiteral("certDerBase64")] = QStringLiteral("***not base64***");
    } else if (change == QLatin1String("wrong-type")) {
        // The value becomes a JSON number while the signature still covers the original text.
        body[QStringLiteral("testTimestamp")] = 12345;
    }

    const QJsonObject answer = server.http().post(QStringLiteral("/api/device/register-cert"), body, user.token);
    // toBool() gives false for a missing field too, so on refused rows the check for an error text
    // below is what proves that the server answered with a reason.
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), accepted);
    const QJsonArray listed = server.http()
                                  .get(QStringLiteral("/api/host/link-cert?userId=") + QString::number(user.id), user.token)
                                  .value(QStringLiteral("certs")).toArray();
    QCOMPARE(listed.size(), accepted ? 1 : 0);
    if (accepted)
        QVERIFY(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("certificateId")).toInteger() > 0);
    else
        QVERIFY(!answer.value(QStringLiteral("error")).toString().isEmpty());
}

// Registers the RSA certificate while the EC one is configured as a trusted root. The two routes
// must then report different thumbprints, which shows that registered certificates and roots are
// kept apart.
void TestRegistry::registeredCertificatesAndTrustedRoots()
{
    auto options = Server::defaults();
    // Set before the Server is constructed, since the options are handed to its constructor.
    options.trustedRootFiles = {m_ec.certPath()};
    Server server(options);
    QVERIFY(server.start());
    const Account user = server.createAccount(QStringLiteral("jack@example.com"));

    const qint64 id = registerCert(server, user, m_rsa);
    QVERIFY(id > 0);
    QCOMPARE(registerCert(server, user, m_rsa), id); // registering again keeps the record

    QJsonObject answer = server.http().get(QStringLiteral("/api/host/link-cert?userId=") + QString::number(user.id), user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QJsonArray certs = answer.value(QStringLiteral("certs")).toArray();
    QCOMPARE(certs.size(), 1);
    const QJsonObject cert = certs.first().toObject();
    QCOMPARE(cert.value(QStringLiteral("id")).toInteger(), id);
    QCOMPARE(cert.value(QStringLiteral("thumbprint")).toString(), m_rsa.thumbprint());
    // Comparing the text with its own upper-case form shows that it has no lower-case hex letters.
    QCOMPARE(cert.value(QStringLiteral("certSerial")).toString().toUpper(), cert.value(QStringLiteral("certSerial")).toString());
    // An even number of digits means whole bytes, so a serial such as A1B has to be written 0A1B.
    QCOMPARE(cert.value(QStringLiteral("certSerial")).toString().size() % 2, 0);
    // Leading zeros are stripped from both sides because the two sources may pad differently: 0A1B
    // and A1B both become A1B and compare equal.
    QCOMPARE(cert.value(QStringLiteral("certSerial")).toString().remove(QRegularExpression(QStringLiteral("^0+"))),
             m_rsa.serialHex().toUpper().remove(QRegularExpression(QStringLiteral("^0+"))));
    // Decoding first compares the certificate bytes themselves, so the answer must hold the same
    // DER that was registered.
    QCOMPARE(QByteArray::fromBase64(cert.value(QStringLiteral("certDerBase64")).toString().toLatin1()), m_rsa.der());
    // Only the start is compared, which fixes the order CN, O, C but lets further parts follow.
    QVERIFY(cert.value(QStringLiteral("subject")).toString().startsWith(QStringLiteral("CN=Rsa Signer, O=Halvex Test, C=IN")));
    // Checks that the expiry parses as an ISO 8601 date and time, not which date it is.
    QVERIFY(QDateTime::fromString(cert.value(QStringLiteral("notAfter")).toString(), Qt::ISODateWithMs).isValid());
    QCOMPARE(cert.value(QStringLiteral("tokenLabel")).toString(), QStringLiteral("Test Token"));

    answer = server.http().get(QStringLiteral("/api/cert/trusted-roots"), user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QJsonArray roots = answer.value(QStringLiteral("roots")).toArray();
    // One root and not two: registering the RSA certificate above must not make it a trusted root.
    QCOMPARE(roots.size(), 1);
    QCOMPARE(roots.first().toObject().value(QStringLiteral("thumbprint")).toString(), m_ec.thumbprint());
}

// Repeats registration with signatures made by a PKCS#11 token through pkcs11-tool instead of by
// TestCert. It is skipped when the fixture script is absent or fails, so machines without the
// token software can still run the other tests.
void TestRegistry::softHsmSignaturesRegister()
{
    // The shared token fixture: SoftHSM2 with the test PKI's signing leaves.
    const QString makeToken = QStringLiteral(HALVEX_SOURCE_DIR "/tests/fixtures/make-token");
    if (!QFile::exists(makeToken))
        QSKIP("tests/fixtures/make-token is not there");
    QTemporaryDir dir;
    bool ok = false;
    run(makeToken, {dir.path()}, &ok);
    if (!ok)
        QSKIP("make-token did not run (SoftHSM2 or OpenSC missing?)");
    const QString pki = dir.path() + QStringLiteral("/pki");
    const QString module = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");

    Server server;
    QVERIFY(server.start());
    const Account user = server.createAccount(QStringLiteral("kim@example.com"));

    // One signing run: leaf names the DER file, id selects the key on the token, mechanism goes to
    // pkcs11-tool, and hashFirst tells whether the test must hash the timestamp itself.
    struct Case { const char *leaf; const char *id; const char *mechanism; bool hashFirst; };
    // RSA hashes inside the token (PKCS#1 v1.5 with DigestInfo); ECDSA signs the
    // digest and gives the raw r||s form.
    for (const Case &c : {Case{"leaf-rsa", "01", "SHA256-RSA-PKCS", false}, Case{"leaf-ec", "02", "ECDSA", true}}) {
        QFile derFile(pki + u'/' + QLatin1String(c.leaf) + QStringLiteral(".der"));
        QVERIFY(derFile.open(QIODevice::ReadOnly));
        const QByteArray der = derFile.readAll();
        const QString ts = localTimestamp(QDateTime::currentDateTime());
        const QString input = dir.filePath(QStringLiteral("input.bin"));
        const QString output = dir.filePath(QStringLiteral("sig.bin"));
        QFile in(input);
        QVERIFY(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // For ECDSA the file holds the 32-byte SHA-256 digest; for RSA it holds the timestamp
        // text. Hashing in the RSA case as well would make the token sign a digest of the digest,
        // which would not match the timestamp sent below.
        in.write(c.hashFirst ? QCryptographicHash::hash(ts.toUtf8(), QCryptographicHash::Sha256) : ts.toUtf8());
        // Closing flushes the data to disk before the tool, a separate process, reads the file.
        in.close();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points SoftHSM at the configuration in the temporary directory instead of the user's
        // own. Starting from a copy of the system environment keeps the rest, such as PATH, for
        // the child process.
        env.insert(QStringLiteral("SOFTHSM2_CONF"), dir.filePath(QStringLiteral("softhsm2.conf")));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("pkcs11-tool"),
                {QStringLiteral("--module"), module, QStringLiteral("--token-label"), QStringLiteral("Halvex Token 1"),
                 QStringLiteral("--login"), QStringLiteral("--pin"), QStringLiteral("123456"), QStringLiteral("--sign"),
                 QStringLiteral("--id"), QLatin1String(c.id), QStringLiteral("-m"), QLatin1String(c.mechanism),
                 QStringLiteral("--input-file"), input, QStringLiteral("--output-file"), output});
        // Returns false when the tool cannot start as well as when it takes more than 30 seconds,
        // so the exit code is read only after a finished run.
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QFile sigFile(output);
        QVERIFY(sigFile.open(QIODevice::ReadOnly));
        const QByteArray signature = sigFile.readAll();
        // Two 32-byte numbers, r and s, make 64 bytes. A DER-encoded signature would carry extra
        // framing, so this shows that the server is about to receive the other EC form than the
        // one TestCert rows cover.
        if (QByteArrayView(c.mechanism) == "ECDSA")
            QCOMPARE(signature.size(), 64); // raw r||s

        // Built by hand because TestCert does not own this key. The thumbprint is the SHA-1 of the
        // whole DER in hex, the signature is hex too, and there is no serialNumber, so
        // registration has to work without one.
        const QJsonObject body{{QStringLiteral("thumbprint"), QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex())},
                               {QStringLiteral("certDerBase64"), QString::fromLatin1(der.toBase64())},
                               {QStringLiteral("testSignature"), QString::fromLatin1(signature.toHex())},
                               {QStringLiteral("testTimestamp"), ts},
                               {QStringLiteral("userId"), QString::number(user.id)}};
        const QJsonObject answer = server.http().post(QStringLiteral("/api/device/register-cert"), body, user.token);
        QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(QLatin1String(c.leaf) + u' ' + answer.value(QStringLiteral("error")).toString()));
        // The fixture's serial, as the token watcher writes it.
        const QJsonArray certs = server.http().get(QStringLiteral("/api/host/link-cert"), user.token).value(QStringLiteral("certs")).toArray();
        QVERIFY(std::any_of(certs.begin(), certs.end(), [&](const QJsonValue &v) {
            return v.toObject().value(QStringLiteral("certSerial")).toString().startsWith(QStringLiteral("48A1C0DE"));
        }));
    }
}

// Follows codes through their whole life: generated, listed, used, refused on reuse, cancelled,
// and typed loosely. It ends by adding a second certificate to a host that is already linked.
// Later counts depend on the earlier steps, so the order matters.
void TestRegistry::linkCodesAreUsedOnce()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const Account user = server.createAccount(QStringLiteral("lee@example.com"));
    const qint64 certId = registerCert(server, user, m_ec);
    QVERIFY(certId > 0);
    const QString listPath = QStringLiteral("/ws/cert-link/list?certId=") + QString::number(certId);

    // The registration's own request form sends the id as text.
    QJsonObject answer = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), QString::number(certId)}}, user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QString code = answer.value(QStringLiteral("linkCode")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^TAVRO-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(code).hasMatch(), qPrintable(code));

    QJsonArray links = http.get(listPath, user.token).value(QStringLiteral("links")).toArray();
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.first().toObject().value(QStringLiteral("linkCode")).toString(), code);
    QCOMPARE(links.first().toObject().value(QStringLiteral("used")).toBool(), false);
    QCOMPARE(links.first().toObject().value(QStringLiteral("legacy")).toBool(), false);

    const QJsonObject link{{QStringLiteral("linkCode"), code}, {QStringLiteral("machine"), QStringLiteral("PC-1")}};
    // Sent without the user's token: a new host has no account session, and the code alone ties it
    // to the certificate and its owner.
    answer = http.post(QStringLiteral("/host/link"), link);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    // 64 lower-case hex digits, which is 32 bytes.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(answer.value(QStringLiteral("hostToken")).toString()).hasMatch());
    QCOMPARE(answer.value(QStringLiteral("cert")).toObject().value(QStringLiteral("thumbprint")).toString(), m_ec.thumbprint());
    QCOMPARE(answer.value(QStringLiteral("wsUrl")).toString(), server.wsUrl());
    const qint64 hostId = answer.value(QStringLiteral("hostId")).toInteger();

    // Used once: a second host with the same code gets nothing.
    answer = http.post(QStringLiteral("/host/link"), link);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    // The refusal must not hand out credentials, since a token here would let a second machine in.
    QVERIFY(!answer.contains(QStringLiteral("hostToken")));
    links = http.get(listPath, user.token).value(QStringLiteral("links")).toArray();
    QCOMPARE(links.first().toObject().value(QStringLiteral("used")).toBool(), true);
    // The used code records which host took it, and the failed second attempt must not have
    // changed that.
    QCOMPARE(links.first().toObject().value(QStringLiteral("hostId")).toInteger(), hostId);
    const QJsonValue usedId = links.first().toObject().value(QStringLiteral("id"));
    // Cancelling works only for pending codes. A used one stays as the record of how the host was
    // linked, which is why the next list has two entries.
    answer = http.post(QStringLiteral("/ws/cert-link/remove"),
                       {{QStringLiteral("userId"), user.id}, {QStringLiteral("certId"), certId},
                        {QStringLiteral("linkId"), usedId}, {QStringLiteral("legacy"), false}}, user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);

    // A pending code can be cancelled, and then links nothing.
    const QString second = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, user.token)
                               .value(QStringLiteral("linkCode")).toString();
    QVERIFY(second != code);
    links = http.get(listPath, user.token).value(QStringLiteral("links")).toArray();
    QCOMPARE(links.size(), 2);
    // Takes the last entry as the newest code, so this relies on the list being ordered oldest
    // first. The used code is then the one left over.
    answer = http.post(QStringLiteral("/ws/cert-link/remove"),
                       {{QStringLiteral("userId"), user.id}, {QStringLiteral("certId"), certId},
                        {QStringLiteral("linkId"), links.last().toObject().value(QStringLiteral("id"))},
                        {QStringLiteral("legacy"), false}}, user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(http.get(listPath, user.token).value(QStringLiteral("links")).toArray().size(), 1);
    QCOMPARE(http.post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), second}, {QStringLiteral("machine"), QStringLiteral("PC-2")}})
                 .value(QStringLiteral("ok")).toBool(),
             false);

    // A code typed in lower case and without dashes still links; a host with
    // credentials adds the certificate to itself instead of a new host.
    const QString third = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, user.token)
                              .value(QStringLiteral("linkCode")).toString();
    // Registering the RSA certificate gives a second certificate id, so the fourth code adds
    // something the host does not have yet.
    const qint64 other = registerCert(server, user, m_rsa);
    const QString fourth = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), other}}, user.token)
                               .value(QStringLiteral("linkCode")).toString();
    // A code such as TAVRO-AB12-CD34-EF56 is sent as tavroab12cd34ef56, so the server has to
    // normalise it before looking it up.
    answer = http.post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), third.toLower().remove(u'-')}, {QStringLiteral("machine"), QStringLiteral("PC-3")}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const qint64 host3 = answer.value(QStringLiteral("hostId")).toInteger();
    // The request is built before the assignment happens, so hostToken is still read from the
    // previous answer. Sending both the id and the token is what marks this as an existing host.
    answer = http.post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), fourth}, {QStringLiteral("machine"), QStringLiteral("PC-3")},
                                                      {QStringLiteral("hostId"), host3}, {QStringLiteral("hostToken"), answer.value(QStringLiteral("hostToken"))}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(answer.value(QStringLiteral("hostId")).toInteger(), host3);
    // The host already holds a valid token, so none is issued again; the answer lists both of its
    // certificates instead.
    QVERIFY(!answer.contains(QStringLiteral("hostToken")));
    QCOMPARE(answer.value(QStringLiteral("certs")).toArray().size(), 2);
    // PC-1 and PC-3. The cancelled code for PC-2 made no host, and the fourth code extended PC-3.
    QCOMPARE(http.get(QStringLiteral("/ws/hosts"), user.token).value(QStringLiteral("hosts")).toArray().size(), 2);
}

// Fills an account to its limit of two, then checks what the limit blocks and what it leaves
// possible. The refused request is kept and sent again at the end.
void TestRegistry::hostsPerAccountAreCapped()
{
    auto options = Server::defaults();
    options.maxHostsPerAccount = 2;
    Server server(options);
    QVERIFY(server.start());
    Http &http = server.http();
    const Account user = server.createAccount(QStringLiteral("max@example.com"));
    const qint64 certId = registerCert(server, user, m_ec);
    QVERIFY(certId > 0);
    const LinkedHost first = linkHost(server, user, certId, QStringLiteral("PC-1"));
    QVERIFY(first.hostId > 0);
    QVERIFY(linkHost(server, user, certId, QStringLiteral("PC-2")).hostId > 0);

    // A third host is refused with a sentence saying why, and its code stays usable.
    const QString code = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, user.token)
                             .value(QStringLiteral("linkCode")).toString();
    // Posted twice unchanged. The second post can succeed only if the refusal did not use up the
    // code.
    const QJsonObject link{{QStringLiteral("linkCode"), code}, {QStringLiteral("machine"), QStringLiteral("PC-3")}};
    QJsonObject answer = http.post(QStringLiteral("/host/link"), link);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(!answer.contains(QStringLiteral("hostToken")));
    // The wording is part of the check: the text must tell the user the way out, not just that
    // linking failed.
    QVERIFY2(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("Remove a host")),
             qPrintable(answer.value(QStringLiteral("error")).toString()));
    QCOMPARE(http.get(QStringLiteral("/ws/hosts"), user.token).value(QStringLiteral("hosts")).toArray().size(), 2);
    // A linked host may still add a certificate to itself.
    const qint64 other = registerCert(server, user, m_rsa);
    const QString forFirst = http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), other}}, user.token)
                                 .value(QStringLiteral("linkCode")).toString();
    // The account is still at its limit here, but no new host is created, so the limit must not
    // apply.
    QVERIFY(http.post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), forFirst}, {QStringLiteral("machine"), QStringLiteral("PC-1")},
                                                     {QStringLiteral("hostId"), first.hostId}, {QStringLiteral("hostToken"), first.hostToken}})
                .value(QStringLiteral("ok")).toBool());
    // Once one is removed, the refused code links.
    QVERIFY(http.post(QStringLiteral("/ws/host/remove"), {{QStringLiteral("hostId"), first.hostId}}, user.token)
                .value(QStringLiteral("ok")).toBool());
    // Removing PC-1 brought the count from two to one, which leaves room for PC-3.
    answer = http.post(QStringLiteral("/host/link"), link);
    QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(answer.value(QStringLiteral("error")).toString()));
}

// Uses a named database file, first to inspect what the server leaves on disk while it runs, then
// to start a second server on the same file and show that the stored code still works.
void TestRegistry::storedDatabaseIsOwnerOnlyAndHoldsNoCode()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("named.sqlite"));
    auto options = Server::defaults();
    options.databasePath = db;
    // With this mask a file created with ordinary defaults gets mode 0644, readable by everyone.
    // Owner-only modes must therefore come from the server itself and not from a strict mask.
    const mode_t oldMask = ::umask(022); // what a shell usually has
    // The code, certificate id and account are declared outside the block because the second
    // server needs them after the first one has been destroyed at the block's end.
    QString code;
    qint64 certId = 0;
    Account user;
    {
        Server server(options);
        QVERIFY(server.start());
        user = server.createAccount(QStringLiteral("owner@example.com"));
        certId = registerCert(server, user, m_ec);
        QVERIFY(certId > 0);
        code = server.http().post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, user.token)
                   .value(QStringLiteral("linkCode")).toString();
        QVERIFY(!code.isEmpty());
        QVERIFY(server.http().post(QStringLiteral("/api/auth/forgot-password"), {{QStringLiteral("email"), user.email}})
                    .value(QStringLiteral("ok")).toBool());
        // A password reset is requested so that the database also holds a short one-time code to
        // look for.
        const QString resetCode = server.codeFor(user.email, QStringLiteral("reset"));
        QCOMPARE(resetCode.size(), 6);

        // The database, its journals and the secret beside it: the owner's only.
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral(".secret")}) {
            struct stat st {};
            // SQLite's side files exist only in some modes and moments, so an absent one is passed
            // over. The secret gets no such exemption and must exist.
            if (suffix != QLatin1String(".secret") && !QFile::exists(db + suffix))
                continue;
            QVERIFY2(::stat(QFile::encodeName(db + suffix).constData(), &st) == 0, qPrintable(suffix));
            // 077 selects the group and other bits: 0600 & 077 is 0 and passes, while 0644 & 077
            // is 044 and fails. The message prints the mode in octal.
            QVERIFY2((st.st_mode & 077) == 0, qPrintable(QStringLiteral("%1 has mode %2").arg(db + suffix).arg(st.st_mode & 0777, 0, 8)));
        }

        // No code in the clear, nor a digest anyone could check a guess with.
        {
            // A second, named connection beside the server's own. The inner block destroys it and
            // its queries before removeDatabase, which Qt requires to release the connection
            // cleanly.
            QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
            sql.setDatabaseName(db);
            QVERIFY(sql.open());
            QSqlQuery links(QStringLiteral("SELECT code, sealed FROM link_codes"), sql);
            QVERIFY(links.next());
            QVERIFY(links.value(0).toString() != code);
            // Looks for the code inside the sealed bytes as well, since storing it there unchanged
            // would defeat the sealing.
            QVERIFY(!links.value(1).toByteArray().contains(code.toLatin1()));
            QSqlQuery otp(QStringLiteral("SELECT code_hash FROM otp_codes WHERE purpose = 'reset'"), sql);
            QVERIFY(otp.next());
            // Rebuilds the digest anyone could compute from known parts: for user 7 and code
            // 123456 it hashes "7:reset:123456". Six characters are quickly tried in full, so a
            // stored value equal to this would reveal the code.
            const QByteArray plainDigest = QCryptographicHash::hash(
                QByteArray(QString::number(user.id).toUtf8() + ":reset:" + resetCode.toUtf8()), QCryptographicHash::Sha256).toHex();
            QVERIFY(otp.value(0).toString() != QString::fromLatin1(plainDigest));
            QVERIFY(otp.value(0).toString() != resetCode);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("peek"));
        // Reads the raw files too, because the text could remain in places a query does not
        // return, such as the write-ahead log.
        for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
            QFile file(db + suffix);
            if (file.open(QIODevice::ReadOnly))
                QVERIFY2(!file.readAll().contains(code.toLatin1()), qPrintable(suffix));
        }
    }
    ::umask(oldMask);

    // After a restart on the same database the code is still shown to its owner
    // and still links.
    Server again(options);
    QVERIFY(again.start());
    // The token issued by the first server is used here, so the login has to survive the restart
    // as well.
    const QJsonArray links = again.http()
                                 .get(QStringLiteral("/ws/cert-link/list?certId=") + QString::number(certId), user.token)
                                 .value(QStringLiteral("links")).toArray();
    QCOMPARE(links.size(), 1);
    // The full code comes back from storage, so it must be kept in a form the server can reverse;
    // a hash alone could not produce it.
    QCOMPARE(links.first().toObject().value(QStringLiteral("linkCode")).toString(), code);
    QVERIFY(again.http().post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), code}, {QStringLiteral("machine"), QStringLiteral("PC-9")}})
                .value(QStringLiteral("ok")).toBool());
}

// Changes one host's settings and reads the host back after the changes, so that stored state is
// tested as well as answers. It ends by removing the host and trying its old credentials.
void TestRegistry::hostSettings()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const Account user = server.createAccount(QStringLiteral("max@example.com"));
    const LinkedHost host = linkHost(server, user, registerCert(server, user, m_rsa), QStringLiteral("FRONT-DESK"));
    QVERIFY(host.hostId > 0);
    // Fetches the list anew on each call and gives the first host, which is enough with one host
    // linked. An empty object means no host, and the removal check below depends on that.
    auto hostRecord = [&]() {
        const QJsonArray hosts = http.get(QStringLiteral("/ws/hosts"), user.token).value(QStringLiteral("hosts")).toArray();
        return hosts.isEmpty() ? QJsonObject() : hosts.first().toObject();
    };
    // Takes the extra fields by value and adds the ids, so callers name only what is specific to
    // the action.
    auto action = [&](const QString &path, QJsonObject extra) {
        extra.insert(QStringLiteral("userId"), user.id);
        extra.insert(QStringLiteral("hostId"), QString::number(host.hostId)); // sent back as text
        return http.post(path, extra, user.token);
    };

    QJsonObject record = hostRecord();
    QCOMPARE(record.value(QStringLiteral("machine")).toString(), QStringLiteral("FRONT-DESK"));
    // The display name is derived from the machine name: FRONT-DESK becomes Front Desk, while
    // machine keeps its original form.
    QCOMPARE(record.value(QStringLiteral("hostName")).toString(), QStringLiteral("Front Desk"));
    QCOMPARE(record.value(QStringLiteral("certs")).toArray(), QJsonArray{QStringLiteral("Rsa Signer")});
    QCOMPARE(record.value(QStringLiteral("suspended")).toBool(), false);
    QCOMPARE(record.value(QStringLiteral("blockLocalApps")).toBool(), false);
    QCOMPARE(record.value(QStringLiteral("blockedSites")).toArray().size(), 0);

    QCOMPARE(action(QStringLiteral("/ws/host/suspend"), {{QStringLiteral("suspended"), true}}).value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(action(QStringLiteral("/ws/host/block-local-apps"), {{QStringLiteral("blockLocalApps"), true}}).value(QStringLiteral("ok")).toBool(), true);
    // Text is not accepted for a boolean. The record read next must still say true, so the refused
    // request must not have reset the setting.
    QCOMPARE(action(QStringLiteral("/ws/host/suspend"), {{QStringLiteral("suspended"), QStringLiteral("yes")}}).value(QStringLiteral("ok")).toBool(), false);
    record = hostRecord();
    QCOMPARE(record.value(QStringLiteral("suspended")).toBool(), true);
    QCOMPARE(record.value(QStringLiteral("blockLocalApps")).toBool(), true);

    // Websites are stored in one form, and that form is answered.
    QJsonObject answer = action(QStringLiteral("/ws/host/block-site"),
                                {{QStringLiteral("site"), QStringLiteral("https://WWW.Example.COM/sign?x=1")}, {QStringLiteral("action"), QStringLiteral("add")}});
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(answer.value(QStringLiteral("site")).toString(), QStringLiteral("example.com"));
    // Adding a site that is already there is answered in the same form, and the list below shows
    // that it was not stored twice.
    answer = action(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("site"), QStringLiteral("example.com")}, {QStringLiteral("action"), QStringLiteral("add")}});
    QCOMPARE(answer.value(QStringLiteral("site")).toString(), QStringLiteral("example.com"));
    action(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("site"), QStringLiteral("portal.test:8443")}, {QStringLiteral("action"), QStringLiteral("add")}});
    // The port of portal.test:8443 is gone too. The parentheses around the array keep the macro
    // from reading its comma as an argument separator.
    QCOMPARE(hostRecord().value(QStringLiteral("blockedSites")).toArray(),
             (QJsonArray{QStringLiteral("example.com"), QStringLiteral("portal.test")}));
    // Three ways to have no host name: empty text, text with spaces, and a scheme with nothing
    // after it.
    for (const QString &bad : {QStringLiteral(""), QStringLiteral("not a site"), QStringLiteral("http://")})
        QCOMPARE(action(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("site"), bad}, {QStringLiteral("action"), QStringLiteral("add")}})
                     .value(QStringLiteral("ok")).toBool(),
                 false);
    // The site is acceptable here, so the refusal must come from the unknown action.
    QCOMPARE(action(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("site"), QStringLiteral("a.test")}, {QStringLiteral("action"), QStringLiteral("toggle")}})
                 .value(QStringLiteral("ok")).toBool(),
             false);
    QCOMPARE(action(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("site"), QStringLiteral("example.com")}, {QStringLiteral("action"), QStringLiteral("remove")}})
                 .value(QStringLiteral("ok")).toBool(),
             true);
    QCOMPARE(hostRecord().value(QStringLiteral("blockedSites")).toArray(), QJsonArray{QStringLiteral("portal.test")});

    QCOMPARE(action(QStringLiteral("/ws/host/remove"), {}).value(QStringLiteral("ok")).toBool(), true);
    QVERIFY(hostRecord().isEmpty());
    // The removed host's credentials no longer open the channel.
    Peer peer;
    // Opening the connection needs no credentials; they are judged only when host_connect arrives,
    // so this step still succeeds.
    QVERIFY(peer.open(server.wsUrl()));
    peer.send({{QStringLiteral("type"), QStringLiteral("host_connect")}, {QStringLiteral("hostId"), host.hostId},
               {QStringLiteral("hostToken"), host.hostToken}});
    // The error has to arrive before the connection closes, so that the host learns why it was
    // turned away.
    QVERIFY(peer.waitFor(QStringLiteral("error")).has_value());
    QVERIFY(peer.waitClosed());
}

// Stores history records and reads them back, then shows how the counts move from being derived
// from that history to being the reported numbers.
void TestRegistry::historyAndCounts()
{
    Server server;
    QVERIFY(server.start());
    Http &http = server.http();
    const Account user = server.createAccount(QStringLiteral("nia@example.com"));
    const QString uid = QString::number(user.id);
    // Builds a full record in which only the session and status vary. The time is the same in each
    // one, so it cannot decide the order of the list.
    auto record = [&](const QString &session, const QString &status) {
        return QJsonObject{{QStringLiteral("userId"), user.id}, {QStringLiteral("sessionId"), session},
                           {QStringLiteral("status"), status}, {QStringLiteral("host"), QStringLiteral("PC")},
                           {QStringLiteral("website"), QStringLiteral("https://a.test/x")},
                           {QStringLiteral("hostLocation"), QJsonObject{{QStringLiteral("latitude"), 1.5}}},
                           {QStringLiteral("mode"), QStringLiteral("Remote (desktop)")},
                           {QStringLiteral("time"), QStringLiteral("2025-01-02T03:04:05")}};
    };

    QCOMPARE(http.post(QStringLiteral("/ws/sign-history"), record(QStringLiteral("s1"), QStringLiteral("Approved")), user.token).value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(http.post(QStringLiteral("/ws/sign-history"), record(QStringLiteral("s2"), QStringLiteral("Denied")), user.token).value(QStringLiteral("ok")).toBool(), true);
    // The same session reported twice is one record.
    QCOMPARE(http.post(QStringLiteral("/ws/sign-history"), record(QStringLiteral("s2"), QStringLiteral("Denied")), user.token).value(QStringLiteral("ok")).toBool(), true);
    // The session id is a number instead of text, and the status is missing. The list below still
    // has two entries, so nothing of this was stored.
    QCOMPARE(http.post(QStringLiteral("/ws/sign-history"), {{QStringLiteral("userId"), user.id}, {QStringLiteral("sessionId"), 7}}, user.token)
                 .value(QStringLiteral("ok")).toBool(),
             false);

    QJsonObject answer = http.get(QStringLiteral("/ws/sign-history?userId=") + uid, user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    const QJsonArray items = answer.value(QStringLiteral("items")).toArray();
    QCOMPARE(items.size(), 2);
    // Newest first: s2 was sent after s1. As their times are equal, the order has to follow their
    // arrival.
    QCOMPARE(items.at(0).toObject().value(QStringLiteral("sessionId")).toString(), QStringLiteral("s2"));
    const QJsonObject first = items.at(1).toObject();
    // The userId only addresses the request and is not given back with the record, while the
    // nested location object returns intact.
    QVERIFY(!first.contains(QStringLiteral("userId")));
    QCOMPARE(first.value(QStringLiteral("hostLocation")).toObject().value(QStringLiteral("latitude")).toDouble(), 1.5);

    // Counts: from the history until the application reports its own.
    answer = http.get(QStringLiteral("/ws/sign-stats?userId=") + uid, user.token);
    QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), true);
    // s1 is approved and s2 denied, which makes 2 = 1 + 1 + 0. Had the repeated s2 been counted,
    // the total would be 3.
    QCOMPARE(answer.value(QStringLiteral("total")).toInt(), 2);
    QCOMPARE(answer.value(QStringLiteral("approved")).toInt(), 1);
    QCOMPARE(answer.value(QStringLiteral("denied")).toInt(), 1);
    QCOMPARE(answer.value(QStringLiteral("timeout")).toInt(), 0);
    // 9 = 5 + 3 + 1, which differs from the history's numbers, so the next read shows clearly
    // which source was used.
    const QJsonObject counts{{QStringLiteral("userId"), user.id}, {QStringLiteral("total"), 9}, {QStringLiteral("approved"), 5},
                             {QStringLiteral("denied"), 3}, {QStringLiteral("timeout"), 1}};
    QCOMPARE(http.post(QStringLiteral("/ws/sign-stats"), counts, user.token).value(QStringLiteral("ok")).toBool(), true);
    answer = http.get(QStringLiteral("/ws/sign-stats?userId=") + uid, user.token);
    QCOMPARE(answer.value(QStringLiteral("total")).toInt(), 9);
    QCOMPARE(answer.value(QStringLiteral("timeout")).toInt(), 1);
    // A negative number, text, a fraction and null. Each replaces only denied in an otherwise
    // valid report, so that field alone must cause the refusal.
    for (const QJsonValue &bad : {QJsonValue(-1), QJsonValue(QStringLiteral("4")), QJsonValue(2.5), QJsonValue()}) {
        QJsonObject wrong = counts;
        wrong[QStringLiteral("denied")] = bad;
        QCOMPARE(http.post(QStringLiteral("/ws/sign-stats"), wrong, user.token).value(QStringLiteral("ok")).toBool(), false);
    }
    // Still 3 from the accepted report, so none of the four refused ones changed the stored
    // counts.
    QCOMPARE(http.get(QStringLiteral("/ws/sign-stats?userId=") + uid, user.token).value(QStringLiteral("denied")).toInt(), 3);
}

// Sends one record more than the limit and checks which ones survive.
void TestRegistry::historyLimitKeepsTheNewest()
{
    devserver::ServerOptions options = Server::defaults();
    options.historyLimit = 2;
    Server server(options);
    QVERIFY(server.start());
    const Account user = server.createAccount(QStringLiteral("oli@example.com"));
    // These records carry only the user, session and status, so the server has to accept them
    // without the host, website and time.
    for (const char *session : {"h1", "h2", "h3"})
        QVERIFY(server.http().post(QStringLiteral("/ws/sign-history"),
                                   {{QStringLiteral("userId"), user.id}, {QStringLiteral("sessionId"), QString::fromLatin1(session)},
                                    {QStringLiteral("status"), QStringLiteral("Approved")}}, user.token)
                    .value(QStringLiteral("ok")).toBool());
    const QJsonArray items = server.http().get(QStringLiteral("/ws/sign-history?userId=") + QString::number(user.id), user.token)
                                 .value(QStringLiteral("items")).toArray();
    // With a limit of 2, storing h3 pushes out h1, the oldest, and leaves h3 and h2 in that order.
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0).toObject().value(QStringLiteral("sessionId")).toString(), QStringLiteral("h3"));
    QCOMPARE(items.at(1).toObject().value(QStringLiteral("sessionId")).toString(), QStringLiteral("h2"));
}

// Supplies main() with a QCoreApplication, so an event loop is available for the sockets but no
// display is needed. The moc include after it is required because a class with Q_OBJECT is defined
// in this source file.
QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
