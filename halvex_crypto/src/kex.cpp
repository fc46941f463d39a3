/*
 * Makes X25519 key pairs and turns one side's private key and the other's public key into the raw
 * shared secret, throwing CryptoError on failure.
 */
#include "halvex_crypto/kex.h"

#include <sodium.h>

#include "support.h"

namespace halvex::crypto {

KexKeyPair generateKeyPair() {
  detail::ensureSodium();
  KexKeyPair pair{Bytes(crypto_scalarmult_BYTES), SecretBytes(crypto_scalarmult_SCALARBYTES)};
  randombytes_buf(pair.privateKey.data(), pair.privateKey.size());
  if (crypto_scalarmult_base(pair.publicKey.data(), pair.privateKey.data()) != 0) {
    throw CryptoError("X25519 key generation failed");
  }
  return pair;
}

SecretBytes deriveSharedKey(ByteView ownPrivateKey, ByteView peerPublicKey) {
  detail::ensureSodium();
  detail::requireSize(ownPrivateKey, kKexPrivateKeySize, "X25519 private key");
  detail::requireSize(peerPublicKey, kKexPublicKeySize, "X25519 public key");
  SecretBytes shared(kSharedKeySize);
  // libsodium returns non-zero for a low-order peer key, so a right-sized key can still be refused
  // here.
  if (crypto_scalarmult(shared.data(), ownPrivateKey.data(), peerPublicKey.data()) != 0) {
    throw CryptoError("X25519 key agreement failed");
  }
  return shared;
}

}  // namespace halvex::crypto
