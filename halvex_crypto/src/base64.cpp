// Base64 through OpenSSL's block codec (EVP_EncodeBlock / EVP_DecodeBlock),
// which runs about ten times faster than libsodium's constant-time codec; the
// envelope only Base64-encodes public data (cipher text, public keys,
// signatures, nonces), so constant time is not needed here. EVP_DecodeBlock is
// lenient (it skips blanks at either end, reads "=" anywhere as a zero digit
// and ignores the bits beyond the data), so the checks around it make the
// decoding strict.
#include "base64.h"

#include "halvex_crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace halvex::crypto::detail {

namespace {

// EVP_*Block take an int length; large inputs go through in chunks that keep
// the 3-byte / 4-character block boundaries.
constexpr std::size_t kEncodeChunkBytes = std::size_t{3} << 22;  // 12 MiB
constexpr std::size_t kDecodeChunkChars = std::size_t{4} << 22;  // 16 Mi characters

[[noreturn]] void invalid(std::string_view member) {
  throw CryptoError("Invalid Base64 in \"" + std::string(member) + "\"");
}

}  // namespace

void base64EncodeTo(ByteView bytes, char* text) {
  auto* out = reinterpret_cast<unsigned char*>(text);
  *out = '\0';
  // Each call writes a NUL after its output, which the next chunk overwrites.
  for (std::size_t pos = 0; pos < bytes.size(); pos += kEncodeChunkBytes) {
    const std::size_t n = std::min(kEncodeChunkBytes, bytes.size() - pos);
    out += EVP_EncodeBlock(out, bytes.data() + pos, static_cast<int>(n));
  }
}

std::string base64Encode(ByteView bytes) {
  std::string text(base64EncodedSize(bytes.size()), '\0');
  // The final NUL lands on the string's own terminator.
  base64EncodeTo(bytes, text.data());
  return text;
}

Bytes base64Decode(std::string_view text, std::string_view member) {
  Bytes bytes;
  base64DecodeInto(text, member, bytes);
  return bytes;
}

std::size_t base64DecodeTo(std::string_view text, std::string_view member, std::uint8_t* out) {
  if (text.size() % 4 != 0) invalid(member);
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // OpenSSL decodes "=" as a zero digit; it may only stand as final padding.
  if (std::memchr(text.data(), '=', text.size() - padding) != nullptr) invalid(member);

  for (std::size_t pos = 0; pos < text.size(); pos += kDecodeChunkChars) {
    const std::size_t n = std::min(kDecodeChunkChars, text.size() - pos);
    const int written =
        EVP_DecodeBlock(out + pos / 4 * 3,
                        reinterpret_cast<const unsigned char*>(text.data() + pos),
                        static_cast<int>(n));
    // A short count means OpenSSL skipped blanks at an end of the chunk.
    if (written < 0 || static_cast<std::size_t>(written) != n / 4 * 3) invalid(member);
  }
  // The padding positions decode to the bits after the data, which must be zero.
  const std::size_t decoded = text.size() / 4 * 3;
  if (std::any_of(out + decoded - padding, out + decoded, [](std::uint8_t b) { return b != 0; }))
    invalid(member);
  return decoded - padding;
}

void base64DecodeInto(std::string_view text, std::string_view member, Bytes& bytes) {
  bytes.resize(text.size() / 4 * 3);
  bytes.resize(base64DecodeTo(text, member, bytes.data()));
}

bool isBase64Alphabet(std::string_view text) noexcept {
  static constexpr auto kTable = [] {
    std::array<bool, 256> table{};
    for (unsigned char c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (unsigned char c = '0'; c <= '9'; ++c) table[c] = true;
    table['+'] = table['/'] = table['='] = true;
    return table;
  }();
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kTable[static_cast<unsigned char>(c)]; });
}

}  // namespace halvex::crypto::detail

namespace halvex::crypto {

std::optional<std::size_t> decodeBase64To(std::string_view text, std::uint8_t* out) noexcept {
  try {
    return detail::base64DecodeTo(text, "text", out);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace halvex::crypto
