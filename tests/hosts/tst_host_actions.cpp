// The host actions dialog with the real pieces: every switch, blocked website and the
// removal go to halvex-devserver, and a host PC (halvex-host, linked with a real code)
// finds its next request refused or accepted accordingly. A scripted HTTP server stands
// in for the back end only where an answer must be held back or its request read
// byte for byte.

#include "hosts_rig.h"

#include "features/hosts/host_actions_dialog.h"
#include "features/hosts/hosts_tab.h"
#include "features/hosts/hosts_widgets.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_hooks.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/host_list.h"
#include "support/scripted_http_server.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// Names the credentials file of the one linked host PC. linkHost() and sign() must be given the
// same name, or the request would not come from the linked host.
const QString kDesk = QStringLiteral("desk");

using halvex::test::child;

// Empty while no toast is up, so it can be polled before the message appears.
QString toastText()
{
    return currentToast() ? currentToast()->message() : QString();
}

// The ways a user turns a switch.
enum class Means { Click, Space, AccessibleToggle };

} // namespace

// Lets Means travel through QTest's data tables, which store their cells as QVariant. The macro
// specializes a Qt template and so has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Means)

class TestHostActions : public QObject {
    Q_OBJECT

    test::HostsRig _rig;
    std::unique_ptr<HomeShell> _shell;
    // Filled in by showHostsTab() together with `_shell` and not owned here; it must not be used
    // after closeShell().
    HostsTab* _tab = nullptr;

    // Opens the dialog for the first host, which is the only one the rig links. Returns null when
    // no host arrives within 10 seconds or the dialog is not the top layer within 5, so callers
    // check the result before they use it.
    _HostActionsDialog* openDialog()
    {
        // Waits for both the records and the cards drawn from them; the line below needs a first
        // record to pass on.
        if (!QTest::qWaitFor([&] { return !_tab->findChildren<_HostCard*>().isEmpty() && !_tab->hosts().isEmpty(); }, 10000))
            return nullptr;
        _tab->_showHostActions(_tab->hosts().constFirst());
        QTest::qWaitFor([&] { return qobject_cast<_HostActionsDialog*>(ModalLayer::topIn(_tab)); }, 5000);
        return qobject_cast<_HostActionsDialog*>(ModalLayer::topIn(_tab));
    }

    // Asks the dialog to close and waits until it is deleted. Without the wait, the next
    // openDialog() could find the old dialog still on top and hand it out as the new one.
    static void closeDialog(_HostActionsDialog* dialog)
    {
        QPointer<_HostActionsDialog> guard(dialog);
        dialog->requestClose();
        QTest::qWaitFor([&] { return !guard; }, 5000);
    }

    // Finds the button among those not hidden on purpose and requires it to be enabled, since a
    // disabled one would ignore the press. A failed check returns from this helper only, not from
    // the calling test.
    static void click(QWidget* root, const QString& name)
    {
        auto* button = child<QAbstractButton>(root, name);
        QVERIFY2(button, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Shared by the switch tests, so each of them runs once per means: three rows.
    static void meansTable()
    {
        QTest::addColumn<Means>("means");
        QTest::newRow("click") << Means::Click;
        QTest::newRow("space") << Means::Space;
        QTest::newRow("accessibility toggle") << Means::AccessibleToggle;
    }

    // Turns a switch in the way `means` says. It does not wait for the back end's answer, so
    // callers can look at the state right after the turn and then poll busy().
    static void flip(QWidget* root, const QString& name, Means means)
    {
        auto* button = child<QAbstractButton>(root, name);
        QVERIFY2(button, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        switch (means) {
        case Means::Click:
            QTest::mouseClick(button, Qt::LeftButton);
            break;
        case Means::Space:
            // Gives the switch the focus as the Tab key would, so that Space reaches it the way it
            // does for a keyboard user.
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, Qt::Key_Space);
            break;
        case Means::AccessibleToggle: {
            // What the bridge to the accessibility bus runs for a screen reader's "toggle".
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
            QVERIFY(iface && iface->actionInterface());
            // A screen reader must also be able to tell which switch it is on, so the exposed name
            // is compared with the widget's before the action runs.
            QCOMPARE(iface->text(QAccessible::Name), button->accessibleName());
            QVERIFY(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
            iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            break;
        }
        }
    }

    // The user clicks into the field before typing: Enter then stays with it.
    void typeInto(QWidget* field)
    {
        // QApplication::focusWidget() names a widget only while one of the application's windows
        // is active, so the window is activated before the field gets the focus.
        _shell->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_shell.get()));
        field->setFocus(Qt::MouseFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), field);
    }

    // A signing request of the linked host for a website.
    test::HostExit signFor(const QString& website)
    {
        // Exit codes used below: 4 when the host's rules block the request, 5 when the back end
        // took it and nobody answered, 1 when it is refused otherwise.
        return _rig.sign(kDesk, {QStringLiteral("--website"), website});
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Linked before the tab opens and kept by the tests up to removeHost(), which unlinks it.
        // Tests that need a linked host have to be declared before that one.
        QVERIFY(_rig.linkHost(kDesk, QStringLiteral("FRONT-PC"), QStringLiteral("front desk")) > 0);
        // The 20-second reload, shortened; nobody answers requests.
        const QString shown = _rig.showHostsTab(_shell, _tab, 500ms);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        setToastTimings({4000ms, 2000ms, 1ms});
    }

    void cleanupTestCase() { test::HostsRig::closeShell(_shell); }

    // The confirmation names the host as the user knows it, never by an empty name.
    void removalName_data()
    {
        // The rows give the order of choice: host name, then machine, then "This Host", where a
        // blank name counts as missing. First letters are raised, also after a hyphen, and other
        // capitals stay: "scan-pc" becomes "Scan-Pc", while "LAB-7" is unchanged.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("name");
        QTest::newRow("host name") << QByteArray(R"({"machine":"FRONT-PC","hostName":"front desk"})") << "Front Desk";
        QTest::newRow("host name equal to machine") << QByteArray(R"({"machine":"scan-pc","hostName":"scan-pc"})") << "Scan-Pc";
        QTest::newRow("empty host name") << QByteArray(R"({"machine":"LAB-7","hostName":""})") << "LAB-7";
        QTest::newRow("blank host name") << QByteArray(R"({"machine":"lab-7","hostName":"   "})") << "Lab-7";
        QTest::newRow("neither") << QByteArray(R"({"hostId":1})") << "This Host";
        QTest::newRow("both blank") << QByteArray(R"({"hostId":1,"machine":"","hostName":""})") << "This Host";
    }
    void removalName()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, name);
        const HostRecord host(QJsonDocument::fromJson(json).object());
        QCOMPARE(_HostActionsDialog::removalName(host), name);
        // U+2068 and U+2069 isolate the name's text direction, so a right-to-left name cannot
        // reorder the sentence around it.
        QCOMPARE(_HostActionsDialog::removalText(host),
                 QStringLiteral("“\u2068") + name
                     + QStringLiteral("\u2069” will be unlinked from all certificates and stop receiving signing requests. "
                                      "Its past sign history is kept."));
    }

    // Expects a host with its rules untouched: not suspended, desktop apps allowed and no blocked
    // site. The tests after it therefore undo what they change.
    void dialogShowsTheHost()
    {
        _HostActionsDialog* dialog = openDialog();
        QVERIFY(dialog);
        QCOMPARE(child<OutsideLabel>(dialog, QStringLiteral("hostActionsName"))->fullText(), QStringLiteral("Front Desk"));
        QCOMPARE(child<OutsideLabel>(dialog, QStringLiteral("hostActionsSubtitle"))->fullText(), QStringLiteral("FRONT-PC"));
        QVERIFY(child(dialog, QStringLiteral("hostLinkedCerts")));
        QVERIFY(!dialog->suspended());
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("suspendSwitchLine"))->text(), QStringLiteral("Temporarily stop all signing"));
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("blockLocalAppsSwitchLine"))->text(),
                 QStringLiteral("Allow desktop apps (Adobe, etc.)"));
        QVERIFY(child(dialog, QStringLiteral("noBlockedSites")));
        test::saveScreenshot(dialog, QSize(1100, 720), QStringLiteral("host-actions-1100"));
        test::saveScreenshot(dialog, QSize(640, 520), QStringLiteral("host-actions-640"));
        // The last screenshot was taken at 640×520; the shell goes back to the size the other
        // tests use.
        _shell->resize(1100, 720);
        closeDialog(dialog);
    }

    // However a switch is turned (a click, Space, or a screen reader's toggle action on the
    // accessibility bus), the back end gets the new state: suspended, the host's next
    // request is refused; resumed, it is taken again.
    void suspendAndResume_data() { meansTable(); }
    void suspendAndResume()
    {
        QFETCH(Means, means);
        _HostActionsDialog* dialog = openDialog();
        QVERIFY(dialog);
        flip(dialog, QStringLiteral("suspendSwitch"), means);
        // The switch shows the new state at once, before the back end has answered. The same check
        // after busy() ends shows that the answer did not turn it back.
        QVERIFY(dialog->suspended());
        QTRY_VERIFY(!dialog->busy());
        QVERIFY(dialog->suspended());
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("suspendSwitchLine"))->text(), QStringLiteral("Signing is paused for this host"));
        // The tab holds its own copy of the host, which changes only when the list is loaded
        // again, so it is polled apart from the dialog.
        QTRY_VERIFY(_tab->hosts().constFirst().suspended()); // the tab reloads after the change

        test::HostExit refused = signFor(QStringLiteral("https://portal.example.com"));
        QCOMPARE(refused.code, 4);
        QVERIFY2(refused.output.contains(QStringLiteral("RESULT blocked host_suspended")), qPrintable(refused.output));

        // Turned back by the same means. That checks the other direction and leaves the host
        // resumed for the next row.
        flip(dialog, QStringLiteral("suspendSwitch"), means);
        QTRY_VERIFY(!dialog->busy());
        QVERIFY(!dialog->suspended());
        QVERIFY(!child<QAbstractButton>(dialog, QStringLiteral("suspendSwitch"))->isChecked());
        QTRY_VERIFY(!_tab->hosts().constFirst().suspended());
        test::HostExit accepted = signFor(QStringLiteral("https://portal.example.com"));
        QCOMPARE(accepted.code, 5); // taken by the back end; nobody answered within the second
        QVERIFY2(accepted.output.contains(QStringLiteral("SESSION ")), qPrintable(accepted.output));
        closeDialog(dialog);
    }

    void blockLocalApps_data() { meansTable(); }
    void blockLocalApps()
    {
        QFETCH(Means, means);
        _HostActionsDialog* dialog = openDialog();
        QVERIFY(dialog);
        // Turning this switch on sets the block: a request from an app is refused with 4, while
        // one for a website is still taken with 5. The second flip below lifts it again for the
        // next row.
        flip(dialog, QStringLiteral("blockLocalAppsSwitch"), means);
        QTRY_VERIFY(!dialog->busy());
        QVERIFY(dialog->blockLocalApps());
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("blockLocalAppsSwitchLine"))->text(), QStringLiteral("Only web signers allowed"));

        test::HostExit app = _rig.sign(kDesk, {QStringLiteral("--app"), QStringLiteral("Word")});
        QCOMPARE(app.code, 4);
        QVERIFY2(app.output.contains(QStringLiteral("local_apps_blocked")), qPrintable(app.output));
        QCOMPARE(signFor(QStringLiteral("https://portal.example.com")).code, 5);

        flip(dialog, QStringLiteral("blockLocalAppsSwitch"), means);
        QTRY_VERIFY(!dialog->busy());
        QVERIFY(!dialog->blockLocalApps());
        QCOMPARE(_rig.sign(kDesk, {QStringLiteral("--app"), QStringLiteral("Word")}).code, 5);
        closeDialog(dialog);
    }

    // A blocked website refuses requests for it and its subdomains, and only those.
    void blockAndUnblockAWebsite()
    {
        _HostActionsDialog* dialog = openDialog();
        QVERIFY(dialog);
        auto* field = child<QLineEdit>(dialog, QStringLiteral("blockSiteField"));
        QVERIFY(field);
        typeInto(field);

        // Blank: nothing is sent.
        QTest::keyClicks(field, QStringLiteral("   "));
        QTest::keyClick(field, Qt::Key_Return);
        // Checked right after the key press: busy() would already be true if a call had started,
        // as it is for the real address further down.
        QVERIFY(!dialog->busy());
        QVERIFY(dialog->blocked().isEmpty());
        field->clear();

        // Typed with spaces and as an address: sent trimmed, listed as the back end stored it.
        QTest::keyClicks(field, QStringLiteral("  https://www.Portal.Example.com/login  "));
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(dialog->busy());
        QTRY_VERIFY(!dialog->busy());
        QCOMPARE(dialog->blocked(), QStringList{QStringLiteral("portal.example.com")});
        QVERIFY(field->text().isEmpty());
        QTRY_COMPARE(child<OutsideLabel>(dialog, QStringLiteral("blockedSite"))->fullText(), QStringLiteral("portal.example.com"));

        // The same site again (button this time) is not listed twice.
        QTest::keyClicks(field, QStringLiteral("portal.example.com"));
        // The second add is sent in the stored form and must still leave one entry.
        click(dialog, QStringLiteral("blockSiteAdd"));
        QTRY_VERIFY(!dialog->busy());
        QCOMPARE(dialog->blocked().size(), 1);

        // The block on portal.example.com covers its pages and eu.portal.example.com below it. The
        // parent example.com is not covered, so the request after the loop gets 5.
        for (const QString& site : {QStringLiteral("https://portal.example.com/sign"), QStringLiteral("https://eu.portal.example.com")}) {
            test::HostExit r = signFor(site);
            QCOMPARE(r.code, 4);
            QVERIFY2(r.output.contains(QStringLiteral("site_blocked")), qPrintable(r.output));
        }
        QCOMPARE(signFor(QStringLiteral("https://example.com")).code, 5);
        // The chip is on the host's card in the tab, so it appears only after the tab has
        // reloaded; the same holds for its disappearance at the end.
        QTRY_VERIFY(child(_tab, QStringLiteral("hostBlockedChip")));
        test::saveScreenshot(dialog, QSize(1100, 720), QStringLiteral("host-actions-blocked-site-1100"));

        click(dialog, QStringLiteral("unblockSite"));
        QTRY_VERIFY(!dialog->busy());
        QVERIFY(dialog->blocked().isEmpty());
        QTRY_VERIFY(child(dialog, QStringLiteral("noBlockedSites")));
        QCOMPARE(signFor(QStringLiteral("https://portal.example.com")).code, 5);
        closeDialog(dialog);
        QTRY_VERIFY(!child(_tab, QStringLiteral("hostBlockedChip")));
    }

    // With the back end gone, a switch flips back and says so; a site stays typed.
    void failedUpdatesRevert()
    {
        _HostActionsDialog* dialog = openDialog();
        QVERIFY(dialog);
        // Stops the real process, so the calls below fail for want of a server and not through a
        // refusal.
        QVERIFY(_rig.server().stop());
        click(dialog, QStringLiteral("suspendSwitch"));
        QTRY_VERIFY(!dialog->busy());
        // The switch had moved when it was pressed. A failed call has to restore the flag, the
        // button's checked state and the line of text beside it, so the three are checked
        // separately.
        QVERIFY(!dialog->suspended());
        QVERIFY(!child<QAbstractButton>(dialog, QStringLiteral("suspendSwitch"))->isChecked());
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("suspendSwitchLine"))->text(), QStringLiteral("Temporarily stop all signing"));
        QTRY_COMPARE(toastText(), QStringLiteral("Could not update"));
        test::saveScreenshot(dialog, QSize(1100, 720), QStringLiteral("host-actions-failed-1100"));

        click(dialog, QStringLiteral("blockLocalAppsSwitch"));
        QTRY_VERIFY(!dialog->busy());
        QVERIFY(!dialog->blockLocalApps());

        auto* field = child<QLineEdit>(dialog, QStringLiteral("blockSiteField"));
        typeInto(field);
        QTest::keyClicks(field, QStringLiteral("example.org"));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(!dialog->busy());
        QTRY_COMPARE(toastText(), QStringLiteral("Could not block site"));
        // A successful add empties the field; a failed one keeps the text so that the user can try
        // again without typing it anew.
        QCOMPARE(field->text(), QStringLiteral("example.org"));
        QVERIFY(dialog->blocked().isEmpty());

        // Started again before the dialog closes, because the tests that follow need the server.
        // The request below then gets 5: the host is still linked, and neither the suspension nor
        // the block on example.org was stored.
        QVERIFY(_rig.server().start());
        closeDialog(dialog);
        QCOMPARE(signFor(QStringLiteral("https://example.org")).code, 5); // nothing changed at the back end
    }

    // Unlinks the rig's only host, so it stands after the tests that sign with it. The test that
    // follows builds its own HostRecord and does not need the link.
    void removeHost()
    {
        _HostActionsDialog* dialog = openDialog();
        QVERIFY(dialog);
        QPointer<_HostActionsDialog> guard(dialog);

        // "Cancel" keeps the host.
        click(dialog, QStringLiteral("removeHostButton"));
        // The confirmation is a layer above the dialog, so topIn() stops returning the dialog once
        // it is up.
        QTRY_VERIFY(ModalLayer::topIn(_tab) != dialog);
        ModalLayer* confirm = ModalLayer::topIn(_tab);
        QCOMPARE(confirm->objectName(), QStringLiteral("removeHostConfirm"));
        QCOMPARE(child<QLabel>(confirm, QStringLiteral("removeHostConfirmTitle"))->text(), QStringLiteral("Remove host?"));
        QCOMPARE(child<OutsideLabel>(confirm, QStringLiteral("removeHostConfirmText"))->fullText(),
                 QStringLiteral("“\u2068Front Desk\u2069” will be unlinked from all certificates and stop receiving signing "
                                "requests. Its past sign history is kept."));
        test::saveScreenshot(confirm, QSize(1100, 720), QStringLiteral("host-remove-confirm-1100"));
        test::saveScreenshot(confirm, QSize(640, 520), QStringLiteral("host-remove-confirm-640"));
        _shell->resize(1100, 720);
        click(confirm, QStringLiteral("removeHostConfirmNo"));
        QTRY_COMPARE(ModalLayer::topIn(_tab), dialog);
        QVERIFY(!dialog->busy());
        QCOMPARE(_tab->hosts().size(), 1);

        // "Remove" unlinks it: the dialog closes, the list empties, the host is refused.
        click(dialog, QStringLiteral("removeHostButton"));
        QTRY_VERIFY(ModalLayer::topIn(_tab) != dialog);
        click(ModalLayer::topIn(_tab), QStringLiteral("removeHostConfirmYes"));
        QTRY_VERIFY(!guard);
        QTRY_COMPARE(_tab->hosts().size(), 0);
        QVERIFY(child(_tab, QStringLiteral("hostsEmptyTitle")));
        const test::HostExit refused = signFor(QStringLiteral("https://portal.example.com"));
        // The code is 1 and not 4: a removed host is refused as such and not by one of its rules.
        QCOMPARE(refused.code, 1);
        QVERIFY(!refused.output.contains(QStringLiteral("SESSION ")));
    }

    // The request bodies, the controls while a call runs, and answers that come after
    // the dialog closed. The stand-in server holds each answer back for a moment.
    void bodiesBusyStateAndLateAnswers()
    {
        test::ScriptedHttpServer server;
        const QString realServer = AppConfig::instance().serverUrl;
        AppConfig::instance().serverUrl = server.baseUrl();
        // Restores the real address on early returns too, and before `server`, declared earlier,
        // is destroyed.
        auto restore = qScopeGuard([&] { AppConfig::instance().serverUrl = realServer; });
        server.setJson(R"({"ok":false})"); // the tab's background reloads fail and change nothing
        // One route answers the calls under /ws/host/, each after a second, which leaves time to
        // look at the controls. Its "site" is the name the dialog lists after the add.
        server.setRoute("/ws/host/", {200, "application/json", R"({"ok":true,"site":"a.example"})", 1000ms, false});
        const qint64 userId = *AuthSession::instance().userId();

        const HostRecord host(QJsonDocument::fromJson(
            R"({"hostId":42,"machine":"LAB-7","hostName":"","certs":[],"blockedSites":["old.example"]})").object());
        int reloads = 0;
        // Counts how often the dialog asks for a reload. `reloads` is captured by reference, so
        // the dialog must be gone before this method returns; the waits on the guards see to that.
        auto* dialog = new _HostActionsDialog(host, [&reloads]() -> QCoro::Task<void> {
            ++reloads;
            return _HostActionsDialog::reloadThrough(nullptr);
        }, _tab);
        QCoro::connect(runModal(dialog), dialog, [](int) {});
        QTRY_VERIFY(dialog->isOpen());
        QPointer<_HostActionsDialog> guard(dialog);
        // With an empty host name the subtitle is this fixed text, where dialogShowsTheHost()
        // finds the machine under "Front Desk".
        QCOMPARE(child<OutsideLabel>(dialog, QStringLiteral("hostActionsSubtitle"))->fullText(), QStringLiteral("Halvex account"));
        QVERIFY2(!child(dialog, QStringLiteral("hostLinkedCerts")), "no certificates, no section");

        // The start that the bodies share. For user 7 it is {"userId":7,"hostId":"42" and a case's
        // `rest` completes it. The record's number 42 goes out as a string.
        const QByteArray prefix = "{\"userId\":" + QByteArray::number(userId) + ",\"hostId\":\"42\"";
        // One press and the request it must cause: the button's object name, the path, and the
        // part of the body after `prefix`.
        struct Case {
            const char* control;
            QByteArray path;
            QByteArray rest;
        };
        // The order matters. The list starts as old.example, the third case adds a.example, and
        // the fourth presses the first unblock button, which must still be the one for
        // old.example. That leaves a.example alone, as checked after the loop.
        const Case cases[] = {
            {"suspendSwitch", "/ws/host/suspend", ",\"suspended\":true}"},
            {"blockLocalAppsSwitch", "/ws/host/block-local-apps", ",\"blockLocalApps\":true}"},
            {"blockSiteAdd", "/ws/host/block-site", ",\"site\":\"a.example\",\"action\":\"add\"}"},
            {"unblockSite", "/ws/host/block-site", ",\"site\":\"old.example\",\"action\":\"remove\"}"},
        };
        for (const Case& c : cases) {
            // Forgets the requests recorded so far, while the routes go on answering. That is why
            // each case can expect exactly one request.
            server.clear();
            if (QByteArray(c.control) == "blockSiteAdd")
                QTest::keyClicks(child<QLineEdit>(dialog, QStringLiteral("blockSiteField")), QStringLiteral(" a.example "));
            const int reloadsBefore = reloads;
            click(dialog, QString::fromLatin1(c.control));
            QVERIFY(dialog->busy());
            // While the call runs nothing else starts one; the add button stays pressable.
            for (const char* name : {"suspendSwitch", "blockLocalAppsSwitch", "removeHostButton"})
                QVERIFY2(!child<QWidget>(dialog, QString::fromLatin1(name))->isEnabled(), name);
            // findChildren() also returns the buttons of a list that was replaced and not yet
            // deleted; those are hidden and need not be disabled.
            for (auto* unblock : dialog->findChildren<QToolButton*>(QStringLiteral("unblockSite")))
                QVERIFY(!unblock->isEnabled() || unblock->isHidden());
            QVERIFY(child<QWidget>(dialog, QStringLiteral("blockSiteAdd"))->isEnabled());
            QTRY_VERIFY(!dialog->busy());
            const auto sent = server.requestsTo("/ws/host/");
            QCOMPARE(sent.size(), 1);
            QCOMPARE(sent.constFirst().path, c.path);
            QCOMPARE(sent.constFirst().body, prefix + c.rest);
            QCOMPARE(sent.constFirst().headers.value("authorization"), "Bearer " + AuthSession::instance().token()->toUtf8());
            // Each successful change asks for one reload, so that the tab catches up with the back
            // end.
            QCOMPARE(reloads, reloadsBefore + 1);
        }
        QCOMPARE(dialog->blocked(), QStringList{QStringLiteral("a.example")});

        // Removing: the confirmation names the machine (the host name is empty), then only
        // "userId" and "hostId" go.
        server.clear();
        click(dialog, QStringLiteral("removeHostButton"));
        QTRY_VERIFY(ModalLayer::topIn(_tab) != dialog);
        // Nine characters cover the quoted name: two quotation marks, two isolates and the five of
        // LAB-7.
        QCOMPARE(child<OutsideLabel>(ModalLayer::topIn(_tab), QStringLiteral("removeHostConfirmText"))->fullText().left(9),
                 QStringLiteral("“\u2068LAB-7\u2069”"));
        click(ModalLayer::topIn(_tab), QStringLiteral("removeHostConfirmYes"));
        QTRY_VERIFY(!guard);
        // Closing the prefix with a brace gives the whole body, so an additional field would fail
        // the comparison.
        QCOMPARE(server.requestsTo("/ws/host/").constFirst().body, prefix + "}");

        // A late answer: the dialog closes while its call runs; nothing happens after.
        auto* late = new _HostActionsDialog(host, [&reloads]() -> QCoro::Task<void> {
            ++reloads;
            return _HostActionsDialog::reloadThrough(nullptr);
        }, _tab);
        QCoro::connect(runModal(late), late, [](int) {});
        QTRY_VERIFY(late->isOpen());
        QPointer<_HostActionsDialog> lateGuard(late);
        // Clears the message left by earlier steps, so that a toast found at the end could only
        // come from the late answer.
        dismissToast();
        server.clear();
        // A refusal, which an open dialog would report in a toast. The closed one must stay
        // silent.
        server.setRoute("/ws/host/", {200, "application/json", R"({"ok":false})", 1000ms, false});
        const int reloadsBefore = reloads;
        click(late, QStringLiteral("suspendSwitch"));
        QVERIFY(late->busy());
        late->requestClose();
        QTRY_VERIFY(!lateGuard);
        // The call was already under way when the dialog closed, so the server still receives it;
        // closing drops the answer and not the request.
        QTRY_COMPARE(server.requestsTo("/ws/host/").size(), 1);
        // The answer is due after 1 second, so waiting 1.5 lets it arrive before the two checks
        // below.
        QTest::qWait(1500); // the answer has come and gone
        QCOMPARE(reloads, reloadsBefore);
        QVERIFY2(!currentToast(), "no message for a dialog that is gone");
    }
};

// Supplies main() and runs the slots in the order they are declared. The .moc include has to
// follow the class, since the code generated for its Q_OBJECT needs the full definition.
QTEST_MAIN(TestHostActions)
#include "tst_host_actions.moc"
