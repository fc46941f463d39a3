// halvex-cli cert show: what the application reads from a certificate file.

#include "cli.h"
#include "services/token/der_helpers.h"
#include "services/token/signer_cert.h"

#include <QCommandLineParser>
#include <QCryptographicHash>

namespace {

// Shows a dash for an empty field, so a missing value is visible in its column.
QString orDash(const QString& s)
{
    return s.isEmpty() ? QStringLiteral("—") : s;
}

// Converts to UTC so that the output does not depend on the machine's time zone: 01:00 at +02:00
// prints as 23:00 of the day before, with a Z at the end.
QString dateText(const std::optional<QDateTime>& t)
{
    return t ? t->toUTC().toString(Qt::ISODate) : QStringLiteral("—");
}

// The DER inside PEM text (the first certificate), or the bytes as they are.
QByteArray derOf(const QByteArray& data, bool& wasPem)
{
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    static const QByteArray end = "-----END CERTIFICATE-----";
    // Text ahead of the marker is skipped, and later certificates in the same file are ignored.
    // Without a marker the data is handed back unchanged as DER; whether it really is a
    // certificate is not checked here.
    const qsizetype from = data.indexOf(begin);
    wasPem = from >= 0;
    if (!wasPem)
        return data;
    const qsizetype start = from + begin.size();
    const qsizetype to = data.indexOf(end, start);
    // A begin marker with no end marker after it gives an empty result, which run() reports as no
    // certificate.
    if (to < 0)
        return {};
    // simplified() turns line breaks into single spaces and the replace then removes those:
    // "MIIB\r\nAbCd" becomes "MIIB AbCd" and then "MIIBAbCd" before decoding.
    return QByteArray::fromBase64(data.mid(start, to - start).simplified().replace(' ', QByteArray()));
}

int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows the fields the application reads from a certificate (DER or PEM; \"-\" for standard input)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("Certificate file, DER or PEM."));
    parser.process(QStringList{QStringLiteral("halvex-cli cert show")} + args);
    auto& e = halvex::cli::err();
    // The parser counts a bare "-" as a positional argument, so standard input passes this test
    // like a file name.
    if (parser.positionalArguments().size() != 1) {
        e << "Give one certificate file (or - for standard input).\n" << Qt::flush;
        return 2;
    }
    QByteArray data;
    QString error;
    if (!halvex::cli::readInput(parser.positionalArguments().first(), data, error)) {
        e << error << '\n' << Qt::flush;
        return 1;
    }
    bool wasPem = false;
    halvex::TokenCert token;
    token.der = derOf(data, wasPem);
    // Catches an empty input as well as PEM text that yields no bytes.
    if (token.der.isEmpty()) {
        e << "No certificate in " << parser.positionalArguments().first() << ".\n" << Qt::flush;
        return 1;
    }
    // SHA-1 over the decoded DER, in lowercase hex, so the PEM and DER forms of one certificate
    // show the same thumbprint. It is set before fromToken(), which takes the whole token entry.
    token.thumbprint = QString::fromLatin1(QCryptographicHash::hash(token.der, QCryptographicHash::Sha1).toHex());
    const halvex::SignerCert c = halvex::SignerCert::fromToken(token);
    const QStringList usage = halvex::keyUsageBits(c.der);

    halvex::cli::out()
        << "format        " << (wasPem ? "PEM" : "DER") << '\n'
        << "thumbprint    " << c.thumbprint << '\n'
        << "subject CN    " << c.subjectCn << '\n'
        << "issuer CN     " << orDash(c.issuerCn) << '\n'
        << "subject       " << orDash(c.subjectDn) << '\n'
        << "issuer        " << orDash(c.issuerDn) << '\n'
        << "serial        " << orDash(c.serialHex) << '\n'
        << "not before    " << dateText(c.notBefore) << '\n'
        << "not after     " << dateText(c.notAfter) << (c.isExpired() ? " (expired)" : "") << '\n'
        << "key usage     " << (usage.isEmpty() ? QStringLiteral("— (none found)") : usage.join(QStringLiteral(", "))) << '\n'
        << "self-signed   " << (c.selfSigned ? "yes" : "no") << '\n'
        << "CA            " << (c.isCa ? "yes" : "no") << '\n'
        << "can sign      " << (c.canSign ? "yes" : "no") << '\n'
        << "sign-capable  " << (c.isSignCapable() ? "yes" : "no") << '\n'
        << "subject raw   " << orDash(c.subjectRawHex) << '\n'
        << "issuer raw    " << orDash(c.issuerRawHex) << '\n'
        << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("cert"), QStringLiteral("show"),
                    QStringLiteral("Show the fields of a certificate file (DER or PEM)"), run});
