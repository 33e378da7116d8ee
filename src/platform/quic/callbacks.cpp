// ngtcp2 callback glue: the C callbacks that turn library events into connection and stream state,
// and the settings and transport parameters every connection starts from.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/quic/core.hpp"

namespace kiv::quic {

namespace {

ConnCore* conn_of(void* ud) {
  return static_cast<ConnCore*>(ud);
}
StreamCore* stream_of(void* sud) {
  return static_cast<StreamCore*>(sud);
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  c->alpn = negotiated_alpn(c->session);
  if (c->is_server) {
    c->ep->leave_half_open(*c);
    c->handshake_done = true;
    c->state = ConnCore::State::Established;
    c->grant_credit();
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
    c->grant_credit();
    c->changed.notify();
  }
  return 0;
}

StreamCore* find_stream(void* ud, std::int64_t sid, void* sud) {
  if (sud) return stream_of(sud);
  auto* c = conn_of(ud);
  auto it = c->streams.find(sid);
  return it == c->streams.end() ? nullptr : it->second.get();
}

// Faults in the whole pages of a fresh receive buffer with one call. A reader that keeps what it reads
// (a stream log) makes every buffer fresh, and page by page first touches cost far more than this on
// virtual machines. Kernels without the advice refuse it and the pages fault in as they are written.
void prefault(std::vector<std::uint8_t>& buf) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t page = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(buf.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + buf.capacity()) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)buf;
#endif
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  auto* s = find_stream(ud, sid, sud);
  if (!s) return 0;
  if (s->stopped_locally) {
    s->conn->consumed(*s, len);
    return 0;
  }
  if (len) {
    // Coalesce packets into larger buffers: one allocation per packet costs more than the copy.
    constexpr std::size_t COALESCE = 64u << 10;
    if (!s->recv.empty() && s->recv.back().size() + len <= COALESCE) {
      s->recv.back().insert(s->recv.back().end(), data, data + len);
    } else {
      s->recv.push_back(s->conn->ep->take_buf());
      auto& buf = s->recv.back();
      if (buf.capacity() < std::max(COALESCE, len)) {
        buf.reserve(std::max(COALESCE, len));
        prefault(buf);
      }
      buf.assign(data, data + len);
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->changed.notify();
  return 0;
}

int cb_stream_open(ngtcp2_conn* conn, std::int64_t sid, void* ud) {
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto* c = conn_of(ud);
  // A stream opened after the limits were raised gets the normal window at once.
  if (c->limits_raised_by.stream_data > 0)
    ngtcp2_conn_extend_max_stream_offset(conn, sid, c->limits_raised_by.stream_data);
  auto s = c->make_stream(sid);
  s->awaiting_accept = true;
  c->accept_queue.push_back(std::move(s));
  c->changed.notify();
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud, void* sud) {
  auto* c = conn_of(ud);
  bool unaccepted = false;
  if (auto* s = find_stream(ud, sid, sud)) {
    s->closed = true;
    s->note_in_flight();
    unaccepted = s->awaiting_accept;
    s->credit_owed = unaccepted;
    s->changed.notify();
  }
  c->streams.erase(sid);
  // One stream per request: the peer gets a new stream for every one that ends and was accepted.
  if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid) && !unaccepted)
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

int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void* sud) {
  auto* s = find_stream(ud, sid, sud);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  s->note_in_flight();
  s->acked_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().data.size() <= s->acked) {
    s->conn->ep->give_buf(std::move(s->chunks.front().data));
    s->chunks.pop_front();
  }
  s->changed.notify();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) {
    it->second->send_blocked = false;
    c->queue_send(it->second);
  }
  return 0;
}

int cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  // Only a handed-out connection opens streams; during the handshake the wake would only stir the dial.
  auto* c = conn_of(ud);
  if (c->handshake_done) c->changed.notify();
  return 0;
}

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = conn_of(ud);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                   c->ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->add_route(cid_key(cid->data, cid->datalen));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  conn_of(ud)->drop_route(cid_key(cid->data, cid->datalen));
  return 0;
}

// Stateless resets carry a random connection id: they are found by the peer's reset token.
int cb_dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                   void* ud) {
  if (!token) return 0;
  auto* c = conn_of(ud);
  std::string key(reinterpret_cast<const char*>(token), NGTCP2_STATELESS_RESET_TOKENLEN);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    c->ep->reset_tokens[key] = c->weak_from_this();
    c->tokens.insert(key);
  } else {
    c->ep->reset_tokens.erase(key);
    c->tokens.erase(key);
  }
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  conn_of(ud)->reset_received = true;
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(static_cast<TlsPeer*>(ref->user_data))->conn;
}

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

void fill_settings(ngtcp2_settings& st, const TransportConfig& t, std::size_t max_payload,
                   ngtcp2_tstamp now) {
  ngtcp2_settings_default(&st);
  st.initial_ts = now;
  st.max_tx_udp_payload_size = max_payload;
  if (max_payload > MAX_UDP_PAYLOAD) {
    // Loopback: the path takes any size, there is no MTU to discover.
    st.no_tx_udp_payload_size_shaping = 1;
    st.no_pmtud = 1;
  }
  st.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count());
  // No connection window auto-tuning: connection credit grows only as ConnCore::grant_credit grants it,
  // so all of it is counted. Stream windows tune within the limits the peer was granted.
  st.max_window = 0;
  st.max_stream_window = t.limits.stream_data;
  // BBR models the path's rate and round trip, so a random loss costs a retransmission, not half the
  // window as under CUBIC: a pull over a link with 1% loss and 25 ms one way took 21 s under CUBIC and
  // 3.3 s under either BBR. Under loss the two BBRs are alike (5% / 50 ms: 5.9 s v2, 6.3 s v1); behind a
  // 20 Mbit/s bottleneck v2 used the whole rate where v1 reached 80%. ngtcp2 1.0 dropped v2 (its BBR
  // became v3 later); BBR stands in there.
#if NGTCP2_VERSION_NUM < 0x010000
  st.cc_algo = NGTCP2_CC_ALGO_BBR2;
#else
  st.cc_algo = NGTCP2_CC_ALGO_BBR;
#endif
}

const StreamLimits& first_limits(const TransportConfig& t, bool server) {
  return server && t.before_open ? *t.before_open : t.limits;
}

// With a pool, no more than its floor: the rest is granted once the handshake is done, as far as the
// pool allows, in steps ngtcp2 always sends (credit_grant: it sends MAX_DATA once the increase passes
// half of this).
std::uint64_t initial_credit(const TransportConfig& t, bool server) {
  const std::uint64_t first = first_limits(t, server).max_data;
  return t.recv_pool ? std::min(first, t.recv_pool->floor()) : first;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& t, bool server) {
  const StreamLimits& first = first_limits(t, server);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.limits.stream_data;
  p.initial_max_stream_data_bidi_remote = first.stream_data;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = initial_credit(t, server);
  p.initial_max_streams_bidi = first.streams_bidi;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count());
}

}  // namespace kiv::quic
