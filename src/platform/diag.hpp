// Whole-line diagnostics on standard error.
//
// Thread-safety: each line is written with a single write(2) call, so lines of concurrent threads never
// interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kiv::diag {

// Writes `text` followed by a line feed to standard error in one write.
void line(std::string_view text);

template <typename... Args>
void linef(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kiv::diag
