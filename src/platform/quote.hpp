// Debug quoting of characters and texts, as the system's messages show them: a character literal between
// single quotes, a text between double quotes, with backslash escapes for the characters that need one and
// \u{hex} for characters that cannot be printed.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kiv::quote {

// True when `cp` is shown as itself (not escaped as \u{...}).
bool printable(char32_t cp);

// 'c' with \' \\ \t \n \r \0 escaped (a double quote stays as it is).
std::string debug_char(char32_t cp);

// "text" with \" \\ \t \n \r \0 escaped (a single quote stays as it is). Malformed UTF-8 bytes show as
// U+FFFD.
std::string debug_str(std::string_view text);

}  // namespace kiv::quote
