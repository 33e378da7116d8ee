// Hostile peers against one network host with small injected bounds: each case starts its peer, shows
// that the bound it meets holds, and that an honest member beside it still dials, opens a stream and is
// read in full while the hostile peer is still there.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/dialaccept.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/nethost/streamrecords.hpp"
#include "ipc/codec.hpp"
#include "platform/base64.hpp"
#include "support/poll.hpp"

namespace kiv::nethost::hostile {
namespace {

using namespace std::chrono_literals;

using test::eventually;

std::uint64_t b64_len(const std::string& data) {
  return data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
}

// A client writer that counts the stream bytes and ends it is handed.
class Counter final : public localsock::Writer {
 public:
  struct Seen {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> eof{false};
  };
  explicit Counter(std::shared_ptr<Seen> s) : s_(std::move(s)) {}
  tl::expected<void, IoError> write_all(const void*, std::size_t) override { return {}; }
  tl::expected<void, IoError> flush() override { return {}; }
  tl::expected<void, IoError> write_all2(const void*, std::size_t, const void* b, std::size_t blen) override {
    auto env = frame::Envelope::from_json(std::string_view(static_cast<const char*>(b), blen));
    if (env && env->kind == "net-stream-data") {
      s_->bytes += b64_len(env->payload["data_b64"].get<std::string>());
    }
    if (env && env->kind == "net-stream-eof") s_->eof = true;
    return {};
  }

 private:
  std::shared_ptr<Seen> s_;
};

struct Reader {
  std::shared_ptr<Counter::Seen> seen = std::make_shared<Counter::Seen>();
  ConnWriterRef writer = std::make_shared<broker::ConnWriter>(std::make_unique<Counter>(seen));
};

const std::vector<seedproofx::SubnetClaim> kClaims = {
    {"lab", std::vector<std::uint8_t>(20, 1), std::nullopt, 1}};

// The transport's CONNECTION_REFUSED: a refusal that came after the dialler's handshake had completed.
constexpr std::uint64_t kConnectionRefused = 0x2;

constexpr FlowBudgets kBudgets{128u << 10, 512u << 10, 2u << 20};
// The first-byte bound is long here: only the case that shows it waits on a shorter one.
constexpr AdmissionBounds kAdmission{16, 4, 3, 256, 20s};
// A wall of four pending from each of four sources: the bound per address counts those pending too.
constexpr AdmissionBounds kWallAdmission{16, 4, 4, 256, 20s};
constexpr std::size_t kConnStreams = 16;

// A peer of its own: an endpoint on one loopback source address with its own key.
struct Peer {
  identity::SigningKey key = identity::generate_signing_key();
  quic::Endpoint ep;
};

class HostileHost : public ::testing::Test {
 public:
  explicit HostileHost(AdmissionBounds admission = kAdmission) {
    NetHostConfig cfg;
    cfg.relay = endpoint::RelaySetting::disabled();
    cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
    cfg.publish_disabled = true;
    cfg.seed_source = std::make_shared<const seedproofx::SeedSource>([] { return kClaims; });
    cfg.limits.budgets = kBudgets;
    cfg.limits.admission = admission;
    cfg.limits.stream_grace = 100ms;
    // Unread records wait for their reader this long, so the cases see them go.
    cfg.limits.stream_retention = 500ms;
    cfg.limits.conn_streams = kConnStreams;
    host_ = *QuicNetHost::start(std::move(cfg));
    for (const auto& a : host_->endpoint().local_addrs())
      if (a.address().is_v4()) to_ = quic::PeerAddr{host_->endpoint().id(), {a}};
  }
  ~HostileHost() override {
    for (auto& p : peers_) p.ep.close();
    peers_.clear();
    host_->shutdown();
  }

  Peer& peer(const std::string& source, bool x509 = false,
             identity::SigningKey key = identity::generate_signing_key()) {
    Peer p;
    p.key = key;
    quic::BindOptions o;
    o.secret = identity::secret_bytes(p.key);
    o.alpns = {std::string(endpoint::ALPN_NET), std::string(endpoint::ALPN_PAIR)};
    o.sockets = {asio::ip::udp::endpoint(asio::ip::make_address(source), 0)};
    o.transport = endpoint::transport_config();
    o.present_x509 = x509;
    p.ep = *quic::Endpoint::bind(rt_->executor(), o);
    peers_.push_back(std::move(p));
    return peers_.back();
  }
  tl::expected<quic::Connection, quic::QuicError> connect(Peer& p,
                                                          std::string_view alpn = endpoint::ALPN_NET) {
    return rt_->block_on(p.ep.connect(to_, std::string(alpn)));
  }
  // Connects and passes the seed proof, as a member does.
  std::optional<quic::Connection> member(Peer& p) {
    auto conn = connect(p);
    if (!conn) return std::nullopt;
    auto proven = rt_->block_on(seedproofx::run_seed_proof(*conn, identity::verifying_key(p.key), false,
                                                           kClaims, nullptr, json::Value()));
    if (!proven) return std::nullopt;
    return *conn;
  }
  // Which of `conns` the host has closed, and why.
  struct Closes {
    std::mutex mu;
    std::vector<std::string> why;
    std::vector<bool> closed;
    std::size_t count() {
      std::lock_guard lk(mu);
      return why.size();
    }
    std::vector<std::string> reasons() {
      std::lock_guard lk(mu);
      return why;
    }
    std::size_t first_open() {
      std::lock_guard lk(mu);
      for (std::size_t i = 0; i < closed.size(); ++i)
        if (!closed[i]) return i;
      return 0;
    }
  };
  std::shared_ptr<Closes> watch_closes(const std::vector<quic::Connection>& conns) {
    auto c = std::make_shared<Closes>();
    c->closed.assign(conns.size(), false);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      rt_->spawn(
          [](quic::Connection conn, std::shared_ptr<Closes> c, std::size_t i) -> asio::awaitable<void> {
            auto info = co_await conn.closed();
            const bool refused =
                info.kind == quic::CloseInfo::Kind::PeerTransport && info.code == kConnectionRefused;
            if (info.kind != quic::CloseInfo::Kind::PeerApplication && !refused) co_return;
            std::lock_guard lk(c->mu);
            c->why.push_back(info.reason);
            c->closed[i] = true;
          }(conns[i], c, i));
    }
    return c;
  }
  // The host's streams of the connection whose remote is `p`.
  std::vector<std::uint64_t> streams_of(const Peer& p) {
    const std::string hex = identity::pubkey_hex(identity::verifying_key(p.key));
    std::vector<std::uint64_t> out;
    for (const auto& row : host_->list_streams().streams)
      if (row.remote_id_hex == hex) out.push_back(row.stream_id);
    return out;
  }

  // An honest member from the usual address sends 256 KiB on a stream, and a client reads all of it.
  void honest_member_is_served() {
    auto& p = peer("127.0.0.1");
    auto conn = member(p);
    ASSERT_TRUE(conn) << "the honest member is admitted";
    auto bi = rt_->block_on(conn->open_bi());
    ASSERT_TRUE(bi) << bi.error().text;
    const std::vector<std::uint8_t> data(256u << 10, 7);
    ASSERT_TRUE(rt_->block_on(bi->send.write_all(data)));
    ASSERT_TRUE(rt_->block_on(bi->send.finish()));
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(eventually([&] { return !(ids = streams_of(p)).empty(); }));
    Reader r;
    ASSERT_TRUE(host_->subscribe_stream(ids.front(), r.writer, 0));
    EXPECT_TRUE(eventually([&] { return r.seen->eof.load(); }));
    EXPECT_EQ(r.seen->bytes.load(), data.size());
    host_->unsubscribe_stream(ids.front(), r.writer);
    conn->close(0, "");
  }

  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-hostile"));
  std::shared_ptr<QuicNetHost> host_;
  quic::PeerAddr to_;
  std::deque<Peer> peers_;
};

struct Case {
  const char* name;
  // Starts the hostile peer and checks its bound while it is still there; the honest member follows.
  std::function<void(HostileHost&)> hostile;
  // After the honest member: what is left to show once the hostile peer is served or gone.
  std::function<void(HostileHost&)> after;
  AdmissionBounds admission = kAdmission;
};

struct Flood {
  quic::Connection conn;
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
};
std::shared_ptr<Flood> g_flood;

constexpr broker::ConnLimits kSmallQueue{64u << 10, 16u << 10, 0};  // the kernel's default socket room
constexpr std::size_t kStuckBytes = 2u << 20;

// A client connection whose reader has not started: a socket-mode writer on one end of a pair.
struct Stuck {
  Stuck() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    auto [r, w] = localsock::Stream(fds[0]).split();
    writer = std::make_shared<broker::ConnWriter>(std::move(w), kSmallQueue);
    client = localsock::Stream(fds[1]);
  }
  ConnWriterRef writer;
  localsock::Stream client{-1};
  quic::Connection conn;
  std::uint64_t stream = 0;
  std::uint64_t next_seq = 0;
};
std::shared_ptr<Stuck> g_stuck;

constexpr std::size_t kFloodStreams = 8;
constexpr std::size_t kFloodBytes = 8u << 20;  // beyond the send buffer, the windows and the budgets

// Writes `bytes` on the stream at full speed; counts it in `finished` if it ever gets them all out.
asio::awaitable<void> flood_stream(quic::SendStream s, std::size_t bytes,
                                   std::shared_ptr<std::atomic<int>> finished) {
  const std::vector<std::uint8_t> piece(64u << 10, 9);
  for (std::size_t sent = 0; sent < bytes; sent += piece.size())
    if (!co_await s.write_all(piece)) co_return;
  if (co_await s.finish()) finished->fetch_add(1);
}

// One member (one key) flooding from `conns` connections, one per source address, 4 unread streams each.
struct MemberFlood {
  identity::SigningKey key = identity::generate_signing_key();
  std::vector<quic::Connection> conns;
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
};
std::shared_ptr<MemberFlood> g_member_flood;
constexpr std::size_t kMemberFloodStreams = 4;

void member_floods(HostileHost& f, std::size_t conns) {
  g_member_flood = std::make_shared<MemberFlood>();
  auto& mf = *g_member_flood;
  for (std::size_t i = 0; i < conns; ++i) {
    auto& p = f.peer(fmt::format("127.0.0.{}", 2 + i), false, mf.key);
    auto conn = f.member(p);
    ASSERT_TRUE(conn);
    mf.conns.push_back(*conn);
    for (std::size_t j = 0; j < kMemberFloodStreams; ++j) {
      auto bi = f.rt_->block_on(conn->open_bi());
      ASSERT_TRUE(bi);
      f.rt_->spawn(flood_stream(std::move(bi->send), kFloodBytes, mf.finished));
    }
  }
  // The member fills no more than the whole host budget, its share while it is the only one holding.
  auto& gate = *f.host_->tables()->gate;
  const std::string hex = identity::pubkey_hex(identity::verifying_key(mf.key));
  const std::uint64_t streams = conns * kMemberFloodStreams;
  // The member fills the host budget: what the host holds of it, and the receive credit its connections'
  // transports were granted, which their bytes not yet read off the streams fill.
  const auto& pool = f.host_->recv_pool();
  ASSERT_TRUE(eventually([&] { return pool.held() + pool.outstanding() >= kBudgets.host; }));
  EXPECT_LE(gate.member_held(hex), kBudgets.host + streams * (READ_CHUNK + CHUNK_OVERHEAD));
  EXPECT_EQ(mf.finished->load(), 0) << "the member is slowed";
  // What its connections' transports buffer beyond the gate is within the budgets.
  const auto& limits = f.host_->endpoint().transport().limits;
  EXPECT_LE(limits.max_data, kBudgets.conn);
  EXPECT_LE(limits.stream_data, kBudgets.stream);
}

void member_flood_ends(HostileHost& f) {
  // Its connections go: what their streams held waits for a reader, and comes back once none came.
  for (auto& c : g_member_flood->conns) c.close(0, "");
  EXPECT_TRUE(eventually([&] { return f.host_->conn_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return f.host_->tables()->gate->host_held() == 0; }));
  g_member_flood.reset();
}

// Connections of strangers that hold pending slots: four from each of four source addresses.
struct Wall {
  std::vector<quic::Connection> conns;
  std::vector<quic::SendStream> spoken;  // for a wall that spoke, the stream each opened
  std::atomic<bool> stop{false};
  std::atomic<int> dials{0};
  std::atomic<int> refused{0};  // dials whose connect failed
};
std::shared_ptr<Wall> g_wall;

std::size_t pending(HostileHost& f) {
  MutexLock lk(f.host_->tables()->admission_mu);
  return f.host_->tables()->admission.pending();
}
std::size_t silent(HostileHost& f) {
  MutexLock lk(f.host_->tables()->admission_mu);
  return f.host_->tables()->admission.silent();
}

// Silent strangers, each re-dialled as soon as the host closes it.
void silent_wall(HostileHost& f) {
  g_wall = std::make_shared<Wall>();
  for (int src = 2; src <= 5; ++src) {
    auto& p = f.peer(fmt::format("127.0.0.{}", src));
    for (int i = 0; i < 4; ++i) {
      f.rt_->spawn(
          [](quic::Endpoint ep, quic::PeerAddr to, std::shared_ptr<Wall> w) -> asio::awaitable<void> {
            // A stranger refused while the slots are full dials again, as a hostile one would.
            while (!w->stop.load()) {
              auto c = co_await ep.connect(to, std::string(endpoint::ALPN_NET));
              w->dials.fetch_add(1);
              if (!c) {
                w->refused.fetch_add(1);
                continue;
              }
              (void)co_await c->closed();
            }
          }(p.ep, f.to_, g_wall));
    }
  }
  ASSERT_TRUE(eventually([&] { return pending(f) == 16; }));
}

// Strangers that opened a stream and sent part of a frame: mid-proof, not silent.
void speaking_wall(HostileHost& f) {
  g_wall = std::make_shared<Wall>();
  for (int src = 2; src <= 5; ++src) {
    auto& p = f.peer(fmt::format("127.0.0.{}", src));
    for (int i = 0; i < 4; ++i) {
      auto c = f.connect(p);
      ASSERT_TRUE(c);
      auto bi = f.rt_->block_on(c->open_bi());
      ASSERT_TRUE(bi);
      const std::vector<std::uint8_t> one{0};
      ASSERT_TRUE(f.rt_->block_on(bi->send.write_all(one)));
      g_wall->conns.push_back(*c);
      g_wall->spoken.push_back(std::move(bi->send));
    }
  }
  ASSERT_TRUE(eventually([&] { return pending(f) == 16 && silent(f) == 0; }));
}

void wall_goes() {
  g_wall->stop = true;
  for (auto& c : g_wall->conns) c.close(0, "");
  g_wall.reset();
}

const Case kCases[] = {
    {"FloodOnEightStreamsWithNoReader",
     [](HostileHost& f) {
       auto& p = f.peer("127.0.0.2");
       auto conn = f.member(p);
       ASSERT_TRUE(conn);
       g_flood = std::make_shared<Flood>();
       g_flood->conn = *conn;
       for (std::size_t i = 0; i < kFloodStreams; ++i) {
         auto bi = f.rt_->block_on(conn->open_bi());
         ASSERT_TRUE(bi);
         f.rt_->spawn(flood_stream(std::move(bi->send), kFloodBytes, g_flood->finished));
       }
       // The connection's budget fills and stays filled: no more than one read past it per stream.
       auto& gate = *f.host_->tables()->gate;
       ASSERT_TRUE(eventually([&] { return gate.host_held() >= kBudgets.conn; }));
       EXPECT_LE(gate.host_held(), kBudgets.conn + kFloodStreams * (READ_CHUNK + CHUNK_OVERHEAD));
       EXPECT_EQ(g_flood->finished->load(), 0) << "the peer is slowed";
       EXPECT_FALSE(f.rt_->block_on(asyncrt::bounded(1ms, conn->closed())).has_value()) << "and not cut off";
     },
     [](HostileHost& f) {
       // The honest member's traffic woke the flood's pumps many times over; the bound still holds.
       EXPECT_LE(f.host_->tables()->gate->host_held(),
                 kBudgets.conn + kFloodStreams * (READ_CHUNK + CHUNK_OVERHEAD));
       // Read at last, the peer finishes and every byte it sent arrives. A stream whose first bytes the
       // full connection window held back is seen only once the others are read.
       std::map<std::uint64_t, Reader> readers;
       ASSERT_TRUE(eventually([&] {
         for (auto id : f.streams_of(f.peers_.front())) {
           if (readers.try_emplace(id).second) {
             EXPECT_TRUE(f.host_->subscribe_stream(id, readers[id].writer, 0));
           }
         }
         return readers.size() == kFloodStreams;
       })) << readers.size()
           << " streams seen";
       for (auto& entry : readers) {
         Reader& r = entry.second;
         EXPECT_TRUE(eventually([&] { return r.seen->eof.load(); }));
         EXPECT_EQ(r.seen->bytes.load(), kFloodBytes);
       }
       EXPECT_EQ(g_flood->finished->load(), static_cast<int>(kFloodStreams));
       // Ended and read: the records go (the sending side ends with the connection).
       g_flood->conn.close(0, "");
       EXPECT_TRUE(eventually([&] { return f.streams_of(f.peers_.front()).empty(); }));
       EXPECT_EQ(f.host_->tables()->gate->host_held(), 0u);
       g_flood.reset();
     }},
    {"StrangersStoppedMidProofOpeningManyStreams",
     [](HostileHost& f) {
       // Three may prove themselves at once from one address (the per-address bound counts those still
       // proving too); the rest are refused during their handshake (or closed at once, should it have
       // completed first).
       std::vector<quic::Connection> strangers;
       std::size_t failed = 0;
       for (int i = 0; i < 6; ++i) {
         auto& p = f.peer("127.0.0.3");
         if (auto c = f.connect(p)) {
           strangers.push_back(*c);
         } else {
           ++failed;
         }
       }
       auto closes = f.watch_closes(strangers);
       ASSERT_TRUE(eventually([&] { return failed + closes->count() == 3; }));
       for (const auto& why : closes->reasons()) EXPECT_EQ(why, "too many connections from this address");
       {
         MutexLock lk(f.host_->tables()->admission_mu);
         EXPECT_EQ(f.host_->tables()->admission.pending(), 3u);
       }
       // A pending stranger gets one stream and a few frames of credit: the rest is never granted.
       auto& s = strangers[closes->first_open()];
       auto first = f.rt_->block_on(s.open_bi());
       ASSERT_TRUE(first);
       EXPECT_FALSE(f.rt_->block_on(asyncrt::bounded(300ms, s.open_bi())).has_value());
       // Bytes that are no proof: never taken in full (the window closes, or the host drops the link).
       const std::vector<std::uint8_t> big(6u << 20, 1);
       auto wrote = f.rt_->block_on(asyncrt::bounded(300ms, first->send.write_all(big)));
       EXPECT_TRUE(!wrote || !*wrote);
       EXPECT_EQ(f.host_->conn_count(), 0u) << "no stranger is registered";
     },
     [](HostileHost& f) { EXPECT_TRUE(eventually([&] { return f.host_->conn_count() == 0; })); }},
    {"ManyConnectionsFromOneSource",
     [](HostileHost& f) {
       // Past the bound the attempt is refused during its handshake, and the dialler hears why (or, should
       // its handshake have completed first, is closed before its proof ends).
       std::vector<quic::Connection> conns;
       std::vector<std::string> refusals;
       std::size_t closed_later = 0;
       for (int i = 0; i < 5; ++i) {
         auto& p = f.peer("127.0.0.4");
         auto c = f.connect(p);
         if (!c) {
           refusals.push_back(c.error().text);
         } else if (f.rt_->block_on(seedproofx::run_seed_proof(*c, identity::verifying_key(p.key), false,
                                                               kClaims, nullptr, json::Value()))) {
           conns.push_back(*c);
         } else {
           ++closed_later;
         }
       }
       EXPECT_EQ(conns.size(), 3u);
       auto kept = f.watch_closes(conns);  // holds the admitted ones open
       EXPECT_EQ(refusals.size() + closed_later, 2u);
       for (const auto& why : refusals) {
         EXPECT_NE(why.find("too many connections from this address"), std::string::npos) << why;
       }
       EXPECT_TRUE(eventually([&] { return f.host_->conn_count() == 3u; }));
     },
     [](HostileHost& f) { EXPECT_TRUE(eventually([&] { return f.host_->conn_count() == 3; })); }},
    {"SubscriberThatNeverReads",
     [](HostileHost& f) {
       auto& p = f.peer("127.0.0.7");
       auto conn = f.member(p);
       ASSERT_TRUE(conn);
       auto bi = f.rt_->block_on(conn->open_bi());
       ASSERT_TRUE(bi);
       f.rt_->spawn([](quic::SendStream s) -> asio::awaitable<void> {
         const std::vector<std::uint8_t> piece(64u << 10, 5);
         for (std::size_t sent = 0; sent < kStuckBytes; sent += piece.size())
           if (!co_await s.write_all(piece)) co_return;
         (void)co_await s.finish();
       }(std::move(bi->send)));
       std::vector<std::uint64_t> ids;
       ASSERT_TRUE(eventually([&] { return !(ids = f.streams_of(p)).empty(); }));
       g_stuck = std::make_shared<Stuck>();
       g_stuck->conn = *conn;
       g_stuck->stream = ids.front();
       ASSERT_TRUE(f.host_->subscribe_stream(ids.front(), g_stuck->writer, 0));
       // The client's queue takes what fits (a chunk's frame is larger than its room: one at a time) and
       // the rest waits in the log, within the stream's budget.
       ASSERT_TRUE(eventually([&] { return g_stuck->writer->queued_bytes() > 0; }));
       ASSERT_TRUE(eventually([&] { return f.host_->tables()->gate->host_held() >= kBudgets.stream; }));
       EXPECT_LE(f.host_->tables()->gate->host_held(), kBudgets.stream + READ_CHUNK + CHUNK_OVERHEAD);
       EXPECT_LT(g_stuck->writer->queued_bytes(), kSmallQueue.max_queued + 2 * READ_CHUNK);
     },
     [](HostileHost& f) {
       // Once the client reads, the rest follows on its drain notices: every byte once, then the end.
       std::uint64_t got = 0;
       for (;;) {
         auto e = codec::read_frame(g_stuck->client);
         ASSERT_TRUE(e) << e.error().message;
         if (e->kind == "net-stream-eof") break;
         ASSERT_EQ(e->kind, "net-stream-data");
         ASSERT_EQ(e->payload["seq"].get<std::uint64_t>(), g_stuck->next_seq++);
         got += b64_len(e->payload["data_b64"].get<std::string>());
       }
       EXPECT_EQ(got, kStuckBytes);
       f.host_->unsubscribe_stream(g_stuck->stream, g_stuck->writer);
       g_stuck->conn.close(0, "");
       g_stuck.reset();
     }},
    {"FourFloodingConnectionsOfOneMember", [](HostileHost& f) { member_floods(f, 4); }, member_flood_ends},
    {"EightFloodingConnectionsOfOneMember", [](HostileHost& f) { member_floods(f, 8); }, member_flood_ends},
    {"ManyConnectionsFromSeveralSources",
     [](HostileHost& f) {
       std::vector<quic::Connection> conns;
       for (const char* src : {"127.0.0.4", "127.0.0.8"}) {
         for (int i = 0; i < 3; ++i) {
           auto& p = f.peer(src);
           if (auto c = f.member(p)) conns.push_back(*c);
         }
       }
       ASSERT_EQ(conns.size(), 6u);
       auto closes = f.watch_closes(conns);
       ASSERT_TRUE(eventually([&] { return closes->count() == 1; }));
       EXPECT_EQ(closes->reasons(), std::vector<std::string>{"too many connections"});
       EXPECT_EQ(f.host_->conn_count(), 5u);
       // One leaves: its place is the honest member's.
       conns[closes->first_open()].close(0, "");
       ASSERT_TRUE(eventually([&] { return f.host_->conn_count() == 4; }));
     },
     [](HostileHost& f) { EXPECT_TRUE(eventually([&] { return f.host_->conn_count() == 4; })); },
     AdmissionBounds{16, 4, 3, 5, 20s}},
    {"SilentStrangersRedialledOnEveryPendingSlot", silent_wall,
     [](HostileHost&) {
       // A stranger's connect may still be finishing as the member gets in.
       EXPECT_TRUE(eventually([] { return g_wall->dials.load() > 16; }))
           << "the wall was re-dialled (" << g_wall->refused.load() << " connects refused)";
       wall_goes();
     },
     kWallAdmission},
    {"StrangersMidProofOnEveryPendingSlot",
     [](HostileHost& f) {
       // The strangers' proofs must not run out before the member's dial.
       f.host_->set_op_bound_for_test(30s);
       speaking_wall(f);
       if (::testing::Test::HasFatalFailure()) return;
       // A member refused at admission hears why, through the host's own dial.
       NetHostConfig cfg;
       cfg.relay = endpoint::RelaySetting::disabled();
       cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
       cfg.publish_disabled = true;
       cfg.seed_source = std::make_shared<const seedproofx::SeedSource>([] { return kClaims; });
       auto dialer = *QuicNetHost::start(std::move(cfg));
       auto d = dialer->dial(f.host_->local_addr());
       ASSERT_FALSE(d);
       // Refused before or after its handshake completed: the reason is in the error either way.
       EXPECT_NE(d.error().message.find(TOO_MANY_PENDING), std::string::npos) << d.error().message;
       EXPECT_EQ(d.error().message.find(SEED_PROOF_FAILED), std::string::npos) << d.error().message;
       dialer->shutdown();
       // The strangers leave; the member's turn follows.
       wall_goes();
       ASSERT_TRUE(eventually([&] { return pending(f) == 0; }));
     },
     nullptr, kWallAdmission},
    {"SilentConnectionPastTheFirstByteBound",
     [](HostileHost& f) {
       auto& p = f.peer("127.0.0.3");
       auto conn = f.connect(p);
       ASSERT_TRUE(conn);
       auto info = f.rt_->block_on(asyncrt::bounded(20s, conn->closed()));
       ASSERT_TRUE(info);
       EXPECT_EQ(info->kind, quic::CloseInfo::Kind::PeerApplication);
       EXPECT_TRUE(eventually([&] { return pending(f) == 0; }));
     },
     nullptr, AdmissionBounds{16, 4, 3, 256, 200ms}},
    {"StreamChurnWithTheReceiveHalfStopped",
     [](HostileHost& f) {
       // Streams finished empty whose receive half is stopped at once: the credit comes back at once,
       // and the records stay at the connection's bound however many come.
       auto& p = f.peer("127.0.0.8");
       auto conn = f.member(p);
       ASSERT_TRUE(conn);
       std::size_t most = 0;
       for (int i = 0; i < 3000; ++i) {
         auto bi = f.rt_->block_on(asyncrt::bounded(2s, conn->open_bi()));
         ASSERT_TRUE(bi && *bi) << "stream " << i << " waits for credit";
         ASSERT_TRUE(f.rt_->block_on((*bi)->send.finish()));
         (*bi)->recv.stop(0);
         if (i % 100 == 0) most = std::max(most, f.streams_of(p).size());
       }
       most = std::max(most, f.streams_of(p).size());
       EXPECT_LE(most, kConnStreams);
       EXPECT_LE(f.host_->list_streams().streams.size(), kConnStreams);
       // Never read, they wait for a reader, and go once nobody came for the retention.
       EXPECT_TRUE(eventually([&] { return f.streams_of(p).empty(); })) << f.streams_of(p).size();
       conn->close(0, "");
     },
     nullptr},
    {"LiveStreamsPastTheRecordBound",
     [](HostileHost& f) {
       // Streams the peer keeps open fill the bound; the next one is refused, not recorded.
       auto& p = f.peer("127.0.0.9");
       auto conn = f.member(p);
       ASSERT_TRUE(conn);
       std::vector<quic::BiStream> open;
       for (std::size_t i = 0; i < kConnStreams; ++i) {
         auto bi = f.rt_->block_on(conn->open_bi());
         ASSERT_TRUE(bi);
         ASSERT_TRUE(f.rt_->block_on(bi->send.write_all(std::vector<std::uint8_t>(1, 1))));
         open.push_back(std::move(*bi));
       }
       ASSERT_TRUE(eventually([&] { return f.streams_of(p).size() == kConnStreams; }));
       auto extra = f.rt_->block_on(conn->open_bi());
       ASSERT_TRUE(extra);
       ASSERT_TRUE(f.rt_->block_on(extra->send.write_all(std::vector<std::uint8_t>(1, 1))));
       auto answer = f.rt_->block_on(asyncrt::bounded(5s, extra->recv.read_chunk()));
       ASSERT_TRUE(answer) << "the refusal arrives";
       EXPECT_FALSE(*answer) << "reset by the host";
       EXPECT_EQ(f.streams_of(p).size(), kConnStreams);
       // Finished, the kept ones end and go; the connection takes new streams again.
       for (auto& bi : open) ASSERT_TRUE(f.rt_->block_on(bi.send.finish()));
       EXPECT_TRUE(eventually([&] { return f.streams_of(p).empty(); }));
       auto again = f.rt_->block_on(conn->open_bi());
       ASSERT_TRUE(again);
       ASSERT_TRUE(f.rt_->block_on(again->send.write_all(std::vector<std::uint8_t>(1, 1))));
       EXPECT_TRUE(eventually([&] { return f.streams_of(p).size() == 1; }));
       conn->close(0, "");
     },
     nullptr},
    {"SilentPairingConnection",
     [](HostileHost& f) {
       auto& p = f.peer("127.0.0.5");
       auto conn = f.connect(p, endpoint::ALPN_PAIR);
       ASSERT_TRUE(conn);
       EXPECT_TRUE(f.host_->tables()->pairing_lock->mu.try_lock().has_value()) << "no lock before a Hello";
     },
     nullptr},
    {"X509Certificate",
     [](HostileHost& f) {
       auto& p = f.peer("127.0.0.6", true);
       EXPECT_FALSE(f.connect(p));
       EXPECT_EQ(f.host_->conn_count(), 0u);
     },
     nullptr},
};

class NetHostHostile : public HostileHost, public ::testing::WithParamInterface<Case> {
 public:
  NetHostHostile() : HostileHost(GetParam().admission) {}
};

TEST_P(NetHostHostile, BoundHoldsAndAnHonestMemberIsServed) {
  GetParam().hostile(*this);
  if (HasFatalFailure()) return;
  honest_member_is_served();
  if (GetParam().after) GetParam().after(*this);
}

INSTANTIATE_TEST_SUITE_P(Peers, NetHostHostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::nethost::hostile
