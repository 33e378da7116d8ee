/*
 * Runs QUIC connections over UDP sockets, with ngtcp2 as the protocol engine and GnuTLS for the
 * handshake. Incoming datagrams go from the endpoint's read loop through a table of connection ids
 * to a connection, which feeds them to ngtcp2; the engine answers through callbacks that update
 * streams and wake waiting coroutines. Outgoing data waits in a per-connection queue until a write
 * pass turns it into packets, batches them and sends them. Tables, queues and the shared receive
 * and send buffers are used without locks, so the work has to run on the endpoint's strand. A
 * connection starts out handshaking, becomes established, may linger as closing or draining, and
 * ends as gone, after which it no longer appears in the endpoint's tables.
 */
#include "platform/quic/core.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#ifndef UDP_SEGMENT
// Libc headers may lack these two names; the fallbacks are Linux's own option numbers.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kiv::quic {

namespace {

// Both start_client and accept_initial copy this into max_payload, which sizes each packet slot
// and decides how many packets fit in one batch.
constexpr std::size_t kMaxUdpPayload = 1452;

// Bounds one write_pass. When it is reached the pass posts a follow-up, so a busy connection gives
// other work on the strand a turn.
constexpr int kMaxPacketsPerPass = 512;

// Writes the high half of each byte first, so 0x3f becomes "3f".
std::string hex(const Key32& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// The pointer is the raw c.get() given to ngtcp2 at creation. It stays valid during callbacks
// because ~ConnCore is what deletes the ngtcp2 object.
ConnCore* conn_of(void* ud) { return static_cast<ConnCore*>(ud); }
StreamCore* stream_of(void* sud) { return static_cast<StreamCore*>(sud); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The server counts as established as soon as the TLS handshake completes. A client only records
// the negotiated protocol here and leaves the state change to cb_handshake_confirmed.
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  c->alpn = negotiated_alpn(c->session);
  if (c->is_server) {
    c->handshake_done = true;
    c->state = ConnCore::State::Established;
    c->changed.notify();
  }
  return 0;
}

// The dialler waits for HANDSHAKE_DONE: before it the server may still refuse the dialler's key.
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  if (!c->is_server) {
    c->handshake_done = true;
    c->state = ConnCore::State::Established;
    c->changed.notify();
  }
  return 0;
}

// Uses the pointer that make_stream attached to the stream, and falls back to the map when none is
// attached. The result can be null, so callers have to check it.
StreamCore* find_stream(void* ud, std::int64_t sid, void* sud) {
  if (sud) return stream_of(sud);
  auto* c = conn_of(ud);
  auto it = c->streams.find(sid);
  return it == c->streams.end() ? nullptr : it->second.get();
}

// Stores received bytes on the stream and wakes its reader. Flow-control credit is not returned
// here but in ConnCore::consumed, so a slow reader holds the peer back.
int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  auto* s = find_stream(ud, sid, sud);
  if (!s) return 0;
  // Nobody will read this data, so its credit goes back at once. Otherwise the discarded bytes
  // would use up the connection window that the other streams share.
  if (s->stopped_locally) {
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len) {
    // Coalesce packets into larger buffers: one allocation per packet costs more than the copy.
    constexpr std::size_t kCoalesce = 64u << 10;
    // The limit is 65536 bytes: with 60000 already in the last buffer a 1400-byte packet is
    // appended, while with 65000 it would reach 66400 and starts a new buffer.
    if (!s->recv.empty() && s->recv.back().size() + len <= kCoalesce) {
      s->recv.back().insert(s->recv.back().end(), data, data + len);
    } else {
      // A recycled buffer usually has the capacity already, so the reserve below then allocates
      // nothing.
      s->recv.push_back(s->conn->ep->take_buf());
      s->recv.back().reserve(std::max(kCoalesce, len));
      s->recv.back().assign(data, data + len);
    }
  }
  // Kept outside the length check because the end of a stream can arrive with no data.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->changed.notify();
  return 0;
}

// Called for streams the peer opens. The stream goes both into the connection's map and into
// accept_queue, so it outlives an early close until someone accepts it.
int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto* c = conn_of(ud);
  c->accept_queue.push_back(c->make_stream(sid));
  c->changed.notify();
  return 0;
}

// Marks the stream closed and wakes its users before erasing the map entry, because the erase may
// release the last reference. A copy still in sendq is discarded by write_pass when it sees the
// closed flag.
int cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud, void* sud) {
  auto* c = conn_of(ud);
  if (auto* s = find_stream(ud, sid, sud)) {
    s->closed = true;
    s->changed.notify();
  }
  c->streams.erase(sid);
  // One stream per request: the peer gets a new stream for every one that ends.
  if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void* sud) {
  if (auto* s = find_stream(ud, sid, sud)) {
    s->reset_by_peer = code;
    s->changed.notify();
  }
  return 0;
}

// Releases send buffers once the peer has confirmed them. ngtcp2 refers to the chunk memory for
// retransmission instead of copying it, so a chunk must stay untouched until then. With chunks
// covering 0-1000 and 1000-1500, an acknowledgement up to 1200 frees the first and keeps the
// second, whose end at 1500 is not reached.
int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void* sud) {
  auto* s = find_stream(ud, sid, sud);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().data.size() <= s->acked) {
    s->conn->ep->give_buf(std::move(s->chunks.front().data));
    s->chunks.pop_front();
  }
  s->changed.notify();
  return 0;
}

// The peer has raised the stream's limit, so the block set by write_pass is lifted. The flag has
// to be cleared first, since queue_send refuses a blocked stream.
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) {
    it->second->send_blocked = false;
    c->queue_send(it->second);
  }
  return 0;
}

// Wakes coroutines on the connection's signal, as the peer now allows more locally opened streams.
int cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud)->changed.notify();
  return 0;
}

// Issues a further connection id for this side. Its reset token is derived from the endpoint's
// secret and the id alone, which lets handle_datagram compute the same token later without any
// connection state. The route is added at once so that packets using the new id find this
// connection.
int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = conn_of(ud);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->add_route(cid_key(cid->data, cid->datalen));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  conn_of(ud)->drop_route(cid_key(cid->data, cid->datalen));
  return 0;
}

// Stateless resets carry a random connection id: they are found by the peer's reset token.
int cb_dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token, void* ud) {
  // Without a token there is nothing to index.
  if (!token) return 0;
  auto* c = conn_of(ud);
  std::string key(reinterpret_cast<const char*>(token), NGTCP2_STATELESS_RESET_TOKENLEN);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    // The endpoint's table is for lookup and the connection's own set is for clean-up: teardown
    // walks the set to remove what is left in the table.
    c->ep->reset_tokens[key] = c->weak_from_this();
    c->tokens.insert(key);
  } else {
    c->ep->reset_tokens.erase(key);
    c->tokens.erase(key);
  }
  return 0;
}

// Only leaves a mark. The read call then reports draining, and enter_draining uses the mark to
// tell a reset from an ordinary close by the peer.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  conn_of(ud)->reset_received = true;
  return 0;
}

// Cryptographic work goes to ngtcp2's GnuTLS helpers, and the cb_ functions handle ids, streams
// and state. The two sides differ only in how the first packets are processed: the server takes a
// client's Initial, the client creates one and can follow a Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.dcid_status = cb_dcid_status;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.acked_stream_data_offset = cb_acked;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_bidi;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

void fill_settings(ngtcp2_settings& st, const TransportConfig& t, std::size_t max_payload) {
  ngtcp2_settings_default(&st);
  // Must come from the same clock as the timestamps passed to later ngtcp2 calls, which compare
  // against it.
  st.initial_ts = now_ts();
  st.max_tx_udp_payload_size = max_payload;
  // ngtcp2 otherwise applies its own size limit, which would hold packets below a larger requested
  // payload.
  if (max_payload > kMaxUdpPayload) st.no_tx_udp_payload_size_shaping = 1;
  // ngtcp2 durations are nanoseconds and the count is passed on unconverted, so the configured
  // value has to be in nanoseconds too. The idle and keep-alive timeouts follow the same rule.
  st.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count());
  // Ceilings for window auto-tuning: 32 MiB per connection and 16 MiB per stream. The starting
  // windows are the smaller ones set in fill_params.
  st.max_window = 32u << 20;
  st.max_stream_window = 16u << 20;
  st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

// These limits are announced to the peer and bound what it may send. Zero unidirectional streams
// matches cb_stream_open, which handles bidirectional ones only.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 2u << 20;
  p.initial_max_stream_data_bidi_remote = 2u << 20;
  p.initial_max_stream_data_uni = 0;
  // At 8 MiB against 2 MiB per stream, four streams with unread data fill the connection window
  // and stall the others.
  p.initial_max_data = 8u << 20;
  // The peer starts with 128 streams and cb_stream_close grants one more for each of its streams
  // that ends, so the number open at once stays bounded.
  p.initial_max_streams_bidi = 128;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count());
}

// The constructor stored the pointer as a TlsPeer, so it has to be cast back to that type before
// going down to ConnCore. A direct cast from void would be wrong if the base does not sit at the
// start of the object.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(static_cast<TlsPeer*>(ref->user_data))->conn;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
  asio::ip::udp::endpoint ep;
  // The copy is capped at the size of an IPv6 address structure, which also covers the shorter
  // IPv4 one.
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, sizeof(sockaddr_in6)));
  ep.resize(len);
  return ep;
}

// The address the kernel would send from to reach `to` (for connections on a wildcard socket).
asio::ip::udp::endpoint source_for(const asio::ip::udp::endpoint& to, std::uint16_t port) {
  // Loopback of the target's family is the fallback when one of the socket calls below fails.
  asio::ip::udp::endpoint out = to.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), port)
                                                     : asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
  int fd = ::socket(to.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  // Connecting a UDP socket sends nothing. It makes the kernel choose a route, and with it the
  // source address that getsockname then reports.
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      out = to_endpoint(reinterpret_cast<sockaddr*>(&ss), len);
      // The probe socket got a port of its own, so the real socket's port replaces it.
      out.port(port);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Nanoseconds of the steady clock. arm_timer turns such values back into steady_timer time points,
// so both must stay on this clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The length is passed explicitly because an id is raw bytes and may contain zeros.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Returns false if the waiting coroutine was cancelled or the wait threw, and true otherwise. The
// timer's own error code does not decide the result. True carries no information about what
// changed, so a caller has to test its condition again after waking.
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
    : ep(std::move(e)), is_server(server), sock(s), changed(ep->strand), timer(ep->strand), linger(ep->strand) {
  // The TLS session receives the address of conn_ref and uses it to find the ngtcp2 connection, so
  // this object must stay at a fixed address.
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = static_cast<TlsPeer*>(this);
}

// Both pointers may still be null, because start_client and accept_initial drop the object when
// set-up fails half way.
ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// Returns a text to refuse the key and nothing to accept it. start_client sets expected_id; where
// it is unset the key is recorded without comparison. remote_id is written only on acceptance.
std::optional<std::string> ConnCore::on_peer_key(const Key32& key) {
  if (expected_id && key != *expected_id)
    return fmt::format("peer id mismatch: expected {}, got {}", hex(*expected_id), hex(key));
  remote_id = key;
  return std::nullopt;
}

// Kept until on_read builds its handshake error, where this text goes in front of the TLS alert.
void ConnCore::on_peer_key_error(const std::string& why) { tls_reason = why; }

// Records the id on both sides: the endpoint's table finds the connection, and the connection's
// own set lets teardown undo it. The table holds weak references, so a route does not keep a
// connection alive; the endpoint's conns set does that. Taking a weak reference requires that a
// shared_ptr already owns the object.
void ConnCore::add_route(const std::string& cid) {
  routes.insert(cid);
  ep->routes[cid] = weak_from_this();
  ep->sync_counts();
}

void ConnCore::drop_route(const std::string& cid) {
  routes.erase(cid);
  auto it = ep->routes.find(cid);
  // add_route overwrites existing entries, so the id may belong to another connection by now. Only
  // an entry that still leads here may be removed.
  if (it != ep->routes.end() && it->second.lock().get() == this) ep->routes.erase(it);
  ep->sync_counts();
}

// The map owns the stream, while ngtcp2 gets a raw pointer that comes back as sud in the
// callbacks. The entry must therefore stay until cb_stream_close erases it.
std::shared_ptr<StreamCore> ConnCore::make_stream(std::int64_t sid) {
  auto s = std::make_shared<StreamCore>(this, sid, ep->strand);
  streams[sid] = s;
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  return s;
}

// in_sendq keeps a stream from being queued twice. Nothing is sent from here: a caller outside the
// read path must also arrange a write, while after reads on_readable runs write_pass for the
// connection.
void ConnCore::queue_send(const std::shared_ptr<StreamCore>& s) {
  if (s->in_sendq || s->send_blocked || !s->has_unsent()) return;
  s->in_sendq = true;
  sendq.push_back(s);
}

// Called once the application has taken n bytes: reading 4096 bytes lets the peer send 4096 more
// on both the stream and the connection. The scheduled write carries the new limits to the peer.
void ConnCore::consumed(StreamCore& s, std::size_t n) {
  if (n == 0 || (state != State::Established && state != State::Handshaking)) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_write();
}

std::string ConnCore::closed_text() const {
  if (close_info) return "connection closed: " + close_info->to_string();
  return "connection is not established";
}

// Many requests within one turn collapse into a single posted pass.
void ConnCore::schedule_write() {
  if (write_scheduled) return;
  write_scheduled = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    // Cleared before the pass runs, since write_pass itself calls schedule_write when it stops at
    // its packet limit.
    self->write_scheduled = false;
    self->write_pass();
  });
}

// Feeds one datagram to ngtcp2, whose callbacks run inside the read call, and turns its errors
// into a close. Nothing is written on success; on_readable does that after it has drained the
// socket.
void ConnCore::on_read(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  if (state == State::Closing) {
    // The peer is still sending, so it may have missed the close. The saved packet is repeated for
    // each datagram that arrives.
    if (!close_pkt.empty()) ep->send_raw(*sock, ps.path, close_pkt.data(), close_pkt.size());
    return;
  }
  if (state != State::Handshaking && state != State::Established) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv == 0) return;
  // finish and teardown remove the connection from the endpoint, which may be its last owner. This
  // reference keeps the object valid until the method returns.
  auto self = shared_from_this();
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      // ngtcp2 asks for a silent drop: no close packet is sent and there is no linger period.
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
      // QUIC carries TLS alerts as error codes starting at 0x100, so alert 42 is reported as
      // 0x12a.
      close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, 0x100u + alert, why});
      return;
    }
    default: {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
      // The library error was mapped to a QUIC transport code just above, so ce.error_code is
      // valid only after that call.
      close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, ce.error_code, ngtcp2_strerror(rv)});
      return;
    }
  }
}

// Closes from this side. The app flag selects an application error code or a transport one. A
// connection that is already closing, draining or gone keeps its first outcome.
void ConnCore::close_local(CloseInfo::Kind kind, std::uint64_t code, const std::string& reason, bool app) {
  if (state != State::Handshaking && state != State::Established) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
  if (app)
    ngtcp2_connection_close_error_set_application_error(&ce, code, r, reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&ce, code, r, reason.size());
  close_with(ce, CloseInfo{kind, code, reason});
}

// Builds the close packet, sends it once and keeps it so that on_read can repeat it. If no packet
// could be written, or the endpoint itself is closed, there is nothing to linger for and finish
// tears the connection down at once.
void ConnCore::close_with(const ngtcp2_connection_close_error& ce, CloseInfo info) {
  if (state != State::Handshaking && state != State::Established) return;
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(max_payload);
  ngtcp2_pkt_info pi{};
  ngtcp2_path_storage wps;
  ngtcp2_path_storage_zero(&wps);
  auto n = ngtcp2_conn_write_connection_close(conn, &wps.path, &pi, buf.data(), buf.size(), &ce, now_ts());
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
  // Checked first because a stateless reset carries no close frame, so the error type would say
  // nothing about it.
  if (reset_received)
    info = CloseInfo{CloseInfo::Kind::StatelessReset, 0, ""};
  else if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    info = CloseInfo{CloseInfo::Kind::PeerApplication, ce.error_code, reason};
  else
    info = CloseInfo{CloseInfo::Kind::PeerTransport, ce.error_code, reason};
  if (!handshake_done && !failure) failure = info.to_string();
  finish(std::move(info), !ep->closed, State::Draining);
}

// Common end of every close path that goes through on_read, close_with, enter_draining or
// on_timer. The first close reason is kept, the protocol timer stops, and waiters wake up to see
// it. The next state applies only with a linger period; otherwise teardown moves straight to Gone.
void ConnCore::finish(CloseInfo info, bool linger_period, State next) {
  auto self = shared_from_this();
  if (!close_info) close_info = std::move(info);
  if (!handshake_done && !failure) failure = close_info->to_string();
  timer.cancel();
  timer_at = timer_armed = UINT64_MAX;
  changed.notify();
  for (auto& [id, s] : streams) s->changed.notify();
  // A stream the peer closed before it was accepted has left the map but may still sit in this
  // queue, so both are walked.
  for (auto& s : accept_queue) s->changed.notify();
  if (!linger_period) {
    teardown();
    return;
  }
  state = next;
  // Keep answering (closing) or absorbing (draining) the peer's packets for three probe timeouts.
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  // A probe timeout of 50 ms gives 150 ms, while one of 2 ms would give 6 ms and is raised to 10
  // ms.
  linger.expires_after(std::max<std::chrono::nanoseconds>(pto * 3, std::chrono::milliseconds(10)));
  // The error code is ignored on purpose: a cancelled wait also lands in teardown, which returns
  // at once if the state is already Gone.
  linger.async_wait(asio::bind_executor(ep->strand, [self](const asio::error_code&) { self->teardown(); }));
}

// Removes the connection from the endpoint's tables; a second call does nothing. The ngtcp2 and
// TLS objects stay allocated until the last reference goes and the destructor runs.
void ConnCore::teardown() {
  if (state == State::Gone) return;
  // conns.erase below may drop the last other owner while this method is still running.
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
  changed.notify();
  for (auto& [id, s] : streams) s->changed.notify();
  ep->conns.erase(self);
  ep->sync_counts();
}

void ConnCore::fail_handshake(std::string why) {
  if (!failure) failure = std::move(why);
}

// timer_at is the deadline wanted now and timer_armed is the one the pending wait was started for.
// With a wait armed for 100, a move to 140 changes only timer_at, and the handler re-arms when it
// fires at 100. A move to 60 replaces the wait, because it would fire too late. UINT64_MAX stands
// for no deadline in both.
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
  timer.async_wait(asio::bind_executor(ep->strand, [self = shared_from_this(), exp](const asio::error_code& ec) {
    // A replaced wait may have its handler already queued with a success code, so the error alone
    // does not reveal it. The captured deadline does.
    if (ec || self->timer_armed != exp) return;
    self->timer_armed = UINT64_MAX;
    if (self->timer_at == UINT64_MAX) return;
    if (now_ts() < self->timer_at) {
      self->arm_timer();
      return;
    }
    self->timer_at = UINT64_MAX;
    self->on_timer();
  }));
}

void ConnCore::on_timer() {
  if (state != State::Handshaking && state != State::Established) return;
  auto self = shared_from_this();
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == 0) {
    // Handling an expiry often leaves something to send, such as a probe or an acknowledgement,
    // and write_pass also arms the timer for the next deadline.
    write_pass();
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // Idle and handshake timeouts end without a close packet and without a linger period.
    finish(CloseInfo{CloseInfo::Kind::IdleTimeout, 0, ""}, false, State::Gone);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(CloseInfo{CloseInfo::Kind::HandshakeTimeout, 0, ""}, false, State::Gone);
  } else {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, ce.error_code, ngtcp2_strerror(rv)});
  }
}

// Runs when the socket may accept data again. The kept batch has to go before new packets are
// made; if it still does not fit, the wait starts over.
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
  write_pass();
}

// While tx_blocked is set write_pass returns at once, so no further wait is started and
// blocked_buf is not overwritten before it has been sent.
void ConnCore::block_on_socket() {
  tx_blocked = true;
  sock->sock.async_wait(asio::ip::udp::socket::wait_write,
                        asio::bind_executor(ep->strand, [self = shared_from_this()](const asio::error_code&) {
                          self->retry_blocked();
                        }));
}

// Each round picks the first sendable stream, offers its unsent chunks to ngtcp2 and gets back
// either a finished packet or a request for more content. Finished packets are collected in a
// batch that goes out in one call where the socket allows it. The loop ends when ngtcp2 has
// nothing to write or may not send now, when the socket is full, or at the packet limit.
void ConnCore::write_pass() {
  if (state != State::Handshaking && state != State::Established) return;
  if (tx_blocked) return;
  auto self = shared_from_this();
  ngtcp2_tstamp ts = now_ts();
  // Size currently confirmed for the path, never taken below 1200. Packets above it are treated
  // separately when batches are cut.
  std::size_t path_max = std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200);
  // With a payload of 1452 this gives min(64, 44) = 44 packets, or at most 63888 bytes in one
  // batch.
  std::size_t max_segs = std::min<std::size_t>(64, 65000 / max_payload);
  // The buffer belongs to the endpoint and is shared by its connections. That is why a batch that
  // could not be sent is copied into blocked_buf.
  auto& buf = ep->txbuf;
  std::size_t batch_len = 0, nseg = 0, seg = 0;
  int packets = 0;
  bool more = false;

  // Sends the collected batch; false when the socket buffer is full (the batch is kept).
  auto flush = [&]() -> bool {
    if (nseg == 0) return true;
    int err = 0;
    bool ok = ep->send(*sock, ps.path, buf.data(), batch_len, seg, &err);
    if (!ok) {
      blocked_buf.assign(buf.begin(), buf.begin() + batch_len);
      blocked_seg = seg;
    }
    batch_len = nseg = seg = 0;
    return ok;
  };

  for (;;) {
    std::shared_ptr<StreamCore> s;
    // Entries can go stale while queued, so they are checked here and dropped. If none is left, s
    // stays null and ngtcp2 is still called, because acknowledgements and handshake data need no
    // stream.
    while (!sendq.empty()) {
      auto& f = sendq.front();
      if (f->closed || f->send_reset || f->send_blocked || !f->has_unsent()) {
        f->in_sendq = false;
        sendq.pop_front();
        continue;
      }
      s = f;
      break;
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    bool fin = false;
    std::uint64_t remaining = 0;
    if (s) {
      std::uint64_t off = s->sent;
      // Chunks below the sent offset are kept for retransmission and skipped here. With sent at
      // 1500 and chunks 0-1000 and 1000-3000, the first is passed over and the second is offered
      // from its byte 500, 1500 bytes long.
      for (auto& ch : s->chunks) {
        std::uint64_t end = ch.offset + ch.data.size();
        if (end <= off) continue;
        if (nvec == 16) break;
        std::size_t start = static_cast<std::size_t>(off - ch.offset);
        vec[nvec].base = ch.data.data() + start;
        vec[nvec].len = ch.data.size() - start;
        remaining += vec[nvec].len;
        ++nvec;
        off = end;
      }
      // The end may be signalled only if the gathered pieces reach the last written byte. With
      // more than 16 chunks pending they fall short, and the signal waits for a later round.
      fin = s->fin_requested && s->sent + remaining == s->written;
    }
    // The MORE flag lets ngtcp2 keep a packet open when there is room left, so data from several
    // streams can share it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    std::uint8_t* dst = buf.data() + batch_len;
    auto nw = ngtcp2_conn_writev_stream(conn, nullptr, &pi, dst, max_payload, &ndatalen, flags,
                                        s ? s->id : -1, nvec ? vec : nullptr, nvec, ts);
    // A negative ndatalen means no stream frame was written. The end counts as sent only if ngtcp2
    // took all the bytes offered, since it leaves the mark off a partial write.
    auto account = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if (fin && static_cast<std::uint64_t>(ndatalen) == remaining) s->fin_sent = true;
    };
    if (nw < 0) {
      // The packet is still open, so batch_len must not move: the next call continues it at the
      // same place in the buffer.
      if (nw == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      // These errors concern one stream. It leaves the queue and the loop goes on with the rest; a
      // stream blocked by flow control returns through cb_extend_max_stream_data.
      if (s && (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
                nw == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->send_blocked = true;
        // ngtcp2 shuts the send side itself when the peer sends STOP_SENDING.
        if (nw == NGTCP2_ERR_STREAM_SHUT_WR && !s->send_reset) s->stopped_by_peer = true;
        s->changed.notify();
        s->in_sendq = false;
        sendq.pop_front();
        continue;
      }
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, static_cast<int>(nw), nullptr, 0);
      // Packets already built go out ahead of the close packet.
      flush();
      close_with(ce, CloseInfo{CloseInfo::Kind::LocalError, ce.error_code, ngtcp2_strerror(static_cast<int>(nw))});
      return;
    }
    account();
    if (nw == 0) break;
    if (s && !sendq.empty() && sendq.front() == s) {  // round robin between streams
      sendq.pop_front();
      sendq.push_back(s);
    }
    auto n = static_cast<std::size_t>(nw);
    // A GSO batch is equal-sized packets, only the last one may be shorter.
    if (nseg > 0 && n > seg) {
      // The larger packet has to start a new batch. It goes through a temporary because source and
      // target can overlap: after one 1200-byte packet, a 1452-byte one at offset 1200 reaches
      // past its own new place at the start.
      std::vector<std::uint8_t> tmp(dst, dst + n);
      if (!flush()) {
        block_on_socket();
        return;
      }
      std::memcpy(buf.data(), tmp.data(), n);
    }
    if (nseg == 0) seg = n;
    batch_len += n;
    ++nseg;
    ++packets;
    // A shorter packet must be the last of its batch, and a full batch has to go. One larger than
    // the path's confirmed size is sent right away, so that later packets of normal size are not
    // grouped with it.
    if (n < seg || nseg >= max_segs || n > path_max) {
      if (!flush()) {
        block_on_socket();
        return;
      }
    }
    if (packets >= kMaxPacketsPerPass) {
      more = true;
      break;
    }
  }
  if (!flush()) {
    block_on_socket();
    return;
  }
  // Tells ngtcp2 when this burst was sent, which it needs for pacing. The timer is armed
  // afterwards because sending changes the next expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
  if (more) schedule_write();
}

// Dropping the token closes the connection. This can happen on any thread, so the close is posted
// to the strand, and the captured reference keeps the connection alive until then.
ConnToken::~ConnToken() {
  auto c = core;
  asio::post(c->ep->strand, [c] { c->close_local(CloseInfo::Kind::Local, 0, "", true); });
}

// ---- EndpointCore ----

EndpointCore::~EndpointCore() = default;

// Returns a spare buffer emptied but with its capacity intact, or a vector without storage if
// there is none.
std::vector<std::uint8_t> EndpointCore::take_buf() {
  if (spare_bufs.empty()) return {};
  auto b = std::move(spare_bufs.back());
  spare_bufs.pop_back();
  b.clear();
  return b;
}

void EndpointCore::give_buf(std::vector<std::uint8_t>&& b) {
  constexpr std::size_t kMaxSpare = 64;  // 4 MiB of 64 KiB buffers at most
  constexpr std::size_t kBufSize = 64u << 10;
  // Only capacities from 65536 to 131072 bytes are kept. Smaller ones would have to grow again on
  // reuse and larger ones would tie up memory.
  if (spare_bufs.size() >= kMaxSpare || b.capacity() < kBufSize || b.capacity() > 2 * kBufSize) return;
  spare_bufs.push_back(std::move(b));
}

// Mirrors the table sizes into atomics, so they can be read without going through the strand.
// Relaxed order is enough because no other data depends on them. Code that changes either table
// has to call this afterwards.
void EndpointCore::sync_counts() {
  conn_count.store(conns.size(), std::memory_order_relaxed);
  route_count.store(routes.size(), std::memory_order_relaxed);
}

// Starts a single wait; on_readable starts the next one when it is done. The handler touches the
// socket only after checking for an error or a closed endpoint.
void EndpointCore::start_reading(Socket& s) {
  if (closed) return;
  s.sock.async_wait(asio::ip::udp::socket::wait_read,
                    asio::bind_executor(strand, [self = shared_from_this(), &s](const asio::error_code& ec) {
                      if (ec || self->closed) return;
                      self->on_readable(s);
                    }));
}

// Reads up to 64 times per turn so that a flood cannot hold the strand. If data is left, the new
// wait completes again soon. Connections are collected in a set, so each writes once for the whole
// turn and can answer many packets together.
void EndpointCore::on_readable(Socket& s) {
  std::set<std::shared_ptr<ConnCore>> touched;
  int fd = s.sock.native_handle();
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    iovec iov{rxbuf.data(), rxbuf.size()};
    alignas(cmsghdr) char ctrl[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Without a segment size from the kernel, the buffer holds one datagram. If it reports 1452
    // for 3500 received bytes, the loop below splits them into 1452, 1452 and 596.
    std::size_t gso = static_cast<std::size_t>(n);
    // On a wildcard socket this is not a concrete address. The packet information below replaces
    // it with the one the peer actually used, which send later needs as the source of replies.
    asio::ip::udp::endpoint local = s.local;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        if (v > 0) gso = static_cast<std::size_t>(v);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo pk{};
        std::memcpy(&pk, CMSG_DATA(cm), sizeof pk);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &pk.ipi_addr, 4);
        local = asio::ip::udp::endpoint(asio::ip::address_v4(b), s.local.port());
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pk{};
        std::memcpy(&pk, CMSG_DATA(cm), sizeof pk);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pk.ipi6_addr, 16);
        local = asio::ip::udp::endpoint(asio::ip::address_v6(b), s.local.port());
      }
    }
    std::size_t total = static_cast<std::size_t>(n);
    for (std::size_t off = 0; off < total; off += gso)
      handle_datagram(s, local, from, msg.msg_namelen, rxbuf.data() + off, std::min(gso, total - off), touched);
    if (closed) return;
  }
  for (auto& c : touched) c->write_pass();
  start_reading(s);
}

// Tries the cheapest match first: a known connection id, then a new connection from a long-header
// packet, then a reset token at the end of the packet. What remains is answered with a stateless
// reset. The path points into the caller's variables and is valid only during this call.
void EndpointCore::handle_datagram(Socket& s, const asio::ip::udp::endpoint& local, const sockaddr_storage& from,
                                   socklen_t fromlen, std::uint8_t* data, std::size_t len,
                                   std::set<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from));
  path.remote.addrlen = fromlen;

  ngtcp2_version_cid vc{};
  // Short-header packets do not state the length of their connection id, so the decoder has to be
  // told the length used here.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Answer only packets as large as a client's first flight (no amplification).
    if (closed || len < 1200) return;
    std::uint8_t out[256];
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
    // The ids trade places in the answer: the peer's source id becomes the destination.
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  sv, 1);
    if (n > 0) send_raw(s, path, out, static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = routes.find(key); it != routes.end()) {
    if (auto c = it->second.lock()) {
      c->on_read(path, data, len);
      touched.insert(c);
    }
    // Returns even when the weak reference has expired, so such a packet is neither taken for a
    // new connection nor answered with a reset.
    return;
  }
  // The top bit marks a long header, the form used during the handshake.
  if (data[0] & 0x80) {
    if (closed) return;
    if (auto c = accept_initial(s, path, data, len)) touched.insert(c);
    return;
  }
  if (len >= NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1) {
    // A stateless reset looks like an ordinary short packet whose last bytes are the token.
    std::string tok(reinterpret_cast<const char*>(data + len - NGTCP2_STATELESS_RESET_TOKENLEN),
                    NGTCP2_STATELESS_RESET_TOKENLEN);
    if (auto it = reset_tokens.find(tok); it != reset_tokens.end()) {
      if (auto c = it->second.lock()) {
        c->on_read(path, data, len);
        touched.insert(c);
      }
      return;
    }
  }
  // A packet for a connection we do not know: tell the peer with a stateless reset, always shorter than
  // the packet that caused it so that two endpoints cannot keep answering each other.
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16 + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (len <= kMinReset || vc.dcidlen != kCidLen) return;
  // A 100-byte packet gives a total of 99 and 82 random bytes; a 1200-byte one is capped at 128,
  // with 111 random bytes.
  std::size_t total = std::min<std::size_t>(len - 1, 128);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // Uses the same secret and id as when the id was issued, so a peer that remembers the token
  // recognises it although no connection state exists here any more.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  std::uint8_t rnd[128];
  std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rnd, randlen);
  std::uint8_t out[160];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rnd, randlen);
  if (n > 0) send_raw(s, path, out, static_cast<std::size_t>(n));
}

// Creates the server side of a connection from a client's first packet. The connection enters the
// endpoint's tables only after set-up has succeeded, so the early returns leave nothing to undo:
// the destructor frees what was built.
std::shared_ptr<ConnCore> EndpointCore::accept_initial(Socket& s, const ngtcp2_path& path, const std::uint8_t* data,
                                                       std::size_t len) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  if (incoming.size() >= 1024) return nullptr;  // nobody accepts: stop taking new attempts
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, &s);
  c->remote = to_endpoint(path.remote.addr, path.remote.addrlen);
  c->max_payload = kMaxUdpPayload;
  // The addresses are copied, because the path passed in refers to variables of the read loop.
  ngtcp2_path_storage_init(&c->ps, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                           nullptr);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_settings st;
  fill_settings(st, transport, c->max_payload);
  ngtcp2_transport_params params;
  fill_params(params, transport);
  // The client checks this against the id it first sent to. The reset token for the server's first
  // id also travels in these parameters; later ids get theirs in cb_get_new_cid.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                   reset_secret.size(), &scid) != 0)
    return nullptr;
  auto cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &st, &params, nullptr,
                             c.get()) != 0)
    return nullptr;
  auto session = tls->new_session(true, alpns, &c->conn_ref);
  if (!session) return nullptr;
  c->session = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  if (transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(transport.keep_alive.count()));
  conns.insert(c);
  c->add_route(cid_key(scid.data, scid.datalen));
  // Until it learns the server's id, the client keeps sending to the one it made up. Without this
  // second route, its next early packet would start another connection.
  c->add_route(cid_key(hd.dcid.data, hd.dcid.datalen));
  incoming.push_back(c);
  incoming_changed.notify();
  // ngtcp2_accept only examined the header, so the same datagram still has to be processed by the
  // new connection.
  c->on_read(path, data, len);
  return c;
}

// Sends len bytes as packets of seg bytes, the last of which may be shorter. False means the
// socket buffer is full and the caller should wait; other errors are put in err and the data
// counts as sent, to be recovered like a network loss.
bool EndpointCore::send(Socket& s, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                        std::size_t seg, int* err) {
  int fd = s.sock.native_handle();
  auto one = [&](const std::uint8_t* p, std::size_t n, std::size_t gso) -> int {
    iovec iov{const_cast<std::uint8_t*>(p), n};
    msghdr msg{};
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    std::size_t used = 0;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    // Segmentation is requested only if there is more than one packet's worth of data.
    if (gso && n > gso) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto v = static_cast<std::uint16_t>(gso);
      std::memcpy(CMSG_DATA(cm), &v, sizeof v);
      used += CMSG_SPACE(sizeof(std::uint16_t));
      cm = CMSG_NXTHDR(&msg, cm);
    }
    if (s.wildcard && cm) {
      // Reply from the address the peer reached us at.
      if (path.local.addr->sa_family == AF_INET) {
        in_pktinfo pk{};
        // For sending over IPv4 this field sets the source address. The interface index stays
        // zero, so routing still picks the interface.
        std::memcpy(&pk.ipi_spec_dst, &reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr, 4);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof pk);
        std::memcpy(CMSG_DATA(cm), &pk, sizeof pk);
        used += CMSG_SPACE(sizeof pk);
      } else if (path.local.addr->sa_family == AF_INET6) {
        in6_pktinfo pk{};
        std::memcpy(&pk.ipi6_addr, &reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr, 16);
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof pk);
        std::memcpy(CMSG_DATA(cm), &pk, sizeof pk);
        used += CMSG_SPACE(sizeof pk);
      }
    }
    // Shortened to the part actually filled, so the kernel does not parse the unused rest as
    // headers.
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  };
  if (s.gso && len > seg) {
    int e = one(data, len, seg);
    if (e == 0) return true;
    if (e == EAGAIN || e == EWOULDBLOCK) return false;
    // Only these three errors are taken as a refusal of segmentation. The code then falls through
    // and sends the same batch packet by packet.
    if (e != EIO && e != EINVAL && e != ENOPROTOOPT) {
      *err = e;
      return true;  // lost like any datagram; the transport recovers
    }
    s.gso = false;  // the kernel or device refuses segmentation offload: send one by one from now on
  }
  for (std::size_t off = 0; off < len; off += seg) {
    int e = one(data + off, std::min(seg, len - off), 0);
    if (e == EAGAIN || e == EWOULDBLOCK) return false;  // the rest goes as a loss
    if (e) *err = e;
  }
  return true;
}

// Passes len as the segment size, so the data goes out as one datagram. The result is ignored: a
// lost close, reset or version packet counts as a lost datagram.
void EndpointCore::send_raw(Socket& s, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  int err = 0;
  (void)send(s, path, data, len, len, &err);
}

namespace {

// The close a dropped endpoint asks for. The endpoint's table and its connections own each other until
// that close runs, so a runtime that stops before running it would leak them all: when it destroys the
// handler unrun (no worker runs any more), the close happens right there.
class CloseWhenDropped {
 public:
  explicit CloseWhenDropped(std::shared_ptr<EndpointCore> c) : core_(std::move(c)) {}
  // The source is left empty, so when asio moves the handler around, only the final holder
  // performs the close.
  CloseWhenDropped(CloseWhenDropped&& other) noexcept : core_(std::move(other.core_)) {}
  CloseWhenDropped& operator=(CloseWhenDropped&&) = delete;
  ~CloseWhenDropped() {
    if (!core_) return;
    // An exception leaving a destructor would end the program.
    try {
      core_->do_close(true);
    } catch (...) {
    }
  }
  void operator()() {
    // Emptied before the close runs, so the destructor finds nothing and does not close a second
    // time.
    auto c = std::move(core_);
    c->do_close(true);
  }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

EndpointToken::~EndpointToken() {
  auto c = core;
  asio::post(c->strand, CloseWhenDropped(c));
}

// Sets up the client side and sends its first packet. It uses the endpoint's tables and send
// buffer directly, so it must run on the strand. A returned connection is still handshaking;
// failures after this point show up in its own state.
tl::expected<std::shared_ptr<ConnCore>, std::string> start_client(const std::shared_ptr<EndpointCore>& ep,
                                                                  const asio::ip::udp::endpoint& to,
                                                                  const Key32& expected, const std::string& alpn) {
  Socket* sock = nullptr;
  // The loop does not stop at a match, so with several sockets of the right family the last one is
  // used.
  for (auto& s : ep->sockets)
    if (s->local.protocol() == to.protocol()) sock = s.get();
  if (!sock) return tl::unexpected(fmt::format("no local socket can reach {}", to.address().to_string()));
  auto c = std::make_shared<ConnCore>(ep, false, sock);
  c->expected_id = expected;
  c->remote = to;
  c->max_payload = kMaxUdpPayload;
  // ngtcp2 needs a concrete local address for its path, which a wildcard socket cannot provide.
  asio::ip::udp::endpoint local = sock->wildcard ? source_for(to, sock->local.port()) : sock->local;
  ngtcp2_path_storage_init(&c->ps, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           const_cast<sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()), nullptr);
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  // The destination id is a random placeholder that the server replaces with its own. Only the
  // source id gets a route below, since that is where the server's packets are addressed.
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  ngtcp2_settings st;
  fill_settings(st, ep->transport, c->max_payload);
  ngtcp2_transport_params params;
  fill_params(params, ep->transport);
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                  nullptr, c.get());
  if (rv != 0) return tl::unexpected(fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
  // The session needs conn_ref, which resolves to the ngtcp2 connection created just above, so the
  // order matters.
  auto session = ep->tls->new_session(false, {alpn}, &c->conn_ref);
  if (!session) return tl::unexpected(session.error().text);
  c->session = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  if (ep->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(ep->transport.keep_alive.count()));
  ep->conns.insert(c);
  c->add_route(cid_key(scid.data, scid.datalen));
  // Produces the first handshake packet and arms the timer that drives retransmission and the
  // handshake timeout.
  c->write_pass();
  return c;
}

}  // namespace kiv::quic
