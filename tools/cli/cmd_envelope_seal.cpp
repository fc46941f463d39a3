// halvex-cli envelope seal: seal a payload for a peer and sign it.

#include "cli.h"
#include "envelope_keys.h"

#include <halvex_crypto/envelope.h>

#include <QCommandLineParser>

namespace {

// Returns 2 when the arguments, key files or payload can't be used and 1 when sealing itself
// throws. The envelope goes to standard output and messages go to the error stream, so a pipe
// receives only the JSON.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Seals the payload (a file, or standard input) for the peer's X25519 public key and signs it\n"
        "with the Ed25519 key of our key file. Prints the envelope's JSON text."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("keys"), QStringLiteral("Our key file (\"-\" for standard input)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("to"), QStringLiteral("The peer's key file (public halves are enough)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("to-kex"), QStringLiteral("The peer's X25519 public key in Base64, instead of --to."), QStringLiteral("base64")});
    parser.addOption({QStringLiteral("seq"), QStringLiteral("Sequence number (default 1)."), QStringLiteral("n"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("in"), QStringLiteral("Payload file (default: standard input)."), QStringLiteral("file"), QStringLiteral("-")});
    // The parser skips the first element as the program's name, and main passes only what follows
    // the group and command, so the name is put back here. Without it the first real option would
    // be lost.
    parser.process(QStringList{QStringLiteral("halvex-cli envelope seal")} + args);
    auto& err = halvex::cli::err();

    // The two isSet results are equal when both options are given or neither is, so this one
    // comparison refuses both cases.
    if (!parser.isSet(QStringLiteral("keys")) || (parser.isSet(QStringLiteral("to")) == parser.isSet(QStringLiteral("to-kex")))) {
        err << "envelope seal: --keys and one of --to or --to-kex are required\n" << Qt::flush;
        return 2;
    }
    // --in defaults to "-", so "--keys -" without --in is refused here too.
    if (parser.value(QStringLiteral("keys")) == QLatin1String("-") && parser.value(QStringLiteral("in")) == QLatin1String("-")) {
        err << "envelope seal: the key file and the payload cannot both come from standard input\n" << Qt::flush;
        return 2;
    }
    QString error;
    // With true, both secret halves must be present: a file with signSec but no kexSec is refused.
    const auto own = halvex::cli::readKeyFile(parser.value(QStringLiteral("keys")), true, error);
    if (!own) {
        err << "envelope seal: " << error << '\n' << Qt::flush;
        return 2;
    }
    QByteArray peerKex;
    if (parser.isSet(QStringLiteral("to"))) {
        const auto peer = halvex::cli::readKeyFile(parser.value(QStringLiteral("to")), false, error);
        // readKeyFile accepts a file without a public half and leaves that field empty, so kexPub
        // needs its own check. In that case error is still empty, which selects the message below.
        if (!peer || peer->kexPub.isEmpty()) {
            err << "envelope seal: " << (error.isEmpty() ? QStringLiteral("the peer file has no kexPub") : error) << '\n' << Qt::flush;
            return 2;
        }
        peerKex = peer->kexPub;
    } else {
        peerKex = QByteArray::fromBase64(parser.value(QStringLiteral("to-kex")).toLatin1());
    }
    bool seqOk = false;
    const qint64 seq = parser.value(QStringLiteral("seq")).toLongLong(&seqOk);
    QByteArray payload;
    // A bad --seq short-circuits the test, so standard input isn't read for a call that fails
    // anyway.
    if (!seqOk || !halvex::cli::readInput(parser.value(QStringLiteral("in")), payload, error)) {
        err << "envelope seal: " << (seqOk ? error : QStringLiteral("--seq must be a whole number")) << '\n' << Qt::flush;
        return 2;
    }
    try {
        // The view only points into the array and owns nothing, so payload, own and peerKex must
        // stay alive and unchanged until seal returns.
        auto v = [](const QByteArray& b) {
            return halvex::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size()));
        };
        const std::string envelope = halvex::crypto::SecureEnvelope::seal(v(payload), seq, v(own->signSec), v(peerKex));
        halvex::cli::out() << QString::fromStdString(envelope) << '\n' << Qt::flush;
        return 0;
    } catch (const std::exception& e) {
        err << "envelope seal: " << e.what() << '\n' << Qt::flush;
        return 1;
    }
}

} // namespace

// main matches the first two strings against the command line, passes the remaining arguments to
// run and returns its result as the exit status.
HALVEX_CLI_COMMAND({QStringLiteral("envelope"), QStringLiteral("seal"), QStringLiteral("Seal and sign a payload for a peer"), run});
