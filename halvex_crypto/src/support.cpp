#include "support.h"

#include <sodium.h>

#include <string>

#include "halvex_crypto/aead.h"

namespace halvex::crypto {

void secureWipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

namespace detail {

void ensureSodium() {
  // sodium_init is itself safe to call from several threads; the static keeps
  // it to one call per process.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw CryptoError("libsodium could not be initialised");
}

void requireSize(ByteView bytes, std::size_t size, std::string_view what) {
  if (bytes.size() != size) {
    throw CryptoError(std::string(what) + " must be " + std::to_string(size) + " bytes");
  }
}

namespace {
// libsodium wants non-null buffers even for zero-length input.
const std::uint8_t* nonNull(const std::uint8_t* p) {
  static const std::uint8_t empty = 0;
  return p != nullptr ? p : &empty;
}
}  // namespace

void aeadEncrypt(std::uint8_t* cipherOut, std::uint8_t* mac, ByteView plaintext,
                 ByteView associatedData, ByteView nonce, ByteView key) {
  ensureSodium();
  requireSize(key, kAeadKeySize, "XChaCha20-Poly1305 key");
  requireSize(nonce, kAeadNonceSize, "XChaCha20-Poly1305 nonce");
  std::uint8_t scratch = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      cipherOut != nullptr ? cipherOut : &scratch, mac, nullptr, plaintext.data(),
      plaintext.size(), associatedData.data(), associatedData.size(), nullptr, nonce.data(),
      key.data());
}

void aeadDecryptInPlace(std::uint8_t* data, std::size_t size, const std::uint8_t* mac,
                        ByteView associatedData, ByteView nonce, ByteView key) {
  ensureSodium();
  requireSize(key, kAeadKeySize, "XChaCha20-Poly1305 key");
  requireSize(nonce, kAeadNonceSize, "XChaCha20-Poly1305 nonce");
  // libsodium checks the tag first and only then decrypts, so in place is safe.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          data, nullptr, nonNull(data), size, mac, associatedData.data(), associatedData.size(),
          nonce.data(), key.data()) != 0) {
    throw CryptoError("Decryption failed");
  }
}

}  // namespace detail
}  // namespace halvex::crypto
