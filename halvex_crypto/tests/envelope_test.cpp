// SecureEnvelope: sealing, opening, the wire text and every way an open fails.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "halvex_crypto/aead.h"
#include "halvex_crypto/envelope.h"
#include "halvex_crypto/kex.h"
#include "halvex_crypto/sign.h"
#include "test_support.h"

namespace halvex::crypto {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;
using namespace std::chrono_literals;

// Serves twice: as the expected key order of the wire text, and as the list of members that are
// removed one at a time to show that each is required.
const std::vector<std::string> kMemberOrder = {"v",     "sender", "senderId", "ts",
                                               "seq",   "nonce",  "ek",       "payload",
                                               "payloadNonce", "sig"};

// A fixed time makes "ts" predictable, so that tests can spell out 2025-01-31T09:15:02.123Z in the
// expected wire text and signable string.
const system_clock::time_point kSealTime =
    sys_days{year{2025} / January / 31} + 9h + 15min + 2s + 123ms;

// libsodium's codec, independent of the one the library uses.
std::string b64(ByteView bytes) {
  // The length macro includes the terminating NUL: 32 bytes give 45, of which 44 characters remain
  // after pop_back.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

Bytes unb64(std::string_view text) {
  // An upper bound that resize trims later: "QQ==" reserves 6 bytes and keeps 1. The extra 3 also
  // cover text whose length is not a multiple of 4, and keep the buffer non-empty for empty text.
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  // With no end pointer passed, libsodium treats unread trailing characters as an error instead of
  // stopping quietly before them.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64 in test");
  }
  bytes.resize(size);
  return bytes;
}

// GoogleTest builds a new fixture object for each test, so each test runs with its own recipient
// and sender keys. The helpers are public because the free function expectRefused calls openError
// from outside the class.
class EnvelopeTest : public ::testing::Test {
 public:
  // The key members below are generated before SetUp runs and have initialised libsodium by then.
  // A repeated sodium_init returns 1, hence the comparison with >= 0 rather than == 0.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Tests that tamper with the sequence number write 8, so they rely on this default being a
  // different value.
  std::string seal(std::string_view plaintext, std::int64_t seq = 7) const {
    return SecureEnvelope::seal(asBytes(plaintext), seq, sender.privateKey, recipient.publicKey,
                                kSealTime);
  }
  Bytes open(const std::string& text) const {
    return SecureEnvelope::open(text, recipient.privateKey, sender.publicKey);
  }
  std::string openError(const std::string& text) const {
    return test::errorOf([&] { open(text); });
  }
  // Signs changed members again with the sender's key, so that an open gets
  // past the signature to the checks behind it.
  std::string resigned(SecureEnvelope::Fields fields) const {
    fields.sig.clear();
    // The signable string leaves out sig, so it can be built before the new signature exists. The
    // fields arrive by value, which keeps the caller's copy unchanged for further cases.
    const std::string signable = SecureEnvelope(fields).signableString();
    fields.sig = b64(sign(sender.privateKey, asBytes(signable)));
    return SecureEnvelope(std::move(fields)).toJsonText();
  }

  KexKeyPair recipient = generateKeyPair();
  SignKeyPair sender = generateSignKeyPair();
};

TEST_F(EnvelopeTest, OpensToTheExactPlaintext) {
  Bytes allBytes(256);
  for (std::size_t i = 0; i < allBytes.size(); ++i) allBytes[i] = static_cast<std::uint8_t>(i);
  Bytes large(100'000);
  randombytes_buf(large.data(), large.size());
  struct Case {
    const char* name;
    Bytes plaintext;
    std::int64_t seq;
  };
  // The plaintexts cover zero bytes and bytes that are not valid UTF-8, so nothing on the way may
  // treat them as text. The sequence numbers include zero, a negative value and the largest 64-bit
  // integer.
  const Case cases[] = {
      {"empty", {}, 1},
      {"text", test::toBytes("signature value"), 0},
      {"all byte values", allBytes, -3},
      {"100 kB", large, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = SecureEnvelope::seal(c.plaintext, c.seq, sender.privateKey,
                                                  recipient.publicKey, kSealTime);
    EXPECT_EQ(open(text), c.plaintext);
    // Reading the number as an integer matters for the last case: 9223372036854775807 passed
    // through a double would become 9223372036854775808.
    EXPECT_EQ(Json::parse(text)["seq"].get<std::int64_t>(), c.seq);
  }
}

TEST_F(EnvelopeTest, WireTextListsMembersInOrderCompactWithIntegers) {
  const std::string text = seal("hi", 42);
  const Json object = Json::parse(text);

  // The order can be checked after parsing because Json is ordered_json, which keeps members as
  // they were written. The plain nlohmann::json type would sort them by name.
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, kMemberOrder);
  EXPECT_TRUE(object["v"].is_number_integer());
  EXPECT_TRUE(object["seq"].is_number_integer());
  // dump() without arguments writes no whitespace, so equality shows that the sealed text has none
  // between its tokens either.
  EXPECT_EQ(text, object.dump()) << "not compact";
  // rfind with position 0 can match only at the start, which makes this a prefix test. The prefix
  // stops at the opening quote of the nonce because the value after it is random.
  EXPECT_EQ(text.rfind(R"({"v":2,"sender":"mobile","senderId":"mobile",)"
                       R"("ts":"2025-01-31T09:15:02.123Z","seq":42,"nonce":")",
                       0),
            0u)
      << text;

  EXPECT_TRUE(std::regex_match(object["nonce"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(unb64(object["ek"].get<std::string>()).size(), 32u);
  // The payload holds the cipher text, as long as the plaintext, plus the tag: "hi" gives 2 + 16 =
  // 18 bytes.
  EXPECT_EQ(unb64(object["payload"].get<std::string>()).size(), 2u + 16u);
  EXPECT_EQ(unb64(object["payloadNonce"].get<std::string>()).size(), 24u);
  EXPECT_EQ(unb64(object["sig"].get<std::string>()).size(), 64u);
}

// Opens a sealed envelope by hand from the primitives: the raw X25519 output
// is the key, the associated data is "mobile:<seq>:<nonce>", and the
// signature covers the signable string spelled out here.
TEST_F(EnvelopeTest, SealUsesRawSharedSecretAssociatedDataAndSignableString) {
  const std::string text = seal("the document", 7);
  const Json object = Json::parse(text);
  const auto member = [&](const char* name) { return object[name].get<std::string>(); };

  const std::string signable = "v=2&sender=mobile&senderId=mobile&ts=2025-01-31T09:15:02.123Z"
                               "&seq=7&nonce=" + member("nonce") + "&ek=" + member("ek") +
                               "&payload=" + member("payload") +
                               "&payloadNonce=" + member("payloadNonce");
  EXPECT_EQ(SecureEnvelope::fromJsonText(text).signableString(), signable);
  EXPECT_TRUE(verify(sender.publicKey, asBytes(signable), unb64(member("sig"))));

  // The recipient's private key combined with the ephemeral public key in "ek" gives the same
  // secret the sealing side computed, so the sender needs no X25519 key of its own for this.
  const SecretBytes key = deriveSharedKey(recipient.privateKey, unb64(member("ek")));
  const Bytes payload = unb64(member("payload"));
  // The tag is the last 16 bytes of the payload. The 12 characters of "the document" make 28
  // bytes, split here into 12 of cipher text and 16 of tag.
  const Bytes cipherText(payload.begin(), payload.end() - 16);
  const Bytes tag(payload.end() - 16, payload.end());
  // The leading "mobile" is the senderId. The sender has the same value here, so this test cannot
  // tell them apart; ChecksBehindTheSignature does, by changing one at a time.
  const std::string ad = "mobile:7:" + member("nonce");
  EXPECT_EQ(decrypt(key, unb64(member("payloadNonce")), cipherText, tag, asBytes(ad)),
            test::toBytes("the document"));
}

TEST(SecureEnvelopeText, SignableStringInsertsValuesAsTheyStandWithoutSig) {
  // The sender contains both separators, "&" and "=", to pin down that values are not escaped, and
  // the empty payload must still appear as "payload=". Both sides have to build identical bytes,
  // or signatures stop verifying.
  const SecureEnvelope envelope({.v = 2,
                                 .sender = "a&b=c",
                                 .senderId = "\xc3\x84rzte",
                                 .ts = "T",
                                 .seq = -12,
                                 .nonce = "n",
                                 .ek = "e+/=",
                                 .payload = "",
                                 .payloadNonce = "pn",
                                 .sig = "not part of it"});
  EXPECT_EQ(envelope.signableString(),
            "v=2&sender=a&b=c&senderId=\xc3\x84rzte&ts=T&seq=-12&nonce=n&ek=e+/=&payload="
            "&payloadNonce=pn");
}

TEST(SecureEnvelopeText, TimestampsAreUtcWithMillisecondsAndMicrosecondsWhenSet) {
  const auto day = sys_days{year{2025} / January / 31} + 9h + 15min + 2s;
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // Three fraction digits are written when the microseconds are a multiple of 1000, otherwise six:
  // 123000 gives .123 and 1 gives .000001. For the time before 1970 the seconds must round down,
  // so that -1 ms becomes second 59 plus 999 ms instead of a negative fraction.
  const Case cases[] = {
      {day + 123ms, "2025-01-31T09:15:02.123Z"},
      {day + 123456us, "2025-01-31T09:15:02.123456Z"},
      {day, "2025-01-31T09:15:02.000Z"},
      {day + 1us, "2025-01-31T09:15:02.000001Z"},
      {day + 999999us, "2025-01-31T09:15:02.999999Z"},
      {day + 123456789ns, "2025-01-31T09:15:02.123456Z"},  // nanoseconds are dropped
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
      {sys_days{year{2024} / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(SecureEnvelope::formatTimestamp(c.time), c.text);
}

TEST_F(EnvelopeTest, ChangingAnySignedMemberFailsTheSignature) {
  const std::string text = seal("payload under test");
  // Opening the untouched text first shows that it is good, so each failure below comes from the
  // one change made to it.
  ASSERT_EQ(open(text), test::toBytes("payload under test"));

  // Both replacements are well formed: a real X25519 key, and a real signature by the same sender
  // over other bytes. They can be refused only because they do not belong to this envelope.
  const auto otherKey = b64(generateKeyPair().publicKey);
  const auto otherSig = b64(sign(sender.privateKey, test::toBytes("something else")));
  // Swapping the first character keeps the text valid Base64. Changing the last one before the
  // padding could set bits beyond the data, which the strict decoder refuses for another reason.
  auto flipFirst = [](std::string s) {
    s[0] = s[0] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* member;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"sender", [](Json& j) { j["sender"] = "mobilE"; }},
      {"senderId", [](Json& j) { j["senderId"] = "mobilE"; }},
      {"ts", [](Json& j) { j["ts"] = "2025-01-31T09:15:02.124Z"; }},
      {"seq", [](Json& j) { j["seq"] = 8; }},
      {"nonce",
       [](Json& j) {
         auto n = j["nonce"].get<std::string>();
         n[0] = n[0] == '0' ? '1' : '0';
         j["nonce"] = n;
       }},
      {"ek", [&](Json& j) { j["ek"] = otherKey; }},
      {"payload", [&](Json& j) { j["payload"] = flipFirst(j["payload"].get<std::string>()); }},
      {"payloadNonce",
       [&](Json& j) { j["payloadNonce"] = flipFirst(j["payloadNonce"].get<std::string>()); }},
      {"sig", [&](Json& j) { j["sig"] = otherSig; }},
      {"sig shortened", [](Json& j) { j["sig"] = b64(Bytes(63, 1)); }},
  };
  // Each case starts from a fresh parse, so changes do not add up. The signature of 63 bytes gives
  // the same message as a wrong one, since verify returns false for any other length than 64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Json object = Json::parse(text);
    c.change(object);
    EXPECT_EQ(openError(object.dump()), "Signature verification failed");
  }
  // The envelope is unchanged here; only the expected sender differs, and that alone has to fail
  // the signature.
  EXPECT_EQ(test::errorOf([&] {
              SecureEnvelope::open(text, recipient.privateKey, generateSignKeyPair().publicKey);
            }),
            "Signature verification failed");
}

TEST_F(EnvelopeTest, VersionIsCheckedBeforeTheSignature) {
  const std::string text = seal("x");
  for (const std::int64_t version : {3, 1, 0, -2}) {
    Json object = Json::parse(text);
    object["v"] = version;
    EXPECT_EQ(openError(object.dump()), "Unsupported version " + std::to_string(version));
    // With a signature that cannot even be decoded, the version is still what gets reported, so
    // the version check also comes before the Base64 decoding of sig.
    object["sig"] = "not even Base64";
    EXPECT_EQ(openError(object.dump()), "Unsupported version " + std::to_string(version));
  }
  // A well-signed envelope of another version is refused all the same.
  SecureEnvelope::Fields fields = SecureEnvelope::fromJsonText(text).fields();
  fields.v = 3;
  EXPECT_EQ(openError(resigned(fields)), "Unsupported version 3");
}

TEST_F(EnvelopeTest, AnotherX25519KeyFailsInTheCipher) {
  const std::string text = seal("for the recipient only");
  // The sender's key is the right one, so the signature holds. The wrong private key then leads to
  // another shared secret, under which the tag does not verify.
  EXPECT_EQ(test::errorOf([&] {
              SecureEnvelope::open(text, generateKeyPair().privateKey, sender.publicKey);
            }),
            "Decryption failed");
}

// Each case changes members and signs them again, so that the signature holds
// and the checks after it decide.
TEST_F(EnvelopeTest, ChecksBehindTheSignature) {
  const std::string text = seal("behind the signature");
  const SecureEnvelope::Fields sealed = SecureEnvelope::fromJsonText(text).fields();
  struct Case {
    const char* name;
    std::function<void(SecureEnvelope::Fields&)> change;
    const char* error;
  };
  // The expected messages also fix how far each change gets. A payload of 16 bytes is a tag with
  // empty cipher text and reaches the cipher, while 15 bytes fail the length check. The sender and
  // ts are covered by the signature but not examined further, so any text opens once it is signed
  // again.
  const std::vector<Case> cases = {
      {"sender is not checked", [](auto& f) { f.sender = "host"; }, "no error"},
      {"ts is not checked", [](auto& f) { f.ts = "yesterday"; }, "no error"},
      {"senderId is associated data", [](auto& f) { f.senderId = "desktop"; },
       "Decryption failed"},
      {"seq is associated data", [](auto& f) { f.seq = 8; }, "Decryption failed"},
      {"nonce is associated data", [](auto& f) { f.nonce[5] = f.nonce[5] == 'a' ? 'b' : 'a'; },
       "Decryption failed"},
      {"another ephemeral key", [](auto& f) { f.ek = b64(generateKeyPair().publicKey); },
       "Decryption failed"},
      {"cipher text changed",
       [](auto& f) {
         Bytes p = unb64(f.payload);
         p[0] ^= 1;
         f.payload = b64(p);
       },
       "Decryption failed"},
      {"tag alone", [](auto& f) { f.payload = b64(Bytes(16, 0)); }, "Decryption failed"},
      {"payload of 15 bytes", [](auto& f) { f.payload = b64(Bytes(15, 0)); },
       "Member \"payload\" is shorter than the 16-byte tag"},
      {"empty payload", [](auto& f) { f.payload = ""; },
       "Member \"payload\" is shorter than the 16-byte tag"},
      {"payload not Base64", [](auto& f) { f.payload = "abc"; }, "Invalid Base64 in \"payload\""},
      {"ek not Base64", [](auto& f) { f.ek = "$$$$"; }, "Invalid Base64 in \"ek\""},
      {"ek of 16 bytes", [](auto& f) { f.ek = b64(Bytes(16, 9)); },
       "Member \"ek\" is not a 32-byte X25519 public key"},
      {"ek of low order", [](auto& f) { f.ek = b64(Bytes(32, 0)); },
       "X25519 key agreement failed"},
      {"payloadNonce not Base64", [](auto& f) { f.payloadNonce = "AAAA===="; },
       "Invalid Base64 in \"payloadNonce\""},
      {"payloadNonce of 12 bytes", [](auto& f) { f.payloadNonce = b64(Bytes(12, 0)); },
       "Member \"payloadNonce\" is not a 24-byte nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureEnvelope::Fields fields = sealed;
    c.change(fields);
    EXPECT_EQ(openError(resigned(fields)), c.error);
  }

  // This case edits the JSON directly because resigned would overwrite the bad signature with a
  // valid one.
  Json object = Json::parse(text);
  object["sig"] = "AB=C";
  EXPECT_EQ(openError(object.dump()), "Invalid Base64 in \"sig\"");
}

// Both decoders (text and nlohmann object) refuse alike, with the same message;
// a trailing "*" in `error` matches any rest.
void expectRefused(const EnvelopeTest& test, const std::string& text, const std::string& error) {
  // Some texts are very long, so a failure shows just the first 60 and last 100 characters; the
  // tail is where many cases put their change.
  SCOPED_TRACE(text.size() <= 160 ? text
                                  : text.substr(0, 60) + " ... " + text.substr(text.size() - 100));
  const auto matches = [&](const std::string& actual) {
    if (error.back() == '*') return actual.rfind(error.substr(0, error.size() - 1), 0) == 0;
    return actual == error;
  };
  EXPECT_PRED1(matches, test.openError(text));
  EXPECT_PRED1(matches, test::errorOf([&] { SecureEnvelope::fromJsonText(text); }));
  // fromJson needs an object that is already parsed, so it is tried only on texts nlohmann
  // accepts. For the others Json::parse would throw its own error before the envelope code ran.
  if (Json::accept(text)) {
    EXPECT_PRED1(matches, test::errorOf([&] { SecureEnvelope::fromJson(Json::parse(text)); }));
  }
}

TEST_F(EnvelopeTest, MalformedTextAndMembersAreRefusedByBothDecoders) {
  const Json valid = Json::parse(seal("x"));
  auto with = [&](const char* member, Json value) {
    Json object = valid;
    object[member] = std::move(value);
    return object.dump();
  };
  // A float is refused even when its value is whole, as 2.0 is. The number 9223372036854775808 is
  // one above the 64-bit maximum: still an integer, so it is reported as out of range. The empty
  // object names "v" because that member is looked for first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid JSON: *"},
      {"not json", "Invalid JSON: *"},
      {"{\"v\":2,", "Invalid JSON: *"},
      {valid.dump() + "x", "Invalid JSON: *"},
      {"[1,2]", "Envelope is not a JSON object"},
      {"\"text\"", "Envelope is not a JSON object"},
      {"{}", "Missing member \"v\""},
      {with("v", "2"), "Member \"v\" is not an integer"},
      {with("v", 2.0), "Member \"v\" is not an integer"},
      {with("seq", "7"), "Member \"seq\" is not an integer"},
      {with("seq", true), "Member \"seq\" is not an integer"},
      {with("seq", 9223372036854775808ULL), "Member \"seq\" is out of range"},
      {with("sender", 5), "Member \"sender\" is not a string"},
      {with("payload", nullptr), "Member \"payload\" is not a string"},
      {with("sig", Json::array()), "Member \"sig\" is not a string"},
      {with("ts", Json::object()), "Member \"ts\" is not a string"},
  };
  for (const auto& [text, error] : cases) expectRefused(*this, text, error);
  for (const auto& name : kMemberOrder) {
    Json object = valid;
    object.erase(name);
    expectRefused(*this, object.dump(), "Missing member \"" + name + "\"");
  }
}

// The whole text must be JSON, also in members the envelope does not use and
// in the payload, which is taken from the text as it stands.
TEST_F(EnvelopeTest, EveryPartOfTheTextMustBeJson) {
  const std::string text = seal("x");
  const std::string body = text.substr(0, text.size() - 1);  // without the closing brace
  // Every ending follows a complete set of valid members. A decoder that stopped reading once it
  // had what it needed would accept these texts, so the cases force it to check through to the
  // end.
  for (const char* end : {",\"x\":tru}", ",\"x\":nul}", ",\"x\":01}", ",\"x\":[1,2,]}",
                          ",\"x\":{\"a\"}}", ",\"x\":\"a\x01b\"}", ",\"x\":\"\\q\"}", "}}",
                          "} {}", ",}"}) {
    expectRefused(*this, body + end, "Invalid JSON: *");
  }

  const std::string payload = Json::parse(text)["payload"].get<std::string>();
  // The junk goes in after four characters, inside the string. The plaintext "x" makes 17 payload
  // bytes and 24 Base64 characters, leaving 20 behind it. The last two variants close the string
  // early and continue with stray text.
  const std::string head = payload.substr(0, 4), rest = payload.substr(4);
  for (const std::string& written :
       {head + "\x01" + rest, head + "\n" + rest, head + "\xff" + rest, head + "\\x" + rest,
        payload + "\":\"junk", payload + "\" \"junk"}) {
    std::string changed = text;
    changed.replace(changed.find(payload), payload.size(), written);
    expectRefused(*this, changed, "Invalid JSON: *");
  }
  // The payload as the last member, followed by something that is not JSON
  // (found by fuzzing: the payload was peeked at but not read).
  Json withoutPayload = Json::parse(text);
  withoutPayload.erase("payload");
  std::string lastBody = withoutPayload.dump();
  // Dropping the closing brace lets the payload be appended as the last member, with each ending
  // supplying its own way of closing the text.
  lastBody.pop_back();
  for (const char* end : {"\":}}", "\"]"}) {
    expectRefused(*this, lastBody + ",\"payload\":\"" + payload + end, "Invalid JSON: *");
  }

  // Nesting is limited (nlohmann has no limit): deep input is refused rather
  // than overflowing the stack.
  const std::string deep = body + ",\"x\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // The brackets are balanced, so the depth is the only reason to refuse this text. It goes
  // through openError alone, because expectRefused would also hand it to nlohmann, which accepts
  // it.
  EXPECT_EQ(openError(deep).rfind("Invalid JSON: ", 0), 0u) << openError(deep);
}

// A peer may write the same JSON with other escapes; the members are used as
// decoded, so the signature still holds and the payload still opens.
TEST_F(EnvelopeTest, JsonEscapesAreDecodedBeforeUse) {
  std::string text = seal("escaped");
  auto replaceFirst = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // A failed ASSERT leaves only this lambda, not the test; the check makes sure an escape was
    // really put in and the test does not pass on unchanged text.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  const std::string payload = Json::parse(text)["payload"].get<std::string>();
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(payload[0]));
  replaceFirst("\"payload\":\"" + payload.substr(0, 1), "\"payload\":\"" + std::string(escape));
  replaceFirst("\"sender\":\"mobile\"", "\"sender\":\"\\u006dobile\"");
  // Each "/" becomes "\/", which moves the slash to at + 1. The search resumes at at + 2; one
  // position earlier it would find the same slash again and never end.
  for (auto at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) {
    text.replace(at, 1, "\\/");
  }
  EXPECT_EQ(open(text), test::toBytes("escaped"));

  // Non-ASCII text is signed as UTF-8, whether the JSON carries it raw or escaped.
  SecureEnvelope::Fields fields = SecureEnvelope::fromJsonText(seal("utf-8")).fields();
  fields.sender = "\xc3\x84rzte & Co";
  const Json object = Json::parse(resigned(fields));
  EXPECT_EQ(open(object.dump()), test::toBytes("utf-8"));
  const std::string asciiOnly = object.dump(-1, ' ', /*ensure_ascii=*/true);
  // Confirms that the dump really contains the escape. Otherwise the open below would repeat the
  // raw UTF-8 case and prove nothing about escaped text.
  ASSERT_NE(asciiOnly.find("\\u00c4rzte"), std::string::npos);
  EXPECT_EQ(open(asciiOnly), test::toBytes("utf-8"));
}

TEST_F(EnvelopeTest, UnknownMembersAreIgnoredAndARepeatedMemberKeepsItsLastValue) {
  const std::string text = seal("extra");
  const std::string body = text.substr(0, text.size() - 1);
  // The unknown members cover nested arrays and objects, numbers with exponents, literals, escapes
  // and empty containers, so skipping them takes a full JSON reader.
  const std::string extended =
      body + R"(,"extra":{"a":[1,-2.5e3,true,false,null,"\u00e9\/"],"b":{}},"z":[])" + "}";
  EXPECT_EQ(open(extended), test::toBytes("extra"));

  // The last "sender" counts with both decoders; here it differs from the
  // signed one, so the signature no longer holds.
  const std::string repeated = body + R"(,"sender":"someone else"})";
  EXPECT_EQ(SecureEnvelope::fromJsonText(repeated).sender(), "someone else");
  EXPECT_EQ(SecureEnvelope::fromJson(Json::parse(repeated)).sender(), "someone else");
  EXPECT_EQ(openError(repeated), "Signature verification failed");
  // Repeating the signed value leaves the envelope valid, which shows that the failure above comes
  // from the changed value and not from the repetition.
  EXPECT_EQ(open(body + R"(,"sender":"mobile"})"), test::toBytes("extra"));
}

TEST_F(EnvelopeTest, TwoSealsDifferInEveryRandomMember) {
  const Json a = Json::parse(seal("same", 5));
  const Json b = Json::parse(seal("same", 5));
  // The ephemeral key and both nonces are random for each seal. Ed25519 itself is deterministic,
  // so the signature differs only because it covers those members.
  for (const char* member : {"ek", "nonce", "payloadNonce", "payload", "sig"}) {
    EXPECT_NE(a[member], b[member]) << member;
  }
  for (const char* member : {"v", "sender", "senderId", "ts", "seq"}) {
    EXPECT_EQ(a[member], b[member]) << member;
  }
}

TEST(SecureEnvelopeText, WireTextIsTheLibraryDumpAndReadsBack) {
  const KexKeyPair recipient = generateKeyPair();
  const std::string sealed = SecureEnvelope::seal(test::toBytes("x"), 3,
                                                  generateSignKeyPair().privateKey,
                                                  recipient.publicKey);
  const SecureEnvelope parsed = SecureEnvelope::fromJsonText(sealed);
  EXPECT_EQ(parsed.toJsonText(), sealed);
  EXPECT_EQ(parsed.toJson().dump(), sealed);

  // Members that need escaping go through the JSON writer.
  const SecureEnvelope odd({.v = 9,
                            .sender = "quote \" backslash \\ newline \n tab \t",
                            .senderId = "\xc3\xa9t\xc3\xa9",
                            .ts = "\x01",
                            .seq = -1,
                            .nonce = "</script>",
                            .ek = "",
                            .payload = "not \"Base64\"",
                            .payloadNonce = "\xe2\x82\xac",
                            .sig = "s"});
  // Reading and writing work although version 9 and these values could not be opened: parsing
  // checks that the members exist and have the right types, and the rest is left to open.
  EXPECT_EQ(odd.toJsonText(), odd.toJson().dump());
  const auto readBack = [](const SecureEnvelope& e) {
    return SecureEnvelope::fromJsonText(e.toJsonText()).toJsonText();
  };
  EXPECT_EQ(readBack(odd), odd.toJsonText());
  EXPECT_EQ(SecureEnvelope::fromJson(odd.toJson()).toJsonText(), odd.toJsonText());

  SecureEnvelope::Fields invalidFields;
  // The byte 0xff cannot occur in UTF-8. Constructing the envelope accepts it, and the error
  // appears only when the JSON is written.
  invalidFields.sender = "\xff";
  const SecureEnvelope invalidUtf8(invalidFields);
  EXPECT_EQ(test::errorOf([&] { invalidUtf8.toJsonText(); })
                .rfind("Envelope cannot be written as JSON", 0),
            0u);
}

TEST(SecureEnvelopeArguments, KeysOfTheWrongSizeAreRefused) {
  const Bytes k31(31, 1), k32(32, 1);
  EXPECT_EQ(test::errorOf([&] { SecureEnvelope::seal({}, 1, k31, k32); }),
            "Ed25519 private seed must be 32 bytes");
  EXPECT_EQ(test::errorOf([&] { SecureEnvelope::seal({}, 1, k32, k31); }),
            "X25519 public key must be 32 bytes");
  // The text "{}" would fail with a missing member, so getting the key message instead shows that
  // key sizes are checked before the text is parsed.
  EXPECT_EQ(test::errorOf([&] { SecureEnvelope::open("{}", k31, k32); }),
            "X25519 private key must be 32 bytes");
  EXPECT_EQ(test::errorOf([&] { SecureEnvelope::open("{}", k32, k31); }),
            "Ed25519 public key must be 32 bytes");
}

// The library keeps no shared state: several threads seal and open at once.
TEST_F(EnvelopeTest, SealsAndOpensOnSeveralThreadsAtOnce) {
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while threads are
    // starting. Threads share the fixture's keys, which seal and open only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string plaintext = "thread " + std::to_string(t) + " item " + std::to_string(i);
        if (open(seal(plaintext, i)) == test::toBytes(plaintext)) ++opened;
      }
    });
  }
  // Joining comes before the count is read, and before the counter the threads refer to goes out
  // of scope. Four threads with 25 items each make 100.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 100);
}

// An envelope sealed by the independent PyNaCl implementation
// (interop_pynacl.py make-fixture), with the keys it was sealed for.
TEST(PyNaClFixture, Opens) {
  // The macro has to expand to a string literal, since it is joined to "/pynacl/" at compile time.
  const std::string dir = HALVEX_CRYPTO_FIXTURE_DIR "/pynacl/";
  const std::string text = test::readFile(dir + "envelope.json");
  const Bytes recipientKey = test::fromHex(test::readFile(dir + "recipient_kex_private_key.hex"));
  const Bytes senderKey = test::fromHex(test::readFile(dir + "sender_sign_public_key.hex"));
  const std::string plaintext = test::readFile(dir + "plaintext.bin");

  EXPECT_EQ(SecureEnvelope::open(text, recipientKey, senderKey), test::toBytes(plaintext));
  const SecureEnvelope envelope = SecureEnvelope::fromJsonText(text);
  EXPECT_EQ(envelope.toJsonText(), text) << "the fixture's wire text matches ours byte for byte";

  Json tampered = Json::parse(text);
  // Adding one to whatever number the fixture holds guarantees a different value, and the failure
  // shows that the open above depended on the signature.
  tampered["seq"] = tampered["seq"].get<std::int64_t>() + 1;
  EXPECT_EQ(test::errorOf([&] { SecureEnvelope::open(tampered.dump(), recipientKey, senderKey); }),
            "Signature verification failed");
}

}  // namespace
}  // namespace halvex::crypto
