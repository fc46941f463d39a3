#pragma once

#include "json_util.h"
#include "server_options.h"
#include "x509_util.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace devserver {

class Store;

struct CertRow {
    qint64 id = 0;
    qint64 userId = 0;
    QString thumbprint;
    QString serial;
    QString subject;
    QString issuer;
    QString commonName;
    QString notBefore;
    QString notAfter;
    QByteArray der;
};

struct HostRow {
    qint64 id = 0;
    qint64 userId = 0;
    QString machine;
    QString hostName;
    QString hostUser;
    QString hostEmail;
    QString platform;
    bool suspended = false;
    bool blockLocalApps = false;
};

// Registered certificates, trusted roots, link codes, hosts and their rules,
// and the sign history. Every operation that takes a user id acts only on that
// user's rows: another user's id is answered exactly like an unknown one.
class Registry {
public:
    Registry(Store &store, const ServerOptions &options);

    // Keys the link-code digests and seals the codes for their owner's list;
    // codes stored in the clear by an earlier version are converted.
    void setSecret(const QByteArray &secret);

    bool loadTrustedRoots(const QStringList &files, QString *error);
    Answer trustedRoots() const;

    Answer listCerts(qint64 userId);
    Answer registerCert(qint64 userId, const QJsonObject &body);

    Answer generateLink(qint64 userId, const QJsonObject &body);
    Answer listLinks(qint64 userId, const QString &certIdText);
    Answer removeLink(qint64 userId, const QJsonObject &body);

    Answer listHosts(qint64 userId, const QSet<qint64> &onlineHosts);
    Answer setHostFlag(qint64 userId, const QJsonObject &body, const QString &key);
    Answer blockSite(qint64 userId, const QJsonObject &body);
    Answer removeHost(qint64 userId, const QJsonObject &body, qint64 *removedHostId);

    // The newest records (at most the history limit) with an entity tag that changes
    // whenever the list does; 304 when `ifNoneMatch` names the current tag.
    Answer historyList(qint64 userId, const QByteArray &ifNoneMatch = {});
    Answer historyPost(qint64 userId, const QJsonObject &body);
    Answer statsGet(qint64 userId);
    Answer statsPost(qint64 userId, const QJsonObject &body);

    // Host side
    Answer linkHost(const QJsonObject &body, const QString &wsUrl);
    std::optional<HostRow> authenticateHost(qint64 hostId, const QString &token);
    std::optional<HostRow> hostById(qint64 hostId);
    QList<CertRow> certsOfHost(qint64 hostId);
    QStringList blockedSites(qint64 hostId);
    void touchHost(qint64 hostId);

    // The stored form of a website: its lower-case host name (IDN in ASCII form)
    // without scheme, port, path, trailing dot or a leading "www.".
    static std::optional<QString> normaliseSite(const QString &site);
    static bool siteMatches(const QString &normalisedSite, const QString &blocked);
    static QString categoryOf(const QString &status);
    static QJsonObject certJson(const CertRow &cert, bool withDer);

private:
    std::optional<CertRow> certOfUser(qint64 userId, qint64 certId);
    std::optional<HostRow> hostOfUser(qint64 userId, const QJsonObject &body);
    QString newLinkCode();
    QString linkDigest(const QString &code) const;

    Store &m_store;
    const ServerOptions &m_options;
    QList<x509::CertInfo> m_roots;
    QByteArray m_digestKey;
    QByteArray m_sealKey;
};

} // namespace devserver
