// Speed of the remote-signing core with the development back end in a process of its
// own (halvex-devserver), the SoftHSM2 token behind the real local-sign helper, and the
// application's services in this process:
//  1. a host's request (sent by a channel peer here, so that the send time is known)
//     reaching SignRequestService.current, and approve() to the host holding a verified
//     signature, split into the local-sign helper's share and the rest;
//  2. a 20 MB document sealed and chunked by the real halvex-host process, from the first
//     chunk arriving to the saved file, with the longest event-loop stall meanwhile;
//  3. SignHistoryService loading 100,000 records from the back end.
// Usage: bench_host_process [runs]   (default 20)

#include "host_process_fixture.h"
#include "bench_util.h"
#include "platform/secret_store.h"
#include "services/config.h"
#include "services/doc_store.h"
#include "services/e2ee.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "test_support.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/kex.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace halvex;
using namespace std::chrono_literals;

namespace {

using bench::median;
using bench::StallMeter;

// Returns 1 so that main can write `return fail(...)`: the locals are then destroyed in the normal
// way, which std::exit would skip. The text is only read during the call, so a qPrintable()
// temporary is fine as the argument.
int fail(const char* what)
{
    std::fprintf(stderr, "bench_host_process: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is not a number and max lifts that to 1, so every median below
    // has at least one sample.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    test::TestEnv env;
    qputenv("USERPROFILE", env.path(QStringLiteral("profile")).toLocal8Bit());
    platform::SecretStore::instance().useMemoryOnly();
    test::TokenFixture token;
    if (!token.ok())
        return fail(qPrintable(token.error()));

    // The history limit has to stay above the 100,000 rows of part 3, or the back end would list
    // fewer than were inserted. The keep time of 600000 ms is ten minutes.
    host_e2e::DevServerProcess server(QStringLiteral(HALVEX_DEVSERVER_BIN), env.path(QString()),
                                      {QStringLiteral("--history-limit"), QStringLiteral("1000000"),
                                       QStringLiteral("--result-keep-ms"), QStringLiteral("600000")});
    if (!server.start())
        return fail("halvex-devserver did not start");
    testsupport::Http http(server.httpUrl);
    const auto signer = host_e2e::setUpSigner(http, server.wsUrl, token);
    if (signer.certId <= 0)
        return fail(qPrintable(signer.error));

    // A host linked over HTTP, for the channel peer; halvex-host links with its own code.
    auto linkCode = [&] {
        // Every call asks the back end for a new code. It is called twice, for the peer here and
        // for halvex-host in part 2. A failed request gives an empty string, which is not checked
        // here but makes the link step that uses it fail.
        return http.post(QStringLiteral("/ws/cert-link/generate"), {{QStringLiteral("certId"), signer.certId}}, signer.account.token)
            .value(QStringLiteral("linkCode")).toString();
    };
    const QJsonObject linked = http.post(QStringLiteral("/host/link"), {{QStringLiteral("linkCode"), linkCode()},
                                                                        {QStringLiteral("machine"), QStringLiteral("BENCH-PC")}});
    testsupport::Peer host;
    if (!host.open(server.wsUrl))
        return fail("the host peer could not connect");
    // The id and token from the link answer identify the peer. The first sign_request is sent only
    // after host_connected has come back.
    host.send({{QStringLiteral("type"), QStringLiteral("host_connect")}, {QStringLiteral("hostId"), linked.value(QStringLiteral("hostId"))},
               {QStringLiteral("hostToken"), linked.value(QStringLiteral("hostToken"))}});
    if (!host.waitFor(QStringLiteral("host_connected")))
        return fail("the host peer was not accepted");

    auto& s = SignRequestService::instance();
    // The opener does nothing and reports success, so no viewer is started for the document of
    // part 2 and none adds to its time.
    s.setFileOpener([](const QString&) { return true; });
    s.start();
    // qWaitFor keeps the event loop running, which the channel needs in order to connect. The
    // requests of part 1 depend on this channel being open.
    if (!QTest::qWaitFor([&] { return s.connected(); }, 10000))
        return fail("the application's channel did not open");

    // 1. Request latency and approval latency, sealed as hosts ask for it.
    const QString thumb = token.thumbprint(QStringLiteral("leaf-rsa"));
    const QByteArray certDer = token.certDer(QStringLiteral("leaf-rsa"));
    // The direct signHash call in the loop names the token module as well as the certificate, so
    // the module is looked up by thumbprint once, outside the timed code. It stays empty when no
    // certificate matches.
    const QString module = [&] {
        for (const SignerCert& c : TokenService::instance().certs())
            if (c.thumbprint == thumb)
                return c.module;
        return QString();
    }();
    QList<double> toCurrent, approveTotal, helperOnly;
    int verified = 0;
    for (int i = 0; i < runs; ++i) {
        // A new session id each round also gives a new digest, since the hash is taken over the
        // id. SHA-256 yields 32 bytes, sent below as 64 hex digits.
        const QString sid = QStringLiteral("bench-%1").arg(i);
        const QByteArray hash = QCryptographicHash::hash(sid.toUtf8(), QCryptographicHash::Sha256);
        // A fresh key pair for each request: the public half goes out as hostKexPub, and the
        // private half stays here to open the sealed answer.
        const auto kex = crypto::generateKeyPair();
        QElapsedTimer t;
        t.start();
        host.send({{QStringLiteral("type"), QStringLiteral("sign_request")}, {QStringLiteral("sessionId"), sid},
                   {QStringLiteral("hash"), QString::fromLatin1(hash.toHex())}, {QStringLiteral("website"), QStringLiteral("https://portal.example.test")},
                   {QStringLiteral("hostKexPub"), QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(kex.publicKey.data()), 32).toBase64())}});
        // Blocks until an event arrives instead of sleeping between polls, so no polling interval
        // is added to the sample. current() has to be empty when a round begins, otherwise the
        // loop ends at once and nothing is measured.
        while (!s.current())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        toCurrent << t.nsecsElapsed() / 1e6;

        t.restart();
        // A result that tests true means failure. waitFor runs the event loop until the coroutine
        // is done, so the channel goes on working while the helper signs.
        if (QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin))))
            return fail("approve failed");
        // Waiting by session id keeps a message of another round from being taken for this one.
        const auto result = host.waitFor(QStringLiteral("sign_result"), sid, 15000);
        if (!result)
            return fail("no result reached the host");
        // Opening the envelope takes the sender's public key from the answer together with the
        // private key of this round. The plain text inside is the signature written as hex digits,
        // hence the fromHex before it can be checked.
        const QByteArray signPub = QByteArray::fromBase64(result->value(QStringLiteral("mobileSignPub")).toString().toLatin1());
        const crypto::Bytes plain = crypto::SecureEnvelope::open(
            result->value(QStringLiteral("sealedSignature")).toString().toStdString(), kex.privateKey,
            {reinterpret_cast<const std::uint8_t*>(signPub.constData()), static_cast<std::size_t>(signPub.size())});
        const QByteArray signature = QByteArray::fromHex(QByteArray(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size())));
        // A bad signature does not stop the run; it only lowers the verified count in the printed
        // line, for example 19/20. Opening and checking come before the clock is read, so both are
        // part of the approval time.
        verified += test::verifyDigestSignature(certDer, hash, signature) ? 1 : 0;
        approveTotal << t.nsecsElapsed() / 1e6;
        // Sent after the sample is taken, so the acknowledgement is not counted.
        host.send({{QStringLiteral("type"), QStringLiteral("sign_result_ack")}, {QStringLiteral("sessionId"), sid}});

        // Signs the same digest with the same certificate and PIN once more, directly through the
        // token service. It runs after the host has its result, so the two signatures do not
        // compete for the token. The signature itself is dropped, as only the time matters.
        SignHashArgs args{QString::fromLatin1(hash.toHex()), module, QString::fromLatin1(test::TokenFixture::kPin), thumb};
        t.restart();
        QCoro::waitFor(TokenService::instance().signHash(args));
        helperOnly << t.nsecsElapsed() / 1e6;
    }
    std::printf("1. request sent by the host -> SignRequestService.current (median of %d): %.2f ms\n", runs, median(toCurrent));
    // The rest is the difference between two medians, not the median of the differences: with
    // medians of 50 ms and 40 ms it prints 10 ms, even if no single round had that gap.
    std::printf("   approve -> host holds the verified signature: %.2f ms; local-sign helper alone %.2f ms; the rest %.2f ms (%d/%d verified)\n",
                median(approveTotal), median(helperOnly), median(approveTotal) - median(helperOnly), verified, runs);

    // 2. A 20 MB document sealed and chunked (256 KiB) by halvex-host.
    {
        const QString credentials = env.path(QStringLiteral("host.json"));
        QProcess link;
        link.start(QStringLiteral(HALVEX_HOST_BIN), {QStringLiteral("--credentials"), credentials, QStringLiteral("link"), linkCode(),
                                                     QStringLiteral("--server"), server.httpUrl});
        // waitForFinished does not run this process's event loop. Linking can still complete
        // because the back end answers from a process of its own.
        if (!link.waitForFinished(20000) || link.exitCode() != 0)
            return fail("halvex-host link failed");
        const QString docPath = env.path(QStringLiteral("big.pdf"));
        // 20,000,000 bytes cut at 262144 make 76 full pieces and one of 77,056 bytes, before
        // anything that sealing adds.
        QByteArray content(20 * 1000 * 1000, '\0');
        // The cast keeps bits 24 to 31 of the product: i = 1 gives 0x9E, and i = 2 gives 0x13C,
        // cut to 0x3C. The bytes are the same on every run. The largest product is about 5.3e16,
        // which fits a 64-bit qsizetype.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 2654435761u) >> 24); // not compressible
        QFile doc(docPath);
        if (!doc.open(QIODevice::WriteOnly) || doc.write(content) != content.size())
            return fail("cannot write the document");
        // Closing flushes what QFile still buffers, so that the host process started next reads
        // the whole document.
        doc.close();

        QProcess hostRun;
        // Started without waiting for its end: this process has to run its event loop meanwhile to
        // receive the request and then the chunks.
        hostRun.start(QStringLiteral(HALVEX_HOST_BIN),
                      {QStringLiteral("--credentials"), credentials, QStringLiteral("sign"), QStringLiteral("--session"), QStringLiteral("bench-doc"),
                       QStringLiteral("--file"), docPath, QStringLiteral("--document"), docPath, QStringLiteral("--seal"),
                       QStringLiteral("--chunk-size"), QStringLiteral("262144"), QStringLiteral("--website"), QStringLiteral("https://portal.example.test")});
        // current() is tested before it is dereferenced, because it is empty until the request
        // arrives.
        if (!QTest::qWaitFor([&] { return s.current() && s.current()->sessionId == QLatin1String("bench-doc"); }, 20000))
            return fail("the document request did not arrive");

        // The time starts at the first chunk the application's channel hands over.
        QElapsedTimer sinceFirstChunk;
        double lastChunkAt = 0, longestHandler = 0;
        int chunks = 0;
        // Registered before requestDocument so that no chunk is missed. Each message is passed on
        // to _onDocumentChunk between two clock readings: entered at 12 ms and left at 15 ms, it
        // took 3 ms.
        s.client()->on(QStringLiteral("document_chunk"), [&](const QJsonObject& m) {
            // A QElapsedTimer is invalid until started, so only the first chunk starts it and
            // later ones are measured from there.
            if (!sinceFirstChunk.isValid())
                sinceFirstChunk.start();
            const double at = sinceFirstChunk.nsecsElapsed() / 1e6;
            lastChunkAt = at;
            ++chunks;
            s._onDocumentChunk(m);
            const double took = sinceFirstChunk.nsecsElapsed() / 1e6 - at;
            if (took > 30 && qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                std::printf("   chunk %lld took %.1f ms\n", m.value(QStringLiteral("idx")).toInteger(), took);
            longestHandler = std::max(longestHandler, took);
        });
        // Created only now, so the blocking waits for linking and writing the file do not count as
        // stalls.
        StallMeter stalls;
        s.requestDocument(*s.current());
        // This relies on requestDocument having set the state to Fetching before it returns, or
        // the loop would end at once. Success and failure both leave that state, which is why the
        // final state is printed with the times.
        while (s.docState() == DocState::Fetching)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double firstChunkToSaved = sinceFirstChunk.nsecsElapsed() / 1e6;
        if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
            std::printf("   longest stall ended %lld ms after the request, %.0f ms before the saved file\n", stalls.longestEndedAt,
                        stalls.clock.nsecsElapsed() / 1e6 - stalls.longestEndedAt);
        // Without a saved path the file name is empty, open() fails and the content is reported as
        // different. The comparison is only printed; it does not change the exit status.
        const auto saved = DocStore::instance().pathFor(QStringLiteral("bench-doc"));
        QFile out(saved.value_or(QString()));
        const bool same = out.open(QIODevice::ReadOnly) && out.readAll() == content;
        std::printf("2. 20 MB document from halvex-host (sealed, 256 KiB chunks): first chunk -> saved file %.0f ms, "
                    "state %d, content %s; longest event-loop stall %lld ms\n",
                    firstChunkToSaved, static_cast<int>(s.docState()), same ? "identical" : "DIFFERENT", stalls.longest);
        std::printf("   %d chunks: first -> last chunk received %.0f ms (host and back end sending), last chunk -> saved %.0f ms; "
                    "longest chunk handler %.1f ms\n",
                    chunks, lastChunkAt, firstChunkToSaved - lastChunkAt, longestHandler);
        // Part 2 measures the transfer alone, so the request is turned down instead of signed, and
        // the host process gets up to 20 s to exit.
        s.reject();
        hostRun.waitForFinished(20000);
    }
    // The channel is closed here because part 3 stops the server it is connected to.
    QCoro::waitFor(s.stop());

    // 3. 100,000 history records, written straight into the stopped server's database.
    {
        // The rows go into the database file behind the server's back, so the server must not be
        // running while they are written.
        if (!server.stop())
            return fail("halvex-devserver did not stop");
        {
            // The inner block matters: db and q must be destroyed before removeDatabase below, as
            // Qt warns about a connection that is still in use and its queries stop working.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
            db.setDatabaseName(server.dbPath());
            if (!db.open())
                return fail("cannot open the server's database");
            // One transaction for all rows. Without it SQLite would commit each of the 100,000
            // inserts separately, which takes far longer.
            db.transaction();
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT INTO sign_history (user_id, session_id, record, created_at) VALUES (?, ?, ?, ?)"));
            for (int i = 0; i < 100000; ++i) {
                const QString sid = QStringLiteral("h%1").arg(i);
                // Every third record, starting with 0, is denied: 33,334 denied and 66,666
                // approved. The times are scrambled to give the sort some work: i = 1 gets second
                // 7919, i = 2 gets 15838, but i = 13 gets 2947. As 7919 shares no factor with
                // 100000, each second occurs exactly once. The largest product, about 792 million,
                // fits an int.
                const QJsonObject record{
                    {QStringLiteral("sessionId"), sid},
                    {QStringLiteral("status"), i % 3 ? QStringLiteral("Approved") : QStringLiteral("Denied")},
                    {QStringLiteral("mode"), QStringLiteral("Remote (desktop)")},
                    {QStringLiteral("host"), QStringLiteral("FRONT-DESK")},
                    {QStringLiteral("website"), QStringLiteral("https://portal.example.test/x")},
                    {QStringLiteral("cert"), QStringLiteral("Sam Signer")},
                    {QStringLiteral("docHash"), QStringLiteral("ab").repeated(32)},
                    {QStringLiteral("hostLocation"), QStringLiteral("{\"latitude\":1.5,\"longitude\":2.5}")},
                    {QStringLiteral("time"), QDateTime::fromSecsSinceEpoch(1700000000 + (i * 7919) % 100000, Qt::UTC).toString(Qt::ISODate)}};
                // Values are bound by position, so these four calls must keep the column order of
                // the INSERT.
                q.addBindValue(signer.account.id);
                q.addBindValue(sid);
                q.addBindValue(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
                q.addBindValue(QStringLiteral("2024-01-01T00:00:00Z"));
                if (!q.exec())
                    return fail("cannot insert history");
            }
            db.commit();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench"));
        // The requests below still use the http object and the account token from before the stop,
        // so both have to stay valid across the restart.
        if (!server.start())
            return fail("halvex-devserver did not restart");

        // The back end's share: serving the records (and this client's JSON parse).
        const QString query = QStringLiteral("?userId=") + QString::number(signer.account.id);
        QElapsedTimer t;
        t.start();
        // The answer is kept because the instant server further down replays it, giving both
        // measurements the same records.
        const QJsonObject historyAnswer = http.get(QStringLiteral("/ws/sign-history") + query, signer.account.token);
        const int served = static_cast<int>(historyAnswer.value(QStringLiteral("items")).toArray().size());
        const double serverOnly = t.nsecsElapsed() / 1e6;
        t.restart();
        http.get(QStringLiteral("/ws/sign-stats") + query, signer.account.token);
        const double statsOnly = t.nsecsElapsed() / 1e6;

        auto& history = SignHistoryService::instance();
        QList<double> times;
        qint64 worstStall = 0;
        // Three refreshes from an empty history: their median time and the longest stall.
        auto measureRefresh = [&] {
            // The lambda shares times, worstStall and t with the code around it. Resetting them
            // here keeps the second measurement free of the first one's samples.
            times.clear();
            worstStall = 0;
            for (int i = 0; i < 3; ++i) {
                // Emptied before each round so that every refresh loads the full list. Of the
                // times 900, 700 and 800 ms, the median is 800.
                history.clear();
                StallMeter stalls;
                t.restart();
                QCoro::waitFor(history.refresh());
                times << t.nsecsElapsed() / 1e6;
                worstStall = std::max(worstStall, stalls.longest);
            }
        };
        measureRefresh();
        std::printf("3. history of %lld records (%d served): SignHistoryService.refresh %.0f ms (median of 3; history and counts "
                    "in parallel over loopback HTTP); back end alone: history %.0f ms, counts %.0f ms; "
                    "total %d approved %d denied %d; longest event-loop stall %lld ms\n",
                    static_cast<long long>(history.records().size()), served, median(times), serverOnly, statsOnly,
                    history.total(), history.approved(), history.denied(), worstStall);

        // The application's share alone: the same answers from a server that replies at once.
        test::ScriptedHttpServer instant;
        // Both answers are serialised before the measurement starts, so preparing them costs it
        // nothing.
        instant.setRouteJson("/ws/sign-history", QJsonDocument(historyAnswer).toJson(QJsonDocument::Compact));
        instant.setRouteJson("/ws/sign-stats", R"({"ok":true,"total":100000,"approved":1,"denied":1,"timeout":0})");
        // refresh() takes its server from this setting, so changing it is enough to send the same
        // code to the instant server.
        AppConfig::instance().serverUrl = instant.baseUrl();
        measureRefresh();
        std::printf("   the same %lld records from an instant loopback server (receive, decode, sort, recount): %.0f ms "
                    "(median of 3); longest event-loop stall %lld ms\n",
                    static_cast<long long>(history.records().size()), median(times), worstStall);
        // The instant server is destroyed at the end of this block, so the setting must not keep
        // pointing at it.
        AppConfig::instance().serverUrl = server.httpUrl;
    }
    // The exit status tells only whether the server stopped; the measured figures are for reading
    // and do not affect it.
    return server.stop() ? 0 : 1;
}
