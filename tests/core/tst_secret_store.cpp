// The protected secret store against the real keyring of the D-Bus session, and its
// memory-only fallback when no keyring answers.

#include "platform/secret_store.h"
#include "support/test_env.h"

#if defined(Q_OS_LINUX)
#include "platform/secret_service_linux.h"
#endif

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

class TestSecretStore : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;

private Q_SLOTS:
    void init() { _env = std::make_unique<test::TestEnv>(); }

    void roundTripInTheKeyring()
    {
        if (qEnvironmentVariableIsSet("HALVEX_EXPECT_NO_KEYRING"))
            QSKIP("run without a session bus");
        if (!test::keyringAvailable())
            QSKIP("no Secret Service on the session bus (scripts/test starts one)");
        auto& store = platform::SecretStore::instance();
        const QString key = QStringLiteral("auth_token");
        QVERIFY(!QCoro::waitFor(store.read(key)));
        QVERIFY(QCoro::waitFor(store.write(key, QStringLiteral("tok-é-1"))));
        QVERIFY(!store.isMemoryOnly());
        QCOMPARE(QCoro::waitFor(store.read(key)).value_or(QString()), QStringLiteral("tok-é-1"));

        // The value really is in the keyring: another program reads it there.
        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"),
                     {QStringLiteral("lookup"), QStringLiteral("server"), store.serviceName(),
                      QStringLiteral("user"), key});
        if (lookup.waitForStarted(3000)) {
            QVERIFY(lookup.waitForFinished(10000));
            QCOMPARE(QString::fromUtf8(lookup.readAllStandardOutput()).trimmed(), QStringLiteral("tok-é-1"));
        }

        // An empty value is a value.
        QVERIFY(QCoro::waitFor(store.write(key, QString())));
        QCOMPARE(QCoro::waitFor(store.read(key)).value_or(QStringLiteral("<none>")), QString());
        QVERIFY(!store.isMemoryOnly());

        QCoro::waitFor(store.removeAll());
        QVERIFY(!QCoro::waitFor(store.read(key)));
        QVERIFY(QCoro::waitFor(store.remove(key))); // removing a missing entry is fine
        QVERIFY(!store.isMemoryOnly());

#if defined(Q_OS_LINUX)
        // Outside KDE the store speaks to the keyring itself: libsecret and the GLib
        // object and I/O stack it brings are never loaded.
        if (platform::secret_service::appliesToThisSession()) {
            QFile maps(QStringLiteral("/proc/self/maps"));
            QVERIFY(maps.open(QIODevice::ReadOnly));
            const QString mapped = QString::fromLatin1(maps.readAll());
            for (const QString& library : {QStringLiteral("libsecret-1.so"), QStringLiteral("libgio-2.0.so"),
                                           QStringLiteral("libgobject-2.0.so")})
                QVERIFY2(!mapped.contains(library), qPrintable(library + QStringLiteral(" is loaded")));
        }
#endif
    }

    void memoryOnlyKeepsValuesForTheRun()
    {
        auto& store = platform::SecretStore::instance();
        store.useMemoryOnly();
        QVERIFY(QCoro::waitFor(store.write(QStringLiteral("e2ee_sign_sec"), QStringLiteral("s"))));
        QCOMPARE(*QCoro::waitFor(store.read(QStringLiteral("e2ee_sign_sec"))), QStringLiteral("s"));
        QCoro::waitFor(store.removeAll());
        QVERIFY(!QCoro::waitFor(store.read(QStringLiteral("e2ee_sign_sec"))));
    }

    // Run with the session bus pointing nowhere (see the CTest entry): the first call
    // notices, says so in the debug log, and the run goes on in memory.
    void noKeyringFallsBackToMemory()
    {
        if (!qEnvironmentVariableIsSet("HALVEX_EXPECT_NO_KEYRING"))
            QSKIP("only meaningful without a session bus");
        auto& store = platform::SecretStore::instance();
        store.setTimeout(3000ms);
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^\\[Secrets\\] no keyring available")));
        QVERIFY(QCoro::waitFor(store.write(QStringLiteral("auth_token"), QStringLiteral("t"))));
        QVERIFY(store.isMemoryOnly());
        QCOMPARE(*QCoro::waitFor(store.read(QStringLiteral("auth_token"))), QStringLiteral("t"));
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store.moc"
