/*
 * Turns the command line into a ServerOptions in three steps: register the options with a
 * QCommandLineParser, parse, then check the values and copy them over. All but three of the
 * numeric options are rows of two tables that pair a name and a help text with a pointer to a
 * ServerOptions member, so registering and storing them are loops over the rows. A numeric option
 * that is not given leaves its field alone, so its default is whatever the caller's ServerOptions
 * holds on entry.
 */
#include "options_parser.h"

#include <QCommandLineParser>

#include <cstdio>
#include <limits>

namespace devserver {
namespace {

// Shown by --help above the option list. It describes the line main prints from readyLine() and
// the form of the mail log, so a change to either has to be made here too.
const char *const kDescription = R"(Development back end of Halvex User: the whole service on one machine.

Serves the HTTP API and the realtime channel (path /ws) on one port. Prints one
line on standard output once listening:
  HALVEX_DEVSERVER http_port=P http_url=http://H:P ws_url=ws://H:P/ws db=PATH
Logs go to standard error; emailed codes appear there as "[mail] to ... code NNNNNN"
and at GET /dev/codes?email=ADDRESS[&purpose=signup|reset] (loopback callers only).
See tools/devserver/README.md for the endpoints and the host protocol.)";

// One option stored in a qint64 member. Despite the name it also serves byte sizes and a record
// count, as they share the range parseOptions applies: 0 to INT_MAX.
struct DurationOption {
    const char *name;
    const char *help;
    // A pointer to member rather than an address, so the table can be constant and is applied to
    // whichever ServerOptions the caller passes.
    qint64 ServerOptions::*field;
};

// The defaults in the help texts are only words; the ones in force are the values ServerOptions
// starts with, so changing a default means editing both. A new row is all it takes to add an
// option, provided its name is used nowhere else: the parser refuses a second option of the same
// name.
const DurationOption kDurations[] = {
    {"otp-ttl-ms", "Life of an emailed code (default 600000).", &ServerOptions::otpTtlMs},
    {"login-slowdown-ms", "Wait of a client after its first failed sign-in on an address, doubled "
                          "after each further one (default 1000; 0 turns it off).", &ServerOptions::loginSlowdownMs},
    {"login-lockout-ms", "Least wait from the --login-max-failures-th failure in a row on, doubled "
                         "after each further one (default 60000).",
     &ServerOptions::loginLockoutMs},
    {"register-window-ms", "How far a registration's test timestamp may be from now (default 300000).",
     &ServerOptions::registerWindowMs},
    {"oauth-code-ttl-ms", "Life of a Google stand-in authorisation code (default 300000).",
     &ServerOptions::oauthCodeTtlMs},
    {"id-token-ttl-ms", "Life of a Google stand-in identity token (default 600000).",
     &ServerOptions::idTokenTtlMs},
    {"hello-timeout-ms", "Time a channel connection has to say hello (default 10000).",
     &ServerOptions::helloTimeoutMs},
    {"request-ttl-ms", "Longest life of a host's sign request (default 300000).",
     &ServerOptions::requestTtlMs},
    {"totp-ttl-ms", "Life of a verification code (default 120000).", &ServerOptions::totpTtlMs},
    {"result-keep-ms", "How long an answered request is remembered (default 60000).",
     &ServerOptions::resultKeepMs},
    {"max-body", "Largest HTTP request body in bytes (default 1048576).", &ServerOptions::maxHttpBody},
    {"max-ws-message", "Largest channel message in bytes (default 1048576).",
     &ServerOptions::maxWsMessage},
    {"max-document", "Largest document relayed for one request, in bytes (default 67108864).",
     &ServerOptions::maxDocumentBytes},
    {"history-limit", "Most records /ws/sign-history answers with, newest first (default 5000).",
     &ServerOptions::historyLimit},
    {"code-window-ms", "Window over which emailed codes sent and wrong codes tried are counted "
                       "(default 3600000).", &ServerOptions::codeWindowMs},
    {"max-location", "Largest \"hostLocation\" of a sign request, in bytes of JSON, of any type (default 4096).",
     &ServerOptions::maxLocationBytes},
    {"idle-timeout-ms", "Close an HTTP connection silent this long (default 30000).",
     &ServerOptions::idleTimeoutMs},
    {"head-timeout-ms", "Close an HTTP connection whose request head is not complete this long "
                        "after it began (default 10000).", &ServerOptions::headTimeoutMs},
    {"request-timeout-ms", "Answer 408 and close an HTTP connection whose request (head and body) "
                           "is not complete this long after it began (default 60000).",
     &ServerOptions::requestTimeoutMs},
};

// The counterpart of DurationOption for int members, with limits per row because 0 is refused for
// some counts and has a meaning for others.
struct CountOption {
    const char *name;
    const char *help;
    int ServerOptions::*field;
    // Both limits are inclusive. As max is an int itself, a value that passed the check fits the
    // int field it is stored in.
    int min;
    int max;
};

// A minimum of 0 belongs to the two connection caps, where it turns the cap off; the other rows
// start at 1.
const CountOption kCounts[] = {
    {"codes-per-account", "Emailed codes sent to one address per window (default 10).",
     &ServerOptions::codesPerAccount, 1, 1000000},
    {"codes-per-client", "Emailed codes asked for by one client address per window (default 500).",
     &ServerOptions::codesPerClient, 1, 1000000},
    {"guesses-per-account", "Wrong codes tried for one address per window (default 30).",
     &ServerOptions::guessesPerAccount, 1, 1000000},
    {"guesses-per-client", "Wrong codes tried by one client address per window (default 500).",
     &ServerOptions::guessesPerClient, 1, 1000000},
    {"login-failures-per-account", "Failed sign-ins on one address, from any clients, beyond which each "
                                   "client that failed on it waits by their count too (default 20).",
     &ServerOptions::loginFailuresPerAccount, 1, 1000000},
    {"login-failures-per-client", "Failed sign-ins of one client address, on any addresses, beyond which "
                                  "all its sign-ins wait (default 100).",
     &ServerOptions::loginFailuresPerClient, 1, 1000000},
    {"codes-overall", "Emailed codes sent per window, to all addresses from all clients (default 10000).",
     &ServerOptions::codesOverall, 1, 100000000},
    {"guesses-overall", "Wrong codes per window from all clients, beyond which a client that has sent "
                        "wrong codes is refused (default 10000).",
     &ServerOptions::guessesOverall, 1, 100000000},
    {"login-failures-overall", "Failed sign-ins per window from all clients, beyond which a client with "
                               "failed sign-ins is refused (default 10000).",
     &ServerOptions::loginFailuresOverall, 1, 100000000},
    {"max-connections", "HTTP connections all clients together may hold open at once (default 2048; "
                        "0: no cap).",
     &ServerOptions::maxConnections, 0, 1000000},
    {"max-hosts", "Hosts one account may link (default 50).", &ServerOptions::maxHostsPerAccount, 1,
     1000000},
    {"max-connections-per-client", "HTTP connections one client address may hold open at once "
                                   "(default 128; 0: no cap).",
     &ServerOptions::maxConnectionsPerClient, 0, 1000000},
};

} // namespace

// Gives Run only when the whole line was accepted. On Error the message is in `*error`, so `error`
// must not be null, and `options` may already hold some of the new values; main leaves without
// using it.
ParseResult parseOptions(const QStringList &arguments, ServerOptions &options, QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    // The returned options are kept because parse() only records --help and --version; acting on
    // them is up to the checks further down.
    const auto help = parser.addHelpOption();
    const auto version = parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("address"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port of the HTTP API and the channel; 0 picks a "
                                                 "free one (default 0)."),
                                  QStringLiteral("port"));
    const QCommandLineOption db(QStringLiteral("db"),
                                QStringLiteral("SQLite database file (default: a fresh temporary one)."),
                                QStringLiteral("file"));
    // Read with values() instead of value(), so repeats add up: two --trusted-root options give a
    // list of two files, in command-line order.
    const QCommandLineOption root(QStringLiteral("trusted-root"),
                                  QStringLiteral("Certificate file (PEM or DER) whose thumbprint is "
                                                 "listed as a trusted root; repeatable."),
                                  QStringLiteral("file"));
    const QCommandLineOption clientId(QStringLiteral("google-client-id"),
                                      QStringLiteral("Client id handed out by /ws/google-config."),
                                      QStringLiteral("id"));
    const QCommandLineOption googleEmail(QStringLiteral("google-email"),
                                         QStringLiteral("Identity the Google stand-in signs in when "
                                                        "no login_hint is given."),
                                         QStringLiteral("email"));
    const QCommandLineOption googleName(QStringLiteral("google-name"),
                                        QStringLiteral("Name of that identity."), QStringLiteral("name"));
    const QCommandLineOption otpAttempts(QStringLiteral("otp-attempts"),
                                         QStringLiteral("Wrong tries an emailed code allows (default 5)."),
                                         QStringLiteral("n"));
    const QCommandLineOption maxFailures(QStringLiteral("login-max-failures"),
                                         QStringLiteral("Failed sign-ins in a row of one client on an address "
                                                        "from which each wait is at least --login-lockout-ms "
                                                        "(default 5)."),
                                         QStringLiteral("n"));
    const QCommandLineOption fastHash(QStringLiteral("fast-password-hash"),
                                      QStringLiteral("Use the minimal Argon2id cost (tests only)."));
    const QCommandLineOption quietCodes(QStringLiteral("quiet-codes"),
                                        QStringLiteral("Keep emailed codes out of the log; they stay "
                                                       "readable at /dev/codes."));
    const QCommandLineOption noEtags(QStringLiteral("no-etags"),
                                     QStringLiteral("Answer /ws/sign-history and /ws/hosts without an entity "
                                                    "tag and ignore If-None-Match (every answer a full 200), "
                                                    "as a back end without conditional requests does."));
    const QCommandLineOption relayState(QStringLiteral("relay-state"),
                                        QStringLiteral("Keep the channel's open and answered requests in "
                                                       "<file> across a restart (read at start, written "
                                                       "at a clean stop)."),
                                        QStringLiteral("file"));
    const QCommandLineOption secret(QStringLiteral("secret-file"),
                                    QStringLiteral("File holding the server secret that keys the digests "
                                                   "of emailed and link codes; made (owner-only) when "
                                                   "missing. Default: HALVEX_DEVSERVER_SECRET, else "
                                                   "<db>.secret beside the database."),
                                    QStringLiteral("file"));
    // Registration has to come before parse(), which reports a name it does not know as an error.
    parser.addOptions({listen, port, db, root, clientId, googleEmail, googleName, otpAttempts,
                       maxFailures, fastHash, quietCodes, noEtags, relayState, secret});
    // Holds the options in the order of kDurations. The loop after parsing uses one index for
    // both, so an entry may not be added to or left out of just one of them.
    QList<QCommandLineOption> durations;
    for (const DurationOption &d : kDurations) {
        durations << QCommandLineOption(QString::fromLatin1(d.name), QString::fromLatin1(d.help),
                                        QStringLiteral("n"));
        parser.addOption(durations.last());
    }
    // The same pairing by index, here with kCounts.
    QList<QCommandLineOption> counts;
    for (const CountOption &c : kCounts) {
        counts << QCommandLineOption(QString::fromLatin1(c.name), QString::fromLatin1(c.help),
                                     QStringLiteral("n"));
        parser.addOption(counts.last());
    }

    // parse() is used and not process(), which would print and exit by itself on --help or on a
    // mistake; this way main prints the error and chooses the exit code.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return ParseResult::Error;
    }
    // Looked at only after a successful parse, so --help next to an unknown option gives the
    // error. When --help and --version are both present, help wins.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return ParseResult::Exit;
    }
    if (parser.isSet(version)) {
        // The version is written out here and again in main.cpp, so a new one has to be entered in
        // both places.
        std::printf("halvex-devserver 1.0.2\n");
        return ParseResult::Exit;
    }
    // There are no positional arguments. Refusing them catches a slip such as "--quiet-codes
    // 8080", where the number belongs to no option and would otherwise be dropped silently.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument: ") + parser.positionalArguments().first();
        return ParseResult::Error;
    }

    // Reads one numeric option into `out`. True means carry on, with `out` untouched when the
    // option was not given; false means `*error` is set and the caller has to return Error.
    auto number = [&](const QCommandLineOption &opt, qint64 min, qint64 max, qint64 &out) {
        if (!parser.isSet(opt))
            return true;
        bool ok = false;
        // toLongLong clears `ok` for text that is not a decimal number as a whole, so "10s" is
        // refused. Of a repeated option the last value counts.
        const qint64 v = parser.value(opt).toLongLong(&ok);
        // For example --port=70000 parses but exceeds 65535, which gives "--port must be a number
        // from 0 to 65535".
        if (!ok || v < min || v > max) {
            *error = QStringLiteral("--%1 must be a number from %2 to %3")
                         .arg(opt.names().first())
                         .arg(min)
                         .arg(max);
            return false;
        }
        out = v;
        return true;
    };

    // setAddress takes IPv4 and IPv6 literals and resolves no names, so "localhost" is refused.
    // The test itself stores the address.
    if (parser.isSet(listen) && !options.listenAddress.setAddress(parser.value(listen))) {
        *error = QStringLiteral("--listen needs an IP address");
        return ParseResult::Error;
    }
    // number() writes a qint64 and these fields are narrower, so the values go through local
    // copies. They start from the current settings, which means that an option not given writes
    // back what was there.
    qint64 portNumber = options.port;
    qint64 attempts = options.otpAttempts, failures = options.loginMaxFailures;
    // The || stops at the first failure, so the message names that option. None of the three
    // fields changes unless all three values pass.
    if (!number(port, 0, 65535, portNumber) || !number(otpAttempts, 1, 100, attempts)
        || !number(maxFailures, 1, 1000, failures))
        return ParseResult::Error;
    options.port = static_cast<quint16>(portNumber);
    options.otpAttempts = static_cast<int>(attempts);
    options.loginMaxFailures = static_cast<int>(failures);
    // These members are qint64 already, so number() writes straight into them. The upper bound is
    // inclusive: 2147483647 passes and 2147483648 is refused.
    for (qsizetype i = 0; i < durations.size(); ++i) {
        // Timers take at most INT_MAX milliseconds (about 24 days).
        if (!number(durations.at(i), 0, std::numeric_limits<int>::max(), options.*(kDurations[i].field)))
            return ParseResult::Error;
    }
    for (qsizetype i = 0; i < counts.size(); ++i) {
        // The copy starts as the field's own value and is stored back either way. The row's limits
        // apply only to a value from the command line; the one the field starts with is not
        // checked.
        qint64 value = options.*(kCounts[i].field);
        if (!number(counts.at(i), kCounts[i].min, kCounts[i].max, value))
            return ParseResult::Error;
        options.*(kCounts[i].field) = static_cast<int>(value);
    }
    // The texts from here on are taken as typed, without a check; isSet keeps the value already in
    // `options` when the option is missing.
    if (parser.isSet(secret))
        options.secretFile = parser.value(secret);
    if (parser.isSet(db))
        options.databasePath = parser.value(db);
    if (parser.isSet(relayState))
        options.relayStatePath = parser.value(relayState);
    // Assigned without asking isSet: with no --trusted-root on the line the list becomes empty,
    // whatever it held before.
    options.trustedRootFiles = parser.values(root);
    if (parser.isSet(clientId))
        options.googleClientId = parser.value(clientId);
    if (parser.isSet(googleEmail))
        options.googleEmail = parser.value(googleEmail);
    if (parser.isSet(googleName))
        options.googleName = parser.value(googleName);
    // These three are switches without a value and are overwritten on each call, so their default
    // is decided here and not in ServerOptions. The last two are negated because giving the option
    // turns the feature off.
    options.fastPasswordHash = parser.isSet(fastHash);
    options.logCodes = !parser.isSet(quietCodes);
    options.entityTags = !parser.isSet(noEtags);
    return ParseResult::Run;
}

} // namespace devserver
