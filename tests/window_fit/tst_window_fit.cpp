// The main window fits the screen it is on: small screens, high scale factors (which make
// the logical area small) and positions left over from a larger screen.

#include "features/shell/halvex_window.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

using namespace halvex;

class TstWindowFit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void placement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("current");
        QTest::addColumn<bool>("centre");
        QTest::addColumn<QRect>("expected");
        // A large screen: the usual size, centred.
        QTest::newRow("1920x1040 centred") << QRect(0, 0, 1920, 1040) << QRect() << true << QRect(440, 180, 1040, 680);
        // 800x600: the whole screen, title bar at its top.
        QTest::newRow("800x600") << QRect(0, 0, 800, 600) << QRect() << true << QRect(0, 0, 800, 600);
        QTest::newRow("1024x600 with a panel") << QRect(0, 24, 1024, 576) << QRect() << true << QRect(0, 24, 1024, 576);
        // 1920x1080 at scale 2 is 960x540 logical pixels; 1366x768 at 1.5 about 910x512.
        QTest::newRow("scale 2") << QRect(0, 0, 960, 540) << QRect() << true << QRect(0, 0, 960, 540);
        QTest::newRow("scale 1.5") << QRect(0, 0, 910, 512) << QRect() << true << QRect(0, 0, 910, 512);
        // A second screen to the right.
        QTest::newRow("second screen") << QRect(1920, 0, 1280, 1024) << QRect() << true << QRect(2040, 172, 1040, 680);
        // Positions kept from before, clamped so the title bar is reachable.
        QTest::newRow("above and left of the screen") << QRect(0, 0, 1280, 800) << QRect(-500, -300, 1040, 680) << false
                                                      << QRect(0, 0, 1040, 680);
        QTest::newRow("below the bottom") << QRect(0, 0, 1280, 800) << QRect(100, 700, 1040, 680) << false
                                          << QRect(100, 120, 1040, 680);
        QTest::newRow("larger than the screen") << QRect(0, 0, 800, 600) << QRect(50, 50, 1040, 680) << false
                                                << QRect(0, 0, 800, 600);
        QTest::newRow("fits where it is") << QRect(0, 0, 1920, 1040) << QRect(10, 20, 1000, 650) << false
                                          << QRect(10, 20, 1000, 650);
    }
    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, current);
        QFETCH(bool, centre);
        QFETCH(QRect, expected);
        const QRect place = HalvexWindow::placement(available, current, centre);
        QCOMPARE(place, expected);
        QVERIFY(available.contains(place));
    }

    void theWindowFitsItsScreen()
    {
        HalvexWindow window;
        window.showAndFocus();
        const QRect available = window.screen()->availableGeometry();
        QVERIFY2(available.contains(window.geometry()), qPrintable(QStringLiteral("%1 in %2")
                                                                       .arg(QDebug::toString(window.geometry()),
                                                                            QDebug::toString(available))));
        QVERIFY(window.minimumWidth() <= available.width() && window.minimumHeight() <= available.height());
    }
};

QTEST_MAIN(TstWindowFit)
#include "tst_window_fit.moc"
