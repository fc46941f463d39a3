// SignerCert and the DER walkers: what the application reads from a token certificate,
// and how it copes with certificates it cannot fully read.

#include "services/token/der_helpers.h"
#include "services/token/signer_cert.h"
#include "services/token/token_service.h"
#include "support/cert_factory.h"

#include <QTest>

using namespace halvex;
using test::CertParams;

// Lets CertParams be a column type for QFETCH. The macro specializes a template of Qt's, so it has
// to stand outside any namespace.
Q_DECLARE_METATYPE(halvex::test::CertParams)
using NameEntries = QList<std::pair<QString, QString>>;

namespace {

// For short DER samples written as digits, two to a byte.
QByteArray hex(const char* h)
{
    return QByteArray::fromHex(h);
}

// The thumbprint is the SHA-1 of the whole encoding, computed even when the bytes are no
// certificate. The fields not set here keep their defaults.
TokenCert tokenCert(const QByteArray& der)
{
    TokenCert t;
    t.der = der;
    t.thumbprint = test::sha1Hex(der);
    t.module = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
    return t;
}

// The order C, O, CN is the reverse of the displayed order, so a display name that merely copied
// the certificate's order would fail.
const QList<std::pair<QString, QString>> kIssuer = {{QStringLiteral("C"), QStringLiteral("IN")},
                                                    {QStringLiteral("O"), QStringLiteral("Halvex Test")},
                                                    {QStringLiteral("CN"), QStringLiteral("Halvex Issuing CA")}};

} // namespace

// The tests move from the small pieces, serial text, PEM and DER walking, name formatting, to
// whole certificates through SignerCert::fromToken. Expected raw names come from OpenSSL by way of
// the certificate factory, so the walkers are checked against a separate reader.
class TestSignerCert : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The serial comes as big-endian magnitude bytes with the sign apart. Leading zeros are
    // dropped and a zero is put back where the digit count is odd: 0a bc is ABC, so "0ABC".
    void hexSerial_data()
    {
        QTest::addColumn<QByteArray>("magnitude");
        QTest::addColumn<bool>("negative");
        QTest::addColumn<QString>("expected");
        QTest::newRow("three digits get a leading 0") << hex("0abc") << false << "0ABC";
        QTest::newRow("two digits unchanged, upper case") << hex("1f") << false << "1F";
        QTest::newRow("leading zero bytes dropped") << hex("00001f") << false << "1F";
        // Zero is an empty magnitude here and still has to give two digits, not an empty text.
        QTest::newRow("zero") << QByteArray() << false << "00";
        QTest::newRow("long serial") << hex("48a1c0de000000000000000000001001") << false
                                     << "48A1C0DE000000000000000000001001";
        // 05 shortens to 5, is padded to 05 and only then gets its minus; padding after the sign
        // would give a different text.
        QTest::newRow("negative keeps its sign outside the padding") << hex("05") << true << "-05";
    }
    void hexSerial()
    {
        QFETCH(QByteArray, magnitude);
        QFETCH(bool, negative);
        QFETCH(QString, expected);
        QCOMPARE(SignerCert::hexSerial(magnitude, negative), expected);
    }

    void derToPemLines()
    {
        // A line of 64 Base64 characters holds 48 bytes. 47 and 48 therefore fill exactly one
        // line, 49 spills four characters onto a second, 300 gives six full lines and one of 16,
        // and 0 leaves no body.
        for (const int size : {0, 47, 48, 49, 300}) {
            QByteArray der(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                der[i] = static_cast<char>(i * 7);
            // No line break may follow the end marker, otherwise the split below would yield an
            // empty last line.
            const QString pem = derToPem(der);
            QVERIFY(!pem.endsWith(QLatin1Char('\n')));
            const QStringList lines = pem.split(QLatin1Char('\n'));
            QCOMPARE(lines.first(), QStringLiteral("-----BEGIN CERTIFICATE-----"));
            QCOMPARE(lines.last(), QStringLiteral("-----END CERTIFICATE-----"));
            const QStringList body = lines.mid(1, lines.size() - 2);
            // Only the last body line may be shorter than 64 characters.
            for (qsizetype i = 0; i + 1 < body.size(); ++i)
                QCOMPARE(body.at(i).size(), 64);
            // For empty input the two markers have to be adjacent: a blank line between them would
            // count as a body line of size 0.
            if (!body.isEmpty())
                QVERIFY(body.last().size() > 0 && body.last().size() <= 64);
            // Joining the lines and decoding them gives back the input, so no byte is lost or
            // repeated where lines break.
            QCOMPARE(QByteArray::fromBase64(body.join(QString()).toLatin1()), der);
        }
    }

    // Here end is the offset just past the element and skip the offset of its first content byte.
    // Both count from the start of the array, not from the element.
    void tlvWalk_data()
    {
        QTest::addColumn<QByteArray>("der");
        QTest::addColumn<int>("at");
        QTest::addColumn<int>("end");  // -1: none
        QTest::addColumn<int>("skip"); // -1: none
        // Tag and length take two bytes and the content three, so content starts at 2 and the
        // element ends at 5.
        QTest::newRow("short form") << hex("3003010203") << 0 << 5 << 2;
        QTest::newRow("one length byte") << hex("308103010203") << 0 << 6 << 3;
        // 82 announces two length bytes, 01 00, which is 256. Content starts at 4 and ends at 260.
        QTest::newRow("two length bytes") << (hex("30820100") + QByteArray(256, 'x')) << 0 << 260 << 4;
        // The element at offset 2 has a header of two bytes and three bytes of content: 2 + 2 is
        // 4, and 4 + 3 is 7.
        QTest::newRow("inner element") << hex("30050203010001") << 2 << 7 << 4;
        // The header is complete, so the content can be entered, but five bytes are promised and
        // one is there: only the end is refused.
        QTest::newRow("content past the end") << hex("300501") << 0 << -1 << 2;
        QTest::newRow("length bytes past the end") << hex("3082") << 0 << -1 << -1;
        QTest::newRow("no length byte") << hex("30") << 0 << -1 << -1;
        // 89 announces nine length bytes, more than a 64-bit number holds. It has to be refused
        // without the sum wrapping round to a plausible offset.
        QTest::newRow("absurd length") << hex("3089ffffffffffffffffff") << 0 << -1 << -1;
    }
    void tlvWalk()
    {
        QFETCH(QByteArray, der);
        QFETCH(int, at);
        QFETCH(int, end);
        QFETCH(int, skip);
        const auto e = tlvEnd(der, at);
        const auto s = skipTag(der, at);
        // -1 is free to mean "no result" because offsets are not negative.
        QCOMPARE(e ? int(*e) : -1, end);
        QCOMPARE(s ? int(*s) : -1, skip);
    }

    // The raw names have to be the exact bytes of each Name, header included, as OpenSSL encodes
    // them.
    void rawNamesMatchTheEncodedNames_data()
    {
        QTest::addColumn<bool>("version1");
        QTest::addColumn<int>("subjectBytes"); // pad the subject to force long-form lengths
        QTest::newRow("v3 with explicit version") << false << 0;
        // Version 1 certificates begin with the serial number instead of a version field, so a
        // walker that skips a fixed number of elements would land on the wrong one.
        QTest::newRow("v1 without version field") << true << 0;
        QTest::newRow("long-form name length") << false << 300;
    }
    void rawNamesMatchTheEncodedNames()
    {
        QFETCH(bool, version1);
        QFETCH(int, subjectBytes);
        CertParams params;
        params.version1 = version1;
        params.issuer = kIssuer;
        params.subject = {{QStringLiteral("CN"), QStringLiteral("Signer")}};
        // 300 adds five OU entries of 60 characters. The text alone then passes 255 bytes, so the
        // length of the Name needs two length bytes.
        for (int n = 0; n < subjectBytes; n += 60)
            params.subject.append({QStringLiteral("OU"), QString(60, QLatin1Char('x'))});
        const QByteArray der = test::makeCertDer(params);
        const RawNames raw = _rawNames(der);
        QCOMPARE(raw.issuerHex, QString::fromLatin1(test::issuerNameDer(der).toHex()));
        QCOMPARE(raw.subjectHex, QString::fromLatin1(test::subjectNameDer(der).toHex()));
        // With equal names, an exchange of issuer and subject would go unnoticed.
        QVERIFY(raw.issuerHex != raw.subjectHex);
    }

    // The names are expected as a pair: both readable or both empty, not one without the other.
    void rawNamesOfMisshapenDer_data()
    {
        const QByteArray good = test::makeCertDer(CertParams{});
        QTest::addColumn<QByteArray>("der");
        QTest::addColumn<bool>("walkable");
        QTest::newRow("empty") << QByteArray() << false;
        // 31 is the tag of a SET. Everything after the first byte is a good certificate, so only a
        // check of the outer tag can refuse it.
        QTest::newRow("not a SEQUENCE") << (QByteArray("\x31") + good.mid(1)) << false;
        // The outer SEQUENCE is well formed but holds an INTEGER, 02 01 01, where the certificate
        // body belongs.
        QTest::newRow("inner element not a SEQUENCE") << hex("3003020101") << false;
        QTest::newRow("cut inside the names") << good.left(60) << false;
        // The outer length now reaches 20 bytes past the end. The names lie before the signature,
        // so they are still wanted.
        QTest::newRow("signature cut off: names still readable") << good.left(good.size() - 20) << true;
    }
    void rawNamesOfMisshapenDer()
    {
        QFETCH(QByteArray, der);
        QFETCH(bool, walkable);
        const RawNames raw = _rawNames(der);
        QCOMPARE(!raw.subjectHex.isEmpty(), walkable);
        QCOMPARE(!raw.issuerHex.isEmpty(), walkable);
    }

    // The expected names stand in the order of their bits in the extension, digitalSignature being
    // bit 0.
    void keyUsage_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("signing leaf") << "critical,digitalSignature,nonRepudiation"
                                      << QStringList{"digitalSignature", "nonRepudiation"};
        QTest::newRow("CA") << "critical,keyCertSign,cRLSign" << QStringList{"keyCertSign", "cRLSign"};
        QTest::newRow("not critical") << "keyEncipherment,dataEncipherment,keyAgreement"
                                      << QStringList{"keyEncipherment", "dataEncipherment", "keyAgreement"};
        // encipherOnly is bit 7, the last one in the first byte. decipherOnly is bit 8 and lies in
        // a second byte, which is why the row below loses it.
        QTest::newRow("encipherOnly is the last bit read") << "keyAgreement,encipherOnly"
                                                           << QStringList{"keyAgreement", "encipherOnly"};
        QTest::newRow("decipherOnly is never reported") << "keyAgreement,decipherOnly" << QStringList{"keyAgreement"};
        QTest::newRow("no extension") << "" << QStringList{};
    }
    void keyUsage()
    {
        QFETCH(QString, extension);
        QFETCH(QStringList, expected);
        CertParams params;
        // An empty text makes the factory leave the extension out, and the result is then an empty
        // list.
        params.keyUsage = extension;
        QCOMPARE(keyUsageBits(test::makeCertDer(params)), expected);
    }

    void keyUsageSearchGoesOnAfterAFalseMatch()
    {
        // The OID bytes once with nothing usable in the next 23 bytes (a BIT STRING that
        // starts too late), then the real extension.
        const QByteArray decoy = hex("0603551d0f") + QByteArray(16, '\x05') + hex("0302");
        // After the critical flag (01 01 ff) and the OCTET STRING header (04 04) comes 03 02 01
        // 86. 86 is 1000 0110 in binary, so bits 0, 5 and 6 are set: digitalSignature, keyCertSign
        // and cRLSign.
        const QByteArray real = hex("0603551d0f0101ff040403020186");
        QCOMPARE(keyUsageBits(decoy + real), (QStringList{"digitalSignature", "keyCertSign", "cRLSign"}));
        QCOMPARE(keyUsageBits(decoy), QStringList{});
        // A BIT STRING whose length is below 2 does not count.
        QCOMPARE(keyUsageBits(hex("0603551d0f03010003020780")), QStringList{"digitalSignature"});
    }

    void dnString_data()
    {
        QTest::addColumn<NameEntries>("entries");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sorted by OID, lower-cased, trimmed")
            << NameEntries{{"2.5.4.6", "IN"}, {"2.5.4.3", " Anna K "}, {"2.5.4.10", "ORG"}}
            << "2.5.4.10=org,2.5.4.3=anna k,2.5.4.6=in";
        QTest::newRow("empty") << NameEntries{} << "";
    }
    void dnString()
    {
        QFETCH(NameEntries, entries);
        QFETCH(QString, expected);
        // Filled through set() in row order, so the sorting seen in the result is the work of
        // _dnString.
        NameMap map;
        for (const auto& [k, v] : entries)
            map.set(k, v);
        QCOMPARE(SignerCert::_dnString(map), expected);
    }

    // This form is for people to read, so unlike _dnString it keeps case and blanks and uses short
    // labels where it has them.
    void displayDn_data()
    {
        QTest::addColumn<NameEntries>("entries");
        QTest::addColumn<QString>("expected");
        // CN, O, C and E move to the front whatever their place in the input. An OID without a
        // label keeps its dotted form, and L follows it as it does in the input. The comma in
        // "Org, Inc" is not escaped, so the text cannot be split back into its parts.
        QTest::newRow("well-known first in fixed order, then the rest in order")
            << NameEntries{{"2.5.4.6", "IN"},
                                                  {"2.5.4.5", "ID-77"},
                                                  {"1.2.840.113549.1.9.1", "a@b.c"},
                                                  {"2.5.4.3", "Anna"},
                                                  {"1.3.6.1.4.1.311.60.2.1.3", "IN"},
                                                  {"2.5.4.7", "Pune"},
                                                  {"2.5.4.10", "Org, Inc"}}
            << "CN=Anna, O=Org, Inc, C=IN, E=a@b.c, SERIALNUMBER=ID-77, 1.3.6.1.4.1.311.60.2.1.3=IN, L=Pune";
        // Only truly empty values are dropped; the blanks around "Unit" stay.
        QTest::newRow("empty values left out, others untrimmed")
            << NameEntries{{"2.5.4.3", ""}, {"2.5.4.11", " Unit "}, {"2.5.4.9", ""}}
            << "OU= Unit ";
    }
    void displayDn()
    {
        QFETCH(NameEntries, entries);
        QFETCH(QString, expected);
        NameMap map;
        for (const auto& [k, v] : entries)
            map.set(k, v);
        QCOMPARE(SignerCert::_displayDn(map), expected);
    }

    // A repeated key replaces the value but keeps the place of the first: the OU entry stays in
    // front and now reads "Two", and "One" is gone.
    void nameMapKeepsFirstPlaceAndLastValue()
    {
        NameMap map{{"2.5.4.11", "One"}, {"2.5.4.3", "Cn"}, {"2.5.4.11", "Two"}};
        QCOMPARE(map.entries().size(), 2);
        QCOMPARE(map.entries().first(), (std::pair<QString, QString>{"2.5.4.11", "Two"}));
    }

    void fromToken_data()
    {
        QTest::addColumn<CertParams>("params");
        QTest::addColumn<QString>("subjectCn");
        QTest::addColumn<QString>("issuerCn");
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<bool>("isCa");
        QTest::addColumn<bool>("canSign");
        QTest::addColumn<bool>("signCapable");

        // The base for most rows below, which copy it and change only what they test.
        CertParams leaf;
        leaf.subject = {{"C", "IN"}, {"O", "Halvex Test"}, {"CN", "Anna Signer"}};
        leaf.issuer = kIssuer;
        leaf.keyUsage = QStringLiteral("critical,digitalSignature,nonRepudiation");
        QTest::newRow("signing leaf") << leaf << "Anna Signer" << "Halvex Issuing CA" << false << false << true << true;

        CertParams nonRepudiationOnly = leaf;
        nonRepudiationOnly.keyUsage = QStringLiteral("nonRepudiation");
        QTest::newRow("nonRepudiation alone signs") << nonRepudiationOnly << "Anna Signer" << "Halvex Issuing CA"
                                                    << false << false << true << true;

        // A key usage that is present but has neither digitalSignature nor nonRepudiation rules
        // signing out.
        CertParams encryption = leaf;
        encryption.keyUsage = QStringLiteral("keyEncipherment");
        QTest::newRow("encryption-only leaf") << encryption << "Anna Signer" << "Halvex Issuing CA" << false << false
                                              << false << false;

        // The factory writes no basic constraints, so isCa can only come from the key usage here.
        // The same usage lacks both signing bits, hence canSign is false.
        CertParams ca = leaf;
        ca.subject = {{"CN", "Sub CA"}};
        ca.keyUsage = QStringLiteral("critical,keyCertSign,cRLSign");
        QTest::newRow("CA certificate") << ca << "Sub CA" << "Halvex Issuing CA" << false << true << false << false;

        // An absent extension does not restrict the key, in contrast to one that is present
        // without a signing bit.
        CertParams noUsage = leaf;
        noUsage.keyUsage.clear();
        QTest::newRow("no key usage: can sign") << noUsage << "Anna Signer" << "Halvex Issuing CA" << false << false
                                                << true << true;

        // No issuer is given, so the factory uses the subject for both names. canSign stays true
        // while isSignCapable() is false: being self-signed rules a certificate out by itself.
        // Without a key usage it is not taken for a CA either.
        CertParams root;
        root.subject = kIssuer;
        QTest::newRow("self-signed without key usage") << root << "Halvex Issuing CA" << "Halvex Issuing CA" << true
                                                       << false << true << false;

        // The encoded names differ in their bytes; they become equal once trimmed and lower-cased,
        // as _dnString does. The displayed issuer keeps its trailing blank.
        CertParams caseOnly = leaf;
        caseOnly.subject = {{"CN", "Same Name"}};
        caseOnly.issuer = {{"CN", "same name "}};
        QTest::newRow("names equal but for case and blanks: self-signed")
            << caseOnly << "Same Name" << "same name " << true << false << true << false;

        // The fallback takes the first value as encoded, whatever its attribute, so the issuer
        // shows as "IN" although an organisation follows.
        CertParams noCn = leaf;
        noCn.subject = {{"O", "Only Org"}, {"OU", "Unit"}};
        noCn.issuer = {{"C", "IN"}, {"O", "Issuer Org"}};
        QTest::newRow("no CN: first non-empty value in certificate order")
            << noCn << "Only Org" << "IN" << false << false << true << true;
    }
    void fromToken()
    {
        QFETCH(CertParams, params);
        QFETCH(QString, subjectCn);
        QFETCH(QString, issuerCn);
        QFETCH(bool, selfSigned);
        QFETCH(bool, isCa);
        QFETCH(bool, canSign);
        QFETCH(bool, signCapable);

        // Serial and dates are set here for all rows, so the checks on them below need no columns.
        params.serialHex = "0abc";
        params.notBeforeDays = -2;
        params.notAfterDays = 30;
        const QByteArray der = test::makeCertDer(params);
        const TokenCert t = tokenCert(der);
        const SignerCert c = SignerCert::fromToken(t);
        QCOMPARE(c.subjectCn, subjectCn);
        QCOMPARE(c.issuerCn, issuerCn);
        QCOMPARE(c.selfSigned, selfSigned);
        QCOMPARE(c.isCa, isCa);
        QCOMPARE(c.canSign, canSign);
        QCOMPARE(c.isSignCapable(), signCapable);
        QCOMPARE(c.serialHex, QStringLiteral("0ABC"));
        QCOMPARE(c.thumbprint, t.thumbprint);
        QCOMPARE(c.module, t.module);
        QCOMPARE(c.der, der);
        // Both dates are optional values. QVERIFY returns on failure, so they are not dereferenced
        // below when absent.
        QVERIFY(c.notBefore && c.notAfter);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Two days are 172800 seconds. The 120 seconds of slack cover the time between making the
        // certificate and reading the clock.
        QVERIFY(qAbs(c.notBefore->secsTo(now) - 2 * 86400) < 120);
        QVERIFY(qAbs(now.secsTo(*c.notAfter) - 30 * 86400) < 120);
        QVERIFY(!c.isExpired());
        QCOMPARE(c.subjectRawHex, QString::fromLatin1(test::subjectNameDer(der).toHex()));
        QCOMPARE(c.issuerRawHex, QString::fromLatin1(test::issuerNameDer(der).toHex()));
        QVERIFY(!c.subjectDn.isEmpty());
        QVERIFY(!c.issuerDn.isEmpty());
    }

    void expiredCertificate()
    {
        CertParams params;
        // Both dates lie in the past, the end by one day, so the period itself is in proper order.
        params.notBeforeDays = -60;
        params.notAfterDays = -1;
        QVERIFY(SignerCert::fromToken(tokenCert(test::makeCertDer(params))).isExpired());
    }

    void displayNamesOfARealLeaf()
    {
        CertParams params;
        // The fields are named as OpenSSL knows them. In the result emailAddress appears as E and
        // serialNumber as SERIALNUMBER, with the sequence CN, OU, O, ST, C, E regardless of the
        // order here.
        params.subject = {{"C", "IN"}, {"ST", "Karnataka"}, {"O", "Halvex Test"}, {"OU", "Signing"},
                        {"CN", "Anna Signer"}, {"emailAddress", "anna@example.test"}, {"serialNumber", "77"}};
        params.issuer = kIssuer;
        const SignerCert c = SignerCert::fromToken(tokenCert(test::makeCertDer(params)));
        QCOMPARE(c.subjectDn, QStringLiteral("CN=Anna Signer, OU=Signing, O=Halvex Test, ST=Karnataka, C=IN, "
                                             "E=anna@example.test, SERIALNUMBER=77"));
        QCOMPARE(c.issuerDn, QStringLiteral("CN=Halvex Issuing CA, O=Halvex Test, C=IN"));
    }

    void unreadableCertificates_data()
    {
        QTest::addColumn<QByteArray>("der");
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<bool>("rawNames");
        CertParams selfIssued;
        // If this usage were read it would set isCa and clear canSign, so the values expected
        // below show that it was not.
        selfIssued.keyUsage = QStringLiteral("keyCertSign");
        const QByteArray good = test::makeCertDer(selfIssued);
        // Neither name can be walked here, so both raw names are empty. Two empty names must not
        // count as equal, hence selfSigned is false.
        QTest::newRow("not DER at all") << QByteArray("hello, world") << false << false;
        QTest::newRow("empty") << QByteArray() << false << false;
        // The parser refuses it, but the names can still be walked: self-signed comes
        // from the raw names, and the key usage is never looked at.
        QTest::newRow("signature cut off") << good.left(good.size() - 20) << true << true;
    }
    void unreadableCertificates()
    {
        QFETCH(QByteArray, der);
        QFETCH(bool, selfSigned);
        QFETCH(bool, rawNames);
        TokenCert t = tokenCert(der);
        const SignerCert c = SignerCert::fromToken(t);
        // What remains when parsing fails: a fixed subject name, other parsed texts empty, no
        // dates. Without dates the certificate does not count as expired.
        QCOMPARE(c.subjectCn, QStringLiteral("Unknown"));
        QCOMPARE(c.issuerCn, QString());
        QCOMPARE(c.serialHex, QString());
        QVERIFY(!c.notBefore && !c.notAfter);
        QVERIFY(!c.isExpired());
        QCOMPARE(c.selfSigned, selfSigned);
        QCOMPARE(c.isCa, false);
        // canSign falls back to true, so an unreadable certificate is still offered for signing
        // unless its raw names show it to be self-signed.
        QCOMPARE(c.canSign, true);
        QCOMPARE(c.isSignCapable(), !selfSigned);
        QCOMPARE(c.subjectDn, QString());
        QCOMPARE(c.issuerDn, QString());
        // Thumbprint and bytes come from the token's entry and not from parsing, so they survive
        // in every row.
        QCOMPARE(!c.subjectRawHex.isEmpty(), rawNames);
        QCOMPARE(c.thumbprint, t.thumbprint);
        QCOMPARE(c.der, der);
    }

    // The module path alone decides. Backslash paths have to work on any platform, since the rows
    // are the same everywhere.
    void vendorAndImage_data()
    {
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("image"); // "" for none
        QTest::newRow("SignatureP11") << "C:\\Windows\\System32\\SignatureP11.dll" << "Watchdata / ProxKey"
                                      << "assets/img/WD.png";
        // The match ignores case and covers the whole path: here the name is in a folder, not in
        // the file name.
        QTest::newRow("ProxKey in any case") << "/opt/PROXKEY/lib/libx.so" << "Watchdata / ProxKey"
                                             << "assets/img/WD.png";
        // Two letters occur inside many words, so they count only as a whole word; "crowd" in the
        // next row must fall through to the file name.
        QTest::newRow("wd as a whole word") << "/usr/lib/wd/libp11.so" << "Watchdata / ProxKey" << "assets/img/WD.png";
        QTest::newRow("wd inside a word is not") << "/usr/lib/crowd/libp11.so" << "libp11" << "";
        QTest::newRow("ePass2003") << "C:\\Windows\\System32\\eps2003csp11v2.dll" << "HYP2003 / ePass"
                                   << "assets/img/HYP2003.png";
        QTest::newRow("HYP2003") << "C:\\Windows\\System32\\HYP2003csp11IND.dll" << "HYP2003 / ePass"
                                 << "assets/img/HYP2003.png";
        QTest::newRow("mToken") << "C:\\Windows\\System32\\cryptoida_pkcs11.dll" << "mToken" << "assets/img/MToken.png";
        QTest::newRow("Precision") << "C:\\Windows\\System32\\InnaITPKCS11Driver.dll" << "Precision"
                                   << "assets/img/Precision.png";
        // The fallback is the file name without its folder and extension, lower-cased:
        // "eTPKCS11.dll" gives "etpkcs11". No image goes with it.
        QTest::newRow("unknown dll: file name") << "C:\\Windows\\System32\\eTPKCS11.dll" << "etpkcs11" << "";
        QTest::newRow("unknown so") << "/usr/lib/softhsm/libsofthsm2.so" << "libsofthsm2" << "";
        QTest::newRow("dylib") << "/Library/libfoo.dylib" << "libfoo" << "";
        // The name ends in ".0", not in ".so", so nothing is removed and the version stays
        // visible.
        QTest::newRow("only the last extension") << "/usr/lib/libcastle.so.1.0.0" << "libcastle.so.1.0.0" << "";
        // An empty path leaves no file name to fall back on, so a general label is used.
        QTest::newRow("empty") << "" << "USB Token" << "";
    }
    void vendorAndImage()
    {
        QFETCH(QString, module);
        QFETCH(QString, vendor);
        QFETCH(QString, image);
        QCOMPARE(TokenService::vendorName(module), vendor);
        // A missing image compares as the empty string of the rows.
        QCOMPARE(TokenService::imageForModule(module).value_or(QString()), image);
    }
};

// These tests need no window system, so a core application is enough.
QTEST_GUILESS_MAIN(TestSignerCert)
#include "tst_signer_cert.moc"
