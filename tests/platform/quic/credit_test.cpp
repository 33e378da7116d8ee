#include <gtest/gtest.h>

#include <algorithm>

#include "platform/quic/credit.hpp"
#include "platform/quic/test_support.hpp"

namespace kiv::quic {
namespace {

using asio::experimental::awaitable_operators::operator&&;
using testing::kNet;
using testing::QuicTest;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

TEST(CreditAllowance, ShareOfTheRoomBesideHeldAndOthersWithinFloorAndWindow) {
  struct Case {
    const char* name;
    CreditFacts facts;
    std::uint64_t want;
  };
  // window, floor, budget, held, others, conns
  const Case cases[] = {
      {"an empty budget gives the whole window", {2 * MiB, 256 * KiB, 64 * MiB, 0, 0, 1}, 2 * MiB},
      {"many connections share the budget", {2 * MiB, 128 * KiB, 64 * MiB, 0, 0, 64}, 1 * MiB},
      {"the share never drops below the floor", {2 * MiB, 256 * KiB, 64 * MiB, 0, 0, 512}, 256 * KiB},
      {"what the host holds leaves less room", {2 * MiB, 128 * KiB, 64 * MiB, 63 * MiB, 0, 1}, 1 * MiB},
      {"the others' credit leaves less room", {2 * MiB, 128 * KiB, 64 * MiB, 32 * MiB, 31 * MiB, 2}, 1 * MiB},
      {"a full host leaves the floor", {2 * MiB, 256 * KiB, 64 * MiB, 64 * MiB, 0, 1}, 256 * KiB},
      {"a host past its budget leaves the floor",
       {2 * MiB, 256 * KiB, 64 * MiB, 130 * MiB, 9 * MiB, 9},
       256 * KiB},
      {"held and others that overflow leave the floor",
       {2 * MiB, 64 * KiB, 64 * MiB, UINT64_MAX, 1, 2},
       64 * KiB},
      {"a window under the floor caps it", {128 * KiB, 256 * KiB, 64 * MiB, 64 * MiB, 0, 1}, 128 * KiB},
      {"no budget leaves the floor", {2 * MiB, 256 * KiB, 0, 0, 0, 1}, 256 * KiB},
      {"no connections counted is one", {2 * MiB, 0, 1 * MiB, 0, 0, 0}, 1 * MiB},
  };
  for (const auto& c : cases) EXPECT_EQ(credit_allowance(c.facts), c.want) << c.name;
}

TEST(CreditGrant, ReachesTheAllowanceInStepsTheTransportAnnounces) {
  struct Case {
    const char* name;
    std::uint64_t own, allowed, window, initial, want;
  };
  const Case cases[] = {
      {"a large gap is granted whole", 0, 512 * KiB, 512 * KiB, 128 * KiB, 512 * KiB},
      {"a gap of half the initial credit is one step", 64 * KiB, 128 * KiB, 512 * KiB, 128 * KiB,
       64 * KiB + 1},
      {"a small gap is one step", 128 * KiB - 100, 128 * KiB, 512 * KiB, 128 * KiB, 64 * KiB + 1},
      {"at the allowance nothing", 128 * KiB, 128 * KiB, 512 * KiB, 128 * KiB, 0},
      {"past the allowance nothing", 190 * KiB, 128 * KiB, 512 * KiB, 128 * KiB, 0},
      {"a step that would pass the window waits", 500 * KiB, 512 * KiB, 512 * KiB, 128 * KiB, 0},
      {"a step that fits the window exactly", 448 * KiB - 1, 512 * KiB, 512 * KiB, 128 * KiB, 64 * KiB + 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(credit_grant(c.own, c.allowed, c.window, c.initial), c.want) << c.name;
}

// The peer's view of a connection's credit: ngtcp2 announces new credit once the increase not yet
// announced passes half the initial credit.
struct AnnouncedCredit {
  std::uint64_t initial, told, counted;
  explicit AnnouncedCredit(std::uint64_t init) : initial(init), told(init), counted(init) {}
  void extend(std::uint64_t n) {
    counted += n;
    if (2 * (counted - told) > initial) told = counted;
  }
};

// A full host leaves a connection its floor. Its peer filled the floor on a stream nobody reads past
// half of it, and a reader took that half: the credit it gave back must reach the peer, or the peer's
// next stream, which a reader waits on, never gets a byte while this side counts credit outstanding.
TEST(CreditGrant, CreditGivenBackForAReadReachesThePeerBesideBytesNobodyReads) {
  constexpr std::uint64_t kFloor = 128 * KiB, kWindow = 512 * KiB;
  RecvPool pool(2 * MiB, kFloor);
  pool.join(kFloor);
  pool.set_held(2 * MiB);
  AnnouncedCredit peer(kFloor);
  std::uint64_t sent = kFloor, read = 0;  // the peer sent all it was told, on the unread stream
  for (const std::uint64_t take : {64 * KiB, 0 * KiB}) {
    read += take;
    pool.read(take);
    const std::uint64_t own = peer.counted - read;
    const std::uint64_t n = credit_grant(own, pool.allowance(own, kWindow), kWindow, kFloor);
    pool.granted(n);
    peer.extend(n);
    // What the peer may still send is what this side counts as outstanding beyond what it buffers.
    EXPECT_EQ(peer.told - sent, peer.counted - sent) << "after reading " << read;
  }
  EXPECT_GT(peer.told, sent) << "the peer may send on its next stream";
}

TEST(RecvPool, WakesOnceWhenRoomComesBackForAConnectionItHeldBack) {
  RecvPool pool(1 * MiB, 64 * KiB);
  int wakes = 0;
  pool.on_room([&] { ++wakes; });
  pool.join(64 * KiB);
  pool.set_held(1 * MiB);
  pool.set_held(512 * KiB);
  EXPECT_EQ(wakes, 0) << "nobody was held back";
  EXPECT_EQ(pool.allowance(64 * KiB, 512 * KiB), 512 * KiB);
  pool.set_held(256 * KiB);
  EXPECT_EQ(wakes, 0) << "nobody was held back";
  pool.set_held(1 * MiB);
  EXPECT_EQ(pool.allowance(64 * KiB, 512 * KiB), 64 * KiB);
  pool.set_held(1 * MiB - 32 * KiB);
  EXPECT_EQ(wakes, 0) << "less than a floor of room";
  pool.set_held(0);
  EXPECT_EQ(wakes, 1);
  pool.set_held(0);
  pool.set_held(1 * MiB);
  pool.set_held(0);
  EXPECT_EQ(wakes, 1) << "woken once per holding back";
  pool.set_held(1 * MiB);
  EXPECT_EQ(pool.allowance(64 * KiB, 512 * KiB), 64 * KiB);
  pool.join(64 * KiB);
  pool.leave(64 * KiB);
  EXPECT_EQ(wakes, 1) << "a connection leaving a full budget leaves no room";
  pool.set_held(0);
  EXPECT_EQ(wakes, 2);
}

// Waits (bounded) until the pool's outstanding credit is `want`.
asio::awaitable<bool> outstanding_reaches(const RecvPool& pool, std::uint64_t want) {
  for (int i = 0; i < 2000 && pool.outstanding() != want; ++i)
    co_await asyncrt::sleep(std::chrono::milliseconds(1));
  co_return pool.outstanding() == want;
}

// The acceptor's receive credit comes out of a small pool: while the layer above holds the whole budget
// the connection has no more than the floor outstanding and its peer is slowed but still gets through;
// once the pool has room the connection gets its whole window back without reading, and keeps it as it
// reads; its credit leaves the pool with it.
TEST_F(QuicTest, ReceiveCreditStaysWithinThePoolAndComesBackWhenItHasRoom) {
  constexpr std::uint64_t kBudget = 1 * MiB, kFloor = 64 * KiB, kWindow = 512 * KiB;
  constexpr std::size_t kTotal = 3u << 20, kWhileFull = 1u << 20;
  auto pool = std::make_shared<RecvPool>(kBudget, kFloor);
  pool->set_held(kBudget);
  TransportConfig t;
  t.limits = StreamLimits{kWindow, 256 * KiB, 4};
  t.recv_pool = pool;
  Endpoint server = bind({kNet}, {testing::v4_loopback()}, t);
  Endpoint client = bind({kNet});
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(pool->conns(), 1u);

  std::uint64_t most_while_full = 0, after_room = 0;
  bool restored_unread = false;
  auto r = run([&]() -> asio::awaitable<std::string> {
    auto bi = co_await p->dialled.open_bi();
    if (!bi) co_return "open: " + bi.error().text;
    auto reader = [&]() -> asio::awaitable<std::string> {
      auto in = co_await p->accepted.accept_bi();
      if (!in) co_return "accept: " + in.error().text;
      std::size_t got = 0;
      for (;;) {
        auto c = co_await in->recv.read_chunk(16 * KiB);
        if (!c) co_return "read: " + c.error().text;
        if (!*c) break;
        for (std::size_t i = 0; i < (*c)->size(); ++i)
          if ((**c)[i] != testing::pattern_byte(got + i, 7))
            co_return "corrupt at " + std::to_string(got + i);
        const bool full = got < kWhileFull;
        got += (*c)->size();
        if (full) {
          most_while_full = std::max(most_while_full, pool->outstanding());
          if (got >= kWhileFull) {
            pool->set_held(0);
            restored_unread = co_await outstanding_reaches(*pool, kWindow);
          }
        } else if (after_room == 0) {
          after_room = pool->outstanding();
        }
      }
      co_return got == kTotal ? "" : "got " + std::to_string(got);
    };
    auto [w, rd] = co_await (testing::send_pattern(bi->send, kTotal, 64 * KiB, 7) && reader());
    co_return w + rd;
  }());
  EXPECT_EQ(r, "");
  // Grants come in steps the transport announces: at most a step less a byte past the floor, and up to
  // a step short of the window once a step no longer fits.
  const std::uint64_t step = kFloor / 2 + 1;
  EXPECT_GE(most_while_full, kFloor);
  EXPECT_LT(most_while_full, kFloor + step);
  EXPECT_TRUE(restored_unread);
  EXPECT_GT(after_room, kWindow - step);
  EXPECT_LE(after_room, kWindow);

  run([&]() -> asio::awaitable<void> {
    p->accepted.close(0, "done");
    (void)co_await p->accepted.closed();
  }());
  EXPECT_EQ(pool->conns(), 0u);
  EXPECT_EQ(pool->outstanding(), 0u);
}

}  // namespace
}  // namespace kiv::quic
