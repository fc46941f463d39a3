// The strict Base64 codec the envelope uses, checked against libsodium's.
#include <gtest/gtest.h>
#include <sodium.h>

#include "base64.h"
#include "test_support.h"

namespace halvex::crypto {
namespace {

std::string sodiumEncode(ByteView bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// Sizes around the 3-byte blocks and across the 12 MiB chunk boundary.
TEST(Base64, MatchesLibsodiumAndRoundTrips) {
  ASSERT_GE(sodium_init(), 0);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
        std::size_t{5}, std::size_t{1000}, (std::size_t{3} << 22) + 2}) {
    SCOPED_TRACE(size);
    Bytes bytes(size);
    if (size != 0) randombytes_buf(bytes.data(), bytes.size());
    const std::string text = detail::base64Encode(bytes);
    ASSERT_EQ(text, sodiumEncode(bytes));
    EXPECT_EQ(detail::base64Decode(text, "m"), bytes);
    EXPECT_TRUE(detail::isBase64Alphabet(text));
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Q", nullptr},             // not a multiple of 4
      {"QQ=", nullptr},           // padding cut short
      {"QQ", nullptr},            // padding missing
      {"QR==", nullptr},          // bits beyond the data set
      {"QUJ=", nullptr},          // bits beyond the data set
      {"Q=Q=", nullptr},          // "=" inside
      {"QQ=A", nullptr},          // "=" inside
      {"Q===", nullptr},          // three "="
      {"====", nullptr},
      {"QUJDQQ==QUJD", nullptr},  // padding in the middle
      {"    QQ==", nullptr},      // leading blanks
      {"QQ==    ", nullptr},      // trailing blanks
      {"QUJD\n\n\n\n", nullptr},  // trailing line breaks
      {"QU JD", nullptr},
      {"QUJ-", nullptr},          // URL-safe alphabet
      {"QUJ_", nullptr},
      {"QUJ\x80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes == nullptr) {
      EXPECT_EQ(test::errorOf([&] { detail::base64Decode(c.text, "payload"); }),
                "Invalid Base64 in \"payload\"");
    } else {
      EXPECT_EQ(detail::base64Decode(c.text, "payload"), test::toBytes(c.bytes));
    }
  }
  EXPECT_FALSE(detail::isBase64Alphabet("QUJ-"));
  EXPECT_FALSE(detail::isBase64Alphabet("a\"b"));
}

}  // namespace
}  // namespace halvex::crypto
