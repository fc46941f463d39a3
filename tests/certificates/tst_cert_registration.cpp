// Registration of a token certificate: the test signature made on a real SoftHSM2 token
// through the real local-sign helper, the request the back end gets, the link code, the
// registry updated at once, and every failure; against scripted answers and against
// halvex-devserver, which checks the signature.

#include "platform/secret_store.h"
#include "platform/system_info.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "support/dev_server_process.h"
#include "support/pki_factory.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

using namespace halvex;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

// The PIN the token is created with and the default PIN of registerEc(). The wrong-PIN tests send
// "9999" and "0000", so this value must differ from both.
const QString kPin = QStringLiteral("2468");

// Reads the member names from the raw text because QJsonObject sorts its keys and would lose the
// order sent. A name counts only when its quote directly follows "{" or "," and a colon directly
// follows the closing quote, so the body must be compact JSON. For {"certId":"42"} the result is
// the single name certId. Quotes inside string values are escaped and so do not match, but the
// names in nested objects would be listed too.
QStringList keysInOrder(const QByteArray& body)
{
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("[{,]\"([A-Za-z0-9]+)\":"));
    auto it = key.globalMatch(QString::fromUtf8(body));
    while (it.hasNext())
        keys << it.next().captured(1);
    return keys;
}

// The signature checked as a relying party would: the certificate's key over the digest.
bool signatureVerifies(const QByteArray& certDer, const QByteArray& digest, const QByteArray& signature)
{
    // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets this copy.
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.constData());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, certDer.size()), X509_free);
    if (!x)
        return false;
    // The public key is borrowed from the certificate and must not be freed here. The context is
    // declared after the certificate and is therefore destroyed before it.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(x.get()), nullptr),
                                                                     EVP_PKEY_CTX_free);
    // EVP_PKEY_verify expects data that is already hashed, so the caller passes the SHA-256 digest
    // and not the time stamp itself. It returns 1 for a match, 0 for a mismatch and a negative
    // value for an error, which is why the result is compared with 1 and not used as a truth
    // value.
    return EVP_PKEY_verify_init(ctx.get()) == 1
        && EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()), signature.size(),
                           reinterpret_cast<const unsigned char*>(digest.constData()), digest.size())
        == 1;
}

// The body is not checked here, so linkCodes() can also send "<html>" or nothing at all. The last
// member is the one refusals() fills from its drop column.
ScriptedHttpServer::Reply json(const QByteArray& body, int status = 200)
{
    return ScriptedHttpServer::Reply{status, "application/json", body, 0ms, false};
}

} // namespace

// The PKI, the token and the scripted server are built once in initTestCase() because they are
// costly, and the tests share them. The session, the registry and the signer are process-wide
// singletons, so init() puts them back before each test and each data row; a test that changes
// other shared state needs a matching reset there.
class TestCertRegistration : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> _env;
    QTemporaryDir _dir;
    QString _pki;
    std::unique_ptr<ScriptedHttpServer> _backend;
    CertRegistry& reg = CertRegistry::instance();
    // Not reset between tests: the certificate list read in initTestCase() serves them all.
    TokenService& token = TokenService::instance();

    // Takes the base name of a PKI file: "leaf-ec" reads leaf-ec.der in the PKI directory, and the
    // bytes can then be compared with what the token reports.
    QByteArray der(const QString& name) const { return test::readFile(_pki + QLatin1Char('/') + name + QStringLiteral(".der")); }

    // Finds the token's copy of a PKI certificate by the SHA-1 of its file, so it does not depend
    // on labels or subject names. Only the token's thumbprint is lowered, so sha1Hex() has to
    // return lower case.
    SignerCert tokenCert(const QString& name) const
    {
        const QString thumbprint = test::sha1Hex(der(name));
        for (const SignerCert& c : token.certs())
            if (c.thumbprint.toLower() == thumbprint)
                return c;
        // An empty certificate stands for "not on the token". initTestCase() checks once that
        // leaf-ec is found, so the tests use the result without checking it again.
        return {};
    }

    // The server address must be set before the session loads and logs in. The token "t0k3n" and
    // the id 7 answered here come back later as the header "Bearer t0k3n" and the userId "7" of
    // the registration request.
    void signInScripted()
    {
        AppConfig::instance().serverUrl = _backend->baseUrl();
        AuthSession& auth = AuthSession::instance();
        auth.resetForTests();
        auth.setTimings({5s, 5s, 5s});
        QCoro::waitFor(auth.load());
        _backend->setRouteJson("/api/auth/login", R"({"ok":true,"data":{"token":"t0k3n","id":7}})");
        QVERIFY(QCoro::waitFor(auth.login(QStringLiteral("anna@example.test"), QStringLiteral("pw"))).succeeded());
        // Forgets the login request, so that tests counting requests see only their own;
        // notSignedIn() expects none at all.
        _backend->clear();
    }

    // Makes leaf-ec registerable: nothing registered, no roots listed, and revocation
    // answers "unknown" at once (its OCSP and CRL addresses refuse connections).
    void makeRegisterable()
    {
        _backend->setRouteJson("/api/host/link-cert", R"({"ok":true,"certs":[]})");
        _backend->setRouteJson("/api/cert/trusted-roots", R"({"ok":true,"roots":[]})");
        // Both routes have to be in place first, since the refresh fetches the two lists from
        // them.
        QCoro::waitFor(reg.refresh());
        // A failed check leaves only this helper, not the test that called it. The test is marked
        // as failed but goes on running.
        QVERIFY(reg.isRegisterable(tokenCert(QStringLiteral("leaf-ec"))));
        _backend->clear();
    }

    // waitFor runs an event loop until the coroutine has finished, so a test can look at the
    // result and at the recorded requests on the next line.
    RegisterResult registerEc(const QString& pin = kPin)
    {
        return QCoro::waitFor(reg.registerCert(tokenCert(QStringLiteral("leaf-ec")), pin));
    }

private Q_SLOTS:
    // The order matters: the token is filled from the PKI, makeToken() sets the environment that
    // leads to the token's module, and only then can the refresh list its certificates. If a check
    // fails here, Qt Test runs none of the tests.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _env = std::make_unique<test::TestEnv>();
        if (!test::keyringAvailable())
            platform::SecretStore::instance().useMemoryOnly();
        _backend = std::make_unique<ScriptedHttpServer>();
        _pki = _dir.filePath(QStringLiteral("pki"));
        // Nothing listens at the PKI's addresses: revocation checks end at once.
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(test::freePort());
        QString error = test::makePki(QStringLiteral(HALVEX_FIXTURES_DIR), _pki, nowhere, nowhere + QStringLiteral("/ocsp"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = test::makeToken(QStringLiteral(HALVEX_FIXTURES_DIR), _dir.filePath(QStringLiteral("token")), _pki, kPin,
                                {QStringLiteral("--chain")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qputenv("HALVEX_LOCALSIGN", HALVEX_LOCALSIGN_BIN);
        QCoro::waitFor(token.refresh());
        // The EC signer and the RSA signer. registersWithTheRightPin() relies on this number: with
        // one of them registered, exactly one is left.
        QCOMPARE(token.certs().size(), 2);
        QVERIFY(!tokenCert(QStringLiteral("leaf-ec")).der.isEmpty());
    }

    // Undoes what single tests change: the helper path and PIN state set by tokenRefusals(), the
    // helper path and session of notSignedIn(), and the server address of devServer(). Without
    // this a later test would run with the wrong helper or against a stopped server.
    void init()
    {
        qputenv("HALVEX_LOCALSIGN", HALVEX_LOCALSIGN_BIN);
        qunsetenv("HALVEX_FAKE_PIN_STATE");
        LocalSigner::instance().resetForTests();
        // Forgets the registration of leaf-ec made by an earlier test or row, which would
        // otherwise break the later checks that it is not registered.
        reg.resetForTests();
        signInScripted();
    }

    // The rows fix one rule: the first letter of each word is raised and the other letters are
    // left alone, so "mcDonald" becomes "McDonald" and not "Mcdonald".
    void titleCase_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("display");
        QTest::newRow("lower case") << "anna lopez" << "Anna Lopez";
        QTest::newRow("capitals stay") << "HALVEX TEST SIGNER" << "HALVEX TEST SIGNER";
        QTest::newRow("mixed stays mixed") << "mcDonald" << "McDonald";
        // The apostrophe and the hyphen both end a word, so the letters after them are raised.
        QTest::newRow("after punctuation") << "o'brien-smith" << "O'Brien-Smith";
        // A digit belongs to the word, so the "d" after "3" is not a first letter and stays small.
        QTest::newRow("digits start no word") << "3d printer" << "3d Printer";
        QTest::newRow("blank returned as it is") << "   " << "   ";
        QTest::newRow("empty") << "" << "";
    }
    void titleCase()
    {
        QFETCH(QString, name);
        QFETCH(QString, display);
        QCOMPARE(titleCaseName(name), display);
        // QString treats null and empty as equal, so this accepts either for a missing name.
        QCOMPARE(titleCaseName(std::nullopt), QString());
    }

    // Two forms are checked: UTC times end in "Z", local times carry no zone mark. Local times may
    // take extra microseconds, which are appended to the milliseconds as three more digits.
    void isoTexts()
    {
        const QDateTime utc(QDate(2025, 3, 14), QTime(9, 26, 53, 589), Qt::UTC);
        QCOMPARE(isoText(utc), QStringLiteral("2025-03-14T09:26:53.589Z"));
        const QDateTime local(QDate(2025, 3, 14), QTime(9, 26, 53, 589), Qt::LocalTime);
        QCOMPARE(isoText(local, 793), QStringLiteral("2025-03-14T09:26:53.589793"));
        // The microseconds are padded with zeros: 589 ms and 7 µs give ".589007". Without padding,
        // ".5897" would read as a different time.
        QCOMPARE(isoText(local, 7), QStringLiteral("2025-03-14T09:26:53.589007"));
        QCOMPARE(isoText(local), QStringLiteral("2025-03-14T09:26:53.589"));
    }

    void registersWithTheRightPin()
    {
        makeRegisterable();
        // The two answers carry different link codes, so the check below shows which one wins: the
        // code from the generate call, not the one in this data.
        _backend->setRouteJson("/api/device/register-cert", R"({"ok":true,"data":{"certificateId":42,"linkCode":"FROM-DATA"}})");
        _backend->setRouteJson("/ws/cert-link/generate", R"({"ok":true,"linkCode":"TAVRO-AAAA-BBBB-CCCC"})");
        // Created after makeRegisterable(), so the signals of its refresh are not counted and the
        // registration alone must give exactly one.
        QSignalSpy changed(&reg, &CertRegistry::changed);
        const SignerCert ec = tokenCert(QStringLiteral("leaf-ec"));

        const RegisterResult r = registerEc();
        QVERIFY2(r.ok, qPrintable(r.error.value_or(QString())));
        QCOMPARE(r.linkCode.value_or(QString()), QStringLiteral("TAVRO-AAAA-BBBB-CCCC"));
        // Counted as registered at once, before any refresh.
        QVERIFY(reg.isRegistered(ec));
        QVERIFY(!reg.isRegisterable(ec));
        QCOMPARE(reg.registerableTokenCerts().size(), 1);
        QCOMPARE(reg.registerableTokenCerts().first().subjectCn, QStringLiteral("Halvex Test Signer RSA"));
        QCOMPARE(changed.size(), 1);

        const auto sent = _backend->requestsTo("/api/device/register-cert");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().headers.value("authorization"), QByteArray("Bearer t0k3n"));
        // Compares the complete list in order, so an added, missing or moved member fails the
        // test.
        QCOMPARE(keysInOrder(sent.first().body),
                 (QStringList{"subject", "issuer", "serialNumber", "thumbprint", "tokenSerial", "notBefore", "notAfter",
                              "certDerBase64", "tokenLabel", "tokenModel", "tokenMfr", "testSignature", "testTimestamp",
                              "userId", "platform"}));
        const QJsonObject b = QJsonDocument::fromJson(sent.first().body).object();
        // Each value must be a JSON string, even the user id, which the login answered as the
        // number 7.
        for (auto it = b.begin(); it != b.end(); ++it)
            QVERIFY2(it.value().isString(), qPrintable(it.key()));
        QCOMPARE(b["subject"].toString(), ec.subjectDn);
        QCOMPARE(b["issuer"].toString(), ec.issuerDn);
        // The serial number is expected in upper-case hexadecimal without separators. It is
        // written out here, so a different serial for leaf-ec in the PKI has to be changed here
        // too.
        QCOMPARE(b["serialNumber"].toString(), QStringLiteral("48A1C0DE000000000000000000001002"));
        QCOMPARE(b["thumbprint"].toString(), ec.thumbprint);
        QCOMPARE(b["tokenSerial"].toString(), token.tokenSerial());
        // Without this check the comparison above would also pass with two empty strings.
        QVERIFY(!token.tokenSerial().isEmpty());
        // \A and \z tie the pattern to the whole text; "$" would also accept a line break at the
        // end.
        static const QRegularExpression utcIso(QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\z"));
        QVERIFY(utcIso.match(b["notBefore"].toString()).hasMatch());
        QCOMPARE(b["notAfter"].toString(), ec.notAfter->toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")));
        QCOMPARE(QByteArray::fromBase64(b["certDerBase64"].toString().toLatin1()), ec.der);
        QCOMPARE(b["tokenLabel"].toString(), QStringLiteral("Halvex Token 1"));
        // The label is the token's own, while the model and the manufacturer below are both filled
        // from tokenVendor().
        QCOMPARE(b["tokenModel"].toString(), token.tokenVendor());
        QCOMPARE(b["tokenMfr"].toString(), token.tokenVendor());
        QCOMPARE(b["userId"].toString(), QStringLiteral("7"));
        QCOMPARE(b["platform"].toString(), platform::platformName());

        // The proof: the token's signature over SHA-256 of a local time stamp.
        const QString stamp = b["testTimestamp"].toString();
        // Allows three or six fraction digits, the two local forms of isoText(), and no "Z".
        static const QRegularExpression localIso(
            QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?\\z"));
        QVERIFY2(localIso.match(stamp).hasMatch(), qPrintable(stamp));
        // The first 23 characters are the stamp down to the milliseconds, as in
        // "2025-03-14T09:26:53.589"; extra microseconds are cut off. The text has no zone, so it
        // is parsed as local time, and it must lie within a minute of now.
        QVERIFY(qAbs(QDateTime::fromString(stamp.left(23), Qt::ISODateWithMs).msecsTo(QDateTime::currentDateTime())) < 60000);
        const QString signature = b["testSignature"].toString();
        QCOMPARE(signature, signature.toLower());
        // The digest is taken over the stamp exactly as it was sent. Signing one text and sending
        // another, even one that differs only in its fraction digits, would fail here.
        QVERIFY(signatureVerifies(ec.der, QCryptographicHash::hash(stamp.toUtf8(), QCryptographicHash::Sha256),
                                  QByteArray::fromHex(signature.toLatin1())));

        const auto minted = _backend->requestsTo("/ws/cert-link/generate");
        QCOMPARE(minted.size(), 1);
        // The id arrived as the number 42 and must go out as the string "42".
        QCOMPARE(minted.first().body, QByteArray(R"({"certId":"42"})"));
        QCOMPARE(minted.first().headers.value("authorization"), QByteArray("Bearer t0k3n"));
    }

    // Each row pairs the registration answer with the answer to the generate call. Once the back
    // end has accepted the certificate, no trouble with the link code may turn the result into a
    // failure.
    void linkCodes_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("mint");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("mintCalls");
        // Here the certificate id is a string, in the other rows that have one a number; both must
        // lead to a generate call.
        QTest::newRow("minted code") << QByteArray(R"({"ok":true,"data":{"certificateId":"9","linkCode":"FROM-DATA"}})")
                                     << QByteArray(R"({"ok":true,"linkCode":"MINTED"})") << "MINTED" << 1;
        QTest::newRow("minting refused: the answer's code")
            << QByteArray(R"({"ok":true,"data":{"certificateId":9,"linkCode":"FROM-DATA"}})")
            << QByteArray(R"({"ok":false,"error":"nope"})") << "FROM-DATA" << 1;
        QTest::newRow("minting answers no JSON") << QByteArray(R"({"ok":true,"data":{"certificateId":9,"linkCode":"FROM-DATA"}})")
                                                 << QByteArray("<html>") << "FROM-DATA" << 1;
        // Without an id there is nothing to ask a code for, so the "MINTED" answer waiting here
        // must stay unused.
        QTest::newRow("no certificate id: no minting") << QByteArray(R"({"ok":true,"data":{"linkCode":"FROM-DATA"}})")
                                                       << QByteArray(R"({"ok":true,"linkCode":"MINTED"})") << "FROM-DATA" << 0;
        QTest::newRow("no code anywhere") << QByteArray(R"({"ok":true,"data":{"certificateId":9}})")
                                          << QByteArray(R"({"ok":true})") << "" << 1;
        QTest::newRow("no data at all") << QByteArray(R"({"ok":true})") << QByteArray() << "" << 0;
    }
    void linkCodes()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, mint);
        QFETCH(QString, code);
        QFETCH(int, mintCalls);
        _backend->setRouteJson("/api/device/register-cert", answer);
        _backend->setRoute("/ws/cert-link/generate", json(mint));
        // makeRegisterable() is not called, so this also shows that registering works without a
        // refresh of the registry beforehand.
        const RegisterResult r = registerEc();
        QVERIFY(r.ok);
        QVERIFY(!r.error);
        QCOMPARE(r.linkCode.value_or(QStringLiteral("<none>")), code);
        QCOMPARE(_backend->requestsTo("/ws/cert-link/generate").size(), mintCalls);
        QVERIFY(reg.isRegistered(tokenCert(QStringLiteral("leaf-ec"))));
    }

    // Only a JSON object whose "ok" is the boolean true counts as success, whatever the HTTP
    // status. A non-empty reason from the server is passed on, and other JSON answers give the
    // general text.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<QString>("error");
        QTest::newRow("refused with a reason") << QByteArray(R"({"ok":false,"error":"This certificate is registered to another account."})")
                                               << 409 << false << "This certificate is registered to another account.";
        QTest::newRow("refused without a reason") << QByteArray(R"({"ok":false})") << 400 << false << "Registration failed.";
        QTest::newRow("empty reason") << QByteArray(R"({"ok":false,"error":""})") << 400 << false << "Registration failed.";
        // Status 200 with the string "true" is still a refusal.
        QTest::newRow("ok that is not true") << QByteArray(R"({"ok":"true"})") << 200 << false << "Registration failed.";
        QTest::newRow("an array") << QByteArray("[]") << 200 << false << "Registration failed.";
        QTest::newRow("not JSON") << QByteArray("<html>Bad gateway</html>") << 502 << false
                                  << "The server's answer is not valid JSON";
        // The wording of a network error is not fixed. Every text starts with "", so this row only
        // asks for some non-empty error.
        QTest::newRow("connection dropped") << QByteArray() << 200 << true << "";
    }
    void refusals()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(bool, drop);
        QFETCH(QString, error);
        makeRegisterable();
        _backend->setRoute("/api/device/register-cert",
                           ScriptedHttpServer::Reply{status, "application/json", answer, 0ms, drop});
        const RegisterResult r = registerEc();
        QVERIFY(!r.ok);
        QVERIFY(!r.linkCode);
        // Also guards the next line, which reads the error without testing that there is one.
        QVERIFY(r.error && !r.error->isEmpty());
        QVERIFY2(r.error->startsWith(error), qPrintable(*r.error));
        const SignerCert ec = tokenCert(QStringLiteral("leaf-ec"));
        QVERIFY(!reg.isRegistered(ec));
        // A refusal must leave the certificate available for another try. This holds only because
        // makeRegisterable() made it registerable first.
        QVERIFY(reg.isRegisterable(ec));
        QVERIFY(_backend->requestsTo("/ws/cert-link/generate").isEmpty());
    }

    void notSignedIn()
    {
        AuthSession::instance().resetForTests();
        // With the helper missing as well, the error shows which check comes first: if signing
        // were tried before the session is looked at, the text would be about the helper.
        qputenv("HALVEX_LOCALSIGN", _dir.filePath(QStringLiteral("no-helper-here")).toLocal8Bit());
        const RegisterResult r = registerEc();
        QVERIFY(!r.ok);
        QCOMPARE(r.error.value_or(QString()), QStringLiteral("Not signed in."));
        QVERIFY(_backend->requests().isEmpty());
    }

    void tokenRefusals_data()
    {
        QTest::addColumn<QString>("how");   // "softhsm", a FakePinState state, or "helper:N"
        QTest::addColumn<QString>("error");
        // Here the helper and the token are the real ones. SoftHSM2 gives no count of tries, so
        // the message names none.
        QTest::newRow("wrong PIN, tries left not told") << "softhsm" << "Incorrect PIN — try again.";
        // One try left must read "1 attempt", the row below "2 attempts".
        QTest::newRow("wrong PIN, 1 try left") << "final_try" << "Incorrect PIN — 1 attempt left on token";
        QTest::newRow("wrong PIN, 2 tries left") << "helper:2" << "Incorrect PIN — 2 attempts left on token";
        QTest::newRow("wrong PIN locks the token") << "locks_on_failure"
                                                   << "Token locked — too many wrong PINs. Contact token support.";
        // The token is locked before this login, unlike the row above, where this very attempt
        // locks it; the two messages differ.
        QTest::newRow("token already locked") << "login_locked" << "Token is locked — too many wrong PINs.";
        QTest::newRow("no helper") << "missing" << LocalSigner::kNotFound;
    }
    void tokenRefusals()
    {
        QFETCH(QString, how);
        QFETCH(QString, error);
        // A copy that may be changed: the FakePinState rows replace its module, and the token
        // service's own list keeps the real one.
        SignerCert ec = tokenCert(QStringLiteral("leaf-ec"));
        if (how == QLatin1String("missing")) {
            qputenv("HALVEX_LOCALSIGN", _dir.filePath(QStringLiteral("no-helper-here")).toLocal8Bit());
        } else if (how.startsWith(QLatin1String("helper:"))) {
            // FakeTriesHelper: a token that counts down its tries cannot run here (SoftHSM2
            // keeps no count and the helper reports only "final try" and "locked"), so a
            // stand-in helper answers as such a token's helper would.
            const QString script = _dir.filePath(QStringLiteral("fake-tries-helper"));
            // "helper:2" without its first 7 characters leaves "2", so the script prints
            // WRONG_PIN:2 and the user should read "2 attempts left". cat first reads standard
            // input to its end, so the process writing to it does not meet a closed pipe.
            QVERIFY(test::writeFile(script, "#!/bin/sh\ncat >/dev/null\necho '{\"ok\":false,\"error\":\"WRONG_PIN:"
                                                + how.mid(7).toLatin1() + "\"}'\nexit 1\n"));
            // A newly written file is not executable, and the script could not be started without
            // this.
            QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv("HALVEX_LOCALSIGN", script.toLocal8Bit());
        } else if (how != QLatin1String("softhsm")) {
#ifndef HALVEX_FAKE_PIN_MODULE
            // Skips only the current row; the rows that need no special module still run.
            QSKIP("FakePinState is not built");
#else
            // The real helper on FakePinState, which forwards to SoftHSM2 and adds the PIN
            // states SoftHSM2 never reports.
            ec.module = QStringLiteral(HALVEX_FAKE_PIN_MODULE);
            // The state travels through the environment, which the helper process inherits; init()
            // removes it again.
            qputenv("HALVEX_FAKE_PIN_STATE", how.toLatin1());
#endif
        }
        // This answer would let the registration succeed, so a request sent in spite of the PIN
        // failure would show up in the result as well.
        _backend->setRouteJson("/api/device/register-cert", R"({"ok":true,"data":{}})");
        // Calls the registry directly because registerEc() would look the certificate up again and
        // lose the replaced module.
        const RegisterResult r = QCoro::waitFor(reg.registerCert(ec, QStringLiteral("9999")));
        QVERIFY(!r.ok);
        QCOMPARE(r.error.value_or(QString()), error);
        QVERIFY(_backend->requestsTo("/api/device/register-cert").isEmpty());
        QVERIFY(!reg.isRegistered(ec));
    }

    // Against the development back end: it checks the test signature, lists the
    // certificate afterwards and hands out real link codes.
    void devServer()
    {
#ifndef HALVEX_DEVSERVER_BIN
        QSKIP("halvex-devserver is not built");
#else
        // A local object, so the server belongs to this test alone; init() points the
        // configuration back to the scripted one.
        test::DevServerProcess server;
        QString error = server.start(QStringLiteral(HALVEX_DEVSERVER_BIN),
                                     {QStringLiteral("--trusted-root"), _pki + QStringLiteral("/root-ca.pem")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        AppConfig::instance().serverUrl = server.url();
        AuthSession::instance().resetForTests();
        QCoro::waitFor(AuthSession::instance().load());
        error = server.signUp(QStringLiteral("Anna Lopez"), QStringLiteral("anna@example.test"), QStringLiteral("correct horse 1"));
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QCoro::waitFor(reg.refresh());
        QVERIFY(reg.ready());
        // The server was started with root-ca.pem as its trusted root, so the registry must hold
        // exactly that certificate's SHA-1.
        QCOMPARE(reg.trustedRoots(), QSet<QString>{test::sha1Hex(der(QStringLiteral("root-ca")))});
        const SignerCert ec = tokenCert(QStringLiteral("leaf-ec"));
        QVERIFY(reg.isRegisterable(ec));
        QVERIFY(reg.registered().isEmpty());

        // A wrong PIN never reaches the back end.
        RegisterResult r = registerEc(QStringLiteral("0000"));
        QCOMPARE(r.error.value_or(QString()), QStringLiteral("Incorrect PIN — try again."));

        r = registerEc();
        QVERIFY2(r.ok, qPrintable(r.error.value_or(QString())));
        // Five capitals and three groups of four capitals or digits, as in TAVRO-AAAA-BBBB-CCCC.
        // The code is new each time, so only its shape can be checked.
        static const QRegularExpression linkCode(QStringLiteral("\\A[A-Z]{5}-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}\\z"));
        QVERIFY2(linkCode.match(r.linkCode.value_or(QString())).hasMatch(), qPrintable(r.linkCode.value_or(QString())));
        QVERIFY(reg.isRegistered(ec));
        QVERIFY(!reg.isRegisterable(ec));

        // Listed by the back end, and by the registry after its next refresh.
        const HttpResponse listed = QCoro::waitFor(AuthSession::instance().get(
            QStringLiteral("/api/host/link-cert?userId=") + QString::number(*AuthSession::instance().userId())));
        QVERIFY(listed.body.contains(ec.thumbprint.toLatin1()));
        QCoro::waitFor(reg.refresh());
        QCOMPARE(reg.registered().size(), 1);
        // Both sides are lowered because the case of the hexadecimal digits does not matter here.
        QCOMPARE(reg.registered().first().thumbprint.toLower(), ec.thumbprint.toLower());
        QCOMPARE(reg.registered().first().commonName(), QStringLiteral("Halvex Test Signer EC"));
        QVERIFY(reg.registered().first().id > 0);
        // The refresh has replaced the mark set at registration, so this now rests on the back
        // end's list.
        QVERIFY(reg.isRegistered(ec));

        // Another account may not take the same certificate: the back end refuses.
        AuthSession::instance().resetForTests();
        QCoro::waitFor(AuthSession::instance().load());
        error = server.signUp(QStringLiteral("Bo"), QStringLiteral("bo@example.test"), QStringLiteral("correct horse 2"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Drops what the registry remembers from the first account; otherwise leaf-ec would still
        // count as registered and the last check could not show that the refusal left no mark.
        reg.resetForTests();
        r = registerEc();
        QVERIFY(!r.ok);
        QCOMPARE(r.error.value_or(QString()), QStringLiteral("This certificate is registered to another account."));
        QVERIFY(!reg.isRegistered(ec));
#endif
    }
};

// Creates a QCoreApplication without a GUI, which gives waitFor its event loop. The .moc include
// below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCertRegistration)
#include "tst_cert_registration.moc"
