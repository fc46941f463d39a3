/*
 * Decides through Windows owners and access lists whether files and folders are out of other
 * accounts' reach. For a program, the path is walked from the file up to the drive root, and each
 * step is checked for its owner and for access entries that grant harmful rights, with the set of
 * rights depending on the step's role. The walk ends at the first problem, whose text is the
 * result; an empty text means none was found. An open file gets the owner check alone, and private
 * folders are created and then checked to be real folders.
 */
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
    // This first call has no buffer and only reports the size needed. If size stays 0, the second
    // call is skipped and the result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        const DWORD length = GetLengthSid(user->User.Sid);
        // User.Sid points into buffer, which is gone after the return, so the bytes of the SID are
        // copied out.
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
    // When the user's own SID could not be read, me is empty and only the system accounts below
    // can match.
    if (!me.empty() && EqualSid(sid, const_cast<BYTE*>(me.data())))
        return true;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid))
        return true;
    // TrustedInstaller is a service account without a well-known SID type, so it is compared
    // through its string form. The converted SID is allocated by Windows and must be freed with
    // LocalFree.
    PSID installer = nullptr;
    bool trusted = false;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
        trusted = EqualSid(sid, installer) != 0;
        LocalFree(installer);
    }
    return trusted;
}

// Gives DOMAIN\name when the account can be looked up, otherwise the SID in string form, otherwise
// a general phrase, so a message can be built for deleted or unreachable accounts too.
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

// Where a path stands in the walk from the program to the root; it selects the rights that count
// as harmful there.
enum class Role { Program, ProgramFolder, FolderAbove };

// The rights that let someone put another program in place of this one: writing the
// file; adding files (a library planted beside the program) or removing entries in
// its folder; replacing entries or the access list of any folder above.
ACCESS_MASK dangerousRights(Role role)
{
    // These count in every role: with them an account can delete the object, or change its access
    // list or owner and so grant itself the rest.
    constexpr ACCESS_MASK always = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
    switch (role) {
    case Role::Program:
        return always | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;
    case Role::ProgramFolder:
        return always | GENERIC_WRITE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
    case Role::FolderAbove:
        // Adding entries is left out here, because a new file or folder this high up does not
        // replace the existing one that leads to the program.
        return always | FILE_DELETE_CHILD;
    }
    return always;
}

// Returns why accounts other than the accepted ones could change this path, or an empty text. A
// path whose security data cannot be read is reported as a problem, not passed over.
QString checkOne(const QString& path, Role role, const std::vector<BYTE>& me)
{
    const QString shown = QDir::toNativeSeparators(path);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = native(path);
    const DWORD rc = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS)
        return QStringLiteral("cannot examine %1 (error %2)").arg(shown).arg(rc);
    // owner and dacl point into descriptor, so it must stay allocated until the function returns;
    // this frees it on every return below.
    const std::unique_ptr<void, decltype(&LocalFree)> free(descriptor, &LocalFree);
    if (!isTrustedAccount(owner, me))
        return QStringLiteral("%1 belongs to %2").arg(shown, accountName(owner));
    // A null access list grants everyone full access, unlike an empty one, which grants nobody
    // anything.
    if (!dacl)
        return QStringLiteral("%1 has no access list, so everyone may change it").arg(shown);
    const ACCESS_MASK rights = dangerousRights(role);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        // Deny entries are not set against allow entries, so a right granted here is reported even
        // if another entry denies it.
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that only pass on to new children do not apply here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // One shared bit is enough: for a program, an entry granting only FILE_APPEND_DATA is
        // already a problem.
        if ((allowed->Mask & rights) == 0)
            continue;
        // The SID has a variable length and begins in place at SidStart, so the address of that
        // field is the SID pointer.
        PSID who = &allowed->SidStart;
        if (isTrustedAccount(who, me))
            continue;
        return QStringLiteral("%1 can be changed by %2").arg(shown, accountName(who));
    }
    return QString();
}

} // namespace

// Asks about the open handle and not a path, so the answer concerns the very file the caller
// holds, even if its name has since been given to another.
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
    // mkpath also succeeds when the folder already exists, even through a link. GetFileAttributesW
    // describes the link itself, so one standing at this path is noticed here.
    const DWORD attributes = GetFileAttributesW(native(absolute).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)
        || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (error)
            *error = QStringLiteral("%1 is not a plain folder").arg(QDir::toNativeSeparators(absolute));
        return false;
    }
    return true;
}

QString programTrustProblem(const QString& path)
{
    const std::vector<BYTE> me = currentUserSid();
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const DWORD attributes = GetFileAttributesW(native(absolute).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("cannot examine %1").arg(QDir::toNativeSeparators(absolute));
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return QStringLiteral("%1 is not a plain file").arg(QDir::toNativeSeparators(absolute));
    Role role = Role::Program;
    // For C:/Apps/H/h.exe the file is checked as Program, C:/Apps/H as ProgramFolder, then C:/Apps
    // and C:/ as FolderAbove.
    for (QString current = absolute;;) {
        if (QString why = checkOne(current, role, me); !why.isEmpty())
            return why;
        const QString parent = QFileInfo(current).path();
        // Tested after checkOne, so the root itself is examined before the walk ends.
        if (parent == current || parent.isEmpty() || QDir(current).isRoot())
            return QString();
        current = parent;
        role = role == Role::Program ? Role::ProgramFolder : Role::FolderAbove;
    }
}

} // namespace halvex::platform
