// Writes to non-blocking descriptors and the waits between them: a write takes what the descriptor has
// room for now, and a writer that must wait for room does so in poll, where a Wake ends the wait early.
// A writer built on these never waits inside a write, so it may hold a lock around each write and drop it
// for the wait.
//
// Thread-safety: the functions are safe from any thread; a Wake may be raised from any thread while others
// wait on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"

namespace kiv::nbio {

// Sets O_NONBLOCK on the descriptor's open file (so on every duplicate of it too). Error: the OS's.
[[nodiscard]] tl::expected<void, IoError> set_nonblocking(int fd);

// Writes what fits now: the count written, 0 when the descriptor has no room. Error: the write's.
[[nodiscard]] tl::expected<std::size_t, IoError> write_some(int fd, std::span<const std::uint8_t> bytes);

// An event that, once raised, stays raised.
class Wake {
 public:
  // Error: the OS's (no descriptor left).
  [[nodiscard]] static tl::expected<Wake, IoError> create();
  void raise() const;
  int fd() const { return fd_.get(); }

 private:
  explicit Wake(process::Fd fd) : fd_(std::move(fd)) {}
  process::Fd fd_;
};

enum class Ready { Writable, Woken };

// Waits until `fd` has room or `wake` is raised. Error: a descriptor that hung up or failed ("the
// descriptor hung up"), or the poll's.
[[nodiscard]] tl::expected<Ready, IoError> wait_writable(int fd, const Wake& wake);

}  // namespace kiv::nbio
