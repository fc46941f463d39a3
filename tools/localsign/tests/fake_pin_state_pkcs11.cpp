// FakePinState: a PKCS#11 module for tests that forwards every call to a real
// module (SoftHSM2 by default) and changes only what SoftHSM2 cannot be made to
// do: report a PIN on its final try or locked, and demand per-use
// authorisation for a key. It also records the calls that open and close
// things, so a test can check that the helper always logs out, closes and
// finalises. The PIN is never recorded.
//
// Environment:
//   HALVEX_FAKE_PIN_REAL_MODULE  the module to forward to
//                                (default /usr/lib/softhsm/libsofthsm2.so)
//   HALVEX_FAKE_PIN_STATE        ""                normal
//                                "final_try"       the token flags say final try
//                                "locks_on_failure" after a refused login the flags
//                                                  say locked
//                                "locked"          flags say locked; login answers
//                                                  CKR_PIN_LOCKED
//                                "login_locked"    flags are normal; login answers
//                                                  CKR_PIN_LOCKED
//                                "always_auth"     private keys report
//                                                  CKA_ALWAYS_AUTHENTICATE true; the
//                                                  context-specific login is
//                                                  recorded and accepted here
//   HALVEX_FAKE_PIN_LOG          file that receives one line per recorded call
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_fake{};
bool g_loginFailed = false;

std::string state()
{
    const char* value = std::getenv("HALVEX_FAKE_PIN_STATE");
    return value ? value : "";
}

void record(const std::string& line)
{
    const char* path = std::getenv("HALVEX_FAKE_PIN_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

CK_RV fakeInitialize(CK_VOID_PTR args)
{
    const CK_RV rv = g_real->C_Initialize(args);
    record("C_Initialize " + std::to_string(rv));
    return rv;
}

CK_RV fakeFinalize(CK_VOID_PTR reserved)
{
    record("C_Finalize");
    return g_real->C_Finalize(reserved);
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK)
        return rv;
    const std::string mode = state();
    if (mode == "final_try")
        info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    else if (mode == "locked" || (mode == "locks_on_failure" && g_loginFailed))
        info->flags |= CKF_USER_PIN_LOCKED;
    return rv;
}

CK_RV fakeOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session)
{
    const CK_RV rv = g_real->C_OpenSession(slot, flags, app, notify, session);
    if (rv == CKR_OK)
        record("C_OpenSession " + std::to_string(*session));
    return rv;
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE session)
{
    record("C_CloseSession " + std::to_string(session));
    return g_real->C_CloseSession(session);
}

CK_RV fakeLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    const std::string mode = state();
    CK_RV rv;
    if (user == CKU_CONTEXT_SPECIFIC && mode == "always_auth")
        rv = CKR_OK;
    else if (mode == "locked" || mode == "login_locked")
        rv = CKR_PIN_LOCKED;
    else
        rv = g_real->C_Login(session, user, pin, pinLen);
    if (rv == CKR_PIN_INCORRECT)
        g_loginFailed = true;
    record(std::string("C_Login ") + (user == CKU_CONTEXT_SPECIFIC ? "context " : "user ") + std::to_string(rv));
    return rv;
}

CK_RV fakeLogout(CK_SESSION_HANDLE session)
{
    record("C_Logout " + std::to_string(session));
    return g_real->C_Logout(session);
}

CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    const CK_RV rv = g_real->C_GetAttributeValue(session, object, tmpl, count);
    if (state() != "always_auth")
        return rv;
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE classAttr{CKA_CLASS, &cls, sizeof cls};
    if (g_real->C_GetAttributeValue(session, object, &classAttr, 1) != CKR_OK || cls != CKO_PRIVATE_KEY)
        return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type != CKA_ALWAYS_AUTHENTICATE)
            continue;
        if (tmpl[i].pValue)
            *static_cast<CK_BBOOL*>(tmpl[i].pValue) = CK_TRUE;
        tmpl[i].ulValueLen = sizeof(CK_BBOOL);
    }
    return rv;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    if (!g_real) {
        const char* path = std::getenv("HALVEX_FAKE_PIN_REAL_MODULE");
        void* handle = ::dlopen(path && *path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return CKR_GENERAL_ERROR;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
        if (!get || get(&g_real) != CKR_OK || !g_real)
            return CKR_GENERAL_ERROR;
        g_fake = *g_real;
        g_fake.C_GetFunctionList = C_GetFunctionList;
        g_fake.C_Initialize = fakeInitialize;
        g_fake.C_Finalize = fakeFinalize;
        g_fake.C_GetTokenInfo = fakeGetTokenInfo;
        g_fake.C_OpenSession = fakeOpenSession;
        g_fake.C_CloseSession = fakeCloseSession;
        g_fake.C_Login = fakeLogin;
        g_fake.C_Logout = fakeLogout;
        g_fake.C_GetAttributeValue = fakeGetAttributeValue;
    }
    *list = &g_fake;
    return CKR_OK;
}
