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
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace halvex::platform {

namespace {

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The SID of the account this process runs as; empty when it cannot be read.
std::vector<BYTE> currentUserSid()
{
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        const DWORD length = GetLengthSid(user->User.Sid);
        sid.assign(static_cast<const BYTE*>(user->User.Sid), static_cast<const BYTE*>(user->User.Sid) + length);
    }
    CloseHandle(token);
    return sid;
}

// This user, Administrators, SYSTEM or TrustedInstaller.
bool isTrustedAccount(PSID sid, const std::vector<BYTE>& me)
{
    if (!sid || !IsValidSid(sid))
        return false;
    if (!me.empty() && EqualSid(sid, const_cast<BYTE*>(me.data())))
        return true;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid))
        return true;
    PSID installer = nullptr;
    bool trusted = false;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
        trusted = EqualSid(sid, installer) != 0;
        LocalFree(installer);
    }
    return trusted;
}

QString accountName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return domainSize > 0 ? QString::fromWCharArray(domain) + u'\\' + QString::fromWCharArray(name)
                              : QString::fromWCharArray(name);
    wchar_t* text = nullptr;
    QString shown = QStringLiteral("another account");
    if (ConvertSidToStringSidW(sid, &text)) {
        shown = QString::fromWCharArray(text);
        LocalFree(text);
    }
    return shown;
}

} // namespace

QString fileOwnerProblem(void* handle)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS)
        return QStringLiteral("its owner cannot be read (error %1)").arg(rc);
    const std::unique_ptr<void, decltype(&LocalFree)> free(descriptor, &LocalFree);
    if (!isTrustedAccount(owner, currentUserSid()))
        return QStringLiteral("it belongs to %1").arg(accountName(owner));
    return QString();
}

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
