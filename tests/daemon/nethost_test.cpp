// The QUIC network host: its logs, ids, loopback connection, operation bound, admission of silent peers,
// descriptor use across many connections, and two brokers joined through their hosts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/nethost/conntable.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "ipc/codec.hpp"
#include "net/pairing/ntp.hpp"
#include "platform/base64.hpp"
#include "support/impairedlink.hpp"
#include "support/poll.hpp"
#include "support/tempdir.hpp"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A client writer that keeps every frame it is handed, or refuses them all.
class Capture final : public localsock::Writer {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<frame::Envelope> frames;
    bool fail = false;
  };
  explicit Capture(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  tl::expected<void, IoError> write_all(const void*, std::size_t) override { return {}; }
  tl::expected<void, IoError> flush() override { return {}; }
  tl::expected<void, IoError> write_all2(const void*, std::size_t, const void* b, std::size_t blen) override {
    std::lock_guard lk(s_->mu);
    if (s_->fail) return tl::unexpected(IoError::other("gone"));
    s_->frames.push_back(*frame::Envelope::from_json(std::string_view(static_cast<const char*>(b), blen)));
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct Client {
  std::shared_ptr<Capture::Shared> seen = std::make_shared<Capture::Shared>();
  ConnWriterRef writer = std::make_shared<broker::ConnWriter>(std::make_unique<Capture>(seen));
  // The seqs of the "net-stream-data" frames, and whether an eof came (with its next_seq).
  std::vector<std::uint64_t> data_seqs() {
    std::lock_guard lk(seen->mu);
    std::vector<std::uint64_t> out;
    for (const auto& f : seen->frames) {
      if (f.kind == "net-stream-data") out.push_back(f.payload["seq"].get<std::uint64_t>());
    }
    return out;
  }
  std::vector<std::string> kinds() {
    std::lock_guard lk(seen->mu);
    std::vector<std::string> out;
    for (const auto& f : seen->frames) out.push_back(f.kind);
    return out;
  }
};

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Held chunks are never dropped; once handed over, the newest LOG_CAPACITY stay for later replays.
TEST(NetHostLogs, StreamLogHoldsUntilHandedOverThenKeepsTheNewest) {
  StreamLog log(7, LOG_CAPACITY);
  for (int i = 0; i < 5000; ++i) log.deliver_data(bytes("x"));
  EXPECT_EQ(log.chunks().size(), 5000u);
  EXPECT_EQ(log.held_chunks(), 5000u);
  Client a, b;
  log.replay(writer_subscriber(a.writer), 0);
  log.deliver_data(bytes("live"));
  auto seqs = a.data_seqs();
  ASSERT_EQ(seqs.size(), 5001u);
  EXPECT_EQ(seqs.front(), 0u);
  EXPECT_EQ(seqs.back(), 5000u);
  EXPECT_EQ(log.held_chunks(), 0u);
  EXPECT_EQ(log.chunks().size(), 4096u);
  EXPECT_EQ(log.chunks().front().first, 905u);

  // A later subscriber from beyond the end gets no replay but every live chunk; the first gets nothing more.
  log.replay(writer_subscriber(b.writer), 9999);
  EXPECT_TRUE(b.data_seqs().empty());
  log.deliver_data(bytes("y"));
  log.unsubscribe(a.writer.get());
  log.deliver_eof();
  EXPECT_EQ(b.data_seqs(), std::vector<std::uint64_t>{5001});
  EXPECT_EQ(b.kinds().back(), "net-stream-eof");
  EXPECT_EQ(a.data_seqs().size(), 5001u);

  // A finished stream replays its chunks and then its end with the total count.
  Client c;
  log.replay(writer_subscriber(c.writer), 5001);
  EXPECT_EQ(c.kinds(), (std::vector<std::string>{"net-stream-data", "net-stream-eof"}));
  std::lock_guard lk(c.seen->mu);
  EXPECT_EQ(c.seen->frames.back().payload["next_seq"], 5002);
}

// A subscriber with room for `room` frames at a time; its drain notice is run by the test.
class Tight final : public Subscriber {
 public:
  explicit Tight(std::size_t room) : room_(room) {}
  const void* writer() const override { return this; }
  // What it takes is written at once.
  std::optional<Receipt> try_send_text(std::string_view body) override {
    if (room_ == 0) return std::nullopt;
    --room_;
    auto env = frame::Envelope::from_json(body);
    if (env && env->kind == "net-stream-data") seqs.push_back(env->payload["seq"].get<std::uint64_t>());
    if (env && env->kind == "net-stream-eof") eof = true;
    return Receipt{};
  }
  bool written(const Receipt&) override { return true; }
  bool closed() override { return false; }
  void on_drain(std::function<void()> f) override { drain = std::move(f); }
  void on_written(const Receipt&, std::function<void()>) override {}
  // The writer flushed: room for `n` more, and the log is told.
  void flushed(std::size_t n) {
    room_ += n;
    if (auto f = std::exchange(drain, nullptr)) f();
  }
  std::vector<std::uint64_t> seqs;
  bool eof = false;
  std::function<void()> drain;

 private:
  std::size_t room_;
};

// A full subscriber is never waited on: what it cannot take stays held (and counted against the
// budgets) until its drain notice, then goes out in order, once each, with the end last.
TEST(NetHostLogs, AFullSubscriberGetsEveryChunkOnceAfterItsDrains) {
  auto gate = std::make_shared<FlowGate>(FlowBudgets{});
  auto flow = gate->open_stream(gate->open_conn());
  StreamLog log(3, RetainLimits{}, gate, flow);
  auto sub = std::make_shared<Tight>(2);
  LogHooks hooks;
  hooks.wake = [&] { log.deliver(); };
  log.set_hooks(hooks);
  log.replay(sub, 0);
  for (int i = 0; i < 5; ++i) log.deliver_data(bytes("abcd"));
  log.deliver_eof();
  EXPECT_EQ(sub->seqs, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(log.held_chunks(), 3u);
  EXPECT_EQ(gate->host_held(), 3 * (4 + CHUNK_OVERHEAD));
  ASSERT_TRUE(sub->drain);
  sub->flushed(1);
  EXPECT_EQ(sub->seqs.size(), 3u);
  sub->flushed(10);
  EXPECT_EQ(sub->seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(sub->eof);
  EXPECT_TRUE(log.fully_read());
  EXPECT_EQ(gate->host_held(), 0u);
}

// What is kept for replays is bounded per stream and across the host: past the host's bound, the log that
// hands over more drops its own oldest chunks, and a removed log gives back what it kept.
TEST(NetHostLogs, ReplayChunksStayWithinTheStreamAndHostBounds) {
  FlowBudgets budgets;
  budgets.retained = 10;
  auto gate = std::make_shared<FlowGate>(budgets);
  auto a = std::make_unique<StreamLog>(1, RetainLimits{LOG_CAPACITY, 6}, gate, nullptr);
  StreamLog b(2, RetainLimits{LOG_CAPACITY, 6}, gate, nullptr);
  Client ca, cb;
  a->replay(writer_subscriber(ca.writer), 0);
  b.replay(writer_subscriber(cb.writer), 0);
  for (int i = 0; i < 4; ++i) a->deliver_data(bytes("aa"));
  EXPECT_EQ(a->chunks().size(), 3u) << "the stream's own bound: 6 bytes";
  for (int i = 0; i < 4; ++i) b.deliver_data(bytes("bb"));
  EXPECT_EQ(gate->host_retained(), 10u);
  EXPECT_EQ(a->chunks().size(), 3u);
  EXPECT_EQ(b.chunks().size(), 2u);
  EXPECT_EQ(cb.data_seqs().size(), 4u) << "every chunk was still handed over";
  a.reset();
  EXPECT_EQ(gate->host_retained(), 4u);
}

// A log as the host makes it: its pump leaves chunks in the inbox and the delivery thread offers them.
std::shared_ptr<LockedStreamLog> delivered_log(const std::shared_ptr<FlowGate>& gate,
                                               const std::shared_ptr<Deliverer>& deliverer) {
  auto flow = gate->open_stream(gate->open_conn());
  auto log = std::make_shared<LockedStreamLog>(1, RetainLimits{}, gate, flow);
  log->deliverer = deliverer;
  log->gate = gate;
  log->account = flow;
  return log;
}

// Replay under the log lock while a pump appends, offered at once or through the delivery thread: every
// chunk exactly once, in order.
TEST(NetHostLogs, SubscribingDuringAppendsNeitherSkipsNorRepeats) {
  for (const bool through_deliverer : {false, true}) {
    auto gate = std::make_shared<FlowGate>(FlowBudgets{});
    auto deliverer = std::make_shared<Deliverer>();
    auto log = through_deliverer ? delivered_log(gate, deliverer)
                                 : std::make_shared<LockedStreamLog>(1, LOG_CAPACITY);
    std::atomic<int> appended{0};
    std::thread pump([&] {
      for (int i = 0; i < 3000; ++i) {
        append_stream_chunk(*log, bytes("c"));
        appended.fetch_add(1);
      }
    });
    ASSERT_TRUE(eventually([&] { return appended.load() >= 500; }));
    Client a;
    {
      MutexLock lk(log->mu);
      log->log.replay(writer_subscriber(a.writer), 0);
    }
    pump.join();
    ASSERT_TRUE(eventually([&] { return a.data_seqs().size() >= 3000; })) << through_deliverer;
    auto seqs = a.data_seqs();
    ASSERT_EQ(seqs.size(), 3000u) << through_deliverer;
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i) << through_deliverer;
    // The last chunk's hold goes back just after its write, which the client may see first.
    EXPECT_TRUE(eventually([&] { return gate->host_held() == 0; })) << gate->host_held();
  }
}

// Through the inbox, what a full subscriber cannot take stays held against the budgets, and its drain
// notice has the delivery thread send the rest in order, once each, with the end last.
TEST(NetHostLogs, InboxChunksStayHeldUntilAFullSubscriberDrains) {
  auto gate = std::make_shared<FlowGate>(FlowBudgets{});
  auto deliverer = std::make_shared<Deliverer>();
  auto log = delivered_log(gate, deliverer);
  auto sub = std::make_shared<Tight>(2);
  {
    MutexLock lk(log->mu);
    LogHooks hooks;
    // The deliverer is held weakly, as the host's hooks hold it: a log dropped on the delivery thread must
    // not take the deliverer with it there.
    hooks.wake = [d = std::weak_ptr<Deliverer>(deliverer), weak = std::weak_ptr<LockedStreamLog>(log)] {
      auto l = weak.lock();
      if (auto dl = d.lock(); dl && l) dl->schedule(*l);
    };
    log->log.set_hooks(hooks);
    log->log.replay(sub, 0);
  }
  for (int i = 0; i < 5; ++i) append_stream_chunk(*log, bytes("abcd"));
  // The Tight subscriber is only touched under the log's lock, by the delivery thread as by the test.
  ASSERT_TRUE(eventually([&] {
    MutexLock lk(log->mu);
    return sub->seqs.size() == 2 && sub->drain != nullptr;
  }));
  EXPECT_EQ(gate->host_held(), 3 * (4 + CHUNK_OVERHEAD));
  {
    // The pump's end: whatever is still in the inbox first, then the end.
    MutexLock lk(log->mu);
    drain_inbox(*log);
    log->log.deliver_eof();
    EXPECT_FALSE(sub->eof);
    sub->flushed(10);
  }
  ASSERT_TRUE(eventually([&] {
    MutexLock lk(log->mu);
    return sub->eof;
  }));
  MutexLock lk(log->mu);
  EXPECT_EQ(sub->seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(log->log.fully_read());
  EXPECT_EQ(gate->host_held(), 0u);
}

TEST(NetHostLogs, PresenceSeqsStartAtZeroAndReplayFromASeq) {
  PresenceLog p(3);
  Client a;
  for (std::uint64_t i = 1; i <= 5; ++i) p.emit("connected", i, "id");
  EXPECT_EQ(p.events().size(), 3u);
  EXPECT_EQ(p.events().front().seq, 2u);
  p.replay(writer_subscriber(a.writer), 3);
  EXPECT_EQ(a.kinds().size(), 2u);
  Client other;
  p.unsubscribe(other.writer.get());
  p.emit("disconnected", 1, "id");
  EXPECT_EQ(a.kinds().size(), 3u);
}

NetHostConfig loopback_config(std::shared_ptr<const seedproofx::SeedSource> source = nullptr) {
  NetHostConfig cfg = node::loopback_config();
  cfg.seed_source = std::move(source);
  return cfg;
}

std::shared_ptr<QuicNetHost> start_host(std::shared_ptr<const seedproofx::SeedSource> source = nullptr) {
  auto h = QuicNetHost::start(loopback_config(std::move(source)));
  if (!h) throw std::runtime_error(h.error().message);
  return *h;
}

TEST(QuicNetHost, LoopbackConnectionAndItsInMemoryStreams) {
  auto host = start_host();
  EXPECT_EQ(host->conn_count(), 0u);
  const Dialed d = host->dial_loopback();
  EXPECT_EQ(d.conn_id, 1u);
  EXPECT_EQ(d.remote_id_hex, host->node_id_hex());
  EXPECT_EQ(host->dial_loopback().conn_id, 1u);
  EXPECT_EQ(host->conn_count(), 1u);
  EXPECT_EQ(host->conn_remote_addr(1), nullptr);
  EXPECT_EQ(host->conn_remote_id_hex(1), host->node_id_hex());

  auto near_id = host->open_stream(1);
  ASSERT_TRUE(near_id) << near_id.error().message;
  EXPECT_EQ(*near_id, 2u) << "the far end is registered first";
  ASSERT_TRUE(host->send_stream(2, {}, false));
  ASSERT_TRUE(host->send_stream(2, bytes("hello"), true));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : host->list_streams().streams) {
      if (s.stream_id == 1) return s.finished;
    }
    return false;
  }));
  for (const auto& s : host->list_streams().streams) {
    EXPECT_EQ(s.initiated_locally, s.stream_id == 2);
    EXPECT_EQ(s.next_seq, s.stream_id == 1 ? 1u : 0u);
  }
  Client c;
  ASSERT_TRUE(host->subscribe_stream(1, c.writer, 0));
  EXPECT_EQ(c.kinds(), (std::vector<std::string>{"net-stream-data", "net-stream-eof"}));

  // A send after the finish fails, and the stream stays failed.
  auto late = host->send_stream(2, bytes("more"), false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), IoError::other("write after shutdown"));
  auto later = host->send_stream(2, bytes("more"), false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), IoError::other("stream 2 failed on an earlier send: write after shutdown"));

  auto open7 = host->open_stream(7);
  ASSERT_FALSE(open7);
  EXPECT_EQ(open7.error(), IoError(IoErrorKind::NotFound, "no such conn 7"));
  auto send99 = host->send_stream(99, bytes("x"), false);
  ASSERT_FALSE(send99);
  EXPECT_EQ(send99.error(), IoError(IoErrorKind::NotFound, "no such stream 99"));
  auto sub99 = host->subscribe_stream(99, c.writer, 0);
  ASSERT_FALSE(sub99);
  EXPECT_EQ(sub99.error().message, "no such stream 99");
  EXPECT_FALSE(host->pair_join("lab:1", "123456", std::nullopt));
}

// A listing names at most its bound of records, the newest, and says when it left older ones out; the
// default bound's largest reply fits a frame.
TEST(QuicNetHost, TheListingIsCutAtItsBoundWithAMarker) {
  NetHostConfig cfg = loopback_config();
  cfg.limits.list_rows = 4;
  auto host = *QuicNetHost::start(cfg);
  const auto lo = host->dial_loopback();
  const struct {
    int opens;  // each makes two records, one per end
    std::vector<std::uint64_t> ids;
    std::optional<bool> truncated;
  } steps[] = {{1, {1, 2}, std::nullopt}, {1, {1, 2, 3, 4}, std::nullopt}, {1, {3, 4, 5, 6}, true}};
  for (const auto& st : steps) {
    for (int i = 0; i < st.opens; ++i) ASSERT_TRUE(host->open_stream(lo.conn_id));
    const auto reply = host->list_streams();
    std::vector<std::uint64_t> ids;
    for (const auto& r : reply.streams) ids.push_back(r.stream_id);
    EXPECT_EQ(ids, st.ids);
    EXPECT_EQ(reply.truncated, st.truncated);
  }

  msg::NetStreamsReply widest;
  widest.truncated = true;
  const auto big = std::numeric_limits<std::uint64_t>::max();
  widest.streams.assign(LIST_ROWS, msg::NetStreamInfo{big, big, std::string(64, 'f'), big, true, true});
  const auto body = *msg::envelope_of("net-streams-reply", widest, "NetStreamsReply").to_json();
  EXPECT_LT(body.size(), frame::MAX_FRAME_LEN / 2);
  EXPECT_LE(body.size(), LIST_ROWS * LIST_ROW_BYTES);
}

TEST(QuicNetHost, BoundTexts) {
  const std::pair<int, const char*> cases[] = {
      {10000, "10s"}, {1500, "1.5s"}, {1005, "1.005s"}, {250, "250ms"}, {0, "0ms"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(std::chrono::milliseconds(ms)), text);
  EXPECT_EQ(
      bound_error_text(10s),
      "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
}

TEST(QuicNetHost, DialToASilentPortFailsAtTheBoundAndRegistersNothing) {
  auto host = start_host();
  EXPECT_EQ(host->op_bound(), 10s);
  host->set_op_bound_for_test(150ms);
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto peer = identity::generate_signing_key();
  const json::Value addr = {
      {"id", identity::pubkey_hex(peer.public_key())},
      {"addrs", {{{"Ip", fmt::format("127.0.0.1:{}", silent.local_endpoint().port())}}}}};
  auto d = host->dial(addr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, bound_error_text(150ms));
  EXPECT_EQ(host->conn_count(), 0u);
}

// The bytes of a subscriber's "net-stream-data" frames in order, once its end came.
std::string stream_bytes(Client& c) {
  std::string got;
  std::lock_guard lk(c.seen->mu);
  for (const auto& f : c.seen->frames) {
    if (f.kind != "net-stream-data") continue;
    auto bytes = base64::b64_decode(f.payload["data_b64"].get<std::string>());
    if (bytes) got.append(bytes->begin(), bytes->end());
  }
  return got;
}

// The "error" event a subscriber got for `stream`, if any.
std::optional<std::string> stream_error(Client& c, std::uint64_t stream) {
  std::lock_guard lk(c.seen->mu);
  for (const auto& f : c.seen->frames) {
    if (f.kind == "error" && f.payload.value("stream_id", std::uint64_t{0}) == stream)
      return f.payload["message"].get<std::string>();
  }
  return std::nullopt;
}

bool ended(Client& c) {
  auto k = c.kinds();
  return !k.empty() && k.back() == "net-stream-eof";
}

// Two hosts, a connection from `member` to `host` and a stream on it, sends bounded by `bound`.
struct OneStream {
  std::shared_ptr<QuicNetHost> host = start_host();
  std::shared_ptr<QuicNetHost> member = start_host();
  std::uint64_t stream = 0;
  explicit OneStream(std::chrono::milliseconds bound) {
    auto d = member->dial(host->local_addr());
    if (!d) throw std::runtime_error(d.error().message);
    auto s = member->open_stream(d->conn_id);
    if (!s) throw std::runtime_error(s.error().message);
    stream = *s;
    member->set_op_bound_for_test(bound);
  }
  // The stream's record at the host, once it shows.
  std::uint64_t far_end() {
    std::uint64_t far = 0;
    eventually([&] {
      for (const auto& r : host->list_streams().streams) far = r.stream_id;
      return far != 0;
    });
    return far;
  }
};

// Bytes whose every word is its own offset in the stream, so a hole or a repeat shows.
std::vector<std::uint8_t> counted(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    const auto word = static_cast<std::uint32_t>(from + i);
    std::memcpy(out.data() + i, &word, 4);
  }
  return out;
}

// The stream's bytes are counted ones from offset 0 on.
void expect_counted(const std::string& got) {
  for (std::size_t i = 0; i + 4 <= got.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, got.data() + i, 4);
    ASSERT_EQ(word, i) << "a gap at " << i;
  }
}

// Nobody reads the far end, so a send sees nothing move for the bound and fails with the bound's text:
// one that waits for room in the queue, or a finish the writer took while the transport was full. It
// abandons the stream: every later send fails naming that failure, and the reader gets every send that
// was told it went, nothing of the one that failed, then a reset, never a normal end.
TEST(QuicNetHost, ASendThatSeesNoProgressAbandonsTheStreamWithoutAHole) {
  struct Send {
    std::size_t bytes;
    bool finish;
  };
  const struct {
    const char* name;
    std::vector<Send> sends;  // repeated until one fails
  } cases[] = {
      {"waiting for room", {{1u << 20, false}}},
      {"a finish the writer took", {{10u << 20, false}, {1u << 20, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneStream one(200ms);
    std::optional<IoError> refused;
    std::size_t confirmed = 0;
    for (std::size_t i = 0; i < 64 && !refused; ++i) {
      const Send& s = c.sends[i % c.sends.size()];
      if (auto r = one.member->send_stream(one.stream, counted(confirmed, s.bytes), s.finish); !r) {
        refused = r.error();
      } else {
        confirmed += s.bytes;
      }
    }
    ASSERT_TRUE(refused) << "64 sends went out to a stream nobody reads";
    EXPECT_EQ(refused->message, bound_error_text(200ms));
    for (const bool finish : {false, true}) {
      auto after = one.member->send_stream(one.stream, counted(confirmed, 1u << 10), finish);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().message, fmt::format("stream {} was reset after an earlier send failed: {}",
                                                   one.stream, bound_error_text(200ms)));
    }

    Client reader;
    const std::uint64_t far = one.far_end();
    ASSERT_TRUE(one.host->subscribe_stream(far, reader.writer, 0));
    ASSERT_TRUE(eventually([&] { return ended(reader); }));
    const std::string got = stream_bytes(reader);
    ASSERT_EQ(got.size(), confirmed);
    expect_counted(got);
    EXPECT_EQ(
        stream_error(reader, far),
        fmt::format("stream {} was reset by the peer: its send made no progress within its bound", far));
    one.host->unsubscribe_stream(far, reader.writer);
  }
}

TEST(QuicNetHost, LateReadersGetEveryByte) {
  NetHostConfig reader_cfg = loopback_config();
  reader_cfg.limits.stream_grace = 0ms;
  // Room below the reader for much less than the message, so most of it waits at the dialler.
  reader_cfg.limits.budgets.stream = 256u << 10;
  reader_cfg.limits.open.stream_data = 256u << 10;
  NetHostConfig dialler_cfg = loopback_config();
  dialler_cfg.limits.conn_idle_grace = 0ms;  // the test sweeps by hand
  auto host = *QuicNetHost::start(reader_cfg), member = *QuicNetHost::start(dialler_cfg);
  auto d = member->dial(host->local_addr());
  ASSERT_TRUE(d) << d.error().message;

  const std::string small(3000, 'm');
  auto s1 = member->open_stream(d->conn_id);
  ASSERT_TRUE(s1 && member->send_stream(*s1, bytes(small), true));
  std::string big(2u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 / 5);
  auto s2 = member->open_stream(d->conn_id);
  ASSERT_TRUE(s2 && member->send_stream(*s2, bytes(big), true));

  // The reaper looked at the finished message and kept it for the retention.
  std::uint64_t first = 0;
  ASSERT_TRUE(eventually([&] {
    auto& t = *host->tables();
    std::vector<std::uint64_t> finished;
    {
      MutexLock lk(t.streams_mu);
      for (const auto& [id, st] : t.streams) {
        MutexLock log(st.log->mu);
        if (st.log->log.finished()) finished.push_back(id);
      }
    }
    MutexLock lk(t.reaps_mu);
    for (std::uint64_t id : finished) {
      if (auto next = t.reaps.next_check(id); next && *next > std::chrono::steady_clock::now() + 1min)
        first = id;
    }
    return first != 0;
  }));
  // The dialler's client is gone; sweeps a day apart leave the connection while bytes are in flight.
  const auto later = std::chrono::steady_clock::now() + 24h;
  sweep_idle_conns(*member->tables(), later);
  sweep_idle_conns(*member->tables(), later + 24h);
  ASSERT_EQ(member->conn_count(), 1u) << "closed with bytes in flight";

  Client late;
  ASSERT_TRUE(host->subscribe_stream(first, late.writer, 0));
  ASSERT_TRUE(eventually([&] { return ended(late); }));
  EXPECT_EQ(stream_bytes(late), small);
  std::uint64_t second = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : host->list_streams().streams)
      if (r.stream_id != first) second = r.stream_id;
    return second != 0;
  }));
  Client later_reader;
  ASSERT_TRUE(host->subscribe_stream(second, later_reader.writer, 0));
  ASSERT_TRUE(eventually([&] { return ended(later_reader); }));
  EXPECT_EQ(stream_bytes(later_reader).size(), big.size());
  EXPECT_TRUE(stream_bytes(later_reader) == big);

  // Delivered and acknowledged, the unused connection closes.
  EXPECT_TRUE(eventually([&] {
    sweep_idle_conns(*member->tables(), std::chrono::steady_clock::now() + 48h);
    sweep_idle_conns(*member->tables(), std::chrono::steady_clock::now() + 96h);
    return member->conn_count() == 0;
  }));
}

// A stream on a host's loopback connection, sends bounded by `bound`: the near end sends, the far end
// (registered first) reads.
struct LoopbackStream {
  std::shared_ptr<QuicNetHost> host;
  std::uint64_t near = 0, far = 0;
  explicit LoopbackStream(std::chrono::milliseconds bound, NetHostConfig cfg = loopback_config())
      : host(*QuicNetHost::start(cfg)) {
    auto s = host->open_stream(host->dial_loopback().conn_id);
    if (!s) throw std::runtime_error(s.error().message);
    near = *s;
    far = near - 1;
    host->set_op_bound_for_test(bound);
  }
};

// A reader that reads slowly but steadily gets every byte: sends queue behind it far longer than the
// op bound, and none fails, as what the reader takes (the peer's acknowledgements, or the pipe's reads
// on the loopback connection) keeps coming.
TEST(QuicNetHost, ASlowReaderGetsEveryByteAndNoSendFails) {
  const struct {
    const char* name;
    bool loopback;
    std::size_t piece;  // one send takes longer than the bound to read
    std::size_t total;
    std::chrono::milliseconds pace;  // between two frames of at most 64 KiB
  } cases[] = {{"quic", false, 1u << 20, 24u << 20, 2ms}, {"loopback", true, 4u << 20, 12u << 20, 8ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OneStream> one;
    std::optional<LoopbackStream> lo;
    QuicNetHost* sender_host = nullptr;
    QuicNetHost* reader_host = nullptr;
    std::uint64_t stream = 0;
    if (c.loopback) {
      lo.emplace(300ms);
      sender_host = reader_host = lo->host.get();
      stream = lo->near;
    } else {
      one.emplace(300ms);
      sender_host = one->member.get();
      reader_host = one->host.get();
      stream = one->stream;
    }
    // A socket client with a small queue, read a frame at a time at the case's pace.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto [unused, w] = localsock::Stream(fds[0]).split();
    auto writer =
        std::make_shared<broker::ConnWriter>(std::move(w), broker::ConnLimits{256u << 10, 64u << 10, 0});
    localsock::Stream client(fds[1]);
    std::atomic<std::uint64_t> got{0};
    std::thread reader([&] {
      codec::FrameDecoder dec;
      std::uint64_t next_seq = 0;
      for (;;) {
        auto e = codec::read_frame(client, dec);
        if (!e || e->kind == "net-stream-eof") break;
        EXPECT_EQ(e->payload["seq"].get<std::uint64_t>(), next_seq++);
        got += base64::b64_decode(e->payload["data_b64"].get<std::string>())->size();
        std::this_thread::sleep_for(c.pace);  // the reader's pace, not a wait for an event
      }
    });
    const std::vector<std::uint8_t> piece(c.piece, 0x42);
    std::thread sender([&] {
      for (std::size_t sent = 0; sent < c.total; sent += piece.size()) {
        auto r = sender_host->send_stream(stream, piece, sent + piece.size() == c.total);
        EXPECT_TRUE(r) << "send at " << sent << ": " << r.error().message;
        if (!r) {
          ::shutdown(fds[0], SHUT_RDWR);  // no end comes: the reader stops here
          return;
        }
      }
    });
    const std::uint64_t far = c.loopback ? lo->far : one->far_end();
    ASSERT_TRUE(reader_host->subscribe_stream(far, writer, 0));
    sender.join();
    reader.join();
    EXPECT_EQ(got.load(), c.total);
    reader_host->unsubscribe_stream(far, writer);
    writer->close();
  }
}

// An abandoned stream on the loopback connection is shut as on QUIC: its reader gets every send that was
// told it went, then an error naming the stream and the end; and both of its records then go.
TEST(QuicNetHost, AnAbandonedLoopbackStreamEndsWithAnErrorAndItsRecordsGo) {
  NetHostConfig cfg = loopback_config();
  cfg.limits.stream_grace = 50ms;
  LoopbackStream lo(200ms, cfg);
  std::size_t confirmed = 0;
  std::optional<IoError> refused;
  for (std::size_t i = 0; i < 64 && !refused; ++i) {
    if (auto r = lo.host->send_stream(lo.near, counted(confirmed, 1u << 20), false); !r) {
      refused = r.error();
    } else {
      confirmed += 1u << 20;
    }
  }
  ASSERT_TRUE(refused) << "64 MiB went into a loopback stream nobody reads";
  EXPECT_EQ(refused->message, bound_error_text(200ms));
  auto after = lo.host->send_stream(lo.near, bytes("late"), true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, fmt::format("stream {} was reset after an earlier send failed: {}",
                                               lo.near, bound_error_text(200ms)));

  Client reader;
  ASSERT_TRUE(lo.host->subscribe_stream(lo.far, reader.writer, 0));
  ASSERT_TRUE(eventually([&] { return ended(reader); }));
  const std::string got = stream_bytes(reader);
  ASSERT_EQ(got.size(), confirmed);
  expect_counted(got);
  EXPECT_EQ(
      stream_error(reader, lo.far),
      fmt::format("stream {} was reset by the peer: its send made no progress within its bound", lo.far));
  lo.host->unsubscribe_stream(lo.far, reader.writer);
  EXPECT_TRUE(eventually([&] { return lo.host->list_streams().streams.empty(); }))
      << "the abandoned stream's records stay";
}

TEST(QuicNetHost, StartSetsTheNtpSwitchAndReportsBindFailures) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::address_v4::any(), 0});
  NetHostConfig cfg = loopback_config();
  cfg.bind_mode = endpoint::BindMode::FixedPort;
  cfg.port = taken.local_endpoint().port();
  pairing::set_ntp_enabled(false);
  auto failed = QuicNetHost::start(cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("endpoint bind failed: ", 0), 0u) << failed.error().message;
  EXPECT_TRUE(pairing::ntp_enabled()) << "set before the bind failed";
  auto host = start_host();
  EXPECT_FALSE(pairing::ntp_enabled());
}

// A member link that never speaks is dropped at the bound; a flood of opened streams stays within the
// transport's stream credit; neither stalls other admissions.
TEST(QuicNetHost, SilentAndFloodingPeersCostBoundedResources) {
  auto source = std::make_shared<const seedproofx::SeedSource>([] {
    return std::vector<seedproofx::SubnetClaim>{{"lab", std::vector<std::uint8_t>(20, 1), std::nullopt, 1}};
  });
  auto host = start_host(source);
  host->set_op_bound_for_test(200ms);
  auto rt = std::move(*asyncrt::Runtime::start(1, "kiv-peer-test"));
  auto key = identity::generate_signing_key();
  auto silent_ep =
      rt->block_on(endpoint::bind_endpoint(key, endpoint::RelaySetting::disabled(), true, {"kiv-core/net/0"},
                                           endpoint::BindMode::LoopbackOnly, 0));
  ASSERT_TRUE(silent_ep);
  auto target = *endpoint::endpoint_addr_from_json(host->local_addr());
  auto silent = rt->block_on(endpoint::connect_net(*silent_ep, target));
  ASSERT_TRUE(silent) << silent.error().to_string();
  // Meanwhile a member dials in and is admitted.
  auto member = start_host(source);
  auto d = member->dial(host->local_addr());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(eventually([&] { return host->endpoint().connection_count() == 1; }))
      << "the silent link is dropped";
  EXPECT_TRUE(eventually([&] { return host->conn_count() == 1; }));

  // Stream flood from the member: opened streams beyond the peer's credit wait, the host keeps one entry
  // each.
  std::uint64_t opened = 0;
  member->set_op_bound_for_test(300ms);
  for (int i = 0; i < 300; ++i) {
    auto s = member->open_stream(d->conn_id);
    if (!s) break;
    if (!member->send_stream(*s, bytes("x"), false)) break;
    ++opened;
  }
  EXPECT_LE(opened, 300u);
  EXPECT_TRUE(eventually(
      [&] { return host->list_streams().streams.size() >= std::min<std::uint64_t>(opened, 128); }));
  EXPECT_LE(host->list_streams().streams.size(), 128u) << "no more streams than the transport's credit";
  silent = tl::unexpected(endpoint::EndpointError{});
  *silent_ep = endpoint::Endpoint();
}

std::size_t open_fds() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(QuicNetHost, DescriptorsReturnToTheStartAfter500ConnectCloseCycles) {
  auto host = start_host();
  auto rt = std::move(*asyncrt::Runtime::start(2, "kiv-peer-test"));
  auto key = identity::generate_signing_key();
  auto ep = rt->block_on(endpoint::bind_endpoint(key, endpoint::RelaySetting::disabled(), true,
                                                 {"kiv-core/net/0"}, endpoint::BindMode::LoopbackOnly, 0));
  ASSERT_TRUE(ep);
  auto target = *endpoint::endpoint_addr_from_json(host->local_addr());
  const std::size_t before = open_fds();
  // Five dialers at once, a hundred cycles each.
  std::atomic<int> failures{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 5; ++t) {
    dialers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto c = rt->block_on(endpoint::connect_net(*ep, target));
        if (!c) {
          failures.fetch_add(1);
          continue;
        }
        c->close(0, "bye");
      }
    });
  }
  for (auto& d : dialers) d.join();
  ASSERT_EQ(failures.load(), 0);
  // A dialer may close before the host admitted its connection; every admitted one is seen leaving.
  auto settled = [&] {
    std::size_t up = 0, down = 0;
    {
      MutexLock lk(host->tables()->presence_mu);
      for (const auto& ev : host->tables()->presence.events()) ++(ev.kind == "connected" ? up : down);
    }
    return up == down && up > 0 && host->conn_count() == 0 && host->endpoint().connection_count() == 0;
  };
  ASSERT_TRUE(test::poll_until(settled, 60s));
  EXPECT_EQ(open_fds(), before);
  *ep = endpoint::Endpoint();
}

// ---- Two brokers ----

struct Node {
  test::TempDir dir{"kiv-nethost"};
  std::string name;
  std::unique_ptr<node::Node> node;
  std::shared_ptr<QuicNetHost> host;

  explicit Node(int n, NetHostConfig config = loopback_config())
      : name(fmt::format("kiv-nethost-test-{}-{}.sock", ::getpid(), n)) {
    auto started = node::Node::start(name, dir / "effects.log", std::move(config));
    if (!started) throw std::runtime_error(started.error().message);
    node = std::move(*started);
    host = node->host();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  brain::BrainClient brain() {
    auto c = brain::BrainClient::connect(name);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
};

msg::NetPresenceEvent next_presence(brain::BrainClient& c) {
  auto ev = c.next_event();
  if (!ev || !ev->is<brain::BrainEvent::NetPresence>()) throw std::runtime_error("no presence event");
  return ev->as<brain::BrainEvent::NetPresence>();
}

// Reads chunks and the end of one stream; the bytes in order.
std::string read_stream(brain::BrainClient& c, std::uint64_t stream_id, std::uint64_t& next_seq) {
  std::string got;
  for (;;) {
    auto ev = c.next_event();
    if (!ev) throw std::runtime_error(ev.error().message);
    if (ev->is<brain::BrainEvent::NetStreamData>()) {
      const auto& d = ev->as<brain::BrainEvent::NetStreamData>();
      EXPECT_EQ(d.stream_id, stream_id);
      got.append(d.data.begin(), d.data.end());
    } else if (ev->is<brain::BrainEvent::NetStreamEof>()) {
      next_seq = ev->as<brain::BrainEvent::NetStreamEof>().next_seq;
      return got;
    }
  }
}

TEST(TwoBrokers, DialStreamAndPresenceEndToEnd) {
  static std::atomic<int> n{0};
  Node a(n++), b(n++);
  auto pa = a.brain(), pb = b.brain();
  ASSERT_TRUE(pa.send("net-presence-subscribe", json::Value{{"from_seq", 0}}));
  ASSERT_TRUE(pb.send("net-presence-subscribe", json::Value{{"from_seq", 0}}));

  auto ca = a.brain(), cb = b.brain();
  auto status = cb.net_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->node_id_hex, b.host->node_id_hex());
  EXPECT_EQ(status->addr, b.host->local_addr());
  EXPECT_EQ(status->addr["id"], b.host->node_id_hex());

  auto dialed = ca.net_dial(status->addr, 41);
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->conn_id, 1u);
  EXPECT_TRUE(dialed->applied_now);
  EXPECT_EQ(dialed->remote_id_hex, b.host->node_id_hex());
  EXPECT_NE(dialed->remote_addr, nullptr);
  auto opened = ca.net_stream_open(dialed->conn_id, 42);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->stream_id, 1u);
  const std::string parts[] = {"first chunk ", std::string(100000, 'z'), " last"};
  std::string all;
  std::uint64_t op = 43;
  for (const auto& p : parts) {
    const bool last = &p == &parts[2];
    auto s = ca.net_stream_send(opened->stream_id, bytes(p), op++, last);
    ASSERT_TRUE(s && *s) << (s ? "no reply" : s.error().message);
    all += p;
  }

  // B's brain subscribes from 0 once the data has arrived.
  std::uint64_t b_stream = 0;
  ASSERT_TRUE(eventually([&] {
    auto rows = cb.net_streams();
    if (!rows || rows->empty()) return false;
    b_stream = rows->front().stream_id;
    return rows->front().finished && !rows->front().initiated_locally;
  }));
  ASSERT_TRUE(cb.net_stream_subscribe(b_stream, 0));
  std::uint64_t next_seq = 0;
  EXPECT_EQ(read_stream(cb, b_stream, next_seq), all);
  EXPECT_GE(next_seq, 2u) << "no chunk is larger than 65,536 bytes";

  const auto a_up = next_presence(pa), b_up = next_presence(pb);
  EXPECT_EQ(a_up.kind, "connected");
  EXPECT_EQ(a_up.seq, 0u);
  EXPECT_EQ(a_up.remote_id_hex, b.host->node_id_hex());
  EXPECT_EQ(b_up.kind, "connected");
  EXPECT_EQ(b_up.remote_id_hex, a.host->node_id_hex());

  // The loopback connection carries a stream the same way, in memory.
  auto lo = ca.net_dial(nullptr, std::nullopt);
  EXPECT_FALSE(lo) << "null is not an address";
  ASSERT_TRUE(ca.send("net-dial-loopback", nullptr));
  auto ev = ca.next_event();
  ASSERT_TRUE(ev && ev->is<brain::BrainEvent::NetDialed>());
  const auto lo_conn = ev->as<brain::BrainEvent::NetDialed>().conn_id;
  EXPECT_EQ(lo_conn, 2u);
  auto lo_stream = ca.net_stream_open(lo_conn, std::nullopt);
  ASSERT_TRUE(lo_stream) << lo_stream.error().message;
  ASSERT_TRUE(ca.net_stream_send(lo_stream->stream_id, bytes("in memory"), 50, true));
  ASSERT_TRUE(ca.net_stream_subscribe(lo_stream->stream_id - 1, 0));
  EXPECT_EQ(read_stream(ca, lo_stream->stream_id - 1, next_seq), "in memory");
  EXPECT_EQ(next_seq, 1u);

  // B goes: A sees its connection leave, with the id "connected" had.
  b.host->shutdown();
  const auto a_down = next_presence(pa);
  EXPECT_EQ(a_down.kind, "disconnected");
  EXPECT_EQ(a_down.conn_id, a_up.conn_id);
  EXPECT_EQ(a_down.seq, 1u);
  EXPECT_TRUE(eventually([&] { return a.host->conn_count() == 1; }))
      << "only the loopback connection is left";

  // A peer that comes and goes from A's side is seen leaving too.
  auto c = start_host();
  ASSERT_TRUE(c->dial(a.host->local_addr()));
  EXPECT_EQ(next_presence(pa).kind, "connected");
  c->shutdown();
  EXPECT_EQ(next_presence(pa).kind, "disconnected");
}

NetHostConfig short_lived(std::chrono::milliseconds idle_grace, std::chrono::milliseconds stream_grace) {
  NetHostConfig cfg = loopback_config();
  cfg.limits.conn_idle_grace = idle_grace;
  cfg.limits.stream_grace = stream_grace;
  return cfg;
}

// Clients that dial afresh and leave, as a pull per dial does: every dial succeeds (no lock-out at the
// per-source bound), a dial takes over a connection the clients before it left (one made afresh each
// time would be a few dozen open within the idle grace), and once the last client is gone the
// connections close on both sides. A dial may come before the broker saw the last client leave, so a
// few may be open at once.
TEST(TwoBrokers, DialsByClientsThatLeaveNeverRunOutAndTheirConnectionCloses) {
  static std::atomic<int> n{100};
  Node a(n++, short_lived(150ms, 5s)), b(n++, short_lived(150ms, 5s));
  const json::Value b_addr = b.host->local_addr();
  std::uint64_t most = 0;
  for (int i = 0; i < 100; ++i) {
    auto c = a.brain();
    auto d = c.net_dial(b_addr, std::nullopt);
    ASSERT_TRUE(d) << "dial " << i << ": " << d.error().message;
    most = std::max(most, a.host->conn_count());
  }
  EXPECT_LE(most, 8u) << "dials take over the connections clients left";
  ASSERT_TRUE(eventually([&] { return a.host->conn_count() == 0 && b.host->conn_count() == 0; }))
      << a.host->conn_count() << " " << b.host->conn_count();

  // A client that stays holds its connection however long it goes unused.
  {
    auto stays = a.brain();
    auto d = stays.net_dial(b_addr, std::nullopt);
    ASSERT_TRUE(d) << d.error().message;
    const auto far = std::chrono::steady_clock::now() + 1h;
    sweep_idle_conns(*a.host->tables(), far);
    sweep_idle_conns(*a.host->tables(), far + 1h);
    EXPECT_EQ(a.host->conn_count(), 1u);
    EXPECT_TRUE(stays.net_stream_open(d->conn_id, std::nullopt));
  }
  EXPECT_TRUE(eventually([&] { return a.host->conn_count() == 0 && b.host->conn_count() == 0; }));
}

// Both ends of an exchange read their stream to its end and leave at once: the records go after the
// stream grace on both nodes, while the connections stay (no idle close here): a round's dial takes over
// the connection the last round's clients left, or makes its own while the broker has yet to see them
// leave. The grace is long enough for the test to find each stream before it goes unread on a loaded
// machine.
TEST(TwoBrokers, StreamsReadToTheirEndByClientsThatLeaveAreReaped) {
  static std::atomic<int> n{200};
  Node a(n++, short_lived(0ms, 500ms)), b(n++, short_lived(0ms, 500ms));
  std::uint64_t last_b = 0;
  for (int i = 0; i < 3; ++i) {
    auto ca = a.brain(), cb = b.brain();
    auto d = ca.net_dial(b.host->local_addr(), std::nullopt);
    ASSERT_TRUE(d) << d.error().message;
    auto s = ca.net_stream_open(d->conn_id, std::nullopt);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(ca.net_stream_send(s->stream_id, bytes("ask"), std::nullopt, true));
    std::uint64_t b_stream = 0;
    ASSERT_TRUE(eventually([&] {
      auto rows = cb.net_streams();
      if (!rows) return false;
      for (const auto& r : *rows) {
        if (!r.initiated_locally && r.finished && r.stream_id > last_b) b_stream = r.stream_id;
      }
      return b_stream != 0;
    }));
    last_b = b_stream;
    ASSERT_TRUE(cb.net_stream_subscribe(b_stream, 0));
    std::uint64_t next_seq = 0;
    EXPECT_EQ(read_stream(cb, b_stream, next_seq), "ask");
    ASSERT_TRUE(cb.net_stream_send(b_stream, bytes("answer"), std::nullopt, true));
    ASSERT_TRUE(ca.net_stream_subscribe(s->stream_id, 0));
    EXPECT_EQ(read_stream(ca, s->stream_id, next_seq), "answer");
  }
  EXPECT_TRUE(eventually([&] {
    return a.host->list_streams().streams.empty() && b.host->list_streams().streams.empty();
  })) << a.host->list_streams().streams.size()
      << " " << b.host->list_streams().streams.size();
  EXPECT_GE(a.host->conn_count(), 1u);
  EXPECT_LE(a.host->conn_count(), 3u);
}

// A 3,000-byte request on `ask` from `member`, read whole by a reader at `host` (whose record
// `far_record` finds, 0 while it is not there) and answered, the answer read whole by the asker.
void ask_and_answer(QuicNetHost& member, QuicNetHost& host, std::uint64_t ask,
                    const std::function<std::uint64_t()>& far_record) {
  const std::string request(3000, 'q');
  ASSERT_TRUE(member.send_stream(ask, bytes(request), true));
  std::uint64_t far = 0;
  ASSERT_TRUE(eventually([&] { return (far = far_record()) != 0; })) << "the request did not come whole";
  Client server;
  ASSERT_TRUE(host.subscribe_stream(far, server.writer, 0));
  ASSERT_TRUE(eventually([&] { return ended(server); })) << stream_bytes(server).size() << " of 3000 bytes";
  EXPECT_EQ(stream_bytes(server), request);
  ASSERT_TRUE(host.send_stream(far, bytes("answer"), true));
  Client asker;
  ASSERT_TRUE(member.subscribe_stream(ask, asker.writer, 0));
  ASSERT_TRUE(eventually([&] { return ended(asker); }));
  EXPECT_EQ(stream_bytes(asker), "answer");
  host.unsubscribe_stream(far, server.writer);
  member.unsubscribe_stream(ask, asker.writer);
}

// More than a connection's budget of messages nobody reads, then a request on the same connection to a
// reader subscribed at once: the request is read whole and answered, and the unread messages still wait
// for their readers, whole.
TEST(TwoHosts, UnreadMessagesOnAConnectionStopNoReadStream) {
  auto host = start_host(), member = start_host();
  auto d = member->dial(host->local_addr());
  ASSERT_TRUE(d) << d.error().message;
  const std::vector<std::uint8_t> message(3400u << 10, 0x55);
  std::vector<std::uint64_t> unread;
  for (int i = 0; i < 6; ++i) {
    auto s = member->open_stream(d->conn_id);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(member->send_stream(*s, message, false));
  }
  const std::string member_key = member->node_id_hex();
  ASSERT_TRUE(eventually([&] {
    return host->list_streams().streams.size() == 6 &&
           host->tables()->gate->member_held(member_key) >= host->tables()->limits.budgets.conn;
  })) << host->tables()->gate->member_held(member_key);
  for (const auto& r : host->list_streams().streams) unread.push_back(r.stream_id);

  auto ask = member->open_stream(d->conn_id);
  ASSERT_TRUE(ask) << ask.error().message;
  ask_and_answer(*member, *host, *ask, [&] {
    for (const auto& r : host->list_streams().streams)
      if (std::find(unread.begin(), unread.end(), r.stream_id) == unread.end()) return r.stream_id;
    return std::uint64_t{0};
  });

  // The unread messages were only waiting: each reader gets its message whole.
  for (std::uint64_t id : unread) {
    Client late;
    ASSERT_TRUE(host->subscribe_stream(id, late.writer, 0));
    ASSERT_TRUE(eventually([&] { return stream_bytes(late).size() == message.size(); }))
        << "stream " << id << ": " << stream_bytes(late).size();
    host->unsubscribe_stream(id, late.writer);
  }
}

// The newest record at `host` not among `known`, once it shows.
std::uint64_t new_record(QuicNetHost& host, const std::vector<std::uint64_t>& known = {}) {
  std::uint64_t far = 0;
  eventually([&] {
    for (const auto& r : host.list_streams().streams)
      if (std::find(known.begin(), known.end(), r.stream_id) == known.end()) far = r.stream_id;
    return far != 0;
  });
  return far;
}

// One client leaves more unread messages on its connection than the connection's budget and window
// hold; another client's dial gets a connection of its own, so its request to a reader at the far host
// is read whole and answered. Once that client left and its exchange is done, the next dial takes its
// connection over, never the stuffed one (held or left), and a dial meanwhile gets one of its own.
TEST(TwoHosts, AClientsUnreadMessagesStallOnlyItsOwnConnection) {
  auto host = start_host(), member = start_host();
  const auto addr = host->local_addr();
  int first = 0, second = 0;  // the two clients, as holders
  auto stuffed = member->dial(addr);
  ASSERT_TRUE(stuffed) << stuffed.error().message;
  ASSERT_EQ(member->hold_conn(stuffed->conn_id, &first), std::nullopt);
  const std::vector<std::uint8_t> message(1u << 20, 0x55);
  for (int i = 0; i < 32; ++i) {
    auto s = member->open_stream(stuffed->conn_id);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(member->send_stream(*s, message, false));
  }
  const std::string member_key = member->node_id_hex();
  ASSERT_TRUE(eventually([&] {
    return host->tables()->gate->member_held(member_key) >= host->tables()->limits.budgets.conn;
  })) << host->tables()->gate->member_held(member_key);

  auto own = member->dial(addr);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_NE(own->conn_id, stuffed->conn_id) << "a held connection is shared";
  ASSERT_EQ(member->hold_conn(own->conn_id, &second), std::nullopt);
  auto ask = member->open_stream(own->conn_id);
  ASSERT_TRUE(ask) << ask.error().message;
  // The unread messages are never finished: the one record that came to its end is the request.
  ask_and_answer(*member, *host, *ask, [&] {
    for (const auto& r : host->list_streams().streams)
      if (!r.initiated_locally && r.finished) return r.stream_id;
    return std::uint64_t{0};
  });

  // Both clients leave; only the connection of the finished exchange is left unused.
  member->release_conns(&first);
  member->release_conns(&second);
  ASSERT_TRUE(
      eventually([&] { return conns_with_streams_in_use(*member->tables()).count(own->conn_id) == 0; }));
  auto next = member->dial(addr);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->conn_id, own->conn_id) << "the unused connection is taken over";
  auto meanwhile = member->dial(addr);
  ASSERT_TRUE(meanwhile) << meanwhile.error().message;
  EXPECT_NE(meanwhile->conn_id, next->conn_id) << "one handed out is not handed out again";
  EXPECT_NE(meanwhile->conn_id, stuffed->conn_id) << "one holding unread data is not handed out";
}

// A message cut mid-way by the loss of its connection, over a link like a user's: the reader gets the
// bytes that came, then an "error" event naming the stream and the cause, then the end; never an end
// that passes half a message off as whole. The link stays down (the reader's host hears nothing for
// its bound), or the sending host goes (its close reaches the reader).
TEST(TwoHosts, AMessageCutByItsConnectionsLossEndsWithAnErrorAheadOfItsEnd) {
  struct Cut {
    const char* name;
    bool link_down;
    std::string cause;  // how the error's text goes on after the stream's
  };
  const Cut cuts[] = {{"the link stays down", true, "the connection was silent for 1 s"},
                      {"the sending host goes", false, "connection closed: peer closed"}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    NetHostConfig cfg = loopback_config();
    cfg.loopback_shortcuts = false;
    auto host = *QuicNetHost::start(cfg);
    auto member = *QuicNetHost::start(cfg);
    host->set_op_bound_for_test(1s);
    test::ImpairedLink link(test::v4_addr(member->local_addr()), test::v4_addr(host->local_addr()),
                            {.delay = 5ms, .rate = 8'000'000});
    auto d = member->dial(test::via(host->local_addr(), link.b_for_a()));
    ASSERT_TRUE(d) << d.error().message;
    auto s = member->open_stream(d->conn_id);
    ASSERT_TRUE(s) << s.error().message;
    constexpr std::size_t MESSAGE = 4u << 20;
    std::thread sender([&] { (void)member->send_stream(*s, counted(0, MESSAGE), true); });
    Client reader;
    const std::uint64_t far = new_record(*host);
    ASSERT_TRUE(host->subscribe_stream(far, reader.writer, 0));
    ASSERT_TRUE(eventually([&] { return stream_bytes(reader).size() >= (512u << 10); }));
    if (cut.link_down) {
      link.set_down(true);
    } else {
      member->shutdown();
    }
    const bool end = eventually([&] { return ended(reader); });
    member->shutdown();
    sender.join();
    ASSERT_TRUE(end);
    const std::string got = stream_bytes(reader);
    EXPECT_LT(got.size(), MESSAGE);
    expect_counted(got);
    const auto kinds = reader.kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], "error") << "the error comes ahead of the end";
    const auto error = stream_error(reader, far);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind(fmt::format("stream {} ended before the peer finished it: {}", far, cut.cause), 0),
              0u)
        << *error;
    host->unsubscribe_stream(far, reader.writer);
    host->shutdown();
  }
}

// A dial whose handshake meets an outage shorter than the bound succeeds once the link is back, leaving
// the acceptor one connection; one over a link that stays down fails at the bound with its text and
// registers nothing on either side. The transport's own back-off would send its next Initial only at
// about 3 s, past the bound.
TEST(TwoHosts, ADialThroughAnOutageAtTheHandshakeShorterThanTheBoundSucceeds) {
  constexpr auto BOUND = 2500ms;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> outage;  // none: the link stays down
  };
  const Case cases[] = {{"an outage of 6/10 of the bound", BOUND * 6 / 10}, {"a link that stays down", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetHostConfig cfg = loopback_config();
    cfg.loopback_shortcuts = false;
    auto host = *QuicNetHost::start(cfg);
    auto member = *QuicNetHost::start(cfg);
    host->set_op_bound_for_test(BOUND);
    member->set_op_bound_for_test(BOUND);
    test::ImpairedLink link(test::v4_addr(member->local_addr()), test::v4_addr(host->local_addr()),
                            {.delay = 10ms});
    if (c.outage) {
      link.down_for(*c.outage);
    } else {
      link.set_down(true);
    }
    auto d = member->dial(test::via(host->local_addr(), link.b_for_a()));
    if (c.outage) {
      ASSERT_TRUE(d) << d.error().message;
      auto s = member->open_stream(d->conn_id);
      ASSERT_TRUE(s && member->send_stream(*s, counted(0, 4096), true));
      EXPECT_NE(new_record(*host), 0u);
      EXPECT_EQ(host->conn_count(), 1u);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, bound_error_text(BOUND));
      EXPECT_EQ(member->conn_count(), 0u);
      EXPECT_EQ(member->endpoint().connection_count(), 0u) << "an attempt of the dial stayed";
    }
    member->shutdown();
    host->shutdown();
  }
}

// A request read by one client and not answered within the grace: the record goes with its half reset,
// so the asker gets an error naming its stream ahead of the end, and a late answerer is told the answer
// is lost.
TEST(TwoHosts, ARequestReadAndNeverAnsweredIsAnErrorForBothSides) {
  NetHostConfig cfg = loopback_config();
  cfg.limits.stream_grace = 50ms;
  auto host = *QuicNetHost::start(cfg);
  auto member = start_host();
  auto d = member->dial(host->local_addr());
  ASSERT_TRUE(d) << d.error().message;
  auto ask = member->open_stream(d->conn_id);
  ASSERT_TRUE(ask && member->send_stream(*ask, bytes("ask"), true));
  Client asker;
  ASSERT_TRUE(member->subscribe_stream(*ask, asker.writer, 0));
  const std::uint64_t far = new_record(*host);
  Client reader;
  ASSERT_TRUE(host->subscribe_stream(far, reader.writer, 0));
  ASSERT_TRUE(eventually([&] { return ended(reader); }));
  host->unsubscribe_stream(far, reader.writer);

  ASSERT_TRUE(eventually([&] { return ended(asker); }));
  EXPECT_EQ(stream_error(asker, *ask),
            fmt::format("stream {} was reset by the peer: it dropped the stream without an answer", *ask));
  const auto kinds = asker.kinds();
  EXPECT_EQ(kinds, (std::vector<std::string>{"error", "net-stream-eof"}))
      << "the error comes ahead of the end";
  auto late = host->send_stream(far, bytes("answer"), true);
  ASSERT_FALSE(late);
  EXPECT_EQ(
      late.error().message,
      fmt::format("stream {} was dropped unanswered: nobody answered it within 50ms of reading it", far));
}

// Every last-resort drop is named: a request nobody read goes at the retention with its half reset; at
// the record bound the record that loses least goes, and a later subscribe names why; the orphan bound
// passes over a record a client reads, which still gets its end.
TEST(TwoHosts, ADroppedRequestIsResetAndEveryLossIsNamed) {
  NetHostConfig quick_cfg = loopback_config();
  quick_cfg.limits.stream_retention = 100ms;
  quick_cfg.limits.stream_grace = 50ms;
  auto quick = *QuicNetHost::start(quick_cfg);
  NetHostConfig cfg = loopback_config();
  cfg.limits.conn_streams = 2;
  cfg.limits.orphan_records = 1;
  auto host = *QuicNetHost::start(cfg);
  auto member = start_host();

  // Nobody reads the request for the retention.
  auto q = member->dial(quick->local_addr());
  ASSERT_TRUE(q) << q.error().message;
  auto ask = member->open_stream(q->conn_id);
  ASSERT_TRUE(ask && member->send_stream(*ask, bytes("ask"), true));
  Client asker;
  ASSERT_TRUE(member->subscribe_stream(*ask, asker.writer, 0));
  const std::uint64_t unread = new_record(*quick);
  ASSERT_TRUE(eventually([&] { return ended(asker); }));
  EXPECT_EQ(stream_error(asker, *ask),
            fmt::format("stream {} was reset by the peer: it dropped the stream without an answer", *ask));
  auto sub = quick->subscribe_stream(unread, asker.writer, 0);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message,
            fmt::format("stream {} was dropped unread: nobody read it for 100ms", unread));
  auto answer = quick->send_stream(unread, bytes("late"), true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            fmt::format("stream {} was dropped unanswered: nobody read it for 100ms", unread));
  member->unsubscribe_stream(*ask, asker.writer);

  auto d = member->dial(host->local_addr());
  ASSERT_TRUE(d) << d.error().message;

  // The host asks twice. The first answer waits unread; of the second, its reader had the data and left
  // before the end came.
  std::uint64_t conn = 0;
  // The dial returns once the member's side is up; the host registers its side on its own time.
  ASSERT_TRUE(eventually([&] {
    MutexLock lk(host->tables()->conns_mu);
    if (!host->tables()->conns.empty()) conn = host->tables()->conns.begin()->first;
    return conn != 0;
  }));
  std::vector<std::uint64_t> at_member{*ask};
  auto asked = [&](bool read_data) {
    auto s = host->open_stream(conn);
    EXPECT_TRUE(s) << s.error().message;
    auto sent = host->send_stream(*s, bytes("q"), true);
    EXPECT_TRUE(sent) << sent.error().message;
    at_member.push_back(new_record(*member, at_member));
    Client server;
    EXPECT_TRUE(member->subscribe_stream(at_member.back(), server.writer, 0));
    EXPECT_TRUE(eventually([&] { return ended(server); }));
    EXPECT_TRUE(member->send_stream(at_member.back(), bytes("reply"), false));
    Client partial;
    if (read_data) {
      EXPECT_TRUE(host->subscribe_stream(*s, partial.writer, 0));
      EXPECT_TRUE(eventually([&] { return stream_bytes(partial) == "reply"; }));
      host->unsubscribe_stream(*s, partial.writer);
    }
    EXPECT_TRUE(member->send_stream(at_member.back(), {}, true));
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : host->list_streams().streams)
        if (r.stream_id == *s) return r.finished;
      return false;
    }));
    member->unsubscribe_stream(at_member.back(), server.writer);
    return *s;
  };
  const std::uint64_t data_unread = asked(false), end_unread = asked(true);
  auto third = host->open_stream(conn);
  ASSERT_TRUE(third) << third.error().message;
  Client late;
  auto gone = host->subscribe_stream(end_unread, late.writer, 0);
  ASSERT_FALSE(gone) << "the newer record held only an end: it loses least";
  EXPECT_EQ(gone.error().message,
            fmt::format("stream {} was dropped unread: connection {} held its bound of 2 records", end_unread,
                        conn));
  std::vector<std::uint64_t> held;
  for (const auto& r : host->list_streams().streams) held.push_back(r.stream_id);
  EXPECT_EQ(held, (std::vector<std::uint64_t>{data_unread, *third}));

  // The connection goes with the unread record and one a client reads, beside a bound of one orphan: the
  // unread one goes, the read one stays, and its reader gets its end.
  Client reading;
  ASSERT_TRUE(host->subscribe_stream(*third, reading.writer, 0));
  member->shutdown();
  ASSERT_TRUE(eventually([&] { return ended(reading); }));
  ASSERT_TRUE(eventually([&] { return host->list_streams().streams.size() == 1; }));
  EXPECT_EQ(host->list_streams().streams.front().stream_id, *third);
  auto orphan = host->subscribe_stream(data_unread, late.writer, 0);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(
      orphan.error().message,
      fmt::format("stream {} was dropped unread: its connection closed and the host held its bound of 1 "
                  "unread records of closed connections",
                  data_unread));
  host->unsubscribe_stream(*third, reading.writer);
}

// A connection that is kept: many more exchanges than the transport's stream credit, each read to its
// end by a reader that leaves while the reading side never sends. Each record goes, giving its credit
// back, so no open waits for it past the grace. The asking side's records, whose end nobody reads,
// wait for a reader for the retention.
TEST(TwoHosts, ExchangesPastTheStreamCreditOnAKeptConnectionAllSucceed) {
  NetHostConfig cfg = loopback_config();
  cfg.limits.stream_grace = 300ms;
  cfg.limits.stream_retention = 1s;
  cfg.limits.conn_idle_grace = 0ms;
  auto a = *QuicNetHost::start(cfg), b = *QuicNetHost::start(cfg);
  a->set_op_bound_for_test(3s);
  auto d = a->dial(b->local_addr());
  ASSERT_TRUE(d) << d.error().message;
  std::uint64_t last_b = 0;
  for (int i = 0; i < 160; ++i) {
    auto s = a->open_stream(d->conn_id);
    ASSERT_TRUE(s) << "exchange " << i << ": " << s.error().message;
    ASSERT_TRUE(a->send_stream(*s, bytes("ask"), true));
    std::uint64_t b_stream = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : b->list_streams().streams)
        if (r.finished && r.stream_id > last_b) b_stream = r.stream_id;
      return b_stream != 0;
    })) << "exchange "
        << i;
    last_b = b_stream;
    Client reader;
    ASSERT_TRUE(b->subscribe_stream(b_stream, reader.writer, 0));
    ASSERT_TRUE(eventually([&] { return reader.kinds().size() == 2; }));
    b->unsubscribe_stream(b_stream, reader.writer);
  }
  EXPECT_TRUE(eventually([&] {
    return a->list_streams().streams.empty() && b->list_streams().streams.empty();
  })) << a->list_streams().streams.size()
      << " " << b->list_streams().streams.size();
}

// An acceptor at its per-source bound refuses during the handshake: the dial fails with its reason
// and registers nothing, and no dial answers with a connection that is gone.
TEST(QuicNetHost, ADialTheAcceptorRefusesFailsWithItsReason) {
  NetHostConfig cfg = loopback_config();
  cfg.limits.admission.conns_per_addr = 1;
  auto acceptor = *QuicNetHost::start(cfg);
  auto first = start_host(), second = start_host();
  auto d1 = first->dial(acceptor->local_addr());
  ASSERT_TRUE(d1) << d1.error().message;
  ASSERT_TRUE(eventually([&] { return acceptor->conn_count() == 1; }));
  auto d2 = second->dial(acceptor->local_addr());
  if (d2) {
    // The acceptor's transport may finish the handshake before its admission refuses: the refusal then
    // closes the connection one round trip later, and a hold on it names the refusal.
    std::optional<std::string> gone;
    ASSERT_TRUE(eventually([&] { return (gone = second->hold_conn(d2->conn_id, nullptr)).has_value(); }));
    EXPECT_NE(gone->find(TOO_MANY_FROM_ADDR), std::string::npos) << *gone;
  } else {
    EXPECT_NE(d2.error().message.find(TOO_MANY_FROM_ADDR), std::string::npos) << d2.error().message;
  }
  EXPECT_TRUE(eventually([&] { return second->conn_count() == 0; }));
  EXPECT_EQ(second->hold_conn(99, nullptr), "no such conn 99");
}

}  // namespace
}  // namespace kiv::nethost
