#include "net/pairing/settings.hpp"

#include <fmt/format.h>

#include "net/pairing/ntp.hpp"
#include "platform/diag.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace kiv::pairing {

std::uint64_t PairSettings::now() const {
  if (clock) return clock();
  return ceremony_now().first;
}

void PairSettings::line(std::string_view text) const {
  if (log)
    log(text);
  else
    diag::line(text);
}

std::string log_text(std::string_view text) {
  const std::string s = utf8::lossy(text);
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (chars < LOG_TEXT_CHARS && utf8::next(s, pos)) ++chars;
  const bool cut = pos < s.size();
  // debug_str quotes and escapes; the quotes themselves are not wanted inside a tagged line.
  std::string quoted = quote::debug_str(std::string_view(s).substr(0, pos));
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (cut) out += "…";
  return out;
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

}  // namespace kiv::pairing
