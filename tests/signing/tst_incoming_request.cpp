// IncomingSignRequest: how a host's message is read, and the values derived from it.

#include "services/incoming_sign_request.h"
#include "services/doc_store.h"

#include <QJsonDocument>
#include <QTest>

using namespace halvex;

namespace {
// Feeds literal JSON and hand-filled requests to the request type and compares the fields it reads
// and the values it derives, such as the thumbprint, the hash, the target and the host's name. The
// file name and file type helpers used for received documents are checked here as well. Table
// tests take their rows from the slot with the same name plus "_data", and no state is shared
// between tests.
IncomingSignRequest req(const QByteArray& json, bool totp = false)
{
    // Malformed JSON would not fail here: it parses to a null document, whose object is empty, so
    // a typo in a literal shows up as missing fields.
    return IncomingSignRequest::fromJson(QJsonDocument::fromJson(json).object(), totp);
}
// Forty lower-case hex digits, the length of a SHA-1 value.
const QString kThumb = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
} // namespace

class TestIncomingRequest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void documentHash_data()
    {
        QTest::addColumn<QString>("documentHash");
        QTest::addColumn<QString>("thumbprint");
        QTest::addColumn<QString>("hashHex");
        // The part before the bar is the thumbprint and comes out in lower case; the part after it
        // is the hash and keeps its case.
        QTest::newRow("prefixed parts, case") << "sha1:0123456789ABCDEF0123456789ABCDEF01234567|sha256:ABcd01"
                                              << kThumb << "ABcd01";
        // Three digits do not make whole bytes, so "abc" is padded in front and reads as 0a bc.
        QTest::newRow("odd length gets a 0") << kThumb + "|abc" << kThumb << "0abc";
        QTest::newRow("short thumbprint counts as none") << "abcdef|ff00" << "" << "ff00";
        QTest::newRow("no bar: hash only") << "sha256:dead beef" << "" << "deadbeef";
        // Everything up to the last colon goes. Cutting at the first one would leave "b:c0ff",
        // whose b would pass as a hex digit.
        QTest::newRow("several colons") << "x:y:" + kThumb + "|a:b:c0ff" << kThumb << "c0ff";
        // The length of the thumbprint is judged after cleaning; with the four z characters it
        // would be 44 long.
        QTest::newRow("non-hex removed") << "zz" + kThumb + "zz|g-h-1-2" << kThumb << "12";
        QTest::newRow("empty") << "" << "" << "";
    }
    void documentHash()
    {
        QFETCH(QString, documentHash);
        QFETCH(QString, thumbprint);
        QFETCH(QString, hashHex);
        IncomingSignRequest r;
        r.documentHash = documentHash;
        QCOMPARE(r.thumbprint(), thumbprint);
        QCOMPARE(r.hashHex(), hashHex);
    }

    void fields()
    {
        // Several values have an unexpected type on purpose: a number as session id becomes text,
        // while the text "false" and the number 1 are not taken as booleans.
        auto r = req(R"({"sessionId":7,"certName":"cn=Alice Example, O=Org","url":"https:\/\/shop.test:8443/pay",
            "isDocumentHash":"false","docAvailable":true,"docFetchFailed":1,"totpCode":"123456",
            "expiresAt":"2030-01-01T00:00:00Z","hostLocation":{"latitude":2}})", true);
        QCOMPARE(r.sessionId, QStringLiteral("7"));
        QCOMPARE(r.certName, QStringLiteral("Alice Example"));
        QCOMPARE(r.hashAlgorithm, QStringLiteral("SHA-256"));
        // There is no "website" in this message, so "url" fills in; below, a null "website" does
        // the same.
        QCOMPARE(r.website, QStringLiteral("https://shop.test:8443/pay"));
        // The target keeps host and port and drops the scheme and the path.
        QCOMPARE(r.target(), QStringLiteral("shop.test:8443"));
        QVERIFY(r.isDocumentHash); // only the JSON false turns it off
        QVERIFY(r.docAvailable);
        QVERIFY(!r.docFetchFailed);
        QVERIFY(r.totp);
        QCOMPARE(r.code, QStringLiteral("123456"));
        QVERIFY(r.expiresAt && r.expiresAt->timeSpec() == Qt::LocalTime);
        // Compared as an instant in UTC, so the result does not depend on the time zone of the
        // machine.
        QCOMPARE(r.expiresAt->toUTC(), QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(r.hostLocation->value(QStringLiteral("latitude")).toInt(), 2);
        QCOMPARE(r.who(), QStringLiteral("A host"));

        r = req(R"({"certName":"Bob","website":null,"url":"x.test","appName":"Word","isDocumentHash":false,
                    "hostName":"PC-1","code":"9","totpCode":"8","hashAlgorithm":"SHA-512","expiresAt":"soon"})");
        QCOMPARE(r.certName, QStringLiteral("Bob"));
        QCOMPARE(r.website, QStringLiteral("x.test"));
        QVERIFY(!r.isDocumentHash);
        // When both are sent, "code" wins over "totpCode".
        QCOMPARE(r.code, QStringLiteral("9"));
        QCOMPARE(r.hashAlgorithm, QStringLiteral("SHA-512"));
        // A date that cannot be read leaves the expiry unset and does not spoil the rest of the
        // request.
        QVERIFY(!r.expiresAt);
        QCOMPARE(r.who(), QStringLiteral("PC-1"));
        // Derived values follow the current fields: the target falls back from website to
        // application name to a fixed text, and a host profile goes before the host name.
        r.website.clear();
        QCOMPARE(r.target(), QStringLiteral("Word"));
        r.appName.clear();
        QCOMPARE(r.target(), QStringLiteral("Local application"));
        r.hostProfile = QStringLiteral("Front desk");
        QCOMPARE(r.who(), QStringLiteral("Front desk"));
    }

    void safeFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path and colon") << "C:\\temp\\a:b.pdf" << "" << "a_b.pdf";
        QTest::newRow("extension cleaned") << "name" << ".p-d-f" << "name.pdf";
        // The given extension is added only to a name without a dot.
        QTest::newRow("dot in name keeps it") << "report.v2" << "pdf" << "report.v2";
        QTest::newRow("unix path") << "../../etc/passwd" << "" << "passwd";
        QTest::newRow("only dots") << ".." << "" << "document";
        // Trailing dots and spaces have to go before the test for a dot, or "report. " would count
        // as having an extension.
        QTest::newRow("trailing dot and space") << "report. " << "pdf" << "report.pdf";
        QTest::newRow("blank") << "  " << "txt" << "document.txt";
        // The literal is split because a hex escape takes in every hex digit that follows, so
        // "\x1fb" would be read as one character.
        QTest::newRow("control characters") << QString::fromUtf8("a\x01\x1f" "b") << "" << "a__b";
        // Windows reserves these names for devices whatever their case or extension, hence the
        // underscore in front.
        QTest::newRow("device name") << "CON" << "txt" << "_CON.txt";
        QTest::newRow("device name with extension") << "nul.pdf" << "" << "_nul.pdf";
        QTest::newRow("reserved characters") << "a*b?c\"d<e>f|g" << "" << "a_b_c_d_e_f_g";
        // Names are limited to 120 characters: 116 from the stem plus the 4 of ".pdf".
        QTest::newRow("long keeps extension") << QString(200, QLatin1Char('x')) + ".pdf" << ""
                                              << QString(116, QLatin1Char('x')) + ".pdf";
        // A dot and 14 letters are too long to be kept as an extension, so the name is simply cut
        // at 120.
        QTest::newRow("long without short extension") << QString(130, QLatin1Char('y')) + ".abcdefghijklmn" << ""
                                                      << QString(120, QLatin1Char('y'));
    }
    void safeFileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, ext);
        QFETCH(QString, expected);
        QCOMPARE(safeFileName(name, ext), expected);
    }

    void executableTypes()
    {
        // The type is judged by the name alone and without regard to case; the name doubles as the
        // message when a check fails.
        for (const char* bad : {"a.exe", "b.MSI", "c.sh", "d.desktop", "e.AppImage", "f.ps1", "g.lnk", "h.js"})
            QVERIFY2(isExecutableFileType(QString::fromLatin1(bad)), bad);
        for (const char* fine : {"a.pdf", "b.docx", "c.txt", "d.png", "noext"})
            QVERIFY2(!isExecutableFileType(QString::fromLatin1(fine)), fine);
    }
};

QTEST_GUILESS_MAIN(TestIncomingRequest)
#include "tst_incoming_request.moc"
