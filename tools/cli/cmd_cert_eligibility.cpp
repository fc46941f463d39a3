// halvex-cli cert eligibility: the token's signing certificates and what the back end
// makes of each (registered, registerable, untrusted, revoked, expired), as the
// certificate registry computes it.

#include "cli.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/cert_registry.h"
#include "services/config.h"
#include "services/token/local_signer.h"
#include "services/token/token_service.h"

#include <QCommandLineParser>
#include <QEventLoop>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

namespace {

// Reduces the registry's separate answers to one text, and the first match wins. The order
// therefore matters: a certificate that is both registered and expired is shown as registered, and
// one both expired and revoked as expired.
QString outcomeOf(const halvex::CertRegistry& registry, const halvex::SignerCert& c)
{
    if (registry.isRegistered(c))
        return QStringLiteral("registered");
    if (c.isExpired())
        return QStringLiteral("expired");
    if (registry.isRevoked(c))
        return QStringLiteral("revoked");
    if (registry.isUntrusted(c))
        return QStringLiteral("untrusted (the issuer chain does not reach a trusted root)");
    if (registry.isRegisterable(c))
        return QStringLiteral("registerable");
    // Reached when none of the checks above holds, so a certificate without a result is not
    // mistaken for a registerable one.
    return QStringLiteral("no outcome (the computation did not complete)");
}

// Needs a signed-in session, then the token's contents, then the registry's answer, in that order,
// and stops with 1 at the first that is not available. The session is either the stored one or,
// with --email, a temporary one.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the token's signing certificates with their outcome against the back end. Uses the session the "
        "application stored, or signs in afresh with --email (the password is read from standard input or a "
        "prompt; that session is kept in memory only)."));
    parser.addHelpOption();
    const QCommandLineOption serverOption(QStringLiteral("server"),
                                          QStringLiteral("Back-end base URL (default: the configured one)."),
                                          QStringLiteral("url"));
    const QCommandLineOption emailOption(QStringLiteral("email"), QStringLiteral("Sign in as this account."),
                                         QStringLiteral("email"));
    parser.addOption(serverOption);
    parser.addOption(emailOption);
    parser.process(QStringList{QStringLiteral("halvex-cli cert eligibility")} + args);

    auto& o = halvex::cli::out();
    auto& e = halvex::cli::err();
    auto& config = halvex::AppConfig::instance();
    QCoro::waitFor(config.load());
    if (parser.isSet(serverOption))
        config.serverUrl = parser.value(serverOption);

    auto& auth = halvex::AuthSession::instance();
    // Declared outside the branch because the preferences file inside it is needed until run()
    // returns; in the inner scope the folder would be deleted before the registry is queried.
    // Without --email it stays unused.
    QTemporaryDir scratch;
    if (parser.isSet(emailOption)) {
        // A session of its own that leaves the application's stored one alone.
        if (!scratch.isValid()) {
            e << "Cannot make a temporary folder.\n" << Qt::flush;
            return 1;
        }
        // Preferences and secrets are redirected before load(), so the stored session is neither
        // picked up nor replaced by this sign-in.
        halvex::platform::Preferences::useFile(scratch.filePath(QStringLiteral("prefs.ini")));
        halvex::platform::SecretStore::instance().useMemoryOnly();
        QCoro::waitFor(auth.load());
        const QString password = halvex::cli::readSecret(QStringLiteral("Password: "));
        const halvex::AuthResult signedIn = QCoro::waitFor(auth.login(parser.value(emailOption), password));
        if (!signedIn.succeeded()) {
            e << "Sign-in failed: " << signedIn.error.value_or(QStringLiteral("a one-time code is required"))
              << '\n' << Qt::flush;
            return 1;
        }
    } else {
        QCoro::waitFor(auth.load());
    }
    // Mostly concerns the path without --email, where load() may find no stored session to
    // restore.
    if (!auth.isLoggedIn()) {
        e << "Not signed in: sign in with the application first, or pass --email.\n" << Qt::flush;
        return 1;
    }

    // Checked before the token is read, so that an absent helper gets its own message instead of
    // looking like a token without certificates.
    if (halvex::LocalSigner::_helperPath().isEmpty()) {
        e << halvex::LocalSigner::unavailableText() << '\n' << Qt::flush;
        return 1;
    }
    auto& token = halvex::TokenService::instance();
    auto& registry = halvex::CertRegistry::instance();
    QCoro::waitFor(token.refresh());
    // The token's new contents may already have started a refresh of the registry; a
    // second one would be dropped, so wait for whichever runs.
    QCoro::waitFor(registry.refresh());
    // Blocks in a local event loop until the registry signals a change, then looks at loading()
    // again, since a change may be signalled while work is still going on. The connection ends
    // with the loop object at the close of each pass. If nothing is loading, the body is skipped.
    while (registry.loading()) {
        QEventLoop loop;
        QObject::connect(&registry, &halvex::CertRegistry::changed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Loading can end without usable data, so this is tested after the wait. Going on would list
    // certificates with outcomes that rest on nothing.
    if (!registry.ready()) {
        e << "The back end's registered certificates or trusted roots could not be read from "
          << config.serverUrl << ".\n" << Qt::flush;
        return 1;
    }

    o << "back end      " << config.serverUrl << '\n'
      << "registered    " << registry.registered().size() << " certificate(s)\n"
      << "trusted roots " << registry.trustedRoots().size()
      << (registry.trustedRoots().isEmpty() ? " (none listed: every chain counts as trusted)" : "") << '\n';
    // An empty token is a valid answer rather than a failure, hence exit code 0 after the back-end
    // summary.
    if (token.certs().isEmpty()) {
        o << "No signing certificates on the token (is it plugged in?)\n" << Qt::flush;
        return 0;
    }
    int n = 0;
    for (const halvex::SignerCert& c : token.certs()) {
        // The counter is raised before it is printed, so the list starts at [1].
        o << '\n'
          << '[' << ++n << "] " << c.subjectCn << '\n'
          << "    thumbprint  " << c.thumbprint << '\n'
          << "    serial      " << c.serialHex << '\n'
          << "    issuer      " << c.issuerDn << '\n'
          << "    outcome     " << outcomeOf(registry, c) << '\n';
    }
    o << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("cert"), QStringLiteral("eligibility"),
                    QStringLiteral("Show what the back end makes of each signing certificate on the token"), run});
