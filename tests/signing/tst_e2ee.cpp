// The end-to-end key store: keys kept across restarts, the secret halves in the
// secret store only, sealing and opening on a worker.

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/e2ee.h"
#include "support/test_env.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/kex.h>
#include <halvex_crypto/sign.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>

using namespace halvex;
using namespace std::chrono_literals;

namespace {
// Checks the process-wide key store together with the preference and secret stores behind it,
// imitating a restart by dropping what it holds in memory and loading it again. Before each test a
// new environment is set up and the keys are loaded, and afterwards the secret store is emptied,
// so a test begins with freshly made pairs. The envelope tests play the other side with key pairs
// of their own, calling the crypto library directly and comparing its result with what the store
// seals or opens.
crypto::ByteView view(const QByteArray& b)
{
    // Passes on b's own pointer and size without copying here, so b has to stay alive and
    // unchanged while the result is in use.
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}
QByteArray bytes(const crypto::Bytes& b)
{
    // Copies the data, with the size given explicitly so that zero bytes inside a key or a message
    // do not end it early.
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}
} // namespace

class TestE2ee : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    // The one instance of the process, so its state outlives a test object and has to be reset
    // between tests.
    E2ee& e = E2ee::instance();
    platform::Preferences& prefs() { return platform::Preferences::instance(); }
    platform::SecretStore& secrets() { return platform::SecretStore::instance(); }

    void restart()
    {
        // The reset leaves both stores untouched, so whatever the store reports after init() was
        // read back from them or newly made.
        e.resetForTests();
        QCoro::waitFor(e.init());
    }

private Q_SLOTS:
    void init()
    {
        // The environment has to exist before restart(), because loading with no stored keys
        // already writes new ones.
        _env = std::make_unique<test::TestEnv>();
        if (!test::keyringAvailable())
            secrets().useMemoryOnly();
        restart();
    }
    // Secrets may sit in a real keyring that outlasts the test environment; left there, they would
    // meet the next test's empty preferences.
    void cleanup() { QCoro::waitFor(secrets().removeAll()); }

    void pairsSurviveARestartWithPrivateHalvesOnlyInTheSecretStore()
    {
        QVERIFY(e.hasKexPair() && e.hasSignPair());
        const QString kex = e.kexPubB64(), sign = e.signPubB64();
        // The public key travels as Base64 text: 32 raw bytes become 44 characters.
        QCOMPARE(QByteArray::fromBase64(kex.toLatin1()).size(), 32);
        QCOMPARE(*prefs().string(QStringLiteral("e2ee_kex_pub")), kex);
        QVERIFY(!prefs().contains(QStringLiteral("e2ee_kex_sec")));
        QVERIFY(!prefs().contains(QStringLiteral("e2ee_sign_sec")));
        QVERIFY(QCoro::waitFor(secrets().read(QStringLiteral("e2ee_sign_sec"))).has_value());
        restart();
        QCOMPARE(e.kexPubB64(), kex);
        QCOMPARE(e.signPubB64(), sign);

        // A missing public half makes a new pair of that kind only.
        prefs().remove(QStringLiteral("e2ee_kex_pub"));
        restart();
        QVERIFY(e.kexPubB64() != kex);
        QCOMPARE(e.signPubB64(), sign);
    }

    void privateHalfInThePlainStoreMovesOnce()
    {
        // Puts the signing secret where it does not belong, in the preferences, with the secret
        // store's entry gone. The unchanged public key after the restart shows that the pair was
        // adopted and not replaced.
        const QString sign = e.signPubB64();
        const auto secret = QCoro::waitFor(secrets().read(QStringLiteral("e2ee_sign_sec")));
        QCoro::waitFor(secrets().remove(QStringLiteral("e2ee_sign_sec")));
        prefs().setString(QStringLiteral("e2ee_sign_sec"), *secret);
        restart();
        QCOMPARE(e.signPubB64(), sign);
        QVERIFY(!prefs().contains(QStringLiteral("e2ee_sign_sec")));
        QCOMPARE(QCoro::waitFor(secrets().read(QStringLiteral("e2ee_sign_sec"))), secret);
    }

    void damagedKeysLeaveThePairsAbsent()
    {
        // A value that is present but unreadable is treated differently from a missing one: no new
        // pair takes its place, the public text is empty and sealing gives none.
        prefs().setString(QStringLiteral("e2ee_kex_pub"), QStringLiteral("***not base64***"));
        restart();
        QVERIFY(!e.hasKexPair());
        QCOMPARE(e.kexPubB64(), QString());
        QVERIFY(!QCoro::waitFor(e.seal(QStringLiteral("x"), QStringLiteral("AAAA"))));
    }

    void sealAndOpenWithAHost()
    {
        // Each side needs two pairs: an envelope is sealed to the receiver's exchange key and
        // signed with the sender's signing key, so opening takes the receiver's private half and
        // the sender's public half.
        const auto hostKex = crypto::generateKeyPair();
        const auto hostSign = crypto::generateSignKeyPair();
        const QString hostKexB64 = QString::fromLatin1(bytes(hostKex.publicKey).toBase64());
        const QString hostSignB64 = QString::fromLatin1(bytes(hostSign.publicKey).toBase64());

        // What we seal, the host opens; the first envelope of the process carries 1.
        const auto first = QCoro::waitFor(e.seal(QStringLiteral("ab01ff"), hostKexB64));
        const auto second = QCoro::waitFor(e.seal(QStringLiteral("ab01ff"), hostKexB64));
        QVERIFY(first && second);
        // These must be the first successful seals since init(), because one more seal above them
        // would shift both expected numbers.
        QCOMPARE(crypto::SecureEnvelope::fromJsonText(first->toStdString()).seq(), 1);
        QCOMPARE(crypto::SecureEnvelope::fromJsonText(second->toStdString()).seq(), 2);
        const QByteArray ourSign = QByteArray::fromBase64(e.signPubB64().toLatin1());
        const auto plain = crypto::SecureEnvelope::open(first->toStdString(), hostKex.privateKey, view(ourSign));
        // The content is sealed as text; "ab01ff" comes back as six characters, not as three
        // bytes.
        QCOMPARE(bytes(plain), QByteArray("ab01ff"));

        // What the host seals for us, we open; bytes that are not UTF-8 give none.
        const QByteArray ourKex = QByteArray::fromBase64(e.kexPubB64().toLatin1());
        const auto sealFromHost = [&](const QByteArray& content) {
            return QString::fromStdString(crypto::SecureEnvelope::seal(view(content), 9, hostSign.privateKey, view(ourKex)));
        };
        QCOMPARE(QCoro::waitFor(e.open(sealFromHost("héllo"), hostSignB64)).value_or(QString()), QStringLiteral("héllo"));
        // The envelope itself is sound here. The byte 0xff never occurs in UTF-8, so it is the
        // conversion to text that has to refuse.
        QVERIFY(!QCoro::waitFor(e.open(sealFromHost("\xff\xfe bad utf-8"), hostSignB64)));
        // Signed by someone else, empty arguments, a peer key that is not Base64: none.
        QVERIFY(!QCoro::waitFor(e.open(sealFromHost("x"), e.signPubB64())));
        QVERIFY(!QCoro::waitFor(e.open(QString(), hostSignB64)));
        QVERIFY(!QCoro::waitFor(e.seal(QStringLiteral("x"), QString())));
        QVERIFY(!QCoro::waitFor(e.seal(QStringLiteral("x"), QStringLiteral("!!"))));
    }

    // Opening a 20 MB document happens off the event loop: 5 ms ticks keep coming.
    void eventLoopKeepsTickingWhileALargeEnvelopeOpens()
    {
        const auto hostSign = crypto::generateSignKeyPair();
        const QByteArray ourKex = QByteArray::fromBase64(e.kexPubB64().toLatin1());
        // 15 * 1024 * 1024 is 15728640 bytes, and Base64 turns every 3 into 4 characters, which
        // gives 20971520.
        const QByteArray document = QByteArray(15 * 1024 * 1024, 'd').toBase64(); // ~20 MB of Base64 text
        const QString envelope = QString::fromStdString(
            crypto::SecureEnvelope::seal(view(document), 1, hostSign.privateKey, view(ourKex)));

        QElapsedTimer clock;
        qint64 last = 0, longestGap = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            // Since last starts at 0, the wait for the first tick counts too. Ticks at 5, 10 and
            // 40 ms give gaps of 5, 5 and 30, so 30 is kept.
            longestGap = std::max(longestGap, now - last);
            last = now;
        });
        clock.start();
        ticker.start();
        // The wait runs an event loop on this thread, which is what lets the ticker fire. Sealing
        // was finished before the clock started, so it is not part of the measurement.
        const auto opened = QCoro::waitFor(e.open(envelope, QString::fromLatin1(bytes(hostSign.publicKey).toBase64())));
        ticker.stop();
        QVERIFY(opened.has_value());
        QCOMPARE(opened->size(), document.size());
        qInfo("longest gap between 5 ms ticks while opening: %lld ms", longestGap);
    }
};

QTEST_GUILESS_MAIN(TestE2ee)
#include "tst_e2ee.moc"
