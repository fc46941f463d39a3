// halvex-cli remote serve: signs in, takes the hosts' signing requests like the
// application does, prints each one and approves it with a PIN read from standard input
// (one line per request; end of input stops). For support and demos.

#include "cli.h"
#include "services/auth_session.h"
#include "services/config.h"
#include "services/e2ee.h"
#include "services/sign_request_service.h"
#include "services/token/token_service.h"
#include "services/user_ws_client.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <iostream>

namespace {

using namespace halvex;

// Runs the event loop until `done` holds or `timeoutMs` has passed; gives `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    // The condition is tested before the deadline, so one that already holds returns true without
    // handling events. The last call to done() decides the result, so a condition met during the
    // final round of events still counts after the time has run out.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Returns 2 without --email, 1 when sign-in fails or the channel doesn't open, and 0 when the loop
// ends, even if some approvals failed. Everything runs on this thread: each waitFor and waitUntil
// drives the event loop that the service depends on.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Signs in as EMAIL (the password is read from the terminal without echo, or from the first line of "
        "standard input), then prints every signing request a linked host sends as\n"
        "  REQUEST <session> <target> <certificate>\n"
        "and approves it with the PIN on the next line of standard input, printing APPROVED <session> or "
        "FAILED <session> <message> (a wrong PIN keeps the request: the next line is tried). An empty line "
        "rejects the request (REJECTED <session>); the end of input, or --count answers, stops."));
    parser.addHelpOption();
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("The account to sign in with."), QStringLiteral("email"));
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Back-end URL (default: from the configuration)."),
                                    QStringLiteral("url"));
    const QCommandLineOption ws(QStringLiteral("ws"), QStringLiteral("Realtime channel URL (default: from the configuration)."),
                                QStringLiteral("url"));
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("Stop after answering N requests (default: never)."),
                                   QStringLiteral("n"));
    parser.addOptions({email, server, ws, count});
    parser.process(QStringList{QStringLiteral("halvex-cli remote serve")} + args);
    auto& o = cli::out();
    auto& e = cli::err();
    if (!parser.isSet(email)) {
        e << "halvex-cli remote serve: --email is required\n" << Qt::flush;
        return 2;
    }

    auto& config = AppConfig::instance();
    // The configuration is loaded first so that --server and --ws replace the loaded values; in
    // the reverse order load could overwrite them. Both are set before the session makes its first
    // call.
    QCoro::waitFor(config.load());
    if (parser.isSet(server))
        config.serverUrl = parser.value(server);
    if (parser.isSet(ws))
        config.wsUrl = parser.value(ws);
    const QString password = cli::readSecret(QStringLiteral("Password: "));
    auto& session = AuthSession::instance();
    QCoro::waitFor(session.load());
    const AuthResult signedIn = QCoro::waitFor(session.login(parser.value(email), password));
    // A sign-in can fall short without an error text; the fallback message covers that case, in
    // which the account wants a second step that this command doesn't offer.
    if (!signedIn.succeeded()) {
        e << "sign-in failed: " << signedIn.error.value_or(QStringLiteral("a verification code is needed")) << '\n' << Qt::flush;
        return 1;
    }
    // Both calls are waited for before the service starts, so neither is still under way when the
    // first request can arrive.
    QCoro::waitFor(E2ee::instance().init());
    QCoro::waitFor(TokenService::instance().refresh());

    auto& service = SignRequestService::instance();
    service.start();
    if (!waitUntil([&] { return service.connected(); }, 15000)) {
        e << "the realtime channel did not open\n" << Qt::flush;
        return 1;
    }
    // Without --count the value is empty text, which converts to 0, and a limit of 0 or less keeps
    // the loop going until input ends.
    const int limit = parser.value(count).toInt();
    int answered = 0;
    o << "READY\n" << Qt::flush;
    QString announced;
    while (limit <= 0 || answered < limit) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (!service.current() || service.busy())
            continue;
        // A copy, because the waits below run the event loop and the service's current request may
        // change meanwhile; the session id is still needed for the result line.
        const IncomingSignRequest request = *service.current();
        // After a wrong PIN the same request comes round again. Remembering its id prints REQUEST
        // once per session while each further PIN line is tried.
        if (announced != request.sessionId) {
            announced = request.sessionId;
            o << "REQUEST " << request.sessionId << ' ' << request.target() << ' ' << service.certLabel(request) << '\n'
              << Qt::flush;
        }
        // An earlier read may already have reached the end of input, so this stops before
        // prompting for a PIN that can't come.
        if (std::cin.eof())
            break;
        const QString pin = cli::readSecret(QStringLiteral("PIN: "));
        if (pin.isEmpty()) {
            // An empty PIN has two meanings: an empty line rejects the request, but the end of
            // input must leave it unanswered. The stream's end flag tells them apart.
            if (std::cin.eof())
                break;
            service.reject();
            o << "REJECTED " << request.sessionId << '\n' << Qt::flush;
            ++answered;
            continue;
        }
        const auto failure = QCoro::waitFor(service.approve(pin));
        if (failure)
            o << "FAILED " << request.sessionId << ' ' << *failure << '\n' << Qt::flush;
        else
            o << "APPROVED " << request.sessionId << '\n' << Qt::flush;
        // Only approvals and rejections count. With --count 2, a wrong PIN, a right one and an
        // empty line give 0, 1 and 2, and the loop ends.
        answered += failure ? 0 : 1;
    }
    // The last results reach the back end before the channel closes.
    waitUntil([&] { return !service.client() || service.client()->pendingResultIds().isEmpty(); }, 10000);
    // Must follow the wait above, which needs the open channel to deliver results.
    QCoro::waitFor(service.stop());
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("remote"), QStringLiteral("serve"),
                    QStringLiteral("Sign in and approve hosts' signing requests with a PIN from standard input"), run});
