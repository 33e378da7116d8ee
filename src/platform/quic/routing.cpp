// Endpoint routing: datagrams to connections by connection id or stateless-reset token, new
// connections from Initials, version negotiation and stateless resets for the rest.
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <asio/post.hpp>

#include "platform/quic/core.hpp"

namespace kiv::quic {

namespace {

// How long a Retry token stays good: one round trip is all a client needs.
constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 10 * NGTCP2_SECONDS;

// Half-open connections at once that make it worth returning the heap to the system once they are gone.
constexpr std::size_t TRIM_AFTER_HALF_OPEN = 32;

// The source address an Initial is counted under: the IP address without the port.
std::string address_key(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6)
    return cid_key(
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16);
  return cid_key(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr),
                 4);
}

}  // namespace

EndpointCore::~EndpointCore() = default;

std::vector<std::uint8_t> EndpointCore::take_buf() {
  if (spare_bufs.empty()) return {};
  auto b = std::move(spare_bufs.back());
  spare_bufs.pop_back();
  b.clear();
  return b;
}

void EndpointCore::give_buf(std::vector<std::uint8_t>&& b) {
  constexpr std::size_t MAX_SPARE = 64;  // 4 MiB of 64 KiB buffers at most
  constexpr std::size_t BUF_SIZE = 64u << 10;
  if (spare_bufs.size() >= MAX_SPARE || b.capacity() < BUF_SIZE || b.capacity() > 2 * BUF_SIZE) return;
  spare_bufs.push_back(std::move(b));
}

void EndpointCore::sync_counts() {
  conn_count.store(conns.size(), std::memory_order_relaxed);
  route_count.store(routes.size(), std::memory_order_relaxed);
}

void EndpointCore::handle_datagram(Socket& s, const asio::ip::udp::endpoint& local,
                                   const sockaddr_storage& from, socklen_t fromlen, std::uint8_t* data,
                                   std::size_t len, ngtcp2_tstamp now,
                                   std::set<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from));
  path.remote.addrlen = fromlen;

  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return;
  // Only version 1 is spoken. ngtcp2 parses the draft versions too, but a long-header packet of any
  // version but 1 (0 is Version Negotiation itself) gets Version Negotiation and no state.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION ||
      ((data[0] & 0x80) && vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1)) {
    send_version_negotiation(s, path, vc, len);
    return;
  }
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = routes.find(key); it != routes.end()) {
    if (auto c = it->second.lock()) {
      c->on_read(path, data, len, now);
      touched.insert(c);
    }
    return;
  }
  if (data[0] & 0x80) {
    if (closed) return;
    if (auto c = accept_initial(s, path, data, len, now)) touched.insert(c);
    return;
  }
  if (len >= NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1) {
    std::string tok(reinterpret_cast<const char*>(data + len - NGTCP2_STATELESS_RESET_TOKENLEN),
                    NGTCP2_STATELESS_RESET_TOKENLEN);
    if (auto it = reset_tokens.find(tok); it != reset_tokens.end()) {
      if (auto c = it->second.lock()) {
        c->on_read(path, data, len, now);
        touched.insert(c);
      }
      return;
    }
  }
  // A packet for a connection we do not know: tell the peer with a stateless reset, always shorter than
  // the packet that caused it so that two endpoints cannot keep answering each other.
  constexpr std::size_t MIN_RESET =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 16 + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (len <= MIN_RESET || vc.dcidlen != CID_LEN) return;
  std::size_t total = std::min<std::size_t>(len - 1, 128);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) !=
      0)
    return;
  std::uint8_t rnd[128];
  std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rnd, randlen);
  std::uint8_t out[160];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rnd, randlen);
  if (n > 0) send_raw(s, path, out, static_cast<std::size_t>(n));
}

std::shared_ptr<ConnCore> EndpointCore::accept_initial(Socket& s, const ngtcp2_path& path,
                                                       const std::uint8_t* data, std::size_t len,
                                                       ngtcp2_tstamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  if (incoming.size() >= 1024) return nullptr;  // nobody accepts: stop taking new attempts
  // A Retry token shows the client receives at its address; it names the connection id it first used.
  ngtcp2_cid odcid = hd.dcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, path.remote.addr,
                                         path.remote.addrlen, &hd.dcid, RETRY_TOKEN_LIFETIME, now) != 0) {
      initials_dropped.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    validated = true;
  }
  auto addr = address_key(path.remote.addr);
  auto from_addr = half_open_by_addr.find(addr);
  if (half_open >= admission.max_half_open ||
      (from_addr != half_open_by_addr.end() && from_addr->second >= admission.per_address)) {
    initials_dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (!validated && half_open >= admission.retry_above) {
    send_retry(s, path, hd, now);
    return nullptr;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, &s);
  c->remote = to_endpoint(path.remote.addr, path.remote.addrlen);
  c->max_payload = max_payload_to(c->remote, transport.loopback_shortcuts);
  ngtcp2_path_storage_init(&c->ps, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                           nullptr);
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, CID_LEN);
  ngtcp2_settings st;
  fill_settings(st, transport, c->max_payload, now);
  ngtcp2_transport_params params;
  fill_params(params, transport, true);
  params.original_dcid = odcid;
  if (validated) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    st.token = hd.token;
  }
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
  c->apply_keep_alive();
  conns.insert(c);
  enter_half_open(*c, std::move(addr));
  c->add_route(cid_key(scid.data, scid.datalen));
  c->add_route(cid_key(hd.dcid.data, hd.dcid.datalen));
  incoming.push_back(c);
  incoming_changed.notify();
  c->on_read(path, data, len, now);
  return c;
}

void EndpointCore::send_version_negotiation(Socket& s, const ngtcp2_path& path, const ngtcp2_version_cid& vc,
                                            std::size_t len) {
  // Answer only datagrams as large as a client's first flight (no amplification).
  if (closed || len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  std::uint8_t out[256];
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, sv, 1);
  if (n > 0) send_raw(s, path, out, static_cast<std::size_t>(n));
}

// A Retry costs one small packet and keeps nothing: the token carries the client's first connection id,
// bound to its address and sealed with the endpoint's token secret.
void EndpointCore::send_retry(Socket& s, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd,
                              ngtcp2_tstamp now) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = CID_LEN;
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, CID_LEN);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen =
      ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(), hd.version,
                                         path.remote.addr, path.remote.addrlen, &retry_scid, &hd.dcid, now);
  if (tokenlen < 0) return;
  std::uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  send_raw(s, path, out, static_cast<std::size_t>(n));
  retries_sent.fetch_add(1, std::memory_order_relaxed);
}

void EndpointCore::enter_half_open(ConnCore& c, std::string addr) {
  c.half_open = true;
  c.half_open_addr = std::move(addr);
  ++half_open_by_addr[c.half_open_addr];
  ++half_open;
  half_open_now.store(half_open, std::memory_order_relaxed);
  if (half_open > half_open_peak.load(std::memory_order_relaxed))
    half_open_peak.store(half_open, std::memory_order_relaxed);
  if (half_open >= TRIM_AFTER_HALF_OPEN) trim_when_calm = true;
}

void EndpointCore::leave_half_open(ConnCore& c) {
  if (!c.half_open) return;
  c.half_open = false;
  auto it = half_open_by_addr.find(c.half_open_addr);
  if (it != half_open_by_addr.end() && --it->second == 0) half_open_by_addr.erase(it);
  std::string().swap(c.half_open_addr);
  --half_open;
  half_open_now.store(half_open, std::memory_order_relaxed);
  if (half_open == 0 && trim_when_calm) {
    // A flood of attempts leaves the allocator holding their memory; hand it back once they are gone.
    trim_when_calm = false;
    if (half_open_by_addr.empty()) std::unordered_map<std::string, std::size_t>().swap(half_open_by_addr);
    asio::post(strand, [] { ::malloc_trim(0); });
  }
}

namespace {

// The close a dropped endpoint asks for. The endpoint's table and its connections own each other until
// that close runs, so a runtime that stops before running it would leak them all: when it destroys the
// handler unrun (no worker runs any more), the close happens right there.
class CloseWhenDropped {
 public:
  explicit CloseWhenDropped(std::shared_ptr<EndpointCore> c) : core_(std::move(c)) {}
  CloseWhenDropped(CloseWhenDropped&& other) noexcept : core_(std::move(other.core_)) {}
  CloseWhenDropped& operator=(CloseWhenDropped&&) = delete;
  ~CloseWhenDropped() {
    if (!core_) return;
    try {
      core_->do_close(true);
    } catch (...) {
    }
  }
  void operator()() {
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

}  // namespace kiv::quic
