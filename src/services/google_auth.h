#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace halvex {

// The outcome of a Google sign-in: an identity token with the claims read from it, or
// the reason it failed (one of the texts in google_auth.cpp, which the sign-in screen
// turns into messages).
struct GoogleAuthResult {
    bool ok = false;
    std::optional<QString> error;
    std::optional<QString> idToken;
    std::optional<QString> email;
    std::optional<QString> name;
    std::optional<QString> picture;

    static GoogleAuthResult failure(const QString& reason)
    {
        GoogleAuthResult r;
        r.error = reason;
        return r;
    }
};

// What a Google sign-in depends on outside the process. Tests and development builds
// point the authorisation endpoint at the development back end's stand-in, shorten the
// wait and replace the browser.
struct GoogleAuthSettings {
    // $HALVEX_GOOGLE_AUTH_URL when set, else Google's own endpoint.
    QString authorizationEndpoint = defaultAuthorizationEndpoint();
    // How long the browser has to come back to the loopback server.
    std::chrono::milliseconds redirectWait{120000};
    // Time limit of the back end's code exchange.
    std::chrono::milliseconds exchangeTimeout{15000};
    // Opens the authorisation request in the browser; platform::openUrl when empty.
    std::function<bool(const QUrl&)> openBrowser;

    static QString defaultAuthorizationEndpoint();
};

// Google sign-in through the system browser: the OAuth 2.0 authorisation-code flow for
// native applications with a proof key (S256), a random state and a one-shot HTTP server
// on 127.0.0.1 for the redirect. The code goes to the Halvex back end, which exchanges
// it with Google; the application never holds a client secret. One sign-in runs at a time.
class GoogleAuth {
public:
    GoogleAuth() = delete;

    static QCoro::Task<GoogleAuthResult> signIn();
    // Ends a running sign-in at once; its signIn() completes with "cancelled".
    static void cancel();

    static GoogleAuthSettings& settings();
    // Puts the settings back to their defaults; for tests.
    static void resetSettings();

    // `length` characters drawn uniformly from the 66 unreserved URL characters with the
    // system's secure random source.
    static QString _rand(int length);
    // base64url without padding.
    static QString _b64url(const QByteArray& bytes);
    // The claims of a JWT's payload; empty when it does not decode. The signature is not
    // checked here: the back end checks the token it is given.
    static QJsonObject _decodeJwt(const QString& token);
    // Hands the authorisation code and the verifier to the back end; the identity token,
    // or none on any failure.
    static QCoro::Task<std::optional<QString>> _exchangeViaServer(QString code, QString verifier,
                                                                  QString redirectUri);
};

} // namespace halvex
