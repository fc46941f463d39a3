#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace hostsim {

struct LinkedCert {
    qint64 id = 0;
    QString thumbprint;
    QString subject;
    QString commonName;
    QByteArray der;
};

// What a linked host keeps between runs. The file is written with owner-only
// permissions since the host token is a credential.
struct Credentials {
    QString server;
    QString wsUrl;
    qint64 hostId = 0;
    QString hostToken;
    QString machine;
    QList<LinkedCert> certs;

    static QString defaultPath();
    static std::optional<Credentials> load(const QString &path, QString *error);
    bool save(const QString &path, QString *error) const;

    // By id or thumbprint; with an empty selector the only certificate, if there is one.
    std::optional<LinkedCert> pick(const QString &selector, QString *error) const;
};

} // namespace hostsim
