/*
 * Builds quoted, escaped texts for messages. Both public quoting functions send each code point
 * through one escape routine, which tries the short backslash forms first, then the surrounding
 * quote, then the printable test, and otherwise appends the character as UTF-8.
 */
#include "platform/quote.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace kiv::quote {

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;  // control characters
  if (cp == 0xAD) return false;                               // soft hyphen (format character)
  if (cp >= 0x200B && cp <= 0x200F) return false;             // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;             // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;             // invisible operators, isolates
  if (cp == 0xFEFF) return false;                             // byte-order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;             // interlinear annotation
  // The mask drops the plane and the lowest bit, so one test covers the last two code points of
  // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;                  // noncharacters U+xxFFFE/U+xxFFFF
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xF0000) return false;                   // supplementary private use
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags and variation selectors supplement
  return true;
}

namespace {

void escape(std::string& out, char32_t cp, char32_t quote_char) {
  switch (cp) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (cp == quote_char) {
    out.push_back('\\');
    // The cast loses nothing, as both callers pass an ASCII quote.
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (!printable(cp)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    return;
  }
  utf8::append(out, cp);
}

}  // namespace

std::string debug_char(char32_t cp) {
  std::string out = "'";
  escape(out, cp, U'\'');
  out.push_back('\'');
  return out;
}

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    auto cp = utf8::next(text, pos);
    // Stepping over one byte keeps the loop moving on malformed input. U+FFFD counts as printable,
    // so it appears as itself.
    if (!cp) {
      ++pos;
      cp = 0xFFFD;
    }
    escape(out, *cp, U'"');
  }
  out.push_back('"');
  return out;
}

}  // namespace kiv::quote
