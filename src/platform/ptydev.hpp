// Pseudo-terminals: open a master/slave pair of a given size, start a program on the slave as the leader
// of a new session with the terminal as its controlling tty, and wait for or kill that program from two
// threads at once.
//
// Every descriptor is close-on-exec. The child starts with SIGPIPE at its default (process::Child does
// the start, so environment edits, NUL checks and exec failures are reported the same way). On Linux the
// master reads EIO once every slave descriptor is closed: that is the normal end of output.
//
// Thread-safety: a Master is used by one thread at a time. PtyChild::wait and Killer::kill may run on
// different threads concurrently; a kill never signals a child that was already reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"

namespace kiv::ptydev {

// The master side.
class Master {
 public:
  explicit Master(process::Fd fd) : fd_(std::move(fd)) {}
  int get() const { return fd_.get(); }
  // Sets the terminal size (pixel sizes 0); the kernel tells the foreground group with SIGWINCH.
  [[nodiscard]] tl::expected<void, IoError> resize(std::uint16_t rows, std::uint16_t cols);
  // A second descriptor of the master (close-on-exec), for a reader or a writer of its own.
  [[nodiscard]] tl::expected<process::Fd, IoError> clone() const;

 private:
  process::Fd fd_;
};

struct Pair {
  Master master;
  process::Fd slave;       // held open until the child has started
  std::string slave_path;  // what the child opens
};

// Errors: the OS error of opening, granting, unlocking or sizing the pair.
[[nodiscard]] tl::expected<Pair, IoError> open_pair(std::uint16_t rows, std::uint16_t cols);

namespace detail {
struct ChildState;
}

// Kills the child (SIGKILL to its whole session group) unless it was already reaped.
class Killer {
 public:
  explicit Killer(std::shared_ptr<detail::ChildState> st) : st_(std::move(st)) {}
  [[nodiscard]] tl::expected<void, IoError> kill();

 private:
  std::shared_ptr<detail::ChildState> st_;
};

// A program started on a pseudo-terminal. Dropped unwaited, it is left to the process layer's reaper.
class PtyChild {
 public:
  explicit PtyChild(process::Child child);
  pid_t pid() const { return pid_; }
  // Blocks until the child ends and reaps it; gives its exit code, or 128 + the signal number when a
  // signal ended it. A later call gives the same code at once.
  [[nodiscard]] tl::expected<int, IoError> wait();
  Killer killer() const { return Killer(st_); }

 private:
  std::shared_ptr<detail::ChildState> st_;
  pid_t pid_;
};

// Starts `cmd` on the pair's slave in a session of its own. The command's stdio modes, group and
// terminal fields are overridden. Errors: process::Child::spawn's (a missing program gives NotFound).
[[nodiscard]] tl::expected<PtyChild, IoError> spawn_on(const Pair& pair, process::Command cmd);

}  // namespace kiv::ptydev
