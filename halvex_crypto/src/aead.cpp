/*
 * Encrypts under a fresh random nonce into separate nonce, cipher text and tag buffers, and
 * decrypts from those parts given the same key and associated data.
 */
#include "halvex_crypto/aead.h"

#include <sodium.h>

#include "support.h"

namespace halvex::crypto {

AeadResult encrypt(ByteView key, ByteView plaintext, ByteView associatedData) {
  detail::ensureSodium();
  AeadResult result{Bytes(kAeadNonceSize), Bytes(plaintext.size()), Bytes(kAeadMacSize)};
  randombytes_buf(result.nonce.data(), result.nonce.size());
  detail::aeadEncrypt(result.cipherText.data(), result.mac.data(), plaintext, associatedData,
                      result.nonce, key);
  return result;
}

Bytes decrypt(ByteView key, ByteView nonce, ByteView cipherText, ByteView mac,
              ByteView associatedData) {
  // The tag goes on as a bare pointer without a length, so a short one must be stopped here.
  detail::requireSize(mac, kAeadMacSize, "Poly1305 tag");
  // Decryption overwrites its input, so it works on a copy and the caller's cipher text stays
  // intact.
  Bytes plaintext(cipherText.begin(), cipherText.end());
  detail::aeadDecryptInPlace(plaintext.data(), plaintext.size(), mac.data(), associatedData,
                             nonce, key);
  return plaintext;
}

}  // namespace halvex::crypto
