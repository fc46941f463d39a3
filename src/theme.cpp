/*
 * Turns the colour constants into the application's look and installs it. HalvexTheme::dark fills
 * a plain value with a palette, a font and a style sheet, and nothing on screen changes until
 * apply hands the three to QApplication. The constants reach Qt by two routes, as QColor through
 * argb for the palette and as text through css for the style sheet. The text-style functions are
 * static and need no theme value; the default font comes from the same fontAt they use.
 */
#include "theme.h"

#include "widgets/focus_ring.h"

#include <QApplication>

namespace halvex {

// Alpha stays on the 0 to 255 scale of the other channels: 0xFF0066FF becomes "rgba(0, 102, 255,
// 255)".
QString css(QRgb value)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(qRed(value))
        .arg(qGreen(value))
        .arg(qBlue(value))
        .arg(qAlpha(value));
}

// The point size is set as a fraction, since whole points would lose it: 14 pixels give 14 × 72 /
// 96 = 10.5 points.
QFont HalvexTheme::fontAt(double pixelSize, QFont::Weight weight)
{
    QFont f(kFontFamily);
    // Sizes are logical pixels; Qt's logical resolution is 96 per inch, 72 points.
    f.setPointSizeF(pixelSize * 72.0 / 96.0);
    f.setWeight(weight);
    return f;
}

QFont HalvexTheme::textFont(Text style)
{
    switch (style) {
    case Text::HeadlineLarge:
        return fontAt(24, QFont::Bold);
    case Text::HeadlineMedium:
        return fontAt(20, QFont::DemiBold);
    case Text::TitleLarge:
        return fontAt(16, QFont::DemiBold);
    case Text::TitleMedium:
        return fontAt(14, QFont::DemiBold);
    case Text::BodyLarge:
        return fontAt(14);
    case Text::BodyMedium:
        return fontAt(13);
    case Text::BodySmall:
        return fontAt(11);
    }
    // Reached only by a value outside the enum. With no default label, the compiler can warn when
    // a new style has no case.
    return fontAt(14);
}

QColor HalvexTheme::textColor(Text style)
{
    switch (style) {
    case Text::BodyMedium:
        return argb(colors::kTextMuted);
    case Text::BodySmall:
        return argb(colors::kTextSmall);
    // A style added to the enum without a case here takes the full text colour.
    default:
        return argb(colors::kText);
    }
}

// The numbers in the style sheet follow the argument order of its single arg call: %1 is the
// primary colour, %2 its hover shade, %10 the ink. An argument inserted in the middle shifts all
// those after it, so a new one belongs at the end.
HalvexTheme HalvexTheme::dark()
{
    using namespace colors;
    HalvexTheme t;

    QPalette& p = t.palette;
    const QColor window = argb(kWindow), surface = argb(kSurface), text = argb(kText);
    // Each group gets the full set, so a window that loses focus keeps its colours.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, argb(kField));
        p.setColor(group, QPalette::AlternateBase, surface);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, argb(kHint));
        p.setColor(group, QPalette::Button, argb(kPrimary));
        p.setColor(group, QPalette::ButtonText, Qt::white);
        p.setColor(group, QPalette::Highlight, argb(kPrimary));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::ToolTipBase, surface);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Link, argb(kPrimary));
        p.setColor(group, QPalette::BrightText, argb(kError));
    }
    // These must follow the loop, which has just given the Disabled group the normal text colours
    // and would overwrite them.
    p.setColor(QPalette::Disabled, QPalette::WindowText, argb(kTextMuted));
    p.setColor(QPalette::Disabled, QPalette::Text, argb(kTextMuted));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, argb(kTextMuted));

    t.font = fontAt(14);

    // Raised buttons, text fields, cards and top bars. Widgets that draw light panels
    // set their own style sheets, which take precedence over these.
    t.styleSheet = QStringLiteral(
                       "QPushButton { background: %1; color: white; font-weight: 600; font-size: 14px;"
                       " padding: 12px 20px; border: none; border-radius: 8px; }"
                       "QPushButton:hover { background: %2; }"
                       "QPushButton:disabled { background: %3; color: %4; }"
                       "QLineEdit, QPlainTextEdit, QTextEdit { background: %5; color: %6; border: none;"
                       " border-radius: 8px; padding: 12px 14px; selection-background-color: %1; }"
                       "QFrame[halvexCard=\"true\"] { background: %7; border: none; border-radius: 12px; }"
                       "QWidget[halvexTopBar=\"true\"] { background: %8; }"
                       "QDialog { background: %9; }"
                       "QToolTip { background: %7; color: %6; border: 1px solid %3; padding: 4px 6px; }"
                       "QMenu { background: %7; color: %6; border: 1px solid %3; padding: 6px; }"
                       "QMenu::item { padding: 8px 22px 8px 14px; border-radius: 6px; }"
                       "QMenu::item:selected { background: %1; color: white; }"
                       "QMenu::separator { height: 1px; background: %3; margin: 5px 8px; }"
                       // Slim scroll bars that suit both the dark window and the light panels.
                       "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
                       "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }"
                       "QScrollBar::handle { background: rgba(100, 116, 139, 150); border-radius: 3px; }"
                       "QScrollBar::handle:vertical { min-height: 28px; }"
                       "QScrollBar::handle:horizontal { min-width: 28px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
                       // The tray's balloon keeps its light bubble; its text stays dark on it.
                       "QBalloonTip QLabel { color: %10; background: transparent; }")
                       .arg(css(kPrimary), css(0xFF1A75FF), css(0xFF1E3A5F), css(kTextMuted), css(kField),
                            css(kText), css(kSurface), css(kTopBar), css(kWindow), css(kInk));
    return t;
}

void HalvexTheme::apply(QApplication& app) const
{
    // Buttons show keyboard focus as a ring along their own outline (and not after a click).
    static bool focusRing = false;
    // Only the first call installs the style, which QApplication then owns; later calls replace
    // just palette, font and style sheet. The style goes in before the palette because setting a
    // style can reset the palette.
    if (!focusRing) {
        focusRing = true;
        QApplication::setStyle(new FocusRingStyle);
    }
    QApplication::setPalette(palette);
    QApplication::setFont(font);
    app.setStyleSheet(styleSheet);
}

} // namespace halvex
