#include "daemon/nethost/sendqueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using Kind = SendQueue::Refused::Kind;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 1) {
  return std::vector<std::uint8_t>(n, v);
}

// Patience no test outlasts, and none at all: a wait that must wait gives up at once.
constexpr std::chrono::milliseconds far = 60s;
constexpr std::chrono::milliseconds none = 0ms;

// The writer's side of one entry: takes it, claims it and answers.
std::uint64_t write_next(SendQueue& q, std::optional<std::string> error = std::nullopt) {
  auto e = q.next();
  if (!e) return 0;
  if (!e->reset && !q.claim(e->ticket)) return 0;
  q.done(e->ticket, std::move(error));
  return e->ticket;
}

TEST(SendQueue, EntriesLeaveInOrderAndOneWriterRunsAtATime) {
  SendQueue q(100);
  auto a = q.push(bytes(10, 1), false, far);
  auto b = q.push(bytes(20, 2), false, far);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->start_writer);
  EXPECT_FALSE(b->start_writer);
  EXPECT_FALSE(a->wait || b->wait);
  auto first = q.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, bytes(10, 1));
  q.done(first->ticket, std::nullopt);
  EXPECT_EQ(q.queued_bytes(), 20u);
  EXPECT_EQ(write_next(q), b->ticket);
  EXPECT_FALSE(q.next()) << "the writer ends on an empty queue";
  auto c = q.push(bytes(1), false, far);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->start_writer) << "and the next send starts another";
}

TEST(SendQueue, ASendThatDoesNotFitWaitsForRoom) {
  SendQueue q(10);
  ASSERT_TRUE(q.push(bytes(8), false, far));
  EXPECT_TRUE(q.push(bytes(2), false, none)) << "what fits goes in at once";

  // A waiting send goes in once the writer has written enough.
  std::optional<tl::expected<SendQueue::Pushed, SendQueue::Refused>> waited;
  std::thread sender([&] { waited = q.push(bytes(5), false, far); });
  write_next(q);
  sender.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(q.queued_bytes(), 7u);

  // An empty queue takes a send of any size.
  write_next(q);
  write_next(q);
  EXPECT_TRUE(q.push(bytes(50), false, none));
}

TEST(SendQueue, AWaitGivesUpOnlyWhenNothingMovesAndThenTheStreamTakesNothingMore) {
  // The transport keeps moving: a wait outlasts its patience many times over.
  std::atomic<int> asked{0};
  std::promise<void> long_enough;
  SendQueue moving(10, [&] {
    if (asked.fetch_add(1) == 20) long_enough.set_value();
    return std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(moving.push(bytes(8), false, far));
  std::optional<tl::expected<SendQueue::Pushed, SendQueue::Refused>> waited;
  std::thread sender([&] { waited = moving.push(bytes(5), false, 1ms); });
  long_enough.get_future().wait();
  write_next(moving);
  sender.join();
  ASSERT_TRUE(waited && *waited) << "it waited behind a queue that moved";

  // Nothing moves: the wait gives up and the stream is abandoned, so no later send leaves a hole.
  const std::chrono::steady_clock::time_point stalled{};
  SendQueue stuck(10, [&] { return stalled; });
  ASSERT_TRUE(stuck.push(bytes(8), false, far));
  auto late = stuck.push(bytes(5), false, none);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::TimedOut);
  EXPECT_FALSE(late.error().start_writer) << "the writer of the queued send is still there";
  EXPECT_TRUE(stuck.abandoned());
  auto after = stuck.push(bytes(1), false, far);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, Kind::Abandoned) << "not even what would fit";
  // What it accepted is still written, then the half is reset.
  auto kept = stuck.next();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, bytes(8));
  EXPECT_TRUE(stuck.claim(kept->ticket));
  stuck.done(kept->ticket, std::nullopt);
  auto reset = stuck.next();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->reset);
  stuck.done(reset->ticket, std::nullopt);
  EXPECT_FALSE(stuck.next());
}

// A failed write fails the stream for good: the first send to hear of it gets the failure, every later
// one is refused naming it, whether the failure had a waiter or not.
TEST(SendQueue, AFailedWriteFailsEveryLaterSend) {
  for (const bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "its send waited" : "nobody waited");
    SendQueue q(100);
    auto first = q.push(bytes(10), waited, far);
    ASSERT_TRUE(first);
    ASSERT_TRUE(q.push(bytes(10), false, far));
    write_next(q, "stream stopped by the peer");
    EXPECT_EQ(q.queued_bytes(), 0u);
    EXPECT_FALSE(q.next()) << "what followed the failed write is dropped";
    if (waited) {
      auto told = q.wait_done(first->ticket, far);
      ASSERT_FALSE(told);
      EXPECT_EQ(told.error().kind, Kind::Failed);
      EXPECT_EQ(told.error().text, "stream stopped by the peer");
    } else {
      auto next = q.push(bytes(1), false, far);
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().kind, Kind::Failed);
      EXPECT_EQ(next.error().text, "stream stopped by the peer");
    }
    for (const bool finish : {false, true}) {
      auto later = q.push(bytes(1), finish, far);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().kind, Kind::FailedBefore);
      EXPECT_EQ(later.error().text, "stream stopped by the peer");
    }
  }
}

// A wait that gives up takes back what the writer took and has not begun to write, but never what it
// claimed: that one's answer comes once the transport took it.
TEST(SendQueue, AWaitDropsWhatTheWriterHasNotClaimedAndWaitsForWhatItHas) {
  const std::chrono::steady_clock::time_point stalled{};
  {
    SendQueue q(100, [&] { return stalled; });
    auto kept = q.push(bytes(10), false, far);
    auto fin = q.push(bytes(5), true, far);
    ASSERT_TRUE(kept && fin);
    EXPECT_EQ(write_next(q), kept->ticket);
    auto taken = q.next();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ticket, fin->ticket);
    auto gave_up = q.wait_done(fin->ticket, none);
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().kind, Kind::TimedOut);
    EXPECT_FALSE(q.claim(fin->ticket)) << "the finish is not written after it was reported failed";
    EXPECT_EQ(q.queued_bytes(), 0u);
    auto reset = q.next();
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);
  }
  {
    // The waiter looks once the writer holds its entry; only the writer's answer ends its wait.
    std::promise<void> looked;
    std::atomic<bool> armed{false};
    SendQueue q(100, [&] {
      if (armed.exchange(false)) looked.set_value();
      return stalled;
    });
    auto fin = q.push(bytes(5), true, far);
    ASSERT_TRUE(fin);
    auto taken = q.next();
    ASSERT_TRUE(taken && q.claim(taken->ticket));
    armed = true;
    tl::expected<void, SendQueue::Refused> answer;
    std::thread waiter([&] { answer = q.wait_done(fin->ticket, none); });
    looked.get_future().wait();
    q.done(taken->ticket, std::nullopt);
    waiter.join();
    EXPECT_TRUE(answer) << "it gave up on bytes the transport already had";
    EXPECT_FALSE(q.abandoned());
  }
}

TEST(SendQueue, AFinishAndEverySendAfterItWaitForTheWritersAnswer) {
  SendQueue q(100);
  ASSERT_TRUE(q.push(bytes(10), false, far));
  auto fin = q.push(bytes(1), true, far);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->wait);
  tl::expected<void, SendQueue::Refused> fin_done;
  std::thread waiter([&] { fin_done = q.wait_done(fin->ticket, far); });
  write_next(q);
  write_next(q);
  waiter.join();
  EXPECT_TRUE(fin_done);

  auto after = q.push(bytes(1), false, far);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->wait);
  write_next(q, "stream already finished");
  auto told = q.wait_done(after->ticket, far);
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().text, "stream already finished");
}

// A waited send that sees nothing move abandons the stream: what was queued before it is still written,
// its own bytes are not, and later sends fail.
TEST(SendQueue, AWaitedSendThatSeesNothingMoveAbandonsTheStream) {
  SendQueue q(100);
  ASSERT_TRUE(q.push(bytes(10), true, far));
  auto again = q.push(bytes(1), false, far);
  ASSERT_TRUE(again);
  auto timed = q.wait_done(again->ticket, none);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, Kind::TimedOut);
  auto kept = q.next();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->reset) << "the send queued before it is still written";
  EXPECT_TRUE(q.claim(kept->ticket));
  q.done(kept->ticket, std::nullopt);
  auto reset = q.next();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->reset) << "the send that gave up is not written";
  EXPECT_FALSE(q.next());
  auto later = q.push(bytes(1), false, far);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, Kind::Abandoned);
}

TEST(SendQueue, CloseEndsEveryWait) {
  SendQueue q(4);
  ASSERT_TRUE(q.push(bytes(4), true, far));
  tl::expected<SendQueue::Pushed, SendQueue::Refused> pushed;
  std::thread sender([&] { pushed = q.push(bytes(4), false, far); });
  q.close("network host is shut down");
  sender.join();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind, Kind::Closed);
  EXPECT_EQ(pushed.error().text, "network host is shut down");
  EXPECT_FALSE(q.next());
}

}  // namespace
}  // namespace kiv::nethost
