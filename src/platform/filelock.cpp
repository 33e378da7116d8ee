/*
 * Holds an exclusive flock through a descriptor that each FileLock owns alone. Both ways of
 * acquiring open the file anew, then either block or poll until a deadline; destroying or
 * overwriting the object closes the descriptor. An fd_ of -1 marks a moved-from object that holds
 * nothing.
 */
#include "platform/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kiv {

tl::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(IoError::last());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before the close, which may change errno.
    IoError e = IoError::last();
    ::close(fd);
    return tl::unexpected(std::move(e));
  }
  return FileLock(fd);
}

tl::expected<std::optional<FileLock>, IoError> FileLock::acquire_within(
    const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(IoError::last());
  // Owns the descriptor before it is locked, so every return below closes it.
  FileLock lock(fd);
  // flock has no time-out of its own: look, then pause, doubling the pause up to 20 ms.
  std::chrono::microseconds pause{500};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return tl::unexpected(IoError::last());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    // Cut to the time left, so a last try follows right at the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace kiv
