/*
 * Runs a connection's operations on its endpoint's strand, where the coroutines here read and
 * change the ConnCore. The awaitable methods hand one such coroutine to run_on. Those that have to
 * wait test the state, wait on a `changed` signal and test again, since a wake says only that
 * something moved. close and open_limits post their work and return without its result.
 */
#include "platform/quic/conn.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/asyncrt.hpp"
#include "platform/quic/core.hpp"

namespace kiv::quic {

namespace {

bool open(const ConnCore& c) {
  return c.state == ConnCore::State::Established;
}

// Locals at function scope, one plain wait loop, one co_return: see connect_on_strand.
asio::awaitable<tl::expected<BiStream, QuicError>> open_on_strand(std::shared_ptr<ConnCore> c,
                                                                  std::shared_ptr<ConnToken> token) {
  // Left in place when the wait gives false while the connection is open: rv is then still
  // NGTCP2_ERR_STREAM_ID_BLOCKED, and none of the branches below replaces the text.
  tl::expected<BiStream, QuicError> result(tl::unexpect, QuicError{"open cancelled"});
  std::int64_t sid = -1;
  int rv = NGTCP2_ERR_STREAM_ID_BLOCKED;
  for (;;) {
    if (!open(*c)) break;
    rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
    // Blocked means the peer's stream limit is used up. cb_extend_max_local_bidi notifies
    // `changed` when the peer raises it, and the open is tried again.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (!co_await c->changed.wait()) break;
  }
  if (!open(*c)) {
    result = tl::unexpected(QuicError{c->closed_text()});
  } else if (rv == 0) {
    auto s = c->make_stream(sid);
    result = BiStream{SendStream(s, token), RecvStream(s, token)};
  } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
    result = tl::unexpected(QuicError{fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv))});
  }
  co_return result;
}

asio::awaitable<tl::expected<BiStream, QuicError>> accept_on_strand(std::shared_ptr<ConnCore> c,
                                                                    std::shared_ptr<ConnToken> token) {
  tl::expected<BiStream, QuicError> result(tl::unexpect, QuicError{"accept cancelled"});
  bool cancelled = false;
  // The queue counts before the state: streams that arrived before the connection ended are still
  // handed out, and the closed error comes once the queue is empty.
  while (c->accept_queue.empty() && open(*c)) {
    if (!co_await c->changed.wait()) {
      cancelled = true;
      break;
    }
  }
  // A cancelled accept takes nothing, even when a stream was queued meanwhile, so a later accept
  // can have it.
  if (!c->accept_queue.empty() && !cancelled) {
    auto s = c->pop_accepted();
    result = BiStream{SendStream(s, token), RecvStream(s, token)};
  } else if (!cancelled) {
    result = tl::unexpected(QuicError{c->closed_text()});
  }
  co_return result;
}

asio::awaitable<CloseInfo> closed_on_strand(std::shared_ptr<ConnCore> c) {
  CloseInfo out{CloseInfo::Kind::LocalError, 0, "wait cancelled"};
  for (;;) {
    if (c->close_info) {
      out = *c->close_info;
      break;
    }
    if (!co_await c->changed.wait()) break;
  }
  co_return out;
}

// Locals at function scope, one plain wait loop, one co_return: see connect_on_strand.
asio::awaitable<bool> all_acked_on_strand(std::shared_ptr<ConnCore> c) {
  bool done = false;
  std::shared_ptr<StreamCore> waiting;
  for (;;) {
    if (!open(*c)) break;
    waiting.reset();
    // A stream with 5000 bytes written and 3000 acked is waited on; at 5000 acked it is passed
    // over. The scan starts afresh after each wake because streams may come and go during the
    // wait, and the shared pointer keeps the chosen one alive if cb_stream_close erases it.
    for (const auto& [id, s] : c->streams) {
      if (s->acked < s->written && !s->send_reset && !s->stopped_by_peer && !s->closed) {
        waiting = s;
        break;
      }
    }
    done = waiting == nullptr;
    if (done) break;
    // A wait on the peer: the connection probes meanwhile.
    c->wait_on_peer(1);
    const bool woken = co_await waiting->changed.wait();
    // Undone before `woken` is looked at, so a cancelled wait also takes back its +1.
    c->wait_on_peer(-1);
    if (!woken) break;
  }
  co_return done;
}

asio::awaitable<std::optional<CloseInfo>> info_on_strand(std::shared_ptr<ConnCore> c) {
  co_return c->close_info;
}

asio::awaitable<bool> opened_on_strand(std::shared_ptr<ConnCore> c) {
  bool opened = false;
  for (;;) {
    if (!c->accept_queue.empty()) {
      opened = true;
      break;
    }
    if (!open(*c)) break;
    if (!co_await c->changed.wait()) break;
  }
  co_return opened;
}

asio::awaitable<Connection::StreamCounts> counts_on_strand(std::shared_ptr<ConnCore> c) {
  Connection::StreamCounts n;
  n.open = c->streams.size();
  n.unaccepted = c->accept_queue.size();
  // cb_stream_close erases a stream from `streams` but not from this queue. With three queued and
  // one of them closed, unaccepted is 3 and unaccepted_closed 1.
  for (const auto& s : c->accept_queue) n.unaccepted_closed += s->closed ? 1 : 0;
  co_return n;
}

}  // namespace

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<ConnToken> token)
    : core_(std::move(core)), token_(std::move(token)) {}

const Key32& Connection::remote_id() const {
  return core_->remote_id;
}
const std::string& Connection::alpn() const {
  return core_->alpn;
}
asio::ip::udp::endpoint Connection::remote_addr() const {
  return core_->remote;
}
std::chrono::steady_clock::time_point Connection::heard_with_probe_round() const {
  return core_->heard_with_probe_round();
}
// Needs no strand: the time is an atomic nanosecond count, and relaxed order is enough because no
// other data is read on the strength of it.
std::chrono::steady_clock::time_point Connection::last_heard() const {
  const auto ns = std::chrono::nanoseconds(core_->last_heard.load(std::memory_order_relaxed));
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(ns));
}

// The coroutine holds its own references to the core and the token, so a pending open does not
// depend on this Connection staying alive.
asio::awaitable<tl::expected<BiStream, QuicError>> Connection::open_bi() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, open_on_strand(c, token_));
}

asio::awaitable<tl::expected<BiStream, QuicError>> Connection::accept_bi() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, accept_on_strand(c, token_));
}

asio::awaitable<CloseInfo> Connection::closed() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, closed_on_strand(c));
}

asio::awaitable<bool> Connection::all_acked() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, all_acked_on_strand(c));
}

asio::awaitable<std::optional<CloseInfo>> Connection::close_info() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, info_on_strand(c));
}

asio::awaitable<bool> Connection::peer_opened() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, opened_on_strand(c));
}

asio::awaitable<Connection::StreamCounts> Connection::stream_counts() const {
  auto c = core_;
  return asyncrt::run_on(c->ep->strand, counts_on_strand(c));
}

void Connection::open_limits() const {
  auto c = core_;
  asio::post(c->ep->strand, [c] { c->open_limits(); });
}

void Connection::close(std::uint64_t app_code, std::string_view reason) const {
  auto c = core_;
  // The reason is copied because the caller's string_view may be gone when the strand runs this.
  asio::post(c->ep->strand, [c, app_code, r = std::string(reason)] {
    c->close_local(CloseInfo::Kind::Local, app_code, r, true);
  });
}

}  // namespace kiv::quic
