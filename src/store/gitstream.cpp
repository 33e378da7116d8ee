/*
 * Starts a git child process and hands its output over piece by piece, with the polling for it
 * charged to one time budget. start() spawns the child with both outputs piped, read() is then
 * called until it comes up short, and finish() checks the exit. Both wait through wait_for(),
 * which also drains standard error, so git does not block on a full error pipe while its output is
 * awaited. Once finished_ is set the child has been waited for, and neither the destructor nor a
 * time-out kills it.
 */
#include "store/gitstream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/utf8.hpp"

namespace kiv::gitrun {

using StreamClock = std::chrono::steady_clock;

tl::expected<GitStream, IoError> GitStream::start(const std::vector<std::string>& args,
                                                  const std::optional<std::filesystem::path>& cwd,
                                                  std::chrono::nanoseconds timeout) {
  process::Command cmd = command(args, cwd);
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
  auto child = process::Child::spawn(cmd);
  if (!child) return tl::unexpected(start_failure(cmd, child.error()));
  return GitStream(std::move(*child), args, timeout);
}

GitStream::GitStream(process::Child child, std::vector<std::string> args, std::chrono::nanoseconds timeout)
    : child_(std::make_unique<process::Child>(std::move(child))),
      args_(std::move(args)),
      timeout_(timeout),
      left_(timeout) {
  out_ = child_->take_stdout();
  err_ = child_->take_stderr();
  // A pidfd polls readable once its process exits, so finish() can wait for the exit through
  // wait_for() and on the same budget as the output.
  exit_ = process::open_pidfd(child_->pid());
  // A larger pipe lets git run ahead of a reader that waits on its consumer; a refusal keeps the default.
  (void)::fcntl(out_.get(), F_SETPIPE_SZ, PIPE_BYTES);
}

// A moved-from object has a null child_, so only the object that now owns the run ends it.
GitStream::~GitStream() {
  if (child_ && !finished_) (void)child_->kill();
}

tl::expected<bool, IoError> GitStream::wait_for(int fd) {
  while (left_ > std::chrono::nanoseconds::zero()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
    // Rounded up: with 0.4 ms left poll gets 1 ms, where rounding down would pass 0 and spin.
    const auto ms =
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left_).count(), INT_MAX);
    const auto before = StreamClock::now();
    const int ready = ::poll(fds, 2, static_cast<int>(ms));
    left_ -= StreamClock::now() - before;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (fds[1].revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n > 0) {
        // With 65,000 bytes kept and 4,096 read, 536 are appended; at the cap nothing is, but
        // reading goes on so the pipe keeps emptying.
        stderr_.append(
            buf, std::min(static_cast<std::size_t>(n), MAX_STDERR - std::min(MAX_STDERR, stderr_.size())));
      } else if (n == 0 || errno != EINTR) {
        err_.reset();
      }
    }
    // Any event counts, hang-up included: the caller's read then tells data, end and error apart.
    if (fd >= 0 && fds[0].revents != 0) return true;
    if (fd < 0 && !err_) return true;
  }
  return false;
}

IoError GitStream::timed_out() {
  if (child_ && !finished_) {
    (void)child_->kill();
    (void)child_->wait();
    finished_ = true;
  }
  return IoError(IoErrorKind::TimedOut, timeout_text(args_, timeout_));
}

tl::expected<std::size_t, IoError> GitStream::read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size() && out_) {
    KIV_TRY(const bool ready, wait_for(out_.get()));
    if (!ready) return tl::unexpected(timed_out());
    const ssize_t n = ::read(out_.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      out_.reset();
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

tl::expected<void, IoError> GitStream::finish() {
  if (finished_) return tl::unexpected(IoError::other("git run already finished"));
  // With the read end closed, a git that still writes gets a broken pipe instead of waiting on a
  // full one.
  out_.reset();
  // Standard error to its end, then the exit, both on git's time.
  while (err_) {
    KIV_TRY(const bool ended, wait_for(-1));
    if (!ended) return tl::unexpected(timed_out());
  }
  if (exit_) {
    KIV_TRY(const bool exited, wait_for(exit_.get()));
    if (!exited) return tl::unexpected(timed_out());
  }
  KIV_TRY(const auto status, child_->wait());
  finished_ = true;
  GitOutput out;
  if (utf8::valid(stderr_)) out.stderr = std::move(stderr_);
  out.code = status.code;
  if (out.success()) return {};
  return tl::unexpected(IoError(IoErrorKind::Other, failure_text(args_, out)));
}

}  // namespace kiv::gitrun
