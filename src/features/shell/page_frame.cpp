/*
 * Builds the parts a page is put together from: themed labels, a background, the top row with its
 * back button and a scroll area. The widgets become children of the parent or page passed in, but
 * the row layout has no parent until the caller adds it to the page's layout.
 */
#include "features/shell/page_frame.h"

#include "features/shell/page_stack.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

namespace halvex {

QLabel* themeText(const QString& value, HalvexTheme::Text style, QWidget* parent, QRgb color)
{
    auto* l = new QLabel(value, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(HalvexTheme::textFont(style));
    // A colour of 0 stands for the style's own, so fully transparent black cannot be asked for.
    const QColor c = color ? argb(color) : HalvexTheme::textColor(style);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(c.name(QColor::HexArgb)));
    return l;
}

void setPageBackground(QWidget* page, const QString& objectName)
{
    page->setObjectName(objectName);
    // A QWidget subclass paints its style sheet background only with this attribute. The rule
    // below is bound to the object's name, so children with other names do not take the
    // background.
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QStringLiteral("#%1 { background: %2; }").arg(objectName, css(colors::kWindow)));
}

QHBoxLayout* pageTopRow(QWidget* page, const QString& title)
{
    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    auto* back = new QToolButton(page);
    back->setObjectName(QStringLiteral("pageBack"));
    back->setToolTip(QStringLiteral("Back"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setIcon(iconOf(Icon::ArrowLeft, argb(colors::kText), 20));
    back->setIconSize(QSize(20, 20));
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    // The page is the context, so the connection ends with it.
    QObject::connect(back, &QToolButton::clicked, page, [page] { closePage(page); });
    top->addWidget(back);
    auto* heading = themeText(title, HalvexTheme::Text::HeadlineMedium, page);
    heading->setObjectName(QStringLiteral("pageTitle"));
    top->addWidget(heading, 1);
    return top;
}

QScrollArea* pageScrollArea(QWidget* page, const QString& objectName, const QString& accessibleName)
{
    auto* scroll = new QScrollArea(page);
    if (!objectName.isEmpty())
        scroll->setObjectName(objectName);
    if (!accessibleName.isEmpty())
        scroll->setAccessibleName(accessibleName);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

} // namespace halvex
