#include "features/shell/placeholders.h"

#include "features/shell/page_frame.h"
#include "services/activity_filter.h"
#include "theme.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace halvex {

namespace {

QLabel* label(const QString& text, HalvexTheme::Text style, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(HalvexTheme::textFont(style));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(HalvexTheme::textColor(style).name()));
    l->setWordWrap(true);
    return l;
}

} // namespace

TabPlaceholder::TabPlaceholder(const QString& key, const QString& label_, QWidget* parent)
    : QWidget(parent)
    , _key(key)
{
    setObjectName(key + QStringLiteral("TabPlaceholder"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    auto* title = new QLabel(label_, this);
    title->setFont(HalvexTheme::textFont(HalvexTheme::Text::HeadlineMedium));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colors::kInk)));
    column->addWidget(title);
    _detail = new QLabel(this);
    _detail->setObjectName(QStringLiteral("tabPlaceholderDetail"));
    _detail->setTextFormat(Qt::PlainText); // it repeats a search the user typed
    _detail->setFont(HalvexTheme::textFont(HalvexTheme::Text::BodyMedium));
    _detail->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(0xFF475569)));
    column->addWidget(_detail);
    column->addStretch(1);
    if (key == QLatin1String("activity"))
        connect(&activityFilter(), &ActivityFilter::changed, this, &TabPlaceholder::_refresh);
    _refresh();
}

void TabPlaceholder::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _refresh();
}

void TabPlaceholder::_refresh()
{
    QString text = QStringLiteral("This tab is not part of this build yet.");
    if (_key == QLatin1String("activity") && !activityFilter().value().isEmpty())
        text += QStringLiteral("\nSearch: ") + activityFilter().value();
    _detail->setText(text);
}

PagePlaceholder::PagePlaceholder(const QString& objectName, const QString& title, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(objectName);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 20);
    column->addLayout(pageTopRow(this, title));
    column->addWidget(label(QStringLiteral("This page is not part of this build yet."),
                            HalvexTheme::Text::BodyMedium, this));
    column->addStretch(1);
}

TokenChipPlaceholder::TokenChipPlaceholder(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("tokenChipPlaceholder"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* pill = new QLabel(QStringLiteral("●  Token"), this);
    pill->setFixedHeight(30);
    pill->setFont(HalvexTheme::fontAt(12, QFont::DemiBold));
    pill->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 15px;"
                                       " padding: 0 12px;")
                            .arg(css(0xCCFFFFFF), css(0x14FFFFFF), css(0x22FFFFFF)));
    row->addWidget(pill);
}

} // namespace halvex
