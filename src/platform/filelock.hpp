// An exclusive whole-file lock (flock), held for the life of a FileLock.
//
// flock locks belong to the open file description, so two threads of one process exclude each other as
// two processes do (fcntl record locks would not).
//
// Thread-safety: a FileLock is owned by one thread; acquiring blocks until the lock is free.
#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv {

class FileLock {
 public:
  // Opens `path` for writing (creating it when absent) and waits for an exclusive lock on it.
  // Errors: the open's or the lock's IoError.
  [[nodiscard]] static tl::expected<FileLock, IoError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kiv
