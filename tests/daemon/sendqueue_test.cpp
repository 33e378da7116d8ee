#include "daemon/nethost/sendqueue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using Kind = SendQueue::Refused::Kind;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 1) {
  return std::vector<std::uint8_t>(n, v);
}

SendQueue::Deadline far() {
  return std::chrono::steady_clock::now() + 60s;
}

SendQueue::Deadline past() {
  return std::chrono::steady_clock::now() - 1s;
}

// The writer's side of one entry: takes it and answers.
std::uint64_t write_next(SendQueue& q, std::optional<std::string> error = std::nullopt) {
  auto e = q.next();
  if (!e) return 0;
  q.done(e->ticket, std::move(error));
  return e->ticket;
}

TEST(SendQueue, EntriesLeaveInOrderAndOneWriterRunsAtATime) {
  SendQueue q(100);
  auto a = q.push(bytes(10, 1), false, far());
  auto b = q.push(bytes(20, 2), false, far());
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
  auto c = q.push(bytes(1), false, far());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->start_writer) << "and the next send starts another";
}

TEST(SendQueue, ASendThatDoesNotFitWaitsForRoomUntilItsDeadline) {
  SendQueue q(10);
  ASSERT_TRUE(q.push(bytes(8), false, far()));
  auto late = q.push(bytes(5), false, past());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::TimedOut);
  EXPECT_EQ(q.queued_bytes(), 8u) << "a refused send leaves nothing";
  EXPECT_TRUE(q.push(bytes(2), false, past())) << "what fits goes in at once";

  // A waiting send goes in once the writer has written enough.
  std::optional<tl::expected<SendQueue::Pushed, SendQueue::Refused>> waited;
  std::thread sender([&] { waited = q.push(bytes(5), false, far()); });
  write_next(q);
  sender.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(q.queued_bytes(), 7u);

  // An empty queue takes a send of any size.
  write_next(q);
  write_next(q);
  EXPECT_TRUE(q.push(bytes(50), false, past()));
}

TEST(SendQueue, AFailedWriteDropsTheQueueAndTheNextSendHearsOfItOnce) {
  SendQueue q(100);
  ASSERT_TRUE(q.push(bytes(10), false, far()));
  ASSERT_TRUE(q.push(bytes(10), false, far()));
  write_next(q, "stream stopped by the peer");
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_FALSE(q.next()) << "what followed the failed write is dropped";
  auto next = q.push(bytes(1), false, far());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, Kind::Failed);
  EXPECT_EQ(next.error().text, "stream stopped by the peer");
  EXPECT_TRUE(q.push(bytes(1), false, far()));
}

TEST(SendQueue, AFinishAndEverySendAfterItWaitForTheWritersAnswer) {
  SendQueue q(100);
  ASSERT_TRUE(q.push(bytes(10), false, far()));
  auto fin = q.push(bytes(1), true, far());
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->wait);
  tl::expected<void, SendQueue::Refused> fin_done;
  std::thread waiter([&] { fin_done = q.wait_done(fin->ticket, far()); });
  write_next(q);
  write_next(q);
  waiter.join();
  EXPECT_TRUE(fin_done);

  auto after = q.push(bytes(1), false, far());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->wait);
  write_next(q, "stream already finished");
  auto told = q.wait_done(after->ticket, far());
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().text, "stream already finished");
  EXPECT_TRUE(q.push(bytes(1), false, far())) << "a failure told to its waiter is not told again";

  // A waited send whose deadline passes before the writer took it is withdrawn.
  auto again = q.push(bytes(1), false, far());
  ASSERT_TRUE(again);
  auto timed = q.wait_done(again->ticket, past());
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, Kind::TimedOut);
  write_next(q);
  EXPECT_FALSE(q.next());
}

TEST(SendQueue, CloseEndsEveryWait) {
  SendQueue q(4);
  ASSERT_TRUE(q.push(bytes(4), true, far()));
  tl::expected<SendQueue::Pushed, SendQueue::Refused> pushed;
  std::thread sender([&] { pushed = q.push(bytes(4), false, far()); });
  q.close("network host is shut down");
  sender.join();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind, Kind::Closed);
  EXPECT_EQ(pushed.error().text, "network host is shut down");
  EXPECT_FALSE(q.next());
}

}  // namespace
}  // namespace kiv::nethost
