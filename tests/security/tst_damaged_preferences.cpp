// A damaged preferences file (cut short, binary junk, broken lines): the application
// still starts, the session it held counts as gone so the user signs in again, and
// the next sign-in writes a sound file.

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

QByteArray damaged(const QString& kind)
{
    const QByteArray sound = "[General]\nauth_userId=7\nauth_name=Anna\nauth_email=anna@example.test\n"
                             "auth_deviceId=dev-1\nauth_everSignedIn=true\n";
    if (kind == QLatin1String("cut short"))
        return sound.left(18); // "[General]\nauth_use"
    if (kind == QLatin1String("binary junk")) {
        QByteArray junk;
        for (int i = 0; i < 4096; ++i)
            junk += static_cast<char>((i * 7919 + 13) & 0xff);
        return junk;
    }
    if (kind == QLatin1String("zeros where the file was"))
        return QByteArray(8192, '\0');
    if (kind == QLatin1String("broken lines"))
        return "[General\nauth_userId==\x01\x02\nauth_userId\n=\n[\n\xff\xfe\n";
    if (kind == QLatin1String("user id that is no number"))
        return "[General]\nauth_userId=7x\xff\n";
    return {};
}

} // namespace

class TestDamagedPreferences : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kinds_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* k : {"cut short", "binary junk", "zeros where the file was", "broken lines",
                              "user id that is no number"})
            QTest::newRow(k) << QString::fromLatin1(k);
    }

    // The real application binary on the damaged file: it starts and keeps running.
    void applicationStarts_data() { kinds_data(); }
    void applicationStarts()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString prefs = dir.filePath(QStringLiteral("prefs.ini"));
        QFile f(prefs);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(damaged(kind)) >= 0);
        f.close();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ProgramData"), dir.path());
        env.insert(QStringLiteral("HALVEX_PREFERENCES_FILE"), prefs);
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(HALVEX_USER_BIN), {QStringLiteral("--hidden")});
        QVERIFY(app.waitForStarted());
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += app.readAll()).contains("starting") || app.state() != QProcess::Running,
                                 20000);
        // Past the reading of the preferences and the session.
        QTest::qWait(1500);
        output += app.readAll();
        QVERIFY2(app.state() == QProcess::Running, output.constData());
        app.terminate();
        if (!app.waitForFinished(5000))
            app.kill();
    }

    // The same files read by the session: no session survives, and signing in again
    // writes a file that reads back whole.
    void signInAgain_data() { kinds_data(); }
    void signInAgain()
    {
        QFETCH(QString, kind);
        test::TestEnv env;
        platform::SecretStore::instance().useMemoryOnly();
        QFile f(env.preferencesFile());
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(damaged(kind)) >= 0);
        f.close();
        platform::Preferences::useFile(env.preferencesFile());

        AuthSession& auth = AuthSession::instance();
        auth.resetForTests();
        QCoro::waitFor(auth.load());
        QVERIFY(!(auth.token() && auth.userId()));

        test::ScriptedHttpServer backend;
        AppConfig::instance().serverUrl = backend.baseUrl();
        backend.setRouteJson("/api/auth/login",
                             R"({"ok":true,"data":{"token":"t0k3n","id":42,"name":"Anna","email":"anna@example.test"}})");
        QVERIFY(QCoro::waitFor(auth.login(QStringLiteral("anna@example.test"), QStringLiteral("pw"))).succeeded());
        QCOMPARE(auth.userId(), std::optional<qint64>(42));
        platform::Preferences::instance().sync();

        // A fresh read of the file finds the new session.
        platform::Preferences::useFile(env.preferencesFile());
        auth.resetForTests();
        QCoro::waitFor(auth.load());
        QCOMPARE(auth.userId(), std::optional<qint64>(42));
        QCOMPARE(auth.token(), std::optional<QString>(QStringLiteral("t0k3n")));
        QVERIFY(!QFile(env.preferencesFile()).readAll().contains("t0k3n")); // never in the clear
    }
};

QTEST_GUILESS_MAIN(TestDamagedPreferences)
#include "tst_damaged_preferences.moc"
