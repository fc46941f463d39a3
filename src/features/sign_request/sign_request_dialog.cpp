#include "features/sign_request/sign_request_dialog.h"

#include "services/sign_request_service.h"
#include "services/user_ws_client.h" // sign_request_service.h holds a QPointer to it
#include "services/token/token_service.h"
#include "theme.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/sign_anim.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace halvex {

namespace {

constexpr QRgb kCardBg = 0xFFF4F8FC;
constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kViolet = 0xFF7C3AED;
constexpr QRgb kAmber = 0xFFD97706;
constexpr QRgb kGreen = colors::kSuccess;
constexpr QRgb kRed = colors::kDanger;
constexpr QRgb kGrey = 0xFF475569;
constexpr QRgb kLabel = 0xFF64748B;
constexpr QRgb kInk = colors::kInk;
constexpr QRgb kGold = 0xFFB07A12;
constexpr int kMaxWidth = 460;
constexpr int kRadius = 20;
constexpr int kLabelColumn = 92;
const QString kDash = QStringLiteral("—");

SignRequestDialogTimings& timingsRef()
{
    static SignRequestDialogTimings timings;
    return timings;
}

// The colour at another opacity, as a style-sheet value.
QString tint(QRgb color, double opacity)
{
    return css(qRgba(qRed(color), qGreen(color), qBlue(color), qRound(255 * opacity)));
}

// Through the palette rather than a style sheet of its own: much cheaper to build, and
// the application's style sheet sets no colour for labels.
void setTextColor(QWidget* widget, QRgb color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, argb(color));
    palette.setColor(QPalette::Text, argb(color));
    widget->setPalette(palette);
}

QLabel* textLabel(const QString& text, double px, QFont::Weight weight, QRgb color, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setFont(HalvexTheme::fontAt(px, weight));
    setTextColor(label, color);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* iconLabel(const QPixmap& pixmap, QWidget* parent = nullptr)
{
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->setFixedSize(pixmap.deviceIndependentSize().toSize());
    return label;
}

QFont monoFont(double px, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qRound(px));
    font.setWeight(weight);
    return font;
}

QString filledButtonStyle(QRgb color)
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                          " padding: 11px 16px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { background: %3; color: rgba(255, 255, 255, 220); }")
        .arg(css(color), tint(color, 0.88), tint(color, 0.45));
}

QString outlinedButtonStyle(QRgb color)
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %1;"
                          " border-radius: 10px; padding: 10px 16px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { color: %3; border-color: %3; }")
        .arg(css(color), tint(color, 0.07), tint(color, 0.4));
}

QPushButton* dialogButton(const QString& text, QRgb color, bool filled, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    button->setStyleSheet(filled ? filledButtonStyle(color) : outlinedButtonStyle(color));
    return button;
}

// Two buttons side by side, the second twice as wide.
QHBoxLayout* buttonPair(QPushButton* first, QPushButton* second)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(first, 1);
    row->addWidget(second, 2);
    return row;
}

// A small turning arc for work under way.
class Spinner : public QWidget {
public:
    Spinner(QRgb color, int size, QWidget* parent = nullptr)
        : QWidget(parent)
        , _color(argb(color))
    {
        setObjectName(QStringLiteral("spinner"));
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* turn = new QVariantAnimation(this);
        turn->setStartValue(0.0);
        turn->setEndValue(360.0);
        turn->setDuration(900);
        turn->setLoopCount(-1);
        connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            _angle = v.toReal();
            update();
        });
        turn->start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(_color, 2, Qt::SolidLine, Qt::RoundCap));
        const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.drawArc(r, qRound(-_angle * 16), 270 * 16);
    }

private:
    QColor _color;
    qreal _angle = 0;
};

// A spinner and a text, placed inside a button while it waits.
void showWorking(QPushButton* button, QRgb color, const QString& text)
{
    button->setText(QString());
    button->setIcon(QIcon());
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(new Spinner(color, 14));
    auto* label = textLabel(text, 14, QFont::DemiBold, color);
    label->setObjectName(QStringLiteral("workingText"));
    layout->addWidget(label);
    layout->addStretch(1);
    button->setMinimumHeight(40);
}

// One line of text cut with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, QWidget* parent = nullptr)
        : QLabel(parent)
        , _full(text)
    {
        setToolTip(text);
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    QString fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString _full;
};

// The header: the kind's icon in a rounded square, the title and who asks for what, on a
// light gradient of the kind's accent. It paints the card's top corners itself.
class Header : public QWidget {
public:
    Header(const IncomingSignRequest& request, QWidget* parent)
        : QWidget(parent)
        , _accent(argb(request.totp ? kViolet : kBlue))
    {
        setObjectName(QStringLiteral("signDialogHeader"));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(22, 20, 22, 18);
        layout->setSpacing(14);

        auto* badge = new QLabel(this);
        badge->setFixedSize(46, 46);
        badge->setAlignment(Qt::AlignCenter);
        badge->setPixmap(request.totp ? iconPixmap(Icon::Code, _accent, 24)
                                      : iconPixmap(Icon::Signature, _accent, 24));
        badge->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 13px;")
                                 .arg(tint(_accent.rgba(), 0.14), tint(_accent.rgba(), 0.28)));
        layout->addWidget(badge, 0, Qt::AlignVCenter);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = textLabel(request.totp ? QStringLiteral("Verification code requested")
                                             : QStringLiteral("Signing request"),
                                17, QFont::Bold, kInk, this);
        title->setObjectName(QStringLiteral("signDialogTitle"));
        auto* line = new ElidedLabel(request.who() + QStringLiteral(" · ") + request.target(), this);
        line->setObjectName(QStringLiteral("signDialogSubtitle"));
        line->setFont(HalvexTheme::fontAt(12.5));
        setTextColor(line, kGrey);
        texts->addWidget(title);
        texts->addWidget(line);
        layout->addLayout(texts, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath top;
        top.addRoundedRect(QRectF(0, 0, width(), height() + kRadius), kRadius, kRadius);
        p.setClipPath(top);
        QLinearGradient gradient(0, 0, width(), height());
        QColor strong = _accent;
        strong.setAlphaF(0.16f);
        QColor faint = _accent;
        faint.setAlphaF(0.03f);
        gradient.setColorAt(0, strong);
        gradient.setColorAt(1, faint);
        p.fillRect(rect(), gradient);
        QColor rule = _accent;
        rule.setAlphaF(0.14f);
        p.fillRect(QRectF(0, height() - 1, width(), 1), rule);
    }

private:
    QColor _accent;
};

} // namespace

void setSignRequestDialogTimings(const SignRequestDialogTimings& timings)
{
    timingsRef() = timings;
}

const SignRequestDialogTimings& signRequestDialogTimings()
{
    return timingsRef();
}

QString shortHash(const QString& documentHash)
{
    const QStringList parts = documentHash.split(QLatin1Char('|'));
    QString hash = parts.size() > 1 ? parts.at(1) : documentHash;
    const qsizetype colon = hash.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0)
        hash = hash.mid(colon + 1);
    static const QRegularExpression notHex(QStringLiteral("[^0-9a-fA-F]"));
    hash.remove(notHex);
    if (hash.size() > 24)
        hash = hash.left(12) + QStringLiteral("…") + hash.right(12);
    return hash.toUpper();
}

QString spacedCode(const QString& code)
{
    if (code.isEmpty())
        return QStringLiteral("——————");
    QStringList characters;
    for (const QChar c : code)
        characters << QString(c);
    return characters.join(QLatin1Char(' '));
}

CountdownLook countdownLook(qint64 msLeft)
{
    const qint64 seconds = msLeft < 0 ? -1 : msLeft / 1000;
    if (seconds < 1)
        return {QStringLiteral("This code has expired — ask the host to start the signing again."), kRed, true, true};
    const QString text = QStringLiteral("Valid for %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds <= 30)
        return {text, kAmber, true, false};
    return {text, kGrey, false, false};
}

// ---- countdown ---------------------------------------------------------------------

_TotpCountdown::_TotpCountdown(QDateTime expiresAt, QWidget* parent)
    : QWidget(parent)
    , _expiresAt(std::move(expiresAt))
    , _icon(new QLabel(this))
    , _text(new QLabel(this))
    , _timer(new QTimer(this))
{
    setObjectName(QStringLiteral("totpCountdown"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    _text->setObjectName(QStringLiteral("countdownText"));
    _text->setWordWrap(true);
    _text->setTextFormat(Qt::PlainText);
    layout->addWidget(_icon, 0, Qt::AlignTop);
    layout->addWidget(_text, 1);
    connect(_timer, &QTimer::timeout, this, &_TotpCountdown::refresh);
    _timer->start(signRequestDialogTimings().countdownTick);
    refresh();
}

void _TotpCountdown::refresh()
{
    _look = countdownLook(signRequestDialogTimings().now().msecsTo(_expiresAt));
    const QColor color = argb(_look.color);
    _icon->setPixmap(iconPixmap(_look.expired ? Icon::Warning : Icon::Clock, color, 15));
    _text->setText(_look.text);
    _text->setFont(HalvexTheme::fontAt(12.5, _look.bold ? QFont::Bold : QFont::Normal));
    setTextColor(_text, _look.color);
}

// ---- the dialog --------------------------------------------------------------------

namespace {

ModalOptions signDialogOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("signRequestDialog");
    options.barrierOpacity = 0.55;
    options.maxWidth = kMaxWidth;
    options.cardColor = kCardBg;
    options.radius = kRadius;
    // No close button: only the dialog's own actions end it.
    options.closeOnEscape = false;
    options.closeOnBarrierClick = false;
    return options;
}

} // namespace

_SignRequestDialog::_SignRequestDialog(IncomingSignRequest request, QWidget* window)
    : ModalLayer(window, signDialogOptions())
    , _request(std::move(request))
{
    card()->setObjectName(QStringLiteral("signDialogCard"));
    _column = new QWidget;
    _column->setObjectName(QStringLiteral("signDialogColumn"));
    _cardLayout = new QVBoxLayout(_column);
    _cardLayout->setContentsMargins(0, 0, 0, 0);
    _cardLayout->setSpacing(0);
    _cardLayout->addWidget(new Header(_request, _column));
    setContent(_column);

    _pin = new QLineEdit(_column);
    _pin->setObjectName(QStringLiteral("pinField"));
    _pin->setPlaceholderText(QStringLiteral("PIN"));
    _pin->setEchoMode(QLineEdit::Password);
    _pin->setFont(HalvexTheme::fontAt(15, QFont::DemiBold));
    _pin->setStyleSheet(QStringLiteral("QLineEdit { background: white; color: %1; border: 1.5px solid %2;"
                                       " border-radius: 10px; padding: 9px 8px 9px 12px; lineedit-password-character: 8226; }"
                                       "QLineEdit:focus { border-color: %3; }"
                                       "QLineEdit:disabled { background: %4; color: %5; }")
                            .arg(css(kInk), css(0xFFCBD5E1), css(kBlue), css(0xFFEEF2F6), css(kLabel)));
    _pin->setAttribute(Qt::WA_MacShowFocusRect, false);
    _pin->hide();
    auto* eye = _pin->addAction(QIcon(iconPixmap(Icon::Eye, argb(kLabel), 18)), QLineEdit::TrailingPosition);
    eye->setObjectName(QStringLiteral("showPinAction"));
    eye->setToolTip(QStringLiteral("Show PIN"));
    connect(eye, &QAction::triggered, this, &_SignRequestDialog::_toggleShowPin);
    connect(_pin, &QLineEdit::returnPressed, this, &_SignRequestDialog::_approve);

    _copyTimer = new QTimer(this);
    _copyTimer->setSingleShot(true);
    connect(_copyTimer, &QTimer::timeout, this, [this] {
        _copied = false;
        _updateChip();
    });

    auto& service = SignRequestService::instance();
    connect(&service, &SignRequestService::changed, this, &_SignRequestDialog::_watch);
    // Whether the PIN or the "connect the token" notice shows follows the token.
    connect(&TokenService::instance(), &TokenService::changed, this, [this] {
        if (!isClosed() && _stage == _Stage::Input)
            _build();
    });

    _build();
}

_SignRequestDialog::~_SignRequestDialog() = default;

bool _SignRequestDialog::_isCurrent() const
{
    const auto& current = SignRequestService::instance().current();
    return current && current->sessionId == _request.sessionId;
}

void _SignRequestDialog::_close()
{
    if (isClosed())
        return;
    _copyTimer->stop();
    _pin->clear();
    // Deleted by whoever awaits the close.
    closeLayer(0);
}

void _SignRequestDialog::_setStage(_Stage stage)
{
    _stage = stage;
    _build();
}

void _SignRequestDialog::_build()
{
    const bool pinHadFocus = _pin->hasFocus();
    QWidget* body = nullptr;
    _chip = nullptr;
    if (_stage != _Stage::Input)
        body = _buildResultBody();
    else
        body = _request.totp ? _buildCodeBody() : _buildSignBody();
    if (_pin->parentWidget() != body) {
        _pin->hide();
        _pin->setParent(_column);
    }
    if (_body) {
        // Later: the old body may hold the button whose click led here.
        _cardLayout->removeWidget(_body);
        _body->hide();
        _body->deleteLater();
    }
    _body = body;
    _cardLayout->addWidget(_body);
    _body->show();
    if (_pin->parentWidget() == body) {
        _pin->setEnabled(!_busy);
        _pin->show();
        // It takes the focus when it appears, and keeps it across rebuilds.
        if (!_pinWasShown || pinHadFocus)
            _pin->setFocus(Qt::OtherFocusReason);
        _pinWasShown = true;
    } else {
        _pinWasShown = false;
    }
}

QWidget* _SignRequestDialog::_row(const QPixmap& icon, const QString& label, const QString& value)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("row:") + label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(iconLabel(icon), 0, Qt::AlignTop);
    auto* name = textLabel(label, 12.5, QFont::Medium, kLabel);
    name->setFixedWidth(kLabelColumn);
    layout->addWidget(name, 0, Qt::AlignTop);
    auto* shown = textLabel(value.isEmpty() ? kDash : value, 13, QFont::DemiBold, kInk);
    shown->setObjectName(QStringLiteral("rowValue"));
    shown->setWordWrap(true);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(shown, 1);
    return row;
}

QWidget* _SignRequestDialog::_fromRow()
{
    const QString from = _request.hostProfile.isEmpty()
        ? _request.hostName
        : _request.hostProfile + QStringLiteral(" · ") + _request.hostName;
    return _row(iconPixmap(Icon::Hosts, argb(kLabel), 16), QStringLiteral("From"), from);
}

QWidget* _SignRequestDialog::_documentNotice()
{
    const auto& service = SignRequestService::instance();
    QRgb color = kGreen;
    QString text;
    bool action = false;
    bool fetching = false;
    if (_request.docFetchFailed) {
        color = kRed;
        text = QStringLiteral("The host couldn't attach the document. Cross-verify what you're signing with the host "
                              "before you approve.");
    } else if (!_request.docAvailable) {
        color = kAmber;
        text = QStringLiteral("No document preview for this request — confirm what you are signing with the host if unsure.");
    } else {
        action = true;
        switch (service.docState()) {
        case DocState::None:
            text = QStringLiteral("The host captured this document. Review it before approving.");
            break;
        case DocState::Fetching:
            text = QStringLiteral("The host captured this document. Review it before approving.");
            fetching = true;
            break;
        case DocState::Opened:
            text = QStringLiteral("Document opened — review it, then approve. A copy is saved on this PC.");
            break;
        case DocState::Failed:
            color = kRed;
            text = service.docError().isEmpty() ? QStringLiteral("Could not open the document.") : service.docError();
            break;
        }
    }

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("docNotice"));
    box->setProperty("noticeColor", QVariant::fromValue<quint32>(color));
    box->setStyleSheet(QStringLiteral("QFrame#docNotice { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(tint(color, 0.08), tint(color, 0.32)));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(12, 10, 10, 10);
    layout->setSpacing(10);
    const bool warning = color != kGreen;
    layout->addWidget(iconLabel(iconPixmap(warning ? Icon::Warning : Icon::Document, argb(color), 18)), 0,
                      Qt::AlignTop);
    auto* label = textLabel(text, 12.5, QFont::Medium, color);
    label->setObjectName(QStringLiteral("docNoticeText"));
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    if (action) {
        auto* view = new QPushButton(fetching ? QString() : QStringLiteral("View"));
        view->setObjectName(QStringLiteral("viewButton"));
        view->setCursor(Qt::PointingHandCursor);
        view->setFont(HalvexTheme::fontAt(12.5, QFont::DemiBold));
        view->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2;"
                                           " border-radius: 8px; padding: 6px 12px; }"
                                           "QPushButton:hover { background: %3; }")
                                .arg(css(color), tint(color, 0.45), tint(color, 0.1)));
        if (fetching) {
            view->setEnabled(false);
            showWorking(view, color, QStringLiteral("Fetching…"));
            view->setMinimumWidth(112);
            view->setMinimumHeight(30);
        }
        connect(view, &QPushButton::clicked, this, &_SignRequestDialog::_view);
        layout->addWidget(view, 0, Qt::AlignVCenter);
    }
    return box;
}

QWidget* _SignRequestDialog::_buildSignBody()
{
    auto& service = SignRequestService::instance();
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("signBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(10);

    const QColor rowIcon = argb(kLabel);
    layout->addWidget(_row(iconPixmap(Icon::Certificate, rowIcon, 16), QStringLiteral("Certificate"),
                           service.certLabel(_request)));
    if (!_request.website.isEmpty())
        layout->addWidget(_row(iconPixmap(Icon::Globe, rowIcon, 16), QStringLiteral("Website"), _request.website));
    if (!_request.appName.isEmpty())
        layout->addWidget(_row(iconPixmap(Icon::App, rowIcon, 16), QStringLiteral("Application"), _request.appName));
    layout->addWidget(_fromRow());
    QWidget* hash = _row(iconPixmap(Icon::Hash, rowIcon, 16), _request.hashAlgorithm + QStringLiteral(" hash"),
                         shortHash(_request.documentHash));
    hash->findChild<QLabel*>(QStringLiteral("rowValue"))->setFont(monoFont(12.5, QFont::DemiBold));
    layout->addWidget(hash);
    layout->addSpacing(4);
    layout->addWidget(_documentNotice());
    layout->addSpacing(6);

    const bool tokenConnected = TokenService::instance().connected();
    if (tokenConnected) {
        auto* caption = textLabel(QStringLiteral("ENTER YOUR TOKEN PIN"), 11, QFont::Bold, kLabel);
        caption->setObjectName(QStringLiteral("pinCaption"));
        QFont font = caption->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        caption->setFont(font);
        layout->addWidget(caption);
        layout->addWidget(_pin);
    } else {
        auto* notice = new QWidget;
        notice->setObjectName(QStringLiteral("tokenNotice"));
        auto* row = new QHBoxLayout(notice);
        row->setContentsMargins(0, 2, 0, 2);
        row->setSpacing(8);
        row->addWidget(iconLabel(iconPixmap(Icon::Token, argb(kAmber), 18)), 0, Qt::AlignTop);
        auto* text = textLabel(QStringLiteral("Connect the token that holds this certificate to approve."), 13,
                               QFont::DemiBold, kAmber);
        text->setObjectName(QStringLiteral("tokenNoticeText"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        layout->addWidget(notice);
    }
    layout->addSpacing(8);

    auto* reject = dialogButton(QStringLiteral("Reject"), kRed, false, QStringLiteral("rejectButton"));
    reject->setEnabled(!_busy);
    connect(reject, &QPushButton::clicked, this, &_SignRequestDialog::_reject);
    // "&&" shows one "&"; a single one would mark a keyboard shortcut.
    auto* approve = dialogButton(QStringLiteral("Approve && Sign"), kGreen, true, QStringLiteral("approveButton"));
    approve->setEnabled(!_busy && tokenConnected);
    if (_busy) {
        showWorking(approve, 0xFFFFFFFF, QStringLiteral("Signing…"));
    } else {
        approve->setIcon(QIcon(iconPixmap(Icon::Signature, Qt::white, 18)));
        approve->setIconSize(QSize(18, 18));
    }
    connect(approve, &QPushButton::clicked, this, &_SignRequestDialog::_approve);
    layout->addLayout(buttonPair(reject, approve));
    return body;
}

QWidget* _SignRequestDialog::_buildCodeBody()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("codeBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(10);
    layout->addWidget(_fromRow());
    layout->addSpacing(4);

    auto* captionRow = new QHBoxLayout;
    auto* caption = textLabel(QStringLiteral("READ THIS CODE TO THE HOST"), 11, QFont::Bold, kLabel);
    QFont font = caption->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    caption->setFont(font);
    captionRow->addWidget(caption, 1);
    const bool hasCode = !_request.code.isEmpty();
    if (hasCode) {
        _chip = new QPushButton;
        _chip->setObjectName(QStringLiteral("copyChip"));
        _chip->setCursor(Qt::PointingHandCursor);
        _chip->setFont(HalvexTheme::fontAt(11.5, QFont::DemiBold));
        _chip->setIconSize(QSize(13, 13));
        connect(_chip, &QPushButton::clicked, this, &_SignRequestDialog::_copyCode);
        captionRow->addWidget(_chip);
        _updateChip();
    }
    layout->addLayout(captionRow);

    auto* code = new QPushButton(spacedCode(_request.code));
    code->setObjectName(QStringLiteral("codeBox"));
    code->setFont(monoFont(30, QFont::Bold));
    code->setCursor(hasCode ? Qt::PointingHandCursor : Qt::ArrowCursor);
    code->setMinimumHeight(78);
    code->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                       " border-radius: 14px; padding: 16px; font-family: \"%4\"; font-size: 30px;"
                                       " font-weight: 700; }")
                            .arg(tint(kGold, 0.10), css(kInk), tint(kGold, 0.35), code->font().family()));
    if (hasCode)
        connect(code, &QPushButton::clicked, this, &_SignRequestDialog::_copyCode);
    layout->addWidget(code);

    if (_request.expiresAt)
        layout->addWidget(new _TotpCountdown(*_request.expiresAt));
    auto* explain = textLabel(QStringLiteral("The host enters this code to complete the signature on that PC."), 12.5,
                              QFont::Normal, kGrey);
    explain->setWordWrap(true);
    layout->addWidget(explain);
    layout->addSpacing(6);

    auto* done = dialogButton(QStringLiteral("Done"), kBlue, true, QStringLiteral("doneButton"));
    connect(done, &QPushButton::clicked, this, &_SignRequestDialog::_done);
    layout->addWidget(done);
    return body;
}

void _SignRequestDialog::_updateChip()
{
    if (!_chip)
        return;
    _chip->setText(_copied ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    _chip->setIcon(QIcon(iconPixmap(_copied ? Icon::Success : Icon::Copy, argb(kGold), 13)));
    _chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 11px;"
                                        " padding: 4px 10px; font-size: 12px; font-weight: 600; }")
                             .arg(tint(kGold, _copied ? 0.26 : 0.12), css(kGold)));
}

QWidget* _SignRequestDialog::_buildResultBody()
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("resultBody"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(26, 30, 26, 26);
    layout->setSpacing(0);

    QWidget* mark = nullptr;
    QString title;
    QRgb titleColor = kInk;
    QString text;
    switch (_stage) {
    case _Stage::Input:
    case _Stage::Signing:
        mark = new SignPulse(Icon::Signature, argb(kBlue));
        title = QStringLiteral("Signing on your token…");
        text = QStringLiteral("Keep the token connected. This takes a moment.");
        break;
    case _Stage::Success:
        mark = new SignResultMark(true);
        title = QStringLiteral("Signed successfully");
        titleColor = kGreen;
        text = QStringLiteral("The signature has been sent back to the host.");
        break;
    case _Stage::Failure:
        mark = new SignResultMark(false);
        title = QStringLiteral("Could not sign");
        titleColor = kRed;
        text = _error.value_or(QStringLiteral("Signing failed."));
        break;
    }
    layout->addWidget(mark, 0, Qt::AlignHCenter);
    layout->addSpacing(18);
    auto* titleLabel = textLabel(title, 17, QFont::Bold, titleColor);
    titleLabel->setObjectName(QStringLiteral("resultTitle"));
    titleLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(titleLabel);
    layout->addSpacing(8);
    auto* textBelow = textLabel(text, 13, QFont::Normal, kGrey);
    textBelow->setObjectName(QStringLiteral("resultText"));
    textBelow->setAlignment(Qt::AlignHCenter);
    textBelow->setWordWrap(true);
    layout->addWidget(textBelow);

    if (_stage == _Stage::Failure) {
        layout->addSpacing(24);
        auto* reject = dialogButton(QStringLiteral("Reject"), kRed, false, QStringLiteral("rejectButton"));
        connect(reject, &QPushButton::clicked, this, &_SignRequestDialog::_rejectAfterFailure);
        auto* again = dialogButton(QStringLiteral("Try again"), kBlue, true, QStringLiteral("tryAgainButton"));
        connect(again, &QPushButton::clicked, this, &_SignRequestDialog::_tryAgain);
        layout->addLayout(buttonPair(reject, again));
        again->setFocus(Qt::OtherFocusReason);
    } else {
        layout->addSpacing(8);
    }
    return body;
}

// ---- actions -----------------------------------------------------------------------

void _SignRequestDialog::_approve()
{
    if (isClosed() || _busy || _stage != _Stage::Input || _pin->text().isEmpty())
        return;
    if (!_isCurrent()) {
        _close();
        return;
    }
    QCoro::connect(_runApproval(_pin->text()), this, [] {});
}

QCoro::Task<void> _SignRequestDialog::_runApproval(QString pin)
{
    QPointer<_SignRequestDialog> self(this);
    _busy = true;
    _error.reset();
    _setStage(_Stage::Signing);
    const std::optional<QString> failure = co_await SignRequestService::instance().approve(std::move(pin));
    if (!self || isClosed())
        co_return;
    if (!failure) {
        _setStage(_Stage::Success);
        co_await QCoro::sleepFor(signRequestDialogTimings().successClose);
        if (self)
            _close();
        co_return;
    }
    _busy = false;
    _error = *failure;
    _setStage(_Stage::Failure);
}

void _SignRequestDialog::_reject()
{
    if (_busy)
        return;
    if (_isCurrent())
        SignRequestService::instance().reject();
    _close();
}

void _SignRequestDialog::_rejectAfterFailure()
{
    // The host may have withdrawn this request while the failure showed; the service's
    // current request is then another one, which the user has not seen: leave it alone.
    if (_isCurrent())
        SignRequestService::instance().reject();
    _close();
}

void _SignRequestDialog::_tryAgain()
{
    if (!_isCurrent()) {
        // Nothing left to try again: the request was withdrawn or answered meanwhile.
        _close();
        return;
    }
    _error.reset();
    _pin->clear();
    _pinWasShown = false;
    _setStage(_Stage::Input);
}

void _SignRequestDialog::_done()
{
    if (_isCurrent())
        SignRequestService::instance().dismissTotp();
    _close();
}

void _SignRequestDialog::_view()
{
    if (!isClosed())
        SignRequestService::instance().requestDocument(_request);
}

void _SignRequestDialog::_toggleShowPin()
{
    _showPin = !_showPin;
    _pin->setEchoMode(_showPin ? QLineEdit::Normal : QLineEdit::Password);
    if (auto* eye = _pin->findChild<QAction*>(QStringLiteral("showPinAction"))) {
        eye->setIcon(QIcon(iconPixmap(_showPin ? Icon::EyeOff : Icon::Eye, argb(kLabel), 18)));
        eye->setToolTip(_showPin ? QStringLiteral("Hide PIN") : QStringLiteral("Show PIN"));
    }
}

void _SignRequestDialog::_copyCode()
{
    if (isClosed() || _request.code.isEmpty())
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(_request.code);
    _copied = true;
    _copyTimer->start(signRequestDialogTimings().copiedFor); // restarts a running one
    _updateChip();
}

void _SignRequestDialog::_watch()
{
    if (isClosed() || _stage != _Stage::Input)
        return;
    if (!_isCurrent()) {
        _close();
        return;
    }
    _build();
}

// ---- opening -----------------------------------------------------------------------

QCoro::Task<void> showSignRequestDialog(QWidget* context, IncomingSignRequest request)
{
    QWidget* window = context ? context->window() : nullptr;
    if (!window)
        co_return;
    auto* dialog = new _SignRequestDialog(std::move(request), window);
    co_await runModal(dialog);
}

} // namespace halvex
