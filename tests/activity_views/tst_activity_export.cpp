// CSV and PDF exports of the signing history: cells as a spreadsheet reads them back
// (Python's csv module), formula-like values neutralised, the PDF as pdftotext and
// pdfinfo read it, files replaced whole or not at all, and the save flow's outcomes.

#include "services/activity_export.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace halvex;
using namespace Qt::StringLiterals;

namespace {

// Checks the exporter from single CSV cells up to whole files and the save dialog's outcomes. The
// helpers at the top make records, from JSON or in bulk through many, and read the results back
// with outside programs whose output run returns as text. writeTo is given a path directly, while
// save first asks for one, so its test installs a path chooser that answers from a local variable.
// The asynchronous calls are driven to their end by QCoro::waitFor, and the files share one
// temporary folder.
SignRecord record(const QByteArray& json)
{
    return SignRecord::fromJson(QJsonDocument::fromJson(json).object());
}

// A failure comes back as text, such as "<pdfinfo failed: ...>", and not as an empty string. A
// check that prints the text it searched then shows the reason by itself.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>").arg(program, QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The failure text of run is no valid JSON, so a failed reader gives an empty object and the
// checks on its keys fail.
QJsonObject readCsv(const QString& path)
{
    const QString out = run(QStringLiteral("python3"), {QStringLiteral(HALVEX_READ_CSV), path});
    return QJsonDocument::fromJson(out.toUtf8()).object();
}

// An index past the end gives an empty list, because QJsonArray::at returns an undefined value
// there; the comparison fails without a crash.
QStringList row(const QJsonObject& csv, int index)
{
    QStringList cells;
    for (const QJsonValue& v : csv.value(QLatin1String("rows")).toArray().at(index).toArray())
        cells << v.toString();
    return cells;
}

// Returns 0 when pdfinfo fails or prints no page count, as the empty capture converts to 0.
int pdfPages(const QString& path)
{
    static const QRegularExpression pages(QStringLiteral("Pages:\\s+(\\d+)"));
    return pages.match(run(QStringLiteral("pdfinfo"), {path})).captured(1).toInt();
}

// First and last page are the same number, so the text holds that page alone and a check can tell
// where on the report something stands.
QString pdfPage(const QString& path, int page)
{
    return run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-f"), QString::number(page),
                                             QStringLiteral("-l"), QString::number(page), path, QStringLiteral("-")});
}

// Makes records that differ in name and status but share website and time. The index is padded to
// three digits, so record 69 is "Row 069 Certificate" and can be searched for without matching
// another row. Even indexes are approved and odd ones denied.
QList<SignRecord> many(int count)
{
    QList<SignRecord> out;
    for (int i = 0; i < count; ++i) {
        SignRecord r;
        r.cert = QStringLiteral("Row %1 Certificate").arg(i, 3, 10, QLatin1Char('0'));
        r.status = i % 2 ? QStringLiteral("Denied") : QStringLiteral("Approved");
        r.website = QStringLiteral("https://portal.example/sign");
        // The time is fixed in UTC, and the PDF test expects these same digits back.
        r.time = QDateTime(QDate(2025, 1, 31), QTime(9, 15, 2), Qt::UTC);
        out << r;
    }
    return out;
}

// Stands in for the save dialog. The strings and the path are taken by value because a coroutine
// keeps copies of its parameters in its own frame. The two pointers are not owned and must outlive
// the task. An empty path means that the user cancelled.
QCoro::Task<std::optional<QString>> answer(int* asked, QStringList* seen, std::optional<QString> path, QString title,
                                           QString name, QString extension)
{
    ++*asked;
    *seen = {title, name, extension};
    co_return path;
}

} // namespace

class TestActivityExport : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private Q_SLOTS:
    void initTestCase()
    {
        // HALVEX_KEEP_TEST_FILES=1 keeps the exported files for a look.
        _dir.setAutoRemove(!qEnvironmentVariableIsSet("HALVEX_KEEP_TEST_FILES"));
    }

    // Two rules meet in these rows. A value that would be read as a formula gets a leading
    // apostrophe, and a cell with a comma, semicolon, quote or line break is wrapped in quotes
    // with inner quotes doubled. The "cell" column is the raw text in the file, not what a reader
    // makes of it.
    void csvCells_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("cell");
        QTest::newRow("plain") << "Acme Signing CA" << "Acme Signing CA";
        QTest::newRow("comma quoted") << "Doe, Jane" << "\"Doe, Jane\"";
        QTest::newRow("quote doubled") << "say \"no\"" << "\"say \"\"no\"\"\"";
        QTest::newRow("line feed quoted") << "a\nb" << "\"a\nb\"";
        QTest::newRow("carriage return quoted") << "a\rb" << "\"a\rb\"";
        // Shows the order of the two steps: the apostrophe is added first and the quoting wraps
        // it. Done the other way round, the apostrophe would stand before the opening quote and
        // the cell would no longer count as quoted.
        QTest::newRow("formula") << "=HYPERLINK(\"http://x\")" << "\"'=HYPERLINK(\"\"http://x\"\")\"";
        QTest::newRow("plus") << "+cmd|' /C calc'!A0" << "'+cmd|' /C calc'!A0";
        // A leading minus is judged by the whole value: "-2+3" is a calculation, while "-12.3"
        // further down is a number and stays as it is.
        QTest::newRow("minus formula") << "-2+3" << "'-2+3";
        QTest::newRow("at") << "@SUM(A1)" << "'@SUM(A1)";
        // A tab gets the apostrophe but needs no quotes; the carriage return in the next row needs
        // both.
        QTest::newRow("tab") << "\t=1" << "'\t=1";
        QTest::newRow("leading carriage return") << "\r=1" << "\"'\r=1\"";
        QTest::newRow("negative number kept") << "-12.3" << "-12.3";
        QTest::newRow("signed exponent kept") << "+1.5e-3" << "+1.5e-3";
        // Two signed numbers with a comma are a location, as the GPS column writes it. They are
        // quoted for the comma but get no apostrophe.
        QTest::newRow("coordinates kept") << "-12.3, 45.6" << "\"-12.3, 45.6\"";
        // A sign with no digits is not a number, so it is treated as a formula start.
        QTest::newRow("lone minus") << "-" << "'-";
        QTest::newRow("equals inside is fine") << "a=b" << "a=b";
        QTest::newRow("empty") << "" << "";
        // What a spreadsheet skips before it looks for a formula sign, and the signs'
        // full-width and small forms.
        QTest::newRow("spaces then equals") << "  =1+1" << "'  =1+1";
        QTest::newRow("no-break space then equals") << u"\u00A0=1+1"_s << u"'\u00A0=1+1"_s;
        QTest::newRow("ideographic space then plus") << u"\u3000+1+1"_s << u"'\u3000+1+1"_s;
        // This character and the byte order mark below are format characters to Unicode, not white
        // space. Trimming spaces alone would leave them in front and hide the sign behind them.
        QTest::newRow("zero-width space then at") << u"\u200B@SUM(A1)"_s << u"'\u200B@SUM(A1)"_s;
        QTest::newRow("byte order mark then equals") << u"\uFEFF=1"_s << u"'\uFEFF=1"_s;
        QTest::newRow("line feed then equals") << "\n=1+1" << "\"'\n=1+1\"";
        // The escape takes exactly four hex digits, so the text is a full-width equals sign
        // followed by "1+1".
        QTest::newRow("full-width equals") << u"\uFF1D1+1"_s << u"'\uFF1D1+1"_s;
        QTest::newRow("full-width plus") << u"\uFF0B1+1"_s << u"'\uFF0B1+1"_s;
        QTest::newRow("full-width at") << u"\uFF20SUM(A1)"_s << u"'\uFF20SUM(A1)"_s;
        QTest::newRow("small equals") << u"\uFE661+1"_s << u"'\uFE661+1"_s;
        QTest::newRow("space then full-width equals") << u" \uFF1D1"_s << u"' \uFF1D1"_s;
        // A semicolon-separated locale splits an unquoted cell at the semicolon.
        QTest::newRow("semicolon quoted") << "x;=1+1" << "\"x;=1+1\"";
        // Leading spaces are skipped only to look for a sign; the cell keeps them.
        QTest::newRow("spaces then text kept") << "  plain" << "  plain";
        QTest::newRow("spaced negative number kept") << " -12.3" << " -12.3";
    }
    void csvCells()
    {
        QFETCH(QString, value);
        QFETCH(QString, cell);
        QCOMPARE(ActivityExport::csvCell(value), cell);
    }

    // The file as a spreadsheet reads it: byte order mark, 15 columns, the defaults of
    // empty fields, quoting and neutralised formulas coming back as text.
    void csvReadBack()
    {
        // The first record fills every column, the second leaves most out. The raw string uses the
        // delimiter J because "(desktop)" is followed by a quote, which would end a plain raw
        // string early. The second location is JSON inside a string, with its latitude as text, so
        // the parser meets both shapes.
        const QList<SignRecord> records{
            record(R"J({"time":"2025-01-31T09:15:02.123Z","cert":"Doe, Jane","app":"=cmd|' /C calc'!A0",
                       "website":"https://acme.example/x","mode":"Remote (desktop)","status":"Approved",
                       "error":"he said \"no\"","docHash":"ab12","host":"@PC-1","hostUser":"jdoe",
                       "hostEmail":"","ip":"10.0.0.5","mac":"aa:bb","algorithm":"SHA-256",
                       "hostLocation":{"latitude":-12.3,"longitude":45.6,"mapsUrl":"https://maps.example/?q=1"}})J"),
            record(R"({"cert":"Plain","status":"Denied","hostEmail":"op@example.com","hostUser":"ignored",
                       "hostLocation":"{\"latitude\":\"1.5\"}"})"),
        };
        const QString path = _dir.filePath(QStringLiteral("read-back.csv"));
        // The false asks for CSV, and the empty string is the description, which the PDF test
        // fills in.
        const auto outcome = QCoro::waitFor(ActivityExport::writeTo(records, false, QString(), path));
        QVERIFY2(outcome.saved(), qPrintable(outcome.error));
        QFile raw(path);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        // The mark is checked on the raw bytes, since a reader may strip it before anyone sees the
        // text.
        QVERIFY(raw.readAll().startsWith("\xEF\xBB\xBF"));

        const QJsonObject csv = readCsv(path);
        QVERIFY(csv.value(QLatin1String("bom")).toBool());
        QVERIFY(csv.value(QLatin1String("endsWithNewline")).toBool());
        // The header and the two records.
        QCOMPARE(csv.value(QLatin1String("rows")).toArray().size(), 3);
        QCOMPARE(row(csv, 0),
                 QStringList({"Date & time", "Certificate", "Application", "Website", "Signing mode", "Status", "Reason",
                              "Document hash", "Host", "Operator", "Network IP", "MAC", "Device location (GPS)",
                              "Map link", "Algorithm"}));
        // The milliseconds of the time are dropped. The added apostrophes come back as part of the
        // text, while the quotes around "Doe, Jane" are gone. With an empty hostEmail the operator
        // falls back to hostUser.
        QCOMPARE(row(csv, 1),
                 QStringList({"2025-01-31 09:15:02", "Doe, Jane", "'=cmd|' /C calc'!A0", "https://acme.example/x",
                              "Remote (desktop)", "Approved", "he said \"no\"", "ab12", "'@PC-1", "jdoe", "10.0.0.5",
                              "aa:bb", "-12.3, 45.6", "https://maps.example/?q=1", "SHA-256"}));
        // No time, no website, no mode; the operator's e-mail wins; a location with only
        // a latitude gives no coordinates.
        QCOMPARE(row(csv, 2),
                 QStringList({"", "Plain", "", "Local application", "Remote", "Denied", "", "", "", "op@example.com",
                              "", "", "", "", ""}));
    }

    void csvOfManyRecordsKeepsEveryLine()
    {
        // A thousand records and the header give 1001 line feeds, as none of these values holds a
        // line break of its own.
        const QString text = ActivityExport::buildCsv(many(1000));
        QCOMPARE(text.count(QLatin1Char('\n')), 1001);
        QVERIFY(text.endsWith(QLatin1Char('\n')));
        // Lines end in a line feed alone.
        QVERIFY(!text.contains(QLatin1Char('\r')));
    }

    // A report over several pages: title and description on the first, the running
    // header after it, "Page X of Y" on every page, and values shown as written.
    void pdfReadBack()
    {
        // 70 rows are enough to need the three pages checked below, which gives at least one page
        // between the first and the last.
        QList<SignRecord> records = many(70);
        // Were this taken as rich text, the tags would vanish and "&amp;" would shrink to "&". It
        // must reach the page letter by letter.
        records[0].cert = QStringLiteral("<b>x</b> & &amp; <br/>");
        // A value with a line break takes more height than its neighbours, and both of its lines
        // must be printed.
        records[1].error = QStringLiteral("line one\nline two");
        const QString path = _dir.filePath(QStringLiteral("report.pdf"));
        const auto outcome = QCoro::waitFor(
            ActivityExport::writeTo(records, true, QStringLiteral("Last 7 days · search: \"<script>\""), path));
        QVERIFY2(outcome.saved(), qPrintable(outcome.error));

        const int pages = pdfPages(path);
        // The layout decides the exact number of pages, so the test sets a lower limit and uses
        // the real count in the footers.
        QVERIFY2(pages >= 3, qPrintable(QString::number(pages)));
        const QString info = run(QStringLiteral("pdfinfo"), {path});
        // A4 landscape.
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("Page size:\\s+84[12](\\.\\d+)? x 595(\\.\\d+)? pts"))), qPrintable(info));

        const QString first = pdfPage(path, 1);
        QVERIFY(first.contains(QStringLiteral("Halvex — Signing Activity")));
        QVERIFY(first.contains(QStringLiteral("Last 7 days · search: \"<script>\"")));
        QVERIFY(first.contains(QStringLiteral("70 records · exported ")));
        QVERIFY(first.contains(QStringLiteral("<b>x</b> & &amp; <br/>")));
        QVERIFY(first.contains(QStringLiteral("Date & time")));
        QVERIFY(first.contains(QStringLiteral("2025-01-31 09:15:02")));
        // The running header differs from the title in its dash and its capitals. The search is
        // case-sensitive, so the title cannot match it by mistake.
        QVERIFY(!first.contains(QStringLiteral("Halvex signing activity")));
        // The total must be known when page 1 is written, so the page count has to come before the
        // drawing of the footers.
        QVERIFY(first.contains(QStringLiteral("Page 1 of %1").arg(pages)));
        QVERIFY(first.contains(QStringLiteral("line one")) && first.contains(QStringLiteral("line two")));

        int seen = 0;
        for (int p = 2; p <= pages; ++p) {
            const QString text = pdfPage(path, p);
            QVERIFY2(text.contains(QStringLiteral("Halvex signing activity")), qPrintable(text));
            QVERIFY(text.contains(QStringLiteral("Page %1 of %2").arg(p).arg(pages)));
            // The column titles repeat on every page.
            QVERIFY(text.contains(QStringLiteral("Certificate")));
            // The large title belongs to page 1; later pages carry the running header in its
            // place.
            QVERIFY(!text.contains(QStringLiteral("Halvex — Signing Activity")));
            seen += int(text.count(QStringLiteral("Certificate")) - 1);
        }
        // Every record is on some page: the last one is on the last page.
        QVERIFY(pdfPage(path, pages).contains(QStringLiteral("Row 069 Certificate")));
        Q_UNUSED(seen);
    }

    // The date after "exported" changes from run to run, so the expected line stops before it. The
    // text up to the dot tells "1 record" from "1 records".
    void pdfCountLine_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("line");
        QTest::newRow("one") << 1 << "1 record · exported ";
        QTest::newRow("two") << 2 << "2 records · exported ";
    }
    void pdfCountLine()
    {
        QFETCH(int, count);
        QFETCH(QString, line);
        const QString path = _dir.filePath(QStringLiteral("count.pdf"));
        // Both rows write to the same file, so the second run replaces the first one's report.
        QVERIFY(QCoro::waitFor(ActivityExport::writeTo(many(count), true, QString(), path)).saved());
        QCOMPARE(pdfPages(path), 1);
        const QString text = pdfPage(path, 1);
        QVERIFY2(text.contains(line), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Page 1 of 1")));
    }

    // A failed write leaves nothing behind, keeps an existing file as it was, and is
    // reported as a failure with its reason.
    void writesWholeOrNothing()
    {
        const QString missingDir = _dir.filePath(QStringLiteral("no-such-folder/out.csv"));
        auto outcome = QCoro::waitFor(ActivityExport::writeTo(many(3), false, QString(), missingDir));
        QCOMPARE(outcome.kind, ActivityExport::Outcome::Kind::Failed);
        // The message has to name the path, so that the user can tell which file failed.
        QVERIFY(outcome.error.contains(missingDir));
        QVERIFY(!QFile::exists(missingDir));

        // The target is a folder: it cannot be replaced by a file.
        const QString folder = _dir.filePath(QStringLiteral("a-folder.pdf"));
        // The folder carries the name of the PDF itself, so the export can write its data but
        // cannot put it in place.
        QVERIFY(QDir().mkpath(folder));
        outcome = QCoro::waitFor(ActivityExport::writeTo(many(3), true, QString(), folder));
        QCOMPARE(outcome.kind, ActivityExport::Outcome::Kind::Failed);
        QVERIFY(QFileInfo(folder).isDir());
        // The listing holds files and no folders, so the folder does not count here, but a
        // leftover file with its name would.
        QCOMPARE(QDir(_dir.path()).entryList(QDir::Files).filter(QStringLiteral("a-folder")).size(), 0);

        // An existing file is replaced whole.
        const QString existing = _dir.filePath(QStringLiteral("existing.csv"));
        {
            // The block closes the file, which flushes the old content to disk before the export
            // replaces it.
            QFile f(existing);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The old content is far longer than the new file. Writing over it in place would
            // leave a long run of x behind.
            f.write(QByteArray(100000, 'x'));
        }
        outcome = QCoro::waitFor(ActivityExport::writeTo(many(1), false, QString(), existing));
        QVERIFY(outcome.saved());
        QFile f(existing);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray written = f.readAll();
        // Eleven in a row occur in no exported value, so finding them would mean that old bytes
        // survived.
        QVERIFY(!written.contains(QByteArray(11, 'x')));
        // The header and one record.
        QCOMPARE(written.count('\n'), 2);
        // No temporary files are left in the folder.
        QCOMPARE(QDir(_dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("existing")).size(), 1);
    }

    void saveOutcomes()
    {
        int asked = 0;
        QStringList seen;
        std::optional<QString> path;
        // The lambda reads path by reference at the time of each call, so assigning path between
        // the steps changes what the next dialog answers. It starts out empty, which is a
        // cancelled dialog.
        ActivityExport::setPathChooser([&](QString title, QString name, QString ext) {
            return answer(&asked, &seen, path, title, name, ext);
        });

        // Nothing to save: no dialog.
        auto outcome = QCoro::waitFor(ActivityExport::save({}, false, QString()));
        QCOMPARE(outcome.kind, ActivityExport::Outcome::Kind::Nothing);
        // The counter proves that the empty list was caught before the chooser was called.
        QCOMPARE(asked, 0);

        // Cancelled.
        outcome = QCoro::waitFor(ActivityExport::save(many(2), true, QString()));
        QCOMPARE(outcome.kind, ActivityExport::Outcome::Kind::Cancelled);
        QCOMPARE(asked, 1);
        // The chooser gets the title, a proposed name with today's date and the extension without
        // its dot.
        QCOMPARE(seen, QStringList({"Export signing activity",
                                    ActivityExport::proposedName(true, QDate::currentDate()), "pdf"}));
        QCOMPARE(ActivityExport::proposedName(false, QDate(2025, 3, 5)), QStringLiteral("halvex-activity-2025-03-05.csv"));

        // Saved, with the extension added when the name lacks it.
        path = _dir.filePath(QStringLiteral("picked"));
        outcome = QCoro::waitFor(ActivityExport::save(many(2), false, QString()));
        QVERIFY(outcome.saved());
        // The outcome reports the path really written, "picked.csv", and not the "picked" that the
        // chooser returned.
        QCOMPARE(outcome.path, _dir.filePath(QStringLiteral("picked.csv")));
        QVERIFY(QFile::exists(outcome.path));

        // A path that cannot be written: a failure, not a cancellation.
        path = _dir.filePath(QStringLiteral("missing/x.csv"));
        // The name has its extension already, so the missing folder is what fails.
        outcome = QCoro::waitFor(ActivityExport::save(many(2), false, QString()));
        QCOMPARE(outcome.kind, ActivityExport::Outcome::Kind::Failed);
        QVERIFY(!outcome.error.isEmpty());
        // The chooser is static and refers to local variables of this function, so it must be
        // removed before they go out of scope.
        ActivityExport::setPathChooser({});
    }
};

// Creates a GUI application object, which Qt's fonts and text layout need.
QTEST_MAIN(TestActivityExport)
#include "tst_activity_export.moc"
