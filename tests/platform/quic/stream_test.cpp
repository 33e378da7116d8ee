/*
 * Drives QUIC streams between a client and a server endpoint over loopback and checks data
 * integrity, flow control, stream credit, ends of streams and closing. The QuicStreams tests share
 * a fixture that connects one pair before the test body; the QuicTest ones bind and connect
 * endpoints of their own, for other limits or several connections. A test body is mostly one
 * coroutine handed to run, which gives back its result to the test thread. Failures inside it
 * travel as strings, often with "" for success, because gtest's fatal assertions return from the
 * function and cannot be used in a coroutine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/quic/test_support.hpp"

namespace kiv::quic {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using testing::QuicTest;

using testing::kNet;

// Holds one connected pair per test. A fatal failure in SetUp makes gtest skip the test body, so
// the bodies use pair_ without checking that the connection came up.
class QuicStreams : public QuicTest {
 protected:
  void SetUp() override {
    server_ = bind({kNet});
    client_ = bind({kNet});
    auto p = run(testing::connect_pair(client_, server_, addr_of(server_), kNet));
    ASSERT_TRUE(p) << p.error().text;
    pair_ = *p;
  }
  // Members are destroyed in reverse order and before those of the base class: first pair_, then
  // the endpoints, and last the runtime rt_ of QuicTest, which they were bound on. Keep the
  // handles in the derived class so that this order holds.
  Endpoint server_, client_;
  testing::Pair pair_;
};

// The server echoes every byte back while the client is still sending: both directions at once, with
// flow control on both.
TEST_F(QuicStreams, SixtyFourMebibytesEachWayIntact) {
  constexpr std::size_t kTotal = 64u << 20;
  // The coroutine reads its captures through the closure object, which is a temporary here. It
  // lives until the end of this full expression, and run comes back with the result before that,
  // so the captures stay valid throughout. The same form elsewhere rests on the same rule.
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await pair_.dialled.open_bi();
    if (!bi) co_return "open: " + bi.error().text;
    auto echo = [&]() -> asio::awaitable<std::string> {
      auto in = co_await pair_.accepted.accept_bi();
      if (!in) co_return "accept: " + in.error().text;
      for (;;) {
        auto c = co_await in->recv.read_chunk(65536);
        if (!c) co_return "echo read: " + c.error().text;
        // A read has three outcomes: an error, a chunk, or an empty optional for the end of the
        // stream. The end must break the loop so that the finish below is sent; without it the
        // client's recv_pattern would wait on.
        if (!*c) break;
        if (auto w = co_await in->send.write_all(**c); !w) co_return "echo write: " + w.error().text;
      }
      auto f = co_await in->send.finish();
      co_return f ? "" : f.error().text;
    };
    std::size_t got = 0;
    // The three have to run together. If the client sent everything before reading, the echo could
    // run out of credit to write, stop reading, and so stall the sender too. The && waits for all
    // three; an error comes back as a string and not as an exception, so it does not cancel the
    // others.
    auto [e, s, rcv] = co_await (echo() && testing::send_pattern(bi->send, kTotal, 1 << 20, 3) &&
                                 testing::recv_pattern(bi->recv, 65536, 3, got));
    if (!e.empty() || !s.empty() || !rcv.empty()) co_return e + "|" + s + "|" + rcv;
    // recv_pattern treats an early end as success, so the total has to be compared here.
    if (got != kTotal) co_return "echoed " + std::to_string(got);
    co_return "";
  }());
  EXPECT_EQ(r, "");
}

// More streams than the initial credit: credit comes back as streams end.
TEST_F(QuicStreams, TwoHundredFiftySequentialStreams) {
  auto r = run([&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 250; ++i) {
      auto bi = co_await pair_.dialled.open_bi();
      if (!bi) co_return "open " + std::to_string(i) + ": " + bi.error().text;
      // The loop index fits in one byte (0 to 249), so each request differs from the others and a
      // mixed-up stream shows as a wrong request or answer.
      std::vector<std::uint8_t> req{static_cast<std::uint8_t>(i)};
      if (auto w = co_await bi->send.write_all(req); !w) co_return "write: " + w.error().text;
      (void)co_await bi->send.finish();
      auto in = co_await pair_.accepted.accept_bi();
      if (!in) co_return "accept: " + in.error().text;
      // read_to_end needs the peer's finish to return, hence the finish right after each write.
      // The limit of 10 leaves room around the one byte expected.
      auto got = co_await in->recv.read_to_end(10);
      if (!got || *got != req) co_return "request " + std::to_string(i);
      (void)co_await in->send.write_all(req);
      (void)co_await in->send.finish();
      // With this read both directions have been finished and read to the end, so the stream is
      // done before the next round opens another.
      auto back = co_await bi->recv.read_to_end(10);
      if (!back || *back != req) co_return "answer " + std::to_string(i);
    }
    co_return "";
  }());
  EXPECT_EQ(r, "");
}

// The size check itself is in recv_pattern, which fails on an empty chunk or one above max. With
// max 1 each chunk must therefore be exactly one byte, and the 5000 bytes take 5000 reads; the
// larger sizes use 100000 bytes.
TEST_F(QuicStreams, ChunksNeverExceedTheAskedSize) {
  for (std::size_t max : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
    auto r = run([&]() -> asio::awaitable<std::string> {
      auto bi = co_await pair_.dialled.open_bi();
      if (!bi) co_return "open";
      // Nothing reads until this send has returned, so the total must fit in what the transport
      // takes without a reader. Raising it past that would hang the test.
      auto s = co_await testing::send_pattern(bi->send, max == 1 ? 5000 : 100000, 100000, 9);
      if (!s.empty()) co_return s;
      auto in = co_await pair_.accepted.accept_bi();
      if (!in) co_return "accept";
      std::size_t got = 0;
      auto rc = co_await testing::recv_pattern(in->recv, max, 9, got);
      if (!rc.empty()) co_return rc;
      co_return got == (max == 1 ? 5000u : 100000u) ? "" : "short";
    }());
    EXPECT_EQ(r, "") << "max " << max;
  }
}

// Buffers given away arrive whole and in order, whatever their sizes; after the finish they are refused.
// A reader may keep what it reads for long: a short message comes in a buffer of about its size, not
// in the transport's coalescing buffer.
TEST_F(QuicStreams, ShortMessagesComeInBuffersOfTheirSize) {
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await pair_.dialled.open_bi();
    if (!bi) co_return "open";
    if (auto s = co_await testing::send_pattern(bi->send, 200, 200, 4); !s.empty()) co_return s;
    auto in = co_await pair_.accepted.accept_bi();
    if (!in) co_return "accept";
    auto c = co_await in->recv.read_chunk(65536);
    if (!c || !*c) co_return "read";
    // The 200 bytes must come as a single chunk, and its buffer may have a capacity of 800 bytes
    // at most.
    if ((*c)->size() != 200 || (*c)->capacity() > 4 * 200)
      co_return "200 bytes in " + std::to_string((*c)->capacity());
    co_return "";
  }());
  EXPECT_EQ(r, "");
}

TEST_F(QuicStreams, OwnedWritesArriveInOrderAndAreRefusedAfterTheFinish) {
  const std::size_t sizes[] = {1, 70000, 1u << 20, 3, 300000};
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await pair_.dialled.open_bi();
    if (!bi) co_return "open";
    std::size_t total = 0;
    for (std::size_t n : sizes) {
      // The running total is the pattern's offset, so the buffers form one continuous pattern:
      // they start at 0, 1, 70001, 1118577 and 1118580 and end at 1418580. A lost or swapped
      // buffer then shows as a corrupt byte.
      if (auto w = co_await bi->send.write_owned(testing::pattern(n, 4, total)); !w) co_return w.error().text;
      total += n;
    }
    (void)co_await bi->send.finish();
    auto late = co_await bi->send.write_owned(testing::pattern(1, 4));
    if (late) co_return "wrote after the finish";
    auto in = co_await pair_.accepted.accept_bi();
    if (!in) co_return "accept";
    std::size_t got = 0;
    auto rc = co_await testing::recv_pattern(in->recv, 65536, 4, got);
    if (!rc.empty()) co_return rc;
    // Success returns the refusal's text, so the one comparison below covers both the intact data
    // and the reason of the late write's failure.
    co_return got == total ? late.error().text : "got " + std::to_string(got);
  }());
  EXPECT_EQ(r, "stream already finished");
}

// A batched read is a run of read_chunk calls: every chunk within the asked size, the bytes whole and in
// order, each chunk shown to `more` as it is taken and none taken after it says no; then the end, once.
TEST_F(QuicStreams, BatchedReadsStopWhereTheCallerSaysAndLoseNothing) {
  // At 16384 bytes a chunk, 1 MiB takes at least 64 chunks, and at three a batch at least 22
  // batches, so the stop is exercised many times over.
  constexpr std::size_t kTotal = 1u << 20, kMax = 16384, kPerBatch = 3;
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await pair_.dialled.open_bi();
    if (!bi) co_return "open";
    auto s = co_await testing::send_pattern(bi->send, kTotal, 1u << 20, 5);
    if (!s.empty()) co_return s;
    auto in = co_await pair_.accepted.accept_bi();
    if (!in) co_return "accept";
    std::size_t got = 0, shown = 0;
    for (;;) {
      std::size_t calls = 0;
      // The third call answers false, and that chunk still belongs to the batch: a full batch
      // holds three chunks, not two. calls starts anew for each batch while shown adds up over the
      // whole stream.
      auto batch = co_await in->recv.read_chunks(kMax, [&](std::size_t n) {
        shown += n;
        return ++calls < kPerBatch;
      });
      if (!batch) co_return "read: " + batch.error().text;
      if (!*batch) break;
      // A batch without chunks is a failure, since the end is reported by the empty optional
      // above. calls must equal the batch size: a chunk taken without being shown, or shown and
      // then left out, breaks the match.
      if ((*batch)->empty() || (*batch)->size() > kPerBatch || calls != (*batch)->size())
        co_return "batch of " + std::to_string((*batch)->size()) + " after " + std::to_string(calls);
      for (const auto& c : **batch) {
        if (c.empty() || c.size() > kMax) co_return "chunk of " + std::to_string(c.size());
        for (std::size_t i = 0; i < c.size(); ++i)
          if (c[i] != testing::pattern_byte(got + i, 5)) co_return "corrupt at " + std::to_string(got + i);
        got += c.size();
      }
    }
    if (got != kTotal || shown != kTotal)
      co_return "got " + std::to_string(got) + " shown " + std::to_string(shown);
    auto again = co_await in->recv.read_chunks(kMax, [](std::size_t) { return true; });
    co_return again ? "read again" : again.error().text;
  }());
  EXPECT_EQ(r, "end of stream already read");
}
TEST_F(QuicStreams, FinishEndsTheStreamExactlyOnceAndRefusesLaterWrites) {
  auto r = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto bi = co_await pair_.dialled.open_bi();
    std::vector<std::uint8_t> b{1, 2};
    (void)co_await bi->send.write_all(b);
    auto f = co_await bi->send.finish();
    out.push_back(f ? "finished" : f.error().text);
    auto w = co_await bi->send.write_all(b);
    out.push_back(w ? "wrote" : w.error().text);
    auto f2 = co_await bi->send.finish();
    out.push_back(f2 ? "finished" : f2.error().text);
    auto in = co_await pair_.accepted.accept_bi();
    // Takes just the two bytes written before the finish and leaves the end unread, so the next
    // read_chunk reports the end and the one after it the error.
    auto data = co_await in->recv.read_exact(2);
    out.push_back(data && *data == b ? "data" : "bad data");
    auto end = co_await in->recv.read_chunk();
    out.push_back(!end ? end.error().text : *end ? "more data" : "eof");
    auto again = co_await in->recv.read_chunk();
    out.push_back(!again ? again.error().text : "read again");
    co_return out;
  }());
  EXPECT_EQ(r, (std::vector<std::string>{"finished", "stream already finished", "stream already finished",
                                         "data", "eof", "end of stream already read"}));
}

TEST_F(QuicStreams, ReadExactAndReadToEndReportShortAndLongStreams) {
  auto r = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await pair_.dialled.open_bi();
      (void)co_await testing::send_pattern(bi->send, 10, 10, 1);
      auto in = co_await pair_.accepted.accept_bi();
      tl::expected<std::vector<std::uint8_t>, QuicError> got;
      // Ten bytes were sent, so both reads miss by one: read_exact asks for 11 and read_to_end
      // allows 9.
      if (i == 0)
        got = co_await in->recv.read_exact(11);
      else
        got = co_await in->recv.read_to_end(9);
      out.push_back(got ? "ok" : got.error().text);
    }
    co_return out;
  }());
  EXPECT_EQ(r, (std::vector<std::string>{"stream ended after 10 of 11 bytes",
                                         "stream is longer than the limit of 9 bytes"}));
}

TEST_F(QuicStreams, CloseCarriesCodeAndReasonToThePeer) {
  pair_.accepted.close(1, "pairing busy");
  // The close has to travel to the peer, so the wait is bounded; an empty result means the 5 s ran
  // out.
  auto peer = run(asyncrt::bounded(5s, pair_.dialled.closed()));
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->kind, CloseInfo::Kind::PeerApplication);
  EXPECT_EQ(peer->code, 1u);
  EXPECT_EQ(peer->reason, "pairing busy");
  auto local = run(pair_.accepted.closed());
  EXPECT_EQ(local.kind, CloseInfo::Kind::Local);
  EXPECT_EQ(local.code, 1u);
  // Everything waiting on the connection ends.
  auto open = run(pair_.dialled.open_bi());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "connection closed: peer closed: application code 1: pairing busy");
  EXPECT_FALSE(run(pair_.accepted.accept_bi()));
}

TEST_F(QuicStreams, StoppedReceiverFailsTheWriter) {
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await pair_.dialled.open_bi();
    // These bytes give the server a stream to accept; opening one in QUIC sends nothing by itself.
    std::vector<std::uint8_t> b(1000, 1);
    (void)co_await bi->send.write_all(b);
    auto in = co_await pair_.accepted.accept_bi();
    in->recv.stop(7);
    std::vector<std::uint8_t> big(1 << 20, 2);
    // The stop takes time to reach the writer, so the first writes may still succeed. The 50
    // rounds of 1 MiB bound the wait for the failure.
    for (int i = 0; i < 50; ++i) {
      auto w = co_await bi->send.write_all(big);
      if (!w) co_return w.error().text;
    }
    co_return "kept writing";
  }());
  EXPECT_EQ(r, "stream stopped by the peer");
}

TEST_F(QuicStreams, CancelledReadEndsPromptly) {
  auto r = run([&]() -> asio::awaitable<bool> {
    auto bi = co_await pair_.dialled.open_bi();
    // Nobody writes to this stream, so the read can end only by the time limit, which bounded
    // reports as an empty result.
    auto t = co_await asyncrt::bounded(100ms, bi->recv.read_chunk());
    co_return !t.has_value();
  }());
  EXPECT_TRUE(r);
}

// A peer that finishes and drops its streams as fast as it can, before any is accepted: a stream that
// ends in the transport unaccepted keeps its credit until it is accepted, so the queue never outgrows the
// credit and the peer gets exactly one stream more per accept; once all are accepted and read, the
// connection holds none of them.
TEST_F(QuicTest, StreamsEndedBeforeTheirAcceptHoldTheirCreditUntilAccepted) {
  constexpr std::size_t kCredit = 4;
  constexpr std::size_t kStreams = 40;
  TransportConfig t;
  // The limit is set on the accepting side, which grants the credit the dialler opens streams
  // with.
  t.limits.streams_bidi = kCredit;
  auto server = bind({kNet}, {testing::v4_loopback()}, t);
  auto client = bind({kNet});
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  std::atomic<std::size_t> opened{0};
  // The task runs on after this statement, when the closure is gone, so it captures nothing: the
  // parameters are copied into the coroutine's frame. The count is atomic because the runtime's
  // workers add to it while the test thread reads it.
  rt_->spawn([](Connection c, std::atomic<std::size_t>* n) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto bi = co_await c.open_bi();
      if (!bi) co_return;
      n->fetch_add(1);
      if (!co_await bi->send.finish()) co_return;
    }
  }(p->dialled, &opened));
  // Polls the acceptor's counts until `done` says yes, for 10 s at most.
  auto counts_when = [&](auto done) -> asio::awaitable<std::optional<Connection::StreamCounts>> {
    for (int i = 0; i < 10000; ++i) {
      auto n = co_await p->accepted.stream_counts();
      if (done(n)) co_return n;
      co_await asyncrt::sleep(1ms);
    }
    co_return std::nullopt;
  };
  for (std::size_t accepted = 0; accepted < kStreams; ++accepted) {
    // Four streams wait until the peer runs out: with 36 accepted it is still 4, with 37 it is 3,
    // with 39 it is 1.
    const std::size_t waiting = std::min(kCredit, kStreams - accepted);
    auto n = run(counts_when([&](const auto& c) { return c.unaccepted_closed >= waiting; }));
    ASSERT_TRUE(n) << "accepted " << accepted;
    ASSERT_EQ(n->unaccepted, waiting) << "accepted " << accepted;
    // The client counts a stream before finishing it, so those seen closed above are already
    // counted. With 10 accepted exactly 14 are open; a fifteenth would mean credit came back
    // before the accept.
    ASSERT_EQ(opened.load(), accepted + waiting);
    auto end = run([&]() -> asio::awaitable<std::string> {
      auto in = co_await p->accepted.accept_bi();
      if (!in) co_return "accept: " + in.error().text;
      auto c = co_await in->recv.read_chunk();
      co_return !c ? c.error().text : *c ? "data on an empty stream" : "";
    }());
    ASSERT_EQ(end, "") << "accepted " << accepted;
  }
  auto n = run(counts_when([](const auto& c) { return c.open == 0 && c.unaccepted == 0; }));
  EXPECT_TRUE(n);
}

// Several connections over both families with several streams each, all at once.
TEST_F(QuicTest, ParallelConnectionsAndStreams) {
  bool v6 = testing::have_ipv6_loopback();
  std::vector<asio::ip::udp::endpoint> socks{testing::v4_loopback()};
  if (v6) socks.push_back(testing::v6_loopback());
  auto server = bind({kNet}, socks);
  auto client = bind({kNet}, socks);
  auto all = server.local_addrs();
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto one = [&](int k) -> asio::awaitable<std::string> {
      // With two addresses k = 0, 1, 2 picks the first, second and first; with one, all three
      // share it.
      PeerAddr to{server.id(), {all[static_cast<std::size_t>(k) % all.size()]}};
      auto p = co_await testing::connect_pair(client, server, to, kNet);
      if (!p) co_return p.error().text;
      auto bi = co_await p->dialled.open_bi();
      auto bi2 = co_await p->dialled.open_bi();
      if (!bi || !bi2) co_return "open";
      std::size_t got = 0, got2 = 0;
      // The fourth part waits for the end of the answer direction of bi: the server finishes it
      // without writing, so seed 0 meets no byte.
      auto [a, b, c, d] = co_await (testing::send_pattern(bi->send, 300000, 50000, 1) &&
                                        testing::send_pattern(bi2->send, 200000, 70000, 2) &&
                                        [&]() -> asio::awaitable<std::string> {
        for (int i = 0; i < 2; ++i) {
          auto in = co_await p->accepted.accept_bi();
          if (!in) co_return "accept";
          std::size_t n = 0;
          // The streams may be accepted in either order. Both ends know a stream by the same id,
          // so the id tells which pattern to expect.
          std::uint8_t seed = in->recv.id() == bi->send.id() ? 1 : 2;
          auto e = co_await testing::recv_pattern(in->recv, 65536, seed, n);
          if (!e.empty()) co_return e;
          (void)co_await in->send.finish();
        }
        co_return "";
      }() && testing::recv_pattern(bi->recv, 65536, 0, got));
      (void)got2;
      co_return a + b + c + d;
    };
    auto [x, y, z] = co_await (one(0) && one(1) && one(2));
    co_return x + y + z;
  }());
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace kiv::quic
