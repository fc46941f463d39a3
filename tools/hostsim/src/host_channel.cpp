/*
 * Turns the signals of a WebSocket into a queue that coroutines can wait on. The message handler
 * appends to m_inbox, next() takes from its front, and changed() wakes a waiting next() on a new
 * message or a disconnect. open() has to succeed before other traffic, because it takes the first
 * queued message as the reply to its hello.
 */
#include "host_channel.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoroWebSocket>
#include <QJsonDocument>
#include <QTimer>

namespace hostsim {

HostChannel::HostChannel(QObject *parent) : QObject(parent)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        // Text that does not parse to a JSON object is dropped without waking a waiter.
        if (doc.isObject()) {
            m_inbox.push_back(doc.object());
            Q_EMIT changed();
        }
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        // Nothing sets this back to false, so a channel object serves one connection.
        m_closed = true;
        Q_EMIT changed();
    });
}

QCoro::Task<bool> HostChannel::open(QUrl url, qint64 hostId, QString token, QString *error)
{
    if (!co_await qCoro(m_socket).open(url, std::chrono::seconds(10))) {
        *error = QStringLiteral("cannot open the channel at %1: %2").arg(url.toString(), m_socket.errorString());
        co_return false;
    }
    send({{QStringLiteral("type"), QStringLiteral("host_connect")},
          {QStringLiteral("hostId"), hostId},
          {QStringLiteral("hostToken"), token}});
    const auto reply = co_await next(QDeadlineTimer(10000));
    if (!reply || reply->value(QStringLiteral("type")).toString() != QLatin1String("host_connected")) {
        *error = reply ? QStringLiteral("the server refused this host: %1")
                             .arg(reply->value(QStringLiteral("error")).toString())
                       : QStringLiteral("the server did not answer the hello");
        co_return false;
    }
    co_return true;
}

void HostChannel::send(const QJsonObject &message)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

QCoro::Task<std::optional<QJsonObject>> HostChannel::next(QDeadlineTimer deadline)
{
    // The queue is tested before the closed flag and the deadline, so messages that arrived before
    // a disconnect are still handed out.
    while (m_inbox.empty()) {
        if (m_closed || deadline.hasExpired())
            co_return std::nullopt;
        // The time may run out between the expiry test and this line; the minimum of 1 ms keeps
        // the interval positive.
        const auto left = std::max<qint64>(1, deadline.remainingTime());
        // A timer of this frame, restarted at zero by every change, wakes the wait
        // exactly once. (QCoro's awaiter of a signal posts one resume per emission: two
        // messages read at once resumed a frame that was already gone.)
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(std::chrono::milliseconds(left));
        const QMetaObject::Connection woken =
            connect(this, &HostChannel::changed, &wake, [&wake] { wake.start(0); }, Qt::DirectConnection);
        co_await wake;
        // The wake-up does not say whether a message, a disconnect or the timeout caused it, so
        // the loop tests all three again.
        disconnect(woken);
    }
    QJsonObject message = std::move(m_inbox.front());
    m_inbox.pop_front();
    co_return message;
}

} // namespace hostsim
