#include "features/shell/placeholders.h"

#include "features/shell/page_stack.h"
#include "services/activity_filter.h"
#include "services/auth_session.h"
#include "services/profile_state.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvex {

namespace {

QLabel* label(const QString& text, HalvexTheme::Text style, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setFont(HalvexTheme::textFont(style));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(HalvexTheme::textColor(style).name()));
    l->setWordWrap(true);
    return l;
}

QCoro::Task<void> signIn(QPointer<LoginScreenPlaceholder> view, QString email, QString password,
                         std::function<void(bool)> setBusy)
{
    setBusy(true);
    const AuthResult result = co_await AuthSession::instance().login(email, password);
    if (result.succeeded()) {
        const auto& s = AuthSession::instance();
        if (s.userId())
            co_await ProfileState::instance().adoptAccount(*s.userId(), s.name(), s.email(), s.avatar());
        // The session's notification replaces this screen; nothing else to do.
        co_return;
    }
    if (!view)
        co_return;
    setBusy(false);
    showErrorToast(view, result.error.value_or(QStringLiteral("This account needs its email confirmed first.")));
}

} // namespace

LoginScreenPlaceholder::LoginScreenPlaceholder(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("loginScreenPlaceholder"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);

    auto* card = new QFrame(this);
    card->setProperty("halvexCard", true);
    card->setFixedWidth(380);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(12);
    column->addWidget(label(QStringLiteral("Sign in to Halvex"), HalvexTheme::Text::HeadlineMedium, card));
    column->addWidget(label(QStringLiteral("Sign-in screen placeholder: email and password only."),
                            HalvexTheme::Text::BodyMedium, card));
    _email = new QLineEdit(card);
    _email->setObjectName(QStringLiteral("placeholderEmail"));
    _email->setPlaceholderText(QStringLiteral("Email"));
    column->addWidget(_email);
    _password = new QLineEdit(card);
    _password->setObjectName(QStringLiteral("placeholderPassword"));
    _password->setPlaceholderText(QStringLiteral("Password"));
    _password->setEchoMode(QLineEdit::Password);
    column->addWidget(_password);
    _submit = new QPushButton(QStringLiteral("Sign in"), card);
    _submit->setObjectName(QStringLiteral("placeholderSignIn"));
    _submit->setCursor(Qt::PointingHandCursor);
    column->addWidget(_submit);
    connect(_submit, &QPushButton::clicked, this, &LoginScreenPlaceholder::_signIn);
    connect(_password, &QLineEdit::returnPressed, this, &LoginScreenPlaceholder::_signIn);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
}

void LoginScreenPlaceholder::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The form is ready to type into.
    _email->setFocus();
}

void LoginScreenPlaceholder::_signIn()
{
    if (_busy)
        return;
    const QString email = _email->text().trimmed();
    const QString password = _password->text();
    if (email.isEmpty() || password.isEmpty()) {
        showErrorToast(this, QStringLiteral("Enter your email and password."));
        return;
    }
    QPointer<LoginScreenPlaceholder> self(this);
    auto setBusy = [self](bool busy) {
        if (!self)
            return;
        self->_busy = busy;
        self->_submit->setEnabled(!busy);
    };
    QCoro::connect(signIn(self, email, password, setBusy), this, [] {});
}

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
    auto* top = new QHBoxLayout();
    auto* back = new QToolButton(this);
    back->setObjectName(QStringLiteral("pageBack"));
    back->setToolTip(QStringLiteral("Back"));
    back->setIcon(iconOf(Icon::ArrowLeft, argb(colors::kText), 20));
    back->setIconSize(QSize(20, 20));
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QToolButton::clicked, this, [this] { closePage(this); });
    top->addWidget(back);
    top->addWidget(label(title, HalvexTheme::Text::HeadlineMedium, this), 1);
    column->addLayout(top);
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
