/*
 * Checks the identity helpers in two groups. The key tests take a published seed through signing
 * key, verifying key, raw bytes and hex, repeat the round trip for generated keys, and try byte
 * strings that are not acceptable public keys. The name tests pass UTF-8 strings to
 * validate_endpoint_id and compare the error texts and error fields, then probe the
 * single-character rule at the ends of its ranges. The tests share no state that changes, so their
 * order does not matter.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::identity {
namespace {

// Reads two digits for each output byte: byte 0 from characters 0 and 1, byte 31 from characters
// 62 and 63. The input therefore needs at least 64 hex digits; a shorter one throws from substr or
// stoi, and digits past the 64th are ignored.
Bytes32 from_hex(const std::string& hex) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 1.
const char* const kSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
const char* const kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(IdentityKeys, HexEncodeIsLowerCaseHighHalfFirst) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(bytes)), "00abff");
  // The length is passed explicitly, so the view does not depend on a terminator. The byte 0xfe is
  // negative where char is signed, which would show up here if the encoder widened it without
  // going through an unsigned type.
  EXPECT_EQ(hex_encode(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(hex_encode(std::string_view()), "");
}

TEST(IdentityKeys, SeedGivesTheKnownKeyPair) {
  SigningKey key = signing_key_from_bytes(from_hex(kSecret));
  // The secret bytes of a key are the seed it was built from, so they must come back unchanged.
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(secret_bytes(key))), kSecret);
  EXPECT_EQ(pubkey_hex(verifying_key(key)), kPublic);
  EXPECT_EQ(pubkey_bytes(verifying_key(key)), from_hex(kPublic));
}

TEST(IdentityKeys, GeneratedKeysAreFreshAndRoundTrip) {
  SigningKey a = generate_signing_key();
  SigningKey b = generate_signing_key();
  // Two random 32-byte secrets have a negligible chance of being equal, so a match means the
  // generator repeats itself.
  EXPECT_NE(secret_bytes(a), secret_bytes(b));
  std::string hex = pubkey_hex(verifying_key(a));
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pubkey_hex(verifying_key(signing_key_from_bytes(secret_bytes(a)))), hex);
  auto back = verifying_key_from_bytes(pubkey_bytes(verifying_key(a)));
  // Stops the test here on failure, because the next line dereferences the result and that needs a
  // value.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, verifying_key(a));
}

TEST(IdentityKeys, PublicKeyBytesMustBeAnAcceptablePoint) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {kPublic, true},
      // y = 2 has no x on the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      // The neutral element decodes, but is of small order and refused by the stricter check.
      {"0100000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const Case& c : cases) {
    auto r = verifying_key_from_bytes(from_hex(c.hex));
    EXPECT_EQ(r.has_value(), c.ok) << c.hex;
    // Both refusals carry the same text, so the message does not tell an undecodable point from
    // one of small order.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "invalid ed25519 public key");
    }
  }
}

const char* const kAllowedTail =
    " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";

TEST(EndpointName, RuleAndItsTexts) {
  std::string ideographs;
  // Encodes 64 consecutive ideographs by hand as three-byte UTF-8. For U+4E00 the bytes are E4 B8
  // 80, and for the last one, U+4E3F, they are E4 B8 BF. The resulting 192 bytes show that the
  // limit of 64 counts characters and not bytes.
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 64; ++cp) {
    ideographs += static_cast<char>(0xE0 | (cp >> 12));
    ideographs += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    ideographs += static_cast<char>(0x80 | (cp & 0x3F));
  }
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"alpha", ""},
      {"-_09AZaz", ""},
      {"123", ""},
      {ideographs, ""},                  // 64 characters, 192 bytes
      {"\xe3\x83\xbc\xe3\x81\x81", ""},  // U+30FC, U+3041
      {std::string(64, 'a'), ""},
      {"", "endpoint id must not be empty"},
      {std::string(65, 'a'), "endpoint id too long (65 chars; max 64)"},
      {ideographs + "a", "endpoint id too long (65 chars; max 64)"},
      {std::string(69, 'a') + ":", "endpoint id too long (70 chars; max 64)"},  // length before characters
      {"a:b", std::string("endpoint id has a disallowed character ':' at position 1") + kAllowedTail},
      {"ab\xc3\xa9x",
       std::string("endpoint id has a disallowed character '\xc3\xa9' at position 2") + kAllowedTail},
      {"a b", std::string("endpoint id has a disallowed character ' ' at position 1") + kAllowedTail},
      {"a\tb", std::string("endpoint id has a disallowed character '\\t' at position 1") + kAllowedTail},
      {"it's", std::string("endpoint id has a disallowed character '\\'' at position 2") + kAllowedTail},
      {"../x", std::string("endpoint id has a disallowed character '.' at position 0") + kAllowedTail},
      {"x@y", std::string("endpoint id has a disallowed character '@' at position 1") + kAllowedTail},
      {"\xe3\x90\x80", std::string("endpoint id has a disallowed character '\xe3\x90\x80' at position 0") +
                           kAllowedTail},  // U+3400, CJK extension A
      {"a\xef\xa4\x80", std::string("endpoint id has a disallowed character '\xef\xa4\x80' at position 1") +
                            kAllowedTail},  // U+F900, compatibility ideograph
      {"\xf0\x9f\x98\x80",
       std::string("endpoint id has a disallowed character '\xf0\x9f\x98\x80' at position 0") +
           kAllowedTail},  // above U+FFFF
      {"a\xff", std::string("endpoint id has a disallowed character '\xef\xbf\xbd' at position 1") +
                    kAllowedTail},  // malformed UTF-8
  };
  for (const Case& c : cases) {
    auto r = validate_endpoint_id(c.name);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted name.
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(EndpointName, ErrorsCarryTheirFields) {
  EXPECT_EQ(validate_endpoint_id(std::string(65, 'a')).error(), EndpointIdError::too_long(65, 64));
  EXPECT_EQ(validate_endpoint_id("ab\xc3\xa9").error(), EndpointIdError::bad_char(U'\u00e9', 2));
  // Compares the kind alone, as an empty name has no length or character to report.
  EXPECT_EQ(validate_endpoint_id("").error().kind, EndpointIdError::Kind::Empty);
}

// Tests the characters on both sides of each range limit: '/' and ':' enclose the digits, U+303F
// and U+3100 enclose the kana, U+4DFF and U+A000 enclose the ideographs. Full-width A (U+FF21) is
// refused although it looks like a letter. '-' and '_' are covered by the name "-_09AZaz" above.
TEST(EndpointName, CharacterRangeEdges) {
  struct Case {
    char32_t ch;
    bool ok;
  } cases[] = {{U'/', false},   {U'0', true},    {U'9', true},    {U':', false},  {U'@', false},
               {U'A', true},    {U'Z', true},    {U'[', false},   {U'`', false},  {U'a', true},
               {U'z', true},    {U'{', false},   {0x303F, false}, {0x3040, true}, {0x30FF, true},
               {0x3100, false}, {0x4DFF, false}, {0x4E00, true},  {0x9FFF, true}, {0xA000, false},
               {0xFF21, false}};
  for (const Case& c : cases)
    EXPECT_EQ(is_endpoint_id_char(c.ch), c.ok) << std::hex << static_cast<unsigned>(c.ch);
}

}  // namespace
}  // namespace kiv::identity
