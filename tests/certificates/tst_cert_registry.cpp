// The certificate registry: registered certificates and trusted roots read from a back
// end on loopback, outcomes for the signing certificates of a real SoftHSM2 token
// (through the real local-sign helper) with revocation asked of a real `openssl ocsp`
// responder, and the issuer chain walk over certificates on the token and CA
// certificates downloaded from loopback.

#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/revocation.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "support/pki_factory.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halvex;
using namespace std::chrono_literals;
using test::Issued;
using test::ScriptedHttpServer;

namespace {

const QString kPin = QStringLiteral("2468");

// The last field of the reply stays false here. The one test that needs it true,
// failedLoadsKeepOutcomes, builds its Reply by hand.
ScriptedHttpServer::Reply reply(const QByteArray& body, int status = 200, const QByteArray& type = "application/octet-stream",
                                std::chrono::milliseconds delay = 0ms)
{
    return ScriptedHttpServer::Reply{status, type, body, delay, false};
}

// Makes a signer from DER alone, through the same fromToken conversion a token listing would use,
// so the walk tests can pass certificates that were never put on the token. The thumbprint is
// filled in by hand; module and token label keep their defaults.
SignerCert signerOf(const QByteArray& der)
{
    TokenCert t;
    t.der = der;
    t.thumbprint = test::sha1Hex(der);
    return SignerCert::fromToken(t);
}

// Thumbprints go into the body exactly as given. Callers send them in upper case in some tests and
// lower case in others, so the registry's comparison with the roots has to ignore case.
QByteArray rootsJson(const QStringList& thumbprints)
{
    QJsonArray roots;
    for (const QString& t : thumbprints)
        roots.append(QJsonObject{{QStringLiteral("thumbprint"), t}, {QStringLiteral("subject"), QStringLiteral("CN=x")}});
    return QJsonDocument(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("roots"), roots}}).toJson();
}

} // namespace

// The slots share one sign-in, one token and two singletons. QtTest calls init() before each data
// row, which resets the registry and both servers but neither the session nor the token listing. A
// test that signs out or applies another listing therefore has to put the real state back itself,
// as notSignedInDoesNothing and tokenChanges do.
class TestCertRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TestEnv> _env;
    QTemporaryDir _dir;
    QString _pki;
    // Picked before the PKI is made, because the responder's URL is given to makePki. The
    // responder must then be started on this same port.
    quint16 _ocspPort = 0;
    std::unique_ptr<ScriptedHttpServer> _backend;
    std::unique_ptr<ScriptedHttpServer> _ca; // the PKI's base URL, AIA targets, the fallback repository
    test::OcspResponder _responder;
    CertRegistry& reg = CertRegistry::instance();
    TokenService& token = TokenService::instance();

    QString path(const QString& name) const { return _pki + QLatin1Char('/') + name; }
    // Works only once initTestCase has set _pki. The _data functions may use it as well, since
    // QtTest runs them after initTestCase.
    QByteArray der(const QString& name) const { return test::readFile(path(name + QStringLiteral(".der"))); }
    QString caUrl(const QString& p) const { return _ca->baseUrl() + p; }

    // Finds a token certificate by hashing its DER file from the PKI, so the lookup does not
    // depend on labels or subjects. A name that is not in the current listing gives a default
    // SignerCert and no test failure, which matters after applyToken has removed one.
    SignerCert tokenCert(const QString& name) const
    {
        const QString thumbprint = test::sha1Hex(der(name));
        for (const SignerCert& c : token.allCerts())
            if (c.thumbprint.toLower() == thumbprint)
                return c;
        return {};
    }

    // Starts from an empty session each time, so it also serves to sign in again after a test has
    // signed out. The clear at the end keeps the login request out of what the next test counts on
    // the back end.
    void signIn()
    {
        AuthSession& auth = AuthSession::instance();
        auth.resetForTests();
        QCoro::waitFor(auth.load());
        // These values come back in registeredIsACopy: the id 7 as userId=7 in the query, the
        // token in the Authorization header.
        _backend->setRouteJson("/api/auth/login",
                               R"({"ok":true,"data":{"token":"t0k3n","id":7,"name":"Anna","email":"anna@example.test"}})");
        QVERIFY(QCoro::waitFor(auth.login(QStringLiteral("anna@example.test"), QStringLiteral("pw"))).succeeded());
        _backend->clear();
    }

    // Loads the roots directly, without a full refresh, so the walk tests need no registered list
    // served. A failing QVERIFY in a helper returns from the helper only: the test is marked as
    // failed, but its caller runs on.
    void setRoots(const QStringList& thumbprints)
    {
        _backend->setRouteJson("/api/cert/trusted-roots", rootsJson(thumbprints));
        QVERIFY(QCoro::waitFor(reg._loadTrustedRoots()));
    }

    // The registered list: leaf-rsa by its serial, under another thumbprint.
    void serveRegistered()
    {
        // Call this while leaf-rsa is still in the token listing, because the serial is read from
        // there. The made-up thumbprint forces the match to come from the serial, which is sent in
        // lower case. The second array entry is a string, not an object, and has to be skipped:
        // the tests expect one registered certificate.
        QJsonObject rsa{{QStringLiteral("id"), 5},
                        {QStringLiteral("subject"), QStringLiteral("CN=Halvex Test Signer RSA, O=Halvex Test")},
                        {QStringLiteral("certSerial"), tokenCert(QStringLiteral("leaf-rsa")).serialHex.toLower()},
                        {QStringLiteral("thumbprint"), QString(40, QLatin1Char('f'))}};
        _backend->setRouteJson("/api/host/link-cert",
                               QJsonDocument(QJsonObject{{QStringLiteral("ok"), true},
                                                         {QStringLiteral("certs"), QJsonArray{rsa, QStringLiteral("junk")}}})
                                   .toJson());
    }

    // Gives the first predicate that holds, so a certificate that sat in two sets would show only
    // the earlier one. That is why outcomes() also checks the three sets directly for leaf-rsa and
    // leaf-expired. An expired certificate has no predicate here and comes out as "none".
    QString outcome(const QString& name) const
    {
        const SignerCert c = tokenCert(name);
        if (reg.isRegistered(c))
            return QStringLiteral("registered");
        if (reg.isRegisterable(c))
            return QStringLiteral("registerable");
        if (reg.isUntrusted(c))
            return QStringLiteral("untrusted");
        if (reg.isRevoked(c))
            return QStringLiteral("revoked");
        return QStringLiteral("none");
    }

    // Puts a token listing in place as the watcher does, and tells the listeners.
    void applyToken(const QList<SignerCert>& all)
    {
        // The raw listing is rebuilt from the signers so that both lists handed to _apply describe
        // the same certificates in the same order. The signal is then sent by hand. The registry
        // reacts to it before this function returns, which is what lets tokenChanges check
        // loading() on the very next line.
        QList<TokenCert> listing;
        for (const SignerCert& c : all) {
            TokenCert t;
            t.der = c.der;
            t.thumbprint = c.thumbprint;
            t.module = c.module;
            t.tokenLabel = QStringLiteral("Halvex Token 1");
            listing << t;
        }
        token._apply(true, listing, all);
        Q_EMIT token.changed();
    }

    // A listing that differs from the real one by a single certificate, which is enough to count
    // as a changed token. It starts from the current listing, so calling it again after it was
    // applied gives the same contents.
    QList<SignerCert> withoutRsa() const
    {
        QList<SignerCert> all = token.allCerts();
        const QString rsa = test::sha1Hex(der(QStringLiteral("leaf-rsa")));
        all.removeIf([&rsa](const SignerCert& c) { return c.thumbprint.toLower() == rsa; });
        return all;
    }

    // A chain of `links` CA certificates above a leaf, each naming the next by AIA
    // under /chain/<tag>/; the last is a self-signed root. Returns leaf, c1, …, root.
    QList<Issued> chain(const QString& tag, int links)
    {
        // Built from the top down, because each certificate needs its issuer in order to be
        // signed. With links = 3 the root C3 comes first, then C2 signed by C3 and pointing at
        // c3.cer, then C1 signed by C2 and pointing at c2.cer, and last the leaf pointing at
        // c1.cer. With links = 1 the loop does not run and the root signs the leaf.
        QList<Issued> up;
        Issued root = test::issue({.cn = tag + QStringLiteral(" C") + QString::number(links), .ca = true});
        up.prepend(root);
        for (int i = links - 1; i >= 1; --i) {
            const QString next = caUrl(QStringLiteral("/chain/%1/c%2.cer").arg(tag).arg(i + 1));
            // The pointer to up.first() is used up inside issue(), before prepend moves the list's
            // elements. Do not keep it across a prepend.
            up.prepend(test::issue({.cn = tag + QStringLiteral(" C") + QString::number(i), .issuer = &up.first(),
                                    .ca = true, .caIssuers = {next}}));
        }
        const Issued leaf = test::issue({.cn = tag + QStringLiteral(" Leaf"), .issuer = &up.first(),
                                         .caIssuers = {caUrl(QStringLiteral("/chain/%1/c1.cer").arg(tag))}});
        // This has to run before the leaf is put in front: here index 0 is C1 and is served as
        // c1.cer. In the returned list everything has moved up by one, so index 0 is the leaf and
        // index i is Ci.
        for (int i = 0; i < up.size(); ++i)
            _ca->setRoute(QStringLiteral("/chain/%1/c%2.cer").arg(tag).arg(i + 1).toLatin1(), reply(up.at(i).der));
        up.prepend(leaf);
        return up;
    }

private Q_SLOTS:
    // The order matters. The CA server's address and the responder's port go into the PKI, the
    // token is made from the PKI, and the responder reads the PKI's index and keys. Only then can
    // the token be listed and the user signed in.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _env = std::make_unique<test::TestEnv>();
        // Without a usable keyring the secrets stay in memory, so the test also runs on machines
        // that have no keyring service.
        if (!test::keyringAvailable())
            platform::SecretStore::instance().useMemoryOnly();
        _backend = std::make_unique<ScriptedHttpServer>();
        _ca = std::make_unique<ScriptedHttpServer>();
        _ocspPort = test::freePort();
        _pki = _dir.filePath(QStringLiteral("pki"));
        QString error = test::makePki(QStringLiteral(HALVEX_FIXTURES_DIR), _pki, _ca->baseUrl(),
                                      QStringLiteral("http://127.0.0.1:%1/ocsp").arg(_ocspPort));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const char* crl : {"root-ca", "intermediate-ca"})
            _ca->setRoute(QByteArray("/crl/") + crl + ".crl",
                          reply(test::readFile(path(QStringLiteral("www/crl/%1.crl").arg(QLatin1String(crl))))));
        error = test::makeToken(QStringLiteral(HALVEX_FIXTURES_DIR), _dir.filePath(QStringLiteral("token")), _pki, kPin,
                                {QStringLiteral("--extra-leaves"), QStringLiteral("--chain")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Set before the first token refresh, which works through this helper. Child processes
        // inherit the variable too, so the CLI started in cliEligibility gets the same helper.
        qputenv("HALVEX_LOCALSIGN", HALVEX_LOCALSIGN_BIN);
        error = _responder.start(path(QStringLiteral("ca/intermediate/index.txt")), path(QStringLiteral("intermediate-ca.pem")),
                                 path(QStringLiteral("ocsp-responder.pem")), path(QStringLiteral("ocsp-responder.key.pem")),
                                 _ocspPort);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        // Must come before signIn(), whose login has to reach the loopback back end.
        AppConfig::instance().serverUrl = _backend->baseUrl();
        AuthSession::instance().setTimings({5s, 5s, 5s});
        // The token first, while no one is signed in: its contents are recorded only.
        QCoro::waitFor(token.refresh());
        // The four are the leaves that outcomes() goes through: RSA, EC, revoked and expired.
        // allCerts() adds the intermediate and the root, which is why the chain walks over the
        // real token need no download.
        QCOMPARE(token.certs().size(), 4);
        QCOMPARE(token.allCerts().size(), 6);
        signIn();
    }

    void init()
    {
        // Undoes what single tests change: the short limit of fetchCaTimeLimit, the private
        // repository of issuerDownloadFallbacks, the settings read in repositorySetting. Pointing
        // the repository at loopback also keeps the fallback downloads from going to the default
        // address.
        reg.resetForTests();
        reg.setCaRepositoryUrl(caUrl(QStringLiteral("/repo/")));
        reg.setTimings({2s});
        Revocation::setTimings({});
        _backend->clear();
        _ca->clear();
    }

    // ---- what the back end lists -------------------------------------------------

    void registeredCertFromJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QByteArray>("derHex");
        QTest::addColumn<bool>("hasNotAfter");
        QTest::newRow("everything") << QByteArray(R"({"id":42,"certSerial":"0A1B","certDerBase64":"MAMCAQA=","notAfter":"2030-01-02T03:04:05Z","subject":"CN=A"})")
                                    << qint64(42) << "0A1B" << QByteArray("3003020100") << true;
        // From here on the rows show that a value of the wrong form costs only its own field. Text
        // "77" is taken as 77, while "7x" and 3.5 both give 0, with no reading up to the first bad
        // character and no rounding. A missing id gives 0 as well, so 0 stands for no usable id.
        QTest::newRow("id as decimal text") << QByteArray(R"({"id":"77"})") << qint64(77) << "" << QByteArray() << false;
        QTest::newRow("id text that is no number") << QByteArray(R"({"id":"7x"})") << qint64(0) << "" << QByteArray() << false;
        QTest::newRow("id with a fraction") << QByteArray(R"({"id":3.5})") << qint64(0) << "" << QByteArray() << false;
        QTest::newRow("nothing") << QByteArray("{}") << qint64(0) << "" << QByteArray() << false;
        QTest::newRow("DER that is not Base64") << QByteArray(R"({"certDerBase64":"@@@@"})") << qint64(0) << ""
                                               << QByteArray() << false;
        QTest::newRow("date that is not ISO-8601") << QByteArray(R"({"notAfter":"next year"})") << qint64(0) << ""
                                                   << QByteArray() << false;
    }
    void registeredCertFromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, id);
        QFETCH(QString, serial);
        QFETCH(QByteArray, derHex);
        QFETCH(bool, hasNotAfter);
        const RegisteredCert c = RegisteredCert::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(c.id, id);
        QCOMPARE(c.certSerial, serial);
        QCOMPARE(c.certDer.toHex(), derHex);
        // This comparison also guards the next one: QCOMPARE leaves the function when it fails, so
        // the optional is not dereferenced while empty.
        QCOMPARE(c.notAfter.has_value(), hasNotAfter);
        if (hasNotAfter)
            QCOMPARE(*c.notAfter, QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC));
    }

    void commonName_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("name");
        // The name falls back in two steps, so it is not blank in any of these rows: without a CN
        // the whole subject is returned, and for an empty subject a fixed word.
        QTest::newRow("CN among others") << "C=IN, CN=Halvex Test Signer RSA, O=Halvex Test" << "Halvex Test Signer RSA";
        QTest::newRow("CN with spaces around") << "CN=  Anna Lopez  ,O=X" << "Anna Lopez";
        QTest::newRow("no CN") << "O=Halvex Test, C=IN" << "O=Halvex Test, C=IN";
        QTest::newRow("empty") << "" << "Certificate";
    }
    void commonName()
    {
        QFETCH(QString, subject);
        QFETCH(QString, name);
        RegisteredCert c;
        c.subject = subject;
        QCOMPARE(c.commonName(), name);
    }

    void registeredIsACopy()
    {
        serveRegistered();
        QVERIFY(QCoro::waitFor(reg._loadRegistered()));
        QList<RegisteredCert> copy = reg.registered();
        QCOMPARE(copy.size(), 1);
        QCOMPARE(copy.first().id, qint64(5));
        // Changing an element and then emptying the list covers both ways a caller could reach
        // into the registry's own data if a reference were handed out.
        copy.first().id = 99;
        copy.clear();
        QCOMPARE(reg.registered().size(), 1);
        QCOMPARE(reg.registered().first().id, qint64(5));
        QCOMPARE(_backend->lastRequest().path, QByteArray("/api/host/link-cert?userId=7"));
        QCOMPARE(_backend->lastRequest().headers.value("authorization"), QByteArray("Bearer t0k3n"));
    }

    // ---- CA certificate downloads ------------------------------------------------

    void aiaUrls_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("url");
        QTest::newRow("fixture leaf") << der(QStringLiteral("leaf-rsa")) << caUrl(QStringLiteral("/ca/intermediate-ca.cer"));
        // Most of these rows are not certificates at all: the search runs over raw bytes, not over
        // a parsed extension. Here the first URL ends in .cer but has ocsp in its path, so the
        // search goes on to the second.
        QTest::newRow("OCSP-looking URL skipped")
            << QByteArray("\x86\x1fhttp://ca.test/ocsp/issuer.cer\x86\x16http://ca.test/ca2.crt\x00", 58)
            << "http://ca.test/ca2.crt";
        // The URL ends at the first byte that cannot belong to it, here the 0xff. Hyphen, tilde
        // and percent escapes are part of it and are kept unchanged.
        QTest::newRow("p7c bundle") << QByteArray("\x01\x02https://repo.test/a/b-c~d%20.p7c\xff") << "https://repo.test/a/b-c~d%20.p7c";
        QTest::newRow("other extensions do not count") << QByteArray("http://ca.test/ca.pem http://ca.test/crl.crl") << "";
        QTest::newRow("upper-case scheme not matched") << QByteArray("HTTP://CA.TEST/CA.CER") << "";
        // The size is given because the data ends in a zero byte, which QByteArray would leave out
        // if it measured the string itself.
        QTest::newRow("none") << QByteArray("\x30\x03\x02\x01\x00", 5) << "";
    }
    void aiaUrls()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, url);
        QCOMPARE(CertRegistry::_extractAiaUrl(bytes).value_or(QString()), url);
    }

    void toDer_data()
    {
        // Input that cannot be decoded comes back byte for byte, not empty. The caller gets
        // something it can still keep, as chainWalkEndsAtABundle relies on for a download that is
        // not a single certificate.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("der");
        const QByteArray root = der(QStringLiteral("root-ca"));
        QTest::newRow("DER as it is") << root << root;
        QTest::newRow("PEM decoded") << test::pemOf(root).toLatin1() << root;
        QTest::newRow("PEM with CRLF line ends") << test::pemOf(root).toLatin1().replace("\n", "\r\n") << root;
        // Text outside the markers stays in the Base64 and spoils it.
        const QByteArray textAround = QByteArray("Issuer: x\n") + test::pemOf(root).toLatin1();
        QTest::newRow("PEM with text around it") << textAround << textAround;
        QTest::newRow("text without a PEM marker") << QByteArray("hello") << QByteArray("hello");
        // QByteArray's default Base64 decoding skips characters outside the alphabet and would
        // return one byte for this body. The row requires the decoding to fail as a whole and the
        // input to come back.
        QTest::newRow("PEM with damaged Base64") << QByteArray("-----BEGIN CERTIFICATE-----\nMI!!\n-----END CERTIFICATE-----")
                                                 << QByteArray("-----BEGIN CERTIFICATE-----\nMI!!\n-----END CERTIFICATE-----");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void toDer()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, der);
        QCOMPARE(CertRegistry::_toDer(bytes).toHex(), der.toHex());
    }

    void fetchCaCachesSuccessesOnly()
    {
        const QByteArray root = der(QStringLiteral("root-ca"));
        _ca->setRoute("/ca/good.cer", reply(test::pemOf(root).toLatin1()));
        _ca->setRoute("/ca/bad.cer", reply("oops", 500));
        _ca->setRoute("/ca/empty.cer", reply(QByteArray()));

        QCOMPARE(QCoro::waitFor(reg._fetchCa(caUrl(QStringLiteral("/ca/good.cer")))).value_or(QByteArray()).toHex(), root.toHex());
        // The second call is answered from the cache, so the server has still seen one request.
        // The cache is keyed by URL and holds the decoded DER, although the server sent PEM.
        QCOMPARE(QCoro::waitFor(reg._fetchCa(caUrl(QStringLiteral("/ca/good.cer")))).value_or(QByteArray()).toHex(), root.toHex());
        QCOMPARE(_ca->requestsTo("/ca/good.cer").size(), 1);
        QCOMPARE(reg.caCache().value(caUrl(QStringLiteral("/ca/good.cer"))).toHex(), root.toHex());

        // Each failing call makes two attempts, hence 2 requests after the first call and 4 after
        // the second. An empty body with status 200 counts as a failure just like the 500.
        for (const char* p : {"/ca/bad.cer", "/ca/empty.cer"}) {
            QVERIFY(!QCoro::waitFor(reg._fetchCa(caUrl(QLatin1String(p)))));
            QCOMPARE(_ca->requestsTo(p).size(), 2);
            QVERIFY(!QCoro::waitFor(reg._fetchCa(caUrl(QLatin1String(p)))));
            QCOMPARE(_ca->requestsTo(p).size(), 4); // failures are asked again
        }
        // Only http and https are fetched: a certificate cannot point at local files.
        QVERIFY(!QCoro::waitFor(reg._fetchCa(QStringLiteral("file://") + path(QStringLiteral("root-ca.der")))));
        QVERIFY(!QCoro::waitFor(reg._fetchCa(QStringLiteral("not a url"))));
    }

    void fetchCaTimeLimit()
    {
        // The limit covers one attempt, not the whole call: the answer would take 5 s, each
        // attempt is given up after 200 ms, and the second request shows that a timeout is
        // retried.
        reg.setTimings({200ms});
        _ca->setRoute("/ca/slow.cer", reply(der(QStringLiteral("root-ca")), 200, "application/pkix-cert", 5s));
        QVERIFY(!QCoro::waitFor(reg._fetchCa(caUrl(QStringLiteral("/ca/slow.cer")))));
        QCOMPARE(_ca->requestsTo("/ca/slow.cer").size(), 2);
    }

    void issuerDownloadFallbacks_data()
    {
        // The "asked" column lists every request in order, with a failing URL appearing twice
        // because _fetchCa tries it twice. When AIA fails, the file name is kept and looked up in
        // the repository: /ca/a.cer becomes /repo/a.cer.
        QTest::addColumn<QStringList>("aia");
        QTest::addColumn<QStringList>("served");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QString>("from");
        QTest::newRow("AIA answers") << QStringList{"/ca/a.cer"} << QStringList{"/ca/a.cer", "/repo/a.cer"}
                                     << QStringList{"/ca/a.cer"} << "/ca/a.cer";
        QTest::newRow("AIA fails: same file in the repository")
            << QStringList{"/ca/a.cer"} << QStringList{"/repo/a.cer"}
            << QStringList{"/ca/a.cer", "/ca/a.cer", "/repo/a.cer"} << "/repo/a.cer";
        // Five requests: two for the AIA URL, two for the same file in the repository, and one for
        // the national root, which answers at the first attempt.
        QTest::newRow("both fail: the national root")
            << QStringList{"/ca/a.cer"} << QStringList{"/repo/CCAIndia2022.cer"}
            << QStringList{"/ca/a.cer", "/ca/a.cer", "/repo/a.cer", "/repo/a.cer", "/repo/CCAIndia2022.cer"}
            << "/repo/CCAIndia2022.cer";
        // Without an AIA URL there is no file name to look up in the repository, so that step is
        // left out.
        QTest::newRow("no AIA: straight to the national root")
            << QStringList{} << QStringList{"/repo/CCAIndia2022.cer"} << QStringList{"/repo/CCAIndia2022.cer"}
            << "/repo/CCAIndia2022.cer";
        QTest::newRow("OCSP-looking AIA skipped") << QStringList{"/ocsp/a.cer", "/ca/b.cer"}
                                                  << QStringList{"/ocsp/a.cer", "/ca/b.cer"} << QStringList{"/ca/b.cer"}
                                                  << "/ca/b.cer";
        // An empty "from" finds no body in the hash, so the comparison is between two empty
        // arrays: nothing was fetched.
        QTest::newRow("nothing anywhere") << QStringList{} << QStringList{}
                                          << QStringList{"/repo/CCAIndia2022.cer", "/repo/CCAIndia2022.cer"} << "";
    }
    void issuerDownloadFallbacks()
    {
        QFETCH(QStringList, aia);
        QFETCH(QStringList, served);
        QFETCH(QStringList, asked);
        QFETCH(QString, from);
        // A server of its own per case: its routes are this case's only.
        ScriptedHttpServer server;
        server.setReply(reply("missing", 404, "text/plain"));
        reg.setCaRepositoryUrl(server.baseUrl() + QStringLiteral("/repo"));
        QHash<QString, QByteArray> bodies;
        for (const QString& p : served) {
            // A different certificate for each path, so that comparing the DER tells which URL the
            // answer came from.
            bodies.insert(p, test::issue({.cn = p, .ca = true}).der);
            server.setRoute(p.toLatin1(), reply(bodies.value(p)));
        }
        QStringList urls;
        for (const QString& p : aia)
            urls << server.baseUrl() + p;
        // None of the served certificates signed this leaf, and _fetchIssuerCa returns them all
        // the same. It only downloads; whether a download really is the issuer is decided by the
        // signature check in the walk.
        const Issued leaf = test::issue({.cn = QStringLiteral("Leaf"), .caIssuers = urls});

        const auto fetched = QCoro::waitFor(reg._fetchIssuerCa(leaf.der));
        QCOMPARE(fetched.value_or(QByteArray()).toHex(), bodies.value(from).toHex());
        QStringList requested;
        for (const auto& r : server.requests())
            requested << QString::fromLatin1(r.path);
        QCOMPARE(requested, asked);
    }

    // ---- the chain walk ----------------------------------------------------------

    void chainWalk_data()
    {
        QTest::addColumn<int>("links");     // CA certificates above the leaf, the root last
        QTest::addColumn<int>("onToken");   // how many of them, from the bottom, are on the token
        QTest::addColumn<QString>("trust"); // "root", "first" (the CA right above the leaf), "leaf", "none"
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("downloads");
        // The walk ends at the first trusted certificate. C2 is neither on the token nor
        // downloaded here, because C1 is already listed as a root.
        QTest::newRow("trusted intermediate on the token") << 2 << 1 << "first" << true << 0;
        QTest::newRow("whole chain on the token") << 2 << 2 << "root" << true << 0;
        QTest::newRow("through AIA downloads") << 2 << 0 << "root" << true << 2;
        QTest::newRow("root 6 links up, all downloaded") << 6 << 0 << "root" << true << 6;
        // C1 to C3 come from the token, C4 to C6 are downloaded: three requests.
        QTest::newRow("root 6 links up, half on the token") << 6 << 3 << "root" << true << 3;
        // The walk takes at most six steps above the leaf. C1 to C6 are downloaded, and C7, the
        // trusted root, is never asked for. The next row shows that steps over certificates on the
        // token count towards the same limit.
        QTest::newRow("root 7 links up") << 7 << 0 << "root" << false << 6;
        QTest::newRow("root 7 links up, all on the token") << 7 << 7 << "root" << false << 0;
        // A certificate whose issuer is its own subject has nothing above it, so the walk stops
        // there and does not try the repository. The row below shows the same for a downloaded
        // root.
        QTest::newRow("untrusted root ends at its self-issued name") << 2 << 2 << "none" << false << 0;
        QTest::newRow("untrusted, downloaded up to the root") << 3 << 0 << "none" << false << 3;
        // The only listed root is the leaf's own thumbprint, and the result is still false: the
        // comparison starts with the leaf's issuer, which costs the one download.
        QTest::newRow("the leaf itself is not compared with the roots") << 1 << 0 << "leaf" << false << 1;
    }
    void chainWalk()
    {
        QFETCH(int, links);
        QFETCH(int, onToken);
        QFETCH(QString, trust);
        QFETCH(bool, trusted);
        QFETCH(int, downloads);
        // A new tag for each row gives it names and URLs of its own, so certificates from an
        // earlier row cannot answer for this one.
        static int row = 0;
        const QList<Issued> certs = chain(QStringLiteral("row%1").arg(++row), links);
        QList<SignerCert> all{signerOf(certs.first().der)};
        for (int i = 1; i <= onToken; ++i)
            all << signerOf(certs.at(i).der);
        // The "none" case still lists one root that matches nothing in the chain. An empty list
        // would test something else: in outcomes(), a certificate is registerable when no roots
        // are listed.
        const QString root = trust == QLatin1String("root")    ? test::sha1Hex(certs.last().der)
                             : trust == QLatin1String("first") ? test::sha1Hex(certs.at(1).der)
                             : trust == QLatin1String("leaf")  ? test::sha1Hex(certs.first().der)
                                                               : QString(40, QLatin1Char('0'));
        setRoots({root.toUpper()});
        QCOMPARE(QCoro::waitFor(reg._chainsToTrusted(all.first(), all)), trusted);
        int chainRequests = 0;
        // Requests to the repository are counted as well, so a walk that wrongly fell back to it
        // would show up as too many downloads.
        for (const auto& r : _ca->requests())
            chainRequests += r.path.startsWith("/chain/") || r.path.startsWith("/repo/") ? 1 : 0;
        QCOMPARE(chainRequests, downloads);
    }

    void chainWalkLoop()
    {
        // X and Y name each other as issuer and point at each other by AIA.
        const Issued seed = test::issue({.cn = QStringLiteral("Loop Y"), .ca = true});
        const Issued x = test::issue({.cn = QStringLiteral("Loop X"), .issuer = &seed, .ca = true,
                                      .caIssuers = {caUrl(QStringLiteral("/loop/y.cer"))}});
        const Issued y = test::issue({.cn = QStringLiteral("Loop Y"), .issuer = &x, .ca = true,
                                      .caIssuers = {caUrl(QStringLiteral("/loop/x.cer"))}});
        _ca->setRoute("/loop/x.cer", reply(x.der));
        _ca->setRoute("/loop/y.cer", reply(y.der));
        const Issued leaf = test::issue({.cn = QStringLiteral("Loop Leaf"), .issuer = &x,
                                         .caIssuers = {caUrl(QStringLiteral("/loop/x.cer"))}});
        setRoots({QString(40, QLatin1Char('0'))});
        const SignerCert s = signerOf(leaf.der);
        QVERIFY(!QCoro::waitFor(reg._chainsToTrusted(s, {s})));
        // x, y, then x again from the cache: already visited.
        QCOMPARE(_ca->requestsTo("/loop/x.cer").size(), 1);
        QCOMPARE(_ca->requestsTo("/loop/y.cer").size(), 1);
        QVERIFY(_ca->requestsTo("/repo/").isEmpty());
    }

    void chainWalkEndsAtABundle()
    {
        // A PKCS#7 bundle is kept as downloaded; it has no certificate names to follow.
        _ca->setRoute("/ca/bundle.p7c", reply(QByteArray::fromHex("3003020100")));
        const Issued ca = test::issue({.cn = QStringLiteral("Bundle CA"), .ca = true});
        const Issued leaf = test::issue({.cn = QStringLiteral("Bundle Leaf"), .issuer = &ca,
                                         .caIssuers = {caUrl(QStringLiteral("/ca/bundle.p7c"))}});
        setRoots({QString(40, QLatin1Char('0'))});
        const SignerCert s = signerOf(leaf.der);
        QVERIFY(!QCoro::waitFor(reg._chainsToTrusted(s, {s})));
        // One request in all: the download itself succeeded, so there is neither a second attempt
        // nor a fall back to the repository, even though the result leads nowhere.
        QCOMPARE(_ca->requests().size(), 1);
    }

    // Certificates that carry the right names and pointers but a signature by another
    // key: the walk must not reach the trusted root through them.
    void chainWalkVerifiesSignatures_data()
    {
        QTest::addColumn<QString>("leaf");
        QTest::addColumn<QStringList>("onToken"); // besides the leaf
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("issuerFound");    // the walk's verified issuer of the leaf
        // The two flags are separate. "trusted" is about the whole chain, "issuerFound" only about
        // the first step, the certificate whose key really signed the leaf.
        QTest::newRow("real leaf, chain downloaded") << "leaf-ec" << QStringList{} << true << true;
        QTest::newRow("real leaf, chain on the token")
            << "leaf-ec" << QStringList{"intermediate-ca", "root-ca"} << true << true;
        QTest::newRow("forged leaf, real issuer downloaded through its AIA")
            << "leaf-forged" << QStringList{} << false << false;
        QTest::newRow("forged leaf, real chain on the token")
            << "leaf-forged" << QStringList{"intermediate-ca", "root-ca"} << false << false;
        // The first step succeeds, since the impostor did sign this leaf. The second fails,
        // because the impostor's own signature does not verify with the root's key.
        QTest::newRow("forged leaf, its signer on the token under the issuer's name")
            << "leaf-forged" << QStringList{"impostor-ca", "root-ca"} << false << true;
        // Both CAs carry the name the leaf asks for, and the wrong one comes first. The walk may
        // not settle for the first match by name; it has to go on until a signature verifies.
        QTest::newRow("real leaf, a look-alike of its issuer on the token before the real one")
            << "leaf-ec" << QStringList{"impostor-ca", "intermediate-ca", "root-ca"} << true << true;
    }
    void chainWalkVerifiesSignatures()
    {
        QFETCH(QString, leaf);
        QFETCH(QStringList, onToken);
        QFETCH(bool, trusted);
        QFETCH(bool, issuerFound);
        for (const char* ca : {"root-ca", "intermediate-ca"})
            _ca->setRoute(QByteArray("/ca/") + ca + ".cer", reply(der(QLatin1String(ca))));
        setRoots({test::sha1Hex(der(QStringLiteral("root-ca"))).toUpper()});
        QList<SignerCert> all{signerOf(der(leaf))};
        for (const QString& name : onToken)
            all << signerOf(der(name));
        QCOMPARE(QCoro::waitFor(reg._chainsToTrusted(all.first(), all)), trusted);
        // A second walk over the same input, because _chainsToTrusted gives only the verdict. This
        // one also exposes the issuer that was found.
        const CertRegistry::ChainWalk walk = QCoro::waitFor(reg._walkChain(all.first(), all));
        QCOMPARE(walk.trusted, trusted);
        QCOMPARE(walk.issuerDer.has_value(), issuerFound);
        // Only the real leaf must lead to the real intermediate. When an issuer is found for the
        // forged leaf, it is the impostor.
        if (issuerFound && leaf == QLatin1String("leaf-ec"))
            QCOMPARE(walk.issuerDer->toHex(), der(QStringLiteral("intermediate-ca")).toHex());
    }

    void chainWalkRefusesALookAlikeIntermediate()
    {
        // A root look-alike signs an intermediate that points at the real, trusted root
        // by AIA: the root's thumbprint matches, its key does not.
        const Issued root = test::loadIssued(path(QStringLiteral("root-ca.pem")), path(QStringLiteral("root-ca.key.pem")));
        // Takes its subject from the real root, so the intermediate it signs names the real root
        // as issuer although another key made the signature.
        const Issued fakeRoot = test::issue({.subjectOf = root.der, .ca = true});
        const Issued middle = test::issue({.cn = QStringLiteral("Look-alike Issuing CA"), .issuer = &fakeRoot, .ca = true,
                                           .caIssuers = {caUrl(QStringLiteral("/ca/root-ca.cer"))}});
        const Issued leaf = test::issue({.cn = QStringLiteral("Look-alike Leaf"), .issuer = &middle,
                                         .caIssuers = {caUrl(QStringLiteral("/fake/middle.cer"))}});
        _ca->setRoute("/ca/root-ca.cer", reply(root.der));
        _ca->setRoute("/fake/middle.cer", reply(middle.der));
        setRoots({test::sha1Hex(root.der)});
        const SignerCert s = signerOf(leaf.der);
        QVERIFY(!QCoro::waitFor(reg._chainsToTrusted(s, {s})));
        // Shows that the walk got as far as the real root and refused it there. Had it stopped
        // earlier, the false result would prove nothing about the root's signature check.
        QCOMPARE(_ca->requestsTo("/ca/root-ca.cer").size(), 1);
        // The same intermediate made by the real root is trusted.
        const Issued realMiddle = test::issue({.cn = QStringLiteral("Real Issuing CA"), .issuer = &root, .ca = true,
                                               .caIssuers = {caUrl(QStringLiteral("/ca/root-ca.cer"))}});
        const Issued realLeaf = test::issue({.cn = QStringLiteral("Real Leaf"), .issuer = &realMiddle,
                                             .caIssuers = {caUrl(QStringLiteral("/real/middle.cer"))}});
        _ca->setRoute("/real/middle.cer", reply(realMiddle.der));
        const SignerCert r = signerOf(realLeaf.der);
        QVERIFY(QCoro::waitFor(reg._chainsToTrusted(r, {r})));
    }

    void issuerOnToken()
    {
        const QList<SignerCert> all = token.allCerts();
        const auto issuer = CertRegistry::_issuerOf(tokenCert(QStringLiteral("leaf-ec")), all);
        QVERIFY(issuer);
        QCOMPARE(issuer->thumbprint, test::sha1Hex(der(QStringLiteral("intermediate-ca"))));
        // A self-issued root is not its own issuer.
        QVERIFY(!CertRegistry::_issuerOf(tokenCert(QStringLiteral("root-ca")), all));
    }

    // ---- outcomes for the real token ---------------------------------------------

    void outcomes_data()
    {
        QTest::addColumn<QString>("roots");
        QTest::addColumn<QStringList>("expected"); // leaf-rsa, leaf-ec, leaf-revoked, leaf-expired
        // Read across the rows, these give the order of the checks. Registered holds whatever the
        // roots are. Trust comes before revocation, so leaf-revoked is "untrusted" under another
        // root, not "revoked". Expired certificates get no outcome. With no roots listed, nothing
        // is held to be untrusted.
        QTest::newRow("our root trusted") << "ours" << QStringList{"registered", "registerable", "revoked", "none"};
        QTest::newRow("another root trusted") << "other" << QStringList{"registered", "untrusted", "untrusted", "none"};
        QTest::newRow("no roots listed") << "none" << QStringList{"registered", "registerable", "revoked", "none"};
    }
    void outcomes()
    {
        QFETCH(QString, roots);
        QFETCH(QStringList, expected);
        serveRegistered();
        QStringList thumbprints;
        if (roots == QLatin1String("ours"))
            thumbprints << test::sha1Hex(der(QStringLiteral("root-ca"))).toUpper();
        else if (roots == QLatin1String("other"))
            thumbprints << QString(40, QLatin1Char('a'));
        // Only the route is set here, not the roots themselves, because refresh() has to load them
        // as part of what is being tested.
        _backend->setRouteJson("/api/cert/trusted-roots", rootsJson(thumbprints));

        QSignalSpy changed(&reg, &CertRegistry::changed);
        QCoro::waitFor(reg.refresh());
        QVERIFY(reg.ready());
        QVERIFY(!reg.loading());
        QCOMPARE(changed.size(), 2); // loading set, loading cleared
        const QStringList names{"leaf-rsa", "leaf-ec", "leaf-revoked", "leaf-expired"};
        QStringList got;
        for (const QString& n : names)
            got << outcome(n);
        QCOMPARE(got, expected);
        // Registered and expired certificates are in none of the three sets.
        for (const char* n : {"leaf-rsa", "leaf-expired"}) {
            // outcome() stops at its first match and would hide a registered certificate that was
            // also in one of the sets, so the sets are asked directly.
            const SignerCert c = tokenCert(QLatin1String(n));
            QVERIFY(!reg.isRegisterable(c) && !reg.isUntrusted(c) && !reg.isRevoked(c));
        }
        QStringList registerable;
        for (const SignerCert& c : reg.registerableTokenCerts())
            registerable << c.subjectCn;
        QCOMPARE(registerable, expected.at(1) == QLatin1String("registerable") ? QStringList{"Halvex Test Signer EC"}
                                                                                : QStringList{});
        QCOMPARE(reg.registered().size(), 1);
        QCOMPARE(reg.registered().first().commonName(), QStringLiteral("Halvex Test Signer RSA"));
        // No chain walk needed a download: the chain is on the token.
        QVERIFY(_ca->requestsTo("/ca/").isEmpty());
    }

    // ---- when the registry refreshes ---------------------------------------------

    void notSignedInDoesNothing()
    {
        AuthSession::instance().resetForTests();
        QCoro::waitFor(reg.refresh());
        applyToken(withoutRsa());
        QVERIFY(!reg.loading());
        QVERIFY(!reg.ready());
        QVERIFY(_backend->requests().isEmpty());
        // Back to the real token while still signed out, so nothing starts.
        QCoro::waitFor(token.refresh());
        QVERIFY(!reg.loading());
        // Later tests rely on the shared session, and init() does not sign in. This has to come
        // after the real token is back, or that change would start a refresh running into the next
        // test.
        signIn();
    }

    void refreshWhileRunningIsDropped()
    {
        serveRegistered();
        // The 300 ms delay keeps the first refresh busy long enough for the second one to be asked
        // for while it runs.
        _backend->setRoute("/api/host/link-cert", reply(R"({"ok":true,"certs":[]})", 200, "application/json", 300ms));
        _backend->setRouteJson("/api/cert/trusted-roots", rootsJson({}));
        // A QCoro task starts running when it is called, up to its first suspension, so loading()
        // is already true on the next line without waiting for the task.
        QCoro::Task<void> first = reg.refresh();
        QVERIFY(reg.loading());
        QCoro::waitFor(reg.refresh()); // returns at once
        // Still loading: the dropped call neither waited for the first refresh nor cleared its
        // flag.
        QVERIFY(reg.loading());
        QCoro::waitFor(std::move(first));
        QVERIFY(!reg.loading());
        QCOMPARE(_backend->requestsTo("/api/host/link-cert").size(), 1);
    }

    void tokenChanges()
    {
        serveRegistered();
        _backend->setRouteJson("/api/cert/trusted-roots", rootsJson({}));
        // Kept from before the first change, so that applying it later is both the second change
        // under test and the way back to the real listing for the tests that follow.
        const QList<SignerCert> all = token.allCerts();

        // Not ready yet: a change starts a full refresh.
        applyToken(withoutRsa());
        QVERIFY(reg.loading());
        QTRY_VERIFY_WITH_TIMEOUT(!reg.loading(), 20000);
        QVERIFY(reg.ready());
        QCOMPARE(_backend->requestsTo("/api/host/link-cert").size(), 1);

        // The same contents again: nothing.
        applyToken(withoutRsa());
        // A check right away is enough, since a change that counted would already have set
        // loading() inside applyToken.
        QVERIFY(!reg.loading());

        // Ready: a change only recomputes, and a refresh asked for meanwhile is dropped.
        applyToken(all);
        QVERIFY(reg.loading());
        QCoro::waitFor(reg.refresh());
        QTRY_VERIFY_WITH_TIMEOUT(!reg.loading(), 20000);
        // Still one request each, from the first full refresh. The recompute works with the
        // registered list and roots already held, and the refresh asked for in between sent
        // nothing.
        QCOMPARE(_backend->requestsTo("/api/host/link-cert").size(), 1);
        QCOMPARE(_backend->requestsTo("/api/cert/trusted-roots").size(), 1);
        QVERIFY(reg.isRevoked(tokenCert(QStringLiteral("leaf-revoked"))));
    }

    void failedLoadsKeepOutcomes()
    {
        serveRegistered();
        _backend->setRouteJson("/api/cert/trusted-roots", rootsJson({test::sha1Hex(der(QStringLiteral("root-ca")))}));
        QCoro::waitFor(reg.refresh());
        QVERIFY(reg.isRegisterable(tokenCert(QStringLiteral("leaf-ec"))));
        QCOMPARE(reg.trustedRoots().size(), 1);

        // The roots cannot be read: the refresh ends there.
        _backend->setRoute("/api/cert/trusted-roots", reply("<html>Bad gateway</html>", 502, "text/html"));
        // The registered list is read again before the roots fail, so it still has its one entry,
        // while the roots are emptied. ready() stays true from the first refresh, and the outcome
        // sets are left as that refresh computed them.
        QCoro::waitFor(reg.refresh());
        QVERIFY(reg.ready());
        QVERIFY(!reg.loading());
        QVERIFY(reg.trustedRoots().isEmpty());
        QCOMPARE(reg.registered().size(), 1);
        QVERIFY(reg.isRegisterable(tokenCert(QStringLiteral("leaf-ec"))));
        QVERIFY(reg.isRevoked(tokenCert(QStringLiteral("leaf-revoked"))));

        // Neither can the registered list: it stays empty, the outcomes stay.
        _backend->setRoute("/api/host/link-cert", ScriptedHttpServer::Reply{200, "text/plain", "", 0ms, true});
        QCoro::waitFor(reg.refresh());
        QVERIFY(reg.registered().isEmpty());
        // isRegistered follows the list, which is now empty, whereas the other outcomes are stored
        // sets that only a completed computation replaces. That is why one answer changes here and
        // the other does not.
        QVERIFY(!reg.isRegistered(tokenCert(QStringLiteral("leaf-rsa"))));
        QVERIFY(reg.isRegisterable(tokenCert(QStringLiteral("leaf-ec"))));
    }

    void notReadyAfterFailedFirstRefresh()
    {
        // The registered list is read first, and a failure there ends the refresh before the roots
        // are asked for. Since ready() stays false, the next token change starts a full refresh,
        // as tokenChanges shows.
        _backend->setRoute("/api/host/link-cert", reply("not json", 200, "text/plain"));
        QCoro::waitFor(reg.refresh());
        QVERIFY(!reg.ready());
        QVERIFY(_backend->requestsTo("/api/cert/trusted-roots").isEmpty());
    }

    void repositorySetting()
    {
        const QString config = _dir.filePath(QStringLiteral("config.json"));
        QVERIFY(test::writeFile(config, R"({"server_url":"http:\/\/x","ca_repository_url":"https:\/\/repo.example\/certs\/"})"));
        reg.loadSettings(config);
        // The slash at the end is removed on loading, so that joining a file name with a slash
        // does not double it.
        QCOMPARE(reg.caRepositoryUrl(), QStringLiteral("https://repo.example/certs"));
        // A file without the key puts the default back; the value from the previous load must not
        // survive.
        QVERIFY(test::writeFile(config, R"({"server_url":"http:\/\/x"})"));
        reg.loadSettings(config);
        QCOMPARE(reg.caRepositoryUrl(), CertRegistry::kDefaultCaRepositoryUrl);
    }

    // ---- halvex-cli cert eligibility ---------------------------------------------

    void cliEligibility()
    {
        // The CLI is a process of its own, with its own registry and session, so nothing this
        // process has loaded can help it. What they share is the scripted back end, the token and
        // the OCSP responder.
        serveRegistered();
        _backend->setRouteJson("/api/cert/trusted-roots", rootsJson({test::sha1Hex(der(QStringLiteral("root-ca")))}));
        QProcess cli;
        QSignalSpy finished(&cli, &QProcess::finished);
        cli.start(QStringLiteral(HALVEX_CLI_BIN), {QStringLiteral("cert"), QStringLiteral("eligibility"),
                                                   QStringLiteral("--server"), _backend->baseUrl(),
                                                   QStringLiteral("--email"), QStringLiteral("anna@example.test")});
        // The password goes in through standard input, not the command line. Closing the channel
        // afterwards gives the CLI an end of input, so it cannot hang waiting for more.
        cli.write("pw\n");
        cli.closeWriteChannel();
        // Waiting on the signal runs this thread's event loop, which QProcess::waitForFinished
        // would not do, so the in-process servers can go on answering the CLI.
        QVERIFY(finished.wait(60000));
        const QString out = QString::fromUtf8(cli.readAllStandardOutput() + cli.readAllStandardError());
        QVERIFY2(cli.exitCode() == 0, qPrintable(out));
        // Each certificate's block ends with its outcome.
        const QStringList blocks = out.split(QStringLiteral("\n["));
        // The line break after the name makes it match only at the end of a line, so a name cannot
        // match as the beginning of a longer one. From that block the text after the outcome label
        // is taken, up to the end of its line. A name that is not found gives an empty string,
        // which fails the comparison.
        auto outcomeFor = [&blocks](const QString& cn) {
            for (const QString& b : blocks)
                if (b.contains(cn + QLatin1Char('\n')))
                    return b.section(QStringLiteral("outcome     "), 1).section(QLatin1Char('\n'), 0, 0);
            return QString();
        };
        QCOMPARE(outcomeFor(QStringLiteral("Halvex Test Signer RSA")), QStringLiteral("registered"));
        QCOMPARE(outcomeFor(QStringLiteral("Halvex Test Signer EC")), QStringLiteral("registerable"));
        QCOMPARE(outcomeFor(QStringLiteral("Halvex Test Signer Revoked")), QStringLiteral("revoked"));
        // The CLI names this state, whereas outcome() above can only say "none" for the same
        // certificate.
        QCOMPARE(outcomeFor(QStringLiteral("Halvex Test Signer Expired")), QStringLiteral("expired"));
        // It signed in with its own session: the password went in the body, not the log.
        QCOMPARE(QJsonDocument::fromJson(_backend->requestsTo("/api/auth/login").value(0).body).object()
                     .value(QLatin1String("password")).toString(),
                 QStringLiteral("pw"));
        QVERIFY(!out.contains(QLatin1String("pw\n")));
    }
};

// A QCoreApplication is enough for the event loop, so no display is needed. The .moc include below
// has to stay, because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestCertRegistry)
#include "tst_cert_registry.moc"
