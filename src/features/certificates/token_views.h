#pragma once

#include "widgets/modal_layer.h"

#include <QAbstractButton>

class QLabel;
class QVBoxLayout;

namespace halvex {

struct SignerCert;

// The token chip of the top bar: whether a token with a signing certificate is there.
// Connecting or checking: amber and disabled; no signing certificate: red, a click scans
// again; connected: green (or the token family's picture), the label, the number of
// signing certificates, and a click opens the token details.
class _TokenChip : public QAbstractButton {
    Q_OBJECT
public:
    enum class State { connecting, checking, disconnected, connected };

    explicit _TokenChip(QWidget* parent = nullptr);
    State state() const { return _state; }
    QString label() const { return _text; }
    int badgeCount() const { return _count; }
    bool showsImage() const { return !_image.isNull(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _rebuild();
    void _onClick();

    State _state = State::disconnected;
    QString _text;
    QRgb _dot = 0;
    QPixmap _image;
    int _count = 0;
};

// The token details dialog: the token, its signing certificates with serial, expiry and
// where each stands with registration. Follows the token watcher and the registry live.
class _TokenDetailsDialog : public ModalLayer {
    Q_OBJECT
public:
    explicit _TokenDetailsDialog(QWidget* context);

private:
    void _rebuild();
    QWidget* _tokenCard(QWidget* parent);
    QWidget* _certCard(const SignerCert& cert, QWidget* parent);
    QWidget* _registration(const SignerCert& cert, QWidget* parent);

    QWidget* _holder = nullptr;
    QVBoxLayout* _holderLayout = nullptr;
    QWidget* _list = nullptr;
    QWidget* _scroll = nullptr;
};

// Starts a registry refresh and opens the token details dialog.
_TokenDetailsDialog* showTokenDetails(QWidget* context);

} // namespace halvex
