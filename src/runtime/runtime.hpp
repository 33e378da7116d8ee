// The role runner: runs the session roles of one adapter manifest as child processes, either left
// running (detached) or to completion under a time limit with standard input fed and both output
// streams collected. `RoleRunner` is the interface the rest of the system runs roles through;
// `AdapterRuntime` implements it over a loaded `Manifest`.
//
// Thread-safety: an `AdapterRuntime` never changes after construction; any number of threads may run
// roles through one runtime at once. A bounded run blocks its calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "runtime/manifest.hpp"
#include "runtime/runtimeerror.hpp"

namespace kiv::runtime {

// A role's child-process command, ready to start. Standard streams are chosen by the runner.
struct PreparedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;       // none: the current directory of this process
  std::vector<std::string> env_remove;  // in order
  std::optional<std::string> env_set;   // set to "1", after the removals
  // Windows' CREATE_NO_WINDOW; here the child never gets our terminal: bounded runs lead a new
  // process group, detached runs a new session.
  bool no_console = true;
};

struct RoleOutput {
  std::string stdout;                       // empty when the bytes were not valid UTF-8
  std::string stderr;                       // likewise
  std::optional<std::int32_t> status_code;  // absent when a signal ended the child

  bool succeeded() const { return status_code && *status_code == 0; }
};

struct DetachedChild {
  process::Child child;  // destroying it leaves the process running
  std::uint32_t pid = 0;
};

class RoleRunner {
 public:
  virtual ~RoleRunner() = default;

  // Starts the role with all standard streams on /dev/null in a new session and leaves it running.
  [[nodiscard]] virtual tl::expected<std::uint32_t, RuntimeError> spawn_detached(
      std::string_view role, const SubstitutionMap& keys) const = 0;
  // The same, handing back the process.
  [[nodiscard]] virtual tl::expected<DetachedChild, RuntimeError> spawn_detached_child(
      std::string_view role, const SubstitutionMap& keys) const = 0;
  // Runs the role to completion: standard input is `input` (when given, even empty) or /dev/null;
  // output and error are collected. A non-zero exit is no error. Errors: UnknownRole, MissingKey,
  // EmptyCommand, Spawn (start or exit test failed), Timeout (the child's group was killed).
  [[nodiscard]] virtual tl::expected<RoleOutput, RuntimeError> run_bounded_with_input(
      std::string_view role, const SubstitutionMap& keys, std::chrono::nanoseconds timeout,
      const std::optional<std::string>& input) const = 0;

  [[nodiscard]] tl::expected<RoleOutput, RuntimeError> run_bounded(std::string_view role,
                                                                   const SubstitutionMap& keys,
                                                                   std::chrono::nanoseconds timeout) const {
    return run_bounded_with_input(role, keys, timeout, std::nullopt);
  }
};

class AdapterRuntime final : public RoleRunner {
 public:
  explicit AdapterRuntime(manifest::Manifest manifest) : manifest_(std::move(manifest)) {}
  // Programs of the roles are then resolved against `base_dir` (see resolve_program).
  AdapterRuntime(manifest::Manifest manifest, std::optional<std::filesystem::path> base_dir)
      : manifest_(std::move(manifest)), base_dir_(std::move(base_dir)) {}

  const manifest::Manifest& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& base_dir() const { return base_dir_; }

  // The declared role of that exact name. Errors: UnknownRole.
  [[nodiscard]] tl::expected<const manifest::SessionRole*, RuntimeError> role(std::string_view name) const;

  // The role's command with its placeholders filled. Errors: MissingKey, EmptyCommand.
  [[nodiscard]] tl::expected<PreparedCommand, RuntimeError> build_role_command(
      const manifest::SessionRole& role, const SubstitutionMap& keys) const;

  [[nodiscard]] tl::expected<std::uint32_t, RuntimeError> spawn_detached(
      std::string_view role, const SubstitutionMap& keys) const override;
  [[nodiscard]] tl::expected<DetachedChild, RuntimeError> spawn_detached_child(
      std::string_view role, const SubstitutionMap& keys) const override;
  [[nodiscard]] tl::expected<RoleOutput, RuntimeError> run_bounded_with_input(
      std::string_view role, const SubstitutionMap& keys, std::chrono::nanoseconds timeout,
      const std::optional<std::string>& input) const override;

 private:
  manifest::Manifest manifest_;
  std::optional<std::filesystem::path> base_dir_;
};

}  // namespace kiv::runtime
