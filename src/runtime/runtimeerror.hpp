// What a role run can fail with (`RuntimeError`), the substitution map of role templates, and the
// runner's duration notation. Apart from the runner so that the template functions need not see it.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/ioerror.hpp"

namespace kiv::runtime {

// Placeholder values of a role's command and working-directory templates, keyed byte-wise.
using SubstitutionMap = std::map<std::string, std::string>;

// `d` in the runner's duration notation: "30s", "1.5s", "250ms", "1.000001ms", "12µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

class RuntimeError {
 public:
  enum class Kind { MissingKey, EmptyCommand, UnknownRole, Spawn, Timeout };

  static RuntimeError MissingKey(std::string key, std::string command);
  static RuntimeError EmptyCommand();
  static RuntimeError UnknownRole(std::string role);
  static RuntimeError Spawn(IoError error);
  static RuntimeError Timeout(std::string command, std::chrono::nanoseconds after);

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }            // MissingKey
  const std::string& command() const { return command_; }    // MissingKey, Timeout
  const std::string& role() const { return role_; }          // UnknownRole
  const IoError& io() const { return io_; }                  // Spawn
  std::chrono::nanoseconds after() const { return after_; }  // Timeout

  // The display text, e.g. "manifest declares no [session.self] role".
  std::string to_string() const;
  // The variant with its fields, e.g. MissingKey { key: "k", command: "run {k}" }.
  std::string debug() const;

 private:
  Kind kind_ = Kind::EmptyCommand;
  std::string key_, command_, role_;
  IoError io_;
  std::chrono::nanoseconds after_{0};
};

}  // namespace kiv::runtime
