// Published test vectors for the three primitives.
#include <gtest/gtest.h>

#include "halvex_crypto/aead.h"
#include "halvex_crypto/kex.h"
#include "halvex_crypto/sign.h"
#include "test_support.h"

namespace halvex::crypto {
namespace {

using test::fromHex;
using test::toHex;

// RFC 7748 section 5.2: X25519(scalar, u) for two input pairs.
TEST(KnownAnswers, X25519FunctionVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* output;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // Each row runs on its own, and a mismatch prints the scalar so the failing pair can be found
  // without counting rows.
  for (const auto& c : cases) {
    // The published output is the bare X25519 result, so this equality also fixes that
    // deriveSharedKey applies no hash or key derivation to it.
    EXPECT_EQ(toHex(deriveSharedKey(fromHex(c.scalar), fromHex(c.u))), c.output) << c.scalar;
  }
}

// RFC 7748 section 5.2, iterated form: k = X25519(k, u), u = old k, 1000 times.
TEST(KnownAnswers, X25519Iterated) {
  // X25519 numbers are little-endian, so the base point 9 is the byte 09 followed by 31 zero
  // bytes. Both the scalar and the point start from it.
  Bytes k = fromHex("0900000000000000000000000000000000000000000000000000000000000000");
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    // The result is held apart because u must take the old k before k is overwritten. Swapping the
    // next two steps would feed the new value into both arguments.
    const SecretBytes next = deriveSharedKey(k, u);
    u = k;
    k.assign(next.begin(), next.end());
    // The value after one round is checked too, so a failure shows whether the function itself or
    // only the long chain has gone wrong.
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: both sides reach the same shared secret, and the
// public keys are X25519(private, 9).
TEST(KnownAnswers, X25519DiffieHellman) {
  // Two digits plus 62 zeros make 64 hex digits, which is the 32 bytes that deriveSharedKey
  // demands.
  const Bytes basePoint = fromHex("09" + std::string(62, '0'));
  const Bytes alicePrivate =
      fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alicePublic =
      fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bobPrivate =
      fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bobPublic =
      fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  EXPECT_EQ(toHex(deriveSharedKey(alicePrivate, basePoint)), toHex(alicePublic));
  EXPECT_EQ(toHex(deriveSharedKey(bobPrivate, basePoint)), toHex(bobPublic));
  // The private and public halves are crossed between the two sides, and both calls must give the
  // same published secret.
  EXPECT_EQ(toHex(deriveSharedKey(alicePrivate, bobPublic)), shared);
  EXPECT_EQ(toHex(deriveSharedKey(bobPrivate, alicePublic)), shared);
}

// RFC 8032 section 7.1, tests 1 to 3: signatures are deterministic, so the
// exact bytes must match; each verifies and fails once a byte is changed.
TEST(KnownAnswers, Ed25519Vectors) {
  struct Case {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  // The three messages are zero, one and two bytes long. The seeds are the 32-byte private form
  // that sign takes, and each signature is 128 hex digits, or 64 bytes.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    // Adds the seed to the message of a failure inside this pass of the loop, since the checks
    // below do not name their row.
    SCOPED_TRACE(c.seed);
    // For the first row fromHex returns an empty buffer, so signing and verifying an empty message
    // is covered as well.
    const Bytes message = fromHex(c.message);
    const Bytes signature = sign(fromHex(c.seed), message);
    EXPECT_EQ(toHex(signature), c.signature);
    EXPECT_TRUE(verify(fromHex(c.publicKey), message, signature));

    Bytes altered = signature;
    // XOR with 1 flips the lowest bit, so the byte is sure to differ whatever it was. Byte 10 lies
    // in the first 32-byte half of the signature.
    altered[10] ^= 0x01;
    EXPECT_FALSE(verify(fromHex(c.publicKey), message, altered));
    Bytes longer = message;
    // A trailing zero byte must count as part of the message: the empty message becomes the single
    // byte 00 and the signature no longer fits it.
    longer.push_back(0);
    EXPECT_FALSE(verify(fromHex(c.publicKey), longer, signature));
  }
}

// draft-irtf-cfrg-xchacha section A.3.1: AEAD_XChaCha20_Poly1305.
TEST(KnownAnswers, XChaCha20Poly1305DraftVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // 228 hex digits are 114 bytes, the same length as the plain text. The tag is kept apart because
  // decrypt takes it as its own argument.
  const std::string cipherText =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e";
  const std::string tag = "c0875924c1c7987947deafd8780acf49";

  // decrypt accepts a nonce from the caller, so the published vector can be compared exactly in
  // this direction.
  const Bytes opened = decrypt(key, nonce, fromHex(cipherText), fromHex(tag), aad);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);

  // encrypt draws its own nonce; what it produces must open again, and the
  // draft's cipher text must not open once the tag or the data is changed.
  const AeadResult sealed = encrypt(key, test::toBytes(plaintext), aad);
  EXPECT_EQ(sealed.nonce.size(), kAeadNonceSize);
  EXPECT_EQ(sealed.mac.size(), kAeadMacSize);
  // A stream cipher adds no padding, so the cipher text is as long as the plain text, and the tag
  // is not appended to it.
  EXPECT_EQ(sealed.cipherText.size(), plaintext.size());
  EXPECT_EQ(decrypt(key, sealed.nonce, sealed.cipherText, sealed.mac, aad),
            test::toBytes(plaintext));

  Bytes badTag = fromHex(tag);
  badTag[0] ^= 1;
  EXPECT_THROW(decrypt(key, nonce, fromHex(cipherText), badTag, aad), CryptoError);
  Bytes badAad = aad;
  // The additional data is not encrypted but is covered by the tag, so turning its last byte from
  // c7 into c6 must make decryption throw.
  badAad.back() ^= 1;
  EXPECT_THROW(decrypt(key, nonce, fromHex(cipherText), fromHex(tag), badAad), CryptoError);
}

// Fresh keys have no published values, so the test checks sizes and the relations between the
// halves of a pair.
TEST(KeyPairs, GeneratedPairsMatchAndDiffer) {
  const Bytes basePoint = fromHex("09" + std::string(62, '0'));
  const KexKeyPair a = generateKeyPair();
  const KexKeyPair b = generateKeyPair();
  EXPECT_EQ(a.publicKey.size(), kKexPublicKeySize);
  EXPECT_EQ(a.privateKey.size(), kKexPrivateKeySize);
  EXPECT_NE(a.privateKey, b.privateKey);
  // Multiplying the base point by the private key recomputes the public key, which shows that the
  // two halves belong together.
  EXPECT_EQ(toHex(deriveSharedKey(a.privateKey, basePoint)), toHex(a.publicKey));
  EXPECT_EQ(deriveSharedKey(a.privateKey, b.publicKey), deriveSharedKey(b.privateKey, a.publicKey));

  const SignKeyPair s = generateSignKeyPair();
  EXPECT_EQ(s.publicKey.size(), kSignPublicKeySize);
  // The private half is the seed itself, the same form that sign takes in the vectors above.
  EXPECT_EQ(s.privateKey.size(), kSignSeedSize);
  const Bytes message = test::toBytes("message");
  EXPECT_TRUE(verify(s.publicKey, message, sign(s.privateKey, message)));
  // A valid signature must be refused under the public key of an unrelated pair.
  EXPECT_FALSE(verify(generateSignKeyPair().publicKey, message, sign(s.privateKey, message)));
}

TEST(Arguments, WrongSizesAndDegenerateKeysAreRefused) {
  // k31 is one byte short and k32 has the right length. zeroPoint also has the right length, but
  // X25519 with it gives an all-zero secret, which must be reported as a failed agreement.
  const Bytes k31(31, 1), k32(32, 1), zeroPoint(32, 0);
  // errorOf gives "no error" when nothing is thrown, so a missing refusal shows up as a text
  // mismatch.
  auto message = [](auto&& call) { return test::errorOf(call); };
  EXPECT_EQ(message([&] { deriveSharedKey(k31, k32); }), "X25519 private key must be 32 bytes");
  EXPECT_EQ(message([&] { deriveSharedKey(k32, k31); }), "X25519 public key must be 32 bytes");
  EXPECT_EQ(message([&] { deriveSharedKey(k32, zeroPoint); }), "X25519 key agreement failed");
  EXPECT_EQ(message([&] { sign(k31, k32); }), "Ed25519 private seed must be 32 bytes");
  // A public key of the wrong size is an exception, while a signature of the wrong size, tested
  // last, is just a false result.
  EXPECT_EQ(message([&] { verify(k31, k32, Bytes(64)); }), "Ed25519 public key must be 32 bytes");
  EXPECT_EQ(message([&] { encrypt(k31, k32, {}); }), "XChaCha20-Poly1305 key must be 32 bytes");
  EXPECT_EQ(message([&] { decrypt(k32, k31, {}, Bytes(16), {}); }),
            "XChaCha20-Poly1305 nonce must be 24 bytes");
  EXPECT_EQ(message([&] { decrypt(k32, Bytes(24), {}, Bytes(15), {}); }),
            "Poly1305 tag must be 16 bytes");
  // Every size is right here, so the refusal comes from the tag not matching.
  EXPECT_EQ(message([&] { decrypt(k32, Bytes(24), {}, Bytes(16), {}); }), "Decryption failed");
  EXPECT_FALSE(verify(generateSignKeyPair().publicKey, k32, Bytes(63)));
}

}  // namespace
}  // namespace halvex::crypto
