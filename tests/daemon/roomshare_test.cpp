// The share of one client's queue among its senders: turns for those that wait, in the order they were
// refused, room that lapses when its sender does not come, and a small sender beside a flood that never
// waits for more than a step of the client's reads.
#include "daemon/broker/roomshare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kiv::broker::share_test {
namespace {

constexpr std::size_t BOUND = 1000;
constexpr std::size_t STEP = 100;
constexpr RoomShare::Sender FLOOD = 1, SMALL = 2, LATE = 3;

// Queues frames of `size` for `s` while it may; gives how many went.
int fill(RoomShare& r, RoomShare::Sender s, std::size_t size) {
  int n = 0;
  while (r.ask(s)) {
    r.queued(s, size);
    ++n;
  }
  return n;
}

std::vector<RoomShare::Sender> drain(RoomShare& r, std::size_t bytes) {
  std::vector<RoomShare::Sender> wake;
  r.drained(bytes, wake);
  return wake;
}

TEST(RoomShare, RoomThatComesBackGoesToTheWaitingSendersInShares) {
  RoomShare r(BOUND, STEP);
  EXPECT_EQ(fill(r, FLOOD, 300), 4) << "one frame past the bound at most";
  EXPECT_FALSE(r.ask(SMALL));
  EXPECT_TRUE(r.waiting(FLOOD));
  EXPECT_TRUE(r.waiting(SMALL));

  EXPECT_TRUE(drain(r, 250).empty()) << "still over the bound";
  EXPECT_TRUE(drain(r, 49).empty()) << "less than a step is free";
  EXPECT_EQ(drain(r, 1), (std::vector<RoomShare::Sender>{FLOOD, SMALL})) << "in the order they were refused";
  EXPECT_EQ(r.grant_of(FLOOD), STEP / 2);
  EXPECT_EQ(r.grant_of(SMALL), STEP / 2);

  // The flood's frame overshoots its grant and ends its turn; it cannot take the small sender's share.
  EXPECT_EQ(fill(r, FLOOD, 300), 1);
  EXPECT_TRUE(r.waiting(FLOOD));
  EXPECT_TRUE(r.may_queue(SMALL));
  r.queued(SMALL, 20);
  EXPECT_EQ(r.grant_of(SMALL), STEP / 2 - 20) << "a grant lasts for several small frames";
  EXPECT_TRUE(r.may_queue(SMALL));
}

TEST(RoomShare, ASenderThatWasNotWaitingQueuesBehindThoseThatAre) {
  RoomShare r(BOUND, STEP);
  fill(r, FLOOD, 250);
  (void)drain(r, STEP / 2);
  ASSERT_TRUE(r.waiting(FLOOD));
  EXPECT_FALSE(r.may_queue(LATE)) << "free room a waiting sender is owed";
  EXPECT_FALSE(r.ask(LATE));
  EXPECT_EQ(drain(r, STEP), (std::vector<RoomShare::Sender>{FLOOD, LATE}));
  EXPECT_TRUE(r.may_queue(LATE));
}

// Room held for a sender that does not come is not lost: it lapses once what was queued before it has
// left, or when the sender goes; so does the place in line of a sender that goes.
TEST(RoomShare, RoomHeldForASenderThatDoesNotComeComesBack) {
  struct Case {
    const char* what;
    bool leaves;  // else it stays and only never sends
  };
  for (const Case c : {Case{"it stays quiet", false}, Case{"it goes", true}}) {
    RoomShare r(BOUND, STEP);
    fill(r, FLOOD, 250);
    ASSERT_FALSE(r.ask(SMALL));
    ASSERT_EQ(drain(r, 250 + STEP).size(), 2u) << c.what;
    std::vector<RoomShare::Sender> wake;
    if (c.leaves) {
      EXPECT_EQ(fill(r, FLOOD, 250), 1) << c.what;
      r.leave(SMALL, wake);
      EXPECT_EQ(r.grant_of(SMALL), 0u) << c.what;
      EXPECT_EQ(wake, std::vector<RoomShare::Sender>{FLOOD}) << c.what << ": its room goes to the flood";
    } else {
      EXPECT_TRUE(drain(r, r.queued_bytes() - 1).empty()) << c.what;
      EXPECT_GT(r.grant_of(SMALL), 0u) << c.what;
      EXPECT_TRUE(drain(r, 1).empty()) << c.what;
      EXPECT_EQ(r.grant_of(SMALL), 0u) << c.what << ": everything queued ahead of its grant has left";
      EXPECT_EQ(r.held_bytes(), 0u) << c.what;
      EXPECT_TRUE(r.may_queue(LATE)) << c.what << ": room nobody holds is anyone's again";
    }
  }
  RoomShare r(BOUND, STEP);
  fill(r, FLOOD, 250);
  ASSERT_FALSE(r.ask(SMALL));
  std::vector<RoomShare::Sender> wake;
  r.leave(SMALL, wake);
  EXPECT_FALSE(r.waiting(SMALL));
  EXPECT_EQ(drain(r, 250 + STEP), std::vector<RoomShare::Sender>{FLOOD});
}

// Asked with its size, a frame goes in only whole within the bound, whatever its sender holds, or alone
// into an empty queue; one that does not fit waits its turn, keeps what its grant left and gets more.
TEST(RoomShare, AFrameAskedWithItsSizeNeverPassesTheBound) {
  {
    RoomShare r(BOUND, STEP);
    EXPECT_TRUE(r.ask(FLOOD, 2 * BOUND)) << "a larger frame goes alone";
    r.queued(FLOOD, 2 * BOUND);
    EXPECT_FALSE(r.ask(LATE, 1));
  }
  RoomShare r(BOUND, STEP);
  r.queued(FLOOD, 700);
  EXPECT_TRUE(r.may_queue(SMALL, 300));
  EXPECT_FALSE(r.ask(SMALL, 400)) << "it would pass the bound";
  EXPECT_EQ(drain(r, 150), std::vector<RoomShare::Sender>{SMALL});
  const std::size_t first = r.grant_of(SMALL);
  EXPECT_EQ(first, 450u);
  EXPECT_FALSE(r.ask(SMALL, 600)) << "a grant does not take it past the bound";
  EXPECT_FALSE(r.may_queue(SMALL)) << "asking again without a size asks for the refused frame";
  EXPECT_EQ(r.grant_of(SMALL), first) << "and is kept";
  EXPECT_EQ(drain(r, 550), std::vector<RoomShare::Sender>{SMALL});
  EXPECT_GT(r.grant_of(SMALL), first) << "and grown";
  EXPECT_TRUE(r.ask(SMALL, 600));
  r.queued(SMALL, 600);
  EXPECT_LE(r.queued_bytes(), BOUND);
}

TEST(RoomShare, AnEmptiedQueueHandsOutWhatIsFreeAndHoldsNothing) {
  RoomShare r(50, STEP);  // a bound below the step
  EXPECT_EQ(fill(r, FLOOD, 30), 2);
  EXPECT_EQ(drain(r, 30), std::vector<RoomShare::Sender>{}) << "less than a step, and more still queued";
  EXPECT_EQ(drain(r, 30), std::vector<RoomShare::Sender>{FLOOD}) << "nothing left that could free more";
  EXPECT_TRUE(r.may_queue(FLOOD));
  EXPECT_TRUE(r.may_queue(LATE)) << "an empty queue keeps nobody out, whatever is held for others";
  r.queued(LATE, 30);
  (void)drain(r, 30);
  EXPECT_EQ(r.held_bytes(), 0u) << "what was held lapsed with the first drain";
  r.clear();
  EXPECT_EQ(r.queued_bytes(), 0u);
  EXPECT_EQ(r.held_bytes(), 0u);
  EXPECT_FALSE(r.waiting(FLOOD));
}

// A client that reads `rate` bytes a tick; a flood that offers 64 KiB frames whenever it may, and a small
// sender with a 300-byte frame every tick, both retrying on their turn: the small one is never refused for
// longer than the client takes to read a step and the frame the flood put past its share, and every one of
// its frames goes; the flood still gets most of the room.
TEST(RoomShare, ASmallSenderBesideAFloodWaitsNoLongerThanAStepOfReads) {
  constexpr std::size_t bound = std::size_t{8} << 20;
  constexpr std::size_t step = bound / 32;
  constexpr std::size_t frame = 64 << 10;
  constexpr std::size_t small_frame = 300;
  // Asked by frame size (as the writer asks, so nothing passes the bound) and without.
  for (const auto& [rate, sized] :
       {std::pair{std::size_t{80} << 10, false}, std::pair{std::size_t{8} << 10, false},
        std::pair{std::size_t{80} << 10, true}, std::pair{std::size_t{8} << 10, true}}) {
    RoomShare r(bound, step);
    std::size_t flood_sent = 0, small_sent = 0, small_pending = 0;
    int small_waited = 0, longest = 0;
    constexpr int TICKS = 20000;
    for (int t = 0; t < TICKS; ++t) {
      ++small_pending;
      while (r.ask(FLOOD, sized ? frame : 0)) {
        r.queued(FLOOD, frame);
        flood_sent += frame;
      }
      while (small_pending > 0 && r.ask(SMALL, sized ? small_frame : 0)) {
        r.queued(SMALL, small_frame);
        small_sent += small_frame;
        --small_pending;
      }
      small_waited = small_pending > 1 ? small_waited + 1 : 0;
      longest = std::max(longest, small_waited);
      (void)drain(r, rate);
    }
    const int most = static_cast<int>((step + frame) / rate) + 2;
    EXPECT_LE(longest, most) << rate << " bytes a tick, sized " << sized;
    EXPECT_LE(small_pending, static_cast<std::size_t>(most)) << rate << sized;
    EXPECT_GT(flood_sent, 9 * small_sent) << rate << sized;
    if (sized) {
      EXPECT_LE(r.queued_bytes(), bound) << rate;
    }
  }
}

}  // namespace
}  // namespace kiv::broker::share_test
