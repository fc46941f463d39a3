/*
 * Reads and writes the JSON file that holds a linked host's id, token and certificates, and
 * selects one certificate from it. load() and save() share the same key names and the same Base64
 * form for a certificate's DER bytes, so a key changed in one has to change in the other. Failures
 * go into the caller's error string, which is written without a null check and so must point to a
 * real string. pick() works on the list in memory and touches no file.
 */
#include "credentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace hostsim {

QString Credentials::defaultPath()
{
    // A variable that is set but empty counts as unset and falls through to the per-user
    // configuration directory.
    const QString fromEnv = qEnvironmentVariable("HALVEX_HOST_CREDENTIALS");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/halvex-host/credentials.json");
}

std::optional<Credentials> Credentials::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no host credentials at %1 (run \"halvex-host link CODE\" first)").arg(path);
        return std::nullopt;
    }
    // Text that is not a JSON object gives an empty object here, so it needs no branch of its own:
    // hostId then reads as 0 and the check below rejects it.
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    Credentials c;
    c.server = o.value(QStringLiteral("server")).toString();
    c.wsUrl = o.value(QStringLiteral("wsUrl")).toString();
    c.hostId = o.value(QStringLiteral("hostId")).toInteger();
    c.hostToken = o.value(QStringLiteral("hostToken")).toString();
    c.machine = o.value(QStringLiteral("machine")).toString();
    for (const QJsonValue &v : o.value(QStringLiteral("certs")).toArray()) {
        const QJsonObject cert = v.toObject();
        c.certs << LinkedCert{cert.value(QStringLiteral("id")).toInteger(),
                              cert.value(QStringLiteral("thumbprint")).toString(),
                              cert.value(QStringLiteral("subject")).toString(),
                              cert.value(QStringLiteral("commonName")).toString(),
                              QByteArray::fromBase64(cert.value(QStringLiteral("certDerBase64")).toString().toLatin1())};
    }
    // Just the values needed to open the channel are required. A file without certificates still
    // loads, and pick() reports that case.
    if (c.hostId <= 0 || c.hostToken.isEmpty() || c.wsUrl.isEmpty()) {
        *error = QStringLiteral("the credentials file %1 is damaged; link again").arg(path);
        return std::nullopt;
    }
    return c;
}

bool Credentials::save(const QString &path, QString *error) const
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        *error = QStringLiteral("cannot create %1").arg(info.absolutePath());
        return false;
    }
    QJsonArray certList;
    for (const LinkedCert &c : certs)
        certList.append(QJsonObject{{QStringLiteral("id"), c.id},
                                    {QStringLiteral("thumbprint"), c.thumbprint},
                                    {QStringLiteral("subject"), c.subject},
                                    {QStringLiteral("commonName"), c.commonName},
                                    {QStringLiteral("certDerBase64"), QString::fromLatin1(c.der.toBase64())}});
    const QJsonObject o{{QStringLiteral("server"), server},       {QStringLiteral("wsUrl"), wsUrl},
                        {QStringLiteral("hostId"), hostId},      {QStringLiteral("hostToken"), hostToken},
                        {QStringLiteral("machine"), machine},    {QStringLiteral("certs"), certList}};
    // QSaveFile writes to a temporary file that commit() renames over the target, so a failed
    // write leaves the earlier credentials in place. commit() also fails after a failed write(),
    // which is why that result is not tested by itself.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Owner-only before any byte of the token is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(o).toJson());
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

std::optional<LinkedCert> Credentials::pick(const QString &selector, QString *error) const
{
    if (selector.isEmpty()) {
        if (certs.size() == 1)
            return certs.first();
        *error = certs.isEmpty() ? QStringLiteral("this host has no linked certificate")
                                 : QStringLiteral("this host has %1 certificates; choose one with --cert").arg(certs.size());
        return std::nullopt;
    }
    for (const LinkedCert &c : certs)
        if (QString::number(c.id) == selector || c.thumbprint.compare(selector, Qt::CaseInsensitive) == 0)
            return c;
    *error = QStringLiteral("no linked certificate %1").arg(selector);
    return std::nullopt;
}

} // namespace hostsim
