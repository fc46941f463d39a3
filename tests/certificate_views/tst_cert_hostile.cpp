// Certificate names as a certificate writes them: a certificate whose common name is
// "Trusted Bank, Legal Dept" (an escaped comma in its distinguished name) put on the
// SoftHSM2 token next to the test PKI's, read through the real local-sign helper and
// registered with halvex-devserver, which lists its subject as RFC 4514 text. The token
// details, the certificates tab, the registration flow and the detail dialogs show the
// whole name, as plain text, cut only with an ellipsis and the whole name in the tooltip.

#include "cert_views_rig.h"

#include "features/certificates/cert_detail_dialog.h"
#include "features/certificates/cert_widgets.h"
#include "features/certificates/certificates_tab.h"
#include "features/certificates/register_dialog.h"
#include "features/certificates/token_views.h"
#include "features/shell/shell_hooks.h"
#include "services/cert_registry.h"
#include "services/token/token_service.h"
#include "support/hostile_values.h"
#include "widgets/modal_layer.h"
#include "widgets/outside_label.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace halvex;
using halvex::certview::ClickableCard;
using namespace std::chrono_literals;

namespace {

// The comma and space are the point: a reader that splits the distinguished name at commas would
// show only "Trusted Bank".
const QString kName = QStringLiteral("Trusted Bank, Legal Dept");

// True only when the file opened and took all the bytes. An existing file is truncated first.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Captures the whole top-level window, not just the widget, and leaves that window at the given
// size for whatever runs next. Saving has no influence on the test result.
void saveShot(QWidget* widget, const QSize& size, const QString& name)
{
    QString dir = qEnvironmentVariable("HALVEX_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("halvex-cert-screens"));
    QDir().mkpath(dir);
    widget->window()->resize(size);
    // Lets the event loop run so that the resize reaches the layouts before the window is grabbed.
    QTest::qWait(50);
    widget->window()->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// Returns the first descendant with this object name that passes the filter, or null.
// isVisibleTo(root) judges visibility relative to root, so hidden pages inside it are skipped even
// if root itself is not on screen. An empty filter accepts any match.
template <typename T>
T* shownChild(QWidget* root, const QString& name, const std::function<bool(T*)>& which = {})
{
    for (T* w : root->findChildren<T*>(name))
        if (w->isVisibleTo(root) && (!which || which(w)))
            return w;
    return nullptr;
}

} // namespace

// Puts one certificate with a comma in its name on the token and into the back end, then opens the
// views on it. initTestCase does that setup and fills the fields the test functions compare
// against; Qt Test runs it first, then the functions in declared order, with cleanup after each.
// They share the rig's window, its token service and the registry, so a function must leave no
// dialog open and no other token selected. The last one switches to a second token store for its
// duration and needs the certificate file written by the setup.
class TestCertHostile : public QObject {
    Q_OBJECT

    test::CertViewsRig rig;
    // Certificate and private key together; the key is needed both for loading the token and for
    // proving possession at the back end.
    test::Issued _legal;
    // Lower-case SHA-1 hex. Comparisons lower the other side too, because its letter case may
    // differ.
    QString _thumbprint;
    // The back end's id of the certificate, 0 until it is registered.
    qint64 _id = 0;

    // pkcs11-tool on the rig's token 1, as make-token loads it.
    QString p11(const QStringList& args)
    {
        // Module and token are put before the caller's arguments, so callers add only login and
        // object options. The result is empty on success and otherwise the tool's error output.
        QProcess tool;
        tool.start(QStringLiteral("pkcs11-tool"),
                   QStringList{QStringLiteral("--module"), qEnvironmentVariable("HALVEX_TEST_PKCS11_MODULE"),
                               QStringLiteral("--token-label"), QStringLiteral("Halvex Token 1")}
                       + args);
        if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
            return QString::fromUtf8(tool.readAllStandardError());
        return {};
    }

    // Asks the open layers to close, then waits, because a layer may take some turns of the event
    // loop to go away. Dialog pointers obtained earlier must not be used after this.
    void closeDialogs()
    {
        for (ModalLayer* layer : rig.window()->findChildren<ModalLayer*>())
            if (!layer->isClosed())
                layer->requestClose();
        QTRY_VERIFY(!ModalLayer::topIn(rig.window()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Must come first: the PKI files, the token and the signed-in account used below come from
        // it.
        const QString error = rig.setUp();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The p11 helper and the last test pass this variable to pkcs11-tool, so a missing value
        // is reported here rather than as a tool failure later.
        QVERIFY2(!qEnvironmentVariable("HALVEX_TEST_PKCS11_MODULE").isEmpty(), "make-token names the module");

        // A signer issued by the PKI's issuing CA, named with a comma.
        const test::Issued ca = test::loadIssued(rig.pkiPath(QStringLiteral("intermediate-ca.pem")),
                                                 rig.pkiPath(QStringLiteral("intermediate-ca.key.pem")));
        // An empty certificate means that loading the CA files failed.
        QVERIFY(!ca.der.isEmpty());
        test::CertOptions options;
        options.cn = kName;
        // Only the address is stored, so ca has to stay alive until issue() has returned.
        options.issuer = &ca;
        options.serialHex = "7E57C0AA";
        _legal = test::issue(options);
        QVERIFY(!_legal.der.isEmpty());
        // Lower-cased once here, to match the lowered values it is compared with.
        _thumbprint = test::sha1Hex(_legal.der).toLower();

        // Onto the token: its key pair and certificate under an id of their own.
        const QString key = rig.tmp(QStringLiteral("legal.key.pem"));
        const QString pub = rig.tmp(QStringLiteral("legal.pub.der"));
        const QString cert = rig.tmp(QStringLiteral("legal.der"));
        // The files stay in the rig's directory; hostileTokenLabel loads legal.der a second time.
        QVERIFY(writeFile(key, test::keyPem(_legal)));
        QVERIFY(writeFile(cert, _legal.der));
        QProcess openssl;
        // Derives the public half from the private key file, since the token stores the two as
        // separate objects and each is written by its own call.
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                                                  QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), pub});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        const QString pin = QString::fromLatin1(test::CertViewsRig::kPin);
        // All three objects get the same id and label. PKCS #11 software pairs a certificate with
        // its private key by that id, so a differing one would leave the certificate without a
        // usable key.
        const QStringList object{QStringLiteral("--id"), QStringLiteral("21"), QStringLiteral("--label"), QStringLiteral("Legal Dept")};
        // Storing a private key requires the user PIN, hence the login. --usage-sign marks the key
        // as one for signing.
        QString failed = p11(QStringList{QStringLiteral("--login"), QStringLiteral("--pin"), pin, QStringLiteral("--write-object"), key,
                                         QStringLiteral("--type"), QStringLiteral("privkey"), QStringLiteral("--usage-sign")}
                             + object);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        failed = p11(QStringList{QStringLiteral("--login"), QStringLiteral("--pin"), pin, QStringLiteral("--write-object"), pub,
                                 QStringLiteral("--type"), QStringLiteral("pubkey"), QStringLiteral("--usage-sign")}
                     + object);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        // The certificate is a public object and is written without logging in.
        failed = p11(QStringList{QStringLiteral("--write-object"), cert, QStringLiteral("--type"), QStringLiteral("cert")} + object);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        // The token service has to read the token again to see the new objects. Finding the PKI's
        // own leaf-rsa shows that a list has arrived; tokenDetails checks for the new certificate
        // itself.
        QCoro::waitFor(TokenService::instance().refresh());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.tokenCert(QStringLiteral("leaf-rsa")).thumbprint.isEmpty(), 30000);

        // Registered with the back end, which lists the subject as RFC 4514 text.
        _id = rig.registerAtBackEnd(_legal);
        // An id of 0 means that the registration failed.
        QVERIFY(_id > 0);
        rig.refreshRegistry();
        // Without this flag, a list lacking the certificate would skip the checks in the loop and
        // pass unnoticed.
        bool listed = false;
        for (const RegisteredCert& c : CertRegistry::instance().registered())
            if (c.id == _id) {
                listed = true;
                // The C++ literal holds a single backslash: the listed subject must contain
                // Trusted Bank\, Legal Dept, with the comma escaped.
                QVERIFY2(c.subject.contains(QStringLiteral("Trusted Bank\\, Legal Dept")), qPrintable(c.subject));
                // commonName() must undo that escape and must not stop at the comma.
                QCOMPARE(c.commonName(), kName);
            }
        QVERIFY(listed);
    }

    // Also runs after a failed test, so a dialog left open by an early return does not cover the
    // next test's views.
    void cleanup() { closeDialogs(); }

    // The token's certificate as the token details list it, and its detail dialog.
    void tokenDetails()
    {
        // An empty thumbprint stands for "not found" after the loop.
        SignerCert onToken;
        for (const SignerCert& c : TokenService::instance().allCerts())
            if (c.thumbprint.toLower() == _thumbprint)
                onToken = c;
        QVERIFY2(!onToken.thumbprint.isEmpty(), "the helper reads the new certificate from the token");
        QCOMPARE(onToken.subjectCn, kName);

        _TokenDetailsDialog* dialog = showTokenDetails(rig.window());
        // The cards may appear some time after the dialog opens, so this polls for up to 30
        // seconds. The macro keeps no result, which is why the same search is repeated below to
        // get the pointer.
        QTRY_VERIFY_WITH_TIMEOUT(shownChild<ClickableCard>(dialog, QStringLiteral("tokenCertCard"),
                                                           [&](ClickableCard* c) { return c->property("thumbprint").toString().toLower() == _thumbprint; }),
                                 30000);
        ClickableCard* card = shownChild<ClickableCard>(dialog, QStringLiteral("tokenCertCard"),
                                                        [&](ClickableCard* c) { return c->property("thumbprint").toString().toLower() == _thumbprint; });
        test::checkShownValue(card->findChild<QLabel*>(QStringLiteral("tokenCertTitle")), kName, QStringLiteral("token card title"));
        // A failed check inside a helper returns only from the helper. This line, repeated after
        // such calls, ends the test function as well.
        QVERIFY(!QTest::currentTestFailed());
        // The name read to assistive technology is the full one, even where the visible title is
        // cut.
        QCOMPARE(card->accessibleName(), kName + QStringLiteral(", show certificate details"));
        // The title is looked up inside the card first and in the whole dialog if the card has
        // none.
        test::checkShownValue(card->findChild<QLabel*>(QStringLiteral("tokenTitle")) ? card->findChild<QLabel*>(QStringLiteral("tokenTitle"))
                                                                                     : dialog->findChild<QLabel*>(QStringLiteral("tokenTitle")),
                              QStringLiteral("Halvex Token 1"), QStringLiteral("token title"));
        QVERIFY(!QTest::currentTestFailed());
        test::checkAllPlain(dialog, QStringLiteral("token details"));
        QVERIFY(!QTest::currentTestFailed());
        // Taken at a wide and a narrow size, the narrow one leaving less room for the long name.
        saveShot(dialog, QSize(1100, 720), QStringLiteral("hostile-token-details-1100"));
        saveShot(dialog, QSize(800, 600), QStringLiteral("hostile-token-details-800"));
        // Leaves the window free of modal layers, so the detail dialog below opens on its own.
        closeDialogs();

        _CertDetailDialog* detail = showCertDetail(rig.window(), onToken);
        QVERIFY(detail);
        test::checkShownValue(detail->findChild<QLabel*>(QStringLiteral("heroTitle")), kName, QStringLiteral("detail title"));
        QVERIFY(!QTest::currentTestFailed());
        test::checkShownValue(detail->findChild<QLabel*>(QStringLiteral("kv:Subject/Common Name")), kName,
                              QStringLiteral("detail common name"));
        QVERIFY(!QTest::currentTestFailed());
        QLabel* issuer = detail->findChild<QLabel*>(QStringLiteral("heroIssuer"));
        QVERIFY(issuer);
        // With plain text format, Qt shows any tags in an issuer name as characters instead of
        // rendering them.
        QCOMPARE(issuer->textFormat(), Qt::PlainText);
        // The name sits between U+2068 and U+2069, the first strong isolate and its end mark, so
        // right-to-left characters in it cannot reorder the words "Issued by" around it.
        QCOMPARE(outsideFullText(issuer), QStringLiteral("Issued by \u2068Halvex Test Issuing CA\u2069"));
        test::checkAllPlain(detail, QStringLiteral("detail"));
        QVERIFY(!QTest::currentTestFailed());
        saveShot(detail, QSize(1100, 720), QStringLiteral("hostile-cert-detail-1100"));
        saveShot(detail, QSize(800, 600), QStringLiteral("hostile-cert-detail-800"));
        closeDialogs();

        // The registration dialog names it the same way.
        _RegisterDialog* reg = showRegisterFlow(rig.window(), onToken);
        QVERIFY(reg);
        test::checkShownValue(reg->findChild<QLabel*>(QStringLiteral("registerSubject")), kName, QStringLiteral("register subject"));
        QVERIFY(!QTest::currentTestFailed());
        saveShot(reg, QSize(800, 600), QStringLiteral("hostile-register-800"));
    }

    // The certificates tab lists it by its whole name, and its registered details say it too.
    void certificatesTab()
    {
        // Child of the rig's window but in no layout, so it is sized and shown by hand. The parent
        // owns it if a check returns early; otherwise it is deleted at the end.
        auto* tab = new CertificatesTab(rig.window());
        tab->resize(rig.window()->size());
        tab->show();
        // The tab shows its list only once loading is done, hence the long wait.
        QTRY_VERIFY_WITH_TIMEOUT(tab->bodyKind() == QLatin1String("list"), 60000);
        // The only certificate this account registered: on the first page.
        ClickableCard* card = shownChild<ClickableCard>(tab, QStringLiteral("registeredCertCard"),
                                                        [&](ClickableCard* c) { return c->property("certId").toLongLong() == _id; });
        QVERIFY2(card, "the registered certificate has its card");
        test::checkShownValue(card->findChild<QLabel*>(QStringLiteral("registeredCertName")), kName, QStringLiteral("tab name"));
        QVERIFY(!QTest::currentTestFailed());
        test::checkAllPlain(card, QStringLiteral("tab card"));
        QVERIFY(!QTest::currentTestFailed());
        saveShot(tab, QSize(1100, 720), QStringLiteral("hostile-certificates-tab-1100"));
        saveShot(tab, QSize(800, 600), QStringLiteral("hostile-certificates-tab-800"));

        // Starts from the registry's entry, whose name comes from the escaped subject text, unlike
        // tokenDetails, which starts from the certificate read off the token.
        RegisteredCert registered;
        for (const RegisteredCert& c : CertRegistry::instance().registered())
            if (c.id == _id)
                registered = c;
        _CertDetailDialog* detail = showRegisteredCertDetail(rig.window(), registered);
        QVERIFY(detail);
        test::checkShownValue(detail->findChild<QLabel*>(QStringLiteral("heroTitle")), kName, QStringLiteral("registered detail title"));
        QVERIFY(!QTest::currentTestFailed());
        saveShot(detail, QSize(800, 600), QStringLiteral("hostile-registered-detail-800"));
        // Goes before the next test so that the tab does not stay in the shared window. The detail
        // dialog is still open and is left to cleanup.
        delete tab;
    }

    // A token whose own label is markup with a right-to-left override: the chip, its
    // tooltip and name, and the token details say it literally, cleaned.
    void hostileTokenLabel()
    {
        // A token store of its own with that one token and the certificate on it.
        const QString dir = rig.tmp(QStringLiteral("hostile-token"));
        // The directory has to exist before SoftHSM2 is pointed at it by the configuration below.
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/tokens")));
        const QString conf = dir + QStringLiteral("/softhsm2.conf");
        QVERIFY(writeFile(conf, "directories.tokendir = " + dir.toUtf8() + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n"));
        // Kept so that the rig's own token store can be selected again at the end.
        const QByteArray previous = qgetenv("SOFTHSM2_CONF");
        // The variable belongs to this process and is inherited by the children started from here
        // on, so softhsm2-util and pkcs11-tool both work on the new store.
        qputenv("SOFTHSM2_CONF", conf.toUtf8());
        // U+202E makes the letters after it run right to left, so "nekot" would be displayed as
        // "token". The tags would turn "Bank" bold if the label were taken as rich text.
        const QString label = QStringLiteral("<b>Bank</b>\u202Enekot");
        QProcess init;
        // --free picks an unused slot, so no slot number has to be known. The token gets the rig's
        // user PIN and a separate security officer PIN.
        init.start(QStringLiteral("softhsm2-util"), {QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"), label,
                                                      QStringLiteral("--pin"), QString::fromLatin1(test::CertViewsRig::kPin),
                                                      QStringLiteral("--so-pin"), QStringLiteral("87654321")});
        QVERIFY(init.waitForFinished(30000) && init.exitCode() == 0);
        QProcess put;
        // Finds the token by its raw label, override included. Only the certificate is stored
        // here, without a key, which is enough for showing it.
        put.start(QStringLiteral("pkcs11-tool"), {QStringLiteral("--module"), qEnvironmentVariable("HALVEX_TEST_PKCS11_MODULE"),
                                                  QStringLiteral("--token-label"), label, QStringLiteral("--write-object"),
                                                  rig.tmp(QStringLiteral("legal.der")), QStringLiteral("--type"), QStringLiteral("cert"),
                                                  QStringLiteral("--id"), QStringLiteral("21"), QStringLiteral("--label"), QStringLiteral("Legal Dept")});
        QVERIFY2(put.waitForFinished(30000) && put.exitCode() == 0, put.readAllStandardError().constData());
        QCoro::waitFor(TokenService::instance().refresh());
        // The rig's label "Halvex Token 1" does not contain "Bank", so this becomes true only once
        // the service has read the new store.
        QTRY_VERIFY_WITH_TIMEOUT(TokenService::instance().tokenLabel().contains(QStringLiteral("Bank")), 30000);
        // Only the invisible override is dropped; the tags remain as ordinary characters.
        const QString shown = QStringLiteral("<b>Bank</b>nekot");

        auto* chip = new _TokenChip(rig.window());
        chip->show();
        QCOMPARE(chip->label(), shown);
        QVERIFY2(!test::hasHiddenFormatting(chip->accessibleName()), qPrintable(chip->accessibleName()));
        // Direction isolates are stripped before comparing. startsWith leaves room for further
        // text after the label in the tooltip.
        QVERIFY2(test::withoutIsolates(toolTipShownText(chip->toolTip())).startsWith(shown), qPrintable(chip->toolTip()));
        saveShot(chip, QSize(800, 600), QStringLiteral("hostile-token-chip-800"));
        delete chip;

        _TokenDetailsDialog* dialog = showTokenDetails(rig.window());
        QTRY_VERIFY(dialog->findChild<QLabel*>(QStringLiteral("tokenTitle")));
        test::checkShownValue(dialog->findChild<QLabel*>(QStringLiteral("tokenTitle")), shown, QStringLiteral("token title"));
        QVERIFY(!QTest::currentTestFailed());
        test::checkAllPlain(dialog, QStringLiteral("token details"));
        saveShot(dialog, QSize(800, 600), QStringLiteral("hostile-token-label-details-800"));
        closeDialogs();

        // Selects the earlier token store again; the refresh makes the token service read it, as
        // it would otherwise still hold the hostile label.
        qputenv("SOFTHSM2_CONF", previous);
        QCoro::waitFor(TokenService::instance().refresh());
    }
};

// Creates the application object and runs the class. The .moc include below is needed because a
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestCertHostile)
#include "tst_cert_hostile.moc"
