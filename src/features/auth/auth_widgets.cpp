/*
 * Builds the small widgets of the sign-in screen and its dialogs: a spinner, a button that swaps
 * its label for that spinner, and functions that set up labels, links, code fields and password
 * fields. BusyButton owns a BusySpinner and only shows or hides it, while an animation inside the
 * spinner supplies the angle that its paintEvent draws. A widget made here belongs to the parent
 * passed in or taken from the field. The countdown timings are a single value shared by the whole
 * process.
 */
#include "features/auth/auth_widgets.h"

#include "widgets/field_action_focus.h"
#include "widgets/icons.h"
#include "widgets/on_screen.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace halvex {

namespace {

AuthScreenTimings g_timings;

} // namespace

void setAuthScreenTimings(const AuthScreenTimings& timings)
{
    g_timings = timings;
}

// Returns a reference to the shared value, so a caller that keeps it also sees what
// setAuthScreenTimings stores later.
const AuthScreenTimings& authScreenTimings()
{
    return g_timings;
}

BusySpinner::BusySpinner(const QColor& color, int size, QWidget* parent)
    : QWidget(parent)
    , _color(color)
{
    setFixedSize(size, size);
    // The spinner lies on top of its button; clicks pass through it to the button.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _turn = new QVariantAnimation(this);
    // 0 and 360 degrees draw the same arc, so the endless loop (-1) has no visible jump where it
    // starts again.
    _turn->setStartValue(0.0);
    _turn->setEndValue(360.0);
    _turn->setDuration(900);
    _turn->setLoopCount(-1);
    connect(_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _angle = v.toReal();
        update();
    });
    animateOnScreen(this, _turn, AnimationRun::Endless);
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen grows with the widget but stays at least 2 wide: size 16 gives 2, size 18 gives
    // 2.25. The box is inset by one pen width because a stroke lies half outside its line and
    // would be cut off at the edge.
    const qreal pen = qMax(2.0, width() / 8.0);
    p.setPen(QPen(_color, pen, Qt::SolidLine, Qt::RoundCap));
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // minus sign makes the arc turn clockwise: at 90 degrees it starts at -1440, which is six
    // o'clock. The span stays at three quarters of a circle.
    p.drawArc(box, static_cast<int>(-_angle * 16), 270 * 16);
}

BusyButton::BusyButton(const QString& label, QWidget* parent)
    : QPushButton(label, parent)
    , _label(label)
{
    setCursor(Qt::PointingHandCursor);
    _spinner = new BusySpinner(Qt::white, 16, this);
    _spinner->hide();
}

// While busy the new label is only stored; setBusy(false) puts it on the button.
void BusyButton::setLabel(const QString& label)
{
    _label = label;
    if (!_busy)
        setText(label);
}

// May be called repeatedly with the same value. The minimum width is saved only on the change to
// busy, since a second save would record the widened value: a button with minimum 80 and width 120
// is held at 120, then goes back to 80.
void BusyButton::setBusy(bool busy)
{
    // While the spinner shows, the button keeps the width it had with its label.
    if (busy && !_busy) {
        _restingMinimumWidth = minimumWidth();
        setMinimumWidth(qMax(_restingMinimumWidth, width()));
    } else if (!busy && _busy) {
        setMinimumWidth(_restingMinimumWidth);
    }
    _busy = busy;
    setText(busy ? QString() : _label);
    _spinner->setVisible(busy);
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

// The spinner is in no layout, so it has to be centred again by hand after each change of size.
void BusyButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

QPushButton* linkButton(const QString& text, QWidget* parent, int pixelSize)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    // The first arg call fills %1 and %2 together, and the second fills the remaining %3 with the
    // pixel size.
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 0;"
                                    " font-size: %3px; font-weight: 600; }"
                                    "QPushButton:hover { background: transparent; text-decoration: underline; }"
                                    "QPushButton:disabled { background: transparent; color: %2; }")
                         .arg(css(0xFF4D94FF), css(colors::kHint))
                         .arg(pixelSize));
    return b;
}

QLabel* themedLabel(const QString& text, HalvexTheme::Text style, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Notices carry the back end's messages and the dialogs the e-mail the user typed:
    // shown as text, never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(HalvexTheme::textFont(style));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(HalvexTheme::textColor(style).name()));
    l->setWordWrap(true);
    return l;
}

QLineEdit* makeCodeField(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setMaxLength(6);
    // The pattern also accepts fewer than six digits. QLineEdit emits returnPressed only for
    // acceptable input, so Enter still reaches the dialog with a short code and the length check
    // can answer it.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), field));
    field->setAlignment(Qt::AlignCenter);
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    QFont font = HalvexTheme::fontAt(24, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    field->setFont(font);
    return field;
}

void makePasswordField(QLineEdit* field)
{
    field->setEchoMode(QLineEdit::Password);
    // U+2022 BULLET as the masking character.
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
}

QAction* addRevealControl(QLineEdit* owner, const QList<QLineEdit*>& fields)
{
    auto* eye = new QAction(owner);
    eye->setObjectName(QStringLiteral("revealPassword"));
    eye->setToolTip(QStringLiteral("Show password"));
    eye->setIcon(iconOf(Icon::Eye, argb(colors::kTextMuted), 20));
    QObject::connect(eye, &QAction::triggered, owner, [eye, fields] {
        if (fields.isEmpty())
            return;
        // The first field decides for all of them, so fields that differ end up in the same state
        // after one click. The list holds plain pointers, so each field must live as long as the
        // owner.
        const bool show = fields.first()->echoMode() == QLineEdit::Password;
        for (QLineEdit* f : fields)
            f->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        eye->setIcon(iconOf(show ? Icon::EyeOff : Icon::Eye, argb(colors::kTextMuted), 20));
        eye->setToolTip(show ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
    });
    owner->addAction(eye, QLineEdit::TrailingPosition);
    // Reachable by Tab and named "Show password" / "Hide password" for screen readers.
    makeFieldActionFocusable(owner, eye);
    return eye;
}

// Wraps the field in a new box that takes over the field's old parent and then becomes the parent
// of the field. The caller has to place the returned box, not the field, in its layout. An
// accessible name that is already set is kept.
QWidget* authFieldDecoration(QLineEdit* field, const QString& label, const QString& helper, QAction* suffix)
{
    auto* box = new QWidget(field->parentWidget());
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* title = themedLabel(label, HalvexTheme::Text::BodyMedium, box);
    title->setObjectName(QStringLiteral("fieldLabel"));
    column->addWidget(title);
    field->setParent(box);
    if (field->accessibleName().isEmpty())
        field->setAccessibleName(label);
    column->addWidget(field);
    if (suffix)
        field->addAction(suffix, QLineEdit::TrailingPosition);
    if (!helper.isEmpty()) {
        auto* line = themedLabel(helper, HalvexTheme::Text::BodySmall, box);
        line->setObjectName(QStringLiteral("fieldHelper"));
        column->addWidget(line);
    }
    return box;
}

} // namespace halvex
