// Small helpers shared by the halvex_crypto tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halvex_crypto/types.h"

namespace halvex::crypto::test {

// Reads two digits per byte, upper or lower case, so "4b" gives 4 * 16 + 11 = 75. Spaces and
// newlines are skipped, even between the digits of a pair; other characters throw.
inline Bytes fromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  std::size_t i = 0;
  // Returns -1 at the end of the text, which cannot be confused with a digit from 0 to 15.
  auto next = [&]() -> int {
    while (i < hex.size() && (hex[i] == ' ' || hex[i] == '\n')) ++i;
    if (i == hex.size()) return -1;
    return digit(hex[i++]);
  };
  for (int hi = next(); hi >= 0; hi = next()) {
    const int lo = next();
    if (lo < 0) throw std::invalid_argument("odd hex length");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The output is lower case without separators, so expected values compared with it must be written
// the same way.
inline std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Bytes toBytes(std::string_view text) { return {text.begin(), text.end()}; }

// The CryptoError message of a call, or "no error".
template <class Call>
std::string errorOf(Call&& call) {
  // Only CryptoError is turned into text; another exception type, such as the one fromHex throws,
  // passes through.
  try {
    call();
  } catch (const CryptoError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace halvex::crypto::test
