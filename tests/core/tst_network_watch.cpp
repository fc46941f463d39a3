// The "network is back" watch on Linux: NetworkManager's StateChanged, here from a
// stand-in that owns NetworkManager's bus name on the test's session bus.

#include "platform/power_events_linux.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTest>

using namespace halvex;

// Checks on a private bus connection that the watch calls back for the connected states 50, 60 and
// 70, ignores lower states and other senders, and stops when its owner object is destroyed. Each
// test claims NetworkManager's name, starts the watch on the shared session connection, sends
// signals through emitState() and counts the callbacks. Delivery is asynchronous, so the tests
// must let the event loop run before they judge the count.
class TestNetworkWatch : public QObject {
    Q_OBJECT

    static void emitState(QDBusConnection& from, uint state)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/NetworkManager"),
                                                         QStringLiteral("org.freedesktop.NetworkManager"),
                                                         QStringLiteral("StateChanged"));
        // The type matters as well as the value: a uint is sent as D-Bus type "u", while an int
        // would go out as "i" and change the signal's signature.
        signal << state;
        QVERIFY(from.send(signal));
    }

private Q_SLOTS:
    void connectedStatesCallBack_data()
    {
        QTest::addColumn<uint>("state");
        QTest::addColumn<bool>("called");
        // The u suffix is needed because Qt Test requires the value's type to match the column's
        // exactly.
        QTest::newRow("disconnected") << 20u << false;
        QTest::newRow("disconnecting") << 30u << false;
        QTest::newRow("connecting") << 40u << false;
        QTest::newRow("connected, local") << 50u << true;
        QTest::newRow("connected, site") << 60u << true;
        QTest::newRow("connected, global") << 70u << true;
    }
    void connectedStatesCallBack()
    {
        QFETCH(uint, state);
        QFETCH(bool, called);
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("no session bus (scripts/test runs the tests in one)");
        QDBusConnection standIn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("nm-standin"));
        // Only one connection can own the name, so this fails if another program on the bus
        // already holds it.
        QVERIFY(standIn.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
        // A stranger on the bus sends the same signal: it is not NetworkManager's.
        QDBusConnection stranger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stranger"));

        QObject owner;
        int calls = 0;
        platform::watchNetworkBackOn(bus, &owner, [&calls] { ++calls; });
        // The match rule reaches the bus before the signals are sent.
        QDBusConnection::sessionBus().interface()->serviceOwner(QStringLiteral("org.freedesktop.NetworkManager"));

        // State 70 would call back if it came from the name's owner. If the sender were not
        // checked, this would add a call in every row.
        emitState(stranger, 70);
        emitState(standIn, state);
        // An expected call can be polled for and ends the wait early. The absence of a call can
        // only be shown by waiting a fixed time.
        if (called)
            QTRY_COMPARE(calls, 1);
        else
            QTest::qWait(300);
        QCOMPARE(calls, called ? 1 : 0);

        // The name and both connections are given up so that the next row can claim the name on a
        // fresh connection; connectToBus() would otherwise return the existing one of that name.
        standIn.unregisterService(QStringLiteral("org.freedesktop.NetworkManager"));
        QDBusConnection::disconnectFromBus(QStringLiteral("nm-standin"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
    }

    void endsWithItsOwner()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("no session bus (scripts/test runs the tests in one)");
        QDBusConnection standIn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("nm-standin"));
        QVERIFY(standIn.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
        int calls = 0;
        {
            // The inner block destroys the owner before the signal is sent. The counter is
            // declared outside it, so a callback that still came would find a live variable to
            // count in.
            QObject owner;
            platform::watchNetworkBackOn(bus, &owner, [&calls] { ++calls; });
        }
        // State 70 is one that calls back while the owner lives, so a count of 0 shows that the
        // watch has ended.
        emitState(standIn, 70);
        QTest::qWait(300);
        QCOMPARE(calls, 0);
        standIn.unregisterService(QStringLiteral("org.freedesktop.NetworkManager"));
        QDBusConnection::disconnectFromBus(QStringLiteral("nm-standin"));
    }
};

QTEST_GUILESS_MAIN(TestNetworkWatch)
#include "tst_network_watch.moc"
