/*
 * Checks the base64 encoder and decoder against fixed vectors, against a slow bitwise encoder
 * written here, and against malformed text whose exact error message is expected. Round trips tie
 * both directions together, so a mistake in one of them shows up as a mismatch. Long inputs are
 * used besides short ones because faults must be reported at their true offset whatever the
 * length.
 */
#include "platform/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::base64 {
namespace {

TEST(Base64, EncodesRfcVectorsAndRoundTrips) {
  // Lengths 0 to 6 pass through each padding form twice. The last pair reaches the two symbols
  // that are not alphanumeric: fb ff splits into 111110, 111111 and 1111 plus two zero bits, that
  // is 62, 63 and 60, giving "+/8" and one pad.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(b64_encode(plain), text);
    auto back = b64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Since 37 leaves remainder 1 when divided by 3, the lengths 0, 37, 74 up to 222 cycle through
  // no, two and one pad characters.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    EXPECT_EQ(b64_decode(b64_encode(part)).value(), Bytes(part.begin(), part.end()));
  }
}

// Bit by bit, six at a time: the plainest statement of the encoding to hold the table-driven one to.
std::string reference_encode(const Bytes& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const std::size_t bits = in.size() * 8;
  for (std::size_t at = 0; at < bits; at += 6) {
    unsigned v = 0;
    for (std::size_t b = at; b < at + 6; ++b) {
      // Bits past the end count as zero, which also keeps the index inside the input. For "f"
      // (01100110) the groups are 011001 = 25 'Z' and 100000 = 32 'g', then padding fills up to
      // "Zg==".
      const unsigned bit = b < bits ? (in[b / 8] >> (7 - b % 8)) & 1u : 0u;
      v = (v << 1) | bit;
    }
    out += abc[v];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64, EveryLengthMatchesTheReferenceAndRoundTrips) {
  Bytes data;
  std::uint32_t x = 12345;
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string want = reference_encode(data);
    ASSERT_EQ(b64_encode(data), want) << n;
    ASSERT_EQ(b64_decode(want).value(), data) << n;
    std::string appended = "head:";
    b64_encode_append(data, appended);
    ASSERT_EQ(appended, "head:" + want);
    ASSERT_EQ(b64_encoded_len(n), want.size());
    x = x * 1103515245u + 12345u;
    // The byte is added after the checks, so data holds exactly n bytes during round n. The fixed
    // seed makes a failure repeatable.
    data.push_back(static_cast<std::uint8_t>(x >> 16));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // A bad symbol is reported ahead of a bad length: "Zm9v\n" and "Zm9vY" both have five
  // characters, yet only the second gets the length message. The last symbol must leave its unused
  // bits zero: 'h' is 33 (100001), so "Zh==" is refused where "Zg==" passes.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"+_8=", "Invalid symbol 95, offset 1."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm8=Zm8=", "Invalid symbol 61, offset 3."},
      // Faults after or before a long run of good groups are named at their own offset.
      {std::string(400, 'A') + "Zh==", "Invalid last symbol 104, offset 401."},
      {"AAA-" + std::string(400, 'A'), "Invalid symbol 45, offset 3."},
      {std::string(400, 'A') + "Zg==AAAA", "Invalid symbol 61, offset 402."},
      {std::string(400, 'A') + "Zg", "Invalid padding"},
  };
  for (const auto& [text, want] : cases) {
    auto r = b64_decode(text);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), want) << text;
  }
}

// Long texts take the wide path: each byte value, set into its middle or its first or last wide step,
// must be accepted exactly when it is a symbol, and otherwise named where it stands.
TEST(Base64, EveryByteValueInALongTextIsJudgedAlone) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 300 bytes divide evenly by 3, giving 400 symbols without padding, so a symbol swapped in
  // anywhere has no unused bits that could make it invalid.
  const std::string good = b64_encode(Bytes(300, 0xa5));
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{200}, good.size() - 5}) {
    for (int v = 0; v < 256; ++v) {
      std::string text = good;
      text[at] = static_cast<char>(v);
      auto r = b64_decode(text);
      if (v != '=' && abc.find(static_cast<char>(v)) != std::string::npos) {
        ASSERT_TRUE(r) << at << " " << v;
        // Encoding again shows that the swapped symbol was decoded to its own value, not merely
        // accepted.
        EXPECT_EQ(b64_encode(*r), text) << at << " " << v;
      } else {
        ASSERT_FALSE(r) << at << " " << v;
        EXPECT_EQ(r.error().to_string(), fmt::format("Invalid symbol {}, offset {}.", v, at))
            << at << " " << v;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::base64
