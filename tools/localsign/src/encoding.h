#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::localsign {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal, two digits per byte, no separators.
std::string toHex(std::span<const std::uint8_t> bytes);

// Hexadecimal of either case with an even number of digits; nothing else.
std::optional<Bytes> fromHex(std::string_view hex);

// Standard Base64 alphabet with padding, no line breaks.
std::string toBase64(std::span<const std::uint8_t> bytes);

// SHA-1 of the bytes as lower-case hexadecimal: a certificate's thumbprint.
std::string sha1Hex(std::span<const std::uint8_t> bytes);

// The DER DigestInfo header (AlgorithmIdentifier with NULL parameters and the
// OCTET STRING header) that goes in front of a digest of this many bytes for a
// PKCS#1 v1.5 signature: SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512.
// Empty for any other length.
std::span<const std::uint8_t> digestInfoPrefix(std::size_t digestLength);

// Whether a digest of this length is one we sign (the lengths above).
bool isSupportedDigestLength(std::size_t digestLength);

// Turns an ECDSA signature as PKCS#11 returns it (r and s, each half of the
// bytes, big-endian) into the DER SEQUENCE { INTEGER r, INTEGER s }.
std::optional<Bytes> ecdsaRawToDer(std::span<const std::uint8_t> raw);

} // namespace halvex::localsign
