// A keyring that answers only after the application stopped waiting (it asked the user to
// create or unlock it): the store falls back to memory for the run, and the late answer
// reaches no deleted job.

#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotimer.h>

using namespace halvex;
using namespace std::chrono_literals;

class TestKeyringLateAnswer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lateAnswersAreIgnoredSafely()
    {
        auto& store = platform::SecretStore::instance();
        store.resetForTests();
        store.setTimeout(300ms);

        // Each call gives up after 300 ms; the stand-in answers each of its calls after 0.6 s.
        QVERIFY(!QCoro::waitFor(store.read(QStringLiteral("auth_token"))));
        QVERIFY(store.isMemoryOnly());
        QVERIFY(QCoro::waitFor(store.write(QStringLiteral("auth_token"), QStringLiteral("kept-in-memory"))));
        QCOMPARE(QCoro::waitFor(store.read(QStringLiteral("auth_token"))).value_or(QString()),
                 QStringLiteral("kept-in-memory"));

        // The late answer arrives while the event loop runs; the process must live on.
        QTest::qWait(2500);
        QVERIFY(store.isMemoryOnly());
    }
};

int main(int argc, char** argv)
{
    // A bus of its own with the slow stand-in on it, set up before anything reaches D-Bus.
    QTemporaryDir dir;
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address=1"),
                                              QStringLiteral("--address=unix:path=") + dir.filePath(QStringLiteral("bus"))});
    if (!bus.waitForStarted() || !bus.waitForReadyRead(10000)) {
        qCritical("cannot start a private D-Bus daemon");
        return 1;
    }
    const QByteArray address = bus.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QProcess standIn;
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(HALVEX_KEYRING_STANDIN), QStringLiteral("0.6")});
    if (!standIn.waitForStarted() || !standIn.waitForReadyRead(10000) || !standIn.readAll().contains("ready")) {
        qCritical("cannot start the keyring stand-in: %s", standIn.readAllStandardError().constData());
        return 1;
    }

    QCoreApplication app(argc, argv);
    TestKeyringLateAnswer test;
    const int rc = QTest::qExec(&test, argc, argv);
    standIn.kill();
    standIn.waitForFinished();
    bus.kill();
    bus.waitForFinished();
    return rc;
}

#include "tst_keyring_late_answer.moc"
