/*
 * Host name and system version are asked of QSysInfo at run time, while platform name and
 * executable suffix are fixed at compile time.
 */
#include "platform/system_info.h"

#include <QSysInfo>

namespace halvex::platform {

QString hostName()
{
    return QSysInfo::machineHostName();
}

QString osVersion()
{
    // "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64" / "Windows 10 Version 22H2 10.0.19045"
    const QString pretty = QSysInfo::prettyProductName();
    const QString kernel = QSysInfo::kernelVersion();
    // Without this check an empty kernel version would leave a trailing space, and one already in
    // the product name would appear twice.
    if (kernel.isEmpty() || pretty.contains(kernel))
        return pretty;
    return pretty + QLatin1Char(' ') + kernel;
}

QString platformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QString executableSuffix()
{
#if defined(Q_OS_WIN)
    return QStringLiteral(".exe");
#else
    return QString();
#endif
}

} // namespace halvex::platform
