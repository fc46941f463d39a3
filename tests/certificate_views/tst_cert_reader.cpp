// The certificate reader against what the openssl command prints for the same
// certificates, damaged input of every kind, and the day and label rules the
// certificate views share.

#include "openssl_text.h"

#include "features/certificates/cert_status.h"
#include "services/cert_reader.h"
#include "services/display_text.h"
#include "support/pki_factory.h"
#include "widgets/plain_text.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::certview;

// Compares readCertificate with the openssl command over one generated PKI, then checks the date,
// status, label and text-cleaning helpers against fixed tables. initTestCase must run first: it
// fills _pki, and both test slots and data slots read their certificates from that directory. Each
// certificate is used in two encodings, PEM for openssl and DER for the reader, so the two results
// come from separate parsers. The table-driven tests pair a _data slot, which declares columns and
// rows, with a slot of the same name that Qt Test runs once per row.
class TestCertReader : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Stays empty until initTestCase sets it to a directory inside _dir, so the generated files go
    // when the test object is destroyed.
    QString _pki;

    QString pem(const QString& name) const { return _pki + QLatin1Char('/') + name + QStringLiteral(".pem"); }
    QByteArray der(const QString& name) const { return test::readFile(_pki + QLatin1Char('/') + name + QStringLiteral(".der")); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _pki = _dir.filePath(QStringLiteral("pki"));
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(test::freePort());
        QString error = test::makePki(QStringLiteral(HALVEX_FIXTURES_DIR), _pki, nowhere, nowhere + QStringLiteral("/ocsp"));
        // A failure in initTestCase makes Qt Test skip the test functions, so later slots can
        // count on the files being there.
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Markup in the subject, every kind of alternative name, unusual usages and an
        // unnamed extended key usage.
        error = test::makeCertWithOpenssl(
            _pki, QStringLiteral("odd"),
            QStringLiteral("/CN=<b>Bold<\\/b> signer/O=Acme & Co/emailAddress=Mixed.Case@Example.test/serialNumber=SN-42"),
            {QStringLiteral("subjectAltName=DNS:signer.example.test,email:alt@example.test,IP:10.1.2.3,URI:https://example.test/x"),
             QStringLiteral("keyUsage=critical,keyCertSign,cRLSign,keyAgreement,decipherOnly"),
             QStringLiteral("extendedKeyUsage=serverAuth,codeSigning,timeStamping,OCSPSigning,1.3.6.1.4.1.99999.1")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void readsWhatOpensslReads_data()
    {
        // Qt Test stores a streamed C string as a QString, so a column filled with plain literals
        // has to be declared QString or the row does not match its type.
        QTest::addColumn<QString>("name");
        QTest::newRow("RSA leaf") << "leaf-rsa";
        QTest::newRow("EC leaf") << "leaf-ec";
        QTest::newRow("expired EC leaf") << "leaf-expired";
        QTest::newRow("root CA") << "root-ca";
        QTest::newRow("markup, alternative names, odd usages") << "odd";
    }
    void readsWhatOpensslReads()
    {
        QFETCH(QString, name);
        const test::OpensslView expected = test::opensslView(pem(name));
        QVERIFY(expected.ok);
        const auto read = readCertificate(der(name));
        QVERIFY(read);
        QCOMPARE(read->subject, expected.subject);
        QCOMPARE(read->issuer, expected.issuer);
        // A missing date turns into an invalid QDateTime, so a reader that lost the field fails
        // the comparison with openssl's date instead of dereferencing an empty optional.
        QCOMPARE(read->notBefore.value_or(QDateTime()), expected.notBefore);
        QCOMPARE(read->notAfter.value_or(QDateTime()), expected.notAfter);
        // QDateTime equality compares moments whatever the zone: 22:30 UTC equals 00:30 at +02:00.
        // The comparison above would therefore accept a local-time value, and the UTC spec needs
        // its own check.
        QCOMPARE(read->notAfter->timeSpec(), Qt::UTC);
        QCOMPARE(read->keyAlgorithmName, expected.keyAlgorithm);
        QCOMPARE(read->keyBits, expected.keyBits);
        QCOMPARE(read->rsaExponent, expected.exponent);
        // The reader gives usage tokens while openssl's view holds readable names, so each token
        // goes through its label function first. The list comparison also requires the same order,
        // and a wrong label fails here as a wrong usage would.
        QStringList ku;
        for (const QString& u : read->keyUsages)
            ku << kuLabel(u);
        QCOMPARE(ku, expected.keyUsages);
        QStringList eku;
        for (const QString& u : read->extKeyUsages)
            eku << ekuLabel(u);
        QCOMPARE(eku, expected.extKeyUsages);
        QCOMPARE(read->altNames, expected.altNames);
        QCOMPARE(read->sha1Hex.toUpper(), expected.sha1);
        QCOMPARE(read->sha256Hex.toUpper(), expected.sha256);
        const QString serial = test::runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), pem(name), QStringLiteral("-noout"),
                                                 QStringLiteral("-serial")});
        // Openssl prints "serial=" and upper-case hex with a line end. Unlike the fingerprints,
        // serialHex is not upper-cased first, so the reader itself must deliver upper case without
        // separators.
        QCOMPARE(QStringLiteral("serial=") + read->serialHex, serial.trimmed());
    }

    void damagedInputGivesNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good = der(QStringLiteral("leaf-ec"));
        QByteArray wrongLength = good;
        // The DER header here is four bytes, 30 82 and a two-byte length, so index 3 is the low
        // length byte. The quint8 cast keeps the sum unsigned; FF wraps to 00, which is still a
        // wrong length.
        wrongLength[3] = char(quint8(wrongLength[3]) + 1);
        QByteArray notSequence = good;
        // 0x31 is the DER tag for a SET; the length and contents stay correct, so only the tag is
        // wrong.
        notSequence[0] = 0x31;
        // 84 announces four length bytes, here FFFFFFFF, or 4294967295 bytes of content. mid(4)
        // drops the original header, so the real contents follow the false length.
        QByteArray hugeLength = QByteArray::fromHex("3084ffffffff") + good.mid(4);
        // The fixed seed gives the same noise on each run, so a failure can be repeated.
        QRandomGenerator random(20261215);
        QByteArray noise(2048, Qt::Uninitialized);
        for (char& c : noise)
            c = char(random.bounded(256));

        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not a certificate");
        QTest::newRow("PEM instead of DER") << test::pemOf(good).toLatin1();
        QTest::newRow("first half") << good.left(good.size() / 2);
        QTest::newRow("last byte missing") << good.chopped(1);
        QTest::newRow("a byte too many") << good + '\0';
        QTest::newRow("outer length off by one") << wrongLength;
        QTest::newRow("not a SEQUENCE") << notSequence;
        QTest::newRow("length beyond the data") << hugeLength;
        QTest::newRow("random bytes") << noise;
        QTest::newRow("larger than any certificate") << QByteArray(kMaxCertificateBytes + 1, '\x30');
    }
    void damagedInputGivesNothing()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!readCertificate(bytes));
    }

    // Every single-byte change of a real certificate is read or refused, never more.
    void everyByteFlippedIsSafe()
    {
        const QByteArray good = der(QStringLiteral("leaf-rsa"));
        int refused = 0;
        for (qsizetype i = 0; i < good.size(); ++i) {
            QByteArray bad = good;
            // XOR with a non-zero value changes the byte whatever it held; the leading 30 becomes
            // 6A, for example.
            bad[i] = char(bad[i] ^ 0x5A);
            if (!readCertificate(bad))
                ++refused;
        }
        // Accepted variants are not counted as failures, because a changed byte inside a name or
        // the signature can leave the structure well formed. The loop has to finish and at least
        // one variant must be refused; the first, with its outer tag changed, is one that should
        // be.
        QVERIFY(refused > 0);
    }

    void statusRules_data()
    {
        QTest::addColumn<qint64>("secondsToEnd"); // -1 for no end
        QTest::addColumn<QString>("token");
        QTest::addColumn<uint>("tokenColor");
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("hero");
        QTest::addColumn<uint>("heroColor");
        // The extra hour in the later rows keeps the whole-day count away from its boundary: 30 *
        // d + h divides to 30. The rows pin the limits on both sides: the token is red up to 30
        // days, amber from 31 to 60 and green from 61, while the hero turns green at 31 and the
        // tab drops its count at 61.
        const qint64 h = 3600, d = 86400;
        QTest::newRow("ended 3 hours ago") << -3 * h << "Expired (%1)" << uint(kRed) << "Expired" << "Expired" << uint(kRed);
        QTest::newRow("ended 40 days ago") << -40 * d << "Expired (%1)" << uint(kRed) << "Expired" << "Expired" << uint(kRed);
        QTest::newRow("ends in 3 hours") << 3 * h << "0 days (%1)" << uint(kRed) << "0 left" << "Valid · 0 days left" << uint(kAmber);
        QTest::newRow("30 days") << 30 * d + h << "30 days (%1)" << uint(kRed) << "30 left" << "Valid · 30 days left" << uint(kAmber);
        QTest::newRow("31 days") << 31 * d + h << "31 days (%1)" << uint(kAmber) << "31 left" << "Valid · 31 days left" << uint(kGreen);
        QTest::newRow("45 days") << 45 * d + h << "45 days (%1)" << uint(kAmber) << "45 left" << "Valid · 45 days left" << uint(kGreen);
        QTest::newRow("60 days") << 60 * d + h << "60 days (%1)" << uint(kAmber) << "60 left" << "Valid · 60 days left" << uint(kGreen);
        QTest::newRow("61 days") << 61 * d + h << "61 days (%1)" << uint(kGreen) << "Valid" << "Valid · 61 days left" << uint(kGreen);
        QTest::newRow("no end date") << qint64(-1) << "—" << uint(kGrey) << "" << "" << uint(0);
    }
    void statusRules()
    {
        QFETCH(qint64, secondsToEnd);
        QFETCH(QString, token);
        QFETCH(uint, tokenColor);
        QFETCH(QString, tab);
        QFETCH(QString, hero);
        QFETCH(uint, heroColor);
        // A fixed moment keeps the rows independent of the real clock. Three hours later is still
        // 10 June, and 10800 / 86400 is 0, so that row expects "0 days (10/06/2026)".
        const QDateTime now(QDate(2026, 6, 10), QTime(12, 0), Qt::UTC);
        const std::optional<QDateTime> end = secondsToEnd == -1 ? std::nullopt : std::optional(now.addSecs(secondsToEnd));
        const StatusLook t = tokenExpiry(end, now);
        // The row without an end date has no %1, and calling arg() on such a string logs a
        // warning, so it is compared as it stands.
        QCOMPARE(t.text, token.contains(QLatin1String("%1")) ? token.arg(fmtDate(end)) : token);
        QCOMPARE(t.color, QRgb(tokenColor));
        const auto pill = tabStatus(end, now);
        // An absent pill is compared as an empty string, which is how the "no end date" row
        // expresses that nothing is shown.
        QCOMPARE(pill ? pill->text : QString(), tab);
        const auto heroPill = heroStatus(end, now);
        QCOMPARE(heroPill ? heroPill->text : QString(), hero);
        if (heroPill)
            QCOMPARE(heroPill->color, QRgb(heroColor));
        // The validity row agrees with the hero on whether it is over.
        const auto row = validityStatus(end, now);
        // Only presence and the expired state have to agree; the wording may differ between the
        // two places.
        QCOMPARE(row.has_value(), heroPill.has_value());
        if (row)
            QCOMPARE(row->text == QLatin1String("Expired"), hero == QLatin1String("Expired"));
    }

    // The test runs in a zone far from UTC: the date is the certificate's own.
    void datesFromTheCertificatesUtcFields()
    {
        // In a zone at UTC a mistaken conversion to local time would go unnoticed. The two times
        // below catch it in either direction: at +02:00, 22:30 on 31 March would become 1 April,
        // and at -05:00, 00:10 on 2 January would become 1 January.
        QVERIFY(QDateTime::currentDateTime().offsetFromUtc() != 0);
        QCOMPARE(fmtDate(QDateTime(QDate(2027, 3, 31), QTime(22, 30), Qt::UTC)), QStringLiteral("31/03/2027"));
        QCOMPARE(fmtDate(QDateTime(QDate(2027, 1, 2), QTime(0, 10), Qt::UTC)), QStringLiteral("02/01/2027"));
        QCOMPARE(fmtDate(std::nullopt), QStringLiteral("—"));
        const auto leaf = readCertificate(der(QStringLiteral("leaf-rsa")));
        QVERIFY(leaf);
        QCOMPARE(fmtDate(leaf->notAfter), test::opensslView(pem(QStringLiteral("leaf-rsa"))).notAfter.toString(QStringLiteral("dd/MM/yyyy")));
    }

    void labels_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("label");
        QTest::newRow("CN by OID") << "attr" << "2.5.4.3" << "Common Name";
        QTest::newRow("CN by short name, any case") << "attr" << "CN" << "Common Name";
        QTest::newRow("email by long name") << "attr" << "emailAddress" << "Email";
        QTest::newRow("unique identifier") << "attr" << "2.5.4.45" << "Unique Identifier";
        QTest::newRow("unknown OID") << "attr" << "1.2.3.4" << "1.2.3.4";
        QTest::newRow("unknown name upper-cased") << "attr" << "pseudonym" << "PSEUDONYM";
        QTest::newRow("key usage") << "ku" << "NON_REPUDIATION" << "Non-Repudiation";
        QTest::newRow("key usage, certificate signing") << "ku" << "KEY_CERT_SIGN" << "Certificate Signing";
        QTest::newRow("extended usage") << "eku" << "CLIENT_AUTH" << "Client Authentication";
        QTest::newRow("other usage humanized") << "eku" << "ANY_EXTENDED_KEY_USAGE" << "Any Extended Key Usage";
        QTest::newRow("empty parts dropped") << "eku" << "__SMART__CARD_" << "Smart Card";
    }
    void labels()
    {
        QFETCH(QString, kind);
        QFETCH(QString, key);
        QFETCH(QString, label);
        // Any kind other than "attr" and "ku" goes to ekuLabel, so a mistyped kind in a row tests
        // the wrong function.
        QCOMPARE(kind == QLatin1String("attr") ? attributeLabel(key) : kind == QLatin1String("ku") ? kuLabel(key) : ekuLabel(key),
                 label);
    }

    void outsideTextLosesControls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Halvex Test Signer" << "Halvex Test Signer";
        // Tags are neither removed nor escaped, so a widget showing the result must still be set
        // to plain text.
        QTest::newRow("markup stays text") << "<b>Bold</b>" << "<b>Bold</b>";
        // U+202E makes the text after it display backwards, so this name would look like
        // "invoiceexe.pdf"; removing the control shows the real ending.
        QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.exe") << "invoicefdp.exe";
        QTest::newRow("isolates and marks") << QStringLiteral("a\u2066b\u2069c\u200Fd") << "abcd";
        // A line break separates words, so it is replaced by a blank; the invisible characters in
        // the other rows vanish without a replacement.
        QTest::newRow("line break as a blank") << "two\nlines" << "two lines";
        QTest::newRow("zero-width space removed") << QStringLiteral("a\u200Bb") << "ab";
    }
    void outsideTextLosesControls()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(cleanOutsideText(text), shown);
    }
};

QTEST_MAIN(TestCertReader)
#include "tst_cert_reader.moc"
