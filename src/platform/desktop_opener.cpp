/*
 * Passes local files and web addresses to the desktop's default handler through QDesktopServices.
 */
#include "platform/desktop_opener.h"

#include <QDesktopServices>

namespace halvex::platform {

bool openFile(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool openUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace halvex::platform
