/*
 * Turns a JSON key file into raw 32-byte keys, checking each field in one loop and stopping at the
 * first bad one with a message that names it.
 */
#include "envelope_keys.h"

#include "cli.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace halvex::cli {

std::optional<EnvelopeKeys> readKeyFile(const QString& path, bool needSecrets, QString& error)
{
    QByteArray data;
    if (!readInput(path, data, error))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    // Overwrites the file's text, which may hold secret keys, before any later return; the parsed
    // document no longer needs it.
    data.fill('\0');
    if (!doc.isObject()) {
        error = QStringLiteral("%1 is not a key file (a JSON object with kexPub, kexSec, signPub, signSec)").arg(path);
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    EnvelopeKeys keys;
    struct Field {
        const char* name;
        QByteArray* target;
        bool secret;
    };
    for (const Field& f : {Field{"kexPub", &keys.kexPub, false}, Field{"signPub", &keys.signPub, false},
                           Field{"kexSec", &keys.kexSec, true}, Field{"signSec", &keys.signSec, true}}) {
        const QJsonValue v = o.value(QLatin1String(f.name));
        // A missing public half is always accepted and left empty, so callers must check the one
        // they need. A missing secret passes only without needSecrets.
        if (v.isUndefined() && (!f.secret || !needSecrets))
            continue;
        auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!v.isString() || !decoded || (*decoded).size() != 32) {
            error = QStringLiteral("%1: \"%2\" must be 32 bytes in Base64").arg(path, QLatin1String(f.name));
            return std::nullopt;
        }
        *f.target = *decoded;
    }
    return keys;
}

} // namespace halvex::cli
