/*
 * Builds a page-number strip and a scrolling body that can carry it at the bottom. pagedBody
 * stacks the rows and, when asked, adds the strip from paginationBar, which turns the list from
 * paginationItems into buttons and ellipses. Clicks leave through the onPage callback as 0-based
 * page numbers; only the button labels count from 1. The page and count are fixed when the widgets
 * are built, and a click changes nothing in the strip itself, so showing another page takes a
 * newly built bar.
 */
#include "widgets/pagination_bar.h"

#include "theme.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <set>

namespace halvex {

namespace {
// Alpha comes first: 0x33 is 51 of 255, so the border is 20% opaque.
constexpr QRgb kBorder = 0x33012338;
constexpr QRgb kEnabled = 0xFF0B1E36;
constexpr QRgb kDisabledText = 0xFF94A3B8;
} // namespace

// For page 5 of 10 the set holds 0, 4, 5, 6 and 9, giving 0, -1, 4, 5, 6, -1, 9. A page outside
// the range adds only those neighbours that exist.
QList<int> paginationItems(int page, int count)
{
    QList<int> items;
    if (count <= 0)
        return items;
    // The set sorts and drops duplicates, so a single page, where 0 and count - 1 are the same,
    // gives one entry.
    std::set<int> shown{0, count - 1};
    for (int p = page - 1; p <= page + 1; ++p) {
        if (p >= 0 && p <= count - 1)
            shown.insert(p);
    }
    int previous = -1;
    for (int p : shown) {
        // One hidden page is enough for an ellipsis: 0 and 2 differ by 2.
        if (previous >= 0 && p - previous > 1)
            items << kEllipsis;
        items << p;
        previous = p;
    }
    return items;
}

namespace {

QPushButton* stepButton(const QString& text, Icon icon, bool iconAfter, bool enabled, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setEnabled(enabled);
    b->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The icon is painted in a fixed colour, which the stylesheet cannot change, so the disabled
    // shade is chosen here.
    b->setIcon(iconOf(icon, argb(enabled ? kEnabled : kDisabledText), 16));
    b->setIconSize(QSize(16, 16));
    // Right-to-left layout puts the icon after the text.
    if (iconAfter)
        b->setLayoutDirection(Qt::RightToLeft);
    b->setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 6px 8px;"
                                    " color: %1; border-radius: 8px; }"
                                    "QPushButton:hover { background: %3; }"
                                    "QPushButton:disabled { color: %2; background: transparent; }")
                         .arg(css(kEnabled), css(kDisabledText), css(0x14012338)));
    return b;
}

} // namespace

QWidget* paginationBar(PageCallback onPage, int page, int count, QWidget* parent)
{
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("paginationBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);

    auto* previous = stepButton(QStringLiteral("Previous"), Icon::ArrowLeft, false, page > 0, bar);
    previous->setObjectName(QStringLiteral("pagePrevious"));
    // The page is captured by value. A disabled button emits no click, so page - 1 stays at 0 or
    // above for a page in range. The test is for an empty std::function, which throws when called.
    QObject::connect(previous, &QPushButton::clicked, bar, [onPage, page] {
        if (onPage)
            onPage(page - 1);
    });
    row->addWidget(previous);
    row->addStretch(1);

    for (int item : paginationItems(page, count)) {
        // Tested first, because kEllipsis would otherwise become a button labelled 0.
        if (item == kEllipsis) {
            auto* dots = new QLabel(QStringLiteral("…"), bar);
            dots->setObjectName(QStringLiteral("pageEllipsis"));
            dots->setFixedWidth(18);
            dots->setAlignment(Qt::AlignCenter);
            dots->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(kEnabled)));
            row->addWidget(dots);
            continue;
        }
        auto* b = new QPushButton(QString::number(item + 1), bar);
        b->setObjectName(QStringLiteral("page_%1").arg(item));
        b->setFixedSize(30, 30);
        b->setCursor(Qt::PointingHandCursor);
        b->setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
        const bool current = item == page;
        b->setProperty("current", current);
        b->setStyleSheet(current ? QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                                  " border-radius: 8px; padding: 0; }")
                                       .arg(css(colors::kNavy))
                                 : QStringLiteral("QPushButton { background: transparent; color: %1;"
                                                  " border: 1px solid %2; border-radius: 8px; padding: 0; }"
                                                  "QPushButton:hover { background: %3; }")
                                       .arg(css(kEnabled), css(kBorder), css(0x14012338)));
        QObject::connect(b, &QPushButton::clicked, bar, [onPage, item] {
            if (onPage)
                onPage(item);
        });
        row->addWidget(b);
    }

    // Together with the stretch before the numbers, this shares the spare width equally on both
    // sides of them.
    row->addStretch(1);
    auto* next = stepButton(QStringLiteral("Next"), Icon::ArrowRight, true, page < count - 1, bar);
    next->setObjectName(QStringLiteral("pageNext"));
    QObject::connect(next, &QPushButton::clicked, bar, [onPage, page] {
        if (onPage)
            onPage(page + 1);
    });
    row->addWidget(next);
    return bar;
}

QWidget* pagedBody(const QList<QWidget*>& rows, PageCallback onPage, int page, int count, bool showBar,
                   QWidget* parent, int rowGap)
{
    auto* body = new QWidget(parent);
    body->setObjectName(QStringLiteral("pagedBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(22, 20, 22, 16);
    column->setSpacing(0);

    auto* scroll = new QScrollArea(body);
    scroll->setObjectName(QStringLiteral("pagedBodyScroll"));
    // Not a stop of its own for Tab (a nameless one on the accessibility bus): Tab goes
    // from row to row, and the area scrolls each into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("pagedBodyRows"));
    auto* rowsLayout = new QVBoxLayout(list);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(rowGap);
    // Adding a row to the layout makes list its parent, so the rows are then deleted with the
    // body.
    for (QWidget* row : rows)
        rowsLayout->addWidget(row);
    // Takes up the spare height, so a few rows stay at the top instead of spreading out.
    rowsLayout->addStretch(1);
    scroll->setWidget(list);
    // The scroll area fills its widget's background; without it the card behind shows
    // through. (A translucent-background child instead is drawn over black when the
    // window is grabbed or composed without an alpha channel.)
    list->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // setWidget turns the list's own fill on (the window's colour); the page shows through.
    list->setAutoFillBackground(false);
    // The stretch factor gives the scroll area the remaining height, which keeps the bar at the
    // bottom while the rows scroll.
    column->addWidget(scroll, 1);

    if (showBar) {
        column->addSpacing(16);
        column->addWidget(paginationBar(std::move(onPage), page, count, body));
    }
    return body;
}

} // namespace halvex
