/*
 * Lists the certificates on the tokens of a PKCS#11 module and signs a digest with the private key
 * belonging to one of them, answering in JSON either way. Both operations open the module, walk
 * its slots, skip blank tokens and open a session on each remaining one, and both tie a
 * certificate to its key by an equal CKA_ID. Listing turns a failing token into a warning and goes
 * on, while signing ends with a single error. The thumbprint that a listing reports is what
 * signing searches for. Nothing is kept between calls, and the Module is declared before the
 * sessions so that it is destroyed after them.
 */
#include "token_ops.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "pkcs11.h"

namespace halvex::localsign {

namespace {

using nlohmann::json;

json failure(const std::string& error)
{
    return json{{"ok", false}, {"error", error}};
}

// A snapshot: the PIN flags in info are those of the moment it was taken, so sign() takes a new
// one after a refused PIN.
struct TokenState {
    CK_TOKEN_INFO info{};
    std::string label;
    std::string serial;
};

std::optional<TokenState> tokenState(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot)
{
    TokenState state;
    if (fn->C_GetTokenInfo(slot, &state.info) != CKR_OK)
        return std::nullopt;
    // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating NUL,
    // so the length has to be passed along.
    state.label = trimmedField(state.info.label, sizeof state.info.label);
    state.serial = trimmedField(state.info.serialNumber, sizeof state.info.serialNumber);
    return state;
}

// At most `limit` certificates, kMaxCertsListed by default.
std::vector<CK_OBJECT_HANDLE> findCertificates(const Session& session, std::size_t limit = kMaxCertsListed)
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    // The template holds pointers to the two locals above, which must stay alive until the search
    // returns.
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
    };
    return session.find(tmpl, limit);
}

// Takes the first object that matches both class and CKA_ID. The id must not be empty, which
// sign() checks beforehand.
std::optional<CK_OBJECT_HANDLE> findKey(const Session& session, CK_OBJECT_CLASS cls, Bytes& id)
{
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
    };
    const auto found = session.find(tmpl, 1);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

// The CKA_IDs of every object of this class that the session can see.
std::set<Bytes> objectIds(const Session& session, CK_OBJECT_CLASS cls)
{
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    std::set<Bytes> ids;
    for (CK_OBJECT_HANDLE object : session.find(tmpl)) {
        // An object without a CKA_ID is left out, as it could not be paired with a certificate.
        if (auto id = session.attribute(object, CKA_ID); id && !id->empty())
            ids.insert(std::move(*id));
    }
    return ids;
}

// PKCS#11 reports flags rather than a count, so only two numbers can be told: "WRONG_PIN:0" when
// locked and "WRONG_PIN:1" before the final try. Otherwise, or when the token could not be asked
// again, nothing follows the colon.
std::string wrongPin(const TokenState* after)
{
    std::string error = "WRONG_PIN:";
    if (after) {
        if (after->info.flags & CKF_USER_PIN_LOCKED)
            error += "0";
        else if (after->info.flags & CKF_USER_PIN_FINAL_TRY)
            error += "1";
    }
    return error;
}

const char* const kLockedText = "token PIN is locked (too many wrong PINs); unblock it with the token's tools";

} // namespace

json listCerts(const std::string& modulePath)
{
    json certs = json::array();
    json warnings = json::array();
    // Moves both lists into the result, so it may run only once, as the last step of each way out.
    auto answer = [&] {
        json out{{"ok", true}, {"module", modulePath}, {"certs", std::move(certs)}};
        if (!warnings.empty())
            out["warnings"] = std::move(warnings);
        return out;
    };

    Module module;
    if (std::string error = module.open(modulePath); !error.empty()) {
        warnings.push_back(std::move(error));
        return answer();
    }
    std::string slotError;
    const auto slots = module.slotsWithToken(slotError);
    if (!slots) {
        warnings.push_back(std::move(slotError));
        return answer();
    }

    // The limit is shared by all tokens of the module: what one token uses up is no longer there
    // for the next.
    std::size_t room = kMaxCertsListed;
    for (CK_SLOT_ID slot : *slots) {
        if (room == 0) {
            warnings.push_back("more than " + std::to_string(kMaxCertsListed)
                + " certificates on the tokens of this module; the rest are not listed");
            break;
        }
        const auto token = tokenState(module.fn(), slot);
        if (!token) {
            warnings.push_back("C_GetTokenInfo failed for slot " + std::to_string(slot));
            continue;
        }
        // A blank token (SoftHSM2 always offers one) holds nothing to list.
        if (!(token->info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        Session session(module.fn(), slot);
        if (const CK_RV rv = session.open(); rv != CKR_OK) {
            warnings.push_back("cannot open a session on token \"" + token->label + "\": " + rvName(rv));
            continue;
        }
        struct Listed {
            Bytes der;
            Bytes id;
        };
        // Collected for the whole token first, because the decision to search for public keys
        // depends on all its certificates.
        std::vector<Listed> listed;
        std::size_t oversized = 0;
        for (CK_OBJECT_HANDLE cert : findCertificates(session, room)) {
            static constexpr CK_ATTRIBUTE_TYPE kWanted[] = {CKA_VALUE, CKA_ID};
            // The values come in the order of kWanted: the certificate bytes first, then the
            // CKA_ID.
            auto values = session.attributes(cert, kWanted, kMaxCertBytes);
            if (!values[0] || values[0]->empty()) {
                // Also what a certificate longer than kMaxCertBytes gives: its bytes
                // are never fetched.
                ++oversized;
                continue;
            }
            listed.push_back({std::move(*values[0]), std::move(values[1]).value_or(Bytes{})});
        }
        // Skipped objects use up room too. With room for 5, 3 listed and 1 skipped leave 1;
        // std::min keeps the unsigned value from wrapping below zero.
        room -= std::min(room, listed.size() + oversized);
        if (oversized > 0) {
            warnings.push_back(std::to_string(oversized) + " object(s) on token \"" + token->label
                + "\" skipped: no certificate value, or one longer than " + std::to_string(kMaxCertBytes) + " bytes");
        }
        if (listed.empty())
            continue;

        // A certificate has its private key on the token when a private key
        // carries the same CKA_ID. Tokens that require a login usually hide
        // private keys until then; there the public key stored with the pair
        // under the same CKA_ID stands for it.
        const std::set<Bytes> privateIds = objectIds(session, CKO_PRIVATE_KEY);
        std::set<Bytes> publicIds;
        // The second search is made only if it can change an answer. With certificates 01 and 02
        // and a visible private key 01 on a token that requires a login, 02 is still open and the
        // public keys are read. On a token without a login publicIds stays empty, so a public key
        // alone does not count there.
        const bool lookAtPublicKeys = (token->info.flags & CKF_LOGIN_REQUIRED)
            && std::any_of(listed.begin(), listed.end(),
                [&](const Listed& c) { return !c.id.empty() && !privateIds.contains(c.id); });
        if (lookAtPublicKeys)
            publicIds = objectIds(session, CKO_PUBLIC_KEY);

        for (const Listed& cert : listed) {
            const bool hasKey = !cert.id.empty() && (privateIds.contains(cert.id) || publicIds.contains(cert.id));
            certs.push_back(json{
                {"der_b64", toBase64(cert.der)},
                {"module", modulePath},
                {"thumbprint", sha1Hex(cert.der)},
                {"token_label", token->label},
                {"token_serial", token->serial},
                {"has_private_key", hasKey},
            });
        }
    }
    return answer();
}

// Goes from thumbprint to certificate, from its CKA_ID to the private key, and then signs. The
// login comes only after the certificate and its CKA_ID are found, so a request for an absent
// certificate costs no PIN try.
json sign(const std::string& modulePath, const std::string& thumbprint, const Bytes& digest, SecretBuffer& pin)
{
    // Wiped on every way out, together with the caller's copy it refers to.
    struct PinWiper {
        SecretBuffer& pin;
        ~PinWiper() { pin.wipe(); }
    } wiper{pin};

    Module module;
    if (std::string error = module.open(modulePath); !error.empty())
        return failure(error);
    std::string slotError;
    const auto slots = module.slotsWithToken(slotError);
    if (!slots)
        return failure(slotError);

    // Find the certificate by its thumbprint, on whichever token holds it.
    std::unique_ptr<Session> session;
    std::optional<TokenState> token;
    Bytes certDer;
    Bytes certId;
    for (CK_SLOT_ID slot : *slots) {
        auto state = tokenState(module.fn(), slot);
        if (!state || !(state->info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        auto candidate = std::make_unique<Session>(module.fn(), slot);
        // Not reported, since another token may still hold the certificate.
        if (candidate->open() != CKR_OK)
            continue;
        for (CK_OBJECT_HANDLE cert : findCertificates(*candidate)) {
            static constexpr CK_ATTRIBUTE_TYPE kWanted[] = {CKA_VALUE, CKA_ID};
            auto values = candidate->attributes(cert, kWanted, kMaxCertBytes);
            // A plain string comparison, so the thumbprint must be spelled the way sha1Hex spells
            // it.
            if (!values[0] || values[0]->empty() || sha1Hex(*values[0]) != thumbprint)
                continue;
            certDer = std::move(*values[0]);
            certId = std::move(values[1]).value_or(Bytes{});
            break;
        }
        // The break above leaves only the inner loop. Empty values were rejected there, so a
        // non-empty certDer means found, and the session that found it is kept for the login and
        // the signature.
        if (!certDer.empty()) {
            session = std::move(candidate);
            token = std::move(state);
            break;
        }
    }
    if (!session)
        return failure("certificate " + thumbprint + " not found on any token of " + modulePath);
    if (certId.empty())
        return failure("certificate " + thumbprint + " has no CKA_ID, so its private key cannot be found");

    if (token->info.flags & CKF_USER_PIN_LOCKED)
        return failure(kLockedText);

    const CK_RV loginRv = session->login(CKU_USER, {pin.data(), pin.size()});
    switch (loginRv) {
    case CKR_OK:
    // In PKCS#11 the login state is shared by all sessions an application has with a token, so an
    // existing login serves here as well.
    case CKR_USER_ALREADY_LOGGED_IN:
        break;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: {
        // Read again because the refused try may have changed the PIN flags since the search.
        const auto after = tokenState(module.fn(), session->slot());
        return failure(wrongPin(after ? &*after : nullptr));
    }
    case CKR_PIN_LOCKED:
        return failure(kLockedText);
    case CKR_PIN_EXPIRED:
        return failure("token PIN has expired; change it with the token's tools");
    default:
        return failure("login to token \"" + token->label + "\" failed: " + rvName(loginRv));
    }

    // Must follow the login, as private objects are normally invisible to a session before it.
    const auto key = findKey(*session, CKO_PRIVATE_KEY, certId);
    if (!key)
        return failure("no private key for certificate " + thumbprint + " on token \"" + token->label + "\"");

    static constexpr CK_ATTRIBUTE_TYPE kKeyAttrs[] = {CKA_KEY_TYPE, CKA_ALWAYS_AUTHENTICATE};
    const auto keyAttrs = session->attributes(*key, kKeyAttrs);
    std::optional<CK_KEY_TYPE> keyType;
    // The size check keeps the copy within both buffers, and memcpy avoids reading a number from
    // bytes that may not be aligned for it.
    if (keyAttrs[0] && keyAttrs[0]->size() == sizeof(CK_KEY_TYPE)) {
        CK_KEY_TYPE value = 0;
        std::memcpy(&value, keyAttrs[0]->data(), sizeof value);
        keyType = value;
    }
    // A key that does not report the attribute counts as not needing the extra login.
    const bool alwaysAuthenticate = keyAttrs[1] && keyAttrs[1]->size() == sizeof(CK_BBOOL) && (*keyAttrs[1])[0] != 0;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    Bytes input;
    if (keyType == CKK_RSA) {
        // CKM_RSA_PKCS pads its input but neither hashes it nor names the hash, so the DigestInfo
        // header has to be put in front. For SHA-256 that is 19 bytes of header and 32 of digest,
        // 51 in all.
        const auto prefix = digestInfoPrefix(digest.size());
        input.assign(prefix.begin(), prefix.end());
        input.insert(input.end(), digest.begin(), digest.end());
    } else if (keyType == CKK_EC) {
        // ECDSA signs the bare digest, with no header naming the hash.
        mechanism.mechanism = CKM_ECDSA;
        input = digest;
    } else {
        // An empty keyType equals neither constant, so a key whose type could not be read ends
        // here too.
        return failure("unsupported private key type for certificate " + thumbprint + " (only RSA and EC)");
    }

    CK_RV rv = module.fn()->C_SignInit(session->handle(), &mechanism, *key);
    if (rv != CKR_OK)
        return failure("C_SignInit failed: " + rvName(rv));
    // Keys marked for per-use authorisation (often nonRepudiation keys) need the
    // PIN again for this one operation.
    if (alwaysAuthenticate) {
        // PKCS#11 accepts this login only between C_SignInit and C_Sign, as it authorises the
        // operation just started.
        rv = session->login(CKU_CONTEXT_SPECIFIC, {pin.data(), pin.size()});
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
            const auto after = tokenState(module.fn(), session->slot());
            return failure(wrongPin(after ? &*after : nullptr));
        }
        if (rv == CKR_PIN_LOCKED)
            return failure(kLockedText);
        if (rv != CKR_OK)
            return failure("login for the signing key failed: " + rvName(rv));
    }
    // No later step needs the PIN, so it is gone before the token starts computing.
    pin.wipe();

    // With a null buffer C_Sign only reports the length needed and leaves the operation active, so
    // the second call can complete it without another C_SignInit.
    CK_ULONG sigLen = 0;
    rv = module.fn()->C_Sign(session->handle(), input.data(), static_cast<CK_ULONG>(input.size()), nullptr, &sigLen);
    if (rv != CKR_OK)
        return failure("C_Sign failed: " + rvName(rv));
    Bytes signature(sigLen);
    rv = module.fn()->C_Sign(session->handle(), input.data(), static_cast<CK_ULONG>(input.size()), signature.data(), &sigLen);
    if (rv != CKR_OK)
        return failure("C_Sign failed: " + rvName(rv));
    // The first length may be an upper bound; the second call sets the real one, and leftover
    // bytes would spoil the signature.
    signature.resize(sigLen);

    // PKCS#11 returns an ECDSA signature as r and s side by side in equal halves, 32 bytes each
    // for P-256, while X.509 and CMS expect a DER sequence of two integers. RSA signatures pass
    // through unchanged.
    if (mechanism.mechanism == CKM_ECDSA) {
        auto der = ecdsaRawToDer(signature);
        if (!der)
            return failure("token returned a malformed ECDSA signature");
        signature = std::move(*der);
    }

    return json{
        {"ok", true},
        {"signature_hex", toHex(signature)},
        {"module", modulePath},
        {"cert_der_b64", toBase64(certDer)},
    };
}

} // namespace halvex::localsign
