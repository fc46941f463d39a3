/*
 * Holds the program's settings in one shared object and fills them from three sources in turn:
 * compiled-in defaults, a JSON file in the asset folder, and a back-end answer that supplies the
 * client id. The file path runs from assetPath() through load() to loadFrom(). The fetch builds
 * its address from serverUrl, so load() has to come first when the asset names another server.
 * Both readers check their whole input before they write a field, and emit changed() only after
 * writing.
 */
#include "services/config.h"
#include "services/reply_limit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <optional>

#ifndef HALVEX_DEFAULT_SERVER_URL
#define HALVEX_DEFAULT_SERVER_URL "http://127.0.0.1:8780"
#endif
#ifndef HALVEX_DEFAULT_WS_URL
#define HALVEX_DEFAULT_WS_URL "ws://127.0.0.1:8780/ws"
#endif
// The installed asset folder, relative to the folder the program is installed in.
#ifndef HALVEX_INSTALLED_ASSETS_DIR
#define HALVEX_INSTALLED_ASSETS_DIR "../share/halvex-user"
#endif

namespace halvex {

AppConfig::AppConfig()
{
    resetToDefaults();
}

AppConfig& AppConfig::instance()
{
    static AppConfig config;
    return config;
}

void AppConfig::resetToDefaults()
{
    serverUrl = QStringLiteral(HALVEX_DEFAULT_SERVER_URL);
    wsUrl = QStringLiteral(HALVEX_DEFAULT_WS_URL);
    appVersion = QStringLiteral("1.0.2");
    hostClientId = QString();
}

QString AppConfig::assetsDir()
{
    const QString overridden = qEnvironmentVariable("HALVEX_ASSETS");
    if (!overridden.isEmpty())
        return overridden;
    return assetsDirFor(QCoreApplication::applicationDirPath());
}

QString AppConfig::assetsDirFor(const QString& programDir)
{
    // For a program in /usr/bin the default relative folder gives /usr/share/halvex-user, because
    // cleanPath folds "bin/.." away as text.
    const QDir dir(programDir);
    const QString beside = dir.filePath(QStringLiteral("assets"));
    if (QFileInfo(beside).isDir())
        return beside;
    const QString installed = QDir::cleanPath(dir.filePath(QStringLiteral(HALVEX_INSTALLED_ASSETS_DIR)));
    if (QFileInfo(installed).isDir())
        return installed;
    // With neither folder present a path still comes back; loadFrom() then fails to open the file
    // and keeps the current values.
    return beside;
}

QString AppConfig::assetPath(const QString& relative)
{
    return QDir(assetsDir()).filePath(relative);
}

QCoro::Task<void> AppConfig::load()
{
    loadFrom(assetPath(QStringLiteral("config.json")));
    co_return;
}

void AppConfig::loadFrom(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return;
    const QJsonObject obj = doc.object();

    // Each key is a text or absent; any other type ends the load before anything is
    // replaced.
    auto read = [&obj](const char* key, bool& bad) -> std::optional<QString> {
        // An absent key is undefined and harmless, but an explicit null is neither undefined nor a
        // string, so it counts as a wrong type.
        const QJsonValue v = obj.value(QLatin1String(key));
        if (v.isUndefined())
            return std::nullopt;
        if (!v.isString()) {
            bad = true;
            return std::nullopt;
        }
        return v.toString().trimmed();
    };
    bool bad = false;
    const auto server = read("server_url", bad);
    const auto ws = read("ws_url", bad);
    const auto version = read("app_version", bad);
    if (bad)
        return;

    // A text that is blank after trimming keeps the earlier value.
    if (server && !server->isEmpty())
        serverUrl = *server;
    if (ws && !ws->isEmpty())
        wsUrl = *ws;
    if (version && !version->isEmpty())
        appVersion = *version;
    Q_EMIT changed();
}

QCoro::Task<void> AppConfig::fetchGoogleConfig()
{
    const QString base = serverUrl.trimmed();
    if (base.isEmpty())
        co_return;
    static QNetworkAccessManager* nam = new QNetworkAccessManager(this);
    QNetworkRequest request(QUrl(base + QStringLiteral("/ws/google-config")));
    request.setTransferTimeout(static_cast<int>(googleConfigTimeout.count()));
    // The coroutine resumes from the reply's own signal, so the reply is released with deleteLater
    // rather than deleted on the spot. The limit below is declared later and therefore destroyed
    // first, while the reply still exists.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        nam->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    const ReplySizeLimit limit(reply.get(), kMaxBackendAnswerBytes);
    co_await reply.get();
    if (limit.exceeded())
        co_return;
    // Qt numbers network and proxy failures below 200 and HTTP error statuses above it. A timeout
    // ends here, while a 404 goes on and its body still has to pass the checks below.
    if (reply->error() != QNetworkReply::NoError && static_cast<int>(reply->error()) < 200)
        co_return; // no answer from the back end
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    if (!doc.isObject())
        co_return;
    const QJsonObject answer = doc.object();
    const QJsonValue ok = answer.value(QLatin1String("ok"));
    const QJsonValue clientId = answer.value(QLatin1String("hostClientId"));
    if (!(ok.isBool() && ok.toBool()) || !clientId.isString() || clientId.toString().isEmpty())
        co_return;
    hostClientId = clientId.toString();
    Q_EMIT changed();
}

} // namespace halvex
