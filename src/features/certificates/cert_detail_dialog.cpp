/*
 * Builds the modal that shows one certificate, all of it in the constructor. The DER is read once;
 * the result decides whether the body gets the full sections or the few made from the caller's
 * fallback values, below a hero and, for a registered certificate, two slots filled by shell
 * hooks. Each card goes through the same steps: section() makes it, kv() and chips() add rows and
 * count them, and finish() either places the card or deletes it. A section must therefore be
 * finished exactly once, after its last row.
 */
#include "features/certificates/cert_detail_dialog.h"

#include "features/certificates/cert_status.h"
#include "features/certificates/cert_widgets.h"
#include "features/shell/shell_hooks.h"
#include "services/cert_registration.h"
#include "services/display_text.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace halvex {

using namespace certview;

namespace {

// Opaque colours written as 0xAARRGGBB.
constexpr QRgb kCardBg = 0xFFF4F8FC;
constexpr QRgb kLabelGrey = 0xFF64748B;
constexpr QRgb kChipBg = 0xFFEEF2F6;

// The hero's dark background with rounded corners.
class HeroCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The gradient runs from the top left corner to the bottom right one, so it follows the
        // card's current size at each repaint.
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, argb(0xFF012338));
        g.setColorAt(1, argb(0xFF0B3A5C));
        // Without this the default pen would draw a thin outline around the card.
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(rect()), 14, 14);
    }
};

// A titled white card; rows are added to its layout.
struct Section {
    // Made without a parent, so until finish() has run nothing else owns it.
    Panel* card = nullptr;
    QVBoxLayout* rows = nullptr;
    QString title;
    // Rows added by kv() and chips(). The heading is not counted, so 0 means that the card has
    // nothing to show.
    int count = 0;
};

// The heading enters the layout at once, so the layout is never empty; that is why rows are
// counted separately. The struct is returned by value and only points to the widgets.
Section section(const QString& title)
{
    Section s;
    s.title = title;
    s.card = new Panel(Look{0xFFFFFFFF, qRgba(0x0B, 0x1E, 0x36, 20), 12});
    s.card->setObjectName(QStringLiteral("section:") + title);
    s.card->setAccessibleName(title);
    auto* column = new QVBoxLayout(s.card);
    column->setContentsMargins(16, 12, 16, 14);
    column->setSpacing(8);
    // Only the visible heading is in capitals. The section keeps the title as given, and the
    // object names are built from that, as in "section:Validity" and "kv:Validity/Status".
    auto* heading = textLabel(title.toUpper(), 11, QFont::Bold, kLabelGrey, s.card);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    column->addWidget(heading);
    s.rows = column;
    return s;
}

// Adds the section to `into` when it holds at least one row.
void finish(QVBoxLayout* into, Section& s)
{
    // Deleting the card takes its heading and layout with it. The pointers in the section dangle
    // afterwards, so it must not be used again.
    if (s.count == 0) {
        delete s.card;
        return;
    }
    into->addWidget(s.card);
}

// With mono the value gets the fixed-width font and may wrap. Without a valueColor it is drawn in
// kInk.
struct KvOptions {
    bool mono = false;
    std::optional<QRgb> valueColor;
};

// One row: a label 116 wide and a selectable value; left out when the value is blank.
void kv(Section& s, const QString& label, const QString& value, KvOptions options = {})
{
    // A skipped row leaves the count as it was, which lets finish() drop the card. The "—" that
    // fmtDate() returns for a missing date is not blank, so such a row stays.
    if (value.trimmed().isEmpty())
        return;
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* key = textLabel(label, 12.5, QFont::Normal, kLabelGrey, s.card);
    key->setObjectName(QStringLiteral("kvLabel"));
    key->setFixedWidth(116);
    // A longer label ("Organizational Unit") goes on two lines rather than up to its value.
    key->setWordWrap(true);
    key->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Names and dates on one line, cut with the whole value in the tooltip; the long hex
    // numbers wrap, as they are read whole.
    QLabel* text = options.mono ? plainLabel(value, s.card) : outsideLine(value, s.card);
    text->setObjectName(QStringLiteral("kv:%1/%2").arg(s.title, label));
    // Read as the value it shows; the row's key ("Issuer", "Valid until") is its description.
    text->setAccessibleDescription(label);
    text->setFont(options.mono ? monoFont(12.5, QFont::Medium) : HalvexTheme::fontAt(13, QFont::Medium));
    setTextColor(text, options.valueColor.value_or(kInk));
    text->setWordWrap(options.mono);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // With the width hint ignored, a long value cannot widen the dialog; it gets what the label
    // leaves, through the stretch of 1 below.
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(key, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    s.rows->addLayout(row);
    ++s.count;
}

// Small grey chips, wrapped 6 apart; nothing when every entry is blank.
void chips(Section& s, const QStringList& entries, const QString& objectName)
{
    // Blank entries are filtered out first, so that a list holding nothing else neither adds an
    // empty flow nor counts as a row.
    QStringList kept;
    for (const QString& e : entries)
        if (!e.trimmed().isEmpty())
            kept << e;
    if (kept.isEmpty())
        return;
    auto* flow = new ChipFlow(kept, s.card);
    flow->setObjectName(objectName);
    s.rows->addWidget(flow);
    ++s.count;
}

// A fingerprint in upper case, its bytes two digits apart, so that the long value wraps
// between bytes.
QString upper(const QString& hex)
{
    // Expects bare hex without separators: "a1b2c3" becomes "A1 B2 C3". An odd last digit stands
    // alone, and an empty value stays empty, so that kv() leaves its row out.
    const QString digits = hex.toUpper();
    QStringList pairs;
    for (qsizetype i = 0; i < digits.size(); i += 2)
        pairs << digits.mid(i, 2);
    return pairs.join(QLatin1Char(' '));
}

} // namespace

QString _cnOf(const std::optional<CertDetails::Name>& name, const std::optional<QString>& fallback)
{
    // The key may be the OID or "cn" in either case. An empty common name does not end the search,
    // and a name without a usable one falls through to the text below, just as a missing name
    // does.
    if (name) {
        for (const auto& [key, value] : *name) {
            const QString k = key.toLower();
            if ((k == QLatin1String("2.5.4.3") || k == QLatin1String("cn")) && !value.isEmpty())
                return value;
        }
    }
    return cnInText(fallback.value_or(QString()));
}

namespace {

// A function rather than a member, because the base class needs the options before the dialog's
// own members exist.
ModalOptions detailOptions()
{
    ModalOptions options;
    options.objectName = QStringLiteral("certDetailDialog");
    options.barrierOpacity = 0.54;
    options.maxWidth = 560;
    options.maxHeight = 680;
    options.margin = 28;
    options.cardColor = kCardBg;
    options.radius = 18;
    options.scroll = false;
    return options;
}

} // namespace

_CertDetailDialog::_CertDetailDialog(QWidget* context, const QString& title, const QByteArray& der,
                                     const QString& serial, const QString& thumbprint, const CertDetailInputs& inputs)
    : ModalLayer(context, detailOptions())
{
    // Without a DER nothing is read and _details stays empty. This is what parsed() reports and
    // what selects the fallback sections below.
    if (!der.isEmpty())
        _details = readCertificate(der);

    DialogFrame frame = dialogFrame(QStringLiteral("Certificate Details"), QStringLiteral("certDetail"),
                                    [this] { requestClose(); });
    // The fallback issuer also serves a certificate that was read but whose issuer has no common
    // name.
    const QString issuerName = _cnOf(_details ? std::optional(_details->issuer) : std::nullopt, inputs.fallbackIssuer);
    // Unlike the issuer, the expiry of a certificate that was read is never replaced by the
    // fallback: if it is absent, the hero has no pill.
    const std::optional<QDateTime> end = _details ? _details->notAfter : inputs.fallbackNotAfter;
    frame.bodyLayout->addWidget(_hero(title, issuerName, end));

    // Registered ids start at 1. For a token certificate, with id 0, both slots stay null, so
    // callers of linkSlot() and usageSlot() must check.
    if (inputs.certId >= 1) {
        const ShellHooks& hooks = ShellHooks::instance();
        _linkSlot = new QWidget(frame.body);
        _linkSlot->setObjectName(QStringLiteral("certLinkSlot"));
        auto* linkLayout = new QVBoxLayout(_linkSlot);
        linkLayout->setContentsMargins(0, 0, 0, 0);
        // The hook may be unset, and it may return null; in both cases the slot stays empty and is
        // hidden below.
        if (hooks.certLinkSection)
            if (QWidget* w = hooks.certLinkSection(_linkSlot, inputs.certId))
                linkLayout->addWidget(w);
        _usageSlot = new QWidget(frame.body);
        _usageSlot->setObjectName(QStringLiteral("certUsageSlot"));
        auto* usageLayout = new QVBoxLayout(_usageSlot);
        usageLayout->setContentsMargins(0, 0, 0, 0);
        // This hook is given the title rather than the id, and in the form the caller passed,
        // before the hero changes its case.
        if (hooks.certUsageSection)
            if (QWidget* w = hooks.certUsageSection(_usageSlot, title))
                usageLayout->addWidget(w);
        // An empty slot takes no room.
        _linkSlot->setVisible(linkLayout->count() > 0);
        _usageSlot->setVisible(usageLayout->count() > 0);
        // Empty slots are added too, so for a registered certificate the accessors return a widget
        // even when it is hidden.
        frame.bodyLayout->addWidget(_linkSlot);
        frame.bodyLayout->addWidget(_usageSlot);
    }

    if (_details)
        _sections(frame.bodyLayout, *_details, serial, thumbprint);
    else
        _fallbackSections(frame.bodyLayout, serial, thumbprint, inputs);
    // Takes up the spare height, so that a short certificate keeps its cards at the top instead of
    // spreading them.
    frame.bodyLayout->addStretch(1);
    setContent(frame.root);
}

QWidget* _CertDetailDialog::_hero(const QString& title, const QString& issuerName, const std::optional<QDateTime>& end)
{
    auto* hero = new HeroCard;
    hero->setObjectName(QStringLiteral("certHero"));
    auto* row = new QHBoxLayout(hero);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(14);
    auto* badge = new DecoratedLabel(Look{qRgba(255, 255, 255, 31), 0, 12}, hero);
    badge->setPixmap(iconPixmap(Icon::Certificate, Qt::white, 24));
    badge->setFixedSize(44, 44);
    badge->setAlignment(Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    auto* name = outsideLine(titleCaseName(title), hero);
    name->setObjectName(QStringLiteral("heroTitle"));
    name->setFont(HalvexTheme::fontAt(17, QFont::Bold));
    setTextColor(name, 0xFFFFFFFF);
    column->addWidget(name);
    if (!issuerName.isEmpty()) {
        // The name is title-cased and isolated before it is joined, so neither step touches the
        // fixed words in front of it.
        auto* issued = composedLine(QStringLiteral("Issued by ") + isolatedOutsideText(titleCaseName(issuerName)), hero);
        issued->setObjectName(QStringLiteral("heroIssuer"));
        issued->setFont(HalvexTheme::fontAt(12.5, QFont::Normal));
        setTextColor(issued, 0xFFB6C8D8);
        column->addWidget(issued);
    }
    if (const auto status = heroStatus(end, certview::now())) {
        // The stretch after the pill keeps it at its own width instead of filling the column.
        auto* pillRow = new QHBoxLayout;
        // Brighter shades for the dark card. With 45 days left heroStatus() gives kGreen, drawn
        // here as 0xFF22C55E; a colour that is neither amber nor green, which is the expired case,
        // gets the light red.
        auto* pill = new StatusPill(status->text, status->color == kAmber ? 0xFFF59E0B
                                                  : status->color == kGreen ? 0xFF22C55E
                                                                            : 0xFFF87171,
                                    hero);
        pill->setObjectName(QStringLiteral("heroStatus"));
        // Holds the status colour before the mapping above, so it can be compared with kGreen,
        // kAmber and kRed.
        pill->setProperty("statusColor", QVariant::fromValue(quint32(status->color)));
        pillRow->addWidget(pill);
        pillRow->addStretch(1);
        column->addSpacing(2);
        column->addLayout(pillRow);
    }
    row->addLayout(column, 1);
    return hero;
}

void _CertDetailDialog::_sections(QVBoxLayout* into, const CertDetails& d, const QString& serial,
                                  const QString& thumbprint)
{
    // Taken once, so that the red of "Valid until" and the text of "Status" cannot disagree if the
    // certificate expires between two readings of the clock.
    const QDateTime moment = certview::now();

    Section subject = section(QStringLiteral("Subject"));
    // Rows follow the order of the pairs, and a repeated attribute gets a row each time: two
    // organizational units give two rows with the same label.
    for (const auto& [key, value] : d.subject) {
        if (value.isEmpty())
            continue;
        // A value with an "@", such as an email address, keeps its case.
        kv(subject, attributeLabel(key), value.contains(QLatin1Char('@')) ? value : titleCaseName(value));
    }
    finish(into, subject);

    Section validity = section(QStringLiteral("Validity"));
    kv(validity, QStringLiteral("Valid from"), fmtDate(d.notBefore));
    const bool past = d.notAfter && isPast(*d.notAfter, moment);
    kv(validity, QStringLiteral("Valid until"), fmtDate(d.notAfter),
       {false, past ? std::optional<QRgb>(kRed) : std::nullopt});
    // Without a valid expiry there is no status row, while "Valid until" above still shows "—".
    if (const auto status = validityStatus(d.notAfter, moment))
        kv(validity, QStringLiteral("Status"), status->text, {false, status->color});
    finish(into, validity);

    Section key = section(QStringLiteral("Public Key"));
    // The OID stands in for a missing name. If both are empty, the row is left out.
    const QString algorithm = !d.keyAlgorithmName.isEmpty() ? d.keyAlgorithmName : d.keyAlgorithmOid;
    kv(key, QStringLiteral("Algorithm"), algorithm.toUpper());
    if (d.keyBits > 0)
        kv(key, QStringLiteral("Key size"), QStringLiteral("%1 bits").arg(d.keyBits));
    kv(key, QStringLiteral("Exponent"), d.rsaExponent);
    // The serial is the caller's in both layouts; it is not taken from the parsed certificate.
    kv(key, QStringLiteral("Serial"), serial, {true, std::nullopt});
    finish(into, key);

    Section usage = section(QStringLiteral("Key Usage"));
    QStringList ku;
    for (const QString& u : d.keyUsages)
        ku << kuLabel(u);
    QStringList eku;
    for (const QString& u : d.extKeyUsages)
        eku << ekuLabel(u);
    // Both kinds of usage share one card, which is dropped only when neither list has an entry to
    // show.
    chips(usage, ku, QStringLiteral("kuChips"));
    chips(usage, eku, QStringLiteral("ekuChips"));
    finish(into, usage);

    Section san = section(QStringLiteral("Subject Alternative Names"));
    chips(san, d.altNames, QStringLiteral("sanChips"));
    finish(into, san);

    Section issuer = section(QStringLiteral("Issuer"));
    for (const auto& [k, value] : d.issuer)
        if (!value.isEmpty())
            kv(issuer, attributeLabel(k), titleCaseName(value));
    finish(into, issuer);

    Section prints = section(QStringLiteral("Fingerprints"));
    // The SHA-1 computed from the certificate comes first and the caller's thumbprint replaces it
    // only when empty. SHA-256 has no such substitute, so its row may be missing.
    kv(prints, QStringLiteral("SHA-1"), upper(!d.sha1Hex.isEmpty() ? d.sha1Hex : thumbprint), {true, std::nullopt});
    kv(prints, QStringLiteral("SHA-256"), upper(d.sha256Hex), {true, std::nullopt});
    finish(into, prints);
}

void _CertDetailDialog::_fallbackSections(QVBoxLayout* into, const QString& serial, const QString& thumbprint,
                                          const CertDetailInputs& inputs)
{
    // A text without a common name is shown whole: "O=Example" has no "CN=", so all of it becomes
    // the value.
    const auto commonName = [](const QString& dn) {
        const QString cn = cnInText(dn);
        return titleCaseName(cn.isEmpty() ? dn : cn);
    };
    const QString subjectText = inputs.fallbackSubject.value_or(QString());
    if (!subjectText.isEmpty()) {
        Section subject = section(QStringLiteral("Subject"));
        kv(subject, QStringLiteral("Common Name"), commonName(subjectText));
        finish(into, subject);
    }
    Section validity = section(QStringLiteral("Validity"));
    // The date is tested before it is read. With no fallback date the card still appears, with "—"
    // as its only row.
    const bool past = inputs.fallbackNotAfter && isPast(*inputs.fallbackNotAfter, certview::now());
    kv(validity, QStringLiteral("Valid until"), fmtDate(inputs.fallbackNotAfter),
       {false, past ? std::optional<QRgb>(kRed) : std::nullopt});
    finish(into, validity);

    Section details = section(QStringLiteral("Details"));
    // The card's only row, so a blank serial removes the card as well.
    kv(details, QStringLiteral("Serial"), serial, {true, std::nullopt});
    finish(into, details);

    const QString issuerText = inputs.fallbackIssuer.value_or(QString());
    if (!issuerText.isEmpty()) {
        Section issuer = section(QStringLiteral("Issuer"));
        kv(issuer, QStringLiteral("Common Name"), commonName(issuerText));
        finish(into, issuer);
    }
    if (!thumbprint.isEmpty()) {
        Section prints = section(QStringLiteral("Fingerprints"));
        kv(prints, QStringLiteral("SHA-1"), upper(thumbprint), {true, std::nullopt});
        finish(into, prints);
    }
}

_CertDetailDialog* _detailDialog(QWidget* context, const QString& title, const QByteArray& der,
                                 const QString& serial, const QString& thumbprint, const CertDetailInputs& inputs)
{
    auto* dialog = new _CertDetailDialog(context, title, der, serial, thumbprint, inputs);
    // The modal is started but not waited for, and its end needs no action here, hence the empty
    // callback. The caller gets the dialog while it is open and must not use the pointer once it
    // has closed.
    QCoro::connect(runModal(dialog), dialog->window(), [] {});
    return dialog;
}

_CertDetailDialog* showCertDetail(QWidget* context, const SignerCert& cert)
{
    // With no inputs given, the id is 0 and there are no slots. If the DER cannot be read, what
    // remains is the validity card with "—", plus the serial and thumbprint where present.
    return _detailDialog(context, cert.subjectCn, cert.der, cert.serialHex, cert.thumbprint);
}

} // namespace halvex
