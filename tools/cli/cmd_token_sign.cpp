// halvex-cli token sign: signs a digest on the token through the local-sign helper.
// The PIN is read from standard input or a terminal prompt without echo, never from
// the command line.

#include "cli.h"
#include "services/token/local_signer.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

namespace {

// The process's exit statuses. A wrong PIN has its own value so that a script can stop at 3 rather
// than retry and use up the token's remaining tries.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kWrongPin = 3 };

// A negative count means that the number of tries is unknown, so no number is given. 0 reads as
// locked, 1 gives "1 try left" and 3 gives "3 tries left".
QString wrongPinText(int retriesLeft)
{
    if (retriesLeft == 0)
        return QStringLiteral("Wrong PIN. The token is now locked.");
    if (retriesLeft > 0)
        return QStringLiteral("Wrong PIN. %1 %2 left before the token locks.")
            .arg(retriesLeft)
            .arg(retriesLeft == 1 ? QStringLiteral("try") : QStringLiteral("tries"));
    return QStringLiteral("Wrong PIN.");
}

// Checks every argument before asking for the PIN, so a mistyped option costs the user no PIN
// entry. Only the signature goes to standard output; messages go to the error stream.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Signs a digest with a token certificate's private key and prints the signature as "
        "hexadecimal. RSA keys sign PKCS#1 v1.5 over the digest's DigestInfo, EC keys give a DER "
        "ECDSA signature. The PIN is read from standard input, or asked for without echo on a terminal."));
    parser.addHelpOption();
    const QCommandLineOption thumbprintOption(QStringLiteral("thumbprint"),
                                              QStringLiteral("SHA-1 thumbprint of the certificate (see token list)."),
                                              QStringLiteral("hex"));
    const QCommandLineOption hashOption(QStringLiteral("hash"), QStringLiteral("The digest to sign, hexadecimal."),
                                        QStringLiteral("hex"));
    const QCommandLineOption fileOption(QStringLiteral("sha256-of"),
                                        QStringLiteral("Sign the SHA-256 digest of this file instead."),
                                        QStringLiteral("file"));
    const QCommandLineOption moduleOption(QStringLiteral("module"), QStringLiteral("PKCS#11 module to use."),
                                          QStringLiteral("path"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Also write the raw signature to this file."),
                                       QStringLiteral("file"));
    parser.addOptions({thumbprintOption, hashOption, fileOption, moduleOption, outOption});
    parser.process(QStringList{QStringLiteral("halvex-cli token sign")} + args);

    auto& e = halvex::cli::err();
    // Whole bytes only: "ab12" matches, "ab1" doesn't. The "+" also refuses empty text, so a
    // missing --thumbprint fails the same test as a malformed one.
    static const QRegularExpression hex(QStringLiteral("^([0-9a-fA-F]{2})+$"));
    const QString thumbprint = parser.value(thumbprintOption).trimmed();
    if (!hex.match(thumbprint).hasMatch()) {
        e << "Give the certificate with --thumbprint (hexadecimal; see \"halvex-cli token list\").\n" << Qt::flush;
        return kUsage;
    }
    QString hashHex;
    // Equal results mean that both options were given or neither was; exactly one source for the
    // digest is allowed.
    if (parser.isSet(fileOption) == parser.isSet(hashOption)) {
        e << "Give the digest with either --hash or --sha256-of.\n" << Qt::flush;
        return kUsage;
    }
    if (parser.isSet(fileOption)) {
        QFile f(parser.value(fileOption));
        if (!f.open(QIODevice::ReadOnly)) {
            e << "Cannot read " << f.fileName() << ": " << f.errorString() << '\n' << Qt::flush;
            return kUsage;
        }
        QCryptographicHash sha(QCryptographicHash::Sha256);
        // Reads from the open file in pieces, so a large file need not fit in memory.
        sha.addData(&f);
        // The 32-byte digest becomes 64 hexadecimal digits, the same form as --hash, so the code
        // below needn't know where it came from.
        hashHex = QString::fromLatin1(sha.result().toHex());
    } else {
        hashHex = parser.value(hashOption).trimmed();
        if (!hex.match(hashHex).hasMatch()) {
            e << "--hash must be hexadecimal with an even number of digits.\n" << Qt::flush;
            return kUsage;
        }
    }

    halvex::SignHashArgs signArgs;
    signArgs.hashHex = hashHex;
    signArgs.module = parser.value(moduleOption);
    signArgs.thumbprint = thumbprint;
    signArgs.pin = halvex::cli::readSecret(QStringLiteral("Token PIN: "));
    // Stops an empty PIN here, before the helper is called, so that it can't count as a failed try
    // on the token.
    if (signArgs.pin.isEmpty()) {
        e << "No PIN given.\n" << Qt::flush;
        return kUsage;
    }
    // signArgs is handed over with the PIN inside and must not be used after this line.
    const auto result = QCoro::waitFor(halvex::LocalSigner::instance().sign(std::move(signArgs)));
    if (!result) {
        const halvex::LocalSignError& error = result.error();
        // Tested before the general failure because only this error carries a count of remaining
        // tries and its own exit status.
        if (error.isWrongPin()) {
            e << wrongPinText(error.retriesLeft) << '\n' << Qt::flush;
            return kWrongPin;
        }
        e << "Signing failed: " << error.message << '\n' << Qt::flush;
        return kFailed;
    }
    // The file is written before anything is printed, so a failed write ends with kFailed and no
    // signature on standard output.
    if (parser.isSet(outOption)) {
        QFile f(parser.value(outOption));
        // open must succeed before write is tried. write returns the number of bytes taken, or -1,
        // so the comparison catches a short write as well as an outright error.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(result->signature) != result->signature.size()) {
            e << "Cannot write " << f.fileName() << ": " << f.errorString() << '\n' << Qt::flush;
            return kFailed;
        }
    }
    halvex::cli::out() << result->signatureHex() << '\n' << Qt::flush;
    return kOk;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("token"), QStringLiteral("sign"),
                    QStringLiteral("Sign a digest on the token (PIN from standard input)"), run});
