/*
 * Shows the connected token as a chip and, on a click, as a dialog with a card for each of its
 * certificates. Chip and dialog follow the shared TokenService, and the dialog also follows
 * CertRegistry: a changed signal calls _rebuild, which reads the state anew instead of patching
 * what is on show. A click on the chip either looks for the token again or opens the details,
 * depending on the state last read. From a card the way leads on to the certificate's details or,
 * if nothing stands against it, to the registration dialog.
 */
#include "features/certificates/token_views.h"

#include "features/certificates/cert_detail_dialog.h"
#include "features/certificates/cert_status.h"
#include "features/certificates/cert_widgets.h"
#include "features/certificates/register_dialog.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/display_text.h"
#include "services/token/token_service.h"
#include "theme.h"
#include "widgets/outside_label.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace halvex {

using namespace certview;

namespace {

// The chip's dot is amber while the service is busy, red without a token and green with one. The
// amber also marks the "Not checked" status line in the dialog.
constexpr QRgb kAmberDot = 0xFFF59E0B;
constexpr QRgb kRedDot = 0xFFF43F5E;
constexpr QRgb kGreenDot = 0xFF10B981;
constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kMuted = 0xFF64748B;

// "assets/img/WD.png" → the file beside the executable (or under $HALVEX_ASSETS).
QPixmap assetPixmap(const QString& asset, int size)
{
    // The first seven characters are cut when they are "assets/": "assets/img/green_tick.png"
    // becomes "img/green_tick.png". Any other path is passed on unchanged.
    QString relative = asset;
    if (relative.startsWith(QLatin1String("assets/")))
        relative = relative.mid(7);
    QPixmap pixmap(AppConfig::assetPath(relative));
    // An empty pixmap tells the caller to use its own fallback: the coloured dot in the chip, a
    // drawn icon in the dialog.
    if (pixmap.isNull())
        return {};
    // The result has up to twice the asked size, 32 px for a size of 16, to stay sharp on dense
    // screens. Its device pixel ratio is not set, so callers must draw it into a fixed rectangle
    // or scale it down.
    return pixmap.scaled(size * 2, size * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// ---- token chip ----------------------------------------------------------------------

_TokenChip::_TokenChip(QWidget* parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("tokenChip"));
    setFont(HalvexTheme::fontAt(12.5, QFont::DemiBold));
    setFixedHeight(32);
    connect(&TokenService::instance(), &TokenService::changed, this, &_TokenChip::_rebuild);
    connect(this, &QAbstractButton::clicked, this, &_TokenChip::_onClick);
    // The signal reports later changes only, so the state at the time of creation has to be read
    // here.
    _rebuild();
}

// Translates the service's state into what paintEvent, sizeHint and _onClick use. The order of the
// tests matters: connecting wins over checking, and hasToken() counts only when neither is going
// on, so a busy chip does not claim that a token is present or missing.
void _TokenChip::_rebuild()
{
    const TokenService& tokens = TokenService::instance();
    // Image and count are set again only in the connected branch. Without this reset, a removed
    // token's picture would stay in the chip.
    _image = {};
    _count = 0;
    if (tokens.connecting()) {
        _state = State::connecting;
        _dot = kAmberDot;
        _text = QStringLiteral("Connecting…");
    } else if (tokens.checking()) {
        _state = State::checking;
        _dot = kAmberDot;
        _text = QStringLiteral("Checking token…");
    } else if (!tokens.hasToken()) {
        _state = State::disconnected;
        _dot = kRedDot;
        _text = QStringLiteral("Token disconnected");
    } else {
        _state = State::connected;
        _dot = kGreenDot;
        // The emptiness test comes after the cleaning, because a label that is not empty may have
        // nothing left to show once it is cleaned.
        _text = cleanOutsideText(tokens.tokenLabel());
        if (_text.isEmpty())
            _text = QStringLiteral("Token connected");
        if (const auto asset = tokens.tokenImageAsset())
            _image = assetPixmap(*asset, 16);
        _count = int(tokens.certs().size());
    }
    // While the service is busy the chip is disabled, so a click cannot start another refresh on
    // top of the running work.
    const bool busy = _state == State::connecting || _state == State::checking;
    setEnabled(!busy);
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // Screen readers get the count and what a click does, such as "Office, 1 signing certificate,
    // show token details" or, with two, "Office, 2 signing certificates, …". The busy states give
    // just their text, as a click does nothing then.
    setAccessibleName(_state == State::connected
                          ? QStringLiteral("%1, %2 signing certificate%3, show token details")
                                .arg(_text)
                                .arg(_count)
                                .arg(_count == 1 ? QString() : QStringLiteral("s"))
                      : _state == State::disconnected ? _text + QStringLiteral(", check again")
                                                      : _text);
    // The token's whole name above what a click does: the chip may cut a long name.
    setToolTip(_state == State::connected ? plainToolTip(_text + QStringLiteral("\nToken details"))
                                          : _state == State::disconnected ? QStringLiteral("Check for the token again")
                                                                          : QString());
    // The hinted width depends on the text and the state, so the layout has to ask for it again;
    // update() alone would merely repaint at the old size.
    updateGeometry();
    update();
}

void _TokenChip::_onClick()
{
    switch (_state) {
    case State::disconnected: {
        auto& tokens = TokenService::instance();
        // The outcome is not taken from the task: it comes back through TokenService::changed,
        // which rebuilds the chip.
        QCoro::connect(tokens.refresh(), &tokens, [] {});
        break;
    }
    case State::connected:
        showTokenDetails(this);
        break;
    // The remaining states are the busy ones, in which the chip is disabled.
    default:
        break;
    }
}

QSize _TokenChip::sizeHint() const
{
    // Margin, image slot, gap, text and margin, with the text capped at 220 px so that a long name
    // is cut and not the layout stretched. A connected token adds 42 px for badge and arrow. A
    // text of 100 px gives 12 + 16 + 8 + 106 + 12 = 154, or 196 when connected. paintEvent uses
    // the same numbers, so both must change together.
    int w = 12 + 16 + 8 + qMin(220, fontMetrics().horizontalAdvance(_text) + 6) + 12;
    if (_state == State::connected)
        w += 6 + 20 + 4 + 12;
    return {w, 32};
}

void _TokenChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset of half a pixel centres the 1 px outline on whole pixels and keeps it inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor(255, 255, 255, hasFocus() ? 140 : 40), 1));
    p.setBrush(QColor(255, 255, 255, underMouse() && isEnabled() ? 40 : 22));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);

    qreal x = 12;
    const qreal mid = height() / 2.0;
    if (!_image.isNull()) {
        p.drawPixmap(QRectF(x, mid - 8, 16, 16), _image, QRectF(_image.rect()));
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(_dot));
        // The 8 px dot is centred in the same 16 px slot as the image, so the text starts at the
        // same place with either.
        p.drawEllipse(QRectF(x + 4, mid - 4, 8, 8));
    }
    x += 16 + 8;

    int badgeWidth = _state == State::connected ? 6 + 20 + 4 + 12 : 0;
    // What the fixed parts leave over goes to the text. In a connected chip 196 px wide that is
    // 196 - 36 - 12 - 42 = 106 px, just what sizeHint reserved; a narrower chip shortens the name
    // with an ellipsis.
    const qreal textWidth = width() - x - 12 - badgeWidth;
    p.setPen(QColor(255, 255, 255, isEnabled() ? 255 : 200));
    p.setFont(font());
    p.drawText(QRectF(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(_text, Qt::ElideRight, int(textWidth)));
    if (_state == State::connected) {
        // Counted from the right edge: margin 12, arrow 12, gap 4, badge 20. At a width of 196 the
        // badge runs from 148 to 168 and the arrow from 172 to 184.
        qreal bx = width() - 12 - 12 - 4 - 20;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 46));
        p.drawRoundedRect(QRectF(bx, mid - 9, 20, 18), 9, 9);
        p.setPen(Qt::white);
        QFont small = HalvexTheme::fontAt(11, QFont::Bold);
        p.setFont(small);
        p.drawText(QRectF(bx, mid - 9, 20, 18), Qt::AlignCenter, QString::number(_count));
        p.drawPixmap(QPointF(width() - 12 - 12, mid - 6), iconPixmap(Icon::ChevronDown, QColor(255, 255, 255, 200), 12));
    }
}

// ---- token details -------------------------------------------------------------------

namespace {

// A click beside the card closes this dialog, as nothing is typed in it that could be lost. The
// layer's own scrolling is off because the frame from dialogFrame brings a scroll area.
ModalOptions detailsOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("tokenDetailsDialog");
    options.barrierOpacity = 0.54;
    options.maxWidth = 560;
    options.maxHeight = 640;
    options.margin = 28;
    options.cardColor = 0xFFF4F8FC;
    options.radius = 18;
    options.closeOnBarrierClick = true;
    options.scroll = false;
    return options;
}

// The label inside gets the box's object name with "Text" added, so "tokenCertsEmpty" holds
// "tokenCertsEmptyText".
QWidget* boxed(QWidget* parent, const QString& text, const QString& name)
{
    auto* box = new Panel(Look{0xFFFFFFFF, qRgba(0x0B, 0x1E, 0x36, 46), 12, 1, true}, parent);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(16, 18, 16, 18);
    auto* label = textLabel(text, 13, QFont::Medium, kMuted, box);
    label->setObjectName(name + QStringLiteral("Text"));
    row->addWidget(label, 0, Qt::AlignCenter);
    return box;
}

} // namespace

_TokenDetailsDialog::_TokenDetailsDialog(QWidget* context)
    : ModalLayer(context, detailsOptions())
{
    DialogFrame frame = dialogFrame(QStringLiteral("Token Details"), QStringLiteral("tokenDetails"),
                                    [this] { requestClose(); });
    _holder = frame.body;
    _holderLayout = frame.bodyLayout;
    _scroll = frame.scroll;
    setContent(frame.root);
    connect(&TokenService::instance(), &TokenService::changed, this, &_TokenDetailsDialog::_rebuild);
    // The cards mix data of both services: the certificates come from the token, the registration
    // state from the registry. A change in either makes the list out of date.
    connect(&CertRegistry::instance(), &CertRegistry::changed, this, &_TokenDetailsDialog::_rebuild);
    _rebuild();
}

void _TokenDetailsDialog::_rebuild()
{
    // The services can still emit changed between the closing of the dialog and its destruction,
    // and a closed dialog needs no new list.
    if (isClosed())
        return;
    if (_list) {
        // The old list stays in the layout until it is really deleted. Hidden widgets take no room
        // there, so the new list does not have to share the space with it.
        _list->hide();
        // "Check again" starts a refresh from a button inside this list, and the refresh can lead
        // back here. Deferring the deletion keeps that button alive until its click has been
        // handled.
        _list->deleteLater();
    }
    _list = new QWidget(_holder);
    _list->setObjectName(QStringLiteral("tokenDetailsList"));
    auto* column = new QVBoxLayout(_list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    const TokenService& tokens = TokenService::instance();
    column->addWidget(_tokenCard(_list));

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(textLabel(QStringLiteral("Certificates"), 14, QFont::Bold, kInk, _list));
    auto* count = new DecoratedLabel(Look{qRgba(0x00, 0x66, 0xFF, 31), 0, 9}, _list);
    count->setText(QString::number(tokens.certs().size()));
    count->setFont(HalvexTheme::fontAt(11.5, QFont::Bold));
    setTextColor(count, kBlue);
    count->setContentsMargins(7, 1, 7, 1);
    count->setObjectName(QStringLiteral("tokenCertCount"));
    count->setAlignment(Qt::AlignCenter);
    count->setMinimumWidth(22);
    heading->addWidget(count);
    heading->addStretch(1);
    column->addLayout(heading);

    if (tokens.certs().isEmpty()) {
        // An empty list while the token is being checked means that the certificates are not known
        // yet, which is not the same as a token without any.
        column->addWidget(tokens.checking() ? boxed(_list, QStringLiteral("Reading certificates…"), QStringLiteral("tokenCertsEmpty"))
                                            : boxed(_list, QStringLiteral("No certificates found"), QStringLiteral("tokenCertsEmpty")));
    } else {
        for (const SignerCert& cert : tokens.certs())
            column->addWidget(_certCard(cert, _list));
    }
    // Position 0 keeps the list above the stretch that the first build puts at the end.
    _holderLayout->insertWidget(0, _list);
    _list->show(); // at once, not on the layout's next turn
    // A count of 1 means that the new list is the only item, which is so on the first build. Later
    // the stretch is already there, so it is not added twice.
    if (_holderLayout->count() == 1)
        _holderLayout->addStretch(1);
    // The height of the content may have changed, so the scroll area's size has to be worked out
    // again.
    _scroll->updateGeometry();
}

QWidget* _TokenDetailsDialog::_tokenCard(QWidget* parent)
{
    const TokenService& tokens = TokenService::instance();
    auto* card = new Panel(Look{0xFFFFFFFF, qRgba(0x0B, 0x1E, 0x36, 20), 14}, parent);
    card->setObjectName(QStringLiteral("tokenCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 16, 12);
    row->setSpacing(12);
    auto* picture = new DecoratedLabel(Look{qRgba(0x00, 0x66, 0xFF, 20), 0, 12}, card);
    picture->setFixedSize(48, 48);
    picture->setAlignment(Qt::AlignCenter);
    QPixmap image;
    if (const auto asset = TokenService::imageForModule(tokens.module()))
        image = assetPixmap(*asset, 36);
    if (!image.isNull()) {
        // assetPixmap returns up to 72 px for a size of 36. The image is brought to the screen's
        // real pixels and then marked with the ratio: at 1.5 it is scaled to 54 px and shown as 54
        // / 1.5 = 36 px.
        image = image.scaled(36 * picture->devicePixelRatioF(), 36 * picture->devicePixelRatioF(), Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
        image.setDevicePixelRatio(picture->devicePixelRatioF());
        picture->setPixmap(image);
        picture->setObjectName(QStringLiteral("tokenFamilyImage"));
    } else {
        picture->setPixmap(iconPixmap(Icon::Token, argb(kBlue), 26));
        picture->setObjectName(QStringLiteral("tokenGenericIcon"));
    }
    row->addWidget(picture);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    const QString label = tokens.tokenLabel();
    auto* title = outsideLine(label.isEmpty() ? QStringLiteral("Token") : label, card);
    title->setObjectName(QStringLiteral("tokenTitle"));
    title->setFont(HalvexTheme::fontAt(15, QFont::Bold));
    setTextColor(title, kInk);
    texts->addWidget(title);
    // Maker and serial come from the token: each is isolated, so neither can reorder the other.
    QStringList parts;
    if (!tokens.tokenVendor().isEmpty())
        parts << isolatedOutsideText(tokens.tokenVendor());
    if (!tokens.tokenSerial().isEmpty())
        parts << isolatedOutsideText(tokens.tokenSerial());
    // The separator appears only between two known parts. With just a serial the line is the
    // serial alone, and with neither part the fixed text stands in.
    auto* sub = composedLine(parts.isEmpty() ? QStringLiteral("vendor PKCS#11") : parts.join(QStringLiteral(" · ")), card);
    sub->setObjectName(QStringLiteral("tokenVendorLine"));
    sub->setFont(monoFont(12));
    setTextColor(sub, kMuted);
    texts->addWidget(sub);
    row->addLayout(texts, 1);

    auto* dot = new Panel(Look{kGreen, 0, 5}, card);
    dot->setFixedSize(10, 10);
    row->addWidget(dot, 0, Qt::AlignVCenter);
    return card;
}

// Builds the card for one certificate: title, three rows of data and, unless it is registered, the
// block from _registration. The reference is good only during this call, so the click handlers
// made here and there keep their own copy.
QWidget* _TokenDetailsDialog::_certCard(const SignerCert& cert, QWidget* parent)
{
    const CertRegistry& registry = CertRegistry::instance();
    auto* card = new ClickableCard(parent, 14);
    card->setObjectName(QStringLiteral("tokenCertCard"));
    // The cards share one object name; the thumbprint tells them apart.
    card->setProperty("thumbprint", cert.thumbprint);
    card->setAccessibleName(cleanOutsideText(titleCaseName(cert.subjectCn)) + QStringLiteral(", show certificate details"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 14);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(iconLabel(Icon::Certificate, kBlue, 20, card));
    auto* title = outsideLine(titleCaseName(cert.subjectCn), card);
    title->setObjectName(QStringLiteral("tokenCertTitle"));
    title->setFont(HalvexTheme::fontAt(14, QFont::Bold));
    setTextColor(title, kInk);
    top->addWidget(title, 1);
    const bool registered = registry.isRegistered(cert);
    if (registered) {
        auto* tick = new QLabel(card);
        tick->setObjectName(QStringLiteral("registeredTick"));
        tick->setAccessibleName(QStringLiteral("Registered"));
        tick->setToolTip(QStringLiteral("Registered"));
        QPixmap pixmap = assetPixmap(QStringLiteral("assets/img/green_tick.png"), 16);
        // If the picture file cannot be loaded, the drawn success icon takes its place, so the
        // mark for a registered certificate does not depend on the file.
        if (pixmap.isNull())
            pixmap = iconPixmap(Icon::Success, argb(kGreen), 16);
        tick->setPixmap(pixmap.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        tick->setFixedSize(16, 16);
        top->addWidget(tick);
    }
    top->addWidget(iconLabel(Icon::ChevronRight, kGrey, 16, card));
    column->addLayout(top);

    // Adds one line of label and value to the card. It captures column and card by reference,
    // which is sound because it is used only before this method returns.
    const auto row = [&](const QString& label, const QString& value, QRgb color, bool mono, const QString& name) {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* key = textLabel(label, 12.5, QFont::Normal, kMuted, card);
        // The same fixed width in the three rows lines their values up in one column.
        key->setFixedWidth(78);
        line->addWidget(key, 0, Qt::AlignTop);
        auto* text = plainLabel(value, card);
        text->setObjectName(name);
        text->setFont(mono ? monoFont(12.5, QFont::Medium) : HalvexTheme::fontAt(13, QFont::Medium));
        setTextColor(text, color);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // With the Ignored policy the value's own width does not count, so a long issuer name
        // wraps within the card instead of widening it.
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(text, 1);
        column->addLayout(line);
    };
    row(QStringLiteral("Serial"), cert.serialHex.isEmpty() ? QStringLiteral("N/A") : cert.serialHex, kInk, true,
        QStringLiteral("certSerial"));
    // Text and colour come from one call with one time, so they cannot contradict each other.
    const StatusLook expiry = tokenExpiry(cert.notAfter, certview::now());
    row(QStringLiteral("Expires"), expiry.text, expiry.color, false, QStringLiteral("certExpires"));
    row(QStringLiteral("Issuer"), titleCaseName(cert.issuerCn), kInk, false, QStringLiteral("certIssuer"));

    if (QWidget* block = _registration(cert, card))
        column->addWidget(block);

    // The certificate is captured by value, because the service's list may have been replaced by
    // the time of the click.
    connect(card, &ClickableCard::clicked, this, [this, cert] { showCertDetail(this, cert); });
    return card;
}

// Returns the lower part of a card: nothing for a registered certificate, a status line when
// something stands against registering, otherwise the button.
QWidget* _TokenDetailsDialog::_registration(const SignerCert& cert, QWidget* parent)
{
    const CertRegistry& registry = CertRegistry::instance();
    struct Line {
        QString text;
        QRgb color;
        Icon icon;
    };
    std::optional<Line> line;
    if (registry.isRegistered(cert))
        return nullptr;
    // The first match wins, so an expired and revoked certificate reads "Expired". Expiry comes
    // from the certificate itself and need not wait for the registry. The tests after the loading
    // one are reached only when the registry is ready and idle, since its answers before that are
    // not final.
    if (cert.isExpired())
        line = Line{QStringLiteral("Expired — cannot register"), kRed, Icon::Warning};
    else if (registry.loading() || !registry.ready())
        line = Line{QStringLiteral("Verifying — trust chain & revocation…"), kGrey, Icon::Clock};
    else if (registry.isRevoked(cert))
        line = Line{QStringLiteral("Revoked — cannot register"), kRed, Icon::Failure};
    else if (registry.isIssuerUnfetched(cert))
        line = Line{QStringLiteral("Not checked — the issuer's certificate could not be fetched"), kAmberDot, Icon::Warning};
    else if (registry.isUntrusted(cert))
        line = Line{QStringLiteral("Not eligible — issuer not in the trusted list"), kGrey, Icon::Shield};
    else if (!registry.isRegisterable(cert))
        line = Line{QStringLiteral("Not eligible"), kGrey, Icon::Info};

    // line stays empty when none of the tests found an obstacle, and then the button is built
    // instead.
    if (line) {
        auto* holder = new QWidget(parent);
        holder->setObjectName(QStringLiteral("registrationStatus"));
        holder->setAccessibleName(line->text);
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 4, 0, 0);
        row->setSpacing(6);
        row->addWidget(iconLabel(line->icon, line->color, 15, holder));
        auto* text = textLabel(line->text, 12.5, QFont::DemiBold, line->color, holder);
        text->setObjectName(QStringLiteral("registrationStatusText"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        if (registry.isIssuerUnfetched(cert)) {
            // The download may work now: the whole check runs again.
            auto* again = outlinedButton(QStringLiteral("Check again"), kBlue, QStringLiteral("checkAgain"), holder);
            connect(again, &QPushButton::clicked, this, [] { QCoro::connect(CertRegistry::instance().refresh(), &CertRegistry::instance(), [] {}); });
            row->addWidget(again, 0, Qt::AlignVCenter);
        }
        return holder;
    }
    auto* button = outlinedButton(QStringLiteral("Register this certificate"), kBlue, QStringLiteral("registerThisCert"), parent);
    // The button keeps its own click: it does not also open the details.
    connect(button, &QPushButton::clicked, this, [this, cert] { showRegisterFlow(this, cert); });
    return button;
}

_TokenDetailsDialog* showTokenDetails(QWidget* context)
{
    auto& registry = CertRegistry::instance();
    // The refresh is started but not awaited: the dialog opens with what the registry knows at
    // this moment, and the changed signal brings in the rest.
    QCoro::connect(registry.refresh(), &registry, [] {});
    auto* dialog = new _TokenDetailsDialog(context);
    QCoro::connect(runModal(dialog), dialog->window(), [] {});
    return dialog;
}

} // namespace halvex
