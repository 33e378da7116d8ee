// Child processes: start a program with an argument list, a working directory, environment edits and
// each standard stream piped, bound to /dev/null or inherited, in its own process group or session;
// test for exit without blocking, kill, wait. `run` drives a child to completion under a deadline,
// feeding its standard input and collecting both output streams.
//
// Every descriptor made here is close-on-exec, so children started at the same time from other
// threads never hold one of our pipe ends (a leaked write end would keep a reader from seeing end of
// file). Children start with SIGPIPE at its default and an empty signal mask. The program expects
// SIGPIPE to be ignored in this process (platform::init()), since writing to a child that stopped
// reading would otherwise end the process.
//
// Thread-safety: `spawn` and `run` may be called from any number of threads at once. A `Child` and an
// `Fd` have one owner; their methods must not be called concurrently.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::process {

// An owned file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio {
  Null,     // bound to /dev/null
  Pipe,     // a pipe whose other end the parent takes with Child::take_std*
  Inherit,  // the parent's own descriptor
};

enum class Group {
  Inherit,     // stays in the parent's process group
  NewGroup,    // leads a new process group; Child::kill reaches every member
  NewSession,  // leads a new session (and group), detached from any terminal
};

struct Command {
  // Looked up on this process's PATH (not on one set in env_set) when it holds no "/". A relative path with a
  // "/" is taken against the parent's current directory even when `cwd` is set.
  std::string program;
  std::vector<std::string> args;  // after the program; argv[0] is the program text
  std::optional<std::string> cwd;
  bool env_clear = false;                                    // start from an empty environment
  std::vector<std::string> env_remove;                       // applied in order, after env_clear
  std::vector<std::pair<std::string, std::string>> env_set;  // applied in order, after the removals
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  Group group = Group::NewGroup;
  // A terminal device (a pseudo-terminal's slave path) opened in the child as its standard input, output
  // and error in place of the three modes above. With Group::NewSession it also becomes the child's
  // controlling terminal, since the child opens it as a session leader without one.
  std::optional<std::string> terminal;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code; absent when a signal ended the process
  std::optional<int> signal;  // the terminating signal, when there was one
  bool success() const { return code && *code == 0; }
};

// A started child. Destroying (or `release`-ing) a child that was not waited for leaves the process
// running and hands it to a reaper thread that collects its exit, so it never lingers as a zombie.
class Child {
 public:
  // Errors: the OS error of pipe creation or of the start itself (a missing program gives NotFound,
  // a missing working directory too); Interrupted once refuse_new_children was called.
  [[nodiscard]] static tl::expected<Child, IoError> spawn(const Command& cmd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the piped streams; an empty Fd when that stream is not a pipe or was taken.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Non-blocking: the status once the child has exited (it is reaped then), nullopt while it runs.
  [[nodiscard]] tl::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Non-blocking: whether the child has exited, leaving it unreaped, so its pid and group id stay
  // reserved and `kill` of its group cannot reach a stranger.
  [[nodiscard]] tl::expected<bool, IoError> has_exited();
  // Blocks until the child exits; returns the recorded status at once when it was already reaped.
  [[nodiscard]] tl::expected<ExitStatus, IoError> wait();
  // SIGKILL to the whole group when the child leads one (also after the leader was reaped: the group
  // id stays reserved while any member lives), else to the child alone while it is not reaped.
  [[nodiscard]] tl::expected<void, IoError> kill();

  // Gives up the handle without waiting or killing; the reaper collects the exit. Returns the pid.
  pid_t release();

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;  // set once reaped
  Fd stdin_, stdout_, stderr_;
};

struct RunOptions {
  // Bytes written to the child's standard input, which is then closed; nullopt binds it to /dev/null.
  // An empty string gives a standard input that is at end at once. A child that does not read its
  // input is no error.
  std::optional<std::string> input;
  // Measured from the start of the child. A huge value means no practical limit. A limit of zero or less
  // has passed when the child starts: it is killed unread and the run is timed out, however fast it is.
  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max();
  // How often the child's exit is tested.
  std::chrono::milliseconds poll_interval{20};
  // Standard output bytes taken; a child that writes more is ended (its group killed) and `overflowed`
  // set, `out` holding at most this much and a little more.
  std::size_t max_out = SIZE_MAX;
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // standard output bytes as read
  std::string err;  // standard error bytes as read
  // The deadline passed while the child was running: its group was killed and it was reaped.
  bool timed_out = false;
  // The child exited, but a descendant still held an output stream at the deadline: the group was
  // killed and reading stopped, so `out`/`err` hold what arrived before.
  bool output_cut = false;
  // Standard output passed RunOptions::max_out: the group was killed and reaped.
  bool overflowed = false;
};

// Starts `cmd` with standard output and standard error piped (its stdio modes are overridden, and
// stdin follows `opts.input`), feeds the input, drains both streams while the child runs, and returns
// when the child has exited and both streams are at end, or at the deadline, whichever comes first.
// The calling thread does all the I/O; no thread is started and nothing outlives the call except
// descendants that left the child's group.
// Errors: the start failed, or testing for the child's exit failed (the child is then left to the
// reaper, not killed).
[[nodiscard]] tl::expected<RunOutput, IoError> run(const Command& cmd, const RunOptions& opts);

// From now on every start fails with kind Interrupted, "no new child process: the program is
// stopping", so a program that was told to stop can end its children without new ones appearing.
void refuse_new_children();

// Whether our child `pid` has exited, leaving it unreaped (its pid stays reserved until someone reaps it).
// With `block`, waits for the exit and then answers true. Errors: the OS error of waitid.
[[nodiscard]] tl::expected<bool, IoError> exited_unreaped(pid_t pid, bool block);

// A pidfd for `pid`, readable once the process has exited; an empty Fd where the kernel has none.
Fd open_pidfd(pid_t pid);

}  // namespace kiv::process
