// Text forms of an envelope shared by sealing, opening and the JSON code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvex_crypto/envelope.h"

namespace halvex::crypto::detail {

// The member names in wire order.
inline constexpr std::array<std::string_view, 10> kMemberNames = {
    "v", "sender", "senderId", "ts", "seq", "nonce", "ek", "payload", "payloadNonce", "sig"};

// The signable string is signablePrefix + payload + signableSuffix, and the
// JSON text jsonPrefix + payload + jsonSuffix for a Base64 payload (which JSON
// never escapes): the parts let seal write the payload once and use it in both.
std::string signablePrefix(const SecureEnvelope::Fields& fields);  // "v=..&payload="
std::string signableSuffix(const SecureEnvelope::Fields& fields);  // "&payloadNonce=.."
std::string jsonPrefix(const SecureEnvelope::Fields& fields);      // {"v":..,"payload":"
std::string jsonSuffix(const SecureEnvelope::Fields& fields);      // ","payloadNonce":..}

std::string signableStringOf(const SecureEnvelope::Fields& fields);

// Envelope text decoded for opening. `fields` holds every member except the
// payload, whose text stays where it is in the decoded input (a document can
// be tens of megabytes) unless the JSON wrote it with escapes.
class DecodedEnvelope {
 public:
  SecureEnvelope::Fields fields;  // payload left empty

  std::string_view payload() const {
    return payloadEscaped_ ? std::string_view(payloadStorage_)
                           : std::string_view(input_).substr(payloadOffset_, payloadSize_);
  }

 private:
  friend DecodedEnvelope decodeEnvelopeText(std::string_view, bool);
  std::string input_;  // the text with room for the parser's padding
  std::size_t payloadOffset_ = 0;
  std::size_t payloadSize_ = 0;
  bool payloadEscaped_ = false;
  std::string payloadStorage_;
};

// Decodes envelope text: strict JSON, then the member checks of fromJson.
// With copyPayload the payload is also copied into fields.payload.
DecodedEnvelope decodeEnvelopeText(std::string_view text, bool copyPayload);

// UTF-8 of senderId ":" seq ":" nonce.
std::string associatedDataOf(std::string_view senderId, std::int64_t seq, std::string_view nonce);

}  // namespace halvex::crypto::detail
