// Every animated widget runs its animation only while it is on screen: hidden itself,
// inside a hidden container, in a hidden window or a minimised one, nothing of it runs
// (and the application's animation timer stops); shown again, it runs.

#include "features/auth/auth_widgets.h"
#include "features/shell/home_shell.h"
#include "features/sign_request/sign_request_dialog.h"
#include "widgets/app_toast.h"
#include "widgets/sign_anim.h"
#include "widgets/spinner.h"

#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QBasicTimer>
#include <QDateTime>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <functional>
#include <memory>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// The application's animation clock, made observable: Qt starts it while at least one
// animation runs and stops it when none does. It ticks like Qt's own (every 16 ms).
class WatchedAnimationDriver : public QAnimationDriver {
public:
    void start() override
    {
        QAnimationDriver::start();
        _tick.start(16, this);
    }
    void stop() override
    {
        _tick.stop();
        QAnimationDriver::stop();
    }

protected:
    void timerEvent(QTimerEvent* event) override
    {
        if (event->timerId() == _tick.timerId())
            advance();
        else
            QAnimationDriver::timerEvent(event);
    }

private:
    QBasicTimer _tick;
};

// What of `widget` runs: its running animations and its repeating timers (single-shot
// ones end by themselves).
QStringList runningIn(QWidget* widget)
{
    QStringList out;
    for (auto* a : widget->findChildren<QAbstractAnimation*>())
        if (a->state() == QAbstractAnimation::Running)
            out << QStringLiteral("animation %1").arg(a->metaObject()->className());
    for (auto* t : widget->findChildren<QTimer*>())
        if (t->isActive() && !t->isSingleShot())
            out << QStringLiteral("timer every %1 ms").arg(t->interval());
    return out;
}

// A result mark whose pop lasts long enough to be caught under way on a busy machine.
SignResultMark* slowPop(SignResultMark* mark)
{
    mark->findChild<QVariantAnimation*>()->setDuration(30000);
    return mark;
}

using Make = std::function<QWidget*(QWidget* parent)>;
using Start = std::function<void(QWidget* widget)>;

// `widget` laid out in `parent` (whose layout is a column).
QWidget* placed(QWidget* parent, QWidget* widget)
{
    parent->layout()->addWidget(widget);
    return widget;
}

// The window: a container holding the widget under test, so that the container can be
// hidden too.
struct Stage {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QWidget* container = nullptr;
    QWidget* widget = nullptr;

    explicit Stage(const Make& make)
    {
        window->resize(420, 320);
        auto* layout = new QVBoxLayout(window.get());
        container = new QWidget(window.get());
        layout->addWidget(container);
        new QVBoxLayout(container);
        widget = make(container);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
};

enum class Away { Widget, Container, Window, Minimised };

void goAway(Stage& s, Away away)
{
    switch (away) {
    case Away::Widget: s.widget->hide(); break;
    case Away::Container: s.container->hide(); break;
    case Away::Window: s.window->hide(); break; // as when hidden to the tray
    case Away::Minimised: s.window->showMinimized(); break;
    }
}

void comeBack(Stage& s, Away away)
{
    switch (away) {
    case Away::Widget: s.widget->show(); break;
    case Away::Container: s.container->show(); break;
    case Away::Window: s.window->show(); break;
    case Away::Minimised: s.window->showNormal(); break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Make)
Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(Away)

class TestAnimationAtRest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        _driver = new WatchedAnimationDriver;
        _driver->install();
        // Long enough that the one-off animations are still under way when looked at.
        setToastTimings({.error = 60s, .success = 60s, .entrance = 30s});
        TabPill::animation = 30s;
    }

    void cleanup() { dismissToast(); }

    void cleanupTestCase()
    {
        setToastTimings({});
        TabPill::animation = 180ms;
    }

    void offScreenRunsNothing_data()
    {
        QTest::addColumn<Make>("make");
        QTest::addColumn<Start>("start");
        QTest::addColumn<bool>("onClock");
        QTest::addColumn<Away>("away");

        const Start none = [](QWidget*) {};
        // Name, how it is built, what sets it going once on screen, and whether it runs on
        // the animation clock (the countdown ticks on a timer of its own).
        const QList<std::tuple<const char*, Make, Start, bool>> widgets{
            {"spinner", [](QWidget* p) { return placed(p, new Spinner(0xFF0066FF, 22)); }, none, true},
            {"busy spinner", [](QWidget* p) { return placed(p, new BusySpinner(Qt::blue, 18)); }, none, true},
            {"sign pulse", [](QWidget* p) { return placed(p, new SignPulse(Icon::Token, Qt::blue)); }, none, true},
            {"result mark", [](QWidget* p) { return placed(p, slowPop(new SignResultMark(true))); }, none, true},
            {"toast",
             [](QWidget* p) {
                 markOverlayHost(p);
                 showErrorToast(p, QStringLiteral("The token is busy"));
                 return static_cast<QWidget*>(currentToast());
             },
             none, true},
            {"tab pill",
             [](QWidget* p) {
                 return placed(p, new TabPill({QStringLiteral("overview"), QStringLiteral("Overview"), Icon::Token}));
             },
             [](QWidget* w) { static_cast<TabPill*>(w)->setSelected(true); }, true},
            {"countdown",
             [](QWidget* p) {
                 return placed(p, new CountdownLine(QDateTime::currentDateTime().addSecs(90), countdownLook, 12.5));
             },
             none, false},
        };
        const QList<std::pair<const char*, Away>> aways{
            {"hidden", Away::Widget},
            {"in a hidden container", Away::Container},
            {"window hidden", Away::Window},
            {"window minimised", Away::Minimised},
        };
        for (const auto& [name, make, start, onClock] : widgets)
            for (const auto& [how, away] : aways)
                QTest::addRow("%s %s", name, how) << make << start << onClock << away;
    }

    void offScreenRunsNothing()
    {
        QFETCH(Make, make);
        QFETCH(Start, start);
        QFETCH(bool, onClock);
        QFETCH(Away, away);

        Stage s(make);
        QVERIFY(s.widget);
        start(s.widget);
        QTRY_VERIFY(!runningIn(s.widget).isEmpty());

        goAway(s, away);
        QTRY_COMPARE(runningIn(s.widget), QStringList());
        QTRY_VERIFY2(!_driver->isRunning(), "the animation clock still ticks");
        // And stays so.
        QTest::qWait(100);
        QCOMPARE(runningIn(s.widget), QStringList());

        comeBack(s, away);
        QTRY_VERIFY(!runningIn(s.widget).isEmpty());
        if (onClock)
            QTRY_VERIFY(_driver->isRunning());
    }

    // Built off screen (a view's spinner that waits hidden until a load starts): it
    // never starts until shown.
    void builtHiddenStaysStill()
    {
        QWidget window;
        window.resize(200, 200);
        auto* spinner = new Spinner(0xFF0066FF, 22, &window);
        spinner->hide();
        auto* pulse = new SignPulse(Icon::Token, Qt::blue, &window);
        pulse->hide();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(50);
        QCOMPARE(runningIn(&window), QStringList());
        QVERIFY(!_driver->isRunning());

        spinner->show();
        QTRY_VERIFY(_driver->isRunning());
        spinner->hide();
        QTRY_VERIFY(!_driver->isRunning());
    }

    // A one-off animation hidden part-way goes on from there when back, and does not
    // start over once it has ended.
    void oneOffResumes()
    {
        Stage s([](QWidget* p) { return placed(p, slowPop(new SignResultMark(true))); });
        auto* mark = static_cast<SignResultMark*>(s.widget);
        auto* pop = mark->findChild<QAbstractAnimation*>();
        QVERIFY(pop);
        QTRY_VERIFY(pop->currentTime() > 0);
        s.window->hide();
        QTRY_COMPARE(pop->state(), QAbstractAnimation::Paused);
        const int at = pop->currentTime();
        QTest::qWait(100);
        QCOMPARE(pop->currentTime(), at);
        s.window->show();
        QTRY_COMPARE(pop->state(), QAbstractAnimation::Running);
        QVERIFY(pop->currentTime() >= at);
        QVERIFY(pop->currentTime() < at + 5000); // from where it was, not from the clock

        pop->setCurrentTime(pop->duration());
        QCOMPARE(pop->state(), QAbstractAnimation::Stopped);
        QCOMPARE(mark->value(), 1.0);
        s.window->hide();
        s.window->show();
        QTest::qWait(50);
        QCOMPARE(pop->state(), QAbstractAnimation::Stopped);
    }

private:
    WatchedAnimationDriver* _driver = nullptr;
};

QTEST_MAIN(TestAnimationAtRest)
#include "tst_animation_at_rest.moc"
