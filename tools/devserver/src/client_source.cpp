/*
 * Reduces a peer address to text: IPv4, mapped or not, keeps its dotted form, and IPv6 loses its
 * lower 64 bits.
 */
#include "client_source.h"

namespace devserver {

QString clientSource(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4); // also for ::ffff:a.b.c.d
    if (isIPv4)
        return QHostAddress(v4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

} // namespace devserver
