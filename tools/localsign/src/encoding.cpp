/*
 * Converts between byte strings and the text and DER forms that requests, answers and signatures
 * need. The functions share no mutable state and can be called in any order; OpenSSL does the
 * Base64, SHA-1 and ECDSA encoding work. Unusable input is reported through the return value, as
 * an empty optional or an empty span, so callers must check it before using the result.
 */
#include "encoding.h"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace halvex::localsign {

namespace {

// DigestInfo headers of RFC 8017, section 9.2, note 1.
constexpr std::array<std::uint8_t, 15> kSha1Prefix{
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<std::uint8_t, 19> kSha224Prefix{0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60,
    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr std::array<std::uint8_t, 19> kSha256Prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 19> kSha384Prefix{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<std::uint8_t, 19> kSha512Prefix{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Returns -1 for a non-digit, which cannot collide with the digit values 0 to 15; fromHex() relies
// on the sign to reject the pair.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167. Empty input
        // never reaches this and yields an empty, but present, result.
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::string toBase64(std::span<const std::uint8_t> bytes)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4 input bytes need 4 *
    // 2 + 1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
        static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this trims it from the string.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string sha1Hex(std::span<const std::uint8_t> bytes)
{
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(bytes.data(), bytes.size(), digest.data());
    return toHex(digest);
}

std::span<const std::uint8_t> digestInfoPrefix(std::size_t digestLength)
{
    // The spans point at constants with static storage, so they stay valid after the return.
    switch (digestLength) {
    case 20:
        return kSha1Prefix;
    case 28:
        return kSha224Prefix;
    case 32:
        return kSha256Prefix;
    case 48:
        return kSha384Prefix;
    case 64:
        return kSha512Prefix;
    default:
        return {};
    }
}

bool isSupportedDigestLength(std::size_t digestLength)
{
    return !digestInfoPrefix(digestLength).empty();
}

std::optional<Bytes> ecdsaRawToDer(std::span<const std::uint8_t> raw)
{
    if (raw.empty() || raw.size() % 2 != 0)
        return std::nullopt;
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are still
    // ours to free, and BN_free accepts null; after success sig frees them.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // This first call only measures. The length varies with the values, because DER drops leading
    // zero bytes and adds one where the top bit is set.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0)
        return std::nullopt;
    Bytes der(static_cast<std::size_t>(len));
    // i2d_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len)
        return std::nullopt;
    return der;
}

} // namespace halvex::localsign
