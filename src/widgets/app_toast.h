#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>

class QVariantAnimation;

namespace halvex {

// How long toasts stay and how long they take to come in; tests shorten them.
struct ToastTimings {
    std::chrono::milliseconds error{4000};
    std::chrono::milliseconds success{2000};
    std::chrono::milliseconds entrance{160};
};
void setToastTimings(const ToastTimings& timings);
const ToastTimings& toastTimings();

// Short messages for the user. At most one toast is on screen: a new one replaces the
// one showing. Blank messages, and contexts without an overlay, are dropped silently. On a
// hidden or minimised window a toast's time starts when the window is next seen.
void showErrorToast(QWidget* context, const QString& message);
void showSuccessToast(QWidget* context, const QString& message);

// The overlay that covers `context`: the nearest enclosing widget marked as an overlay
// host (markOverlayHost), else the context's window.
QWidget* overlayFor(QWidget* context);
void markOverlayHost(QWidget* widget);
// Makes `overlayHost` the overlay of the toasts shown from inside it and keeps them off
// `keepClear` (one of its descendants, such as a form): under it when there is room,
// else at the usual bottom centre.
void setToastKeepClear(QWidget* overlayHost, QWidget* keepClear);

// The toast on screen, or none.
class AppToast;
AppToast* currentToast();
// Removes the toast on screen, if any.
void dismissToast();

// The toast itself: a rounded box at the bottom centre of its overlay, red for errors and
// navy for successes, with an outline icon and the wrapping message. It rises 12 pixels
// into place while fading in; a tap dismisses it.
class AppToast : public QWidget {
    Q_OBJECT
public:
    AppToast(QWidget* overlay, const QString& message, bool error);

    QString message() const { return _message; }
    bool isError() const { return _error; }
    // The entrance progress, 0 to 1.
    qreal progress() const { return _t; }
    // The box's place in its overlay once it has come in (without its shadow).
    QRect placement() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();
    QSize _boxSize(int maxWidth) const;
    QString _laidOut() const; // the message with its line breaks, as the layout takes them

    QString _message;
    bool _error;
    qreal _t = 0;
    QVariantAnimation* _entrance = nullptr;
};

} // namespace halvex
