// The certificate views with the real pieces: the token chip following a SoftHSM2 token
// read through the real helper, the token details against the registry's real outcomes
// (trust chain over loopback, revocation from the test PKI's CRL and `openssl ocsp`),
// registration through the dialog against halvex-devserver with the link code taken by
// halvex-host, the certificates tab's states, and the detail dialog against what the
// openssl command prints.

#include "cert_views_rig.h"

#include "features/certificates/cert_detail_dialog.h"
#include "features/certificates/cert_status.h"
#include "features/certificates/cert_widgets.h"
#include "features/certificates/certificates_tab.h"
#include "features/certificates/register_dialog.h"
#include "features/certificates/token_views.h"
#include "features/shell/profile_menu.h"
#include "features/shell/shell_hooks.h"
#include "services/auth_session.h"
#include "services/cert_registration.h"
#include "services/cert_registry.h"
#include "services/profile_state.h"
#include "services/token/token_service.h"

#include <QApplication>

#include <algorithm>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QStyle>
#include <QTest>
#include <QToolButton>

using namespace halvex;
using halvex::certview::ClickableCard;
using namespace std::chrono_literals;

namespace {

void click(QWidget* w)
{
    // Near the corner: a card's own padding, not a selectable value inside it.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, 4));
}

// Controls of `T` inside `root` that are shown (a rebuilt view's old widgets are hidden
// until they go).
template <typename T>
QList<T*> shown(QWidget* root, const QString& name = {})
{
    QList<T*> out;
    for (T* w : root->findChildren<T*>(name))
        if (w->isVisibleTo(root))
            out << w;
    return out;
}

} // namespace

class TestCertificateViews : public QObject {
    Q_OBJECT

    test::CertViewsRig rig;
    TokenService& tokens = TokenService::instance();
    CertRegistry& registry = CertRegistry::instance();

    template <typename T>
    T* openDialog() const
    {
        for (T* d : rig.window()->findChildren<T*>())
            if (!d->isClosed())
                return d;
        return nullptr;
    }

    void closeDialogs()
    {
        for (ModalLayer* layer : rig.window()->findChildren<ModalLayer*>())
            layer->closeLayer();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ClickableCard* tokenCard(QWidget* dialog, const QString& name)
    {
        const QString thumbprint = rig.thumbprint(name);
        for (ClickableCard* card : shown<ClickableCard>(dialog, QStringLiteral("tokenCertCard")))
            if (card->property("thumbprint").toString().toLower() == thumbprint)
                return card;
        return nullptr;
    }

    // What a token card says about registration: "registered", "button", or the text.
    QString registrationOf(ClickableCard* card)
    {
        if (!card)
            return QStringLiteral("no card");
        if (!card->findChildren<QLabel*>(QStringLiteral("registeredTick")).isEmpty())
            return QStringLiteral("registered");
        if (card->findChild<QPushButton*>(QStringLiteral("registerThisCert")))
            return QStringLiteral("button");
        if (auto* label = card->findChild<QLabel*>(QStringLiteral("registrationStatusText")))
            return label->text();
        return QStringLiteral("nothing");
    }

    QString kv(QWidget* dialog, const QString& section, const QString& label)
    {
        auto* value = dialog->findChild<QLabel*>(QStringLiteral("kv:%1/%2").arg(section, label));
        return value ? outsideFullText(value) : QString();
    }

    QStringList chipTexts(QWidget* dialog, const QString& name)
    {
        auto* flow = dialog->findChild<certview::ChipFlow*>(name);
        return flow ? flow->texts() : QStringList();
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString error = rig.setUp();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanup()
    {
        closeDialogs();
        ShellHooks::reset();
        certview::setClock({});
        // A failed check may have left the token unplugged.
        rig.plugToken();
        if (!tokens.hasToken())
            QCoro::waitFor(tokens.refresh());
    }

    // The chip's four states as the token comes, is checked and goes.
    void chipFollowsTheToken()
    {
        tokens.resetForTests();
        auto* chip = new _TokenChip(rig.window());
        chip->show();
        QCOMPARE(chip->state(), _TokenChip::State::disconnected);
        QCOMPARE(chip->label(), QStringLiteral("Token disconnected"));

        QList<std::pair<_TokenChip::State, bool>> seen; // the state and whether a click does anything
        connect(&tokens, &TokenService::changed, chip, [&] { seen.append({chip->state(), chip->isEnabled()}); });

        // The watcher's poll finds the token (through p11-kit's proxy): connecting, then connected.
        QCoro::waitFor(tokens._poll());
        QCOMPARE(seen, (QList<std::pair<_TokenChip::State, bool>>{{_TokenChip::State::connecting, false},
                                                                    {_TokenChip::State::connected, true}}));
        QCOMPARE(chip->label(), QStringLiteral("Halvex Token 1"));
        QCOMPARE(chip->badgeCount(), 4);
        QVERIFY(chip->accessibleName().contains(QStringLiteral("4 signing certificates")));

        // Connected: a click opens the details.
        QTest::mouseClick(chip, Qt::LeftButton);
        QTRY_VERIFY(openDialog<_TokenDetailsDialog>());
        closeDialogs();

        // The token goes: checked (not clickable), then disconnected.
        seen.clear();
        rig.unplugToken();
        QCoro::waitFor(tokens.refresh());
        QCOMPARE(seen, (QList<std::pair<_TokenChip::State, bool>>{{_TokenChip::State::checking, false},
                                                                    {_TokenChip::State::disconnected, true}}));
        QCOMPARE(chip->badgeCount(), 0);

        // Disconnected: a click checks again, and the token is back.
        seen.clear();
        rig.plugToken();
        QTest::mouseClick(chip, Qt::LeftButton);
        QVERIFY(tokens.checking());
        QTRY_VERIFY_WITH_TIMEOUT(!tokens.checking(), 30000);
        QCOMPARE(seen.first().first, _TokenChip::State::checking);
        QCOMPARE(chip->state(), _TokenChip::State::connected);
        QVERIFY(!openDialog<_TokenDetailsDialog>());
        delete chip;
    }

    void detailDialogShowsWhatOpensslReads_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("RSA") << "leaf-rsa";
        QTest::newRow("EC") << "leaf-ec";
    }
    void detailDialogShowsWhatOpensslReads()
    {
        QFETCH(QString, name);
        const test::OpensslView expected = test::opensslView(rig.pkiPath(name + QStringLiteral(".pem")));
        QVERIFY(expected.ok);
        const SignerCert cert = rig.tokenCert(name);
        QVERIFY(!cert.der.isEmpty());
        _CertDetailDialog* dialog = showCertDetail(rig.window(), cert);
        QVERIFY(dialog->parsed());
        // A certificate on the token has no link-code or usage section.
        QVERIFY(!dialog->linkSlot() && !dialog->usageSlot());
        QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("certLinkSlot")));

        QCOMPARE(outsideFullText(dialog->findChild<QLabel*>(QStringLiteral("heroTitle"))), titleCaseName(cert.subjectCn));
        QCOMPARE(outsideFullText(dialog->findChild<QLabel*>(QStringLiteral("heroIssuer"))),
                 QStringLiteral("Issued by \u2068Halvex Test Issuing CA\u2069"));
        for (const auto& [oid, value] : expected.subject)
            QCOMPARE(kv(dialog, QStringLiteral("Subject"), certview::attributeLabel(oid)),
                     value.contains(QLatin1Char('@')) ? value : titleCaseName(value));
        for (const auto& [oid, value] : expected.issuer)
            QCOMPARE(kv(dialog, QStringLiteral("Issuer"), certview::attributeLabel(oid)), titleCaseName(value));
        QCOMPARE(kv(dialog, QStringLiteral("Validity"), QStringLiteral("Valid from")), expected.notBefore.toString(QStringLiteral("dd/MM/yyyy")));
        QCOMPARE(kv(dialog, QStringLiteral("Validity"), QStringLiteral("Valid until")), expected.notAfter.toString(QStringLiteral("dd/MM/yyyy")));
        const qint64 days = QDateTime::currentDateTimeUtc().secsTo(expected.notAfter) / 86400;
        QCOMPARE(kv(dialog, QStringLiteral("Validity"), QStringLiteral("Status")), QStringLiteral("%1 days left").arg(days));
        QCOMPARE(kv(dialog, QStringLiteral("Public Key"), QStringLiteral("Algorithm")), expected.keyAlgorithm.toUpper());
        QCOMPARE(kv(dialog, QStringLiteral("Public Key"), QStringLiteral("Key size")), QStringLiteral("%1 bits").arg(expected.keyBits));
        QCOMPARE(kv(dialog, QStringLiteral("Public Key"), QStringLiteral("Exponent")), expected.exponent);
        QCOMPARE(kv(dialog, QStringLiteral("Public Key"), QStringLiteral("Serial")), cert.serialHex);
        QCOMPARE(chipTexts(dialog, QStringLiteral("kuChips")), expected.keyUsages);
        QCOMPARE(chipTexts(dialog, QStringLiteral("ekuChips")), expected.extKeyUsages);
        QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("section:Subject Alternative Names")));
        QCOMPARE(kv(dialog, QStringLiteral("Fingerprints"), QStringLiteral("SHA-1")).remove(QLatin1Char(' ')), expected.sha1);
        QCOMPARE(kv(dialog, QStringLiteral("Fingerprints"), QStringLiteral("SHA-256")).remove(QLatin1Char(' ')), expected.sha256);

        // Sized within the window and its margins; closed by its close button.
        QVERIFY(dialog->card()->width() <= 560 && dialog->card()->height() <= 680);
        QPointer<_CertDetailDialog> guard(dialog);
        QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("certDetailClose")), Qt::LeftButton);
        QTRY_VERIFY(!guard);
    }

    // A registered certificate: its DER from the back end, from the token when the back
    // end has none, or the fallback fields when neither can be read; and its two slots.
    void registeredCertificateDetail_data()
    {
        QTest::addColumn<QByteArray>("der");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("hooks");
        QTest::addColumn<bool>("parsed");
        const QByteArray good = rig.der(QStringLiteral("leaf-ec"));
        QByteArray damaged = good;
        damaged[1] = char(0x85);
        QTest::newRow("damaged DER: fallback, empty slots") << damaged << "0A0B" << false << false;
        QTest::newRow("no DER, no token match: fallback, sections in slots") << QByteArray() << "0A0B" << true << false;
        QTest::newRow("no DER, found on the token by serial") << QByteArray() << rig.tokenCert(QStringLiteral("leaf-rsa")).serialHex.toLower()
                                                          << true << true;
        QTest::newRow("DER from the back end") << good << "" << false << true;
    }
    void registeredCertificateDetail()
    {
        QFETCH(QByteArray, der);
        QFETCH(QString, serial);
        QFETCH(bool, hooks);
        QFETCH(bool, parsed);
        qint64 linkedId = 0;
        QString usageName;
        if (hooks) {
            ShellHooks::instance().certLinkSection = [&](QWidget* parent, qint64 certId) {
                linkedId = certId;
                auto* w = new QLabel(QStringLiteral("links"), parent);
                w->setObjectName(QStringLiteral("linkSection"));
                return w;
            };
            ShellHooks::instance().certUsageSection = [&](QWidget* parent, const QString& name) {
                usageName = name;
                auto* w = new QLabel(QStringLiteral("usage"), parent);
                w->setObjectName(QStringLiteral("usageSection"));
                return w;
            };
        }
        // The first day after the end: expired, not "0 days left".
        const QDateTime end(QDate(2026, 5, 31), QTime(22, 30), Qt::UTC);
        certview::setClock([end] { return end.addSecs(3 * 3600); });
        RegisteredCert cert;
        cert.id = 42;
        cert.subject = QStringLiteral("CN= halvex fallback signer , O=Halvex Test");
        cert.issuer = QStringLiteral("CN=Halvex Test Issuing CA, O=Halvex Test");
        cert.certSerial = serial;
        cert.thumbprint = QStringLiteral("00112233445566778899aabbccddeeff00112233");
        cert.notAfter = end;
        cert.certDer = der;
        _CertDetailDialog* dialog = showRegisteredCertDetail(rig.window(), cert);
        QCOMPARE(dialog->parsed(), parsed);
        QVERIFY(dialog->linkSlot() && dialog->usageSlot());
        if (hooks) {
            QCOMPARE(linkedId, qint64(42));
            QCOMPARE(usageName, QStringLiteral("halvex fallback signer"));
            QVERIFY(dialog->linkSlot()->findChild<QLabel*>(QStringLiteral("linkSection")));
            QVERIFY(dialog->usageSlot()->findChild<QLabel*>(QStringLiteral("usageSection")));
        } else {
            // No placeholder: the slots hold nothing and take no room.
            QVERIFY(dialog->linkSlot()->findChildren<QWidget*>().isEmpty());
            QVERIFY(!dialog->linkSlot()->isVisibleTo(dialog) && !dialog->usageSlot()->isVisibleTo(dialog));
        }
        if (!parsed) {
            QCOMPARE(outsideFullText(dialog->findChild<QLabel*>(QStringLiteral("heroIssuer"))), QStringLiteral("Issued by \u2068Halvex Test Issuing CA\u2069"));
            QCOMPARE(dialog->findChild<certview::StatusPill*>(QStringLiteral("heroStatus"))->text(), QStringLiteral("Expired"));
            QCOMPARE(kv(dialog, QStringLiteral("Subject"), QStringLiteral("Common Name")), QStringLiteral("Halvex Fallback Signer"));
            QCOMPARE(kv(dialog, QStringLiteral("Validity"), QStringLiteral("Valid until")), QStringLiteral("31/05/2026"));
            QCOMPARE(kv(dialog, QStringLiteral("Details"), QStringLiteral("Serial")), serial);
            QCOMPARE(kv(dialog, QStringLiteral("Issuer"), QStringLiteral("Common Name")), QStringLiteral("Halvex Test Issuing CA"));
            QCOMPARE(kv(dialog, QStringLiteral("Fingerprints"), QStringLiteral("SHA-1")).remove(QLatin1Char(' ')),
                     cert.thumbprint.toUpper());
            QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("section:Public Key")));
        } else {
            QVERIFY(dialog->findChild<QWidget*>(QStringLiteral("section:Public Key")));
            QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("section:Details")));
        }
    }

    // Every label of the details shows whole, at a distance from its value: a long one
    // ("Organizational Unit") wraps in its column. At both window sizes.
    void detailLabelsShowWhole_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::newRow("1280x800 screen") << QSize(1040, 640);
        QTest::newRow("800x600 screen") << QSize(800, 560);
    }
    void detailLabelsShowWhole()
    {
        QFETCH(QSize, window);
        rig.window()->resize(window);
        const auto restore = qScopeGuard([this] { rig.window()->resize(1000, 720); });
        const QString error = test::makeCertWithOpenssl(
            rig.tmp(QString()), QStringLiteral("units"),
            QStringLiteral("/CN=Unit Signer/OU=Payments Division/O=Acme Corp/L=Springfield/ST=Lower Saxony/C=DE"), {});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QByteArray der = test::readFile(rig.tmp(QStringLiteral("units.der")));
        _CertDetailDialog* dialog = _detailDialog(rig.window(), QStringLiteral("Unit Signer"), der, QStringLiteral("01"), {});
        QVERIFY(dialog->parsed());
        QTest::qWait(50);
        QCOMPARE(kv(dialog, QStringLiteral("Subject"), QStringLiteral("Organizational Unit")), QStringLiteral("Payments Division"));
        int labels = 0;
        for (QLabel* key : dialog->findChildren<QLabel*>(QStringLiteral("kvLabel"))) {
            if (!key->isVisibleTo(dialog))
                continue;
            ++labels;
            const QFontMetrics metrics(key->font());
            if (!key->wordWrap())
                QVERIFY2(metrics.horizontalAdvance(key->text()) <= key->width(), qPrintable(key->text()));
            const QStringList words = key->text().split(QLatin1Char(' '));
            for (const QString& word : words)
                QVERIFY2(metrics.horizontalAdvance(word) <= key->width(), qPrintable(key->text()));
            QVERIFY2(key->heightForWidth(key->width()) <= key->height(),
                     qPrintable(QStringLiteral("%1: %2 high, needs %3").arg(key->text()).arg(key->height()).arg(key->heightForWidth(key->width()))));
        }
        QVERIFY(labels > 5);
        closeDialogs();
    }

    // Text from a certificate, the token or the account is never taken as markup.
    void outsideTextIsPlain()
    {
        const QString error = test::makeCertWithOpenssl(
            rig.tmp(QString()), QStringLiteral("markup"), QStringLiteral("/CN=<b>Bold<\\/b> <script>x<\\/script>/O=<i>Acme<\\/i>"),
            {QStringLiteral("subjectAltName=DNS:<u>evil.example.test")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QByteArray der = test::readFile(rig.tmp(QStringLiteral("markup.der")));
        _CertDetailDialog* dialog = _detailDialog(rig.window(), QStringLiteral("<b>Bold</b> <script>x</script>"), der, QStringLiteral("01"), {});
        QVERIFY(dialog->parsed());
        QCOMPARE(kv(dialog, QStringLiteral("Subject"), QStringLiteral("Organization")), titleCaseName(QStringLiteral("<i>Acme</i>")));
        QCOMPARE(chipTexts(dialog, QStringLiteral("sanChips")), QStringList{QStringLiteral("<u>evil.example.test")});
        for (QLabel* label : dialog->findChildren<QLabel*>())
            QVERIFY2(label->textFormat() == Qt::PlainText || label->text().isEmpty(), qPrintable(label->objectName()));
        closeDialogs();

        // The profile menu's name and e-mail.
        QCoro::waitFor(ProfileState::instance().adoptAccount(7, QStringLiteral("<b>Mallory</b>"),
                                                               QStringLiteral("<i>m</i>@example.test"), QString()));
        ProfileMenu menu;
        QCOMPARE(menu.findChild<QLabel*>(QStringLiteral("profileMenuName"))->textFormat(), Qt::PlainText);
        QCOMPARE(menu.findChild<QLabel*>(QStringLiteral("profileMenuEmail"))->textFormat(), Qt::PlainText);
        QVERIFY(menu.findChild<QLabel*>(QStringLiteral("profileMenuName"))->text().contains(QStringLiteral("<b>")));
    }

    // The tab's guide with the token coming and going, and registration from its empty
    // state through the register sheet (the first account registers the RSA leaf here).
    void certificatesTabGuideAndRegistration()
    {
        QCoro::waitFor(tokens.refresh());
        auto* tab = new CertificatesTab(rig.window());
        tab->resize(rig.window()->size());
        tab->show();
        QTRY_VERIFY_WITH_TIMEOUT(registry.ready() && !registry.loading(), 60000);
        const auto stepState = [tab](int n) {
            return tab->findChildren<QWidget*>(QStringLiteral("guideStep%1").arg(n)).last()->property("state").toString();
        };
        const auto hint = [tab] {
            const auto labels = shown<QLabel>(tab, QStringLiteral("guideHintText"));
            return labels.isEmpty() ? QString() : labels.first()->text();
        };
        const auto registerShown = [tab] {
            return tab->findChild<QPushButton*>(QStringLiteral("certificatesRegister"))->isVisibleTo(tab);
        };

        // Nothing registered, a registerable certificate on the token.
        QCOMPARE(tab->bodyKind(), QStringLiteral("empty"));
        QCOMPARE(tab->findChild<QLabel*>(QStringLiteral("certificatesCount"))->text(), QStringLiteral("0 registered"));
        QCOMPARE(stepState(1), QStringLiteral("done"));
        QCOMPARE(stepState(2), QStringLiteral("done"));
        QCOMPARE(stepState(3), QStringLiteral("active"));
        QVERIFY(registerShown());
        QVERIFY(!shown<QPushButton>(tab, QStringLiteral("registerNow")).isEmpty());
        // "Register now" shows whole, in the tab's area of the default window and of a
        // window filling an 800x600 screen.
        for (const QSize area : {QSize(1004, 510), QSize(764, 430)}) {
            tab->resize(area);
            const auto registerNow = [tab]() -> QPushButton* {
                for (QPushButton* b : tab->findChildren<QPushButton*>(QStringLiteral("registerNow")))
                    if (b->isVisible())
                        return b;
                return nullptr;
            };
            const auto whole = [&registerNow] {
                QPushButton* now = registerNow();
                return now && now->height() >= now->sizeHint().height()
                    && now->visibleRegion().boundingRect().size() == now->size();
            };
            QTRY_VERIFY_WITH_TIMEOUT(whole(), 30000);
            if (const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR"); !dir.isEmpty())
                tab->grab().save(dir + QStringLiteral("/certificates-guide-%1x%2.png").arg(area.width()).arg(area.height()));
        }
        tab->resize(rig.window()->size());

        // The token goes: waiting for it; no "Register".
        rig.unplugToken();
        QCoro::waitFor(tokens.refresh());
        // The registry recomputes for the empty token (the spinner shows meanwhile).
        QTRY_VERIFY_WITH_TIMEOUT(!registry.loading(), 60000);
        QCOMPARE(hint(), QStringLiteral("Waiting for your token…"));
        QCOMPARE(stepState(1), QStringLiteral("active"));
        QCOMPARE(stepState(3), QStringLiteral("idle"));
        QVERIFY(!registerShown());
        rig.plugToken();
        QCoro::waitFor(tokens.refresh());
        QTRY_VERIFY_WITH_TIMEOUT(!registry.loading(), 60000);

        // Loading with nothing registered: the spinner.
        QCoro::connect(registry.refresh(), this, [] {});
        QCOMPARE(tab->bodyKind(), QStringLiteral("loading"));
        QTRY_VERIFY_WITH_TIMEOUT(!registry.loading(), 60000);
        QCOMPARE(tab->bodyKind(), QStringLiteral("empty"));

        // "Register now" → the sheet → the registration dialog.
        QTest::mouseClick(shown<QPushButton>(tab, QStringLiteral("registerNow")).first(), Qt::LeftButton);
        QTRY_VERIFY(openDialog<_RegisterSheet>());
        _RegisterSheet* sheet = openDialog<_RegisterSheet>();
        const auto entries = sheet->findChildren<ClickableCard*>(QStringLiteral("registerSheetEntry"));
        QCOMPARE(entries.size(), registry.registerableTokenCerts().size());
        ClickableCard* rsa = nullptr;
        for (ClickableCard* entry : entries)
            if (entry->accessibleName() == QLatin1String("Halvex Test Signer RSA, register"))
                rsa = entry;
        QVERIFY(rsa);
        click(rsa);
        QVERIFY(sheet->isClosed());
        QTRY_VERIFY(openDialog<_RegisterDialog>());
        _RegisterDialog* dialog = openDialog<_RegisterDialog>();
        QTest::keyClicks(dialog->pinField(), QString::fromLatin1(test::CertViewsRig::kPin));
        QTest::keyClick(dialog->pinField(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->stage() == _RegisterDialog::_Stage::success, 60000);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("registerDone")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!registry.loading() && tab->bodyKind() == QLatin1String("list"), 60000);

        // One page: "1 registered", valid with its days, no pagination bar.
        QCOMPARE(tab->findChild<QLabel*>(QStringLiteral("certificatesCount"))->text(), QStringLiteral("1 registered"));
        auto cards = shown<ClickableCard>(tab, QStringLiteral("registeredCertCard"));
        QCOMPARE(cards.size(), 1);
        QCOMPARE(cards.first()->findChild<certview::StatusPill*>()->text(), QStringLiteral("Valid"));
        QVERIFY(shown<QWidget>(tab, QStringLiteral("paginationBar")).isEmpty());
        // A tap opens its details with the two slots.
        click(cards.first());
        QTRY_VERIFY(openDialog<_CertDetailDialog>());
        QVERIFY(openDialog<_CertDetailDialog>()->parsed());
        QVERIFY(openDialog<_CertDetailDialog>()->linkSlot());
        closeDialogs();

        delete tab;
    }

    // One token with a registered (by the tab above), a registerable, an expired and a
    // revoked certificate;
    // then the chain cannot be fetched and the registerable one is untrusted.
    void tokenDetailsTellEachCase()
    {
        _TokenDetailsDialog* dialog = showTokenDetails(rig.window());
        QVERIFY(registry.loading()); // the dialog asked for a refresh
        // Until the first complete refresh, unregistered certificates are being verified.
        QCOMPARE(registrationOf(tokenCard(dialog, QStringLiteral("leaf-ec"))), QStringLiteral("Verifying — trust chain & revocation…"));
        QTRY_VERIFY_WITH_TIMEOUT(!registry.loading() && registry.ready(), 60000);

        const QDateTime now = QDateTime::currentDateTimeUtc();
        struct Row {
            const char* name;
            QString registration;
            QString expires;
        };
        const auto expiresOf = [&](const char* name) {
            return certview::tokenExpiry(rig.tokenCert(QLatin1String(name)).notAfter, now).text;
        };
        const QList<Row> rows{
            {"leaf-rsa", QStringLiteral("registered"), expiresOf("leaf-rsa")},
            {"leaf-ec", QStringLiteral("button"), expiresOf("leaf-ec")},
            {"leaf-expired", QStringLiteral("Expired — cannot register"), expiresOf("leaf-expired")},
            {"leaf-revoked", QStringLiteral("Revoked — cannot register"), expiresOf("leaf-revoked")},
        };
        QCOMPARE(shown<ClickableCard>(dialog, QStringLiteral("tokenCertCard")).size(), rows.size());
        for (const Row& row : rows) {
            ClickableCard* card = tokenCard(dialog, QLatin1String(row.name));
            QVERIFY2(card, row.name);
            QCOMPARE(registrationOf(card), row.registration);
            QCOMPARE(card->findChild<QLabel*>(QStringLiteral("certExpires"))->text(), row.expires);
        }
        QVERIFY(expiresOf("leaf-expired").startsWith(QStringLiteral("Expired (")));
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("tokenTitle"))->property("text").toString().isEmpty(), false);

        // A tap on a card opens its details; the register button opens registration only.
        click(tokenCard(dialog, QStringLiteral("leaf-rsa")));
        QTRY_VERIFY(openDialog<_CertDetailDialog>());
        openDialog<_CertDetailDialog>()->closeLayer();
        QTest::mouseClick(tokenCard(dialog, QStringLiteral("leaf-ec"))->findChild<QPushButton*>(QStringLiteral("registerThisCert")),
                          Qt::LeftButton);
        QTRY_VERIFY(openDialog<_RegisterDialog>());
        QVERIFY(!openDialog<_CertDetailDialog>());
        openDialog<_RegisterDialog>()->closeLayer();

        // The issuer's certificate cannot be fetched: that says nothing about the issuer's
        // standing, and "Check again" asks once more.
        rig.serveChain(false);
        const QString repository = registry.caRepositoryUrl();
        registry.resetForTests();
        registry.setCaRepositoryUrl(rig.baseUrl() + QStringLiteral("/nothing-here"));
        registry.setTimings({3s});
        rig.refreshRegistry();
        QCOMPARE(registrationOf(tokenCard(dialog, QStringLiteral("leaf-ec"))),
                 QStringLiteral("Not checked — the issuer's certificate could not be fetched"));
        QVERIFY(!registry.isUntrusted(rig.tokenCert(QStringLiteral("leaf-ec"))));
        rig.serveChain(true);
        registry.setCaRepositoryUrl(repository);
        auto* again = tokenCard(dialog, QStringLiteral("leaf-ec"))->findChild<QPushButton*>(QStringLiteral("checkAgain"));
        QVERIFY(again);
        QTest::mouseClick(again, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(registrationOf(tokenCard(dialog, QStringLiteral("leaf-ec"))), QStringLiteral("button"), 60000);
        registry.resetForTests();
        registry.setTimings({3s});
        rig.refreshRegistry();

        // The token is pulled out while the dialog is open.
        rig.unplugToken();
        QCoro::waitFor(tokens.refresh());
        QCOMPARE(shown<QLabel>(dialog, QStringLiteral("tokenCertsEmptyText")).value(0)->text(), QStringLiteral("No certificates found"));
        rig.plugToken();
        QCoro::waitFor(tokens.refresh());
        QCOMPARE(shown<ClickableCard>(dialog, QStringLiteral("tokenCertCard")).size(), rows.size());
        // A click on the dimmed backing closes it.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        QVERIFY(dialog->isClosed());
    }

    // Registration with the right PIN from the token details: the dialog cannot be
    // dismissed while it works, the back end lists the certificate, the token details
    // show it registered at once, and halvex-host accepts the link code shown.
    void registersWithTheRightPin()
    {
        rig.refreshRegistry();
        QVERIFY(registry.isRegisterable(rig.tokenCert(QStringLiteral("leaf-ec"))));
        _TokenDetailsDialog* details = showTokenDetails(rig.window());
        QTRY_VERIFY_WITH_TIMEOUT(!registry.loading(), 60000);
        QTest::mouseClick(tokenCard(details, QStringLiteral("leaf-ec"))->findChild<QPushButton*>(QStringLiteral("registerThisCert")),
                          Qt::LeftButton);
        QTRY_VERIFY(openDialog<_RegisterDialog>());
        _RegisterDialog* dialog = openDialog<_RegisterDialog>();
        QCOMPARE(dialog->stage(), _RegisterDialog::_Stage::input);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dialog->pinField()));
        QCOMPARE(dialog->pinField()->echoMode(), QLineEdit::Password);

        // An empty PIN does nothing.
        dialog->submit();
        QCOMPARE(dialog->stage(), _RegisterDialog::_Stage::input);

        QTest::keyClicks(dialog->pinField(), QString::fromLatin1(test::CertViewsRig::kPin));
        QTest::keyClick(dialog->pinField(), Qt::Key_Return);
        QCOMPARE(dialog->stage(), _RegisterDialog::_Stage::working);
        QVERIFY(!dialog->pinField()); // the field and its PIN are gone
        // While working nothing dismisses it, and a second submit starts nothing.
        QVERIFY(!dialog->findChild<QToolButton*>(QStringLiteral("registerClose"))->isVisibleTo(dialog));
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        dialog->requestClose();
        dialog->submit();
        QVERIFY(dialog->isOpen());
        QCOMPARE(dialog->stage(), _RegisterDialog::_Stage::working);

        QTRY_VERIFY_WITH_TIMEOUT(dialog->stage() != _RegisterDialog::_Stage::working, 60000);
        QVERIFY2(dialog->stage() == _RegisterDialog::_Stage::success, qPrintable(dialog->error()));
        const QString code = dialog->linkCode();
        QVERIFY(code.startsWith(QStringLiteral("TAVRO-")));
        QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("registerStageTitle"))->text() == QStringLiteral("Certificate registered"));

        // Registered at once in the token details, before any refresh.
        QCOMPARE(registrationOf(tokenCard(details, QStringLiteral("leaf-ec"))), QStringLiteral("registered"));
        // The back end lists it.
        bool listed = false;
        for (const QJsonValue& c : rig.registeredAtBackEnd())
            listed = listed || c.toObject().value(QStringLiteral("thumbprint")).toString() == rig.thumbprint(QStringLiteral("leaf-ec"));
        QVERIFY(listed);

        // A tap on the code copies it; halvex-host links with it.
        QTest::mouseClick(dialog->findChild<QAbstractButton*>(QStringLiteral("linkCodeBox")), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), code);
        QString output;
        QCOMPARE(rig.runHost({QStringLiteral("link"), QGuiApplication::clipboard()->text(), QStringLiteral("--server"), rig.baseUrl(),
                              QStringLiteral("--host-name"), QStringLiteral("Front Desk")},
                             &output),
                 0);
        QVERIFY2(output.startsWith(QStringLiteral("LINKED")), qPrintable(output));

        // "Done" closes at once and refreshes in the background.
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("registerDone")), Qt::LeftButton);
        QVERIFY(dialog->isClosed());
        QVERIFY(tokens.checking() || registry.loading());
        QTRY_VERIFY_WITH_TIMEOUT(!tokens.checking() && !registry.loading(), 60000);
    }

    void registrationFailures_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QSize>("window"); // the default window, and one filling an 800x600 screen
        QTest::newRow("wrong PIN") << "leaf-rsa" << "9999" << "Incorrect PIN — " << QSize(1040, 640);
        QTest::newRow("back end refuses") << "leaf-ec" << test::CertViewsRig::kPin
                                          << "This certificate is registered to another account." << QSize(800, 560);
    }
    void registrationFailures()
    {
        QFETCH(QString, cert);
        QFETCH(QString, pin);
        QFETCH(QString, message);
        QFETCH(QSize, window);
        rig.window()->resize(window);
        const auto restore = qScopeGuard([this] { rig.window()->resize(1000, 720); });
        // Another account, for which the first account's certificates are new.
        QVERIFY(rig.signUpNew(QStringLiteral("Bo Lind")).isEmpty());
        rig.refreshRegistry();
        QVERIFY(registry.isRegisterable(rig.tokenCert(cert)));

        _RegisterDialog* dialog = showRegisterFlow(rig.window(), rig.tokenCert(cert));
        QTest::keyClicks(dialog->pinField(), pin);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("registerSubmit")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->stage() == _RegisterDialog::_Stage::failure, 60000);
        QVERIFY2(dialog->findChild<QLabel*>(QStringLiteral("registerError"))->text().startsWith(message),
                 qPrintable(dialog->error()));
        QVERIFY(!registry.isRegistered(rig.tokenCert(cert)));
        // Both buttons show whole inside the card, focused "Try again" included.
        QTest::qWait(50);
        for (const char* name : {"registerFailClose", "registerTryAgain"}) {
            auto* button = dialog->findChild<QPushButton*>(QLatin1String(name));
            // The size it asks for in the state it is in now (focused or not).
            button->style()->unpolish(button);
            button->style()->polish(button);
            QVERIFY2(button->height() >= button->sizeHint().height(),
                     qPrintable(QStringLiteral("%1: %2 high, needs %3").arg(QLatin1String(name)).arg(button->height()).arg(button->sizeHint().height())));
            const QRect shown(button->mapTo(dialog->card(), QPoint(0, 0)), button->size());
            QVERIFY2(dialog->card()->rect().contains(shown), name);
        }
        if (const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR"); !dir.isEmpty())
            rig.window()->grab().save(dir + QStringLiteral("/register-failure-%1x%2.png").arg(window.width()).arg(window.height()));
        // "Try again": back to an empty PIN field.
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("registerTryAgain")), Qt::LeftButton);
        QCOMPARE(dialog->stage(), _RegisterDialog::_Stage::input);
        QVERIFY(dialog->pinField()->text().isEmpty());
    }

    // An answer that comes after the dialog was closed is dropped. (The other leaves
    // belong to the first account by now; the dialog registers what it is given.)
    void answerAfterCloseIsDropped()
    {
        QVERIFY(rig.signUpNew(QStringLiteral("Cy Moor")).isEmpty());
        rig.refreshRegistry();
        QPointer<_RegisterDialog> dialog = showRegisterFlow(rig.window(), rig.tokenCert(QStringLiteral("leaf-revoked")));
        QTest::keyClicks(dialog->pinField(), QString::fromLatin1(test::CertViewsRig::kPin));
        dialog->submit();
        dialog->closeLayer();
        QTRY_VERIFY(!dialog);
        // The registration itself goes on and lands in the registry.
        QTRY_VERIFY_WITH_TIMEOUT(registry.isRegistered(rig.tokenCert(QStringLiteral("leaf-revoked"))), 60000);
        QVERIFY(!openDialog<_RegisterDialog>());
    }

    // Pages of five: two pages, the expired certificate says so, and the page index
    // clamped when the list shrinks.
    void certificatesTabPages()
    {
        QVERIFY(rig.signUpNew(QStringLiteral("Dee Park")).isEmpty());
        auto* tab = new CertificatesTab(rig.window());
        tab->resize(rig.window()->size());
        tab->show();
        // Eleven, the expired leaf among them.
        QVERIFY(rig.registerAtBackEnd(rig.pkiPath(QStringLiteral("leaf-expired.pem")), rig.pkiPath(QStringLiteral("leaf-expired.key.pem"))) > 0);
        for (int i = 0; i < 10; ++i) {
            const QString name = QStringLiteral("many-%1").arg(i);
            QVERIFY(test::makeCertWithOpenssl(rig.tmp(QString()), name, QStringLiteral("/CN=Many %1").arg(i), {}).isEmpty());
            QVERIFY(rig.registerAtBackEnd(rig.tmp(name + QStringLiteral(".pem")), rig.tmp(name + QStringLiteral(".key.pem"))) > 0);
        }
        rig.refreshRegistry();
        QCOMPARE(tab->findChild<QLabel*>(QStringLiteral("certificatesCount"))->text(), QStringLiteral("11 registered"));
        QCOMPARE(shown<ClickableCard>(tab, QStringLiteral("registeredCertCard")).size(), 5);
        QVERIFY(!shown<QWidget>(tab, QStringLiteral("paginationBar")).isEmpty());
        // The cards stand 10 apart.
        {
            QList<ClickableCard*> cards = shown<ClickableCard>(tab, QStringLiteral("registeredCertCard"));
            std::sort(cards.begin(), cards.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
            for (qsizetype i = 1; i < cards.size(); ++i)
                QCOMPARE(cards.at(i)->y() - (cards.at(i - 1)->y() + cards.at(i - 1)->height()), 10);
        }
        QStringList pills;
        for (int page = 0; page < 3; ++page) {
            tab->setPage(page);
            for (auto* card : shown<ClickableCard>(tab, QStringLiteral("registeredCertCard")))
                if (auto* pill = card->findChild<certview::StatusPill*>())
                    pills << pill->text();
        }
        QCOMPARE(pills.count(QStringLiteral("Expired")), 1);
        QCOMPARE(pills.size(), 11);
        QCOMPARE(shown<ClickableCard>(tab, QStringLiteral("registeredCertCard")).size(), 1);

        // The list shrinks (another account with six): the third page becomes the second.
        QVERIFY(rig.signUpNew(QStringLiteral("Eve Stone")).isEmpty());
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("six-%1").arg(i);
            QVERIFY(test::makeCertWithOpenssl(rig.tmp(QString()), name, QStringLiteral("/CN=Six %1").arg(i), {}).isEmpty());
            QVERIFY(rig.registerAtBackEnd(rig.tmp(name + QStringLiteral(".pem")), rig.tmp(name + QStringLiteral(".key.pem"))) > 0);
        }
        rig.refreshRegistry();
        QCOMPARE(tab->page(), 1);
        QCOMPARE(shown<ClickableCard>(tab, QStringLiteral("registeredCertCard")).size(), 1);
        delete tab;
    }
};

QTEST_MAIN(TestCertificateViews)
#include "tst_certificate_views.moc"
