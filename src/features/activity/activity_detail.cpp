/*
 * Shows one signing record in a modal layer: a header with title and status, then white cards for
 * the request, host, document and timing. showActivityDetail fills a Section for each card; a
 * Section stores its rows as factories and creates widgets only when build() is called. Text rows
 * drop blank values themselves, while widget rows are added only after the caller has checked that
 * there is something to show. Links and documents are opened through the shared functions in
 * activityOpeners(), after the address or file type has been checked.
 */
#include "features/activity/activity_detail.h"

#include "features/activity/activity_format.h"
#include "platform/desktop_opener.h"
#include "services/display_text.h"
#include "services/doc_store.h"
#include "theme.h"
#include "widgets/copy_button.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace halvex {

namespace {

constexpr QRgb kBackground = 0xFFF4F8FC;
constexpr QRgb kInk = 0xFF0B1E36;
constexpr QRgb kLabel = 0xFF64748B;
constexpr QRgb kLink = 0xFF0066FF;
constexpr QRgb kErrorInk = 0xFFDC2626;
constexpr QRgb kPathGrey = 0xFF94A3B8;
constexpr int kLabelWidth = 116;

// A row's value: one line cut with the whole value in its tooltip, or wrapped when
// `wrap` (sentences such as an error, read whole).
OutsideLabel* valueLabel(const QString& text, QWidget* parent, bool mono, QRgb color = kInk, bool wrap = false)
{
    auto* l = new OutsideLabel(text, parent);
    l->setElided(!wrap);
    l->setWordWrap(wrap);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    l->setFont(mono ? monoFont(12) : HalvexTheme::fontAt(13));
    setTextColor(l, color);
    // With the horizontal hint ignored, a long value cannot push the card wider; it gets the width
    // the row has left and is cut or wrapped there. The minimum below keeps it from shrinking to
    // nothing.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->setMinimumWidth(40);
    return l;
}

// A link-styled button.
QPushButton* linkButton(const QString& text, const QPixmap& icon, QWidget* parent)
{
    auto* b = new QPushButton(QIcon(icon), text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(HalvexTheme::fontAt(13, QFont::DemiBold));
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; text-align: left;"
                                    " padding: 2px 0; } QPushButton:hover { text-decoration: underline; }")
                         .arg(css(kLink)));
    b->setAccessibleName(text);
    return b;
}

// A white card with a title and rows of label and value; rows without a value are left
// out, and a card left without rows is not built.
class Section {
public:
    explicit Section(const QString& title)
        : _title(title)
    {
    }
    // The lambda captures its arguments by copy, because the label is made later, in build(), when
    // the caller's temporaries are gone.
    void text(const QString& label, const QString& value, bool mono = false, QRgb color = kInk, bool wrap = false)
    {
        // Trimming serves only this test; a value that is kept goes to the label with its spaces.
        if (value.trimmed().isEmpty())
            return;
        _rows.append({label, [=](QWidget* parent) { return valueLabel(value, parent, mono, color, wrap); }});
    }
    // No check for empty content is made here, so the caller must decide whether the row belongs.
    // The factory must return a widget, since build() uses the result at once.
    void widget(const QString& label, std::function<QWidget*(QWidget*)> make)
    {
        _rows.append({label, std::move(make)});
    }
    // Returns null when no row was added, so the caller must test the result. The card is created
    // with the given parent, and each factory receives the card as the parent for its value.
    QWidget* build(QWidget* parent) const
    {
        if (_rows.isEmpty())
            return nullptr;
        auto* card = new QWidget(parent);
        card->setObjectName(QStringLiteral("detailSection"));
        card->setAccessibleName(_title);
        // Lets a plain QWidget draw the background and border from its style sheet.
        card->setAttribute(Qt::WA_StyledBackground);
        card->setStyleSheet(QStringLiteral("#detailSection { background: white; border: 1px solid %1; border-radius: 12px; }")
                                .arg(css(0xFFE2E8F0)));
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(16, 12, 16, 12);
        column->setSpacing(8);
        // Only the visible title is in capitals; the accessible name set above keeps the normal
        // spelling.
        QLabel* title = plainLabel(_title.toUpper(), 11, QFont::Bold, kLabel, card, false);
        title->setObjectName(QStringLiteral("detailSectionTitle"));
        column->addWidget(title);
        for (const auto& [label, make] : _rows) {
            auto* row = new QHBoxLayout();
            row->setSpacing(10);
            QLabel* l = plainLabel(label, 12, QFont::Medium, kLabel, card, false);
            l->setObjectName(QStringLiteral("detailLabel"));
            l->setFixedWidth(kLabelWidth);
            // Values can take several lines, so the label is held at the top, level with the first
            // of them.
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            row->addWidget(l, 0, Qt::AlignTop);
            QWidget* value = make(card);
            // Stores the row's label on the value widget, so the value can be found by its row.
            value->setProperty("detailRow", label);
            row->addWidget(value, 1);
            column->addLayout(row);
        }
        return card;
    }

private:
    QString _title;
    // Rows appear in the order they were added. The factories own copies of what they show.
    QList<std::pair<QString, std::function<QWidget*(QWidget*)>>> _rows;
};

// The status in upper case on a light tint of its colour.
class StatusPill : public QLabel {
public:
    StatusPill(const QString& status, QWidget* parent)
        : QLabel(parent)
    {
        // An empty status shows as a dash. The colour below is looked up with the status as
        // received, not with this cleaned, upper-case text.
        const QString text = status.isEmpty() ? QStringLiteral("—") : cleanOutsideText(status).toUpper();
        setText(text);
        // Plain text makes markup in a status appear as typed instead of being rendered.
        setTextFormat(Qt::PlainText);
        setObjectName(QStringLiteral("detailStatus"));
        setFont(HalvexTheme::fontAt(11, QFont::Bold));
        const QColor c = QColor::fromRgba(statusColor(status));
        QColor tint = c;
        // 28 of 255 is about 11 percent, so the pill is a faint wash of the colour its text has in
        // full.
        tint.setAlpha(28);
        setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 3px 10px; }")
                          .arg(c.name(), css(tint.rgba())));
        setAccessibleName(text);
        setMaximumWidth(180);
    }
};

QWidget* header(const SignRecord& r, ModalLayer* layer, QWidget* parent)
{
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    const ModeBadge badge = modeBadge(r.mode);
    auto* iconBox = new QLabel(bar);
    iconBox->setFixedSize(40, 40);
    iconBox->setAlignment(Qt::AlignCenter);
    iconBox->setPixmap(badge.icon(20));
    QColor tint = QColor::fromRgba(badge.color);
    tint.setAlpha(30);
    iconBox->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; }").arg(css(tint.rgba())));
    row->addWidget(iconBox, 0, Qt::AlignTop);

    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    // A record without a certificate name still needs a title, so a general word takes its place.
    QLabel* title = plainLabel(r.cert.isEmpty() ? QStringLiteral("Signature") : r.cert, 17, QFont::Bold, kInk, bar);
    title->setObjectName(QStringLiteral("detailTitle"));
    titles->addWidget(title);
    QLabel* sub = plainLabel(badge.label + QStringLiteral(" · signing details"), 12, QFont::Normal, kLabel, bar);
    sub->setObjectName(QStringLiteral("detailSubtitle"));
    titles->addWidget(sub);
    // The titles take the spare width, which keeps the status and the close button at the right
    // edge.
    row->addLayout(titles, 1);

    row->addWidget(new StatusPill(r.status, bar), 0, Qt::AlignVCenter);
    auto* close = new QToolButton(bar);
    close->setObjectName(QStringLiteral("detailClose"));
    close->setIcon(iconOf(Icon::Close, QColor::fromRgba(kLabel), 18));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    // The button only asks the layer to close. With the layer as receiver, the connection ends
    // when the layer is destroyed.
    QObject::connect(close, &QToolButton::clicked, layer, &ModalLayer::requestClose);
    row->addWidget(close, 0, Qt::AlignVCenter);
    return bar;
}

// Either part may be missing, and with both missing the box would be empty; showActivityDetail
// adds this row only when at least one is there.
QWidget* locationRow(const LocationView& view, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("detailLocation"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    if (view.coordinates) {
        QLabel* coords = valueLabel(*view.coordinates, box, true);
        coords->setObjectName(QStringLiteral("detailCoordinates"));
        column->addWidget(coords);
    }
    if (view.mapLink) {
        QPushButton* link = linkButton(QStringLiteral("Open in map"), activityIcon(ActivityIcon::MapPin, kLink, 16), box);
        link->setObjectName(QStringLiteral("detailMapLink"));
        // Copied for the lambda, which runs on a later click, when the view passed in may no
        // longer exist.
        const QUrl url = *view.mapLink;
        // The opener is looked up at the click, not when the button is made, so a function
        // replaced in the meantime is the one used. An empty function makes the click do nothing.
        QObject::connect(link, &QPushButton::clicked, link, [url] {
            if (auto& open = activityOpeners().url)
                open(url);
        });
        column->addWidget(link, 0, Qt::AlignLeft);
    }
    return box;
}

} // namespace

// Returns a reference to the one shared object, created on first use, so assigning to its members
// changes how links and documents are opened for the whole program.
ActivityOpeners& activityOpeners()
{
    static ActivityOpeners openers{[](const QUrl& url) { return platform::openUrl(url); },
                                   [](const QString& path) { return platform::openFile(path); }};
    return openers;
}

// Without a map address there is no view at all, even if coordinates are present. With one, the
// view can still come back with neither part filled, so callers must check both.
std::optional<LocationView> locationViewOf(const SignRecord& r)
{
    if (!r.hostLocation)
        return std::nullopt;
    const QVariant maps = r.hostLocation->value(QStringLiteral("mapsUrl"));
    if (!maps.isValid() || maps.isNull())
        return std::nullopt;
    LocationView view;
    bool latOk = false, lonOk = false;
    // Going through text accepts numbers and numeric strings alike. A missing key becomes empty
    // text, which fails to parse. Both values must pass: 48.8584 and 2.2945 give "48.85840,
    // 2.29450", while one alone gives no coordinates.
    const double lat = r.hostLocation->value(QStringLiteral("latitude")).toString().trimmed().toDouble(&latOk);
    const double lon = r.hostLocation->value(QStringLiteral("longitude")).toString().trimmed().toDouble(&lonOk);
    // Coordinates that are not finite numbers (NaN, infinities) are not shown.
    if (latOk && lonOk && std::isfinite(lat) && std::isfinite(lon))
        view.coordinates = QString::number(lat, 'f', 5) + QStringLiteral(", ") + QString::number(lon, 'f', 5);
    // Only a web address is handed to the browser: anything else (a file, a custom
    // scheme that starts a program) gets no link.
    const QUrl url(maps.toString().trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The host is required too, because an address can have a web scheme and still name no place
    // to go.
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        view.mapLink = url;
    return view;
}

SavedDocument::SavedDocument(const QString& sessionId, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("savedDocument"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // An empty id skips the store lookup and is treated like a request with no saved file.
    const std::optional<QString> path = sessionId.isEmpty() ? std::nullopt : DocStore::instance().pathFor(sessionId);
    if (!path) {
        // The widget hides itself and stays without content or path, so it can be created even
        // when nothing was saved.
        hide();
        return;
    }
    _path = *path;
    if (isExecutableFileType(_path)) {
        // A program or script from a host is shown, never started.
        QLabel* note = plainLabel(QStringLiteral("This file type can run programs, so it is not opened."), 12,
                                  QFont::Medium, 0xFFB45309, this, false);
        note->setWordWrap(true);
        note->setObjectName(QStringLiteral("savedDocumentBlocked"));
        column->addWidget(note);
    } else {
        QPushButton* open = linkButton(QStringLiteral("Open document"), iconPixmap(Icon::Document, QColor::fromRgba(kLink), 16), this);
        open->setObjectName(QStringLiteral("openDocument"));
        // A local copy for the lambda, so the click uses the same path that was checked here.
        const QString file = _path;
        connect(open, &QPushButton::clicked, this, [file] {
            // Checked again just before opening, so the click handler keeps the rule by itself and
            // does not rely on which branch created it.
            if (isExecutableFileType(file))
                return;
            if (auto& openFile = activityOpeners().file)
                openFile(file);
        });
        column->addWidget(open, 0, Qt::AlignLeft);
    }
    // The path is shown in both cases, so a file that is not opened here can still be located.
    QLabel* shown = plainLabel(_path, 11, QFont::Normal, kPathGrey, this);
    shown->setObjectName(QStringLiteral("savedDocumentPath"));
    column->addWidget(shown);
}

// Builds the layer, fills it and starts it, then returns while it is still open. The pointer is to
// the running layer, not to a result.
ModalLayer* showActivityDetail(QWidget* context, const SignRecord& r)
{
    ModalOptions options;
    options.objectName = QStringLiteral("activityDetail");
    options.maxWidth = 560;
    options.maxHeight = 700;
    options.cardColor = kBackground;
    options.radius = 18;
    options.closeOnBarrierClick = true;
    auto* layer = new ModalLayer(context, options);

    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("activityDetailBody"));
    // A light card on the application's dark palette.
    body->setAutoFillBackground(true);
    // A copy of the current palette with two roles changed; the other roles keep their values.
    QPalette light = body->palette();
    light.setColor(QPalette::Window, QColor::fromRgba(kBackground));
    light.setColor(QPalette::WindowText, QColor::fromRgba(kInk));
    body->setPalette(light);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 18, 20, 20);
    column->setSpacing(12);
    column->addWidget(header(r, layer, body));

    const ModeBadge badge = modeBadge(r.mode);
    // The order of these calls is the order of the rows on the card, and blank values leave no
    // gap.
    Section request(QStringLiteral("Request"));
    request.text(QStringLiteral("Mode"), badge.label);
    request.text(QStringLiteral("Status"), r.status);
    // The whole address, without a user-info part that could pose as the real host.
    request.text(QStringLiteral("Website"), websiteWithoutUserInfo(r.website));
    request.text(QStringLiteral("Application"), r.app);
    request.text(QStringLiteral("Error"), r.error, false, kErrorInk, true);

    Section host(QStringLiteral("Host"));
    host.text(QStringLiteral("Signed by"), r.hostProfile);
    host.text(QStringLiteral("Machine"), r.host, true);
    host.text(QStringLiteral("User"), r.hostUser, true);
    host.text(QStringLiteral("Email"), r.hostEmail);
    host.text(QStringLiteral("IP address"), r.ip, true);
    host.text(QStringLiteral("MAC"), r.mac, true);
    // A view can exist with neither part, for example when the map address has another scheme and
    // the coordinates do not parse; such a record gets no row.
    if (const auto location = locationViewOf(r); location && (location->coordinates || location->mapLink)) {
        // The factory runs in build() further down, after `location` has gone out of scope, so it
        // needs its own copy.
        const LocationView view = *location;
        host.widget(QStringLiteral("Location"), [view](QWidget* parent) { return locationRow(view, parent); });
    }

    Section document(QStringLiteral("Document"));
    document.text(QStringLiteral("Algorithm"), r.algorithm);
    // widget() adds its row without looking at the content, so the blank test that text() makes is
    // done here.
    if (!r.docHash.trimmed().isEmpty()) {
        const QString hash = r.docHash;
        document.widget(QStringLiteral("Document hash"), [hash](QWidget* parent) {
            auto* box = new QWidget(parent);
            auto* row = new QHBoxLayout(box);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            // A hash has no spaces to wrap at: it may break after every eighth character
            // (zero-width spaces, shown only; the copy button copies the hash itself).
            QString breakable;
            const QString clean = cleanOutsideText(hash);
            for (qsizetype i = 0; i < clean.size(); ++i) {
                // The test on i avoids a break before the first character. A hash of 20 characters
                // gets breaks before positions 8 and 16, giving pieces of 8, 8 and 4.
                if (i && i % 8 == 0)
                    breakable += QChar(0x200B);
                breakable += clean.at(i);
            }
            OutsideLabel* value = valueLabel(QString(), box, true, kInk, true);
            value->setComposedText(breakable);
            // The accessible name is the hash without the added break characters, so assistive
            // tools get the plain value.
            value->setAccessibleName(clean);
            value->setObjectName(QStringLiteral("detailHash"));
            row->addWidget(value, 1);
            auto* copy = new CopyButton(cleanOutsideText(hash), box);
            copy->setAccessibleName(QStringLiteral("Copy document hash"));
            row->addWidget(copy, 0, Qt::AlignTop);
            return box;
        });
    }
    // Shown only when a file was saved for the request.
    const QString sessionId = r.sessionId;
    // The store is asked here to decide on the row and again when SavedDocument is built, which
    // hides itself if the file is not found that time.
    if (!sessionId.isEmpty() && DocStore::instance().pathFor(sessionId))
        document.widget(QStringLiteral("Document"), [sessionId](QWidget* parent) { return new SavedDocument(sessionId, parent); });

    Section timing(QStringLiteral("Timing"));
    timing.text(QStringLiteral("Requested"), detailTime(r.requestTime));
    timing.text(QStringLiteral("Completed"), detailTime(r.time));
    timing.text(QStringLiteral("Session"), r.sessionId, true);

    // This order is the order on the page. A section without rows yields null and is skipped, so
    // it leaves neither a card nor extra spacing.
    for (const Section* s : {&request, &host, &document, &timing})
        if (QWidget* card = s->build(body))
            column->addWidget(card);
    // Takes up spare height at the bottom, so a few short cards stay together at the top instead
    // of being spread out.
    column->addStretch(1);

    // The body was created without a parent and is handed to the layer here, once its content is
    // complete.
    layer->setContent(body);
    // Starts the modal without waiting for it, so this function can return at once. The result is
    // ignored, and the layer's parent serves as the context for the callback.
    QCoro::connect(runModal(layer), layer->parentWidget(), [](int) {});
    return layer;
}

} // namespace halvex
