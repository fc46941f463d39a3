// Ed25519 signatures (RFC 8032, pure Ed25519 over the message bytes).
#pragma once

#include "halvex_crypto/types.h"

namespace halvex::crypto {

inline constexpr std::size_t kSignPublicKeySize = 32;
inline constexpr std::size_t kSignSeedSize = 32;
inline constexpr std::size_t kSignatureSize = 64;

struct SignKeyPair {
  Bytes publicKey;         // 32 bytes
  SecretBytes privateKey;  // the 32-byte private seed; the public key derives from it
};

// A new Ed25519 key pair from the secure random source.
SignKeyPair generateSignKeyPair();

// The 64-byte signature of the message under the private seed.
// Throws CryptoError for a seed that is not 32 bytes.
Bytes sign(ByteView privateSeed, ByteView message);

// True when the signature is valid for the message and public key; false for
// any other signature, including one of the wrong length. Throws CryptoError
// for a public key that is not 32 bytes.
bool verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace halvex::crypto
