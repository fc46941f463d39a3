// The hosts tab with the real pieces: halvex-devserver as a process, host PCs linked
// with real link codes by halvex-host, the application's services and widgets, and the
// test session's real notification daemon for the "New host linked" announcement.

#include "hosts_rig.h"

#include "features/hosts/hosts_tab.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_hooks.h"
#include "services/auth_session.h"
#include "services/host_list.h"
#include "services/display_text.h"
#include "theme.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

// Whether `w` belongs to what `root` shows now: a view that was replaced is hidden on
// purpose (and deleted later), while a new one may wait for its first show.
bool current(const QWidget* w, const QWidget* root)
{
    for (; w && w != root; w = w->parentWidget())
        if (w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->testAttribute(Qt::WA_WState_Hidden))
            return false;
    return w == root;
}

// The cards on the page shown.
QList<_HostCard*> shownCards(QWidget* tab)
{
    QList<_HostCard*> out;
    for (auto* card : tab->findChildren<_HostCard*>())
        if (current(card, tab))
            out << card;
    return out;
}

QWidget* shown(QWidget* tab, const QString& name)
{
    for (auto* w : tab->findChildren<QWidget*>(name))
        if (current(w, tab))
            return w;
    return nullptr;
}

QString shownText(QWidget* root, const QString& name)
{
    auto* w = shown(root, name);
    if (auto* plain = qobject_cast<OutsideLabel*>(w))
        return plain->fullText();
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    return QStringLiteral("<none>");
}

} // namespace

class TestHostsTab : public QObject {
    Q_OBJECT

    test::HostsRig _rig;
    std::unique_ptr<HomeShell> _shell;
    HostsTab* _tab = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = _rig.setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // The 20-second reload, shortened; nobody answers requests.
        const QString shown = _rig.showHostsTab(_shell, _tab, 300ms);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
    }

    void cleanupTestCase() { test::HostsRig::closeShell(_shell); }

    // How a host is named on its card, in its dialog and in the removal confirmation.
    void hostNames_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("secondary");
        QTest::addColumn<QString>("hostId");

        QTest::newRow("distinct host name") << QByteArray(R"({"hostId":7,"machine":"FRONT-PC","hostName":"front desk"})")
                                            << "Front Desk" << "FRONT-PC" << "7";
        QTest::newRow("same as machine but case") << QByteArray(R"({"hostId":"h-1","machine":"SCAN-PC","hostName":"scan-pc"})")
                                                  << "SCAN-PC" << "" << "h-1";
        QTest::newRow("blank host name") << QByteArray(R"({"hostId":3,"machine":"LAB-7","hostName":"  "})")
                                         << "LAB-7" << "" << "3";
        QTest::newRow("nothing but an id") << QByteArray(R"({"hostId":4})") << "Host" << "" << "4";
        QTest::newRow("no id") << QByteArray(R"({"machine":"X"})") << "X" << "" << "";
    }
    void hostNames()
    {
        QFETCH(QByteArray, json);
        const HostRecord host(QJsonDocument::fromJson(json).object());
        QTEST(host.displayName(), "display");
        QTEST(host.secondaryName(), "secondary");
        QTEST(host.hostId(), "hostId");
    }

    // Text from a host is shown as plain text without characters that reorder or hide
    // what is read.
    void outsideText_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.exe") << "invoicefdp.exe";
        QTest::newRow("isolates and zero width") << QStringLiteral("\u2066PC\u2069\u200B-1") << "PC-1";
        QTest::newRow("line breaks") << QStringLiteral("Front\nDesk\u2028PC") << "Front Desk PC";
        QTest::newRow("ordinary names stay") << QStringLiteral("Bürö PC · ünïcode 🙂") << QStringLiteral("Bürö PC · ünïcode 🙂");
        QTest::newRow("markup stays text") << QStringLiteral("<b>PC</b>") << "<b>PC</b>";
    }
    void outsideText()
    {
        QFETCH(QString, raw);
        OutsideLabel label(raw);
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QTEST(label.fullText(), "shown");
    }

    // No hosts, then five (one page), then six (a second page with the pagination bar).
    void listOfZeroFiveAndSixHosts()
    {
        QTRY_VERIFY(!_tab->loading());
        QCOMPARE(_tab->hosts().size(), 0);
        QCOMPARE(shownText(_tab, QStringLiteral("hostsCount")), QStringLiteral("0 linked hosts"));
        QTRY_COMPARE(shownText(_tab, QStringLiteral("hostsEmptyTitle")), QStringLiteral("No linked hosts"));
        QCOMPARE(shownText(_tab, QStringLiteral("hostsEmptyText")),
                 QStringLiteral("Link a host PC from a certificate (Certificates → open a cert → Add host) and it will "
                                "appear here."));
        test::saveScreenshot(_tab, QSize(1100, 720), QStringLiteral("hosts-tab-empty-1100"));

        QVERIFY(_rig.linkHost(QStringLiteral("h1"), QStringLiteral("FRONT-PC"), QStringLiteral("front desk")) > 0);
        QTRY_COMPARE(shownCards(_tab).size(), 1);
        QTRY_COMPARE(shownText(_tab, QStringLiteral("hostsCount")), QStringLiteral("1 linked host"));
        for (int i = 2; i <= 5; ++i)
            QVERIFY(_rig.linkHost(QStringLiteral("h%1").arg(i), QStringLiteral("PC-%1").arg(i)) > 0);
        QTRY_COMPARE(_tab->hosts().size(), 5);
        QTRY_COMPARE(shownCards(_tab).size(), 5);
        QCOMPARE(shownText(_tab, QStringLiteral("hostsCount")), QStringLiteral("5 linked hosts"));
        QVERIFY2(!shown(_tab, QStringLiteral("paginationBar")), "five hosts fit on one page");

        // The first card: title-cased host name, machine beside it, one certificate, active.
        _HostCard* first = shownCards(_tab).constFirst();
        QCOMPARE(shownText(first, QStringLiteral("hostName")), QStringLiteral("Front Desk"));
        QCOMPARE(shownText(first, QStringLiteral("hostMachine")), QStringLiteral("FRONT-PC"));
        QCOMPARE(shown(first, QStringLiteral("hostCertChip"))->findChild<OutsideLabel*>()->fullText(), QStringLiteral("1"));
        QVERIFY(!shown(first, QStringLiteral("hostBlockedChip")));
        QCOMPARE(shownText(first, QStringLiteral("hostStatus")), QStringLiteral("ACTIVE"));

        QVERIFY(_rig.linkHost(QStringLiteral("h6"), QStringLiteral("PC-6")) > 0);
        QTRY_VERIFY(shown(_tab, QStringLiteral("paginationBar")));
        QCOMPARE(shownCards(_tab).size(), 5);
        QCOMPARE(shownText(_tab, QStringLiteral("hostsCount")), QStringLiteral("6 linked hosts"));
        test::saveScreenshot(_tab, QSize(1100, 720), QStringLiteral("hosts-tab-six-1100"));
        test::saveScreenshot(_tab, QSize(760, 560), QStringLiteral("hosts-tab-six-760"));
        QTest::mouseClick(qobject_cast<QAbstractButton*>(shown(_tab, QStringLiteral("pageNext"))), Qt::LeftButton);
        QTRY_COMPARE(_tab->page(), 1);
        QTRY_COMPARE(shownCards(_tab).size(), 1);
        QCOMPARE(shownText(shownCards(_tab).constFirst(), QStringLiteral("hostName")), QStringLiteral("PC-6"));
        // The page survives the background reloads.
        QTest::qWait(900);
        QCOMPARE(_tab->page(), 1);
        QCOMPARE(shownCards(_tab).size(), 1);
    }

    // A host linked from somewhere else while the window is hidden in the tray is
    // announced on the desktop, and its card is marked until the user opens it.
    void newHostIsAnnouncedWhileTheWindowIsHidden()
    {
        QTRY_COMPARE(_tab->hosts().size(), 6);
        _shell->hide();
        const auto announced = _rig.notifications.size();
        const qint64 id = _rig.linkHost(QStringLiteral("intruder"), QStringLiteral("UNKNOWN-PC"), QStringLiteral("mallory laptop"));
        QVERIFY(id > 0);
        QTRY_COMPARE_WITH_TIMEOUT(_rig.notifications.size(), announced + 1, 10000);
        const DesktopNotification& n = _rig.notifications.last();
        QCOMPARE(n.title, QStringLiteral("New host linked"));
        QCOMPARE(n.body, isolatedOutsideText(QStringLiteral("Mallory Laptop")) + QStringLiteral(" (")
                     + isolatedOutsideText(QStringLiteral("UNKNOWN-PC"))
                     + QStringLiteral(") can now send signing requests to your token. If you did not link it, remove "
                                      "it in the Hosts tab."));
        QVERIFY(!n.silent);
        if (_rig.daemonRunning()) {
            QByteArray history;
            QTRY_VERIFY_WITH_TIMEOUT((history = _rig.daemonHistory()).contains("New host linked"), 5000);
            QVERIFY(history.contains("Mallory Laptop"));
            QVERIFY(history.contains("UNKNOWN-PC"));
            QVERIFY(history.contains("Halvex User"));
        }
        // Reloads that find nothing new say nothing.
        QTest::qWait(900);
        QCOMPARE(_rig.notifications.size(), announced + 1);

        _shell->show();
        QVERIFY(QTest::qWaitForWindowExposed(_shell.get()));
        QTRY_COMPARE(shownCards(_tab).size(), 2); // the second page: PC-6 and the new host
        _HostCard* card = shownCards(_tab).last();
        QCOMPARE(card->host().hostId(), QString::number(id));
        QVERIFY(card->isNew());
        QVERIFY(shown(card, QStringLiteral("hostNewBadge")));
        test::saveScreenshot(_tab, QSize(1100, 720), QStringLiteral("hosts-tab-new-host-1100"));

        // Opening it (Enter on the card) takes the mark away.
        QTest::keyClick(card, Qt::Key_Return);
        QTRY_VERIFY(ModalLayer::topIn(_tab));
        ModalLayer::topIn(_tab)->requestClose();
        QTRY_VERIFY(!ModalLayer::topIn(_tab));
        QTRY_VERIFY(!shownCards(_tab).last()->isNew());
        QVERIFY(!shown(shownCards(_tab).last(), QStringLiteral("hostNewBadge")));
        // The other hosts linked in this session keep their marks until opened.
        QCOMPARE(shownCards(_tab).constFirst()->host().machine(), QStringLiteral("PC-6"));
        QVERIFY(shownCards(_tab).constFirst()->isNew());
    }

    // A silent reload that fails keeps the list; a visible one that fails shows the empty
    // state. When the back end is back, the hosts come back without being announced again.
    void failedReloadsKeepOrEmptyTheList()
    {
        QTRY_COMPARE(_tab->hosts().size(), 7);
        QCOMPARE(_tab->page(), 1);
        const auto announced = _rig.notifications.size();
        QVERIFY(_rig.server().stop());
        QTest::qWait(1000); // several silent reloads fail meanwhile
        QCOMPARE(_tab->hosts().size(), 7);
        QVERIFY(!shownCards(_tab).isEmpty());

        auto load = _tab->_load(false);
        QCoro::waitFor(load);
        QCOMPARE(_tab->hosts().size(), 0);
        QTRY_VERIFY(shown(_tab, QStringLiteral("hostsEmptyTitle")));
        QCOMPARE(_tab->page(), 0); // clamped to what is left

        QVERIFY(_rig.server().start());
        QTRY_COMPARE_WITH_TIMEOUT(_tab->hosts().size(), 7, 10000);
        QTest::qWait(600);
        QCOMPARE(_rig.notifications.size(), announced);
    }

    // Signing out forgets the hosts and their marks; the shell's end stops the reload.
    void signOutForgetsAndDisposalStops()
    {
        QVERIFY(HostList::instance().isRunning());
        const auto announced = _rig.notifications.size();
        QCoro::waitFor(AuthSession::instance().logout());
        QTRY_VERIFY(HostList::instance().hosts().isEmpty());
        QTRY_VERIFY(shown(_tab, QStringLiteral("hostsEmptyTitle")));
        QTest::qWait(600);
        QVERIFY(HostList::instance().hosts().isEmpty());
        QCOMPARE(_rig.notifications.size(), announced);

        _shell->dispose();
        _shell.reset();
        QVERIFY(!HostList::instance().isRunning());
    }
};

QTEST_MAIN(TestHostsTab)
#include "tst_hosts_tab.moc"
