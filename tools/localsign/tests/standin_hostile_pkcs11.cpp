// A stand-in PKCS#11 module for tests that misbehaves the ways a broken or hostile
// module can; it talks to no token. The behaviour comes from the environment:
//
//   HALVEX_STANDIN_BEHAVIOUR  "hang"        C_GetSlotList never returns
//                             "many_slots"  C_GetSlotList reports 2^60 slots
//                             "junk_certs"  one token holding 1,024 certificate
//                                           objects of 64 KiB each
//
// Only the calls the local-sign helper makes while listing and watching are filled in.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

namespace {

// Serves canned answers through one static function table, which C_GetFunctionList fills and hands
// out. A caller goes from the slot list to token information, a session, an object search and
// attribute reads. Only getSlotList looks at the environment, so with neither "hang" nor
// "many_slots" set the module shows the junk token. The search position lives in two globals that
// ignore the session handle, so searches cannot overlap.
CK_FUNCTION_LIST g_list{};
constexpr CK_ULONG kJunkCount = 1024;
constexpr CK_ULONG kJunkBytes = 64 * 1024;
bool g_findingCerts = false;
CK_ULONG g_found = 0;

std::string behaviour()
{
    const char* value = std::getenv("HALVEX_STANDIN_BEHAVIOUR");
    return value ? value : "";
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating zero.
// "0001" in the 16-byte serial number becomes four digits and twelve spaces; longer text is cut at
// the width.
void setField(CK_UTF8CHAR* field, std::size_t width, const char* text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

CK_RV initialize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count)
{
    const std::string b = behaviour();
    if (b == "hang") {
        // Sleeping in a loop blocks the calling thread for good without using processor time.
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (b == "many_slots") {
        // The size query succeeds with a count no caller can allocate: at 8 bytes per slot ID,
        // 2^60 slots need 2^63 bytes. The shift needs a 64-bit CK_ULONG. A call that does bring a
        // buffer is refused, whatever its size.
        if (!slots) {
            *count = CK_ULONG(1) << 60;
            return CKR_OK;
        }
        return CKR_BUFFER_TOO_SMALL;
    }
    if (slots) {
        if (*count < 1)
            return CKR_BUFFER_TOO_SMALL;
        slots[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info)
{
    std::memset(info, 0, sizeof *info);
    setField(info->label, sizeof info->label, "Stand-in Junk");
    setField(info->manufacturerID, sizeof info->manufacturerID, "Stand-in");
    setField(info->model, sizeof info->model, "Junk");
    setField(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    *session = 1;
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    g_findingCerts = false;
    g_found = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        // The length is checked before the value is read as a class. A template without CKA_CLASS
        // leaves the flag false, so that search finds nothing.
        if (tmpl[i].type == CKA_CLASS && tmpl[i].ulValueLen == sizeof(CK_OBJECT_CLASS))
            g_findingCerts = *static_cast<CK_OBJECT_CLASS*>(tmpl[i].pValue) == CKO_CERTIFICATE;
    }
    return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count)
{
    *count = 0;
    // Handles run from 1 to 1024, and g_found carries on between calls: with max 100, the first
    // call gives 1 to 100 and the eleventh 1001 to 1024. The next gives none, which ends the
    // search.
    while (g_findingCerts && g_found < kJunkCount && *count < max)
        objects[(*count)++] = ++g_found;
    return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        // Attributes other than the value and the ID keep this length, yet the call still returns
        // CKR_OK.
        CK_ULONG size = CK_UNAVAILABLE_INFORMATION;
        if (tmpl[i].type == CKA_VALUE)
            size = kJunkBytes;
        else if (tmpl[i].type == CKA_ID)
            size = sizeof object;
        if (tmpl[i].pValue && size != CK_UNAVAILABLE_INFORMATION) {
            if (tmpl[i].ulValueLen < size)
                return CKR_BUFFER_TOO_SMALL;
            if (tmpl[i].type == CKA_VALUE)
                std::memset(tmpl[i].pValue, 'J', size);
            else
                std::memcpy(tmpl[i].pValue, &object, size);
        }
        tmpl[i].ulValueLen = size;
    }
    return CKR_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    // Entries not set here stay null because the table is static, so a caller must not use others
    // such as C_Login.
    g_list.version = {2, 40};
    g_list.C_GetFunctionList = C_GetFunctionList;
    g_list.C_Initialize = initialize;
    g_list.C_Finalize = finalize;
    g_list.C_GetSlotList = getSlotList;
    g_list.C_GetTokenInfo = getTokenInfo;
    g_list.C_OpenSession = openSession;
    g_list.C_CloseSession = closeSession;
    g_list.C_FindObjectsInit = findObjectsInit;
    g_list.C_FindObjects = findObjects;
    g_list.C_FindObjectsFinal = findObjectsFinal;
    g_list.C_GetAttributeValue = getAttributeValue;
    *list = &g_list;
    return CKR_OK;
}
