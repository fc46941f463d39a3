// Records made by real signing: halvex-host asks, the application's SignRequestService
// answers with SoftHSM2 through the real local-sign helper, halvex-devserver relays and
// keeps the history. The activity tab, the overview and an export then show what the
// service reported, as the user would see it after a few requests.

#include "features/activity/activity_tab.h"
#include "features/activity/activity_table.h"
#include "features/overview/overview_tab.h"
#include "host_process_fixture.h"
#include "platform/secret_store.h"
#include "services/activity_export.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/user_ws_client.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"
#include "widgets/outside_label.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

using HostRun = host_e2e::ProgramRun;
// As long as the 30 second timeout sign() gives the host, so a run that is answered in time has
// ended before the wait gives up.
constexpr int kHostWaitMs = 30000;

// Gives the 64 hex digits of the SHA-256 of the UTF-8 text. sign() feeds it the session id, so
// each session asks for a signature over a different hash.
QString hashHex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The path is taken by value because a coroutine keeps its own copy of such a parameter; a
// reference could outlive the caller's string.
QCoro::Task<std::optional<QString>> choose(QString path)
{
    co_return path;
}

} // namespace

class TestActivitySigning : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TokenFixture> _token;
    // Members are destroyed in reverse order, so the HTTP client and the server process go before
    // the environment whose folder they were given.
    std::unique_ptr<test::TestEnv> _env;
    std::unique_ptr<host_e2e::DevServerProcess> _server;
    std::unique_ptr<testsupport::Http> _http;
    QString _creds;
    SignRequestService& s = SignRequestService::instance();

    // Starts the host and returns at once, since the request is answered by the test while the
    // host waits for the outcome. The returned object owns the process: the caller keeps it and
    // ends with finish(), which gives the exit code.
    std::unique_ptr<HostRun> sign(const QString& sid, const QString& website)
    {
        auto run = std::make_unique<HostRun>();
        run->process->start(QStringLiteral(HALVEX_HOST_BIN),
                            {QStringLiteral("--credentials"), _creds, QStringLiteral("sign"), QStringLiteral("--session"), sid,
                             QStringLiteral("--hash"), hashHex(sid), QStringLiteral("--website"), website,
                             QStringLiteral("--timeout"), QStringLiteral("30")});
        return run;
    }
    // approve() and reject() take no session and act on the current request, so each test step
    // waits here first. Otherwise an answer could come before its request. The wait runs the event
    // loop for up to 15 seconds.
    bool waitCurrent(const QString& sid)
    {
        return QTest::qWaitFor([&] { return s.current() && s.current()->sessionId == sid; }, 15000);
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
        _server = std::make_unique<host_e2e::DevServerProcess>(QStringLiteral(HALVEX_DEVSERVER_BIN), _env->path(QString()));
        QVERIFY(_server->start());
        _http = std::make_unique<testsupport::Http>(_server->httpUrl);
        // The steps build on each other: the server's addresses are known once it runs, the signer
        // needs the server and the token, and the link code needs the signer's certificate id and
        // account token.
        const auto signer = host_e2e::setUpSigner(*_http, _server->wsUrl, *_token);
        QVERIFY2(signer.certId > 0, qPrintable(signer.error));
        const QString linkCode = _http->post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), signer.certId}},
                                             signer.account.token)
                                     .value(QStringLiteral("linkCode")).toString();
        HostRun link;
        link.process->start(QStringLiteral(HALVEX_HOST_BIN),
                            {QStringLiteral("--credentials"), _creds, QStringLiteral("link"), linkCode, QStringLiteral("--server"),
                             _server->httpUrl, QStringLiteral("--machine"), QStringLiteral("FRONT-DESK")});
        // Linking must have ended with 0 before any sign() call, because both commands are given
        // the same credentials file.
        QCOMPARE(link.finish(kHostWaitMs), 0);

        SignRequestService::Timings t;
        t.channel.reconnect = 50ms;
        t.channel.resend = 100ms;
        t.channel.openTimeout = 5s;
        s.setTimings(t);
        s.setNotifier([](const QString&, bool, const QString&) {});
        SignHistoryService::instance().setTimings({std::chrono::hours(1), 50ms});
        s.start();
        // No request is sent before the channel is up, so a slow connection shows as a failure
        // here and not in a test method.
        QVERIFY(QTest::qWaitFor([&] { return s.connected(); }, 10000));
    }
    void cleanupTestCase()
    {
        // The service stops while its server still runs, so it does not spend the shutdown trying
        // to reconnect.
        QCoro::waitFor(s.stop());
        _server->stop();
        ActivityExport::setPathChooser({});
    }

    // Approved, a wrong PIN then approved, and rejected: the tab, the overview's cards and
    // the export show the outcomes the service reported.
    void outcomesReachTheViews()
    {
        // Both views exist before the first request, so they have to pick up the new records by
        // themselves.
        QWidget window;
        window.resize(1100, 720);
        auto* overview = new OverviewTab(&window);
        auto* tab = new ActivityTab(&window);
        tab->resize(window.size());
        window.show();

        auto approved = sign(QStringLiteral("act-approved"), QStringLiteral("https://www.portal.example/po/7"));
        QVERIFY(waitCurrent(QStringLiteral("act-approved")));
        // approve() gives an empty optional on success and a value when it failed.
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        QCOMPARE(approved->finish(kHostWaitMs), 0);

        auto retried = sign(QStringLiteral("act-wrong-pin"), QStringLiteral("https://shop.example"));
        QVERIFY(waitCurrent(QStringLiteral("act-wrong-pin")));
        // The failed attempt leaves the request open: the next call approves it without a new
        // waitCurrent(), and the host still ends with 0. Only one record comes of it, which is why
        // three are expected below.
        QVERIFY(QCoro::waitFor(s.approve(QStringLiteral("000000"))).has_value());
        QCOMPARE(QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))), std::nullopt);
        QCOMPARE(retried->finish(kHostWaitMs), 0);

        auto rejected = sign(QStringLiteral("act-rejected"), QStringLiteral("https://portal.example/po/8"));
        QVERIFY(waitCurrent(QStringLiteral("act-rejected")));
        s.reject();
        QVERIFY(rejected->finish(kHostWaitMs) != 0);

        // Reported at once and reloaded from the back end shortly after.
        auto& history = SignHistoryService::instance();
        QTRY_COMPARE_WITH_TIMEOUT(history.records().size(), 3, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(child(tab, "activityCount")->text(), QStringLiteral("3 signs"), 15000);
        QTRY_VERIFY(tab->table());
        QStringList badges, websites;
        for (ActivityRow* row : tab->table()->rows()) {
            badges << row->findChild<QWidget*>(QStringLiteral("statusBadge"))->accessibleName();
            websites << outsideFullText(row->findChild<QLabel*>(QStringLiteral("rowWebsite")));
        }
        // Rows run from newest to oldest, so the rejected request comes first. The retried one
        // shows only its final outcome.
        QCOMPARE(badges, QStringList({"DENIED", "APPROVED", "APPROVED"}));
        QCOMPARE(websites, QStringList({"portal.example", "shop.example", "portal.example"}));

        QStringList counts;
        for (CountCard* card : overview->cards())
            counts << card->accessibleName();
        // The first card counts all requests: 3 is 2 approved, 1 denied and 0 timed out. Only the
        // first four cards are compared.
        QCOMPARE(counts.mid(0, 4), QStringList({"SIGN REQUESTS 3", "APPROVED 2", "DENIED 1", "TIMED OUT 0"}));

        // The search narrows to the portal's two requests; the CSV holds them with the
        // host's machine name.
        QTest::keyClicks(tab->searchField(), QStringLiteral("portal"));
        QCOMPARE(tab->filtered().size(), 2);
        const QString path = _env->path(QStringLiteral("portal.csv"));
        ActivityExport::setPathChooser([path](QString, QString, QString) { return choose(path); });
        QCoro::waitFor(tab->exportRecords(false));
        QFile csv(path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(csv.readAll());
        // One line break ends the header line and one each of the two records.
        QCOMPARE(text.count(QLatin1Char('\n')), 3);
        QVERIFY(text.contains(QStringLiteral("https://www.portal.example/po/7")));
        QVERIFY(text.contains(QStringLiteral("FRONT-DESK")));
        QVERIFY(!text.contains(QStringLiteral("shop.example")));
    }

private:
    // Gives null when no label has the name; the callers use the result directly, so the name must
    // exist.
    static QLabel* child(QWidget* root, const char* name) { return root->findChild<QLabel*>(QLatin1String(name)); }
};

QTEST_MAIN(TestActivitySigning)
#include "tst_activity_signing.moc"
