// The token watcher following a SoftHSM2 token through the real halvex-localsign
// helper's watch: a token present at start, added and removed while watching (a
// SoftHSM2 token store moved out of its token directory and back), the watch helper
// killed (polling takes over, then the watch comes back), and a helper that cannot be
// started. Timings are shortened; changes must still show within the 1.5 seconds a user
// is promised, and at rest no poll lists anything.
//
// A watch that misbehaves in ways the real helper never does (garbage, a failure, an
// unknown event, silence) is played by stand-in shell scripts.

#include "services/token/token_service.h"
#include "services/token/token_watch.h"
#include "support/cert_factory.h"
#include "support/test_env.h"
#include "support/token_fixture.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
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

    void misbehavingWatchIsEnded_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("why");
        const QByteArray tokens = "echo '{\"ok\":true,\"event\":\"tokens\",\"tokens\":[]}'\n";
        QTest::newRow("not JSON") << QByteArray(tokens + "echo 'PKCS#11 says hello'\nexec sleep 30\n")
                                  << QStringLiteral("not JSON");
        QTest::newRow("a failure") << QByteArray("echo '{\"ok\":false,\"error\":\"no modules\"}'\nexec sleep 30\n")
                                   << QStringLiteral("the watch failed: no modules");
        QTest::newRow("an unknown event") << QByteArray(tokens + "echo '{\"ok\":true,\"event\":\"bye\"}'\nexec sleep 30\n")
                                          << QStringLiteral("unknown event");
        QTest::newRow("tokens that are not a list")
            << QByteArray("echo '{\"ok\":true,\"event\":\"tokens\",\"tokens\":7}'\nexec sleep 30\n")
            << QStringLiteral("not a list");
        QTest::newRow("silent") << QByteArray(tokens + "exec sleep 30\n") << QStringLiteral("stopped answering");
        QTest::newRow("ends") << QByteArray(tokens + "exit 0\n") << QStringLiteral("ended (exit 0)");
        QTest::newRow("an endless line") << QByteArray(tokens + "head -c 300000 /dev/zero | tr '\\0' x\nexec sleep 30\n")
                                         << QStringLiteral("overlong line");
    }
    void misbehavingWatchIsEnded()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, why);
        const QString standIn = test::writeScript(_env->path(QStringLiteral("stand-in-watch.sh")),
                                                  "cat >/dev/null\n" + script);
        TokenWatch watch;
        QSignalSpy tokens(&watch, &TokenWatch::tokensChanged);
        QSignalSpy ended(&watch, &TokenWatch::ended);
        TokenWatchOptions options;
        options.helperPath = standIn;
        options.interval = std::chrono::milliseconds(100);
        options.heartbeat = std::chrono::milliseconds(300);
        watch.start(options);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        QVERIFY2(ended.first().first().toString().contains(why), qPrintable(ended.first().first().toString()));
        QVERIFY(!watch.running());
        QVERIFY(tokens.count() <= 1);
        QTest::qWait(200);
        QCOMPARE(ended.count(), 1); // once
    }

    void serviceFallsBackFromAMisbehavingWatch()
    {
        // A stand-in helper that lists the real token but whose watch writes garbage:
        // the service lists at every poll, as without a watch, and keeps trying the watch.
        const QByteArray real = qgetenv("HALVEX_LOCALSIGN");
        const QString standIn = test::writeScript(
            _env->path(QStringLiteral("stand-in-helper.sh")),
            "req=$(cat)\n"
            "case $req in *'\"cmd\":\"watch\"'*) echo 'not a watch line'; exec sleep 30;; esac\n"
            "printf '%s' \"$req\" | exec \"" + real + "\"\n");
        qputenv("HALVEX_LOCALSIGN", QFile::encodeName(standIn));
        svc.startWatching();
        QVERIFY(untilShown(true) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(svc.watchRestartDelay() > fastTimings().watchRestartFirst, 20000);
        QVERIFY(!svc.watching());
        const int listed = svc.listingPolls();
        QTRY_VERIFY_WITH_TIMEOUT(svc.listingPolls() > listed + 2, 20000);
        pull();
        const qint64 shown = untilShown(false);
        QVERIFY2(shown >= 0 && shown <= kPromisedMs, qPrintable(QString::number(shown)));
        qputenv("HALVEX_LOCALSIGN", real);
        plugBack();
        QVERIFY(untilShown(true) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(svc.watching(), 20000);
    }
};

QTEST_GUILESS_MAIN(TestTokenWatch)
#include "tst_token_watch.moc"
