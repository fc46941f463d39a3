// Helpers shared by the units; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvex_crypto/types.h"

namespace halvex::crypto::detail {

// Initialises libsodium once per process (thread-safe); throws if it cannot.
void ensureSodium();

// Throws CryptoError("<what> must be <size> bytes") unless bytes.size() == size.
void requireSize(ByteView bytes, std::size_t size, std::string_view what);

// XChaCha20-Poly1305 with a detached tag. `cipherOut` may equal the plaintext
// (in place); `mac` receives 16 bytes.
void aeadEncrypt(std::uint8_t* cipherOut, std::uint8_t* mac, ByteView plaintext,
                 ByteView associatedData, ByteView nonce, ByteView key);

// Verifies the tag, then decrypts `size` bytes at `data` in place.
// Throws CryptoError("Decryption failed") when the tag does not verify.
void aeadDecryptInPlace(std::uint8_t* data, std::size_t size, const std::uint8_t* mac,
                        ByteView associatedData, ByteView nonce, ByteView key);

}  // namespace halvex::crypto::detail
