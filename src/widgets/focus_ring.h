#pragma once

#include <QProxyStyle>

class QWidget;

namespace halvex {

// The application's focus indicator for buttons. Instead of the style's rectangle drawn
// inside the button, a ring follows the button's own rounded outline (its style sheet's
// border-radius, else the theme's 8 pixels), and only while the keyboard is in use: a
// click hides it, the next key press brings it back.
class FocusRingStyle : public QProxyStyle {
    Q_OBJECT
public:
    FocusRingStyle();
    ~FocusRingStyle() override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

    // Whether the last input was from the keyboard (so focus is drawn).
    static bool keyboardInUse();
    // The corner radius of the button's outline, from its style sheet.
    static qreal buttonRadius(const QWidget* button);
    // The ring's colours: an outer blue line and an inner white one, so that it shows on
    // light and on dark buttons alike.
    static constexpr QRgb kOuter = 0xFF3B82F6;
    static constexpr QRgb kInner = 0xFFFFFFFF;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace halvex
