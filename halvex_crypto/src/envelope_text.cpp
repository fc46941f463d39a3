// Decoding of envelope text with simdjson's on-demand parser. A sealed
// document makes an envelope text of tens of megabytes: the parser reads it at
// memory speed, and the payload, the one large member, is used where it stands
// in the input instead of being copied. The whole text is still checked as
// JSON: members the envelope does not use are read through, and nothing may
// follow the object.
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <variant>

#include "envelope_format.h"
#include "envelope_members.h"

namespace halvex::crypto {
namespace detail {
namespace {

namespace od = simdjson::ondemand;

// Nesting allowed inside members the envelope does not use.
constexpr int kMaxDepth = 256;

[[noreturn]] void invalidJson(simdjson::error_code error) {
  throw CryptoError(std::string("Invalid JSON: ") + simdjson::error_message(error));
}

void check(simdjson::error_code error) {
  if (error != simdjson::SUCCESS) invalidJson(error);
}

// Reads a value through to its end so that the parser checks it.
void readThrough(od::value value, int depth) {
  if (depth > kMaxDepth) invalidJson(simdjson::DEPTH_ERROR);
  od::json_type type{};
  check(value.type().get(type));
  switch (type) {
    case od::json_type::array: {
      od::array array;
      check(value.get_array().get(array));
      for (auto item : array) {
        od::value element;
        check(item.get(element));
        readThrough(element, depth + 1);
      }
      return;
    }
    case od::json_type::object: {
      od::object object;
      check(value.get_object().get(object));
      for (auto field : object) {
        std::string_view key;
        check(field.unescaped_key().get(key));
        od::value member;
        check(field.value().get(member));
        readThrough(member, depth + 1);
      }
      return;
    }
    case od::json_type::number: {
      double number = 0;
      check(value.get_double().get(number));
      return;
    }
    case od::json_type::string: {
      std::string_view text;
      check(value.get_string().get(text));
      return;
    }
    case od::json_type::boolean: {
      bool flag = false;
      check(value.get_bool().get(flag));
      return;
    }
    case od::json_type::null: {
      bool isNull = false;
      check(value.is_null().get(isNull));
      if (!isNull) invalidJson(simdjson::N_ATOM_ERROR);
      return;
    }
  }
}

// Nothing may follow the root value: past it, the parser has no location left.
void requireEnd(od::document& doc) {
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    invalidJson(simdjson::TRAILING_CONTENT);
  }
}

// A document that is not an object is still read through, so that text that
// is not JSON at all is reported as such.
void readThroughRoot(od::document& doc, od::json_type type) {
  switch (type) {
    case od::json_type::array: {
      od::array array;
      check(doc.get_array().get(array));
      for (auto item : array) {
        od::value element;
        check(item.get(element));
        readThrough(element, 1);
      }
      break;
    }
    case od::json_type::number: {
      double number = 0;
      check(doc.get_double().get(number));
      break;
    }
    case od::json_type::string: {
      std::string_view text;
      check(doc.get_string().get(text));
      break;
    }
    case od::json_type::boolean: {
      bool flag = false;
      check(doc.get_bool().get(flag));
      break;
    }
    case od::json_type::null: {
      bool isNull = false;
      check(doc.is_null().get(isNull));
      if (!isNull) invalidJson(simdjson::N_ATOM_ERROR);
      break;
    }
    case od::json_type::object:
      break;
  }
  requireEnd(doc);
}

// What was found for one member; the member checks decide once the whole
// text has been read, so that a JSON error anywhere takes precedence.
enum class Problem { NotInteger, OutOfRange, NotText };
struct PayloadInInput {
  std::size_t offset;
  std::size_t size;
};
using Slot = std::variant<std::monostate, std::int64_t, std::string, PayloadInInput, Problem>;

Slot readInteger(od::value value) {
  od::json_type type{};
  check(value.type().get(type));
  if (type != od::json_type::number) {
    readThrough(value, 1);
    return Problem::NotInteger;
  }
  od::number_type kind{};
  check(value.get_number_type().get(kind));
  std::int64_t integer = 0;
  if (kind == od::number_type::signed_integer &&
      value.get_int64().get(integer) == simdjson::SUCCESS) {
    return integer;
  }
  // A getter that fails leaves the value unread; get_double checks its syntax.
  double number = 0;
  check(value.get_double().get(number));
  return kind == od::number_type::floating_point_number ? Problem::NotInteger
                                                        : Problem::OutOfRange;
}

Slot readText(od::value value) {
  od::json_type type{};
  check(value.type().get(type));
  if (type != od::json_type::string) {
    readThrough(value, 1);
    return Problem::NotText;
  }
  std::string_view text;
  check(value.get_string().get(text));
  return std::string(text);
}

Slot readPayload(od::value value, const std::string& input) {
  od::json_type type{};
  check(value.type().get(type));
  if (type != od::json_type::string) {
    readThrough(value, 1);
    return Problem::NotText;
  }
  // The raw token: the opening quote, the characters as written, the closing
  // quote, then any blanks up to the next token. Without a backslash the
  // characters are the string itself (the parser has already checked the
  // whole text for valid UTF-8 and for control characters inside strings).
  const std::string_view raw = value.raw_json_token();
  const std::size_t closing = raw.find_last_of('"');
  if (closing == 0 || closing == std::string_view::npos) invalidJson(simdjson::STRING_ERROR);
  const std::string_view written = raw.substr(1, closing - 1);
  if (written.find('\\') == std::string_view::npos) {
    // Read the value without copying it: a value left unread is skipped
    // without the checks on what follows it.
    od::raw_json_string consumed;
    check(value.get_raw_json_string().get(consumed));
    return PayloadInInput{static_cast<std::size_t>(written.data() - input.data()), written.size()};
  }
  std::string_view text;
  check(value.get_string().get(text));
  return std::string(text);
}

class SlotSource {
 public:
  SlotSource(const std::array<Slot, kMemberNames.size()>& slots, std::string_view input,
             bool copyPayload)
      : slots_(slots), input_(input), copyPayload_(copyPayload) {}

  std::int64_t integer(std::string_view name) const {
    const Slot& slot = slotOf(name);
    if (const auto* integer = std::get_if<std::int64_t>(&slot)) return *integer;
    refuse(name, slot);
  }

  std::string text(std::string_view name) const {
    const Slot& slot = slotOf(name);
    if (const auto* inInput = std::get_if<PayloadInInput>(&slot)) {
      return copyPayload_ ? std::string(input_.substr(inInput->offset, inInput->size))
                          : std::string();
    }
    if (const auto* text = std::get_if<std::string>(&slot)) {
      return copyPayload_ || name != "payload" ? *text : std::string();
    }
    refuse(name, slot);
  }

 private:
  const Slot& slotOf(std::string_view name) const {
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
      if (kMemberNames[i] == name) return slots_[i];
    }
    missing(name);
  }

  [[noreturn]] static void refuse(std::string_view name, const Slot& slot) {
    if (const auto* problem = std::get_if<Problem>(&slot)) {
      switch (*problem) {
        case Problem::NotInteger:
          notInteger(name);
        case Problem::OutOfRange:
          outOfRange(name);
        case Problem::NotText:
          notText(name);
      }
    }
    missing(name);
  }

  const std::array<Slot, kMemberNames.size()>& slots_;
  std::string_view input_;
  bool copyPayload_;
};

std::size_t memberIndex(std::string_view key) {
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    if (kMemberNames[i] == key) return i;
  }
  return kMemberNames.size();
}

}  // namespace

DecodedEnvelope decodeEnvelopeText(std::string_view text, bool copyPayload) {
  DecodedEnvelope decoded;
  // The parser reads up to SIMDJSON_PADDING bytes past the end of the text.
  decoded.input_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  decoded.input_.assign(text);
  const std::string& input = decoded.input_;

  od::parser parser;
  od::document doc;
  check(parser.iterate(simdjson::padded_string_view(input.data(), input.size(), input.capacity()))
            .get(doc));
  od::json_type rootType{};
  check(doc.type().get(rootType));
  if (rootType != od::json_type::object) {
    readThroughRoot(doc, rootType);
    throw CryptoError("Envelope is not a JSON object");
  }

  std::array<Slot, kMemberNames.size()> slots;
  od::object object;
  check(doc.get_object().get(object));
  for (auto field : object) {
    std::string_view key;
    check(field.unescaped_key().get(key));
    od::value value;
    check(field.value().get(value));
    // A repeated member keeps its last value, as with the nlohmann decoder.
    const std::size_t index = memberIndex(key);
    if (index == kMemberNames.size()) {
      readThrough(value, 1);
    } else if (key == "v" || key == "seq") {
      slots[index] = readInteger(value);
    } else if (key == "payload") {
      slots[index] = readPayload(value, input);
    } else {
      slots[index] = readText(value);
    }
  }
  requireEnd(doc);

  decoded.fields = readFields(SlotSource(slots, input, copyPayload));
  if (!copyPayload) {
    Slot& payload = slots[memberIndex("payload")];
    if (const auto* inInput = std::get_if<PayloadInInput>(&payload)) {
      decoded.payloadOffset_ = inInput->offset;
      decoded.payloadSize_ = inInput->size;
    } else {
      decoded.payloadEscaped_ = true;
      decoded.payloadStorage_ = std::move(std::get<std::string>(payload));
    }
  }
  return decoded;
}

}  // namespace detail

SecureEnvelope SecureEnvelope::fromJsonText(std::string_view jsonText) {
  return SecureEnvelope(std::move(detail::decodeEnvelopeText(jsonText, true).fields));
}

}  // namespace halvex::crypto
