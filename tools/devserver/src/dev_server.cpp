/*
 * Starts the development back end and routes its HTTP requests to the account and registry
 * services, while accepted WebSockets go to the relay. An API request passes through wrappers that
 * parse its body or check its caller; the service then returns an Answer, which toResponse turns
 * into the HTTP response. start() has to succeed before the URLs mean anything, because the port
 * is read from the listening socket. Its steps build on each other: the database path decides the
 * default secret file, and the port decides the issuer. Route handlers refer to the services
 * directly, so the HTTP server must be destroyed before them.
 */
#include "dev_server.h"

#include "body_limit_server.h"
#include "client_source.h"
#include "crypto_util.h"
#include "registry.h"
#include "relay.h"
#include "store.h"

#include <QDebug>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QUrlQuery>
#include <QWebSocket>

namespace devserver {
namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponder::StatusCode;

// A non-empty text is JSON that has already been serialised, and it wins over body. This way the
// bytes sent are the very ones that taggedByContent hashed for the entity tag.
QHttpServerResponse toResponse(const Answer &answer)
{
    // A 304 carries the tag and nothing else: the client already holds the content, and HTTP
    // allows no body with this status.
    if (answer.status == 304) {
        QHttpServerResponse response(Status::NotModified);
        response.addHeader(QByteArrayLiteral("ETag"), answer.etag);
        return response;
    }
    QHttpServerResponse response = !answer.text.isEmpty()
        ? QHttpServerResponse(QByteArrayLiteral("application/json"), answer.text, static_cast<Status>(answer.status))
        : QHttpServerResponse(answer.body, static_cast<Status>(answer.status));
    if (!answer.etag.isEmpty())
        response.addHeader(QByteArrayLiteral("ETag"), answer.etag);
    return response;
}

QHttpServerResponse htmlPage(const QString &title, const QString &text, Status status = Status::Ok)
{
    // Both values are escaped, so markup characters in an error text show as plain characters. The
    // two-argument arg() fills the places in one pass, so a "%2" inside the title stays literal
    // text.
    const QString html = QStringLiteral(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
        "<style>body{font-family:Inter,sans-serif;margin:15vh auto;max-width:32em;"
        "text-align:center;color:#0b1e36}</style></head><body><h1>%1</h1><p>%2</p></body></html>")
                             .arg(title.toHtmlEscaped(), text.toHtmlEscaped());
    return QHttpServerResponse(QByteArrayLiteral("text/html; charset=utf-8"), html.toUtf8(), status);
}

// A loopback name or address, with or without a port: "localhost", "127.0.0.1:8780", "[::1]:8780".
bool isLoopbackAuthority(const QByteArray &authority)
{
    const QByteArray a = authority.trimmed().toLower();
    QByteArray name = a;
    // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator.
    // For "[::1]:8780" the bracket closes at index 4 and mid(1, 3) gives "::1"; anything but a
    // colon after the bracket is refused.
    if (a.startsWith('[')) {
        const qsizetype close = a.indexOf(']');
        if (close < 0 || (close + 1 < a.size() && a.at(close + 1) != ':'))
            return false;
        name = a.mid(1, close - 1);
    } else if (const qsizetype colon = a.lastIndexOf(':'); colon >= 0) {
        name = a.left(colon);
    }
    if (name == "localhost")
        return true;
    // No name lookup takes place: text that is not a literal address gives a null QHostAddress. A
    // host name other than localhost is therefore refused even if it resolves to this machine.
    const QHostAddress address(QString::fromLatin1(name));
    return !address.isNull() && address.isLoopback();
}

// "http://" and a loopback host with this server's port, and nothing after.
bool isLoopbackOrigin(const QByteArray &origin, quint16 port)
{
    const QUrl url(QString::fromLatin1(origin), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port() != port
        || !url.path().isEmpty() || url.hasQuery() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host();
    if (host == QLatin1String("localhost"))
        return true;
    // QUrl::host() returns an IPv6 address without its brackets, the form QHostAddress parses.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

// The store comes first because both services are built on it, and the relay comes after the
// services it is given. The database is not opened until start() supplies a path.
DevServer::DevServer(ServerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_store(std::make_unique<Store>())
{
    m_accounts = std::make_unique<Accounts>(*m_store, m_options);
    m_registry = std::make_unique<Registry>(*m_store, m_options);
    m_relay = new Relay(*m_accounts, *m_registry, m_options, this);
    m_http = new QHttpServer(this);
}

// Both objects are QObject children, which the base class would delete only after the unique_ptr
// members, and so the services, were gone. Deleting a child here also takes it off the parent's
// list, so it is not deleted twice.
DevServer::~DevServer()
{
    // The relay and the HTTP server use the services; they go first.
    delete m_relay;
    delete m_http;
}

// Runs the start-up steps in dependency order and stops at the first failure. The error pointer
// must not be null, since several branches write through it without a check.
bool DevServer::start(QString *error)
{
    if (!crypto::init()) {
        *error = QStringLiteral("libsodium could not be initialised");
        return false;
    }
    m_databasePath = m_options.databasePath;
    if (m_databasePath.isEmpty()) {
        // With no database path configured, the database lives in a QTemporaryDir, which is
        // removed with this object. m_tempDir is declared before m_store, so the store is
        // destroyed before the directory goes.
        if (!m_tempDir.isValid()) {
            *error = QStringLiteral("cannot create a temporary directory");
            return false;
        }
        m_databasePath = m_tempDir.filePath(QStringLiteral("devserver.sqlite"));
    }
    if (!m_store->open(m_databasePath, error))
        return false;
    if (!loadSecret(error))
        return false;
    // When the account service reports that a user's sessions have ended, the relay is told too.
    // This is hooked up before listening, so no request can arrive ahead of it.
    m_accounts->onSessionsEnded([this](qint64 userId) { m_relay->userSignedOut(userId); });
    if (!m_registry->loadTrustedRoots(m_options.trustedRootFiles, error))
        return false;

    auto *tcp = new BodyLimitServer(ConnectionLimits{m_options.maxHttpBody, m_options.idleTimeoutMs,
                                                     m_options.headTimeoutMs, m_options.requestTimeoutMs,
                                                     m_options.maxConnectionsPerClient, m_options.maxConnections},
                                    this);
    if (!tcp->listen(m_options.listenAddress, m_options.port)) {
        *error = QStringLiteral("cannot listen for HTTP: ") + tcp->errorString();
        // Deleted at once rather than left as a child until this object dies. The error text has
        // to be read before this, and m_tcp has not been set yet.
        delete tcp;
        return false;
    }
    // WebSocket handshakes on the same port are completed by the TCP side, which
    // keeps watching the frames that follow.
    connect(tcp, &BodyLimitServer::webSocketConnected, this,
            [this](QWebSocket *socket) { m_relay->adopt(socket); });
    m_tcp = tcp;
    m_http->bind(tcp);
    tcp->followHttpReads();
    // Asks the socket instead of the options: with a configured port of 0 the system picks a free
    // one, and only the socket knows which. The issuer set next, and later the URLs, are built
    // from this value.
    m_httpPort = tcp->serverPort();
    m_accounts->setIssuer(baseUrl());
    // Connections are handled by the event loop, which gets control after start() returns, so
    // adding the routes after listening still puts them in place before the first request is
    // dispatched.
    addRoutes();
    return true;
}

// Picks the secret in a fixed order: the configured file, then the environment variable, then a
// file beside the database. Needs m_databasePath to be set, and hands the same secret to both
// services.
bool DevServer::loadSecret(QString *error)
{
    // Never built in: a file named on the command line, the environment, or a
    // file made at first start beside the database.
    QByteArray secret;
    const QByteArray fromEnvironment = qgetenv("HALVEX_DEVSERVER_SECRET");
    // A configured file wins even when the variable is set, and an empty variable counts as unset.
    // A variable that is present but shorter than 16 bytes stops the start instead of falling
    // through to the file.
    if (m_options.secretFile.isEmpty() && !fromEnvironment.isEmpty()) {
        if (fromEnvironment.size() < 16) {
            *error = QStringLiteral("HALVEX_DEVSERVER_SECRET must be 16 characters or more");
            return false;
        }
        secret = fromEnvironment;
    } else {
        // A database "data/dev.sqlite" gets "data/dev.sqlite.secret" beside it, so later starts
        // with the same database read the same secret. With the temporary database the file goes
        // away with the directory, and the next run makes a new secret.
        const QString path = m_options.secretFile.isEmpty() ? m_databasePath + QStringLiteral(".secret")
                                                            : m_options.secretFile;
        const auto loaded = crypto::loadOrCreateSecret(path, error);
        if (!loaded)
            return false;
        secret = *loaded;
    }
    m_accounts->setSecret(secret);
    m_registry->setSecret(secret);
    crypto::wipe(secret);
    return true;
}

// Gives a host that a client can connect to. A wildcard listen address means every interface and
// is no destination, so the matching loopback address replaces it; other IPv6 addresses get
// brackets to keep their colons apart from the port.
QString DevServer::hostForUrls() const
{
    const QHostAddress &a = m_options.listenAddress;
    if (a == QHostAddress::Any || a == QHostAddress::AnyIPv4)
        return QStringLiteral("127.0.0.1");
    if (a == QHostAddress::AnyIPv6)
        return QStringLiteral("[::1]");
    if (a.protocol() == QAbstractSocket::IPv6Protocol)
        return u'[' + a.toString() + u']';
    return a.toString();
}

QString DevServer::baseUrl() const
{
    return QStringLiteral("http://%1:%2").arg(hostForUrls()).arg(m_httpPort);
}

QString DevServer::wsUrl() const
{
    return QStringLiteral("ws://%1:%2/ws").arg(hostForUrls()).arg(m_httpPort);
}

QString DevServer::readyLine() const
{
    // The four values are filled in one pass, so a "%1" inside the database path is left alone.
    // The path comes last, which lets a reader take the rest of the line even when it contains
    // spaces.
    return QStringLiteral("HALVEX_DEVSERVER http_port=%1 http_url=%2 ws_url=%3 db=%4")
        .arg(QString::number(m_httpPort), baseUrl(), wsUrl(), m_databasePath);
}

// --- Request plumbing ------------------------------------------------------------

void DevServer::add(const QString &path, Method method, Handler handler)
{
    // Adapts a Handler, which returns an Answer, to the response type QHttpServer expects. Routes
    // that send HTML or a redirect call m_http->route directly instead.
    m_http->route(path, method, [handler = std::move(handler)](const QHttpServerRequest &request) {
        return toResponse(handler(request));
    });
}

// Returns the signed-in user, or the refusal to send back. 401 means that signing in can help; 403
// means the token is known but the account is suspended or the request names another user.
std::variant<UserRow, Answer> DevServer::authenticate(const QHttpServerRequest &request,
                                                      const QJsonObject &body)
{
    const QByteArray header = request.value(QByteArrayLiteral("Authorization")).trimmed();
    // The scheme is matched without regard to case. "bearer " is 7 characters long, so mid(7)
    // below is the token, taken from the original header because its own case matters.
    if (!header.toLower().startsWith("bearer "))
        return fail(QStringLiteral("Sign in first."), 401);
    const auto user = m_accounts->userForToken(QString::fromUtf8(header.mid(7).trimmed()));
    if (!user)
        return fail(QStringLiteral("Your session has ended. Sign in again."), 401);
    if (user->suspended)
        return fail(QStringLiteral("This account is suspended."), 403,
                    QStringLiteral("account_suspended"));
    // A user id named in the query or the body must be the caller's own.
    const QUrlQuery query = request.query();
    // An absent userId is accepted, but one that does not parse is refused: an empty optional
    // differs from any id. For caller 7, "userId=7" passes while "userId=8" and "userId=abc" both
    // get 403.
    if (query.hasQueryItem(QStringLiteral("userId"))
        && parseInteger(query.queryItemValue(QStringLiteral("userId"))) != user->id)
        return fail(QStringLiteral("Not allowed."), 403);
    if (body.contains(QStringLiteral("userId")) && integerMember(body, QStringLiteral("userId")) != user->id)
        return fail(QStringLiteral("Not allowed."), 403);
    return *user;
}

// Wraps a handler so that it runs only for an authenticated caller. Without withBody the handler
// receives an empty object, and authenticate can then check a userId in the query alone.
DevServer::Handler DevServer::authorised(UserHandler handler, bool withBody)
{
    return [this, handler = std::move(handler), withBody](const QHttpServerRequest &request) {
        QJsonObject body;
        if (withBody) {
            QString error;
            // The body is parsed before the token is checked because authenticate compares its
            // userId with the caller. Malformed JSON therefore gets 400 even from a caller who is
            // not signed in.
            const auto parsed = parseObject(request.body(), &error);
            if (!parsed)
                return fail(error, 400);
            body = *parsed;
        }
        auto who = authenticate(request, body);
        if (auto *refusal = std::get_if<Answer>(&who))
            return *refusal;
        return handler(std::get<UserRow>(who), body);
    };
}

// For routes used before a session exists: the body must be a JSON object, but no token is asked
// for.
DevServer::Handler DevServer::publicJson(std::function<Answer(const QJsonObject &)> handler)
{
    return [handler = std::move(handler)](const QHttpServerRequest &request) {
        QString error;
        const auto body = parseObject(request.body(), &error);
        if (!body)
            return fail(error, 400);
        return handler(*body);
    };
}

DevServer::Handler DevServer::publicJsonFrom(
    std::function<Answer(const QJsonObject &, const QString &)> handler)
{
    return [handler = std::move(handler)](const QHttpServerRequest &request) {
        QString error;
        const auto body = parseObject(request.body(), &error);
        if (!body)
            return fail(error, 400);
        return handler(*body, clientSource(request.remoteAddress()));
    };
}

// Requires a loopback peer address and also a loopback Host header; a missing Host is an empty
// name and is refused. The wrapped handler runs only after every check has passed.
DevServer::Handler DevServer::loopbackOnly(Handler handler)
{
    return [this, handler = std::move(handler)](const QHttpServerRequest &request) {
        if (!request.remoteAddress().isLoopback())
            return fail(QStringLiteral("Development endpoints answer loopback callers only."), 403);
        // A page elsewhere must not reach them through a name that resolves to
        // this machine, nor post to them from the browser.
        if (!isLoopbackAuthority(request.value(QByteArrayLiteral("Host"))))
            return fail(QStringLiteral("Development endpoints answer requests for a loopback host name only."), 403);
        const QByteArray origin = request.value(QByteArrayLiteral("Origin")).trimmed().toLower();
        const QByteArray fetchSite = request.value(QByteArrayLiteral("Sec-Fetch-Site")).trimmed().toLower();
        if (request.method() != QHttpServerRequest::Method::Get) {
            const bool sameOrigin = isLoopbackOrigin(origin, m_httpPort);
            if ((!origin.isEmpty() && !sameOrigin)
                || (!fetchSite.isEmpty() && fetchSite != "same-origin" && fetchSite != "none"))
                return fail(QStringLiteral("Development endpoints refuse requests from other sites."), 403);
        }
        return handler(request);
    };
}

// --- Routes ----------------------------------------------------------------------

void DevServer::addRoutes()
{
    // The lambdas hold references to these two objects beyond this function. They stay valid
    // because the destructor deletes m_http, and the handlers with it, before the services are
    // destroyed.
    Accounts &acc = *m_accounts;
    Registry &reg = *m_registry;

    // Accounts
    add(QStringLiteral("/api/auth/signup"), Method::Post,
        publicJsonFrom([&acc](const QJsonObject &b, const QString &c) { return acc.signup(b, c); }));
    add(QStringLiteral("/api/auth/login"), Method::Post,
        publicJsonFrom([&acc](const QJsonObject &b, const QString &c) { return acc.login(b, c); }));
    add(QStringLiteral("/api/auth/verify-otp"), Method::Post,
        publicJsonFrom([&acc](const QJsonObject &b, const QString &c) { return acc.verifyOtp(b, c); }));
    add(QStringLiteral("/api/auth/forgot-password"), Method::Post,
        publicJsonFrom([&acc](const QJsonObject &b, const QString &c) { return acc.forgotPassword(b, c); }));
    add(QStringLiteral("/api/auth/reset-password"), Method::Post,
        publicJsonFrom([&acc](const QJsonObject &b, const QString &c) { return acc.resetPassword(b, c); }));

    // Google sign-in
    add(QStringLiteral("/ws/google-config"), Method::Get,
        [&acc](const QHttpServerRequest &) { return acc.googleConfig(); });
    add(QStringLiteral("/ws/google-token-exchange"), Method::Post,
        publicJson([&acc](const QJsonObject &b) { return acc.googleTokenExchange(b); }));
    // Registered directly because it answers with a page or a redirect, not an Answer. It makes
    // its own loopback check, since loopbackOnly wraps only functions that return an Answer.
    m_http->route(QStringLiteral("/o/oauth2/v2/auth"), Method::Get,
                  [&acc](const QHttpServerRequest &request) {
                      if (!request.remoteAddress().isLoopback())
                          return htmlPage(QStringLiteral("Not available"),
                                          QStringLiteral("This page answers loopback callers only."),
                                          Status::Forbidden);
                      const AuthorizeOutcome outcome = acc.googleAuthorize(request.query());
                      if (!outcome.error.isEmpty())
                          return htmlPage(QStringLiteral("Sign-in request refused"), outcome.error,
                                          Status::BadRequest);
                      QHttpServerResponse response(Status::Found);
                      // A full encoding keeps spaces and non-ASCII characters out of the header
                      // value.
                      response.addHeader(QByteArrayLiteral("Location"),
                                         outcome.redirect.toString(QUrl::FullyEncoded).toUtf8());
                      return response;
                  });
    m_http->route(QStringLiteral("/signin-success"), Method::Get, [] {
        return htmlPage(QStringLiteral("Signed in"),
                        QStringLiteral("You are signed in. You can close this tab and return to Halvex User."));
    });
    m_http->route(QStringLiteral("/signin-failed"), Method::Get, [] {
        return htmlPage(QStringLiteral("Sign-in did not complete"),
                        QStringLiteral("Close this tab and try again in Halvex User."));
    });

    // Certificates
    add(QStringLiteral("/api/cert/trusted-roots"), Method::Get,
        authorised([&reg](const UserRow &, const QJsonObject &) { return reg.trustedRoots(); }, false));
    add(QStringLiteral("/api/host/link-cert"), Method::Get,
        authorised([&reg](const UserRow &u, const QJsonObject &) { return reg.listCerts(u.id); }, false));
    add(QStringLiteral("/api/device/register-cert"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) { return reg.registerCert(u.id, b); }, true));

    // Link codes
    add(QStringLiteral("/ws/cert-link/generate"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) { return reg.generateLink(u.id, b); }, true));
    m_http->route(QStringLiteral("/ws/cert-link/list"), Method::Get,
                  [this](const QHttpServerRequest &request) {
                      // A UserHandler is not given the request, so the wrapper is built anew for
                      // each call and captures the request by reference. That holds because h runs
                      // before this lambda returns and is not kept.
                      const Handler h = authorised(
                          [this, &request](const UserRow &u, const QJsonObject &) {
                              return m_registry->listLinks(
                                  u.id, request.query().queryItemValue(QStringLiteral("certId")));
                          },
                          false);
                      return toResponse(h(request));
                  });
    add(QStringLiteral("/ws/cert-link/remove"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) { return reg.removeLink(u.id, b); }, true));

    // Hosts
    // The list carries an entity tag (a digest of the answer, which changes when a host
    // comes online or is seen); a GET naming the current one gets 304 with no body.
    add(QStringLiteral("/ws/hosts"), Method::Get, [this](const QHttpServerRequest &request) {
        const QByteArray ifNoneMatch = request.value(QByteArrayLiteral("If-None-Match"));
        const Handler list = authorised([this, ifNoneMatch](const UserRow &u, const QJsonObject &) {
            // The online hosts are fetched from the relay for each request, so the tag covers the
            // current state. With entityTags off, If-None-Match is ignored and the full list is
            // sent.
            Answer answer = m_registry->listHosts(u.id, m_relay->onlineHosts());
            return m_options.entityTags ? taggedByContent(std::move(answer), ifNoneMatch) : answer;
        }, false);
        return list(request);
    });
    add(QStringLiteral("/ws/host/suspend"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) {
            return reg.setHostFlag(u.id, b, QStringLiteral("suspended"));
        }, true));
    add(QStringLiteral("/ws/host/block-local-apps"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) {
            return reg.setHostFlag(u.id, b, QStringLiteral("blockLocalApps"));
        }, true));
    add(QStringLiteral("/ws/host/block-site"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) { return reg.blockSite(u.id, b); }, true));
    add(QStringLiteral("/ws/host/remove"), Method::Post,
        authorised([this](const UserRow &u, const QJsonObject &b) {
            // Stays 0 unless the registry reports a removed host, so the relay is not told about a
            // request that removed nothing. The registry goes first, and its answer is returned
            // either way.
            qint64 removed = 0;
            Answer answer = m_registry->removeHost(u.id, b, &removed);
            if (removed > 0)
                m_relay->hostRemoved(removed);
            return answer;
        }, true));

    // History
    // The history carries an entity tag; a GET naming the current one in If-None-Match
    // gets 304 Not Modified with no body.
    add(QStringLiteral("/ws/sign-history"), Method::Get, [this, &reg](const QHttpServerRequest &request) {
        // Copied out here because the inner handler does not see the request. Unlike the host
        // list, the comparison is left to historyList.
        const QByteArray ifNoneMatch = request.value(QByteArrayLiteral("If-None-Match"));
        const Handler list = authorised([&reg, ifNoneMatch](const UserRow &u, const QJsonObject &) {
            return reg.historyList(u.id, ifNoneMatch);
        }, false);
        return list(request);
    });
    add(QStringLiteral("/ws/sign-history"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) { return reg.historyPost(u.id, b); }, true));
    add(QStringLiteral("/ws/sign-stats"), Method::Get,
        authorised([&reg](const UserRow &u, const QJsonObject &) { return reg.statsGet(u.id); }, false));
    add(QStringLiteral("/ws/sign-stats"), Method::Post,
        authorised([&reg](const UserRow &u, const QJsonObject &b) { return reg.statsPost(u.id, b); }, true));

    // The realtime channel's handshakes are taken before the HTTP side sees
    // them; anything else for /ws is told what the path is for.
    m_http->route(QStringLiteral("/ws"), Method::Get, [](const QHttpServerRequest &) {
        return toResponse(fail(QStringLiteral("This is the realtime channel; open it as a WebSocket."), 400));
    });

    // Host side: linking with a link code gives the host its credentials.
    add(QStringLiteral("/host/link"), Method::Post,
        publicJson([this](const QJsonObject &b) { return m_registry->linkHost(b, wsUrl()); }));

    // Development endpoints
    add(QStringLiteral("/dev/codes"), Method::Get, loopbackOnly([&acc](const QHttpServerRequest &r) {
            const QUrlQuery q = r.query();
            // FullyDecoded turns every percent sequence into its character, so "a%2Bb" is looked
            // up as "a+b". The default decoding would leave "%2B" as it is.
            return acc.devCodes(q.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded),
                                q.queryItemValue(QStringLiteral("purpose")));
        }));
    add(QStringLiteral("/dev/account"), Method::Post, loopbackOnly([&acc](const QHttpServerRequest &r) {
            QString error;
            // Parsed inside the wrapped handler, so a caller refused by loopbackOnly gets 403
            // before the body is looked at.
            const auto body = parseObject(r.body(), &error);
            return body ? acc.devSetAccount(*body) : fail(error, 400);
        }));
    add(QStringLiteral("/health"), Method::Get, [](const QHttpServerRequest &) { return ok(); });

    m_http->afterRequest([](QHttpServerResponse &&response, const QHttpServerRequest &request) {
        // Logs the path without the query, which on some routes carries an email address or
        // sign-in parameters.
        qInfo().noquote() << "[http]" << request.remoteAddress().toString()
                          << QString::fromLatin1(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
                                 static_cast<int>(request.method())))
                          << request.url().path() << static_cast<int>(response.statusCode());
        // Tells browsers and proxies not to store the response, since answers depend on the caller
        // and on changing state.
        response.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        return std::move(response);
    });
    m_http->setMissingHandler([](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        // This handler writes straight to the responder, so its response does not go through
        // afterRequest and needs a log line of its own.
        qInfo().noquote() << "[http] no route for" << request.url().path();
        responder.write(QJsonDocument(QJsonObject{{QStringLiteral("ok"), false},
                                                  {QStringLiteral("error"), QStringLiteral("Not found.")}})
                            .toJson(QJsonDocument::Compact),
                        QByteArrayLiteral("application/json"), Status::NotFound);
    });
}

} // namespace devserver
