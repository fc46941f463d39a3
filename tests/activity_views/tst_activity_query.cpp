// Which records the activity views show: date windows on a set clock (also across a
// change of the clocks), outcome filters, search over every field, the description of
// the filters, and the fast index agreeing with the plain rules.

#include "services/activity_query.h"

#include <QTest>

#include <ctime>

using namespace halvex;

namespace {

// The status defaults to "Approved" so that the date cases can leave it out and vary the time
// alone. Fields not set here stay as a new SignRecord has them.
SignRecord at(const QDateTime& time, const QString& status = QStringLiteral("Approved"))
{
    SignRecord r;
    r.status = status;
    r.time = time;
    return r;
}

// Qt::LocalTime makes the value follow the zone set in initTestCase(), which QTest runs before it
// asks any _data() function for its rows.
QDateTime local(int y, int m, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, mi, s), Qt::LocalTime);
}

// Runs one record through filterRecords() and through an ActivityIndex built for it alone, and
// reports a pass only when both keep it. A disagreement counts as not passing and leaves a warning
// with the record's status and the query's filters.
bool passes(const SignRecord& r, const ActivityQuery& q, const QDateTime& now)
{
    const bool plain = !filterRecords({r}, q, now).isEmpty();
    // The index used by the tab must agree with the plain rules.
    const bool indexed = !ActivityIndex({r}).filter(q, now).isEmpty();
    if (plain != indexed)
        qWarning() << "index and rules disagree for" << r.status << q.date << q.status << q.search;
    return plain && indexed;
}

} // namespace

class TestActivityQuery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Every case below is in the local time of a zone with daylight saving.
        qputenv("TZ", "Europe/Berlin");
        // The C library reads TZ when it is told to, so a changed variable needs tzset() before
        // local times are worked out from it.
        tzset();
    }

    void dateWindows_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<bool>("passes");
        // 2025-03-12 is a Wednesday.
        const QDateTime wed = local(2025, 3, 12, 15, 30);
        // The window opens at 00:00:00 of the clock's day and includes that instant; the next row,
        // one second earlier, falls outside.
        QTest::newRow("today: midnight in") << "today" << wed << local(2025, 3, 12, 0, 0) << true;
        QTest::newRow("today: last second of yesterday out") << "today" << wed << local(2025, 3, 11, 23, 59, 59) << false;
        QTest::newRow("today: later today in") << "today" << wed << local(2025, 3, 12, 23, 0) << true;
        // "today" has a lower bound only: the 20th lies eight days after the clock's Wednesday and
        // still passes.
        QTest::newRow("today: future in") << "today" << wed << local(2025, 3, 20, 9, 0) << true;
        QTest::newRow("yesterday: 23:59 in") << "yesterday" << wed << local(2025, 3, 11, 23, 59) << true;
        QTest::newRow("yesterday: its midnight in") << "yesterday" << wed << local(2025, 3, 11, 0, 0) << true;
        QTest::newRow("yesterday: today 00:00 out") << "yesterday" << wed << local(2025, 3, 12, 0, 0) << false;
        QTest::newRow("yesterday: day before out") << "yesterday" << wed << local(2025, 3, 10, 23, 59) << false;
        // The current day counts as one of the seven, so the window opens six days back: 12 March
        // minus 6 is 6 March at 00:00. The next row, one minute before that, is out.
        QTest::newRow("7d: Thursday before 00:00 in") << "7d" << wed << local(2025, 3, 6, 0, 0) << true;
        QTest::newRow("7d: Wednesday before 23:59 out") << "7d" << wed << local(2025, 3, 5, 23, 59) << false;
        // Thirty days including today reach 29 back. February 2025 has 28 days, so 12 March minus
        // 29 is 11 February.
        QTest::newRow("30d: 29 days back in") << "30d" << wed << local(2025, 2, 11, 0, 0) << true;
        QTest::newRow("30d: 30 days back out") << "30d" << wed << local(2025, 2, 10, 23, 59) << false;
        QTest::newRow("all: old in") << "all" << wed << local(2001, 1, 1, 0, 0) << true;
        // A UTC time is compared as the instant it is: 23:30 UTC on the 11th is 00:30 on
        // the 12th in Berlin.
        QTest::newRow("today: UTC instant after local midnight")
            << "today" << wed << QDateTime(QDate(2025, 3, 11), QTime(23, 30), Qt::UTC) << true;
        // The clocks went forward on 2025-03-30: that day had 23 hours. A fixed 86400 s
        // back from the 31st's midnight would reach 23:00 on the 29th.
        const QDateTime afterSpring = local(2025, 3, 31, 10, 0);
        QTest::newRow("spring: yesterday from its midnight") << "yesterday" << afterSpring << local(2025, 3, 30, 0, 0) << true;
        // 23:30 on the 29th lies in the hour between 23:00 and midnight that a fixed step of 86400
        // s would wrongly take in.
        QTest::newRow("spring: 23:30 the day before out") << "yesterday" << afterSpring << local(2025, 3, 29, 23, 30) << false;
        QTest::newRow("spring: 7d lower bound") << "7d" << afterSpring << local(2025, 3, 25, 0, 0) << true;
        // Six fixed days back from the 31st's midnight would end at 23:00 on the 24th and let this
        // time in. Calendar days end at 00:00 on the 25th, the row above.
        QTest::newRow("spring: 7d just before") << "7d" << afterSpring << local(2025, 3, 24, 23, 30) << false;
        // They went back on 2025-10-26 (25 hours): 86400 s would stop at 01:00 that day.
        const QDateTime afterAutumn = local(2025, 10, 27, 10, 0);
        QTest::newRow("autumn: yesterday 00:30 in") << "yesterday" << afterAutumn << local(2025, 10, 26, 0, 30) << true;
        // 27 October minus 6 days is the 21st at 00:00. Counting 6 times 86400 s would stop at
        // 01:00 that day and lose 00:30.
        QTest::newRow("autumn: 7d lower bound 00:30 in") << "7d" << afterAutumn << local(2025, 10, 21, 0, 30) << true;
    }
    void dateWindows()
    {
        QFETCH(QString, window);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, time);
        QFETCH(bool, passes);
        ActivityQuery q;
        q.date = window;
        // The variable fetched as "passes" hides the helper of that name, so the call needs the
        // leading "::".
        QCOMPARE(::passes(at(time), q, now), passes);
    }

    void customRangeIsWholeLocalDays()
    {
        ActivityQuery q;
        q.date = QStringLiteral("custom");
        // Both ends of the range are included, and equal ends mean one whole day: from 00:00:00 up
        // to, but not including, the next midnight. The clock stands in June, far from the range.
        q.customRange = std::make_pair(QDate(2025, 3, 5), QDate(2025, 3, 5));
        const QDateTime now = local(2025, 6, 1, 12, 0);
        QVERIFY(passes(at(local(2025, 3, 5, 0, 0)), q, now));
        QVERIFY(passes(at(local(2025, 3, 5, 23, 59, 59)), q, now));
        QVERIFY(!passes(at(local(2025, 3, 6, 0, 0)), q, now));
        QVERIFY(!passes(at(local(2025, 3, 4, 23, 59, 59)), q, now));
        // A range over the spring change: the last day ends at its own midnight.
        q.customRange = std::make_pair(QDate(2025, 3, 29), QDate(2025, 3, 30));
        QVERIFY(passes(at(local(2025, 3, 30, 23, 30)), q, now));
        // 30 March had 23 hours. An end taken as its midnight plus 24 hours would reach 01:00 on
        // the 31st and let this record in.
        QVERIFY(!passes(at(local(2025, 3, 31, 0, 0)), q, now));
    }

    void recordsWithoutTime()
    {
        SignRecord none;
        none.status = QStringLiteral("Approved");
        ActivityQuery q;
        const QDateTime now = local(2025, 3, 12, 12, 0);
        // With the default query no window applies, so a record without a time is kept. Each
        // window in the loop below must drop it.
        QVERIFY(passes(none, q, now));
        for (const char* w : {"today", "yesterday", "7d", "30d", "custom"}) {
            q.date = QString::fromLatin1(w);
            // The range spans thirty years so that under "custom" it is the missing time that
            // excludes the record and not a date out of range.
            q.customRange = std::make_pair(QDate(2000, 1, 1), QDate(2030, 1, 1));
            QVERIFY2(!passes(none, q, now), w);
        }
    }

    void statusFilters_data()
    {
        // Statuses are free text, and the rows fix how they are grouped: any letter case, longer
        // texts such as "Rejected by user", and several words for one outcome. An empty second
        // column means that no filter but "all" shows the record.
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("passesUnder"); // the filters it passes besides "all"
        QTest::newRow("approved") << "Approved" << "approved";
        QTest::newRow("completed") << "Completed" << "approved";
        QTest::newRow("denied") << "Denied" << "denied";
        QTest::newRow("rejected") << "Rejected by user" << "denied";
        QTest::newRow("error") << "error" << "failed";
        QTest::newRow("timeout") << "Timed out" << "failed";
        QTest::newRow("expired") << "Expired" << "failed";
        QTest::newRow("failed") << "FAILED" << "failed";
        QTest::newRow("pending only under all") << "Pending" << "";
        QTest::newRow("cancelled only under all") << "Cancelled" << "";
    }
    void statusFilters()
    {
        QFETCH(QString, status);
        QFETCH(QString, passesUnder);
        const QDateTime now = local(2025, 3, 12, 12, 0);
        for (const char* f : {"all", "approved", "denied", "failed"}) {
            ActivityQuery q;
            q.status = QString::fromLatin1(f);
            // For "Expired" this is true under "all" and "failed" and false under the other two.
            // An empty passesUnder equals none of the filter names, which leaves only "all".
            const bool expected = q.status == QLatin1String("all") || q.status == passesUnder;
            QVERIFY2(passes(at(now, status), q, now) == expected, f);
        }
    }

    void searchCoversEveryField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("searched");
        for (const char* f : {"cert", "host", "hostProfile", "website", "mode", "status"})
            QTest::newRow(f) << QString::fromLatin1(f) << true;
        // Fields the search does not look at.
        for (const char* f : {"app", "hostUser", "hostEmail", "error", "docHash", "ip"})
            QTest::newRow(f) << QString::fromLatin1(f) << false;
    }
    void searchCoversEveryField()
    {
        QFETCH(QString, field);
        QFETCH(bool, searched);
        SignRecord r;
        const QString value = QStringLiteral("Zeta-Ünïcode Value");
        // The map points into r, so a row can name the field it fills. Only that field holds the
        // text, and a match can therefore come from nowhere else.
        QHash<QString, QString*> fields{{"cert", &r.cert},       {"host", &r.host},       {"hostProfile", &r.hostProfile},
                                        {"website", &r.website}, {"mode", &r.mode},       {"status", &r.status},
                                        {"app", &r.app},         {"hostUser", &r.hostUser}, {"hostEmail", &r.hostEmail},
                                        {"error", &r.error},     {"docHash", &r.docHash}, {"ip", &r.ip}};
        *fields.value(field) = value;
        ActivityQuery q;
        const QDateTime now = local(2025, 3, 12, 12, 0);
        // The blanks around the text are cut and letter case is ignored beyond ASCII too:
        // "ÜNÏCODE" has to find "Ünïcode".
        q.search = QStringLiteral("  zeta-ÜNÏCODE ");
        QCOMPARE(passes(r, q, now), searched);
        // A search of blanks alone is no search, so the record passes whichever field was filled.
        q.search = QStringLiteral("   ");
        QVERIFY(passes(r, q, now));
        // No match across two fields.
        r = SignRecord();
        // Joined without a separator the two fields would read "abcdef" and contain "cd". The
        // search for a NUL character further down must find nothing either, even if the index
        // parts its fields with one.
        r.cert = QStringLiteral("abc");
        r.host = QStringLiteral("def");
        q.search = QStringLiteral("cd");
        QVERIFY(!passes(r, q, now));
        q.search = QString(QChar(u'\0'));
        QVERIFY(!passes(r, q, now));
    }

    void summary_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("expected");
        // Filters left at "all" and a blank search add no part to the text; when no part is left
        // it reads "All records". Otherwise the parts follow in the order date, status, search.
        QTest::newRow("nothing") << "all" << "all" << "  " << "All records";
        QTest::newRow("three parts") << "7d" << "denied" << "  Acme Corp " << "Last 7 days · status: denied · search: \"Acme Corp\"";
        QTest::newRow("custom") << "custom" << "all" << "" << "2024-03-05 to 2024-03-12";
        QTest::newRow("today failed") << "today" << "failed" << "" << "Today · status: failed";
        QTest::newRow("search only") << "all" << "all" << "x\"y" << "search: \"x\"y\"";
    }
    void summary()
    {
        QFETCH(QString, date);
        QFETCH(QString, status);
        QFETCH(QString, search);
        QFETCH(QString, expected);
        ActivityQuery q;
        q.date = date;
        q.status = status;
        q.search = search;
        // The range is set for every row but shows only in the "custom" one, so a range kept from
        // earlier does not leak into the description of another window.
        q.customRange = std::make_pair(QDate(2024, 3, 5), QDate(2024, 3, 12));
        QCOMPARE(q.summary(), expected);
    }

    // Many mixed records and queries: the index gives exactly the plain rules' records.
    void indexMatchesRules()
    {
        QList<SignRecord> records;
        const QStringList statuses{"Approved", "Denied", "Timed out", "error", "Pending", ""};
        const QDateTime now = local(2025, 3, 12, 12, 0);
        // Periods of 6, 7, 3, 5, 4 and 11 mix the fields differently from record to record. Times
        // step back five hours each, to 1495 hours or about 62 days, past the 30-day window; every
        // eleventh record has no time.
        for (int i = 0; i < 300; ++i) {
            SignRecord r;
            r.status = statuses.at(i % statuses.size());
            r.cert = QStringLiteral("Cert %1").arg(i % 7);
            r.website = i % 3 ? QStringLiteral("https://site%1.example/path").arg(i % 5) : QString();
            r.host = QStringLiteral("HOST-%1").arg(i % 4);
            if (i % 11)
                r.time = now.addSecs(-3600LL * 5 * i);
            records << r;
        }
        for (const char* date : {"all", "today", "yesterday", "7d", "30d", "custom"})
            for (const char* status : {"all", "approved", "denied", "failed"})
                for (const char* search : {"", "cert 3", "SITE2", "host-1", "nothing"}) {
                    ActivityQuery q;
                    q.date = QString::fromLatin1(date);
                    q.status = QString::fromLatin1(status);
                    q.search = QString::fromLatin1(search);
                    q.customRange = std::make_pair(QDate(2025, 3, 1), QDate(2025, 3, 3));
                    const QList<SignRecord> plain = filterRecords(records, q, now);
                    const ActivityIndex index(records);
                    const QList<qsizetype> indexed = index.filter(q, now);
                    QCOMPARE(indexed.size(), plain.size());
                    // The index returns positions in records, in the same order as the plain rules
                    // return the records. Each record with a time has one of its own, so equal
                    // times at equal places mean the same record.
                    for (qsizetype k = 0; k < indexed.size(); ++k)
                        QCOMPARE(records.at(indexed.at(k)).time, plain.at(k).time);
                    // Typing on: narrowing what a shorter search found gives the same.
                    if (q.search.size() > 2) {
                        // "cert 3" is first looked up as "ce" and then refined. Whatever contains
                        // the longer text also contains its beginning, so refine() only has to
                        // drop positions and never needs to add one.
                        ActivityQuery shorter = q;
                        shorter.search = q.search.left(2);
                        QCOMPARE(index.refine(index.filter(shorter, now), q.search), indexed);
                    }
                }
    }
};

QTEST_GUILESS_MAIN(TestActivityQuery)
#include "tst_activity_query.moc"
