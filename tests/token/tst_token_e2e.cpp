// The whole token path through the real halvex-localsign helper on SoftHSM2 tokens made
// by tests/fixtures/make-token: listing with and without a module, signatures that
// OpenSSL verifies against the certificate, a wrong PIN, and the watcher finding the
// token on its own.

#include "platform/token_modules.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "support/cert_factory.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

using namespace halvex;

namespace {

// Both the PIN make-token gives the tokens and the default in args(), so the two can't drift
// apart. wrongPin() relies on it differing from 9999.
const QString kPin = QStringLiteral("2468");

// What make-pki put on the tokens, by file name.
struct Expected {
    QString file;
    QString label;
    bool key;
};
// listing() through SoftHSM2 demands exactly this many certificates, so one more on a fixture
// token needs a row here too. The CA rows have no key.
const QList<Expected> kOnTokens = {
    {QStringLiteral("leaf-rsa"), QStringLiteral("Halvex Token 1"), true},
    {QStringLiteral("leaf-ec"), QStringLiteral("Halvex Token 1"), true},
    {QStringLiteral("leaf-rsa-2"), QStringLiteral("Halvex Token 2"), true},
    {QStringLiteral("intermediate-ca"), QStringLiteral("Halvex CA Only"), false},
    {QStringLiteral("root-ca"), QStringLiteral("Halvex CA Only"), false},
};

// Checks the signature against the digest as given, without hashing again, using the public key
// from the certificate. A certificate that does not parse counts as a failed check.
bool verifies(const QByteArray& certDer, const QByteArray& digest, const QByteArray& signature)
{
    // d2i_X509 moves the pointer it is handed past the bytes it read, so it gets this copy.
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.constData());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, certDer.size()), X509_free);
    if (!x)
        return false;
    // A borrowed pointer: x owns the key, so x must outlive it and nothing here frees it.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_verify_init(ctx.get()) != 1)
        return false;
    // A PKCS#1 v1.5 signature wraps the digest in a structure naming the hash, so OpenSSL has to
    // be told both the padding and SHA-256. An EC key takes the bare digest and needs neither.
    if (EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    }
    // The call gives 1 for a match, 0 for a mismatch and a negative number for an error, so a
    // plain truth test would take errors for success.
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()), signature.size(),
                           reinterpret_cast<const unsigned char*>(digest.constData()), digest.size())
        == 1;
}

} // namespace

class TestTokenE2e : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    QTemporaryDir _dir;
    QString _pki;
    QString _softhsm;
    LocalSigner& signer = LocalSigner::instance();

    // An unreadable file gives an empty array, not a failure. initTestCase() therefore checks one
    // certificate up front, before the cases compare against these files.
    QByteArray der(const QString& name) const
    {
        QFile f(_pki + QLatin1Char('/') + name + QStringLiteral(".der"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString thumbprintOf(const QString& name) const { return test::sha1Hex(der(name)); }

    // An empty module leaves the choice to the helper. The thumbprint goes out in upper case while
    // the listing reports it as sha1Hex writes it, so the signing cases also prove that letter
    // case does not matter.
    SignHashArgs args(const QString& name, const QByteArray& digest, const QString& module, const QString& pin = kPin)
    {
        SignHashArgs a;
        a.hashHex = QString::fromLatin1(digest.toHex());
        a.module = module;
        a.pin = pin;
        a.thumbprint = thumbprintOf(name).toUpper();
        return a;
    }

private Q_SLOTS:
    void initTestCase()
    {
        _env = std::make_unique<test::TestEnv>();
        QProcess make;
        make.start(QStringLiteral("bash"),
                   {QStringLiteral(HALVEX_FIXTURES_DIR "/make-token"), QStringLiteral("--second"),
                    QStringLiteral("--ca-only"), _dir.filePath(QStringLiteral("token")), kPin});
        // Also false when bash could not be started, not just after the two minutes.
        QVERIFY(make.waitForFinished(120000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        // "export NAME='value'" lines: the environment a token client needs.
        for (const QByteArray& line : make.readAllStandardOutput().split('\n')) {
            // For "export HALVEX_PKI_DIR='/tmp/pki'" this drops the first 7 characters and finds
            // '=' at 14. Other output is cut as well, but the prefix test below skips it before
            // the result is used.
            const QByteArray assignment = line.trimmed().mid(qstrlen("export "));
            const qsizetype eq = assignment.indexOf('=');
            if (!line.startsWith("export ") || eq < 0)
                continue;
            QByteArray value = assignment.mid(eq + 1);
            // With '/tmp/pki' in quotes the size is 10, so the 8 characters from index 1 remain.
            value = value.mid(1, value.size() - 2); // quotes
            // Set in this process, so child processes that inherit its environment reach the same
            // tokens.
            qputenv(assignment.left(eq).constData(), value);
        }
        _pki = qEnvironmentVariable("HALVEX_PKI_DIR");
        _softhsm = qEnvironmentVariable("HALVEX_TEST_PKCS11_MODULE");
        QVERIFY(!qEnvironmentVariable("SOFTHSM2_CONF").isEmpty());
        QVERIFY(!der(QStringLiteral("leaf-rsa")).isEmpty());
        qputenv("HALVEX_LOCALSIGN", HALVEX_LOCALSIGN_BIN);
    }

    void init()
    {
        // Both objects are process-wide and outlive a case. signaturesVerify() signs with leaf-ec
        // twice, and a module remembered from the first row would satisfy the second row's check
        // that something was remembered.
        signer.resetForTests();
        TokenService::instance().resetForTests();
    }

    void listing_data()
    {
        QTest::addColumn<bool>("withModule");
        QTest::newRow("SoftHSM2 module") << true;
        QTest::newRow("the helper's own choice (p11-kit)") << false;
    }
    void listing()
    {
        QFETCH(bool, withModule);
        const auto listing = QCoro::waitFor(signer.listCerts(withModule ? _softhsm : QString()));
        // The message argument may be evaluated even when the check passes, so error() is asked
        // for only if there is one.
        QVERIFY2(listing.ok(), listing.ok() ? "" : qPrintable(listing.error().toString()));
        QHash<QString, TokenCert> byThumbprint;
        for (const TokenCert& t : *listing) {
            QCOMPARE(t.thumbprint, test::sha1Hex(t.der));
            if (withModule)
                QCOMPARE(t.module, _softhsm);
            else
                QVERIFY(!t.module.isEmpty() && t.module != _softhsm);
            byThumbprint.insert(t.thumbprint, t);
        }
        // Looks for the expected certificates instead of comparing whole lists, because p11-kit
        // can also show tokens of other modules set up on the machine.
        for (const Expected& e : kOnTokens) {
            // A missing thumbprint gives a default TokenCert with an empty der, which the next
            // check reports by file name.
            const TokenCert t = byThumbprint.value(thumbprintOf(e.file));
            QVERIFY2(!t.der.isEmpty(), qPrintable(e.file));
            QCOMPARE(t.der, der(e.file));
            QCOMPARE(t.tokenLabel, e.label);
            QVERIFY(!t.tokenSerial.isEmpty());
            QCOMPARE(t.hasPrivateKey, e.key);
        }
        // Counts the list and not the hash: a certificate listed twice would collapse into one
        // hash entry and go unnoticed.
        if (withModule)
            QCOMPARE(listing->size(), kOnTokens.size());

        const SignerCert rsa = SignerCert::fromToken(byThumbprint.value(thumbprintOf(QStringLiteral("leaf-rsa"))));
        QCOMPARE(rsa.subjectCn, QStringLiteral("Halvex Test Signer RSA"));
        QCOMPARE(rsa.issuerCn, QStringLiteral("Halvex Test Issuing CA"));
        QCOMPARE(rsa.serialHex, QStringLiteral("48A1C0DE000000000000000000001001"));
        QCOMPARE(rsa.subjectDn, QStringLiteral("CN=Halvex Test Signer RSA, OU=Signing, O=Halvex Test, ST=Karnataka, "
                                               "C=IN, E=signer.rsa@example.test"));
        QVERIFY(rsa.isSignCapable());
        // The leaf's issuer must match the CA's subject byte for byte in its DER encoding, which
        // is stricter than comparing the printed names.
        QCOMPARE(rsa.issuerRawHex, QString::fromLatin1(test::subjectNameDer(der(QStringLiteral("intermediate-ca"))).toHex()));
        const SignerCert root = SignerCert::fromToken(byThumbprint.value(thumbprintOf(QStringLiteral("root-ca"))));
        // The root and the intermediate differ in selfSigned, yet neither may be offered for
        // signing.
        QVERIFY(root.selfSigned && root.isCa && !root.isSignCapable());
        const SignerCert issuing = SignerCert::fromToken(byThumbprint.value(thumbprintOf(QStringLiteral("intermediate-ca"))));
        QVERIFY(!issuing.selfSigned && issuing.isCa && !issuing.isSignCapable());
    }

    void signaturesVerify_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("withModule");
        QTest::newRow("RSA, SoftHSM2 module") << "leaf-rsa" << true;
        QTest::newRow("EC, SoftHSM2 module") << "leaf-ec" << true;
        // The arguments name no token or slot, so the thumbprint alone has to lead to the second
        // token behind the same module.
        QTest::newRow("second token") << "leaf-rsa-2" << true;
        QTest::newRow("EC, the helper's own choice") << "leaf-ec" << false;
    }
    void signaturesVerify()
    {
        QFETCH(QString, cert);
        QFETCH(bool, withModule);
        // The certificate's name is part of the text, so different certificates sign different
        // digests.
        const QByteArray digest = QCryptographicHash::hash(QByteArray("document to sign " + cert.toUtf8()), QCryptographicHash::Sha256);
        const SignHashArgs a = args(cert, digest, withModule ? _softhsm : QString());
        // Signs through TokenService but reads the remembered module from LocalSigner below, which
        // ties the two together.
        const auto r = QCoro::waitFor(TokenService::instance().signHash(a));
        QVERIFY2(r.ok(), r.ok() ? "" : qPrintable(r.error().toString()));
        QVERIFY(verifies(der(cert), digest, r->signature));
        // The module that signed is remembered for the certificate, in lower case.
        const QString remembered = signer.moduleByThumbprint().value(thumbprintOf(cert));
        if (withModule)
            QCOMPARE(remembered, _softhsm);
        else
            QVERIFY(!remembered.isEmpty());
    }

    void wrongPin()
    {
        const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256);
        const auto refused = QCoro::waitFor(signer.sign(args(QStringLiteral("leaf-rsa"), digest, _softhsm, QStringLiteral("9999"))));
        QVERIFY(!refused.ok());
        // Failing is not enough: the error has to be recognised as a wrong PIN and not as some
        // other refusal.
        QVERIFY2(refused.error().isWrongPin(), qPrintable(refused.error().toString()));
        // The token still takes the right PIN.
        const auto accepted = QCoro::waitFor(signer.sign(args(QStringLiteral("leaf-rsa"), digest, _softhsm)));
        QVERIFY(accepted.ok());
        QVERIFY(verifies(der(QStringLiteral("leaf-rsa")), digest, accepted->signature));
    }

    void watcherFindsTheToken()
    {
        TokenService& svc = TokenService::instance();
        // One entry per changed signal, holding the connecting flag and the number of certificates
        // at that moment.
        QList<std::pair<bool, int>> seen;
        const auto connection = connect(&svc, &TokenService::changed, this,
                                        [&] { seen.append({svc.connecting(), int(svc.certs().size())}); });
        // Nothing known: the idle scan's first module, p11-kit's proxy, reaches SoftHSM2.
        QCoro::waitFor(svc._poll());
        QCOMPARE(svc.module(), platform::idleScanModules().first());
        QVERIFY(svc.connected());
        QStringList signing;
        for (const SignerCert& c : svc.certs())
            signing << c.thumbprint;
        for (const QString& name : {QStringLiteral("leaf-rsa"), QStringLiteral("leaf-ec"), QStringLiteral("leaf-rsa-2")})
            QVERIFY2(signing.contains(thumbprintOf(name)), qPrintable(name));
        QVERIFY(!signing.contains(thumbprintOf(QStringLiteral("root-ca"))));
        // One successful poll signals twice: first connecting with no certificates, then finished
        // with the full list. The last count is compared with signing.size() and not with 3, since
        // the proxy may reach further tokens.
        QCOMPARE(seen.size(), 2);
        // The outer parentheses keep the macro from splitting its arguments at the commas inside.
        QCOMPARE(seen.first(), (std::pair<bool, int>{true, 0}));
        QCOMPARE(seen.last(), (std::pair<bool, int>{false, int(signing.size())}));

        // The token is still there: the next poll changes nothing.
        QCoro::waitFor(svc._poll());
        QCOMPARE(seen.size(), 2);
        // The lambda holds a reference to the local list, while the service lives on after this
        // case.
        disconnect(connection);
    }

    void hangingChosenModuleHidesNoToken()
    {
        // The module the user chose hangs (a stand-in that never returns from
        // C_GetSlotList): the token behind another module is still found, and the
        // hanging one is named.
        qputenv("HALVEX_STANDIN_BEHAVIOUR", "hang");
        const QString standin = QStringLiteral(HALVEX_STANDIN_HOSTILE_MODULE);
        platform::setChosenModule(standin);
        TokenService& svc = TokenService::instance();
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(svc._poll());
        // Bounds the whole poll, including the time lost on the hanging module before the token is
        // found elsewhere.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(svc.connected());
        QVERIFY(svc.hasToken());
        QVERIFY2(svc.moduleFailures().value(standin).contains(QLatin1String("did not answer")),
                 qPrintable(svc.moduleFailures().value(standin)));
        // The chosen module and the variable are process-wide and init() does not touch them, so
        // they are put back here.
        platform::setChosenModule(QString());
        qunsetenv("HALVEX_STANDIN_BEHAVIOUR");
    }
};

QTEST_GUILESS_MAIN(TestTokenE2e)
#include "tst_token_e2e.moc"
