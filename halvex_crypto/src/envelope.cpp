#include "halvex_crypto/envelope.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base64.h"
#include "envelope_format.h"
#include "halvex_crypto/aead.h"
#include "halvex_crypto/kex.h"
#include "halvex_crypto/sign.h"
#include "support.h"

namespace halvex::crypto {

namespace {

// Role and identity written by seal.
constexpr std::string_view kSealSender = "mobile";
constexpr std::size_t kEnvelopeIdBytes = 32;
// Room after the payload for the JSON tail written by seal
// (","payloadNonce":"<32>","sig":"<88>"} and a little more).
constexpr std::size_t kJsonTailRoom = 256;

std::string randomHexId() {
  std::array<std::uint8_t, kEnvelopeIdBytes> id{};
  randombytes_buf(id.data(), id.size());
  std::array<char, kEnvelopeIdBytes * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), id.data(), id.size());  // lower case
  return std::string(hex.data(), kEnvelopeIdBytes * 2);
}

}  // namespace

namespace detail {

std::string signablePrefix(const SecureEnvelope::Fields& f) {
  std::string text;
  text.append("v=").append(std::to_string(f.v));
  text.append("&sender=").append(f.sender);
  text.append("&senderId=").append(f.senderId);
  text.append("&ts=").append(f.ts);
  text.append("&seq=").append(std::to_string(f.seq));
  text.append("&nonce=").append(f.nonce);
  text.append("&ek=").append(f.ek);
  text.append("&payload=");
  return text;
}

std::string signableSuffix(const SecureEnvelope::Fields& f) {
  return "&payloadNonce=" + f.payloadNonce;
}

std::string signableStringOf(const SecureEnvelope::Fields& f) {
  const std::string prefix = signablePrefix(f);
  const std::string suffix = signableSuffix(f);
  std::string text;
  text.reserve(prefix.size() + f.payload.size() + suffix.size());  // the payload can be megabytes
  text.append(prefix).append(f.payload).append(suffix);
  return text;
}

std::string associatedDataOf(std::string_view senderId, std::int64_t seq, std::string_view nonce) {
  std::string ad;
  ad.reserve(senderId.size() + nonce.size() + 24);
  ad.append(senderId).append(":").append(std::to_string(seq)).append(":").append(nonce);
  return ad;
}

}  // namespace detail

std::string SecureEnvelope::formatTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  const int year = static_cast<int>(date.year());
  const long long fraction = clock.subseconds().count();  // 0 .. 999999 microseconds

  std::array<char, 40> text{};
  const int length = std::snprintf(
      text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%0*lldZ", year,
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), fraction % 1000 == 0 ? 3 : 6,
      fraction % 1000 == 0 ? fraction / 1000 : fraction);
  return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string SecureEnvelope::seal(ByteView plaintext, std::int64_t seq, ByteView ownSignSeed,
                                 ByteView peerKexPublicKey) {
  return seal(plaintext, seq, ownSignSeed, peerKexPublicKey, std::chrono::system_clock::now());
}

std::string SecureEnvelope::seal(ByteView plaintext, std::int64_t seq, ByteView ownSignSeed,
                                 ByteView peerKexPublicKey,
                                 std::chrono::system_clock::time_point now) {
  detail::ensureSodium();
  detail::requireSize(ownSignSeed, kSignSeedSize, "Ed25519 private seed");
  detail::requireSize(peerKexPublicKey, kKexPublicKeySize, "X25519 public key");

  Fields f;
  f.v = kVersion;
  f.sender = kSealSender;
  f.senderId = kSealSender;
  f.seq = seq;

  SecretBytes key;
  {
    // The ephemeral private key serves this envelope only and is wiped at the
    // end of this block: the sender keeps no way to open its own envelope.
    const KexKeyPair ephemeral = generateKeyPair();
    key = deriveSharedKey(ephemeral.privateKey, peerKexPublicKey);
    f.ek = detail::base64Encode(ephemeral.publicKey);
  }
  f.nonce = randomHexId();

  const std::string ad = detail::associatedDataOf(f.senderId, f.seq, f.nonce);
  std::array<std::uint8_t, kAeadNonceSize> payloadNonce{};
  randombytes_buf(payloadNonce.data(), payloadNonce.size());
  f.payloadNonce = detail::base64Encode(payloadNonce);
  f.ts = formatTimestamp(now);

  // The payload (f.payload stays empty here) is written once, into the buffer
  // that is returned: first the signable string is laid out around it and
  // signed, then the JSON text is written around the same bytes. `at` is where
  // the payload starts, after room for the longer of the two heads.
  const std::string jsonHead = detail::jsonPrefix(f);
  const std::string signHead = detail::signablePrefix(f);
  const std::string signTail = detail::signableSuffix(f);
  const std::size_t at = std::max(jsonHead.size(), signHead.size());
  const std::size_t payloadSize = detail::base64EncodedSize(plaintext.size() + kAeadMacSize);
  auto putHead = [&](std::string& text, const std::string& head) {
    head.copy(text.data() + (at - head.size()), head.size());
  };

  std::string text;
  text.reserve(at + payloadSize + signTail.size() + kJsonTailRoom);
  {
    // Cipher text and tag in one buffer, Base64-encoded in one go.
    Bytes sealed(plaintext.size() + kAeadMacSize);
    detail::aeadEncrypt(sealed.data(), sealed.data() + plaintext.size(), plaintext,
                        asBytes(ad), payloadNonce, key);
    text.resize(at + payloadSize + 1);  // room for the encoder's final NUL
    detail::base64EncodeTo(sealed, text.data() + at);
  }

  text.resize(at + payloadSize);
  text.append(signTail);
  putHead(text, signHead);
  const std::string_view signable(text.data() + (at - signHead.size()),
                                  signHead.size() + payloadSize + signTail.size());
  f.sig = detail::base64Encode(sign(ownSignSeed, asBytes(signable)));

  text.resize(at + payloadSize);
  text.append(detail::jsonSuffix(f));
  putHead(text, jsonHead);
  text.erase(0, at - jsonHead.size());
  return text;
}

Bytes SecureEnvelope::open(std::string_view jsonText, ByteView ownKexPrivateKey,
                           ByteView senderSignPublicKey) {
  detail::ensureSodium();
  detail::requireSize(ownKexPrivateKey, kKexPrivateKeySize, "X25519 private key");
  detail::requireSize(senderSignPublicKey, kSignPublicKeySize, "Ed25519 public key");

  const detail::DecodedEnvelope decoded = detail::decodeEnvelopeText(jsonText, false);
  const Fields& f = decoded.fields;
  const std::string_view payload = decoded.payload();
  if (f.v != kVersion) throw CryptoError("Unsupported version " + std::to_string(f.v));

  // One buffer serves twice: it holds the signable string until the signature
  // is checked, then the decoded payload, which is decrypted in place and
  // returned. Nothing is decrypted before the signature over all other
  // members holds.
  Bytes buffer;
  {
    const Bytes signature = detail::base64Decode(f.sig, "sig");
    const std::string head = detail::signablePrefix(f);
    const std::string tail = detail::signableSuffix(f);
    buffer.reserve(head.size() + payload.size() + tail.size());
    buffer.insert(buffer.end(), head.begin(), head.end());
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    if (!verify(senderSignPublicKey, buffer, signature)) {
      throw CryptoError("Signature verification failed");
    }
  }

  const Bytes ephemeralKey = detail::base64Decode(f.ek, "ek");
  if (ephemeralKey.size() != kKexPublicKeySize) {
    throw CryptoError("Member \"ek\" is not a 32-byte X25519 public key");
  }
  const SecretBytes key = deriveSharedKey(ownKexPrivateKey, ephemeralKey);

  detail::base64DecodeInto(payload, "payload", buffer);
  if (buffer.size() < kAeadMacSize) {
    throw CryptoError("Member \"payload\" is shorter than the 16-byte tag");
  }
  const Bytes payloadNonce = detail::base64Decode(f.payloadNonce, "payloadNonce");
  if (payloadNonce.size() != kAeadNonceSize) {
    throw CryptoError("Member \"payloadNonce\" is not a 24-byte nonce");
  }
  const std::size_t cipherSize = buffer.size() - kAeadMacSize;
  const std::string ad = detail::associatedDataOf(f.senderId, f.seq, f.nonce);
  detail::aeadDecryptInPlace(buffer.data(), cipherSize, buffer.data() + cipherSize, asBytes(ad),
                             payloadNonce, key);
  buffer.resize(cipherSize);
  return buffer;
}

std::string SecureEnvelope::signableString() const { return detail::signableStringOf(fields_); }

}  // namespace halvex::crypto
