// The record versions the crash child writes and the parent checks: version N is one whole text whose
// length varies with N, so a file cut short or mixed from two writes is never mistaken for a version.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::crashtest {

inline std::string version_text(std::uint64_t n) {
  std::string out = "v" + std::to_string(n) + "\n";
  out.append(512 + (n * 7919) % 60000, static_cast<char>('a' + n % 26));
  out += "\nend " + std::to_string(n) + "\n";
  return out;
}

// N when `text` is exactly version N; nothing for any other text.
inline std::optional<std::uint64_t> version_of(std::string_view text) {
  if (text.size() < 2 || text[0] != 'v') return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 20; ++i) n = n * 10 + (text[i] - '0');
  if (i == 1 || i >= text.size() || text[i] != '\n') return std::nullopt;
  if (text != version_text(n)) return std::nullopt;
  return n;
}

}  // namespace kiv::crashtest
