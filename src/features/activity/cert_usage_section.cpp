/*
 * Summarises the signing history of one certificate in a card: totals, most used websites and a
 * few recent signings. The section listens to the shared history service and, on a change, throws
 * its content away and builds it anew from the records whose normalised name matches its own. That
 * content is a spinner, an empty note or the full view, depending on whether the history is loaded
 * and has matches. A click on a signing opens its details, and the link to the activity tab passes
 * the certificate name on before closing the surrounding dialog.
 */
#include "features/activity/cert_usage_section.h"

#include "widgets/history_view_watch.h"
#include "features/activity/activity_detail.h"
#include "features/activity/activity_format.h"
#include "features/activity/activity_widgets.h"
#include "features/shell/shell_hooks.h"
#include "services/activity_filter.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

namespace halvex {

namespace {

constexpr QRgb kInk = 0xFF0B1E36;
constexpr QRgb kMuted = 0xFF64748B;

// The name becomes the object name and the selector of the box's own style sheet, so it has to be
// usable as a style sheet identifier. The background is the text colour at an alpha of 20 out of
// 255, about 8 percent.
QWidget* tile(const QString& number, const QString& label, QRgb color, const QString& name, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_StyledBackground);
    QColor tint = QColor::fromRgba(color);
    tint.setAlpha(20);
    box->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 10px; }").arg(name, css(tint.rgba())));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(0);
    QLabel* n = plainLabel(number, 20, QFont::Bold, color, box, false);
    n->setObjectName(QStringLiteral("tileNumber"));
    column->addWidget(n);
    column->addWidget(plainLabel(label, 11, QFont::Medium, color, box, false));
    // Read out as one phrase, for example "Total 12", instead of two separate labels.
    box->setAccessibleName(label + QLatin1Char(' ') + number);
    return box;
}

// A small dot in the status colour.
class Dot : public QWidget {
public:
    Dot(QRgb color, QWidget* parent)
        : QWidget(parent)
        , _color(color)
    {
        setFixedSize(10, 10);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(_color));
        // An 8 pixel circle in the 10 pixel widget leaves a pixel on each side, so the smoothed
        // edge is not clipped.
        p.drawEllipse(QRectF(1, 1, 8, 8));
    }

private:
    QRgb _color;
};

// One of the latest signings; a click opens its details.
class EventRow : public QPushButton {
public:
    // The button is laid out like a container: its text lives in child labels, and the dot and the
    // status word share one colour so that they agree.
    EventRow(const SignRecord& r, QWidget* parent)
        : QPushButton(parent)
        , record(r)
    {
        setObjectName(QStringLiteral("usageEventRow"));
        setCursor(Qt::PointingHandCursor);
        setFlat(true);
        setMinimumHeight(46);
        setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 8px; text-align: left; }"
                                     "QPushButton:hover { background: #F1F5F9; }"));
        const QRgb color = statusColor(r.status);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(10);
        row->addWidget(new Dot(color, this));
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        QLabel* target = plainLabel(r.target(), 13, QFont::DemiBold, kInk, this);
        target->setObjectName(QStringLiteral("usageEventTarget"));
        texts->addWidget(target);
        QLabel* sub = plainLabel(modeBadge(r.mode).label + QStringLiteral(" · ") + usageTime(r.time), 11,
                                 QFont::Normal, kMuted, this);
        sub->setObjectName(QStringLiteral("usageEventSubtitle"));
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        QLabel* status = plainLabel(cleanOutsideText(r.status).toUpper(), 11, QFont::Bold, color, this, false);
        status->setObjectName(QStringLiteral("usageEventStatus"));
        status->setMaximumWidth(140);
        row->addWidget(status);
        auto* chevron = new QLabel(this);
        chevron->setPixmap(iconPixmap(Icon::ChevronRight, QColor::fromRgba(kMuted), 16));
        row->addWidget(chevron);
        // Mouse events have to fall through the labels to the button, or clicks and hovering over
        // the text would not count for the row. The loop must run after the last child is added,
        // as it covers only those present.
        for (QWidget* child : findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(outsideFullText(target) + QStringLiteral(", ") + status->text()); // whole, not cut
    }
    // A copy, so the details opened by a click do not depend on the service still holding the same
    // list.
    SignRecord record;
};

QLabel* caption(const QString& text, QWidget* parent)
{
    QLabel* c = plainLabel(text, 11, QFont::Bold, kMuted, parent, false);
    return c;
}

} // namespace

// Spaces are cut before the name is parsed and again from the part that comes out. Names are to be
// compared by this key on both sides, as recordsOf() does; the key is not meant for display.
QString CertUsageSection::norm(const QString& name)
{
    // The common name read with its escapes: "CN=Bank\, Legal" and "Bank, Legal" are one
    // certificate.
    return commonNameOfDn(name.trimmed()).trimmed().toLower();
}

// The wanted key is worked out once and compared with that of each record. No match gives an empty
// list.
QList<SignRecord> CertUsageSection::recordsOf(const QList<SignRecord>& records, const QString& cert)
{
    const QString key = norm(cert);
    QList<SignRecord> out;
    for (const SignRecord& r : records)
        if (norm(r.cert) == key)
            out.append(r);
    return out;
}

// Counts hosts in a list that keeps the order of first appearance, while the hash remembers where
// each host sits in it. Records without a website are left out.
QList<QPair<QString, int>> CertUsageSection::topWebsites(const QList<SignRecord>& records, int limit)
{
    static const QRegularExpression scheme(QStringLiteral("^https?://"));
    QList<QPair<QString, int>> counts;
    QHash<QString, qsizetype> at;
    for (const SignRecord& r : records) {
        if (r.website.isEmpty())
            continue;
        QString w = websiteWithoutUserInfo(r.website);
        w.remove(scheme);
        const qsizetype slash = w.indexOf(QLatin1Char('/'));
        if (slash >= 0)
            w.truncate(slash);
        if (w.startsWith(QLatin1String("www.")))
            w.remove(0, 4);
        w = w.toLower();
        // Checked again because the cuts can leave nothing: a value that starts with a slash is
        // cut to length zero.
        if (w.isEmpty())
            continue;
        const auto it = at.constFind(w);
        if (it == at.constEnd()) {
            // The size before the append is the index of the entry about to be added. An index
            // stays right when the list grows and moves its storage, which a pointer to the entry
            // would not.
            at.insert(w, counts.size());
            counts.append({w, 1});
        } else {
            ++counts[*it].second;
        }
    }
    // Sorting moves the entries, so the indexes in the hash are of no use from here on. Hosts a, b
    // and c with counts 1, 3 and 1 come out as b, a, c: the stable sort keeps a before c.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // The check matters because resize() would fill a shorter list up with empty entries.
    if (counts.size() > limit)
        counts.resize(limit);
    return counts;
}

CertUsageSection::CertUsageSection(const QString& cert, QWidget* parent)
    : QWidget(parent)
    , _cert(cert)
{
    setObjectName(QStringLiteral("certUsageSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(caption(QStringLiteral("USAGE"), this));
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("certUsageCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#certUsageCard { background: white; border: 1px solid #E2E8F0; border-radius: 12px; }"));
    _cardLayout = new QVBoxLayout(card);
    _cardLayout->setContentsMargins(14, 12, 14, 12);
    column->addWidget(card);

    auto& history = SignHistoryService::instance();
    // Connected before start(), so that a change reported while the service starts is not missed.
    connect(&history, &SignHistoryService::changed, this, &CertUsageSection::_rebuild);
    history.start();
    // Kept fresh on a timer only while this view is on screen.
    watchHistoryView(this);
    // The first view is built directly, with what the service already holds, instead of waiting
    // for a signal.
    _rebuild();
}

// Cuts the connection while the section is still whole. QObject would do so only in its own
// destructor, after the members used by _rebuild() are gone.
CertUsageSection::~CertUsageSection()
{
    disconnect(&SignHistoryService::instance(), nullptr, this, nullptr);
}

// Replaces the whole content instead of updating it, so no widget has to be matched with a changed
// record.
void CertUsageSection::_rebuild()
{
    // The old content lives on until the event loop deletes it, so it is taken out of the layout
    // and hidden first; otherwise old and new would show together.
    if (_content) {
        _cardLayout->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    auto& history = SignHistoryService::instance();
    const QList<SignRecord> mine = recordsOf(history.records(), _cert);
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("certUsageContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Stored before the early returns below, so that the next rebuild finds and removes the
    // spinner or the empty note too.
    _content = content;
    _cardLayout->addWidget(content);

    // Matching records are shown even while the history is still loading; the spinner is for
    // having nothing to show yet.
    if (!history.loaded() && mine.isEmpty()) {
        column->addWidget(new Spinner(0xFF0066FF, 20, content), 0, Qt::AlignCenter);
        return;
    }
    if (mine.isEmpty()) {
        QLabel* none = plainLabel(QStringLiteral("No signing activity yet for this certificate."), 13, QFont::Normal,
                                  kMuted, content, false);
        none->setObjectName(QStringLiteral("certUsageEmpty"));
        none->setWordWrap(true);
        column->addWidget(none);
        return;
    }

    // Failed is the total minus the approved ones, so whatever is not approved counts there and
    // the tiles add up: 7 records with 5 approved give 7, 5 and 2.
    int success = 0;
    for (const SignRecord& r : mine)
        success += r.isApproved() ? 1 : 0;
    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(8);
    tiles->addWidget(tile(QString::number(mine.size()), QStringLiteral("Total"), 0xFF0066FF, QStringLiteral("usageTotal"), content));
    tiles->addWidget(tile(QString::number(success), QStringLiteral("Success"), 0xFF16A34A, QStringLiteral("usageSuccess"), content));
    tiles->addWidget(tile(QString::number(mine.size() - success), QStringLiteral("Failed"), 0xFFDC2626,
                          QStringLiteral("usageFailed"), content));
    column->addLayout(tiles);

    const auto websites = topWebsites(mine);
    // Signings without a website yield no hosts, and the heading is then left out along with the
    // chips.
    if (!websites.isEmpty()) {
        column->addWidget(caption(QStringLiteral("Top websites"), content));
        auto* chips = new QWidget(content);
        chips->setObjectName(QStringLiteral("usageWebsites"));
        auto* flow = new FlowLayout(chips, 6);
        for (const auto& [site, count] : websites) {
            auto* chip = new QWidget(chips);
            chip->setObjectName(QStringLiteral("usageWebsite"));
            chip->setAttribute(Qt::WA_StyledBackground);
            chip->setStyleSheet(QStringLiteral("#usageWebsite { background: #F1F5F9; border-radius: 12px; }"));
            auto* row = new QHBoxLayout(chip);
            row->setContentsMargins(8, 3, 8, 3);
            row->setSpacing(5);
            auto* globe = new QLabel(chip);
            globe->setPixmap(iconPixmap(Icon::Globe, QColor::fromRgba(kMuted), 13));
            row->addWidget(globe);
            // A long host name is cut at 220 with the whole one in the tooltip.
            auto* name = new OutsideLabel(site, chip);
            name->setFont(HalvexTheme::fontAt(12, QFont::Medium));
            setTextColor(name, kInk);
            name->setObjectName(QStringLiteral("usageWebsiteName"));
            name->setMaximumWidth(220);
            row->addWidget(name);
            QLabel* n = plainLabel(QString::number(count), 12, QFont::Bold, 0xFF0066FF, chip, false);
            n->setObjectName(QStringLiteral("usageWebsiteCount"));
            row->addWidget(n);
            // Uses the full host name, since the label may show a shortened one.
            chip->setAccessibleName(name->fullText() + QLatin1Char(' ') + QString::number(count));
            flow->addWidget(chip);
        }
        column->addWidget(chips);
    }

    auto* recentRow = new QHBoxLayout();
    recentRow->addWidget(caption(QStringLiteral("Recent signings"), content));
    recentRow->addStretch(1);
    auto* viewAll = new QPushButton(QStringLiteral("View all in Activity"), content);
    viewAll->setObjectName(QStringLiteral("usageViewAll"));
    viewAll->setFlat(true);
    viewAll->setCursor(Qt::PointingHandCursor);
    viewAll->setAccessibleName(QStringLiteral("View all in Activity"));
    viewAll->setStyleSheet(QStringLiteral("QPushButton { color: #0066FF; border: none; background: transparent; font-weight: 600; }"));
    connect(viewAll, &QPushButton::clicked, this, &CertUsageSection::viewAllInActivity);
    recentRow->addWidget(viewAll);
    column->addLayout(recentRow);

    // Nothing is sorted here: the rows are the first four matches in the order of the history, so
    // they are the latest only as long as the service lists the newest first.
    for (qsizetype i = 0; i < mine.size() && i < kRecent; ++i) {
        auto* row = new EventRow(mine.at(i), content);
        // The row can be captured by pointer because it is the sender: the handler cannot run once
        // the row is gone.
        connect(row, &QPushButton::clicked, this, [this, row] { showActivityDetail(this, row->record); });
        column->addWidget(row);
    }
}

// The order counts: the search is handed over first, then the dialog is closed, and the tab is
// opened last, when the filter is already set.
void CertUsageSection::viewAllInActivity()
{
    // The search is the name as shown, not its key.
    activityFilter().handOver(_cert);
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        // Closes the nearest enclosing layer and stops there. Outside a dialog the walk ends at
        // the top without closing anything, and the tab opens all the same.
        if (auto* layer = qobject_cast<ModalLayer*>(w)) {
            layer->closeLayer(0);
            break;
        }
    }
    openTab(QStringLiteral("activity"));
}

} // namespace halvex
