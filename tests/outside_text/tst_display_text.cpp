// How texts chosen by hosts, certificates and the back end are made safe to show.

#include "services/display_text.h"
#include "services/incoming_sign_request.h"

#include <QTest>

using namespace halvex;

// Feeds fixed strings to the text helpers and compares the results exactly, so the tables double
// as their specification. Qt Test calls a slot ending in _data first, then runs the slot of the
// same name once per row, fetching the columns by name. The rows share no state and can be added
// or reordered freely. Three groups follow one another: cleaning of free text, shortening of
// website addresses, and picking the common name out of a certificate's distinguished name.
class TstDisplayText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleaning_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("plain") << QStringLiteral("Front Desk") << QStringLiteral("Front Desk");
        QTest::newRow("markup kept as text") << QStringLiteral("<b>Bank</b>") << QStringLiteral("<b>Bank</b>");
        QTest::newRow("right-to-left override") << QStringLiteral("abc\u202Egpj.exe") << QStringLiteral("abcgpj.exe");
        // Directional controls vanish without leaving a space, unlike the control characters
        // further down. Dropping U+2069 matters to the isolated form too: left in the text, it
        // would close the surrounding isolate early.
        QTest::newRow("isolates and marks") << QStringLiteral("\u2066a\u2069\u200Eb\u200F\u061C") << QStringLiteral("ab");
        QTest::newRow("zero-width inside a name") << QStringLiteral("Pa\u200By\u200DPal\uFEFF") << QStringLiteral("PayPal");
        QTest::newRow("newline and tab become spaces") << QStringLiteral("Notepad\nreal: evil.exe\tx")
                                                       << QStringLiteral("Notepad real: evil.exe x");
        // One space per control character and no trimming, hence the trailing space. The literal
        // is split because b is a hex digit: unsplit, \x01b would be read as the single character
        // 0x1B.
        QTest::newRow("other controls") << QStringLiteral("a\x01" "b\x7F") << QStringLiteral("a b ");
        QTest::newRow("letters of other scripts stay") << QStringLiteral("Müller – Иван – 山田")
                                                        << QStringLiteral("Müller – Иван – 山田");
        QTest::newRow("characters outside the basic plane stay") << QStringLiteral("sign \U0001F58A")
                                                                 << QStringLiteral("sign \U0001F58A");
    }
    void cleaning()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(cleanOutsideText(in), out);
        // The isolated form is the cleaned text between U+2068 and U+2069, so its direction cannot
        // reorder the words around it.
        QCOMPARE(isolatedOutsideText(in), QChar(0x2068) + out + QChar(0x2069));
    }

    void websiteShortForm_data()
    {
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("host");
        QTest::newRow("https with path") << QStringLiteral("https://portal.example.test/po?x=1") << QStringLiteral("portal.example.test");
        QTest::newRow("port kept") << QStringLiteral("http://bank.example:8443/") << QStringLiteral("bank.example:8443");
        QTest::newRow("no scheme") << QStringLiteral("bank.example/login") << QStringLiteral("bank.example");
        // Everything before the @ is user-info, so the familiar name at the front is not the host.
        QTest::newRow("user-info dropped") << QStringLiteral("https://www.bank.example.com@evil.test/")
                                           << QStringLiteral("evil.test");
        // The 200 spaces would push the real host out of view in a narrow label.
        QTest::newRow("user-info with spaces dropped")
            << (QStringLiteral("https://www.bank.example.com") + QString(200, QLatin1Char(' ')) + QStringLiteral("@evil.test/"))
            << QStringLiteral("evil.test");
        QTest::newRow("user and password dropped") << QStringLiteral("https://a:b@real.example/") << QStringLiteral("real.example");
        QTest::newRow("upper case host") << QStringLiteral("HTTPS://Bank.Example/") << QStringLiteral("bank.example");
        QTest::newRow("one-script internationalised host") << QStringLiteral("https://bücher.example/")
                                                            << QStringLiteral("bücher.example");
        // The second letter is the Cyrillic U+0430, which looks like a Latin a; punycode makes the
        // difference visible.
        QTest::newRow("mixed scripts shown as punycode") << QStringLiteral("https://p\u0430ypal.com/")
                                                          << QStringLiteral("xn--pypal-4ve.com");
        QTest::newRow("IPv6 with port") << QStringLiteral("https://[::1]:9000/x") << QStringLiteral("[::1]:9000");
        QTest::newRow("empty") << QString() << QString();
    }
    void websiteShortForm()
    {
        QFETCH(QString, website);
        QFETCH(QString, host);
        QCOMPARE(websiteHost(website), host);
    }

    void wholeAddressWithoutUserInfo()
    {
        // Only the user-info goes: scheme, host and path stay, and the second address, which has
        // none, comes back unchanged with its query.
        QCOMPARE(websiteWithoutUserInfo(QStringLiteral("https://www.bank.example.com@evil.test/pay")),
                 QStringLiteral("https://evil.test/pay"));
        QCOMPARE(websiteWithoutUserInfo(QStringLiteral("https://shop.example/a?b=c")), QStringLiteral("https://shop.example/a?b=c"));
    }

    void commonNames_data()
    {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("cn");
        QTest::newRow("first attribute") << QStringLiteral("CN=Alice Example, O=Org") << QStringLiteral("Alice Example");
        QTest::newRow("later attribute") << QStringLiteral("C=NL, O=Org, CN=Bob") << QStringLiteral("Bob");
        QTest::newRow("escaped comma") << QStringLiteral("CN=Trusted Bank\\, Legal Dept, O=Bank")
                                       << QStringLiteral("Trusted Bank, Legal Dept");
        QTest::newRow("quoted value") << QStringLiteral("CN=\"Trusted Bank, Legal Dept\",O=Bank")
                                      << QStringLiteral("Trusted Bank, Legal Dept");
        // Each escaped pair is a byte, not a character: C3 BC together are the UTF-8 form of ü, so
        // bytes must be joined before decoding. 2C is a comma that belongs to the value.
        QTest::newRow("hex pairs") << QStringLiteral("CN=M\\C3\\BCller\\2C Jan") << QStringLiteral("Müller, Jan");
        QTest::newRow("lower-case type") << QStringLiteral("cn=carol,o=x") << QStringLiteral("carol");
        // An unescaped plus sign ends the value just as a comma does.
        QTest::newRow("multi-valued") << QStringLiteral("CN=Dave+SERIALNUMBER=42, O=X") << QStringLiteral("Dave");
        // Without a CN the whole input is returned, so a label still has something to show.
        QTest::newRow("no common name") << QStringLiteral("O=Org, C=NL") << QStringLiteral("O=Org, C=NL");
        QTest::newRow("plain name") << QStringLiteral("Alice Example") << QStringLiteral("Alice Example");
    }
    void commonNames()
    {
        QFETCH(QString, dn);
        QFETCH(QString, cn);
        QCOMPARE(commonNameOfDn(dn), cn);
        // Both entry points must agree on every row.
        QCOMPARE(IncomingSignRequest::commonNameOf(dn), cn);
    }
};

// No GUI application is needed, since the helpers under test take and return plain strings.
QTEST_GUILESS_MAIN(TstDisplayText)
#include "tst_display_text.moc"
