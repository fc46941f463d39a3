// The single-instance guard, with the real application binary.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

class TestSingleInstance : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    QProcessEnvironment env() const
    {
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("ProgramData"), _dir.path());
        e.insert(QStringLiteral("HALVEX_PREFERENCES_FILE"), _dir.filePath(QStringLiteral("prefs.ini")));
        return e;
    }

    void expectDuplicateExit()
    {
        QProcess second;
        second.setProcessEnvironment(env());
        second.start(QStringLiteral(HALVEX_USER_BIN), {QStringLiteral("--hidden")});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(second.readAllStandardError().contains("[main] already running — exiting duplicate instance"),
                 "the duplicate must say why it ends");
    }

private Q_SLOTS:
    void secondStartEndsAndFirstKeepsRunning()
    {
        QProcess first;
        first.setProcessEnvironment(env());
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(QStringLiteral(HALVEX_USER_BIN), {QStringLiteral("--hidden")});
        QVERIFY(first.waitForStarted());
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += first.readAll()).contains("starting") || first.state() != QProcess::Running,
                                 20000);
        QVERIFY2(first.state() == QProcess::Running, output.constData());

        expectDuplicateExit();

        QTest::qWait(200);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        first.waitForFinished(5000);
    }

    void anotherProgramHoldingThePortCountsAsARunningCopy()
    {
        QTcpServer holder;
        const quint16 port = static_cast<quint16>(qEnvironmentVariableIntValue("HALVEX_INSTANCE_PORT"));
        QVERIFY(holder.listen(QHostAddress::LocalHost, port ? port : 19878));
        expectDuplicateExit();
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
