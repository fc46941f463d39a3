// XChaCha20-Poly1305 authenticated encryption (RFC 8439 with a 24-byte nonce).
#pragma once

#include "halvex_crypto/types.h"

namespace halvex::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 24;
inline constexpr std::size_t kAeadMacSize = 16;

struct AeadResult {
  Bytes nonce;       // 24 bytes, drawn at random by encrypt
  Bytes cipherText;  // as long as the plaintext
  Bytes mac;         // the 16-byte Poly1305 tag
};

// Encrypts with a fresh random nonce. Throws CryptoError for a key that is not 32 bytes.
AeadResult encrypt(ByteView key, ByteView plaintext, ByteView associatedData);

// Returns the plaintext; throws CryptoError("Decryption failed") when the tag
// does not verify, and CryptoError for arguments of the wrong size.
Bytes decrypt(ByteView key, ByteView nonce, ByteView cipherText, ByteView mac,
              ByteView associatedData);

}  // namespace halvex::crypto
