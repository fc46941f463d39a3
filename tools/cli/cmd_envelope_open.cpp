// halvex-cli envelope open: check and open an envelope sealed for us.

#include "cli.h"
#include "envelope_keys.h"

#include <halvex_crypto/envelope.h>

#include <QCommandLineParser>
#include <QFile>

#include <cstdio>

namespace {

// Gathers our keys, the sender's signing key and the envelope before any cryptography starts.
// Problems with options or inputs return 2; a refused envelope or an output file that cannot be
// opened returns 1.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Checks the envelope's signature with the sender's Ed25519 public key, then opens it with\n"
        "the X25519 key of our key file and writes the payload to standard output (or --out).\n"
        "A refused envelope prints the reason and exits with code 1."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("keys"), QStringLiteral("Our key file (\"-\" for standard input)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("from"), QStringLiteral("The sender's key file (public halves are enough)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("from-sign"), QStringLiteral("The sender's Ed25519 public key in Base64, instead of --from."), QStringLiteral("base64")});
    parser.addOption({QStringLiteral("in"), QStringLiteral("Envelope file (default: standard input)."), QStringLiteral("file"), QStringLiteral("-")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("Write the payload to this file."), QStringLiteral("file")});
    parser.process(QStringList{QStringLiteral("halvex-cli envelope open")} + args);
    auto& err = halvex::cli::err();

    // The comparison is true when both or neither of --from and --from-sign are given, so exactly
    // one source for the sender's key gets through.
    if (!parser.isSet(QStringLiteral("keys")) || (parser.isSet(QStringLiteral("from")) == parser.isSet(QStringLiteral("from-sign")))) {
        err << "envelope open: --keys and one of --from or --from-sign are required\n" << Qt::flush;
        return 2;
    }
    QString error;
    const auto own = halvex::cli::readKeyFile(parser.value(QStringLiteral("keys")), true, error);
    if (!own) {
        err << "envelope open: " << error << '\n' << Qt::flush;
        return 2;
    }
    QByteArray senderSign;
    if (parser.isSet(QStringLiteral("from"))) {
        // Passes false where our own file passes true, as the sender's file may hold public halves
        // only. The signing key is therefore checked separately below.
        const auto sender = halvex::cli::readKeyFile(parser.value(QStringLiteral("from")), false, error);
        if (!sender || sender->signPub.isEmpty()) {
            // An empty error means the file itself was read and only signPub is missing, so that
            // case gets its own text.
            err << "envelope open: " << (error.isEmpty() ? QStringLiteral("the sender file has no signPub") : error) << '\n' << Qt::flush;
            return 2;
        }
        senderSign = sender->signPub;
    } else {
        senderSign = QByteArray::fromBase64(parser.value(QStringLiteral("from-sign")).toLatin1());
    }
    QByteArray envelope;
    if (!halvex::cli::readInput(parser.value(QStringLiteral("in")), envelope, error)) {
        err << "envelope open: " << error << '\n' << Qt::flush;
        return 2;
    }
    // A file or pipe often ends with a newline, which would otherwise be passed to open() as part
    // of the envelope.
    envelope = envelope.trimmed();
    try {
        // Wraps a byte array as a pointer and a length without copying, so the arrays must outlive
        // the call to open(). They do, being held by locals of run().
        auto v = [](const QByteArray& b) {
            return halvex::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size()));
        };
        // Throws when the envelope is refused. No output is opened before it returns, so a refusal
        // leaves an existing --out file as it was and prints nothing to standard output.
        const halvex::crypto::Bytes plain = halvex::crypto::SecureEnvelope::open(
            std::string_view(envelope.constData(), static_cast<std::size_t>(envelope.size())), v(own->kexSec), v(senderSign));
        if (parser.isSet(QStringLiteral("out"))) {
            QFile f(parser.value(QStringLiteral("out")));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                err << "envelope open: cannot write " << f.fileName() << '\n' << Qt::flush;
                return 1;
            }
            f.write(reinterpret_cast<const char*>(plain.data()), static_cast<qint64>(plain.size()));
        } else {
            // The payload is arbitrary bytes, so it is written raw with its length; the shared
            // text stream would treat it as characters and could change it.
            std::fwrite(plain.data(), 1, plain.size(), stdout);
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& e) {
        err << "envelope open: " << e.what() << '\n' << Qt::flush;
        return 1;
    }
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("envelope"), QStringLiteral("open"), QStringLiteral("Check and open an envelope sealed for us"), run});
