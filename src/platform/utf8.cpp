/*
 * Converts between UTF-8 and code points. next() is the strict decoder that valid(), decode() and
 * lossy() share: it moves `pos` only on success, so a caller that meets a failure still stands on
 * the bad byte and decides how to go on. valid() and decode() stop there, while lossy() writes
 * U+FFFD and skips ahead. append() is the reverse step, used by encode() and lossy().
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kiv::utf8 {

std::optional<char32_t> next(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  size_t len;
  char32_t cp;
  // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop so that no continuation byte is read past the end.
  if (pos + len > s.size()) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    unsigned char c = b(pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Six payload bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // Runs of ASCII, the common case in protocol text, are checked eight bytes at a time.
    while (pos + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
      // After a break, the code below steps singly up to the non-ASCII byte.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next(s, pos)) return false;
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so this is an upper bound.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = next(s, pos);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, cp);
  return out;
}

size_t count(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts the bytes that are not continuation bytes, one per character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

// The length of the longest start of a well-formed sequence at `pos` (at least 1): the maximal subpart
// that one U+FFFD stands for.
size_t maximal_subpart(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  size_t n = 1;
  if (pos + n < s.size() && b(pos + n) >= lo && b(pos + n) <= hi) {
    ++n;
    while (n < len && pos + n < s.size() && (b(pos + n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    if (next(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      append(out, 0xFFFD);
      // next() left `pos` on the bad byte. For E0 80 the second byte is below 0xA0, so only E0 is
      // skipped and 80 gets its own U+FFFD.
      pos += maximal_subpart(s, pos);
    }
  }
  return out;
}

}  // namespace kiv::utf8
