// The psyche turn: one bounded run of an adapter's "psyche_resume" role with a prompt on standard input,
// and the ways it fails.
//
// Thread-safety: `run_psyche_turn` blocks its caller until the program ends or the time-out passes; the
// runner's reader and writer threads are its own. `TurnError` is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/runtime.hpp"

namespace kiv::turn {

inline constexpr std::string_view PSYCHE_ROLE = "psyche_resume";

class TurnError {
 public:
  enum class Kind { Runtime, Failed, EmptyOutput };

  // The role could not be run at all (no such role, no value for a key, empty command, spawn, time-out).
  static TurnError Runtime(runtime::RuntimeError error);
  // The program ended with anything but exit code 0.
  static TurnError Failed(std::optional<std::int32_t> status_code, std::string stderr_text);
  // Exit code 0, but standard output held only white space.
  static TurnError EmptyOutput();

  Kind kind() const { return kind_; }
  const runtime::RuntimeError& runtime_error() const { return runtime_; }          // Runtime
  const std::optional<std::int32_t>& status_code() const { return status_code_; }  // Failed
  const std::string& stderr_text() const { return stderr_; }                       // Failed

  // "psyche turn runtime: ...", "psyche turn exited Some(3): boom", "psyche turn produced no stdout ...".
  std::string to_string() const;
  // Runtime(<runner error debug>), Failed { status_code: Some(3), stderr: "boom\n" }, EmptyOutput.
  std::string debug() const;

 private:
  Kind kind_ = Kind::EmptyOutput;
  runtime::RuntimeError runtime_;
  std::optional<std::int32_t> status_code_;
  std::string stderr_;
};

// Runs "psyche_resume" with `keys` and `prompt` on standard input, bounded by `timeout`. Gives the agent's
// standard output untrimmed. Errors: Runtime (runner error), Failed (exit code other than 0, or none),
// EmptyOutput (code 0, output only white space).
[[nodiscard]] tl::expected<std::string, TurnError> run_psyche_turn(const runtime::RoleRunner& runner,
                                                                   const runtime::SubstitutionMap& keys,
                                                                   std::string_view prompt,
                                                                   std::chrono::nanoseconds timeout);

}  // namespace kiv::turn
