// Faults during the remote-signing flow, with every piece real: halvex-host and
// halvex-devserver as processes, SoftHSM2 through the real local-sign helper. The
// helper dies while it holds a request, the token is pulled before a signature, and
// the disk is full when a document is saved. Each time the request stays with the
// user, who can retry, and nothing is left half done.

#include "host_process_fixture.h"
#include "platform/secret_store.h"
#include "services/doc_store.h"
#include "services/sign_request_service.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/mount.h>
#include <unistd.h>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

const QString kHostBin = QStringLiteral(HALVEX_HOST_BIN);

using HostRun = host_e2e::ProgramRun;

// A stand-in launcher for the real helper: hands it the request but keeps its standard
// input open, so the helper holds the request (PIN included) and waits; its process id
// goes to a file so the test can kill it there.
const char* kHoldingLauncher = R"(#!/usr/bin/env python3
import os, subprocess, sys
request = sys.stdin.buffer.read()
helper = subprocess.Popen([os.environ["HALVEX_REAL_LOCALSIGN"]], stdin=subprocess.PIPE)
helper.stdin.write(request)
helper.stdin.flush()
with open(os.environ["HALVEX_HELPER_PID_FILE"], "w") as f:
    f.write(str(helper.pid))
code = helper.wait()
sys.exit(128 - code if code < 0 else code)
)";

} // namespace

// Each case starts a halvex-host run with its own session id, waits until that request is current,
// breaks one piece, sees approve() or the document fetch fail, and then approves the same request
// successfully. Account, server, host credentials and token are set up once in initTestCase() and
// shared, so a fault must be undone before the next case starts.
class TestFaultsE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TokenFixture> _token;
    std::unique_ptr<test::TestEnv> _env;
    // Destroyed before _env and _token, as members go in reverse order, so the server ends before
    // the objects it was set up with.
    std::unique_ptr<host_e2e::DevServerProcess> _server;
    std::unique_ptr<testsupport::Http> _http;
    testsupport::Account _account;
    QString _creds;
    // The value of HALVEX_LOCALSIGN found at set-up; cleanup() puts it back after a case has
    // pointed the variable at its launcher.
    QByteArray _realHelper;
    SignRequestService& s = SignRequestService::instance();

    // The hash is made from the session id, so different sessions ask for different signatures.
    // The caller owns the run, and dropping it, as on a failed check, kills the host.
    std::unique_ptr<HostRun> sign(const QString& sid, const QStringList& extra = {})
    {
        auto run = std::make_unique<HostRun>();
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(sid.toUtf8(), QCryptographicHash::Sha256).toHex());
        run->process->start(kHostBin, QStringList{QStringLiteral("--credentials"), _creds, QStringLiteral("sign"),
                                                  QStringLiteral("--session"), sid, QStringLiteral("--hash"), hash,
                                                  QStringLiteral("--timeout"), QStringLiteral("60")}
                                          + extra);
        return run;
    }
    bool waitCurrent(const QString& sid)
    {
        return QTest::qWaitFor([&] { return s.current() && s.current()->sessionId == sid; }, 10000);
    }
    // Finds the token folder in the SoftHSM2 configuration: a line "directories.tokendir =
    // /tmp/t/tokens" gives "/tmp/t/tokens". MultilineOption lets ^ match at the start of each
    // line. An unreadable file or a missing entry gives an empty string, which the caller has to
    // refuse before renaming anything.
    QString tokenDir() const
    {
        QFile conf(qEnvironmentVariable("SOFTHSM2_CONF"));
        if (!conf.open(QIODevice::ReadOnly))
            return {};
        const auto m = QRegularExpression(QStringLiteral("^\\s*directories\\.tokendir\\s*=\\s*(\\S+)"),
                                          QRegularExpression::MultilineOption)
                           .match(QString::fromUtf8(conf.readAll()));
        return m.captured(1);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _token = std::make_unique<test::TokenFixture>();
        QVERIFY2(_token->ok(), qPrintable(_token->error()));
        _env = std::make_unique<test::TestEnv>();
        qputenv("USERPROFILE", _env->path(QStringLiteral("profile")).toLocal8Bit());
        platform::SecretStore::instance().useMemoryOnly();
        _creds = _env->path(QStringLiteral("host-credentials.json"));
        _realHelper = qgetenv("HALVEX_LOCALSIGN");

        _server = std::make_unique<host_e2e::DevServerProcess>(QStringLiteral(HALVEX_DEVSERVER_BIN), _env->path(QString()));
        QVERIFY(_server->start());
        _http = std::make_unique<testsupport::Http>(_server->httpUrl);
        const auto signer = host_e2e::setUpSigner(*_http, _server->wsUrl, *_token);
        QVERIFY2(signer.certId > 0, qPrintable(signer.error));
        _account = signer.account;
        // The link code stands for the signer's certificate. Linking and signing runs get the same
        // credentials file, so the link has to succeed before the first sign().
        const QString linkCode = _http->post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), signer.certId}},
                                             _account.token)
                                     .value(QStringLiteral("linkCode")).toString();
        HostRun link;
        link.process->start(kHostBin, {QStringLiteral("--credentials"), _creds, QStringLiteral("link"), linkCode,
                                       QStringLiteral("--server"), _server->httpUrl});
        QCOMPARE(link.finish(), 0);

        s.setNotifier([](const QString&, bool, const QString&) {});
        s.setFileOpener([](const QString&) { return true; });
        SignRequestService::Timings t;
        t.channel.reconnect = 50ms;
        t.channel.resend = 100ms;
        s.setTimings(t);
        s.start();
        QVERIFY(QTest::qWaitFor([&] { return s.connected(); }, 10000));
    }
    void cleanup()
    {
        // QtTest also calls this after a failed case, so a launcher left in the variable does not
        // reach the next one.
        qputenv("HALVEX_LOCALSIGN", _realHelper);
        // reject() can bring a queued request forward, hence the loop.
        while (s.current())
            s.reject();
    }
    void cleanupTestCase()
    {
        // The application's channel is closed first, so that it does not see the server go and try
        // to reconnect.
        QCoro::waitFor(s.stop());
        QVERIFY(_server->stop());
    }

    void helperKilledWhileHoldingTheRequest()
    {
        const QString launcher = _env->path(QStringLiteral("holding-launcher"));
        QFile script(launcher);
        QVERIFY(script.open(QIODevice::WriteOnly) && script.write(kHoldingLauncher) > 0);
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString pidFile = _env->path(QStringLiteral("helper.pid"));
        // An old file would end the wait below at once and name a process that is not this helper.
        QFile::remove(pidFile);
        qputenv("HALVEX_REAL_LOCALSIGN", _realHelper);
        qputenv("HALVEX_HELPER_PID_FILE", pidFile.toLocal8Bit());
        qputenv("HALVEX_LOCALSIGN", launcher.toLocal8Bit());

        const QString sid = QStringLiteral("fault-helper-killed");
        auto host = sign(sid, {QStringLiteral("--seal")});
        QVERIFY(waitCurrent(sid));
        // Not awaited yet, because the held helper would not let it end; the task is kept while
        // qWaitFor() runs the event loop that drives it.
        QCoro::Task<std::optional<QString>> approving = s.approve(QString::fromLatin1(test::TokenFixture::kPin));
        // The file exists from the moment it is opened, before the number is in it, so its size
        // counts too.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(pidFile) && QFile(pidFile).size() > 0; }, 15000));
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const pid_t helper = static_cast<pid_t>(pid.readAll().trimmed().toInt());
        // Text that is no number reads as 0, and kill() with 0 would hit this test's own process
        // group.
        QVERIFY(helper > 0);
        // Only the helper dies. The launcher's wait() then returns -9 and it exits with 128 + 9 =
        // 137, so the application sees an exit code and not a signal.
        QCOMPARE(::kill(helper, SIGKILL), 0);
        const std::optional<QString> failure = QCoro::waitFor(std::move(approving));
        QVERIFY(failure.has_value());
        // The dead helper had the PIN in its request; the message for the user must not repeat it.
        QVERIFY2(!failure->contains(QLatin1String(test::TokenFixture::kPin)), qPrintable(*failure));
        // The request stays with the user and the host still waits.
        QVERIFY(s.current() && s.current()->sessionId == sid);
        QVERIFY(host->running());

        // The token lock was given back: the retry with the real helper goes through.
        qputenv("HALVEX_LOCALSIGN", _realHelper);
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        QCOMPARE(host->finish(), 0);
        QVERIFY(host->output.contains("RESULT approved"));
    }

    void tokenPulledBeforeTheSignature()
    {
        const QString dir = tokenDir();
        QVERIFY(!dir.isEmpty() && QDir(dir).exists());
        const QString sid = QStringLiteral("fault-token-pulled");
        auto host = sign(sid);
        QVERIFY(waitCurrent(sid));
        // A sibling name keeps the rename within the same parent folder, so the token goes and
        // comes back in one step each.
        const QString away = dir + QStringLiteral(".pulled");
        QVERIFY(QDir().rename(dir, away));
        const std::optional<QString> failure = QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin)));
        // Put back before the checks, since a failing QVERIFY returns at once and later cases
        // would have no token.
        QVERIFY(QDir().rename(away, dir));
        QVERIFY(failure.has_value());
        QVERIFY(s.current() && s.current()->sessionId == sid);
        QVERIFY(host->running());
        // Plugged in again: the same request is signed.
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        QCOMPARE(host->finish(), 0);
    }

    void diskFullWhenTheDocumentIsSaved()
    {
        // A 16 KiB file system where documents are saved; needs the right to mount
        // (CI runs as root).
        const QString folder = DocStore::instance().folder();
        const QByteArray target = folder.toLocal8Bit();
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=16k") != 0)
            QSKIP("cannot mount a small file system here (needs root)");
        // Runs on every return from here on, failed checks included; a mount left behind would go
        // on hiding the real folder.
        auto unmount = qScopeGuard([&] { ::umount(target.constData()); });

        // The loop stops at the first size of 60000 bytes or more, far above the 16 * 1024 = 16384
        // bytes the mounted file system holds.
        QByteArray content;
        for (int i = 0; content.size() < 60000; ++i)
            content += "line " + QByteArray::number(i) + " of the contract, not compressible: "
                       + QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex() + "\n";
        const QString source = _env->path(QStringLiteral("contract.txt"));
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        f.close();

        const QString sid = QStringLiteral("fault-disk-full");
        auto host = sign(sid, {QStringLiteral("--document"), source, QStringLiteral("--chunk-size"), QStringLiteral("4096")});
        QVERIFY(waitCurrent(sid));
        s.requestDocument(*s.current());
        // Waits for the fetch to end either way; the state is compared next, so an unexpected
        // success fails at once instead of timing out.
        QVERIFY(QTest::qWaitFor([&] { return s.docState() != DocState::Fetching; }, 15000));
        QCOMPARE(s.docState(), DocState::Failed);
        QVERIFY2(s.docError().startsWith(QLatin1String("Could not save the document: ")), qPrintable(s.docError()));
        QVERIFY2(s.docError().contains(QLatin1String("the disk is full")), qPrintable(s.docError()));
        // Nothing half-written is left, and no saved path is remembered.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
        QVERIFY(!DocStore::instance().pathFor(sid));
        // The request is still there to be decided.
        QVERIFY(s.current() && s.current()->sessionId == sid);
        // The signature is made over the hash the host sent, so a document that was not saved does
        // not stand in the way.
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        QCOMPARE(host->finish(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFaultsE2e)
#include "tst_faults_e2e.moc"
