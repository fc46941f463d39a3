// The token watcher following a SoftHSM2 token through the real halvex-localsign
// helper's watch: a token present at start, added and removed while watching (a
// SoftHSM2 token store moved out of its token directory and back), the watch helper
// killed (polling takes over, then the watch comes back), and a helper that cannot be
// started. Timings are shortened; changes must still show within the 1.5 seconds a user
// is promised, and at rest no poll lists anything.

#include "services/token/token_service.h"
#include "support/test_env.h"
#include "support/token_fixture.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <signal.h>

using namespace halvex;

namespace {

constexpr int kPromisedMs = 1500;

TokenServiceTimings fastTimings()
{
    TokenServiceTimings t;
    t.pollInterval = std::chrono::milliseconds(100);
    t.watchHeartbeat = std::chrono::milliseconds(500);
    t.watchRestartFirst = std::chrono::milliseconds(200);
    t.watchRestartMax = std::chrono::milliseconds(800);
    t.watchStableAfter = std::chrono::minutes(10);
    return t;
}

} // namespace

class TestTokenWatch : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<test::TokenFixture> _token;
    QTemporaryDir _aside;
    QString _tokenDir;
    TokenService& svc = TokenService::instance();

    // Every token store of the SoftHSM2 token directory, moved out ("pulled") or back.
    void pull()
    {
        const QDir dir(_tokenDir);
        for (const QString& store : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QVERIFY(QDir().rename(dir.filePath(store), _aside.filePath(store)));
    }
    void plugBack()
    {
        const QDir aside(_aside.path());
        for (const QString& store : aside.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QVERIFY(QDir().rename(aside.filePath(store), QDir(_tokenDir).filePath(store)));
    }

    // Waits until the service shows the token (or no token), and says how long it took.
    qint64 untilShown(bool present, int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (svc.hasToken() == present && svc.connected() == present && !svc.polling())
                return t.elapsed();
            QTest::qWait(10);
        }
        return -1;
    }

    // Notifications as (connecting, signing certificates).
    struct Recorder {
        QList<std::pair<bool, int>> seen;
        QMetaObject::Connection connection;
        explicit Recorder(TokenService& svc)
        {
            connection = QObject::connect(&svc, &TokenService::changed, &svc,
                                          [this, &svc] { seen.append({svc.connecting(), int(svc.certs().size())}); });
        }
        ~Recorder() { QObject::disconnect(connection); }
    };

    // Over several watch intervals at rest: no poll lists anything.
    void verifyAtRest()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!svc.polling(), 20000);
        const int listed = svc.listingPolls();
        QTest::qWait(8 * int(fastTimings().pollInterval.count()));
        QCOMPARE(svc.listingPolls(), listed);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _env = std::make_unique<test::TestEnv>();
        _token = std::make_unique<test::TokenFixture>();
        QVERIFY2(_token->ok(), qPrintable(_token->error()));
        const QSettings conf(qEnvironmentVariable("SOFTHSM2_CONF"), QSettings::IniFormat);
        _tokenDir = conf.value(QStringLiteral("directories.tokendir")).toString();
        QVERIFY(QDir(_tokenDir).exists());
        QVERIFY(_aside.isValid());
    }

    void init()
    {
        plugBack();
        svc.resetForTests();
        svc.setTimings(fastTimings());
    }

    void cleanup()
    {
        // No listing of this test may land in the next one.
        QTRY_VERIFY_WITH_TIMEOUT(!svc.polling() && !svc.checking(), 20000);
        svc.resetForTests();
    }

    void presentAtStart()
    {
        Recorder rec(svc);
        svc.startWatching();
        const qint64 shown = untilShown(true);
        QVERIFY2(shown >= 0 && shown <= kPromisedMs, qPrintable(QString::number(shown)));
        QTRY_VERIFY(svc.watching());
        QVERIFY(svc.helperAvailable());
        QCOMPARE(svc.certs().size(), 2); // leaf-rsa and leaf-ec
        QCOMPARE(svc.label(), QStringLiteral("Halvex Token 1"));
        QCOMPARE(rec.seen.first(), (std::pair<bool, int>{true, 0}));
        QCOMPARE(rec.seen.last(), (std::pair<bool, int>{false, 2}));
        verifyAtRest();
    }

    void addedAndRemovedWhileWatching()
    {
        pull();
        svc.startWatching();
        QTRY_VERIFY_WITH_TIMEOUT(svc.watching(), 20000);
        QVERIFY(untilShown(false) >= 0);
        verifyAtRest();

        struct Step {
            const char* what;
            bool present;
        };
        for (const Step step : {Step{"plugged in", true}, Step{"pulled out", false}, Step{"plugged in again", true}}) {
            Recorder rec(svc);
            if (step.present)
                plugBack();
            else
                pull();
            const qint64 shown = untilShown(step.present);
            QVERIFY2(shown >= 0 && shown <= kPromisedMs, qPrintable(QStringLiteral("%1 after %2 ms").arg(step.what).arg(shown)));
            QVERIFY(svc.watching());
            if (step.present) {
                QCOMPARE(rec.seen, (QList<std::pair<bool, int>>{{true, 0}, {false, 2}}));
            } else {
                QCOMPARE(rec.seen, (QList<std::pair<bool, int>>{{false, 0}}));
                QVERIFY(svc.module().isEmpty());
                QVERIFY(svc.label().isEmpty());
                QVERIFY(svc.allCerts().isEmpty());
            }
            verifyAtRest();
        }
    }

    void watchKilledThenBack()
    {
        svc.startWatching();
        QVERIFY(untilShown(true) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(svc.watching(), 20000);
        const qint64 first = svc.watchProcessId();
        QVERIFY(first > 0);

        // Killed: every poll lists again, and changes still show in time.
        QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!svc.watching(), 20000);
        pull();
        const qint64 shown = untilShown(false);
        QVERIFY2(shown >= 0 && shown <= kPromisedMs, qPrintable(QString::number(shown)));
        plugBack();
        QVERIFY(untilShown(true) >= 0);

        // Back after the restart delay, in a new process, and quiet again.
        QTRY_VERIFY_WITH_TIMEOUT(svc.watching(), 20000);
        const qint64 second = svc.watchProcessId();
        QVERIFY(second > 0 && second != first);
        QVERIFY(svc.hasToken());
        verifyAtRest();

        // Each failure in a row doubles the delay, up to the maximum.
        const auto delayBefore = svc.watchRestartDelay();
        QCOMPARE(::kill(pid_t(second), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!svc.watching(), 20000);
        QCOMPARE(svc.watchRestartDelay(), std::min(delayBefore * 2, fastTimings().watchRestartMax));
        QTRY_VERIFY_WITH_TIMEOUT(svc.watching(), 20000);
    }

    void helperThatCannotWatch()
    {
        // A helper that exists but cannot be run: the polls report it (as without a
        // watch), the watch is tried again and again with a growing delay, and nothing
        // is shown as a token.
        const QByteArray helper = qgetenv("HALVEX_LOCALSIGN");
        const QString notRunnable = _env->path(QStringLiteral("halvex-localsign-not-runnable"));
        QFile f(notRunnable);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a program\n");
        f.close();
        qputenv("HALVEX_LOCALSIGN", QFile::encodeName(notRunnable));
        svc.startWatching();
        QTRY_VERIFY_WITH_TIMEOUT(svc.watchRestartDelay() >= fastTimings().watchRestartMax, 20000);
        QVERIFY(!svc.watching());
        QVERIFY(!svc.hasToken());
        const int listed = svc.listingPolls();
        QTRY_VERIFY_WITH_TIMEOUT(svc.listingPolls() > listed + 2, 20000); // polling goes on

        // The helper comes back: so does the token, through the watch.
        qputenv("HALVEX_LOCALSIGN", helper);
        QVERIFY(untilShown(true) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(svc.watching(), 20000);
    }
};

QTEST_GUILESS_MAIN(TestTokenWatch)
#include "tst_token_watch.moc"
