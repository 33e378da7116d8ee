/*
 * Trims and splits UTF-8 text by stepping through it with utf8::next and testing each code point
 * against one White_Space set. The results are views into the caller's text, so that text must
 * outlive them. A byte that does not decode counts as ordinary text.
 */
#include "platform/unicode.hpp"

#include "platform/utf8.hpp"

namespace kiv::unicode {

bool is_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t p = pos;
    auto cp = utf8::next(s, p);
    if (!cp || !is_white_space(*cp)) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  size_t pos = 0;
  size_t keep = 0;
  while (pos < s.size()) {
    size_t p = pos;
    auto cp = utf8::next(s, p);
    if (!cp) {
      // With no code point to classify, step one byte and keep it: "a \xFF " becomes "a \xFF".
      pos += 1;
      keep = pos;
      continue;
    }
    pos = p;
    if (!is_white_space(*cp)) keep = pos;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // npos means no word is open, so a run of several spaces adds no empty entries.
  size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    size_t p = pos;
    auto cp = utf8::next(s, p);
    if (!cp) p = pos + 1;
    bool space = cp && is_white_space(*cp);
    if (space) {
      if (word_start != std::string_view::npos) {
        out.push_back(s.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = p;
  }
  if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
  return out;
}

}  // namespace kiv::unicode
