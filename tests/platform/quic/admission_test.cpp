// What an endpoint does with Initials it does not take: Version Negotiation for versions it does not
// speak, Retry and dropping under a flood of half-open connections, both without keeping state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include <sys/socket.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/quic/test_support.hpp"
#include "platform/quic/tls.hpp"
#include "support/poll.hpp"

namespace kiv::quic {
namespace {

using namespace std::chrono_literals;
using testing::QuicTest;

using testing::kNet;

// Makes the first datagram of a dialling client: an Initial carrying a real ClientHello, under a
// fresh destination connection id each time, as a flood tool replaying a client's first flight does.
class InitialMaker : TlsPeer {
 public:
  InitialMaker() : tls_(*TlsContext::make(testing::random_key())) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<InitialMaker*>(static_cast<TlsPeer*>(r->user_data))->conn_;
    };
    ref_.user_data = static_cast<TlsPeer*>(this);
  }

  std::vector<std::uint8_t> make(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                                 std::uint32_t version = NGTCP2_PROTO_VER_V1) {
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(from.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(from.size());
    path.remote.addr = const_cast<sockaddr*>(to.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(to.size());
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_NONCE, d, n);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                  void*) {
      cid->datalen = len;
      gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
      gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    std::vector<std::uint8_t> out(1452);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &st, &params, nullptr, this) != 0)
      return {};
    auto session = tls_->new_session(false, {kNet}, &ref_);
    if (!session) return {};
    ngtcp2_conn_set_tls_native_handle(conn_, *session);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out.data(), out.size(), now());
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    gnutls_deinit(*session);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  std::optional<std::string> on_peer_key(const Key32&) override { return std::nullopt; }
  void on_peer_key_error(const std::string&) override {}
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  std::shared_ptr<TlsContext> tls_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
};

// A plain UDP socket that waits at most `limit` for a datagram.
struct RawSocket {
  asio::io_context io;
  asio::ip::udp::socket s;
  explicit RawSocket(asio::ip::udp::endpoint at = testing::v4_loopback()) : s(io, at) {}
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) {
    struct timeval tv {
      static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)
    };
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(2048);
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};

bool is_retry(const std::vector<std::uint8_t>& p) {
  return p.size() > 5 && (p[0] & 0x80) && ((p[0] >> 4) & 3) == 3 && p[1] == 0 && p[2] == 0 && p[3] == 0 &&
         p[4] == 1;
}

struct VersionCase {
  const char* name;
  std::uint32_t version;
  bool real_initial;  // a genuine Initial of that version, else a bare long header of 1,200 bytes
};

class QuicVersionNegotiation : public QuicTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(QuicVersionNegotiation, OtherVersionsGetVersionOneOfferedAndNoState) {
  auto server = bind({kNet});
  RawSocket raw;
  auto to = server.local_addrs().front();
  std::vector<std::uint8_t> pkt;
  if (GetParam().real_initial) {
    InitialMaker maker;
    pkt = maker.make(raw.s.local_endpoint(), to, GetParam().version);
    ASSERT_GE(pkt.size(), 1200u);
  } else {
    pkt.assign(1200, 0);
    pkt[0] = 0xc0;
    for (int i = 0; i < 4; ++i) pkt[1 + i] = static_cast<std::uint8_t>(GetParam().version >> (24 - 8 * i));
    pkt[5] = 8;
    pkt[14] = 8;
    for (int i = 0; i < 8; ++i)
      pkt[6 + i] = static_cast<std::uint8_t>(i + 1), pkt[15 + i] = static_cast<std::uint8_t>(0x10 + i);
  }
  // The client's connection ids, to find them swapped in the reply.
  std::uint8_t dcidlen = pkt[5];
  std::vector<std::uint8_t> dcid(pkt.begin() + 6, pkt.begin() + 6 + dcidlen);
  std::uint8_t scidlen = pkt[6 + dcidlen];
  std::vector<std::uint8_t> scid(pkt.begin() + 7 + dcidlen, pkt.begin() + 7 + dcidlen + scidlen);
  raw.s.send_to(asio::buffer(pkt), to);

  auto reply = raw.receive(5s);
  ASSERT_TRUE(reply.has_value()) << "no reply";
  auto& r = *reply;
  ASSERT_GE(r.size(), 7u + dcidlen + scidlen + 4u);
  EXPECT_TRUE(r[0] & 0x80);
  EXPECT_EQ((std::vector<std::uint8_t>(r.begin() + 1, r.begin() + 5)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  ASSERT_EQ(r[5], scidlen);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 6, r.begin() + 6 + scidlen), scid);
  ASSERT_EQ(r[6 + scidlen], dcidlen);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 7 + scidlen, r.begin() + 7 + scidlen + dcidlen), dcid);
  std::vector<std::uint32_t> offered;
  for (std::size_t off = 7u + scidlen + dcidlen; off + 4 <= r.size(); off += 4)
    offered.push_back(std::uint32_t(r[off]) << 24 | std::uint32_t(r[off + 1]) << 16 |
                      std::uint32_t(r[off + 2]) << 8 | r[off + 3]);
  EXPECT_EQ(offered, std::vector<std::uint32_t>{NGTCP2_PROTO_VER_V1});
  EXPECT_EQ(server.admission_stats().half_open_peak, 0u);
  EXPECT_EQ(server.connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicVersionNegotiation,
                         ::testing::Values(VersionCase{"Draft29", 0xff00001du, true},
                                           VersionCase{"Draft32", 0xff000020u, true},
                                           VersionCase{"Unknown", 0x1a2a3a4au, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FloodCase {
  const char* name;
  AdmissionLimits limits;
  int sources;     // flooding addresses 127.0.0.2 onwards
  int per_source;  // Initials from each, each under a new connection id
  bool retries;    // the flood is answered with Retries
};

class QuicFlood : public QuicTest, public ::testing::WithParamInterface<FloodCase> {};

// Clients that never answer flood the server with valid Initials while a good client dials. The
// half-open count stays within the bounds, the good client is served, and every half-open connection
// ends once its handshake times out.
TEST_P(QuicFlood, HalfOpenConnectionsStayBoundedAndAGoodClientIsServed) {
  const auto& c = GetParam();
  BindOptions o;
  o.secret = testing::random_key();
  o.alpns = {kNet};
  o.sockets = {testing::v4_loopback()};
  o.transport.handshake_timeout = 400ms;
  o.admission = c.limits;
  auto bound = Endpoint::bind(rt_->executor(), o);
  ASSERT_TRUE(bound) << bound.error().text;
  auto server = *bound;
  auto to = server.local_addrs().front();

  // The host's way: take every attempt at once and wait for its handshake.
  std::promise<Connection> served;
  auto served_fut = served.get_future();
  auto once = std::make_shared<std::atomic<bool>>(false);
  rt_->spawn([](Endpoint ep, std::promise<Connection>& p, std::shared_ptr<std::atomic<bool>> once,
                asyncrt::Runtime& rt) -> asio::awaitable<void> {
    for (;;) {
      auto inc = co_await ep.accept();
      if (!inc) break;
      rt.spawn([](Incoming in, std::promise<Connection>& p,
                  std::shared_ptr<std::atomic<bool>> once) -> asio::awaitable<void> {
        auto conn = co_await in.accept();
        if (conn && !once->exchange(true)) p.set_value(*conn);  // kept: dropping the last handle closes it
      }(std::move(*inc), p, once));
    }
  }(server, served, once, *rt_));

  std::vector<std::unique_ptr<RawSocket>> flooders;
  std::vector<std::vector<std::vector<std::uint8_t>>> packets(static_cast<std::size_t>(c.sources));
  InitialMaker maker;
  for (int i = 0; i < c.sources; ++i) {
    auto at = asio::ip::udp::endpoint(asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i)), 0);
    flooders.push_back(std::make_unique<RawSocket>(at));
    for (int k = 0; k < c.per_source; ++k) {
      packets[i].push_back(maker.make(flooders.back()->s.local_endpoint(), to));
      ASSERT_GE(packets[i].back().size(), 1200u);
    }
  }
  for (int k = 0; k < c.per_source; ++k)
    for (int i = 0; i < c.sources; ++i) flooders[i]->s.send_to(asio::buffer(packets[i][k]), to);

  // The good client dials from 127.0.0.1 while the flood is being handled.
  auto client = bind({kNet});
  auto dial = run(client.connect(PeerAddr{server.id(), {to}}, kNet));
  ASSERT_TRUE(dial) << dial.error().text;
  ASSERT_EQ(served_fut.wait_for(10s), std::future_status::ready);
  auto served_conn = served_fut.get();
  EXPECT_EQ(served_conn.remote_id(), client.id());

  const auto total = static_cast<std::uint64_t>(c.sources * c.per_source);
  auto st = server.admission_stats();
  EXPECT_LE(st.half_open_peak, c.limits.max_half_open);
  if (c.retries) {
    // Only the attempts before the threshold and the good client's validated one hold state.
    EXPECT_LE(st.half_open_peak, c.limits.retry_above + 1);
    ASSERT_TRUE(test::poll_until(
        [&] { return server.admission_stats().retries_sent >= total - c.limits.retry_above; }, 10s))
        << server.admission_stats().retries_sent;
    auto r = flooders.front()->receive(2s);
    bool saw_retry = false;
    while (r && !saw_retry) {
      saw_retry = is_retry(*r);
      r = flooders.front()->receive(100ms);
    }
    EXPECT_TRUE(saw_retry);
  } else {
    EXPECT_LE(
        st.half_open_peak,
        std::min(c.limits.max_half_open, c.limits.per_address * static_cast<std::size_t>(c.sources)) + 1);
    EXPECT_GT(st.initials_dropped, 0u);
    EXPECT_EQ(st.retries_sent, 0u);
  }
  // Every flood attempt ends with its handshake timeout; only the good connection stays.
  EXPECT_TRUE(test::poll_until(
      [&] { return server.admission_stats().half_open == 0 && server.connection_count() == 1; }, 10s))
      << server.admission_stats().half_open << " half-open, " << server.connection_count() << " connections";
  server.close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicFlood,
    ::testing::Values(FloodCase{"RetryPastThreshold", AdmissionLimits{4, 64, 64}, 4, 100, true},
                      FloodCase{"DropPastBounds", AdmissionLimits{1000, 6, 16}, 4, 50, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Datagrams carrying Initial packets are padded; on loopback, where later packets may be 32 KB, the
// handshake's must still be of internet size. Relayed through a plain socket: the dialler's first
// flight to it, then the same bytes to a real endpoint, whose answer comes back to the plain socket.
TEST_F(QuicTest, HandshakeDatagramsOnLoopbackAreOfInternetSize) {
  RawSocket relay;
  TransportConfig t;
  t.handshake_timeout = 300ms;
  auto client = bind({kNet}, {testing::v4_loopback()}, t);
  auto server = bind({kNet});
  auto dial = std::async(std::launch::async, [&] {
    return run(client.connect(PeerAddr{server.id(), {relay.s.local_endpoint()}}, kNet));
  });
  auto initial = relay.receive(5s);
  ASSERT_TRUE(initial);
  EXPECT_GE(initial->size(), 1200u);
  EXPECT_LE(initial->size(), 1452u);

  relay.s.send_to(asio::buffer(*initial), server.local_addrs().front());
  auto answer = relay.receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->size(), 1200u);
  EXPECT_LE(answer->size(), 1452u);
  EXPECT_FALSE(dial.get());  // nothing answered the dialler itself
  server.close();
}

}  // namespace
}  // namespace kiv::quic
