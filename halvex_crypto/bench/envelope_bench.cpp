// Envelope seal/open against the least work any implementation has to do on
// the same buffers, done directly with libsodium:
//   open baseline: Base64-decode the payload into a new buffer, then
//                  XChaCha20-Poly1305-decrypt it in place;
//   seal baseline: XChaCha20-Poly1305-encrypt into a new buffer, then
//                  Base64-encode it.
// The Ed25519 rows show the signature work over the signable string, which the
// envelope must also do and the baselines leave out.
//
//   halvex_crypto_bench --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line). Compare CPU times: on a shared machine the wall time
// also counts the other processes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvex_crypto/envelope.h"
#include "halvex_crypto/kex.h"
#include "halvex_crypto/sign.h"

namespace {

using namespace halvex::crypto;

// Times the envelope functions, bare libsodium calls and the signature functions at three
// plaintext sizes. Each benchmark builds its own fixture before its timed loop, so key generation,
// the first sealing and the decoding of fields stay out of the figures. The fixture seals random
// bytes once and takes the result apart, which gives the baselines the same key, nonce and payload
// as a real envelope. Its constructor steps depend on each other in order: seal, parse, derive the
// key, decode the nonce.
struct Setup {
  KexKeyPair recipient = generateKeyPair();
  SignKeyPair sender = generateSignKeyPair();
  Bytes plaintext;
  std::string envelope;
  // SecureEnvelope has no default constructor, so this starts from empty fields until the
  // constructor assigns the parsed envelope.
  SecureEnvelope parsed{{}};
  SecretBytes key;
  Bytes payloadNonce;

  explicit Setup(std::size_t size) : plaintext(size) {
    randombytes_buf(plaintext.data(), plaintext.size());
    // The sequence number 1 is part of the associated data and appears again in the "mobile:1:"
    // text of both baselines; the two must change together.
    envelope = SecureEnvelope::seal(plaintext, 1, sender.privateKey, recipient.publicKey);
    parsed = SecureEnvelope::fromJsonText(envelope);
    // The recipient's private key and the ephemeral public key give the same X25519 result that
    // the sealing side used.
    key = deriveSharedKey(recipient.privateKey, decode(parsed.ek()));
    payloadNonce = decode(parsed.payloadNonce());
  }

  static Bytes decode(const std::string& text) {
    // The text length is more than enough room, since four characters give at most three bytes: a
    // 32-byte key is 44 characters, and the buffer shrinks from 44 to 32 afterwards.
    Bytes out(text.size());
    std::size_t size = 0;
    // Without an end pointer, libsodium also reports failure when characters are left over after
    // the decoded part.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      std::abort();
    }
    out.resize(size);
    return out;
  }
};

// Throughput counts plaintext bytes in every row, even where the work runs over longer Base64 or
// signable text, so rows of one size compare directly.
void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Seal(benchmark::State& state) {
  const Setup s(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = SecureEnvelope::seal(s.plaintext, 1, s.sender.privateKey,
                                            s.recipient.publicKey);
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state);
}

// Key, nonce and associated data are ready before the loop, so neither key agreement nor random
// generation is timed here.
void BM_SealBaselineLibsodium(benchmark::State& state) {
  const Setup s(static_cast<std::size_t>(state.range(0)));
  const std::string ad = "mobile:1:" + s.parsed.nonce();
  for (auto _ : state) {
    // Leaves room for the tag right behind the cipher text, the layout of an envelope payload:
    // 1024 bytes become 1040.
    Bytes sealed(s.plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        sealed.data(), sealed.data() + s.plaintext.size(), nullptr, s.plaintext.data(),
        s.plaintext.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
        nullptr, s.payloadNonce.data(), s.key.data());
    // The length includes the terminating zero that libsodium writes: 1040 bytes need 1388
    // characters, so the string gets 1389.
    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    benchmark::DoNotOptimize(text.data());
  }
  setBytes(state);
}

// Starts from the JSON text, so parsing, signature check and key agreement are timed along with
// the decryption.
void BM_Open(benchmark::State& state) {
  const Setup s(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes plaintext = SecureEnvelope::open(s.envelope, s.recipient.privateKey, s.sender.publicKey);
    benchmark::DoNotOptimize(plaintext.data());
  }
  setBytes(state);
}

void BM_OpenBaselineLibsodium(benchmark::State& state) {
  const Setup s(static_cast<std::size_t>(state.range(0)));
  const std::string& payload = s.parsed.payload();
  const std::string ad = "mobile:1:" + s.parsed.nonce();
  for (auto _ : state) {
    // An upper bound that ignores padding: 1388 characters reserve 1041 bytes, while `size`
    // receives the true 1040.
    Bytes data(payload.size() / 4 * 3);
    std::size_t size = 0;
    if (sodium_base642bin(data.data(), data.size(), payload.data(), payload.size(), nullptr,
                          &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("base64");
      break;
    }
    const std::size_t cipherSize = size - crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // Cipher text and output share one buffer, which avoids a second allocation. The tag verifies
    // only if `ad` equals the associated data used when sealing.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            data.data(), nullptr, data.data(), cipherSize, data.data() + cipherSize,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), s.payloadNonce.data(),
            s.key.data()) != 0) {
      state.SkipWithError("decrypt");
      break;
    }
    data.resize(cipherSize);
    benchmark::DoNotOptimize(data.data());
  }
  setBytes(state);
}

void BM_Ed25519SignSignableString(benchmark::State& state) {
  const Setup s(static_cast<std::size_t>(state.range(0)));
  // Built once outside the loop, so the row shows signing alone and not the joining of the fields.
  const std::string signable = s.parsed.signableString();
  for (auto _ : state) {
    Bytes signature = sign(s.sender.privateKey, asBytes(signable));
    benchmark::DoNotOptimize(signature.data());
  }
  setBytes(state);
}

void BM_Ed25519VerifySignableString(benchmark::State& state) {
  const Setup s(static_cast<std::size_t>(state.range(0)));
  const std::string signable = s.parsed.signableString();
  const Bytes signature = Setup::decode(s.parsed.sig());
  for (auto _ : state) {
    // The result is checked so that a failed verification ends the run with an error instead of
    // being timed as a success.
    if (!verify(s.sender.publicKey, asBytes(signable), signature)) {
      state.SkipWithError("verify");
      break;
    }
  }
  setBytes(state);
}

constexpr std::int64_t kKB = 1024;
constexpr std::int64_t kMB = 1024 * 1024;

// On a shared machine the least time of the repetitions is the steadiest figure.
double least(const std::vector<double>& values) {
  // Needs at least one value, because the iterator is dereferenced without a check.
  return *std::min_element(values.begin(), values.end());
}

// Registers a benchmark at 1 KiB, 1 MiB and 20 MiB, and adds a "min" row to the statistics
// computed over repetitions.
#define HALVEX_SIZES(name)                 \
  BENCHMARK(name)                          \
      ->Arg(kKB)                           \
      ->Arg(kMB)                           \
      ->Arg(20 * kMB)                      \
      ->Unit(benchmark::kMillisecond)      \
      ->ComputeStatistics("min", least)

HALVEX_SIZES(BM_Seal);
HALVEX_SIZES(BM_SealBaselineLibsodium);
HALVEX_SIZES(BM_Ed25519SignSignableString);
HALVEX_SIZES(BM_Open);
HALVEX_SIZES(BM_OpenBaselineLibsodium);
HALVEX_SIZES(BM_Ed25519VerifySignableString);

}  // namespace
