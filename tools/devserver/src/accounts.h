#pragma once

#include "json_util.h"
#include "server_options.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

namespace devserver {

class Store;

struct UserRow {
    qint64 id = 0;
    QString email;
    QString name;
    QString passwordHash;
    bool confirmed = false;
    QString appType;
    QString avatar;
    bool suspended = false;
};

// The answer to the development authorisation endpoint: a redirect, or an
// error page when there is no trustworthy redirect URI to send the browser to.
struct AuthorizeOutcome {
    QUrl redirect;
    QString error;
};

// Accounts, emailed codes, sessions and the Google stand-in. Every operation
// takes the decoded request body and gives the answer object.
class Accounts {
public:
    Accounts(Store &store, const ServerOptions &options);

    // Keys the digests of emailed codes.
    void setSecret(const QByteArray &secret);
    // Called with the account id when every session of an account has ended
    // (a password reset), so that open channels of those sessions close too.
    void onSessionsEnded(std::function<void(qint64)> callback) { m_sessionsEnded = std::move(callback); }

    // `client` is the caller's address: codes sent and wrong codes tried are
    // limited per address and per client.
    Answer signup(const QJsonObject &body, const QString &client);
    Answer verifyOtp(const QJsonObject &body, const QString &client);
    Answer login(const QJsonObject &body, const QString &client);
    Answer forgotPassword(const QJsonObject &body, const QString &client);
    Answer resetPassword(const QJsonObject &body, const QString &client);

    // The user of a session token, or none. A suspended account is returned
    // with its flag set so that callers can say why they refuse.
    std::optional<UserRow> userForToken(const QString &token);
    std::optional<UserRow> userById(qint64 id);

    // Google stand-in
    void setIssuer(const QString &issuer) { m_issuer = issuer; }
    Answer googleConfig() const;
    AuthorizeOutcome googleAuthorize(const QUrlQuery &query);
    Answer googleTokenExchange(const QJsonObject &body);

    // Development endpoints
    Answer devCodes(const QString &email, const QString &purpose) const;
    Answer devSetAccount(const QJsonObject &body);

    static bool isValidEmail(const QString &email);

private:
    struct Mail {
        QString email;
        QString purpose;
        QString code;
        qint64 issuedAt = 0;
        qint64 expiresAt = 0;
    };
    // A run of failed sign-ins under one key: how many, and when the last was.
    struct FailureRun {
        int failures = 0;
        qint64 last = 0;
    };
    // Runs per key, forgotten a day after their last failure or when cleared.
    class FailureRuns {
    public:
        FailureRun get(const QString &key, qint64 now) const;
        void add(const QString &key, qint64 now);
        void clear(const QString &key) { m_runs.remove(key); }

    private:
        QHash<QString, FailureRun> m_runs;
    };
    struct AuthCode {
        QString clientId;
        QString redirectUri;
        QString challenge;
        QString email;
        QString name;
        qint64 expiresAt = 0;
    };
    struct IdToken {
        QString email;
        QString name;
        QString picture;
        qint64 expiresAt = 0;
    };
    enum class CodeCheck { Ok, NotRequested, Expired, TooManyAttempts, Wrong };
    // Times of recent events per key, kept for one window.
    class RecentEvents {
    public:
        int count(const QString &key, qint64 now, qint64 window);
        // `keep`: the most times the key needs (its largest limit).
        void add(const QString &key, qint64 now, qint64 window, int keep);

    private:
        QHash<QString, QList<qint64>> m_times;
    };

    Answer googleLogin(const QJsonObject &body);
    std::optional<UserRow> findUser(const QString &email);
    QString createSession(qint64 userId, const QJsonObject &body);
    QJsonObject accountData(const UserRow &user, const QString &token) const;
    void issueCode(const UserRow &user, const QString &purpose);
    QString codeDigest(qint64 userId, const QString &purpose, const QString &code) const;
    bool mayIssueCode(const QString &email, const QString &client);
    void noteCodeIssued(const QString &email, const QString &client);
    bool guessesExhausted(const QString &email, const QString &client);
    void noteWrongCode(const QString &email, const QString &client);
    static Answer tooManyCodes();
    static Answer tooManyGuesses();
    CodeCheck checkCode(const UserRow &user, const QString &purpose, const QString &code,
                        bool consume, const QString &client);
    static Answer codeFailure(CodeCheck check);
    qint64 delayAfter(int failures) const;
    bool throttled(const QString &email, const QString &client);
    void recordFailure(const QString &email, const QString &client);

    Store &m_store;
    const ServerOptions &m_options;
    QString m_issuer;
    QList<Mail> m_outbox; // the development "mailbox", memory only
    // Failed sign-ins: of one client on one address ("email\nclient"), of one
    // client on any address, and on one address from any client.
    FailureRuns m_loginPairs;
    FailureRuns m_loginClients;
    FailureRuns m_loginAccounts;
    RecentEvents m_loginFailures; // key "*": failed sign-ins from all clients
    // Wrong tries of one emailed code by one client ("code digest\nclient").
    QHash<QString, int> m_codeTries;
    QHash<QString, AuthCode> m_authCodes; // keyed by SHA-256 of the code
    QHash<QString, IdToken> m_idTokens;   // keyed by SHA-256 of the token
    QByteArray m_jwtKey;
    QByteArray m_codeKey;
    // Keys "p:" + address + "\n" + client, "a:" + address, "c:" + client.
    RecentEvents m_codesSent; // no "a:": codes sent count per client only; "*": all
    RecentEvents m_wrongCodes; // also "*": from all clients
    std::function<void(qint64)> m_sessionsEnded;
};

} // namespace devserver
