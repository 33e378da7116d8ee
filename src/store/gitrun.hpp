// The one place that starts the git program. Every run gets a fixed author and committer identity (the
// same on every node), never prompts on a terminal, has both output streams drained on threads of their
// own so a full pipe never stalls it, and is bounded by a time-out. It knows nothing of branches or
// worktrees: callers build the argument lists and decide what an exit code means.
//
// Thread-safety: no state is kept between runs; runs from any threads may overlap.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"

namespace kiv::gitrun {

inline constexpr std::chrono::seconds GIT_TIMEOUT{30};
inline constexpr std::chrono::milliseconds POLL_INTERVAL{10};

// The identity every commit is recorded under.
inline constexpr std::string_view GIT_USER_NAME = "kiv-core";
inline constexpr std::string_view GIT_USER_EMAIL = "kiv-core@localhost.invalid";

// Settings every run takes whatever the repository's own configuration says: no signing, no hooks, no
// file-system monitor, no line-ending conversion, no attributes or ignore rules from the user's home.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> FIXED_CONFIG = {{
    {"commit.gpgSign", "false"},
    {"tag.gpgSign", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"core.autocrlf", "false"},
    {"core.attributesFile", "/dev/null"},
    {"core.excludesFile", "/dev/null"},
    // Git's automatic housekeeping runs inside the command that set it off, under its time-out and in its
    // process group, never as a detached process that outlives the run and holds the store's locks.
    {"gc.autoDetach", "false"},
    {"maintenance.autoDetach", "false"},
}};

// The names of the inherited GIT_* variables a run drops: all of them but GIT_EXEC_PATH, which says
// where the installed git keeps its own programs, as PATH does.
std::vector<std::string> inherited_git_variables();

// One finished run. (`stdout` and `stderr` are self-referential macros in the C library, so these member
// names are safe.)
struct GitOutput {
  std::string stdout;                // every byte the program wrote, unchanged
  std::string stderr;                // valid UTF-8, or empty when the stream was not
  std::optional<std::int32_t> code;  // absent when the process ended without an exit code (a signal)

  bool success() const { return code && *code == 0; }
  // `stdout` as UTF-8 (invalid sequences replaced), white space trimmed at both ends: how commit ids,
  // tree ids and ref values are taken.
  std::string stdout_text() const;
};

// The command that runs git with `args` (in `cwd` when given): the fixed identity, no prompts, none of
// the inherited GIT_* variables, no global or system configuration and FIXED_CONFIG, a process group of
// its own so that a time-out also ends the helpers git starts. Every stream is left at /dev/null.
process::Command command(const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& cwd);

// A start of `cmd` that failed with `err`: for want of the program or its directory, the texts
// run_git_with gives; any other failure unchanged.
IoError start_failure(const process::Command& cmd, const IoError& err);

// Runs git once with `args` (no shell), in `cwd` when given; `input`, when given (also when empty), is
// fed to standard input, which is the null device otherwise. Any exit code is a result. Errors: a failed
// exit query as the platform reports it; a start failure too, but one for want of the program or its
// directory says "cannot start git (searched PATH=P): ..." or "cannot start git in DIR: ..."; the time-out,
// kind TimedOut, text "git \"FIRST-ARG\" timed out after 30s".
[[nodiscard]] tl::expected<GitOutput, IoError> run_git_with(const std::vector<std::string>& args,
                                                            const std::optional<std::filesystem::path>& cwd,
                                                            const std::optional<std::string>& input,
                                                            std::chrono::nanoseconds timeout);

// run_git_with with the 30-second time-out, then requires exit code 0. Errors: those of run_git_with,
// and kind Other "git ARGS failed (exit Some(N)): STDERR" (None without a code; STDERR trimmed, or the
// trimmed standard output as text when standard error is empty).
[[nodiscard]] tl::expected<GitOutput, IoError> run_git(const std::vector<std::string>& args,
                                                       const std::optional<std::filesystem::path>& cwd,
                                                       const std::optional<std::string>& input);

// run_git with standard input at the null device and at most `max_out` bytes of standard output taken.
// Errors: those of run_git, and kind InvalidData "git \"FIRST-ARG\" wrote more than N bytes" when it
// writes more (it is then ended).
[[nodiscard]] tl::expected<GitOutput, IoError> run_git_bounded(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
    std::size_t max_out);

// The error texts, shared with tests.
std::string timeout_text(const std::vector<std::string>& args, std::chrono::nanoseconds timeout);
std::string failure_text(const std::vector<std::string>& args, const GitOutput& out);

// Compact duration form: "30s", "1.5s", "250ms", "12µs", "7ns".
std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace kiv::gitrun
