// The single-instance guard, with the real application binary.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

// Starts the real executable as child processes and judges the guard from outside, by exit codes
// and by what the processes print. The cases share _dir, so the copies work on the same
// preferences file, while _output is emptied before each case. The helpers check with QVERIFY,
// which returns only from the helper itself, so a case must ask currentTestFailed() before it goes
// on.
class TestSingleInstance : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    // insert() replaces inherited values and leaves the rest, XDG_RUNTIME_DIR among them, as this
    // process has it. Two copies started with env() therefore share one runtime folder.
    QProcessEnvironment env() const
    {
        auto e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("ProgramData"), _dir.path());
        e.insert(QStringLiteral("HALVEX_PREFERENCES_FILE"), _dir.filePath(QStringLiteral("prefs.ini")));
        return e;
    }

    // Needs a copy that already runs in the same environment; otherwise this one would stay up and
    // waitForFinished() would give up after 20 seconds. The channels stay separate here, so the
    // message must come on standard error.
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

    // Starts the application hidden and waits until it runs.
    void startFirst(QProcess& first, const QProcessEnvironment& environment)
    {
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(QStringLiteral(HALVEX_USER_BIN), {QStringLiteral("--hidden")});
        QVERIFY(first.waitForStarted());
        // readAll() hands out each byte once, so the pieces are joined in _output before the
        // search. A process that dies early ends the wait too, and the next check tells the two
        // apart.
        QTRY_VERIFY_WITH_TIMEOUT((_output += first.readAll()).contains("starting") || first.state() != QProcess::Running,
                                 20000);
        QVERIFY2(first.state() == QProcess::Running, _output.constData());
    }
    QByteArray _output;

private Q_SLOTS:
    void init() { _output.clear(); }

    void secondStartShowsTheFirstAndEnds()
    {
        QProcess first;
        startFirst(first, env());
        if (QTest::currentTestFailed())
            return;

        expectDuplicateExit();

        // The running copy was asked for its window, and goes on.
        QTRY_VERIFY_WITH_TIMEOUT((_output += first.readAll()).contains("[main] a second start asked for the window"), 10000);
        QCOMPARE(first.state(), QProcess::Running);

        // The system's request to end is handled like "Exit": a clean end with code 0.
        first.terminate();
        QVERIFY(first.waitForFinished(15000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        QVERIFY((_output += first.readAll()).contains("[main] asked to end by the system"));
    }

    void neitherAnotherProgramNorAnotherUserCanBlockTheStart()
    {
        // Any local program could hold the loopback port the guard once used.
        QTcpServer holder;
        // A port that something else already holds serves as well: it is taken either way.
        QVERIFY(holder.listen(QHostAddress::LocalHost, 19878) || holder.serverError() == QAbstractSocket::AddressInUseError);

        // Another user's copy lives in that user's own runtime folder.
        QTemporaryDir otherUser;
        QProcess other;
        auto otherEnv = env();
        // Only the runtime folder differs; ProgramData and the preferences file are the same for
        // both copies.
        otherEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherUser.path());
        startFirst(other, otherEnv);
        if (QTest::currentTestFailed())
            return;

        QProcess mine;
        mine.setProcessEnvironment(env());
        mine.setProcessChannelMode(QProcess::MergedChannels);
        mine.start(QStringLiteral(HALVEX_USER_BIN), {QStringLiteral("--hidden")});
        QVERIFY(mine.waitForStarted());
        // Kept apart from _output, which already contains the other copy's "starting".
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += mine.readAll()).contains("starting") || mine.state() != QProcess::Running, 20000);
        QVERIFY2(mine.state() == QProcess::Running, out.constData());

        for (QProcess* p : {&mine, &other}) {
            p->terminate();
            QVERIFY(p->waitForFinished(15000));
            QCOMPARE(p->exitCode(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
