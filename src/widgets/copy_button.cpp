/*
 * Swaps a copy icon for a tick and the word "Copied" after a click, then goes back by itself. A
 * click runs _copy, which sets the _copied flag that sizeHint and paintEvent both read and starts
 * a single-shot timer whose timeout clears it. Both changes of the flag call updateGeometry as
 * well as update, because the width changes along with the picture.
 */
#include "widgets/copy_button.h"

#include "theme.h"
#include "widgets/icons.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QTimer>

namespace halvex {

namespace {
constexpr QRgb kRest = 0xFF94A3B8;
constexpr QRgb kCopied = 0xFF16A34A;
constexpr int kIcon = 14;
const QString kCopiedText = QStringLiteral("Copied");
} // namespace

CopyButton::CopyButton(const QString& text, QWidget* parent)
    : QAbstractButton(parent)
    , _text(text)
{
    setObjectName(QStringLiteral("copyButton"));
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Copy"));
    setFont(HalvexTheme::fontAt(11, QFont::DemiBold));
    connect(this, &QAbstractButton::clicked, this, &CopyButton::_copy);
}

QSize CopyButton::sizeHint() const
{
    // Mirrors the spacing in paintEvent: 4 before the icon, 4 between icon and word, 4 after the
    // word. For a word 40 wide this gives 14 + 4 + 40 + 8 = 66, against 22 at rest.
    const int copiedWidth = kIcon + 4 + fontMetrics().horizontalAdvance(kCopiedText) + 8;
    return {_copied ? copiedWidth : kIcon + 8, kIcon + 8};
}

void CopyButton::_copy()
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(_text);
    _copied = true;
    if (!_reset) {
        _reset = new QTimer(this); // dies with the button, so nothing fires afterwards
        _reset->setSingleShot(true);
        connect(_reset, &QTimer::timeout, this, [this] {
            _copied = false;
            updateGeometry();
            update();
        });
    }
    _reset->start(_delay); // restarting cancels the earlier run
    updateGeometry();
    update();
}

void CopyButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal top = (height() - kIcon) / 2.0;
    if (!_copied) {
        p.drawPixmap(QPointF((width() - kIcon) / 2.0, top), iconPixmap(Icon::Copy, argb(kRest), kIcon, devicePixelRatioF()));
        return;
    }
    p.drawPixmap(QPointF(4, top), iconPixmap(Icon::Success, argb(kCopied), kIcon, devicePixelRatioF()));
    p.setPen(argb(kCopied));
    p.drawText(QRect(4 + kIcon + 4, 0, width() - kIcon - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, kCopiedText);
}

} // namespace halvex
