// The member checks shared by both JSON decoders, so that they accept and
// refuse alike and with the same messages.
#pragma once

#include <string>
#include <string_view>

#include "halvex_crypto/envelope.h"

namespace halvex::crypto::detail {

[[noreturn]] inline void missing(std::string_view name) {
  throw CryptoError("Missing member \"" + std::string(name) + "\"");
}
[[noreturn]] inline void notInteger(std::string_view name) {
  throw CryptoError("Member \"" + std::string(name) + "\" is not an integer");
}
[[noreturn]] inline void outOfRange(std::string_view name) {
  throw CryptoError("Member \"" + std::string(name) + "\" is out of range");
}
[[noreturn]] inline void notText(std::string_view name) {
  throw CryptoError("Member \"" + std::string(name) + "\" is not a string");
}

// Reads the ten members from a decoded object; `Source` supplies
// integer(name) and text(name) and throws through the helpers above.
template <class Source>
SecureEnvelope::Fields readFields(const Source& source) {
  SecureEnvelope::Fields f;
  f.v = source.integer("v");
  f.sender = source.text("sender");
  f.senderId = source.text("senderId");
  f.ts = source.text("ts");
  f.seq = source.integer("seq");
  f.nonce = source.text("nonce");
  f.ek = source.text("ek");
  f.payload = source.text("payload");
  f.payloadNonce = source.text("payloadNonce");
  f.sig = source.text("sig");
  return f;
}

}  // namespace halvex::crypto::detail
