#include "services/single_instance.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace halvex {

namespace {

constexpr char kShowRequest[] = "show\n";

struct Guard {
    std::unique_ptr<QLockFile> lock;
    std::unique_ptr<QLocalServer> server;
    std::function<void()> handler;
    int pending = 0;
};

Guard& guard()
{
    static Guard* g = new Guard; // lives until the process ends
    return *g;
}

// The user's own folder for the lock: the runtime folder (owner-only) where the system
// has one, else the user's local data folder.
QString lockFolder()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    QDir().mkpath(dir);
    return dir;
}

QString serverName(const QString& name)
{
#ifdef Q_OS_WIN
    // A pipe name is machine-wide: the user's name keeps one user's pipe apart from
    // another's, and the server is created for the user's access only.
    return name + QLatin1Char('-') + qEnvironmentVariable("USERNAME");
#else
    return QDir(lockFolder()).filePath(name + QStringLiteral(".socket"));
#endif
}

void deliver()
{
    Guard& g = guard();
    while (g.pending > 0 && g.handler) {
        --g.pending;
        g.handler();
    }
}

void listen(const QString& name)
{
    Guard& g = guard();
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString full = serverName(name);
    QLocalServer::removeServer(full); // a socket left by a copy that crashed; the lock is ours
    if (!server->listen(full)) {
        qDebug().noquote() << "[main] cannot listen for a second start:" << server->errorString();
        return;
    }
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [s = server.get()] {
        while (QLocalSocket* socket = s->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                // Only the one short request is read; anything longer is dropped.
                const QByteArray line = socket->read(64);
                if (line.startsWith("show")) {
                    qDebug().noquote() << "[main] a second start asked for the window";
                    ++guard().pending;
                    deliver();
                }
                socket->disconnectFromServer();
            });
        }
    });
    g.server = std::move(server);
}

// Tells the running copy to show its window; best effort, a second at most.
void askRunningCopy(const QString& name)
{
    QLocalSocket socket;
    socket.connectToServer(serverName(name));
    if (!socket.waitForConnected(1000))
        return;
    socket.write(kShowRequest);
    socket.waitForBytesWritten(1000);
    socket.waitForDisconnected(1000);
}

} // namespace

QString singleInstanceName()
{
    QString name = QStringLiteral("halvex-user");
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("HALVEX_INSTANCE_PORT", &ok);
    if (ok && port > 0)
        name += QLatin1Char('-') + QString::number(port);
    return name;
}

bool _holdSingleInstance(const QString& nameIn)
{
    Guard& g = guard();
    if (g.lock && g.lock->isLocked())
        return true;
    const QString name = nameIn.isEmpty() ? singleInstanceName() : nameIn;
    auto lock = std::make_unique<QLockFile>(QDir(lockFolder()).filePath(name + QStringLiteral(".lock")));
    lock->setStaleLockTime(0); // stale only when the copy that took it is gone
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError) {
            askRunningCopy(name);
            return false;
        }
        // The folder cannot hold a lock: run rather than refuse to start.
        qDebug().noquote() << "[main] cannot take the instance lock; starting without it";
        return true;
    }
    g.lock = std::move(lock);
    listen(name);
    return true;
}

void setShowWindowRequestHandler(std::function<void()> handler)
{
    guard().handler = std::move(handler);
    deliver();
}

QCoro::Task<void> _ensureSingleInstance()
{
    if (!_holdSingleInstance()) {
        qDebug().noquote() << "[main] already running — exiting duplicate instance";
        std::fflush(stderr);
        std::exit(0);
    }
    co_return;
}

} // namespace halvex
