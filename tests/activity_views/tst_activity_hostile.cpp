// What a host can make the activity views say: signing history records carrying hostile
// certificate names, websites, applications, host, user and e-mail names (markup, a
// picture, a right-to-left override, zero-width characters, a user-info address, 300
// characters, a newline, an escaped comma), reported through the application's own
// history service to halvex-devserver and read back from it, then shown in the table,
// the detail dialog and a certificate's usage section.

#include "features/activity/activity_detail.h"
#include "features/activity/activity_tab.h"
#include "features/activity/activity_table.h"
#include "features/activity/cert_usage_section.h"
#include "features/overview/overview_tab.h"
#include "services/display_text.h"
#include "services/sign_history_service.h"
#include "support/history_backend.h"
#include "support/hostile_values.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace halvex;

namespace {

// Posts one record for each hostile value and checks what the widgets show for it. The link
// between a value and its record is a row number counted from 1 in the order of hostileValues,
// which sessionOf turns into a session id and recordOf looks up in the loaded history.
// initTestCase fills the history once, while each test gets a fresh window to hold its widgets.
// The checks look at the labels' text, format and hidden characters, and saveShot keeps pictures
// for a person to look at.
QString sessionOf(int row) { return QStringLiteral("hostile-%1").arg(row); }

// Searches the records already loaded in the shared service, so addRecords must have run first. No
// match gives an empty optional, which the callers check before use.
std::optional<SignRecord> recordOf(const QString& sessionId)
{
    for (const SignRecord& r : SignHistoryService::instance().records())
        if (r.sessionId == sessionId)
            return r;
    return std::nullopt;
}

// The value the detail dialog shows in the row named `label`.
QLabel* detailValue(QWidget* layer, const QString& label)
{
    // Searches the whole tree below the layer and stops at the first match. A widget without the
    // property compares as an empty string. The result is also null when the row is found but is
    // not a label.
    for (QWidget* w : layer->findChildren<QWidget*>())
        if (w->property("detailRow").toString() == label)
            return qobject_cast<QLabel*>(w);
    return nullptr;
}

// The pictures go to HALVEX_SCREENSHOT_DIR, or to a folder in the temporary directory when that is
// unset. The size is applied to the top-level window, and the whole window is captured, not just
// the widget passed in.
void saveShot(QWidget* widget, const QSize& size, const QString& name)
{
    QString dir = qEnvironmentVariable("HALVEX_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("halvex-activity-screens"));
    QDir().mkpath(dir);
    widget->window()->resize(size);
    // Lets the event loop handle the resize and lay out the widgets before the picture is taken.
    QTest::qWait(50);
    widget->window()->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// Makes a tag fit for a file name: "right-to-left override" becomes "right-to-left-override".
QString fileNameOf(const char* tag)
{
    return QString::fromLatin1(tag).replace(QLatin1Char(' '), QLatin1Char('-'));
}

} // namespace

class TestActivityHostile : public QObject {
    Q_OBJECT
    test::HistoryBackend _backend;
    // Parent of the widgets under test. If a check fails before a test deletes its widget,
    // destroying the window in cleanup removes it.
    std::unique_ptr<QWidget> _window;

private Q_SLOTS:
    void initTestCase()
    {
        const QString started = _backend.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        // One record per value: every name a host chooses carries it.
        QList<QJsonObject> records;
        int row = 0;
        // The row number is raised before use, so the first value is "hostile-1".
        // hostileRecord_data and usageWebsites count the same way and must stay in step with this
        // loop.
        for (const test::HostileValue& v : test::hostileValues()) {
            records << test::historyRecord(sessionOf(++row), QStringLiteral("Approved"), v.value, v.value,
                                           QStringLiteral("2025-03-12T09:00:00"),
                                           {{QStringLiteral("app"), v.value},
                                            {QStringLiteral("hostProfile"), v.value},
                                            {QStringLiteral("host"), v.value},
                                            {QStringLiteral("hostUser"), v.value},
                                            {QStringLiteral("hostEmail"), v.value}});
        }
        const QString added = _backend.addRecords(records);
        QVERIFY2(added.isEmpty(), qPrintable(added));
    }

    // Qt Test calls this before every test function and every data row, so no widget carries over
    // from one value to the next.
    void init()
    {
        _window = std::make_unique<QWidget>();
        _window->resize(1100, 720);
        _window->show();
    }

    void cleanup() { _window.reset(); }

    void hostileRecord_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        int row = 0;
        for (const test::HostileValue& v : test::hostileValues())
            QTest::newRow(v.tag) << ++row << v.value << v.shown;
    }
    void hostileRecord()
    {
        QFETCH(int, row);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString file = fileNameOf(QTest::currentDataTag());
        const std::optional<SignRecord> record = recordOf(sessionOf(row));
        QVERIFY2(record, "the record came back from the back end");
        // The back end may keep only the start of a very long value.
        const bool prefix = value.size() > 200;
        const bool userInfo = value.contains(QStringLiteral("@evil.test"));

        // The table, wide and compact: certificate, website and the host's own name.
        for (const bool compact : {false, true}) {
            // The table holds this one record, so row 0 is the row under test.
            auto* table = new ActivityTable({*record}, compact, _window.get());
            table->resize(compact ? 700 : 1000, 200);
            table->show();
            QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
            // value(0) gives null for an empty list, where indexing would be invalid; the next
            // check turns that into a test failure.
            ActivityRow* r = table->rows().value(0);
            QVERIFY(r);
            test::checkShownValue(r->findChild<QLabel*>(QStringLiteral("rowCert")), shown, tag + QStringLiteral(" row certificate"), prefix);
            // A failed check inside a helper leaves just the helper, not this function. Without
            // this line the test would go on with a label already known to be wrong. The same
            // check follows the other helper calls.
            QVERIFY(!QTest::currentTestFailed());
            QLabel* site = r->findChild<QLabel*>(QStringLiteral("rowWebsite"));
            QVERIFY(site);
            // The website is shown shortened, so it differs from the raw value. The label's own
            // full text serves as the expected value here, and the helper judges the way it is
            // shown; the host is compared separately below.
            const QString siteShown = outsideFullText(site);
            test::checkShownValue(site, siteShown, tag + QStringLiteral(" row website"));
            QVERIFY(!QTest::currentTestFailed());
            if (userInfo)
                QCOMPARE(siteShown, QStringLiteral("evil.test"));
            if (compact) {
                QLabel* sub = r->findChild<QLabel*>(QStringLiteral("rowSubtitle"));
                QVERIFY(sub);
                QCOMPARE(sub->textFormat(), Qt::PlainText);
                // The host's name sits isolated after the mode, so it cannot reorder it.
                const QString whole = outsideFullText(sub);
                // U+2068 opens an isolate and U+2069 closes it. Text between them cannot change
                // the direction of what stands outside, so an override in the host's name leaves
                // "Remote (desktop)" readable.
                QVERIFY2(whole.startsWith(QStringLiteral("Remote (desktop)  ·  \u2068")) && whole.endsWith(QChar(0x2069)),
                         qPrintable(whole));
                // The isolates are invisible characters themselves, but the application puts them
                // there. They are taken out first, so that what remains and is hidden came from
                // the host.
                QVERIFY2(!test::hasHiddenFormatting(test::withoutIsolates(sub->text())), qPrintable(sub->text()));
            }
            test::checkAllPlain(table, tag);
            QVERIFY(!QTest::currentTestFailed());
            saveShot(table, QSize(compact ? 800 : 1100, compact ? 600 : 720),
                     QStringLiteral("hostile-activity-table%1-%2").arg(compact ? QStringLiteral("-compact") : QString(), file));
            // Deleted within the loop, so the wide table does not lie in the window when the
            // compact one is shown and captured.
            delete table;
        }

        // The detail dialog: every value cut on one line with the whole in the tooltip;
        // the website whole but without its user-info part.
        ModalLayer* layer = showActivityDetail(_window.get(), *record);
        QVERIFY(layer);
        test::checkShownValue(layer->findChild<QLabel*>(QStringLiteral("detailTitle")), shown, tag + QStringLiteral(" detail title"), prefix);
        QVERIFY(!QTest::currentTestFailed());
        // These rows show names the host chose, and each was given the same value in initTestCase.
        // One expected text therefore serves all five.
        for (const char* rowName : {"Application", "Signed by", "Machine", "User", "Email"}) {
            test::checkShownValue(detailValue(layer, QLatin1String(rowName)), shown, tag + QLatin1Char(' ') + QLatin1String(rowName), prefix);
            QVERIFY(!QTest::currentTestFailed());
        }
        QLabel* website = detailValue(layer, QStringLiteral("Website"));
        test::checkShownValue(website, outsideFullText(website), tag + QStringLiteral(" detail website"));
        QVERIFY(!QTest::currentTestFailed());
        if (userInfo)
            QCOMPARE(outsideFullText(website), QStringLiteral("https://evil.test/"));
        test::checkAllPlain(layer, tag);
        QVERIFY(!QTest::currentTestFailed());
        // Both a roomy and a small window, since long values are cut at different places.
        saveShot(layer, QSize(1100, 720), QStringLiteral("hostile-activity-detail-%1-1100").arg(file));
        saveShot(layer, QSize(800, 600), QStringLiteral("hostile-activity-detail-%1-800").arg(file));
        layer->requestClose();
        // Closing may take a few turns of the event loop, so the check is repeated until no layer
        // is left in the window.
        QTRY_VERIFY(!ModalLayer::topIn(_window.get()));
    }

    // A certificate's usage section: its signings by the name with its escaped comma,
    // their websites by their real host.
    void usageOfEscapedCommaName()
    {
        // The section is asked for the name with a plain comma, while the record was posted with
        // an escaped one. Finding it shows that both forms are treated as one certificate.
        auto* section = new CertUsageSection(QStringLiteral("Trusted Bank, Legal Dept"), _window.get());
        section->show();
        // The totals may appear after the section is shown, so the test waits for them before it
        // counts rows.
        QTRY_VERIFY(section->findChild<QWidget*>(QStringLiteral("usageTotal")));
        const auto rows = section->findChildren<QPushButton*>(QStringLiteral("usageEventRow"));
        // Exactly one: the other hostile records must not be counted under this name.
        QCOMPARE(rows.size(), 1);
        saveShot(section, QSize(800, 600), QStringLiteral("hostile-activity-usage-800"));
    }

    void usageWebsites()
    {
        // The user-info record's certificate is the user-info text itself.
        int row = 0;
        for (const test::HostileValue& v : test::hostileValues()) {
            ++row;
            // Skipping comes after the count, so the row number still points to the right record.
            if (QLatin1String(v.tag) != QLatin1String("user-info website") && QLatin1String(v.tag) != QLatin1String("right-to-left override"))
                continue;
            const std::optional<SignRecord> record = recordOf(sessionOf(row));
            QVERIFY(record);
            // Uses the name as it came back from the server, which is the form the history is
            // searched by.
            auto* section = new CertUsageSection(record->cert, _window.get());
            section->resize(700, 600);
            section->show();
            QTRY_VERIFY(section->findChild<QWidget*>(QStringLiteral("usageTotal")));
            for (QLabel* name : section->findChildren<QLabel*>(QStringLiteral("usageWebsiteName"))) {
                test::checkShownValue(name, outsideFullText(name), QStringLiteral("usage website"));
                QVERIFY(!QTest::currentTestFailed());
                // An "@" left in the text would mean that the user-info part is still shown before
                // the host.
                QVERIFY2(!outsideFullText(name).contains(QLatin1Char('@')), qPrintable(outsideFullText(name)));
            }
            for (QLabel* target : section->findChildren<QLabel*>(QStringLiteral("usageEventTarget"))) {
                test::checkShownValue(target, outsideFullText(target), QStringLiteral("usage target"));
                QVERIFY(!QTest::currentTestFailed());
                QVERIFY2(!outsideFullText(target).contains(QLatin1Char('@')), qPrintable(outsideFullText(target)));
            }
            // A screen reader speaks the accessible name, so it must be as free of hidden
            // characters as the visible label.
            for (QWidget* chip : section->findChildren<QWidget*>(QStringLiteral("usageWebsite")))
                QVERIFY2(!test::hasHiddenFormatting(chip->accessibleName()), qPrintable(chip->accessibleName()));
            test::checkAllPlain(section, QString::fromLatin1(v.tag));
            QVERIFY(!QTest::currentTestFailed());
            saveShot(section, QSize(800, 600), QStringLiteral("hostile-activity-usage-%1").arg(fileNameOf(v.tag)));
            delete section;
        }
    }

    // The whole activity and overview tabs with every hostile record: each label plain
    // text and nothing hidden in what any of them shows.
    void wholeTabs()
    {
        for (const bool overview : {false, true}) {
            // The casts give both branches one type; the two tab classes are otherwise unrelated
            // pointer types and the expression would not compile.
            QWidget* tab = overview ? static_cast<QWidget*>(new OverviewTab(_window.get()))
                                    : static_cast<QWidget*>(new ActivityTab(_window.get()));
            tab->resize(_window->size());
            tab->show();
            // An empty tab would pass the label checks without testing anything, so the test first
            // waits for a row, up to 15 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(!tab->findChildren<ActivityRow*>().isEmpty(), 15000);
            for (const QSize size : {QSize(1100, 720), QSize(800, 600)}) {
                _window->resize(size);
                // The window has no layout to stretch its children, so the tab is resized by hand
                // along with it.
                tab->resize(size);
                QTest::qWait(50);
                for (QLabel* label : tab->findChildren<QLabel*>()) {
                    // Labels hidden at this width or without text show nothing to the user and are
                    // left out.
                    if (!label->isVisibleTo(tab) || label->text().isEmpty())
                        continue;
                    // The format must be set to plain text outright. Qt's default format guesses,
                    // and would render a value that looks like markup.
                    QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
                    QVERIFY2(!test::hasHiddenFormatting(test::withoutIsolates(label->text())), qPrintable(label->text()));
                }
                saveShot(tab, size, QStringLiteral("hostile-%1-%2").arg(overview ? QStringLiteral("overview") : QStringLiteral("activity-tab"))
                                         .arg(size.width()));
            }
            // Removes the first tab before the second is built in the same window.
            delete tab;
        }
    }
};

// The widgets need a full application object, so this test runs with a GUI platform, unlike the
// command-line one.
QTEST_MAIN(TestActivityHostile)
#include "tst_activity_hostile.moc"
