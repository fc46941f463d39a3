// The SecureEnvelope wire format: a payload that only the addressee can read
// (ephemeral X25519 + XChaCha20-Poly1305) and that is signed by the sender
// (Ed25519).
//
// Every function is stateless and synchronous and may run on any thread at the
// same time; nothing is cached between calls. Failures throw CryptoError.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "halvex_crypto/types.h"

namespace halvex::crypto {

class SecureEnvelope {
 public:
  // The only format version that is written and accepted.
  static constexpr std::int64_t kVersion = 2;

  // The ten members, in wire order.
  struct Fields {
    std::int64_t v = kVersion;
    std::string sender;        // role of the sender
    std::string senderId;      // identity of the sender; part of the associated data
    std::string ts;            // time of sealing, e.g. 2025-01-31T09:15:02.123Z
    std::int64_t seq = 0;      // caller's sequence number; part of the associated data
    std::string nonce;         // envelope id, 64 lower-case hex digits; part of the associated data
    std::string ek;            // Base64 of the ephemeral X25519 public key
    std::string payload;       // Base64 of cipher text followed by the 16-byte tag
    std::string payloadNonce;  // Base64 of the 24-byte XChaCha20-Poly1305 nonce
    std::string sig;           // Base64 of the Ed25519 signature of signableString()

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit SecureEnvelope(Fields fields) : fields_(std::move(fields)) {}

  // Seals the plaintext for the addressee and signs it: returns the envelope as
  // compact JSON text. `now` is the sealing time written into "ts".
  static std::string seal(ByteView plaintext, std::int64_t seq, ByteView ownSignSeed,
                          ByteView peerKexPublicKey);
  static std::string seal(ByteView plaintext, std::int64_t seq, ByteView ownSignSeed,
                          ByteView peerKexPublicKey, std::chrono::system_clock::time_point now);

  // Checks the version, then the signature (before anything is decrypted),
  // then decrypts; returns the plaintext bytes. Throws CryptoError with, among
  // others, "Unsupported version N" and "Signature verification failed".
  // The returned vector reuses the buffer that held the signed text, so its
  // capacity can exceed its size by about a third.
  static Bytes open(std::string_view jsonText, ByteView ownKexPrivateKey,
                    ByteView senderSignPublicKey);

  // Builds an envelope from a decoded JSON object: "v" and "seq" must be
  // integers, the eight other members texts. Extra members are ignored.
  static SecureEnvelope fromJson(const nlohmann::ordered_json& object);
  // Decodes JSON text and builds the envelope as fromJson does.
  static SecureEnvelope fromJsonText(std::string_view jsonText);

  // The JSON object with the ten members in wire order.
  nlohmann::ordered_json toJson() const;
  // Compact JSON text of toJson(), byte for byte what toJson().dump() gives.
  std::string toJsonText() const;

  // "v=..&sender=..&senderId=..&ts=..&seq=..&nonce=..&ek=..&payload=..&payloadNonce=..",
  // the values inserted as they stand; the signature covers its UTF-8 bytes.
  std::string signableString() const;

  // ISO-8601 UTC text with milliseconds, microseconds appended when they are
  // not zero, and a trailing "Z": 2025-01-31T09:15:02.123Z, 2025-01-31T09:15:02.123456Z.
  static std::string formatTimestamp(std::chrono::system_clock::time_point time);

  const Fields& fields() const noexcept { return fields_; }
  std::int64_t v() const noexcept { return fields_.v; }
  const std::string& sender() const noexcept { return fields_.sender; }
  const std::string& senderId() const noexcept { return fields_.senderId; }
  const std::string& ts() const noexcept { return fields_.ts; }
  std::int64_t seq() const noexcept { return fields_.seq; }
  const std::string& nonce() const noexcept { return fields_.nonce; }
  const std::string& ek() const noexcept { return fields_.ek; }
  const std::string& payload() const noexcept { return fields_.payload; }
  const std::string& payloadNonce() const noexcept { return fields_.payloadNonce; }
  const std::string& sig() const noexcept { return fields_.sig; }

 private:
  Fields fields_;
};

}  // namespace halvex::crypto
