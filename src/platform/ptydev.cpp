/*
 * Opens a sized terminal pair, starts a program on its slave path and lets one thread wait for
 * that program while another kills it. The result of open_pair goes to spawn_on, which gives a
 * PtyChild. That object and its Killers share one ChildState, whose lock covers each kill and reap
 * but not the blocking wait for the exit.
 */
#include "platform/ptydev.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/thread_annotations.hpp"

namespace kiv::ptydev {

tl::expected<void, IoError> Master::resize(std::uint16_t rows, std::uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return tl::unexpected(IoError::last());
  return {};
}

tl::expected<process::Fd, IoError> Master::clone() const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(IoError::last());
  return process::Fd(fd);
}

tl::expected<Pair, IoError> open_pair(std::uint16_t rows, std::uint16_t cols) {
  process::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return tl::unexpected(IoError::last());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return tl::unexpected(IoError::last());
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return tl::unexpected(IoError::from_errno(rc));
  process::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return tl::unexpected(IoError::last());
  Pair pair{Master(std::move(master)), std::move(slave), name};
  KIV_TRY(pair.master.resize(rows, cols));
  return pair;
}

namespace detail {
// The child and whether it was reaped, under one lock, so a kill and the reap never cross.
struct ChildState {
  Mutex mu;
  process::Child child KIV_GUARDED_BY(mu);
  std::optional<int> code KIV_GUARDED_BY(mu);  // set once reaped
  explicit ChildState(process::Child c) : child(std::move(c)) {}
};
}  // namespace detail

tl::expected<void, IoError> Killer::kill() {
  MutexLock lock(st_->mu);
  // Once the child is reaped its pid may belong to another process, so the kill does nothing and
  // succeeds.
  if (st_->code) return {};
  return st_->child.kill();
}

PtyChild::PtyChild(process::Child child)
    : st_(std::make_shared<detail::ChildState>(std::move(child))), pid_(st_->child.pid()) {}

tl::expected<int, IoError> PtyChild::wait() {
  {
    MutexLock lock(st_->mu);
    if (st_->code) return *st_->code;
  }
  // Wait without reaping, so a concurrent kill still meets our own (zombie) process, never a stranger.
  KIV_TRY(process::exited_unreaped(pid_, true));
  MutexLock lock(st_->mu);
  // Tested again, since another wait may have recorded the code while no lock was held.
  if (st_->code) return *st_->code;
  KIV_TRY(const auto st, st_->child.wait());
  // Exit code 3 stays 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  st_->code = st.code ? *st.code : 128 + st.signal.value_or(0);
  return *st_->code;
}

tl::expected<PtyChild, IoError> spawn_on(const Pair& pair, process::Command cmd) {
  cmd.terminal = pair.slave_path;
  // As a session leader the child can take the terminal as its controlling one, and Child::kill
  // reaches its whole group.
  cmd.group = process::Group::NewSession;
  KIV_TRY(auto child, process::Child::spawn(cmd));
  return PtyChild(std::move(child));
}

}  // namespace kiv::ptydev
