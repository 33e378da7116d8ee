#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

#include "platform/quote.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kiv {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xE6\xBC\xA2\xE5\xAD\x97", true},      // 漢字
      {"\xF0\x9F\x98\x80", true},              // U+1F600
      {"\xC0\xAF", false},                     // overlong "/"
      {"\xED\xA0\x80", false},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xE6\xBC", false},                     // truncated
      {"\x80", false},                         // lone continuation byte
      {"0123456789abcdef\xE6\xBC\xA2", true},  // long ASCII run, then a character
      {"0123456789abcde\xE6\xBC", false},      // long ASCII run, then a truncated one
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.text), c.ok) << c.text;
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  std::u32string cps = {U'a', 0xE9, 0x6F22, 0x1F600};
  auto text = utf8::encode(cps);
  EXPECT_EQ(utf8::decode(text), cps);
  EXPECT_EQ(utf8::count(text), 4u);
}

// One U+FFFD per maximal subpart: the longest start of a well-formed sequence, else a single byte.
TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xF0\x9F\x98", "a" + r},           // a four-byte sequence cut short
      {"\xE2\x82", r},                      // a three-byte one cut short
      {"\xE2\x82z", r + "z"},               // ... followed by ASCII
      {"\xC0\xAF", r + r},                  // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},          // a surrogate: ED takes no A0
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF: F4 takes no 90
      {"\xE0\x80\x80", r + r + r},          // overlong: E0 takes no 80
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"\x80\x80", r + r},  // lone continuation bytes
      {"\xE6\xBC\xA2", "\xE6\xBC\xA2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(utf8::lossy(cases[i].first), cases[i].second) << i;
}

TEST(Unicode, TrimAndSplitUseWhiteSpaceSet) {
  // U+3000 ideographic space and U+00A0 no-break space are white space; U+200B zero-width space is not.
  EXPECT_EQ(unicode::trim("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
  EXPECT_EQ(unicode::trim("\xE2\x80\x8B"
                          "x"),
            "\xE2\x80\x8B"
            "x");
  EXPECT_EQ(unicode::trim(" \n\r\x0B\x0C"), "");
  auto words = unicode::split_white_space("  one\xE2\x80\x83two\n three ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(unicode::split_white_space(" \t ").empty());
}

TEST(Quote, CharAndStringForms) {
  struct Case {
    char32_t cp;
    const char* shown;
  };
  const Case chars[] = {
      {U':', "':'"},           {U'\'', "'\\''"},           {U'"', "'\"'"},
      {U'\\', "'\\\\'"},       {U'\t', "'\\t'"},           {U'\n', "'\\n'"},
      {U'\r', "'\\r'"},        {U'\0', "'\\0'"},           {0x7F, "'\\u{7f}'"},
      {0x200B, "'\\u{200b}'"}, {0x6F22, "'\xE6\xBC\xA2'"},
  };
  for (const auto& c : chars) EXPECT_EQ(quote::debug_char(c.cp), c.shown);
  EXPECT_EQ(quote::debug_str("it's \"x\"\n"), "\"it's \\\"x\\\"\\n\"");
  EXPECT_EQ(quote::debug_str(std::string("a\x01", 2)), "\"a\\u{1}\"");
}

}  // namespace
}  // namespace kiv
