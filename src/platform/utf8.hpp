// UTF-8 validation, decoding and encoding.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);

// The code points of `s`, or nullopt when `s` is not well-formed UTF-8.
std::optional<std::u32string> decode(std::string_view s);

// Decodes one code point starting at `pos`; on success advances `pos` past it. Returns nullopt (and
// leaves `pos` alone) at the end of the text or on a malformed sequence.
std::optional<char32_t> next(std::string_view s, size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a Unicode scalar value).
void append(std::string& out, char32_t cp);

std::string encode(std::u32string_view cps);

// Number of code points in well-formed UTF-8 `s`.
size_t count(std::string_view s);

// Replaces each malformed sequence with one U+FFFD: the longest start of a well-formed sequence, or
// else one byte (Unicode's maximal-subpart practice), so "a\xF0\x9F\x98" gives "a" and one U+FFFD.
std::string lossy(std::string_view s);

}  // namespace kiv::utf8
