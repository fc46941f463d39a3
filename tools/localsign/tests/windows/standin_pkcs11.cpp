// A stand-in PKCS#11 module DLL, for running the local-sign helper's Windows loader
// under Wine: one slot with one token holding one certificate object, read from
// standin-cert.der beside the DLL. The token label comes from standin_dep.dll, which
// Windows must find beside this DLL (never in the working folder).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

// This DLL exports the PKCS#11 entry points rather than importing them.
#define CRYPTOKI_EXPORTS
#pragma pack(push, cryptoki, 1)
#include <p11-kit/pkcs11.h>
#pragma pack(pop, cryptoki)

// Answers PKCS#11 calls for one fixed slot, token and certificate. DllMain keeps the DLL's own
// handle, initialize uses it to find and read the certificate file, and the search and attribute
// calls then serve those bytes from g_der. The token label comes from the function imported here.
// One flag holds the search state for all sessions, so a new search resets any earlier one.
extern "C" __declspec(dllimport) const char* standin_token_label();

namespace {

constexpr CK_SLOT_ID kSlot = 7;
constexpr CK_OBJECT_HANDLE kCert = 1;
constexpr CK_SESSION_HANDLE kSession = 42;
const unsigned char kId[] = {0x01};

// Set in DllMain before any PKCS#11 call. With a null handle, GetModuleFileNameW would give the
// path of the running program, and the certificate would be sought beside that instead.
HMODULE g_self = nullptr;
bool g_initialized = false;
bool g_found = false;
std::vector<unsigned char> g_der;

void loadCertificate()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
    // Zero means failure, and a result equal to the buffer size means the path was cut short.
    // Loading has no error result: initialize succeeds anyway, and with g_der still empty the
    // token simply shows no certificate.
    if (n == 0 || n >= MAX_PATH)
        return;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash)
        return;
    // Replaces only the file name after the last backslash, so C:\t\x.dll becomes
    // C:\t\standin-cert.der.
    wcscpy(slash + 1, L"standin-cert.der");
    FILE* f = _wfopen(path, L"rb");
    if (!f)
        return;
    unsigned char buffer[4096];
    size_t got = 0;
    // A later initialize reads the file again; without this the new bytes would be appended to the
    // old ones.
    g_der.clear();
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        g_der.insert(g_der.end(), buffer, buffer + got);
    fclose(f);
}

// Pads with blanks and writes no terminating zero, as PKCS#11 text fields require. "STANDIN0001"
// fills 11 of the serial number's 16 bytes, leaving five spaces; strnlen keeps longer text within
// the field.
void pad(CK_UTF8CHAR* field, size_t width, const char* text)
{
    memset(field, ' ', width);
    memcpy(field, text, strnlen(text, width));
}

CK_RV initialize(CK_VOID_PTR)
{
    // A second call without a finalize between is refused, so the certificate is read once per
    // initialisation.
    if (g_initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    loadCertificate();
    g_initialized = true;
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR)
{
    g_initialized = false;
    return CKR_OK;
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // A null list asks only for the count.
    if (list) {
        if (*count < 1) {
            *count = 1;
            return CKR_BUFFER_TOO_SMALL;
        }
        list[0] = kSlot;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    memset(info, 0, sizeof *info);
    pad(info->label, sizeof info->label, standin_token_label());
    pad(info->manufacturerID, sizeof info->manufacturerID, "Stand-in");
    pad(info->model, sizeof info->model, "Stand-in PKCS11");
    pad(info->serialNumber, sizeof info->serialNumber, "STANDIN0001");
    info->flags = CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    *session = kSession;
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    // Only "X.509 certificates" (or everything) matches the one object.
    g_found = false;
    // Only CKA_CLASS can rule the object out; other attributes in the template, such as an ID, are
    // not compared. A CKA_CLASS entry must point to a CK_OBJECT_CLASS.
    bool wanted = true;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == CKA_CLASS && *static_cast<CK_OBJECT_CLASS*>(tmpl[i].pValue) != CKO_CERTIFICATE)
            wanted = false;
    }
    g_found = wanted && !g_der.empty();
    return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count)
{
    *count = 0;
    if (g_found && max > 0) {
        objects[0] = kCert;
        *count = 1;
        // The object is handed out once per search, so the next call reports zero and ends the
        // caller's loop.
        g_found = false;
    }
    return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if (object != kCert)
        return CKR_OBJECT_HANDLE_INVALID;
    // A failing attribute does not stop the loop: the others are still filled in, and the last
    // failure is returned. Asked for a label and the value, the call fills the value, marks the
    // label's length unavailable and returns CKR_ATTRIBUTE_TYPE_INVALID.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const void* value = nullptr;
        CK_ULONG size = 0;
        if (tmpl[i].type == CKA_VALUE) {
            value = g_der.data();
            size = static_cast<CK_ULONG>(g_der.size());
        } else if (tmpl[i].type == CKA_ID) {
            value = kId;
            size = sizeof kId;
        } else {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // With a null pValue only the length is reported, so a caller can size its buffer and ask
        // again.
        if (tmpl[i].pValue) {
            if (tmpl[i].ulValueLen < size) {
                tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            memcpy(tmpl[i].pValue, value, size);
        }
        tmpl[i].ulValueLen = size;
    }
    return rv;
}

// Built when the DLL's globals are initialised, so C_GetFunctionList only hands out its address.
// Entries not set here are null.
CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = initialize;
    f.C_Finalize = finalize;
    f.C_GetSlotList = getSlotList;
    f.C_GetTokenInfo = getTokenInfo;
    f.C_OpenSession = openSession;
    f.C_CloseSession = closeSession;
    f.C_FindObjectsInit = findObjectsInit;
    f.C_FindObjects = findObjects;
    f.C_FindObjectsFinal = findObjectsFinal;
    f.C_GetAttributeValue = getAttributeValue;
    return f;
}();

} // namespace

extern "C" CK_RV CK_SPEC C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    *list = &g_functions;
    return CKR_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_self = instance;
    return TRUE;
}
