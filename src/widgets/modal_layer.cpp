/*
 * Shows a dialog as a child widget that covers its window below the title bar, with a card inside
 * for the content. open() registers the layer in a list shared by all windows and moves the focus
 * in; closeLayer() takes it out, hides it, returns the focus, emits finished() and resumes the
 * waiting coroutine, in that order. Which layer is on top is worked out from that list when the
 * focus and stacking handlers need it. A layer opens once and cannot be opened again after it
 * closed.
 */
#include "widgets/modal_layer.h"

#include "widgets/app_toast.h"
#include "widgets/title_bar.h"
#include "widgets/view_focus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>


namespace halvex {

namespace {

// Every open layer; the one with the highest order in a window is on top there.
QList<ModalLayer*>& openLayers()
{
    static QList<ModalLayer*> layers;
    return layers;
}

quint64 nextOrder()
{
    static quint64 order = 0;
    return ++order;
}

// The rounded card the content sits on.
class LayerCard : public QWidget {
public:
    LayerCard(QRgb color, int radius, QWidget* parent)
        : QWidget(parent)
        , _color(color)
        , _radius(radius)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(_color));
        p.drawRoundedRect(QRectF(rect()), _radius, _radius);
    }

private:
    QRgb _color;
    int _radius;
};

// Prefers a height worked out for `width`, so wrapped text gets the lines it needs; the plain size
// hint serves only when neither layout nor widget ties height to width.
int contentHeightFor(QWidget* content, int width)
{
    if (!content)
        return 0;
    if (QLayout* layout = content->layout(); layout && layout->hasHeightForWidth())
        return layout->totalHeightForWidth(width);
    if (content->hasHeightForWidth())
        return content->heightForWidth(width);
    return content->sizeHint().height();
}

} // namespace

ModalLayer::ModalLayer(QWidget* context, ModalOptions options)
    : QWidget(context ? context->window() : nullptr)
    , _options(std::move(options))
    , _window(context ? context->window() : nullptr)
    , _context(context)
{
    if (!_options.objectName.isEmpty())
        setObjectName(_options.objectName);
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::NoFocus);
    hide();

    _card = new LayerCard(_options.cardColor, _options.radius, this);
    if (!_options.objectName.isEmpty())
        _card->setObjectName(_options.objectName + QStringLiteral("Card"));
    _cardLayout = new QVBoxLayout(_card);
    // A bottom sheet reaches one radius past the window's edge (see _placeCard), so this margin
    // keeps the content out of the hidden strip.
    _cardLayout->setContentsMargins(0, 0, 0, _options.bottomSheet ? _options.radius : 0);
    _cardLayout->setSpacing(0);
    if (_options.scroll) {
        _scroll = new QScrollArea(_card);
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
        _scroll->viewport()->setAutoFillBackground(false);
        _scroll->setFocusPolicy(Qt::NoFocus);
        _cardLayout->addWidget(_scroll);
    }

    if (_window) {
        _window->installEventFilter(this);
        setGeometry(_window->rect());
    }
    connect(qApp, &QApplication::focusChanged, this, &ModalLayer::_onFocusChanged);
}

ModalLayer::~ModalLayer()
{
    openLayers().removeAll(this);
    if (!_closed) {
        // This runs in the destructor body, while the members are still alive, so the resumed
        // coroutine can read _result.
        _closed = true;
        Q_EMIT finished(_result);
        if (auto resume = std::exchange(_onClosed, {}))
            resume();
    }
}

void ModalLayer::setContent(QWidget* content)
{
    if (_content) {
        _content->removeEventFilter(this);
        _content->deleteLater();
    }
    _content = content;
    if (!content)
        return;
    if (_scroll) {
        // setWidget() deletes the widget it replaces at once; taking the old one out first leaves
        // it to the deleteLater() above.
        _scroll->takeWidget();
        _scroll->setWidget(content);
        // The scroll area fills its widget with the window's colour; the card shows through.
        content->setAutoFillBackground(false);
    } else {
        content->setParent(_card);
        _cardLayout->addWidget(content);
    }
    content->installEventFilter(this); // the card's height follows the content
    _placeCard();
}

void ModalLayer::open()
{
    if (_opened || _closed)
        return;
    _opened = true;
    _order = nextOrder();
    openLayers().append(this);
    // The control that opened it: the one being clicked or pressed now, else the one with
    // the focus.
    _focusBefore = activatingControl();
    if (!_focusBefore || _focusBefore->window() != _window || isAncestorOf(_focusBefore))
        _focusBefore = QApplication::focusWidget();
    _place();
    show();
    raise();
    _focusFirst();
}

void ModalLayer::requestClose()
{
    if (_dismissible)
        closeLayer(0);
}

void ModalLayer::closeLayer(int result)
{
    if (_closed)
        return;
    // The flag and the list entry change before hide(), which can move the focus:
    // _onFocusChanged() must by then no longer see this layer as open and on top. For the same
    // reason hadFocus is read before hiding.
    _closed = true;
    _result = result;
    openLayers().removeAll(this);
    const bool hadFocus = isAncestorOf(QApplication::focusWidget());
    hide();
    if (hadFocus || !QApplication::focusWidget()) {
        // Back to the control that opened this dialog, else to the first control of the
        // view it was opened from; inside the dialog that is now on top, if any.
        if (ModalLayer* top = topIn(_window)) {
            const bool inTop = _focusBefore && top->_card->isAncestorOf(_focusBefore);
            if (!returnFocus(inTop ? _focusBefore.data() : nullptr, nullptr))
                top->_focusFirst();
        } else {
            returnFocus(_focusBefore, _context);
        }
    }
    Q_EMIT finished(result);
    // The callback is moved out before it runs, so it is called at most once, and nothing here
    // touches the layer after it.
    if (auto resume = std::exchange(_onClosed, {}))
        resume();
}

ModalLayer* ModalLayer::topIn(const QWidget* widget)
{
    const QWidget* window = widget ? widget->window() : nullptr;
    ModalLayer* top = nullptr;
    for (ModalLayer* layer : openLayers()) {
        if (layer->_window == window && (!top || layer->_order > top->_order))
            top = layer;
    }
    return top;
}

bool ModalLayer::_isTop() const
{
    return topIn(_window) == this;
}

void ModalLayer::_place()
{
    if (!_window)
        return;
    // Under the window's own title bar, which stays in sight and at hand.
    QRect area = _window->rect();
    // isVisibleTo() also counts a bar in a window that is still hidden, since open() may come
    // before the window is shown. A 40 pixel bar at the top of a window 600 high gives the layer y
    // 40 and height 560.
    for (const HalvexTitleBar* bar : _window->findChildren<HalvexTitleBar*>())
        if (bar->isVisibleTo(_window))
            area.setTop(qMax(area.top(), bar->mapTo(_window, QPoint(0, bar->height())).y()));
    setGeometry(area);
    _placeCard();
}

void ModalLayer::_placeCard()
{
    const int margin = _options.margin;
    // With the default options a layer 400 wide gives a card of 368 (400 - 2 * 16), and one 1000
    // wide gives 480. In a very narrow window the floor of 200 wins over the margin.
    const int width = qMax(200, qMin(_options.maxWidth, this->width() - 2 * margin));
    int height = contentHeightFor(_content, width);
    const int available = qMax(120, this->height() - 2 * margin);
    if (_options.maxHeight > 0)
        height = qMin(height, _options.maxHeight);
    if (_options.maxHeightFraction > 0)
        height = qMin(height, qRound(this->height() * _options.maxHeightFraction));
    height = qMin(height, available);
    if (_options.bottomSheet) {
        // On the bottom edge: the lower rounded corners go below the window.
        const int radius = _options.radius;
        // With radius 16, a sheet 300 high in a layer 560 high starts at y 260 and is 316 tall, so
        // 16 pixels hang below the edge.
        _card->setGeometry((this->width() - width) / 2, this->height() - height, width, height + radius);
        return;
    }
    _card->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

// Walks Qt's focus ring once round from the card and keeps the widgets inside it that Tab can
// reach. Visibility is asked relative to the card, so the list also holds while the window is
// hidden.
QList<QWidget*> ModalLayer::_focusChain() const
{
    QList<QWidget*> chain;
    QWidget* w = _card->nextInFocusChain();
    while (w && w != _card) {
        if (_card->isAncestorOf(w) && w->isVisibleTo(_card) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)
            && !chain.contains(w))
            chain << w;
        w = w->nextInFocusChain();
        if (chain.size() > 500)
            break;
    }
    return chain;
}

void ModalLayer::_focusFirst()
{
    if (!isOpen())
        return;
    if (_initialFocus && _card->isAncestorOf(_initialFocus) && _initialFocus->isVisibleTo(_card)
        && _initialFocus->isEnabled()) {
        _initialFocus->setFocus(Qt::OtherFocusReason);
        return;
    }
    // With no control to focus, the card itself takes it, so key presses still travel up to
    // keyPressEvent().
    const QList<QWidget*> chain = _focusChain();
    if (!chain.isEmpty())
        chain.first()->setFocus(Qt::OtherFocusReason);
    else
        _card->setFocus(Qt::OtherFocusReason);
}

void ModalLayer::_onFocusChanged(QWidget*, QWidget* now)
{
    // The focus stays in the dialog on top: a click or a shortcut behind it cannot take it.
    if (!isOpen() || !now || now->window() != window() || !_isTop())
        return;
    if (now == _card || _card->isAncestorOf(now))
        return;
    if (qobject_cast<ModalLayer*>(now) || isAncestorOf(now))
        return;
    // Waits until the focus change has finished, and checks again because the layer may have
    // closed or lost the top place by then.
    QTimer::singleShot(0, this, [this] {
        if (isOpen() && _isTop() && !_card->isAncestorOf(QApplication::focusWidget()))
            _focusFirst();
    });
}

// Qt passes Tab up from the focused control through its parents, so this decides for the whole
// card. Returning true even with nothing to focus keeps Tab from moving on to widgets behind the
// dialog.
bool ModalLayer::focusNextPrevChild(bool next)
{
    const QList<QWidget*> chain = _focusChain();
    if (chain.isEmpty())
        return true;
    qsizetype at = chain.indexOf(QApplication::focusWidget());
    if (at < 0)
        at = next ? 0 : chain.size() - 1;
    else
        at = (at + (next ? 1 : chain.size() - 1)) % chain.size();
    chain.at(at)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void ModalLayer::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (_options.closeOnEscape)
            requestClose();
        // Accepted even when the dialog stays open, so Escape does not reach the window behind.
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if (focused && _card->isAncestorOf(focused) && focused->isEnabled()) {
            focused->animateClick();
        } else if (_defaultButton && _defaultButton->isVisible() && _defaultButton->isEnabled()) {
            _defaultButton->animateClick();
        }
        event->accept();
        return;
    }
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

bool ModalLayer::eventFilter(QObject* watched, QEvent* event)
{
    // ChildAdded can arrive while the new child is still under construction, so the raising below
    // waits for the event loop. Its order matters: this layer, then the top one, then the toast.
    if (watched == _window) {
        if (event->type() == QEvent::Resize)
            _place();
        else if (event->type() == QEvent::ChildAdded && isOpen())
            QTimer::singleShot(0, this, [this] {
                // Stays above what the window adds later; the top layer stays on top.
                if (isOpen())
                    raise();
                if (ModalLayer* top = topIn(_window); top && top != this)
                    top->raise();
                // A toast reports on the dialog: it stays in sight above it.
                if (AppToast* toast = currentToast(); toast && toast->parentWidget() == _window)
                    toast->raise();
            });
    } else if (watched == _content && event->type() == QEvent::LayoutRequest) {
        _placeCard();
    }
    return QWidget::eventFilter(watched, event);
}

void ModalLayer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, qRound(255 * _options.barrierOpacity)));
}

void ModalLayer::mousePressEvent(QMouseEvent* event)
{
    // The backing takes every click; it closes the dialog only where the dialog allows.
    event->accept();
    if (_options.closeOnBarrierClick && !_card->geometry().contains(event->position().toPoint()))
        requestClose();
}

QCoro::Task<int> runModal(ModalLayer* layer)
{
    QPointer<ModalLayer> guard(layer);
    layer->open();
    const int result = co_await layer->closed();
    // The coroutine can resume from inside closeLayer(), with the layer still on the call stack,
    // so the deletion is left to the event loop.
    if (guard)
        guard->deleteLater();
    co_return result;
}

} // namespace halvex
