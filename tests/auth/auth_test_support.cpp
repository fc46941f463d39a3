/*
 * Plays the browser and the development code reader for the auth tests, over real HTTP. The
 * sign-in calls the opener with its authorisation URL, which is recorded and then, depending on
 * the mode, fetched in the background so that redirects can lead back to the waiting sign-in. The
 * blocking helpers run an event loop through QSignalSpy instead, for ten seconds at most.
 */
#include "auth_test_support.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QUrlQuery>

namespace halvex::test {

std::function<bool(const QUrl&)> BrowserStandIn::opener()
{
    return [this](const QUrl& url) {
        opened = url;
        if (mode == Mode::Refuse)
            return false;
        if (mode == Mode::Follow)
            get(rewrite ? rewrite(url) : url);
        return true;
    };
}

void BrowserStandIn::get(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(10000);
    QNetworkReply* reply = _nam.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        landed << reply->url();
        reply->deleteLater();
    });
}

int BrowserStandIn::getAndWait(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(10000);
    QNetworkReply* reply = _nam.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A finished reply does not signal again, so waiting on it would use up the full ten seconds.
    if (!reply->isFinished())
        finished.wait(10000);
    const int error = reply->error();
    reply->deleteLater();
    return error;
}

QString queryParam(const QUrl& url, const QString& key)
{
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

QUrl redirectWith(const QUrl& authorization, const QString& query)
{
    return QUrl(queryParam(authorization, QStringLiteral("redirect_uri")) + query);
}

namespace {

QJsonObject finish(QNetworkReply* reply)
{
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(10000);
    // A body that is not a JSON object gives an empty one, from which devCode returns "".
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

} // namespace

QString devCode(const QString& baseUrl, const QString& email, const QString& purpose)
{
    QNetworkAccessManager nam;
    QUrl url(baseUrl + QStringLiteral("/dev/codes"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"), email);
    if (!purpose.isEmpty())
        query.addQueryItem(QStringLiteral("purpose"), purpose);
    url.setQuery(query);
    return finish(nam.get(QNetworkRequest(url))).value(QLatin1String("code")).toString();
}

QJsonObject postJson(const QString& url, const QJsonObject& body)
{
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return finish(nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

} // namespace halvex::test
