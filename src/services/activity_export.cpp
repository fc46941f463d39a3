/*
 * Turns sign records into CSV text or PDF bytes and puts them in a file. save asks the installed
 * chooser for a path and hands over to writeTo, which builds and writes the file in one job on a
 * worker thread and reports an Outcome. On the CSV side, text cells pass through shared quoting
 * and formula rules. On the PDF side, a first pass measures the rows and fixes the page breaks,
 * and a second pass draws with the same heights. The chooser slot is the one thing kept from call
 * to call, and save fails while it is empty.
 */
#include "services/activity_export.h"

#include <QBuffer>
#include <QDebug>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <array>
#include <vector>

namespace halvex {

namespace {

// Built on first use, so a chooser can be installed during start-up whatever the order of static
// initialisation. Nothing locks it, so callers must not install and read it on different threads
// at once.
ActivityExport::PathChooser& chooserSlot()
{
    static ActivityExport::PathChooser chooser;
    return chooser;
}

// A text made only of numbers, one or several separated by commas ("-12.3",
// "-12.3, 45.6"): spreadsheets read it as data, never as a formula.
bool isPlainNumbers(const QString& text)
{
    // Anchored at both ends, so one stray character spoils the match: "-12.3, 45.6" and ".5e-3"
    // pass, "-12.3+A1" and an empty text do not.
    static const QRegularExpression numbers(QStringLiteral(
        R"(^\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?(\s*,\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)*\s*$)"));
    return numbers.match(text).hasMatch();
}

} // namespace

void ActivityExport::setPathChooser(PathChooser chooser)
{
    chooserSlot() = std::move(chooser);
}

bool ActivityExport::hasPathChooser()
{
    return bool(chooserSlot());
}

QString ActivityExport::proposedName(bool pdf, const QDate& today)
{
    return QStringLiteral("halvex-activity-") + today.toString(QStringLiteral("yyyy-MM-dd"))
        + (pdf ? QStringLiteral(".pdf") : QStringLiteral(".csv"));
}

QString ActivityExport::timeText(const std::optional<QDateTime>& time)
{
    // An unset and an invalid time both give an empty text, so the record keeps its row with an
    // empty first cell.
    if (!time || !time->isValid())
        return QString();
    // Written by hand: a format string is parsed again on every call, and an export of a
    // long history formats one time per record.
    const QDate d = time->date();
    const QTime t = time->time();
    // The buffer has four places for the year and two() needs values from 0 to 99. Year 12025
    // would give 12025 / 100 = 120, and '0' + 12 is '<', so such years take the slower formatter.
    if (d.year() < 0 || d.year() > 9999)
        return time->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    char text[20];
    const auto two = [&text](int at, int v) {
        text[at] = char('0' + v / 10);
        text[at + 1] = char('0' + v % 10);
    };
    // The year goes in as two halves: 2025 / 100 is 20 and 2025 % 100 is 25.
    two(0, d.year() / 100);
    two(2, d.year() % 100);
    text[4] = '-';
    two(5, d.month());
    text[7] = '-';
    two(8, d.day());
    text[10] = ' ';
    two(11, t.hour());
    text[13] = ':';
    two(14, t.minute());
    text[16] = ':';
    two(17, t.second());
    return QString::fromLatin1(text, 19);
}

namespace {

bool isFormulaSign(QChar c)
{
    switch (c.unicode()) {
    case u'=': case u'+': case u'-': case u'@':
    case 0xFF1D: case 0xFF0B: case 0xFF0D: case 0xFF20: // full-width = + - @
    case 0xFE66: case 0xFE62: case 0xFE63: case 0xFE6B: // small = + - @
        return true;
    default:
        return false;
    }
}

// What a spreadsheet passes over before it looks for a formula sign: white space of
// any kind (line breaks, no-break and ideographic spaces among them), control
// characters and invisible format characters such as the zero-width space.
bool isSkippedLead(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
}

// Whether a spreadsheet would take `text` for a formula: a tab or carriage return
// first, or a formula sign (in its ASCII, full-width or small form) after what it
// passes over.
bool looksLikeFormula(const QString& text)
{
    if (text.isEmpty())
        return false;
    // A leading tab or carriage return counts whatever follows it; other white space only leads on
    // to the loop.
    if (text.at(0) == u'\t' || text.at(0) == u'\r')
        return true;
    for (const QChar c : text) {
        // The first character that is not passed over decides: "  =1+1" gives true at '=', "a=1"
        // gives false at 'a'.
        if (!isSkippedLead(c))
            return isFormulaSign(c);
    }
    // Reached only when the whole text is passed over, so no sign is left to start a formula.
    return false;
}

// Appends one cell to `out` (see csvCell).
void appendCell(QString& out, const QString& text)
{
    bool quote = false;
    for (const QChar c : text) {
        // The semicolon too: a spreadsheet set to a semicolon-separated locale
        // splits an unquoted cell there, and the part after it could be a formula.
        if (c == u',' || c == u';' || c == u'"' || c == u'\n' || c == u'\r') {
            quote = true;
            break;
        }
    }
    // Numbers may begin with a sign and must stay numbers: "-33.8, 151.2" is quoted for its comma
    // but gets no apostrophe, while "-A1" becomes "'-A1".
    const bool neutralise = looksLikeFormula(text) && !isPlainNumbers(text);
    if (!quote && !neutralise) {
        out += text;
        return;
    }
    if (quote)
        out += QLatin1Char('"');
    // The apostrophe goes inside the quotes: =A1,B1 is written as "'=A1,B1". Before the opening
    // quote it would make the cell an unquoted one, and the comma would split it.
    if (neutralise)
        out += QLatin1Char('\'');
    if (quote) {
        for (const QChar c : text) {
            // A quote inside a quoted cell is doubled, or it would end the cell early.
            if (c == u'"')
                out += QLatin1Char('"');
            out += c;
        }
        out += QLatin1Char('"');
    } else {
        out += text;
    }
}

} // namespace

QString ActivityExport::csvCell(const QString& text)
{
    QString out;
    appendCell(out, text);
    return out;
}

QString ActivityExport::buildCsv(const QList<SignRecord>& records)
{
    static const QStringList titles{
        QStringLiteral("Date & time"),   QStringLiteral("Certificate"),           QStringLiteral("Application"),
        QStringLiteral("Website"),       QStringLiteral("Signing mode"),          QStringLiteral("Status"),
        QStringLiteral("Reason"),        QStringLiteral("Document hash"),         QStringLiteral("Host"),
        QStringLiteral("Operator"),      QStringLiteral("Network IP"),            QStringLiteral("MAC"),
        QStringLiteral("Device location (GPS)"), QStringLiteral("Map link"),      QStringLiteral("Algorithm"),
    };
    QString out;
    out.reserve(256 + records.size() * 280);
    for (qsizetype i = 0; i < titles.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        appendCell(out, titles.at(i));
    }
    out += QLatin1Char('\n');
    const QString localApp = QStringLiteral("Local application");
    const QString remote = QStringLiteral("Remote");
    const QString latitude = QStringLiteral("latitude"), longitude = QStringLiteral("longitude"),
                  mapsUrl = QStringLiteral("mapsUrl");
    for (const SignRecord& r : records) {
        QString gps, map;
        if (r.hostLocation) {
            const QVariant lat = r.hostLocation->value(latitude);
            const QVariant lon = r.hostLocation->value(longitude);
            // Both coordinates are needed; one alone leaves the cell empty. Two numbers joined
            // this way still pass isPlainNumbers, so a negative latitude is not prefixed.
            if (lat.isValid() && !lat.isNull() && lon.isValid() && !lon.isNull())
                gps = lat.toString() + QStringLiteral(", ") + lon.toString();
            const QVariant m = r.hostLocation->value(mapsUrl);
            if (m.isValid() && !m.isNull())
                map = m.toString();
        }
        // Pointers spare a string copy per cell; they refer to the record, this pass's locals and
        // the fallback texts, which all outlive the array. The order must match titles. Slot 0 is
        // null because the time is written directly, so the loop has to start at 1.
        const QString* cells[] = {nullptr, &r.cert, &r.app, r.website.isEmpty() ? &localApp : &r.website,
                                  r.mode.isEmpty() ? &remote : &r.mode, &r.status, &r.error, &r.docHash, &r.host,
                                  r.hostEmail.isEmpty() ? &r.hostUser : &r.hostEmail, &r.ip, &r.mac, &gps, &map,
                                  &r.algorithm};
        // For years 0 to 9999 this is empty or starts with a digit and holds no separator, so it
        // can skip appendCell.
        out += timeText(r.time);
        for (size_t i = 1; i < std::size(cells); ++i) {
            out += QLatin1Char(',');
            appendCell(out, *cells[i]);
        }
        out += QLatin1Char('\n');
    }
    return out;
}

// ---- PDF -------------------------------------------------------------------------------

namespace {

constexpr double kMargin = 56.69; // 2 cm in points
// Colours are alpha, red, green, blue and are read with fromRgba, which keeps the alpha; without
// the leading FF they would be transparent.
constexpr QRgb kGrey = 0xFF616161;
constexpr QRgb kPageGrey = 0xFF757575;
constexpr QRgb kHeaderFill = 0xFF012338;
constexpr QRgb kStripe = 0xFFF1F6FA;
constexpr QRgb kRule = 0xFFCFD8DC;
constexpr QRgb kInk = 0xFF212121;
constexpr double kPad = 5;
// Relative column widths in the order of headerCells and rowCells. They add up to 16, so in a
// table 160 wide the first column gets 160 * 2.2 / 16 = 22.
constexpr std::array<double, 7> kWidths{2.2, 3.2, 2.2, 2.6, 1.4, 1.6, 2.8};
// A cell longer than this is cut: a row must fit on a page.
constexpr qsizetype kMaxCell = 1500;

// A plain sans-serif face. Not Inter: its contextual alternates (the hyphen and colon
// between digits) reach the PDF as glyphs without a character, so the dates and the
// title's dash would be lost when the report's text is copied or searched.
QFont pdfFont(double points, bool bold = false)
{
    QFont f;
    f.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                   QStringLiteral("Helvetica")});
    f.setStyleHint(QFont::SansSerif);
    // Without ligatures: "fi" stays two letters for search and copy.
    f.setStyleStrategy(QFont::PreferNoShaping);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// The value as it is to be drawn: line breaks kept as breaks, other control characters
// dropped, very long values cut. Drawn as plain text: nothing in it is markup.
QString cellText(const QString& raw)
{
    // The cut counts the raw text, before characters are dropped: 1600 characters become the first
    // 1500 and an ellipsis.
    QString t = raw.size() > kMaxCell ? raw.left(kMaxCell) + QChar(0x2026) : raw;
    QString out;
    out.reserve(t.size());
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        // "\r\n" must give one break, so the carriage return is skipped and the line feed writes
        // it; a lone carriage return is a break of its own. Both tests come before the category
        // test, which would drop them as control characters. QTextLayout breaks at the line
        // separator, not at "\n".
        if (c == u'\r') {
            if (i + 1 < t.size() && t.at(i + 1) == u'\n')
                continue;
            out += QChar(QChar::LineSeparator);
        } else if (c == u'\n') {
            out += QChar(QChar::LineSeparator);
        } else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

// Called once to measure a row and again to draw it, so it must give the same texts both times for
// the stored height to fit. The fallbacks for an empty website or mode are those of buildCsv.
std::array<QString, 7> rowCells(const SignRecord& r)
{
    return {ActivityExport::timeText(r.time),
            cellText(r.cert),
            cellText(r.app),
            r.website.isEmpty() ? QStringLiteral("Local application") : cellText(r.website),
            r.mode.isEmpty() ? QStringLiteral("Remote") : cellText(r.mode),
            cellText(r.status),
            cellText(r.error)};
}

// Lays `text` out in lines of `width`; gives the height.
qreal layOut(QTextLayout& layout, qreal width)
{
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the height is read, since this is what breaks the text
        // into the line.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

// Column positions, fonts and wrapping shared by measuring and drawing, so that both passes break
// lines alike. The device is not owned and must outlive the table; it makes text measure at the
// PDF's resolution instead of the screen's.
struct Table {
    std::array<qreal, 7> x{};
    std::array<qreal, 7> w{};
    QFont header = pdfFont(8.5, true);
    QFont body = pdfFont(8);
    QTextOption headerOption;
    QTextOption bodyOption;
    QPaintDevice* device = nullptr;

    Table(qreal width, QPaintDevice* dev)
        : device(dev)
    {
        double sum = 0;
        for (double v : kWidths)
            sum += v;
        qreal at = 0;
        for (size_t i = 0; i < kWidths.size(); ++i) {
            x[i] = at;
            w[i] = width * kWidths[i] / sum;
            at += w[i];
        }
        // Breaks inside a word when it is wider than the column, as a long address can be;
        // otherwise its end would be clipped away.
        headerOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        headerOption.setAlignment(Qt::AlignHCenter);
        bodyOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        bodyOption.setAlignment(Qt::AlignLeft);
    }

    // The row's height; with a painter, also draws it at `top` (clipped to `maxHeight`).
    qreal row(const std::array<QString, 7>& cells, bool isHeader, QPainter* painter = nullptr, qreal top = 0,
              qreal height = 0) const
    {
        qreal tallest = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            QTextLayout layout(cells[i], isHeader ? header : body, device);
            layout.setTextOption(isHeader ? headerOption : bodyOption);
            // Padding comes off both sides, so a column 100 wide leaves 90 for text; the floor of
            // 1 keeps the width positive in a very narrow table.
            const qreal h = layOut(layout, std::max<qreal>(1, w[i] - 2 * kPad));
            tallest = std::max(tallest, h);
            if (painter) {
                painter->save();
                // buildPdfNow may give a row less height than its text needs; the clip keeps the
                // surplus out of the rows below. The restore afterwards lifts the clip for the
                // next cell.
                painter->setClipRect(QRectF(x[i], top, w[i], height));
                painter->setPen(isHeader ? QColor(Qt::white) : QColor::fromRgba(kInk));
                layout.draw(painter, QPointF(x[i] + kPad, top + kPad));
                painter->restore();
            }
        }
        return tallest + 2 * kPad;
    }
};

const std::array<QString, 7>& headerCells()
{
    static const std::array<QString, 7> cells{
        QStringLiteral("Date & time"), QStringLiteral("Certificate"), QStringLiteral("Application"),
        QStringLiteral("Website"),     QStringLiteral("Mode"),        QStringLiteral("Status"),
        QStringLiteral("Reason")};
    return cells;
}

} // namespace

QByteArray ActivityExport::buildPdfNow(const QList<SignRecord>& records, const QString& description,
                                       const QDateTime& exportedAt)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72); // one unit is one point
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                                     QMarginsF(kMargin, kMargin, kMargin, kMargin), QPageLayout::Point));
    writer.setTitle(QStringLiteral("Halvex — Signing Activity"));
    writer.setCreator(QStringLiteral("Halvex User"));

    // Only the size matters, because the painter's origin already lies inside the margins. A4
    // landscape is 842 by 595 points, which leaves about 728.6 by 481.6.
    const QRectF area(QPointF(0, 0), writer.pageLayout().paintRect(QPageLayout::Point).size());
    const Table table(area.width(), &writer);

    const QFont titleFont = pdfFont(18, true);
    const QFont smallFont = pdfFont(10);
    const QFont pageFont = pdfFont(9);
    const qreal titleH = QFontMetricsF(titleFont, &writer).height();
    const qreal smallH = QFontMetricsF(smallFont, &writer).height();
    const qreal pageH = QFontMetricsF(pageFont, &writer).height();

    // Must equal what the drawing of page 0 adds to top step by step, or the page breaks would be
    // worked out for a different starting height.
    const qreal introH = titleH + (description.isEmpty() ? 0 : 2 + smallH) + 2 + smallH + 10;
    const qreal runningTop = pageH + 8; // the running header and its gap
    const qreal bodyBottom = area.height() - pageH - 8; // above the footer
    const qreal headerRowH = table.row(headerCells(), true);

    // First pass: each row's height and the row each page starts with.
    std::vector<qreal> heights;
    heights.reserve(size_t(records.size()));
    // Page 0 exists from the start, so an empty list still gives one page with the title and the
    // column titles.
    std::vector<qsizetype> pageStarts{0};
    qreal y = introH + headerRowH;
    const qreal fullPage = bodyBottom - runningTop - headerRowH;
    for (qsizetype i = 0; i < records.size(); ++i) {
        // A row is capped at the room a later page offers, so it fits there after a break; the
        // drawing pass clips to the same height.
        qreal h = std::min(table.row(rowCells(records.at(i)), false), std::max<qreal>(fullPage, 20));
        // With bodyBottom 450, y 430 and h 30, 460 is too far down and the row opens a new page.
        // The second test makes each page take at least one row; without it a tall row 0 would
        // push index 0 again and leave a page empty.
        if (y + h > bodyBottom && i > pageStarts.back()) {
            pageStarts.push_back(i);
            y = runningTop + headerRowH;
        }
        heights.push_back(h);
        y += h;
    }
    // The total is known before drawing starts, which "Page X of Y" needs on the first page
    // already.
    const int pages = int(pageStarts.size());

    QPainter painter(&writer);
    painter.setRenderHint(QPainter::Antialiasing);
    const QString count = QString::number(records.size()) + (records.size() == 1 ? QStringLiteral(" record")
                                                                                  : QStringLiteral(" records"))
        + QStringLiteral(" · exported ") + timeText(exportedAt);
    for (int page = 0; page < pages; ++page) {
        if (page > 0) {
            // Not called for page 0: the painter opens the first page itself, so a call there
            // would leave a blank one in front.
            writer.newPage();
            painter.setFont(pageFont);
            painter.setPen(QColor::fromRgba(kPageGrey));
            painter.drawText(QRectF(0, 0, area.width(), pageH), Qt::AlignRight | Qt::AlignTop,
                             QStringLiteral("Halvex signing activity"));
        }
        painter.setFont(pageFont);
        painter.setPen(QColor::fromRgba(kPageGrey));
        painter.drawText(QRectF(0, area.height() - pageH, area.width(), pageH), Qt::AlignRight | Qt::AlignBottom,
                         QStringLiteral("Page %1 of %2").arg(page + 1).arg(pages));

        qreal top = runningTop;
        if (page == 0) {
            top = 0;
            painter.setPen(Qt::black);
            painter.setFont(titleFont);
            painter.drawText(QRectF(0, top, area.width(), titleH), Qt::AlignLeft | Qt::AlignTop,
                             QStringLiteral("Halvex — Signing Activity"));
            top += titleH;
            painter.setFont(smallFont);
            painter.setPen(QColor::fromRgba(kGrey));
            if (!description.isEmpty()) {
                top += 2;
                painter.drawText(QRectF(0, top, area.width(), smallH), Qt::AlignLeft | Qt::AlignTop,
                                 cellText(description));
                top += smallH;
            }
            top += 2;
            painter.drawText(QRectF(0, top, area.width(), smallH), Qt::AlignLeft | Qt::AlignTop, count);
            top += smallH + 10;
        }

        // The column titles, then this page's rows.
        painter.fillRect(QRectF(0, top, area.width(), headerRowH), QColor::fromRgba(kHeaderFill));
        table.row(headerCells(), true, &painter, top, headerRowH);
        top += headerRowH;
        // The end is exclusive. With starts 0, 20 and 45 and 60 records, the second page holds
        // rows 20 to 44 and the last one 45 to 59.
        const qsizetype first = pageStarts[size_t(page)];
        const qsizetype end = page + 1 < pages ? pageStarts[size_t(page) + 1] : records.size();
        const qreal tableTop = top - headerRowH;
        for (qsizetype i = first; i < end; ++i) {
            const qreal h = heights[size_t(i)];
            // Striping follows the record's index, not its place on the page, so it carries on
            // over a page break. The fill comes before the text, which it would otherwise cover.
            if (i % 2 == 1)
                painter.fillRect(QRectF(0, top, area.width(), h), QColor::fromRgba(kStripe));
            table.row(rowCells(records.at(i)), false, &painter, top, h);
            painter.setPen(QPen(QColor::fromRgba(kRule), 0.5));
            painter.drawLine(QPointF(0, top + h), QPointF(area.width(), top + h));
            top += h;
        }
        painter.setPen(QPen(QColor::fromRgba(kRule), 0.5));
        // Drawn last, so that no stripe covers the frame. The painter has no brush set, so only
        // the outline appears.
        painter.drawRect(QRectF(0, tableTop, area.width(), top - tableTop));
    }
    // The document is finished only when the painter ends; until then bytes lacks its closing
    // part.
    painter.end();
    return bytes;
}

QCoro::Task<QByteArray> ActivityExport::buildPdf(QList<SignRecord> records, QString description)
{
    // Taken before the job is queued, so waiting for a free worker does not shift the time printed
    // in the report.
    const QDateTime now = QDateTime::currentDateTime();
    QFuture<QByteArray> built = QtConcurrent::run(&ActivityExport::buildPdfNow, std::move(records),
                                                  std::move(description), now);
    co_return co_await built;
}

// ---- saving ----------------------------------------------------------------------------

QString ActivityExport::writeWhole(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("could not write %1: %2").arg(path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        // Read before the cancel, so that the text belongs to the failed write. Cancelling drops
        // the temporary file and leaves the target as it was.
        const QString why = file.errorString();
        file.cancelWriting();
        return QStringLiteral("could not write %1: %2").arg(path, why);
    }
    // Replaces the target only now, after the data is on disk.
    if (!file.commit())
        return QStringLiteral("could not write %1: %2").arg(path, file.errorString());
    return QString();
}

QCoro::Task<ActivityExport::Outcome> ActivityExport::writeTo(QList<SignRecord> records, bool pdf, QString description,
                                                             QString path)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Counted before the list is moved into the job; afterwards the log line could no longer rely
    // on its size.
    const qsizetype count = records.size();
    // The job owns its records and description, so nothing it reads depends on the caller. The
    // path is copied, as the log and the outcome need it afterwards.
    auto work = [records = std::move(records), pdf, description = std::move(description), path, now]() -> QString {
        QByteArray bytes;
        if (pdf) {
            bytes = buildPdfNow(records, description, now);
            if (bytes.isEmpty())
                return QStringLiteral("the PDF could not be built");
        } else {
            // The byte order mark tells spreadsheets that the text is UTF-8; without it some read
            // accented letters in a local code page.
            bytes = QByteArrayLiteral("\xEF\xBB\xBF") + buildCsv(records).toUtf8();
        }
        return writeWhole(path, bytes);
    };
    QFuture<QString> written = QtConcurrent::run(std::move(work));
    const QString failure = co_await written;
    Outcome outcome;
    if (!failure.isEmpty()) {
        qCritical().noquote() << "[Export] failed:" << failure;
        outcome.kind = Outcome::Kind::Failed;
        outcome.error = failure;
        co_return outcome;
    }
    qInfo().noquote() << "[Export]" << count << "row(s) ->" << path;
    outcome.kind = Outcome::Kind::Saved;
    outcome.path = path;
    co_return outcome;
}

QCoro::Task<ActivityExport::Outcome> ActivityExport::save(QList<SignRecord> records, bool pdf, QString description)
{
    Outcome outcome;
    // The outcome still has its default kind, Nothing, which tells callers this was neither a
    // failure nor a cancel.
    if (records.isEmpty())
        co_return outcome;
    // A copy that lives as long as this coroutine: installing another chooser while the dialog is
    // open does not destroy the one being awaited.
    const PathChooser chooser = chooserSlot();
    if (!chooser) {
        qCritical().noquote() << "[Export] failed: no save dialog";
        outcome.kind = Outcome::Kind::Failed;
        outcome.error = QStringLiteral("no save dialog is available");
        co_return outcome;
    }
    const QString extension = pdf ? QStringLiteral("pdf") : QStringLiteral("csv");
    const QString name = proposedName(pdf, QDate::currentDate());
    auto picking = chooser(QStringLiteral("Export signing activity"), name, extension);
    const std::optional<QString> picked = co_await picking;
    if (!picked || picked->isEmpty()) {
        outcome.kind = Outcome::Kind::Cancelled;
        co_return outcome;
    }
    QString path = *picked;
    // Only the last suffix counts, in either case: for a CSV "report.CSV" stays, while "report.v2"
    // becomes "report.v2.csv".
    if (QFileInfo(path).suffix().compare(extension, Qt::CaseInsensitive) != 0)
        path += QLatin1Char('.') + extension;
    auto writing = writeTo(std::move(records), pdf, std::move(description), path);
    co_return co_await writing;
}

} // namespace halvex
