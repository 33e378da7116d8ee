// The in-memory duplex pipe: two connected ends, each with a read half and a write half, and a buffer of
// its own per direction (65,536 bytes by default). Streams of a node's loopback connection run on it.
//
// A full buffer makes a writer wait until the reader drains it; write_owned instead hands a whole buffer
// over at once whenever the pipe holds less than its capacity, as a transport takes a send. Shutting down
// a write half (or dropping it) makes the other end's read return end of stream once the buffered bytes
// are read; resetting it makes that read fail with the reset's code instead. Dropping a read half
// discards what is buffered and fails the writers of that direction with BrokenPipe. The writer sees what
// its reader took (last_read, unread), as a transport sees the peer's acknowledgements.
// Cancellation-safe: a read cancelled while waiting takes no bytes; a write_all cancelled while waiting
// for room leaves the bytes written so far in the buffer and writes no more; a cancelled write_owned or
// writable takes nothing.
//
// Thread-safety: each half is owned by one user at a time (move-only), except that a write half's reset,
// unread and last_read may be called from any thread while its owner writes; the two halves of one end,
// and the two ends, may be used from different threads or workers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
// One direction: the buffers written and not yet read, shared by its writer and its reader.
struct Channel : asyncwait::Parking {
  explicit Channel(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<std::vector<std::uint8_t>> bufs KIV_GUARDED_BY(mu_);
  std::size_t front_pos KIV_GUARDED_BY(mu_) = 0;  // bytes of the first buffer already read
  std::size_t size KIV_GUARDED_BY(mu_) = 0;       // bytes buffered
  bool write_closed KIV_GUARDED_BY(mu_) = false;  // shut down or dropped: end of stream after the buffer
  std::optional<std::uint64_t> reset_code KIV_GUARDED_BY(mu_);  // reset: an error after the buffer
  bool read_closed KIV_GUARDED_BY(mu_) = false;                 // the reader is gone
  // Snapshots for the writer's side, read without the lock.
  std::atomic<std::size_t> unread{0};
  std::atomic<std::chrono::steady_clock::rep> read_at{
      std::chrono::steady_clock::now().time_since_epoch().count()};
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
  // Errors: ConnectionReset "stream reset by the peer with code N" once the writer reset the half and
  // the buffered bytes are read (reset_code then gives N), InvalidInput for max_bytes 0 or an empty
  // (moved-from) half.
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, IoError>> read(std::size_t max_bytes);
  // The code of the writer's reset; none when it did not reset (or for an empty half).
  std::optional<std::uint64_t> reset_code() const;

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
  // Waits until the pipe holds less than its capacity, then takes the whole buffer at once, uncopied.
  // Errors as write_all.
  asio::awaitable<tl::expected<void, IoError>> write_owned(std::vector<std::uint8_t> bytes);
  // Completes (true) once the pipe holds less than its capacity, so write_owned takes its buffer without
  // waiting; false once no write can go any more (shut down, reset, or the reader gone).
  asio::awaitable<bool> writable();
  // Ends this direction: the reader sees end of stream after the buffered bytes. Idempotent.
  asio::awaitable<tl::expected<void, IoError>> shutdown();
  // Ends this direction with an error: the reader gets the buffered bytes, then the reset with `code`.
  // Nothing after a shutdown or an earlier reset; none on an empty half.
  void reset(std::uint64_t code);

  // Bytes written that the reader has not taken yet, and when it last took any (when the pipe was made,
  // before any). Any thread; a snapshot. Zero and the epoch for an empty half.
  std::size_t unread() const;
  std::chrono::steady_clock::time_point last_read() const;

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
