// The main window fits the screen it is on: small screens, high scale factors (which make
// the logical area small) and positions left over from a larger screen.

#include "features/shell/halvex_window.h"
#include "widgets/modal_layer.h"
#include "widgets/title_bar.h"

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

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

    // A dialog dims the window under its title bar and keeps its card there: the title
    // bar stays in sight and its buttons at hand, at both screen sizes.
    void aDialogLeavesTheTitleBarInSight_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x800 screen") << HalvexWindow::kSize;
        QTest::newRow("800x600 screen") << QSize(800, 600);
    }
    void aDialogLeavesTheTitleBarInSight()
    {
        QFETCH(QSize, size);
        // The window as the application lays it out: its title bar over the views.
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new HalvexTitleBar(&window));
        column->addWidget(new QWidget(&window), 1);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* bar = window.findChild<HalvexTitleBar*>();
        QVERIFY(bar && bar->isVisible());
        const int barBottom = bar->mapTo(&window, QPoint(0, bar->height())).y();
        auto* layer = new ModalLayer(&window, ModalOptions{QStringLiteral("tallDialog")});
        auto* content = new QWidget;
        content->setMinimumHeight(900); // taller than the window
        layer->setContent(content);
        layer->open();
        QTRY_VERIFY(layer->isVisible());
        QCOMPARE(layer->geometry().top(), barBottom);
        QCOMPARE(layer->geometry().bottom(), window.height() - 1);
        QVERIFY(layer->card()->mapTo(&window, QPoint(0, 0)).y() >= barBottom);
        QVERIFY(layer->card()->mapTo(&window, QPoint(0, layer->card()->height())).y() <= window.height());
        delete layer;
    }
};

QTEST_MAIN(TstWindowFit)
#include "tst_window_fit.moc"
