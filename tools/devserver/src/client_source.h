#pragma once

#include <QHostAddress>
#include <QString>

namespace devserver {

// The key under which a client address's limits are counted. An IPv4 address
// counts on its own, also when it arrives IPv4-mapped on an IPv6 socket; an
// IPv6 address counts by its /64, the block one subscriber is usually given,
// so that the addresses of one network do not each bring a fresh quota.
QString clientSource(const QHostAddress &address);

} // namespace devserver
