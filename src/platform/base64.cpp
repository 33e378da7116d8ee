#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace kiv::base64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t BAD = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& x : t) x = BAD;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i;
  return t;
}
constexpr auto TABLE = make_table();

B64Error symbol_error(std::uint8_t byte, std::size_t offset) {
  return B64Error{B64Error::Kind::InvalidByte, byte, offset};
}

}  // namespace

std::string B64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      break;
  }
  return "Invalid padding";
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string b64_encode(std::string_view bytes) {
  return b64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

tl::expected<Bytes, B64Error> b64_decode(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '=') {
      // A pad may only complete the last group, in its third or fourth place.
      if (i % 4 < 2) return tl::make_unexpected(symbol_error('=', pads > 0 ? first_pad : i));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return tl::make_unexpected(symbol_error('=', first_pad));
    if (TABLE[c] == BAD) return tl::make_unexpected(symbol_error(c, i));
  }
  const std::size_t symbols = n - pads;
  if (symbols % 4 == 1) return tl::make_unexpected(B64Error{B64Error::Kind::InvalidLength, 0, n});
  if (n % 4 != 0) return tl::make_unexpected(B64Error{B64Error::Kind::InvalidPadding, 0, 0});
  if (symbols % 4 != 0) {
    std::size_t last = symbols - 1;
    auto c = static_cast<std::uint8_t>(text[last]);
    std::uint8_t unused = symbols % 4 == 2 ? 0x0f : 0x03;
    if ((TABLE[c] & unused) != 0)
      return tl::make_unexpected(B64Error{B64Error::Kind::InvalidLastSymbol, c, last});
  }

  Bytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | TABLE[static_cast<std::uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace kiv::base64
