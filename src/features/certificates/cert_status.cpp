/*
 * Turns a certificate's expiry into a text and colour, and its attribute and usage identifiers
 * into readable labels. The status functions work alike: a missing or invalid date comes first,
 * then expiry, then the whole days left against fixed limits; they differ in wording and in where
 * the colours change. They take the current time as an argument, so one caller can use the same
 * moment for several of them. That moment can come from now(), which reads a replaceable clock,
 * the only state here that changes.
 */
#include "features/certificates/cert_status.h"

#include "services/display_text.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace halvex::certview {

qint64 daysLeft(const QDateTime& end, const QDateTime& now)
{
    // 36 hours left is 129600 / 86400 = 1 day. 23 hours left and 23 hours past both give 0, so the
    // result cannot tell whether a certificate has expired; callers test isPast() first.
    return now.secsTo(end) / 86400; // integer division truncates toward zero
}

bool isPast(const QDateTime& end, const QDateTime& now)
{
    // At the exact second of expiry the certificate does not yet count as past.
    return now > end;
}

QString fmtDate(const std::optional<QDateTime>& when)
{
    if (!when || !when->isValid())
        return QStringLiteral("—");
    // The day is read in the time zone the value carries, without conversion. 5 March 2026 gives
    // "05/03/2026".
    const QDate d = when->date();
    return QStringLiteral("%1/%2/%3")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.year());
}

// Always returns something to show, with a grey "—" when there is no valid date, whereas the other
// status functions return nothing.
StatusLook tokenExpiry(const std::optional<QDateTime>& notAfter, const QDateTime& now)
{
    if (!notAfter || !notAfter->isValid())
        return {QStringLiteral("—"), kGrey};
    const QString date = fmtDate(notAfter);
    if (isPast(*notAfter, now))
        return {QStringLiteral("Expired (%1)").arg(date), kRed};
    const qint64 days = daysLeft(*notAfter, now);
    const QString text = QStringLiteral("%1 days (%2)").arg(days).arg(date);
    // The limits are exclusive: 61 days is green, 60 and 31 are amber, 30 is red.
    if (days > 60)
        return {text, kGreen};
    if (days > 30)
        return {text, kAmber};
    return {text, kRed};
}

// Same colour limits as tokenExpiry(), but shorter: above 60 days the number is dropped, 45 days
// gives "45 left" in amber and 30 gives "30 left" in red.
std::optional<StatusLook> tabStatus(const std::optional<QDateTime>& notAfter, const QDateTime& now)
{
    if (!notAfter || !notAfter->isValid())
        return std::nullopt;
    if (isPast(*notAfter, now))
        return StatusLook{QStringLiteral("Expired"), kRed};
    const qint64 days = daysLeft(*notAfter, now);
    if (days > 60)
        return StatusLook{QStringLiteral("Valid"), kGreen};
    return StatusLook{QStringLiteral("%1 left").arg(days), days > 30 ? kAmber : kRed};
}

// Has a single limit, so red means expired and nothing else: 31 days is green, 30 is amber, and
// the last day reads "Valid · 0 days left".
std::optional<StatusLook> heroStatus(const std::optional<QDateTime>& notAfter, const QDateTime& now)
{
    if (!notAfter || !notAfter->isValid())
        return std::nullopt;
    if (isPast(*notAfter, now))
        return StatusLook{QStringLiteral("Expired"), kRed};
    const qint64 days = daysLeft(*notAfter, now);
    return StatusLook{QStringLiteral("Valid · %1 days left").arg(days), days > 30 ? kGreen : kAmber};
}

// Keeps the limit and colours of heroStatus(), so the dialog's pill and its status row match;
// change both together.
std::optional<StatusLook> validityStatus(const std::optional<QDateTime>& notAfter, const QDateTime& now)
{
    if (!notAfter || !notAfter->isValid())
        return std::nullopt;
    if (isPast(*notAfter, now))
        return StatusLook{QStringLiteral("Expired"), kRed};
    const qint64 days = daysLeft(*notAfter, now);
    return StatusLook{QStringLiteral("%1 days left").arg(days), days > 30 ? kGreen : kAmber};
}

QString attributeLabel(const QString& key)
{
    static const QHash<QString, QString> labels = [] {
        QHash<QString, QString> h;
        // Several spellings share one label. Keys must be entered in lower case, or the second
        // lookup below cannot find them.
        const auto add = [&h](std::initializer_list<const char*> keys, const char* label) {
            for (const char* k : keys)
                h.insert(QString::fromLatin1(k), QString::fromUtf8(label));
        };
        add({"2.5.4.3", "cn"}, "Common Name");
        add({"2.5.4.4", "sn"}, "Surname");
        add({"2.5.4.42", "givenname", "gn"}, "Given Name");
        add({"2.5.4.5", "serialnumber"}, "Serial Number");
        add({"2.5.4.6", "c"}, "Country");
        add({"2.5.4.7", "l"}, "Locality");
        add({"2.5.4.8", "st"}, "State / Province");
        add({"2.5.4.9", "street"}, "Street");
        add({"2.5.4.10", "o"}, "Organization");
        add({"2.5.4.11", "ou"}, "Organizational Unit");
        add({"2.5.4.12", "title"}, "Title");
        add({"2.5.4.13"}, "Description");
        add({"2.5.4.15"}, "Business Category");
        add({"2.5.4.17", "postalcode"}, "Postal Code");
        add({"2.5.4.20", "telephonenumber"}, "Telephone");
        add({"1.2.840.113549.1.9.1", "email", "emailaddress", "e"}, "Email");
        add({"0.9.2342.19200300.100.1.25", "dc"}, "Domain Component");
        add({"1.3.6.1.4.1.311.60.2.1.3"}, "Jurisdiction Country");
        add({"2.5.4.45"}, "Unique Identifier");
        return h;
    }();
    // The key is tried as given, then in lower case: "CN" misses here and is found as "cn". An
    // unknown name is returned in capitals, and an unknown OID unchanged.
    if (auto it = labels.constFind(key); it != labels.constEnd())
        return *it;
    if (auto it = labels.constFind(key.toLower()); it != labels.constEnd())
        return *it;
    return key.toUpper();
}

QString humanize(const QString& identifier)
{
    // "KEY_AGREEMENT" becomes "Key Agreement". Empty parts are skipped, so doubled or outer
    // underscores add no spaces.
    QStringList words;
    for (const QString& part : identifier.split(QLatin1Char('_'), Qt::SkipEmptyParts))
        words << part.left(1).toUpper() + part.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

QString kuLabel(const QString& usage)
{
    // Matched exactly, in capitals. The table is needed where humanize() would differ: "CRL_SIGN"
    // would become "Crl Sign".
    static const QHash<QString, QString> labels{
        {QStringLiteral("DIGITAL_SIGNATURE"), QStringLiteral("Digital Signature")},
        {QStringLiteral("NON_REPUDIATION"), QStringLiteral("Non-Repudiation")},
        {QStringLiteral("KEY_ENCIPHERMENT"), QStringLiteral("Key Encipherment")},
        {QStringLiteral("DATA_ENCIPHERMENT"), QStringLiteral("Data Encipherment")},
        {QStringLiteral("KEY_AGREEMENT"), QStringLiteral("Key Agreement")},
        {QStringLiteral("KEY_CERT_SIGN"), QStringLiteral("Certificate Signing")},
        {QStringLiteral("CRL_SIGN"), QStringLiteral("CRL Signing")},
        {QStringLiteral("ENCIPHER_ONLY"), QStringLiteral("Encipher Only")},
        {QStringLiteral("DECIPHER_ONLY"), QStringLiteral("Decipher Only")},
    };
    return labels.value(usage, humanize(usage));
}

QString ekuLabel(const QString& usage)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("SERVER_AUTH"), QStringLiteral("Server Authentication")},
        {QStringLiteral("CLIENT_AUTH"), QStringLiteral("Client Authentication")},
        {QStringLiteral("CODE_SIGNING"), QStringLiteral("Code Signing")},
        {QStringLiteral("EMAIL_PROTECTION"), QStringLiteral("Email Protection")},
        {QStringLiteral("TIME_STAMPING"), QStringLiteral("Time Stamping")},
        {QStringLiteral("OCSP_SIGNING"), QStringLiteral("OCSP Signing")},
    };
    // A usage outside the table still gets a readable label instead of an empty one.
    return labels.value(usage, humanize(usage));
}

QString cnInText(const QString& dn)
{
    // Read with the name's escapes ("CN=Bank\\, Legal" is one value).
    if (!dn.contains(QLatin1String("CN=")))
        return {};
    // Reached only when the text has "CN=" in capitals; for "cn=Ana" the result is empty, which
    // callers take as no common name.
    return commonNameOfDn(dn).trimmed();
}

} // namespace halvex::certview

namespace halvex::certview {

namespace {
// Returned by reference so that setClock() can replace it. As a local static it exists from the
// first call on, whatever the order in which other statics are set up.
std::function<QDateTime()>& clockRef()
{
    static std::function<QDateTime()> clock;
    return clock;
}
} // namespace

QDateTime now()
{
    // Without a clock set, this is the system time in UTC.
    return clockRef() ? clockRef()() : QDateTime::currentDateTimeUtc();
}

// Applies to the whole process from the next now() on; an empty function brings the system time
// back.
void setClock(std::function<QDateTime()> clock)
{
    clockRef() = std::move(clock);
}

} // namespace halvex::certview
