#include "widgets/view_focus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace halvex {

namespace {

// The window buttons keepFocusOffChrome watches: never a view's control.
QList<QPointer<QWidget>>& chromeWidgets()
{
    static QList<QPointer<QWidget>> widgets;
    return widgets;
}

bool isChrome(const QWidget* w)
{
    for (const QPointer<QWidget>& c : chromeWidgets())
        if (c == w)
            return true;
    return false;
}

bool canTakeFocus(const QWidget* w)
{
    return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && w->window()
        && w->window()->isVisible();
}

// Follows the input event the application is delivering: the control a mouse release or
// a key press is aimed at, and whether that is Tab moving the focus. Cleared as soon as
// the event loop turns.
class InputWatch : public QObject {
public:
    static InputWatch& instance()
    {
        static auto* watch = [] {
            auto* w = new InputWatch;
            qApp->installEventFilter(w);
            return w;
        }();
        return *watch;
    }

    QPointer<QWidget> control;
    bool tabbing = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Timer: {
            // The timer of animateClick, which the accessibility "press" and the dialogs'
            // Enter use: the button, held down, is about to be clicked.
            auto* button = qobject_cast<QAbstractButton*>(watched);
            if (button && button->isDown() && !control) {
                control = button;
                clearSoon();
            }
            break;
        }
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress: {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (!widget)
                break;
            if (event->type() == QEvent::KeyPress) {
                const int key = static_cast<QKeyEvent*>(event)->key();
                if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
                    tabbing = true;
            }
            // An event passed on to the parents is the same event: its first receiver counts.
            if (event == _event && control)
                break;
            _event = event;
            QWidget* button = widget;
            while (button && !qobject_cast<QAbstractButton*>(button) && !button->isWindow())
                button = button->parentWidget();
            control = qobject_cast<QAbstractButton*>(button) ? button : widget;
            clearSoon();
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    // Forgets the control once the event loop turns.
    void clearSoon()
    {
        if (_clearing)
            return;
        _clearing = true;
        QTimer::singleShot(0, this, [this] {
            _clearing = false;
            control.clear();
            tabbing = false;
            _event = nullptr;
        });
    }

    bool _clearing = false;
    const QEvent* _event = nullptr;
};

// Sends the focus on when it arrives at a chrome button other than by the user's Tab or
// click.
class ChromeGuard : public QObject {
public:
    ChromeGuard(const QList<QWidget*>& chrome, std::function<QWidget*()> currentView)
        : QObject(chrome.isEmpty() ? nullptr : chrome.first())
        , _currentView(std::move(currentView))
    {
        InputWatch::instance();
        chromeWidgets().removeAll(nullptr);
        for (QWidget* w : chrome) {
            w->installEventFilter(this);
            chromeWidgets().append(w);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::FocusIn)
            return false;
        // Only the last arrival counts: a move the user makes afterwards cancels one pending.
        const quint64 arrival = ++_arrivals;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        const bool byTab = (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && InputWatch::instance().tabbing;
        if (byTab || reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason)
            return false;
        QPointer<QWidget> chrome = qobject_cast<QWidget*>(watched);
        // After the move that brought it here has finished.
        QTimer::singleShot(0, this, [this, chrome, arrival] {
            if (arrival != _arrivals || !chrome || !chrome->hasFocus())
                return;
            returnFocus(nullptr, _currentView ? _currentView() : nullptr);
        });
        return false;
    }

private:
    std::function<QWidget*()> _currentView;
    quint64 _arrivals = 0;
};

} // namespace

QWidget* firstControlIn(QWidget* view)
{
    if (!view || !view->isVisible())
        return nullptr;
    QWidget* w = view;
    for (int steps = 0; steps < 2000; ++steps) {
        w = w->nextInFocusChain();
        if (!w || w == view)
            break;
        if (view->isAncestorOf(w) && canTakeFocus(w) && !isChrome(w))
            return w;
    }
    return nullptr;
}

QWidget* activatingControl()
{
    return InputWatch::instance().control;
}

QWidget* returnFocus(QWidget* opener, QWidget* view)
{
    QWidget* target = canTakeFocus(opener) ? opener : nullptr;
    // The view's first control; when the view has none left, that of the view around it.
    for (QWidget* w = view; !target && w; w = w->isWindow() ? nullptr : w->parentWidget())
        target = firstControlIn(w);
    if (!target)
        return nullptr;
    target->setFocus(Qt::OtherFocusReason);
    return target;
}

void keepFocusOffChrome(const QList<QWidget*>& chrome, std::function<QWidget*()> currentView)
{
    new ChromeGuard(chrome, std::move(currentView));
}

} // namespace halvex
