// The scenarios' checks: each stops the running case with a CaseFailure whose text says what failed,
// with the values involved in their debug forms.
//
// A test build may turn one case's chosen check around (break_case, set once before any case runs), so
// that a run shows a failing check failing its case and only its case.
//
// Thread-safety: the checks are pure; break_case must be called before the cases start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "caserunner.hpp"
#include "platform/ioerror.hpp"

namespace kiv::check {

// Debug forms of the values the scenarios compare.
std::string debug(const IoError& e);  // Error { kind: UnexpectedEof, message: "..." }
std::string debug(std::string_view text);
inline std::string debug(const std::string& text) {
  return debug(std::string_view(text));
}
inline std::string debug(const char* text) {
  return debug(std::string_view(text));
}
std::string debug(const std::vector<std::string>& xs);
std::string debug(const std::vector<std::pair<std::string, std::string>>& xs);
std::string debug(const std::optional<std::string>& x);  // Some("...") or None
inline std::string debug(std::size_t n) {
  return std::to_string(n);
}
inline std::string debug(IoErrorKind k) {
  return std::string(kind_name(k));
}
template <class E>
auto debug(const E& e) -> decltype(e.debug()) {
  return e.debug();
}

// The text of a step that had to succeed and did not.
inline constexpr const char* UNEXPECTED_ERROR = "unexpected error result";
// The text of a value that had to be present and was not.
inline constexpr const char* MISSING_VALUE = "unexpected missing value";

// The value, or a stop with "LABEL: <error debug>".
template <class T, class E>
T expect(tl::expected<T, E> r, std::string_view label) {
  if (!r) caserunner::fail(fmt::format("{}: {}", label, debug(r.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The value of a step that must succeed.
template <class T, class E>
T must(tl::expected<T, E> r) {
  return expect(std::move(r), UNEXPECTED_ERROR);
}

// The value that must be present.
template <class T>
T must_some(std::optional<T> v) {
  if (!v) caserunner::fail(MISSING_VALUE);
  return std::move(*v);
}

// Stops with `message` unless `cond` holds (`flipped`: unless it does not).
inline void ensure(bool cond, const std::string& message, bool flipped = false) {
  if (cond == flipped) caserunner::fail(message);
}

// Stops unless the values are equal (`flipped`: unless they differ), showing both.
std::string equality_failure(const std::string& left, const std::string& right, std::string_view message);
template <class A, class B>
void equal(const A& left, const B& right, std::string_view message = {}, bool flipped = false) {
  if ((left == right) == flipped) caserunner::fail(equality_failure(debug(left), debug(right), message));
}

// Turns the chosen check of the named case around. For test builds only; call before the cases start.
void break_case(std::string case_name);
// True when the chosen check of `case_name` is to be turned around.
bool broken(std::string_view case_name);

}  // namespace kiv::check
