/*
 * Builds a request from a host's JSON message and derives from it the parts of the hash and the
 * names to show. fromJson() fills the fields, with a default where the message has no usable
 * value; the other members compute their result from those fields at each call and change nothing.
 */
#include "services/incoming_sign_request.h"

#include "services/display_text.h"
#include "services/json_body.h"
#include "services/sign_history_service.h"

#include <QRegularExpression>

namespace halvex {

namespace {
QString text(const QJsonObject& o, QLatin1String key)
{
    return jsonText(o.value(key)).value_or(QString());
}

// "sha1:ab12" gives "ab12"; a text without a colon is returned whole.
QString afterLastColon(const QString& s)
{
    const qsizetype colon = s.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? s : s.mid(colon + 1);
}
} // namespace

QString IncomingSignRequest::commonNameOf(const QString& name)
{
    return commonNameOfDn(name);
}

IncomingSignRequest IncomingSignRequest::fromJson(const QJsonObject& o, bool totp, const QDateTime& now)
{
    IncomingSignRequest r;
    r.sessionId = text(o, QLatin1String("sessionId"));
    r.hostName = text(o, QLatin1String("hostName"));
    r.hostProfile = text(o, QLatin1String("hostProfile"));
    r.hostEmail = text(o, QLatin1String("hostEmail"));
    r.hostUser = text(o, QLatin1String("hostUser"));
    r.hostId = text(o, QLatin1String("hostId"));
    r.certName = commonNameOf(text(o, QLatin1String("certName")));
    r.documentHash = text(o, QLatin1String("documentHash"));
    // The default covers a missing or null value only; an empty text that was sent stays empty.
    r.hashAlgorithm = jsonText(o.value(QLatin1String("hashAlgorithm"))).value_or(QStringLiteral("SHA-256"));
    r.appName = text(o, QLatin1String("appName"));
    const QJsonValue website = o.value(QLatin1String("website"));
    // An empty "website" does not fall back to "url"; it stays empty, and target() then goes on to
    // the app name.
    r.website = (website.isUndefined() || website.isNull()) ? text(o, QLatin1String("url"))
                                                            : jsonText(website).value_or(QString());
    r.ip = text(o, QLatin1String("ip"));
    r.mac = text(o, QLatin1String("mac"));
    r.totp = totp;
    // The presence of "code" decides, not its value: a null "code" gives "" and "totpCode" is not
    // read.
    r.code = o.contains(QLatin1String("code")) ? text(o, QLatin1String("code")) : text(o, QLatin1String("totpCode"));
    if (const QJsonValue v = o.value(QLatin1String("expiresAt")); v.isString()) {
        if (auto dt = parseIsoDateTime(v.toString()))
            r.expiresAt = dt->toLocalTime();
    }
    const QJsonValue isDoc = o.value(QLatin1String("isDocumentHash"));
    // Only an explicit false turns this off, while the two flags below need an explicit true.
    r.isDocumentHash = !(isDoc.isBool() && !isDoc.toBool());
    const QJsonValue avail = o.value(QLatin1String("docAvailable"));
    r.docAvailable = avail.isBool() && avail.toBool();
    const QJsonValue failed = o.value(QLatin1String("docFetchFailed"));
    r.docFetchFailed = failed.isBool() && failed.toBool();
    r.hostKexPub = text(o, QLatin1String("hostKexPub"));
    if (const QJsonValue loc = o.value(QLatin1String("hostLocation")); loc.isObject())
        r.hostLocation = loc.toObject().toVariantMap();
    r.requestTime = now;
    return r;
}

QString IncomingSignRequest::thumbprint() const
{
    const QStringList parts = documentHash.split(QLatin1Char('|'));
    // Without a separator the single part is the hash itself, which hashHex() reads, so there is
    // no thumbprint.
    if (parts.size() < 2)
        return QString();
    const QString first = afterLastColon(parts.first()).toLower();
    QString hex;
    for (const QChar c : first)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            hex += c;
    // SHA-1 has 20 bytes, hence 40 digits; a shorter rest is not taken for a thumbprint.
    return hex.size() >= 40 ? hex : QString();
}

QString IncomingSignRequest::hashHex() const
{
    const QStringList parts = documentHash.split(QLatin1Char('|'));
    // split() yields at least one part even for an empty text, so first() is valid here.
    const QString part = afterLastColon(parts.size() >= 2 ? parts.at(1) : parts.first());
    QString hex;
    for (const QChar c : part)
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            hex += c;
    // Two digits make a byte, so "abc" becomes "0abc"; an empty text stays empty.
    if (hex.size() % 2 == 1)
        hex.prepend(QLatin1Char('0'));
    return hex;
}

QString IncomingSignRequest::target() const
{
    if (!website.isEmpty())
        return websiteHost(website);
    if (!appName.isEmpty())
        return appName;
    return QStringLiteral("Local application");
}

QString IncomingSignRequest::who() const
{
    // Only emptiness is tested: a name made of spaces counts as set.
    if (!hostProfile.isEmpty())
        return hostProfile;
    if (!hostName.isEmpty())
        return hostName;
    return QStringLiteral("A host");
}

} // namespace halvex
