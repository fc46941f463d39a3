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
    // Tests that start several copies side by side give each its own port.
    quint16 port = kSingleInstancePort;
    bool ok = false;
    const int overridden = qEnvironmentVariableIntValue("HALVEX_INSTANCE_PORT", &ok);
    if (ok && overridden > 0 && overridden < 65536)
        port = static_cast<quint16>(overridden);
    if (!_holdSingleInstancePort(port)) {
        qDebug().noquote() << "[main] already running — exiting duplicate instance";
        std::fflush(stderr);
        std::exit(0);
    }
    co_return;
}

} // namespace halvex
