// The host's reap checks without sockets or sleeps: which wait serves them, what comes due, and that a
// record's checks go with it.
#include <gtest/gtest.h>

#include "daemon/nethost/reapqueue.hpp"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::uint64_t>;

const ReapQueue::Time t0{};

// One wait at a time serves every check: a new one starts only for a check due before it ends, and the
// wait that ends names the next.
TEST(ReapQueue, OneWaitServesEveryCheckAndNamesTheNext) {
  ReapQueue q;
  EXPECT_TRUE(q.add(1, t0 + 100ms));   // nothing waits yet
  EXPECT_FALSE(q.add(2, t0 + 150ms));  // the wait until 100 comes first
  EXPECT_FALSE(q.add(1, t0 + 100ms));  // asked already
  EXPECT_TRUE(q.add(3, t0 + 50ms));    // due before the wait ends
  EXPECT_EQ(q.size(), 3u);

  auto w = q.wake(t0 + 50ms, t0 + 50ms);
  EXPECT_EQ(w.due, Ids{3});
  EXPECT_FALSE(w.wait_until);  // the wait until 100 is still under way
  w = q.wake(t0 + 100ms, t0 + 120ms);
  EXPECT_EQ(w.due, Ids{1});
  EXPECT_EQ(w.wait_until, t0 + 150ms);
  w = q.wake(t0 + 150ms, t0 + 150ms);
  EXPECT_EQ(w.due, Ids{2});
  EXPECT_FALSE(w.wait_until);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.add(4, t0 + 300ms));  // nothing waits any more
}

// A record that goes takes its checks along, so churned streams leave none behind; another record's
// checks, and a record's several checks, stay until due.
TEST(ReapQueue, ARecordsChecksGoWithItAndOthersComeDueInTimeOrder) {
  ReapQueue q;
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    (void)q.add(id, t0 + std::chrono::milliseconds(id));
    (void)q.add(id, t0 + 5s);
    if (id != 7 && id != 500) q.drop(id);
  }
  EXPECT_EQ(q.size(), 4u);
  auto w = q.wake(t0 + 1ms, t0 + 1s);
  EXPECT_EQ(w.due, (Ids{7, 500}));
  EXPECT_EQ(w.wait_until, t0 + 5s);
  q.drop(500);
  w = q.wake(t0 + 5s, t0 + 5s);
  EXPECT_EQ(w.due, Ids{7});
  EXPECT_FALSE(w.wait_until);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace kiv::nethost
