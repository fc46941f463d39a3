// Fast strict Base64 decoding for callers outside the envelope (a sealed
// document's content is Base64 text of tens of megabytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvex::crypto {

// Decodes strict Base64 (length a multiple of 4, only the 64 alphabet
// characters, "=" only as final padding, no blanks, zero bits beyond the data)
// into `out`, which must have room for text.size() / 4 * 3 bytes: the decoded
// size, or none when `text` is not strict Base64 (`out` then holds garbage).
// Every text it accepts is also valid in laxer decoders, with the same result.
std::optional<std::size_t> decodeBase64To(std::string_view text, std::uint8_t* out) noexcept;

}  // namespace halvex::crypto
