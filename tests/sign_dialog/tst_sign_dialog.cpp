// The sign request dialog end to end: halvex-host asks through the development back end,
// the home shell opens the dialog, the user types the PIN of a SoftHSM2 token that is
// reached through the real local-sign helper, and the host verifies what comes back.

#include "sign_dialog_rig.h"

#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"
#include "widgets/sign_anim.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

using halvex::test::click;
using halvex::test::hashHexOf;
using halvex::test::labelText;
using halvex::test::shown;

// Gives the text of the value label inside the widget named "row:" plus the row's label. A row
// that is not found gives "<no row Website>" instead of an empty string, so a failed comparison
// names the row that was missing.
QString rowValue(QWidget* root, const QString& row)
{
    QWidget* w = shown<QWidget>(root, QStringLiteral("row:") + row);
    return w ? labelText(w, QStringLiteral("rowValue")) : QStringLiteral("<no row %1>").arg(row);
}

// Null when `shown` finds no such button. The tests use this both ways: a null result proves that
// a button is absent, as with "viewButton" when there is no document.
QPushButton* button(QWidget* root, const QString& name)
{
    return shown<QPushButton>(root, name);
}

// The WCAG contrast ratio of two opaque colours.
double contrast(QColor a, QColor b)
{
    // Relative luminance: each channel is taken out of its sRGB curve before the three are
    // weighted. The weights add up to 1, so white gives 1 and black 0, and their contrast is 1.05
    // / 0.05 = 21, the highest possible.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    double la = luminance(a), lb = luminance(b);
    // The lighter colour has to be the numerator. With the swap the ratio is at least 1 and the
    // order of the arguments does not matter.
    if (la < lb)
        std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// `color` at `opacity` over `below`, as a notice's fill sits on the card.
QColor over(QRgb color, double opacity, QRgb below)
{
    // The opacity is first rounded to one of the 256 steps an 8-bit alpha has: 0.08 gives
    // qRound(20.4) = 20, so the blend uses 20 / 255 = 0.0784 and not 0.08.
    const double a = qRound(255 * opacity) / 255.0;
    // For example, red 217 at that alpha over red 244 is 17.0 + 224.9 = 241.9, rounded to 242.
    return QColor(qRound(qRed(color) * a + qRed(below) * (1 - a)), qRound(qGreen(color) * a + qGreen(below) * (1 - a)),
                  qRound(qBlue(color) * a + qBlue(below) * (1 - a)));
}

// Reads the colour from the box's "noticeColor" property. Without a shown notice the result is 0,
// which cannot pass for an expected colour, since those all have the opaque alpha FF.
QRgb noticeColor(QWidget* root)
{
    QWidget* box = shown<QWidget>(root, QStringLiteral("docNotice"));
    return box ? box->property("noticeColor").value<quint32>() : 0;
}

} // namespace

// Drives the dialog through one shared rig. A request comes either from a halvex-host process
// (startHost), whose exit code tells how it ended, or from the raw host (sendRaw), whose incoming
// messages the test reads itself. waitDialog then finds the dialog by session id, so each request
// with a fixed id uses one of its own; with a reused id, a dialog left from an earlier request
// could be taken for the new one.
class TestSignDialog : public QObject {
    Q_OBJECT
    halvex::test::SignDialogRig _rig;
    // Read directly to see which request is current and how many wait. The queue does not count
    // the current one: with "dlg-f1" open and "dlg-f2" just arrived, its size is 1.
    SignRequestService& _service = SignRequestService::instance();

    // The dialog the shell opened for `sessionId`.
    QPointer<_SignRequestDialog> waitDialog(const QString& sessionId)
    {
        // A QPointer, because the event loop runs during the wait and in the tests afterwards, and
        // a dialog deleted meanwhile must turn into null and not into a dangling pointer.
        QPointer<_SignRequestDialog> found;
        // The session id is compared because the dialog of an earlier request can still be up when
        // the next one is awaited. On a timeout of 15 seconds the result is null, which callers
        // must check before they use it.
        const bool appeared = QTest::qWaitFor([&] {
            _SignRequestDialog* d = _rig.dialog();
            if (d && d->request().sessionId == sessionId && d->isVisible())
                found = d;
            return !found.isNull();
        }, 15000);
        return appeared ? found : nullptr;
    }

    // With HALVEX_SCREENS_DIR set, a picture of the window for a look by eye.
    void snap(const QString& stage, bool settle = false)
    {
        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        if (dir.isEmpty())
            return;
        // Only when taking pictures: the layout settles on the events already posted, and
        // the result mark pops in over 560 ms.
        if (settle)
            QTest::qWait(700);
        // Handling events can post new ones, such as a repaint after a layout change, so one pass
        // may leave the window half settled.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        // The stage is the file name, so two calls with the same stage overwrite each other. The
        // result of save() is not checked: a picture that cannot be written does not fail the
        // test.
        _rig.shell()->window()->grab().save(dir + QLatin1Char('/') + stage + QStringLiteral(".png"));
    }

    // The approved dialog closes, and halvex-host ends having verified the signature.
    void hostVerifies(const QPointer<_SignRequestDialog>& d, halvex::test::HostRun& host)
    {
        // The null test comes first, since the dialog may already be deleted once it has closed. A
        // check that fails in here returns from this helper only and not from the test that called
        // it, so the callers have it as their last statement.
        QTRY_VERIFY_WITH_TIMEOUT(!d || d->isClosed(), 20000);
        // The exit code means something only after the process has ended, hence this wait before
        // the comparison.
        QTRY_VERIFY_WITH_TIMEOUT(host.process->state() == QProcess::NotRunning, 20000);
        QCOMPARE(host.process->exitCode(), 0);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // setUp() reports failure as text and success as an empty string. A failure here makes Qt
        // Test skip the test functions, which could do nothing without the rig.
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        if (qEnvironmentVariableIsSet("HALVEX_SCREENS_DIR")) {
            // The current timings are copied and one field is changed, so the others keep their
            // values when the whole struct is set again.
            SignRequestDialogTimings t = signRequestDialogTimings();
            t.successClose = 2s; // long enough for the picture of the success stage
            setSignRequestDialogTimings(t);
        }
    }

    // Qt Test calls this after each test function and each data row, also when a check failed
    // halfway, so the rig gets to end the case even if the test never reached its own last lines.
    void cleanup() { _rig.endCase(); }

    // The rows fix the steps of the shortening: take the part after the bar, drop its prefix up to
    // the last colon, keep only hex digits in upper case, and cut the middle out of what is longer
    // than 24 digits.
    void shortHash_data()
    {
        QTest::addColumn<QString>("documentHash");
        QTest::addColumn<QString>("shown");
        // 64 digits, so the first 12 and the last 12 remain around an ellipsis.
        const QString sha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
        QTest::newRow("prefixed parts, long hash") << QStringLiteral("sha1:AB12|sha256:") + sha256
                                                   << QStringLiteral("9F86D081884C…6C15B0F00A08");
        // Exactly 12 + 12 digits: there is no middle to leave out. This is the longest text shown
        // whole.
        QTest::newRow("24 digits stay whole") << QStringLiteral("t|abcdef0123456789abcdef01")
                                              << QStringLiteral("ABCDEF0123456789ABCDEF01");
        // The prefix must go before the filter runs. "sha256" itself holds the hex digits a, 2, 5
        // and 6, so filtering alone would give A256DEADBEEF.
        QTest::newRow("no bar: the whole text") << QStringLiteral("sha256:de-ad be ef") << QStringLiteral("DEADBEEF");
        // Here "a" and "b" are hex digits too: a cut at the first colon would leave "b:c0ffee" and
        // show BC0FFEE.
        QTest::newRow("prefix up to the last colon") << QStringLiteral("t|a:b:c0ffee") << QStringLiteral("C0FFEE");
        QTest::newRow("non-hex dropped") << QStringLiteral("x|12 zz 34-56") << QStringLiteral("123456");
        QTest::newRow("empty") << QString() << QString();
    }
    void shortHash()
    {
        QFETCH(QString, documentHash);
        QFETCH(QString, shown);
        // The qualification is needed: inside this class the plain name finds the test slot, which
        // hides the function under test.
        QCOMPARE(halvex::shortHash(documentHash), shown);
    }

    // The rows sit on both sides of the two limits, 30 seconds and zero, where text, colour and
    // weight change. The colours are ARGB values with full alpha.
    void countdown_data()
    {
        QTest::addColumn<qint64>("msLeft");
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("color");
        QTest::addColumn<bool>("bold");
        const QString expired = QStringLiteral("This code has expired — ask the host to start the signing again.");
        // 125 seconds are 2 minutes and 5 seconds; the seconds are padded to two digits.
        QTest::newRow("125 s") << qint64(125000) << QStringLiteral("Valid for 2:05") << 0xFF475569u << false;
        QTest::newRow("31 s") << qint64(31000) << QStringLiteral("Valid for 0:31") << 0xFF475569u << false;
        // Part seconds are dropped before the limit is tested: 30900 ms counts as 30 seconds and
        // is already amber and bold, while 31000 ms is still grey.
        QTest::newRow("30.9 s") << qint64(30900) << QStringLiteral("Valid for 0:30") << 0xFFD97706u << true;
        QTest::newRow("1 s") << qint64(1000) << QStringLiteral("Valid for 0:01") << 0xFFD97706u << true;
        // By the same rounding 900 ms is 0 whole seconds, so the code is called expired slightly
        // before its real end and "0:00" is never shown.
        QTest::newRow("0.9 s") << qint64(900) << expired << 0xFFDC2626u << true;
        QTest::newRow("past") << qint64(-4000) << expired << 0xFFDC2626u << true;
    }
    void countdown()
    {
        // Only the input is fetched here; QTEST looks up the expected values by column name.
        QFETCH(qint64, msLeft);
        const CountdownLook look = countdownLook(msLeft);
        QTEST(look.text, "text");
        QTEST(uint(look.color), "color");
        QTEST(look.bold, "bold");
    }

    // The whole way of an approved request, in the order the user sees it: the details, the PIN
    // field, the signing stage, the success stage, the closing. The stages follow from each other,
    // so the checks cannot be reordered.
    void pinAndEnterSignAndTheHostVerifies()
    {
        const QString hash = hashHexOf("purchase order 42");
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hash,
                                                     QStringLiteral("--website"), QStringLiteral("https://portal.example.test/po"),
                                                     QStringLiteral("--seal"), QStringLiteral("--session"), QStringLiteral("dlg-ok")});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-ok"));
        QVERIFY(d);

        // What the request is.
        QCOMPARE(labelText(d, QStringLiteral("signDialogTitle")), QStringLiteral("Signing request"));
        // U+2068 and U+2069 isolate the direction of a name that comes from outside, so that
        // right-to-left letters in it cannot rearrange the text around it. Expected strings must
        // contain these marks.
        QVERIFY2(d->findChild<QLabel*>(QStringLiteral("signDialogSubtitle"))->toolTip().endsWith(QStringLiteral(" · \u2068portal.example.test\u2069")),
                 qPrintable(d->findChild<QLabel*>(QStringLiteral("signDialogSubtitle"))->toolTip()));
        QCOMPARE(rowValue(d, QStringLiteral("Website")), QStringLiteral("https://portal.example.test/po"));
        QVERIFY(!shown<QWidget>(d, QStringLiteral("row:Application")));
        QCOMPARE(rowValue(d, QStringLiteral("SHA-256 hash")), hash.left(12).toUpper() + QStringLiteral("…") + hash.right(12).toUpper());
        QCOMPARE(rowValue(d, QStringLiteral("Certificate")), _service.certLabel(d->request()));
        // Guards the comparison above: without a certificate both sides could be the same dash and
        // still agree.
        QVERIFY(rowValue(d, QStringLiteral("Certificate")) != QStringLiteral("—"));
        QCOMPARE(noticeColor(d), 0xFFD97706u);
        QCOMPARE(labelText(d, QStringLiteral("docNoticeText")),
                 QStringLiteral("No document preview for this request — confirm what you are signing with the host if unsure."));
        QVERIFY(!button(d, QStringLiteral("viewButton")));
        // The dialog covers the full width of the shell, while the card with its content stays at
        // 460 or less.
        QVERIFY(d->width() == _rig.shell()->width() && d->card()->width() <= 460);

        // The PIN field: focused, masked, with the eye toggle; Enter on an empty field does nothing.
        QLineEdit* pin = d->pinField();
        QTRY_VERIFY(pin->hasFocus());
        QCOMPARE(pin->echoMode(), QLineEdit::Password);
        // Enter on the empty field is silent, unlike a click on "Approve & Sign", which shows a
        // hint (see approveWithAnEmptyPinSaysWhy).
        QTest::keyClick(pin, Qt::Key_Return);
        QCOMPARE(d->stage(), _SignRequestDialog::_Stage::Input);
        QVERIFY(!d->busy());
        QTest::keyClicks(pin, QString::fromLatin1(halvex::test::TokenFixture::kPin));
        d->_toggleShowPin();
        QCOMPARE(pin->echoMode(), QLineEdit::Normal);
        d->_toggleShowPin();
        QCOMPARE(pin->echoMode(), QLineEdit::Password);
        snap(QStringLiteral("input"));

        QVERIFY(d->findChild<_AnswerCountdown*>() && d->findChild<_AnswerCountdown*>()->isVisibleTo(d));
        QTest::keyClick(pin, Qt::Key_Return);
        // Compared without waiting: the stage must change within the key press itself, before the
        // token has answered. A change that only posts the switch for later would break this
        // check.
        QCOMPARE(d->stage(), _SignRequestDialog::_Stage::Signing);
        snap(QStringLiteral("signing"));
        QVERIFY(d->findChild<SignPulse*>());
        QCOMPARE(labelText(d, QStringLiteral("resultTitle")), QStringLiteral("Signing on your token…"));

        QTRY_COMPARE_WITH_TIMEOUT(d->stage(), _SignRequestDialog::_Stage::Success, 20000);
        QElapsedTimer shown;
        // The clock starts when the test notices the success stage, not when the stage begins, so
        // 100 ms below is a loose lower limit and not the configured delay.
        shown.start();
        QCOMPARE(labelText(d, QStringLiteral("resultTitle")), QStringLiteral("Signed successfully"));
        // Signed: no time left to count down.
        QVERIFY(!d->findChild<_AnswerCountdown*>()->isVisibleTo(d));
        snap(QStringLiteral("success"), true);
        QVERIFY(d->findChild<SignResultMark*>()->success());
        QTRY_VERIFY(!d || d->isClosed());
        QVERIFY2(shown.elapsed() >= 100, "the success stage stays for its delay");

        QTRY_VERIFY_WITH_TIMEOUT(host.process->state() == QProcess::NotRunning, 20000);
        // Read only after the process has ended, when all it wrote is there.
        const QString out = host.output();
        QVERIFY2(out.contains(QLatin1String("RESULT approved")), qPrintable(out));
        QCOMPARE(host.process->exitCode(), 0); // approved and verified against the certificate

        // The request was announced on the desktop.
        QTRY_VERIFY(!_rig.notifications.isEmpty());
        QCOMPARE(_rig.notifications.last().title, QStringLiteral("Signature request"));
        // Only the end of the text is compared, and the part before it is left open. The isolating
        // marks enclose the website here as well.
        QVERIFY2(_rig.notifications.last().body.endsWith(
                     QStringLiteral("\u2069 is requesting a signature for \u2068portal.example.test\u2069. Open Halvex to review.")),
                 qPrintable(_rig.notifications.last().body));
    }

    // A refused PIN must not use up the request: the same dialog returns to its input stage, and
    // the same host process gets its signature in the end.
    void wrongPinFailsAndTryAgainEmptiesTheField()
    {
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf("invoice 7"),
                                                     QStringLiteral("--app"), QStringLiteral("Ledger"),
                                                     QStringLiteral("--session"), QStringLiteral("dlg-pin")});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-pin"));
        QVERIFY(d);
        QCOMPARE(rowValue(d, QStringLiteral("Application")), QStringLiteral("Ledger"));
        QTest::keyClicks(d->pinField(), QStringLiteral("999999"));
        QTest::keyClick(d->pinField(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(d->stage(), _SignRequestDialog::_Stage::Failure, 20000);
        QCOMPARE(labelText(d, QStringLiteral("resultTitle")), QStringLiteral("Could not sign"));
        const QString message = labelText(d, QStringLiteral("resultText"));
        // The token may or may not tell how many attempts remain, so both endings are accepted,
        // "try again." and a count such as "1 attempt left on token" or "2 attempts left on
        // token".
        QVERIFY2(QRegularExpression(QStringLiteral("^Incorrect PIN — (try again\\.|\\d+ attempts? left on token)$")).match(message).hasMatch(),
                 qPrintable(message));
        QVERIFY(!d->busy());
        QVERIFY(d->findChild<SignResultMark*>() && !d->findChild<SignResultMark*>()->success());
        QVERIFY(d->findChild<_AnswerCountdown*>()->isVisibleTo(d)); // still to be answered
        snap(QStringLiteral("failure"), true);

        QVERIFY(click(d, QStringLiteral("tryAgainButton")));
        QCOMPARE(d->stage(), _SignRequestDialog::_Stage::Input);
        QVERIFY(!d->error());
        QVERIFY(d->pinField()->text().isEmpty());
        QTRY_VERIFY(d->pinField()->hasFocus());

        // The request is still current: the right PIN signs it.
        QTest::keyClicks(d->pinField(), QString::fromLatin1(halvex::test::TokenFixture::kPin));
        QTest::keyClick(d->pinField(), Qt::Key_Return);
        hostVerifies(d, host);
    }

    // From the keyboard alone: a wrong PIN and Enter fail; Enter again presses the focused
    // "Try again", which brings back an empty, focused field; the right PIN and Enter sign.
    void wrongPinThenEnterTriesAgainFromTheKeyboard()
    {
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf("keyboard"),
                                                     QStringLiteral("--app"), QStringLiteral("Ledger"),
                                                     QStringLiteral("--session"), QStringLiteral("dlg-keys")});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-keys"));
        QVERIFY(d);
        QTRY_VERIFY(d->pinField()->hasFocus());
        QTest::keyClicks(d->pinField(), QStringLiteral("999999"));
        QTest::keyClick(d->pinField(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(d->stage(), _SignRequestDialog::_Stage::Failure, 20000);
        QPushButton* again = button(d, QStringLiteral("tryAgainButton"));
        QVERIFY(again);
        // The next key goes to whatever widget has the focus, so the focus must have arrived at
        // "Try again" first; otherwise Enter would press something else.
        QTRY_COMPARE(QApplication::focusWidget(), again);
        snap(QStringLiteral("failure-focus"), true);

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(d->stage(), _SignRequestDialog::_Stage::Input);
        QVERIFY(d->pinField()->text().isEmpty());
        QTRY_VERIFY(d->pinField()->hasFocus());

        // Sent to the focus widget rather than to pinField(), so the test also proves that typing
        // lands in the field without a click.
        QTest::keyClicks(QApplication::focusWidget(), QString::fromLatin1(halvex::test::TokenFixture::kPin));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        hostVerifies(d, host);
    }

    // "Approve & Sign" with nothing typed signs nothing and says why, by the field.
    void approveWithAnEmptyPinSaysWhy()
    {
        // No document flags are needed here. The raw host is enough, as nothing gets signed.
        _rig.sendRaw(QStringLiteral("dlg-empty"), {});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-empty"));
        QVERIFY(d);
        QVERIFY(!shown<QLabel>(d, QStringLiteral("pinHint")));
        QVERIFY(click(d, QStringLiteral("approveButton")));
        QCOMPARE(d->stage(), _SignRequestDialog::_Stage::Input);
        QVERIFY(!d->busy());
        QCOMPARE(labelText(d, QStringLiteral("pinHint")), QStringLiteral("Enter the token PIN"));
        QTRY_VERIFY(d->pinField()->hasFocus());
        snap(QStringLiteral("input-empty-pin"));
        // One typed character is enough to take the hint away.
        QTest::keyClicks(d->pinField(), QStringLiteral("1"));
        QVERIFY(!shown<QLabel>(d, QStringLiteral("pinHint")));
        QVERIFY(click(d, QStringLiteral("rejectButton")));
        // Waiting for the answer makes sure that the request is over before the next test sends
        // its own.
        QVERIFY(_rig.rawHost().waitFor(QStringLiteral("sign_result"), QStringLiteral("dlg-empty"), 15000));
    }

    // The host withdraws the request while the failure shows: the dialog stays, and its
    // "Reject" must not deny the next request, which the user has not seen yet.
    void rejectAfterFailureLeavesAnotherRequestAlone()
    {
        _rig.sendRaw(QStringLiteral("dlg-f1"), {});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-f1"));
        QVERIFY(d);
        QTest::keyClicks(d->pinField(), QStringLiteral("999999"));
        QTest::keyClick(d->pinField(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(d->stage(), _SignRequestDialog::_Stage::Failure, 20000);
        _rig.sendRaw(QStringLiteral("dlg-f2"), {});
        // The second request must have arrived before the first is withdrawn; only then does the
        // cancellation move it straight into the place of the current one.
        QTRY_COMPARE_WITH_TIMEOUT(_service.queue().size(), 1, 15000);
        _rig.rawHost().send({{QStringLiteral("type"), QStringLiteral("cancel")}, {QStringLiteral("sessionId"), QStringLiteral("dlg-f1")}});
        QTRY_COMPARE_WITH_TIMEOUT(_service.current()->sessionId, QStringLiteral("dlg-f2"), 15000);
        QCOMPARE(d->stage(), _SignRequestDialog::_Stage::Failure); // it stays until its own action

        // At this point the dialog belongs to "dlg-f1" and the service's current request is
        // "dlg-f2". If the button denied whatever is current, "dlg-f2" would be answered unseen
        // and its dialog would not appear below.
        QVERIFY(click(d, QStringLiteral("rejectButton")));
        QTRY_VERIFY(!d || d->isClosed());
        QPointer<_SignRequestDialog> next = waitDialog(QStringLiteral("dlg-f2"));
        QVERIFY2(next, "the next request is still waiting for the user");
        QVERIFY(click(next, QStringLiteral("rejectButton")));
        const auto result = _rig.rawHost().waitFor(QStringLiteral("sign_result"), QStringLiteral("dlg-f2"), 15000);
        QVERIFY(result);
        // Compared with an explicit false: a message without the field gives an undefined value,
        // which is not equal to it.
        QCOMPARE(result->value(QStringLiteral("approved")), QJsonValue(false));
    }

    void hostCancelClosesTheDialogAndTheNextOpens()
    {
        // Taken before the first request, so that the check further down counts only the two
        // announcements of this test.
        const int announced = static_cast<int>(_rig.notifications.size());
        halvex::test::HostRun first = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf("first"),
                                                      QStringLiteral("--session"), QStringLiteral("dlg-c1")});
        QPointer<_SignRequestDialog> d1 = waitDialog(QStringLiteral("dlg-c1"));
        QVERIFY(d1);
        halvex::test::HostRun second = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf("second"),
                                                       QStringLiteral("--session"), QStringLiteral("dlg-c2")});
        QTRY_COMPARE_WITH_TIMEOUT(_service.queue().size(), 1, 15000);
        // Part of a PIN is left in the first dialog, to show below that the next one starts with
        // an empty field.
        QTest::keyClicks(d1->pinField(), QStringLiteral("12"));

        QString cancelled;
        // Another run of halvex-host withdraws the request by its session id; the run that asked
        // is still going.
        QCOMPARE(_rig.runHost({QStringLiteral("cancel"), QStringLiteral("dlg-c1")}, &cancelled), 0);
        QPointer<_SignRequestDialog> d2 = waitDialog(QStringLiteral("dlg-c2"));
        QVERIFY(d2);
        QVERIFY(!d1 || d1->isClosed());
        QVERIFY(d2->pinField()->text().isEmpty());
        QTRY_VERIFY(d2->pinField()->hasFocus());
        QTRY_COMPARE(_rig.notifications.size(), announced + 2); // every surfaced request is announced

        QVERIFY(click(d2, QStringLiteral("rejectButton")));
        QTRY_VERIFY(!d2 || d2->isClosed());
        QTRY_VERIFY_WITH_TIMEOUT(second.process->state() == QProcess::NotRunning, 20000);
        QCOMPARE(second.process->exitCode(), 3); // denied
        QTRY_VERIFY_WITH_TIMEOUT(first.process->state() == QProcess::NotRunning, 20000);
        // The withdrawn host must not report success. Which code it ends with is left open, unlike
        // the 3 of a denial.
        QVERIFY(first.process->exitCode() != 0);
    }

    void codeRequestShowsTheSpacedCodeAndItsCountdown()
    {
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("totp"), QStringLiteral("--website"),
                                                     QStringLiteral("https://bank.example.test"), QStringLiteral("--check")});
        QString out;
        // Each reading is appended, so a word split between two readings is still found. The
        // session and the code are taken from the text collected up to "EXPIRES", so the host has
        // to print them before it.
        QTRY_VERIFY_WITH_TIMEOUT((out += host.output()).contains(QLatin1String("EXPIRES ")), 15000);
        const QString session = QRegularExpression(QStringLiteral("SESSION (\\S+)")).match(out).captured(1);
        const QString code = QRegularExpression(QStringLiteral("CODE (\\S+)")).match(out).captured(1);
        QVERIFY(!code.isEmpty());
        QPointer<_SignRequestDialog> d = waitDialog(session);
        QVERIFY(d);

        QCOMPARE(labelText(d, QStringLiteral("signDialogTitle")), QStringLiteral("Verification code requested"));
        const QString shown = button(d, QStringLiteral("codeBox"))->text();
        // One space between neighbouring characters: a code of 6 characters is shown with 5
        // spaces, 6 * 2 - 1 = 11.
        QCOMPARE(shown.size(), code.size() * 2 - 1);
        QCOMPARE(QString(shown).remove(QLatin1Char(' ')), code);
        QVERIFY(!d->pinField()->isVisible());
        QTRY_VERIFY(!_rig.notifications.isEmpty() && _rig.notifications.last().title == QLatin1String("TOTP code requested"));

        // The countdown: grey while there is time, amber near the end, red once past.
        auto* countdown = d->findChild<_TotpCountdown*>();
        QVERIFY(countdown);
        QVERIFY(countdown->look().text.startsWith(QLatin1String("Valid for ")));
        // Grey needs at least 31 whole seconds left, so the host must hand out codes that last
        // clearly longer than the steps up to here.
        QCOMPARE(countdown->look().color, QRgb(0xFF475569));
        snap(QStringLiteral("code"));
        const QDateTime expires = *d->request().expiresAt;
        SignRequestDialogTimings timings = signRequestDialogTimings();
        // The clock is replaced instead of waited for. Standing still at 20 seconds before the
        // expiry, it puts the countdown below the limit of 30 and so into amber.
        timings.now = [expires] { return expires.addSecs(-20); };
        setSignRequestDialogTimings(timings);
        // The countdown takes up the new clock at its next update and not at once, hence the
        // waiting comparison.
        QTRY_COMPARE(countdown->look().text, QStringLiteral("Valid for 0:20"));
        QCOMPARE(countdown->look().color, QRgb(0xFFD97706));
        timings.now = [expires] { return expires.addSecs(3); };
        setSignRequestDialogTimings(timings);
        QTRY_VERIFY(countdown->look().expired);
        QCOMPARE(countdown->look().color, QRgb(0xFFDC2626));
        QCOMPARE(labelText(countdown, QStringLiteral("countdownText")),
                 QStringLiteral("This code has expired — ask the host to start the signing again."));
        snap(QStringLiteral("code-expired"));

        // The chip copies the code and says so for a moment.
        QPushButton* chip = button(d, QStringLiteral("copyChip"));
        QCOMPARE(chip->text(), QStringLiteral("Copy"));
        QVERIFY(click(d, QStringLiteral("copyChip")));
        // The copy is the plain code, without the spaces of the display, so it can be typed or
        // pasted as it is.
        QCOMPARE(QGuiApplication::clipboard()->text(), code);
        QCOMPARE(chip->text(), QStringLiteral("Copied"));
        QTRY_COMPARE(chip->text(), QStringLiteral("Copy"));
        QVERIFY(!d->copied());

        // The operator types the code read out; the host's check ends the request and
        // the dialog goes with it.
        host.process->write((QGuiApplication::clipboard()->text() + QLatin1Char('\n')).toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(host.process->state() == QProcess::NotRunning, 15000);
        QCOMPARE(host.process->exitCode(), 0);
        QTRY_VERIFY(!d || d->isClosed());

        // "Done" closes a code request without answering the host.
        halvex::test::HostRun other = _rig.startHost({QStringLiteral("totp"), QStringLiteral("--app"),
                                                      QStringLiteral("Payroll"), QStringLiteral("--check")});
        // The regular expression takes the first match. With the old output still in front, it
        // would find the session of the host that has already ended.
        out.clear();
        QTRY_VERIFY_WITH_TIMEOUT((out += other.output()).contains(QLatin1String("EXPIRES ")), 15000);
        QPointer<_SignRequestDialog> d2 = waitDialog(QRegularExpression(QStringLiteral("SESSION (\\S+)")).match(out).captured(1));
        QVERIFY(d2);
        QVERIFY(click(d2, QStringLiteral("doneButton")));
        QTRY_VERIFY(!d2 || d2->isClosed());
        // The request is gone from the service although the host got no answer: "Done" is neither
        // an approval nor a denial.
        QVERIFY(!_service.current());
        QCOMPARE(other.process->state(), QProcess::Running); // nothing was sent to it
        // This host would go on waiting for input. It is stopped and waited for here, so that the
        // process object is not destroyed while it still runs.
        other.process->kill();
        other.process->waitForFinished(5000);
    }

    void documentNotice_data()
    {
        QTest::addColumn<QJsonObject>("flags");
        QTest::addColumn<uint>("color");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("view");
        // Both flags are set to fix the order of the cases: the failure wins, and there is no
        // "View" button for a document that cannot be fetched.
        QTest::newRow("fetch failed wins over available")
            << QJsonObject{{QStringLiteral("docAvailable"), true}, {QStringLiteral("docFetchFailed"), true}} << 0xFFDC2626u
            << QStringLiteral("The host couldn't attach the document. Cross-verify what you're signing with the host before you approve.")
            << false;
        QTest::newRow("available") << QJsonObject{{QStringLiteral("docAvailable"), true}} << 0xFF16A34Au
                                   << QStringLiteral("The host captured this document. Review it before approving.") << true;
        QTest::newRow("none") << QJsonObject{} << 0xFFD97706u
                              << QStringLiteral("No document preview for this request — confirm what you are signing with the host if unsure.")
                              << false;
    }
    void documentNotice()
    {
        QFETCH(QJsonObject, flags);
        // The row's name becomes part of the session id, so each row has its own: "none" gives
        // "dlg-doc-none".
        const QString session = QStringLiteral("dlg-doc-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        _rig.sendRaw(session, flags);
        QPointer<_SignRequestDialog> d = waitDialog(session);
        QVERIFY(d);
        QTEST(uint(noticeColor(d)), "color");
        QTEST(labelText(d, QStringLiteral("docNoticeText")), "text");
        QTEST(button(d, QStringLiteral("viewButton")) != nullptr, "view");
        // The text reads on the notice's fill (the fill at 8 % on the card) at 4.5:1 or more.
        const QColor fill = over(noticeColor(d), 0.08, 0xFFF4F8FC);
        // The colour the label really uses is read from its palette and not repeated here, so a
        // change of the theme is measured too.
        const QColor text = shown<QLabel>(d, QStringLiteral("docNoticeText"))->palette().color(QPalette::WindowText);
        QVERIFY2(contrast(text, fill) >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1").arg(text.name(), fill.name()).arg(contrast(text, fill))));
        QCOMPARE(rowValue(d, QStringLiteral("From")), QStringLiteral("\u2068Scanner\u2069 · \u2068SCAN-PC\u2069")); // profile · computer

        QVERIFY(click(d, QStringLiteral("rejectButton")));
        const auto result = _rig.rawHost().waitFor(QStringLiteral("sign_result"), session, 15000);
        QVERIFY(result);
        QCOMPARE(result->value(QStringLiteral("approved")), QJsonValue(false));
        _rig.rawHost().send({{QStringLiteral("type"), QStringLiteral("sign_result_ack")}, {QStringLiteral("sessionId"), session}});
    }

    void viewFetchesTheHostsDocument()
    {
        // Declared before the host, so it is destroyed after it: the files exist for as long as
        // the host may read them.
        QTemporaryDir dir;
        const QByteArray content = "Contract between the parties, page 1 of 1.\n";
        const QString path = dir.filePath(QStringLiteral("contract.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing writes out the buffered content; the host opens the file by its path and must
        // find it complete.
        file.close();
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--file"), path,
                                                     QStringLiteral("--document"), path, QStringLiteral("--seal"),
                                                     QStringLiteral("--session"), QStringLiteral("dlg-view")});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-view"));
        QVERIFY(d);
        // Files opened by earlier tests may still be in the list, so the check is made against the
        // count before the click.
        const int opened = static_cast<int>(_rig.openedFiles.size());

        QVERIFY(click(d, QStringLiteral("viewButton")));
        // At once: the button waits, disabled, with "Fetching…".
        QPushButton* view = button(d, QStringLiteral("viewButton"));
        // Checked right after the click, without waiting: a button that stayed enabled for a
        // moment would allow a second fetch.
        QVERIFY(view && !view->isEnabled());
        QCOMPARE(labelText(view, QStringLiteral("workingText")), QStringLiteral("Fetching…"));

        QTRY_COMPARE_WITH_TIMEOUT(labelText(d, QStringLiteral("docNoticeText")),
                                  QStringLiteral("Document opened — review it, then approve. A copy is saved on this PC."), 15000);
        QCOMPARE(noticeColor(d), 0xFF16A34Au);
        QVERIFY(button(d, QStringLiteral("viewButton"))->isEnabled()); // it can be fetched again
        snap(QStringLiteral("input-document-opened"));
        QCOMPARE(_rig.openedFiles.size(), opened + 1);
        QFile saved(_rig.openedFiles.last());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The saved copy is compared byte for byte, so a changed line ending would count as a
        // difference as well.
        QCOMPARE(saved.readAll(), content);

        // With the document reviewed, the button approves.
        QTest::keyClicks(d->pinField(), QString::fromLatin1(halvex::test::TokenFixture::kPin));
        QVERIFY(click(d, QStringLiteral("approveButton")));
        hostVerifies(d, host);
    }

    // A document of no bytes opens, and the notice says that it is empty (not that it
    // could not be decrypted).
    void anEmptyDocumentIsSaidToBeEmpty()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("empty.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Opening for writing creates the file, and closing it at once leaves it with no bytes.
        file.close();
        halvex::test::HostRun host = _rig.startHost({QStringLiteral("sign"), QStringLiteral("--hash"), hashHexOf("empty"),
                                                     QStringLiteral("--document"), path, QStringLiteral("--seal"),
                                                     QStringLiteral("--session"), QStringLiteral("dlg-zero-bytes")});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-zero-bytes"));
        QVERIFY2(d, qPrintable(host.output()));
        const int opened = static_cast<int>(_rig.openedFiles.size());
        QVERIFY(click(d, QStringLiteral("viewButton")));
        QTRY_COMPARE_WITH_TIMEOUT(labelText(d, QStringLiteral("docNoticeText")),
                                  QStringLiteral("The document is empty: there is nothing in it to review. Confirm what "
                                                 "you are signing with the host."),
                                  15000);
        // The same red as for a failed fetch, since in both cases there is nothing the user could
        // review.
        QCOMPARE(noticeColor(d), 0xFFDC2626u);
        QCOMPARE(_rig.openedFiles.size(), opened); // nothing to open
        snap(QStringLiteral("input-document-empty"));
        QVERIFY(click(d, QStringLiteral("rejectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(host.process->state() == QProcess::NotRunning, 20000);
        QCOMPARE(host.process->exitCode(), 3); // denied
    }

    void withoutTheTokenTheAmberNoticeReplacesThePin()
    {
        _rig.sendRaw(QStringLiteral("dlg-notoken"), {});
        QPointer<_SignRequestDialog> d = waitDialog(QStringLiteral("dlg-notoken"));
        QVERIFY(d);
        QVERIFY(d->pinField()->isVisible());

        // The token is pulled: the watcher applies an empty listing.
        auto& tokens = TokenService::instance();
        // Puts an empty listing into the service, as if nothing were connected, without touching
        // the real token.
        tokens._apply(true, {}, {});
        // The signal is sent by hand after the listing is replaced; the dialog must find the new
        // state when it reacts. The checks that follow do not wait, so the dialog has to update
        // within the signal.
        Q_EMIT tokens.changed();
        QVERIFY(!d->pinField()->isVisible());
        QCOMPARE(labelText(d, QStringLiteral("tokenNoticeText")),
                 QStringLiteral("Connect the token that holds this certificate to approve."));
        QVERIFY(contrast(shown<QLabel>(d, QStringLiteral("tokenNoticeText"))->palette().color(QPalette::WindowText),
                         QColor(0xFFF4F8FC))
                >= 4.5);
        // Without the token nothing can be signed, but the request can still be denied.
        QVERIFY(!button(d, QStringLiteral("approveButton"))->isEnabled());
        QVERIFY(button(d, QStringLiteral("rejectButton"))->isEnabled());
        snap(QStringLiteral("input-no-token"));

        // Plugged back in.
        QCoro::waitFor(tokens.refresh());
        QTRY_VERIFY(d->pinField()->isVisible());
        QVERIFY(button(d, QStringLiteral("approveButton"))->isEnabled());
        QVERIFY(click(d, QStringLiteral("rejectButton")));
        QVERIFY(_rig.rawHost().waitFor(QStringLiteral("sign_result"), QStringLiteral("dlg-notoken"), 15000));
    }
};

// The macro creates the application object before the test object, so the rig, a member of the
// class, can rely on it from its construction on.
QTEST_MAIN(TestSignDialog)
#include "tst_sign_dialog.moc"
