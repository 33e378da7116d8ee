// An exclusive whole-file lock (flock), held for the life of a FileLock.
//
// flock locks belong to the open file description, so two threads of one process exclude each other as
// two processes do (fcntl record locks would not).
//
// acquire() blocks until the lock is free; acquire_within() looks again and again, at growing intervals
// of at most 20 ms, until a deadline, so a waiter is never stuck behind a holder that does not let go.
//
// Thread-safety: a FileLock is owned by one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv {

class FileLock {
 public:
  // Opens `path` for writing (creating it when absent) and waits for an exclusive lock on it.
  // Errors: the open's or the lock's IoError.
  [[nodiscard]] static tl::expected<FileLock, IoError> acquire(const std::filesystem::path& path);
  // The same, waiting no later than `deadline` (one look when it has passed); absent when the lock was
  // still held elsewhere then. Errors: the open's or the lock's IoError.
  [[nodiscard]] static tl::expected<std::optional<FileLock>, IoError> acquire_within(
      const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline);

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
