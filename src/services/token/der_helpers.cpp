#include "services/token/der_helpers.h"

namespace halvex {

namespace {

quint8 at(const QByteArray& der, qsizetype i)
{
    return static_cast<quint8>(der.at(i));
}

// The length of the length field that follows the tag (1 + n for the long form), and
// the content length; none when out of range or longer than any real certificate.
struct Header {
    qsizetype size;    // tag, length byte and length bytes
    quint64 content;   // content length
};

std::optional<Header> header(const QByteArray& der, qsizetype i)
{
    if (i < 0 || i + 1 >= der.size())
        return std::nullopt;
    const quint8 l = at(der, i + 1);
    if (l < 0x80)
        return Header{2, l};
    const int n = l & 0x7f;
    // Eight length bytes already describe more than a QByteArray can hold.
    if (n > 8 || i + 2 + n > der.size())
        return std::nullopt;
    quint64 c = 0;
    for (int k = 0; k < n; ++k)
        c = (c << 8) | at(der, i + 2 + k);
    return Header{2 + n, c};
}

} // namespace

QString derToPem(const QByteArray& der)
{
    const QString b64 = QString::fromLatin1(der.toBase64());
    QStringList lines;
    lines.reserve(b64.size() / 64 + 3);
    lines << QStringLiteral("-----BEGIN CERTIFICATE-----");
    for (qsizetype i = 0; i < b64.size(); i += 64)
        lines << b64.mid(i, 64);
    lines << QStringLiteral("-----END CERTIFICATE-----");
    return lines.join(QLatin1Char('\n'));
}

std::optional<qsizetype> tlvEnd(const QByteArray& der, qsizetype i)
{
    const auto h = header(der, i);
    if (!h)
        return std::nullopt;
    const quint64 room = static_cast<quint64>(der.size() - i - h->size);
    if (h->content > room)
        return std::nullopt;
    return i + h->size + static_cast<qsizetype>(h->content);
}

std::optional<qsizetype> skipTag(const QByteArray& der, qsizetype i)
{
    const auto h = header(der, i);
    if (!h)
        return std::nullopt;
    return i + h->size;
}

RawNames _rawNames(const QByteArray& der)
{
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
    //   serialNumber, signature, issuer, validity, subject, ... }, ... }
    if (der.isEmpty() || at(der, 0) != 0x30)
        return {};
    std::optional<qsizetype> p = skipTag(der, 0);
    if (!p || *p >= der.size() || at(der, *p) != 0x30)
        return {};
    p = skipTag(der, *p);
    if (!p || *p >= der.size())
        return {};
    if (at(der, *p) == 0xA0)
        p = tlvEnd(der, *p);
    if (p)
        p = tlvEnd(der, *p); // serial number
    if (p)
        p = tlvEnd(der, *p); // signature algorithm
    if (!p)
        return {};
    const qsizetype issuerStart = *p;
    const std::optional<qsizetype> issuerEnd = tlvEnd(der, issuerStart);
    if (!issuerEnd)
        return {};
    const std::optional<qsizetype> subjectStart = tlvEnd(der, *issuerEnd); // past the validity
    if (!subjectStart)
        return {};
    const std::optional<qsizetype> subjectEnd = tlvEnd(der, *subjectStart);
    if (!subjectEnd)
        return {};
    return {QString::fromLatin1(der.mid(issuerStart, *issuerEnd - issuerStart).toHex()),
            QString::fromLatin1(der.mid(*subjectStart, *subjectEnd - *subjectStart).toHex())};
}

QStringList keyUsageBits(const QByteArray& der)
{
    static const QByteArray oid = QByteArray::fromHex("0603551d0f"); // 2.5.29.15
    static const char* const names[8] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                         "dataEncipherment", "keyAgreement", "keyCertSign",
                                         "cRLSign", "encipherOnly"};
    qsizetype match = der.indexOf(oid);
    while (match >= 0) {
        // The BIT STRING follows within a few bytes (after an optional critical flag and
        // the OCTET STRING header): look no further than 23 bytes from the match.
        const qsizetype windowEnd = std::min<qsizetype>(match + 23, der.size());
        for (qsizetype j = match + oid.size(); j + 3 < windowEnd; ++j) {
            if (at(der, j) != 0x03 || at(der, j + 1) < 2)
                continue;
            const quint8 bits = at(der, j + 3); // after the unused-bits count
            QStringList found;
            for (int b = 0; b < 8; ++b) {
                if (bits & (0x80 >> b))
                    found << QString::fromLatin1(names[b]);
            }
            return found;
        }
        match = der.indexOf(oid, match + 1);
    }
    return {};
}

} // namespace halvex
