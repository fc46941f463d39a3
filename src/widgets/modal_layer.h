#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace halvex {

// How one dialog sits in the window's modal layer.
struct ModalOptions {
    QString objectName;              // of the layer; the card is objectName + "Card"
    double barrierOpacity = 0.54;    // black at this opacity over the whole window
    int maxWidth = 480;              // the card's widest
    int maxHeight = 0;               // the card's tallest; 0: as tall as content and window allow
    double maxHeightFraction = 0;    // the card's tallest as a part of the window's height; 0: none
    int margin = 16;                 // kept free between the card and the window's edges
    QRgb cardColor = 0xFFFFFFFF;
    int radius = 16;
    bool closeOnBarrierClick = false; // a click on the dimmed backing closes the dialog
    bool closeOnEscape = true;        // Escape closes the dialog (while it is dismissible)
    bool scroll = true;               // the content scrolls when the window is too short
    bool bottomSheet = false;         // the card rises from the window's bottom edge instead of
                                      // sitting in its middle
};

// One dialog of the application: a child of the window that dims the whole window, takes
// every click outside its card, keeps keyboard focus inside the card and gives it back to
// where it was when the dialog closes. Several can be open at once; the one opened last
// is on top and holds the focus.
//
// The content goes in with setContent(); the card is sized to it (at most maxWidth wide,
// maxHeight high and the window less its margins), and with `scroll` the content scrolls
// inside the card when the window is too short for it. While the dialog is not
// dismissible (work under way), Escape, a click on the backing and requestClose() do
// nothing; closeLayer() always closes.
//
// Keyboard: Tab and Shift+Tab cycle through the card's controls; Enter or Return on a
// focused button presses it, elsewhere it presses the default button when one is set;
// Escape requests closing when closeOnEscape is set.
class ModalLayer : public QWidget {
    Q_OBJECT
public:
    // Covers the window of `context`.
    explicit ModalLayer(QWidget* context, ModalOptions options = {});
    ~ModalLayer() override;

    const ModalOptions& options() const { return _options; }
    QWidget* card() const { return _card; }
    QWidget* content() const { return _content; }
    // Puts `content` in the card (the layer takes it); a previous content is deleted.
    void setContent(QWidget* content);

    bool dismissible() const { return _dismissible; }
    void setDismissible(bool dismissible) { _dismissible = dismissible; }
    // The button Enter presses when the focused control does not take Enter itself.
    void setDefaultButton(QAbstractButton* button) { _defaultButton = button; }
    // The control that takes the focus when the dialog opens; the card's first control
    // otherwise.
    void setInitialFocus(QWidget* widget) { _initialFocus = widget; }

    // Shows the layer over the window (also a hidden window) and moves the focus in.
    void open();
    bool isOpen() const { return _opened && !_closed; }
    bool isClosed() const { return _closed; }
    int result() const { return _result; }

    // Closes with result 0 when the dialog is dismissible; what a close button, Escape and
    // a click on the backing do.
    void requestClose();
    // Closes with `result` whatever the state. The layer hides and gives the focus back;
    // whoever awaits it deletes it (runModal does).
    void closeLayer(int result = 0);

    // Awaits the close and gives its result. The waiting coroutine goes on at once inside
    // the close, before anything else runs on the event loop; a layer destroyed with its
    // window counts as closed with result 0.
    auto closed()
    {
        struct Awaiter {
            ModalLayer* layer;
            bool await_ready() const { return layer->_closed; }
            void await_suspend(std::coroutine_handle<> waiting)
            {
                layer->_onClosed = [waiting] { waiting.resume(); };
            }
            int await_resume() const { return layer->_result; }
        };
        return Awaiter{this};
    }

    // The layer that is on top in the window of `widget`; null when none is open.
    static ModalLayer* topIn(const QWidget* widget);

Q_SIGNALS:
    // After the layer closed (also from the destructor when it was still open).
    void finished(int result);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();
    void _placeCard();
    void _focusFirst();
    bool _isTop() const;
    QList<QWidget*> _focusChain() const;
    void _onFocusChanged(QWidget* old, QWidget* now);

    ModalOptions _options;
    QPointer<QWidget> _window;
    QWidget* _card = nullptr;
    QVBoxLayout* _cardLayout = nullptr;
    QScrollArea* _scroll = nullptr;
    QPointer<QWidget> _content;
    QPointer<QAbstractButton> _defaultButton;
    QPointer<QWidget> _initialFocus;
    QPointer<QWidget> _focusBefore;
    QPointer<QWidget> _context;
    bool _dismissible = true;
    bool _opened = false;
    bool _closed = false;
    int _result = 0;
    quint64 _order = 0;
    std::function<void()> _onClosed;
};

// Opens `layer`, waits for it to close, deletes it and gives its result.
QCoro::Task<int> runModal(ModalLayer* layer);

} // namespace halvex
