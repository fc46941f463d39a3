#pragma once

#include "support/dev_server_process.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace halvex::test {

// The browser's part of a Google sign-in: the opener GoogleAuth is given records the
// authorisation URL and, unless told otherwise, GETs it following every redirect, as a
// browser does. `rewrite` lets a test GET another URL instead (a tampered redirect).
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    enum class Mode { Follow, Ignore, Refuse };
    Mode mode = Mode::Follow;
    std::function<QUrl(const QUrl& authorization)> rewrite;

    QUrl opened;        // the last authorisation URL
    QList<QUrl> landed; // where each finished GET ended, after redirects

    std::function<bool(const QUrl&)> opener();
    // GETs `url` following redirects; its end is appended to `landed`.
    void get(const QUrl& url);
    // GETs `url` and waits; the network error (NoError when an answer came).
    int getAndWait(const QUrl& url);

private:
    QNetworkAccessManager _nam;
};

// A query parameter of `url`, fully decoded.
QString queryParam(const QUrl& url, const QString& key);
// The redirect URI the authorisation URL names, with `query` appended.
QUrl redirectWith(const QUrl& authorization, const QString& query);

// The newest code the development back end sent to `email` ("" when none).
QString devCode(const QString& baseUrl, const QString& email, const QString& purpose = {});
// POSTs a JSON body and gives the decoded answer.
QJsonObject postJson(const QString& url, const QJsonObject& body);

} // namespace halvex::test
