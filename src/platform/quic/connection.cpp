// The connection state machine: reading packets, writing packets with GSO batches, timers, closing,
// draining and teardown. Every entry point that hands packets or expiry to ngtcp2 takes the current time.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/quic/core.hpp"

namespace kiv::quic {

namespace {

constexpr int MAX_PACKETS_PER_PASS = 512;

std::string hex(const Key32& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

asio::awaitable<bool> Signal::wait() {
  asio::error_code ec;
  try {
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const std::exception&) {
    co_return false;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// ---- ConnCore ----

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool server, Socket* s)
    : ep(std::move(e)),
      is_server(server),
      sock(s),
      changed(ep->strand),
      timer(ep->strand),
      linger(ep->strand),
      silence_timer(ep->strand) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = static_cast<TlsPeer*>(this);
  rx_window = first_limits(ep->transport, server).max_data;
  rx_granted = rx_initial = initial_credit(ep->transport, server);
  if (ep->transport.recv_pool) {
    ep->transport.recv_pool->join(rx_granted);
    in_pool = true;
  }
}

ConnCore::~ConnCore() {
  leave_pool();
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

std::optional<std::string> ConnCore::on_peer_key(const Key32& key) {
  if (expected_id && key != *expected_id)
    return fmt::format("peer id mismatch: expected {}, got {}", hex(*expected_id), hex(key));
  remote_id = key;
  return std::nullopt;
}

void ConnCore::on_peer_key_error(const std::string& why) {
  tls_reason = why;
}

void ConnCore::add_route(const std::string& cid) {
  routes.insert(cid);
  ep->routes[cid] = weak_from_this();
  ep->sync_counts();
}

void ConnCore::drop_route(const std::string& cid) {
  routes.erase(cid);
  auto it = ep->routes.find(cid);
  if (it != ep->routes.end() && it->second.lock().get() == this) ep->routes.erase(it);
  ep->sync_counts();
}

std::shared_ptr<StreamCore> ConnCore::make_stream(std::int64_t sid) {
  auto s = std::make_shared<StreamCore>(this, sid, ep->strand);
  s->silences_at_birth = silences;
  streams[sid] = s;
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  return s;
}

void ConnCore::queue_send(const std::shared_ptr<StreamCore>& s) {
  if (s->in_sendq || s->send_blocked || !s->has_unsent()) return;
  s->in_sendq = true;
  sendq.push_back(s);
}

std::shared_ptr<StreamCore> ConnCore::pop_accepted() {
  auto s = std::move(accept_queue.front());
  accept_queue.pop_front();
  s->awaiting_accept = false;
  if (s->credit_owed && (state == State::Established || state == State::Handshaking)) {
    s->credit_owed = false;
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    schedule_write();
  }
  return s;
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
  if (n == 0 || (state != State::Established && state != State::Handshaking)) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  rx_read += n;
  if (in_pool) ep->transport.recv_pool->read(n);
  grant_credit();
  schedule_write();
}

void ConnCore::grant_credit() {
  if (!conn || (state != State::Established && state != State::Handshaking)) return;
  const std::uint64_t own = rx_granted > rx_read ? rx_granted - rx_read : 0;
  const std::uint64_t allowed = in_pool ? ep->transport.recv_pool->allowance(own, rx_window) : rx_window;
  const std::uint64_t n = credit_grant(own, allowed, rx_window, rx_initial);
  if (n == 0) return;
  ngtcp2_conn_extend_max_offset(conn, n);
  rx_granted += n;
  if (in_pool) ep->transport.recv_pool->granted(n);
  schedule_write();
}

void ConnCore::leave_pool() {
  if (!in_pool) return;
  in_pool = false;
  ep->transport.recv_pool->leave(rx_granted > rx_read ? rx_granted - rx_read : 0);
}

void ConnCore::open_limits() {
  if (limits_open || state != State::Established) return;
  limits_open = true;
  const TransportConfig& t = ep->transport;
  if (!is_server || !t.before_open) return;
  const StreamLimits& first = *t.before_open;
  limits_raised_by =
      StreamLimits{t.limits.max_data - std::min(first.max_data, t.limits.max_data),
                   t.limits.stream_data - std::min(first.stream_data, t.limits.stream_data),
                   t.limits.streams_bidi - std::min(first.streams_bidi, t.limits.streams_bidi)};
  rx_window = std::max(rx_window, t.limits.max_data);
  grant_credit();
  if (limits_raised_by.streams_bidi > 0)
    ngtcp2_conn_extend_max_streams_bidi(conn, limits_raised_by.streams_bidi);
  if (limits_raised_by.stream_data > 0) {
    for (const auto& [sid, s] : streams) {
      if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid) && !s->closed)
        ngtcp2_conn_extend_max_stream_offset(conn, sid, limits_raised_by.stream_data);
    }
  }
  schedule_write();
}

void ConnCore::wait_on_peer(int delta) {
  const bool before = peer_waits > 0;
  peer_waits = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(peer_waits) + delta);
  if (conn == nullptr) return;
  if (state != State::Handshaking && state != State::Established) return;
  if (before != (peer_waits > 0)) {
    apply_keep_alive();
    arm_timer();
  }
  // Every new wait re-arms the check, which stops once it found the peer silent: a wait that spans
  // that silence (a send on the peer's credit) must not leave the later ones unwatched.
  if (delta > 0) arm_silence();
}

void ConnCore::arm_silence() {
  const std::int64_t bound = ep->silence_ns.load(std::memory_order_relaxed);
  const std::int64_t probe = ep->probe_ns.load(std::memory_order_relaxed);
  if (silence_armed || bound <= 0 || probe <= 0 || ep->transport.keep_alive.count() <= 0) return;
  if (state != State::Handshaking && state != State::Established) return;
  silence_armed = true;
  // last_heard and the timer count on the same steady clock; a look comes at least once a probe
  // interval, as the peer's answers decide whether its silence counts.
  const ngtcp2_tstamp heard = last_heard.load(std::memory_order_relaxed);
  const auto now = std::chrono::nanoseconds(now_ts());
  const auto from = heard > 0 ? std::chrono::nanoseconds(heard) : now;
  const auto at =
      std::max(from + std::chrono::nanoseconds(bound) + probe_round(), now + std::chrono::nanoseconds(probe));
  silence_timer.expires_at(
      asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(at)));
  silence_timer.async_wait(
      asio::bind_executor(ep->strand, [self = shared_from_this()](const asio::error_code& ec) {
        self->silence_armed = false;
        if (!ec) self->on_silence();
      }));
}

void ConnCore::on_silence() {
  if (peer_waits == 0 || (state != State::Handshaking && state != State::Established)) return;
  const auto bound = std::chrono::nanoseconds(ep->silence_ns.load(std::memory_order_relaxed));
  const ngtcp2_tstamp now = now_ts();
  // Silence counts only while packets of ours wait for the peer's acknowledgement, from the look that
  // first saw them waiting: a peer that answered every probe is there, however little it has to say.
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.bytes_in_flight == 0) {
    unanswered_since = 0;
  } else if (unanswered_since == 0) {
    unanswered_since = now;
  }
  // The peer is silent once it was for the bound and one probe round more: the round is what the first
  // answer after an outage that ended just inside the bound takes to come.
  const ngtcp2_tstamp from = std::max(unanswered_since, last_heard.load(std::memory_order_relaxed));
  const auto limit = bound + probe_round();
  if (bound.count() > 0 && unanswered_since > 0 && now - from >= static_cast<ngtcp2_tstamp>(limit.count())) {
    silent_for = bound;
    ++silences;
    for (auto& [id, s] : streams) s->changed.notify();
    return;
  }
  arm_silence();
}

std::chrono::nanoseconds ConnCore::probe_round() const {
  const std::int64_t probe = ep->probe_ns.load(std::memory_order_relaxed);
  if (probe <= 0 || ep->transport.keep_alive.count() <= 0) return std::chrono::nanoseconds(0);
  // The answer's part is capped at one more probe interval, so a path whose probe timeout grew long
  // (a slow or jittery one) still finds a silent peer near the bound.
  const auto answer =
      std::min<std::int64_t>(static_cast<std::int64_t>(pto.load(std::memory_order_relaxed)), probe);
  return std::chrono::nanoseconds(probe + answer);
}

std::chrono::steady_clock::time_point ConnCore::heard_with_probe_round() const {
  const auto heard = std::chrono::nanoseconds(last_heard.load(std::memory_order_relaxed)) + probe_round();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(heard));
}

void ConnCore::apply_keep_alive() {
  if (conn == nullptr) return;
  const std::int64_t keep = ep->transport.keep_alive.count();
  const std::int64_t probe = ep->probe_ns.load(std::memory_order_relaxed);
  // Probes are keep-alives that come sooner: none on a connection without keep-alives.
  if (keep <= 0) return;
  const std::int64_t every = peer_waits > 0 && probe > 0 ? std::min(keep, probe) : keep;
  ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(every));
}

std::string ConnCore::closed_text() const {
  if (close_info) return "connection closed: " + close_info->to_string();
  return "connection is not established";
}

void ConnCore::schedule_write() {
  if (write_scheduled) return;
  write_scheduled = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    self->write_scheduled = false;
    self->write_pass(now_ts());
  });
}

void ConnCore::on_read(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                       ngtcp2_tstamp now) {
  if (state == State::Closing) {
    // Replay the close for the 1st, 2nd, 4th, 8th... packet only: two ends that closed at once would
    // otherwise answer each other's close packets for the whole closing period.
    ++closing_rx;
    if (!close_pkt.empty() && (closing_rx & (closing_rx - 1)) == 0)
      ep->send_raw(*sock, ps.path, close_pkt.data(), close_pkt.size());
    return;
  }
  if (state != State::Handshaking && state != State::Established) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now);
  if (rv == 0) {
    if (!first_flight.empty()) std::vector<std::uint8_t>().swap(first_flight);
    last_heard.store(now, std::memory_order_relaxed);
    pto.store(ngtcp2_conn_get_pto(conn), std::memory_order_relaxed);
    silent_for.reset();
    return;
  }
  auto self = shared_from_this();
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(CloseInfo{CloseInfo::Kind::LocalError, 0, "connection dropped"}, false);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      std::string why = fmt::format("TLS handshake failed: {}(local TLS alert {}: {})",
                                    tls_reason ? *tls_reason + " " : "", alert, name ? name : "unknown");
      if (!failure) failure = why;
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
      close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, 0x100u + alert, why}, now);
      return;
    }
    default: {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
      close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, ce.error_code, ngtcp2_strerror(rv)}, now);
      return;
    }
  }
}

void ConnCore::close_local(CloseInfo::Kind kind, std::uint64_t code, const std::string& reason, bool app) {
  if (state != State::Handshaking && state != State::Established) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
  if (app)
    ngtcp2_connection_close_error_set_application_error(&ce, code, r, reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&ce, code, r, reason.size());
  close_with(ce, CloseInfo{kind, code, reason}, now_ts());
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ce, CloseInfo info, ngtcp2_tstamp now) {
  if (state != State::Handshaking && state != State::Established) return;
  auto self = shared_from_this();
  // A close packet is small; only an Initial one is padded, and that to the handshake size.
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  ngtcp2_pkt_info pi{};
  ngtcp2_path_storage wps;
  ngtcp2_path_storage_zero(&wps);
  auto n = ngtcp2_conn_write_connection_close(conn, &wps.path, &pi, buf.data(), buf.size(), &ce, now);
  bool linger_period = false;
  if (n > 0) {
    close_pkt.assign(buf.begin(), buf.begin() + n);
    ep->send_raw(*sock, ps.path, close_pkt.data(), close_pkt.size());
    linger_period = !ep->closed;
  }
  if (!handshake_done && !failure) failure = info.to_string();
  finish(std::move(info), linger_period, State::Closing);
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn, &ce);
  CloseInfo info;
  std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
  if (reset_received)
    info = CloseInfo{CloseInfo::Kind::StatelessReset, 0, ""};
  else if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    info = CloseInfo{CloseInfo::Kind::PeerApplication, ce.error_code, reason};
  else
    info = CloseInfo{CloseInfo::Kind::PeerTransport, ce.error_code, reason};
  if (!handshake_done && !failure) failure = info.to_string();
  finish(std::move(info), !ep->closed, State::Draining);
}

void ConnCore::finish(CloseInfo info, bool linger_period, State next) {
  auto self = shared_from_this();
  if (!close_info) close_info = std::move(info);
  if (!handshake_done && !failure) failure = close_info->to_string();
  timer.cancel();
  silence_timer.cancel();
  timer_at = timer_armed = UINT64_MAX;
  changed.notify();
  for (auto& [id, s] : streams) s->changed.notify();
  for (auto& s : accept_queue) s->changed.notify();
  if (!linger_period) {
    teardown();
    return;
  }
  state = next;
  // Keep answering (closing) or absorbing (draining) the peer's packets for three probe timeouts.
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  // Closing replays the stored close packet and draining only absorbs: neither needs the transport or
  // the TLS session, which would otherwise stay for the whole period (tens of ms per closed connection).
  release_transport();
  linger.expires_after(std::max<std::chrono::nanoseconds>(pto * 3, std::chrono::milliseconds(10)));
  linger.async_wait(asio::bind_executor(ep->strand, [self](const asio::error_code&) { self->teardown(); }));
}

void ConnCore::teardown() {
  if (state == State::Gone) return;
  auto self = shared_from_this();
  state = State::Gone;
  if (!close_info) close_info = CloseInfo{CloseInfo::Kind::LocalError, 0, "connection dropped"};
  if (!handshake_done && !failure) failure = close_info->to_string();
  timer.cancel();
  timer_at = timer_armed = UINT64_MAX;
  linger.cancel();
  for (const auto& cid : routes) {
    auto it = ep->routes.find(cid);
    if (it != ep->routes.end() && it->second.lock().get() == this) ep->routes.erase(it);
  }
  routes.clear();
  for (const auto& t : tokens) ep->reset_tokens.erase(t);
  tokens.clear();
  sendq.clear();
  ep->leave_half_open(*this);
  // Nothing reads the transport any more: its memory goes back now, not when the last handle drops.
  release_transport();
  std::vector<std::uint8_t>().swap(close_pkt);
  changed.notify();
  for (auto& [id, s] : streams) s->changed.notify();
  ep->conns.erase(self);
  ep->sync_counts();
}

void ConnCore::release_transport() {
  leave_pool();
  if (conn) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (session) gnutls_deinit(session);
  session = nullptr;
  std::vector<std::uint8_t>().swap(blocked_buf);
}

void ConnCore::resend_first_flight() {
  if (state != State::Handshaking || handshake_done || first_flight.empty() ||
      last_heard.load(std::memory_order_relaxed) != 0)
    return;
  int err = 0;
  // A copy that meets a full socket buffer is dropped, as the path may drop it.
  (void)ep->send(*sock, ps.path, first_flight.data(), first_flight.size(), first_flight_seg, &err);
}

void ConnCore::fail_handshake(std::string why) {
  if (!failure) failure = std::move(why);
}

void ConnCore::arm_timer() {
  if (state != State::Handshaking && state != State::Established) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  timer_at = exp;
  if (exp == UINT64_MAX) {
    if (timer_armed != UINT64_MAX) timer.cancel();
    timer_armed = UINT64_MAX;
    return;
  }
  // The expiry moves on with nearly every packet. A wait that ends sooner stays: its handler re-arms for
  // the later time, which costs far less than resetting the timer each time.
  if (timer_armed <= exp) return;
  timer_armed = exp;
  timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(exp)));
  timer.async_wait(
      asio::bind_executor(ep->strand, [self = shared_from_this(), exp](const asio::error_code& ec) {
        if (ec || self->timer_armed != exp) return;
        self->timer_armed = UINT64_MAX;
        if (self->timer_at == UINT64_MAX) return;
        auto now = now_ts();
        if (now < self->timer_at) {
          self->arm_timer();
          return;
        }
        self->timer_at = UINT64_MAX;
        self->on_timer(now);
      }));
}

void ConnCore::on_timer(ngtcp2_tstamp now) {
  if (state != State::Handshaking && state != State::Established) return;
  auto self = shared_from_this();
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == 0) {
    write_pass(now);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(CloseInfo{CloseInfo::Kind::IdleTimeout, 0, ""}, false, State::Gone);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(CloseInfo{CloseInfo::Kind::HandshakeTimeout, 0, ""}, false, State::Gone);
  } else {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, ce.error_code, ngtcp2_strerror(rv)}, now);
  }
}

void ConnCore::retry_blocked() {
  tx_blocked = false;
  if (state != State::Handshaking && state != State::Established) return;
  int err = 0;
  if (!blocked_buf.empty()) {
    if (!ep->send(*sock, ps.path, blocked_buf.data(), blocked_buf.size(), blocked_seg, &err)) {
      block_on_socket();
      return;
    }
    blocked_buf.clear();
  }
  write_pass(now_ts());
}

void ConnCore::block_on_socket() {
  tx_blocked = true;
  sock->sock.async_wait(asio::ip::udp::socket::wait_write,
                        asio::bind_executor(ep->strand, [self = shared_from_this()](const asio::error_code&) {
                          self->retry_blocked();
                        }));
}

namespace {

// A stream's chunks one write hands to ngtcp2 at most.
constexpr std::size_t MAX_WRITE_VECS = 16;

// The unsent bytes of a stream, as ngtcp2 vectors into its chunks.
struct StreamSlice {
  std::array<ngtcp2_vec, MAX_WRITE_VECS> vec{};
  std::size_t nvec = 0;
  std::uint64_t remaining = 0;  // the bytes the vectors hold
  bool fin = false;             // they are the last of the stream
};

// Packets collected in the endpoint's transmit buffer for one (GSO) send.
struct TxBatch {
  std::size_t len = 0;   // bytes
  std::size_t nseg = 0;  // packets
  std::size_t seg = 0;   // the size of each packet but the last, which may be shorter
};

// The stream at the head of the send queue that has something to send, or none; the streams before it
// that have nothing leave the queue.
std::shared_ptr<StreamCore> next_send_stream(std::deque<std::shared_ptr<StreamCore>>& sendq) {
  while (!sendq.empty()) {
    auto& f = sendq.front();
    if (f->closed || f->send_reset || f->send_blocked || !f->has_unsent()) {
      f->in_sendq = false;
      sendq.pop_front();
      continue;
    }
    return f;
  }
  return nullptr;
}

StreamSlice unsent_slice(StreamCore& s) {
  StreamSlice slice;
  std::uint64_t off = s.sent;
  for (auto& ch : s.chunks) {
    std::uint64_t end = ch.offset + ch.data.size();
    if (end <= off) continue;
    if (slice.nvec == MAX_WRITE_VECS) break;
    std::size_t start = static_cast<std::size_t>(off - ch.offset);
    ngtcp2_vec& v = slice.vec[slice.nvec++];
    v.base = ch.data.data() + start;
    v.len = ch.data.size() - start;
    slice.remaining += v.len;
    off = end;
  }
  slice.fin = s.fin_requested && s.sent + slice.remaining == s.written;
  return slice;
}

// Counts the `ndatalen` bytes of the slice ngtcp2 took (none when negative).
void account_sent(StreamCore* s, const StreamSlice& slice, ngtcp2_ssize ndatalen) {
  if (!s || ndatalen < 0) return;
  s->sent += static_cast<std::uint64_t>(ndatalen);
  if (slice.fin && static_cast<std::uint64_t>(ndatalen) == slice.remaining) s->fin_sent = true;
  if (ndatalen > 0) s->note_in_flight();
}

// Takes a stream ngtcp2 will not write to now (flow control, its send side shut, gone) out of the send
// queue and wakes its writers; false when `nw` is no such refusal.
bool drop_refused_stream(ConnCore& c, StreamCore& s, ngtcp2_ssize nw) {
  if (nw != NGTCP2_ERR_STREAM_DATA_BLOCKED && nw != NGTCP2_ERR_STREAM_SHUT_WR &&
      nw != NGTCP2_ERR_STREAM_NOT_FOUND)
    return false;
  if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) s.send_blocked = true;
  // ngtcp2 shuts the send side itself when the peer sends STOP_SENDING.
  if (nw == NGTCP2_ERR_STREAM_SHUT_WR && !s.send_reset) {
    s.stopped_by_peer = true;
    s.note_in_flight();
  }
  s.changed.notify();
  s.in_sendq = false;
  c.sendq.pop_front();
  return true;
}

// Sends the collected batch; false when the socket buffer is full (the batch is kept in blocked_buf).
bool flush_batch(ConnCore& c, TxBatch& b) {
  if (b.nseg == 0) return true;
  auto& buf = c.ep->txbuf;
  int err = 0;
  bool ok = c.ep->send(*c.sock, c.ps.path, buf.data(), b.len, b.seg, &err);
  if (!ok) {
    c.blocked_buf.assign(buf.begin(), buf.begin() + b.len);
    c.blocked_seg = b.seg;
  }
  b = TxBatch{};
  return ok;
}

// Adds the `n`-byte packet just written at the batch's end, sending the batch first when the packet is
// larger than its others and after when the batch is complete. False when a send met a full socket buffer.
bool add_packet(ConnCore& c, TxBatch& b, std::size_t n, std::size_t max_segs, std::size_t path_max) {
  auto& buf = c.ep->txbuf;
  // A GSO batch is equal-sized packets, only the last one may be shorter.
  if (b.nseg > 0 && n > b.seg) {
    std::vector<std::uint8_t> tmp(buf.data() + b.len, buf.data() + b.len + n);
    if (!flush_batch(c, b)) return false;
    std::memcpy(buf.data(), tmp.data(), n);
  }
  if (b.nseg == 0) b.seg = n;
  b.len += n;
  ++b.nseg;
  if (n < b.seg || b.nseg >= max_segs || n > path_max) return flush_batch(c, b);
  return true;
}

// Pace only once a round trip was measured: before it the pacing rate comes from the 333 ms initial
// RTT, which holds the second packet of a handshake flight back by tens of milliseconds. Loopback
// peers are not paced: there is no link queue to spare, and the pacing timer's wake-ups between
// bursts cost more than they spread.
void update_pacing(ConnCore& c, ngtcp2_tstamp ts) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c.conn, &cs);
  if (c.max_payload <= MAX_UDP_PAYLOAD && cs.first_rtt_sample_ts != UINT64_MAX && cs.first_rtt_sample_ts != 0)
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

}  // namespace

void ConnCore::write_pass(ngtcp2_tstamp ts) {
  if (state != State::Handshaking && state != State::Established) return;
  if (tx_blocked) return;
  auto self = shared_from_this();
  std::size_t path_max = std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200);
  // Until the handshake is done a datagram may carry an Initial packet, which ngtcp2 pads to the whole
  // buffer it is given: with the loopback size that is 30 KiB of padding to seal, copy and open per flight.
  const std::size_t pkt_max = handshake_done ? max_payload : std::min(max_payload, MAX_UDP_PAYLOAD);
  std::size_t max_segs = std::min<std::size_t>(64, 65000 / pkt_max);
  TxBatch batch;
  int packets = 0;
  bool more = false;

  for (;;) {
    std::shared_ptr<StreamCore> s = next_send_stream(sendq);
    const StreamSlice slice = s ? unsent_slice(*s) : StreamSlice{};
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (slice.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    std::uint8_t* dst = ep->txbuf.data() + batch.len;
    auto nw = ngtcp2_conn_writev_stream(conn, nullptr, &pi, dst, pkt_max, &ndatalen, flags, s ? s->id : -1,
                                        slice.nvec ? slice.vec.data() : nullptr, slice.nvec, ts);
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE) {
        account_sent(s.get(), slice, ndatalen);
        continue;
      }
      if (s && drop_refused_stream(*this, *s, nw)) continue;
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, static_cast<int>(nw), nullptr, 0);
      flush_batch(*this, batch);
      close_with(ce,
                 CloseInfo{CloseInfo::Kind::LocalError, ce.error_code, ngtcp2_strerror(static_cast<int>(nw))},
                 ts);
      return;
    }
    account_sent(s.get(), slice, ndatalen);
    if (nw == 0) break;
    if (s && !sendq.empty() && sendq.front() == s) {  // round robin between streams
      sendq.pop_front();
      sendq.push_back(s);
    }
    if (!add_packet(*this, batch, static_cast<std::size_t>(nw), max_segs, path_max)) {
      block_on_socket();
      return;
    }
    if (++packets >= MAX_PACKETS_PER_PASS) {
      more = true;
      break;
    }
  }
  if (!is_server && first_flight.empty() && batch.nseg > 0 &&
      last_heard.load(std::memory_order_relaxed) == 0) {
    first_flight.assign(ep->txbuf.begin(), ep->txbuf.begin() + static_cast<std::ptrdiff_t>(batch.len));
    first_flight_seg = batch.seg;
  }
  if (!flush_batch(*this, batch)) {
    block_on_socket();
    return;
  }
  update_pacing(*this, ts);
  arm_timer();
  if (more) schedule_write();
}

ConnToken::~ConnToken() {
  auto c = core;
  asio::post(c->ep->strand, [c] { c->close_local(CloseInfo::Kind::Local, 0, "", true); });
}

tl::expected<std::shared_ptr<ConnCore>, std::string> start_client(const std::shared_ptr<EndpointCore>& ep,
                                                                  const asio::ip::udp::endpoint& to,
                                                                  const Key32& expected,
                                                                  const std::string& alpn) {
  Socket* sock = nullptr;
  for (auto& s : ep->sockets)
    if (s->local.protocol() == to.protocol()) sock = s.get();
  if (!sock) return tl::unexpected(fmt::format("no local socket can reach {}", to.address().to_string()));
  auto c = std::make_shared<ConnCore>(ep, false, sock);
  c->expected_id = expected;
  c->remote = to;
  c->max_payload = max_payload_to(c->remote, ep->transport.loopback_shortcuts);
  asio::ip::udp::endpoint local = sock->wildcard ? source_for(to, sock->local.port()) : sock->local;
  ngtcp2_path_storage_init(&c->ps, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           const_cast<sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()), nullptr);
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = CID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, CID_LEN);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, CID_LEN);
  ngtcp2_settings st;
  fill_settings(st, ep->transport, c->max_payload, now_ts());
  ngtcp2_transport_params params;
  fill_params(params, ep->transport, false);
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                  nullptr, c.get());
  if (rv != 0) return tl::unexpected(fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
  auto session = ep->tls->new_session(false, {alpn}, &c->conn_ref);
  if (!session) return tl::unexpected(session.error().text);
  c->session = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  c->apply_keep_alive();
  ep->conns.insert(c);
  c->add_route(cid_key(scid.data, scid.datalen));
  c->write_pass(now_ts());
  return c;
}

}  // namespace kiv::quic
