#pragma once

#include "services/json_body.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace halvex {

namespace platform {
class Preferences;
}

// The outcome of a sign-in call: success (no error, no code needed), code needed (no
// error, requiresOtp) or failure (an error message for the user).
struct AuthResult {
    std::optional<QString> error;
    bool requiresOtp = false;

    static AuthResult success() { return {}; }
    static AuthResult codeNeeded() { return {std::nullopt, true}; }
    static AuthResult failure(const QString& message) { return {message, false}; }
    bool succeeded() const { return !error && !requiresOtp; }
};

// A back-end answer handed back undecoded by get() and post(). When no complete
// response came (time-out, connection failure), `completed` is false and `error`
// describes the failure; `socketError` tells a failure to connect or a broken
// connection apart from the rest.
struct HttpResponse {
    bool completed = false;
    bool socketError = false;
    QString error;
    int status = 0;
    QByteArray body;
    QByteArray etag; // the answer's entity tag, when it has one
};

// What the back end's answers have brought since the application started: answers
// completed and their bytes (status line, headers and body as read). For the support
// report, and to see what a client costs the back end while it rests.
struct HttpTraffic {
    qint64 answers = 0;
    qint64 bytesReceived = 0;
};

// The time-outs of the three request forms; tests shorten them.
struct AuthTimings {
    std::chrono::milliseconds postJson{20000};
    std::chrono::milliseconds get{25000};
    std::chrono::milliseconds post{40000};
};

// Who is signed in, the account calls to the back end, and the request forms every
// other service uses to reach it. The session survives restarts: the account fields in
// the preferences store, the session token in the protected secret store.
class AuthSession : public QObject {
    Q_OBJECT
public:
    static AuthSession& instance();

    static inline const QString kCantReach = QStringLiteral("Can't reach the server. Check your connection.");

    const std::optional<QString>& token() const { return _token; }
    std::optional<qint64> userId() const { return _userId; }
    const QString& name() const { return _name; }
    const QString& email() const { return _email; }
    const QString& avatar() const { return _avatar; }
    const QString& deviceId() const { return _deviceId; }
    bool everSignedIn() const { return _everSignedIn; }
    bool isLoggedIn() const { return _token.has_value() && _userId.has_value(); }

    // Restores the session of the last run and makes a device id on the first start.
    QCoro::Task<void> load();

    QCoro::Task<AuthResult> login(QString email, QString password);
    QCoro::Task<AuthResult> signup(QString name, QString email, QString password);
    QCoro::Task<QJsonObject> verifySignupOtp(QString email, QString otp);
    QCoro::Task<QJsonObject> forgotPassword(QString email);
    QCoro::Task<QJsonObject> verifyResetOtp(QString email, QString otp);
    QCoro::Task<QJsonObject> resetPassword(QString email, QString otp, QString password);
    QCoro::Task<AuthResult> loginWithGoogle(QString email, QString name, QString googleToken,
                                            std::optional<QString> profilePicture);
    // Signs out: forgets the account, empties the whole preferences store and the
    // secrets, and starts a new device id. everSignedIn survives.
    QCoro::Task<void> logout();

    // Authenticated requests; the caller decodes the body.
    QCoro::Task<HttpResponse> get(QString path);
    // A conditional GET: with a non-empty `ifNoneMatch` (an entity tag from an earlier
    // answer) the back end may answer 304 Not Modified with no body.
    QCoro::Task<HttpResponse> get(QString path, QByteArray ifNoneMatch);
    QCoro::Task<HttpResponse> post(QString path, JsonBody body);
    // Unauthenticated POST whose answer must be a JSON object; never fails: failures
    // come back as {"ok": false, "error": message}.
    QCoro::Task<QJsonObject> _postJson(QString path, JsonBody body);
    QHash<QByteArray, QByteArray> _authHeaders() const;

    static QString _reason(const QString& reason);
    static QString _newDeviceId();

    const HttpTraffic& traffic() const { return _traffic; }
    void setTimings(const AuthTimings& timings) { _timings = timings; }
    const AuthTimings& timings() const { return _timings; }
    // Drops the session from memory and the preferences handle; for tests.
    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    AuthSession();

    enum class Method { Get, Post };
    QCoro::Task<HttpResponse> _send(Method method, QString path, QByteArray body,
                                    QHash<QByteArray, QByteArray> headers,
                                    std::chrono::milliseconds timeout);
    QCoro::Task<void> _persist();
    void _readAccount(const QJsonObject& data, const QString& fallbackName,
                      const QString& fallbackEmail, const QString& fallbackAvatar,
                      bool forceAvatar = false);
    QCoro::Task<void> _signedIn();
    JsonBody _deviceFields(JsonBody body) const;

    platform::Preferences* _prefs = nullptr;
    QNetworkAccessManager* _nam = nullptr;
    AuthTimings _timings;
    HttpTraffic _traffic;

    std::optional<QString> _token;
    std::optional<qint64> _userId;
    QString _name;
    QString _email;
    QString _avatar;
    QString _deviceId;
    bool _everSignedIn = false;
};

} // namespace halvex
