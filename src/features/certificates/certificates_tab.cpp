/*
 * Shows the registered certificates as pages of cards, or a guide in three steps when there are
 * none, and leads from there to registration and to the details. The registry and the token
 * service hold the data; a change in either makes _rebuild discard the body and build a new one,
 * so nothing worth keeping may live in the body's widgets. Only the header and the page number
 * outlast a rebuild. The first paint asks the registry for one refresh. A choice in the register
 * sheet comes back as a signal, and the tab then starts the register flow.
 */
#include "features/certificates/certificates_tab.h"

#include "features/certificates/cert_detail_dialog.h"
#include "features/certificates/cert_status.h"
#include "features/certificates/cert_widgets.h"
#include "features/certificates/register_dialog.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/display_text.h"
#include "services/token/token_service.h"
#include "theme.h"
#include "widgets/pagination_bar.h"

#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex {

using namespace certview;

namespace {

constexpr QRgb kBlue = 0xFF0066FF;
constexpr QRgb kMuted = 0xFF64748B;
constexpr QRgb kSlate = 0xFF475569;
constexpr int kCardGap = 10; // between the registered certificates' cards

// The certificate badge image in a tinted square.
// The badge image at `size`, drawn once per size.
QPixmap badgePixmap(int size)
{
    // Kept for the life of the program, since each card in the list shows the same badge and would
    // otherwise render the SVG again.
    static QHash<int, QPixmap> drawn;
    if (auto it = drawn.constFind(size); it != drawn.constEnd())
        return *it;
    const qreal dpr = 2.0;
    // Twice the pixels for sharp output on dense screens: size 20 gives a 40 x 40 canvas, which
    // the ratio set below shows as 20 x 20.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.fill(Qt::transparent);
    QSvgRenderer svg(AppConfig::assetPath(QStringLiteral("img/badge.svg")));
    if (svg.isValid()) {
        QPainter p(&pixmap);
        svg.render(&p);
        // The painter must let go of the pixmap before its ratio is changed.
        p.end();
        pixmap.setDevicePixelRatio(dpr);
    } else {
        // Without a readable image the certificate icon takes its place. It is cached like the
        // badge, so the image is not tried again for this size while the program runs.
        pixmap = iconPixmap(Icon::Certificate, argb(kBlue), size);
    }
    drawn.insert(size, pixmap);
    return pixmap;
}

// `image` is the picture's size and `box` the side of the square around it. The corner radius is a
// quarter of the box: 34 gives 8.5.
QLabel* badge(int image, int box, QWidget* parent)
{
    auto* label = new DecoratedLabel(Look{qRgba(0x00, 0x66, 0xFF, 26), 0, qreal(box) / 4}, parent);
    label->setFixedSize(box, box);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(badgePixmap(image));
    return label;
}

// One step of the empty state's guide.
QWidget* step(int number, const QString& title, const QString& line, bool active, bool done, bool last, QWidget* parent)
{
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("guideStep%1").arg(number));
    // `done` wins over `active` here, in the accessible name and in the look below, so a caller
    // that passes both gets a done step.
    holder->setProperty("state", done ? QStringLiteral("done") : active ? QStringLiteral("active") : QStringLiteral("idle"));
    // The number is filled in first, then the title and the state in one pass, so a percent sign
    // in the title is not taken for a placeholder. A finished first step reads "Step 1: Insert
    // your USB token, done".
    holder->setAccessibleName(QStringLiteral("Step %1: %2%3")
                                  .arg(number)
                                  .arg(title, done ? QStringLiteral(", done") : active ? QStringLiteral(", now") : QString()));
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);

    auto* rail = new QVBoxLayout;
    rail->setSpacing(0);
    // The radius of 15 is half the 30-pixel label below, which makes it a circle.
    const Look look = done ? Look{kGreen, 0, 15}
                      : active ? Look{qRgba(0x00, 0x66, 0xFF, 31), kBlue, 15, 1.5}
                               : Look{0xFFF1F5F9, 0xFFCBD5E1, 15, 1.5};
    auto* circle = new DecoratedLabel(look, holder);
    circle->setFixedSize(30, 30);
    circle->setAlignment(Qt::AlignCenter);
    if (done) {
        circle->setPixmap(iconPixmap(Icon::Success, Qt::white, 16));
    } else {
        circle->setText(QString::number(number));
        circle->setFont(HalvexTheme::fontAt(13, QFont::Bold));
        setTextColor(circle, active ? kBlue : kGrey);
    }
    rail->addWidget(circle, 0, Qt::AlignHCenter);
    if (!last) {
        // The line down to the next step takes its colour from this step: green once it is done,
        // grey before. The last step has nothing to lead to and gets none.
        auto* joint = new Panel(Look{done ? qRgba(0x16, 0xA3, 0x4A, 102) : 0xFFCBD5E1, 0, 0}, holder);
        joint->setFixedSize(2, 22);
        rail->addWidget(joint, 0, Qt::AlignHCenter);
    }
    // Takes up the spare height when the text beside it wraps, so the circle stays level with the
    // title.
    rail->addStretch(1);
    row->addLayout(rail);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(textLabel(title, 14, QFont::DemiBold, done || active ? kInk : kSlate, holder));
    auto* sub = textLabel(line, 12.5, QFont::Normal, kMuted, holder);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    return holder;
}

// Hides `decoration` while `page` does not fit the height of `viewport` with it.
class HideWhenShort : public QObject {
public:
    // Owned by the viewport it watches, so it needs no other owner and goes with it. The
    // decoration and the page are held by QPointer because they may be deleted earlier.
    HideWhenShort(QWidget* viewport, QWidget* decoration, QWidget* page)
        : QObject(viewport)
        , _decoration(decoration)
        , _page(page)
    {
        viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && _decoration && _page) {
            const int height = static_cast<QWidget*>(watched)->height();
            // The page's hint includes the decoration only while it is shown, so its height and
            // the column's spacing of 10 are taken off in that case alone. With a decoration of 72
            // and a hint of 600, `without` is 518; once hidden, the hint itself is 518. Both
            // states thus give the same threshold, a viewport of 600, and the decoration does not
            // flicker. The 10 must match the spacing set in _emptyState.
            const int without = _page->sizeHint().height() - (_decoration->isVisibleTo(_page) ? _decoration->height() + 10 : 0);
            _decoration->setVisible(without + _decoration->height() + 10 <= height);
        }
        // The event is only observed; the scroll area still has to handle its own resize.
        return false;
    }

private:
    QPointer<QWidget> _decoration;
    QPointer<QWidget> _page;
};

} // namespace

CertificatesTab::CertificatesTab(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("certificatesTab"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("certificatesHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(22, 18, 22, 4);
    row->setSpacing(12);
    auto* icon = new DecoratedLabel(Look{0xFFFFFFFF, 0, 12}, header);
    icon->setPixmap(iconPixmap(Icon::Certificate, argb(kBlue), 22));
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(textLabel(QStringLiteral("Certificates"), 18, QFont::Bold, kInk, header));
    // Left empty here; _rebuild writes the count and also decides whether the Register button
    // shows.
    _count = textLabel(QString(), 12.5, QFont::Normal, kSlate, header);
    _count->setObjectName(QStringLiteral("certificatesCount"));
    titles->addWidget(_count);
    row->addLayout(titles, 1);
    _register = filledButton(QStringLiteral("Register"), kBlue, QStringLiteral("certificatesRegister"), header);
    _register->setIcon(iconOf(Icon::Certificate, Qt::white, 16));
    connect(_register, &QPushButton::clicked, this, &CertificatesTab::_openSheet);
    row->addWidget(_register);
    _column->addWidget(header);

    // Both sources lead to the same full rebuild, because the body depends on the registered
    // certificates and on what the token offers.
    connect(&CertRegistry::instance(), &CertRegistry::changed, this, &CertificatesTab::_rebuild);
    connect(&TokenService::instance(), &TokenService::changed, this, &CertificatesTab::_rebuild);
    // Must stay last: it uses the count label, the button and the column created above. It also
    // gives the tab a body before a signal arrives.
    _rebuild();
}

void CertificatesTab::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // One refresh in the tab's lifetime. The flag is set before the timer fires, so further paints
    // in between do not queue another.
    if (_refreshAsked)
        return;
    _refreshAsked = true;
    // After the first frame: the registry reloads while the tab is already drawn.
    QTimer::singleShot(0, this, [] {
        auto& registry = CertRegistry::instance();
        // Nothing is done when the call ends: the tab redraws on the changed signals. The registry
        // is the context, so the refresh does not depend on this tab staying alive.
        QCoro::connect(registry.refresh(), &registry, [] {});
    });
}

void CertificatesTab::setPage(int page)
{
    // Stored as given; _list brings it into range once it knows how many pages there are.
    _page = page;
    _rebuild();
}

void CertificatesTab::_rebuild()
{
    const CertRegistry& registry = CertRegistry::instance();
    const TokenService& tokens = TokenService::instance();
    const QList<RegisteredCert> registered = registry.registered();
    const bool canRegister = !registry.registerableTokenCerts().isEmpty();

    _count->setText(registered.size() == 1 ? QStringLiteral("1 registered")
                                           : QStringLiteral("%1 registered").arg(registered.size()));
    // Offered only with a token connected and a certificate on it that can still be registered;
    // otherwise the sheet would have nothing to list.
    _register->setVisible(tokens.connected() && canRegister);

    if (_body) {
        _body->hide();
        // Deleted later, not at once, because the rebuild may have been set off from a widget
        // inside this very body. Hiding it first takes it out of the layout, so the old and new
        // bodies do not share the height meanwhile.
        _body->deleteLater();
    }
    // The spinner is for a first load with nothing to show. While a list is being reloaded its
    // cards stay, and only an empty result of a finished load brings up the guide.
    if (registry.loading() && registered.isEmpty()) {
        _bodyKind = QStringLiteral("loading");
        _body = new QWidget(this);
        auto* centre = new QVBoxLayout(_body);
        centre->addStretch(1);
        centre->addWidget(new Spinner(kBlue, 28, _body), 0, Qt::AlignCenter);
        centre->addStretch(1);
    } else if (!registered.isEmpty()) {
        _bodyKind = QStringLiteral("list");
        _body = _list(this);
    } else {
        _bodyKind = QStringLiteral("empty");
        _body = _emptyState(this);
    }
    _body->setObjectName(QStringLiteral("certificatesBody"));
    _body->setProperty("kind", _bodyKind);
    _column->addWidget(_body, 1);
    // A child created once its parent is on screen starts hidden.
    _body->show();
}

QWidget* CertificatesTab::_list(QWidget* parent)
{
    const QList<RegisteredCert> registered = CertRegistry::instance().registered();
    // Rounds up, so a part-filled last page counts. Were the page size 10, 21 certificates would
    // give (21 + 9) / 10 = 3 pages.
    const int pages = int((registered.size() + kPageSize - 1) / kPageSize);
    // The list may have shrunk since the page was chosen: on page index 2 with two pages left,
    // this steps back to 1. The result is written back, so the next rebuild starts from a page
    // that exists. The lower bound keeps the index at 0 or above.
    _page = qMax(0, qMin(_page, pages - 1));
    QList<QWidget*> rows;
    const int from = _page * kPageSize;
    // The last page stops at the end of the list. The cards are made without a parent and handed
    // to pagedBody as its rows.
    for (int i = from; i < qMin<int>(int(registered.size()), from + kPageSize); ++i)
        rows << _card(registered.at(i), nullptr);
    // The page callback is kept by the body and runs a turn of the event loop late, so it checks
    // that the tab still exists before using it.
    QPointer<CertificatesTab> self(this);
    return pagedBody(rows, [self](int page) {
        // After the click: the bar that was tapped goes with the rebuild.
        QTimer::singleShot(0, self, [self, page] {
            if (self)
                self->setPage(page);
        });
    }, _page, pages, registered.size() > kPageSize, parent, kCardGap);
}

QWidget* CertificatesTab::_card(const RegisteredCert& cert, QWidget* parent)
{
    auto* card = new ClickableCard(parent);
    card->setObjectName(QStringLiteral("registeredCertCard"));
    // Lets the card be matched to its certificate, as the cards all share one object name.
    card->setProperty("certId", cert.id);
    card->setMinimumHeight(56);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(badge(20, 34, card));
    auto* name = outsideLine(titleCaseName(cert.commonName()), card);
    name->setObjectName(QStringLiteral("registeredCertName"));
    name->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
    setTextColor(name, kInk);
    // The name and the serial divide the width left by the fixed pieces 5 to 3: of 400, the name
    // gets 250 and the serial 150. Both lines ignore their own text width, so the split is the
    // same on each card.
    row->addWidget(name, 5);
    // A dash marks a missing serial, so the column is not left blank.
    auto* serial = outsideLine(cert.certSerial.isEmpty() ? QStringLiteral("—") : cert.certSerial, card);
    serial->setObjectName(QStringLiteral("registeredCertSerial"));
    serial->setFont(monoFont(12));
    setTextColor(serial, kSlate);
    row->addWidget(serial, 3);
    // The pill sits in a column of its own width, so the serials line up card under card.
    QString status;
    auto* pillColumn = new QWidget(card);
    pillColumn->setFixedWidth(96);
    auto* pillRow = new QHBoxLayout(pillColumn);
    pillRow->setContentsMargins(0, 0, 0, 0);
    pillRow->addStretch(1);
    // Without an end date there is no status and no pill, but the column keeps its width. The text
    // is also kept for the accessible name below.
    if (const auto look = tabStatus(cert.notAfter, certview::now())) {
        pillRow->addWidget(new StatusPill(look->text, look->color, pillColumn));
        status = look->text;
    }
    row->addWidget(pillColumn);
    row->addWidget(iconLabel(Icon::ChevronRight, kGrey, 16, card));
    // The whole card is announced as one button, with the full name even where the line is cut on
    // screen. The status is added only when there is one, as in ", Valid, show details" after the
    // name.
    card->setAccessibleName(QStringLiteral("%1%2, show details")
                                .arg(name->fullText(), status.isEmpty() ? QString() : QStringLiteral(", ") + status));
    // The certificate is captured by value: `cert` refers to an entry of a list local to _list,
    // which is gone by the time of a click.
    connect(card, &ClickableCard::clicked, this, [this, cert] { showRegisteredCertDetail(this, cert); });
    return card;
}

QWidget* CertificatesTab::_emptyState(QWidget* parent)
{
    const TokenService& tokens = TokenService::instance();
    // These three answers drive the whole guide: a connected token completes step 1, a signing
    // certificate on it completes step 2, and one that can be registered makes step 3 the current
    // one.
    const bool present = tokens.connected();
    const bool hasSigning = tokens.hasToken();
    const bool canRegister = !CertRegistry::instance().registerableTokenCerts().isEmpty();

    auto* scroll = new QScrollArea(parent);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to its controls, scrolled into view
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // Has no parent until setWidget hands it to the scroll area at the end, once its content is
    // complete.
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(22, 20, 22, 20);
    auto* inner = new QWidget(page);
    inner->setObjectName(QStringLiteral("certificatesEmpty"));
    inner->setMaximumWidth(470);
    auto* column = new QVBoxLayout(inner);
    column->setSpacing(10);
    outer->addStretch(1);
    // Takes ten of twelve parts of the width until it reaches its maximum of 470; from there the
    // equal stretches on both sides keep it centred.
    outer->addWidget(inner, 10);
    outer->addStretch(1);

    auto* circle = new DecoratedLabel(Look{0xFFFFFFFF, qRgba(0x00, 0x66, 0xFF, 51), 36}, inner);
    circle->setPixmap(iconPixmap(Icon::Certificate, argb(kBlue), 34));
    circle->setFixedSize(72, 72);
    circle->setAlignment(Qt::AlignCenter);
    column->addWidget(circle, 0, Qt::AlignHCenter);
    auto* title = textLabel(QStringLiteral("Let's register your certificate"), 19, QFont::Bold, kInk, inner);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* line = textLabel(QStringLiteral("Three quick steps to start signing from this PC."), 13, QFont::Normal, kSlate, inner);
    line->setAlignment(Qt::AlignHCenter);
    column->addWidget(line);
    column->addSpacing(8);

    auto* steps = new Panel(Look{0xFFFFFFFF, 0, 14}, inner);
    steps->setObjectName(QStringLiteral("guideSteps"));
    auto* stepsColumn = new QVBoxLayout(steps);
    stepsColumn->setContentsMargins(18, 16, 18, 12);
    stepsColumn->setSpacing(0);
    stepsColumn->addWidget(step(1, QStringLiteral("Insert your USB token"), QStringLiteral("Plug your DSC token into this computer."),
                                !present, present, false, steps));
    // With a token that holds no signing certificate, step 1 is done, this one is active and step
    // 3 is idle. When one is found, this step turns to done.
    stepsColumn->addWidget(step(2, QStringLiteral("Detect the certificate"),
                                QStringLiteral("We read the certificate off the token automatically."),
                                present && !hasSigning, hasSigning, false, steps));
    // Passed as not done in every case: once a certificate is registered, the tab shows the list
    // instead of this guide.
    stepsColumn->addWidget(step(3, QStringLiteral("Register it"), QStringLiteral("Tap Register, then enter your token PIN once."),
                                canRegister, false, true, steps));
    column->addWidget(steps);
    column->addSpacing(6);

    // Opens the same sheet as the button in the header. When nothing can be registered, a hint
    // takes the button's place and says what the guide is waiting for.
    if (canRegister) {
        auto* now = filledButton(QStringLiteral("Register now"), kBlue, QStringLiteral("registerNow"), inner);
        connect(now, &QPushButton::clicked, this, &CertificatesTab::_openSheet);
        column->addWidget(now);
    } else {
        // The starting text remains for a token that has a signing certificate but none that can
        // be registered. It shows no spinner; the two cases below, no token and no signing
        // certificate, replace the text and turn it on.
        QString text = QStringLiteral("Checking the certificate…");
        bool spin = false;
        if (!present) {
            text = QStringLiteral("Waiting for your token…");
            spin = true;
        } else if (!hasSigning) {
            text = QStringLiteral("No signing certificate found on this token");
            spin = true;
        }
        // The hint is built as a panel with a separate label, so the text is also set as the
        // panel's accessible name.
        auto* pill = new Panel(Look{qRgba(0x00, 0x66, 0xFF, 20), qRgba(0x00, 0x66, 0xFF, 64), 16}, inner);
        pill->setObjectName(QStringLiteral("guideHint"));
        pill->setAccessibleName(text);
        auto* row = new QHBoxLayout(pill);
        row->setContentsMargins(14, 7, 14, 7);
        row->setSpacing(8);
        if (spin)
            row->addWidget(new Spinner(kBlue, 14, pill));
        auto* label = textLabel(text, 12.5, QFont::DemiBold, kBlue, pill);
        label->setObjectName(QStringLiteral("guideHintText"));
        row->addWidget(label);
        column->addWidget(pill, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    scroll->setWidget(page);
    page->setAutoFillBackground(false); // setWidget turned it on
    // In a short window (800x600) the decoration gives its room to the steps and the
    // button, which then show without scrolling.
    new HideWhenShort(scroll->viewport(), circle, page);
    return scroll;
}

void CertificatesTab::_openSheet()
{
    // The sheet gets the list as it stands at opening and does not follow later changes of the
    // token.
    auto* sheet = new _RegisterSheet(this, CertRegistry::instance().registerableTokenCerts());
    QPointer<CertificatesTab> self(this);
    connect(sheet, &_RegisterSheet::chosen, this, [self](const SignerCert& cert) {
        // After the next frame, and only while the tab is still shown.
        QTimer::singleShot(0, self, [self, cert] {
            // The tab may have been deleted or switched away between the choice and this turn; the
            // flow is not opened over another page.
            if (self && self->isVisible())
                showRegisterFlow(self, cert);
        });
    });
    // Nothing happens when the sheet ends: a choice arrives through `chosen`, and closing it
    // without one needs no action.
    QCoro::connect(runModal(sheet), window(), [] {});
}

// ---- register sheet --------------------------------------------------------------------

namespace {

ModalOptions sheetOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("registerSheet");
    options.barrierOpacity = 0.54;
    options.maxWidth = 480;
    options.maxHeight = 560;
    options.margin = 28;
    options.cardColor = 0xFFF4F8FC;
    options.radius = 18;
    // The sheet's frame brings its own scroll area. Scrolling in the layer as well would move the
    // header with the list and nest one scroll area in another.
    options.scroll = false;
    return options;
}

} // namespace

_RegisterSheet::_RegisterSheet(QWidget* context, QList<SignerCert> certs)
    : ModalLayer(context, sheetOptions())
{
    // The close button only asks the layer to close; the frame knows nothing of the layer it sits
    // in.
    DialogFrame frame = dialogFrame(QStringLiteral("Register a certificate"), QStringLiteral("registerSheet"),
                                    [this] { requestClose(); });
    frame.bodyLayout->setSpacing(10);
    // An empty list gets an explanation in place of entries; the loop below then adds nothing.
    if (certs.isEmpty()) {
        auto* none = textLabel(QStringLiteral("No eligible certificate on the token — an expired, revoked or untrusted cert "
                                              "cannot be registered."),
                               13, QFont::Normal, kSlate, frame.body);
        none->setObjectName(QStringLiteral("registerSheetNone"));
        none->setWordWrap(true);
        frame.bodyLayout->addWidget(none);
    }
    for (const SignerCert& cert : certs) {
        auto* entry = new ClickableCard(frame.body);
        entry->setObjectName(QStringLiteral("registerSheetEntry"));
        // Built from the cleaned name, since it is set directly and does not pass through the
        // label that shows the name.
        entry->setAccessibleName(cleanOutsideText(titleCaseName(cert.subjectCn)) + QStringLiteral(", register"));
        auto* row = new QHBoxLayout(entry);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        row->addWidget(badge(30, 42, entry));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = outsideLine(titleCaseName(cert.subjectCn), entry);
        name->setFont(HalvexTheme::fontAt(14, QFont::DemiBold));
        setTextColor(name, kInk);
        texts->addWidget(name);
        // Only the serial comes from the certificate, so it alone is isolated; the word before it
        // is ours.
        auto* serial = composedLine(QStringLiteral("Serial ") + isolatedOutsideText(cert.serialHex), entry);
        serial->setFont(monoFont(12));
        setTextColor(serial, kSlate);
        texts->addWidget(serial);
        row->addLayout(texts, 1);
        row->addWidget(iconLabel(Icon::ArrowRight, kBlue, 18, entry));
        // Each entry keeps its own copy of the certificate, because the list is a parameter that
        // ends with the constructor while clicks come later.
        connect(entry, &ClickableCard::clicked, this, [this, cert] {
            // The layer is told to close before the choice goes out. The tab then waits one more
            // turn before it opens the register flow, so the two do not overlap in this call.
            closeLayer(1);
            Q_EMIT chosen(cert);
        });
        frame.bodyLayout->addWidget(entry);
    }
    // Keeps a short list at the top instead of spreading the entries over the height.
    frame.bodyLayout->addStretch(1);
    // Hands over the root, which dialogFrame made without a parent, once the body is filled.
    setContent(frame.root);
}

// Opens the details from the encoded certificate stored with the record. If the record has none,
// it looks for the same certificate on the token.
_CertDetailDialog* showRegisteredCertDetail(QWidget* context, const RegisteredCert& cert)
{
    QByteArray der = cert.certDer;
    if (der.isEmpty()) {
        // Both sides are lower-cased before comparing, so hex written in different case still
        // matches.
        const QString serial = cert.certSerial.toLower();
        const QString thumbprint = cert.thumbprint.toLower();
        for (const SignerCert& c : TokenService::instance().allCerts()) {
            // Either identifier is enough, but an empty one is not compared: two missing serials
            // would count as equal and bring up an unrelated certificate. The first match ends the
            // search.
            if ((!serial.isEmpty() && c.serialHex.toLower() == serial)
                || (!thumbprint.isEmpty() && c.thumbprint.toLower() == thumbprint)) {
                der = c.der;
                break;
            }
        }
    }
    // `der` can still be empty here, when the token is out or holds no match. The record's own
    // subject, issuer and end date go along as fallbacks, so the dialog has something to show in
    // that case.
    CertDetailInputs inputs;
    inputs.certId = cert.id;
    inputs.fallbackSubject = cert.subject;
    inputs.fallbackIssuer = cert.issuer;
    inputs.fallbackNotAfter = cert.notAfter;
    return _detailDialog(context, cert.commonName(), der, cert.certSerial, cert.thumbprint, inputs);
}

} // namespace halvex
