/*
 * Answers requests about an account's certificates, link codes, hosts, blocked sites and signing
 * history, reading and writing the Store and returning an Answer. The main path runs from
 * registerCert, which demands proof of the private key, through generateLink, which issues a
 * one-time code for that certificate, to linkHost, which trades the code for a host and its token;
 * authenticateHost checks that token later. A certificate, link or host id in an account's request
 * is looked up together with its owner, so another account's id is answered like a missing one.
 * setSecret has to run before link codes are made or matched.
 */
#include "registry.h"

#include "crypto_util.h"
#include "store.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QUrl>

namespace devserver {
namespace {

// registerCert allows twice this many characters of base64 text: 131072, which decode to at most
// 98304 bytes.
constexpr int kMaxCertDer = 64 * 1024;
// Counted in UTF-16 units, as QString::left counts; shortText cuts a longer text and does not
// refuse it.
constexpr int kMaxTextField = 256;
// The limit per host: blockSite refuses the 501st site.
constexpr int kMaxBlockedSites = 500;
// certFrom reads these ten columns by position, so their order is a contract between the two. A
// query may append columns of its own, which then start at index 10. The table prefix keeps names
// such as id unambiguous in joins.
const QString kCertColumns = QStringLiteral(
    "certs.id, certs.user_id, certs.thumbprint, certs.serial, certs.subject, certs.issuer, "
    "certs.common_name, certs.not_before, certs.not_after, certs.der");
// Nine columns, read by position in hostFrom; a query's own extra ones start at index 9. The token
// hash is not among them, so a HostRow does not carry it.
const QString kHostColumns = QStringLiteral(
    "hosts.id, hosts.user_id, hosts.machine, hosts.host_name, hosts.host_user, hosts.host_email, "
    "hosts.platform, hosts.suspended, hosts.block_local_apps");

// The query must stand on a row, so after a next() that returned true, and must select
// kCertColumns first.
CertRow certFrom(const QSqlQuery &q)
{
    CertRow c;
    c.id = q.value(0).toLongLong();
    c.userId = q.value(1).toLongLong();
    c.thumbprint = q.value(2).toString();
    c.serial = q.value(3).toString();
    c.subject = q.value(4).toString();
    c.issuer = q.value(5).toString();
    c.commonName = q.value(6).toString();
    c.notBefore = q.value(7).toString();
    c.notAfter = q.value(8).toString();
    c.der = q.value(9).toByteArray();
    return c;
}

HostRow hostFrom(const QSqlQuery &q)
{
    HostRow h;
    h.id = q.value(0).toLongLong();
    h.userId = q.value(1).toLongLong();
    h.machine = q.value(2).toString();
    h.hostName = q.value(3).toString();
    h.hostUser = q.value(4).toString();
    h.hostEmail = q.value(5).toString();
    h.platform = q.value(6).toString();
    h.suspended = q.value(7).toInt() != 0;
    h.blockLocalApps = q.value(8).toInt() != 0;
    return h;
}

// A missing member, or one that is not a string, comes out as "" and not as an error, so a caller
// that requires the field has to test for empty, as linkHost does with machine. Trimming precedes
// the cut, so leading blanks use up none of the 256 characters.
QString shortText(const QJsonObject &o, const char *key)
{
    return text(stringMember(o, QString::fromLatin1(key)).value_or(QString()).trimmed().left(kMaxTextField));
}

// Hex digits only, leading zeros dropped, upper case: for comparing serials.
QString serialKey(const QString &s)
{
    // "00:0a:1F" first becomes "000A1F" and then "A1F", so a serial typed with colons or padding
    // equals the bare one.
    QString out;
    for (const QChar c : s)
        if (c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'))
            out.append(c.toUpper());
    // The size test keeps the last digit, so a serial of zeros ends as "0" and not as an empty
    // text.
    while (out.size() > 1 && out.startsWith(u'0'))
        out.remove(0, 1);
    return out;
}

// Gives nullopt for text that is empty or holds anything but hex digits. The form is checked first
// because QByteArray::fromHex skips characters it does not know and would return bytes for a
// damaged text.
std::optional<QByteArray> decodeHex(const QString &hex)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-fA-F]+$"));
    QString h = hex.trimmed();
    if (h.isEmpty() || !form.match(h).hasMatch())
        return std::nullopt;
    // An odd number of digits means a leading zero was dropped: "abc" is read as "0abc", the bytes
    // 0a and bc.
    if (h.size() % 2)
        h.prepend(u'0');
    return QByteArray::fromHex(h.toLatin1());
}

} // namespace

Registry::Registry(Store &store, const ServerOptions &options)
    : m_store(store), m_options(options)
{
}

// Derives the link-code keys and brings rows still holding a readable code into the
// digest-and-sealed form. Under a different secret, codes already converted no longer match their
// digest, since only rows without a sealed copy are rewritten.
void Registry::setSecret(const QByteArray &secret)
{
    // Different labels give two unrelated keys from one secret, so the digest used for lookup and
    // the encryption of the code do not share a key.
    m_digestKey = crypto::hmacSha256(secret, QByteArrayLiteral("link-code digest"));
    m_sealKey = crypto::hmacSha256(secret, QByteArrayLiteral("link-code seal"));
    QSqlQuery q = m_store.run(QStringLiteral("SELECT id, code FROM link_codes WHERE sealed IS NULL"));
    QList<QPair<qint64, QString>> plain;
    // The rows are gathered and the query finished before the first UPDATE, so that no read cursor
    // is open on the table while its rows change.
    while (q.next())
        plain.append({q.value(0).toLongLong(), q.value(1).toString()});
    q.finish();
    for (const auto &row : plain)
        m_store.exec(QStringLiteral("UPDATE link_codes SET code = ?, sealed = ? WHERE id = ?"),
                     {linkDigest(row.second), crypto::seal(m_sealKey, row.second.toUtf8()), row.first});
}

// Keyed and deterministic: the same code gives the same digest, which lets a lookup compare with
// "code = ?" although the column holds no readable code. A single differing character, case and
// dashes included, gives another digest, so callers pass the canonical form.
QString Registry::linkDigest(const QString &code) const
{
    return QString::fromLatin1(crypto::hmacSha256(m_digestKey, code.toUtf8()).toHex());
}

// --- Trusted roots and certificates ------------------------------------------

bool Registry::loadTrustedRoots(const QStringList &files, QString *error)
{
    // Stops at the first file that yields no certificate. Roots of the files before it stay in
    // m_roots, so a false result does not mean an empty list.
    for (const QString &file : files) {
        const QList<x509::CertInfo> certs = x509::loadCertificateFile(file, error);
        if (certs.isEmpty())
            return false;
        m_roots += certs;
    }
    return true;
}

// Answered from the list loaded into memory; the database is not asked.
Answer Registry::trustedRoots() const
{
    QJsonArray roots;
    for (const x509::CertInfo &root : m_roots)
        roots.append(QJsonObject{{QStringLiteral("thumbprint"), root.thumbprint},
                                 {QStringLiteral("subject"), root.subject},
                                 {QStringLiteral("notAfter"), isoUtc(root.notAfter)}});
    return ok({{QStringLiteral("roots"), roots}});
}

// The JSON form shared by the certificate list and the answer of linkHost. The caller decides with
// withDer whether the whole certificate goes along as base64.
QJsonObject Registry::certJson(const CertRow &cert, bool withDer)
{
    QJsonObject o{{QStringLiteral("id"), cert.id},
                  {QStringLiteral("subject"), cert.subject},
                  {QStringLiteral("issuer"), cert.issuer},
                  {QStringLiteral("commonName"), cert.commonName},
                  {QStringLiteral("certSerial"), cert.serial},
                  {QStringLiteral("thumbprint"), cert.thumbprint},
                  {QStringLiteral("notBefore"), cert.notBefore},
                  {QStringLiteral("notAfter"), cert.notAfter}};
    if (withDer)
        o.insert(QStringLiteral("certDerBase64"), QString::fromLatin1(cert.der.toBase64()));
    return o;
}

Answer Registry::listCerts(qint64 userId)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kCertColumns
                                  + QStringLiteral(", token_serial, token_label, token_model, "
                                                   "token_mfr, registered_at FROM certs WHERE "
                                                   "user_id = ? ORDER BY id"),
                              {userId});
    QJsonArray certs;
    while (q.next()) {
        QJsonObject o = certJson(certFrom(q), true);
        // Indexes 10 to 14 are the five columns appended after the ten of kCertColumns; adding a
        // column there shifts them all.
        o.insert(QStringLiteral("tokenSerial"), q.value(10).toString());
        o.insert(QStringLiteral("tokenLabel"), q.value(11).toString());
        o.insert(QStringLiteral("tokenModel"), q.value(12).toString());
        o.insert(QStringLiteral("tokenMfr"), q.value(13).toString());
        o.insert(QStringLiteral("registeredAt"), q.value(14).toString());
        certs.append(o);
    }
    return ok({{QStringLiteral("certs"), certs}});
}

// Checks run from the certificate itself, through the optional claims about it, to the signature,
// and only then is the database asked or changed. A request that fails a check therefore leaves
// nothing behind.
Answer Registry::registerCert(qint64 userId, const QJsonObject &body)
{
    const auto derB64 = stringMember(body, QStringLiteral("certDerBase64"));
    if (!derB64 || derB64->isEmpty() || derB64->size() > kMaxCertDer * 2)
        return fail(QStringLiteral("The certificate is missing."), 400);
    // With the abort flag a stray character makes the decoding fail; by default Qt would skip it
    // and decode the rest.
    const auto decoded = QByteArray::fromBase64Encoding(derB64->toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const auto cert = decoded ? x509::parseDer(*decoded) : std::nullopt;
    if (!cert)
        return fail(QStringLiteral("The certificate could not be read."), 400);

    // Optional: an absent or empty thumbprint is not compared. Lower-casing has to come before the
    // removal, which keeps only 0-9 and a-f: "AB:CD" becomes "abcd", while the other order would
    // delete the capitals.
    const QString givenThumb = stringMember(body, QStringLiteral("thumbprint")).value_or(QString());
    if (!givenThumb.isEmpty()
        && givenThumb.toLower().remove(QRegularExpression(QStringLiteral("[^0-9a-f]")))
            != cert->thumbprint)
        return fail(QStringLiteral("The thumbprint does not match the certificate."), 400);
    const QString givenSerial = stringMember(body, QStringLiteral("serialNumber")).value_or(QString());
    // Both sides go through serialKey, so separators, case and leading zeros make no difference.
    if (!givenSerial.isEmpty() && serialKey(givenSerial) != serialKey(cert->serialHex))
        return fail(QStringLiteral("The serial number does not match the certificate."), 400);

    // Proof of possession: a signature over the SHA-256 of a fresh timestamp.
    const auto timestamp = stringMember(body, QStringLiteral("testTimestamp"));
    // A missing timestamp and one that cannot be parsed both end as an invalid QDateTime and share
    // one answer. Text without a zone is read as local time, so clients elsewhere should send an
    // offset or a Z.
    const QDateTime signedAt = timestamp ? QDateTime::fromString(timestamp->trimmed(), Qt::ISODateWithMs)
                                         : QDateTime();
    if (!signedAt.isValid())
        return fail(QStringLiteral("The test timestamp is missing or not valid."), 400);
    // The absolute difference limits both directions: with a window of 300000 ms, a timestamp six
    // minutes old and one six minutes ahead are both refused.
    if (qAbs(QDateTime::currentDateTime().msecsTo(signedAt)) > m_options.registerWindowMs)
        return fail(QStringLiteral("The test signature is too old. Try again."), 400);
    // The signed message is the timestamp text exactly as sent, blanks included, although the date
    // above is parsed from a trimmed copy. A client has to sign the same characters it puts into
    // the request.
    const auto signature = decodeHex(stringMember(body, QStringLiteral("testSignature")).value_or(QString()));
    if (!signature
        || !x509::verifyDigestSignature(cert->der, crypto::sha256(timestamp->toUtf8()), *signature))
        return fail(QStringLiteral("The test signature does not match the certificate."), 400);

    // The thumbprint identifies a certificate across all accounts, so the search is not limited to
    // this user. `owner` is empty for a certificate not seen before.
    const auto owner = m_store.scalar(QStringLiteral("SELECT user_id FROM certs WHERE thumbprint = ?"),
                                      {cert->thumbprint});
    if (owner && owner->toLongLong() != userId)
        return fail(QStringLiteral("This certificate is registered to another account."), 409);

    // The order fits both statements below: the four token columns, then platform. Values are
    // bound by position, so a new field has to go into this list and both SQL texts at the same
    // place.
    const QVariantList tokenFields{shortText(body, "tokenSerial"), shortText(body, "tokenLabel"),
                                   shortText(body, "tokenModel"), shortText(body, "tokenMfr"),
                                   shortText(body, "platform")};
    // Registering one's own certificate again refreshes only the token details and the platform.
    // The row keeps its id and registration time, so link codes and hosts that refer to it stay
    // valid.
    if (owner) {
        m_store.exec(QStringLiteral("UPDATE certs SET token_serial = ?, token_label = ?, "
                                    "token_model = ?, token_mfr = ?, platform = ? WHERE thumbprint = ?"),
                     tokenFields + QVariantList{cert->thumbprint});
    } else {
        m_store.exec(QStringLiteral("INSERT INTO certs (user_id, thumbprint, serial, subject, issuer, "
                                    "common_name, not_before, not_after, der, token_serial, "
                                    "token_label, token_model, token_mfr, platform, registered_at) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                     QVariantList{userId, cert->thumbprint, cert->serialHex, text(cert->subject),
                                  text(cert->issuer), text(cert->commonName), isoUtc(cert->notBefore),
                                  isoUtc(cert->notAfter), cert->der}
                         + tokenFields + QVariantList{nowIso()});
    }
    // Read back by thumbprint, which serves the new row and the updated one alike. It also reveals
    // an insert that failed, since the result of exec is not looked at above.
    const auto id = m_store.scalar(QStringLiteral("SELECT id FROM certs WHERE thumbprint = ?"),
                                   {cert->thumbprint});
    if (!id)
        return fail(QStringLiteral("Registration failed."), 500);
    return ok({{QStringLiteral("data"),
                QJsonObject{{QStringLiteral("certificateId"), id->toLongLong()},
                            {QStringLiteral("thumbprint"), cert->thumbprint},
                            {QStringLiteral("certSerial"), cert->serialHex}}}});
}

// The owner is part of the condition, so the result is empty both for an unknown id and for
// another account's certificate, and callers need no check of their own.
std::optional<CertRow> Registry::certOfUser(qint64 userId, qint64 certId)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kCertColumns
                                  + QStringLiteral(" FROM certs WHERE id = ? AND user_id = ?"),
                              {certId, userId});
    if (!q.next())
        return std::nullopt;
    return certFrom(q);
}

// --- Link codes ---------------------------------------------------------------

QString Registry::newLinkCode()
{
    // 12 characters from 32 unambiguous ones: 60 bits.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // The result has the shape "TAVRO-ABCD-EFGH-JKLM": 20 characters, or 17 without the dashes.
    // linkHost tests for exactly this length and prefix, so a change of format has to be made in
    // both.
    QString code = QStringLiteral("TAVRO");
    for (int group = 0; group < 3; ++group) {
        code.append(u'-');
        for (int i = 0; i < 4; ++i)
            code.append(QChar::fromLatin1(alphabet[crypto::randomBelow(32)]));
    }
    return code;
}

// Stores the code as a digest for lookup and as a sealed copy for display. The readable code is
// returned here, and listLinks can recover it from the sealed copy later.
Answer Registry::generateLink(qint64 userId, const QJsonObject &body)
{
    const auto certId = integerMember(body, QStringLiteral("certId"));
    if (!certId)
        return fail(QStringLiteral("certId is required."), 400);
    if (!certOfUser(userId, *certId))
        return fail(QStringLiteral("Certificate not found."), 404);
    // A second round happens only when the new code's digest is already taken, which is very
    // unlikely with 60 random bits. A failed insert ends the loop instead, as another code would
    // not help.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString code = newLinkCode();
        const QString digest = linkDigest(code);
        if (m_store.scalar(QStringLiteral("SELECT 1 FROM link_codes WHERE code = ?"), {digest}))
            continue;
        if (!m_store.exec(QStringLiteral("INSERT INTO link_codes (cert_id, code, sealed, created_at) "
                                         "VALUES (?, ?, ?, ?)"),
                          {*certId, digest, crypto::seal(m_sealKey, code.toUtf8()), nowIso()}))
            break;
        // The id only informs the client; if it cannot be read back the answer carries 0, and the
        // code still works.
        const auto id = m_store.scalar(QStringLiteral("SELECT id FROM link_codes WHERE code = ?"), {digest});
        return ok({{QStringLiteral("linkCode"), code},
                   {QStringLiteral("data"),
                    QJsonObject{{QStringLiteral("id"), id ? id->toLongLong() : 0},
                                {QStringLiteral("linkCode"), code},
                                {QStringLiteral("certId"), *certId}}}});
    }
    return fail(QStringLiteral("Could not generate a link code."), 500);
}

Answer Registry::listLinks(qint64 userId, const QString &certIdText)
{
    // The id arrives as text here, so it is parsed first; text that is not an integer counts as
    // missing.
    const auto certId = parseInteger(certIdText);
    if (!certId)
        return fail(QStringLiteral("certId is required."), 400);
    if (!certOfUser(userId, *certId))
        return fail(QStringLiteral("Certificate not found."), 404);
    QSqlQuery q = m_store.run(QStringLiteral("SELECT id, sealed, used, host_id, created_at, used_at "
                                             "FROM link_codes WHERE cert_id = ? ORDER BY id"),
                              {*certId});
    QJsonArray links;
    while (q.next()) {
        // A code sealed under another secret cannot be shown again: "" then.
        const auto code = crypto::open(m_sealKey, q.value(1).toByteArray());
        QJsonObject o{{QStringLiteral("id"), q.value(0).toLongLong()},
                      {QStringLiteral("linkCode"), code ? QString::fromUtf8(*code) : QString()},
                      {QStringLiteral("used"), q.value(2).toInt() != 0},
                      {QStringLiteral("legacy"), false},
                      {QStringLiteral("certId"), *certId},
                      {QStringLiteral("createdAt"), q.value(4).toString()}};
        // hostId and usedAt are left out, not sent as null or "", when the row has no value for
        // them, as for a code nobody has used.
        if (!q.value(3).isNull())
            o.insert(QStringLiteral("hostId"), q.value(3).toLongLong());
        if (!q.value(5).toString().isEmpty())
            o.insert(QStringLiteral("usedAt"), q.value(5).toString());
        links.append(o);
    }
    return ok({{QStringLiteral("links"), links}});
}

Answer Registry::removeLink(qint64 userId, const QJsonObject &body)
{
    const auto linkId = integerMember(body, QStringLiteral("linkId"));
    if (!linkId)
        return fail(QStringLiteral("linkId is required."), 400);
    QSqlQuery q = m_store.run(QStringLiteral("SELECT link_codes.cert_id, link_codes.used FROM "
                                             "link_codes JOIN certs ON certs.id = link_codes.cert_id "
                                             "WHERE link_codes.id = ? AND certs.user_id = ?"),
                              {*linkId, userId});
    // An absent certId is not compared, but one that is present and no integer must not pass for
    // absent. It stays empty here and then differs from the stored id, so the answer is 404.
    const auto certId = body.contains(QStringLiteral("certId"))
        ? integerMember(body, QStringLiteral("certId"))
        : std::optional<qint64>();
    // next() has to be evaluated first, since value(0) can be read only on a row; the ||
    // guarantees that order.
    if (!q.next() || (body.contains(QStringLiteral("certId")) && certId != q.value(0).toLongLong()))
        return fail(QStringLiteral("Link code not found."), 404);
    if (q.value(1).toInt() != 0)
        return fail(QStringLiteral("This link code has already been used."), 409);
    // The condition on used is repeated in the statement, so a code marked used since the query
    // above is not deleted.
    m_store.exec(QStringLiteral("DELETE FROM link_codes WHERE id = ? AND used = 0"), {*linkId});
    return ok();
}

// --- Hosts ----------------------------------------------------------------------

std::optional<HostRow> Registry::hostById(qint64 hostId)
{
    // There is no owner in this condition: a caller acting for an account has to compare userId
    // itself, as hostOfUser does.
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kHostColumns
                                  + QStringLiteral(" FROM hosts WHERE id = ?"),
                              {hostId});
    if (!q.next())
        return std::nullopt;
    return hostFrom(q);
}

// Takes hostId from the body and gives the host only if the account owns it. A missing id, an
// unknown one and another account's host all come back empty, and the callers turn that into one
// 404.
std::optional<HostRow> Registry::hostOfUser(qint64 userId, const QJsonObject &body)
{
    const auto hostId = integerMember(body, QStringLiteral("hostId"));
    if (!hostId)
        return std::nullopt;
    auto host = hostById(*hostId);
    if (!host || host->userId != userId)
        return std::nullopt;
    return host;
}

// Checks the credentials a host received from linkHost. Only the SHA-256 of the token is stored,
// so the presented one is hashed the same way and compared within the query, together with the id.
std::optional<HostRow> Registry::authenticateHost(qint64 hostId, const QString &token)
{
    // The length limit keeps an oversized text from being hashed at all.
    if (token.isEmpty() || token.size() > 512)
        return std::nullopt;
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kHostColumns
                                  + QStringLiteral(" FROM hosts WHERE id = ? AND token_hash = ?"),
                              {hostId, crypto::sha256Hex(token.toUtf8())});
    if (!q.next())
        return std::nullopt;
    return hostFrom(q);
}

// Ordered by certificate id, so the lists sent to clients keep their order from one call to the
// next. A host with no certificates gives an empty list.
QList<CertRow> Registry::certsOfHost(qint64 hostId)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kCertColumns
                                  + QStringLiteral(" FROM certs JOIN host_certs ON host_certs.cert_id "
                                                   "= certs.id WHERE host_certs.host_id = ? ORDER BY "
                                                   "certs.id"),
                              {hostId});
    QList<CertRow> out;
    while (q.next())
        out << certFrom(q);
    return out;
}

QStringList Registry::blockedSites(qint64 hostId)
{
    // Oldest first; the site name settles the order of entries added at the same time.
    QSqlQuery q = m_store.run(QStringLiteral("SELECT site FROM blocked_sites WHERE host_id = ? "
                                             "ORDER BY added_at, site"),
                              {hostId});
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

void Registry::touchHost(qint64 hostId)
{
    m_store.exec(QStringLiteral("UPDATE hosts SET last_seen = ? WHERE id = ?"), {nowIso(), hostId});
}

// The database does not know who is connected, so the caller passes the ids of the hosts online
// now. A host's certificates and blocked sites are fetched by separate queries while the outer one
// is still being read.
Answer Registry::listHosts(qint64 userId, const QSet<qint64> &onlineHosts)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kHostColumns
                                  + QStringLiteral(", hosts.created_at, hosts.last_seen FROM hosts "
                                                   "WHERE user_id = ? ORDER BY id"),
                              {userId});
    QJsonArray hosts;
    while (q.next()) {
        const HostRow h = hostFrom(q);
        // The two arrays run in parallel: certs[i] is the name to show for certIds[i]. They are
        // filled in one loop to keep them so.
        QJsonArray certs;
        QJsonArray certIds;
        for (const CertRow &c : certsOfHost(h.id)) {
            certs.append(c.commonName.isEmpty() ? c.subject : c.commonName);
            certIds.append(c.id);
        }
        hosts.append(QJsonObject{
            {QStringLiteral("hostId"), h.id},
            {QStringLiteral("machine"), h.machine},
            {QStringLiteral("hostName"), h.hostName},
            {QStringLiteral("hostUser"), h.hostUser},
            {QStringLiteral("hostEmail"), h.hostEmail},
            {QStringLiteral("platform"), h.platform},
            {QStringLiteral("certs"), certs},
            {QStringLiteral("certIds"), certIds},
            {QStringLiteral("suspended"), h.suspended},
            {QStringLiteral("blockLocalApps"), h.blockLocalApps},
            {QStringLiteral("blockedSites"), QJsonArray::fromStringList(blockedSites(h.id))},
            {QStringLiteral("online"), onlineHosts.contains(h.id)},
            {QStringLiteral("linkedAt"), q.value(9).toString()},
            {QStringLiteral("lastSeen"), q.value(10).toString()},
        });
    }
    return ok({{QStringLiteral("hosts"), hosts}});
}

// Serves two switches, chosen by `key`, which is the name of the body's member, of the answer's
// member and, indirectly, of the column. Callers may pass "suspended" or the key of
// block_local_apps; a third flag would need a branch of its own below.
Answer Registry::setHostFlag(qint64 userId, const QJsonObject &body, const QString &key)
{
    const auto host = hostOfUser(userId, body);
    if (!host)
        return fail(QStringLiteral("Host not found."), 404);
    // A number or a text such as "true" is not taken for a boolean and gives 400, so a malformed
    // request cannot switch a host.
    const auto value = boolMember(body, key);
    if (!value)
        return fail(QStringLiteral("\"%1\" must be true or false.").arg(key), 400);
    const QString column = key == QLatin1String("suspended") ? QStringLiteral("suspended")
                                                             : QStringLiteral("block_local_apps");
    // The column name comes from the fixed pair above, never from the request.
    m_store.exec(QStringLiteral("UPDATE hosts SET ") + column + QStringLiteral(" = ? WHERE id = ?"),
                 {*value ? 1 : 0, host->id});
    return ok({{key, *value}, {QStringLiteral("hostId"), host->id}});
}

std::optional<QString> Registry::normaliseSite(const QString &site)
{
    QString s = site.trimmed();
    if (s.isEmpty() || s.size() > 2048)
        return std::nullopt;
    // Without a scheme QUrl would read "example.com:8080" as the scheme "example.com" and find no
    // host, so one is put in front. It has no effect on the result.
    if (!s.contains(QStringLiteral("://")))
        s.prepend(QStringLiteral("http://"));
    const QUrl url(s, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    // FullyEncoded turns an international name into its ASCII form (xn--...), the only form the
    // pattern below accepts.
    QString host = url.host(QUrl::FullyEncoded).toLower();
    // The dot of a fully qualified name goes, since "example.com." and "example.com" are the same
    // host and would otherwise be stored as two.
    if (host.endsWith(u'.'))
        host.chop(1);
    if (host.startsWith(QStringLiteral("www.")))
        host.remove(0, 4);
    static const QRegularExpression name(QStringLiteral("^[a-z0-9-]+(\\.[a-z0-9-]+)*$"));
    // QUrl gives an IPv6 host without its brackets. This pattern counts only for a host with a
    // colon, which the name pattern does not allow.
    static const QRegularExpression ipv6(QStringLiteral("^[0-9a-f:.]+$"));
    if (host.isEmpty() || host.size() > 253
        || !(name.match(host).hasMatch() || (host.contains(u':') && ipv6.match(host).hasMatch())))
        return std::nullopt;
    return host;
}

// Blocking a site covers its subdomains. With "example.com" blocked, "mail.example.com" matches
// through the ending ".example.com", whereas "notexample.com" does not, as the dot is part of the
// comparison. It does not work upwards: blocking "mail.example.com" leaves "example.com" open.
bool Registry::siteMatches(const QString &normalisedSite, const QString &blocked)
{
    return normalisedSite == blocked || normalisedSite.endsWith(u'.' + blocked);
}

// Adds or removes one site and answers with the list as it stands afterwards, so the client need
// not ask again.
Answer Registry::blockSite(qint64 userId, const QJsonObject &body)
{
    const auto host = hostOfUser(userId, body);
    if (!host)
        return fail(QStringLiteral("Host not found."), 404);
    const auto site = stringMember(body, QStringLiteral("site"));
    const auto action = stringMember(body, QStringLiteral("action"));
    if (!site || !action || (*action != QLatin1String("add") && *action != QLatin1String("remove")))
        return fail(QStringLiteral("\"site\" and an \"action\" of add or remove are required."), 400);
    // Computed for both actions but required only for "add"; a removal falls back to the trimmed
    // text when the site cannot be normalised.
    const auto stored = normaliseSite(*site);
    if (*action == QLatin1String("add")) {
        if (!stored)
            return fail(QStringLiteral("That does not look like a website address."), 400);
        const QStringList current = blockedSites(host->id);
        // Only a new site counts against the limit: with 500 sites listed, adding one of them
        // again is answered as a success, while another one gets 400.
        if (!current.contains(*stored) && current.size() >= kMaxBlockedSites)
            return fail(QStringLiteral("Too many blocked websites for this host."), 400);
        m_store.exec(QStringLiteral("INSERT OR IGNORE INTO blocked_sites (host_id, site, added_at) "
                                    "VALUES (?, ?, ?)"),
                     {host->id, *stored, nowIso()});
    } else {
        // The site as listed, or any form of it that normalises to the same.
        m_store.exec(QStringLiteral("DELETE FROM blocked_sites WHERE host_id = ? AND (site = ? OR site = ?)"),
                     {host->id, site->trimmed(), text(stored.value_or(site->trimmed()))});
    }
    return ok({{QStringLiteral("site"), stored.value_or(site->trimmed())},
               {QStringLiteral("blockedSites"), QJsonArray::fromStringList(blockedSites(host->id))}});
}

// The id goes out through removedHostId as well as in the answer, so the caller can act on the
// removal without reading JSON.
Answer Registry::removeHost(qint64 userId, const QJsonObject &body, qint64 *removedHostId)
{
    const auto host = hostOfUser(userId, body);
    if (!host)
        return fail(QStringLiteral("Host not found."), 404);
    m_store.exec(QStringLiteral("DELETE FROM hosts WHERE id = ? AND user_id = ?"), {host->id, userId});
    // Optional, so it may be null. It is written only after the host was found to be the account's
    // own; on failure the caller's variable keeps its value.
    if (removedHostId)
        *removedHostId = host->id;
    return ok({{QStringLiteral("hostId"), host->id}});
}

// There is no user argument: the account follows from the link code, through the certificate it
// was made for. The checks before begin() change nothing, and the writes after it succeed or are
// undone together.
Answer Registry::linkHost(const QJsonObject &body, const QString &wsUrl)
{
    const auto rawCode = stringMember(body, QStringLiteral("linkCode"));
    // shortText gives "" for a missing, non-text or blank machine, so the one test for empty
    // covers all of these.
    const QString machine = shortText(body, "machine");
    if (!rawCode || machine.isEmpty())
        return fail(QStringLiteral("\"linkCode\" and \"machine\" are required."), 400);
    // Accept the code in any case and with or without its dashes.
    QString compact = rawCode->toUpper();
    // "tavro abcd efgh-jklm" becomes "TAVROABCDEFGHJKLM", 17 characters, and the dashes are then
    // put back at fixed places. The digest was made from the dashed form, so without this step no
    // lookup would succeed.
    compact.remove(QRegularExpression(QStringLiteral("[^A-Z0-9]")));
    if (compact.size() != 17 || !compact.startsWith(QStringLiteral("TAVRO")))
        return fail(QStringLiteral("This link code is not valid or was already used."), 404);
    const QString code = compact.left(5) + u'-' + compact.mid(5, 4) + u'-' + compact.mid(9, 4) + u'-'
        + compact.mid(13, 4);

    QSqlQuery q = m_store.run(QStringLiteral("SELECT link_codes.id, link_codes.cert_id, certs.user_id, "
                                             "link_codes.used FROM link_codes JOIN certs ON certs.id "
                                             "= link_codes.cert_id WHERE link_codes.code = ?"),
                              {linkDigest(code)});
    // An unknown code and a used one get the same words and status as a malformed one, so the
    // answer does not tell which codes exist.
    if (!q.next() || q.value(3).toInt() != 0)
        return fail(QStringLiteral("This link code is not valid or was already used."), 404);
    const qint64 linkId = q.value(0).toLongLong();
    const qint64 certId = q.value(1).toLongLong();
    const qint64 userId = q.value(2).toLongLong();
    // Ends the read before the transaction starts; the row's values have been copied out above.
    q.finish();

    // A host that already has credentials adds the certificate to itself.
    std::optional<HostRow> existing;
    // Either member alone commits the request to this path. Half a pair, or a wrong token, gives
    // 401 and does not quietly create a second host for the same machine.
    if (body.contains(QStringLiteral("hostId")) || body.contains(QStringLiteral("hostToken"))) {
        const auto hostId = integerMember(body, QStringLiteral("hostId"));
        existing = hostId ? authenticateHost(*hostId, stringMember(body, QStringLiteral("hostToken")).value_or(QString()))
                          : std::nullopt;
        if (!existing)
            return fail(QStringLiteral("The host credentials are not valid."), 401);
        // A code must not attach one account's certificate to a host that belongs to another.
        if (existing->userId != userId)
            return fail(QStringLiteral("This host is linked to another account."), 409);
    }

    if (!existing) {
        // The limit concerns new hosts only; an account at its limit can still add certificates to
        // a host it has. With a limit of 50 the 50th host is accepted and the 51st refused.
        const auto hosts = m_store.scalar(QStringLiteral("SELECT COUNT(*) FROM hosts WHERE user_id = ?"),
                                          {userId});
        if (hosts && hosts->toLongLong() >= m_options.maxHostsPerAccount)
            return fail(QStringLiteral("This account already has %1 linked hosts, the most it can have. "
                                       "Remove a host before linking another.")
                            .arg(m_options.maxHostsPerAccount),
                        409);
    }

    // From here on a failure that is noticed rolls back, which also makes the code usable again
    // because its used mark is part of the transaction.
    if (!m_store.begin())
        return fail(QStringLiteral("Could not link the host."), 500);
    // Marking the code used first makes a second use of it fail even if two
    // requests race.
    QSqlQuery mark = m_store.run(QStringLiteral("UPDATE link_codes SET used = 1, used_at = ? WHERE "
                                                "id = ? AND used = 0"),
                                 {nowIso(), linkId});
    if (mark.numRowsAffected() != 1) {
        m_store.rollback();
        return fail(QStringLiteral("This link code is not valid or was already used."), 404);
    }
    // Stays empty for a host that already has credentials: it keeps its token, and the answer then
    // has no hostToken member.
    QString hostToken;
    qint64 hostId = 0;
    if (existing) {
        hostId = existing->id;
    } else {
        // The host gets the token itself once, in this answer, while the table receives only its
        // hash. A lost token cannot be read back, so the host has to be linked anew.
        hostToken = crypto::randomHex(32);
        QSqlQuery ins = m_store.run(
            QStringLiteral("INSERT INTO hosts (user_id, token_hash, machine, host_name, host_user, "
                           "host_email, platform, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            {userId, crypto::sha256Hex(hostToken.toUtf8()), machine, shortText(body, "hostName"),
             shortText(body, "hostUser"), shortText(body, "hostEmail"), shortText(body, "platform"),
             nowIso()});
        hostId = ins.lastInsertId().toLongLong();
        // Without this test a failed insert would leave no usable id and the statements below
        // would refer to a host that does not exist.
        if (!ins.isActive() || hostId <= 0) {
            m_store.rollback();
            return fail(QStringLiteral("Could not link the host."), 500);
        }
    }
    // The code learns its host only now, since a new host has no id before the insert; listLinks
    // shows it as hostId.
    m_store.exec(QStringLiteral("UPDATE link_codes SET host_id = ? WHERE id = ?"), {hostId, linkId});
    m_store.exec(QStringLiteral("INSERT OR IGNORE INTO host_certs (host_id, cert_id) VALUES (?, ?)"),
                 {hostId, certId});
    // Nothing is reported as linked until the commit succeeded; if it fails, the host never gets
    // the new token.
    if (!m_store.commit()) {
        m_store.rollback();
        return fail(QStringLiteral("Could not link the host."), 500);
    }

    QJsonArray certs;
    QJsonObject linked;
    // Read after the commit, so the list includes the certificate just linked. An existing host
    // receives its whole set, and `cert` singles out the one this code brought.
    for (const CertRow &c : certsOfHost(hostId)) {
        const QJsonObject o = certJson(c, true);
        certs.append(o);
        if (c.id == certId)
            linked = o;
    }
    QJsonObject answer{{QStringLiteral("hostId"), hostId},
                       {QStringLiteral("wsUrl"), wsUrl},
                       {QStringLiteral("cert"), linked},
                       {QStringLiteral("certs"), certs}};
    if (!hostToken.isEmpty())
        answer.insert(QStringLiteral("hostToken"), hostToken);
    return ok(answer);
}

// --- History ----------------------------------------------------------------------

QString Registry::categoryOf(const QString &status)
{
    // The status is free text, so it is sorted by fragments, in this order, and the first hit
    // decides. "Denied after timeout" contains both "timeout" and "den" and counts as timeout
    // because that rule comes first; moving a rule can change stored records' category.
    static const QList<QPair<QString, QString>> rules{
        {QStringLiteral("approv"), QStringLiteral("approved")},
        {QStringLiteral("complete"), QStringLiteral("approved")},
        {QStringLiteral("success"), QStringLiteral("approved")},
        {QStringLiteral("timeout"), QStringLiteral("timeout")},
        {QStringLiteral("timed out"), QStringLiteral("timeout")},
        {QStringLiteral("expire"), QStringLiteral("timeout")},
        {QStringLiteral("reject"), QStringLiteral("denied")},
        {QStringLiteral("den"), QStringLiteral("denied")},
        {QStringLiteral("fail"), QStringLiteral("timeout")},
        {QStringLiteral("error"), QStringLiteral("timeout")},
    };
    const QString s = status.toLower();
    // The fragments are lower case and so is the copy searched, which makes the match independent
    // of case.
    for (const auto &rule : rules)
        if (s.contains(rule.first))
            return rule.second;
    return QStringLiteral("other");
}

Answer Registry::historyList(qint64 userId, const QByteArray &ifNoneMatch)
{
    // Descending ids put the newest record first, so the limit drops the oldest ones.
    QSqlQuery q = m_store.run(QStringLiteral("SELECT record FROM sign_history WHERE user_id = ? "
                                             "ORDER BY id DESC LIMIT ?"),
                              {userId, m_options.historyLimit});
    // The answer is written as text, which spares building and writing a document
    // of every record: a stored record that is a JSON object (historyPost writes
    // compact JSON) goes in as it stands, anything else as {}.
    QByteArray text = QByteArrayLiteral("{\"items\":[");
    bool first = true;
    while (q.next()) {
        const QByteArray record = q.value(0).toByteArray();
        // Parsed only as a check; what goes out is the stored bytes. A record that cannot be
        // parsed becomes {} and so does not break the JSON around it.
        const QJsonDocument doc = QJsonDocument::fromJson(record);
        if (!first)
            text += ',';
        first = false;
        text += doc.isObject() ? record : QByteArrayLiteral("{}");
    }
    text += "],\"ok\":true}";
    // ok() supplies the status; the text set next is sent in place of its body, which is why the
    // text carries "ok" itself.
    Answer answer = ok();
    answer.text = std::move(text);
    // The tag is a digest of this account's own answer: it changes exactly when the
    // answer does, and row ids (shared by every account) never show in it.
    return m_options.entityTags ? taggedByContent(std::move(answer), ifNoneMatch) : answer;
}

Answer Registry::historyPost(qint64 userId, const QJsonObject &body)
{
    // Works on a copy without userId: the account comes from the argument, and a userId claimed in
    // the body is neither believed nor stored.
    QJsonObject record = body;
    record.remove(QStringLiteral("userId"));
    const QJsonValue session = record.value(QStringLiteral("sessionId"));
    // An absent or null sessionId is allowed; a number or an object is refused and not converted.
    if (!session.isUndefined() && !session.isNull() && !session.isString())
        return fail(QStringLiteral("\"sessionId\" must be a string."), 400);
    // Tested after the removal above, so a body holding nothing but userId counts as empty.
    if (record.isEmpty())
        return fail(QStringLiteral("The record is empty."), 400);
    // toString() gives an empty text for an absent or null value, which is stored as NULL. SQLite
    // treats NULLs as distinct in a unique key, so records without a session do not replace one
    // another there, as equal empty texts could.
    const QString sessionId = session.toString();
    m_store.exec(QStringLiteral("INSERT OR REPLACE INTO sign_history (user_id, session_id, record, "
                                "created_at) VALUES (?, ?, ?, ?)"),
                 {userId, sessionId.isEmpty() ? QVariant() : QVariant(sessionId),
                  QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)), nowIso()});
    return ok();
}

// Figures reported through statsPost take precedence; without them the totals are counted from the
// whole stored history, not limited by historyLimit.
Answer Registry::statsGet(qint64 userId)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT total, approved, denied, timeout FROM sign_stats "
                                             "WHERE user_id = ?"),
                              {userId});
    // Index 0 is the total, then approved, denied and timeout, in the order of the SELECT.
    qint64 counts[4] = {0, 0, 0, 0};
    if (q.next()) {
        for (int i = 0; i < 4; ++i)
            counts[i] = q.value(i).toLongLong();
    } else {
        // Nothing reported yet: count the stored history.
        QSqlQuery h = m_store.run(QStringLiteral("SELECT record FROM sign_history WHERE user_id = ?"),
                                  {userId});
        // A record that cannot be parsed or has no text as its status gives an empty status, which
        // falls into the category "other".
        while (h.next()) {
            const QString category = categoryOf(
                QJsonDocument::fromJson(h.value(0).toByteArray()).object().value(QStringLiteral("status")).toString());
            // Each record counts here whatever its category, and "other" has no counter, so the
            // total can exceed the sum of the three.
            ++counts[0];
            if (category == QLatin1String("approved"))
                ++counts[1];
            else if (category == QLatin1String("denied"))
                ++counts[2];
            else if (category == QLatin1String("timeout"))
                ++counts[3];
        }
    }
    return ok({{QStringLiteral("total"), counts[0]},
               {QStringLiteral("approved"), counts[1]},
               {QStringLiteral("denied"), counts[2]},
               {QStringLiteral("timeout"), counts[3]}});
}

// Replaces the account's figures with those sent; it does not add to them. The four numbers are
// not compared with one another, so a total that differs from the sum is stored as it is.
Answer Registry::statsPost(qint64 userId, const QJsonObject &body)
{
    QVariantList values{userId};
    // Values are bound by position, so the order of the keys has to match the columns in the
    // INSERT after user_id.
    for (const char *key : {"total", "approved", "denied", "timeout"}) {
        const QJsonValue v = body.value(QString::fromLatin1(key));
        const auto n = integerMember(body, QString::fromLatin1(key));
        // integerMember alone would also take a text such as "12"; isDouble narrows that to real
        // JSON numbers. 1.5, -1 and a missing member are refused too, before anything is written.
        if (!v.isDouble() || !n || *n < 0)
            return fail(QStringLiteral("\"%1\" must be a whole number of 0 or more.")
                            .arg(QString::fromLatin1(key)),
                        400);
        values << *n;
    }
    // Once this row exists, statsGet answers from it and no longer counts the history, so later
    // records show up only when the client reports new figures.
    m_store.exec(QStringLiteral("INSERT OR REPLACE INTO sign_stats (user_id, total, approved, denied, "
                                "timeout) VALUES (?, ?, ?, ?, ?)"),
                 values);
    return ok();
}

} // namespace devserver
