/*
 * Turns the PKCS#11 C interface into strings, optionals and vectors. A Module goes from load,
 * which finds the function table, through initialize to finalize, and it can repeat the last two
 * without loading again. A Session borrows that table, so the module must stay initialised until
 * each Session on it is destroyed, because the destructor still calls through it. In a Session,
 * open comes first, then login where needed, then the searches and attribute reads. Module reports
 * failures as text, while Session returns raw codes from open and login and empty results from its
 * reads.
 */
#include "pkcs11.h"

#include "os.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#ifndef HALVEX_P11KIT_PROXY
// Without a build-time path this is the same bare name that defaultModulePath() falls back to, so
// both of its branches then give the same answer.
#define HALVEX_P11KIT_PROXY "p11-kit-proxy.so"
#endif

namespace halvex::localsign {

std::string rvName(CK_RV rv)
{
    switch (rv) {
// Each entry becomes a case whose text is the constant's own name, so the spelling returned cannot
// drift from the constant.
#define HALVEX_RV(name) \
    case name:          \
        return #name;
        HALVEX_RV(CKR_OK)
        HALVEX_RV(CKR_HOST_MEMORY)
        HALVEX_RV(CKR_SLOT_ID_INVALID)
        HALVEX_RV(CKR_GENERAL_ERROR)
        HALVEX_RV(CKR_FUNCTION_FAILED)
        HALVEX_RV(CKR_ARGUMENTS_BAD)
        HALVEX_RV(CKR_ATTRIBUTE_TYPE_INVALID)
        HALVEX_RV(CKR_DATA_INVALID)
        HALVEX_RV(CKR_DATA_LEN_RANGE)
        HALVEX_RV(CKR_DEVICE_ERROR)
        HALVEX_RV(CKR_DEVICE_MEMORY)
        HALVEX_RV(CKR_DEVICE_REMOVED)
        HALVEX_RV(CKR_FUNCTION_NOT_SUPPORTED)
        HALVEX_RV(CKR_KEY_HANDLE_INVALID)
        HALVEX_RV(CKR_KEY_TYPE_INCONSISTENT)
        HALVEX_RV(CKR_KEY_FUNCTION_NOT_PERMITTED)
        HALVEX_RV(CKR_MECHANISM_INVALID)
        HALVEX_RV(CKR_MECHANISM_PARAM_INVALID)
        HALVEX_RV(CKR_OBJECT_HANDLE_INVALID)
        HALVEX_RV(CKR_OPERATION_ACTIVE)
        HALVEX_RV(CKR_OPERATION_NOT_INITIALIZED)
        HALVEX_RV(CKR_PIN_INCORRECT)
        HALVEX_RV(CKR_PIN_INVALID)
        HALVEX_RV(CKR_PIN_LEN_RANGE)
        HALVEX_RV(CKR_PIN_EXPIRED)
        HALVEX_RV(CKR_PIN_LOCKED)
        HALVEX_RV(CKR_SESSION_CLOSED)
        HALVEX_RV(CKR_SESSION_COUNT)
        HALVEX_RV(CKR_SESSION_HANDLE_INVALID)
        HALVEX_RV(CKR_SESSION_READ_ONLY)
        HALVEX_RV(CKR_TOKEN_NOT_PRESENT)
        HALVEX_RV(CKR_TOKEN_NOT_RECOGNIZED)
        HALVEX_RV(CKR_USER_ALREADY_LOGGED_IN)
        HALVEX_RV(CKR_USER_NOT_LOGGED_IN)
        HALVEX_RV(CKR_USER_PIN_NOT_INITIALIZED)
        HALVEX_RV(CKR_USER_TYPE_INVALID)
        HALVEX_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        HALVEX_RV(CKR_USER_TOO_MANY_TYPES)
        HALVEX_RV(CKR_BUFFER_TOO_SMALL)
        HALVEX_RV(CKR_CRYPTOKI_NOT_INITIALIZED)
        HALVEX_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED)
        HALVEX_RV(CKR_FUNCTION_REJECTED)
#undef HALVEX_RV
    default: {
        char text[32];
        // Codes outside the table, vendor-defined ones included, keep their number: 0x80000001
        // gives "CKR 0x80000001". Even a 64-bit value needs only 23 bytes with its terminator, so
        // 32 are enough.
        std::snprintf(text, sizeof text, "CKR 0x%08lx", static_cast<unsigned long>(rv));
        return text;
    }
    }
}

// Works on a width because these fields carry no terminator. With width 8, "  AB    " ends with
// begin 2 and end 4 and gives "AB"; blanks inside the text stay. In an all-blank field begin
// reaches end, the second loop does not run and the result is empty.
std::string trimmedField(const CK_UTF8CHAR* field, std::size_t width)
{
    std::size_t begin = 0;
    std::size_t end = width;
    auto blank = [](CK_UTF8CHAR c) { return c == ' ' || c == '\0' || c == '\t'; };
    while (begin < end && blank(field[begin]))
        ++begin;
    while (end > begin && blank(field[end - 1]))
        --end;
    return std::string(reinterpret_cast<const char*>(field + begin), end - begin);
}

std::string defaultModulePath()
{
    // The path p11-kit's pkg-config file names at build time; when that file is
    // gone, the bare name lets the dynamic loader search its usual places.
    if (os::isReadableFile(HALVEX_P11KIT_PROXY))
        return HALVEX_P11KIT_PROXY;
    return "p11-kit-proxy.so";
}

Module::~Module()
{
    finalize();
}

std::string Module::open(const std::string& path)
{
    if (std::string error = load(path); !error.empty())
        return error;
    return initialize();
}

std::string Module::load(const std::string& path)
{
    path_ = path;
    std::string why;
    const os::Library library = os::loadLibrary(path, why);
    if (!library.handle)
        return "cannot load PKCS#11 module " + path + (why.empty() ? std::string() : ": " + why);
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(os::findSymbol(library, "C_GetFunctionList"));
    if (!getFunctionList)
        return "not a PKCS#11 module (no C_GetFunctionList): " + path;
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV rv = getFunctionList(&list);
    if (rv != CKR_OK || !list)
        return "C_GetFunctionList failed for " + path + ": " + rvName(rv);
    // Set only once every step has succeeded, since loaded() and initialize() take a non-null
    // table to mean a usable module.
    fn_ = list;
    return {};
}

std::string Module::initialize()
{
    if (!fn_)
        return "PKCS#11 module " + path_ + " is not loaded";
    if (initialized_)
        return {};
    // The null argument tells the module that it will not be called from several threads at once,
    // so callers have to keep to that.
    const CK_RV initRv = fn_->C_Initialize(nullptr);
    if (initRv != CKR_OK && initRv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return "PKCS#11 module " + path_ + " failed to initialise: " + rvName(initRv);
    initialized_ = true;
    return {};
}

void Module::finalize()
{
    // The flag is set only after fn_ was found non-null, so this is also safe on a module that
    // never loaded, and a second call does nothing.
    if (initialized_)
        fn_->C_Finalize(nullptr);
    initialized_ = false;
}

std::optional<std::vector<CK_SLOT_ID>> Module::slotsWithToken(std::string& error) const
{
    // The count can change between the two calls when a token comes or goes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        CK_ULONG count = 0;
        // A null list asks for the count alone; the limit is checked before anything is allocated
        // from that count.
        CK_RV rv = fn_->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) {
            error = "C_GetSlotList failed: " + rvName(rv);
            return std::nullopt;
        }
        if (count > kMaxSlots) {
            error = "the module reports " + std::to_string(count) + " slots (more than " + std::to_string(kMaxSlots)
                + ")";
            return std::nullopt;
        }
        std::vector<CK_SLOT_ID> slots(count);
        // No tokens is a success with an empty list, distinct from nullopt, which always comes
        // with an error text.
        if (count == 0)
            return slots;
        rv = fn_->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue;
        if (rv != CKR_OK) {
            error = "C_GetSlotList failed: " + rvName(rv);
            return std::nullopt;
        }
        // The second call may report fewer: 3 counted and 2 delivered leaves 2, without a stale
        // zero entry at the end.
        slots.resize(count);
        return slots;
    }
    error = "C_GetSlotList kept changing size";
    return std::nullopt;
}

Session::~Session()
{
    // Logout needs a valid session handle, so it has to come before the close.
    if (loggedIn_)
        fn_->C_Logout(handle_);
    if (open_)
        fn_->C_CloseSession(handle_);
}

CK_RV Session::open()
{
    // CKF_SERIAL_SESSION is mandatory in PKCS#11; without CKF_RW_SESSION the session is read-only.
    const CK_RV rv = fn_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    open_ = rv == CKR_OK;
    return rv;
}

CK_RV Session::login(CK_USER_TYPE user, std::span<const char> pin)
{
    // PKCS#11 takes the PIN as a non-const pointer; no module writes to it.
    auto* pinPtr = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    const CK_RV rv = fn_->C_Login(handle_, user, pinPtr, static_cast<CK_ULONG>(pin.size()));
    // An existing login counts as well, so the destructor logs out in both cases. Logins of other
    // user types leave the flag alone.
    if (user == CKU_USER && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN))
        loggedIn_ = true;
    return rv;
}

std::vector<CK_OBJECT_HANDLE> Session::find(std::span<CK_ATTRIBUTE> tmpl, std::size_t limit) const
{
    std::vector<CK_OBJECT_HANDLE> found;
    if (fn_->C_FindObjectsInit(handle_, tmpl.data(), static_cast<CK_ULONG>(tmpl.size())) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[32];
    while (found.size() < limit) {
        CK_ULONG n = 0;
        // Never asks for more than is still allowed: a limit of 40 takes up to 32 handles, then at
        // most 8.
        const CK_ULONG want = static_cast<CK_ULONG>(std::min<std::size_t>(std::size(batch), limit - found.size()));
        if (fn_->C_FindObjects(handle_, batch, want, &n) != CKR_OK || n == 0)
            break;
        found.insert(found.end(), batch, batch + n);
    }
    // Reached after a failed batch too, since a search left active would make the next
    // C_FindObjectsInit fail. Handles found before the failure are still returned.
    fn_->C_FindObjectsFinal(handle_);
    return found;
}

std::optional<Bytes> Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    const CK_ATTRIBUTE_TYPE types[] = {type};
    // attributes() returns one entry per requested type even when it fails, so front() always
    // exists.
    return std::move(attributes(object, types).front());
}

std::vector<std::optional<Bytes>> Session::attributes(CK_OBJECT_HANDLE object,
    std::span<const CK_ATTRIBUTE_TYPE> types, std::size_t maxBytes) const
{
    // These answers still fill in every attribute they can; the others are
    // marked CK_UNAVAILABLE_INFORMATION.
    auto usable = [](CK_RV rv) {
        return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
    };
    std::vector<std::optional<Bytes>> out(types.size());
    std::vector<CK_ATTRIBUTE> tmpl;
    tmpl.reserve(types.size());
    for (CK_ATTRIBUTE_TYPE type : types)
        tmpl.push_back(CK_ATTRIBUTE{type, nullptr, 0});
    const auto count = static_cast<CK_ULONG>(tmpl.size());
    if (!usable(fn_->C_GetAttributeValue(handle_, object, tmpl.data(), count)))
        return out;

    // The template will point into these buffers, so the outer vector gets its final size here and
    // must not grow before the second call.
    std::vector<Bytes> values(tmpl.size());
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || tmpl[i].ulValueLen > maxBytes) {
            // Left out of the second call: a null value only asks for the size.
            tmpl[i].ulValueLen = 0;
            continue;
        }
        if (tmpl[i].ulValueLen == 0) {
            // Present but empty, which differs from none. Its pValue stays null, so the last loop
            // skips it and this result stands.
            out[i] = Bytes{};
            continue;
        }
        values[i].resize(tmpl[i].ulValueLen);
        tmpl[i].pValue = values[i].data();
    }
    if (!usable(fn_->C_GetAttributeValue(handle_, object, tmpl.data(), count)))
        return out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        // A value that grew between the calls is dropped, and one that shrank is cut to its new
        // length: 100 bytes announced and 90 written gives 90.
        if (!tmpl[i].pValue || tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION
            || tmpl[i].ulValueLen > values[i].size())
            continue;
        values[i].resize(tmpl[i].ulValueLen);
        out[i] = std::move(values[i]);
    }
    return out;
}

} // namespace halvex::localsign
