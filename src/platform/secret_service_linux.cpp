#include "platform/secret_service_linux.h"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>
#include <QDeadlineTimer>
#include <QDebug>
#include <QMap>
#include <QObject>
#include <QVariantMap>

#include <qcoro/qcorosignal.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

namespace halvex::platform::secret_service {

// The Secret Service's Secret struct (oayays): the session it is encoded for, the
// algorithm's parameters (the AES IV here), the encoded value and its content type.
struct WireSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument& operator<<(QDBusArgument& arg, const WireSecret& s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, WireSecret& s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

} // namespace halvex::platform::secret_service

Q_DECLARE_METATYPE(halvex::platform::secret_service::WireSecret)

namespace halvex::platform::secret_service {

namespace {

using StringMap = QMap<QString, QString>;

const QString kBusName = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemIface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptIface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kDhAlgorithm = QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7");
const QString kPlainAlgorithm = QStringLiteral("plain");
const QString kNoPath = QStringLiteral("/");
const QString kIsLocked = QStringLiteral("org.freedesktop.Secret.Error.IsLocked");
const QString kNotSupported = QStringLiteral("org.freedesktop.DBus.Error.NotSupported");

// What QtKeychain's libsecret backend files its entries under.
const QString kSchemaName = QStringLiteral("org.qt.keychain");
const QString kTextType = QStringLiteral("plaintext");
const QString kBinaryType = QStringLiteral("base64");
const QString kContentType = QStringLiteral("text/plain");
// libsecret's label for the default collection when it has to create one.
const QString kDefaultCollectionLabel = QStringLiteral("Default keyring");

constexpr int kAesKeyBytes = 16;
constexpr int kAesBlockBytes = 16;
constexpr int kDhPrimeBytes = 128;

void wipe(QByteArray& bytes)
{
    // Bytes still shared with another copy are cleared by that copy's last holder.
    if (!bytes.isEmpty() && bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<WireSecret>();
        qDBusRegisterMetaType<StringMap>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The session shared by every call of this process: opened on first need, forgotten
// (and its key cleared) when a call fails, so that the next one opens a fresh one.
struct Session {
    QDBusObjectPath path;
    QByteArray aesKey; // empty for a plain session
    QString algorithm;
};

std::optional<Session>& currentSession()
{
    static std::optional<Session> session;
    return session;
}

void forgetSession()
{
    auto& session = currentSession();
    if (session)
        wipe(session->aesKey);
    session.reset();
}

// ---- D-Bus plumbing -----------------------------------------------------------------

QDBusMessage serviceCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kBusName, kServicePath, kServiceIface, method);
}

// Sends `message` and waits for its answer, at most until `deadline`. QtDBus drops an
// answer that comes later, so a late keyring touches nothing of ours.
QCoro::Task<QDBusMessage> callAsync(QDBusMessage message, QDeadlineTimer deadline)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no session bus"));
    const qint64 left = deadline.remainingTime();
    if (left == 0)
        co_return message.createErrorReply(QDBusError::Timeout, QStringLiteral("the keyring did not answer in time"));
    QDBusPendingCallWatcher watcher(bus.asyncCall(message, int(qMin<qint64>(left, INT_MAX))));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_return watcher.reply();
}

bool isReply(const QDBusMessage& m)
{
    return m.type() == QDBusMessage::ReplyMessage;
}

QDBusVariant asDBusVariant(const QVariant& v)
{
    return v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>() : QDBusVariant(v);
}

QList<QDBusObjectPath> pathList(const QVariant& v)
{
    return qdbus_cast<QList<QDBusObjectPath>>(v);
}

// Waits for a prompt's Completed signal.
class PromptWaiter : public QObject {
    Q_OBJECT
public:
    bool completed = false;
    bool dismissed = true;
    QVariant result;

Q_SIGNALS:
    void done();

public Q_SLOTS:
    void onCompleted(bool wasDismissed, const QDBusVariant& value)
    {
        completed = true;
        dismissed = wasDismissed;
        result = value.variant();
        Q_EMIT done();
    }
};

struct PromptOutcome {
    Status status = Status::Failed;
    QVariant result;
};

// Runs the prompt at `promptPath` (e.g. "unlock the keyring") and waits for the user's
// answer until `deadline`; a prompt still open then is dismissed.
QCoro::Task<PromptOutcome> runPrompt(QDBusObjectPath promptPath, QDeadlineTimer deadline)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    PromptWaiter waiter;
    const QString path = promptPath.path();
    if (!bus.connect(kBusName, path, kPromptIface, QStringLiteral("Completed"), &waiter,
                     SLOT(onCompleted(bool, QDBusVariant))))
        co_return PromptOutcome{};
    QDBusMessage prompt = QDBusMessage::createMethodCall(kBusName, path, kPromptIface, QStringLiteral("Prompt"));
    prompt << QString(); // no parent window to attach the prompt to
    const QDBusMessage reply = co_await callAsync(prompt, deadline);
    if (isReply(reply) && !waiter.completed) {
        const std::chrono::milliseconds left{qMax<qint64>(deadline.remainingTime(), 0)};
        co_await qCoro(&waiter, &PromptWaiter::done, left);
    }
    bus.disconnect(kBusName, path, kPromptIface, QStringLiteral("Completed"), &waiter,
                   SLOT(onCompleted(bool, QDBusVariant)));
    if (!waiter.completed) {
        // Nobody answered in time: take the prompt off the screen, without waiting.
        const QDBusMessage dismiss = QDBusMessage::createMethodCall(kBusName, path, kPromptIface, QStringLiteral("Dismiss"));
        bus.send(dismiss);
        co_return PromptOutcome{};
    }
    if (waiter.dismissed)
        co_return PromptOutcome{Status::Denied, {}};
    co_return PromptOutcome{Status::Ok, waiter.result};
}

// The end of a call that may ask for a prompt: its answer's object path at `argument`
// is "/" when none is needed, else the prompt is run and its outcome is the call's.
QCoro::Task<Status> throughPrompt(QDBusMessage reply, int argument, QDeadlineTimer deadline)
{
    if (!isReply(reply) || reply.arguments().size() <= argument)
        co_return Status::Failed;
    const QDBusObjectPath promptPath = reply.arguments().at(argument).value<QDBusObjectPath>();
    if (promptPath.path() == kNoPath)
        co_return Status::Ok;
    const PromptOutcome outcome = co_await runPrompt(promptPath, deadline);
    co_return outcome.status;
}

// Unlocks `paths` (items or collections), through the service's prompt when it asks.
QCoro::Task<Status> unlock(QList<QDBusObjectPath> paths, QDeadlineTimer deadline)
{
    QDBusMessage call = serviceCall(QStringLiteral("Unlock"));
    call << QVariant::fromValue(paths);
    const QDBusMessage reply = co_await callAsync(call, deadline);
    const Status status = co_await throughPrompt(reply, 1, deadline);
    co_return status;
}

// ---- session and secret encoding ------------------------------------------------------

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnClearFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// The Diffie-Hellman half of the session: 1024-bit MODP group 2 (RFC 2409), generator 2.
struct DhExchange {
    BnPtr prime{BN_get_rfc2409_prime_1024(nullptr)};
    BnPtr privateKey{BN_secure_new()};
    QByteArray publicKey;

    bool generate()
    {
        std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
        BnPtr generator(BN_new());
        BnPtr pub(BN_new());
        if (!prime || !privateKey || !ctx || !generator || !pub || !BN_set_word(generator.get(), 2))
            return false;
        // Below 2^1023 and so below the prime, whose top bit is set.
        if (!BN_priv_rand(privateKey.get(), 1023, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)
            || !BN_mod_exp(pub.get(), generator.get(), privateKey.get(), prime.get(), ctx.get()))
            return false;
        publicKey.resize(BN_num_bytes(pub.get()));
        BN_bn2bin(pub.get(), reinterpret_cast<unsigned char*>(publicKey.data()));
        return true;
    }

    // The AES key: HKDF-SHA256 (no salt, no info) of the shared secret, written as
    // big-endian bytes padded to the prime's length.
    QByteArray deriveKey(const QByteArray& peerPublic) const
    {
        std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
        BnPtr peer(BN_bin2bn(reinterpret_cast<const unsigned char*>(peerPublic.constData()),
                             int(peerPublic.size()), nullptr));
        BnPtr shared(BN_secure_new());
        BnPtr upper(BN_dup(prime.get()));
        if (!ctx || !peer || !shared || !upper || !BN_sub_word(upper.get(), 1))
            return {};
        // A peer value of 0, 1 or p-1 and above would give a guessable secret.
        if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) >= 0)
            return {};
        if (!BN_mod_exp(shared.get(), peer.get(), privateKey.get(), prime.get(), ctx.get()))
            return {};
        QByteArray ikm(kDhPrimeBytes, '\0');
        if (BN_bn2binpad(shared.get(), reinterpret_cast<unsigned char*>(ikm.data()), kDhPrimeBytes) != kDhPrimeBytes) {
            wipe(ikm);
            return {};
        }
        QByteArray key(kAesKeyBytes, '\0');
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), size_t(ikm.size())),
            OSSL_PARAM_construct_end(),
        };
        const bool ok = kctx
            && EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()), params) == 1;
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
        wipe(ikm);
        if (!ok)
            wipe(key);
        return key;
    }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC with PKCS#7 padding, as the session's algorithm has it.
std::optional<QByteArray> aes(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& input)
{
    if (key.size() != kAesKeyBytes || iv.size() != kAesBlockBytes)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                             reinterpret_cast<const unsigned char*>(key.constData()),
                             reinterpret_cast<const unsigned char*>(iv.constData()), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    QByteArray out(input.size() + kAesBlockBytes, '\0');
    int n = 0;
    int tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(input.constData()), int(input.size())) != 1
        || EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
        wipe(out);
        return std::nullopt;
    }
    out.truncate(n + tail);
    return out;
}

// Opens the session (or reuses the open one): the encrypted algorithm, and the plain one
// only when the service does not support that.
QCoro::Task<std::optional<Session>> ensureSession(QDeadlineTimer deadline)
{
    // A copy: QCoro's Task moves from an lvalue given to co_return.
    if (currentSession()) {
        std::optional<Session> open = currentSession();
        co_return open;
    }

    DhExchange dh;
    if (!dh.generate())
        co_return std::nullopt;
    QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
    open << kDhAlgorithm << QVariant::fromValue(QDBusVariant(dh.publicKey));
    const QDBusMessage reply = co_await callAsync(open, deadline);
    if (isReply(reply) && reply.arguments().size() >= 2) {
        const QByteArray peer = asDBusVariant(reply.arguments().at(0)).variant().toByteArray();
        Session session{reply.arguments().at(1).value<QDBusObjectPath>(), dh.deriveKey(peer), kDhAlgorithm};
        if (session.aesKey.isEmpty())
            co_return std::nullopt;
        currentSession() = session;
        co_return session;
    }
    if (reply.errorName() != kNotSupported)
        co_return std::nullopt;

    qDebug().noquote() << "[Secrets] the keyring offers no encrypted session; using a plain one";
    QDBusMessage openPlain = serviceCall(QStringLiteral("OpenSession"));
    openPlain << kPlainAlgorithm << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage plainReply = co_await callAsync(openPlain, deadline);
    if (!isReply(plainReply) || plainReply.arguments().size() < 2)
        co_return std::nullopt;
    Session plain{plainReply.arguments().at(1).value<QDBusObjectPath>(), {}, kPlainAlgorithm};
    currentSession() = plain;
    co_return plain;
}

std::optional<WireSecret> encode(const Session& session, const QString& text)
{
    QByteArray plain = text.toUtf8();
    WireSecret secret{session.path, {}, {}, kContentType};
    if (session.aesKey.isEmpty()) {
        secret.value = plain;
        return secret;
    }
    secret.parameters.resize(kAesBlockBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.parameters.data()), kAesBlockBytes) != 1) {
        wipe(plain);
        return std::nullopt;
    }
    std::optional<QByteArray> sealed = aes(true, session.aesKey, secret.parameters, plain);
    wipe(plain);
    if (!sealed)
        return std::nullopt;
    secret.value = *sealed;
    return secret;
}

std::optional<QByteArray> decode(const Session& session, const WireSecret& secret)
{
    if (session.aesKey.isEmpty())
        return secret.value;
    return aes(false, session.aesKey, secret.parameters, secret.value);
}

// ---- items ---------------------------------------------------------------------------

StringMap lookupAttributes(const QString& service, const QString& key)
{
    // QtKeychain's schema does not match on its name: the schema attribute is written but
    // not searched for.
    return StringMap{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}};
}

struct Found {
    Status status = Status::Failed;
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
};

QCoro::Task<Found> search(StringMap attributes, QDeadlineTimer deadline)
{
    QDBusMessage call = serviceCall(QStringLiteral("SearchItems"));
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply = co_await callAsync(call, deadline);
    if (!isReply(reply) || reply.arguments().size() < 2)
        co_return Found{};
    co_return Found{Status::Ok, pathList(reply.arguments().at(0)), pathList(reply.arguments().at(1))};
}

QCoro::Task<ReadResult> readItem(QDBusObjectPath item, QDeadlineTimer deadline)
{
    const std::optional<Session> session = co_await ensureSession(deadline);
    if (!session)
        co_return ReadResult{};
    QDBusMessage call = QDBusMessage::createMethodCall(kBusName, item.path(), kItemIface, QStringLiteral("GetSecret"));
    call << QVariant::fromValue(session->path);
    const QDBusMessage reply = co_await callAsync(call, deadline);
    if (!isReply(reply) || reply.arguments().isEmpty())
        co_return ReadResult{};
    WireSecret secret = qdbus_cast<WireSecret>(reply.arguments().at(0));
    std::optional<QByteArray> plain = decode(*session, secret);
    wipe(secret.value);
    if (!plain)
        co_return ReadResult{};
    ReadResult result{Status::Ok, QString::fromUtf8(*plain)};
    wipe(*plain);
    co_return result;
}

// The collection the "default" alias names; created (through its prompt) when there is
// none, as libsecret does on a first store.
QCoro::Task<std::optional<QDBusObjectPath>> defaultCollection(QDeadlineTimer deadline, Status& status)
{
    QDBusMessage readAlias = serviceCall(QStringLiteral("ReadAlias"));
    readAlias << QStringLiteral("default");
    const QDBusMessage aliasReply = co_await callAsync(readAlias, deadline);
    if (!isReply(aliasReply) || aliasReply.arguments().isEmpty())
        co_return std::nullopt;
    const QDBusObjectPath alias = aliasReply.arguments().at(0).value<QDBusObjectPath>();
    if (alias.path() != kNoPath)
        co_return alias;

    QDBusMessage create = serviceCall(QStringLiteral("CreateCollection"));
    const QVariantMap properties{{QStringLiteral("org.freedesktop.Secret.Collection.Label"), kDefaultCollectionLabel}};
    create << properties << QStringLiteral("default");
    const QDBusMessage created = co_await callAsync(create, deadline);
    if (!isReply(created) || created.arguments().size() < 2)
        co_return std::nullopt;
    const QDBusObjectPath collection = created.arguments().at(0).value<QDBusObjectPath>();
    if (collection.path() != kNoPath)
        co_return collection;
    const QDBusObjectPath promptPath = created.arguments().at(1).value<QDBusObjectPath>();
    const PromptOutcome outcome = co_await runPrompt(promptPath, deadline);
    status = outcome.status;
    if (outcome.status != Status::Ok)
        co_return std::nullopt;
    const QDBusObjectPath made = asDBusVariant(outcome.result).variant().value<QDBusObjectPath>();
    if (made.path().isEmpty() || made.path() == kNoPath) {
        status = Status::Failed;
        co_return std::nullopt;
    }
    co_return made;
}

QCoro::Task<QDBusMessage> createItem(QDBusObjectPath collection, QVariantMap properties, WireSecret secret,
                                     QDeadlineTimer deadline)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kBusName, collection.path(),
                                                       QStringLiteral("org.freedesktop.Secret.Collection"),
                                                       QStringLiteral("CreateItem"));
    call << properties << QVariant::fromValue(secret) << true; // replace the item with the same attributes
    const QDBusMessage reply = co_await callAsync(call, deadline);
    co_return reply;
}

QCoro::Task<Status> deleteItem(QDBusObjectPath item, QDeadlineTimer deadline)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(kBusName, item.path(), kItemIface, QStringLiteral("Delete"));
    const QDBusMessage reply = co_await callAsync(call, deadline);
    const Status status = co_await throughPrompt(reply, 0, deadline);
    co_return status;
}

// Forgets the session after a failure (the service may have gone or been replaced).
Status settle(Status status)
{
    if (status == Status::Failed)
        forgetSession();
    return status;
}

QCoro::Task<ReadResult> readAs(QString service, QString key, QString type, QDeadlineTimer deadline)
{
    StringMap attributes = lookupAttributes(service, key);
    attributes.insert(QStringLiteral("type"), type);
    const Found found = co_await search(attributes, deadline);
    if (found.status != Status::Ok)
        co_return ReadResult{};
    if (found.unlocked.isEmpty() && found.locked.isEmpty())
        co_return ReadResult{Status::NotFound, {}};
    // Like libsecret: the first unlocked match, else the first locked one once unlocked.
    const QDBusObjectPath item = found.unlocked.isEmpty() ? found.locked.first() : found.unlocked.first();
    if (found.unlocked.isEmpty()) {
        const QList<QDBusObjectPath> toUnlock{item};
        const Status unlocked = co_await unlock(toUnlock, deadline);
        if (unlocked != Status::Ok)
            co_return ReadResult{unlocked, {}};
    }
    const ReadResult result = co_await readItem(item, deadline);
    co_return result;
}

} // namespace

bool appliesToThisSession()
{
    // QtKeychain 0.13's desktop detection (derived from Chromium's): the first of
    // XDG_CURRENT_DESKTOP, DESKTOP_SESSION and the GNOME/KDE session variables that
    // names a desktop decides. Only KDE 4 and Plasma 5 lead it to KWallet.
    enum Desktop { Kde4, Plasma5, Other };
    const auto kdeVersion = [] {
        const QByteArray v = qgetenv("KDE_SESSION_VERSION");
        return v == "5" ? Plasma5 : v == "4" ? Kde4 : Other;
    };
    const auto detect = [&]() -> Desktop {
        const QByteArray current = qgetenv("XDG_CURRENT_DESKTOP");
        if (current == "GNOME" || current == "Unity" || current == "XFCE")
            return Other;
        if (current == "KDE")
            return kdeVersion();
        const QByteArray session = qgetenv("DESKTOP_SESSION");
        if (session == "gnome")
            return Other;
        if (session == "kde")
            return kdeVersion();
        if (session == "kde4")
            return Kde4;
        if (session.contains("xfce") || session == "xubuntu")
            return Other;
        if (!qgetenv("GNOME_DESKTOP_SESSION_ID").isEmpty())
            return Other;
        if (!qgetenv("KDE_FULL_SESSION").isEmpty())
            return kdeVersion();
        return Other;
    };
    return detect() == Other;
}

QString sessionAlgorithm()
{
    const auto& session = currentSession();
    return session ? session->algorithm : QString();
}

QCoro::Task<ReadResult> read(QString service, QString key, std::chrono::milliseconds timeout)
{
    registerTypes();
    const QDeadlineTimer deadline(timeout);
    // QtKeychain looks for a text entry first, then for one it stored as binary (base64).
    ReadResult result = co_await readAs(service, key, kTextType, deadline);
    if (result.status == Status::NotFound) {
        result = co_await readAs(service, key, kBinaryType, deadline);
        if (result.status == Status::Ok) {
            QByteArray raw = result.value.toLatin1();
            QByteArray bytes = QByteArray::fromBase64(raw);
            result.value = QString::fromUtf8(bytes);
            wipe(raw);
            wipe(bytes);
        }
    }
    settle(result.status);
    co_return result;
}

QCoro::Task<Status> write(QString service, QString key, QString value, std::chrono::milliseconds timeout)
{
    registerTypes();
    const QDeadlineTimer deadline(timeout);
    const std::optional<Session> session = co_await ensureSession(deadline);
    if (!session)
        co_return settle(Status::Failed);
    Status collectionStatus = Status::Failed;
    const std::optional<QDBusObjectPath> collection = co_await defaultCollection(deadline, collectionStatus);
    if (!collection)
        co_return settle(collectionStatus);

    StringMap attributes = lookupAttributes(service, key);
    attributes.insert(QStringLiteral("type"), kTextType);
    attributes.insert(QStringLiteral("xdg:schema"), kSchemaName);
    const QVariantMap properties{
        {QStringLiteral("org.freedesktop.Secret.Item.Label"), service},
        {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)},
    };
    std::optional<WireSecret> secret = encode(*session, value);
    if (!secret)
        co_return settle(Status::Failed);

    QDBusMessage reply = co_await createItem(*collection, properties, *secret, deadline);
    if (reply.errorName() == kIsLocked) {
        const QList<QDBusObjectPath> toUnlock{*collection};
        const Status unlocked = co_await unlock(toUnlock, deadline);
        if (unlocked != Status::Ok) {
            wipe(secret->value);
            co_return settle(unlocked);
        }
        reply = co_await createItem(*collection, properties, *secret, deadline);
    }
    wipe(secret->value);
    const Status status = co_await throughPrompt(reply, 1, deadline);
    co_return settle(status);
}

QCoro::Task<Status> remove(QString service, QString key, std::chrono::milliseconds timeout)
{
    registerTypes();
    const QDeadlineTimer deadline(timeout);
    // Every entry for the key, whatever its type, as QtKeychain removes them.
    const StringMap attributes = lookupAttributes(service, key);
    const Found found = co_await search(attributes, deadline);
    if (found.status != Status::Ok)
        co_return settle(Status::Failed);
    // Locked entries are unlocked first so that signing out leaves none behind.
    if (!found.locked.isEmpty()) {
        const Status unlocked = co_await unlock(found.locked, deadline);
        if (unlocked != Status::Ok)
            co_return settle(unlocked);
    }
    Status status = Status::Ok;
    const QList<QDBusObjectPath> items = found.unlocked + found.locked;
    for (const QDBusObjectPath& item : items) {
        const Status deleted = co_await deleteItem(item, deadline);
        if (deleted != Status::Ok)
            status = deleted;
    }
    co_return settle(status);
}

} // namespace halvex::platform::secret_service

#include "secret_service_linux.moc"
