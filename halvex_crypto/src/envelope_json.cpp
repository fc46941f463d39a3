// The envelope as a JSON object (nlohmann's ordered_json, which keeps the
// wire order of the members) and its compact JSON text.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "envelope_format.h"
#include "envelope_members.h"
#include "halvex_crypto/envelope.h"

namespace halvex::crypto {

namespace {

using Json = nlohmann::ordered_json;
using namespace detail;

class NlohmannSource {
 public:
  explicit NlohmannSource(const Json& object) : object_(object) {}

  std::int64_t integer(std::string_view name) const {
    const Json& value = member(name);
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        outOfRange(name);
      }
      return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) notInteger(name);
    return value.get<std::int64_t>();
  }

  std::string text(std::string_view name) const {
    const Json& value = member(name);
    if (!value.is_string()) notText(name);
    return value.get<std::string>();
  }

 private:
  const Json& member(std::string_view name) const {
    const auto it = object_.find(std::string(name));
    if (it == object_.end()) missing(name);
    return *it;
  }

  const Json& object_;
};

}  // namespace

SecureEnvelope SecureEnvelope::fromJson(const Json& object) {
  if (!object.is_object()) throw CryptoError("Envelope is not a JSON object");
  return SecureEnvelope(readFields(NlohmannSource(object)));
}

Json SecureEnvelope::toJson() const {
  Json object = Json::object();
  object["v"] = fields_.v;
  object["sender"] = fields_.sender;
  object["senderId"] = fields_.senderId;
  object["ts"] = fields_.ts;
  object["seq"] = fields_.seq;
  object["nonce"] = fields_.nonce;
  object["ek"] = fields_.ek;
  object["payload"] = fields_.payload;
  object["payloadNonce"] = fields_.payloadNonce;
  object["sig"] = fields_.sig;
  return object;
}

namespace {

// nlohmann refuses to write text that is not valid UTF-8.
template <class Write>
std::string writingJson(Write&& write) {
  try {
    return write();
  } catch (const nlohmann::json::exception& e) {
    throw CryptoError(std::string("Envelope cannot be written as JSON: ") + e.what());
  }
}

void appendMember(std::string& text, char separator, std::string_view name, const Json& value) {
  text += separator;
  text += Json(name).dump();
  text += ':';
  text += value.dump();
}

}  // namespace

// The JSON library writes every key and value; only the braces, colons and
// commas are put in here, so that a Base64 payload (which JSON never escapes)
// can be copied as is instead of passing megabytes through the library's
// character-by-character string writer. Together the parts give byte for
// byte toJson().dump().
std::string detail::jsonPrefix(const SecureEnvelope::Fields& f) {
  return writingJson([&] {
    std::string text;
    appendMember(text, '{', "v", f.v);
    appendMember(text, ',', "sender", f.sender);
    appendMember(text, ',', "senderId", f.senderId);
    appendMember(text, ',', "ts", f.ts);
    appendMember(text, ',', "seq", f.seq);
    appendMember(text, ',', "nonce", f.nonce);
    appendMember(text, ',', "ek", f.ek);
    text += ",\"payload\":\"";
    return text;
  });
}

std::string detail::jsonSuffix(const SecureEnvelope::Fields& f) {
  return writingJson([&] {
    std::string text = "\"";  // closes the payload
    appendMember(text, ',', "payloadNonce", f.payloadNonce);
    appendMember(text, ',', "sig", f.sig);
    text += '}';
    return text;
  });
}

std::string SecureEnvelope::toJsonText() const {
  if (!detail::isBase64Alphabet(fields_.payload)) {
    return writingJson([&] { return toJson().dump(); });
  }
  const std::string prefix = detail::jsonPrefix(fields_);
  const std::string suffix = detail::jsonSuffix(fields_);
  std::string text;
  text.reserve(prefix.size() + fields_.payload.size() + suffix.size());
  text.append(prefix).append(fields_.payload).append(suffix);
  return text;
}

}  // namespace halvex::crypto
