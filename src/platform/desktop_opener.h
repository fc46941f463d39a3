#pragma once

#include <QString>
#include <QUrl>

namespace halvex::platform {

// Hands a local file or a web address to the application the system has set for it.
// Returns false when nothing could open it.
bool openFile(const QString& path);
bool openUrl(const QUrl& url);

} // namespace halvex::platform
