// The diagnostics report after a real run: the application signed in with a password,
// received a document from a host, signed it on the SoftHSM2 token with the PIN; the
// report (and the log file it quotes) holds none of those secrets, nor the session's
// token, nor the document's content or hash.
#include "sign_dialog_rig.h"

#include "features/settings/settings_page.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/diagnostics.h"
#include "services/log_file.h"
#include "services/sign_request_service.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

using namespace halvex;

class TestSettingsDiagnostics : public QObject {
    Q_OBJECT
    QTemporaryDir _logs;
    std::unique_ptr<test::SignDialogRig> _rig;

private Q_SLOTS:
    void initTestCase()
    {
        // Everything the run logs goes to the file, as in the application.
        LogFile::install(_logs.filePath(QStringLiteral("halvex-user.log")));
        _rig = std::make_unique<test::SignDialogRig>();
        const QString failure = _rig->setUp();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanupTestCase()
    {
        _rig.reset();
        LogFile::uninstall();
    }

    void reportHoldsNoSecret()
    {
        QVERIFY(AuthSession::instance().token().has_value());
        const QString sessionToken = *AuthSession::instance().token();
        QVERIFY(sessionToken.size() >= 8);

        // A document from the host, viewed, then signed with the PIN.
        QTemporaryDir dir;
        const QByteArray content = "Confidential contract: salary 123 456 per year.\n";
        const QString path = dir.filePath(QStringLiteral("contract.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        test::HostRun host = _rig->startHost({QStringLiteral("sign"), QStringLiteral("--file"), path,
                                              QStringLiteral("--document"), path, QStringLiteral("--seal"),
                                              QStringLiteral("--session"), QStringLiteral("diag-doc")});
        QTRY_VERIFY_WITH_TIMEOUT(_rig->dialog() && _rig->dialog()->isVisible(), 20000);
        QPointer<_SignRequestDialog> d = _rig->dialog();
        QPushButton* view = d->findChild<QPushButton*>(QStringLiteral("viewButton"));
        QVERIFY(view);
        QTRY_VERIFY(view->isVisible() && view->width() > 0);
        QTest::mouseClick(view, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!_rig->openedFiles.isEmpty(), 20000);
        QTest::keyClicks(d->pinField(), QString::fromLatin1(test::TokenFixture::kPin));
        QTest::keyClick(d->pinField(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!d || d->isClosed(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(host.process->state() == QProcess::NotRunning, 20000);
        QCOMPARE(host.process->exitCode(), 0);

        // The registry as the home shell keeps it.
        QCoro::waitFor(CertRegistry::instance().refresh());
        QVERIFY(CertRegistry::instance().ready());

        // The page's "Copy diagnostics", as the user takes it.
        SettingsPage page;
        page.resize(900, 700);
        page.show();
        QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("copyDiagnostics")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.diagnosticsStatus(), QStringLiteral("Diagnostics copied to the clipboard"), 60000);
        const QString report = QGuiApplication::clipboard()->text();
        if (const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR"); !dir.isEmpty()) {
            QFile copy(dir + QStringLiteral("/diagnostics.txt"));
            if (copy.open(QIODevice::WriteOnly))
                copy.write(report.toUtf8());
        }

        // What support needs is there.
        for (const QString& part : {QStringLiteral("Version: 1.0.2"), QStringLiteral("Qt: "), QStringLiteral("OpenSSL: "),
                                    QStringLiteral("libsodium: "), QStringLiteral("Back end: "), QStringLiteral("answers (HTTP"),
                                    QStringLiteral("Signed in: yes"), QStringLiteral("Channel: connected"),
                                    QStringLiteral("Token check: Found"),
                                    QStringLiteral("Log (last 200 lines):")})
            QVERIFY2(report.contains(part), qPrintable(part + QStringLiteral("\n\n") + report));
        // The traffic counts have seen the back end's answers and the channel's messages.
        static const QRegularExpression traffic(QStringLiteral(
            "Received since start: [1-9]\\d* HTTP answers, [1-9]\\d* bytes; [1-9]\\d* channel messages, [1-9]\\d* bytes"));
        QVERIFY2(traffic.match(report).hasMatch(), qPrintable(report));
        // The registered certificate is named as such.
        const QString registered = _rig->token().thumbprint(QStringLiteral("leaf-rsa")) + QStringLiteral(": registered");
        QVERIFY2(report.contains(registered), qPrintable(report));

        // No secret, in the report nor in the log file.
        QString log;
        for (const QString& f : {QStringLiteral("halvex-user.log"), QStringLiteral("halvex-user.log.1")}) {
            QFile l(_logs.filePath(f));
            if (l.open(QIODevice::ReadOnly))
                log += QString::fromUtf8(l.readAll());
        }
        QVERIFY(!log.isEmpty());
        const QStringList secrets{QString::fromLatin1(test::TokenFixture::kPin), QStringLiteral("correct horse 1"),
                                  sessionToken, QString::fromUtf8(content).trimmed(), QStringLiteral("salary"), hash,
                                  QString::fromLatin1(content.toBase64())};
        for (const QString& secret : secrets) {
            QVERIFY2(!report.contains(secret), qPrintable(QStringLiteral("report holds a secret: ") + secret));
            QVERIFY2(!log.contains(secret), qPrintable(QStringLiteral("log holds a secret: ") + secret));
        }

        // Saved, the same report goes to the chosen file.
        const QString saved = _logs.filePath(QStringLiteral("diagnostics.txt"));
        SettingsPage::diagnosticsSaver() = [saved](QWidget*) { return saved; };
        QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("saveDiagnostics")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.diagnosticsStatus().startsWith(QLatin1String("Diagnostics saved to")), 60000);
        QFile out(saved);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(out.readAll());
        QVERIFY(written.contains(QLatin1String("Token check: Found")));
        for (const QString& secret : secrets)
            QVERIFY2(!written.contains(secret), qPrintable(secret));
    }
};

QTEST_MAIN(TestSettingsDiagnostics)
#include "tst_settings_diagnostics.moc"
