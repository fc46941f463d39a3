#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QObject>
#include <QUrl>
#include <QWebSocket>

#include <deque>
#include <optional>

namespace hostsim {

// The host's end of the realtime channel: opens it with the host's hello and
// hands the received messages out in order.
class HostChannel : public QObject {
    Q_OBJECT
public:
    explicit HostChannel(QObject *parent = nullptr);

    // Opens the socket and says hello; false with `error` set on any failure.
    QCoro::Task<bool> open(QUrl url, qint64 hostId, QString token, QString *error);
    void send(const QJsonObject &message);
    // The next message, or none when the deadline passes or the channel closes.
    QCoro::Task<std::optional<QJsonObject>> next(QDeadlineTimer deadline);
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    void changed();

private:
    QWebSocket m_socket;
    std::deque<QJsonObject> m_inbox;
    bool m_closed = false;
};

} // namespace hostsim
