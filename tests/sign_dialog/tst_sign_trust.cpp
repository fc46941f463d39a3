// Signing the user can trust, with the real pieces: halvex-devserver as a process, two
// halvex-host host PCs linked to the same certificate, the SoftHSM2 token through the
// real local-sign helper, the sign request dialog offscreen and the test session's
// notification daemon. Repeats are answered for the user only for the host and the
// target of the user's own decision; every automatic answer is on the desktop; a
// request that leaves the screen says why; a host can be suspended from the dialog.

#include "sign_dialog_rig.h"

#include "features/hosts/hosts_tab.h"
#include "services/host_list.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "widgets/app_toast.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

using halvex::test::click;
using halvex::test::hashHexOf;
using halvex::test::labelText;
using halvex::test::shown;

// Target that sign() asks for unless told otherwise. The decision and its repeat must name the
// same website to count as the same target, so both take it from here.
const QString kSite = QStringLiteral("https://portal.example.test/sign");

// Gives an empty string while no toast is up, so QTRY_COMPARE can poll it until the expected
// sentence appears.
QString toastText()
{
    AppToast* toast = currentToast();
    return toast ? toast->message() : QString();
}

// Waits through qWaitFor, which keeps this process's event loop turning. The dialog and the
// service live in this process and must go on answering while the host process waits for them.
// Gives false on timeout and leaves the process running.
bool finished(const halvex::test::HostRun& run, int timeoutMs = 30000)
{
    return QTest::qWaitFor([&] { return run.process->state() == QProcess::NotRunning; }, timeoutMs);
}

} // namespace

// One rig serves all the cases, so its notification list keeps growing. A case notes the list's
// size before it acts and looks only at entries from that index on.
class TestSignTrust : public QObject {
    Q_OBJECT
    halvex::test::SignDialogRig _rig;
    // The service is a singleton, so a timing set in one case would carry over to the next. init()
    // sets the repeat window again for that reason.
    SignRequestService& _service = SignRequestService::instance();

    // Waits until the dialog on screen is visible and belongs to sessionId, so one still closing
    // for an earlier request doesn't count. Gives null on timeout. The result is a QPointer
    // because the dialog may be deleted once answered, which is why callers test for null as well
    // as isClosed().
    QPointer<_SignRequestDialog> waitDialog(const QString& sessionId, int timeoutMs = 15000)
    {
        QPointer<_SignRequestDialog> found;
        const bool appeared = QTest::qWaitFor([&] {
            _SignRequestDialog* d = _rig.dialog();
            if (d && d->request().sessionId == sessionId && d->isVisible())
                found = d;
            return !found.isNull();
        }, timeoutMs);
        return appeared ? found : nullptr;
    }

    // Does nothing unless HALVEX_SCREENS_DIR is set, so an ordinary run spends no time on the
    // waits and resizes below.
    void snap(const QString& stage)
    {
        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        if (dir.isEmpty())
            return;
        QTest::qWait(300); // only when taking pictures: let the toast come in
        QWidget* window = _rig.shell()->window();
        window->grab().save(dir + QLatin1Char('/') + stage + QStringLiteral(".png"));
        // And in a small window.
        const QSize size = window->size();
        window->resize(720, 560);
        QTest::qWait(100);
        window->grab().save(dir + QLatin1Char('/') + stage + QStringLiteral("-720x560.png"));
        // The window is shared by the cases, so it gets its former size back before the test goes
        // on.
        window->resize(size);
        QTest::qWait(100);
    }

    // Starts from default Timings and changes the repeat window alone, so calling it also puts the
    // other timings back to their defaults.
    void useRepeatWindow(std::chrono::milliseconds window)
    {
        SignRequestService::Timings t;
        t.repeatWindow = window;
        _service.setTimings(t);
    }

    // halvex-host asks for a signature on `hash`: a document hash unless `repeat`.
    halvex::test::HostRun sign(int host, const QString& session, const QString& hash, bool repeat,
                               const QString& website = kSite, const QStringList& extra = {})
    {
        QStringList args{QStringLiteral("sign"), QStringLiteral("--hash"), hash, QStringLiteral("--website"), website,
                         QStringLiteral("--session"), session, QStringLiteral("--timeout"), QStringLiteral("60")};
        // The flag is what makes a request a candidate for an automatic answer. Without it the
        // hash counts as a document hash, as in the first request of a case.
        if (repeat)
            args << QStringLiteral("--not-document-hash");
        return _rig.startHost(args + extra, host);
    }

    // The first notification announced after `from` with `title`, or none.
    std::optional<DesktopNotification> announced(qsizetype from, const QString& title) const
    {
        // Looks only at what has arrived by now and does not wait. To expect a notification, poll
        // this with QTRY_VERIFY. To rule one out, call it after something that proves the request
        // was already handled, such as the host's exit.
        for (qsizetype i = from; i < _rig.notifications.size(); ++i)
            if (_rig.notifications.at(i).title == title)
                return _rig.notifications.at(i);
        return std::nullopt;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Toasts stay up for 20 s, longer than the default 5 s of the QTRY macros, so a slow run
        // can't miss the text it polls for.
        ToastTimings toasts;
        toasts.success = 20s; // read by the tests, not by a clock
        toasts.error = 20s;
        setToastTimings(toasts);
    }

    // Runs before each data row. It undoes the 1500 ms window of the "after the window" rows and
    // takes down a toast that could still be up from the row before, whose text would otherwise be
    // taken for the new one.
    void init()
    {
        useRepeatWindow(60s);
        dismissToast();
    }

    // Runs after each row, also when a check failed half-way, so the next row doesn't start with
    // this one's leftovers.
    void cleanup() { _rig.endCase(); }

    // The user decides on a document hash from "Front Desk" for the portal; a repeat
    // ("not a document hash") of the same certificate follows. Only from the same host,
    // for the same website and inside the window is it answered without the dialog, and
    // then the desktop says so.
    void repeatsAreAnsweredOnlyForTheirHostAndTarget_data()
    {
        QTest::addColumn<bool>("approve");
        // Index of the host PC that sends the repeat: 0 is "Front Desk", which also sent the first
        // request, and 1 is "Back Office".
        QTest::addColumn<int>("repeatHost");
        QTest::addColumn<QString>("repeatSite");
        QTest::addColumn<bool>("afterWindow");
        // True only when host, website and time all agree with the user's decision. The other rows
        // change exactly one of the three, so a failing row names the condition that was ignored.
        QTest::addColumn<bool>("automatic");
        const QString other = QStringLiteral("https://elsewhere.example.test/sign");
        QTest::newRow("approved: same host and site") << true << 0 << kSite << false << true;
        QTest::newRow("approved: the other host") << true << 1 << kSite << false << false;
        QTest::newRow("approved: another website") << true << 0 << other << false << false;
        QTest::newRow("approved: after the window") << true << 0 << kSite << true << false;
        QTest::newRow("rejected: same host and site") << false << 0 << kSite << false << true;
        QTest::newRow("rejected: the other host") << false << 1 << kSite << false << false;
        QTest::newRow("rejected: after the window") << false << 0 << kSite << true << false;
    }
    void repeatsAreAnsweredOnlyForTheirHostAndTarget()
    {
        QFETCH(bool, approve);
        QFETCH(int, repeatHost);
        QFETCH(QString, repeatSite);
        QFETCH(bool, afterWindow);
        QFETCH(bool, automatic);
        // Keeps only the lower-case letters of the row name: "approved: the other host" becomes
        // "approvedtheotherhost". With "-1" and "-2" added, this gives the row's two requests
        // session names that no other row uses.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).remove(QRegularExpression(QStringLiteral("[^a-z]")));
        const QString hash = hashHexOf(tag.toUtf8());
        // Set before the user decides, so the short window already applies when the decision is
        // made.
        if (afterWindow)
            useRepeatWindow(1500ms);

        // The user's decision.
        halvex::test::HostRun first = sign(0, tag + QStringLiteral("-1"), hash, false);
        QPointer<_SignRequestDialog> d = waitDialog(tag + QStringLiteral("-1"));
        QVERIFY(d);
        // Read while the dialog still exists. Once the user has decided, d may be null, but both
        // values are needed further down.
        const QString thumbprint = d->request().thumbprint();
        const QString certName = _service.certLabel(d->request());
        if (approve) {
            QTest::keyClicks(d->pinField(), QString::fromLatin1(halvex::test::TokenFixture::kPin));
            // Return in the PIN field approves, so this path needs no click on a button.
            QTest::keyClick(d->pinField(), Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(!d || d->isClosed(), 20000);
            // Approving keeps the PIN, without which a repeat could not be signed unattended.
            // Rejecting types no PIN, so the other branch has nothing of the kind to check.
            QVERIFY(_service.holdsRememberedPin());
        } else {
            QVERIFY(click(d, QStringLiteral("rejectButton")));
        }
        QVERIFY(finished(first));
        // The host's exit code tells the outcome from its side: 0 is signed, 3 is denied.
        QCOMPARE(first.process->exitCode(), approve ? 0 : 3);
        if (afterWindow) {
            // The PIN goes with the window, whether or not anything used it.
            if (approve)
                QTRY_VERIFY_WITH_TIMEOUT(!_service.holdsRememberedPin(), 10000);
            // Polls the service until it has forgotten the decision instead of sleeping for a
            // fixed time. Sent any earlier, the repeat could still fall inside the window and be
            // answered automatically.
            QTRY_VERIFY_WITH_TIMEOUT(!_service._recentActionMatches(thumbprint), 10000);
        }

        // The repeat.
        const qsizetype before = _rig.notifications.size();
        // Same hash as the first request, now sent as a repeat. The list size was noted just
        // above, after the user's decision, so the first request's own "Signature request" entry
        // is not counted.
        halvex::test::HostRun repeat = sign(repeatHost, tag + QStringLiteral("-2"), hash, true, repeatSite);
        if (automatic) {
            // Nobody touches the dialog here, so the host can finish only if the service answered
            // by itself.
            QVERIFY(finished(repeat));
            QCOMPARE(repeat.process->exitCode(), approve ? 0 : 3); // signed and verified, or denied
            QVERIFY(!_rig.dialog());
            const QString title = approve ? QStringLiteral("Signed automatically") : QStringLiteral("Denied automatically");
            QTRY_VERIFY(announced(before, title).has_value());
            // The host and certificate names stand between U+2068 and U+2069, which isolate their
            // text direction from the sentence around them. The count is 1 because this row has a
            // single repeat.
            QCOMPARE(announced(before, title)->body,
                     approve ? QStringLiteral("Signed 1 request from \u2068Front Desk\u2069 with \u2068") + certName
                                   + QStringLiteral("\u2069, as you approved the last one.")
                             : QStringLiteral("Denied 1 request from \u2068Front Desk\u2069 for \u2068") + certName
                                   + QStringLiteral("\u2069, as you rejected the last one."));
            // An automatic answer must not also ask the user. The "automatically" notice has
            // arrived by now, so this look back covers the whole exchange.
            QVERIFY(!announced(before, QStringLiteral("Signature request")));
        } else {
            QPointer<_SignRequestDialog> shownAgain = waitDialog(tag + QStringLiteral("-2"));
            QVERIFY2(shownAgain, "the repeat is for the user to decide");
            QVERIFY(announced(before, QStringLiteral("Signature request")).has_value());
            QVERIFY(!announced(before, QStringLiteral("Signed automatically")));
            QVERIFY(!announced(before, QStringLiteral("Denied automatically")));
            // Rejected even in the approved rows: what matters is that the user was asked, and
            // rejecting needs no PIN.
            QVERIFY(click(shownAgain, QStringLiteral("rejectButton")));
            QVERIFY(finished(repeat));
            QCOMPARE(repeat.process->exitCode(), 3);
        }
    }

    // A burst of repeats after one approval: each is signed, and one desktop notification
    // counts them, updated in place on the daemon.
    void aBurstOfAutomaticSignaturesIsOneNotification()
    {
        // The three repeats reuse this hash. Only the first request goes without the repeat flag,
        // so only that one brings up the dialog.
        const QString hash = hashHexOf("burst");
        halvex::test::HostRun first = sign(0, QStringLiteral("burst-0"), hash, false);
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("burst-0"));
        QVERIFY(d);
        QTest::keyClicks(d->pinField(), QString::fromLatin1(halvex::test::TokenFixture::kPin));
        QTest::keyClick(d->pinField(), Qt::Key_Return);
        QVERIFY(finished(first));
        QCOMPARE(first.process->exitCode(), 0);

        const qsizetype before = _rig.notifications.size();
        for (int i = 1; i <= 3; ++i) {
            halvex::test::HostRun repeat = sign(0, QStringLiteral("burst-%1").arg(i), hash, true);
            // Each repeat ends before the next one starts, so the notifications come in a known
            // order and the ids can be compared pairwise below.
            QVERIFY(finished(repeat));
            QCOMPARE(repeat.process->exitCode(), 0);
        }
        // The list records each update as an entry of its own, though the daemon shows them as one
        // notification. Three repeats therefore add three entries, not one.
        QTRY_COMPARE(_rig.notifications.size(), before + 3);
        const DesktopNotification firstOne = _rig.notifications.at(before);
        QCOMPARE(firstOne.title, QStringLiteral("Signed automatically"));
        QVERIFY(!firstOne.silent); // the first of a burst is heard
        for (qsizetype i = before + 1; i < before + 3; ++i) {
            // The updates form a chain. With before = 5, entry 6 replaces the id of entry 5 and
            // entry 7 replaces the id of entry 6. Only entry 5 makes a sound.
            QCOMPARE(_rig.notifications.at(i).replaces, _rig.notifications.at(i - 1).id);
            QVERIFY(_rig.notifications.at(i).silent);
        }
        // Only the beginning is compared, because the certificate's name follows and this case
        // doesn't look it up.
        QVERIFY2(_rig.notifications.last().body.startsWith(QStringLiteral("Signed 3 requests from \u2068Front Desk\u2069 with ")),
                 qPrintable(_rig.notifications.last().body));
        QVERIFY(!_rig.dialog());

        // An update replaces the one before on the daemon; it does not close it.
        for (qsizetype i = before; i < before + 2; ++i)
            QVERIFY(!_rig.closedOnRequest(_rig.notifications.at(i).id));
    }

    // Withdrawn by the host or expired: the dialog closes saying which, and the
    // request's desktop notification is taken down.
    void withdrawalAndExpiryCloseTheDialogWithAToast_data()
    {
        QTest::addColumn<bool>("expire");
        QTest::addColumn<QString>("toast");
        // Exit code the host must end with: 7 when the request was withdrawn, 5 when it expired.
        // Both differ from the 3 of a request the user denied.
        QTest::addColumn<int>("hostExit");
        QTest::newRow("withdrawn") << false << QStringLiteral("The host withdrew this request") << 7;
        QTest::newRow("expired") << true << QStringLiteral("This request expired") << 5;
    }
    void withdrawalAndExpiryCloseTheDialogWithAToast()
    {
        QFETCH(bool, expire);
        QFETCH(QString, toast);
        QFETCH(int, hostExit);
        const QString session = expire ? QStringLiteral("gone-expired") : QStringLiteral("gone-withdrawn");
        const qsizetype before = _rig.notifications.size();
        // The expiring row gives the request 8 s, enough to open the dialog and check the
        // countdown first. The withdrawn row gets 60 s, so that time running out can't be what
        // closes it.
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf(session.toUtf8()),
                                                     QStringLiteral("--app"), QStringLiteral("Ledger"), QStringLiteral("--session"),
                                                     session, QStringLiteral("--timeout"), expire ? QStringLiteral("8") : QStringLiteral("60")});
        QPointer<_SignRequestDialog> d = waitDialog(session);
        QVERIFY(d);
        QTRY_VERIFY(announced(before, QStringLiteral("Signature request")).has_value());
        // The id is kept now, so that the end of the case can check that this very notification
        // was taken down.
        const QString notification = announced(before, QStringLiteral("Signature request"))->id;

        // The time left to answer shows quietly; amber near the end.
        auto* countdown = d->findChild<_AnswerCountdown*>();
        QVERIFY(countdown);
        // Only the form is checked, minutes and two-digit seconds such as "0:07 left", since the
        // exact second depends on how fast the dialog opened.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+:\\d\\d left$")).match(countdown->look().text).hasMatch(),
                 qPrintable(countdown->look().text));
        if (expire) {
            const QDateTime expires = *d->request().expiresAt;
            SignRequestDialogTimings t = signRequestDialogTimings();
            // Pins the dialog's clock at 25 s before the expiry, so the text stands at "0:25 left"
            // and can be compared exactly. The expiry is captured by value because the dialog it
            // was read from may go away while the function is still installed.
            t.now = [expires] { return expires.addSecs(-25); };
            setSignRequestDialogTimings(t);
            QTRY_COMPARE(countdown->look().text, QStringLiteral("0:25 left"));
            QCOMPARE(countdown->look().color, QRgb(0xFFA25904));
            snap(QStringLiteral("trust-countdown-amber"));
        } else {
            // The ordinary colour, with most of the 60 s left. The expiring row checks the amber
            // one instead.
            QCOMPARE(countdown->look().color, QRgb(0xFF475569));
            QString out;
            // Withdraws the request with a second run of the host program, while the first is
            // still waiting for its answer.
            QCOMPARE(_rig.runHost({QStringLiteral("cancel"), session}, &out), 0);
        }

        // Closed or already deleted both count, as the QPointer turns null when the dialog is
        // destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!d || d->isClosed(), 20000);
        QTRY_COMPARE(toastText(), toast);
        snap(QStringLiteral("trust-toast-") + QString::fromLatin1(QTest::currentDataTag()));
        QTRY_VERIFY_WITH_TIMEOUT(_rig.closedOnRequest(notification), 10000);
        QVERIFY(finished(host));
        QCOMPARE(host.process->exitCode(), hostExit);
    }

    // "2 more waiting" follows the queue; an answered request's notification goes too.
    void theDialogSaysHowManyMoreWait()
    {
        const qsizetype before = _rig.notifications.size();
        // Each for another application: a daemon merges notifications of the same text.
        _rig.sendRaw(QStringLiteral("wait-1"), {{QStringLiteral("appName"), QStringLiteral("Ledger")}});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("wait-1"));
        QVERIFY(d);
        auto* waiting = d->findChild<QLabel*>(QStringLiteral("waitingCount"));
        // With a single request the label exists but is hidden. isVisibleTo(d) asks about the
        // label's own state within the dialog, whether or not the dialog itself is showing.
        QVERIFY(waiting && !waiting->isVisibleTo(d));
        _rig.sendRaw(QStringLiteral("wait-2"), {{QStringLiteral("appName"), QStringLiteral("Payroll")}});
        _rig.sendRaw(QStringLiteral("wait-3"), {{QStringLiteral("appName"), QStringLiteral("Archive")}});
        // The queue leaves out the request on screen: three were sent, one is shown, two wait.
        QTRY_COMPARE_WITH_TIMEOUT(_service.queue().size(), 2, 15000);
        QTRY_VERIFY(waiting->isVisibleTo(d));
        QCOMPARE(waiting->text(), QStringLiteral("2 more waiting"));
        snap(QStringLiteral("trust-waiting"));
        // Waiting requests are announced when they arrive, not when their turn comes, so all three
        // entries are there before the first answer.
        QTRY_COMPARE(_rig.notifications.size(), before + 3);
        const QString firstNotification = _rig.notifications.at(before).id;

        QVERIFY(click(d, QStringLiteral("rejectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(_rig.closedOnRequest(firstNotification), 10000);
        // Requests come up in the order they were sent. After the first rejection wait-2 is on
        // screen and only wait-3 is left to count.
        QPointer<_SignRequestDialog> d2 = waitDialog(QStringLiteral("wait-2"));
        QVERIFY(d2);
        QCOMPARE(labelText(d2, QStringLiteral("waitingCount")), QStringLiteral("1 more waiting"));
        QVERIFY(click(d2, QStringLiteral("rejectButton")));
        QPointer<_SignRequestDialog> d3 = waitDialog(QStringLiteral("wait-3"));
        QVERIFY(d3);
        QVERIFY(!shown<QLabel>(d3, QStringLiteral("waitingCount")));
        QVERIFY(click(d3, QStringLiteral("rejectButton")));
        // The raw host is not a process with an exit code, so the case waits for a sign_result for
        // each session instead.
        for (const char* s : {"wait-1", "wait-2", "wait-3"})
            QVERIFY(_rig.rawHost().waitFor(QStringLiteral("sign_result"), QString::fromLatin1(s), 15000));
    }

    // The hash row: the whole hash on hover, copied on a click.
    void theHashRowShowsAndCopiesTheWholeHash()
    {
        // No hash is passed here. The check below relies on the rig sending the digest of the
        // session name, shown in upper case.
        _rig.sendRaw(QStringLiteral("hash-row"));
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("hash-row"));
        QVERIFY(d);
        const QString whole = hashHexOf("hash-row").toUpper();
        QWidget* row = shown<QWidget>(d, QStringLiteral("row:SHA-256 hash"));
        QVERIFY(row);
        auto* value = shown<QLabel>(row, QStringLiteral("rowValue"));
        // A SHA-256 hash is 64 hex digits, of which the row shows the first 12 and the last 12
        // around an ellipsis.
        QCOMPARE(value->text(), whole.left(12) + QStringLiteral("…") + whole.right(12));
        QVERIFY(value->toolTip().startsWith(whole));
        QVERIFY(!shown<QWidget>(row, QStringLiteral("hashCopied")));

        // Emptied first, so that finding the hash there proves that the click put it there.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(value, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), whole);
        QVERIFY(shown<QWidget>(row, QStringLiteral("hashCopied")));
        snap(QStringLiteral("trust-hash-copied"));
        // The "copied" mark goes away by itself, without another click.
        QTRY_VERIFY(!shown<QWidget>(row, QStringLiteral("hashCopied")));
        QVERIFY(click(d, QStringLiteral("rejectButton")));
        QVERIFY(_rig.rawHost().waitFor(QStringLiteral("sign_result"), QStringLiteral("hash-row"), 15000));
    }

    // "Reject and suspend host", confirmed: the request is denied and the back end
    // refuses the host's next request; cancelled, nothing happens.
    void rejectAndSuspendRefusesTheHostsNextRequest()
    {
        // The hosts tab lists the host as active, and reloads only when told.
        HostList::instance().setTimings({std::chrono::hours(1)});
        HostsTab hostsTab;
        // The first load must be over before cards are counted, or the zero below would only mean
        // that no cards exist yet.
        QTRY_VERIFY_WITH_TIMEOUT(!hostsTab.hosts().isEmpty() && !hostsTab.loading(), 15000);
        // Counts the cards on screen rather than the entries in the list, so it also proves that
        // the tab redrew itself.
        auto suspendedCards = [&hostsTab] {
            int n = 0;
            for (const _HostCard* card : hostsTab.findChildren<_HostCard*>())
                n += card->host().suspended() ? 1 : 0;
            return n;
        };
        QCOMPARE(suspendedCards(), 0);

        halvex::test::HostRun host = sign(1, QStringLiteral("suspend-1"), hashHexOf("suspend"), false);
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("suspend-1"));
        QVERIFY(d);

        // Cancelled: the dialog and the request stay.
        QVERIFY(click(d, QStringLiteral("rejectSuspendButton")));
        QTRY_VERIFY(d->confirmation() && d->confirmation()->isOpen());
        QPointer<ModalLayer> confirm = d->confirmation();
        QCOMPARE(labelText(confirm, QStringLiteral("suspendConfirmTitle")), QStringLiteral("Suspend “Back Office”?"));
        // The confirmation opens with the keyboard on its Cancel button, so a key pressed without
        // reading doesn't suspend the host.
        QTRY_VERIFY(QApplication::focusWidget() == shown<QPushButton>(confirm, QStringLiteral("suspendCancelButton")));
        snap(QStringLiteral("trust-suspend-confirm"));
        QVERIFY(click(confirm, QStringLiteral("suspendCancelButton")));
        QTRY_VERIFY(!confirm || confirm->isClosed());
        QVERIFY(d && !d->isClosed());
        // The request must still be the current one, as the same dialog is used again for the
        // confirmed round.
        QCOMPARE(_service.current()->sessionId, QStringLiteral("suspend-1"));

        // Confirmed.
        QVERIFY(click(d, QStringLiteral("rejectSuspendButton")));
        QTRY_VERIFY(d->confirmation() && d->confirmation()->isOpen());
        QVERIFY(click(d->confirmation(), QStringLiteral("suspendConfirmButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!d || d->isClosed(), 20000);
        QTRY_COMPARE(toastText(), QStringLiteral("Host suspended: “Back Office” sends no more requests until you resume it in Hosts."));
        snap(QStringLiteral("trust-suspended"));
        // The reload interval is an hour here, so the changed card can come only from the
        // suspension itself.
        QCOMPARE(suspendedCards(), 1); // at once, not at the next reload
        HostList::instance().setTimings({});
        QVERIFY(finished(host));
        QCOMPARE(host.process->exitCode(), 3); // denied

        QString out;
        // Run to its end with no one at the dialog: the back end turns the request down, and the
        // host leaves with 4 instead of the 3 of a user's rejection.
        QCOMPARE(_rig.runHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf("after suspend"),
                               QStringLiteral("--website"), kSite, QStringLiteral("--session"), QStringLiteral("suspend-2")},
                              &out, 1),
                 4);
        QVERIFY2(out.contains(QLatin1String("host_suspended")), qPrintable(out));
        QVERIFY(!_rig.dialog());
        // The hosts belong to the shared rig, so "Back Office" is made active again for whatever
        // runs next.
        QVERIFY(_rig.setHostSuspended(1, false));
    }

    // With the document fetched, the notice says when the hash to sign is its digest,
    // and stays as it was when it is not.
    void theDigestTick_data()
    {
        QTest::addColumn<bool>("matching");
        QTest::newRow("the document's digest") << true;
        QTest::newRow("another hash") << false;
    }
    void theDigestTick()
    {
        QFETCH(bool, matching);
        // Declared before the host run, so it is destroyed after it and the document stays on disk
        // until the host has ended.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("contract.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Contract between the parties, page 1 of 1.\n");
        // Closing writes the buffered text out. The host is a separate process and would otherwise
        // find an empty file.
        file.close();
        const QString session = matching ? QStringLiteral("tick-yes") : QStringLiteral("tick-no");
        QStringList args{QStringLiteral("sign"), QStringLiteral("--document"), path, QStringLiteral("--seal"),
                         QStringLiteral("--session"), session};
        // Both rows attach the same document. With --file the hash to sign comes from that
        // document, so the two agree; with --hash it is the digest of an unrelated text.
        args << (matching ? QStringList{QStringLiteral("--file"), path}
                          : QStringList{QStringLiteral("--hash"), hashHexOf("signature attributes")});
        halvex::test::HostRun host = _rig.startHost(args);
        QPointer<_SignRequestDialog> d = waitDialog(session);
        QVERIFY(d);
        // Before the document is fetched there is nothing to compare the hash with, so neither row
        // may show the tick.
        QVERIFY(!shown<QWidget>(d, QStringLiteral("digestTick")));
        QVERIFY(click(d, QStringLiteral("viewButton")));
        QTRY_COMPARE_WITH_TIMEOUT(labelText(d, QStringLiteral("docNoticeText")),
                                  QStringLiteral("Document opened — review it, then approve. A copy is saved on this PC."), 15000);
        // Checked only after the notice says that the document is open. In the row without a
        // match, a missing tick would prove nothing any earlier.
        QCOMPARE(shown<QWidget>(d, QStringLiteral("digestTick")) != nullptr, matching);
        if (matching) {
            QCOMPARE(labelText(d, QStringLiteral("digestTickText")), QStringLiteral("The hash to sign is this document's digest"));
            snap(QStringLiteral("trust-digest-tick"));
        }
        QVERIFY(click(d, QStringLiteral("rejectButton")));
        QVERIFY(finished(host));
        QCOMPARE(host.process->exitCode(), 3);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(TestSignTrust)
#include "tst_sign_trust.moc"
