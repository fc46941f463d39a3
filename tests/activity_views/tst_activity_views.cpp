// The activity views on the offscreen platform with the real SignHistoryService against
// halvex-devserver: the activity tab's filters, paging, hand-off and exports, the table's
// cells, the detail dialog, the certificate usage section and the overview with its
// count cards, inside a real home shell.

#include "features/activity/activity_detail.h"
#include "features/activity/activity_format.h"
#include "features/activity/activity_tab.h"
#include "features/activity/activity_table.h"
#include "features/activity/activity_widgets.h"
#include "features/activity/cert_usage_section.h"
#include "features/overview/overview_tab.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_hooks.h"
#include "platform/preferences.h"
#include "services/activity_filter.h"
#include "services/doc_store.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "support/history_backend.h"
#include "theme.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QVBoxLayout>

#include <QCalendarWidget>
#include <QTextCharFormat>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <cmath>

using namespace halvex;
using namespace std::chrono_literals;
using halvex::test::historyRecord;

namespace {

// The clock of the date windows: Wednesday 12 March 2025, 15:30 local time.
const QDateTime kNow(QDate(2025, 3, 12), QTime(15, 30), Qt::LocalTime);

// The times sit on the edges of the windows seen from kNow: s03 at today's midnight, s02 in
// yesterday's last minute, s04 at the first instant of the seven days and s05 one minute before
// it. Many expectations below count on these records, so a change here has to be carried into
// them.
QList<QJsonObject> thirteenRecords()
{
    using test::historyRecord;
    QList<QJsonObject> r{
        historyRecord("s01", "Approved", "Acme Signer", "https://www.portal.example/", "2025-03-12T09:00:00",
                      {{"hostProfile", "Front Desk"}}),
        historyRecord("s02", "Denied", "Acme Signer", "https://portal.example/login", "2025-03-11T23:59:00"),
        historyRecord("s03", "Timed out", "Bravo Key", "", "2025-03-12T00:00:00", {{"app", "WordPad"}}),
        historyRecord("s04", "error", "Bravo Key", "http://docs.example:8443/a?b", "2025-03-06T00:00:00"),
        historyRecord("s05", "Pending", "CN=Acme Signer, O=Acme, C=DE", "", "2025-03-05T23:59:00"),
        historyRecord("s12", "Denied", "Charlie", "https://c.example", "2025-02-01T10:00:00"),
        historyRecord("s13", "Approved", "Delta", "https://d.example", "2025-01-01T10:00:00"),
    };
    // Gives s06 to s11 on 16 to 21 February, inside the thirty days that begin on 11 February,
    // while s12 on the 1st lies outside. The padding makes "s06" and not "s6", and i + 10 has two
    // digits throughout, as the ISO date needs.
    for (int i = 6; i <= 11; ++i)
        r << historyRecord(QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0')), "Approved", "Charlie",
                           "https://c.example", QStringLiteral("2025-02-%1T10:00:00").arg(i + 10));
    return r;
}

// An empty optional stands for a dialog the user dismissed. The parameter is a copy, so it stays
// valid while the coroutine is suspended.
QCoro::Task<std::optional<QString>> choose(std::optional<QString> path)
{
    co_return path;
}

// Searches all levels below root by object name and type, and gives null when nothing fits.
// Several tests use that null to show that a widget is absent.
template <typename T>
T* child(QWidget* root, const QString& name)
{
    return root->findChild<T*>(name);
}

// Collects the certificate column from top to bottom with the full texts, since a label may show
// its text cut. A null table gives an empty list.
QStringList rowCerts(ActivityTable* table)
{
    QStringList out;
    if (table)
        for (ActivityRow* row : table->rows())
            out << outsideFullText(row->findChild<QLabel*>(QStringLiteral("rowCert")));
    return out;
}

// A missing widget fails the test here, but QVERIFY returns only from this helper; the calling
// test goes on to its next line.
void click(QWidget* w)
{
    QVERIFY(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// The rows a detail dialog shows, by section.
QStringList detailRows(ModalLayer* layer)
{
    QStringList out;
    // The dialog marks its rows with a dynamic property, and widgets without it give an invalid
    // value and are skipped. The rows come in the order of the widget tree, which is what the
    // tests compare.
    for (QWidget* w : layer->findChildren<QWidget*>())
        if (w->property("detailRow").isValid())
            out << w->property("detailRow").toString();
    return out;
}

} // namespace

class TestActivityViews : public QObject {
    Q_OBJECT
    test::HistoryBackend _backend;
    // Parent of the views under test and made anew for every test, so that deleting it takes the
    // tabs and dialogs of that test along.
    std::unique_ptr<QWidget> _window;
    QTemporaryDir _files;

    // Makes a tab whose date windows count from kNow and not from the day the test runs. The
    // window is already visible at this point, and a child added to a visible window stays hidden
    // until show().
    ActivityTab* newTab()
    {
        auto* tab = new ActivityTab(_window.get());
        tab->setClock([] { return kNow; });
        tab->resize(900, 640);
        _window->layout();
        tab->show();
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Both backend calls return an error text that is empty on success, so a failed start ends
        // the run with its reason.
        const QString started = _backend.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        const QString added = _backend.addRecords(thirteenRecords());
        QVERIFY2(added.isEmpty(), qPrintable(added));
        QCOMPARE(SignHistoryService::instance().records().size(), 13);
    }

    void init()
    {
        _window = std::make_unique<QWidget>();
        _window->resize(960, 700);
        _window->show();
        // The shared search outlives the window, and a new tab takes it over as its own search.
        // Left set, it would filter the next test's records.
        activityFilter().setValue(QString());
    }

    void cleanup()
    {
        // The window goes first, while the hooks are still in place. The chooser and the openers
        // are then cleared because the tests give them lambdas that refer to their own local
        // variables.
        _window.reset();
        ActivityExport::setPathChooser({});
        activityOpeners() = {};
    }

    // 13 records: 3 pages of 6, 6 and 1; a narrower search goes back into range; 6
    // matches have no pagination bar and 7 have one.
    void pagingAndSearch()
    {
        ActivityTab* tab = newTab();
        QTRY_VERIFY(tab->table());
        QCOMPARE(child<QLabel>(tab, "activityCount")->text(), QStringLiteral("13 signs"));
        QCOMPARE(tab->table()->rows().size(), 6);
        // The bar's third page.
        click(child<QAbstractButton>(tab, "page_2"));
        // Pages count from 0, so "page_2" is the third one; after 6 and 6 rows it holds the
        // thirteenth record.
        QTRY_COMPARE(tab->page(), 2);
        QCOMPARE(tab->table()->rows().size(), 1);
        tab->setPage(9); // clamped to the last page
        QCOMPARE(tab->page(), 2);

        // Newest first, as the service keeps them.
        tab->setPage(0);
        QCOMPARE(rowCerts(tab->table()).first(), QStringLiteral("Acme Signer"));

        QLineEdit* search = tab->searchField();
        // isVisibleTo() asks whether the button would show along with the tab, so the answer does
        // not depend on the window's own state.
        QVERIFY(!child<QToolButton>(tab, "activitySearchClear")->isVisibleTo(tab));
        tab->setPage(2);
        QTest::keyClicks(search, QStringLiteral("ACME"));
        QCOMPARE(tab->page(), 0);
        // s01 and s02 match on the plain name and s05 inside its distinguished name; the capitals
        // typed make no difference.
        QCOMPARE(rowCerts(tab->table()),
                 QStringList({"Acme Signer", "Acme Signer", "CN=Acme Signer, O=Acme, C=DE"}));
        QVERIFY(child<QToolButton>(tab, "activitySearchClear")->isVisibleTo(tab));

        // The bar is not merely hidden when one page is enough: no widget of that name may exist
        // in the tab.
        const auto barShown = [tab] { return tab->findChild<QWidget*>(QStringLiteral("paginationBar")) != nullptr; };
        QVERIFY(!barShown());
        search->clear();
        QTest::keyClicks(search, QStringLiteral("charlie"));
        // Seven are s06 to s11 and s12. The chip below takes away s12, which was denied, and the
        // six left fit on one page.
        QCOMPARE(tab->filtered().size(), 7);
        QVERIFY(barShown());
        click(child<QPushButton>(tab, "statusChip_approved"));
        QCOMPARE(tab->filtered().size(), 6);
        QVERIFY(!barShown());

        // No match: the empty state; clearing the search brings everything back.
        click(child<QPushButton>(tab, "statusChip_all"));
        search->clear();
        QTest::keyClicks(search, QStringLiteral("no such thing"));
        QCOMPARE(child<QLabel>(tab, "activityEmptyTitle")->text(), QStringLiteral("No matches"));
        click(child<QToolButton>(tab, "activitySearchClear"));
        QCOMPARE(search->text(), QString());
        QCOMPARE(tab->filtered().size(), 13);
        // The header counts every record, whatever the filters.
        QTest::keyClicks(search, QStringLiteral("delta"));
        QCOMPARE(child<QLabel>(tab, "activityCount")->text(), QStringLiteral("13 signs"));
    }

    void chips_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QStringList>("sessions");
        // The order is newest first, not the order of the ids: s11 on 21 February comes before s06
        // on the 16th, and s13 from January is last.
        QTest::newRow("approved") << "statusChip_approved" << QStringList{"s01", "s11", "s10", "s09", "s08", "s07", "s06", "s13"};
        QTest::newRow("denied") << "statusChip_denied" << QStringList{"s02", "s12"};
        // "Timed out" and "error" both count as failed. The pending s05 appears under none of the
        // three outcome chips.
        QTest::newRow("failed") << "statusChip_failed" << QStringList{"s03", "s04"};
        QTest::newRow("today") << "dateChip_today" << QStringList{"s01", "s03"};
        QTest::newRow("yesterday") << "dateChip_yesterday" << QStringList{"s02"};
        // s04 at 00:00 on 6 March is the oldest record still inside; s05, one minute earlier,
        // appears only in the 30-day row.
        QTest::newRow("7d") << "dateChip_7d" << QStringList{"s01", "s03", "s02", "s04"};
        QTest::newRow("30d") << "dateChip_30d"
                             << QStringList{"s01", "s03", "s02", "s04", "s05", "s11", "s10", "s09", "s08", "s07", "s06"};
    }
    void chips()
    {
        QFETCH(QString, chip);
        QFETCH(QStringList, sessions);
        ActivityTab* tab = newTab();
        // Starts from the second page so that the return to page 0 is the chip's doing.
        tab->setPage(1);
        click(child<QPushButton>(tab, chip));
        QCOMPARE(tab->page(), 0);
        QStringList got;
        for (const SignRecord& r : tab->filtered())
            got << r.sessionId;
        QCOMPARE(got, sessions);
        // The chip is drawn selected.
        QVERIFY(child<QPushButton>(tab, chip)->styleSheet().contains(QLatin1String("color: white")));
    }

    // The custom range: picked on the calendar (first click the start, second the end),
    // labelled d/M – d/M, kept when dismissed.
    void customRange()
    {
        ActivityTab* tab = newTab();
        QCOMPARE(tab->customLabel(), QStringLiteral("Custom range"));
        click(child<QPushButton>(tab, "dateChip_custom"));
        ModalLayer* layer = nullptr;
        // The macro evaluates its expression again on each try, so the assignment inside it both
        // waits for the dialog and fetches it.
        QTRY_VERIFY((layer = ModalLayer::topIn(tab)));
        auto* calendar = layer->findChild<QCalendarWidget*>();
        QVERIFY(calendar);
        QCOMPARE(calendar->minimumDate(), QDate(2022, 1, 1));
        // The last day that can be picked is the clock's today, taken from kNow and not from the
        // machine's date.
        QCOMPARE(calendar->maximumDate(), QDate(2025, 3, 12));
        // In the application's look: weekends in ink like the other days, days that
        // cannot be picked greyed, before and after the range.
        for (const Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
            QCOMPARE(calendar->weekdayTextFormat(day).foreground().color(), QColor(0xFF0B1E36));
        // One day just after the allowed range, one at the end of the same month, and the day
        // before the first allowed one.
        for (const QDate d : {QDate(2025, 3, 13), QDate(2025, 3, 31), QDate(2021, 12, 31)})
            QCOMPARE(calendar->dateTextFormat(d).foreground().color(), QColor(0xFFB6C2D1));
        // Days that can be picked carry no colour of their own; were one set, it would override
        // the calendar's normal ink.
        QVERIFY(!calendar->dateTextFormat(QDate(2025, 3, 1)).hasProperty(QTextFormat::ForegroundBrush));
        // The signal is sent directly, so the test does not depend on where the calendar draws its
        // cells. The second day lies before the first, and the range still comes out as 5 to 11
        // March: the ends are put in order.
        Q_EMIT calendar->clicked(QDate(2025, 3, 11));
        Q_EMIT calendar->clicked(QDate(2025, 3, 5));
        click(layer->findChild<QPushButton*>(QStringLiteral("dateRangeApply")));
        QTRY_COMPARE(tab->query().date, QStringLiteral("custom"));
        QCOMPARE(tab->customLabel(), QStringLiteral("5/3 – 11/3"));
        QCOMPARE(child<QPushButton>(tab, "dateChip_custom")->text(), QStringLiteral("5/3 – 11/3"));
        QStringList got;
        for (const SignRecord& r : tab->filtered())
            got << r.sessionId;
        // The whole of both end days counts: s02 at 23:59 on the 11th and s05 at 23:59 on the 5th
        // are in, and s03 at midnight of the 12th is out.
        QCOMPARE(got, QStringList({"s02", "s04", "s05"}));
        QCOMPARE(tab->query().summary(), QStringLiteral("2025-03-05 to 2025-03-11"));

        // Dismissed: nothing changes. Another date chip keeps the range for later.
        click(child<QPushButton>(tab, "dateChip_custom"));
        QTRY_VERIFY((layer = ModalLayer::topIn(tab)));
        QTest::keyClick(layer, Qt::Key_Escape);
        QTRY_VERIFY(!ModalLayer::topIn(tab));
        QCOMPARE(tab->customLabel(), QStringLiteral("5/3 – 11/3"));
        click(child<QPushButton>(tab, "dateChip_today"));
        // The label names the range only while "custom" is the active window. The range itself
        // stays in the query, as the next line shows.
        QCOMPARE(tab->customLabel(), QStringLiteral("Custom range"));
        QCOMPARE(tab->query().customRange->first, QDate(2025, 3, 5));
    }

    // A search handed over through the shared filter replaces the typed one and goes
    // back to the first page; the status and date filters stay.
    void externalFilter()
    {
        // Set before the tab exists: a new tab must take over a search that was handed over
        // earlier, not only react to later changes.
        activityFilter().setValue(QStringLiteral("bravo"));
        ActivityTab* tab = newTab();
        QCOMPARE(tab->searchField()->text(), QStringLiteral("bravo"));
        QCOMPARE(tab->filtered().size(), 2);
        click(child<QPushButton>(tab, "statusChip_failed"));
        activityFilter().setValue(QStringLiteral("acme"));
        QCOMPARE(tab->searchField()->text(), QStringLiteral("acme"));
        QCOMPARE(tab->query().status, QStringLiteral("failed"));
        // The three acme records are approved, denied and pending, so an empty result shows that
        // the failed filter was still applied.
        QCOMPARE(tab->filtered().size(), 0);
        // The tab never resets the shared filter itself.
        QTest::keyClicks(tab->searchField(), QStringLiteral("x"));
        // The hand-over works in one direction: the field now reads "acmex" while the shared value
        // stays "acme".
        QCOMPARE(activityFilter().value(), QStringLiteral("acme"));
    }

    // The outcomes of an export as the message bar reports them, and the file holding
    // exactly the filtered records.
    void exports()
    {
        ActivityTab* tab = newTab();
        std::optional<QString> path;
        // The lambda holds a reference, so each export uses the value path has at that moment. It
        // starts empty, which makes the first export that gets as far as asking count as
        // cancelled.
        ActivityExport::setPathChooser([&path](QString, QString, QString) { return choose(path); });

        QTest::keyClicks(tab->searchField(), QStringLiteral("no such thing"));
        // The argument picks the format, false for CSV and true for PDF. waitFor() runs the event
        // loop until the export has ended, so its message can be read on the next line.
        QCoro::waitFor(tab->exportRecords(false));
        QCOMPARE(MessageBar::current(tab)->message(),
                 QStringLiteral("Nothing to export — no records match the current filters"));

        tab->searchField()->clear();
        QTest::keyClicks(tab->searchField(), QStringLiteral("bravo"));
        QCoro::waitFor(tab->exportRecords(true));
        QCOMPARE(MessageBar::current(tab)->message(), QStringLiteral("Export cancelled"));

        path = _files.filePath(QStringLiteral("two.csv"));
        QCoro::waitFor(tab->exportRecords(false));
        QCOMPARE(MessageBar::current(tab)->message(), QStringLiteral("Saved 2 records to ") + *path);
        QFile csv(*path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // The header and the two bravo records, each ended by a line break.
        QCOMPARE(csv.readAll().count('\n'), 3);

        tab->searchField()->clear();
        QTest::keyClicks(tab->searchField(), QStringLiteral("delta"));
        path = _files.filePath(QStringLiteral("one.pdf"));
        QCoro::waitFor(tab->exportRecords(true));
        QCOMPARE(MessageBar::current(tab)->message(), QStringLiteral("Saved 1 record to ") + *path);
        // Only the size is looked at: enough to tell a written document from an empty file.
        QVERIFY(QFile(*path).size() > 1000);

        // The folder "missing" does not exist and is not made for the user, so the write fails,
        // and no file may be left behind.
        path = _files.filePath(QStringLiteral("missing/x.pdf"));
        QCoro::waitFor(tab->exportRecords(true));
        QVERIFY(MessageBar::current(tab)->message().startsWith(QStringLiteral("Export failed: ")));
        QVERIFY(!QFile::exists(*path));

        // The bar sits at the bottom of the window.
        MessageBar* bar = MessageBar::current(tab);
        // The window is 700 high, so the bar has to end below 660, further down than the tab,
        // which is only 640 high.
        QVERIFY(bar->geometry().bottom() > _window->height() - 40);
    }

    // Where the save dialog starts: the last export's folder while it exists, else
    // Documents while it exists, else the home folder (never the working folder).
    void exportStartFolder_data()
    {
        QTest::addColumn<bool>("documents");
        QTest::addColumn<QString>("last"); // "" none, "gone" a folder since removed, "kept" one that exists
        QTest::addColumn<QString>("start");
        QTest::newRow("Documents") << true << "" << "Documents";
        QTest::newRow("no Documents: home") << false << "" << "home";
        QTest::newRow("the last folder") << true << "kept" << "kept";
        QTest::newRow("the last folder is gone") << true << "gone" << "Documents";
        QTest::newRow("both gone: home") << false << "gone" << "home";
    }
    void exportStartFolder()
    {
        QFETCH(bool, documents);
        QFETCH(QString, last);
        QFETCH(QString, start);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        // The guard runs on every way out, also after a failed check, so later tests get the real
        // home folder back and no stored export folder.
        const auto restore = qScopeGuard([oldHome] {
            qputenv("HOME", oldHome);
            platform::Preferences::instance().remove(QStringLiteral("activity_export_folder"));
        });
        qputenv("HOME", home.path().toUtf8());
        if (documents)
            QVERIFY(QDir(home.path()).mkpath(QStringLiteral("Documents")));
        platform::Preferences::instance().remove(QStringLiteral("activity_export_folder"));
        if (!last.isEmpty()) {
            // The folder is made and stored first and for "gone" removed afterwards, so the
            // preference then names a folder that was real once.
            QVERIFY(QDir(home.path()).mkpath(QStringLiteral("exports")));
            platform::Preferences::instance().setString(QStringLiteral("activity_export_folder"),
                                                        home.filePath(QStringLiteral("exports")));
            if (last == QLatin1String("gone"))
                QVERIFY(QDir(home.filePath(QStringLiteral("exports"))).removeRecursively());
        }
        const QString expected = start == QLatin1String("home")        ? home.path()
                               : start == QLatin1String("Documents") ? home.filePath(QStringLiteral("Documents"))
                                                                     : home.filePath(QStringLiteral("exports"));
        // The test method has the same name as the function it tests and hides it, hence the
        // qualified call.
        QCOMPARE(halvex::exportStartFolder(), expected);
    }

    // Without a chooser put in by a test, the tab asks through the save dialog.
    void saveDialog()
    {
        ActivityExport::setPathChooser({});
        platform::Preferences::instance().remove(QStringLiteral("activity_export_folder"));
        ActivityTab* tab = newTab();
        QTest::keyClicks(tab->searchField(), QStringLiteral("delta"));
        const QString target = _files.filePath(QStringLiteral("picked"));
        bool done = false;
        // The export is started without waiting for its end: it stays suspended until the dialog
        // is answered, and the test has to do that itself. The callback sets done when it has
        // finished.
        QCoro::connect(tab->exportRecords(false), tab, [&done] { done = true; });
        QFileDialog* dialog = nullptr;
        // The dialog may hang below the application object or be a top-level widget, so both
        // places are searched on every try until it turns up.
        QTRY_VERIFY((dialog = qApp->findChild<QFileDialog*>()) || [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if ((dialog = qobject_cast<QFileDialog*>(w)))
                    return true;
            return false;
        }());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Export signing activity"));
        QVERIFY(dialog->selectedFiles().value(0).endsWith(QStringLiteral(".csv")));
        // It starts where exports start, and Qt's own dialog wears the application's look.
        QCOMPARE(dialog->directory().absolutePath(), QDir(halvex::exportStartFolder()).absolutePath());
        QVERIFY(dialog->styleSheet().contains(QStringLiteral("QFileDialog")));
        dialog->selectFile(target);
        // accept() is protected in QFileDialog and public in QDialog, so the call goes through the
        // base class. Being virtual, it still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
        QTRY_VERIFY(done);
        // The name was chosen without an ending; the export adds ".csv" and reports the path it
        // really wrote.
        QCOMPARE(MessageBar::current(tab)->message(), QStringLiteral("Saved 1 record to ") + target + QStringLiteral(".csv"));
        QVERIFY(QFile::exists(target + QStringLiteral(".csv")));
        // The next export starts in the folder of this one.
        QCOMPARE(halvex::exportStartFolder(), QFileInfo(target).absolutePath());
        platform::Preferences::instance().remove(QStringLiteral("activity_export_folder"));
        ActivityExport::setPathChooser({});
    }

    void tableCells_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("shownWebsite");
        QTest::addColumn<QString>("shownTime");
        QTest::addColumn<QString>("shownPath");
        QTest::newRow("approved") << "Approved" << "https://www.acme.example/" << "2024-03-05T09:07:00" << "APPROVED"
                                  << "acme.example" << "05/03/2024  9:07 AM" << "";
        // Five past midnight reads 12:05 and not 0:05. The time is shown as written, with a "Z"
        // here and with "+05:30" in the next row, and is not moved to the local zone.
        QTest::newRow("error is failed") << "error" << "http://acme.example/path/" << "2024-03-05T00:05:00Z"
                                         << "FAILED" << "acme.example" << "05/03/2024  12:05 AM" << "/path";
        QTest::newRow("pending") << "Queued" << "www.a.www.example" << "2024-03-05T12:00:00+05:30" << "PENDING"
                                 << "a.www.example" << "05/03/2024  12:00 PM" << "";
        // A blank website reads "Local" and a missing time is a dash.
        QTest::newRow("expired") << "Expired" << "   " << "" << "TIMED OUT" << "Local" << "—" << "";
        // What stands before the "@" is user info and not the host. The column must name the site
        // that was really addressed, which is evil.example.
        QTest::newRow("user-info dropped") << "Approved" << "https://bank.example@evil.example/pay" << "" << "APPROVED"
                                           << "evil.example" << "—" << "/pay";
        QTest::newRow("rejected") << "Rejected" << "https://x.example//" << "2024-12-31T23:59:59" << "DENIED"
                                  << "x.example" << "31/12/2024  11:59 PM" << "";
        // The port is part of what identifies the site and stays with the host, while "?x=1" is in
        // neither text.
        QTest::newRow("port kept, query dropped") << "Approved" << "https://www.portal.example:8443/sign?x=1" << ""
                                                  << "APPROVED" << "portal.example:8443" << "—" << "/sign";
        QTest::newRow("path kept") << "Approved" << "https://www.portal.example.test/contracts/" << "" << "APPROVED"
                                   << "portal.example.test" << "—" << "/contracts";
    }
    void tableCells()
    {
        QFETCH(QString, status);
        QFETCH(QString, website);
        QFETCH(QString, time);
        QFETCH(QString, badge);
        QFETCH(QString, shownWebsite);
        QFETCH(QString, shownTime);
        SignRecord r;
        r.status = status;
        r.website = website;
        if (!time.isEmpty())
            r.time = parseIsoDateTime(time);
        // The table lives on the stack although it has a parent: it is destroyed at the end of the
        // test, before cleanup() deletes the window, and takes itself off the parent's list.
        ActivityTable table({r}, true, _window.get());
        ActivityRow* row = table.rows().first();
        QCOMPARE(outsideFullText(row->findChild<QLabel*>(QStringLiteral("rowCert"))), QStringLiteral("—"));
        QCOMPARE(row->findChild<QWidget*>(QStringLiteral("statusBadge"))->accessibleName(), badge);
        QCOMPARE(outsideFullText(row->findChild<QLabel*>(QStringLiteral("rowWebsite"))), shownWebsite);
        QCOMPARE(outsideFullText(row->findChild<QLabel*>(QStringLiteral("rowTime"))), shownTime);
        QFETCH(QString, shownPath);
        auto* path = row->findChild<QLabel*>(QStringLiteral("rowWebsitePath"));
        // A row without a path may have no label for it at all, which counts the same as an empty
        // text.
        QCOMPARE(path ? outsideFullText(path) : QString(), shownPath);
    }

    // In the website column the host shows whole and the path after it takes the room
    // left, cut with "…", at the table widths of both screen sizes.
    void websiteHostWholePathCut_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("1280x800 screen") << 960;
        QTest::newRow("800x600 screen") << 710;
    }
    void websiteHostWholePathCut()
    {
        QFETCH(int, width);
        SignRecord r;
        r.status = QStringLiteral("Approved");
        r.website = QStringLiteral("https://www.portal.example.test/contracts/2025/framework-agreement-final-signed/");
        ActivityTable table({r}, true, _window.get());
        table.resize(width, 200);
        table.show();
        QTRY_VERIFY(table.isVisible());
        auto* host = qobject_cast<OutsideLabel*>(table.rows().first()->findChild<QLabel*>(QStringLiteral("rowWebsite")));
        auto* path = qobject_cast<OutsideLabel*>(table.rows().first()->findChild<QLabel*>(QStringLiteral("rowWebsitePath")));
        QVERIFY(host && path);
        QCOMPARE(host->text(), QStringLiteral("portal.example.test"));
        // The host's label gets at least the width its whole text asks for, so any shortage of
        // room falls on the path.
        QVERIFY2(host->width() >= host->sizeHint().width(), qPrintable(QStringLiteral("%1 < %2").arg(host->width()).arg(host->sizeHint().width())));
        QVERIFY(path->elided());
        // At least the start of the path stays readable: "/c" has to survive the cut even at the
        // narrow width.
        QVERIFY2(path->text().startsWith(QStringLiteral("/c")) && path->text().endsWith(QStringLiteral("…")),
                 qPrintable(path->text()));
        QVERIFY(path->x() >= host->x() + host->width());
    }

    void subtitles_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("subtitle");
        // Only one name follows the mode, the first that is filled in of profile, user and app:
        // with all three set, "Front Desk" wins. The characters U+2068 and U+2069 around it
        // isolate its writing direction, so a right-to-left name cannot reorder the rest of the
        // line.
        QTest::newRow("desktop and profile") << "Remote (desktop)" << "Front Desk" << "jdoe" << "Word"
                                             << "Remote (desktop)  ·  \u2068Front Desk\u2069";
        QTest::newRow("pin and user") << "host PIN" << "" << "jdoe" << "" << "Host PIN  ·  \u2068jdoe\u2069";
        QTest::newRow("no mode, app") << "" << "" << "" << "Word" << "\u2068Word\u2069";
        // "SIGNING" says nothing a reader does not know, so it is left out and the subtitle is
        // empty. An unknown mode such as "Batch-7" is shown as it came.
        QTest::newRow("literal signing") << "SIGNING" << "" << "" << "" << "";
        QTest::newRow("other mode") << "Batch-7" << "" << "" << "" << "Batch-7";
    }
    void subtitles()
    {
        QFETCH(QString, mode);
        QFETCH(QString, profile);
        QFETCH(QString, user);
        QFETCH(QString, app);
        QFETCH(QString, subtitle);
        SignRecord r;
        r.mode = mode;
        r.hostProfile = profile;
        r.hostUser = user;
        r.app = app;
        QCOMPARE(ActivityTable::subtitle(r), subtitle);
        ActivityTable compact({r}, true, _window.get());
        auto* line = compact.rows().first()->findChild<QLabel*>(QStringLiteral("rowSubtitle"));
        QCOMPARE(line ? outsideFullText(line) : QString(), subtitle);
        // The second argument chooses the compact form. The wide table has no subtitle label at
        // all.
        ActivityTable wide({r}, false, _window.get());
        QVERIFY(!wide.rows().first()->findChild<QLabel*>(QStringLiteral("rowSubtitle")));
    }

    void badgesAndColours_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("label");
        QTest::addColumn<uint>("colour");
        // The text contains both "remote" and "desktop", so the desktop check has to come before
        // the plain remote one. For the same reason "pin+totp" below must reach the TOTP check
        // before the PIN check.
        QTest::newRow("desktop wins over remote") << "Remote (desktop)" << "Remote (desktop)" << 0xFF0891B2u;
        QTest::newRow("pin any case") << "hOsT pIn" << "Host PIN" << 0xFF0284C7u;
        QTest::newRow("totp before pin") << "pin+totp" << "Host TOTP" << 0xFF7C3AEDu;
        QTest::newRow("remote") << "remote" << "Remote (mobile)" << 0xFF0066FFu;
        QTest::newRow("bulk") << "Bulk sign" << "Bulk" << 0xFF0891B2u;
        QTest::newRow("empty") << "" << "Signing" << 0xFF475569u;
        QTest::newRow("other") << "Kiosk" << "Kiosk" << 0xFF475569u;
    }
    void badgesAndColours()
    {
        QFETCH(QString, mode);
        QFETCH(QString, label);
        QFETCH(uint, colour);
        QCOMPARE(modeBadge(mode).label, label);
        QCOMPARE(uint(modeBadge(mode).color), colour);
        QCOMPARE(uint(statusColor(QStringLiteral("FAILED"))), 0xFFEA580Cu);
        QCOMPARE(uint(statusColor(QStringLiteral("Expired"))), 0xFFB45309u);
        QCOMPARE(uint(statusColor(QStringLiteral("Cancelled"))), 0xFFD97706u);
        // The text holds both words, and it does not get the colour of plain FAILED above:
        // "denied" decides.
        QCOMPARE(uint(statusColor(QStringLiteral("Failed: denied"))), 0xFFDC2626u);
    }

    // Sections and rows of the detail dialog; empty values leave their rows out.
    void detailSections()
    {
        // The record has no certificate and no request time, which leads to the fallback title
        // "Signature" and to the dash looked for below.
        SignRecord r = SignRecord::fromJson(QJsonObject{
            {"sessionId", "sess-1"}, {"status", "Denied"}, {"mode", "Host PIN"}, {"website", "https://acme.example"},
            {"error", "User said no"}, {"host", "PC-7"}, {"ip", "10.0.0.9"}, {"algorithm", "SHA-256"},
            {"docHash", "ab12cd"}, {"time", "2025-03-05T13:07:09"}});
        ModalLayer* layer = showActivityDetail(_window.get(), r);
        QVERIFY(layer->isOpen());
        QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("detailTitle"))->text(), QStringLiteral("Signature"));
        QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("detailSubtitle"))->text(),
                 QStringLiteral("Host PIN · signing details"));
        QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("detailStatus"))->text(), QStringLiteral("DENIED"));
        // The order matters as much as the presence. "Requested" stays although its value is
        // missing, unlike the other empty fields, and "Completed" takes the record's time.
        QCOMPARE(detailRows(layer), QStringList({"Mode", "Status", "Website", "Error", "Machine", "IP address",
                                                 "Algorithm", "Document hash", "Requested", "Completed", "Session"}));
        QStringList titles;
        for (QLabel* t : layer->findChildren<QLabel*>(QStringLiteral("detailSectionTitle")))
            titles << t->text();
        QCOMPARE(titles, QStringList({"REQUEST", "HOST", "DOCUMENT", "TIMING"}));
        QStringList values;
        for (QLabel* l : layer->findChildren<QLabel*>())
            if (l->textInteractionFlags() & Qt::TextSelectableByMouse)
                values << l->text();
        QVERIFY(values.contains(QStringLiteral("05/03/2025  1:07:09 PM")));
        QVERIFY(values.contains(QStringLiteral("—"))); // no request time
        QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("detailHash"))->accessibleName(), QStringLiteral("ab12cd"));
        // Closed by a click outside the card.
        QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(!ModalLayer::topIn(_window.get()));

        // A record with only a status: the host and document sections are left out.
        SignRecord bare;
        // The name contains markup on purpose. It must appear letter for letter, which the plain
        // text format ensures: a QLabel left to guess would draw it as bold text.
        bare.status = QStringLiteral("Approved");
        bare.cert = QStringLiteral("Acme <b>Signer</b>");
        layer = showActivityDetail(_window.get(), bare);
        titles.clear();
        for (QLabel* t : layer->findChildren<QLabel*>(QStringLiteral("detailSectionTitle")))
            titles << t->text();
        QCOMPARE(titles, QStringList({"REQUEST", "TIMING"}));
        auto* title = layer->findChild<QLabel*>(QStringLiteral("detailTitle"));
        QCOMPARE(title->text(), QStringLiteral("Acme <b>Signer</b>"));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        click(layer->findChild<QToolButton*>(QStringLiteral("detailClose")));
        QTRY_VERIFY(!ModalLayer::topIn(_window.get()));
    }

    void location_data()
    {
        QTest::addColumn<QJsonValue>("location");
        QTest::addColumn<bool>("row");
        QTest::addColumn<QString>("coordinates");
        QTest::addColumn<QString>("link");
        // A column accepts only values of its declared type, so each object is wrapped as a
        // QJsonValue before it goes into the row.
        const auto obj = [](QJsonObject o) { return QJsonValue(o); };
        // Coordinates are rounded to five decimals: 12.3456789 becomes 12.34568, and 76.5 is
        // filled up to 76.50000.
        QTest::newRow("coordinates and link")
            << obj({{"latitude", 12.3456789}, {"longitude", 76.5}, {"mapsUrl", "https://maps.example/?q=12,76"}})
            << true << "12.34568, 76.50000" << "https://maps.example/?q=12,76";
        // The location may also come as a string holding JSON, with its numbers as strings in
        // turn. Both layers are read.
        QTest::newRow("as JSON text") << QJsonValue("{\"latitude\":\"-1.5\",\"longitude\":\"2\",\"mapsUrl\":\"http:\/\/m.example/x\"}")
                                      << true << "-1.50000, 2.00000" << "http://m.example/x";
        // Without a mapsUrl the row is left out even though the coordinates are good; a null one
        // counts as none.
        QTest::newRow("no mapsUrl, no row") << obj({{"latitude", 1}, {"longitude", 2}}) << false << "" << "";
        QTest::newRow("null mapsUrl, no row") << obj({{"latitude", 1}, {"longitude", 2}, {"mapsUrl", QJsonValue()}})
                                              << false << "" << "";
        // Only web links are offered. One with another scheme is dropped, but the coordinates
        // still keep the row.
        QTest::newRow("script link dropped") << obj({{"latitude", 1}, {"longitude", 2}, {"mapsUrl", "javascript:alert(1)"}})
                                             << true << "1.00000, 2.00000" << "";
        QTest::newRow("file link dropped") << obj({{"latitude", 1}, {"longitude", 2}, {"mapsUrl", "file:///usr/bin/xterm"}})
                                           << true << "1.00000, 2.00000" << "";
        // "NaN" and "inf" can be read as floating point numbers, so being readable is not enough:
        // the coordinates must be finite too. The link still keeps the row.
        QTest::newRow("not finite hidden") << obj({{"latitude", "NaN"}, {"longitude", "inf"}, {"mapsUrl", "https://m.example"}})
                                           << true << "" << "https://m.example";
        QTest::newRow("not numbers") << obj({{"latitude", "north"}, {"longitude", 2}, {"mapsUrl", "https://m.example"}})
                                     << true << "" << "https://m.example";
        // The link is dropped for its scheme and there are no coordinates, so nothing remains to
        // put in a row.
        QTest::newRow("nothing left to show") << obj({{"mapsUrl", "ms-settings:"}}) << false << "" << "";
    }
    void location()
    {
        QFETCH(QJsonValue, location);
        QFETCH(bool, row);
        QFETCH(QString, coordinates);
        QFETCH(QString, link);
        SignRecord r = SignRecord::fromJson(QJsonObject{{"status", "Approved"}, {"hostLocation", location}});
        QList<QUrl> opened;
        // Takes the place of the system's opener: the test sees which address would be opened, and
        // no browser starts. Returning true reports success.
        activityOpeners().url = [&opened](const QUrl& url) {
            opened << url;
            return true;
        };
        ModalLayer* layer = showActivityDetail(_window.get(), r);
        QCOMPARE(detailRows(layer).contains(QStringLiteral("Location")), row);
        auto* coords = layer->findChild<QLabel*>(QStringLiteral("detailCoordinates"));
        QCOMPARE(coords ? coords->text() : QString(), coordinates);
        auto* mapLink = layer->findChild<QPushButton*>(QStringLiteral("detailMapLink"));
        // The button exists exactly when the row expects a link, so a dropped link leaves nothing
        // to click.
        QCOMPARE(bool(mapLink), !link.isEmpty());
        if (mapLink) {
            click(mapLink);
            QCOMPARE(opened, QList<QUrl>({QUrl(link)}));
        }
        layer->closeLayer();
    }

    // The saved document: opened when it is a document, shown but never opened when it
    // can run programs, absent when the file is gone.
    void savedDocument_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("shown"); // "open", "blocked" or "none"
        QTest::newRow("pdf") << "contract.pdf" << true << "open";
        QTest::newRow("script") << "invoice.sh" << true << "blocked";
        // The capitals show that the ending is compared without regard to case, and the file is
        // refused on every platform, not only where it could run.
        QTest::newRow("windows program") << "setup.EXE" << true << "blocked";
        QTest::newRow("deleted") << "gone.pdf" << false << "none";
    }
    void savedDocument()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, keep);
        QFETCH(QString, shown);
        // The store is one object for the whole run, so each row uses a session id of its own and
        // cannot find the file of another.
        const QString sessionId = QStringLiteral("doc-") + fileName;
        const QString path = _files.filePath(fileName);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Every file gets the same content, so the difference between "open" and "blocked" can
            // only come from the name.
            f.write("%PDF-1.4\n");
        }
        // The path is stored while the file exists. Where the row says so it is deleted
        // afterwards, and the dialog has to notice that the stored path leads nowhere.
        DocStore::instance().remember(sessionId, path);
        if (!keep)
            QFile::remove(path);
        QStringList opened;
        activityOpeners().file = [&opened](const QString& p) {
            opened << p;
            return true;
        };
        SignRecord r;
        r.sessionId = sessionId;
        r.status = QStringLiteral("Approved");
        ModalLayer* layer = showActivityDetail(_window.get(), r);
        auto* doc = layer->findChild<SavedDocument*>();
        auto* open = layer->findChild<QPushButton*>(QStringLiteral("openDocument"));
        auto* blocked = layer->findChild<QLabel*>(QStringLiteral("savedDocumentBlocked"));
        if (shown == QLatin1String("none")) {
            // Either form is accepted, no widget or one with an empty path, as long as the dialog
            // has no "Document" row.
            QVERIFY(!doc || doc->path().isEmpty());
            QVERIFY(!detailRows(layer).contains(QStringLiteral("Document")));
        } else {
            QCOMPARE(doc->path(), path);
            QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("savedDocumentPath"))->text(), path);
            QCOMPARE(bool(open), shown == QLatin1String("open"));
            QCOMPARE(bool(blocked), shown == QLatin1String("blocked"));
            if (open) {
                click(open);
                QCOMPARE(opened, QStringList({path}));
            }
        }
        layer->closeLayer();
    }

    // A row of the table opens its record's details.
    void rowOpensDetails()
    {
        ActivityTab* tab = newTab();
        QTRY_VERIFY(tab->table());
        // The first row is s01, the newest record, whose name and status are expected in the
        // dialog.
        click(tab->table()->rows().first());
        ModalLayer* layer = nullptr;
        QTRY_VERIFY((layer = ModalLayer::topIn(tab)));
        QCOMPARE(layer->objectName(), QStringLiteral("activityDetail"));
        QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("detailTitle"))->text(), QStringLiteral("Acme Signer"));
        QCOMPARE(layer->findChild<QLabel*>(QStringLiteral("detailStatus"))->text(), QStringLiteral("APPROVED"));
        QVERIFY(layer->options().closeOnBarrierClick);
        QCOMPARE(layer->options().barrierOpacity, 0.54);
    }

    void usageNames_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("records");
        // Three are s01, s02 and s05. The last has a distinguished name, and its CN is what gets
        // compared.
        QTest::newRow("name") << "Acme Signer" << 3;
        QTest::newRow("other case") << "ACME SIGNER" << 3;
        // Here the name asked for is a distinguished name itself: its CN is taken out and compared
        // without regard to case, and country and organisation do not have to agree.
        QTest::newRow("own DN") << "C=US, CN=acme signer, O=Other" << 3;
        // The whole name has to match. "Acme" is only the start of one and finds nothing, unlike
        // in the tab's search.
        QTest::newRow("first word only") << "Acme" << 0;
        QTest::newRow("another") << "Charlie" << 7;
    }
    void usageNames()
    {
        QFETCH(QString, shown);
        QFETCH(int, records);
        QCOMPARE(CertUsageSection::recordsOf(SignHistoryService::instance().records(), shown).size(), records);
    }

    // Totals, top websites and the latest signings of one certificate.
    void usageSummary()
    {
        auto* section = new CertUsageSection(QStringLiteral("Acme Signer"), _window.get());
        section->show();
        QTRY_VERIFY(section->findChild<QWidget*>(QStringLiteral("usageTotal")));
        const auto number = [section](const char* tile) {
            return section->findChild<QWidget*>(QLatin1String(tile))->findChild<QLabel*>(QStringLiteral("tileNumber"))->text();
        };
        // Approved, Denied, Pending: 1 success, 2 failed.
        QCOMPARE(number("usageTotal"), QStringLiteral("3"));
        QCOMPARE(number("usageSuccess"), QStringLiteral("1"));
        // Everything that was not approved counts here, so the pending s05 is included: 3 minus 1
        // is 2.
        QCOMPARE(number("usageFailed"), QStringLiteral("2"));
        QStringList chips;
        for (QWidget* chip : section->findChildren<QWidget*>(QStringLiteral("usageWebsite")))
            chips << chip->accessibleName();
        QCOMPARE(chips, QStringList({"portal.example 2"}));
        const auto rows = section->findChildren<QPushButton*>(QStringLiteral("usageEventRow"));
        QCOMPARE(rows.size(), 3);
        QCOMPARE(outsideFullText(rows.first()->findChild<QLabel*>(QStringLiteral("usageEventTarget"))),
                 QStringLiteral("www.portal.example"));
        QCOMPARE(outsideFullText(rows.first()->findChild<QLabel*>(QStringLiteral("usageEventSubtitle"))),
                 QStringLiteral("Remote (desktop) · 12/03/2025 9:00 AM"));
        QCOMPARE(outsideFullText(rows.last()->findChild<QLabel*>(QStringLiteral("usageEventTarget"))), QStringLiteral("Local"));
        click(rows.first());
        QTRY_VERIFY(ModalLayer::topIn(_window.get()));
    }

    void topWebsites()
    {
        QList<SignRecord> records;
        const QStringList sites{"https://www.One.example/a", "one.example/b", "http://one.example",
                                "two.example", "https://three.example/x", "two.example/y",
                                "four.example", "five.example", "six.example", "seven.example", "", "https:///"};
        for (const QString& s : sites) {
            SignRecord r;
            r.website = s;
            records << r;
        }
        const auto top = CertUsageSection::topWebsites(records);
        QCOMPARE(top.size(), 6);
        QCOMPARE(top.at(0), qMakePair(QStringLiteral("one.example"), 3));
        QCOMPARE(top.at(1), qMakePair(QStringLiteral("two.example"), 2));
        // Ties keep their first appearance; the seventh site is left out.
        QCOMPARE(top.at(2).first, QStringLiteral("three.example"));
        // The list ends here: one and two by count, then three, four, five and six in the order
        // they appeared.
        QCOMPARE(top.at(5).first, QStringLiteral("six.example"));
    }

    // A certificate without records: a spinner until the history has loaded once, then
    // the empty text. "View all in Activity" hands the certificate over and closes the
    // dialog holding the section.
    void usageEmptyAndHandOver()
    {
        auto& history = SignHistoryService::instance();
        history.clear();
        auto* section = new CertUsageSection(QStringLiteral("Nobody's Cert"), _window.get());
        // Looked for right after the constructor, before the event loop has run; a reply from the
        // back end cannot have replaced the spinner yet.
        QVERIFY(section->findChild<Spinner*>());
        QTRY_VERIFY(section->findChild<QLabel*>(QStringLiteral("certUsageEmpty")));
        QCOMPARE(section->findChild<QLabel*>(QStringLiteral("certUsageEmpty"))->text(),
                 QStringLiteral("No signing activity yet for this certificate."));
        QTRY_COMPARE(history.records().size(), 13);
        history.stop();

        auto* dialog = new ModalLayer(_window.get(), ModalOptions{QStringLiteral("certDetail")});
        auto* usage = new CertUsageSection(QStringLiteral("CN=Acme Signer, O=Acme"), nullptr);
        dialog->setContent(usage);
        // Opens the dialog without waiting for its result, because the test itself has to click
        // the button that closes it.
        QCoro::connect(runModal(dialog), _window.get(), [](int) {});
        QStringList opened;
        openTabHook() = [&opened](const QString& key) { opened << key; };
        activityFilter().setValue(QStringLiteral("CN=Acme Signer, O=Acme"));
        QTRY_VERIFY(usage->findChild<QPushButton*>(QStringLiteral("usageViewAll")));
        click(usage->findChild<QPushButton*>(QStringLiteral("usageViewAll")));
        QCOMPARE(opened, QStringList({"activity"}));
        QCOMPARE(activityFilter().value(), QStringLiteral("CN=Acme Signer, O=Acme"));
        QTRY_VERIFY(!ModalLayer::topIn(_window.get()));
        // The hook refers to the local list, so it is taken out before that list goes.
        openTabHook() = nullptr;
    }

    void overviewRules()
    {
        // A column needs 166: 700 / 166 is 4.2 and gives 4. The result stays between 2 and 5, so a
        // width of 100 still gives 2, and 1200, which would have room for 7, gives 5.
        QCOMPARE(OverviewTab::columnsFor(700), 4);
        QCOMPARE(OverviewTab::columnsFor(300), 2);
        QCOMPARE(OverviewTab::columnsFor(1200), 5);
        QCOMPARE(OverviewTab::columnsFor(100), 2);
        QCOMPARE(OverviewTab::rowsFor(20, 14), 1);
        // 34 are taken before the rows and each row needs 40. With five rows, 39 are left, one too
        // few for a sixth.
        QCOMPARE(OverviewTab::rowsFor(34 + 40 * 5 + 39, 14), 5);
        // The second argument is the number of records there are: room for many more rows gives 14
        // and then 3. At the other end, a height of 20 still gives one row.
        QCOMPARE(OverviewTab::rowsFor(2000, 14), 14);
        QCOMPARE(OverviewTab::rowsFor(2000, 3), 3);
    }

    // Only with HALVEX_SCREENSHOTS_DIR set: each view in a themed home shell at two
    // window sizes, for a look.
    // On the application's dark theme, whose button text is white, the rows (buttons
    // themselves) still draw their texts in dark ink on their light fills.
    void rowTextIsDarkOnTheDarkTheme()
    {
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        const QPalette palette = app->palette();
        const QString styleSheet = app->styleSheet();
        // The theme is set on the whole application, so the guard puts back the old style sheet
        // and palette even when a check below fails. Otherwise every later test would run on the
        // dark theme.
        auto restore = qScopeGuard([&] {
            app->setStyleSheet(styleSheet);
            app->setPalette(palette);
        });
        HalvexTheme::dark().apply(*app);
        SignRecord r;
        r.cert = QStringLiteral("Halvex Test Signer RSA");
        r.status = QStringLiteral("Approved");
        r.website = QStringLiteral("https://portal.example.test");
        r.time = parseIsoDateTime(QStringLiteral("2024-12-31T23:59:59"));
        for (const bool compact : {false, true}) {
            ActivityTable table({r}, compact, _window.get());
            table.resize(900, 200);
            table.show();
            QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
            for (const char* name : {"rowCert", "rowWebsite", "rowTime"}) {
                ActivityRow* row = table.rows().first();
                auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
                QVERIFY2(label, name);
                // The label as the row draws it, over the row's own fill.
                const QImage image = row->grab(QRect(label->mapTo(row, QPoint(0, 0)), label->size())).toImage();
                // Starts at white and keeps the lowest grey found in the label's area. Dark ink
                // leaves some pixels below 100, while white text on a light fill would leave none.
                int darkest = 255;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        darkest = std::min(darkest, qGray(image.pixel(x, y)));
                QVERIFY2(darkest < 100, qPrintable(QStringLiteral("%1 (compact %2): darkest grey %3")
                                                       .arg(QLatin1String(name)).arg(compact).arg(darkest)));
            }
        }
    }

    // A full page of six records shows whole in the default window (1040x680 on a
    // 1280x800 screen, its area under the title bar 1040x640); where the window is smaller
    // (800x600) the rows scroll under a header that stays. In both, the header's columns
    // stand over the rows' columns: the scroll bar has its own gutter.
    void aPageFitsAndItsColumnsLineUp_data()
    {
        QTest::addColumn<QSize>("area");
        QTest::addColumn<bool>("fits");
        QTest::newRow("1280x800 screen") << QSize(1040, 640) << true;
        QTest::newRow("800x600 screen") << QSize(800, 560) << false;
    }
    void aPageFitsAndItsColumnsLineUp()
    {
        QFETCH(QSize, area);
        QFETCH(bool, fits);
        // The hooks are global, so leftovers are cleared and the tab's factory is put in before
        // the shell is built. The factory sets the fixed clock, as newTab() does elsewhere.
        ShellHooks::reset();
        ShellHooks::instance().tabs[3] = [](QWidget* parent) -> QWidget* {
            auto* tab = new ActivityTab(parent);
            tab->setClock([] { return kNow; });
            return tab;
        };
        QWidget window;
        window.resize(area);
        auto* shell = new HomeShell(&window);
        shell->resize(area);
        window.show();
        openTab(QStringLiteral("activity"));
        QTRY_VERIFY(qobject_cast<ActivityTab*>(shell->tabView(3)));
        auto* activity = qobject_cast<ActivityTab*>(shell->tabView(3));
        QTRY_VERIFY(activity->table());
        // Gives the layout a moment to settle after the table has appeared, since the positions
        // below are read only once.
        QTest::qWait(50);
        ActivityTable* table = activity->table();
        QCOMPARE(table->rows().size(), 6);
        auto* scroll = child<QScrollArea>(activity, "activityPagedScroll");
        QVERIFY(scroll);
        // Rows and viewport are both mapped to the tab's coordinates; in their own parents' they
        // could not be compared.
        const QRect viewport(scroll->viewport()->mapTo(activity, QPoint(0, 0)), scroll->viewport()->size());
        int whole = 0;
        for (ActivityRow* row : table->rows())
            whole += viewport.contains(QRect(row->mapTo(activity, QPoint(0, 0)), row->size())) ? 1 : 0;
        // Where the page fits, all six rows have to lie fully inside. In the small window at least
        // one must not, or the scrolling checks below would prove nothing.
        QVERIFY2(fits ? whole == 6 : whole < 6, qPrintable(QStringLiteral("%1 whole rows").arg(whole)));
        QCOMPARE(child<QScrollBar>(activity, "activityPagedScrollBar")->isVisible(), !fits);
        // The pagination bar sits under the rows, not over them.
        auto* bar = child<QWidget>(activity, "paginationBar");
        QVERIFY(bar && bar->mapTo(activity, QPoint(0, 0)).y() >= viewport.bottom());

        // Column by column, the header's title starts where the row's cell starts.
        auto* header = child<QWidget>(activity, "activityTableHeader");
        QVERIFY(header && header->isVisible());
        ActivityRow* first = table->rows().first();
        for (int i = 0; i < 4; ++i) {
            // A layout item's geometry is relative to the widget that holds the layout, so the
            // header and the row are mapped to the tab before their left edges are compared.
            const int titleX = header->mapTo(activity, header->layout()->itemAt(i)->geometry().topLeft()).x();
            const int cellX = first->mapTo(activity, first->layout()->itemAt(i)->geometry().topLeft()).x();
            QCOMPARE(titleX, cellX);
        }
        if (!fits) {
            // Scrolled to its end, the last row shows whole and the header stays.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            ActivityRow* last = table->rows().last();
            QVERIFY(viewport.contains(QRect(last->mapTo(activity, QPoint(0, 0)), last->size())));
            QVERIFY(header->isVisible());
        }
        // An export's message leaves the pagination in sight, also one that comes with a
        // new pagination bar (a filter chosen just before).
        QTest::keyClicks(activity->searchField(), QStringLiteral("zz"));
        // The search for "zz" matches nothing and takes the pagination bar away; clearing it
        // builds a new one just before the message is shown.
        click(child<QToolButton>(activity, "activitySearchClear"));
        MessageBar* message = MessageBar::show(activity, QStringLiteral("Saved 13 records to /home/user/Documents/x.csv"));
        const auto pages = [activity, &window] {
            // More than one bar of this name may exist for a moment while an old one waits for
            // deletion, so the visible one is taken. An empty rectangle means there is none yet.
            for (QWidget* w : activity->findChildren<QWidget*>(QStringLiteral("paginationBar")))
                if (w->isVisible())
                    return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
            return QRect();
        };
        QTRY_VERIFY(pages().isValid());
        QTRY_VERIFY2(!message->geometry().intersects(pages()), qPrintable(QStringLiteral("message bottom %1, pages top %2")
                                                                             .arg(message->geometry().bottom()).arg(pages().top())));
        // The shell is deleted while its window still exists, which also takes it off the window's
        // list of children, and before the hooks it was built from are reset.
        delete shell;
        ShellHooks::reset();
    }

    void screenshots()
    {
        // Without the folder there is nowhere to write to, so an ordinary run skips this method.
        const QString dir = qEnvironmentVariable("HALVEX_SCREENSHOTS_DIR");
        if (dir.isEmpty())
            QSKIP("HALVEX_SCREENSHOTS_DIR is not set");
        HalvexTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        ShellHooks::reset();
        auto& hooks = ShellHooks::instance();
        hooks.tabs[0] = [](QWidget* parent) -> QWidget* { return new OverviewTab(parent); };
        hooks.tabs[3] = [](QWidget* parent) -> QWidget* {
            auto* tab = new ActivityTab(parent);
            tab->setClock([] { return kNow; });
            return tab;
        };
        // The window's own area under its title bar: the default window (on a 1280x800
        // screen) and a window filling an 800x600 screen.
        for (const QSize size : {QSize(1040, 640), QSize(800, 560)}) {
            const QString tag = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            // Saves under names such as "activity-1040x640.png", so the pictures of the two sizes
            // do not overwrite each other.
            const auto shot = [&](QWidget* w, const QString& name) {
                QTest::qWait(250); // the pills' animation
                QVERIFY(w->grab().save(dir + QLatin1Char('/') + name + QLatin1Char('-') + tag + QStringLiteral(".png")));
            };
            QWidget window;
            window.resize(size);
            auto* shell = new HomeShell(&window);
            shell->resize(size);
            window.show();
            QTRY_VERIFY(qobject_cast<OverviewTab*>(shell->tabView(0))->recentTable());
            shot(&window, QStringLiteral("overview"));
            openTab(QStringLiteral("activity"));
            auto* activity = qobject_cast<ActivityTab*>(shell->tabView(3));
            QTRY_VERIFY(activity->table());
            shot(&window, QStringLiteral("activity"));
            click(child<QPushButton>(activity, "dateChip_7d"));
            QTest::keyClicks(activity->searchField(), QStringLiteral("acme"));
            shot(&window, QStringLiteral("activity-filtered"));
            // Typed after "acme", so the search becomes "acmezz" and matches nothing. The next two
            // clicks take back the search and the date window before the following picture.
            QTest::keyClicks(activity->searchField(), QStringLiteral("zz"));
            shot(&window, QStringLiteral("activity-nomatch"));
            click(child<QToolButton>(activity, "activitySearchClear"));
            click(child<QPushButton>(activity, "dateChip_all"));
            MessageBar::show(activity, QStringLiteral("Saved 13 records to /home/user/Documents/halvex-activity-2025-03-12.csv"));
            shot(&window, QStringLiteral("activity-message"));
            click(child<QPushButton>(activity, "dateChip_custom"));
            QTRY_VERIFY(ModalLayer::topIn(activity));
            shot(&window, QStringLiteral("date-range"));
            ModalLayer::topIn(activity)->closeLayer();
            // Waits until the layer is really gone. Until then topIn() could still give this one
            // in place of the next dialog.
            QTRY_VERIFY(!ModalLayer::topIn(activity));
            // Fills the optional fields that the records from the back end mostly lack, so that
            // the picture shows the dialog with all its sections.
            SignRecord rich = SignRecord::fromJson(QJsonObject{
                {"sessionId", "7f3c9a12-4b8e-4d21-9c77-2a1e5f0b6d43"}, {"status", "Approved"}, {"mode", "Remote (desktop)"},
                {"cert", "Acme Qualified Signer"}, {"website", "https://portal.acme.example/contracts"}, {"app", "Acrobat"},
                {"host", "FRONTDESK-PC"}, {"hostProfile", "Front Desk"}, {"hostUser", "jdoe"},
                {"hostEmail", "jdoe@acme.example"}, {"ip", "192.168.10.24"}, {"mac", "3c:52:82:1a:9f:04"},
                {"algorithm", "SHA-256"}, {"docHash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                {"time", "2025-03-12T09:00:41"}, {"requestTime", "2025-03-12T09:00:12"},
                {"hostLocation", QJsonObject{{"latitude", 52.520008}, {"longitude", 13.404954},
                                             {"mapsUrl", "https://maps.example/?q=52.52,13.40"}}}});
            showActivityDetail(activity, rich);
            shot(&window, QStringLiteral("detail"));
            ModalLayer::topIn(activity)->closeLayer();
            QTRY_VERIFY(!ModalLayer::topIn(activity));
            auto* dialog = new ModalLayer(&window, ModalOptions{QStringLiteral("certDetail"), 0.54, 520});
            auto* holder = new QWidget;
            // The holder paints its own white background, so the section is not drawn straight
            // over the dark theme behind the dialog.
            holder->setAutoFillBackground(true);
            QPalette light = holder->palette();
            light.setColor(QPalette::Window, Qt::white);
            holder->setPalette(light);
            auto* column = new QVBoxLayout(holder);
            column->setContentsMargins(20, 20, 20, 20);
            column->addWidget(new CertUsageSection(QStringLiteral("Acme Signer"), holder));
            dialog->setContent(holder);
            QCoro::connect(runModal(dialog), &window, [](int) {});
            shot(&window, QStringLiteral("usage"));
            dialog->closeLayer();
            delete shell;
        }
        ShellHooks::reset();
    }

    // The cards flow in columns of the width / 166; the recent rows fill the height.
    void overviewLayout()
    {
        auto* overview = new OverviewTab(_window.get());
        overview->resize(700 + 44, 800); // the card area is 700 wide
        overview->show();
        // Four cards with three gaps of 11 share 700: (700 - 33) / 4 is 166 in whole pixels.
        QTRY_COMPARE(overview->cards().first()->width(), (700 - 33) / 4);
        // The fifth card begins the second row, one card height and one gap down. The fourth,
        // checked next, ends the first row at x = 3 * (166 + 11) = 531.
        QCOMPARE(overview->cards().at(4)->y(), OverviewTab::kCardHeight + OverviewTab::kGap);
        QCOMPARE(overview->cards().at(3)->x(), 3 * ((700 - 33) / 4 + OverviewTab::kGap));
        // More than six rows shows that the overview fills its height and is not tied to the
        // activity tab's page size.
        QTRY_VERIFY(overview->recentTable() && overview->recentTable()->rows().size() > 6);
        QVERIFY(!overview->recentTable()->compact());
        overview->resize(300 + 44, 330);
        // Two columns have one gap between them: (300 - 11) / 2 is 144.
        QTRY_COMPARE(overview->cards().first()->width(), (300 - 11) / 2);
        // Too short for a whole row: one row still shows.
        QTRY_COMPARE(overview->recentTable()->rows().size(), 1);
    }

    // In a real home shell: the counts, the card layout, the recent rows, and the cards
    // handing their search to the activity tab, also when it is the same search again.
    void overviewInShell()
    {
        ShellHooks::reset();
        auto& hooks = ShellHooks::instance();
        // The factories go in before the shell is built. The numbers are positions: 0 for the
        // overview and 3 for the activity tab, as in the tabView() calls below.
        hooks.tabs[0] = [](QWidget* parent) -> QWidget* { return new OverviewTab(parent); };
        hooks.tabs[3] = [](QWidget* parent) -> QWidget* { return new ActivityTab(parent); };
        auto* shell = new HomeShell(_window.get());
        shell->resize(_window->size());
        shell->show();
        auto* overview = qobject_cast<OverviewTab*>(shell->tabView(0));
        auto* activity = qobject_cast<ActivityTab*>(shell->tabView(3));
        QVERIFY(overview && activity);
        QTRY_VERIFY(overview->recentTable());
        QStringList counts;
        for (CountCard* card : overview->cards())
            counts << card->accessibleName();
        // 8 approved are s01, s06 to s11 and s13. TIMED OUT counts the error of s04 along with the
        // timeout of s03. The pending s05 is only in the total, so the outcomes add up to 12 and
        // not 13.
        QCOMPARE(counts, QStringList({"SIGN REQUESTS 13", "APPROVED 8", "DENIED 2", "TIMED OUT 2", "CERTIFICATES 0"}));
        // The request service has not been started in this test yet, so the pill must be off.
        QVERIFY(!overview->listening());

        // DENIED: the activity tab searched for "denied".
        click(overview->cards().at(2));
        QCOMPARE(shell->tab(), 3);
        QCOMPARE(activity->searchField()->text(), QStringLiteral("denied"));
        // The word is found through the status field, since search covers it: s02 and s12.
        QCOMPARE(activity->filtered().size(), 2);
        // The user searches something else; DENIED again applies "denied" again.
        QTest::keyClicks(activity->searchField(), QStringLiteral(" acme"));
        openTab(QStringLiteral("overview"));
        // The shared value is still "denied" from the first click, because typing in the tab does
        // not change it. The card must apply it although it is no change, or the field would keep
        // "denied acme".
        click(overview->cards().at(2));
        QCOMPARE(shell->tab(), 3);
        QCOMPARE(activity->searchField()->text(), QStringLiteral("denied"));
        // TIMED OUT searches "timed out".
        openTab(QStringLiteral("overview"));
        click(overview->cards().at(3));
        QCOMPARE(activity->searchField()->text(), QStringLiteral("timed out"));
        // SIGN REQUESTS: an empty search.
        openTab(QStringLiteral("overview"));
        click(overview->cards().at(0));
        QCOMPARE(activity->searchField()->text(), QString());
        // CERTIFICATES leaves the search alone; View All too.
        activityFilter().setValue(QStringLiteral("kept"));
        openTab(QStringLiteral("overview"));
        click(overview->cards().at(4));
        // This card leads to the certificates at position 1, not to the activity tab.
        QCOMPARE(shell->tab(), 1);
        QCOMPARE(activityFilter().value(), QStringLiteral("kept"));
        openTab(QStringLiteral("overview"));
        click(overview->findChild<QPushButton*>(QStringLiteral("overviewViewAll")));
        QCOMPARE(shell->tab(), 3);
        QCOMPARE(activity->searchField()->text(), QStringLiteral("kept"));

        // The listening pill follows the realtime channel, and goes when it drops.
        auto& requests = SignRequestService::instance();
        requests.start();
        QTRY_VERIFY_WITH_TIMEOUT(overview->listening(), 20000);
        // The back end stops here and is not started again. QTest runs the methods in the order
        // they are declared, so any test that needs the server has to stand above this one.
        _backend.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!overview->listening(), 20000);
        // Stopping is asynchronous. Waiting for it means the service is at rest before the shell
        // and its views are deleted.
        QCoro::waitFor(requests.stop());
        delete shell;
        ShellHooks::reset();
    }
};

QTEST_MAIN(TestActivityViews)
#include "tst_activity_views.moc"
