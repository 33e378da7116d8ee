#include "platform/quic/stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/asyncrt.hpp"
#include "platform/quic/core.hpp"

namespace kiv::quic {

namespace {

std::chrono::steady_clock::time_point heard_at(const StreamCore& s) {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(s.conn->last_heard.load(std::memory_order_relaxed)));
}

std::string silent_text(std::chrono::nanoseconds quiet) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
  if (ms % 1000 == 0) return fmt::format("the connection was silent for {} s", ms / 1000);
  return fmt::format("the connection was silent for {} ms", ms);
}

// Below malloc's mmap threshold, so chunks are recycled instead of faulted in afresh.
constexpr std::size_t CHUNK = 64u << 10;

bool conn_open(const StreamCore& s) {
  return s.conn->state == ConnCore::State::Established;
}

// A wait for the stream's change that waits on the peer: the connection's keep-alives go at the probe
// interval meanwhile. False when the wait was cancelled.
asio::awaitable<bool> wait_on_peer(std::shared_ptr<StreamCore> s) {
  s->conn->wait_on_peer(1);
  const bool woken = co_await s->changed.wait();
  s->conn->wait_on_peer(-1);
  co_return woken;
}

std::optional<QuicError> send_error(const StreamCore& s) {
  if (s.send_reset) return QuicError{"stream was reset"};
  if (s.stopped_by_peer) return QuicError{"stream stopped by the peer"};
  if (s.fin_requested) return QuicError{"stream already finished"};
  if (s.closed) return QuicError{"stream closed"};
  if (!conn_open(s)) return QuicError{s.conn->closed_text()};
  return std::nullopt;
}

// Locals at function scope, one plain wait loop, one co_return: see connect_on_strand.
asio::awaitable<tl::expected<void, QuicError>> write_on_strand(std::shared_ptr<StreamCore> s,
                                                               std::span<const std::uint8_t> bytes) {
  tl::expected<void, QuicError> result;
  std::size_t done = 0;
  for (;;) {
    if (auto e = send_error(*s)) {
      result = tl::unexpected(*e);
      break;
    }
    if (done == bytes.size()) break;
    std::uint64_t buffered = s->written - s->acked;
    if (buffered < SEND_HIGH_WATER) {
      std::size_t room = std::min<std::size_t>(bytes.size() - done, SEND_HIGH_WATER - buffered);
      while (room > 0) {
        std::size_t n = std::min(room, CHUNK);
        std::vector<std::uint8_t> buf = s->conn->ep->take_buf();
        buf.assign(bytes.begin() + done, bytes.begin() + done + n);
        s->chunks.push_back(StreamCore::Chunk{s->written, std::move(buf)});
        s->written += n;
        done += n;
        room -= n;
      }
      s->note_in_flight();
      s->conn->queue_send(s);
      s->conn->schedule_write();
      continue;
    }
    if (!co_await wait_on_peer(s)) {
      result = tl::unexpected(QuicError{"write cancelled"});
      break;
    }
  }
  co_return result;
}

// Locals at function scope, one plain wait loop, one co_return: see connect_on_strand.
asio::awaitable<tl::expected<void, QuicError>> write_owned_on_strand(std::shared_ptr<StreamCore> s,
                                                                     std::vector<std::uint8_t> bytes) {
  tl::expected<void, QuicError> result;
  for (;;) {
    if (auto e = send_error(*s)) {
      result = tl::unexpected(*e);
      break;
    }
    if (bytes.empty()) break;
    if (s->written - s->acked < SEND_HIGH_WATER) {
      const std::size_t n = bytes.size();
      s->chunks.push_back(StreamCore::Chunk{s->written, std::move(bytes)});
      s->written += n;
      s->note_in_flight();
      s->conn->queue_send(s);
      s->conn->schedule_write();
      break;
    }
    if (!co_await wait_on_peer(s)) {
      result = tl::unexpected(QuicError{"write cancelled"});
      break;
    }
  }
  co_return result;
}

asio::awaitable<tl::expected<void, QuicError>> finish_on_strand(std::shared_ptr<StreamCore> s) {
  using R = tl::expected<void, QuicError>;
  if (auto e = send_error(*s)) co_return R(tl::unexpect, *e);
  s->fin_requested = true;
  s->conn->queue_send(s);
  s->conn->schedule_write();
  co_return R();
}

// Moves up to `max` buffered bytes out and returns them to the peer as flow-control credit.
std::vector<std::uint8_t> take(StreamCore& s, std::size_t max) {
  std::vector<std::uint8_t> out;
  if (s.recv_front_pos == 0 && s.recv.front().size() <= max &&
      (s.recv.size() == 1 || s.recv.front().size() + s.recv[1].size() > max)) {
    // A buffer that the next one would not fit beside is handed over as it is, with no copy; smaller
    // ones are gathered so that one read takes what is there. One less than half full (a short message,
    // or a read that came early) is copied out and kept for reuse: the reader may hold what it read for
    // long, counted by its bytes, and should not hold a whole coalescing buffer for them.
    if (s.recv.front().size() < s.recv.front().capacity() / 2) {
      out.assign(s.recv.front().begin(), s.recv.front().end());
      s.conn->ep->give_buf(std::move(s.recv.front()));
    } else {
      out = std::move(s.recv.front());
    }
    s.recv.pop_front();
    s.conn->consumed(s, out.size());
    return out;
  }
  std::size_t avail = 0;
  for (auto& v : s.recv) {
    avail += v.size();
    if (avail >= max + s.recv_front_pos) break;
  }
  out.reserve(std::min(max, avail - s.recv_front_pos));
  while (!s.recv.empty() && out.size() < max) {
    auto& f = s.recv.front();
    std::size_t n = std::min(max - out.size(), f.size() - s.recv_front_pos);
    out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(s.recv_front_pos),
               f.begin() + static_cast<std::ptrdiff_t>(s.recv_front_pos + n));
    s.recv_front_pos += n;
    if (s.recv_front_pos == f.size()) {
      s.conn->ep->give_buf(std::move(f));
      s.recv.pop_front();
      s.recv_front_pos = 0;
    }
  }
  s.conn->consumed(s, out.size());
  return out;
}

using Chunk = tl::expected<std::optional<std::vector<std::uint8_t>>, QuicError>;

// What a read finds without waiting; nothing when it has to wait.
std::optional<Chunk> ready_chunk(StreamCore& s, std::size_t max) {
  if (!s.recv.empty()) return Chunk(std::optional<std::vector<std::uint8_t>>(take(s, max)));
  if (s.fin_received) {
    if (s.eof_reported) return Chunk(tl::unexpect, QuicError{"end of stream already read"});
    s.eof_reported = true;
    return Chunk(std::nullopt);
  }
  if (s.reset_by_peer)
    return Chunk(
        tl::unexpect,
        QuicError{fmt::format("stream reset by the peer with code {}", *s.reset_by_peer), s.reset_by_peer});
  if (s.stopped_locally) return Chunk(tl::unexpect, QuicError{"stream was stopped"});
  if (!conn_open(s)) return Chunk(tl::unexpect, QuicError{s.conn->closed_text()});
  if (s.conn->silent_for && s.silences_at_birth < s.conn->silences)
    return Chunk(tl::unexpect, QuicError{silent_text(*s.conn->silent_for)});
  return std::nullopt;
}

asio::awaitable<Chunk> next_chunk(std::shared_ptr<StreamCore> sp, std::size_t max) {
  std::optional<Chunk> r = ready_chunk(*sp, max);
  while (!r) {
    if (!co_await wait_on_peer(sp)) {
      r = Chunk(tl::unexpect, QuicError{"read cancelled"});
      break;
    }
    r = ready_chunk(*sp, max);
  }
  co_return std::move(*r);
}

asio::awaitable<Chunk> read_on_strand(std::shared_ptr<StreamCore> s, std::size_t max) {
  Chunk r(tl::unexpect, QuicError{"read size must be at least 1"});
  if (max > 0) r = co_await next_chunk(s, max);
  co_return r;
}

using Chunks = tl::expected<std::optional<std::vector<std::vector<std::uint8_t>>>, QuicError>;

// Locals at function scope, one co_return: see connect_on_strand.
asio::awaitable<Chunks> chunks_on_strand(std::shared_ptr<StreamCore> s, std::size_t max,
                                         std::function<bool(std::size_t)> more) {
  Chunks r(tl::unexpect, QuicError{"read size must be at least 1"});
  Chunk first(std::nullopt);
  std::vector<std::vector<std::uint8_t>> out;
  if (max > 0) first = co_await next_chunk(s, max);
  if (max > 0 && !first) {
    r = tl::unexpected(first.error());
  } else if (max > 0 && !*first) {
    r = Chunks(std::nullopt);
  } else if (max > 0) {
    out.push_back(std::move(**first));
    while (more(out.back().size()) && !s->recv.empty()) out.push_back(take(*s, max));
    r = Chunks(std::move(out));
  }
  co_return r;
}

// exact: stop at n bytes and fail on an earlier end; otherwise read to the end and fail beyond n.
asio::awaitable<tl::expected<std::vector<std::uint8_t>, QuicError>> gather_on_strand(
    std::shared_ptr<StreamCore> s, std::size_t n, bool exact) {
  tl::expected<std::vector<std::uint8_t>, QuicError> result;
  std::vector<std::uint8_t> out;
  Chunk r;
  for (;;) {
    if (exact && out.size() == n) break;
    std::size_t want = exact ? n - out.size() : n - std::min(n, out.size()) + 1;
    r = co_await next_chunk(s, std::min<std::size_t>(want, 1u << 20));
    if (!r) {
      result = tl::unexpected(r.error());
      break;
    }
    if (!*r) {
      if (exact)
        result = tl::unexpected(QuicError{fmt::format("stream ended after {} of {} bytes", out.size(), n)});
      break;
    }
    out.insert(out.end(), (*r)->begin(), (*r)->end());
    if (!exact && out.size() > n) {
      result = tl::unexpected(QuicError{fmt::format("stream is longer than the limit of {} bytes", n)});
      break;
    }
  }
  if (result) *result = std::move(out);
  co_return result;
}

// Drops what the stream buffers unread; its credit goes back as if it was read.
void drop_unread(StreamCore& s) {
  std::size_t unread = 0;
  for (auto& v : s.recv) unread += v.size();
  unread -= s.recv_front_pos;
  s.recv.clear();
  s.recv_front_pos = 0;
  s.conn->consumed(s, unread);
}

void stop_now(StreamCore& s, std::uint64_t code) {
  if (s.stopped_locally || s.closed || s.conn->state != ConnCore::State::Established) return;
  s.stopped_locally = true;
  ngtcp2_conn_shutdown_stream_read(s.conn->conn, s.id, code);
  drop_unread(s);
  s.changed.notify();
  s.conn->schedule_write();
}

}  // namespace

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnToken> token)
    : core_(std::move(core)), token_(std::move(token)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    token_ = std::move(other.token_);
  }
  return *this;
}

SendStream::~SendStream() {
  release();
}

// A send half dropped unfinished ends its stream normally.
void SendStream::release() {
  if (!core_) return;
  auto s = std::move(core_);
  auto t = std::move(token_);
  asio::post(s->conn->ep->strand, [s, t] {
    if (s->fin_requested || s->send_reset || s->closed || !conn_open(*s)) return;
    s->fin_requested = true;
    s->conn->queue_send(s);
    s->conn->schedule_write();
  });
}

std::int64_t SendStream::id() const {
  return core_->id;
}

asio::awaitable<tl::expected<void, QuicError>> SendStream::write_all(
    std::span<const std::uint8_t> bytes) const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, write_on_strand(s, bytes));
}

asio::awaitable<tl::expected<void, QuicError>> SendStream::write_owned(
    std::vector<std::uint8_t> bytes) const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, write_owned_on_strand(s, std::move(bytes)));
}

namespace {

// Locals at function scope, one plain wait loop, one co_return: see connect_on_strand.
asio::awaitable<bool> acked_on_strand(std::shared_ptr<StreamCore> s) {
  bool done = false;
  for (;;) {
    done = s->acked >= s->written || s->send_reset || s->stopped_by_peer || s->closed || !conn_open(*s);
    if (done) break;
    if (!co_await wait_on_peer(s)) break;
  }
  co_return done;
}

}  // namespace

namespace {

// Locals at function scope, one plain wait loop, one co_return: see connect_on_strand.
asio::awaitable<bool> writable_on_strand(std::shared_ptr<StreamCore> s) {
  bool room = false;
  for (;;) {
    if (send_error(*s)) break;
    room = s->written - s->acked < SEND_HIGH_WATER;
    if (room) break;
    if (!co_await wait_on_peer(s)) break;
  }
  co_return room;
}

}  // namespace

asio::awaitable<bool> SendStream::writable() const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, writable_on_strand(s));
}

asio::awaitable<bool> SendStream::all_acked() const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, acked_on_strand(s));
}

std::uint64_t SendStream::unacknowledged() const {
  return core_->in_flight.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point SendStream::last_heard() const {
  return heard_at(*core_);
}

std::chrono::steady_clock::time_point SendStream::heard_with_probe_round() const {
  return core_->conn->heard_with_probe_round();
}

bool SendStream::on_the_wire() const {
  return core_->on_the_wire.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point RecvStream::last_heard() const {
  return heard_at(*core_);
}

std::chrono::steady_clock::time_point SendStream::last_acked() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(core_->acked_at.load(std::memory_order_relaxed)));
}

asio::awaitable<tl::expected<void, QuicError>> SendStream::finish() const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, finish_on_strand(s));
}

void SendStream::reset(std::uint64_t app_code) const {
  auto s = core_;
  auto t = token_;
  asio::post(s->conn->ep->strand, [s, t, app_code] {
    if (s->send_reset || s->closed || !conn_open(*s)) return;
    s->send_reset = true;
    s->note_in_flight();
    ngtcp2_conn_shutdown_stream_write(s->conn->conn, s->id, app_code);
    s->changed.notify();
    s->conn->schedule_write();
  });
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnToken> token)
    : core_(std::move(core)), token_(std::move(token)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    token_ = std::move(other.token_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  release();
}

// A receive half dropped before the end tells the peer to stop, so its writer does not wait for credit;
// one dropped after the end leaves nobody to read what is still buffered, and its credit goes back.
void RecvStream::release() {
  if (!core_) return;
  auto s = std::move(core_);
  auto t = std::move(token_);
  asio::post(s->conn->ep->strand, [s, t] {
    if (!s->fin_received && !s->reset_by_peer)
      stop_now(*s, 0);
    else
      drop_unread(*s);
  });
}

std::int64_t RecvStream::id() const {
  return core_->id;
}

asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, QuicError>> RecvStream::read_chunk(
    std::size_t max) const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, read_on_strand(s, max));
}

asio::awaitable<Chunks> RecvStream::read_chunks(std::size_t max,
                                                std::function<bool(std::size_t)> more) const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, chunks_on_strand(s, max, std::move(more)));
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, QuicError>> RecvStream::read_exact(
    std::size_t n) const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, gather_on_strand(s, n, true));
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, QuicError>> RecvStream::read_to_end(
    std::size_t limit) const {
  auto s = core_;
  return asyncrt::run_on(s->conn->ep->strand, gather_on_strand(s, limit, false));
}

void RecvStream::stop(std::uint64_t app_code) const {
  auto s = core_;
  auto t = token_;
  asio::post(s->conn->ep->strand, [s, t, app_code] { stop_now(*s, app_code); });
}

}  // namespace kiv::quic
