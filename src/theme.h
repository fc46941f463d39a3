#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;

namespace halvex {

// Colours as 0xAARRGGBB, the form the screens' designs are written in.
namespace colors {
inline constexpr QRgb kPrimary = 0xFF0066FF;
inline constexpr QRgb kSecondary = 0xFFFCA300;
inline constexpr QRgb kError = 0xFFF43F5E;
inline constexpr QRgb kSurface = 0xFF0A1F3A;
inline constexpr QRgb kWindow = 0xFF020919;
inline constexpr QRgb kTopBar = 0xFF02091A;
inline constexpr QRgb kField = 0xFF0D2849;
inline constexpr QRgb kHint = 0xFF64748B;
inline constexpr QRgb kText = 0xFFE6EDF3;
inline constexpr QRgb kTextMuted = 0xFF94A3B8;
inline constexpr QRgb kTextSmall = 0xFF64748B;
inline constexpr QRgb kNavy = 0xFF012338;     // selected pill, current page
inline constexpr QRgb kInk = 0xFF0B1E36;      // dark text on light panels
inline constexpr QRgb kSlate = 0xFF1E293B;    // unselected pill text
inline constexpr QRgb kSuccess = 0xFF16A34A;
inline constexpr QRgb kDanger = 0xFFDC2626;
inline constexpr QRgb kDisabled = 0xFF94A3B8;
// Text and icon on the error toast's fill (kError): the fill's own hue, dark enough for
// 4.5:1 (white on it gives only 3.7:1).
inline constexpr QRgb kOnErrorToast = 0xFF3F040E;
inline constexpr QRgb kSuccessToastFill = 0xFF0B1E36;
} // namespace colors

// QColor from 0xAARRGGBB.
inline QColor argb(QRgb value)
{
    return QColor::fromRgba(value);
}
// The colour as a style-sheet value, "rgba(r, g, b, a)".
QString css(QRgb value);

// The application's dark theme: palette, font and the style sheet for buttons, fields,
// cards and top bars. Screens that draw light panels set their own colours on top.
struct HalvexTheme {
    enum class Text {
        HeadlineLarge,  // 24 bold
        HeadlineMedium, // 20 semi-bold
        TitleLarge,     // 16 semi-bold
        TitleMedium,    // 14 semi-bold
        BodyLarge,      // 14
        BodyMedium,     // 13, muted
        BodySmall,      // 11, faint
    };

    static inline const QString kFontFamily = QStringLiteral("Inter");

    QPalette palette;
    QFont font;
    QString styleSheet;

    static HalvexTheme dark();
    // The font and colour of a text style.
    static QFont textFont(Text style);
    static QColor textColor(Text style);
    // A font of the theme's family at a pixel size and weight.
    static QFont fontAt(double pixelSize, QFont::Weight weight = QFont::Normal);

    // Applies palette, font and style sheet to the whole application.
    void apply(QApplication& app) const;
};

} // namespace halvex
