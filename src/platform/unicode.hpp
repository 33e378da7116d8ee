// The Unicode White_Space set: trimming and splitting UTF-8 text on it.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace kiv::unicode {

// True for the code points of the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// `s` without White_Space at either end. Malformed bytes are never trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The non-empty runs of `s` between White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace kiv::unicode
