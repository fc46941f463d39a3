// halvex-cli envelope keygen: a new X25519 + Ed25519 key file.

#include "cli.h"

#include <halvex_crypto/kex.h>
#include <halvex_crypto/sign.h>

#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The auto parameter accepts any contiguous byte container with data() and size(), so public and
// private keys share this helper even if their types differ.
QString b64(const auto& bytes)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
}

// Both pairs are generated in memory before a file is created. Exit code 2 means --out is missing,
// and 1 means a file could not be created or opened.
int run(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Makes a new key file: an X25519 pair (to receive envelopes) and an Ed25519 pair (to sign\n"
        "them), each half in Base64. The file is created readable by its owner only. With\n"
        "--public-out the public halves are also written to a second file that can be shared."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("out"), QStringLiteral("Key file to create (must not exist)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("public-out"), QStringLiteral("Also write the public halves here."), QStringLiteral("file")});
    parser.process(QStringList{QStringLiteral("halvex-cli envelope keygen")} + args);
    auto& err = halvex::cli::err();
    if (!parser.isSet(QStringLiteral("out"))) {
        err << "envelope keygen: --out is required\n" << Qt::flush;
        return 2;
    }
    const auto kex = halvex::crypto::generateKeyPair();
    const auto sign = halvex::crypto::generateSignKeyPair();
    const QJsonObject pub{{QStringLiteral("kexPub"), b64(kex.publicKey)}, {QStringLiteral("signPub"), b64(sign.publicKey)}};
    // Starts as a copy of the public halves, and the private ones are added to the copy alone.
    // QJsonObject detaches on insert, so pub stays free of them and can go to the shared file and
    // the terminal.
    QJsonObject all = pub;
    all.insert(QStringLiteral("kexSec"), b64(kex.privateKey));
    all.insert(QStringLiteral("signSec"), b64(sign.privateKey));

    QFile out(parser.value(QStringLiteral("out")));
    // NewOnly makes the open fail if the file exists, so an earlier key is not overwritten. The
    // owner-only permissions are passed to open() so that they apply from creation and not after
    // the keys are written.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        err << "envelope keygen: cannot create " << out.fileName() << ": " << out.errorString() << '\n' << Qt::flush;
        return 1;
    }
    QByteArray text = QJsonDocument(all).toJson();
    out.write(text);
    text.fill('\0');
    out.close();
    if (parser.isSet(QStringLiteral("public-out"))) {
        // Unlike the key file, this one replaces an existing file. If it cannot be opened, the key
        // file is already in place, and running again with the same --out is refused.
        QFile p(parser.value(QStringLiteral("public-out")));
        if (!p.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            err << "envelope keygen: cannot write " << p.fileName() << '\n' << Qt::flush;
            return 1;
        }
        p.write(QJsonDocument(pub).toJson());
    }
    halvex::cli::out() << "kexPub  " << pub.value(QStringLiteral("kexPub")).toString() << '\n'
                       << "signPub " << pub.value(QStringLiteral("signPub")).toString() << '\n' << Qt::flush;
    return 0;
}

} // namespace

HALVEX_CLI_COMMAND({QStringLiteral("envelope"), QStringLiteral("keygen"), QStringLiteral("Make a new envelope key file"), run});
