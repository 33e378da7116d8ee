// CondVar's predicate waits: they return at once when the condition already holds, give the condition's
// value when the time has run out, and wake on a notify from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/thread_annotations.hpp"

namespace kiv {
namespace {

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set KIV_GUARDED_BY(mu) = false;
};

TEST(CondVar, TimedPredicateWaitGivesTheConditionOnceTheTimeIsOut) {
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (const bool set : {false, true}) {
    Flag f;
    MutexLock lock(f.mu);
    f.set = set;
    EXPECT_EQ(f.cv.wait_until(f.mu, past, [&]() KIV_REQUIRES(f.mu) { return f.set; }), set);
  }
}

TEST(CondVar, PredicateWaitsWakeOnANotifyFromAnotherThread) {
  for (const bool timed : {false, true}) {
    Flag f;
    std::thread setter([&] {
      MutexLock lock(f.mu);
      f.set = true;
      f.cv.notify_all();
    });
    {
      MutexLock lock(f.mu);
      auto ready = [&]() KIV_REQUIRES(f.mu) { return f.set; };
      if (timed) {
        EXPECT_TRUE(f.cv.wait_until(f.mu, std::chrono::steady_clock::now() + std::chrono::minutes(1), ready));
      } else {
        f.cv.wait(f.mu, ready);
      }
      EXPECT_TRUE(f.set);
    }
    setter.join();
  }
}

}  // namespace
}  // namespace kiv
