// A peer that dies without a word (as kill -9 leaves it) and comes back with its key on a new port, with
// two hosts on loopback: dials reach the new life at once and the old connection is reported gone, and
// a node restarting quickly is admitted by an acceptor at its bound on connections from the address.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/nethost/conntable.hpp"
#include "daemon/nethost/liveness.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "support/poll.hpp"

namespace kiv::nethost::restart {
namespace {

using namespace std::chrono_literals;

// Its limit is far below the transport's idle timeout (60 s), after which a dead connection would go anyway.
using test::eventually;

std::shared_ptr<QuicNetHost> start(const identity::SigningKey& key, std::size_t conns_per_addr = 32) {
  NetHostConfig cfg = node::loopback_config();
  cfg.secret_key = key;
  cfg.limits.admission.conns_per_addr = conns_per_addr;
  auto h = QuicNetHost::start(std::move(cfg));
  if (!h) throw std::runtime_error(h.error().message);
  (*h)->set_op_bound_for_test(5s);
  return *h;
}

// Dies as a killed process does: its sockets go and no peer is told.
void kill(std::shared_ptr<QuicNetHost>& h) {
  h->endpoint().abandon();
  h->shutdown();
  h.reset();
}

bool disconnected(QuicNetHost& h, std::uint64_t conn_id) {
  MutexLock lk(h.tables()->presence_mu);
  for (const auto& e : h.tables()->presence.events())
    if (e.kind == "disconnected" && e.conn_id == conn_id) return true;
  return false;
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A stream from `from` on `conn_id`, sent with its end, shows at `to` whole.
void exchange_works(QuicNetHost& from, std::uint64_t conn_id, QuicNetHost& to) {
  const std::size_t before = to.list_streams().streams.size();
  auto s = from.open_stream(conn_id);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(from.send_stream(*s, bytes("ask"), true));
  EXPECT_TRUE(eventually([&] {
    const auto rows = to.list_streams().streams;
    return rows.size() > before && rows.back().finished && rows.back().next_seq == 1;
  }));
}

TEST(PeerRestart, DialsReachTheNewLifeAtOnceAndTheOldConnectionIsReportedGone) {
  const auto b_key = identity::generate_signing_key();
  auto a = start(identity::generate_signing_key());
  auto b = start(b_key);
  auto d1 = a->dial(b->local_addr());
  ASSERT_TRUE(d1) << d1.error().message;
  int client = 0;  // the client that dialled d1, as its holder
  ASSERT_EQ(a->hold_conn(d1->conn_id, &client), std::nullopt);
  exchange_works(*a, d1->conn_id, *b);
  // A second live connection of the same life (b dials too) retires nothing, and a dial still takes over
  // the connection a's client left.
  auto back = b->dial(a->local_addr());
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 2; }));
  a->release_conns(&client);
  ASSERT_TRUE(eventually([&] { return conns_with_streams_in_use(*a->tables()).count(d1->conn_id) == 0; }));
  auto again = a->dial(b->local_addr());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->conn_id, d1->conn_id);

  // b dies and comes back on a new port; a dials it first.
  const auto old_port = b->endpoint().local_addrs().front().port();
  kill(b);
  b = start(b_key);
  ASSERT_NE(b->endpoint().local_addrs().front().port(), old_port);
  auto d2 = a->dial(b->local_addr());
  ASSERT_TRUE(d2) << d2.error().message;
  EXPECT_NE(d2->conn_id, d1->conn_id) << "never the dead connection";
  exchange_works(*a, d2->conn_id, *b);
  EXPECT_EQ(a->conn_remote_id_hex(d1->conn_id), std::nullopt);
  EXPECT_TRUE(eventually([&] { return disconnected(*a, d1->conn_id); }));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; })) << "both connections of the dead life went";

  // b dies again and this time dials a first: a's dial that follows does not get the dead one either.
  kill(b);
  b = start(b_key);
  auto from_b = b->dial(a->local_addr());
  ASSERT_TRUE(from_b) << from_b.error().message;
  EXPECT_TRUE(eventually([&] { return disconnected(*a, d2->conn_id); }));
  auto d3 = a->dial(b->local_addr());
  ASSERT_TRUE(d3) << d3.error().message;
  EXPECT_NE(d3->conn_id, d2->conn_id);
  exchange_works(*a, d3->conn_id, *b);
  b->shutdown();
  a->shutdown();
}

// An acceptor whose bound from the address is full: two other nodes' live connections and the restarting
// node's current life. Each new life gets in in place of the last; a stranger is still refused.
TEST(PeerRestart, ANodeRestartingQuicklyIsAdmittedAtItsAddressBound) {
  auto acceptor = start(identity::generate_signing_key(), 3);
  std::vector<std::shared_ptr<QuicNetHost>> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(start(identity::generate_signing_key()));
    ASSERT_TRUE(others.back()->dial(acceptor->local_addr()));
  }
  ASSERT_TRUE(eventually([&] { return acceptor->conn_count() == 2; }));
  const auto key = identity::generate_signing_key();
  const std::string hex = identity::pubkey_hex(identity::verifying_key(key));
  auto held_of = [&](const std::string& remote) {
    std::size_t n = 0;
    MutexLock lk(acceptor->tables()->conns_mu);
    for (const auto& [id, c] : acceptor->tables()->conns) n += c.remote_id_hex == remote ? 1 : 0;
    return n;
  };
  for (int life = 0; life < 6; ++life) {
    auto node = start(key);
    auto d = node->dial(acceptor->local_addr());
    ASSERT_TRUE(d) << "life " << life << ": " << d.error().message;
    ASSERT_TRUE(eventually([&] { return held_of(hex) == 1 && acceptor->conn_count() == 3; }))
        << "life " << life << ": " << held_of(hex) << " of its connections, " << acceptor->conn_count();
    exchange_works(*node, d->conn_id, *acceptor);
    kill(node);
  }
  // A stranger from the address finds it full of live connections (the last life's is recent).
  auto stranger = start(identity::generate_signing_key());
  auto d = stranger->dial(acceptor->local_addr());
  if (d) {
    std::optional<std::string> gone;
    ASSERT_TRUE(eventually([&] { return (gone = stranger->hold_conn(d->conn_id, nullptr)).has_value(); }));
    EXPECT_NE(gone->find(TOO_MANY_FROM_ADDR), std::string::npos) << *gone;
  } else {
    EXPECT_NE(d.error().message.find(TOO_MANY_FROM_ADDR), std::string::npos) << d.error().message;
  }
  EXPECT_EQ(acceptor->conn_count(), 3u);
  stranger->shutdown();
  for (auto& o : others) o->shutdown();
  acceptor->shutdown();
}

// Lives killed halfway through their seed proof: each next life's handshake retires the last one's
// pending slot, so the key never fills its address's pending bound with its own dead attempts.
TEST(PeerRestart, LivesKilledMidProofLeaveNoPendingSlotsBehind) {
  const std::vector<seedproofx::SubnetClaim> claims = {
      {"lab", std::vector<std::uint8_t>(20, 1), std::nullopt, 1}};
  NetHostConfig cfg = node::loopback_config();
  cfg.seed_source = std::make_shared<const seedproofx::SeedSource>([claims] { return claims; });
  cfg.limits.admission.pending_per_addr = 2;
  auto host = *QuicNetHost::start(std::move(cfg));
  auto rt = std::move(*asyncrt::Runtime::start(1, "kiv-restart"));
  quic::PeerAddr to{host->endpoint().id(), {}};
  for (const auto& a : host->endpoint().local_addrs())
    if (a.address().is_v4()) to.ip = {a};
  const auto key = identity::generate_signing_key();
  auto life = [&] {
    quic::BindOptions o;
    o.secret = identity::secret_bytes(key);
    o.alpns = {std::string(endpoint::ALPN_NET)};
    o.sockets = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    o.transport = endpoint::transport_config();
    return *quic::Endpoint::bind(rt->executor(), o);
  };
  auto pending = [&](bool silent) {
    MutexLock lk(host->tables()->admission_mu);
    return silent ? host->tables()->admission.silent() : host->tables()->admission.pending();
  };
  for (int i = 0; i < 4; ++i) {
    auto ep = life();
    auto conn = rt->block_on(ep.connect(to, std::string(endpoint::ALPN_NET)));
    ASSERT_TRUE(conn) << "life " << i << ": " << conn.error().text;
    auto bi = rt->block_on(conn->open_bi());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(rt->block_on(bi->send.write_all(bytes("x"))));
    // It spoke: no newcomer may take its slot as a silent one's.
    ASSERT_TRUE(eventually([&] { return pending(false) >= 1 && pending(true) == 0; })) << "life " << i;
    EXPECT_LE(pending(false), 1u) << "life " << i;
    ep.abandon();
  }
  auto ep = life();
  auto conn = rt->block_on(ep.connect(to, std::string(endpoint::ALPN_NET)));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_TRUE(rt->block_on(seedproofx::run_seed_proof(*conn, identity::verifying_key(key), false, claims,
                                                      nullptr, json::Value())));
  EXPECT_TRUE(eventually([&] { return host->conn_count() == 1 && pending(false) == 0; }));
  ep.close();
  host->shutdown();
}

}  // namespace
}  // namespace kiv::nethost::restart
