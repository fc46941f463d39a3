#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Windows modules are built with Cryptoki's one-byte structure packing.
#ifdef _WIN32
#pragma pack(push, cryptoki, 1)
#endif
#include <p11-kit/pkcs11.h>
#ifdef _WIN32
#pragma pack(pop, cryptoki)
#endif

#include "encoding.h"

namespace halvex::localsign {

// Bounds on what a module may hand over, so that a broken or hostile module cannot
// exhaust memory (or the application's, through the answer):
inline constexpr CK_ULONG kMaxSlots = 64;            // slots asked about per module
inline constexpr std::size_t kMaxCertsListed = 64;   // certificates in one listing
inline constexpr std::size_t kMaxCertBytes = 32 * 1024; // DER bytes of one certificate
inline constexpr std::size_t kMaxObjectsFound = 1024;   // objects of one search
inline constexpr std::size_t kMaxAttributeBytes = 64 * 1024; // any other attribute

// Text for a PKCS#11 return value, e.g. "CKR_PIN_INCORRECT" or "CKR 0x00000123".
std::string rvName(CK_RV rv);

// A fixed-width, blank-padded CK_UTF8CHAR field (labels, serial numbers) as
// text, trimmed of blanks and NULs on both sides.
std::string trimmedField(const CK_UTF8CHAR* field, std::size_t width);

// The module used when a request names none: p11-kit's proxy, which reaches
// every module registered with p11-kit.
std::string defaultModulePath();

// One PKCS#11 module, loaded through the OS layer (os.h) and initialised for
// the life of the object; finalised when it goes away. The library stays mapped
// until the process ends, since some modules leave exit handlers behind.
class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();

    // Loads and initialises the module at `path`. Returns an error text, or ""
    // on success.
    std::string open(const std::string& path);

    // The two halves of open(), for a caller that initialises and finalises a
    // loaded module more than once (the watch). Each returns an error text or "".
    std::string load(const std::string& path);
    std::string initialize();
    void finalize();
    [[nodiscard]] bool loaded() const { return fn_ != nullptr; }

    [[nodiscard]] CK_FUNCTION_LIST* fn() const { return fn_; }

    // Slots that hold a token, in the module's order; a module reporting more than
    // kMaxSlots is refused with an error.
    std::optional<std::vector<CK_SLOT_ID>> slotsWithToken(std::string& error) const;

private:
    std::string path_;
    CK_FUNCTION_LIST* fn_ = nullptr;
    bool initialized_ = false;
};

// One session on one slot. Logs out (when it logged in) and closes on
// destruction, whatever happened in between.
class Session {
public:
    Session(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot) : fn_(fn), slot_(slot) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    CK_RV open();
    CK_RV login(CK_USER_TYPE user, std::span<const char> pin);

    [[nodiscard]] CK_SESSION_HANDLE handle() const { return handle_; }
    [[nodiscard]] CK_SLOT_ID slot() const { return slot_; }

    // Objects matching the template, at most `limit` of them.
    std::vector<CK_OBJECT_HANDLE> find(std::span<CK_ATTRIBUTE> tmpl, std::size_t limit = kMaxObjectsFound) const;

    // One attribute's value; none when the object does not have it or it
    // cannot be read.
    std::optional<Bytes> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

    // Several attributes of one object in two calls (sizes, then values), in
    // the order asked; none for each one the object does not have or hides, and
    // for each one longer than `maxBytes` (never read, so never allocated).
    std::vector<std::optional<Bytes>> attributes(CK_OBJECT_HANDLE object,
        std::span<const CK_ATTRIBUTE_TYPE> types, std::size_t maxBytes = kMaxAttributeBytes) const;

private:
    CK_FUNCTION_LIST* fn_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool open_ = false;
    bool loggedIn_ = false;
};

} // namespace halvex::localsign
