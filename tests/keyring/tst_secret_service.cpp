// The Secret Service client against the real gnome-keyring of the test session. QtKeychain
// (whose libsecret backend filed the entries of earlier versions) is the reference: each
// reads, replaces and removes what the other wrote, and the items are filed alike.

#include "platform/secret_service_linux.h"
#include "support/test_env.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

using namespace halvex;
using namespace std::chrono_literals;
namespace ss = platform::secret_service;

namespace {

const QString kService = QStringLiteral("Halvex User (secret service test)");
const QString kBusName = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
// The password with-test-session gives the login keyring.
const QByteArray kKeyringPassword = "halvex-test-keyring";
constexpr auto kTimeout = 10000ms;

using StringMap = QMap<QString, QString>;

// ---- QtKeychain, each job run to its end ----------------------------------------------

struct KeychainResult {
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

KeychainResult runKeychainJob(QKeychain::Job* job)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QSignalSpy finished(job, &QKeychain::Job::finished);
    job->start();
    KeychainResult result;
    if (finished.wait(10000)) {
        result.error = job->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
            result.text = read->textData();
    }
    delete job;
    return result;
}

KeychainResult keychainRead(const QString& key)
{
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(key);
    return runKeychainJob(job);
}

QKeychain::Error keychainWrite(const QString& key, const QString& value)
{
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setKey(key);
    job->setTextData(value);
    return runKeychainJob(job).error;
}

QKeychain::Error keychainDelete(const QString& key)
{
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setKey(key);
    return runKeychainJob(job).error;
}

// ---- the keyring as the test sees it, over a plain session of its own -----------------

struct StoredItem {
    QString label;
    StringMap attributes;
    QString contentType;
    QByteArray value;
};

class KeyringView {
public:
    KeyringView()
    {
        QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage reply = _bus.call(open);
        if (reply.type() == QDBusMessage::ReplyMessage)
            _session = reply.arguments().at(1).value<QDBusObjectPath>();
    }

    bool isOpen() const { return !_session.path().isEmpty(); }

    // Every item filed for `key` by this test's service name, locked or not.
    QList<QDBusObjectPath> items(const QString& key) const
    {
        QDBusMessage search = serviceCall(QStringLiteral("SearchItems"));
        search << QVariant::fromValue(StringMap{{QStringLiteral("user"), key}, {QStringLiteral("server"), kService}});
        const QDBusMessage reply = _bus.call(search);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {};
        return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0))
            + qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    }

    StoredItem item(const QDBusObjectPath& path) const
    {
        StoredItem item;
        item.label = property(path, QStringLiteral("Label")).toString();
        item.attributes = qdbus_cast<StringMap>(property(path, QStringLiteral("Attributes")));
        QDBusMessage get = QDBusMessage::createMethodCall(kBusName, path.path(), QStringLiteral("org.freedesktop.Secret.Item"),
                                                          QStringLiteral("GetSecret"));
        get << QVariant::fromValue(_session);
        const QDBusMessage reply = _bus.call(get);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            const QDBusArgument secret = reply.arguments().at(0).value<QDBusArgument>();
            QDBusObjectPath session;
            QByteArray parameters;
            secret.beginStructure();
            secret >> session >> parameters >> item.value >> item.contentType;
            secret.endStructure();
        }
        return item;
    }

    QDBusObjectPath defaultCollection() const
    {
        QDBusMessage read = serviceCall(QStringLiteral("ReadAlias"));
        read << QStringLiteral("default");
        const QDBusMessage reply = _bus.call(read);
        return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().at(0).value<QDBusObjectPath>()
                                                          : QDBusObjectPath();
    }

    // Points the "default" alias at `collection`; "/" removes it.
    bool setDefaultAlias(const QDBusObjectPath& collection) const
    {
        QDBusMessage set = serviceCall(QStringLiteral("SetAlias"));
        set << QStringLiteral("default") << QVariant::fromValue(collection);
        return _bus.call(set).type() == QDBusMessage::ReplyMessage && defaultCollection() == collection;
    }

    bool isLocked(const QDBusObjectPath& collection) const
    {
        return property(collection, QStringLiteral("Locked"), QStringLiteral("org.freedesktop.Secret.Collection")).toBool();
    }

    bool lock(const QDBusObjectPath& collection) const
    {
        QDBusMessage lock = serviceCall(QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{collection});
        return _bus.call(lock).type() == QDBusMessage::ReplyMessage && isLocked(collection);
    }

    // Unlocks without a prompt, through gnome-keyring's own interface for that.
    bool unlockWithPassword(const QDBusObjectPath& collection) const
    {
        QDBusMessage unlock = QDBusMessage::createMethodCall(
            kBusName, kServicePath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        QDBusArgument secret;
        secret.beginStructure();
        secret << _session << QByteArray() << kKeyringPassword << QStringLiteral("text/plain");
        secret.endStructure();
        unlock << QVariant::fromValue(collection) << QVariant::fromValue(secret);
        return _bus.call(unlock).type() == QDBusMessage::ReplyMessage && !isLocked(collection);
    }

private:
    static QDBusMessage serviceCall(const QString& method)
    {
        return QDBusMessage::createMethodCall(kBusName, kServicePath, kServiceIface, method);
    }

    QVariant property(const QDBusObjectPath& path, const QString& name,
                      const QString& iface = QStringLiteral("org.freedesktop.Secret.Item")) const
    {
        QDBusMessage get = QDBusMessage::createMethodCall(kBusName, path.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << iface << name;
        const QDBusMessage reply = _bus.call(get);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    QDBusConnection _bus = QDBusConnection::sessionBus();
    QDBusObjectPath _session;
};

ss::ReadResult clientRead(const QString& key, std::chrono::milliseconds timeout = kTimeout)
{
    return QCoro::waitFor(ss::read(kService, key, timeout));
}

ss::Status clientWrite(const QString& key, const QString& value, std::chrono::milliseconds timeout = kTimeout)
{
    return QCoro::waitFor(ss::write(kService, key, value, timeout));
}

ss::Status clientRemove(const QString& key, std::chrono::milliseconds timeout = kTimeout)
{
    return QCoro::waitFor(ss::remove(kService, key, timeout));
}

} // namespace

class TestSecretService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qDBusRegisterMetaType<StringMap>();
        if (!test::keyringAvailable())
            QSKIP("no Secret Service on the session bus (run under scripts/with-test-session)");
    }

    // QtKeychain 0.13's own choice of backend: KWallet on a KDE 4 or Plasma 5 session as it
    // detects them (where QtKeychain stays in use), the Secret Service everywhere else.
    void desktopRule_data()
    {
        QTest::addColumn<QByteArray>("currentDesktop");
        QTest::addColumn<QByteArray>("desktopSession");
        QTest::addColumn<QByteArray>("kdeVersion");
        QTest::addColumn<QByteArray>("kdeFullSession");
        QTest::addColumn<QByteArray>("gnomeSessionId");
        QTest::addColumn<bool>("secretService");
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << QByteArray() << true;
        QTest::newRow("GNOME") << QByteArray("GNOME") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << true;
        QTest::newRow("Plasma 5") << QByteArray("KDE") << QByteArray() << QByteArray("5") << QByteArray() << QByteArray() << false;
        QTest::newRow("KDE 4") << QByteArray("KDE") << QByteArray() << QByteArray("4") << QByteArray() << QByteArray() << false;
        // Plasma 6 is unknown to QtKeychain 0.13, which used libsecret there.
        QTest::newRow("Plasma 6") << QByteArray("KDE") << QByteArray() << QByteArray("6") << QByteArray() << QByteArray() << true;
        QTest::newRow("KDE without version") << QByteArray("KDE") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << true;
        QTest::newRow("session kde, Plasma 5") << QByteArray("ubuntu:KDE") << QByteArray("kde") << QByteArray("5") << QByteArray() << QByteArray() << false;
        QTest::newRow("session kde4") << QByteArray() << QByteArray("kde4") << QByteArray() << QByteArray() << QByteArray() << false;
        QTest::newRow("ubuntu GNOME") << QByteArray("ubuntu:GNOME") << QByteArray("ubuntu") << QByteArray() << QByteArray() << QByteArray() << true;
        QTest::newRow("XFCE before KDE variables") << QByteArray("XFCE") << QByteArray() << QByteArray("5") << QByteArray("true") << QByteArray() << true;
        QTest::newRow("xubuntu session") << QByteArray() << QByteArray("xubuntu") << QByteArray("5") << QByteArray("true") << QByteArray() << true;
        QTest::newRow("KDE_FULL_SESSION, Plasma 5") << QByteArray("X-Cinnamon") << QByteArray("cinnamon") << QByteArray("5") << QByteArray("true") << QByteArray() << false;
        QTest::newRow("GNOME session id before KDE") << QByteArray() << QByteArray() << QByteArray("5") << QByteArray("true") << QByteArray("this-is-deprecated") << true;
    }

    void desktopRule()
    {
        const char* names[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_SESSION_VERSION", "KDE_FULL_SESSION",
                               "GNOME_DESKTOP_SESSION_ID"};
        QByteArray saved[5];
        bool wasSet[5];
        for (int i = 0; i < 5; ++i) {
            wasSet[i] = qEnvironmentVariableIsSet(names[i]);
            saved[i] = qgetenv(names[i]);
        }
        const auto restore = qScopeGuard([&] {
            for (int i = 0; i < 5; ++i)
                wasSet[i] ? qputenv(names[i], saved[i]) : qunsetenv(names[i]);
        });
        QFETCH(QByteArray, currentDesktop);
        QFETCH(QByteArray, desktopSession);
        QFETCH(QByteArray, kdeVersion);
        QFETCH(QByteArray, kdeFullSession);
        QFETCH(QByteArray, gnomeSessionId);
        const QByteArray values[] = {currentDesktop, desktopSession, kdeVersion, kdeFullSession, gnomeSessionId};
        for (int i = 0; i < 5; ++i)
            values[i].isEmpty() ? qunsetenv(names[i]) : qputenv(names[i], values[i]);
        QFETCH(bool, secretService);
        QCOMPARE(ss::appliesToThisSession(), secretService);
    }

    // Entries QtKeychain wrote are read, replaced and removed by the client, and the
    // client's entries are read and removed by QtKeychain; both file them alike.
    void compatibleWithQtKeychain_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain text") << QStringLiteral("tok-3f9a1c");
        QTest::newRow("empty") << QString();
        QTest::newRow("non-ASCII") << QStringLiteral("clé ключ 鍵 🔑");
        QString longValue;
        for (int i = 0; i < 1000; ++i)
            longValue += QStringLiteral("%1-é-0123456789abcdef;").arg(i);
        QTest::newRow("long") << longValue;
    }

    void compatibleWithQtKeychain()
    {
        QFETCH(QString, value);
        const QString key = QStringLiteral("compat_") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_');
        const QString replacement = value + QStringLiteral("-replaced");
        KeyringView view;
        QVERIFY(view.isOpen());

        // Written by QtKeychain, read by the client.
        QCOMPARE(keychainWrite(key, value), QKeychain::NoError);
        const QList<QDBusObjectPath> written = view.items(key);
        QCOMPARE(written.size(), 1);
        const StoredItem reference = view.item(written.first());
        QCOMPARE(reference.value, value.toUtf8());
        const ss::ReadResult read = clientRead(key);
        QCOMPARE(read.status, ss::Status::Ok);
        QCOMPARE(read.value, value);

        // Replaced by the client: still one item, filed as QtKeychain files it.
        QCOMPARE(clientWrite(key, replacement), ss::Status::Ok);
        const QList<QDBusObjectPath> replaced = view.items(key);
        QCOMPARE(replaced.size(), 1);
        const StoredItem ours = view.item(replaced.first());
        QCOMPARE(ours.label, reference.label);
        QCOMPARE(ours.attributes, reference.attributes);
        QCOMPARE(ours.contentType, reference.contentType);
        QCOMPARE(ours.value, replacement.toUtf8());
        const KeychainResult afterReplace = keychainRead(key);
        QCOMPARE(afterReplace.error, QKeychain::NoError);
        QCOMPARE(afterReplace.text, replacement);

        // Removed by the client.
        QCOMPARE(clientRemove(key), ss::Status::Ok);
        QVERIFY(view.items(key).isEmpty());
        QCOMPARE(keychainRead(key).error, QKeychain::EntryNotFound);

        // Written afresh by the client, read and removed by QtKeychain.
        QCOMPARE(clientWrite(key, value), ss::Status::Ok);
        const KeychainResult fresh = keychainRead(key);
        QCOMPARE(fresh.error, QKeychain::NoError);
        QCOMPARE(fresh.text, value);
        QCOMPARE(keychainDelete(key), QKeychain::NoError);
        QCOMPARE(clientRead(key).status, ss::Status::NotFound);
    }

    void missingEntry()
    {
        const QString key = QStringLiteral("never_written");
        QCOMPARE(clientRead(key).status, ss::Status::NotFound);
        QCOMPARE(clientRemove(key), ss::Status::Ok);
    }

    // The client's secrets cross the bus encrypted: a monitor on the bus sees neither the
    // written nor the read value, while it does see one sent over a plain session.
    void secretsCrossTheBusEncrypted()
    {
        const QString key = QStringLiteral("on_the_wire");
        const QString secret = QStringLiteral("wire-secret-7Qx2");
        QProcess monitor;
        monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--session")});
        if (!monitor.waitForStarted(5000))
            QSKIP("dbus-monitor is not installed");
        QByteArray seen;
        // The monitor is listening once it reports losing its own bus name.
        QTRY_VERIFY_WITH_TIMEOUT((seen += monitor.readAllStandardOutput()).contains("NameLost"), 10000);

        QCOMPARE(clientWrite(key, secret), ss::Status::Ok);
        QCOMPARE(clientRead(key).value, secret);
        QCOMPARE(ss::sessionAlgorithm(), QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7"));

        // The control: the same value read over the test's own plain session shows up.
        KeyringView view;
        const QList<QDBusObjectPath> items = view.items(key);
        QCOMPARE(items.size(), 1);
        QCOMPARE(view.item(items.first()).value, secret.toUtf8());
        // A search for a marker ends what the monitor has to report.
        view.items(QStringLiteral("end-of-monitoring"));
        QTRY_VERIFY_WITH_TIMEOUT((seen += monitor.readAllStandardOutput()).contains("end-of-monitoring"), 10000);
        monitor.kill();
        monitor.waitForFinished();

        QVERIFY(seen.contains("member=CreateItem"));
        QVERIFY(seen.count("member=GetSecret") >= 2); // the client's, then the control's
        // Once, in the answer to the control; never in the client's own calls.
        QCOMPARE(seen.count(secret.toUtf8()), 1);
        QCOMPARE(clientRemove(key), ss::Status::Ok);
    }

    // A locked collection: the client asks to unlock it through the service's prompt.
    // gnome-keyring in the test session has no prompter to show it, so it dismisses the
    // prompt at once: the client reports the entry as denied, well within its time, and
    // works again once the collection is unlocked.
    void lockedCollection()
    {
        const QString key = QStringLiteral("behind_the_lock");
        KeyringView view;
        const QDBusObjectPath collection = view.defaultCollection();
        QVERIFY(!collection.path().isEmpty() && collection.path() != QStringLiteral("/"));
        QCOMPARE(clientWrite(key, QStringLiteral("locked-away")), ss::Status::Ok);

        QVERIFY(view.lock(collection));
        const auto unlockAgain = qScopeGuard([&] { view.unlockWithPassword(collection); });
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(clientRead(key, 5000ms).status, ss::Status::Denied);
        QCOMPARE(clientWrite(key, QStringLiteral("new"), 5000ms), ss::Status::Denied);
        QCOMPARE(clientRemove(key, 5000ms), ss::Status::Denied);
        QVERIFY2(elapsed.elapsed() < 5000, "the dismissed prompts were not noticed at once");
        QVERIFY(view.isLocked(collection));

        QVERIFY(view.unlockWithPassword(collection));
        QCOMPARE(clientRead(key).value, QStringLiteral("locked-away"));
        QCOMPARE(clientRemove(key), ss::Status::Ok);
    }

    // No default collection: like libsecret, the client asks the service to create one,
    // which goes through a prompt; dismissed here (no prompter), the write is denied at
    // once and nothing is filed elsewhere.
    void noDefaultCollection()
    {
        const QString key = QStringLiteral("no_default");
        KeyringView view;
        const QDBusObjectPath login = view.defaultCollection();
        QVERIFY(!login.path().isEmpty() && login.path() != QStringLiteral("/"));
        QVERIFY(view.setDefaultAlias(QDBusObjectPath(QStringLiteral("/"))));
        const auto restore = qScopeGuard([&] { view.setDefaultAlias(login); });

        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(clientWrite(key, QStringLiteral("nowhere"), 5000ms), ss::Status::Denied);
        QVERIFY2(elapsed.elapsed() < 5000, "the dismissed prompt was not noticed at once");
        QVERIFY(view.items(key).isEmpty());

        QVERIFY(view.setDefaultAlias(login));
        QCOMPARE(clientWrite(key, QStringLiteral("somewhere"), 5000ms), ss::Status::Ok);
        QCOMPARE(clientRemove(key), ss::Status::Ok);
    }
};

QTEST_GUILESS_MAIN(TestSecretService)
#include "tst_secret_service.moc"
