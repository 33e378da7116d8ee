// bytes_of: text seen as the bytes it is made of, for the calls that take bytes.
//
// Thread-safety: a pure function; the view lives as long as the text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kiv {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kiv
