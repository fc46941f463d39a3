// The link-code section of a registered certificate with the real pieces: codes issued,
// listed and cancelled by halvex-devserver, used by halvex-host to link a host PC.
// The section sits in the window's modal layer as the certificate detail dialog hosts
// it. A scripted HTTP server stands in for the back end only for answers it never gives
// (legacy records, refusals) and for answers held back.

#include "hosts_rig.h"

#include "features/hosts/cert_link_manager.h"
#include "features/shell/shell_hooks.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "support/scripted_http_server.h"
#include "theme.h"
#include "widgets/app_toast.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// Finds the widgets named `name` that belong to what is on display now. While a view is rebuilt,
// the old body stays hidden until it is deleted, so a plain findChildren() could return its tiles
// next to the new ones. Unlike child() in the rig header, this also looks at the ancestors, since
// a tile in a hidden body need not be hidden itself.
template <typename T = QWidget>
QList<T*> current(QWidget* root, const QString& name)
{
    QList<T*> out;
    for (auto* w : root->findChildren<T*>(name)) {
        bool replaced = false;
        // Walks from the widget up to `root`, which is not tested itself. Both attributes must be
        // set: a widget that was never shown is hidden too, but not by an explicit hide, and it
        // still counts.
        for (QWidget* p = w; p && p != root; p = p->parentWidget())
            if (p->testAttribute(Qt::WA_WState_ExplicitShowHide) && p->testAttribute(Qt::WA_WState_Hidden))
                replaced = true;
        if (!replaced)
            out << w;
    }
    return out;
}

// Reads the codes from the tiles rather than from links(), in the order findChildren() meets them.
// Comparing the result with pendingAtBackEnd() therefore checks what is drawn, its order included.
QStringList shownCodes(CertLinkManager* section)
{
    QStringList out;
    for (auto* label : current<OutsideLabel>(section, QStringLiteral("linkCode")))
        out << label->fullText();
    return out;
}

// Gives an empty string while no toast is up, so QTRY_COMPARE can poll it before the toast
// appears.
QString toastText()
{
    return currentToast() ? currentToast()->message() : QString();
}

} // namespace

// The slots run in the order they are declared and share one certificate, so each starts with the
// codes the one before left. Pending codes go from 0 to 1 on the first view, to 3 after the
// generate test, stay at 3 for the copy test, drop to 1 when one is cancelled and one used, and
// end at 0 in onlyUsedCodesIssueNothing(). Moving a slot or adding one that issues codes breaks
// the counts that follow.
class TestCertLinkManager : public QObject {
    Q_OBJECT

    test::HostsRig _rig;
    // Parent of the layers that openSection() makes, and the widget ModalLayer::topIn() is asked
    // about.
    std::unique_ptr<QWidget> _window;

    // The section in a dialog of the window, as the certificate detail dialog shows it.
    CertLinkManager* openSection(qint64 certId = 0)
    {
        ModalOptions options;
        options.objectName = QStringLiteral("certDetailStandIn");
        options.maxWidth = 520;
        auto* layer = new ModalLayer(_window.get(), options);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(20, 20, 20, 20);
        // The section is taken from the shell hook, as the application does, so
        // installFeatureHooks() must have run. A `certId` of 0 stands for the rig's registered
        // certificate; the scripted test passes 77 instead.
        auto* section = ShellHooks::instance().certLinkSection(content, certId ? certId : _rig.certId());
        column->addWidget(section);
        layer->setContent(content);
        // The dialog's result is not used. The layer is the context object, so the callback does
        // not outlive it.
        QCoro::connect(runModal(layer), layer, [](int) {});
        return qobject_cast<CertLinkManager*>(section);
    }

    // Closes the dialog around `section` and waits up to 5 seconds until it is deleted. The
    // section must sit inside a ModalLayer, and its pointer is dead afterwards: callers open a new
    // section before they go on.
    static void closeSection(CertLinkManager* section)
    {
        // A QPointer turns null when the layer is destroyed, which is what the wait below watches
        // for. The assignment inside the loop condition leaves it set to the nearest enclosing
        // layer.
        QPointer<ModalLayer> layer;
        for (QWidget* w = section; w; w = w->parentWidget())
            if ((layer = qobject_cast<ModalLayer*>(w)))
                break;
        layer->closeLayer(0);
        QTest::qWaitFor([&] { return !layer; }, 5000);
    }

    // The codes the back end holds for the certificate that no host used yet.
    QStringList pendingAtBackEnd()
    {
        // Asks the server directly with the account's token, so the answer does not depend on what
        // the section has loaded or drawn.
        const QJsonObject list = _rig.http().get(QStringLiteral("/ws/cert-link/list?certId=%1").arg(_rig.certId()),
                                                 _rig.account().token);
        QStringList out;
        // A record without a "used" field counts as pending, because toBool() gives false for a
        // missing value.
        for (const QJsonValue& v : list.value(QStringLiteral("links")).toArray())
            if (!v.toObject().value(QStringLiteral("used")).toBool())
                out << v.toObject().value(QStringLiteral("linkCode")).toString();
        return out;
    }

    // Presses the first displayed button of that name; with several code tiles that is the first
    // code's button. A disabled button would swallow the press silently, hence the check. A failed
    // QVERIFY2 leaves only this helper, and the calling test goes on to its next line.
    static void click(QWidget* root, const QString& name)
    {
        const auto buttons = current<QAbstractButton>(root, name);
        QVERIFY2(!buttons.isEmpty(), qPrintable(name));
        QVERIFY2(buttons.constFirst()->isEnabled(), qPrintable(name));
        QTest::mouseClick(buttons.constFirst(), Qt::LeftButton);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Needed before the first openSection(), which gets its section through ShellHooks.
        installFeatureHooks();
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            HalvexTheme::dark().apply(*app);
        _window = std::make_unique<QWidget>();
        _window->setObjectName(QStringLiteral("standInWindow"));
        _window->resize(900, 700);
        _window->show();
        // Later steps send mouse events and ask isVisible(), which need a window that is really
        // up.
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        setToastTimings({4000ms, 2000ms, 1ms});
    }

    void cleanupTestCase()
    {
        // The window goes first and takes any layer still open with it, while the hooks are still
        // installed.
        _window.reset();
        ShellHooks::reset();
    }

    // Id 0 means the certificate is not registered: the hook returns no widget, and a section
    // built directly with 0 stays idle and empty instead of asking the back end.
    void noSectionWithoutARegisteredId()
    {
        QVERIFY(!ShellHooks::instance().certLinkSection(nullptr, 0));
        CertLinkManager direct(0);
        QVERIFY(!direct.loading());
        QVERIFY(direct.links().isEmpty());
    }

    // A certificate that never had a code gets exactly one when its section first opens,
    // and none more when it opens again.
    void firstViewIssuesOneCode()
    {
        QVERIFY(pendingAtBackEnd().isEmpty());
        CertLinkManager* section = openSection();
        QVERIFY(section);
        QTRY_VERIFY_WITH_TIMEOUT(!section->loading(), 10000);
        QVERIFY(section->autoGenerated());
        const QStringList atBackEnd = pendingAtBackEnd();
        QCOMPARE(atBackEnd.size(), 1);
        QTRY_COMPARE(shownCodes(section), atBackEnd);
        test::saveScreenshot(section, QSize(900, 700), QStringLiteral("link-codes-900"));
        test::saveScreenshot(section, QSize(560, 480), QStringLiteral("link-codes-560"));
        // The last screenshot was taken at 560×480; this puts the window back to its usual size
        // for the steps that follow.
        _window->resize(900, 700);
        closeSection(section);

        section = openSection();
        QTRY_VERIFY(!section->loading());
        // Compared with the list from the first view, not just its size, so a replaced code would
        // fail as well as an added one.
        QCOMPARE(pendingAtBackEnd(), atBackEnd);
        QCOMPARE(shownCodes(section), atBackEnd);
        closeSection(section);
    }

    // "Generate a link code" issues one code per press, however fast the presses come.
    void generateIssuesOneCodePerPress()
    {
        CertLinkManager* section = openSection();
        QTRY_VERIFY(!section->loading());
        const int before = int(pendingAtBackEnd().size());

        click(section, QStringLiteral("generateLinkCode"));
        QTRY_COMPARE(shownCodes(section).size(), before + 1);
        QCOMPARE(pendingAtBackEnd().size(), before + 1);

        // A double click, and a second press that reaches the old button before the view
        // is rebuilt: one request.
        auto* button = current<QPushButton>(section, QStringLiteral("generateLinkCode")).constFirst();
        // A double click can make the button report two clicks, and click() adds a third. The
        // first has to mark the section busy at once so that the others are ignored: starting from
        // one code, the single press makes two and this burst makes three, not five.
        QTest::mouseDClick(button, Qt::LeftButton);
        button->click();
        // Checked before the event loop runs again, so the flag must be set by the press itself
        // and not by the answer.
        QVERIFY(section->busy());
        // Waits for the generation and for the reload of the list after it; the count at the back
        // end is final only then.
        QTRY_VERIFY(!section->busy() && !section->loading());
        QCOMPARE(pendingAtBackEnd().size(), before + 2);
        QTRY_COMPARE(shownCodes(section), pendingAtBackEnd());
        closeSection(section);
    }

    void aTapCopiesTheCode()
    {
        CertLinkManager* section = openSection();
        QTRY_VERIFY(!section->loading());
        const QStringList codes = shownCodes(section);
        QVERIFY(codes.size() >= 2);
        QGuiApplication::clipboard()->clear();
        // The second tile is pressed to show that a tile copies its own code and not simply the
        // first one. The copy button further down is the first tile's, so codes.at(0) is expected
        // there; clearing the clipboard in between keeps the earlier text from passing.
        QTest::mouseClick(current<OutsideLabel>(section, QStringLiteral("linkCode")).at(1), Qt::LeftButton);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), codes.at(1));
        QTRY_COMPARE(toastText(), QStringLiteral("Link code copied"));
        test::saveScreenshot(section, QSize(900, 700), QStringLiteral("link-codes-copied-900"));
        QGuiApplication::clipboard()->clear();
        click(section, QStringLiteral("copyLinkCode"));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), codes.at(0));
        closeSection(section);
    }

    // Cancelling asks first; a cancelled code no longer links a host, a pending one does
    // and then leaves the list.
    void cancelAndUseCodes()
    {
        CertLinkManager* section = openSection();
        QTRY_VERIFY(!section->loading());
        // Call the three codes A, B and C. Keeping leaves all three, cancelling removes A and
        // leaves before.mid(1), which is B and C, and new-pc then uses up B.
        const QStringList before = shownCodes(section);
        QVERIFY(before.size() >= 2);

        click(section, QStringLiteral("cancelLinkCode"));
        QTRY_VERIFY(ModalLayer::topIn(_window.get()) && ModalLayer::topIn(_window.get())->objectName() == QLatin1String("cancelCodeConfirm"));
        ModalLayer* confirm = ModalLayer::topIn(_window.get());
        QCOMPARE(current<QLabel>(confirm, QStringLiteral("cancelCodeConfirmTitle")).constFirst()->text(), QStringLiteral("Cancel link code?"));
        QCOMPARE(current<OutsideLabel>(confirm, QStringLiteral("cancelCodeConfirmText")).constFirst()->fullText(),
                 QStringLiteral("This pending link code will be cancelled."));
        QCOMPARE(current<QPushButton>(confirm, QStringLiteral("cancelCodeConfirmNo")).constFirst()->text(), QStringLiteral("Keep"));
        QCOMPARE(current<QPushButton>(confirm, QStringLiteral("cancelCodeConfirmYes")).constFirst()->text(), QStringLiteral("Cancel code"));
        test::saveScreenshot(confirm, QSize(900, 700), QStringLiteral("link-code-cancel-confirm-900"));
        click(confirm, QStringLiteral("cancelCodeConfirmNo"));
        QTRY_VERIFY(ModalLayer::topIn(_window.get())->objectName() == QLatin1String("certDetailStandIn"));
        // "Keep" must not reach the back end, so the list there is compared and not only the
        // tiles.
        QCOMPARE(pendingAtBackEnd(), before);

        click(section, QStringLiteral("cancelLinkCode"));
        QTRY_VERIFY(ModalLayer::topIn(_window.get())->objectName() == QLatin1String("cancelCodeConfirm"));
        click(ModalLayer::topIn(_window.get()), QStringLiteral("cancelCodeConfirmYes"));
        QTRY_COMPARE(shownCodes(section), before.mid(1));
        QCOMPARE(pendingAtBackEnd(), before.mid(1));

        const test::HostExit refused = _rig.runHost(QStringLiteral("late-pc"),
                                                    {QStringLiteral("link"), before.at(0), QStringLiteral("--server"), _rig.baseUrl(),
                                                     QStringLiteral("--machine"), QStringLiteral("LATE-PC")});
        QCOMPARE(refused.code, 1);
        QVERIFY(!refused.output.contains(QStringLiteral("LINKED")));

        const test::HostExit linked = _rig.runHost(QStringLiteral("new-pc"),
                                                   {QStringLiteral("link"), before.at(1), QStringLiteral("--server"), _rig.baseUrl(),
                                                    QStringLiteral("--machine"), QStringLiteral("NEW-PC")});
        QCOMPARE(linked.code, 0);
        closeSection(section);
        // A new section fetches the list again, now that the host has used the code.
        section = openSection();
        QTRY_VERIFY(!section->loading());
        QVERIFY(!shownCodes(section).contains(before.at(1)));
        closeSection(section);
    }

    // With only used codes left, nothing is issued by itself.
    void onlyUsedCodesIssueNothing()
    {
        const QJsonObject list = _rig.http().get(QStringLiteral("/ws/cert-link/list?certId=%1").arg(_rig.certId()),
                                                 _rig.account().token);
        // Removes the pending codes over HTTP while no section is open, which leaves just the
        // record new-pc used.
        for (const QJsonValue& v : list.value(QStringLiteral("links")).toArray()) {
            const QJsonObject link = v.toObject();
            if (!link.value(QStringLiteral("used")).toBool())
                _rig.http().post(QStringLiteral("/ws/cert-link/remove"),
                                 {{QStringLiteral("userId"), _rig.account().id}, {QStringLiteral("certId"), _rig.certId()},
                                  {QStringLiteral("linkId"), link.value(QStringLiteral("id"))}, {QStringLiteral("legacy"), false}},
                                 _rig.account().token);
        }
        QVERIFY(pendingAtBackEnd().isEmpty());
        CertLinkManager* section = openSection();
        QTRY_VERIFY(!section->loading());
        // links() keeps used records and pendingLinks() leaves them out. The automatic code
        // depends on the former: no records at all issues one, a used record alone does not.
        QVERIFY(!section->links().isEmpty()); // the used one
        QVERIFY(section->pendingLinks().isEmpty());
        QVERIFY(!section->autoGenerated());
        QVERIFY(shownCodes(section).isEmpty());
        QVERIFY(pendingAtBackEnd().isEmpty());
        closeSection(section);
    }

    // Answers the development back end never gives: legacy records, refusals, late ones.
    void legacyRecordsRefusalsAndLateAnswers()
    {
        test::ScriptedHttpServer server;
        const QString realServer = AppConfig::instance().serverUrl;
        AppConfig::instance().serverUrl = server.baseUrl();
        // Puts the real address back even when a failed check returns early. Being declared after
        // `server`, the guard runs before that server is destroyed.
        auto restore = qScopeGuard([&] { AppConfig::instance().serverUrl = realServer; });
        const qint64 certId = 77;
        const qint64 userId = *AuthSession::instance().userId();

        // Only a legacy code: not shown, not counted, so the one automatic code is tried;
        // it is refused and not tried again.
        server.setRouteJson("/ws/cert-link/list",
                            R"({"ok":true,"links":[{"id":9,"linkCode":"OLD-1","used":false,"legacy":true}]})");
        server.setRouteJson("/ws/cert-link/generate", R"({"ok":false,"error":"no"})");
        CertLinkManager* section = openSection(certId);
        QTRY_VERIFY(!section->loading());
        QVERIFY(section->links().isEmpty());
        QVERIFY(shownCodes(section).isEmpty());
        // One list request and one refused generate request: the refusal leads to no retry and no
        // reload. The press below is a separate request, which brings the count to 2.
        QCOMPARE(server.requestsTo("/ws/cert-link/generate").size(), 1);
        QCOMPARE(server.requestsTo("/ws/cert-link/generate").constFirst().body, QByteArray("{\"certId\":77}"));
        QCOMPARE(server.requestsTo("/ws/cert-link/list").size(), 1);
        QCOMPARE(server.requestsTo("/ws/cert-link/list").constFirst().path, QByteArray("/ws/cert-link/list?certId=77"));
        click(section, QStringLiteral("generateLinkCode"));
        QTRY_COMPARE(toastText(), QStringLiteral("Could not generate a link code"));
        QCOMPARE(server.requestsTo("/ws/cert-link/generate").size(), 2);
        closeSection(section);

        // A pending code with a text id: sent back unchanged; a refusal keeps the tile.
        // While the generation runs the tiles cannot be cancelled.
        server.clear();
        server.setRouteJson("/ws/cert-link/list",
                            R"({"ok":true,"links":[{"id":"abc-1","linkCode":"TAVRO-AAAA-BBBB-CCCC","used":false}]})");
        // The answer is held back for 1.5 seconds, long enough to look at the disabled buttons and
        // the spinner while the call runs.
        server.setRoute("/ws/cert-link/generate", {200, "application/json", R"({"ok":false})", 1500ms, false});
        server.setRouteJson("/ws/cert-link/remove", R"({"ok":false})");
        section = openSection(certId);
        QTRY_VERIFY(!section->loading());
        QCOMPARE(shownCodes(section), QStringList{QStringLiteral("TAVRO-AAAA-BBBB-CCCC")});
        click(section, QStringLiteral("generateLinkCode"));
        QVERIFY(section->busy());
        QTRY_VERIFY(current<QToolButton>(section, QStringLiteral("cancelLinkCode")).constFirst()->isVisible());
        QVERIFY(!current<QToolButton>(section, QStringLiteral("cancelLinkCode")).constFirst()->isEnabled());
        QVERIFY(!current<QPushButton>(section, QStringLiteral("generateLinkCode")).constFirst()->isEnabled());
        QTRY_VERIFY(section->findChild<QWidget*>(QStringLiteral("linkBusySpinner"))->isVisible());
        QTRY_VERIFY(!section->busy());

        click(section, QStringLiteral("cancelLinkCode"));
        QTRY_VERIFY(ModalLayer::topIn(_window.get())->objectName() == QLatin1String("cancelCodeConfirm"));
        click(ModalLayer::topIn(_window.get()), QStringLiteral("cancelCodeConfirmYes"));
        QTRY_COMPARE(toastText(), QStringLiteral("Could not cancel the code"));
        // Compared byte for byte, so the order of the keys counts. The id stays a quoted string,
        // and "legacy" goes out as false although the listed record has no such field.
        QCOMPARE(server.requestsTo("/ws/cert-link/remove").constFirst().body,
                 "{\"userId\":" + QByteArray::number(userId) + ",\"certId\":77,\"linkId\":\"abc-1\",\"legacy\":false}");
        QCOMPARE(shownCodes(section), QStringList{QStringLiteral("TAVRO-AAAA-BBBB-CCCC")});
        closeSection(section);

        // An answer that arrives after the dialog closed is dropped.
        server.clear();
        // An empty list would make a live section issue its automatic code. The answer comes after
        // 1 second and the test waits 1.5 after closing, so zero generate requests shows that the
        // closed section did not act on it.
        server.setRoute("/ws/cert-link/list", {200, "application/json", R"({"ok":true,"links":[]})", 1000ms, false});
        section = openSection(certId);
        QPointer<CertLinkManager> guard(section);
        closeSection(section);
        QTRY_VERIFY(!guard);
        QTest::qWait(1500);
        QCOMPARE(server.requestsTo("/ws/cert-link/generate").size(), 0);
    }
};

// Supplies main() and runs the slots. The .moc include after it is needed because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_MAIN(TestCertLinkManager)
#include "tst_cert_link_manager.moc"
