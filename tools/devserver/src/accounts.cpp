/*
 * Runs the accounts of the development server: sign-up, sign-in, emailed one-time codes, password
 * resets and a local imitation of Google sign-in. Users, sessions and code digests live in the
 * Store's database, while attempt counters, the outbox of sent codes and Google grants sit in
 * members of the object. The password flows normalise the address, ask a limiter, do the work,
 * then record the outcome under the same keys. An emailed code travels from issueCode to
 * checkCode. A Google sign-in travels from googleAuthorize through googleTokenExchange to
 * googleLogin, the later steps using up what the earlier ones handed out.
 */
#include "accounts.h"

#include "crypto_util.h"
#include "store.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>

namespace devserver {
namespace {

// The purposes are compared with the client's "purpose" field, stored in otp_codes and mixed into
// each code's digest. Changing a string therefore makes codes already issued under it unusable.
const QString kSignup = QStringLiteral("signup");
const QString kReset = QStringLiteral("reset");
// Caps the input of the password hash. Both setting a password and signing in check it before any
// hashing is done.
constexpr int kMaxPasswordLength = 1024;
// Sign-in failures are remembered this long after the last one; no wait is longer.
constexpr qint64 kForgetFailuresMs = 24 * 60 * 60 * 1000;
// Beyond this many wrong tries remembered, the per-client tries of codes are
// forgotten (the per-window counts still hold).
constexpr qsizetype kMaxCodeTries = 100000;

QString pairKey(const QString &email, const QString &client)
{
    return email + u'\n' + client;
}
// Longer names are cut to this length, not refused, both at sign-up and when a Google sign-in
// creates the account.
constexpr int kMaxNameLength = 200;

// The user-facing sentences for each sign-in "reason".
Answer reasonFailure(const QString &reason)
{
    // Built once, on the first call. A reason that is not listed here yields an empty message with
    // status 403, so a new reason needs an entry here and, if 403 does not suit it, a case in the
    // status below.
    static const QHash<QString, QString> messages{
        {QStringLiteral("invalid_credentials"), QStringLiteral("Wrong email or password.")},
        {QStringLiteral("wrong_app"),
         QStringLiteral("This is a host account — use the host app on your PC.")},
        {QStringLiteral("google_only"), QStringLiteral("This account uses Google Sign-In.")},
        {QStringLiteral("too_many_attempts"),
         QStringLiteral("Too many attempts. Wait a minute and try again.")},
        {QStringLiteral("account_suspended"), QStringLiteral("This account is suspended.")},
    };
    const int status = reason == QLatin1String("too_many_attempts") ? 429
        : reason == QLatin1String("invalid_credentials")             ? 401
                                                                     : 403;
    return fail(messages.value(reason), status, reason);
}

QString normalisedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

QString localPart(const QString &email)
{
    const qsizetype at = email.indexOf(u'@');
    return at < 0 ? email : email.left(at);
}

// Returns the sentence to show, or nothing if the password is acceptable. Lengths are in UTF-16
// units and the text is not trimmed, so spaces count: 8 and 1024 units pass, 7 and 1025 do not.
std::optional<QString> passwordProblem(const QString &password)
{
    if (password.size() < 8)
        return QStringLiteral("Password must be at least 8 characters.");
    if (password.size() > kMaxPasswordLength)
        return QStringLiteral("Password is too long.");
    return std::nullopt;
}

bool isLoopbackRedirect(const QUrl &url)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port() <= 0)
        return false;
    const QString host = url.host();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
        || host == QLatin1String("::1");
}

// Reads the columns by position, so the indexes must follow the order of kUserColumns. The query
// must already stand on a row.
UserRow rowFrom(const QSqlQuery &q)
{
    UserRow u;
    u.id = q.value(0).toLongLong();
    u.email = q.value(1).toString();
    u.name = q.value(2).toString();
    // A NULL hash, as stored for accounts created through Google, reads as an empty string.
    // login() relies on that to recognise an account without a password.
    u.passwordHash = q.value(3).toString();
    u.confirmed = q.value(4).toInt() != 0;
    u.appType = q.value(5).toString();
    u.avatar = q.value(6).toString();
    u.suspended = q.value(7).toInt() != 0;
    return u;
}

// The names carry the table prefix because userForToken() joins sessions, where a bare column name
// could be ambiguous. Add new columns at the end, and read them in rowFrom() at the matching
// index.
const QString kUserColumns = QStringLiteral(
    "users.id, users.email, users.name, users.password_hash, users.confirmed, users.app_type, "
    "users.avatar, users.suspended");

} // namespace

// The key for signing identity tokens is drawn afresh for each object, so a signature made by one
// instance does not verify under another's key.
Accounts::Accounts(Store &store, const ServerOptions &options)
    : m_store(store), m_options(options), m_jwtKey(crypto::randomBytes(32))
{
}

void Accounts::setSecret(const QByteArray &secret)
{
    // Derives a separate key for code digests instead of using the secret directly. Digests
    // already in the database match only while the same secret is set, so this belongs before the
    // first code is issued or checked.
    m_codeKey = crypto::hmacSha256(secret, QByteArrayLiteral("emailed code digest"));
}

// Counts the events of a key that are younger than the window, dropping the older ones on the way.
// An event exactly one window old no longer counts: with a window of 1000, an event at 5000 is
// gone at 6000.
int Accounts::RecentEvents::count(const QString &key, qint64 now, qint64 window)
{
    // find() is used, not operator[], so that merely asking about a key never creates an entry for
    // it.
    const auto it = m_times.find(key);
    if (it == m_times.end())
        return 0;
    it->removeIf([&](qint64 t) { return t <= now - window; });
    if (it->isEmpty()) {
        // Removing the emptied list keeps keys that went quiet from piling up in the map.
        m_times.erase(it);
        return 0;
    }
    return static_cast<int>(it->size());
}

// Records one event and keeps the newest "keep" of them. The count then stops rising at "keep",
// which is enough because callers pass the limit they later compare against: with a limit of 5,
// the sixth event pushes out the first and the count stays 5.
void Accounts::RecentEvents::add(const QString &key, qint64 now, qint64 window, int keep)
{
    if (m_times.size() > 20000) { // forget keys with nothing left in the window
        // Times are appended in order, so the last one is the newest, and if it has left the
        // window the whole list has. The empty test must come first, as last() needs an element.
        // Keys still in use stay, so the map can grow past the threshold.
        m_times.removeIf([&](const auto &it) { return it.value().isEmpty() || it.value().last() <= now - window; });
    }
    // Taken after the clean-up above, because removing entries from the map could invalidate the
    // reference.
    QList<qint64> &times = m_times[key];
    times.append(now);
    // A key never needs more than its largest limit's worth of times.
    while (times.size() > qMax(keep, 1))
        times.removeFirst();
}

// Returns a copy of the current run of failures, or an empty run once 24 hours have passed since
// its last failure. Being const, it leaves stale runs in place for add() to reset or remove.
Accounts::FailureRun Accounts::FailureRuns::get(const QString &key, qint64 now) const
{
    const FailureRun run = m_runs.value(key);
    return run.last + kForgetFailuresMs <= now ? FailureRun{} : run;
}

void Accounts::FailureRuns::add(const QString &key, qint64 now)
{
    if (m_runs.size() > 20000)
        m_runs.removeIf([now](const auto &it) { return it.value().last + kForgetFailuresMs <= now; });
    FailureRun &run = m_runs[key];
    // A run that has lapsed starts again from zero, so this failure becomes the first of a new
    // run. Each failure inside the period also extends it, because the period is measured from the
    // last one.
    if (run.last + kForgetFailuresMs <= now)
        run = {};
    ++run.failures;
    run.last = now;
}

// Only asks whether another code fits under the three limits: this client for this address, this
// client for all addresses, and everyone together. It records nothing, so a caller that goes on
// must call noteCodeIssued() itself.
bool Accounts::mayIssueCode(const QString &email, const QString &client)
{
    const qint64 now = nowMs();
    const qint64 w = m_options.codeWindowMs;
    // The address's limit holds each client apart: a stranger's requests use up
    // the stranger's share, never the owner's.
    return m_codesSent.count(QStringLiteral("p:") + pairKey(email, client), now, w) < m_options.codesPerAccount
        && m_codesSent.count(QStringLiteral("c:") + client, now, w) < m_options.codesPerClient
        && m_codesSent.count(QStringLiteral("*"), now, w) < m_options.codesOverall;
}

void Accounts::noteCodeIssued(const QString &email, const QString &client)
{
    const qint64 now = nowMs();
    const qint64 w = m_options.codeWindowMs;
    // The prefixes "p:" and "c:" and the key "*" keep the three kinds of count apart in one map.
    // They must be spelled as in mayIssueCode(), or the limit would look at a count that never
    // rises.
    m_codesSent.add(QStringLiteral("p:") + pairKey(email, client), now, w, m_options.codesPerAccount);
    m_codesSent.add(QStringLiteral("c:") + client, now, w, m_options.codesPerClient);
    m_codesSent.add(QStringLiteral("*"), now, w, m_options.codesOverall);
}

// Decides whether a guess is heard at all, before any code is looked at. A client at its own limit
// is refused outright. The shared limits refuse only clients that have already guessed wrong, so
// somebody else's guesses cannot shut out a newcomer.
bool Accounts::guessesExhausted(const QString &email, const QString &client)
{
    const qint64 now = nowMs();
    const qint64 w = m_options.codeWindowMs;
    // With guessesPerAccount at 10, say, a client with 10 wrong codes for this address is refused.
    // If others made those 10, a client with none for the address is still heard, but its first
    // wrong code closes the address to it until older guesses leave the window.
    const int pair = m_wrongCodes.count(QStringLiteral("p:") + pairKey(email, client), now, w);
    const int fromClient = m_wrongCodes.count(QStringLiteral("c:") + client, now, w);
    if (pair >= m_options.guessesPerAccount || fromClient >= m_options.guessesPerClient)
        return true;
    // Past the ceiling from all clients, only a client without wrong codes is heard.
    if (fromClient > 0 && m_wrongCodes.count(QStringLiteral("*"), now, w) >= m_options.guessesOverall)
        return true;
    // Past the address's limit, only a client without wrong codes for it is heard.
    return pair > 0 && m_wrongCodes.count(QStringLiteral("a:") + email, now, w) >= m_options.guessesPerAccount;
}

// One wrong code is entered under four keys, because guessesExhausted() judges it from four sides:
// the client for this address, the address from all clients, the client for all addresses, and
// everything together.
void Accounts::noteWrongCode(const QString &email, const QString &client)
{
    const qint64 now = nowMs();
    const qint64 w = m_options.codeWindowMs;
    m_wrongCodes.add(QStringLiteral("p:") + pairKey(email, client), now, w, m_options.guessesPerAccount);
    m_wrongCodes.add(QStringLiteral("a:") + email, now, w, m_options.guessesPerAccount);
    m_wrongCodes.add(QStringLiteral("c:") + client, now, w, m_options.guessesPerClient);
    m_wrongCodes.add(QStringLiteral("*"), now, w, m_options.guessesOverall);
}

Answer Accounts::tooManyCodes()
{
    return fail(QStringLiteral("Too many codes were asked for. Wait a while and try again."), 429);
}

Answer Accounts::tooManyGuesses()
{
    return fail(QStringLiteral("Too many wrong codes. Wait a while and try again."), 429);
}

// Digests "id:purpose:code", for example "7:signup:123456", under the server's key. Binding the
// user and the purpose means a sign-up code cannot serve as a reset code, nor one user's code for
// another. The key matters because six digits alone could be searched through in an instant if the
// digest were a plain hash.
QString Accounts::codeDigest(qint64 userId, const QString &purpose, const QString &code) const
{
    return QString::fromLatin1(
        crypto::hmacSha256(m_codeKey, QString::number(userId).toUtf8() + ':' + purpose.toUtf8() + ':'
                                          + code.toUtf8())
            .toHex());
}

bool Accounts::isValidEmail(const QString &email)
{
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s.]+(\\.[^@\\s.]+)+$"));
    const QString t = email.trimmed();
    return !t.isEmpty() && t.size() <= 254 && !t.contains(u' ') && pattern.match(t).hasMatch();
}

std::optional<UserRow> Accounts::findUser(const QString &email)
{
    // The address is normalised here as well, so callers may pass it as typed. The stored
    // addresses are lower case, and the comparison relies on that.
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kUserColumns
                                  + QStringLiteral(" FROM users WHERE email = ?"),
                              {normalisedEmail(email)});
    if (!q.next())
        return std::nullopt;
    return rowFrom(q);
}

std::optional<UserRow> Accounts::userById(qint64 id)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kUserColumns
                                  + QStringLiteral(" FROM users WHERE id = ?"),
                              {id});
    if (!q.next())
        return std::nullopt;
    return rowFrom(q);
}

std::optional<UserRow> Accounts::userForToken(const QString &token)
{
    // Refuses empty and overlong input before any hashing or database work.
    if (token.isEmpty() || token.size() > 512)
        return std::nullopt;
    // The token is looked up by its digest, which is what createSession() stored. The query does
    // not filter on the account's state: suspended and unconfirmed users are returned too, with
    // their flags set for the caller to judge.
    QSqlQuery q = m_store.run(QStringLiteral("SELECT ") + kUserColumns
                                  + QStringLiteral(" FROM sessions JOIN users ON users.id = "
                                                   "sessions.user_id WHERE sessions.token_hash = ?"),
                              {crypto::sha256Hex(token.toUtf8())});
    if (!q.next())
        return std::nullopt;
    return rowFrom(q);
}

QString Accounts::createSession(qint64 userId, const QJsonObject &body)
{
    // 32 random bytes, handed out once; only their digest is stored.
    const QString token = crypto::randomHex(32);
    // The device fields describe the session and are optional: a missing one is taken as empty,
    // and a long one is cut to 256 units so that a client cannot store text of any length.
    auto field = [&](const char *key) {
        return text(stringMember(body, QString::fromLatin1(key)).value_or(QString()).left(256));
    };
    m_store.exec(QStringLiteral("INSERT INTO sessions (token_hash, user_id, device_id, device_name, "
                                "platform, os_version, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                 {crypto::sha256Hex(token.toUtf8()), userId, field("deviceId"), field("deviceName"),
                  field("platform"), field("osVersion"), nowIso()});
    return token;
}

QJsonObject Accounts::accountData(const UserRow &user, const QString &token) const
{
    return QJsonObject{{QStringLiteral("token"), token},
                       {QStringLiteral("id"), user.id},
                       {QStringLiteral("name"), user.name},
                       {QStringLiteral("email"), user.email},
                       {QStringLiteral("avatar"), user.avatar}};
}

// Makes a code, stores its digest, and puts the readable code in the outbox. It checks no limit
// itself: callers go through mayIssueCode() and noteCodeIssued() first.
void Accounts::issueCode(const UserRow &user, const QString &purpose)
{
    const QString code = crypto::randomDigits(6);
    const qint64 now = nowMs();
    const qint64 expires = now + m_options.otpTtlMs;
    // checkCode() reads a single row for a user and purpose, so a new code is meant to take the
    // place of the earlier one. REPLACE does that through the table's uniqueness over the two.
    m_store.exec(QStringLiteral("INSERT OR REPLACE INTO otp_codes (user_id, purpose, code_hash, "
                                "expires_at, attempts_left) VALUES (?, ?, ?, ?, ?)"),
                 {user.id, purpose, codeDigest(user.id, purpose, code), expires, m_options.otpAttempts});
    // The outbox is the only place that keeps the code itself, for devCodes(). It holds the latest
    // 1000 codes and drops the oldest first.
    m_outbox.append({user.email, purpose, code, now, expires});
    if (m_outbox.size() > 1000)
        m_outbox.removeFirst();
    // The development server has no mail transport: its log is the mailbox.
    if (m_options.logCodes)
        qInfo().noquote() << "[mail] to" << user.email << "purpose" << purpose << "code" << code;
    else
        qInfo().noquote() << "[mail] to" << user.email << "purpose" << purpose
                          << "(code at the development endpoint)";
}

// Checks a code and, when "consume" is set, uses it up on success. The order matters: a missing or
// expired code is reported before any try is counted, and a client without tries left is turned
// away before the comparison, so even the right code no longer helps it.
Accounts::CodeCheck Accounts::checkCode(const UserRow &user, const QString &purpose,
                                        const QString &code, bool consume, const QString &client)
{
    QSqlQuery q = m_store.run(QStringLiteral("SELECT code_hash, expires_at FROM otp_codes "
                                             "WHERE user_id = ? AND purpose = ?"),
                              {user.id, purpose});
    if (!q.next())
        return CodeCheck::NotRequested;
    const QString stored = q.value(0).toString();
    const qint64 expires = q.value(1).toLongLong();
    const QVariantList key{user.id, purpose};
    const QString del = QStringLiteral("DELETE FROM otp_codes WHERE user_id = ? AND purpose = ?");
    // The moment of expiry itself already counts as expired. The row goes at once, so a second
    // attempt is told that no code was requested.
    if (nowMs() >= expires) {
        m_store.exec(del, key);
        return CodeCheck::Expired;
    }
    // Each client has its own tries of a code: a stranger's wrong ones do not use
    // up the owner's. To a client out of tries the code is gone.
    const QString triesKey = stored + u'\n' + client;
    // The key contains the digest of the code, so a fresh code starts with a full set of tries
    // without any reset.
    if (m_codeTries.value(triesKey) >= m_options.otpAttempts)
        return CodeCheck::NotRequested;
    const QString given = codeDigest(user.id, purpose, code.trimmed());
    // The comparison takes the same time wherever the digests differ, so timing tells nothing
    // about how close a guess came.
    if (!crypto::constantTimeEquals(given.toLatin1(), stored.toLatin1())) {
        if (m_codeTries.size() >= kMaxCodeTries)
            m_codeTries.clear();
        // With otpAttempts at 5, wrong tries one to four answer Wrong, the fifth answers
        // TooManyAttempts, and later ones get NotRequested from the check above.
        return ++m_codeTries[triesKey] >= m_options.otpAttempts ? CodeCheck::TooManyAttempts : CodeCheck::Wrong;
    }
    if (consume) {
        m_store.exec(del, key);
        // Drops the tries of every client for the used code, as they can never matter again. The
        // newline ends the digest, so only keys of this code match.
        m_codeTries.removeIf([&stored](const auto &it) { return it.key().startsWith(stored + u'\n'); });
    }
    return CodeCheck::Ok;
}

// Turns a failed check into an answer. Callers handle Ok themselves; it is listed only to make the
// switch complete.
Answer Accounts::codeFailure(CodeCheck check)
{
    switch (check) {
    case CodeCheck::NotRequested:
        return fail(QStringLiteral("OTP not requested. Request a new code."));
    case CodeCheck::Expired:
        return fail(QStringLiteral("OTP expired. Request a new code."));
    case CodeCheck::TooManyAttempts:
        return fail(QStringLiteral("Too many attempts. Request a new code."), 429);
    case CodeCheck::Wrong:
    case CodeCheck::Ok:
        break;
    }
    return fail(QStringLiteral("Invalid OTP."));
}

// Doubles the wait with each failure. With a slowdown of 1000 ms, a lockout of 60000 ms and
// loginMaxFailures at 5, one failure gives 1000, four give 8000, five give 60000 (more than the
// 16000 of the slowdown) and seven give 240000. The shifts stop at 24 and the result at 24 hours,
// so a wait never outlasts the memory of the failures.
qint64 Accounts::delayAfter(int failures) const
{
    if (failures <= 0)
        return 0;
    const int n = qMin(failures, 40);
    qint64 wait = m_options.loginSlowdownMs > 0 ? m_options.loginSlowdownMs << qMin(n - 1, 24) : 0;
    if (n >= m_options.loginMaxFailures)
        wait = qMax(wait, m_options.loginLockoutMs << qMin(n - m_options.loginMaxFailures, 24));
    return qMin(wait, kForgetFailuresMs);
}

// Tells whether a sign-in must wait, without recording anything. It runs before the password is
// checked, so during a wait even the right password is refused.
bool Accounts::throttled(const QString &email, const QString &client)
{
    const qint64 now = nowMs();
    const FailureRun pair = m_loginPairs.get(pairKey(email, client), now);
    const FailureRun fromClient = m_loginClients.get(client, now);
    const FailureRun onAccount = m_loginAccounts.get(email, now);
    // Each wait runs from the client's own last failure: a client without any is
    // never held back by the failures of others.
    if (pair.failures > 0 && now < pair.last + delayAfter(pair.failures))
        return true;
    // Below its limit over all addresses a client has no extra wait. At the limit the waits start
    // from the first step: with a limit of 20, the twentieth failure waits delayAfter(1) and the
    // twenty-third delayAfter(4).
    const int overClient = fromClient.failures - m_options.loginFailuresPerClient;
    if (overClient >= 0 && now < fromClient.last + delayAfter(overClient + 1))
        return true;
    const int overAccount = onAccount.failures - m_options.loginFailuresPerAccount;
    // The length of this wait comes from the failures of all clients on the account, but it starts
    // at this client's own last failure for the address.
    if (pair.failures > 0 && overAccount >= 0 && now < pair.last + delayAfter(overAccount + 1))
        return true;
    // Past the ceiling from all clients, only a client without failures is heard.
    return fromClient.failures > 0
        && m_loginFailures.count(QStringLiteral("*"), now, m_options.codeWindowMs) >= m_options.loginFailuresOverall;
}

// Every failure feeds all four counters read by throttled(). Unknown addresses are recorded in the
// same way as known ones, so the waits do not reveal which addresses have an account.
void Accounts::recordFailure(const QString &email, const QString &client)
{
    const qint64 now = nowMs();
    m_loginPairs.add(pairKey(email, client), now);
    m_loginClients.add(client, now);
    m_loginAccounts.add(email, now);
    m_loginFailures.add(QStringLiteral("*"), now, m_options.codeWindowMs, m_options.loginFailuresOverall);
}

// Creates an unconfirmed account, or takes over an existing unconfirmed one, and sends a code. No
// session is opened here; that happens in verifyOtp() once the code comes back.
Answer Accounts::signup(const QJsonObject &body, const QString &client)
{
    const auto name = stringMember(body, QStringLiteral("name"));
    const auto email = stringMember(body, QStringLiteral("email"));
    const auto password = stringMember(body, QStringLiteral("password"));
    if (!name || !email || !password)
        return fail(QStringLiteral("Name, email and password are required."), 400);
    const QString appType = stringMember(body, QStringLiteral("appType")).value_or(QStringLiteral("user"));
    if (appType != QLatin1String("user") && appType != QLatin1String("host"))
        return fail(QStringLiteral("Unknown app type."), 400);
    if (!isValidEmail(*email))
        return fail(QStringLiteral("Enter a valid email address."), 400);
    if (const auto problem = passwordProblem(*password))
        return fail(*problem, 400);
    const QString addr = normalisedEmail(*email);
    QString displayName = name->trimmed().left(kMaxNameLength);
    if (displayName.isEmpty())
        displayName = localPart(addr);

    auto existing = findUser(addr);
    // Checked before the limits, so a taken address costs the client none of its codes.
    if (existing && existing->confirmed)
        return fail(QStringLiteral("An account with this email already exists."), 409);
    // Asked before the password is hashed and anything is written, so a refused request leaves an
    // existing unconfirmed account as it was.
    if (!mayIssueCode(addr, client))
        return tooManyCodes();
    const auto hash = crypto::hashPassword(*password, m_options.fastPasswordHash);
    if (!hash)
        return fail(QStringLiteral("Could not create the account."), 500);
    if (existing) {
        // Not confirmed yet: whoever confirms the new code owns the account.
        m_store.exec(QStringLiteral("UPDATE users SET name = ?, password_hash = ?, app_type = ? "
                                    "WHERE id = ?"),
                     {displayName, *hash, appType, existing->id});
    } else {
        m_store.exec(QStringLiteral("INSERT INTO users (email, name, password_hash, confirmed, "
                                    "app_type, created_at) VALUES (?, ?, ?, 0, ?, ?)"),
                     {addr, displayName, *hash, appType, nowIso()});
    }
    // Read back for the id of a new row, which the code's digest and its row need. It also shows
    // whether the write took effect.
    existing = findUser(addr);
    if (!existing)
        return fail(QStringLiteral("Could not create the account."), 500);
    noteCodeIssued(addr, client);
    issueCode(*existing, kSignup);
    return ok({{QStringLiteral("requiresOtp"), true}, {QStringLiteral("email"), addr}});
}

// For sign-up a right code confirms the account and signs the user in. For a reset it only tells
// the client that the code is right, and resetPassword() does the change.
Answer Accounts::verifyOtp(const QJsonObject &body, const QString &client)
{
    const auto email = stringMember(body, QStringLiteral("email"));
    const auto otp = stringMember(body, QStringLiteral("otp"));
    const auto purpose = stringMember(body, QStringLiteral("purpose"));
    if (!email || !otp || !purpose)
        return fail(QStringLiteral("Email, OTP and purpose are required."), 400);
    if (*purpose != kSignup && *purpose != kReset)
        return fail(QStringLiteral("Unknown purpose."), 400);
    const QString addr = normalisedEmail(*email);
    // Counted for unknown addresses too, so the answers say nothing of an account.
    if (guessesExhausted(addr, client))
        return tooManyGuesses();
    const auto user = findUser(addr);
    if (!user) {
        noteWrongCode(addr, client);
        return codeFailure(CodeCheck::Wrong); // no hint whether the address has an account
    }
    if (*purpose == kReset) {
        // The same code is sent again with the new password, so it stays.
        const CodeCheck check = checkCode(*user, kReset, *otp, false, client);
        if (check != CodeCheck::Ok)
            noteWrongCode(addr, client);
        return check == CodeCheck::Ok ? ok() : codeFailure(check);
    }
    // Comes before the check of the code, so a suspended account neither uses up its code nor gets
    // a session.
    if (user->suspended)
        return reasonFailure(QStringLiteral("account_suspended"));
    const CodeCheck check = checkCode(*user, kSignup, *otp, true, client);
    if (check != CodeCheck::Ok) {
        noteWrongCode(addr, client);
        return codeFailure(check);
    }
    m_store.exec(QStringLiteral("UPDATE users SET confirmed = 1 WHERE id = ?"), {user->id});
    const QString token = createSession(user->id, body);
    return ok({{QStringLiteral("data"), accountData(*user, token)}});
}

// The order of the checks decides what a caller learns: the app type, a suspension and a missing
// confirmation are reported only after the right password.
Answer Accounts::login(const QJsonObject &body, const QString &client)
{
    if (body.value(QStringLiteral("provider")).toString() == QLatin1String("google"))
        return googleLogin(body);
    const auto email = stringMember(body, QStringLiteral("email"));
    const auto password = stringMember(body, QStringLiteral("password"));
    if (!email || !password)
        return fail(QStringLiteral("Email and password are required."), 400);
    const QString appType = stringMember(body, QStringLiteral("appType")).value_or(QStringLiteral("user"));
    const QString addr = normalisedEmail(*email);
    // Input that cannot belong to an account is answered like a wrong password, but before the
    // limiter, the database and the hash are touched. It is not recorded as a failure.
    if (addr.isEmpty() || addr.size() > 254 || password->size() > kMaxPasswordLength)
        return reasonFailure(QStringLiteral("invalid_credentials"));
    if (throttled(addr, client))
        return reasonFailure(QStringLiteral("too_many_attempts"));

    const auto user = findUser(addr);
    if (!user) {
        recordFailure(addr, client);
        return reasonFailure(QStringLiteral("invalid_credentials"));
    }
    if (user->passwordHash.isEmpty())
        return reasonFailure(QStringLiteral("google_only"));
    if (!crypto::verifyPassword(user->passwordHash, *password)) {
        recordFailure(addr, client);
        return reasonFailure(QStringLiteral("invalid_credentials"));
    }
    // Clears only the run of this client for this address. The counts for the client and for the
    // account stay, so signing in to one account does not wipe out failures on others.
    m_loginPairs.clear(pairKey(addr, client));
    if (user->appType != appType)
        return reasonFailure(QStringLiteral("wrong_app"));
    if (user->suspended)
        return reasonFailure(QStringLiteral("account_suspended"));
    if (!user->confirmed) {
        // Past the limit no fresh code is sent; the last one still counts.
        if (mayIssueCode(addr, client)) {
            noteCodeIssued(addr, client);
            issueCode(*user, kSignup);
        }
        // An unconfirmed account gets no session even with the right password. The answer is the
        // same whether or not a fresh code was sent, and the client continues with verifyOtp().
        return ok({{QStringLiteral("requiresOtp"), true}, {QStringLiteral("email"), user->email}});
    }
    const QString token = createSession(user->id, body);
    return ok({{QStringLiteral("data"), accountData(*user, token)}});
}

Answer Accounts::forgotPassword(const QJsonObject &body, const QString &client)
{
    const auto email = stringMember(body, QStringLiteral("email"));
    if (!email)
        return fail(QStringLiteral("Email is required."), 400);
    if (!isValidEmail(*email))
        return fail(QStringLiteral("Enter a valid email address."), 400);
    // Counted whether or not the address has an account, so that the limit
    // answers alike for both.
    const QString addr = normalisedEmail(*email);
    if (!mayIssueCode(addr, client))
        return tooManyCodes();
    noteCodeIssued(addr, client);
    if (const auto user = findUser(addr))
        issueCode(*user, kReset);
    // The same answer whether or not the address has an account.
    return ok({{QStringLiteral("message"),
                QStringLiteral("If an account exists for this address, a code has been sent.")}});
}

Answer Accounts::resetPassword(const QJsonObject &body, const QString &client)
{
    const auto email = stringMember(body, QStringLiteral("email"));
    const auto otp = stringMember(body, QStringLiteral("otp"));
    const auto password = stringMember(body, QStringLiteral("password"));
    if (!email || !otp || !password)
        return fail(QStringLiteral("Email, OTP and password are required."), 400);
    // A refused password must not use up an attempt of the code.
    if (const auto problem = passwordProblem(*password))
        return fail(*problem, 400);
    const QString addr = normalisedEmail(*email);
    if (guessesExhausted(addr, client))
        return tooManyGuesses();
    const auto user = findUser(addr);
    if (!user) {
        noteWrongCode(addr, client);
        return codeFailure(CodeCheck::Wrong);
    }
    // Here the code is used up, unlike in verifyOtp(), so it can change the password once.
    const CodeCheck check = checkCode(*user, kReset, *otp, true, client);
    if (check != CodeCheck::Ok) {
        noteWrongCode(addr, client);
        return codeFailure(check);
    }
    const auto hash = crypto::hashPassword(*password, m_options.fastPasswordHash);
    if (!hash)
        return fail(QStringLiteral("Could not change the password."), 500);
    // The code proved the address, so an unconfirmed account is confirmed too.
    m_store.exec(QStringLiteral("UPDATE users SET password_hash = ?, confirmed = 1 WHERE id = ?"),
                 {*hash, user->id});
    // Whoever knew the old password is signed out everywhere.
    m_store.exec(QStringLiteral("DELETE FROM sessions WHERE user_id = ?"), {user->id});
    // Called after the rows are deleted, so a listener that looks up a session of this user again
    // finds none. The callback is optional.
    if (m_sessionsEnded)
        m_sessionsEnded(user->id);
    // The code proved the address: its owner's client starts afresh.
    m_loginPairs.clear(pairKey(user->email, client));
    return ok({{QStringLiteral("message"), QStringLiteral("Password changed.")}});
}

// --- Google stand-in -------------------------------------------------------

Answer Accounts::googleConfig() const
{
    return ok({{QStringLiteral("hostClientId"), m_options.googleClientId}});
}

// Plays the consent page: it checks the request and returns either a redirect or an error text.
// Until the client and the redirect address have been accepted, errors are returned as text,
// because there is no accepted address to send them to. Later ones go back through the redirect.
AuthorizeOutcome Accounts::googleAuthorize(const QUrlQuery &query)
{
    auto param = [&](const char *key) {
        return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    if (param("client_id") != m_options.googleClientId)
        return {{}, QStringLiteral("Unknown client_id.")};
    const QUrl redirect(param("redirect_uri"), QUrl::StrictMode);
    // Only a loopback redirect is trusted: a native app's one-shot local server.
    if (!isLoopbackRedirect(redirect))
        return {{}, QStringLiteral("redirect_uri must be an http loopback address with a port.")};

    const QString state = param("state");
    // Keeps any query the redirect address already has and adds to it. Values are percent-encoded
    // first, since QUrlQuery would leave a plus sign as it is and a receiver may read it as a
    // space: "a+b" is sent as "a%2Bb". The client's state goes back with errors too, so it can
    // match the answer to its request.
    auto redirectWith = [&](const QList<QPair<QString, QString>> &items) {
        QUrl target = redirect;
        QUrlQuery q(target);
        for (const auto &item : items)
            q.addQueryItem(item.first, QString::fromLatin1(QUrl::toPercentEncoding(item.second)));
        if (!state.isEmpty())
            q.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(state)));
        target.setQuery(q);
        return AuthorizeOutcome{target, {}};
    };

    // A SHA-256 digest has 32 bytes, which is 43 characters of base64url without padding. Anything
    // else could never match a verifier in the exchange.
    static const QRegularExpression challengeForm(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    const QString challenge = param("code_challenge");
    if (param("response_type") != QLatin1String("code")
        || param("code_challenge_method") != QLatin1String("S256")
        || !challengeForm.match(challenge).hasMatch()
        || !param("scope").split(u' ').contains(QStringLiteral("openid")))
        return redirectWith({{QStringLiteral("error"), QStringLiteral("invalid_request")}});
    if (param("deny") == QLatin1String("1"))
        return redirectWith({{QStringLiteral("error"), QStringLiteral("access_denied")}});

    QString email = param("login_hint").trimmed().toLower();
    QString name;
    // Without a hint the configured test identity signs in. With a hint any valid address can be
    // used, and its name is then taken from the part before the @.
    if (email.isEmpty()) {
        email = m_options.googleEmail.trimmed().toLower();
        name = m_options.googleName;
    }
    if (!isValidEmail(email))
        return redirectWith({{QStringLiteral("error"), QStringLiteral("invalid_request")}});
    if (name.isEmpty())
        name = localPart(email);

    const qint64 now = nowMs();
    // Codes that are never exchanged are cleared out here, each time a new one is made, so no
    // timer is needed.
    m_authCodes.removeIf([now](const auto &it) { return it.value().expiresAt <= now; });
    const QString code = crypto::randomBase64Url(32);
    // Keeps everything the exchange has to compare: the fully encoded redirect address, the
    // challenge and the identity. Only the digest of the code is the key.
    m_authCodes.insert(crypto::sha256Hex(code.toUtf8()),
                       {m_options.googleClientId, redirect.toString(QUrl::FullyEncoded), challenge,
                        email, name, now + m_options.oauthCodeTtlMs});
    return redirectWith({{QStringLiteral("code"), code}});
}

Answer Accounts::googleTokenExchange(const QJsonObject &body)
{
    const auto code = stringMember(body, QStringLiteral("code"));
    const auto verifier = stringMember(body, QStringLiteral("codeVerifier"));
    const auto redirectUri = stringMember(body, QStringLiteral("redirectUri"));
    if (!code || !verifier || !redirectUri)
        return fail(QStringLiteral("code, codeVerifier and redirectUri are required."), 400);
    // A code is good for one exchange, whatever its outcome.
    const auto grant = m_authCodes.take(crypto::sha256Hex(code->toUtf8()));
    const QString refused = QStringLiteral("The authorization code is not valid.");
    // Taking an unknown code gives a default grant, whose expiry of 0 marks it as not found.
    // Unknown, used, expired and mismatched codes all get the same answer.
    if (grant.expiresAt == 0 || nowMs() >= grant.expiresAt)
        return fail(refused, 400);
    // Both addresses are compared in their fully encoded form, so a mere difference in how the
    // client encoded the same address does not matter.
    if (QUrl(*redirectUri, QUrl::StrictMode).toString(QUrl::FullyEncoded) != grant.redirectUri)
        return fail(refused, 400);
    static const QRegularExpression verifierForm(QStringLiteral("^[A-Za-z0-9._~-]{43,128}$"));
    if (!verifierForm.match(*verifier).hasMatch()
        || crypto::base64Url(crypto::sha256(verifier->toLatin1())) != grant.challenge)
        return fail(refused, 400);

    const qint64 now = nowMs();
    m_idTokens.removeIf([now](const auto &it) { return it.value().expiresAt <= now; });
    const QJsonObject header{{QStringLiteral("alg"), QStringLiteral("HS256")},
                             {QStringLiteral("typ"), QStringLiteral("JWT")}};
    // The times in the claims are whole seconds, while the server's own clock is in milliseconds:
    // 1700000000500 becomes 1700000000. The subject is cut from a digest of the address, so the
    // same address gets the same subject each time.
    const QJsonObject claims{
        {QStringLiteral("iss"), m_issuer},
        {QStringLiteral("aud"), grant.clientId},
        {QStringLiteral("sub"), crypto::sha256Hex(grant.email.toUtf8()).left(21)},
        {QStringLiteral("email"), grant.email},
        {QStringLiteral("email_verified"), true},
        {QStringLiteral("name"), grant.name},
        {QStringLiteral("iat"), now / 1000},
        {QStringLiteral("exp"), (now + m_options.idTokenTtlMs) / 1000},
    };
    // The signature covers exactly this text, and the same string is placed in the token.
    // Serialising the claims a second time would risk different bytes and a signature that does
    // not match.
    const QString signingInput =
        crypto::base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + u'.'
        + crypto::base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QString idToken = signingInput + u'.'
        + crypto::base64Url(crypto::hmacSha256(m_jwtKey, signingInput.toLatin1()));
    // googleLogin() looks the token up here and does not parse it or verify its signature, so it
    // accepts only tokens this object has handed out.
    m_idTokens.insert(crypto::sha256Hex(idToken.toUtf8()),
                      {grant.email, grant.name, QString(), now + m_options.idTokenTtlMs});
    return ok({{QStringLiteral("idToken"), idToken}});
}

// Signs in with an identity token and creates the account if the address is new. An existing
// account is found by its address, whether or not it also has a password.
Answer Accounts::googleLogin(const QJsonObject &body)
{
    const auto token = stringMember(body, QStringLiteral("googleToken"));
    if (!token || token->isEmpty())
        return fail(QStringLiteral("Google sign-in could not be verified."), 401,
                    QStringLiteral("invalid_credentials"));
    // An identity token is accepted once, within its lifetime.
    const IdToken identity = m_idTokens.take(crypto::sha256Hex(token->toUtf8()));
    if (identity.expiresAt == 0 || nowMs() >= identity.expiresAt)
        return fail(QStringLiteral("Google sign-in could not be verified."), 401,
                    QStringLiteral("invalid_credentials"));
    const QString claimed = normalisedEmail(stringMember(body, QStringLiteral("email")).value_or(QString()));
    // The address in the request is optional. If given, it must agree with the token, which is
    // what decides the account.
    if (!claimed.isEmpty() && claimed != identity.email)
        return fail(QStringLiteral("Google sign-in could not be verified."), 401,
                    QStringLiteral("invalid_credentials"));
    const QString appType = stringMember(body, QStringLiteral("appType")).value_or(QStringLiteral("user"));

    auto user = findUser(identity.email);
    if (!user) {
        QString name = stringMember(body, QStringLiteral("name")).value_or(QString()).trimmed();
        if (name.isEmpty())
            name = identity.name;
        const QString picture =
            stringMember(body, QStringLiteral("profilePicture")).value_or(QString()).left(2048);
        // Stored without a password and already confirmed. The NULL hash makes login() answer
        // google_only if somebody tries a password.
        m_store.exec(QStringLiteral("INSERT INTO users (email, name, password_hash, confirmed, "
                                    "app_type, avatar, created_at) VALUES (?, ?, NULL, 1, ?, ?, ?)"),
                     {identity.email, name.left(kMaxNameLength), appType, text(picture), nowIso()});
        user = findUser(identity.email);
        if (!user)
            return fail(QStringLiteral("Could not create the account."), 500);
    }
    if (user->appType != appType)
        return reasonFailure(QStringLiteral("wrong_app"));
    if (user->suspended)
        return reasonFailure(QStringLiteral("account_suspended"));
    if (!user->confirmed) // Google has proven the address.
        m_store.exec(QStringLiteral("UPDATE users SET confirmed = 1 WHERE id = ?"), {user->id});
    const QString sessionToken = createSession(user->id, body);
    return ok({{QStringLiteral("data"), accountData(*user, sessionToken)}});
}

// --- Development endpoints ---------------------------------------------------

Answer Accounts::devCodes(const QString &email, const QString &purpose) const
{
    const QString addr = normalisedEmail(email);
    QJsonArray codes;
    // Walks backwards so that the newest code comes first, which is the one returned as "code"
    // below.
    for (auto it = m_outbox.crbegin(); it != m_outbox.crend(); ++it) {
        if (it->email != addr || (!purpose.isEmpty() && it->purpose != purpose))
            continue;
        codes.append(QJsonObject{{QStringLiteral("email"), it->email},
                                 {QStringLiteral("purpose"), it->purpose},
                                 {QStringLiteral("code"), it->code},
                                 {QStringLiteral("issuedAt"), isoUtc(QDateTime::fromMSecsSinceEpoch(it->issuedAt))},
                                 {QStringLiteral("expiresAt"), isoUtc(QDateTime::fromMSecsSinceEpoch(it->expiresAt))}});
    }
    if (codes.isEmpty())
        return fail(QStringLiteral("No code was sent to this address."), 404);
    return ok({{QStringLiteral("code"), codes.first().toObject().value(QStringLiteral("code"))},
               {QStringLiteral("codes"), codes}});
}

Answer Accounts::devSetAccount(const QJsonObject &body)
{
    const auto email = stringMember(body, QStringLiteral("email"));
    if (!email)
        return fail(QStringLiteral("Email is required."), 400);
    const auto user = findUser(*email);
    if (!user)
        return fail(QStringLiteral("No such account."), 404);
    // Leaving the field out changes nothing and just reports the account. A value that is not a
    // boolean is refused before anything is written.
    if (body.contains(QStringLiteral("suspended"))) {
        const auto suspended = boolMember(body, QStringLiteral("suspended"));
        if (!suspended)
            return fail(QStringLiteral("\"suspended\" must be true or false."), 400);
        m_store.exec(QStringLiteral("UPDATE users SET suspended = ? WHERE id = ?"),
                     {*suspended ? 1 : 0, user->id});
    }
    // Read again so that the answer shows what the database now holds, not the row from before the
    // update.
    const auto updated = userById(user->id);
    return ok({{QStringLiteral("id"), updated->id},
               {QStringLiteral("email"), updated->email},
               {QStringLiteral("confirmed"), updated->confirmed},
               {QStringLiteral("appType"), updated->appType},
               {QStringLiteral("suspended"), updated->suspended}});
}

} // namespace devserver
