/*
 * Builds the pieces the certificate screens are assembled from: cut text lines, styled buttons,
 * painted pills and panels, wrapped chips, a card that acts as a button, and a dialog skeleton.
 * Panels, decorated labels and cards keep their backing in a Look and draw it through paintLook,
 * while the pill and the chips paint themselves with fixed measures. Their size methods and paint
 * methods rely on the same paddings, so the two must change together. dialogFrame returns a root
 * without a parent, which the caller fills through bodyLayout and then hands to an owner.
 */
#include "features/certificates/cert_widgets.h"

#include "features/certificates/cert_status.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/accessible_roles.h"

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

OutsideLabel* outsideLine(const QString& text, QWidget* parent)
{
    auto* label = new OutsideLabel(text, parent);
    // Ignored takes the width hint out of the layout's sums, so the text's length has no say in
    // the row's width; the height still follows the font.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

OutsideLabel* composedLine(const QString& text, QWidget* parent)
{
    // Starts empty and takes its words through setComposedText instead of the constructor, which
    // is the path for a single outside value.
    OutsideLabel* label = outsideLine(QString(), parent);
    label->setComposedText(text);
    return label;
}

QLabel* iconLabel(Icon icon, QRgb color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(iconPixmap(icon, argb(color), size));
    // Fixed to the icon's own size, so a layout can neither stretch nor squeeze the label around
    // it.
    label->setFixedSize(size, size);
    return label;
}

// The hover and disabled backgrounds are derived from `color` through tint (0.88 and 0.45), so a
// caller picks one colour and the states follow. The focus ring is the same dark tone whatever the
// colour.
QPushButton* filledButton(const QString& text, QRgb color, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    // The focus ring only colours a border that is always there: a border that appeared
    // with the focus would take its room from the text, which Qt does not measure again.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 2px solid transparent;"
                                         " border-radius: 10px; padding: 8px 14px; }"
                                         "QPushButton:hover { background: %2; }"
                                         "QPushButton:focus { border-color: %3; }"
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

// ---- StatusPill ----------------------------------------------------------------------

StatusPill::StatusPill(const QString& text, QRgb color, QWidget* parent)
    : QWidget(parent)
    , _text(text)
    , _color(color)
{
    setObjectName(QStringLiteral("statusPill"));
    // The text is painted, not held by a child label, so the accessible name is what gives it to a
    // screen reader.
    setAccessibleName(text);
    setFont(HalvexTheme::fontAt(11.5, QFont::DemiBold));
    // Keeps the pill at its size hint; a stretched pill would leave the text off balance against
    // the right end.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StatusPill::sizeHint() const
{
    // Left margin 10, dot 7, gap 6, the text, then 12 on the right. A text 40 wide gives 75 x 24.
    // paintEvent starts the text at 23 (10 + 7 + 6) and leaves it 75 - 23 - 8 = 44, four more than
    // it measures.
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
    // Half a pixel in on each side, so the one-pixel pen, which straddles its path, stays inside
    // the widget. At height 24 the shape is 23 high and its ends have a radius of 11.5.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(_color));
    p.drawEllipse(QRectF(10, height() / 2.0 - 3.5, 7, 7));
    // The pen was switched off for the dot; text is drawn with the pen, so it has to be set again.
    p.setPen(argb(_color));
    p.setFont(font());
    p.drawText(QRectF(23, 0, width() - 23 - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, _text);
}

// ---- panels ----------------------------------------------------------------------------

void paintLook(QWidget* widget, const Look& look, QRgb focusBorder)
{
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    // A non-zero focusBorder replaces the look's own border colour and makes it at least 1.5 wide.
    // A card with a border of 1 therefore goes to 1.5 with the focus, all of it drawn inward, so
    // its layout does not move.
    const QRgb border = focusBorder ? focusBorder : look.border;
    const qreal width = focusBorder ? qMax<qreal>(1.5, look.borderWidth) : look.borderWidth;
    // The pen is centred on its path, so half its width must be kept free or the widget's edge
    // would clip it. Without a border the fill reaches the edge.
    const qreal inset = border ? width / 2 : 0;
    const QRectF r = QRectF(widget->rect()).adjusted(inset, inset, -inset, -inset);
    if (border)
        p.setPen(QPen(argb(border), width, look.dashed ? Qt::DashLine : Qt::SolidLine));
    else
        p.setPen(Qt::NoPen);
    p.setBrush(look.fill ? QBrush(argb(look.fill)) : QBrush(Qt::NoBrush));
    // Capped at half the shorter side. A 30 x 30 label with a 1.5 border has a 28.5 square left,
    // so a radius of 15 becomes 14.25 and the shape is a circle.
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
    // Markup in a text is shown as typed instead of being interpreted.
    setTextFormat(Qt::PlainText);
}

void DecoratedLabel::paintEvent(QPaintEvent* event)
{
    // The backing goes first; QLabel then draws its text or pixmap over it. The other way round
    // the fill would cover the content.
    paintLook(this, _look);
    QLabel::paintEvent(event);
}

// ---- ChipFlow ----------------------------------------------------------------------------

namespace {
// Used both when a chip is measured and when its text is placed, so the two agree.
constexpr int kChipPadX = 9;
constexpr int kChipPadY = 3;
constexpr int kChipGap = 6;
} // namespace

ChipFlow::ChipFlow(const QStringList& texts, QWidget* parent)
    : QWidget(parent)
{
    // Cleaned once on the way in, so measuring, painting, the accessible name and texts() work on
    // the same strings.
    for (const QString& t : texts)
        _texts << cleanOutsideText(t);
    setFont(HalvexTheme::fontAt(12, QFont::Medium));
    setAccessibleName(_texts.join(QStringLiteral(", ")));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Tells the layout that the height depends on the width: a narrower widget wraps into more
    // rows.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int ChipFlow::_chipHeight() const
{
    return fontMetrics().height() + 2 * kChipPadY;
}

// Places the chips left to right and starts a new row when one does not fit. heightForWidth and
// paintEvent both call it, so the height asked for matches the rows drawn at that width.
QList<QRect> ChipFlow::_layout(int width) const
{
    QList<QRect> rects;
    const int h = _chipHeight();
    int x = 0;
    int y = 0;
    // Measured with the font in force now (the application's style can change it when the
    // widget is polished).
    const QFontMetrics metrics = fontMetrics();
    for (const QString& text : _texts) {
        // The text, the padding on both sides and one spare pixel: 100 becomes 119. A chip is
        // capped at the row's width, though the cap does not go below 40; the paint step cuts a
        // text that no longer fits.
        const int w = qMin(metrics.horizontalAdvance(text) + 2 * kChipPadX + 1, qMax(40, width));
        // `x > 0` keeps a row's first chip where it is, or a chip wider than the row would leave
        // an empty row above it. At width 200 with chips 22 high, chips of 119 and 90 do not fit
        // side by side (125 + 90 = 215), so the second goes to x 0, y 28.
        if (x > 0 && x + w > width) {
            x = 0;
            y += h + kChipGap;
        }
        rects << QRect(x, y, w, h);
        x += w + kChipGap;
    }
    return rects;
}

int ChipFlow::heightForWidth(int width) const
{
    const QList<QRect> rects = _layout(width);
    // QRect's bottom is the last row of pixels inside it, hence the + 1: a chip at y 28 with
    // height 22 has bottom 49 and gives 50. Without chips the height is 0.
    return rects.isEmpty() ? 0 : rects.last().bottom() + 1;
}

QSize ChipFlow::sizeHint() const
{
    // 400 is only a nominal width; the layout asks heightForWidth again for the width it really
    // gives.
    return {400, heightForWidth(400)};
}

void ChipFlow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font());
    const QList<QRect> rects = _layout(width());
    for (qsizetype i = 0; i < rects.size(); ++i) {
        const QRect r = rects.at(i);
        p.setPen(Qt::NoPen);
        p.setBrush(argb(0xFFEEF2F6));
        p.drawRoundedRect(QRectF(r), 8, 8);
        p.setPen(argb(0xFF334155));
        p.drawText(r.adjusted(kChipPadX, 0, -kChipPadX, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(_texts.at(i), Qt::ElideRight, r.width() - 2 * kChipPadX));
    }
}

// ---- ClickableCard -------------------------------------------------------------------

ClickableCard::ClickableCard(QWidget* parent, qreal radius)
    : Panel(Look{0xFFFFFFFF, qRgba(0x0B, 0x1E, 0x36, 20), radius}, parent)
{
    setCursor(Qt::PointingHandCursor);
    // Needed for keyPressEvent to be reached: the card takes the focus by Tab as well as by click.
    setFocusPolicy(Qt::StrongFocus);
    // A push button on the accessibility bus, pressed there as by a click.
    markAsPressable(this, [this] { Q_EMIT clicked(); });
}

void ClickableCard::paintEvent(QPaintEvent*)
{
    paintLook(this, _look, hasFocus() ? 0xFF0066FF : 0);
}

void ClickableCard::mousePressEvent(QMouseEvent* event)
{
    // A press with another button clears the mark, so a release counts only after a left press on
    // this card.
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ClickableCard::mouseReleaseEvent(QMouseEvent* event)
{
    const bool inside = rect().contains(event->position().toPoint());
    // The exchange comes first in the condition, so the mark is cleared on each release, even one
    // that does not count. Releasing outside the card cancels the click, as on a push button.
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
    // Other keys go to the base class, which leaves them to the parent, so a key such as Escape
    // can still reach the dialog.
    QFrame::keyPressEvent(event);
}

// ---- FitScrollArea ---------------------------------------------------------------------

FitScrollArea::FitScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so it wraps instead of needing the horizontal bar
    // switched off below.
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
    // Before the first layout the width says nothing useful, so 520 stands in until the area is
    // wider than 50.
    const int w = width() > 50 ? width() : 520;
    int h = inner->sizeHint().height();
    // Wrapped text is taller in a narrow column, so the height is asked for at this very width;
    // the plain size hint assumes a width of its own.
    if (QLayout* layout = inner->layout(); layout && layout->hasHeightForWidth())
        h = layout->totalHeightForWidth(w);
    return {w, h + 2};
}

// ---- DialogFrame -----------------------------------------------------------------------

DialogFrame dialogFrame(const QString& title, const QString& objectPrefix, std::function<void()> onClose, bool scroll)
{
    DialogFrame f;
    // No parent yet: the caller must pass root on to an owner, which then owns the header and body
    // with it.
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
    // The button shows only an icon, so its name and tooltip carry the word.
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    close->setIcon(iconOf(Icon::Close, argb(0xFF64748B), 18));
    close->setIconSize(QSize(18, 18));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 8px; padding: 5px; }"
                                        "QToolButton:hover, QToolButton:focus { background: %1; }")
                             .arg(tint(0xFF0B1E36, 0.07)));
    // Tied to root, so the connection ends with the frame. The button closes nothing itself: it
    // calls onClose, and an empty function is accepted.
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

    // Made without a parent because its place depends on `scroll`: the scroll area adopts it
    // through setWidget, otherwise it goes straight into root.
    f.body = new QWidget;
    f.body->setObjectName(objectPrefix + QStringLiteral("Body"));
    f.bodyLayout = new QVBoxLayout(f.body);
    f.bodyLayout->setContentsMargins(20, 16, 20, 20);
    f.bodyLayout->setSpacing(12);
    // Only the body goes into the scroll area, so the header stays in place. With `scroll` false,
    // f.scroll remains null and callers must allow for that.
    if (scroll) {
        f.scroll = new FitScrollArea(f.root);
        f.scroll->setWidget(f.body);
        // setWidget fills the body with the window's colour; the card shows through.
        f.body->setAutoFillBackground(false);
        column->addWidget(f.scroll, 1);
    } else {
        f.body->setParent(f.root);
        column->addWidget(f.body, 1);
    }
    return f;
}

} // namespace halvex::certview
