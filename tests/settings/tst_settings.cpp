// The settings page and what it drives, with the real pieces: the autostart entry
// written into this session's throw-away home and checked with desktop-file-validate,
// the log file rotated at its limit, the token check through the real local-sign helper
// against SoftHSM2, and the page's widgets on the offscreen platform.
#include "features/settings/settings_page.h"
#include "platform/autostart.h"
#include "platform/preferences.h"
#include "platform/token_modules.h"
#include "services/app_notifier.h"
#include "services/diagnostics.h"
#include "services/log_file.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "theme.h"
#include "widgets/copy_button.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace halvex;

namespace {

QString softHsmModule()
{
    for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                          "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so", "/usr/lib64/pkcs11/libsofthsm2.so"}) {
        if (QFileInfo(QString::fromLatin1(p)).isFile())
            return QString::fromLatin1(p);
    }
    return QString();
}

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;

    // With HALVEX_SCREENS_DIR set, a picture of the page for a look by eye.
    void snap(QWidget* w, const QString& name)
    {
        const QString dir = qEnvironmentVariable("HALVEX_SCREENS_DIR");
        if (!dir.isEmpty())
            w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Only ever a throw-away home: the tests write the autostart entry.
        QVERIFY2(QDir::homePath().contains(QLatin1String("halvex-test-session")) || qEnvironmentVariableIsSet("XDG_CONFIG_HOME"),
                 "run under scripts/with-test-session");
        HalvexTheme::dark().apply(*qApp);
        _env = std::make_unique<test::TestEnv>();
        qputenv("HALVEX_LOCALSIGN", QByteArrayLiteral(HALVEX_LOCALSIGN_BIN));
    }

    void init()
    {
        platform::Preferences::instance().clear();
        platform::setAutostart(false, QString());
        LocalSigner::instance().resetForTests();
        TokenService::instance().resetForTests();
    }

    // Secrets are hidden wherever they stand in a line; what support needs stays.
    void redactSecrets_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("secret"); // must be gone ("" when nothing is hidden)
        QTest::addColumn<QString>("kept");   // must stay
        QTest::newRow("JSON PIN") << R"({"cmd":"sign","pin":"123456","module":"/usr/lib/x.so"})" << "123456" << "/usr/lib/x.so";
        QTest::newRow("password field") << "login password=correct horse 1" << "correct" << "login";
        QTest::newRow("quoted password") << R"("password": "correct horse 1")" << "correct horse 1" << "";
        QTest::newRow("session token") << "auth_token: 9f8e7d6c5b4a" << "9f8e7d6c5b4a" << "auth_token";
        QTest::newRow("bearer") << "Authorization header Bearer abc.def.ghi sent" << "abc.def.ghi" << "sent";
        QTest::newRow("url query code") << "GET /api/link?code=482913&x=1" << "482913" << "/api/link";
        QTest::newRow("JSON web token alone") << "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig here"
                                              << "eyJhbGciOiJIUzI1NiJ9" << "here";
        QTest::newRow("long Base64 run") << "payload dGhpcyBpcyBhIHNlY3JldCBkb2N1bWVudCBib2R5IQ== end"
                                         << "dGhpcyBpcyBhIHNlY3JldCBkb2N1bWVudCBib2R5IQ" << "end";
        QTest::newRow("document hash") << "hash 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
                                       << "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08" << "hash";
        QTest::newRow("thumbprint kept") << "thumbprint 3f2a9c1e0b7d4a5c6e8f9a0b1c2d3e4f5a6b7c8d" << ""
                                         << "3f2a9c1e0b7d4a5c6e8f9a0b1c2d3e4f5a6b7c8d";
        QTest::newRow("module path kept") << "listing /usr/lib/x86_64-linux-gnu/p11-kit-proxy.so: ok" << ""
                                          << "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
        QTest::newRow("a secret's name ends its line") << "token:\n  Halvex Test Signer" << "" << "Halvex Test Signer";
        QTest::newRow("ordinary line kept") << "[Tray] tray set-up failed, running without an icon" << ""
                                            << "[Tray] tray set-up failed, running without an icon";
    }
    void redactSecrets()
    {
        QFETCH(QString, line);
        QFETCH(QString, secret);
        QFETCH(QString, kept);
        const QString out = halvex::redactSecrets(line);
        if (!secret.isEmpty())
            QVERIFY2(!out.contains(secret), qPrintable(out));
        QVERIFY2(out.contains(kept), qPrintable(out));
    }

    // The log goes to the file with the same text as standard error, rotates at its
    // limit into .1 and .2, never keeps more than three files, and hides secrets.
    void logFileRotatesAtItsLimit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("logs/halvex-user.log"));
        constexpr qint64 limit = 4096;
        LogFile::install(path, limit);
        qDebug().noquote() << "[Test] first line";
        qDebug().noquote() << R"([Test] request {"pin":"123456"})";
        QVERIFY(readAll(path).contains(QLatin1String("[Test] first line")));
        QVERIFY(!readAll(path).contains(QLatin1String("123456")));
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        const QString filler = QStringLiteral("word ").repeated(20).trimmed();
        for (int i = 0; i < 200; ++i)
            qDebug().noquote() << QStringLiteral("[Test] %1 %2").arg(i, 3, 10, QLatin1Char('0')).arg(filler);
        LogFile::uninstall();
        for (int n = 0; n < 3; ++n) {
            const QString file = n == 0 ? path : path + u'.' + QString::number(n);
            QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));
            QVERIFY2(QFileInfo(file).size() <= limit, qPrintable(file));
        }
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".3")));
        // The newest line is last in the current file; no line is cut in two by a turn.
        const QString current = readAll(path).trimmed();
        QVERIFY2(current.endsWith(QStringLiteral("[Test] 199 ") + filler), qPrintable(current.right(300)));
        for (const QString& f : QStringList{path, path + QStringLiteral(".1"), path + QStringLiteral(".2")}) {
            for (const QString& line : readAll(f).split(u'\n', Qt::SkipEmptyParts))
                QVERIFY2(line.contains(QLatin1String("[Test] ")), qPrintable(line));
        }

        // The last lines for diagnostics read across the turn, oldest first.
        LogFile::install(path, limit);
        const QStringList last = LogFile::lastLines(50);
        LogFile::uninstall();
        QCOMPARE(last.size(), 50);
        QVERIFY(last.last().endsWith(QStringLiteral("[Test] 199 ") + filler));
        QVERIFY(last.first().contains(QStringLiteral("[Test] 150 ")));
    }

    // The entry is written with --hidden, passes the desktop entry checker, starts the
    // program by its path even with spaces and quotes in it, and goes when turned off.
    void autostartEntry_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("plain") << QStringLiteral("/opt/halvex-user/bin/halvex-user");
        QTest::newRow("spaces, quote, dollar, per cent") << QStringLiteral("/home/a b/it's \"x\" $HOME 100%/halvex-user");
    }
    void autostartEntry()
    {
        QFETCH(QString, program);
        const QString entry = platform::autostartLocation();
        QCOMPARE(entry, QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("autostart/halvex-user.desktop")));
        QVERIFY(!platform::autostartEnabled());
        QCOMPARE(platform::setAutostart(true, program), QString());
        QVERIFY(platform::autostartEnabled());
        const QString text = readAll(entry);
        QVERIFY2(text.contains(QLatin1String(" --hidden\n")), qPrintable(text));

        if (!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
            QProcess validate;
            validate.start(QStringLiteral("desktop-file-validate"), {entry});
            QVERIFY(validate.waitForFinished(30000));
            QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());
        }
        // The Exec line read back the way a session starts it: the quoted argument
        // unescaped gives the program's path again.
        QString exec = text.section(QStringLiteral("Exec="), 1).section(u'\n', 0, 0);
        exec.replace(QStringLiteral("\\\\"), QStringLiteral("\\")).replace(QStringLiteral("%%"), QStringLiteral("%"));
        QVERIFY(exec.startsWith(u'"'));
        QString arg;
        int i = 1;
        for (; i < exec.size() && exec.at(i) != u'"'; ++i) {
            if (exec.at(i) == u'\\')
                ++i;
            arg += exec.at(i);
        }
        QCOMPARE(arg, program);
        QCOMPARE(exec.mid(i + 1), QStringLiteral(" --hidden"));

        QCOMPARE(platform::setAutostart(false, program), QString());
        QVERIFY(!platform::autostartEnabled());
        QVERIFY(!QFileInfo::exists(entry));
    }

    // A new install starts at login; a later start keeps the user's "off".
    void autostartIsOnForANewInstallOnly()
    {
        QCOMPARE(platform::applyAutostartDefault(QStringLiteral("/usr/bin/halvex-user")), QString());
        QVERIFY(platform::autostartEnabled());
        QCOMPARE(platform::chooseAutostart(false, QStringLiteral("/usr/bin/halvex-user")), QString());
        QCOMPARE(platform::applyAutostartDefault(QStringLiteral("/usr/bin/halvex-user")), QString());
        QVERIFY(!platform::autostartEnabled());
        QVERIFY(!platform::autostartChosen());
    }

    // What Check again says, through the real helper, for each kind of search.
    void tokenCheck_data()
    {
        QTest::addColumn<QStringList>("tokenArgs"); // make-token options; "none" for no token
        QTest::addColumn<QStringList>("removed");   // tokens deleted again after make-token
        QTest::addColumn<bool>("wrongPath");        // search a missing module only
        QTest::addColumn<QString>("summary");
        const QStringList none{QStringLiteral("none")};
        QTest::newRow("missing module") << none << QStringList{} << true << TokenCheck::kNoModule;
        QTest::newRow("module, no token") << none << QStringList{} << false << TokenCheck::kNoToken;
        QTest::newRow("signing token") << QStringList{} << QStringList{} << false << QStringLiteral("Found");
        // A token that holds only the issuing and root CA certificates: found, but
        // nothing on it can sign.
        QTest::newRow("token with CA certificates only")
            << QStringList{QStringLiteral("--ca-only")} << QStringList{QStringLiteral("Halvex Token 1")} << false
            << TokenCheck::kNoSigningCert;
    }
    void tokenCheck()
    {
        QFETCH(QStringList, tokenArgs);
        QFETCH(QStringList, removed);
        QFETCH(bool, wrongPath);
        QFETCH(QString, summary);
        const QString softhsm = softHsmModule();
        if (softhsm.isEmpty())
            QSKIP("SoftHSM2 is not installed");
        std::unique_ptr<test::TokenFixture> token;
        QTemporaryDir empty;
        if (tokenArgs == QStringList{QStringLiteral("none")}) {
            // SoftHSM2 with a token folder that holds no token.
            QDir(empty.path()).mkpath(QStringLiteral("tokens"));
            QFile conf(empty.filePath(QStringLiteral("softhsm2.conf")));
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write("directories.tokendir = " + empty.filePath(QStringLiteral("tokens")).toUtf8() + "\n");
            conf.close();
            qputenv("SOFTHSM2_CONF", conf.fileName().toLocal8Bit());
        } else {
            token = std::make_unique<test::TokenFixture>(tokenArgs);
            QVERIFY2(token->ok(), qPrintable(token->error()));
            for (const QString& label : removed) {
                QProcess del;
                del.setProcessChannelMode(QProcess::MergedChannels);
                del.start(QStringLiteral("softhsm2-util"),
                          {QStringLiteral("--delete-token"), QStringLiteral("--token"), label});
                QVERIFY(del.waitForFinished(30000));
                QVERIFY2(del.exitStatus() == QProcess::NormalExit && del.exitCode() == 0,
                         del.readAll().constData());
            }
        }
        qputenv("HALVEX_LOCALSIGN", QByteArrayLiteral(HALVEX_LOCALSIGN_BIN));
        const QString module = wrongPath ? QStringLiteral("/nonexistent/libnothing-pkcs11.so") : softhsm;
        const TokenCheck check = QCoro::waitFor(halvex::checkToken({module}, QString()));
        QVERIFY2(check.summary().startsWith(summary), qPrintable(check.summary()));
        QCOMPARE(check.modules.size(), 1);
        QCOMPARE(check.modules.first().loaded, !wrongPath);
        QCOMPARE(check.foundModules(), wrongPath ? QStringList() : QStringList{softhsm});
        if (summary == QLatin1String("Found"))
            QVERIFY2(check.summary().endsWith(QStringLiteral("through ") + softhsm), qPrintable(check.summary()));
        if (summary == TokenCheck::kNoSigningCert) {
            // The token and its two CA certificates were read; none of them counts.
            QCOMPARE(check.modules.first().label, QStringLiteral("Halvex CA Only"));
            QCOMPARE(check.modules.first().certificates, 2);
            QCOMPARE(check.modules.first().signing, 0);
        }
    }

    // A module chosen on the page is kept, searched first by Check again and by the
    // token watcher (the real helper over SoftHSM2); a wrong one is named as not found.
    void chosenModuleIsSearchedFirst()
    {
        const QString softhsm = softHsmModule();
        if (softhsm.isEmpty())
            QSKIP("SoftHSM2 is not installed");
        test::TokenFixture token;
        QVERIFY2(token.ok(), qPrintable(token.error()));

        QString answer = softhsm;
        SettingsPage::moduleChooser() = [&answer](QWidget*) { return answer; };
        auto page = std::make_unique<SettingsPage>();
        page->resize(900, 1000);
        page->show();
        QTRY_VERIFY_WITH_TIMEOUT(!page->checking() && page->checkText() != QLatin1String("Checking…"), 60000);

        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("chooseModule")), Qt::LeftButton);
        QCOMPARE(platform::chosenModule(), softhsm);
        QCOMPARE(platform::moduleSearchOrder().first(), softhsm);
        QTRY_VERIFY_WITH_TIMEOUT(!page->checking() && page->checkText().startsWith(QLatin1String("Found")), 60000);
        QVERIFY2(page->checkText().endsWith(QStringLiteral("through ") + softhsm), qPrintable(page->checkText()));
        // The found modules are listed in full, each with its copy button.
        bool listed = false;
        for (auto* copy : page->findChildren<CopyButton*>(QStringLiteral("copyModulePath"))) {
            if (copy->textToCopy() == softhsm) {
                listed = true;
                QTest::mouseClick(copy, Qt::LeftButton);
            }
        }
        QVERIFY(listed);
        QCOMPARE(QGuiApplication::clipboard()->text(), softhsm);
        QTest::qWait(100);
        snap(page.get(), QStringLiteral("settings-900x1000"));
        page->resize(560, 480);
        QTest::qWait(100);
        snap(page.get(), QStringLiteral("settings-560x480"));

        // The watcher, asked to look again, lists the chosen module before p11-kit's
        // proxy; so does its idle scan.
        QTRY_COMPARE_WITH_TIMEOUT(TokenService::instance().module(), softhsm, 60000);
        QVERIFY(TokenService::instance().hasToken());
        QTRY_VERIFY_WITH_TIMEOUT(!TokenService::instance().checking(), 60000);
        TokenService::instance().resetForTests();
        QCoro::waitFor(TokenService::instance()._poll());
        QCOMPARE(TokenService::instance().module(), softhsm);

        // A wrong path: the page says the chosen module was not found.
        answer = QStringLiteral("/nonexistent/libnothing-pkcs11.so");
        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("chooseModule")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page->checking() && page->checkText().startsWith(QLatin1String("Your module: ")), 60000);
        QVERIFY2(page->checkText().contains(TokenCheck::kNoModule), qPrintable(page->checkText()));
        QVERIFY(platform::moduleSearchOrder().first() == answer);

        // Cleared: the search is the usual one again.
        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("clearModule")), Qt::LeftButton);
        QCOMPARE(platform::chosenModule(), QString());
        QCOMPARE(platform::moduleSearchOrder(), platform::idleScanModules());
        QTRY_VERIFY_WITH_TIMEOUT(!page->checking(), 60000);
    }

    // A helper that another user could change is not run; the page says why.
    void refusedHelperIsNamedWithItsReason()
    {
        QTemporaryDir dir;
        const QString helper = dir.filePath(QStringLiteral("halvex-localsign"));
        QVERIFY(QFile::copy(QStringLiteral(HALVEX_LOCALSIGN_BIN), helper));
        QVERIFY(QFile::setPermissions(helper, QFile::permissions(helper) | QFile::WriteGroup | QFile::WriteOther));
        qputenv("HALVEX_LOCALSIGN", helper.toLocal8Bit());
        auto page = std::make_unique<SettingsPage>();
        page->resize(900, 1000);
        page->show();
        QTRY_VERIFY_WITH_TIMEOUT(!page->checkText().isEmpty() && page->checkText() != QLatin1String("Checking…"), 60000);
        qputenv("HALVEX_LOCALSIGN", QByteArrayLiteral(HALVEX_LOCALSIGN_BIN));
        QVERIFY2(page->checkText().startsWith(LocalSigner::kRefused), qPrintable(page->checkText()));
        QVERIFY2(page->checkText().contains(QLatin1String("can be written by other users")), qPrintable(page->checkText()));
        for (const QSize size : {QSize(1280, 800), QSize(800, 600)}) {
            page->resize(size);
            QTest::qWait(100);
            snap(page.get(), QStringLiteral("settings-helper-refused-%1x%2").arg(size.width()).arg(size.height()));
        }
    }

    // The page's switches write what they say: the autostart entry goes and comes back,
    // and the notifications switch is the preference the notifier reads.
    void switchesWriteThroughThePage()
    {
        QCOMPARE(platform::setAutostart(true, QStringLiteral("/usr/bin/halvex-user")), QString());
        platform::Preferences::instance().setBoolean(QStringLiteral("settings/startAtLogin"), true);
        SettingsPage page;
        page.resize(900, 700);
        page.show();
        auto* login = page.findChild<QCheckBox*>(QStringLiteral("startAtLogin"));
        auto* notices = page.findChild<QCheckBox*>(QStringLiteral("otherNotifications"));
        QVERIFY(login && notices);
        QVERIFY(!login->accessibleName().isEmpty() && !notices->accessibleName().isEmpty());
        QVERIFY(login->isChecked());
        QVERIFY(notices->isChecked());

        login->click();
        QVERIFY(!QFileInfo::exists(platform::autostartLocation()));
        QVERIFY(!platform::autostartChosen());
        login->click();
        QVERIFY(QFileInfo::exists(platform::autostartLocation()));
        QVERIFY(readAll(platform::autostartLocation()).contains(QCoreApplication::applicationFilePath()));

        notices->click();
        QVERIFY(!AppNotifier::otherNoticesEnabled());
        QVERIFY(!QCoro::waitFor(AppNotifier::instance().notice(QStringLiteral("t"), QStringLiteral("b"))));
        notices->click();
        QVERIFY(AppNotifier::otherNoticesEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page.checking(), 60000);
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
