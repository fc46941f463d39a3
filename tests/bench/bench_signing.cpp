// Speed of the remote-signing core, measured over real sockets with the real token:
//  1. a host's request reaching SignRequestService.current, and approve() to the
//     signature arriving at the back end, split into the helper's share and the rest;
//  2. a 20 MB document, sealed and chunked by the host, from its first chunk to the saved
//     file, with the longest stall of the event loop meanwhile;
//  3. SignHistoryService loading 100,000 records (decode, sort, recount).
// Usage: bench_signing [runs]   (default 20)

#include "bench_util.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/e2ee.h"
#include "services/sign_history_service.h"
#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"
#include "support/scripted_http_server.h"
#include "support/test_env.h"
#include "support/token_fixture.h"
#include "support/ws_test_server.h"

#include <halvex_crypto/envelope.h>
#include <halvex_crypto/sign.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace halvex;
using namespace std::chrono_literals;

using bench::median;
using bench::StallMeter;

// Sets up one signed-in session with a token and an open channel, then runs the parts one after
// another on it. The servers live in this process and on this thread, so each wait has to run the
// event loop or no answer would arrive.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    test::TestEnv env;
    // Comes before the login below, so that signing in does not reach for a real secret store.
    platform::SecretStore::instance().useMemoryOnly();
    qputenv("USERPROFILE", env.path(QStringLiteral("profile")).toLocal8Bit());
    test::TokenFixture token;
    if (!token.ok()) {
        std::fprintf(stderr, "token fixture failed: %s\n", qPrintable(token.error()));
        return 1;
    }
    test::ScriptedHttpServer http;
    // The general answer for paths without a route of their own; the login gets its own reply with
    // the token and user id the session needs.
    http.setJson(R"({"ok":true})");
    http.setRouteJson("/api/auth/login", R"({"ok":true,"data":{"token":"tok","id":5}})");
    test::WsTestServer ws;
    // Both addresses have to be in place before the session logs in and the service opens its
    // channel.
    AppConfig::instance().serverUrl = http.baseUrl();
    AppConfig::instance().wsUrl = ws.url();
    auto& session = AuthSession::instance();
    QCoro::waitFor(session.load());
    QCoro::waitFor(session.login(QStringLiteral("b@x.io"), QStringLiteral("pw")));
    QCoro::waitFor(E2ee::instance().init());
    QCoro::waitFor(TokenService::instance().refresh());
    auto& s = SignRequestService::instance();
    // Reports success without opening anything, so the document saved in part 2 does not start a
    // viewer in the middle of a measurement.
    s.setFileOpener([](const QString&) { return true; });
    s.start();
    // The clock starts in the first pass of the loop, so the limit of 10 s covers only the wait
    // for the channel.
    for (QElapsedTimer wait; !s.connected();) {
        if (!wait.isValid())
            wait.start();
        if (wait.elapsed() > 10000) {
            std::fprintf(stderr, "the channel did not open\n");
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    // 1. Request latency and approval latency.
    const QString thumb = token.thumbprint(QStringLiteral("leaf-ec"));
    // One hash serves every run and also the helper-only call, so the two approval figures compare
    // the same work.
    const QByteArray hash = QCryptographicHash::hash("bench", QCryptographicHash::Sha256);
    QList<double> toCurrent, approveTotal, helperOnly;
    for (int i = 0; i < runs; ++i) {
        const QString id = QStringLiteral("b%1").arg(i);
        QElapsedTimer t;
        t.start();
        // The documentHash field carries two values, the certificate's thumbprint and the hash in
        // hex, joined by "|". Each run has its own session id: b0, b1 and so on.
        ws.sendJson({{QStringLiteral("type"), QStringLiteral("remote_sign_request")}, {QStringLiteral("sessionId"), id},
                     {QStringLiteral("documentHash"), QString(thumb + QLatin1Char('|') + QString::fromLatin1(hash.toHex()))}});
        // This measures something only if current() is empty when the request is sent, so a round
        // must have settled its request before the next one starts.
        while (!s.current())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Nanoseconds divided by 1e6 give milliseconds with their fraction: 2,500,000 ns is 2.5.
        toCurrent << t.nsecsElapsed() / 1e6;

        // Counted before approve(), because the result frame may arrive while approve() is still
        // being awaited. Comparing with this number works whether the frame comes before or after
        // approve() returns.
        const int before = ws.framesOfType(QStringLiteral("remote_sign_result")).size();
        t.restart();
        QCoro::waitFor(s.approve(QString::fromLatin1(test::TokenFixture::kPin)));
        while (ws.framesOfType(QStringLiteral("remote_sign_result")).size() == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        approveTotal << t.nsecsElapsed() / 1e6;

        // The same hash, PIN and certificate go straight to the token service, without the request
        // and the channel; this share is later subtracted from the approval time.
        SignHashArgs args{QString::fromLatin1(hash.toHex()), QString(), QString::fromLatin1(test::TokenFixture::kPin), thumb};
        t.restart();
        QCoro::waitFor(TokenService::instance().signHash(args));
        helperOnly << t.nsecsElapsed() / 1e6;
    }
    std::printf("request → current (median of %d): %.2f ms\n", runs, median(toCurrent));
    // "The rest" is the difference of two medians, not the median of the differences: 40 ms and 32
    // ms give 8 ms. It can come out negative when the helper's own runs happen to be slower.
    std::printf("approve → signature at the back end: %.2f ms; helper alone %.2f ms; the rest %.2f ms\n",
                median(approveTotal), median(helperOnly), median(approveTotal) - median(helperOnly));

    // 2. A 20 MB document in 512 KiB chunks.
    {
        const auto hostSign = crypto::generateSignKeyPair();
        // 20,000,000 bytes become 26,666,668 characters of base64, and that text is what gets
        // sealed.
        const QByteArray content(20 * 1000 * 1000, 'p');
        const QByteArray payload = content.toBase64();
        const QByteArray kex = QByteArray::fromBase64(E2ee::instance().kexPubB64().toLatin1());
        // Sealed to this client's own key-exchange key, so that E2ee in this process can open it,
        // and signed with the host key pair made above, whose public half travels in the first
        // chunk.
        const QString envelope = QString::fromStdString(crypto::SecureEnvelope::seal(
            {reinterpret_cast<const std::uint8_t*>(payload.constData()), static_cast<std::size_t>(payload.size())}, 1,
            hostSign.privateKey, {reinterpret_cast<const std::uint8_t*>(kex.constData()), 32}));
        const QString hostSignPub = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(hostSign.publicKey.data()), 32).toBase64());
        const qsizetype piece = 512 * 1024;
        // Rounds up: an envelope of 1,048,576 characters gives 2 chunks, and one character more
        // gives 3.
        const int total = static_cast<int>((envelope.size() + piece - 1) / piece);
        // The frames are built before the clock starts, so sealing, cutting and JSON encoding on
        // the host's side stay out of the result.
        QList<QByteArray> frames;
        for (int idx = 0; idx < total; ++idx) {
            QJsonObject m{{QStringLiteral("type"), QStringLiteral("document_chunk")}, {QStringLiteral("sessionId"), QStringLiteral("doc")},
                          {QStringLiteral("idx"), idx}, {QStringLiteral("total"), total},
                          {QStringLiteral("data"), envelope.mid(idx * piece, piece)}};
            // Only the first chunk carries the host's signing key and the document's name; the
            // others hold just their place and data.
            if (idx == 0) {
                m.insert(QStringLiteral("hostSignPub"), hostSignPub);
                m.insert(QStringLiteral("docName"), QStringLiteral("big.pdf"));
            }
            frames << QJsonDocument(m).toJson(QJsonDocument::Compact);
        }
        IncomingSignRequest r;
        r.sessionId = QStringLiteral("doc");
        // Asked for before any chunk is sent, with the same session id as the frames. The wait
        // below relies on this call having moved the state to Fetching.
        s.requestDocument(r);
        // Created after the sealing, which blocks this thread and would otherwise show up as the
        // longest stall. Queuing the frames below does count, as it runs on this thread too.
        StallMeter stalls;
        QElapsedTimer t;
        t.start();
        for (const QByteArray& f : frames)
            ws.sendText(f);
        // Ends on any state other than Fetching, a failure included, which is why the final state
        // is printed beside the time.
        while (s.docState() == DocState::Fetching)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        std::printf("20 MB document (%d chunks): first chunk → saved file %.0f ms, state %d, longest event-loop stall %lld ms\n",
                    total, t.nsecsElapsed() / 1e6, static_cast<int>(s.docState()), stalls.longest);
    }

    // 2b. E2ee.open of a 20 MB envelope alone: the event loop keeps ticking meanwhile.
    {
        const auto hostSign = crypto::generateSignKeyPair();
        // 15,000,000 bytes make exactly 20,000,000 characters of base64, so here the 20 MB is the
        // size of the sealed text, while in part 2 it is the size of the document before encoding.
        const QByteArray payload = QByteArray(15 * 1000 * 1000, 'q').toBase64(); // 20 MB of text
        const QByteArray kex = QByteArray::fromBase64(E2ee::instance().kexPubB64().toLatin1());
        const QString envelope = QString::fromStdString(crypto::SecureEnvelope::seal(
            {reinterpret_cast<const std::uint8_t*>(payload.constData()), static_cast<std::size_t>(payload.size())}, 1,
            hostSign.privateKey, {reinterpret_cast<const std::uint8_t*>(kex.constData()), 32}));
        const QString hostSignPub = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(hostSign.publicKey.data()), 32).toBase64());
        QList<double> times;
        qint64 worst = 0;
        for (int i = 0; i < 5; ++i) {
            // A new meter for each round keeps the time between rounds out of the gaps; worst then
            // holds the longest gap of all five.
            StallMeter stalls;
            QElapsedTimer t;
            t.start();
            const auto opened = QCoro::waitFor(E2ee::instance().open(envelope, hostSignPub));
            times << t.nsecsElapsed() / 1e6;
            worst = std::max(worst, stalls.longest);
            // What comes back should be as long as the base64 text that was sealed. A failed round
            // only prints a message, and its time still enters the median.
            if (!opened || opened->size() != payload.size())
                std::fprintf(stderr, "E2ee.open failed\n");
        }
        std::printf("E2ee.open of a 20 MB envelope: median %.0f ms; longest gap between 5 ms ticks %lld ms\n",
                    median(times), worst);
    }

    // 3. 100,000 history records.
    {
        QJsonArray items;
        for (int i = 0; i < 100000; ++i) {
            // Every third record, from the first on, is Denied: 33,334 of them, leaving 66,666
            // Approved. The times are shuffled so that the sort has work to do: 7919 shares no
            // factor with 100,000, so each record gets its own second, with offset 7,919 for i = 1
            // and 2,947 for i = 13.
            items.append(QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("s%1").arg(i)},
                                     {QStringLiteral("status"), i % 3 ? QStringLiteral("Approved") : QStringLiteral("Denied")},
                                     {QStringLiteral("website"), QStringLiteral("https://portal.test/x")},
                                     {QStringLiteral("cert"), QStringLiteral("Alice Example")},
                                     {QStringLiteral("docHash"), QStringLiteral("ab").repeated(32)},
                                     {QStringLiteral("time"), QDateTime::fromSecsSinceEpoch(1700000000 + (i * 7919) % 100000, Qt::UTC).toString(Qt::ISODate)}});
        }
        // The reply is encoded before the clock starts, so only the client's side and the loopback
        // transfer are timed.
        http.setRouteJson("/ws/sign-history", QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact));
        auto& history = SignHistoryService::instance();
        QElapsedTimer t;
        t.start();
        QCoro::waitFor(history.refresh());
        std::printf("history of %lld records: refresh (loopback HTTP, decode, sort, recount) %.0f ms; total %d approved %d\n",
                    static_cast<long long>(history.records().size()), t.nsecsElapsed() / 1e6, history.total(), history.approved());
    }
    // The channel is closed while the local servers it talks to still exist, since they go away
    // when main() returns.
    QCoro::waitFor(s.stop());
    return 0;
}
