// halvex-host: a command-line host PC for tests, demos and integrators.

#include "credentials.h"
#include "host_commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <cstdio>

namespace {

// Printed as it stands with fputs, so percent signs need no escaping. The exit codes listed here
// repeat the values of ExitCode, so a change to one needs the same change in the other.
const char *const kHelp = R"(Usage: halvex-host [--credentials FILE] COMMAND [options]

A host PC for the Halvex development back end (halvex-devserver).

Commands
  link CODE [--server URL] [--machine NAME] [--host-name NAME] [--host-user NAME] [--host-email EMAIL]
      Links this host to a certificate with a one-time link code and keeps the
      host's credentials in the credentials file (owner-only permissions).
      Linking again with another code adds that certificate to the same host.
      Prints: LINKED host=ID cert=ID NAME
  sign (--hash HEX [--algorithm SHA-256] | --file PATH) [--website URL | --app NAME]
       [--cert ID|THUMBPRINT] [--seal] [--document PATH [--gzip] [--chunk-size N]]
       [--document-hash | --not-document-hash] [--session ID] [--timeout SECONDS]
      Asks the user to sign the hash (or the SHA-256 of the file), waits for the
      answer, opens a sealed signature (--seal: a fresh X25519 key for this
      request) and verifies the signature against the certificate. With
      --document the file is served, sealed, when the user asks to see it.
      Prints: SESSION ID delivered=N, then RESULT approved and SIGNATURE HEX,
      or RESULT denied|blocked REASON|timeout|unverified|cancelled.
  totp [--website URL | --app NAME] [--cert ID|THUMBPRINT] [--check]
      Asks for a verification code for the user to read out. Prints SESSION,
      CODE and EXPIRES (UTC). With --check, reads the code the operator typed
      from standard input and has the server check it.
  cancel SESSION
      Withdraws a request of this host. Prints CANCELLED SESSION.

Exit codes: 0 success (approved and verified), 1 failure, 2 bad command line,
3 denied (or a wrong code), 4 blocked by the host's rules, 5 timed out,
6 approved but not verified, 7 cancelled from elsewhere.

Credentials: --credentials FILE, else $HALVEX_HOST_CREDENTIALS, else
~/.config/halvex-host/credentials.json. Server for link: --server URL, else the
one in the credentials file, else $HALVEX_SERVER_URL, else http://127.0.0.1:8780.

Protocol with the server
  1. POST SERVER/host/link {"linkCode","machine","hostName","hostUser","hostEmail","platform"
     [,"hostId","hostToken" to add a certificate to this host]}
     -> {"ok":true,"hostId","hostToken","wsUrl","cert":{...},"certs":[{"id","thumbprint","subject","commonName","certDerBase64",...}]}
  2. WebSocket wsUrl; first frame {"type":"host_connect","hostId","hostToken"} -> {"type":"host_connected"};
     then any unacknowledged sign_result.
  3. {"type":"sign_request","sessionId","certId","hash","hashAlgorithm","website"|"appName",
     "isDocumentHash"?,"docAvailable","hostKexPub"?,"timeoutSeconds"}
     -> {"type":"sign_accepted","sessionId","delivered","expiresAt"}
      | {"type":"sign_refused","sessionId","reason","error"}   reason: host_suspended, site_blocked,
        local_apps_blocked, account_suspended, cert_not_linked, duplicate_session, invalid_request, ...
     later {"type":"sign_result","sessionId","approved","signature"|"sealedSignature"+"mobileSignPub","error"?}
        answered with {"type":"sign_result_ack","sessionId"}
      | {"type":"sign_expired","sessionId"}
  4. {"type":"request_document","sessionId","mobileKexPub"} from the user ->
     {"type":"document_chunk","sessionId","idx","total","data"[,"hostSignPub","docName","docExt","compressed"]}...
     or {"type":"document_response","sessionId","error"}. The chunks joined are a sealed envelope
     (version 2) of the Base64 text of the document, gzip-compressed first when "compressed" is "gzip".
  5. {"type":"totp_request","sessionId","certId",...} -> {"type":"totp_issued","sessionId","code","expiresAt"};
     {"type":"totp_verify","sessionId","code"} -> {"type":"totp_verify_result","sessionId","ok"};
     {"type":"totp_done","sessionId"} ends it.
  6. {"type":"cancel","sessionId"} -> {"type":"cancel_ack","sessionId","cancelled"} on every connection of the host.
  7. {"type":"ping"} -> {"type":"pong"}; mistakes -> {"type":"error","error","sessionId"?}.
)";

} // namespace

// Turns the command line into one Options value, picks the command from the first positional
// argument and runs it as a coroutine inside the event loop. Mistakes found here return kUsage
// before the loop starts, so no command has begun by then.
int main(int argc, char *argv[])
{
    // Must exist before app.arguments() is read and before the event loop can run.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvex-host"));

    QCommandLineParser parser;
    // Makes -cert mean the same as --cert. By default Qt would read it as the four short options
    // c, e, r and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Registers an option that takes an argument; the non-empty value name is what tells Qt to
    // expect one. The option object is returned so that later lookups use it and the name is
    // spelled once.
    auto value = [&](const char *name) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        parser.addOption(option);
        return option;
    };
    // Without a value name the option takes no argument, and only isSet() matters for it.
    auto flag = [&](const char *name) {
        QCommandLineOption option(QString::fromLatin1(name), QString());
        parser.addOption(option);
        return option;
    };
    // Registered as a plain flag rather than through addHelpOption(), because the text shown is
    // kHelp and not the list Qt would generate.
    const auto help = flag("help");
    const auto credentials = value("credentials");
    const auto server = value("server");
    const auto machine = value("machine");
    const auto hostName = value("host-name");
    const auto hostUser = value("host-user");
    const auto hostEmail = value("host-email");
    const auto hash = value("hash");
    const auto algorithm = value("algorithm");
    const auto file = value("file");
    const auto website = value("website");
    const auto appName = value("app");
    const auto cert = value("cert");
    const auto session = value("session");
    const auto document = value("document");
    const auto chunkSize = value("chunk-size");
    const auto timeout = value("timeout");
    const auto seal = flag("seal");
    const auto gzipFlag = flag("gzip");
    const auto documentHash = flag("document-hash");
    const auto notDocumentHash = flag("not-document-hash");
    const auto check = flag("check");

    // Writes to stderr, which keeps stdout for the result lines that scripts read, and returns the
    // code so that callers can leave main in one statement.
    auto usage = [](const QString &message) {
        std::fprintf(stderr, "halvex-host: %s\n(see halvex-host --help)\n", qPrintable(message));
        return hostsim::kUsage;
    };
    // parse() only reports an error, whereas process() would end the program itself with exit code
    // 1 instead of kUsage. As this comes before the help check, --help together with an unknown
    // option ends in the error.
    if (!parser.parse(app.arguments()))
        return usage(parser.errorText());
    // Options may stand before or after the command, so "--server URL link CODE" and "link CODE
    // --server URL" give the same two arguments here.
    const QStringList args = parser.positionalArguments();
    // Help that was asked for goes to stdout with code 0, and wins over a command on the same
    // line. A missing command gets the same text on stderr with code 2.
    if (parser.isSet(help) || args.isEmpty()) {
        std::fputs(kHelp, parser.isSet(help) ? stdout : stderr);
        return parser.isSet(help) ? hostsim::kOk : hostsim::kUsage;
    }

    hostsim::Options o;
    // Tests isSet() and not emptiness, so the default path is used only when the option is absent.
    o.credentialsPath = parser.isSet(credentials) ? parser.value(credentials) : hostsim::Credentials::defaultPath();
    // An option that was not given yields an empty string, as none has a default value. Empty
    // therefore means "not given" in the checks further down.
    o.server = parser.value(server);
    o.machine = parser.value(machine);
    o.hostName = parser.value(hostName);
    o.hostUser = parser.value(hostUser);
    o.hostEmail = parser.value(hostEmail);
    o.hashHex = parser.value(hash);
    o.algorithm = parser.value(algorithm);
    o.file = parser.value(file);
    o.website = parser.value(website);
    o.app = parser.value(appName);
    o.cert = parser.value(cert);
    o.session = parser.value(session);
    o.documentPath = parser.value(document);
    o.seal = parser.isSet(seal);
    o.gzip = parser.isSet(gzipFlag);
    o.check = parser.isSet(check);
    // Keeps three states: neither flag leaves the optional empty, --document-hash stores true and
    // --not-document-hash stores false. Both together would store true, which is why sign refuses
    // the pair below.
    if (parser.isSet(documentHash) || parser.isSet(notDocumentHash))
        o.isDocumentHash = parser.isSet(documentHash);
    // Without the option the default of 256 * 1024 = 262144 stays. toInt() clears ok for text such
    // as "abc" and for numbers beyond int, such as 3000000000; 0 converts but is refused by the
    // range test.
    if (parser.isSet(chunkSize)) {
        bool ok = false;
        o.chunkSize = parser.value(chunkSize).toInt(&ok);
        if (!ok || o.chunkSize < 1)
            return usage(QStringLiteral("--chunk-size must be a positive number"));
    }
    // Fractions are allowed: 0.5 and 3600 pass, 0 and 3601 do not. The check runs before the
    // command is known, so "link CODE --timeout 0" is refused too.
    if (parser.isSet(timeout)) {
        bool ok = false;
        o.timeoutSeconds = parser.value(timeout).toDouble(&ok);
        if (!ok || o.timeoutSeconds <= 0 || o.timeoutSeconds > 3600)
            return usage(QStringLiteral("--timeout must be a number of seconds up to 3600"));
    }

    // The list cannot be empty here, since that case returned with the help text.
    const QString command = args.first();
    // Holds the call and not the task: a QCoro::Task starts running as soon as its function is
    // called, which must wait for the event loop.
    std::function<QCoro::Task<int>()> run;
    // The size counts the command word itself, so link with its code makes 2. A missing code or an
    // extra word falls through to the last branch.
    if (command == QLatin1String("link") && args.size() == 2) {
        o.linkCode = args.at(1);
        // The lambda copies the options, so fields must be filled in before this point; a later
        // change to o would not reach the command.
        run = [o] { return hostsim::runLink(o); };
    } else if (command == QLatin1String("sign") && args.size() == 1) {
        // Equal emptiness covers both mistakes at once: true == true when neither was given, false
        // == false when both were.
        if (o.hashHex.isEmpty() == o.file.isEmpty())
            return usage(QStringLiteral("sign needs exactly one of --hash and --file"));
        // Giving neither is accepted; only the combination is refused.
        if (!o.website.isEmpty() && !o.app.isEmpty())
            return usage(QStringLiteral("give --website or --app, not both"));
        if (parser.isSet(documentHash) && parser.isSet(notDocumentHash))
            return usage(QStringLiteral("--document-hash and --not-document-hash exclude each other"));
        run = [o] { return hostsim::runSign(o); };
    } else if (command == QLatin1String("totp") && args.size() == 1) {
        run = [o] { return hostsim::runTotp(o); };
    } else if (command == QLatin1String("cancel") && args.size() == 2) {
        // The positional argument replaces whatever --session put into the same field.
        o.session = args.at(1);
        run = [o] { return hostsim::runCancel(o); };
    } else {
        // Reached for an unknown word and also for a known command with the wrong number of
        // arguments, so the message echoes all of them.
        return usage(QStringLiteral("unknown command or wrong arguments: ") + args.join(u' '));
    }

    // The command runs inside the event loop and ends it with its exit code.
    QTimer::singleShot(0, &app, [&app, run] {
        // A command may finish without ever suspending. QCoreApplication::exit() has no effect
        // before exec() is running, so calling run() directly from main could leave the loop
        // waiting forever.
        QCoro::connect(run(), &app, [](int code) { QCoreApplication::exit(code); });
    });
    // exec() returns the number given to exit(), which makes the command's result the exit code of
    // the process.
    return app.exec();
}
