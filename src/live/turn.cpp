/*
 * Runs one psyche turn through the role runner and sorts the result into the agent's output or a
 * TurnError. The checks go from the outside in: did the program run, did it exit well, did it
 * print anything. Each error factory fills just the fields of its kind, and the two text forms
 * pick the fields to print by that kind.
 */
#include "live/turn.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/quote.hpp"
#include "platform/unicode.hpp"

namespace kiv::turn {

namespace {

std::string debug_code(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

TurnError TurnError::Runtime(runtime::RuntimeError error) {
  TurnError e;
  e.kind_ = Kind::Runtime;
  e.runtime_ = std::move(error);
  return e;
}

TurnError TurnError::Failed(std::optional<std::int32_t> status_code, std::string stderr_text) {
  TurnError e;
  e.kind_ = Kind::Failed;
  e.status_code_ = status_code;
  e.stderr_ = std::move(stderr_text);
  return e;
}

TurnError TurnError::EmptyOutput() {
  // A default-constructed error already has the kind EmptyOutput.
  return TurnError{};
}

std::string TurnError::to_string() const {
  switch (kind_) {
    case Kind::Runtime:
      return "psyche turn runtime: " + runtime_.to_string();
    case Kind::Failed:
      // Trimmed to keep the message on one line's end: "boom\n" prints as "boom". The debug form
      // quotes the text as it came.
      return fmt::format("psyche turn exited {}: {}", debug_code(status_code_), unicode::trim(stderr_));
    case Kind::EmptyOutput:
      break;
  }
  return "psyche turn produced no stdout (null-stdout shape — hazard 7.3)";
}

std::string TurnError::debug() const {
  switch (kind_) {
    case Kind::Runtime:
      return "Runtime(" + runtime_.debug() + ")";
    case Kind::Failed:
      return fmt::format("Failed {{ status_code: {}, stderr: {} }}", debug_code(status_code_),
                         quote::debug_str(stderr_));
    case Kind::EmptyOutput:
      break;
  }
  return "EmptyOutput";
}

tl::expected<std::string, TurnError> run_psyche_turn(const runtime::RoleRunner& runner,
                                                     const runtime::SubstitutionMap& keys,
                                                     std::string_view prompt,
                                                     std::chrono::nanoseconds timeout) {
  auto out = runner.run_bounded_with_input(PSYCHE_ROLE, keys, timeout, std::string(prompt));
  if (!out) return tl::unexpected(TurnError::Runtime(std::move(out.error())));
  // The exit status is tested before the output, so a program that fails silently is reported as
  // Failed, with its stderr, and not as EmptyOutput.
  if (!out->succeeded()) return tl::unexpected(TurnError::Failed(out->status_code, std::move(out->stderr)));
  if (unicode::trim(out->stdout).empty()) return tl::unexpected(TurnError::EmptyOutput());
  return std::move(out->stdout);
}

}  // namespace kiv::turn
