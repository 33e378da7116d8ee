/*
 * Converts between bytes and padded base64 text, with AVX2 steps for long inputs where the CPU has
 * them and table loops for the rest. Encoding sizes the output once, then the vector steps, the
 * whole triples and the tail write through one advancing pointer. Decoding tries decode_quick
 * first, which only accepts or refuses; a refused text goes to decode_checked, which scans it
 * again from the start to name the first fault. The two must therefore agree on which texts are
 * valid.
 */
#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "platform/bytes.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KIV_B64_AVX2 1
#endif

namespace kiv::base64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must keep its top two bits set: symbol values stay below 64, so decode_quick can test for a
// fault with the mask 0xc0.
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

#if KIV_B64_AVX2
// Asks the CPU once and keeps the answer. The two avx2 functions may run only after this returned
// true, since their instructions fault on a CPU without them.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 24 bytes to 32 symbols per step, while 28 bytes are left to load; the count of bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* p, std::size_t n, char* o) {
  // Lays out each triple b0 b1 b2 as b1 b0 b2 b1, so that each 16-bit half holds two complete
  // six-bit fields.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3,
                                          5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // The offset from a symbol's index to its character, chosen by the index's range.
  const __m256i shift = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  // The second load reads bytes 12 to 27 of the step, so 28 must remain although 24 are consumed.
  // With n = 52 it runs at 0 and 24, then returns 48.
  for (; n - done >= 28; done += 24, o += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_shuffle_epi8(in, spread);
    // The multiplications act as shifts that differ per 16-bit half. This one moves the first and
    // third fields down by 10 and 6 bits into the low bytes; the next moves the second and fourth
    // up by 4 and 8 into the high bytes.
    const __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t0, t1);
    // Reduces an index to a slot of `shift`: 0-25 give 13, 26-51 give 0, 52-61 give 1-10, 62 gives
    // 11 and 63 gives 12. Index 30 takes slot 0, so 'a' - 26 + 30 is 'e'.
    __m256i r = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    r = _mm256_or_si256(r,
                        _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    r = _mm256_add_epi8(_mm256_shuffle_epi8(shift, r), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), r);
  }
  return done;
}

// 32 symbols to 24 bytes per step, while 32 bytes of room are left at `o` and 32 symbols before `end`;
// stops at the first step holding anything but the 64 symbols. The count of symbols consumed.
__attribute__((target("avx2"))) std::size_t decode_avx2(const std::uint8_t* in, std::size_t n,
                                                        std::uint8_t* o, std::size_t room) {
  // A byte is a symbol only if its entries in lut_lo (by low nibble) and lut_hi (by high nibble)
  // share no bit. 'A' (0x41) gives 0x11 and 0x04, which is accepted; '=' (0x3d) gives 0x1b and
  // 0x02, which is refused.
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                          0x1a, 0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                          0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                            19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                        4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  // The store writes 32 bytes of which 24 count, so `room` must cover the full store or it would
  // run past the output. The next step overwrites the 8 surplus bytes.
  for (; n - done >= 32 && room >= 32; done += 32, o += 24, room -= 24) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(s, mask));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nib);
    // Leaves before storing, so the caller's scalar loop resumes at this step and meets the bad
    // byte itself.
    if (!_mm256_testz_si256(lo, hi)) break;
    // '/' and '+' share the high nibble 2 but need different offsets; the compare adds -1 for '/',
    // picking slot 1 (0x2f + 16 = 63) instead of slot 2 (0x2b + 19 = 62).
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(s, mask), hi_nib));
    s = _mm256_add_epi8(s, roll);
    // Joins pairs of six-bit values into 12 bits, then pairs of those into 24. The shuffle puts
    // the three bytes in big-endian order, and the permute closes the gap between the two lanes.
    s = _mm256_maddubs_epi16(s, _mm256_set1_epi32(0x01400140));
    s = _mm256_madd_epi16(s, _mm256_set1_epi32(0x00011000));
    s = _mm256_shuffle_epi8(s, pack);
    s = _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), s);
  }
  return done;
}
#endif

}  // namespace

std::string B64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidByte:
      // `byte` is an integer to fmt, so '=' is shown as 61.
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
  // May move the buffer of `out`, so `bytes` must not be a view into it. Text already in `out`
  // stays in front.
  out.resize(at + b64_encoded_len(bytes.size()));
  char* o = out.data() + at;
  const std::uint8_t* p = bytes.data();
#if KIV_B64_AVX2
  if (have_avx2() && bytes.size() >= 28) {
    const std::size_t done = encode_avx2(p, bytes.size(), o);
    p += done;
    o += done / 3 * 4;
  }
#endif
  // The vector part consumed a multiple of 24 bytes, so p is still on a triple boundary and meets
  // `whole` exactly.
  const std::uint8_t* const whole = bytes.data() + bytes.size() / 3 * 3;
  for (; p != whole; p += 3, o += 4) {
    // "Man" is 0x4d616e, which splits into 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = ALPHABET[n >> 18];
    o[1] = ALPHABET[(n >> 12) & 63];
    o[2] = ALPHABET[(n >> 6) & 63];
    o[3] = ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest == 0) return;
  // Missing bytes count as zero, which leaves the spare bits of the last symbol clear, as the
  // decoder demands. The single byte "M" gives "TQ==".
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
  return b64_encode(bytes_of(bytes));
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
    // A symbol after a pad blames the first pad, not the symbol: "AA==AA==" reports '=' at offset
    // 2.
    if (pads > 0) return tl::make_unexpected(symbol_error('=', first_pad));
    if (TABLE[c] == BAD) return tl::make_unexpected(symbol_error(c, i));
  }
  const std::size_t symbols = n - pads;
  // Tested before the padding, because "AAAAA" fails both tests and must be reported as a length
  // fault; "AA" passes here and fails the next one.
  if (symbols % 4 == 1) return tl::make_unexpected(B64Error{B64Error::Kind::InvalidLength, 0, n});
  if (n % 4 != 0) return tl::make_unexpected(B64Error{B64Error::Kind::InvalidPadding, 0, 0});
  if (symbols % 4 != 0) {
    std::size_t last = symbols - 1;
    auto c = static_cast<std::uint8_t>(text[last]);
    // Two symbols carry 12 bits for one byte, leaving 4 spare; three carry 18 for two bytes,
    // leaving 2. In "QR==" the R is 17, whose low bits are not clear, so it is refused at offset
    // 1.
    std::uint8_t unused = symbols % 4 == 2 ? 0x0f : 0x03;
    if ((TABLE[c] & unused) != 0)
      return tl::make_unexpected(B64Error{B64Error::Kind::InvalidLastSymbol, c, last});
  }

  Bytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits shift out at the top of `acc` harmlessly, as only the newest `bits` bits are still
    // owed to the output.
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
  // Must come before the pads are counted, which reads in[n - 1] and in[n - 2].
  if (n == 0) return out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  // Counts two pads at most; a third, as in "A===", is looked up as a symbol below and comes out
  // BAD.
  const std::size_t pads = in[n - 1] != '=' ? 0 : in[n - 2] != '=' ? 1 : 2;
  out.resize(n / 4 * 3 - pads);
  std::uint8_t* o = out.data();
  const std::uint8_t* const last = in + n - 4;
#if KIV_B64_AVX2
  // The last group, which may hold pads, is left to the loop below; so is a step with any other byte.
  if (have_avx2() && n > 36) {
    // `done` is a multiple of 32, so both pointers stay on group boundaries, 24 bytes out for 32
    // symbols in.
    const std::size_t done = decode_avx2(in, n - 4, o, out.size());
    in += done;
    o += done / 4 * 3;
  }
#endif
  std::uint32_t bad = 0;
  for (; in != last; in += 4, o += 3) {
    const std::uint32_t a = TABLE[in[0]], b = TABLE[in[1]], c = TABLE[in[2]], d = TABLE[in[3]];
    // Faults are gathered and tested once after the loop, which keeps it free of branches; what a
    // bad group wrote is discarded with `out`.
    bad |= a | b | c | d;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (bad & 0xc0) return std::nullopt;  // BAD has its top bits set; a symbol never does
  const std::uint32_t a = TABLE[in[0]], b = TABLE[in[1]];
  // Pads stand for zero here, since looking up '=' would give BAD.
  const std::uint32_t c = pads == 2 ? 0 : TABLE[in[2]], d = pads >= 1 ? 0 : TABLE[in[3]];
  if ((a | b | c | d) & 0xc0) return std::nullopt;
  // Padding must leave the unused low bits of the last symbol clear.
  if (pads == 2 && (b & 0x0f) != 0) return std::nullopt;
  if (pads == 1 && (c & 0x03) != 0) return std::nullopt;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  // `out` was sized without the padded bytes, so writing them would pass its end.
  if (pads < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pads < 1) o[2] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace

tl::expected<Bytes, B64Error> b64_decode(std::string_view text) {
  // Empty text yields an engaged optional holding no bytes, so it counts as success.
  if (auto quick = decode_quick(text)) return std::move(*quick);
  return decode_checked(text);
}

}  // namespace kiv::base64
