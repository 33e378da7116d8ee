// The in-memory duplex pipe: two connected ends, each with a read half and a write half, and a buffer of
// its own per direction (65,536 bytes by default). Streams of a node's loopback connection run on it.
//
// A full buffer makes a writer wait until the reader drains it. Shutting down a write half (or dropping
// it) makes the other end's read return end of stream once the buffered bytes are read. Dropping a read
// half discards what is buffered and fails the writers of that direction with BrokenPipe.
// Cancellation-safe: a read cancelled while waiting takes no bytes; a write_all cancelled while waiting
// for room leaves the bytes written so far in the buffer and writes no more.
//
// Thread-safety: each half is owned by one user at a time (move-only); the two halves of one end, and the
// two ends, may be used from different threads or workers at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/async/asyncwait.hpp"
#include "platform/ioerror.hpp"

namespace kiv::asyncduplex {

inline constexpr std::size_t BUFFER_BYTES = 65536;

namespace detail {
// One direction: a bounded byte ring shared by its writer and its reader.
struct Channel : asyncwait::Parking {
  explicit Channel(std::size_t capacity) : ring(capacity) {}
  std::vector<std::uint8_t> ring KIV_GUARDED_BY(mu_);
  std::size_t head KIV_GUARDED_BY(mu_) = 0;  // index of the oldest buffered byte
  std::size_t size KIV_GUARDED_BY(mu_) = 0;
  bool write_closed KIV_GUARDED_BY(mu_) = false;  // shut down or dropped: end of stream after the buffer
  bool read_closed KIV_GUARDED_BY(mu_) = false;   // the reader is gone
  asyncwait::WaitQueue readers KIV_GUARDED_BY(mu_);
  asyncwait::WaitQueue writers KIV_GUARDED_BY(mu_);
};
}  // namespace detail

struct End;
std::pair<End, End> pipe(std::size_t capacity);

class ReadHalf {
 public:
  ReadHalf() = default;
  ReadHalf(ReadHalf&&) noexcept = default;
  ReadHalf& operator=(ReadHalf&& other) noexcept;
  ~ReadHalf();

  // The next bytes, at most `max_bytes` (> 0); empty at end of stream. Waits while nothing is buffered.
  // Errors: InvalidInput for max_bytes 0 or an empty (moved-from) half.
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, IoError>> read(std::size_t max_bytes);

 private:
  friend std::pair<End, End> pipe(std::size_t);
  explicit ReadHalf(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  void close();
  std::shared_ptr<detail::Channel> ch_;
};

class WriteHalf {
 public:
  WriteHalf() = default;
  WriteHalf(WriteHalf&&) noexcept = default;
  WriteHalf& operator=(WriteHalf&& other) noexcept;
  ~WriteHalf();  // shuts down

  // Writes every byte, waiting for room as the reader drains; `bytes` must stay alive until the
  // returned awaitable completes. Errors: BrokenPipe "pipe reader closed" when the reader is gone (bytes
  // written before stay written), BrokenPipe "write after shutdown", InvalidInput for an empty half.
  asio::awaitable<tl::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes);
  // Ends this direction: the reader sees end of stream after the buffered bytes. Idempotent.
  asio::awaitable<tl::expected<void, IoError>> shutdown();

 private:
  friend std::pair<End, End> pipe(std::size_t);
  explicit WriteHalf(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  void close();
  std::shared_ptr<detail::Channel> ch_;
};

// One end of the pipe: it reads what the other end writes, and the other way round.
struct End {
  ReadHalf read;
  WriteHalf write;
};

// A connected pair of ends with `capacity` bytes of buffer per direction (> 0).
std::pair<End, End> pipe(std::size_t capacity);
inline std::pair<End, End> pipe() {
  return pipe(BUFFER_BYTES);
}

}  // namespace kiv::asyncduplex
