// Bytes on the wire: text seen as the bytes it is made of (`bytes_of`), and the big-endian writers the
// signed and hashed encodings share (`put_u32`, `put_u64`, `put_raw`, `put_lp`).
//
// Thread-safety: pure functions; a view lives as long as the text, a writer appends to the caller's buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kiv {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_raw(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_raw(std::vector<std::uint8_t>& out, std::string_view text) {
  put_raw(out, bytes_of(text));
}
// A u32 byte count, then the bytes.
inline void put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}
inline void put_lp(std::vector<std::uint8_t>& out, std::string_view text) {
  put_lp(out, bytes_of(text));
}

}  // namespace kiv
