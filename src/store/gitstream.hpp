// One git run whose standard output is read as git writes it, through a pipe of bounded size: while the
// reader does not read, git waits on the full pipe, so what is in flight never grows past the pipe.
// The run takes gitrun's command (fixed identity, no prompts, its own process group). Standard error is
// kept up to MAX_STDERR bytes for the failure text. The time-out counts only the time spent waiting for
// git, so a reader that waits on a slow consumer does not use up git's time.
//
// Thread-safety: one object, one thread; runs on different threads are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "store/gitrun.hpp"

namespace kiv::gitrun {

class GitStream {
 public:
  static constexpr std::size_t MAX_STDERR = 64 * 1024;
  // What the pipe is asked to hold; the kernel may give less.
  static constexpr int PIPE_BYTES = 1 << 20;

  // Starts git with `args` in `cwd` (when given), standard input at the null device. Errors: as
  // run_git_with's start failures.
  [[nodiscard]] static tl::expected<GitStream, IoError> start(const std::vector<std::string>& args,
                                                              const std::optional<std::filesystem::path>& cwd,
                                                              std::chrono::nanoseconds timeout = GIT_TIMEOUT);

  GitStream(GitStream&&) noexcept = default;
  GitStream& operator=(GitStream&&) noexcept = default;
  // A run not finished is ended: its group is killed and the reaper collects it.
  ~GitStream();

  // Fills `buf` as far as git's output goes; fewer bytes only at the output's end, 0 once it is there.
  // Errors: the time-out, kind TimedOut, timeout_text's (git is then ended); a failed poll or read.
  [[nodiscard]] tl::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  // After the output's end: waits for git's exit and requires code 0. Errors: the time-out as read's;
  // kind Other, failure_text's.
  [[nodiscard]] tl::expected<void, IoError> finish();

 private:
  GitStream(process::Child child, std::vector<std::string> args, std::chrono::nanoseconds timeout);
  // Waits up to the time left for `fd` (and standard error) to turn readable, draining standard error.
  // Returns whether `fd` is readable; false with nothing left of the time is the time-out.
  tl::expected<bool, IoError> wait_for(int fd);
  // Ends git; the time-out's error.
  IoError timed_out();

  std::unique_ptr<process::Child> child_;
  std::vector<std::string> args_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds left_;  // git's time still unused
  process::Fd out_, err_, exit_;
  std::string stderr_;
  bool finished_ = false;
};

}  // namespace kiv::gitrun
