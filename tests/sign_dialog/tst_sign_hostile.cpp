// What a host can make the screen say: halvex-host links with hostile host and machine
// names and asks for signatures with hostile websites and application names (markup, a
// picture, a right-to-left override, zero-width characters, a user-info website, 300
// characters, a newline) through
// halvex-devserver run as a process; the sign request dialog runs offscreen and the
// desktop notification goes to the test session's notification daemon. Every label is
// plain text, shows the cleaned value in order, long values are cut with an ellipsis and
// the whole value is in the tooltip; the notification says the same.
#include "sign_dialog_rig.h"

#include "services/display_text.h"
#include "services/sign_request_service.h"
#include "widgets/outside_label.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

namespace {

using halvex::test::hashHexOf;

const QChar kFsi(0x2068);
const QChar kPdi(0x2069);

QString iso(const QString& s) { return kFsi + s + kPdi; }

// Every body the notification daemon of the test session showed (closing what it shows).
QStringList daemonBodies()
{
    const QString dunstctl = QStandardPaths::findExecutable(QStringLiteral("dunstctl"));
    if (dunstctl.isEmpty())
        return {};
    // The daemon keeps what it showed in its history once the notification is gone.
    QProcess close;
    close.start(dunstctl, {QStringLiteral("close-all")});
    close.waitForFinished(5000);
    QProcess ctl;
    ctl.start(dunstctl, {QStringLiteral("history")});
    ctl.waitForFinished(5000);
    QStringList bodies;
    const QJsonArray groups = QJsonDocument::fromJson(ctl.readAllStandardOutput()).object().value(QStringLiteral("data")).toArray();
    for (const QJsonValue& group : groups)
        for (const QJsonValue& n : group.toArray())
            bodies << n.toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("data")).toString();
    return bodies;
}

// What a label says to its reader: its format, its whole clean value, what it shows.
void checkOutsideLabel(QLabel* label, const QString& whole, const char* what)
{
    QVERIFY2(label, what);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    auto* outside = qobject_cast<OutsideLabel*>(label);
    const QString full = outside ? outside->fullText() : outsideFullText(label);
    QCOMPARE(full, whole);
    QCOMPARE(toolTipShownText(label->toolTip()), whole);
    // Shown whole when it fits, else its start and an ellipsis (inside a closing isolate).
    if (label->text() != whole) {
        const qsizetype cut = label->text().lastIndexOf(QChar(0x2026));
        QVERIFY2(cut > 0, qPrintable(label->text()));
        QVERIFY2(whole.startsWith(label->text().left(cut)), qPrintable(label->text()));
        QVERIFY(label->fontMetrics().horizontalAdvance(whole) > label->contentsRect().width());
    }
}

} // namespace

class TestSignHostile : public QObject {
    Q_OBJECT
    halvex::test::SignDialogRig _rig;
    QTemporaryDir _dir;
    halvex::test::HostRun _host;

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        _rig.shell()->window()->resize(960, 680);
    }

    // A row that failed half-way leaves no dialog or host behind for the next.
    void cleanup()
    {
        if (_SignRequestDialog* d = _rig.dialog()) {
            if (auto* reject = d->findChild<QPushButton*>(QStringLiteral("rejectButton")))
                QTest::mouseClick(reject, Qt::LeftButton);
            QTest::qWaitFor([&] { return !_rig.dialog(); }, 10000);
        }
        if (_host.process && _host.process->state() != QProcess::NotRunning) {
            _host.process->kill();
            _host.process->waitForFinished(5000);
        }
        _host.process.reset();
    }

    void hostileNames_data()
    {
        QTest::addColumn<QString>("hostName"); // the host links with this name; empty: "Front Desk"
        QTest::addColumn<QString>("option");   // --website or --app
        QTest::addColumn<QString>("value");    // what the host sends
        QTest::addColumn<QString>("target");   // the target as the header and notification say it; empty: as it arrived
        QTest::addColumn<QString>("row");      // the Website or Application row; empty: as it arrived
        QTest::addColumn<bool>("cut");         // too long for one line

        const QString app = QStringLiteral("--app");
        const QString site = QStringLiteral("--website");
        QTest::newRow("markup") << QString() << app << QStringLiteral("<b>Trusted Bank</b> · bank.example<!--")
                                << QStringLiteral("<b>Trusted Bank</b> · bank.example<!--")
                                << QStringLiteral("<b>Trusted Bank</b> · bank.example<!--") << false;
        const QString tick = QDir(QStringLiteral(HALVEX_SOURCE_DIR)).filePath(QStringLiteral("assets/img/green_tick.png"));
        const QString img = QStringLiteral("<img src=\"") + tick + QStringLiteral("\"> Verified");
        QTest::newRow("picture") << QString() << app << img << img << img << false;
        QTest::newRow("right-to-left override") << QString() << app << QStringLiteral("Invoice ") + QChar(0x202E) + QStringLiteral("fdp.exe")
            << QStringLiteral("Invoice fdp.exe") << QStringLiteral("Invoice fdp.exe") << false;
        QTest::newRow("zero-width") << QString() << app << QStringLiteral("Pa\u200By\u200DPal") << QStringLiteral("PayPal")
                                    << QStringLiteral("PayPal") << false;
        QTest::newRow("user-info website") << QString() << site << QStringLiteral("https://www.bank.example.com@evil.test/")
                                           << QStringLiteral("evil.test") << QStringLiteral("https://evil.test/") << false;
        QTest::newRow("user-info website, 200 spaces") << QString() << site << QStringLiteral("https://www.bank.example.com") + QString(200, QLatin1Char(' ')) + QStringLiteral("@evil.test/")
            << QStringLiteral("evil.test") << QStringLiteral("https://evil.test/") << false;
        const QString longName = QString(300, QLatin1Char('W'));
        // The back end keeps the first 256 characters: what arrives is shown.
        QTest::newRow("300 characters") << QString() << app << longName << QString() << QString() << true;
        // Hostile names of the host itself, asking for a plain application.
        const QString scan = QStringLiteral("Scan Station");
        QTest::newRow("host markup") << QStringLiteral("<b>Trusted Bank</b> · bank.example<!--") << app << scan << scan << scan << false;
        QTest::newRow("host right-to-left override") << QStringLiteral("Office ") + QChar(0x202E) + QStringLiteral("CP") << app << scan << scan << scan << false;
        QTest::newRow("host zero-width") << QStringLiteral("Pa\u200By\u200DPal") << app << scan << scan << scan << false;
        QTest::newRow("host newline") << QStringLiteral("Front Desk\nreal: Evil Corp") << app << scan << scan << scan << false;
        QTest::newRow("host 300 characters") << QString(300, QLatin1Char('H')) << app << scan << scan << scan << false;
        QTest::newRow("newline") << QString() << app << QStringLiteral("Notepad\nreal: evil.exe") << QStringLiteral("Notepad real: evil.exe")
                                 << QStringLiteral("Notepad real: evil.exe") << false;
    }

    void hostileNames()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(QString, target);
        QFETCH(QString, row);
        QFETCH(bool, cut);

        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        const QString session = QStringLiteral("hostile-") + tag;
        const qsizetype before = _rig.notifications.size();
        const QStringList signArgs{QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf(session.toUtf8()),
                                   option, value, QStringLiteral("--session"), session,
                                   QStringLiteral("--timeout"), QStringLiteral("60")};
        halvex::test::HostRun& host = _host;
        if (hostName.isEmpty()) {
            host = _rig.startHost(signArgs);
        } else {
            // A host PC of its own, linked under the hostile name (its machine too).
            const QString credentials = _dir.filePath(session + QStringLiteral(".json"));
            QProcess link;
            link.start(QStringLiteral(HALVEX_HOST_BIN),
                       {QStringLiteral("--credentials"), credentials, QStringLiteral("link"), _rig.linkCode(),
                        QStringLiteral("--server"), _rig.baseUrl(), QStringLiteral("--host-name"), hostName,
                        QStringLiteral("--machine"), hostName});
            QVERIFY(link.waitForFinished(30000));
            QVERIFY2(link.exitCode() == 0, QByteArray(link.readAllStandardOutput() + link.readAllStandardError()).constData());
            host.process = std::make_unique<QProcess>();
            host.process->start(QStringLiteral(HALVEX_HOST_BIN), QStringList{QStringLiteral("--credentials"), credentials} + signArgs);
            QVERIFY(host.process->waitForStarted(5000));
        }
        QPointer<_SignRequestDialog> dialog;
        QVERIFY2(QTest::qWaitFor([&] {
                     _SignRequestDialog* d = _rig.dialog();
                     if (d && d->request().sessionId == session && d->isVisible())
                         dialog = d;
                     return !dialog.isNull();
                 }, 20000),
                 qPrintable(host.output()));
        QTest::qWait(50);
        const QString who = cleanOutsideText(dialog->request().who());
        if (target.isEmpty()) {
            // A long value: the part that arrived, at least 200 characters of it.
            const QString arrived = cleanOutsideText(dialog->request().appName);
            QVERIFY2(arrived.size() >= 200 && value.startsWith(arrived), qPrintable(arrived));
            target = row = arrived;
        }
        if (!hostName.isEmpty()) {
            // Whole, or for a long name the part the back end kept.
            const QString sent = cleanOutsideText(hostName);
            if (sent.size() <= 100)
                QCOMPARE(who, sent);
            else
                QVERIFY2(who.size() >= 100 && sent.startsWith(who), qPrintable(who));
            // The From row: the host's name and its machine, each isolated.
            auto* from = dialog->findChild<QWidget*>(QStringLiteral("row:From"))->findChild<QLabel*>(QStringLiteral("rowValue"));
            checkOutsideLabel(from, iso(who) + QStringLiteral(" · ") + iso(who), "From row");
            if (hostName.size() > 100)
                QVERIFY2(from->text() != iso(who) + QStringLiteral(" · ") + iso(who), "a long From row is cut");
        }

        // The header line: who, then what for, each isolated; its tooltip the same.
        auto* header = dialog->findChild<OutsideLabel*>(QStringLiteral("signDialogSubtitle"));
        checkOutsideLabel(header, iso(who) + QStringLiteral(" · ") + iso(target), "header line");
        if (cut)
            QVERIFY2(header->elided(), qPrintable(header->text()));
        // The row with the whole value.
        const QString rowName = option == QStringLiteral("--website") ? QStringLiteral("row:Website") : QStringLiteral("row:Application");
        QWidget* rowWidget = dialog->findChild<QWidget*>(rowName);
        QVERIFY(rowWidget);
        auto* rowValue = rowWidget->findChild<QLabel*>(QStringLiteral("rowValue"));
        checkOutsideLabel(rowValue, row, "row");
        if (cut)
            QVERIFY(rowValue->text() != row);
        // Every label of the dialog is plain text.
        for (QLabel* label : dialog->findChildren<QLabel*>())
            QVERIFY2(label->textFormat() == Qt::PlainText || label->text().isEmpty(), qPrintable(label->objectName()));

        // The notification: the sentence in order, each value isolated.
        const QString body = iso(who) + QStringLiteral(" is requesting a signature for ") + iso(target)
            + QStringLiteral(". Open Halvex to review.");
        QTRY_VERIFY_WITH_TIMEOUT(_rig.notifications.size() > before, 10000);
        QCOMPARE(_rig.notifications.constLast().body, body);
        if (_rig.hasNotificationDaemon()) {
            // What the daemon received (escaped where it reads markup).
            QTRY_VERIFY2_WITH_TIMEOUT(daemonBodies().contains(body) || daemonBodies().contains(body.toHtmlEscaped()),
                                      qPrintable(daemonBodies().join(QStringLiteral(" | "))), 10000);
        }

        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        if (!dir.isEmpty()) {
            _rig.shell()->window()->grab().save(dir + QStringLiteral("/hostile-") + tag + QStringLiteral(".png"));
        }

        auto* reject = dialog->findChild<QPushButton*>(QStringLiteral("rejectButton"));
        QVERIFY(reject);
        QTest::mouseClick(reject, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return host.process->state() == QProcess::NotRunning; }, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(!_rig.dialog(), 10000);
    }
};

QTEST_MAIN(TestSignHostile)
#include "tst_sign_hostile.moc"
