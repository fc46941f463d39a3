#include "widgets/on_screen.h"

#include <QAbstractAnimation>
#include <QEvent>
#include <QPointer>
#include <memory>
#include <QTimer>
#include <QWidget>

namespace halvex {

namespace {

// Follows one widget's show and hide events. A window that is minimised or hidden sends
// hide events to everything it shows (spontaneous ones when minimised, while the widgets
// still count as visible), and show events when it is back.
class OnScreenWatch : public QObject {
public:
    OnScreenWatch(QWidget* widget, std::function<void(bool)> changed)
        : QObject(widget)
        , _changed(std::move(changed))
        , _on(isOnScreen(widget))
    {
        widget->installEventFilter(this);
        _changed(_on);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            const auto* widget = static_cast<QWidget*>(watched);
            // A spontaneous show is the window coming back from minimised; the window
            // may still say minimised then. Otherwise the widget was shown by the program
            // (perhaps in a minimised window).
            _set(widget->isVisible() && (event->spontaneous() || !widget->window()->isMinimized()));
        } else if (event->type() == QEvent::Hide) {
            _set(false);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void _set(bool on)
    {
        if (on == _on)
            return;
        _on = on;
        _changed(on);
    }

    std::function<void(bool)> _changed;
    bool _on;
};

} // namespace

bool isOnScreen(const QWidget* widget)
{
    return widget && widget->isVisible() && !widget->window()->isMinimized();
}

void watchOnScreen(QWidget* widget, std::function<void(bool onScreen)> changed)
{
    if (widget && changed)
        new OnScreenWatch(widget, std::move(changed));
}

void animateOnScreen(QWidget* widget, QAbstractAnimation* animation, AnimationRun run)
{
    if (!widget || !animation)
        return;
    // Whether the widget is on screen now, shared by the two connections below.
    auto onScreen = std::make_shared<bool>(false);
    QPointer<QAbstractAnimation> guarded(animation);
    // Started by its owner while off screen: it waits.
    QObject::connect(animation, &QAbstractAnimation::stateChanged, animation,
                     [animation, onScreen](QAbstractAnimation::State state, QAbstractAnimation::State) {
                         if (state == QAbstractAnimation::Running && !*onScreen)
                             animation->pause();
                     });
    watchOnScreen(widget, [guarded, onScreen, run](bool on) {
        *onScreen = on;
        QAbstractAnimation* a = guarded.data();
        if (!a)
            return;
        if (!on) {
            if (a->state() == QAbstractAnimation::Running)
                a->pause();
        } else if (a->state() == QAbstractAnimation::Paused) {
            a->resume();
        } else if (a->state() == QAbstractAnimation::Stopped && run == AnimationRun::Endless) {
            a->start();
        }
    });
}

void tickOnScreen(QWidget* widget, QTimer* timer, std::function<void()> catchUp)
{
    if (!widget || !timer)
        return;
    QPointer<QTimer> guarded(timer);
    watchOnScreen(widget, [guarded, catchUp = std::move(catchUp)](bool on) {
        QTimer* t = guarded.data();
        if (!t)
            return;
        if (!on) {
            t->stop();
            return;
        }
        if (catchUp)
            catchUp();
        t->start();
    });
}

} // namespace halvex
