#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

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

void b64_encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + b64_encoded_len(bytes.size()));
  char* o = out.data() + at;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const whole = p + bytes.size() / 3 * 3;
  for (; p != whole; p += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = ALPHABET[n >> 18];
    o[1] = ALPHABET[(n >> 12) & 63];
    o[2] = ALPHABET[(n >> 6) & 63];
    o[3] = ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest == 0) return;
  const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
  o[0] = ALPHABET[n >> 18];
  o[1] = ALPHABET[(n >> 12) & 63];
  o[2] = rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
  o[3] = '=';
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  b64_encode_append(bytes, out);
  return out;
}

std::string b64_encode(std::string_view bytes) {
  return b64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Checks the whole text symbol by symbol for its first fault, then decodes it. Only text that the quick
// path below refused comes here, so the speed that matters is the quick path's.
tl::expected<Bytes, B64Error> decode_checked(std::string_view text) {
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

// Decodes text made only of whole groups of valid symbols with canonical padding; anything else
// (including every fault) gives none, for decode_checked to name.
std::optional<Bytes> decode_quick(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  Bytes out;
  if (n == 0) return out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t pads = in[n - 1] != '=' ? 0 : in[n - 2] != '=' ? 1 : 2;
  out.resize(n / 4 * 3 - pads);
  std::uint8_t* o = out.data();
  const std::uint8_t* const last = in + n - 4;
  std::uint32_t bad = 0;
  for (; in != last; in += 4, o += 3) {
    const std::uint32_t a = TABLE[in[0]], b = TABLE[in[1]], c = TABLE[in[2]], d = TABLE[in[3]];
    bad |= a | b | c | d;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (bad & 0xc0) return std::nullopt;  // BAD has its top bits set; a symbol never does
  const std::uint32_t a = TABLE[in[0]], b = TABLE[in[1]];
  const std::uint32_t c = pads == 2 ? 0 : TABLE[in[2]], d = pads >= 1 ? 0 : TABLE[in[3]];
  if ((a | b | c | d) & 0xc0) return std::nullopt;
  // Padding must leave the unused low bits of the last symbol clear.
  if (pads == 2 && (b & 0x0f) != 0) return std::nullopt;
  if (pads == 1 && (c & 0x03) != 0) return std::nullopt;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pads < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pads < 1) o[2] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace

tl::expected<Bytes, B64Error> b64_decode(std::string_view text) {
  if (auto quick = decode_quick(text)) return std::move(*quick);
  return decode_checked(text);
}

}  // namespace kiv::base64
