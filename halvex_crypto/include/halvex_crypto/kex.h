// X25519 key agreement (RFC 7748).
#pragma once

#include "halvex_crypto/types.h"

namespace halvex::crypto {

inline constexpr std::size_t kKexPublicKeySize = 32;
inline constexpr std::size_t kKexPrivateKeySize = 32;
inline constexpr std::size_t kSharedKeySize = 32;

struct KexKeyPair {
  Bytes publicKey;         // 32 bytes
  SecretBytes privateKey;  // 32 bytes
};

// A new X25519 key pair from the secure random source.
KexKeyPair generateKeyPair();

// The X25519 function of the own private key and the peer's public key: its 32
// output bytes, unchanged (no hash or key derivation is applied). Throws
// CryptoError for keys of the wrong size and for a peer key of low order
// (an all-zero result), which libsodium refuses.
SecretBytes deriveSharedKey(ByteView ownPrivateKey, ByteView peerPublicKey);

}  // namespace halvex::crypto
