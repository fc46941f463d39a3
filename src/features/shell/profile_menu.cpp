#include "features/shell/profile_menu.h"

#include "services/display_text.h"
#include "services/profile_state.h"
#include "theme.h"
#include "widgets/avatar.h"
#include "widgets/icons.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvex {

namespace {
constexpr int kAvatarSmall = 23;
constexpr qreal kAvatarSmallFont = 10;
constexpr int kAvatarLarge = 36;
constexpr qreal kAvatarLargeFont = 14;
constexpr QRgb kSignOut = 0xFFF43F5E;
constexpr QRgb kMenuText = 0xFF0B1E36;
constexpr QRgb kMenuMuted = 0xFF64748B;
constexpr QRgb kMenuLine = 0xFFE2E8F0;
constexpr QRgb kMenuHover = 0xFFF1F5F9;
} // namespace

ProfileButton::ProfileButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("profileButton"));
    setCursor(Qt::PointingHandCursor);
    setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
    setAttribute(Qt::WA_Hover);
    setAccessibleName(QStringLiteral("Account menu"));
    // The width follows the name, which changes when an account is adopted.
    setFixedSize(sizeHint());
    connect(&ProfileState::instance(), &ProfileState::changed, this, [this] {
        setFixedSize(sizeHint());
        update();
    });
}

QString ProfileButton::_name() const
{
    return cleanOutsideText(ProfileState::titleCase(ProfileState::instance().name()));
}

QSize ProfileButton::sizeHint() const
{
    // The advance can fall a pixel short of what eliding measures with hinting on; leave
    // room so a name that fits is never cut.
    const QString name = _name();
    const int text = qMin(qMax(fontMetrics().horizontalAdvance(name), fontMetrics().boundingRect(name).width()) + 4, 180);
    return {6 + kAvatarSmall + 8 + text + 6 + 14 + 10, 36};
}

void ProfileButton::setOpen(bool open)
{
    _open = open;
    update();
}

void ProfileButton::enterEvent(QEnterEvent* event)
{
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ProfileButton::leaveEvent(QEvent* event)
{
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ProfileButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath pill;
    pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(pill, QColor(255, 255, 255, (_hovered || _open) ? 34 : 20));
    p.setPen(QPen(QColor(255, 255, 255, 34), 1));
    p.drawPath(pill);

    const auto& profile = ProfileState::instance();
    const QPixmap avatar = avatarPixmap(profile.avatar(), profile.initials(), kAvatarSmall, kAvatarSmallFont,
                                        devicePixelRatioF());
    const qreal top = (height() - kAvatarSmall) / 2.0;
    p.drawPixmap(QPointF(6, top), avatar);

    const int textLeft = 6 + kAvatarSmall + 8;
    const int arrowLeft = width() - 10 - 14;
    p.setPen(Qt::white);
    p.drawText(QRect(textLeft, 0, arrowLeft - 6 - textLeft, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(_name(), Qt::ElideRight, arrowLeft - 6 - textLeft));

    const QPixmap arrow = iconPixmap(Icon::ChevronDown, QColor(255, 255, 255, 200), 14, devicePixelRatioF());
    p.save();
    p.translate(arrowLeft + 7, height() / 2.0);
    if (_open)
        p.rotate(180);
    p.drawPixmap(QPointF(-7, -7), arrow);
    p.restore();
}

ProfileMenu::ProfileMenu(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("profileMenu"));
    setFixedWidth(kWidth);
    setStyleSheet(QStringLiteral("#profileMenu { background: white; border-radius: 12px; }"
                                 "#profileMenu QLabel { background: transparent; }"
                                 "#profileMenu QPushButton { background: transparent; border: none; border-radius: 0;"
                                 " text-align: left; padding: 11px 16px; font-size: 13px; font-weight: 500; color: %1; }"
                                 "#profileMenu QPushButton:hover { background: %2; }"
                                 "#profileMenu QPushButton#menuSignOut { color: %3; }"
                                 "#profileMenu QFrame[menuLine=\"true\"] { background: %4; border: none; }")
                      .arg(css(kMenuText), css(kMenuHover), css(kSignOut), css(kMenuLine)));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 90));
    setGraphicsEffect(shadow);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(0);

    const auto& profile = ProfileState::instance();
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("profileMenuHeader"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 10, 16, 12);
    headerRow->setSpacing(12);
    headerRow->addWidget(buildAvatar(profile.avatar(), profile.initials(), kAvatarLarge, kAvatarLargeFont, header));
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    // The name and address come from the back end: plain text, cut with an ellipsis.
    auto* name = new OutsideLabel(ProfileState::titleCase(profile.name()), header);
    name->setObjectName(QStringLiteral("profileMenuName"));
    name->setTextFormat(Qt::PlainText); // the account's own text, never markup
    name->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(css(kMenuText)));
    names->addWidget(name);
    if (!profile.email().isEmpty()) {
        auto* email = new OutsideLabel(profile.email(), header);
        email->setObjectName(QStringLiteral("profileMenuEmail"));
        email->setTextFormat(Qt::PlainText);
        email->setFont(HalvexTheme::fontAt(12));
        email->setStyleSheet(QStringLiteral("color: %1;").arg(css(kMenuMuted)));
        names->addWidget(email);
    }
    headerRow->addLayout(names, 1);
    column->addWidget(header);

    struct Item {
        const char* key;
        QString label;
        Icon icon;
        QRgb color;
    };
    const Item items[] = {
        {"profile", QStringLiteral("My Profile"), Icon::Person, kMenuText},
        {"guide", QStringLiteral("Getting started"), Icon::Guide, kMenuText},
        {"settings", QStringLiteral("Settings"), Icon::Settings, kMenuText},
        {"about", QStringLiteral("About  ·  v1.0.2"), Icon::Info, kMenuText},
        {"signOut", QStringLiteral("Sign Out"), Icon::SignOut, kSignOut},
    };
    for (const Item& item : items) {
        auto* line = new QFrame(this);
        line->setProperty("menuLine", true);
        line->setFixedHeight(1);
        column->addWidget(line);
        auto* b = new QPushButton(item.label, this);
        const QString key = QString::fromLatin1(item.key);
        b->setObjectName(QStringLiteral("menu") + key.left(1).toUpper() + key.mid(1));
        b->setIcon(iconOf(item.icon, argb(item.color), 18));
        b->setIconSize(QSize(18, 18));
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QPushButton::clicked, this, [this, key] { Q_EMIT chosen(key); });
        column->addWidget(b);
    }
}

void ProfileMenu::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

ProfileMenuLayer::ProfileMenuLayer(QWidget* shell, QWidget* anchor)
    : QWidget(shell)
    , _anchor(anchor)
    , _menu(new ProfileMenu(this))
{
    setObjectName(QStringLiteral("profileMenuLayer"));
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(shell->rect());
    shell->installEventFilter(this);
    _menu->adjustSize();
    _place();
    // The keyboard goes to the menu while it is open, so Escape reaches it.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(QStringLiteral("Account menu"));
}

void ProfileMenuLayer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (auto* first = _menu->findChild<QPushButton*>(QStringLiteral("menuProfile")))
        first->setFocus(Qt::PopupFocusReason);
    else
        setFocus(Qt::PopupFocusReason);
}

void ProfileMenuLayer::hideEvent(QHideEvent* event)
{
    // The focus goes back to the profile button it came from.
    QWidget* focused = QApplication::focusWidget();
    if (_anchor && focused && isAncestorOf(focused))
        _anchor->setFocus(Qt::PopupFocusReason);
    QWidget::hideEvent(event);
}

void ProfileMenuLayer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        Q_EMIT dismissed();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ProfileMenuLayer::_place()
{
    setGeometry(parentWidget()->rect());
    const QPoint anchorBottomRight = _anchor->mapTo(parentWidget(), QPoint(_anchor->width(), _anchor->height()));
    const int x = qMax(8, anchorBottomRight.x() - _menu->width());
    _menu->move(x, anchorBottomRight.y() + 8);
}

bool ProfileMenuLayer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        _place();
    return QWidget::eventFilter(watched, event);
}

void ProfileMenuLayer::mousePressEvent(QMouseEvent* event)
{
    // Presses on the menu itself go to the menu; anything reaching the layer is outside.
    event->accept();
    Q_EMIT dismissed();
}

} // namespace halvex
