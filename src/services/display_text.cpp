/*
 * Prepares texts supplied by others for display: it drops invisible and direction-changing
 * characters, shortens web addresses and reads the common name out of a distinguished name. The
 * website functions share one lenient URL parse, with a plain text cut as the fallback for the
 * host. Cleaning comes after decoding or cutting, because decoding can bring new control
 * characters to light. The functions keep no state. commonNameOfDn() only parses, so its result
 * has not been through cleanOutsideText().
 */
#include "services/display_text.h"

#include <QSet>
#include <QUrl>

namespace halvex {

namespace {

bool isHidden(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) // embeddings and overrides
        || (c >= 0x2066 && c <= 0x2069) // isolates
        || c == 0x200E || c == 0x200F || c == 0x061C // marks
        || (c >= 0x200B && c <= 0x200D) // zero-width space, non-joiner, joiner
        || (c >= 0x2060 && c <= 0x2064) // word joiner, invisible operators
        || c == 0xFEFF || c == 0x00AD;
}

bool isControl(char32_t c)
{
    // Besides the ASCII and C1 controls this covers the Unicode line and paragraph separators,
    // which would also break a line.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Whether the letters of `host` (its Unicode form) come from more than one script.
bool mixesScripts(const QString& host)
{
    QSet<int> scripts;
    for (const char32_t c : host.toUcs4()) {
        const QChar::Script script = QChar::script(c);
        // Digits, dots, hyphens and combining marks belong to no single script, so "abc-1.de"
        // counts as one script. Latin letters with one Cyrillic letter among them count as two,
        // and so does a name joining Han and Hiragana.
        if (script == QChar::Script_Common || script == QChar::Script_Inherited || script == QChar::Script_Unknown)
            continue;
        scripts.insert(script);
    }
    return scripts.size() > 1;
}

QUrl parseWebsite(const QString& website)
{
    const QString trimmed = website.trimmed();
    QUrl url(trimmed, QUrl::TolerantMode);
    if (url.scheme().isEmpty() || url.host().isEmpty()) {
        // "portal.example/x": no scheme, read it as a web address.
        url = QUrl(QStringLiteral("https://") + trimmed, QUrl::TolerantMode);
    }
    return url;
}

// The part a simple cut would give: no scheme, up to the first "/", nothing up to an "@".
QString cutHost(const QString& website)
{
    QString w = website.trimmed();
    const qsizetype scheme = w.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        w = w.mid(scheme + 3);
    // The slash cut comes before the search for "@", so an "@" in the path cannot be taken for the
    // end of the user info: "user@a b/x@y" gives "a b".
    const qsizetype slash = w.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        w = w.left(slash);
    const qsizetype at = w.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        w = w.mid(at + 1);
    return w;
}

} // namespace

QString cleanOutsideText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Goes by code point rather than by UTF-16 unit, so a character above U+FFFF is tested and
    // copied whole.
    for (const char32_t c : text.toUcs4()) {
        if (isHidden(c))
            continue;
        if (isControl(c)) {
            out += QLatin1Char(' ');
            continue;
        }
        const char32_t one[] = {c};
        out += QString::fromUcs4(one, 1);
    }
    return out;
}

QString isolatedOutsideText(const QString& text)
{
    // Cleaning first removes any U+2069 in the text, which would otherwise close the isolate
    // early.
    return QChar(0x2068) + cleanOutsideText(text) + QChar(0x2069);
}

QString websiteHost(const QString& website)
{
    if (website.trimmed().isEmpty())
        return {};
    const QUrl url = parseWebsite(website);
    if (!url.isValid() || url.host().isEmpty())
        return cleanOutsideText(cutHost(website));
    // The ASCII form first; the Unicode form only when it keeps to one script.
    const QString ace = url.host(QUrl::EncodeUnicode);
    // The whitelist of top-level domains is ignored, so the script check below alone decides
    // between the Unicode and the ASCII form.
    const QString unicode = QUrl::fromAce(ace.toLatin1(), QUrl::IgnoreIDNWhitelist);
    QString host = (!unicode.isEmpty() && !mixesScripts(unicode)) ? unicode : ace;
    // The brackets keep the address apart from the port: "::1" with port 8443 becomes
    // "[::1]:8443".
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']'); // an IPv6 address
    if (url.port() >= 0)
        host += QLatin1Char(':') + QString::number(url.port());
    return host.toLower();
}

QString websitePath(const QString& website)
{
    if (website.trimmed().isEmpty())
        return {};
    const QUrl url = parseWebsite(website);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    // Fully decoded, so "%0A" turns into a real newline here and into a space in the cleaning at
    // the end.
    QString path = url.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // Slashes alone say nothing.
    if (path.count(QLatin1Char('/')) == path.size())
        return {};
    return cleanOutsideText(path);
}

QString websiteWithoutUserInfo(const QString& website)
{
    const QString trimmed = website.trimmed();
    QUrl url(trimmed, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty() || url.userInfo().isEmpty())
        return cleanOutsideText(trimmed);
    url.setUserInfo(QString());
    return cleanOutsideText(url.toString());
}

QString commonNameOfDn(const QString& dn)
{
    // Attribute by attribute: "type=value" pairs separated by unescaped "," or "+"
    // (";" too, as older writers used it); a value may be quoted or carry "\," escapes
    // and "\2C" hex pairs.
    const QString text = dn;
    qsizetype i = 0;
    const qsizetype n = text.size();
    bool found = false;
    QString result;
    while (i < n) {
        while (i < n && text.at(i).isSpace())
            ++i;
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            break;
        const QString type = text.mid(i, eq - i).trimmed();
        i = eq + 1;
        // Collects the bytes of consecutive hex pairs, because one character may need several:
        // "\C3\A9" must be decoded as two bytes together to give "é". flush() decodes the run as
        // soon as anything else follows.
        QByteArray value;
        bool quoted = false;
        while (i < n && text.at(i).isSpace())
            ++i;
        if (i < n && text.at(i) == QLatin1Char('"')) {
            quoted = true;
            ++i;
        }
        QString plain;
        auto flush = [&] {
            if (!value.isEmpty()) {
                plain += QString::fromUtf8(value);
                value.clear();
            }
        };
        while (i < n) {
            const QChar c = text.at(i);
            if (quoted && c == QLatin1Char('"')) {
                ++i;
                quoted = false;
                continue;
            }
            // Separators end a value only outside quotes, so CN="Bank, Ltd" keeps its comma.
            if (!quoted && (c == QLatin1Char(',') || c == QLatin1Char('+') || c == QLatin1Char(';')))
                break;
            if (c == QLatin1Char('\\') && i + 1 < n) {
                const QString pair = text.mid(i + 1, 2);
                bool hex = false;
                const int byte = pair.size() == 2 ? pair.toInt(&hex, 16) : 0;
                // toInt() also accepts a sign or a leading space, so "+5" would pass as hex. The
                // character test rejects it, and "\+5" reads as an escaped "+" followed by "5".
                if (hex && pair.at(0).isLetterOrNumber() && pair.at(1).isLetterOrNumber()) {
                    value.append(static_cast<char>(byte));
                    i += 3;
                    continue;
                }
                flush();
                plain += text.at(i + 1);
                i += 2;
                continue;
            }
            flush();
            plain += c;
            ++i;
        }
        flush();
        // The first CN wins, but the loop still steps through the later attributes.
        if (!found && type.compare(QLatin1String("CN"), Qt::CaseInsensitive) == 0) {
            found = true;
            result = plain.trimmed();
        }
        if (i < n)
            ++i; // the separator
    }
    return found ? result : dn;
}

} // namespace halvex
