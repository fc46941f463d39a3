#include "platform/owner_checks.h"

#include <QDir>
#include <QFileInfo>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace halvex::platform {

namespace {

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

bool makePrivateDir(const QString& path, QString* error)
{
    const QString absolute = QDir::cleanPath(QDir().absoluteFilePath(path));
    if (!QDir().mkpath(absolute)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(absolute));
        return false;
    }
    const DWORD attributes = GetFileAttributesW(native(absolute).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)
        || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (error)
            *error = QStringLiteral("%1 is not a plain folder").arg(QDir::toNativeSeparators(absolute));
        return false;
    }
    return true;
}

} // namespace halvex::platform
