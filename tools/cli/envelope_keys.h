#pragma once

// Key files of the envelope commands: one JSON object with the Base64 halves of an
// X25519 pair ("kexPub", "kexSec") and an Ed25519 pair ("signPub", "signSec"). A public
// file carries only the two public halves.

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvex::cli {

struct EnvelopeKeys {
    QByteArray kexPub, kexSec, signPub, signSec;
};

// Reads a key file ("-" for standard input); none with `error` set when it is not one.
std::optional<EnvelopeKeys> readKeyFile(const QString& path, bool needSecrets, QString& error);

} // namespace halvex::cli
