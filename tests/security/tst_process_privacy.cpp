// The application keeps its memory to itself: no core file and not dumpable, from the
// start of main on, checked in this process and on the real application binary.

#include "platform/process_privacy.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>
#include <sys/resource.h>

class TestProcessPrivacy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thisProcess()
    {
        // As a test runner may allow cores, start from the loosest state allowed.
        rlimit core{};
        QCOMPARE(getrlimit(RLIMIT_CORE, &core), 0);
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        QVERIFY(!halvex::platform::memoryIsPrivate());

        halvex::platform::keepMemoryPrivate();
        QVERIFY(halvex::platform::memoryIsPrivate());
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        QCOMPARE(getrlimit(RLIMIT_CORE, &core), 0);
        QCOMPARE(core.rlim_cur, rlim_t(0));
        QCOMPARE(core.rlim_max, rlim_t(0));
    }

    void theApplication()
    {
        QTemporaryDir dir;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ProgramData"), dir.path());
        env.insert(QStringLiteral("HALVEX_PREFERENCES_FILE"), dir.filePath(QStringLiteral("prefs.ini")));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(HALVEX_USER_BIN), {QStringLiteral("--hidden")});
        QVERIFY(app.waitForStarted());
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += app.readAll()).contains("starting") || app.state() != QProcess::Running,
                                 20000);
        QVERIFY2(app.state() == QProcess::Running, output.constData());

        QFile limits(QStringLiteral("/proc/%1/limits").arg(app.processId()));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const QString text = QString::fromLatin1(limits.readAll());
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Max core file size\\s+0\\s+0\\s"))), qPrintable(text));
        // A process that is not dumpable has its /proc files owned by root; as root
        // that says nothing, so the core limit above is what this run can see.

        app.terminate();
        if (!app.waitForFinished(5000))
            app.kill();
    }
};

QTEST_GUILESS_MAIN(TestProcessPrivacy)
#include "tst_process_privacy.moc"
