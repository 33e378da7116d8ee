#include "daemon/nethost/nettables.hpp"

#include <fmt/format.h>

namespace kiv::nethost {

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = static_cast<std::uint64_t>(d.count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = std::to_string(ms / 1000);
  if (const std::uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string bound_error_text(std::chrono::milliseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
      duration_text(bound));
}

}  // namespace kiv::nethost
