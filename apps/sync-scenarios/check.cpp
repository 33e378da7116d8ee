/*
 * Renders compared values as text for failure messages and remembers which case is to have its
 * check turned around. Strings inside pairs and optionals are quoted by the same helper as plain
 * ones, so they look alike in a report. The remembered name is process-wide and has no lock.
 */
#include "check.hpp"

#include "platform/quote.hpp"
#include "sync/syncdrive.hpp"

namespace kiv::check {

namespace {
// Local static, built on first use; the returned reference serves both break_case and broken.
std::string& broken_case() {
  static std::string name;
  return name;
}
}  // namespace

std::string debug(const IoError& e) {
  return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(e.kind), quote::debug_str(e.message));
}

std::string debug(std::string_view text) {
  return quote::debug_str(text);
}

std::string debug(const std::vector<std::string>& xs) {
  return sync::debug_list(xs);
}

std::string debug(const std::vector<std::pair<std::string, std::string>>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", quote::debug_str(xs[i].first), quote::debug_str(xs[i].second));
  }
  return out + "]";
}

std::string debug(const std::optional<std::string>& x) {
  return x ? fmt::format("Some({})", quote::debug_str(*x)) : std::string("None");
}

std::string equality_failure(const std::string& left, const std::string& right, std::string_view message) {
  return fmt::format("assertion `left == right` failed{}{}\n  left: {}\n right: {}",
                     message.empty() ? "" : ": ", message, left, right);
}

void break_case(std::string case_name) {
  broken_case() = std::move(case_name);
}

bool broken(std::string_view case_name) {
  // The empty name means that none is set, so it never matches, even for an empty `case_name`.
  return !broken_case().empty() && broken_case() == case_name;
}

}  // namespace kiv::check
