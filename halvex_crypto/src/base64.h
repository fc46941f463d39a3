// Standard Base64 with padding (RFC 4648 section 4), as the envelope carries it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "halvex_crypto/types.h"

namespace halvex::crypto::detail {

constexpr std::size_t base64EncodedSize(std::size_t byteCount) {
  return (byteCount + 2) / 3 * 4;
}

std::string base64Encode(ByteView bytes);

// Writes base64EncodedSize(bytes.size()) characters to out, then a NUL: out
// must have room for one character more.
void base64EncodeTo(ByteView bytes, char* out);

// Decodes strict Base64: length a multiple of 4, only the 64 alphabet
// characters, "=" only as one or two final padding characters, no blanks, and
// zero bits beyond the data (one text per byte string). Anything else throws
// CryptoError("Invalid Base64 in \"<member>\"").
Bytes base64Decode(std::string_view text, std::string_view member);
// The same, into `out`, which has room for text.size() / 4 * 3 bytes; the
// decoded size.
std::size_t base64DecodeTo(std::string_view text, std::string_view member, std::uint8_t* out);
// The same, into `out` (resized to the decoded size; its storage is reused
// when large enough).
void base64DecodeInto(std::string_view text, std::string_view member, Bytes& out);

// True when every character of text is one of the 64 Base64 digits or "=".
bool isBase64Alphabet(std::string_view text) noexcept;

}  // namespace halvex::crypto::detail
