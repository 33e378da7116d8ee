// A stream's chunks reach a client only through its socket: the connection writer's receipts say which
// frames the socket took, and the stream log counts a chunk (and the end) as had, and ends its hold on
// the peer's budgets, only then. What a client that left never had stays for the next reader.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/nethostlogs.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "support/poll.hpp"

namespace kiv::nethost::delivery_test {
namespace {

using namespace std::chrono_literals;
using broker::ConnLimits;
using broker::ConnWriter;

bool eventually(const std::function<bool()>& cond) {
  return test::poll_until(cond, 10s);
}

// A small socket, for replies and fast readers too, so the writer soon queues what the client has not read; a
// queue with room for all.
constexpr ConnLimits QUEUEING{std::size_t{1} << 20, std::size_t{256} << 10, 4096, 4096, 4096};

// A client on a socket pair: the writer at the broker's end, the test reading (or not) at the other.
struct Client {
  std::shared_ptr<ConnWriter> writer;
  localsock::Stream peer{-1};

  explicit Client(ConnLimits limits = QUEUEING) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    auto [r, w] = localsock::Stream(fds[0]).split();
    writer = std::make_shared<ConnWriter>(std::move(w), limits);
    peer = localsock::Stream(fds[1]);
  }
  // The next whole frame; none at the end of the socket or inside a frame cut short.
  std::optional<frame::Envelope> next() {
    auto e = codec::read_frame(peer);
    if (!e) return std::nullopt;
    return *e;
  }
};

// Counts listener calls.
struct Calls {
  std::mutex mu;
  int n = 0;
  std::function<void()> listener() {
    return [this] {
      std::lock_guard l(mu);
      ++n;
    };
  }
  int count() {
    std::lock_guard l(mu);
    return n;
  }
};

std::string body(int i) {
  return *frame::Envelope::make("n", json::Value{{"i", i}, {"pad", std::string(4000, 'p')}}).to_json();
}

TEST(StreamDelivery, AWriterTellsWhatItsSocketTookAndAClosedOneTakesNothing) {
  Calls written;  // outlives the writer, whose close calls it once more
  Client c;
  const auto id = c.writer->add_drain_listener(written.listener(), ConnWriter::Wake::Written);
  std::vector<ConnWriter::Receipt> receipts;
  for (int i = 0; i < 40; ++i) {
    ConnWriter::Receipt r;
    ASSERT_EQ(c.writer->send_text_receipted(body(i), r), ConnWriter::Sent::Written);
    receipts.push_back(r);
  }
  ConnWriter::Receipt reply;
  {
    const ConnWriter::ReplyScope replying(*c.writer);
    ASSERT_EQ(c.writer->send_text_receipted(body(-1), reply), ConnWriter::Sent::Written);
  }
  EXPECT_EQ(reply.lane, ConnWriter::Lane::Reply);
  EXPECT_FALSE(c.writer->written(receipts.back())) << "queued is not written";
  EXPECT_FALSE(c.writer->written(reply));

  // What the client reads was written, and the flusher says so as it writes.
  int read = 0;
  bool reply_read = false;
  while (read < 10) {
    auto f = c.next();
    ASSERT_TRUE(f);
    const int i = f->payload["i"].get<int>();
    if (i < 0) {
      reply_read = true;
    } else {
      ASSERT_TRUE(c.writer->written(receipts[static_cast<std::size_t>(i)])) << i;
      ++read;
    }
  }
  EXPECT_TRUE(reply_read) << "the reply goes ahead of the queued output";
  EXPECT_TRUE(c.writer->written(reply));
  EXPECT_GE(c.writer->written_total(ConnWriter::Lane::Output), receipts[9].end);
  EXPECT_TRUE(eventually([&] { return written.count() > 0; }));

  // Closed: what it still queued is never written, and it takes nothing more.
  c.writer->close();
  ConnWriter::Receipt after;
  EXPECT_EQ(c.writer->send_text_receipted(body(99), after), ConnWriter::Sent::Failed);
  for (;;) {
    auto f = c.next();
    if (!f) break;
    ASSERT_TRUE(c.writer->written(receipts[static_cast<std::size_t>(f->payload["i"].get<int>())]));
    ++read;
  }
  ASSERT_LT(read, 40) << "the socket took everything; the test shows nothing";
  for (std::size_t i = 0; i < receipts.size(); ++i)
    EXPECT_EQ(c.writer->written(receipts[i]), i < static_cast<std::size_t>(read)) << i;
  c.writer->remove_drain_listener(id);
}

// A stream log as the host makes it: budgets of a gate, chunks offered by the delivery thread, which the
// writers' notices wake.
struct HostLog {
  std::shared_ptr<FlowGate> gate;
  std::shared_ptr<FlowGate::Stream> flow;
  std::shared_ptr<Deliverer> deliverer = std::make_shared<Deliverer>();
  std::shared_ptr<LockedStreamLog> log;

  explicit HostLog(RetainLimits retain = {}, FlowBudgets budgets = {})
      : gate(std::make_shared<FlowGate>(budgets)), flow(gate->open_stream(gate->open_conn())) {
    log = std::make_shared<LockedStreamLog>(1, retain, gate, flow);
    log->deliverer = deliverer;
    log->gate = gate;
    log->account = flow;
    LogHooks hooks;
    hooks.wake = [d = std::weak_ptr<Deliverer>(deliverer), weak = std::weak_ptr<LockedStreamLog>(log)] {
      auto l = weak.lock();
      if (auto dl = d.lock(); dl && l) dl->schedule(*l);
    };
    MutexLock lk(log->mu);
    log->log.set_hooks(hooks);
  }
  ~HostLog() { deliverer->stop(); }

  void subscribe(const Client& c) {
    MutexLock lk(log->mu);
    log->log.replay(writer_subscriber(c.writer), 0);
  }
  void append(int chunks) {
    MutexLock lk(log->mu);
    for (int i = 0; i < chunks; ++i) log->log.deliver_data(std::vector<std::uint8_t>(CHUNK, 'c'));
  }
  void end() {
    MutexLock lk(log->mu);
    log->log.deliver_eof();
  }
  std::uint64_t held_chunks() {
    MutexLock lk(log->mu);
    return log->log.held_chunks();
  }
  bool fully_read() {
    MutexLock lk(log->mu);
    return log->log.fully_read();
  }

  static constexpr std::size_t CHUNK = 8 << 10;
};

// Reads whole frames until the socket's end or the stream's end: the data frames' seqs, and whether the
// end came.
std::pair<std::vector<std::uint64_t>, bool> read_stream(Client& c) {
  std::vector<std::uint64_t> seqs;
  while (auto f = c.next()) {
    if (f->kind == "net-stream-eof") return {seqs, true};
    if (f->kind == "net-stream-data") seqs.push_back(f->payload["seq"].get<std::uint64_t>());
  }
  return {seqs, false};
}

std::vector<std::uint64_t> seqs_from(std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> out;
  for (auto s = first; s < end; ++s) out.push_back(s);
  return out;
}

// A client reads part of a stream and dies; as in the broker, its writer is closed before the stream's
// unsubscribe runs. What its socket took counts as had; the rest, the end included, waits for the next
// reader, who gets every byte after what the first socket took (or, while kept, from the start).
TEST(StreamDelivery, AReaderThatLeavesHadOnlyWhatItsSocketTook) {
  struct Case {
    const char* what;
    RetainLimits retain;
    int after_close;  // chunks that come after the close, with the end; else the end comes before
  };
  constexpr int CHUNKS = 64;
  for (const Case c : {Case{"nothing kept, the end queued before the close", {0, 0}, 0},
                       Case{"chunks kept, more and the end after the close", {}, 8}}) {
    HostLog h(c.retain);
    Client first;
    h.subscribe(first);
    h.append(CHUNKS);
    if (c.after_close == 0) h.end();
    EXPECT_GT(h.held_chunks(), 0u) << c.what << ": queued for the client is not had";

    for (int i = 0; i < 16; ++i) ASSERT_TRUE(first.next()) << c.what;
    first.writer->close();
    h.append(c.after_close);
    if (c.after_close != 0) h.end();
    // What the socket took, the 16 read among it, is all the client ever had.
    const auto [rest, ended] = read_stream(first);
    const std::uint64_t had = 16 + rest.size();
    ASSERT_FALSE(ended) << c.what;
    ASSERT_LT(had, std::uint64_t{CHUNKS}) << c.what << ": the socket took everything; the test shows nothing";
    {
      MutexLock lk(h.log->mu);
      h.log->log.unsubscribe(first.writer.get());
    }
    const std::uint64_t total = CHUNKS + c.after_close;
    EXPECT_EQ(h.held_chunks(), total - had) << c.what;
    EXPECT_EQ(h.gate->host_held(), (total - had) * (HostLog::CHUNK + CHUNK_OVERHEAD)) << c.what;
    EXPECT_FALSE(h.fully_read()) << c.what;

    Client second;
    h.subscribe(second);
    const auto [seqs, second_ended] = read_stream(second);
    EXPECT_TRUE(second_ended) << c.what;
    EXPECT_EQ(seqs, seqs_from(c.retain.chunks == 0 ? had : 0, total)) << c.what;
    EXPECT_TRUE(eventually([&] { return h.fully_read() && h.gate->host_held() == 0; })) << c.what;
  }
}

// The peer's budget pays for a chunk until the client's socket took it, whether the chunk went live or
// in the replay a subscribe sends among its replies; so a client that reads slowly slows its peer.
TEST(StreamDelivery, AChunksBudgetHoldEndsOnlyWhenItsSocketTookIt) {
  constexpr int CHUNKS = 16;
  for (const bool replayed : {false, true}) {
    FlowBudgets budgets;
    budgets.stream = CHUNKS / 2 * HostLog::CHUNK;
    HostLog h({}, budgets);
    Client c;
    if (replayed) {
      h.append(CHUNKS);
      const ConnWriter::ReplyScope replying(*c.writer);
      h.subscribe(c);
    } else {
      h.subscribe(c);
      h.append(CHUNKS);
    }
    h.end();
    EXPECT_GE(h.held_chunks(), std::uint64_t{CHUNKS} - 2) << replayed;
    EXPECT_FALSE(h.gate->has_room(*h.flow)) << replayed;
    EXPECT_FALSE(h.fully_read()) << replayed;

    const auto [seqs, ended] = read_stream(c);
    EXPECT_EQ(seqs, seqs_from(0, CHUNKS)) << replayed;
    EXPECT_TRUE(ended) << replayed;
    EXPECT_TRUE(eventually([&] { return h.fully_read() && h.gate->host_held() == 0; })) << replayed;
    EXPECT_TRUE(h.gate->has_room(*h.flow)) << replayed;
  }
}

}  // namespace
}  // namespace kiv::nethost::delivery_test
