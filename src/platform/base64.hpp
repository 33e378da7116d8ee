// Standard base64 (RFC 4648 alphabet, "=" padding) with strict canonical decoding: only what the encoder
// writes is accepted. Every `data_b64` field of the IPC goes through these two operations.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kiv::base64 {

using Bytes = std::vector<std::uint8_t>;

// The first fault of a text that is not canonical base64.
struct B64Error {
  enum class Kind {
    InvalidByte,        // "Invalid symbol {byte}, offset {offset}." (also blanks and a misplaced "=")
    InvalidLength,      // "Invalid input length: {length}" (the last group holds a single symbol)
    InvalidLastSymbol,  // "Invalid last symbol {byte}, offset {offset}." (trailing bits set)
    InvalidPadding,     // "Invalid padding" (pad missing or not completing the last group)
  };
  Kind kind = Kind::InvalidPadding;
  std::uint8_t byte = 0;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol; the text's length for InvalidLength

  std::string to_string() const;
  bool operator==(const B64Error&) const = default;
};

std::string b64_encode(std::span<const std::uint8_t> bytes);
std::string b64_encode(std::string_view bytes);
// Appends the text of `bytes` to `out` (for writers that build a larger text around it).
void b64_encode_append(std::span<const std::uint8_t> bytes, std::string& out);
// The length of the text of `n` bytes.
constexpr std::size_t b64_encoded_len(std::size_t n) {
  return (n + 2) / 3 * 4;
}

[[nodiscard]] tl::expected<Bytes, B64Error> b64_decode(std::string_view text);

}  // namespace kiv::base64
