// The remote-signing flow with every piece in its own process where it has one: the
// halvex-host executable asks for signatures and verifies them, the halvex-devserver
// executable relays, SoftHSM2 signs through the real local-sign helper, and the
// application's SignRequestService and UserWsClient run here. Intervals are shortened
// through the services' timings so that nothing waits for real seconds.

#include "host_process_fixture.h"
#include "platform/secret_store.h"
#include "services/doc_store.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

const QString kHostBin = QStringLiteral(HALVEX_HOST_BIN);
const QString kHostServerBin = QStringLiteral(HALVEX_DEVSERVER_BIN);
const QString kWebsite = QStringLiteral("https://portal.example.test/po");

// One run of halvex-host.
struct HostRun : host_e2e::ProgramRun {
    void start(const QStringList& args) { process->start(kHostBin, args); }
};

QString hashHex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestHostProcessE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TokenFixture> _token;
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<host_e2e::DevServerProcess> _server;
    std::unique_ptr<testsupport::Http> _http;
    testsupport::Account _account;
    QString _creds;
    qint64 _hostId = 0;
    QStringList _shown; // sessions handed to the notifier, i.e. shown to the user
    QStringList _opened;
    SignRequestService& s = SignRequestService::instance();

    static SignRequestService::Timings timings(std::chrono::milliseconds repeatWindow = 10s,
                                               std::chrono::milliseconds documentFetch = 10s)
    {
        SignRequestService::Timings t;
        t.repeatWindow = repeatWindow;
        t.documentFetch = documentFetch;
        t.channel.reconnect = 50ms;
        t.channel.maxReconnect = 400ms;
        t.channel.resend = 100ms;
        t.channel.openTimeout = 5s;
        return t;
    }

    // Starts `halvex-host sign` for a fresh hash under `sid`.
    std::unique_ptr<HostRun> sign(const QString& sid, const QStringList& extra = {})
    {
        auto run = std::make_unique<HostRun>();
        run->start(QStringList{QStringLiteral("--credentials"), _creds, QStringLiteral("sign"), QStringLiteral("--session"), sid,
                               QStringLiteral("--hash"), hashHex(sid), QStringLiteral("--website"), kWebsite,
                               QStringLiteral("--timeout"), QStringLiteral("30")}
                   + extra);
        return run;
    }
    bool waitCurrent(const QString& sid, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return s.current() && s.current()->sessionId == sid; }, timeoutMs);
    }
    QJsonArray backEndHistory()
    {
        return _http->get(QStringLiteral("/ws/sign-history?userId=") + QString::number(_account.id), _account.token)
            .value(QStringLiteral("items")).toArray();
    }
    QString historyStatus(const QString& sid)
    {
        for (const QJsonValue& item : backEndHistory())
            if (item.toObject().value(QStringLiteral("sessionId")).toString() == sid)
                return item.toObject().value(QStringLiteral("status")).toString();
        return {};
    }
    int hostCancel(const QString& sid)
    {
        HostRun run;
        run.start({QStringLiteral("--credentials"), _creds, QStringLiteral("cancel"), sid});
        return run.finish();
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

        // Answers are kept long enough for the restart case.
        _server = std::make_unique<host_e2e::DevServerProcess>(
            kHostServerBin, _env->path(QString()), QStringList{QStringLiteral("--result-keep-ms"), QStringLiteral("600000")});
        QVERIFY(_server->start());
        _http = std::make_unique<testsupport::Http>(_server->httpUrl);

        const auto signer = host_e2e::setUpSigner(*_http, _server->wsUrl, *_token);
        QVERIFY2(signer.certId > 0, qPrintable(signer.error));
        _account = signer.account;
        const qint64 certId = signer.certId;

        // halvex-host links with a link code.
        const QString linkCode = _http->post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), certId}}, _account.token)
                                     .value(QStringLiteral("linkCode")).toString();
        HostRun link;
        link.start({QStringLiteral("--credentials"), _creds, QStringLiteral("link"), linkCode, QStringLiteral("--server"),
                    _server->httpUrl, QStringLiteral("--machine"), QStringLiteral("FRONT-DESK")});
        QCOMPARE(link.finish(), 0);
        QVERIFY(link.output.startsWith("LINKED host="));
        _hostId = link.output.mid(12).split(' ').first().toLongLong();
        QVERIFY(_hostId > 0);

        s.setNotifier([this](const QString&, bool, const QString&) {
            if (s.current())
                _shown << s.current()->sessionId;
        });
        s.setFileOpener([this](const QString& path) {
            _opened << path;
            return true;
        });
        s.setTimings(timings());
        s.start();
        QVERIFY(QTest::qWaitFor([&] { return s.connected(); }, 10000));
    }
    void init()
    {
        s.setTimings(timings());
        _shown.clear();
        _opened.clear();
    }
    void cleanup()
    {
        // Nothing a failed case left behind reaches the next one.
        while (s.current())
            s.reject();
    }
    void cleanupTestCase()
    {
        QCoro::waitFor(s.stop());
        QVERIFY(_server->stop());
    }

    void signedAndVerifiedByTheHost_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::newRow("sealed") << true;
        QTest::newRow("unsealed") << false;
    }
    void signedAndVerifiedByTheHost()
    {
        QFETCH(bool, sealed);
        const QString sid = sealed ? QStringLiteral("proc-sealed") : QStringLiteral("proc-plain");
        auto host = sign(sid, sealed ? QStringList{QStringLiteral("--seal")} : QStringList{});
        QVERIFY(waitCurrent(sid));
        QCOMPARE(_shown, QStringList{sid});
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        // Exit code 0: the host opened (when sealed) and verified the signature itself.
        QCOMPARE(host->finish(), 0);
        QVERIFY(host->output.contains("RESULT approved"));
        QVERIFY(!s.current());

        // The outcome is in the back end's history, and in the application's once refreshed.
        QVERIFY(QTest::qWaitFor([&] { return historyStatus(sid) == QLatin1String("Approved"); }, 10000));
        QCoro::waitFor(SignHistoryService::instance().refresh());
        const auto& records = SignHistoryService::instance().records();
        QVERIFY(std::any_of(records.begin(), records.end(), [&](const SignRecord& r) { return r.sessionId == sid; }));
    }

    void wrongPinKeepsTheRequestCurrent()
    {
        const QString sid = QStringLiteral("proc-wrong-pin");
        auto host = sign(sid, {QStringLiteral("--seal")});
        QVERIFY(waitCurrent(sid));
        const auto failure = QCoro::waitFor(s.approve(QStringLiteral("000000")));
        QVERIFY(failure.has_value());
        QVERIFY2(failure->startsWith(QStringLiteral("Incorrect PIN — ")), qPrintable(*failure));
        QVERIFY(s.current() && s.current()->sessionId == sid);
        QVERIFY(host->running()); // the host heard nothing
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        QCOMPARE(host->finish(), 0);
    }

    // The user's decision answers a repeat for the same certificate within the window
    // ("isDocumentHash" false) without asking; after the window the repeat is shown.
    void repeatWithinTheWindow_data()
    {
        QTest::addColumn<bool>("approveFirst");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<bool>("repeatShown");
        QTest::addColumn<int>("repeatExit");
        QTest::newRow("approved, repeat within") << true << 60000 << false << 0;
        QTest::newRow("approved, repeat after") << true << 100 << true << 0;
        QTest::newRow("rejected, repeat within") << false << 60000 << false << 3;
        QTest::newRow("rejected, repeat after") << false << 100 << true << 3;
    }
    void repeatWithinTheWindow()
    {
        QFETCH(bool, approveFirst);
        QFETCH(int, windowMs);
        QFETCH(bool, repeatShown);
        QFETCH(int, repeatExit);
        s.setTimings(timings(std::chrono::milliseconds(windowMs)));
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W+")), QStringLiteral("-"));
        const QString first = QStringLiteral("first-") + tag;
        const QString repeat = QStringLiteral("repeat-") + tag;

        auto host = sign(first, {QStringLiteral("--document-hash")});
        QVERIFY(waitCurrent(first));
        if (approveFirst)
            QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        else
            s.reject();
        QCOMPARE(host->finish(), approveFirst ? 0 : 3);
        QVERIFY(QTest::qWaitFor([&] { return !historyStatus(first).isEmpty(); }, 10000));
        if (repeatShown)
            QTest::qWait(windowMs + 50); // past the shortened window

        auto again = sign(repeat, {QStringLiteral("--not-document-hash")});
        if (repeatShown) {
            QVERIFY(waitCurrent(repeat));
            if (approveFirst)
                QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
            else
                s.reject();
        }
        QCOMPARE(again->finish(), repeatExit);
        QCOMPARE(_shown.contains(repeat), repeatShown);
        QVERIFY(!s.current());
        if (approveFirst || repeatShown) {
            QVERIFY(QTest::qWaitFor([&] { return !historyStatus(repeat).isEmpty(); }, 10000));
        } else {
            // A repeat denied at once is not recorded: a later outcome is, and it is not.
            const QString marker = QStringLiteral("marker-") + tag;
            auto third = sign(marker);
            QVERIFY(waitCurrent(marker));
            s.reject();
            QCOMPARE(third->finish(), 3);
            QVERIFY(QTest::qWaitFor([&] { return !historyStatus(marker).isEmpty(); }, 10000));
            QCOMPARE(historyStatus(repeat), QString());
        }
    }

    void cancellations_data()
    {
        QTest::addColumn<bool>("cancelCurrent");
        QTest::newRow("current") << true;
        QTest::newRow("queued") << false;
    }
    void cancellations()
    {
        QFETCH(bool, cancelCurrent);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString a = QStringLiteral("cancel-a-") + tag, b = QStringLiteral("cancel-b-") + tag;
        auto first = sign(a);
        QVERIFY(waitCurrent(a));
        auto second = sign(b);
        QVERIFY(QTest::qWaitFor([&] { return s.queue().size() == 1; }, 10000));
        QCOMPARE(s.queue().first().sessionId, b);

        QCOMPARE(hostCancel(cancelCurrent ? a : b), 0);
        auto& cancelledRun = cancelCurrent ? first : second;
        QCOMPARE(cancelledRun->finish(), 7);
        const QString left = cancelCurrent ? b : a;
        // A cancelled current request gives way to the next; a cancelled queued one just goes.
        QVERIFY(QTest::qWaitFor([&] { return s.queue().isEmpty() && s.current() && s.current()->sessionId == left; }, 10000));
        s.reject();
        QCOMPARE((cancelCurrent ? second : first)->finish(), 3);
        QVERIFY(!s.current());
    }

    // The user asks for the document behind the current request; halvex-host seals it and
    // sends it in chunks, or refuses, or says nothing (it is stopped) until the time-out.
    void documents_data()
    {
        QTest::addColumn<QStringList>("hostArgs");
        QTest::addColumn<bool>("silentHost");
        QTest::addColumn<QString>("error");
        const QString doc = QStringLiteral("DOC");
        const QStringList chunked{QStringLiteral("--document"), doc, QStringLiteral("--chunk-size"), QStringLiteral("4096")};
        QTest::newRow("chunked") << chunked << false << QString();
        QTest::newRow("chunked gzip") << (chunked + QStringList{QStringLiteral("--gzip")}) << false << QString();
        QTest::newRow("host refuses") << QStringList{} << false << QStringLiteral("The host could not share the document.");
        QTest::newRow("time-out") << chunked << true << QStringLiteral("Document fetch timed out.");
    }
    void documents()
    {
        QFETCH(QStringList, hostArgs);
        QFETCH(bool, silentHost);
        QFETCH(QString, error);
        s.setTimings(timings(10s, silentHost ? 300ms : 10s));
        // A contract of some 60 KB: many chunks, and well compressible.
        const QString path = _env->path(QStringLiteral("purchase order.pdf"));
        QByteArray content;
        for (int i = 0; content.size() < 60000; ++i)
            content += "line " + QByteArray::number(i) + " of the purchase order\n";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        f.close();
        hostArgs.replaceInStrings(QStringLiteral("DOC"), path);

        const QString sid = QStringLiteral("doc-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        auto host = sign(sid, hostArgs);
        QVERIFY(waitCurrent(sid));
        if (silentHost)
            QCOMPARE(::kill(static_cast<pid_t>(host->process->processId()), SIGSTOP), 0);
        s.requestDocument(*s.current());
        QVERIFY(QTest::qWaitFor([&] { return s.docState() != DocState::Fetching; }, 10000));
        if (silentHost)
            QCOMPARE(::kill(static_cast<pid_t>(host->process->processId()), SIGCONT), 0);
        if (error.isEmpty()) {
            QCOMPARE(s.docState(), DocState::Opened);
            const auto saved = DocStore::instance().pathFor(sid);
            QVERIFY(saved.has_value());
            QCOMPARE(_opened, QStringList{*saved});
            QFile out(*saved);
            QVERIFY(out.open(QIODevice::ReadOnly));
            QCOMPARE(out.readAll(), content);
        } else {
            QCOMPARE(s.docState(), DocState::Failed);
            QCOMPARE(s.docError(), error);
            QVERIFY(_opened.isEmpty());
        }
        // The request stays current whatever became of its document.
        QVERIFY(s.current() && s.current()->sessionId == sid);
        s.reject();
        QCOMPARE(host->finish(), 3);
        if (error.isEmpty()) {
            const QRegularExpression sent(QStringLiteral("DOCUMENT sent chunks=(\\d+)"));
            QVERIFY(sent.match(QString::fromUtf8(host->output)).captured(1).toInt() > 1);
        }
    }

    void blockedSiteNeverReachesTheUser()
    {
        QVERIFY(_http->post(QStringLiteral("/ws/host/block-site"), {{QStringLiteral("hostId"), _hostId},
                                                                   {QStringLiteral("site"), QStringLiteral("blocked.example.test")},
                                                                   {QStringLiteral("action"), QStringLiteral("add")}},
                            _account.token)
                    .value(QStringLiteral("ok")).toBool());
        auto host = std::make_unique<HostRun>();
        host->start({QStringLiteral("--credentials"), _creds, QStringLiteral("sign"), QStringLiteral("--session"), QStringLiteral("blocked-1"),
                     QStringLiteral("--hash"), hashHex(QStringLiteral("b")), QStringLiteral("--website"),
                     QStringLiteral("https://www.blocked.example.test/x")});
        QCOMPARE(host->finish(), 4);
        QVERIFY(host->output.contains("RESULT blocked site_blocked"));
        QVERIFY(_shown.isEmpty());
        QVERIFY(!s.current());
    }

    // halvex-cli remote serve approves with the PIN on its standard input; the host
    // verifies, and the application here lets the request go once another device answered.
    void cliServeApprovesWithAPinFromStandardInput()
    {
#ifdef HALVEX_CLI_BIN
        QProcess cli;
        cli.start(QStringLiteral(HALVEX_CLI_BIN), {QStringLiteral("remote"), QStringLiteral("serve"), QStringLiteral("--email"),
                                                   _account.email, QStringLiteral("--server"), _server->httpUrl,
                                                   QStringLiteral("--ws"), _server->wsUrl, QStringLiteral("--count"), QStringLiteral("1")});
        cli.write("correct horse 1\n");
        QByteArray said;
        auto waitFor = [&](const QByteArray& text) {
            return QTest::qWaitFor([&] {
                said += cli.readAllStandardOutput();
                return said.contains(text);
            }, 15000);
        };
        QVERIFY2(waitFor("READY"), cli.readAllStandardError().constData());
        const QString sid = QStringLiteral("cli-serve-1");
        auto host = sign(sid, {QStringLiteral("--seal")});
        QVERIFY(waitFor("REQUEST " + sid.toUtf8()));
        cli.write(QByteArray(test::TokenFixture::kPin) + "\n");
        cli.closeWriteChannel();
        QCOMPARE(host->finish(), 0);
        QVERIFY(waitFor("APPROVED " + sid.toUtf8()));
        QVERIFY(QTest::qWaitFor([&] { return cli.state() == QProcess::NotRunning; }, 15000));
        QCOMPARE(cli.exitCode(), 0);
        QVERIFY(!said.contains(test::TokenFixture::kPin)); // the PIN is never shown
        QVERIFY(QTest::qWaitFor([&] { return !s.current(); }, 10000));
#else
        QSKIP("halvex-cli is not built");
#endif
    }

    // The back end goes down after the request arrived; the user approves meanwhile.
    // After the restart the channel reconnects by itself, the pending result is written
    // again, one "result_ack" ends its resends, and the host gets it at its next hello.
    void backEndRestartedWhileAResultIsPending()
    {
        const QString sid = QStringLiteral("restart-1");
        auto host = sign(sid);
        QVERIFY(waitCurrent(sid));
        QVERIFY(_server->stop());
        QCOMPARE(host->finish(), 1); // halvex-host ends when its channel closes
        QVERIFY(QTest::qWaitFor([&] { return !s.connected(); }, 5000));

        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        UserWsClient* client = s.client();
        QVERIFY(client);
        QCOMPARE(client->pendingResultIds(), QStringList{sid});

        QVERIFY(_server->start());
        QVERIFY(QTest::qWaitFor([&] { return s.connected(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return client->pendingResultIds().isEmpty(); }, 10000));
        QVERIFY(!client->hasResendTimer(sid));
        // Nothing more is written for it over several (shortened) resend intervals.
        const auto resends = client->resendCount(sid);
        QTest::qWait(350);
        QCOMPARE(client->resendCount(sid), resends);
        QVERIFY(client->pendingResultIds().isEmpty());

        // A new halvex-host run for the same session receives the kept result at its
        // hello (before the server turns down the repeated session id) and verifies it.
        auto again = sign(sid);
        QCOMPARE(again->finish(), 0);
        QVERIFY(again->output.contains("RESULT approved"));
    }
};

QTEST_GUILESS_MAIN(TestHostProcessE2e)
#include "tst_host_process_e2e.moc"
