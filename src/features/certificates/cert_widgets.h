#pragma once

#include "widgets/icons.h"
#include "widgets/outside_label.h"
#include "widgets/plain_text.h"
#include "widgets/spinner.h"
#include "widgets/view_style.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>

#include <functional>

class QVBoxLayout;

// Small pieces the certificate views share: text labels, buttons, the status pill, the
// chip flow, a clickable card and the dialog frame (fixed header, scrolling body).
namespace halvex::certview {

// One line of outside text (a certificate, token or host name), cut with an ellipsis to
// the width its layout gives it, the whole value in the tooltip; it takes no more room
// than it is given, so a long value never widens its row.
OutsideLabel* outsideLine(const QString& text, QWidget* parent = nullptr);
// The same for a line composed of isolatedOutsideText values and words of ours.
OutsideLabel* composedLine(const QString& text, QWidget* parent = nullptr);

QLabel* iconLabel(Icon icon, QRgb color, int size, QWidget* parent = nullptr);

QPushButton* filledButton(const QString& text, QRgb color, const QString& objectName, QWidget* parent = nullptr);
QPushButton* outlinedButton(const QString& text, QRgb color, const QString& objectName, QWidget* parent = nullptr);

// A dot and a text in a colour, on that colour at 10 % with a border at 30 %.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    StatusPill(const QString& text, QRgb color, QWidget* parent = nullptr);
    QString text() const { return _text; }
    QRgb color() const { return _color; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _text;
    QRgb _color;
};

// How a panel, card or label is backed: a rounded fill with an optional border, drawn
// by the widget itself (cheaper to build than a style sheet per widget).
struct Look {
    QRgb fill = 0;       // 0: none
    QRgb border = 0;     // 0: none
    qreal radius = 12;
    qreal borderWidth = 1;
    bool dashed = false;
};
void paintLook(QWidget* widget, const Look& look, QRgb focusBorder = 0);

// A rounded panel.
class Panel : public QFrame {
    Q_OBJECT
public:
    explicit Panel(const Look& look, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    Look _look;
};

// A label on a rounded fill (badges, chips, counts).
class DecoratedLabel : public QLabel {
    Q_OBJECT
public:
    DecoratedLabel(const Look& look, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look _look;
};

// Small grey rounded chips, wrapped `spacing` apart, drawn by one widget (a list of
// alternative names can hold hundreds).
class ChipFlow : public QWidget {
    Q_OBJECT
public:
    ChipFlow(const QStringList& texts, QWidget* parent = nullptr);
    QStringList texts() const { return _texts; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {40, _chipHeight()}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QRect> _layout(int width) const;
    int _chipHeight() const;
    QStringList _texts;
};

// A card that acts as one button: a click or Space/Enter with the focus on it calls
// clicked(); buttons inside it keep their own clicks. White with a faint border; a blue
// border while it has the focus.
class ClickableCard : public Panel {
    Q_OBJECT
public:
    explicit ClickableCard(QWidget* parent = nullptr, qreal radius = 12);

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool _pressed = false;
};

// A scroll area as tall as its content wants (the dialog caps it).
class FitScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit FitScrollArea(QWidget* parent = nullptr);
    QSize sizeHint() const override;
};

// A dialog's content: a header with an optional icon, a title (and an optional
// subtitle), a close button, and the body that scrolls under it.
struct DialogFrame {
    QWidget* root = nullptr;
    QWidget* header = nullptr;
    QLabel* title = nullptr;
    QAbstractButton* close = nullptr;
    QWidget* body = nullptr;        // in the scroll area
    QVBoxLayout* bodyLayout = nullptr;
    FitScrollArea* scroll = nullptr;
};
DialogFrame dialogFrame(const QString& title, const QString& objectPrefix, std::function<void()> onClose,
                        bool scroll = true);

} // namespace halvex::certview
