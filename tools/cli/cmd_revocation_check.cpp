// halvex-cli revocation check CERT [ISSUER]: the revocation status the application
// would find for a certificate, and which step (OCSP or CRL) decided it.

#include "cli.h"
#include "services/revocation.h"

#include <QCommandLineParser>

#include <qcoro/qcorotask.h>

namespace {

// The DER of the first certificate in PEM text, or the bytes as they are.
QByteArray certificateDer(const QByteArray& data)
{
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    static const QByteArray end = "-----END CERTIFICATE-----";
    const qsizetype from = data.indexOf(begin);
    // Without a PEM header the data is taken to be DER already; readCertificate does the real
    // check by parsing it.
    if (from < 0)
        return data;
    const qsizetype start = from + begin.size();
    // The search begins after the header, so an END line standing earlier in the text can't be
    // paired with it. Further certificates in a bundle are ignored.
    const qsizetype to = data.indexOf(end, start);
    if (to < 0)
        return {};
    // simplified() turns each run of whitespace, CRLF included, into one space, and replace() then
    // drops the spaces: "MIIB\r\nAgID" becomes "MIIB AgID", then "MIIBAgID".
    return QByteArray::fromBase64(data.mid(start, to - start).simplified().replace(' ', QByteArray()));
}

// Reports its own errors, so callers just return when it gives false. der is assigned before the
// parse check and may then hold the rejected bytes; use it only after true.
bool readCertificate(const QString& path, QByteArray& der)
{
    QByteArray data;
    QString error;
    if (!halvex::cli::readInput(path, data, error)) {
        halvex::cli::err() << error << '\n' << Qt::flush;
        return false;
    }
    der = certificateDer(data);
    if (!halvex::Revocation::_parse(der)) {
        halvex::cli::err() << "Not a certificate: " << path << '\n' << Qt::flush;
        return false;
    }
    return true;
}

// Gives result, URL and, in parentheses, the detail if there is one. An empty optional means that
// the step was not taken at all, which differs from a step that ran and failed.
QString stepText(const std::optional<halvex::RevocationStep>& step)
{
    if (!step)
        return QStringLiteral("not consulted");
    QString text = step->result + QStringLiteral("  ") + step->url;
    if (!step->detail.isEmpty())
        text += QStringLiteral("  (") + step->detail + QLatin1Char(')');
    return text;
}

// Returns 0 once the check has completed, whatever status it found, so a script must read the
// "status" line to learn whether the certificate is revoked. 1 means that a certificate could not
// be read, 2 that the arguments were wrong.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Checks whether a certificate is revoked: its issuer's OCSP responder first (only with the issuer's "
        "certificate), then its CRL. Files are DER or PEM; \"-\" reads the certificate from standard input."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("cert"), QStringLiteral("The certificate to check."));
    parser.addPositionalArgument(QStringLiteral("issuer"), QStringLiteral("Its issuer's certificate (optional)."),
                                 QStringLiteral("[issuer]"));
    const QCommandLineOption ocspTimeout(QStringLiteral("ocsp-timeout"),
                                         QStringLiteral("Limit of the OCSP request in milliseconds (default 4000)."),
                                         QStringLiteral("ms"), QStringLiteral("4000"));
    const QCommandLineOption crlTimeout(QStringLiteral("crl-timeout"),
                                        QStringLiteral("Limit of the CRL download in milliseconds (default 6000)."),
                                        QStringLiteral("ms"), QStringLiteral("6000"));
    parser.addOption(ocspTimeout);
    parser.addOption(crlTimeout);
    parser.process(QStringList{QStringLiteral("halvex-cli revocation check")} + args);

    auto& e = halvex::cli::err();
    const QStringList files = parser.positionalArguments();
    if (files.isEmpty() || files.size() > 2) {
        e << "Give the certificate and, optionally, its issuer's certificate.\n" << Qt::flush;
        return 2;
    }
    bool okOcsp = false;
    bool okCrl = false;
    const int ocspMs = parser.value(ocspTimeout).toInt(&okOcsp);
    const int crlMs = parser.value(crlTimeout).toInt(&okCrl);
    // toInt gives 0 and clears its flag for text such as "4s", while "0" and "-5" convert well and
    // are caught by the range tests. The defaults are text as well and take the same path.
    if (!okOcsp || !okCrl || ocspMs <= 0 || crlMs <= 0) {
        e << "Time limits are whole numbers of milliseconds above 0.\n" << Qt::flush;
        return 2;
    }
    // The limits are set on the Revocation class rather than passed to the check, so this must
    // come before checkWithReport.
    halvex::Revocation::setTimings({std::chrono::milliseconds(ocspMs), std::chrono::milliseconds(crlMs)});

    QByteArray cert;
    if (!readCertificate(files.at(0), cert))
        return 1;
    // Stays empty when no issuer file is named, so the check can tell "no issuer" from an issuer's
    // bytes. An issuer file that is named but unreadable ends the command instead of being
    // dropped, since going on would silently leave out the OCSP step.
    std::optional<QByteArray> issuer;
    if (files.size() == 2) {
        QByteArray issuerDer;
        if (!readCertificate(files.at(1), issuerDer))
            return 1;
        issuer = issuerDer;
    }

    // waitFor runs the event loop until the coroutine finishes, which lets the network replies be
    // handled while this function waits.
    const halvex::RevocationReport report = QCoro::waitFor(halvex::Revocation::checkWithReport(cert, issuer));
    auto& o = halvex::cli::out();
    o << "ocsp          " << stepText(report.ocsp) << '\n'
      << "crl           " << stepText(report.crl) << '\n';
    if (!report.note.isEmpty())
        o << "note          " << report.note << '\n';
    o << "decided by    " << (report.decidedBy.isEmpty() ? QStringLiteral("nothing") : report.decidedBy) << '\n'
      << "status        " << halvex::revStatusText(report.status) << '\n'
      << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("revocation"), QStringLiteral("check"),
                    QStringLiteral("Check a certificate's revocation status by OCSP and CRL"), run});
