#pragma once

// The sign dialog's shared look: its colours, buttons, the working state of a button and
// the header over every stage. Used by the dialog's stage files only.

#include "services/incoming_sign_request.h"
#include "theme.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPixmap;
class QPushButton;
class QVBoxLayout;

namespace halvex::sign_dialog {

inline constexpr QRgb kCardBg = 0xFFF4F8FC;
inline constexpr QRgb kBlue = 0xFF0066FF;
inline constexpr QRgb kViolet = 0xFF7C3AED;
inline constexpr QRgb kAmber = 0xFFD97706;
inline constexpr QRgb kGreen = colors::kSuccess;
inline constexpr QRgb kRed = colors::kDanger;
inline constexpr QRgb kGrey = 0xFF475569;
inline constexpr QRgb kLabel = 0xFF64748B;
inline constexpr QRgb kInk = colors::kInk;
inline constexpr QRgb kGold = 0xFFB07A12;
// Text on the notices' light fills: the same hue as the fill, darkened until it reads at
// 4.5:1 or more on it (the fills stay the meaning colours above).
inline constexpr QRgb kAmberText = 0xFFA25904;
inline constexpr QRgb kGreenText = 0xFF117B38;
inline constexpr QRgb kRedText = 0xFFCD2121;
inline constexpr int kMaxWidth = 460;
inline constexpr int kRadius = 20;
inline constexpr int kLabelColumn = 92;
inline const QString kDash = QStringLiteral("—");

// The text colour that reads on a light fill of `color`.
QRgb textOn(QRgb color);

// Runs `action` on a left click, Space or Enter: a label that acts as a button.
class ClickToAct : public QObject {
public:
    ClickToAct(QWidget* target, std::function<void()> action);

protected:
    bool eventFilter(QObject*, QEvent* event) override;

private:
    std::function<void()> _action;
};

QLabel* iconLabel(const QPixmap& pixmap, QWidget* parent = nullptr);
QPushButton* dialogButton(const QString& text, QRgb color, bool filled, const QString& name);
// Two buttons side by side, the second twice as wide.
QHBoxLayout* buttonPair(QPushButton* first, QPushButton* second);
// A spinner and a text, placed inside a button while it waits.
void showWorking(QPushButton* button, QRgb color, const QString& text);

// The body of the working and result stages: `mark` centred, the title under it in
// `titleColor` and the text under that. Returns the body; `layout` receives its layout
// so the stage can add its buttons.
QWidget* statusBody(QWidget* mark, const QString& title, QRgb titleColor, const QString& text,
                    QVBoxLayout** layout);

// The header: the kind's icon in a rounded square, the title and who asks for what, on a
// light gradient of the kind's accent. It paints the card's top corners itself.
class Header : public QWidget {
public:
    Header(const IncomingSignRequest& request, QWidget* parent);
    QVBoxLayout* side() const { return _side; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor _accent;
    QVBoxLayout* _side = nullptr;
};

} // namespace halvex::sign_dialog
