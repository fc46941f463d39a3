// halvex-cli activity export against halvex-devserver: the same filters and builders as
// the activity tab, the files read back, and the errors a script sees.

#include "support/history_backend.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using halvex::test::historyRecord;

namespace {

// Runs the command-line program as a separate process against a live local server and checks its
// exit code, its messages and the files it writes. initTestCase starts the server and posts four
// records, and the later tests share that one history. A test builds an argument list, hands it to
// cli with the password on standard input and gets a Run back. CSV files are then read through
// Python and the PDF through pdftotext, so the checks do not lean on the application's own reading
// of its files.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// The input is queued while the process is still starting, and closing the write channel gives the
// program an end of file after the last byte. On a failed start or a timeout the Run keeps its
// code of -1, which matches none of the codes 0 to 3 expected below.
Run cli(const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.start(QStringLiteral(HALVEX_CLI_BIN), QStringList{QStringLiteral("activity"), QStringLiteral("export")} + args);
    p.write(input);
    p.closeWriteChannel();
    Run r;
    if (!p.waitForFinished(60000))
        return r;
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A reader that does not run or prints no JSON gives an empty list, which the row count check in
// filters then catches. The header line is row 0 of the result.
QList<QStringList> csvRows(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral(HALVEX_READ_CSV), path});
    p.waitForFinished(30000);
    QList<QStringList> rows;
    for (const QJsonValue& row : QJsonDocument::fromJson(p.readAllStandardOutput()).object().value("rows").toArray()) {
        QStringList cells;
        for (const QJsonValue& c : row.toArray())
            cells << c.toString();
        rows << cells;
    }
    return rows;
}

} // namespace

class TestActivityCli : public QObject {
    Q_OBJECT
    test::HistoryBackend _backend;
    QTemporaryDir _dir;
    // The line feed ends the password as the Enter key would.
    QByteArray _password = test::HistoryBackend::kPassword.toUtf8() + '\n';

    // Call it after the backend has started, since the server address comes from the running
    // process.
    QStringList base() const
    {
        return {QStringLiteral("--email"), test::HistoryBackend::kEmail, QStringLiteral("--server"), _backend.httpUrl()};
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString started = _backend.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        // The records go in oldest first, while the exports are expected newest first: c4, c3, c2,
        // c1. The statuses, names and days overlap so that each filter below picks a different
        // subset.
        const QString added = _backend.addRecords({
            historyRecord("c1", "Approved", "Acme Signer", "https://acme.example", "2025-03-05T10:00:00"),
            historyRecord("c2", "Denied", "Acme Signer", "=HYPERLINK(\"http://evil\")", "2025-03-06T10:00:00"),
            historyRecord("c3", "Timed out", "Bravo Key", "", "2025-03-07T10:00:00"),
            historyRecord("c4", "Denied", "Bravo Key", "https://b.example", "2025-03-09T10:00:00"),
        });
        QVERIFY2(added.isEmpty(), qPrintable(added));
    }

    void filters_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("certs"); // the Certificate column, in order
        QTest::newRow("everything") << QStringList{} << QStringList{"Bravo Key", "Bravo Key", "Acme Signer", "Acme Signer"};
        QTest::newRow("denied") << QStringList{"--status", "denied"} << QStringList{"Bravo Key", "Acme Signer"};
        // A record stored as "Timed out" counts as failed, so c3 matches and the two denied ones
        // do not.
        QTest::newRow("failed") << QStringList{"--status", "failed"} << QStringList{"Bravo Key"};
        // The search ignores case: "ACME" finds c2 and c1 by their certificate name.
        QTest::newRow("search") << QStringList{"--search", "ACME"} << QStringList{"Acme Signer", "Acme Signer"};
        // Both end days are included. c3 is from 10:00 on the 7th and still matches, so the range
        // must not stop at the start of its last day.
        QTest::newRow("days") << QStringList{"--from", "2025-03-06", "--to", "2025-03-07"}
                              << QStringList{"Bravo Key", "Acme Signer"};
    }
    void filters()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, certs);
        const QString path = _dir.filePath(QStringLiteral("out.csv"));
        const Run r = cli(base() + QStringList{QStringLiteral("--csv"), path} + args, _password);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The count and its plural follow the filter: "failed" must print "Saved 1 record to", the
        // full list "Saved 4 records to".
        QCOMPARE(r.out.trimmed(), QStringLiteral("Saved %1 record%2 to %3")
                                      .arg(certs.size())
                                      .arg(certs.size() == 1 ? "" : "s")
                                      .arg(path));
        const QList<QStringList> rows = csvRows(path);
        // One more than the records, for the header line.
        QCOMPARE(rows.size(), certs.size() + 1);
        QStringList got;
        // Starts at 1 to skip the header; cell 1 is the certificate.
        for (qsizetype i = 1; i < rows.size(); ++i)
            got << rows.at(i).at(1);
        QCOMPARE(got, certs);
        // A host's formula comes back as text.
        for (const QStringList& row : rows)
            QVERIFY(!row.at(3).startsWith(QLatin1Char('=')));
    }

    void pdf()
    {
        const QString path = _dir.filePath(QStringLiteral("out.pdf"));
        // The denied filter leaves c4 and c2, hence the "2 records" looked for below.
        const Run r = cli(base() + QStringList{"--pdf", path, "--status", "denied"}, _password);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QProcess text;
        // The final "-" sends the text to standard output, and -layout keeps the cells of a table
        // row side by side.
        text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
        QVERIFY(text.waitForFinished(30000));
        const QString shown = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY(shown.contains(QStringLiteral("status: denied")));
        QVERIFY(shown.contains(QStringLiteral("2 records · exported ")));
        // The report must show the value unbroken on one line, or the search in the extracted text
        // fails.
        QVERIFY(shown.contains(QStringLiteral("=HYPERLINK(\"http://evil\")")));
        QVERIFY(shown.contains(QStringLiteral("Page 1 of 1")));
    }

    void errors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // The argument errors are given the correct password too, so the exit code 2 can only come
        // from the arguments.
        const QByteArray pw = test::HistoryBackend::kPassword.toUtf8() + '\n';
        QTest::newRow("no email") << QStringList{"--csv", "x.csv"} << pw << 2 << "--email is required";
        QTest::newRow("two files") << QStringList{"--email", "a@b.cd", "--csv", "x.csv", "--pdf", "x.pdf"} << pw << 2
                                   << "exactly one of";
        QTest::newRow("bad status") << QStringList{"--email", "a@b.cd", "--csv", "x.csv", "--status", "maybe"} << pw << 2
                                    << "--status must be";
        QTest::newRow("half range") << QStringList{"--email", "a@b.cd", "--csv", "x.csv", "--from", "2025-01-01"} << pw << 2
                                    << "go together";
        // Both ends of the range are given here, so that the date format fails and not the rule of
        // the row above.
        QTest::newRow("bad date") << QStringList{"--email", "a@b.cd", "--csv", "x.csv", "--from", "01/02/2025", "--to",
                                                 "2025-03-01"}
                                  << pw << 2 << "YYYY-MM-DD";
        // Signing in works and the history loads, but no record contains "zzz"; an empty result
        // has its own code, 3.
        QTest::newRow("nothing matches") << QStringList{"@", "--csv", "x.csv", "--search", "zzz"} << pw << 3
                                         << "Nothing to export";
        QTest::newRow("unwritable") << QStringList{"@", "--csv", "/nonexistent-folder/x.csv"} << pw << 1
                                    << "Export failed: ";
        // Last: a failed sign-in slows the next ones down.
        QTest::newRow("wrong password") << QStringList{"@", "--csv", "x.csv"} << QByteArray("wrong-password\n") << 1
                                        << "Sign-in failed";
    }
    void errors()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, code);
        QFETCH(QString, message);
        // "@": signed in as the test's account; otherwise the arguments as they stand.
        QStringList full = args;
        // For example "@ --csv x.csv" becomes the account's --email and --server followed by --csv
        // x.csv. The other rows get just the server address, so a missing --email stays missing.
        if (!full.isEmpty() && full.first() == QLatin1String("@"))
            full = base() + full.mid(1);
        else
            full << QStringLiteral("--server") << _backend.httpUrl();
        const Run r = cli(full, input);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        // The password never reaches the output.
        QVERIFY(!r.err.contains(test::HistoryBackend::kPassword));
        QVERIFY(!r.out.contains(test::HistoryBackend::kPassword));
        // Checked after each row, though it matters for "unwritable": the export must not create
        // the missing folder.
        QVERIFY(!QFile::exists(QStringLiteral("/nonexistent-folder/x.csv")));
    }
};

// No GUI application is created, so this test needs no display.
QTEST_GUILESS_MAIN(TestActivityCli)
#include "tst_activity_cli.moc"
