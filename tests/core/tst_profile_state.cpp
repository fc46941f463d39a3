// ProfileState: adopting accounts, the per-account phone and avatar, and what a
// sign-out leaves.

#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/auth_session.h"
#include "services/profile_state.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QTest>

using namespace halvex;

// Plays several accounts through the one ProfileState object and checks which values come from the
// session and which from storage. Qt Test calls init() before each test function and each table
// row, giving it a new environment and a reset, loaded profile. A test then adopts an account by
// its id, changes the phone or avatar, and adopts again to see what was kept. The phone and a
// chosen avatar belong to the account id, while the name is taken from the session at each
// adoption.
class TestProfileState : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> _env;
    ProfileState& p = ProfileState::instance();

private Q_SLOTS:
    void init()
    {
        _env = std::make_unique<test::TestEnv>();
        // Secrets stay in memory, so the sign-out test does not depend on a keyring.
        platform::SecretStore::instance().useMemoryOnly();
        // The reset drops the preferences handle and load() provides it again. In the opposite
        // order the phone and avatar would not be stored, as writesBeforeLoadAreSkipped() shows.
        p.resetForTests();
        p.load();
    }

    void adoptTakesTheSessionsValues_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<QString>("initials");
        QTest::newRow("name given") << " Anna Lopez " << " anna@example.com " << "" << "Anna Lopez" << "AL";
        // The part before the @ counts as one word: the dot in "zoe.k" does not split it, so the
        // initials are "Z" and not "ZK".
        QTest::newRow("empty name: the part before @") << "  " << "zoe.k@example.com" << "" << "zoe.k" << "Z";
        // An avatar that is a picture address does not replace the initials; they are still worked
        // out from the name.
        QTest::newRow("picture address keeps initials") << "Bo" << "bo@example.com" << "https://pic/bo.png" << "Bo" << "B";
    }
    void adoptTakesTheSessionsValues()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, avatar);
        QFETCH(QString, expectedName);
        QFETCH(QString, initials);
        QSignalSpy changed(&p, &ProfileState::changed);
        QCoro::waitFor(p.adoptAccount(5, name, email, avatar));
        // Adoption sets the id, name, email and avatar together but must announce them with a
        // single signal.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(p.userId(), 5);
        QCOMPARE(p.name(), expectedName);
        QCOMPARE(p.email(), email.trimmed());
        QCOMPARE(p.avatar(), avatar);
        QCOMPARE(p.initials(), initials);
    }

    void phoneAndAvatarAreKeptPerAccount()
    {
        QCoro::waitFor(p.adoptAccount(1, QStringLiteral("Ann"), QStringLiteral("ann@x.io"), QStringLiteral("https://pic")));
        QCoro::waitFor(p.save(QStringLiteral(" Annie "), QStringLiteral(" +491701234567 ")));
        // This choice is stored for account 1 and from now on outranks the avatar that the session
        // passes in.
        QCoro::waitFor(p.setAvatar(QStringLiteral("memo:7")));
        QCOMPARE(p.name(), QStringLiteral("Annie"));
        QCOMPARE(p.phone(), QStringLiteral("+491701234567"));

        // Another account on the same computer sees none of it.
        QCoro::waitFor(p.adoptAccount(2, QStringLiteral("Ben"), QStringLiteral("ben@x.io"), QString()));
        // Account 2 has nothing stored and its session passes no avatar, so a value left over from
        // account 1 would show up here.
        QCOMPARE(p.phone(), QString());
        QCOMPARE(p.avatar(), QString());

        // Back to the first: the stored phone and avatar return; the name is the
        // session's again (it is never stored here).
        QCoro::waitFor(p.adoptAccount(1, QStringLiteral("Ann"), QStringLiteral("ann@x.io"), QStringLiteral("https://pic")));
        QCOMPARE(p.phone(), QStringLiteral("+491701234567"));
        QCOMPARE(p.avatar(), QStringLiteral("memo:7"));
        QCOMPARE(p.name(), QStringLiteral("Ann"));

        // Back to initials: the session's avatar comes back at the next adoption.
        QCoro::waitFor(p.setAvatar(QString()));
        QCoro::waitFor(p.adoptAccount(1, QStringLiteral("Ann"), QStringLiteral("ann@x.io"), QStringLiteral("https://pic")));
        QCOMPARE(p.avatar(), QStringLiteral("https://pic"));
    }

    void signOutLosesPhoneAndAvatar()
    {
        auto& session = AuthSession::instance();
        session.resetForTests();
        QCoro::waitFor(session.load());
        QCoro::waitFor(p.adoptAccount(3, QStringLiteral("Cy"), QStringLiteral("cy@x.io"), QStringLiteral("memo:1")));
        QCoro::waitFor(p.save(QStringLiteral("Cy"), QStringLiteral("+15551234567")));
        QCoro::waitFor(p.setAvatar(QStringLiteral("memo:9")));
        // Nothing touches the profile directly between the save and the next adoption, so the
        // sign-out itself has to remove what was stored for account 3.
        QCoro::waitFor(session.logout());
        QCoro::waitFor(p.adoptAccount(3, QStringLiteral("Cy"), QStringLiteral("cy@x.io"), QStringLiteral("memo:1")));
        QCOMPARE(p.phone(), QString());
        // The session's "memo:1" is back; if the stored choice had survived, this would be
        // "memo:9".
        QCOMPARE(p.avatar(), QStringLiteral("memo:1"));
    }

    void writesBeforeLoadAreSkipped()
    {
        p.resetForTests(); // no preferences handle
        QCoro::waitFor(p.adoptAccount(4, QStringLiteral("Di"), QStringLiteral("di@x.io"), QString()));
        QCoro::waitFor(p.save(QStringLiteral("Di"), QStringLiteral("+15550000000")));
        // Without the handle, save() still updates the value in memory; only the write to the
        // preferences is left out.
        QCOMPARE(p.phone(), QStringLiteral("+15550000000"));
        // The key ends in the account id, which keeps the phone numbers of different accounts
        // apart.
        QVERIFY(!platform::Preferences::instance().contains(QStringLiteral("profile_phone_4")));
    }
};

QTEST_GUILESS_MAIN(TestProfileState)
#include "tst_profile_state.moc"
