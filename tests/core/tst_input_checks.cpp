// The pure input rules: email checks, code and password error messages, the phone
// number check and filters, and the profile's name forms.

#include "services/email_validator.h"
#include "services/error_messages.h"
#include "services/phone_field.h"
#include "services/profile_state.h"

#include <QLineEdit>
#include <QTest>

using namespace halvex;

namespace {
// Feeds tables of text to stateless functions and compares the exact user-facing messages, so a
// change of wording in the services must be repeated here. Two tests go further: one types into a
// real QLineEdit to see the phone filters act key by key, and one saves names into the
// ProfileState singleton to read back the initials. Where several rules could match one text, a
// row fixes which of them wins.
const QString kNotEmail = QStringLiteral("That does not look like an email address — check and try again.");
const QString kNoAt = QStringLiteral("That address is missing an @ — check and try again.");
const QString kExpired = QStringLiteral("This code is not valid any more. Request a new code and enter it within 10 minutes.");
const QString kWrongCode = QStringLiteral("That code is not correct. Check the code in the email, or request a new one.");
const QString kCantReach = QStringLiteral("Can't reach the server. Check your connection.");
const QString kTooShort = QStringLiteral("Password must be at least 8 characters.");
// Stands for an absent value in both directions: as input it becomes std::nullopt for the error
// functions, and as expected output it means that the phone check found no error.
const QString kNone = QStringLiteral("<none>");

// An address of exactly `length` characters that fits the pattern.
QString addressOfLength(int length)
{
    const QString domain = QStringLiteral("@example.com");
    // The domain part has 12 characters, so a length of 254 gives 242 times "a" before it. The
    // length must not be below 12.
    return QString(length - domain.size(), QLatin1Char('a')) + domain;
}
} // namespace

class TestInputChecks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void email_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("message");
        // The message in the valid rows only fills the column; email() does not compare it.
        QTest::newRow("plain") << "anna@example.com" << true << kNotEmail;
        QTest::newRow("spaces around are trimmed") << "  anna@example.com \t" << true << kNotEmail;
        QTest::newRow("subdomains") << "a.b+c@mail.example.co.uk" << true << kNotEmail;
        QTest::newRow("no dot after @") << "a@b" << false << kNotEmail;
        QTest::newRow("no @") << "anna.example.com" << false << kNoAt;
        QTest::newRow("space inside") << "an na@example.com" << false << kNotEmail;
        QTest::newRow("two @") << "a@b@example.com" << false << kNotEmail;
        QTest::newRow("empty label") << "anna@example..com" << false << kNotEmail;
        QTest::newRow("trailing dot") << "anna@example.com." << false << kNotEmail;
        QTest::newRow("leading dot in domain") << "anna@.example.com" << false << kNotEmail;
        QTest::newRow("tab inside") << "anna@exa\tmple.com" << false << kNotEmail;
        // Trimming reaches only the ends, so a line break with more text after it stays inside the
        // address and makes it invalid.
        QTest::newRow("line break after") << "anna@example.com\nx@y.z" << false << kNotEmail;
        // These two rows fix the upper limit: 254 characters pass, 255 do not.
        QTest::newRow("254 characters") << addressOfLength(254) << true << kNotEmail;
        QTest::newRow("255 characters") << addressOfLength(255) << false << kNotEmail;
        QTest::newRow("empty") << "" << false << "Enter your email address.";
        // Blank text gets the same message as empty text, not the one about a missing @.
        QTest::newRow("blank") << "   " << false << "Enter your email address.";
    }
    void email()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, message);
        QCOMPARE(isValidEmail(text), valid);
        // emailError() is asked only about addresses that isValidEmail() refused.
        if (!valid)
            QCOMPARE(emailError(text), message);
    }

    void otpErrors_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("absent") << kNone << "Could not verify the code. Please try again.";
        QTest::newRow("empty") << "" << "Could not verify the code. Please try again.";
        // The mixed case shows that the search for known phrases ignores case.
        QTest::newRow("too many") << "Too Many attempts" << "Too many attempts. Please wait a few minutes and try again.";
        // The text contains both "OTP" and "expired". The check for expiry must come first, or the
        // user would be told that the code is wrong instead of out of date.
        QTest::newRow("expired before otp") << "OTP expired" << kExpired;
        QTest::newRow("not requested") << "code not requested" << kExpired;
        QTest::newRow("otp") << "Wrong OTP" << kWrongCode;
        QTest::newRow("invalid") << "Invalid code" << kWrongCode;
        // Here "too many" and "otp" both occur, and the limit on attempts must win.
        QTest::newRow("too many beats otp") << "too many otp tries" << "Too many attempts. Please wait a few minutes and try again.";
        QTest::newRow("connect") << "Could not connect" << kCantReach;
        QTest::newRow("network") << "Network is down" << kCantReach;
        QTest::newRow("socket") << "SocketException" << kCantReach;
        // Text that matches no known phrase is shown to the user unchanged.
        QTest::newRow("other text") << "Account locked by admin" << "Account locked by admin";
    }
    void otpErrors()
    {
        QFETCH(QString, error);
        QFETCH(QString, message);
        // The cast gives both branches one common type, since std::nullopt alone would not convert
        // to QString. Absent and empty errors reach the function as different values but must give
        // the same message.
        QCOMPARE(otpError(error == kNone ? std::nullopt : std::optional<QString>(error)), message);
    }

    void passwordErrors_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("absent") << kNone << "Could not change the password. Please try again.";
        // This text and the next one are worded differently but lead to the same fixed message
        // about the minimum length.
        QTest::newRow("8 characters") << "Must be 8 characters long" << kTooShort;
        QTest::newRow("too short") << "Password too short" << kTooShort;
        QTest::newRow("match") << "Passwords don't MATCH" << "Passwords do not match.";
        QTest::newRow("connect") << "connection refused" << kCantReach;
        QTest::newRow("socket") << "socket closed" << kCantReach;
        QTest::newRow("other text") << "Password was used before" << "Password was used before";
    }
    void passwordErrors()
    {
        QFETCH(QString, error);
        QFETCH(QString, message);
        QCOMPARE(passwordError(error == kNone ? std::nullopt : std::optional<QString>(error)), message);
    }

    void phoneError_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // The phone number is optional, so blank text is no error; a lone "+" two rows down is
        // one, because a number has been started.
        QTest::newRow("empty is optional") << "  " << kNone;
        QTest::newRow("no plus") << "919876543210" << "Start with + and the country code, e.g. +91 for India.";
        QTest::newRow("plus only") << "+" << "Enter the number after the country code.";
        QTest::newRow("6 digits") << "+123456" << "That number looks too short.";
        // Seven digits is the shortest accepted number and fifteen the longest; the neighbouring
        // rows with 6 and 16 digits fall just outside.
        QTest::newRow("7 digits") << "+1234567" << kNone;
        QTest::newRow("15 digits") << "+123456789012345" << kNone;
        QTest::newRow("16 digits") << "+1234567890123456" << "A phone number cannot be longer than 15 digits.";
        // The text has nine characters but only six digits (1, 2, 3, 4, 5, 6), so the length check
        // must count digits alone.
        QTest::newRow("other characters not counted") << "+12-34 56" << "That number looks too short.";
        QTest::newRow("trimmed") << "  +919876543210  " << kNone;
    }
    void phoneError()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QCOMPARE(PhoneField::error(text).value_or(kNone), message);
    }

    void phoneFormat_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("expectedCursor");
        QTest::newRow("digits pass") << "+9198" << 5 << "+9198" << 5;
        // The cursor is a count of characters to its left. In "+91a98" with cursor 4 the dropped
        // "a" lies before it, so the cursor moves back to 3 and still stands between 1 and 9.
        QTest::newRow("letter typed") << "+91a98" << 4 << "+9198" << 3;
        QTest::newRow("space typed") << "+91 98" << 4 << "+9198" << 3;
        QTest::newRow("plus typed inside") << "+91+98" << 4 << "+9198" << 3;
        QTest::newRow("plus typed at end") << "+9198+" << 6 << "+9198" << 5;
        QTest::newRow("leading plus kept") << "+12" << 1 << "+12" << 1;
        QTest::newRow("second leading plus") << "++12" << 2 << "+12" << 1;
        // A plus survives only at the very start. Both of these are further in and before the
        // cursor, so the text shrinks from 7 to 5 characters and the cursor goes from 7 to 5.
        QTest::newRow("pasted with pluses") << "12+34+5" << 7 << "12345" << 5;
        // The plus dropped here is to the right of the cursor, so the cursor stays at 1.
        QTest::newRow("plus after cursor") << "12+34" << 1 << "1234" << 1;
        // The limit of 16 counts the plus: of 17 digits the first 15 remain. The cursor at 18
        // would lie past the new end and is pulled back to 16.
        QTest::newRow("cut to 16") << "+12345678901234567" << 18 << "+123456789012345" << 16;
        QTest::newRow("empty") << "" << 0 << "" << 0;
    }
    void phoneFormat()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(QString, expected);
        QFETCH(int, expectedCursor);
        const auto e = PhoneField::format(text, cursor);
        QCOMPARE(e.text, expected);
        QCOMPARE(e.cursor, expectedCursor);
    }

    // The filters on a real input field: typing letters and spaces changes nothing, a
    // "+" typed between digits vanishes and the cursor stays between the same digits.
    void phoneFormattersOnAField()
    {
        QLineEdit field;
        // Installed as a validator, the filters run on every edit and can rewrite both the text
        // and the cursor position.
        field.setValidator(PhoneField::formatters(&field));
        QTest::keyClicks(&field, QStringLiteral("+91 98a76"));
        QCOMPARE(field.text(), QStringLiteral("+919876"));
        // Position 3 is between "+91" and "9876". The typed plus makes "+91+9876" with cursor 4,
        // and the filter turns that back into "+919876" with cursor 3.
        field.setCursorPosition(3);
        QTest::keyClicks(&field, QStringLiteral("+"));
        QCOMPARE(field.text(), QStringLiteral("+919876"));
        QCOMPARE(field.cursorPosition(), 3);
        // Typing a digit proves that the cursor is really where it is reported: the 5 lands after
        // "+91".
        QTest::keyClicks(&field, QStringLiteral("5"));
        QCOMPARE(field.text(), QStringLiteral("+9159876"));
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("initials");
        // Runs of spaces and the tab count as one separator in the title. The initials come from
        // the first two words only, so Lopez adds no L.
        QTest::newRow("mixed case, extra spaces") << "  aNNa   maria\tLOPEZ " << "Anna Maria Lopez" << "AM";
        QTest::newRow("one word") << "cher" << "Cher" << "C";
        // With no name the title stays empty, but the initials fall back to "U".
        QTest::newRow("empty") << "" << "" << "U";
        QTest::newRow("blank") << "   " << "" << "U";
        // Upper-casing must work beyond ASCII, in the title and in the initials.
        QTest::newRow("accented") << "élodie dupont" << "Élodie Dupont" << "ÉD";
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        QFETCH(QString, initials);
        QCOMPARE(ProfileState::titleCase(name), title);
        auto& profile = ProfileState::instance();
        // The profile is reset but not loaded, so the save below changes only the values in memory
        // and the rows stay independent.
        profile.resetForTests();
        QCoro::waitFor(profile.save(name, QString()));
        QCOMPARE(profile.initials(), initials);
    }
};

// QLineEdit is a widget and needs a QApplication, which the GUI-less main does not create.
QTEST_MAIN(TestInputChecks)
#include "tst_input_checks.moc"
