// libFuzzer target: SecureEnvelope::open on arbitrary text.
//
// Each input is opened as it is. A mutated input rarely keeps a valid
// signature, so when the text decodes into an envelope its members are also
// signed again with the sender key and opened, which drives the checks behind
// the signature (Base64, key agreement, payload length, cipher). Along the
// way: text that the envelope decoder accepts must be JSON to nlohmann as
// well, with the same members; and the wire text must read back to the same
// members and match nlohmann's own output. A difference aborts.
//
// The keys are those of tests/fixtures/pynacl, for which the seed corpus
// (fuzz/corpus, made by fuzz/make_corpus.py) was sealed.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base64.h"
#include "halvex_crypto/envelope.h"
#include "halvex_crypto/sign.h"

namespace {

using namespace halvex::crypto;

Bytes counting(std::uint8_t first) {
  Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

const Bytes kRecipientPrivateKey = counting(1);  // 01 02 .. 20
const Bytes kSenderSeed = counting(101);         // 65 66 .. 84
const Bytes kSenderPublicKey = {
    0xda, 0x29, 0xe9, 0x5b, 0x02, 0xe0, 0x0f, 0xfa, 0x15, 0x64, 0x57, 0x75, 0xfb, 0x1d, 0x2b, 0xa2,
    0x22, 0xa1, 0x94, 0x33, 0x95, 0xee, 0xa0, 0x6b, 0x94, 0xe2, 0xc0, 0x57, 0xb7, 0xbe, 0x69, 0xd0};

void openIgnoringFailure(std::string_view text) {
  try {
    const Bytes plaintext = SecureEnvelope::open(text, kRecipientPrivateKey, kSenderPublicKey);
    (void)plaintext;
  } catch (const CryptoError&) {
    // Refusing the input is the expected outcome for most of them.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  openIgnoringFailure(text);

  SecureEnvelope::Fields fields;
  try {
    fields = SecureEnvelope::fromJsonText(text).fields();
  } catch (const CryptoError&) {
    return 0;
  }
  const auto object = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) std::abort();
  try {
    if (SecureEnvelope::fromJson(object).fields() != fields) std::abort();
  } catch (const CryptoError&) {
    std::abort();
  }
  fields.sig.clear();
  const std::string signable = SecureEnvelope(fields).signableString();
  fields.sig = detail::base64Encode(sign(kSenderSeed, asBytes(signable)));
  const SecureEnvelope resigned(fields);

  const std::string wire = resigned.toJsonText();
  if (wire != resigned.toJson().dump()) std::abort();
  if (SecureEnvelope::fromJsonText(wire).fields() != fields) std::abort();
  openIgnoringFailure(wire);
  return 0;
}
