/*
 * Builds the about page as a fixed-width card inside a scroll area: logo, name, description,
 * version badge, a table of label and value rows, and a closing line. The constructor does the
 * whole layout and gathers the row values itself, using the two static display functions for the
 * platform and the server, and the session for the account. Nothing here updates the rows later,
 * so a page shows the values found when it was built. The card's minimum height is computed last,
 * because it depends on the content added before it.
 */
#include "features/about/about_page.h"

#include "features/shell/page_frame.h"
#include "platform/system_info.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/display_text.h"
#include "widgets/outside_label.h"
#include "theme.h"
#include "widgets/icons.h"
#include "widgets/logo.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace halvex {

namespace {

constexpr int kCardWidth = 420;
// With card margins of 28 on both sides and a gap of 12, a value is left 420 - 56 - 88 - 12 = 264
// pixels.
constexpr int kLabelWidth = 88;
const QString kVersion = QStringLiteral("1.0.2");

// The colour is handed on as given; only the version text passes one of its own.
QLabel* text(const QString& value, HalvexTheme::Text style, QWidget* parent, QRgb color = 0)
{
    return themeText(value, style, parent, color);
}

QFrame* thinLine(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // The top byte of the colour is its alpha: 0x1F is 31 of 255, so the line is white at about 12
    // percent.
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(0x1FFFFFFF)));
    return line;
}

} // namespace

// Works on a copy, because remove() changes the string it is called on. The pattern is anchored,
// so only a prefix goes and the host, port and path stay. It is case-sensitive: a prefix in
// capitals is left in place.
QString AboutPage::serverForDisplay(const QString& url)
{
    static const QRegularExpression scheme(QStringLiteral("^https?://"));
    QString shown = url;
    return shown.remove(scheme);
}

// A name outside the three known ones is returned as it is, so the Platform row still shows
// something on another system.
QString AboutPage::platformForDisplay()
{
    const QString name = platform::platformName();
    if (name == QLatin1String("windows"))
        return QStringLiteral("Windows");
    if (name == QLatin1String("macos"))
        return QStringLiteral("macOS");
    if (name == QLatin1String("linux"))
        return QStringLiteral("Linux");
    return name;
}

AboutPage::AboutPage(QWidget* parent)
    : QWidget(parent)
{
    setPageBackground(this, QStringLiteral("aboutPage"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 16);
    column->setSpacing(10);

    column->addLayout(pageTopRow(this, QStringLiteral("About")));

    // The card, centred, scrolling when the window is short.
    auto* scroll = pageScrollArea(this, QStringLiteral("aboutScroll"), QStringLiteral("About"));
    auto* holder = new QWidget(scroll);
    holder->setAutoFillBackground(false);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 8, 0, 8);
    // This stretch and the equal one after the card share the spare height, which centres the card
    // vertically.
    holderColumn->addStretch(1);

    auto* card = new QFrame(holder);
    card->setObjectName(QStringLiteral("aboutCard"));
    card->setProperty("halvexCard", true);
    card->setFixedWidth(kCardWidth);
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(28, 26, 28, 24);
    cardColumn->setSpacing(10);

    auto* logo = new QLabel(card);
    logo->setObjectName(QStringLiteral("aboutLogo"));
    logo->setAlignment(Qt::AlignCenter);
    logo->setAccessibleName(QStringLiteral("Halvex logo"));
    // Both branches leave a pixmap on the label, and the minimum height below is read from it.
    // That height is in device-independent units: a picture 336 pixels high at a scale of 2 counts
    // as 168.
    const QPixmap image = productLogo(168);
    if (!image.isNull())
        logo->setPixmap(image);
    else
        logo->setPixmap(iconPixmap(Icon::Shield, argb(colors::kPrimary), 64));
    // The column never gives it less than its whole height: a shorter label draws the
    // picture squeezed.
    logo->setMinimumHeight(logo->pixmap().deviceIndependentSize().toSize().height());
    cardColumn->addWidget(logo);
    cardColumn->addSpacing(4);

    auto* name = text(QStringLiteral("Halvex User"), HalvexTheme::Text::HeadlineMedium, card);
    name->setObjectName(QStringLiteral("aboutName"));
    name->setAlignment(Qt::AlignCenter);
    cardColumn->addWidget(name);
    auto* description = text(QStringLiteral("Desktop User App (testing build) — certificate holder"),
                             HalvexTheme::Text::BodyMedium, card);
    description->setObjectName(QStringLiteral("aboutDescription"));
    description->setAlignment(Qt::AlignCenter);
    // Wrapping makes the label's height depend on its width, one reason why the card's height is
    // worked out with heightForWidth.
    description->setWordWrap(true);
    cardColumn->addWidget(description);

    // The version badge.
    auto* badge = new QFrame(card);
    badge->setObjectName(QStringLiteral("versionBadge"));
    // The selector names the frame, so the border is not repeated around the icon and text inside
    // it. The radius of 11 stays under half the fixed height of 24, giving nearly round ends.
    badge->setStyleSheet(QStringLiteral("#versionBadge { background: %1; border: 1px solid %2; border-radius: 11px; }")
                             .arg(css(0x260066FF), css(0x590066FF)));
    auto* badgeRow = new QHBoxLayout(badge);
    badge->setFixedHeight(24);
    badgeRow->setContentsMargins(10, 0, 12, 0);
    badgeRow->setSpacing(6);
    auto* infoIcon = new QLabel(badge);
    infoIcon->setPixmap(iconPixmap(Icon::Info, argb(0xFF60A5FA), 14));
    infoIcon->setStyleSheet(QStringLiteral("background: transparent;"));
    badgeRow->addWidget(infoIcon);
    auto* version = text(QStringLiteral("Version ") + kVersion, HalvexTheme::Text::BodyMedium, badge, 0xFFBFDBFE);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setFont(HalvexTheme::fontAt(12, QFont::DemiBold));
    badgeRow->addWidget(version);
    cardColumn->addWidget(badge, 0, Qt::AlignHCenter);
    cardColumn->addSpacing(8);

    // Label and value rows, separated by thin lines.
    QList<QPair<QString, QString>> rows{
        {QStringLiteral("Platform"), platformForDisplay()},
        {QStringLiteral("Server"), serverForDisplay(AppConfig::instance().serverUrl)},
    };
    // Cleaned before the test for empty, so an address with nothing left after cleaning adds no
    // Account row.
    const QString email = cleanOutsideText(AuthSession::instance().email());
    if (!email.isEmpty())
        rows.append({QStringLiteral("Account"), email});
    // One line goes above the first row and one below each row, so two rows get three lines and
    // three rows get four.
    cardColumn->addWidget(thinLine(card));
    for (const auto& [label, value] : rows) {
        auto* row = new QWidget(card);
        row->setObjectName(QStringLiteral("aboutRow"));
        row->setAccessibleName(label);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 6, 0, 6);
        rowLayout->setSpacing(12);
        auto* labelText = text(label, HalvexTheme::Text::BodyMedium, row);
        labelText->setObjectName(QStringLiteral("aboutRowLabel"));
        // The same width in each row makes the values start in one column.
        labelText->setFixedWidth(kLabelWidth);
        rowLayout->addWidget(labelText);
        auto* valueText = text(value, HalvexTheme::Text::BodyLarge, row);
        valueText->setObjectName(QStringLiteral("aboutRowValue"));
        valueText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        valueText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        valueText->setWordWrap(true);
        // The tooltip repeats the whole value for text that does not fit, since word wrap has no
        // place to break a long value without spaces.
        valueText->setToolTip(plainToolTip(value));
        rowLayout->addWidget(valueText, 1);
        cardColumn->addWidget(row);
        cardColumn->addWidget(thinLine(card));
    }

    cardColumn->addSpacing(8);
    auto* closing = text(QStringLiteral("PIN-proof remote signing — your USB token stays with you; host PCs sign through an "
                                        "end-to-end encrypted relay."),
                         HalvexTheme::Text::BodyMedium, card);
    closing->setObjectName(QStringLiteral("aboutClosing"));
    closing->setAlignment(Qt::AlignCenter);
    closing->setWordWrap(true);
    cardColumn->addWidget(closing);

    // The card is as tall as its content at its fixed width: the wrapped lines ask for
    // more than a plain size hint says, and were taken from the logo and the gaps.
    card->setMinimumHeight(cardColumn->heightForWidth(kCardWidth));
    holderColumn->addWidget(card, 0, Qt::AlignHCenter);
    holderColumn->addStretch(1);
    // The holder already has its layout and content here; a scroll area does not show a widget
    // whose layout is added after this call.
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);
}

} // namespace halvex
