// Bidirectional QUIC streams: the send half and the receive half handed out by Connection::open_bi and
// Connection::accept_bi.
//
// Writes copy the bytes (write_owned keeps the caller's buffer instead) and wait while more than a
// high-water mark is buffered and unacknowledged, so a slow reader slows the writer (back-pressure). Reads
// hand out at most the asked number of bytes and extend the peer's flow-control credit by what they return.
// Each half keeps its connection alive (see Connection). Dropping a send half that was not finished finishes
// it; dropping a receive half before the end asks the peer to stop sending.
//
// Thread-safety: handles may be used and dropped from any thread; the state lives on the endpoint's
// strand. Concurrent writes on one send half must be serialised by the caller. Cancellation (asio
// per-operation cancellation, e.g. a raced timer) ends a waiting operation promptly with an error; a
// write cancelled half-way leaves what it copied in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/quic/types.hpp"

namespace kiv::quic {

struct StreamCore;
struct ConnToken;

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnToken> token);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  explicit operator bool() const { return core_ != nullptr; }
  std::int64_t id() const;
  // Errors: the stream was finished or reset, the peer stopped it, the connection closed, cancelled.
  asio::awaitable<tl::expected<void, QuicError>> write_all(std::span<const std::uint8_t> bytes) const;
  // write_all for bytes the caller gives away: the stream keeps the buffer as it is until the peer has
  // acknowledged all of it, so nothing is copied. Waits like write_all until the unacknowledged bytes
  // are under the high-water mark, then takes the whole buffer at once. Errors as write_all.
  asio::awaitable<tl::expected<void, QuicError>> write_owned(std::vector<std::uint8_t> bytes) const;
  // Completes (true) once the unacknowledged bytes are under the high-water mark, so write_owned takes
  // its buffer without waiting; false once no write can go any more (finished, reset, stopped, closed)
  // or when cancelled.
  asio::awaitable<bool> writable() const;
  // Queues the end of the stream after everything written. Errors: already finished, closed.
  asio::awaitable<tl::expected<void, QuicError>> finish() const;
  // Abandons the send direction with an application code.
  void reset(std::uint64_t app_code) const;
  // Completes (true) once the peer has acknowledged every byte written, or none can be acknowledged any
  // more (the direction was reset or stopped, or the connection closed).
  asio::awaitable<bool> all_acked() const;
  // Bytes written that the peer has not acknowledged yet (none once the direction was reset, stopped or
  // closed), and when the peer last acknowledged any (when the stream was made, before any). Any thread;
  // a snapshot.
  std::uint64_t unacknowledged() const;
  std::chrono::steady_clock::time_point last_acked() const;
  // When a packet of the peer was last read on the stream's connection (Connection::last_heard).
  std::chrono::steady_clock::time_point last_heard() const;
  // last_heard moved on by one probe round (Connection::heard_with_probe_round).
  std::chrono::steady_clock::time_point heard_with_probe_round() const;
  // Bytes the transport sent wait for the peer's acknowledgement (rather than for its credit). Any
  // thread; a snapshot.
  bool on_the_wire() const;

 private:
  void release();
  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<ConnToken> token_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnToken> token);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  explicit operator bool() const { return core_ != nullptr; }
  std::int64_t id() const;
  // The next bytes in order, at most `max` (which must be at least 1); nothing at the end of the stream,
  // which is reported exactly once (reading again is an error). Errors: reset by the peer, the
  // connection closed, cancelled.
  asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, QuicError>> read_chunk(
      std::size_t max = 65536) const;
  // What successive read_chunk(max) calls would give of the bytes buffered now, in one pass on the
  // endpoint's strand: waits like read_chunk while nothing is buffered, then takes chunks while bytes
  // remain and `more`, called on the strand with each chunk's size as it is taken, says yes. Nothing at
  // the end of the stream. Errors as read_chunk.
  asio::awaitable<tl::expected<std::optional<std::vector<std::vector<std::uint8_t>>>, QuicError>> read_chunks(
      std::size_t max, std::function<bool(std::size_t)> more) const;
  // Exactly n bytes; the stream ending earlier is an error.
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, QuicError>> read_exact(std::size_t n) const;
  // Everything up to the end; more than `limit` bytes is an error.
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, QuicError>> read_to_end(std::size_t limit) const;
  // Asks the peer to stop sending, with an application code.
  void stop(std::uint64_t app_code) const;
  // When a packet of the peer was last read on the stream's connection (Connection::last_heard).
  std::chrono::steady_clock::time_point last_heard() const;

 private:
  void release();
  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<ConnToken> token_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace kiv::quic
