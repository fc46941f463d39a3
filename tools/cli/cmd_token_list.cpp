// halvex-cli token list: the certificates the local-sign helper finds on the token.

#include "cli.h"
#include "services/token/local_signer.h"
#include "services/token/signer_cert.h"
#include "services/token/token_service.h"

#include <QCommandLineParser>

#include <qcoro/qcorotask.h>

namespace {

// Converts to UTC first, so the printed time ends in "Z" and doesn't depend on the machine's time
// zone. A certificate without the date shows a dash.
QString dateText(const std::optional<QDateTime>& t)
{
    return t ? t->toUTC().toString(Qt::ISODate) : QStringLiteral("—");
}

// The order of the tests picks the reason shown: a root authority is both a CA and self-signed,
// and is reported as a CA. The last text is reached by elimination, when neither of the two
// earlier reasons applies.
QString signingText(const halvex::SignerCert& c)
{
    if (c.isSignCapable())
        return QStringLiteral("yes");
    if (c.isCa)
        return QStringLiteral("no (certificate authority)");
    if (c.selfSigned)
        return QStringLiteral("no (self-signed)");
    return QStringLiteral("no (key usage does not allow signing)");
}

// Returns 1 when the helper is missing or the listing fails. A token without certificates is a
// valid answer and returns 0.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the certificates on the token through the local-sign helper "
        "($HALVEX_LOCALSIGN, or halvex-localsign beside the application)."));
    parser.addHelpOption();
    const QCommandLineOption moduleOption(QStringLiteral("module"),
                                          QStringLiteral("PKCS#11 module to ask (default: the helper's choice)."),
                                          QStringLiteral("path"));
    parser.addOption(moduleOption);
    parser.process(QStringList{QStringLiteral("halvex-cli token list")} + args);

    auto& o = halvex::cli::out();
    auto& e = halvex::cli::err();
    auto& signer = halvex::LocalSigner::instance();
    // Looked up before the listing so that a missing helper gets its own explanation instead of a
    // general listing error. The path is also printed, to show which helper answered.
    const QString helper = halvex::LocalSigner::_helperPath();
    if (helper.isEmpty()) {
        e << halvex::LocalSigner::unavailableText() << '\n' << Qt::flush;
        return 1;
    }
    // Without --module the value is an empty string, which leaves the choice of module to the
    // helper.
    const auto listing = QCoro::waitFor(signer.listCerts(parser.value(moduleOption)));
    if (!listing) {
        e << "Listing the token failed: " << listing.error().message << '\n' << Qt::flush;
        return 1;
    }

    o << "helper       " << helper << '\n';
    if (listing->isEmpty()) {
        o << "No certificates found (is the token plugged in?)\n" << Qt::flush;
        return 0;
    }
    int n = 0;
    for (const halvex::TokenCert& t : *listing) {
        // The output joins two sources: t holds what the token reports (label, serial, module,
        // private key), c the certificate's own fields. Hence the two serials, the token's on the
        // first line and the certificate's further down.
        const halvex::SignerCert c = halvex::SignerCert::fromToken(t);
        o << '\n'
          << '[' << ++n << "] " << c.subjectCn << '\n'
          << "    token        " << (t.tokenLabel.isEmpty() ? QStringLiteral("—") : t.tokenLabel)
          << " (serial " << (t.tokenSerial.isEmpty() ? QStringLiteral("—") : t.tokenSerial) << ")\n"
          << "    vendor       " << halvex::TokenService::vendorName(t.module) << '\n'
          << "    module       " << (t.module.isEmpty() ? QStringLiteral("—") : t.module) << '\n'
          << "    thumbprint   " << c.thumbprint << '\n'
          << "    subject      " << c.subjectDn << '\n'
          << "    issuer       " << c.issuerDn << '\n'
          << "    serial       " << c.serialHex << '\n'
          << "    valid        " << dateText(c.notBefore) << " to " << dateText(c.notAfter)
          << (c.isExpired() ? " (expired)" : "") << '\n'
          << "    private key  " << (t.hasPrivateKey ? "yes" : "no") << '\n'
          << "    signing      " << signingText(c) << '\n';
    }
    o << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("token"), QStringLiteral("list"),
                    QStringLiteral("List the certificates on the token"), run});
