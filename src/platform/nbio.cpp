/*
 * Pairs a write that returns when the descriptor is full with a poll that sleeps until there is
 * room or a Wake is raised. The descriptor must be made non-blocking first; a caller then
 * alternates write_some and wait_writable, advancing past each count. Nothing here reads the
 * eventfd back, so one raise ends later waits too.
 */
#include "platform/nbio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::nbio {

tl::expected<void, IoError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // OR-ing into the flags just read keeps the others, such as O_APPEND.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return tl::unexpected(IoError::last());
  return {};
}

tl::expected<std::size_t, IoError> write_some(int fd, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Not an error: 0 tells the caller to wait, then offer the same bytes again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return tl::unexpected(IoError::last());
  }
}

tl::expected<Wake, IoError> Wake::create() {
  process::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return tl::unexpected(IoError::last());
  return Wake(std::move(fd));
}

void Wake::raise() const {
  // An eventfd write needs a full 8-byte integer.
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and that is raised already.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

tl::expected<Ready, IoError> wait_writable(int fd, const Wake& wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    // Tested first, so a raised Wake wins even when the descriptor is also writable or hung up.
    if (fds[1].revents != 0) return Ready::Woken;
    // A hung-up terminal can stay "writable" while refusing every byte: give up rather than spin.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
      return tl::unexpected(IoError(IoErrorKind::BrokenPipe, "the descriptor hung up"));
    if (fds[0].revents & POLLOUT) return Ready::Writable;
  }
}

}  // namespace kiv::nbio
