// Connections over a link like a user's: the relay of support/impairedlink.hpp between two endpoints
// whose loopback shortcuts are off.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/async/asyncrt.hpp"
#include "platform/quic/test_support.hpp"
#include "support/impairedlink.hpp"
#include "support/poll.hpp"

namespace kiv::quic {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using testing::kNet;
using testing::QuicTest;

class QuicImpaired : public QuicTest {
 protected:
  void start(const test::PathSettings& path, bool shortcuts = false, TransportConfig t = {}) {
    t.loopback_shortcuts = shortcuts;
    server_ = bind({kNet}, {testing::v4_loopback()}, t);
    client_ = bind({kNet}, {testing::v4_loopback()}, t);
    link_ = std::make_unique<test::ImpairedLink>(client_.local_addrs().front(), server_.local_addrs().front(),
                                                 path);
  }
  // Connects through the link and sends `total` bytes with a finish, client to server; "" when the
  // server read them all intact.
  std::string transfer(std::size_t total) {
    const PeerAddr to = through_link();
    return run([&]() -> asio::awaitable<std::string> {
      auto p = co_await testing::connect_pair(client_, server_, to, kNet);
      if (!p) co_return "connect: " + p.error().text;
      auto bi = co_await p->dialled.open_bi();
      if (!bi) co_return "open: " + bi.error().text;
      std::size_t got = 0;
      auto read = [&]() -> asio::awaitable<std::string> {
        auto in = co_await p->accepted.accept_bi();
        if (!in) co_return "accept: " + in.error().text;
        co_return co_await testing::recv_pattern(in->recv, 65536, 7, got);
      };
      auto [s, r] = co_await (testing::send_pattern(bi->send, total, 256 << 10, 7) && read());
      if (!s.empty() || !r.empty()) co_return s + "|" + r;
      co_return got == total ? std::string() : "got " + std::to_string(got);
    }());
  }
  PeerAddr through_link() const { return PeerAddr{server_.id(), {link_->b_for_a()}}; }
  Endpoint server_, client_;
  std::unique_ptr<test::ImpairedLink> link_;
};

// Every datagram fits the link's 1,500-byte MTU (the relay drops larger ones), and the bytes arrive
// whole through loss, delay with jitter, a rate limit with a small queue, and an outage.
TEST_F(QuicImpaired, StreamsCrossALinkLikeAUsersWhole) {
  struct Case {
    const char* name;
    test::PathSettings path;
    test::Nanos outage;
  };
  const Case cases[] = {
      {"loss and delay", {.loss = 0.03, .delay = 10ms, .jitter = 2ms}, 0ms},
      {"rate behind a small queue", {.delay = 5ms, .rate = 40'000'000, .queue = 50'000}, 0ms},
      {"outage as it starts", {.delay = 5ms}, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.path);
    if (c.outage.count() > 0) link_->down_for(c.outage);
    EXPECT_EQ(transfer(2u << 20), "");
    for (auto d : {test::ImpairedLink::AtoB, test::ImpairedLink::BtoA}) {
      const auto st = link_->stats(d);
      EXPECT_EQ(st.too_big, 0u);
      EXPECT_GT(st.delivered, 0u);
    }
    if (c.path.loss > 0) {
      EXPECT_GT(link_->stats(test::ImpairedLink::AtoB).lost, 0u);
    }
    if (c.outage.count() > 0) {
      EXPECT_GT(link_->stats(test::ImpairedLink::AtoB).cut, 0u);
    }
  }
}

// With the loopback shortcuts left on, a host sends datagrams no real link carries, and the link shows it.
TEST_F(QuicImpaired, LoopbackShortcutsLeftOnAreCaught) {
  start({}, true);
  // The connection stays open until the link has seen what it sent.
  auto p = run(testing::connect_pair(client_, server_, through_link(), kNet));
  ASSERT_TRUE(p) << p.error().text;
  auto sent = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await p->dialled.open_bi();
    if (!bi) co_return bi.error().text;
    auto w = co_await bi->send.write_all(testing::pattern(256 << 10, 1));
    co_return w ? "" : w.error().text;
  }());
  EXPECT_EQ(sent, "");
  EXPECT_TRUE(test::eventually([&] { return link_->stats(test::ImpairedLink::AtoB).too_big > 0; }));
}

// Every silence of the peer fails the reads waiting on it, the later ones too while a send waits on the
// peer's credit all along (its wait spans them all).
TEST_F(QuicImpaired, EverySilenceFailsTheReadsWaitingOnIt) {
  TransportConfig t;
  t.probe_interval = 50ms;
  t.read_silence = 400ms;
  start({.delay = 5ms}, false, t);
  constexpr auto OUTAGE = 1000ms;
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto p = co_await testing::connect_pair(client_, server_, through_link(), kNet);
    if (!p) co_return "connect: " + p.error().text;
    // The server never reads this stream: its send soon waits on the server's credit alone.
    auto blocked = co_await p->dialled.open_bi();
    if (!blocked) co_return "open: " + blocked.error().text;
    auto writer = [&]() -> asio::awaitable<std::string> {
      co_return co_await testing::send_pattern(blocked->send, 64u << 20, 1u << 20, 3);
    };
    auto rounds = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      auto until = [&](auto done) -> asio::awaitable<void> {
        while (!done()) {
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      };
      co_await until([&] { return blocked->send.unacknowledged() > 0 && !blocked->send.on_the_wire(); });
      for (int round = 0; round < 2; ++round) {
        auto bi = co_await p->dialled.open_bi();
        if (!bi) co_return "open: " + bi.error().text;
        const auto down_at = std::chrono::steady_clock::now();
        link_->down_for(OUTAGE);
        auto c = co_await asyncrt::bounded(3s, bi->recv.read_chunk(1024));
        const std::string at = "round " + std::to_string(round) + ": ";
        if (!c) co_return at + "the read outlived the silence";
        if (*c) co_return at + "the read returned";
        if (c->error().text != "the connection was silent for 400 ms") co_return at + c->error().text;
        co_await until([&] { return p->dialled.last_heard() > down_at + OUTAGE; });
      }
      co_return "";
    };
    auto done = co_await (writer() || rounds());
    if (done.index() == 0) co_return "the send ended: " + std::get<0>(done);
    co_return std::get<1>(done);
  }());
  EXPECT_EQ(r, "");
}

// A silence fails the reads of the streams it found, not those of a stream opened once the link is back:
// an exchange on a kept connection after an outage gets its answer (the peer sent nothing meanwhile,
// so nothing of it was heard since the silence).
TEST_F(QuicImpaired, AStreamOpenedAfterASilenceGetsItsAnswer) {
  TransportConfig t;
  t.probe_interval = 50ms;
  t.read_silence = 400ms;
  start({.delay = 5ms}, false, t);
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto p = co_await testing::connect_pair(client_, server_, through_link(), kNet);
    if (!p) co_return "connect: " + p.error().text;
    auto cut = co_await p->dialled.open_bi();
    if (!cut) co_return "open: " + cut.error().text;
    link_->set_down(true);
    auto c = co_await asyncrt::bounded(3s, cut->recv.read_chunk(1024));
    link_->set_down(false);
    if (!c || *c) co_return "the read waiting through the silence did not fail";
    const std::vector<std::uint8_t> ask{'a', 's', 'k'}, answer{'o', 'k'};
    auto bi = co_await p->dialled.open_bi();
    if (!bi) co_return "open after the silence: " + bi.error().text;
    if (auto w = co_await bi->send.write_all(ask); !w) co_return "write: " + w.error().text;
    if (auto f = co_await bi->send.finish(); !f) co_return "finish: " + f.error().text;
    auto serve = [&]() -> asio::awaitable<std::string> {
      // The first stream the server sees may be the cut one, which it got no bytes of.
      for (;;) {
        auto in = co_await p->accepted.accept_bi();
        if (!in) co_return "accept: " + in.error().text;
        auto got = co_await in->recv.read_to_end(1024);
        if (!got || *got != ask) continue;
        if (auto w = co_await in->send.write_all(answer); !w) co_return "answer: " + w.error().text;
        auto f = co_await in->send.finish();
        co_return f ? "" : "finish the answer: " + f.error().text;
      }
    };
    auto [served, got] = co_await (serve() && bi->recv.read_to_end(1024));
    if (!served.empty()) co_return served;
    if (!got) co_return "the answer's read: " + got.error().text;
    co_return *got == answer ? "" : "a wrong answer";
  }());
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace kiv::quic
