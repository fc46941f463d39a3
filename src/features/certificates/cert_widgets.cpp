#include "features/certificates/cert_widgets.h"

#include "features/certificates/cert_status.h"
#include "theme.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace halvex::certview {

void setTextColor(QWidget* widget, QRgb color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, argb(color));
    palette.setColor(QPalette::Text, argb(color));
    widget->setPalette(palette);
}

QLabel* textLabel(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent)
{
    QLabel* label = plainLabel(text, parent);
    label->setFont(HalvexTheme::fontAt(px, weight));
    setTextColor(label, color);
    return label;
}

QFont monoFont(double px, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qRound(px));
    font.setWeight(weight);
    return font;
}

QLabel* iconLabel(Icon icon, QRgb color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(iconPixmap(icon, argb(color), size));
    label->setFixedSize(size, size);
    return label;
}

QString tint(QRgb color, double opacity)
{
    return css(qRgba(qRed(color), qGreen(color), qBlue(color), qRound(255 * opacity)));
}

QPushButton* filledButton(const QString& text, QRgb color, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                                         " padding: 10px 16px; }"
                                         "QPushButton:hover { background: %2; }"
                                         "QPushButton:focus { border: 2px solid %3; }"
                                         "QPushButton:disabled { background: %4; }")
                              .arg(css(color), tint(color, 0.88), tint(0xFF0B1E36, 0.5), tint(color, 0.45)));
    return button;
}

QPushButton* outlinedButton(const QString& text, QRgb color, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(13.5, QFont::DemiBold));
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %1;"
                                         " border-radius: 10px; padding: 9px 16px; }"
                                         "QPushButton:hover, QPushButton:focus { background: %2; }"
                                         "QPushButton:disabled { color: %3; border-color: %3; }")
                              .arg(css(color), tint(color, 0.08), tint(color, 0.4)));
    return button;
}

// ---- Spinner -------------------------------------------------------------------------

Spinner::Spinner(QRgb color, int size, QWidget* parent)
    : QWidget(parent)
    , _color(argb(color))
{
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* turn = new QVariantAnimation(this);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(900);
    turn->setLoopCount(-1);
    connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _angle = v.toReal();
        update();
    });
    turn->start();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_color, 2, Qt::SolidLine, Qt::RoundCap));
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    p.drawArc(r, qRound(-_angle * 16), 270 * 16);
}

// ---- StatusPill ----------------------------------------------------------------------

StatusPill::StatusPill(const QString& text, QRgb color, QWidget* parent)
    : QWidget(parent)
    , _text(text)
    , _color(color)
{
    setObjectName(QStringLiteral("statusPill"));
    setAccessibleName(text);
    setFont(HalvexTheme::fontAt(11.5, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StatusPill::sizeHint() const
{
    return {10 + 7 + 6 + fontMetrics().horizontalAdvance(_text) + 12, 24};
}

void StatusPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = argb(_color);
    fill.setAlphaF(0.10f);
    QColor border = argb(_color);
    border.setAlphaF(0.30f);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(_color));
    p.drawEllipse(QRectF(10, height() / 2.0 - 3.5, 7, 7));
    p.setPen(argb(_color));
    p.setFont(font());
    p.drawText(QRectF(23, 0, width() - 23 - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, _text);
}

// ---- FlowLayout ----------------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* parent, int spacing)
    : QLayout(parent)
    , _spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    _items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const
{
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : _items) {
        const QSize hint = item->sizeHint();
        if (x > rect.x() && x + hint.width() > rect.right() + 1) {
            x = rect.x();
            y += lineHeight + _spacing;
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + _spacing;
        lineHeight = qMax(lineHeight, hint.height());
    }
    return y + lineHeight - rect.y();
}

// ---- panels ----------------------------------------------------------------------------

void paintLook(QWidget* widget, const Look& look, QRgb focusBorder)
{
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    const QRgb border = focusBorder ? focusBorder : look.border;
    const qreal width = focusBorder ? qMax<qreal>(1.5, look.borderWidth) : look.borderWidth;
    const qreal inset = border ? width / 2 : 0;
    const QRectF r = QRectF(widget->rect()).adjusted(inset, inset, -inset, -inset);
    if (border)
        p.setPen(QPen(argb(border), width, look.dashed ? Qt::DashLine : Qt::SolidLine));
    else
        p.setPen(Qt::NoPen);
    p.setBrush(look.fill ? QBrush(argb(look.fill)) : QBrush(Qt::NoBrush));
    const qreal radius = qMin(look.radius, qMin(r.width(), r.height()) / 2);
    p.drawRoundedRect(r, radius, radius);
}

Panel::Panel(const Look& look, QWidget* parent)
    : QFrame(parent)
    , _look(look)
{
}

void Panel::paintEvent(QPaintEvent*)
{
    paintLook(this, _look);
}

DecoratedLabel::DecoratedLabel(const Look& look, QWidget* parent)
    : QLabel(parent)
    , _look(look)
{
    setTextFormat(Qt::PlainText);
}

void DecoratedLabel::paintEvent(QPaintEvent* event)
{
    paintLook(this, _look);
    QLabel::paintEvent(event);
}

// ---- ClickableCard -------------------------------------------------------------------

ClickableCard::ClickableCard(QWidget* parent, qreal radius)
    : Panel(Look{0xFFFFFFFF, qRgba(0x0B, 0x1E, 0x36, 20), radius}, parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ClickableCard::paintEvent(QPaintEvent*)
{
    paintLook(this, _look, hasFocus() ? 0xFF0066FF : 0);
}

void ClickableCard::mousePressEvent(QMouseEvent* event)
{
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ClickableCard::mouseReleaseEvent(QMouseEvent* event)
{
    const bool inside = rect().contains(event->position().toPoint());
    if (std::exchange(_pressed, false) && event->button() == Qt::LeftButton && inside)
        Q_EMIT clicked();
    event->accept();
}

void ClickableCard::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Q_EMIT clicked();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

// ---- FitScrollArea ---------------------------------------------------------------------

FitScrollArea::FitScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    viewport()->setAutoFillBackground(false);
}

QSize FitScrollArea::sizeHint() const
{
    QWidget* inner = widget();
    if (!inner)
        return QScrollArea::sizeHint();
    const int w = width() > 50 ? width() : 520;
    int h = inner->sizeHint().height();
    if (QLayout* layout = inner->layout(); layout && layout->hasHeightForWidth())
        h = layout->totalHeightForWidth(w);
    return {w, h + 2};
}

// ---- DialogFrame -----------------------------------------------------------------------

DialogFrame dialogFrame(const QString& title, const QString& objectPrefix, std::function<void()> onClose, bool scroll)
{
    DialogFrame f;
    f.root = new QWidget;
    f.root->setObjectName(objectPrefix + QStringLiteral("Root"));
    auto* column = new QVBoxLayout(f.root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    f.header = new QWidget(f.root);
    f.header->setObjectName(objectPrefix + QStringLiteral("Header"));
    auto* row = new QHBoxLayout(f.header);
    row->setContentsMargins(22, 16, 14, 12);
    row->setSpacing(10);
    f.title = textLabel(title, 17, QFont::Bold, kInk, f.header);
    f.title->setObjectName(objectPrefix + QStringLiteral("Title"));
    row->addWidget(f.title, 1);
    auto* close = new QToolButton(f.header);
    close->setObjectName(objectPrefix + QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    close->setIcon(iconOf(Icon::Close, argb(0xFF64748B), 18));
    close->setIconSize(QSize(18, 18));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 8px; padding: 5px; }"
                                        "QToolButton:hover, QToolButton:focus { background: %1; }")
                             .arg(tint(0xFF0B1E36, 0.07)));
    QObject::connect(close, &QToolButton::clicked, f.root, [onClose = std::move(onClose)] {
        if (onClose)
            onClose();
    });
    f.close = close;
    row->addWidget(close, 0, Qt::AlignTop);
    column->addWidget(f.header);

    auto* rule = new Panel(Look{qRgba(0x0B, 0x1E, 0x36, 20), 0, 0}, f.root);
    rule->setFixedHeight(1);
    column->addWidget(rule);

    f.body = new QWidget;
    f.body->setObjectName(objectPrefix + QStringLiteral("Body"));
    f.bodyLayout = new QVBoxLayout(f.body);
    f.bodyLayout->setContentsMargins(20, 16, 20, 20);
    f.bodyLayout->setSpacing(12);
    if (scroll) {
        f.scroll = new FitScrollArea(f.root);
        f.scroll->setWidget(f.body);
        column->addWidget(f.scroll, 1);
    } else {
        f.body->setParent(f.root);
        column->addWidget(f.body, 1);
    }
    return f;
}

} // namespace halvex::certview
