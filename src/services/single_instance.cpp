#include "services/single_instance.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpServer>

#include <cstdio>
#include <cstdlib>

namespace halvex {

bool _holdSingleInstancePort(quint16 port)
{
    // Lives until the process ends; the listening socket is what marks this copy.
    static QTcpServer* server = nullptr;
    if (server && server->isListening())
        return true;
    if (!server)
        server = new QTcpServer();
    // No SO_REUSEADDR-style sharing: the bind must fail while another process listens.
    return server->listen(QHostAddress(QHostAddress::LocalHost), port);
}

QCoro::Task<void> _ensureSingleInstance()
{
    if (!_holdSingleInstancePort()) {
        qDebug().noquote() << "[main] already running — exiting duplicate instance";
        std::fflush(stderr);
        std::exit(0);
    }
    co_return;
}

} // namespace halvex
