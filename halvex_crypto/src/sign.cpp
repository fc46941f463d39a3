/*
 * Makes Ed25519 key pairs and creates and checks detached signatures. The stored private key is
 * the seed, which generation and signing each expand for one call. A public key of the wrong size
 * throws, while a signature that does not fit gives false.
 */
#include "halvex_crypto/sign.h"

#include <sodium.h>

#include "support.h"

namespace halvex::crypto {

SignKeyPair generateSignKeyPair() {
  detail::ensureSodium();
  SignKeyPair pair{Bytes(crypto_sign_PUBLICKEYBYTES), SecretBytes(crypto_sign_SEEDBYTES)};
  randombytes_buf(pair.privateKey.data(), pair.privateKey.size());
  SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pair.publicKey.data(), expanded.data(), pair.privateKey.data());
  return pair;
}

Bytes sign(ByteView privateSeed, ByteView message) {
  detail::ensureSodium();
  detail::requireSize(privateSeed, kSignSeedSize, "Ed25519 private seed");
  // libsodium signs with the 64-byte expanded key (seed followed by the public
  // key); it is rebuilt from the seed for each call and wiped afterwards.
  SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
  // Expanding the seed also outputs the public key; signing needs no separate copy.
  Bytes publicKey(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_seed_keypair(publicKey.data(), expanded.data(), privateSeed.data());
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       expanded.data());
  return signature;
}

bool verify(ByteView publicKey, ByteView message, ByteView signature) {
  detail::ensureSodium();
  detail::requireSize(publicKey, kSignPublicKeySize, "Ed25519 public key");
  // libsodium gets no signature length and reads crypto_sign_BYTES from the pointer, so shorter
  // input must stop here.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

}  // namespace halvex::crypto
