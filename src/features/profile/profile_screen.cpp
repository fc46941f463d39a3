/*
 * Shows the user's profile, lets the name and phone be edited in place, and offers an avatar
 * picker and a password reset. ProfileState holds the data: its changed signal and the page's own
 * _editing and _saving flags lead to _refresh(), which writes the labels and flips the name and
 * phone slots between value and input. Saving, picking and resetting run as coroutines started
 * from plain slots. The page or the sheet can be destroyed while one waits, so each coroutine
 * keeps a QPointer to its own object and tests it before touching members again.
 */
#include "features/profile/profile_screen.h"

#include "features/auth/auth_dialogs.h"
#include "features/auth/auth_widgets.h"
#include "features/shell/page_frame.h"
#include "services/auth_session.h"
#include "services/display_text.h"
#include "services/phone_field.h"
#include "services/profile_state.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/avatar.h"
#include "widgets/icons.h"

#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace halvex {

namespace {

constexpr int kAvatarSize = 72;
// 0.34 times kAvatarSize (72 * 0.34 = 24.48), so change the two together to keep the initials in
// proportion.
constexpr qreal kAvatarFont = 24.48;
constexpr int kBadge = 24;
constexpr int kCellSize = 52;
// Built-in avatars are numbered from 1 to this; cell 0 of the picker stands for the initials,
// which makes 36 cells.
constexpr int kMemoCount = 35;
constexpr QRgb kRing = 0xFF0066FF;
constexpr QRgb kNavyCell = 0xFF0B1E36;
constexpr QRgb kSheetInk = 0xFF0B1E36;

QLabel* text(const QString& value, HalvexTheme::Text style, QWidget* parent)
{
    return themeText(value, style, parent);
}

// Focus that came from the keyboard (Tab, Shift+Tab, a shortcut or a dialog opening)
// is drawn; focus from a click is not.
bool isKeyboardFocusReason(Qt::FocusReason reason)
{
    return reason != Qt::MouseFocusReason;
}

QString orDash(const QString& value)
{
    return value.trimmed().isEmpty() ? QStringLiteral("—") : value;
}

// The pencil of the avatar's edit badge, drawn in `rect`.
void drawPencil(QPainter& p, const QRectF& rect, const QColor& color)
{
    p.save();
    p.translate(rect.center());
    p.rotate(45);
    // For the badge's 12 px box the pencil is 8.64 long and 2.64 wide. The body covers the first
    // 0.78 of the length from -len / 2, so it ends at 0.28 * len, where the tip's base starts;
    // change those two factors together or a gap opens. After the turn the tip points to the lower
    // left.
    const qreal len = rect.width() * 0.72, w = rect.width() * 0.22;
    QPainterPath body;
    body.addRect(QRectF(-w / 2, -len / 2, w, len * 0.78));
    QPainterPath tip;
    tip.moveTo(-w / 2, len * 0.28);
    tip.lineTo(w / 2, len * 0.28);
    tip.lineTo(0, len / 2);
    tip.closeSubpath();
    p.fillPath(body, color);
    p.fillPath(tip, color);
    p.restore();
}

} // namespace

// ---- the avatar with its badge -------------------------------------------------------

ProfileAvatarButton::ProfileAvatarButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("profileAvatar"));
    setAccessibleName(QStringLiteral("Change avatar"));
    setToolTip(QStringLiteral("Change avatar"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

QSize ProfileAvatarButton::sizeHint() const
{
    // The 4 px beyond the picture are at its right and bottom, since it is drawn at (0, 0). They
    // let the edit badge hang over its edge: 76 - 24 - 1 puts the badge at 51 to 75.
    return {kAvatarSize + 4, kAvatarSize + 4};
}

void ProfileAvatarButton::paintEvent(QPaintEvent*)
{
    const auto& profile = ProfileState::instance();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPixmap(0, 0, avatarPixmap(profile.avatar(), profile.initials(), kAvatarSize, kAvatarFont, devicePixelRatioF()));
    // The edit badge at the lower right, ringed in the page's colour.
    const QRectF badge(width() - kBadge - 1, height() - kBadge - 1, kBadge, kBadge);
    p.setPen(QPen(argb(colors::kWindow), 2.5));
    p.setBrush(argb(colors::kPrimary));
    p.drawEllipse(badge);
    drawPencil(p, badge.adjusted(6, 6, -6, -6), Qt::white);
    if (hasFocus() && _keyboardFocus) {
        p.setPen(QPen(argb(0xFF60A5FA), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(1, 1, kAvatarSize, kAvatarSize));
    }
}

void ProfileAvatarButton::focusInEvent(QFocusEvent* event)
{
    // The reason is known only during this event, so it is kept for paintEvent(), which needs it
    // to decide on the focus ring.
    _keyboardFocus = isKeyboardFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
}

// ---- the picker ------------------------------------------------------------------------

AvatarCell::AvatarCell(int number, bool chosen, QWidget* parent)
    : QAbstractButton(parent)
    , _number(number)
    , _chosen(chosen)
{
    // AvatarSheet::cell() finds the cell by this name, so the two patterns must stay the same.
    setObjectName(QStringLiteral("avatarCell%1").arg(number));
    setAccessibleName(number == 0 ? QStringLiteral("Initials") : QStringLiteral("Avatar %1").arg(number));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

QSize AvatarCell::sizeHint() const
{
    // The 4 px around the disc hold the chosen ring, whose outer edge lies 2 + 3 / 2 = 3.5 px
    // outside the disc.
    return {kCellSize + 8, kCellSize + 8};
}

void AvatarCell::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(4, 4, kCellSize, kCellSize);
    if (_number == 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(kNavyCell));
        p.drawEllipse(disc);
        p.setPen(Qt::white);
        p.setFont(HalvexTheme::fontAt(18, QFont::Bold));
        p.drawText(disc, Qt::AlignCenter, ProfileState::instance().initials());
    } else {
        p.drawPixmap(disc.topLeft(), avatarPixmap(QStringLiteral("memo:%1").arg(_number), QString(), kCellSize, 18,
                                                  devicePixelRatioF()));
    }
    // The initials' branch leaves a navy brush set; without this reset the rings below would be
    // filled and cover the initials.
    p.setBrush(Qt::NoBrush);
    if (_chosen) {
        p.setPen(QPen(argb(kRing), 3));
        p.drawEllipse(disc.adjusted(-2, -2, 2, 2));
    } else {
        p.setPen(QPen(argb(0xFFE2E8F0), 1));
        p.drawEllipse(disc.adjusted(-0.5, -0.5, 0.5, 0.5));
    }
    if (hasFocus() && _keyboardFocus) {
        p.setPen(QPen(argb(0xFF60A5FA), 2));
        p.drawEllipse(disc.adjusted(-3.5, -3.5, 3.5, 3.5));
    }
}

void AvatarCell::focusInEvent(QFocusEvent* event)
{
    _keyboardFocus = isKeyboardFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
}

namespace {

ModalOptions sheetOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("avatarSheet");
    options.bottomSheet = true;
    options.maxWidth = 560;
    options.margin = 0;
    options.radius = 18;
    options.maxHeightFraction = 0.70;
    options.closeOnBarrierClick = true;
    options.closeOnEscape = true;
    return options;
}

} // namespace

AvatarSheet::AvatarSheet(QWidget* context)
    : ModalLayer(context, sheetOptions())
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("avatarSheetBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(22, 10, 22, 20);
    column->setSpacing(12);

    auto* handle = new QFrame(body);
    handle->setObjectName(QStringLiteral("grabHandle"));
    handle->setFixedSize(44, 5);
    handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(css(0xFFCBD5E1)));
    column->addWidget(handle, 0, Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("Choose Avatar"), body);
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setFont(HalvexTheme::fontAt(17, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(kSheetInk)));
    column->addWidget(title);

    const QString chosen = ProfileState::instance().avatar();
    // An empty optional compares unequal to every number, which is what lets the loop mark cell 0
    // alone when there is no built-in avatar.
    const std::optional<int> chosenNumber = memoAvatarNumber(chosen);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    for (int n = 0; n <= kMemoCount; ++n) {
        // The initials are "chosen" while no avatar is, or the avatar is not a built-in one.
        const bool isChosen = n == 0 ? !chosenNumber : chosenNumber == n;
        auto* cell = new AvatarCell(n, isChosen, body);
        connect(cell, &QAbstractButton::clicked, this, [this, n] { QCoro::connect(_choose(n), this, [] {}); });
        // Five to a row: cell 7 lands in row 7 / 5 = 1, column 7 % 5 = 2, and cell 35 is alone in
        // row 7.
        grid->addWidget(cell, n / 5, n % 5, Qt::AlignCenter);
        if (isChosen)
            setInitialFocus(cell);
    }
    column->addLayout(grid);
    setContent(body);
}

AvatarCell* AvatarSheet::cell(int number) const
{
    return findChild<AvatarCell*>(QStringLiteral("avatarCell%1").arg(number));
}

QCoro::Task<void> AvatarSheet::_choose(int number)
{
    if (_choosing)
        co_return;
    // Set before the first wait, so a second click, on this cell or another, returns above while
    // the first choice is being stored.
    _choosing = true;
    // The sheet can be closed during the wait, by Escape or a click on the barrier. The pointer
    // lives in the coroutine's frame, so it can still be tested when the sheet is gone.
    QPointer<AvatarSheet> self(this);
    // Cell 0 stores a null string, for no avatar; cell 12 stores "memo:12", the same form that
    // AvatarCell::paintEvent() passes to avatarPixmap().
    const QString value = number == 0 ? QString() : QStringLiteral("memo:%1").arg(number);
    auto storing = ProfileState::instance().setAvatar(value);
    co_await storing;
    if (self)
        closeLayer(1);
}

// ---- the page --------------------------------------------------------------------------

ProfileScreen::ProfileScreen(QWidget* parent)
    : QWidget(parent)
{
    setPageBackground(this, QStringLiteral("profileScreen"));
    const auto& profile = ProfileState::instance();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 14, 20, 0);
    outer->setSpacing(8);

    // 1. The header.
    outer->addLayout(pageTopRow(this, QStringLiteral("Profile Information")));

    auto* scroll = pageScrollArea(this, QString(), QStringLiteral("My Profile"));
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(4, 8, 4, 20);
    column->setSpacing(16);

    // 2. The avatar, the name and the email.
    auto* who = new QHBoxLayout();
    who->setSpacing(16);
    _avatar = new ProfileAvatarButton(content);
    connect(_avatar, &QAbstractButton::clicked, this, &ProfileScreen::_pickAvatar);
    who->addWidget(_avatar);
    auto* names = new QVBoxLayout();
    names->setSpacing(4);
    names->addStretch(1);
    _name = text(QString(), HalvexTheme::Text::HeadlineMedium, content);
    _name->setObjectName(QStringLiteral("profileName"));
    names->addWidget(_name);
    _email = text(QString(), HalvexTheme::Text::BodyMedium, content);
    _email->setObjectName(QStringLiteral("profileEmail"));
    names->addWidget(_email);
    names->addStretch(1);
    who->addLayout(names, 1);
    column->addLayout(who);

    // 3. Personal information.
    auto* info = new QFrame(content);
    _infoCard = info;
    info->setObjectName(QStringLiteral("personalInfoCard"));
    info->setProperty("halvexCard", true);
    auto* infoColumn = new QVBoxLayout(info);
    infoColumn->setContentsMargins(20, 16, 20, 20);
    infoColumn->setSpacing(14);
    auto* infoHeader = new QHBoxLayout();
    auto* infoTitle = text(QStringLiteral("Personal Information"), HalvexTheme::Text::TitleLarge, info);
    infoTitle->setObjectName(QStringLiteral("cardTitle"));
    infoHeader->addWidget(infoTitle, 1);
    _editSave = new BusyButton(QStringLiteral("Edit Profile"), info);
    _editSave->setObjectName(QStringLiteral("editSaveButton"));
    _editSave->setStyleSheet(QStringLiteral("QPushButton { padding: 8px 16px; font-size: 13px; }"));
    // One button with two jobs, chosen by _editing. On the way into editing, _refresh() comes
    // before setFocus(), because it flips the slot to the input and a hidden page cannot show the
    // cursor. A click while a save runs is ignored.
    connect(_editSave, &QPushButton::clicked, this, [this] {
        if (_saving)
            return;
        if (_editing) {
            _save();
        } else {
            _editing = true;
            _refresh();
            _nameInput->setFocus(Qt::OtherFocusReason);
        }
    });
    infoHeader->addWidget(_editSave);
    infoColumn->addLayout(infoHeader);

    // Puts a caption above a value widget and appends the pair to _fieldBoxes. It does not place
    // the box in the grid; _arrangeFields() does that, in the order of the calls.
    auto fieldBox = [&](const QString& label, QWidget* valueWidget) {
        auto* box = new QWidget(info);
        auto* boxColumn = new QVBoxLayout(box);
        boxColumn->setContentsMargins(0, 0, 0, 0);
        boxColumn->setSpacing(6);
        auto* l = text(label, HalvexTheme::Text::BodySmall, box);
        l->setObjectName(QStringLiteral("fieldLabel"));
        l->setFont(HalvexTheme::fontAt(11, QFont::Bold));
        l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colors::kTextMuted)));
        boxColumn->addWidget(l);
        valueWidget->setParent(box);
        boxColumn->addWidget(valueWidget);
        boxColumn->addStretch(1);
        _fieldBoxes << box;
        return box;
    };
    auto valueLabel = [&](const char* name) {
        auto* v = text(QString(), HalvexTheme::Text::BodyLarge, info);
        v->setObjectName(QLatin1String(name));
        v->setMinimumHeight(40);
        v->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return v;
    };

    // _refresh() picks the page by index, so the order of the two addWidget() calls counts: 0 is
    // the value, 1 the input. The fixed height keeps the card from jumping when the page flips.
    _nameSlot = new QStackedWidget(info);
    _nameValue = valueLabel("nameValue");
    _nameInput = new QLineEdit(info);
    _nameInput->setObjectName(QStringLiteral("nameInput"));
    _nameInput->setAccessibleName(QStringLiteral("Full name"));
    _nameInput->setText(profile.name());
    _nameSlot->addWidget(_nameValue);
    _nameSlot->addWidget(_nameInput);
    _nameSlot->setFixedHeight(44);

    _emailValue = valueLabel("emailValue");
    _emailValue->setFixedHeight(44);

    _phoneSlot = new QStackedWidget(info);
    _phoneValue = valueLabel("phoneValue");
    _phoneInput = new QLineEdit(info);
    _phoneInput->setObjectName(QStringLiteral("phoneInput"));
    _phoneInput->setAccessibleName(QStringLiteral("Phone number"));
    _phoneInput->setPlaceholderText(QStringLiteral("+919876543210"));
    _phoneInput->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    // The validator limits what can be typed, and QLineEdit then emits returnPressed only for text
    // that the validator accepts. The button has no such filter, so _saveFlow() checks the number
    // itself.
    _phoneInput->setValidator(PhoneField::formatters(_phoneInput));
    _phoneInput->setText(profile.phone());
    _phoneSlot->addWidget(_phoneValue);
    _phoneSlot->addWidget(_phoneInput);
    _phoneSlot->setFixedHeight(44);
    // Enter in the inputs saves, as the button does.
    for (QLineEdit* input : {_nameInput, _phoneInput})
        connect(input, &QLineEdit::returnPressed, this, [this] {
            if (_editing && !_saving)
                _save();
        });

    fieldBox(QStringLiteral("FULL NAME"), _nameSlot);
    fieldBox(QStringLiteral("EMAIL ADDRESS"), _emailValue);
    fieldBox(QStringLiteral("PHONE NUMBER"), _phoneSlot);
    _fields = new QGridLayout();
    _fields->setHorizontalSpacing(24);
    _fields->setVerticalSpacing(14);
    infoColumn->addLayout(_fields);
    column->addWidget(info);

    // 5. The login password.
    auto* password = new QFrame(content);
    password->setObjectName(QStringLiteral("passwordCard"));
    password->setProperty("halvexCard", true);
    auto* passwordColumn = new QVBoxLayout(password);
    passwordColumn->setContentsMargins(20, 16, 20, 20);
    passwordColumn->setSpacing(10);
    auto* passwordTitle = text(QStringLiteral("Login Password"), HalvexTheme::Text::TitleLarge, password);
    passwordTitle->setObjectName(QStringLiteral("cardTitle"));
    passwordColumn->addWidget(passwordTitle);
    auto* passwordText = text(QStringLiteral("Your account has a login password. Forgot it? We can email you a code to set a "
                                             "new one."),
                              HalvexTheme::Text::BodyMedium, password);
    passwordText->setWordWrap(true);
    passwordColumn->addWidget(passwordText);
    _reset = new QPushButton(iconOf(Icon::Mail, Qt::white, 18), QStringLiteral("Reset Password"), password);
    _reset->setObjectName(QStringLiteral("resetPasswordButton"));
    _reset->setIconSize(QSize(18, 18));
    _reset->setCursor(Qt::PointingHandCursor);
    connect(_reset, &QPushButton::clicked, this, &ProfileScreen::_resetPassword);
    passwordColumn->addWidget(_reset, 0, Qt::AlignLeft);
    column->addWidget(password);
    column->addStretch(1);

    // QScrollArea needs the content's layout to be in place before setWidget(), or the content may
    // stay unseen.
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Connected last, because _refresh() touches the labels, both slots and the button, and these
    // must all exist by then.
    connect(&ProfileState::instance(), &ProfileState::changed, this, &ProfileScreen::_refresh);
    _infoCard->installEventFilter(this);
    _arrangeFields();
    _refresh();
}

bool ProfileScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The card's own width decides the columns, and it can change without the page being resized,
    // for example when a scroll bar appears. The event is passed on, so the card still lays itself
    // out.
    if (watched == _infoCard && event->type() == QEvent::Resize)
        _arrangeFields();
    return QWidget::eventFilter(watched, event);
}

void ProfileScreen::_arrangeFields()
{
    // Side by side, (width - 24) / 2 each, when the card is wider than 460; else stacked.
    const int columns = _infoCard->width() > 460 ? 2 : 1;
    // Rearranging can change the card's height and so bring another resize event. Its width is the
    // same, so the second call ends here instead of looping.
    if (columns == _columns)
        return;
    _columns = columns;
    for (QWidget* box : _fieldBoxes)
        _fields->removeWidget(box);
    // With two columns the name goes to (0, 0), the email to (0, 1) and the phone to (1, 0); with
    // one they go down column 0.
    for (int i = 0; i < _fieldBoxes.size(); ++i)
        _fields->addWidget(_fieldBoxes.at(i), i / columns, i % columns);
    // Both columns are set each time: going from two to one has to clear the stretch of column 1,
    // or the empty column could still claim width.
    for (int c = 0; c < 2; ++c)
        _fields->setColumnStretch(c, c < columns ? 1 : 0);
}

// Writes the view from ProfileState, _editing and _saving, so code that changes one of the flags
// has to call it afterwards.
void ProfileScreen::_refresh()
{
    const auto& profile = ProfileState::instance();
    _avatar->update();
    // The name and the email come from the account at the back end: shown cleaned.
    const QString name = cleanOutsideText(ProfileState::titleCase(profile.name()));
    const QString email = cleanOutsideText(profile.email());
    _name->setText(name);
    _email->setText(email.isEmpty() ? QStringLiteral("No email set") : email);
    _nameValue->setText(orDash(name));
    _emailValue->setText(orDash(email));
    _phoneValue->setText(orDash(profile.phone()));
    _nameSlot->setCurrentIndex(_editing ? 1 : 0);
    _phoneSlot->setCurrentIndex(_editing ? 1 : 0);
    _editSave->setLabel(_editing ? QStringLiteral("Save") : QStringLiteral("Edit Profile"));
    _editSave->setBusy(_saving);
}

void ProfileScreen::_save()
{
    // _saveFlow() sets _saving, so this check keeps a second save from starting while one is
    // waiting.
    if (!_editing || _saving)
        return;
    QCoro::connect(_saveFlow(), this, [] {});
}

QCoro::Task<void> ProfileScreen::_saveFlow()
{
    // Checked before _saving is set: on an error the page stays in editing with the typed text,
    // and the user can correct it and save again.
    if (const auto message = PhoneField::error(_phoneInput->text())) {
        showErrorToast(this, *message);
        _phoneInput->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    QPointer<ProfileScreen> self(this);
    _saving = true;
    _refresh();
    // Copied before the wait, so typing during the save does not alter what is sent.
    const QString name = _nameInput->text();
    const QString phone = _phoneInput->text();
    auto saving = ProfileState::instance().save(name, phone);
    co_await saving;
    if (!self)
        co_return;
    _saving = false;
    _editing = false;
    // A changed signal during the save would have refreshed with both flags still set, so the
    // slots and the button need this call to leave editing.
    _refresh();
    showSuccessToast(this, QStringLiteral("Profile updated"));
}

void ProfileScreen::_resetPassword()
{
    QCoro::connect(_resetFlow(), this, [] {});
}

QCoro::Task<void> ProfileScreen::_resetFlow()
{
    QPointer<ProfileScreen> self(this);
    const QString email = AuthSession::instance().email();
    auto dialog = showForgotPasswordDialog(this, email, true);
    // False ends the flow without a message, as does a page that is gone by then.
    const bool changed = co_await dialog;
    if (self && changed)
        showSuccessToast(this, QStringLiteral("Password changed. Use it the next time you sign in."));
}

void ProfileScreen::_pickAvatar()
{
    QCoro::connect(_pickFlow(), this, [] {});
}

QCoro::Task<void> ProfileScreen::_pickFlow()
{
    QPointer<ProfileScreen> self(this);
    auto* sheet = new AvatarSheet(this);
    auto picking = runModal(sheet);
    co_await picking;
    // The sheet reports no result here, so the page is redrawn after a dismissal too.
    if (self)
        _refresh();
}

} // namespace halvex
