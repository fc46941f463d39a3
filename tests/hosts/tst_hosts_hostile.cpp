// What a host can make the hosts views say: host PCs linked by halvex-host through
// halvex-devserver with hostile host and machine names (markup, a picture, a
// right-to-left override, zero-width characters, a user-info address, 300 characters, a
// newline, an escaped comma), shown on their cards, in the host actions dialog and in the
// removal confirmation; and a hostile website typed into the blocked sites.

#include "hosts_rig.h"

#include "features/hosts/host_actions_dialog.h"
#include "features/hosts/hosts_tab.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_hooks.h"
#include "services/host_list.h"
#include "support/hostile_values.h"
#include "theme.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

using halvex::test::child;

QString fileNameOf(const char* tag)
{
    return QString::fromLatin1(tag).replace(QLatin1Char(' '), QLatin1Char('-'));
}

} // namespace

class TestHostsHostile : public QObject {
    Q_OBJECT

    test::HostsRig _rig;
    std::unique_ptr<HomeShell> _shell;
    HostsTab* _tab = nullptr;
    int _linked = 0;

    _HostCard* cardOf(const QString& hostId)
    {
        for (auto* card : _tab->findChildren<_HostCard*>())
            if (card->host().hostId() == hostId && card->isVisibleTo(_tab))
                return card;
        return nullptr;
    }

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

    // One host per value, named with it (and its machine too), then removed again.
    void hostileNames_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        for (const test::HostileValue& v : test::hostileValues())
            QTest::newRow(v.tag) << v.value << v.shown;
    }
    void hostileNames()
    {
        QFETCH(QString, value);
        QFETCH(QString, shown);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        // The machine name carries the value too, after words of its own so the two differ.
        const QString machine = QStringLiteral("PC ") + value;
        const QString machineShown = QStringLiteral("PC ") + shown;
        const qint64 id = _rig.linkHost(QStringLiteral("hostile-%1").arg(++_linked), machine, value);
        QVERIFY2(id > 0, "halvex-host links with the hostile names");
        // The back end keeps only the start of a very long name.
        const bool prefix = value.size() > 200;
        // The card: the host's name (title-cased like every host name) and its machine.
        QTRY_VERIFY_WITH_TIMEOUT(cardOf(QString::number(id)), 15000);
        _HostCard* card = cardOf(QString::number(id));
        auto* nameLabel = child<QLabel>(card, QStringLiteral("hostName"));
        QVERIFY(nameLabel);
        const QString cardName = outsideFullText(nameLabel);
        test::checkShownValue(nameLabel, cardName, tag + QStringLiteral(" card name"));
        QVERIFY(!QTest::currentTestFailed());
        // The value as sent, cleaned (word starts are upper-cased, as for every host name).
        if (prefix)
            QVERIFY2(cardName.size() >= 100 && shown.startsWith(cardName, Qt::CaseInsensitive), qPrintable(cardName));
        else
            QVERIFY2(cardName.compare(shown, Qt::CaseInsensitive) == 0, qPrintable(cardName));
        test::checkShownValue(child<QLabel>(card, QStringLiteral("hostMachine")), machineShown, tag + QStringLiteral(" card machine"), prefix);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY2(!test::hasHiddenFormatting(card->accessibleName()), qPrintable(card->accessibleName()));
        test::checkAllPlain(card, tag);
        QVERIFY(!QTest::currentTestFailed());
        const QString file = fileNameOf(QTest::currentDataTag());
        test::saveScreenshot(_tab, QSize(1100, 720), QStringLiteral("hostile-hosts-tab-%1-1100").arg(file));
        test::saveScreenshot(_tab, QSize(800, 600), QStringLiteral("hostile-hosts-tab-%1-800").arg(file));

        // The host actions dialog: its name and machine the same way.
        _tab->_showHostActions(card->host());
        QTRY_VERIFY(qobject_cast<_HostActionsDialog*>(ModalLayer::topIn(_tab)));
        auto* dialog = qobject_cast<_HostActionsDialog*>(ModalLayer::topIn(_tab));
        QPointer<_HostActionsDialog> guard(dialog);
        test::checkShownValue(child<QLabel>(dialog, QStringLiteral("hostActionsName")), cardName,
                              tag + QStringLiteral(" dialog name"));
        QVERIFY(!QTest::currentTestFailed());
        test::checkShownValue(child<QLabel>(dialog, QStringLiteral("hostActionsSubtitle")), machineShown,
                              tag + QStringLiteral(" dialog machine"), prefix);
        QVERIFY(!QTest::currentTestFailed());
        test::checkAllPlain(dialog, tag);
        QVERIFY(!QTest::currentTestFailed());
        test::saveScreenshot(dialog, QSize(1100, 720), QStringLiteral("hostile-host-actions-%1-1100").arg(file));
        test::saveScreenshot(dialog, QSize(800, 600), QStringLiteral("hostile-host-actions-%1-800").arg(file));

        // The removal confirmation names the host isolated inside its sentence, and the host goes.
        auto* remove = child<QAbstractButton>(dialog, QStringLiteral("removeHostButton"));
        QVERIFY(remove);
        remove->click();
        QTRY_VERIFY(ModalLayer::topIn(_tab) && ModalLayer::topIn(_tab) != dialog);
        ModalLayer* confirm = ModalLayer::topIn(_tab);
        auto* text = child<QLabel>(confirm, QStringLiteral("removeHostConfirmText"));
        QVERIFY(text);
        QCOMPARE(text->textFormat(), Qt::PlainText);
        const QString sentence = outsideFullText(text);
        // A long name is cut inside the sentence, with an ellipsis.
        const QString inSentence = cardName.size() > 48 ? cardName.left(47) + QChar(0x2026) : cardName;
        QVERIFY2(sentence.startsWith(QStringLiteral("“\u2068") + inSentence + QStringLiteral("\u2069”")),
                 qPrintable(sentence));
        QVERIFY2(text->sizeHint().width() <= confirm->width(), "the sentence fits its box");
        QVERIFY(!test::hasHiddenFormatting(test::withoutIsolates(text->text())));
        test::checkAllPlain(confirm, tag);
        QVERIFY(!QTest::currentTestFailed());
        test::saveScreenshot(confirm, QSize(1100, 720), QStringLiteral("hostile-host-remove-%1-1100").arg(file));
        test::saveScreenshot(confirm, QSize(800, 600), QStringLiteral("hostile-host-remove-%1-800").arg(file));
        // The buttons keep their height under a long name.
        auto* yes = child<QPushButton>(confirm, QStringLiteral("removeHostConfirmYes"));
        QVERIFY(yes);
        QVERIFY2(yes->height() >= yes->sizeHint().height(), "the confirmation's buttons are not squeezed");
        QVERIFY2(confirm->rect().contains(yes->mapTo(confirm, yes->rect().bottomRight())), "the confirmation's buttons are on screen");
        yes->click();
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!cardOf(QString::number(id)), 10000);
    }

    // A website with a user-info part, blocked from the dialog: listed by its real host.
    void blockedUserInfoSite()
    {
        const qint64 id = _rig.linkHost(QStringLiteral("hostile-blocked"), QStringLiteral("FRONT-PC"), QStringLiteral("Front Desk"));
        QVERIFY(id > 0);
        QTRY_VERIFY_WITH_TIMEOUT(cardOf(QString::number(id)), 15000);
        _tab->_showHostActions(cardOf(QString::number(id))->host());
        QTRY_VERIFY(qobject_cast<_HostActionsDialog*>(ModalLayer::topIn(_tab)));
        auto* dialog = qobject_cast<_HostActionsDialog*>(ModalLayer::topIn(_tab));
        auto* field = child<QLineEdit>(dialog, QStringLiteral("blockSiteField"));
        QVERIFY(field);
        // Typed into the field as a user does (the focus in it, so Enter adds the site).
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        field->setText(QStringLiteral("https://www.bank.example.com@evil.test/"));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(dialog, QStringLiteral("blockedSite")), 10000);
        auto* site = child<QLabel>(dialog, QStringLiteral("blockedSite"));
        test::checkShownValue(site, QStringLiteral("evil.test"), QStringLiteral("blocked site"));
        QVERIFY(!QTest::currentTestFailed());
        auto* unblock = child<QWidget>(dialog, QStringLiteral("unblockSite"));
        QVERIFY(unblock);
        QVERIFY2(!unblock->accessibleName().contains(QLatin1Char('@')), qPrintable(unblock->accessibleName()));
        QVERIFY(ModalLayer::topIn(_tab) == dialog && dialog->isVisible());
        QTest::qWait(400); // past the dialog's opening fade, for the picture
        test::saveScreenshot(dialog, QSize(800, 600), QStringLiteral("hostile-blocked-site-800"));
        dialog->requestClose();
    }
};

QTEST_MAIN(TestHostsHostile)
#include "tst_hosts_hostile.moc"
