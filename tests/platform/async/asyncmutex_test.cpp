#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/async/asyncmutex.hpp"
#include "platform/async/asyncrt.hpp"
#include "support/poll.hpp"

namespace kiv::asyncmutex {
namespace {

using namespace std::chrono_literals;
using asyncrt::Runtime;

std::unique_ptr<Runtime> make_runtime() {
  auto rt = Runtime::start(2, "kiv-test-mutex");
  if (!rt) ADD_FAILURE() << rt.error().message;
  return std::move(*rt);
}

struct Order {
  std::mutex mu;
  std::vector<int> got;
  void add(int i) {
    std::lock_guard lk(mu);
    got.push_back(i);
  }
  std::vector<int> get() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderWithoutBarging) {
  auto rt = make_runtime();
  Mutex mutex;
  Order order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  auto barged = rt->block_on([](Mutex& m, Order& o, std::optional<Guard>& held) -> asio::awaitable<bool> {
    // The waiters start on this task's strand, so each parks before the next one asks.
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signals[5];
    std::atomic<int> ended{0};
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [](Mutex& m, Order& o, int id) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            o.add(id);
            co_await asyncrt::sleep(1ms);  // held across an await
          }(m, o, i + 1),
          asio::bind_cancellation_slot(signals[i].slot(), [&ended](std::exception_ptr) { ++ended; }));
    }
    co_await asyncrt::sleep(2ms);
    // A waiter cancelled in the queue leaves it without ever taking the lock.
    signals[2].emit(asio::cancellation_type::terminal);
    held->unlock();
    // Handed straight to the first waiter: nobody else may take it in between.
    bool barged = m.try_lock().has_value();
    while (ended < 5) co_await asyncrt::sleep(1ms);
    co_return barged;
  }(mutex, order, holder));
  EXPECT_FALSE(barged);
  EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 4, 5}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ALockTakenOnOneWorkerIsReleasedOnTheOther) {
  auto rt = make_runtime();
  Mutex mutex;
  std::promise<Guard> taken;
  std::thread::id taker;
  std::atomic<bool> waiter_got{false};

  rt->spawn([](Mutex& m, std::promise<Guard>& p, std::thread::id& t) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    t = std::this_thread::get_id();
    p.set_value(std::move(g));
  }(mutex, taken, taker));
  Guard guard = taken.get_future().get();

  rt->spawn([](Mutex& m, std::atomic<bool>& got) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    got = true;
  }(mutex, waiter_got));
  // Parked behind the holder: it has asked and not got the lock.
  test::poll_until([&] { return mutex.waiting() != 0; }, 5s);
  ASSERT_EQ(mutex.waiting(), 1u);
  EXPECT_FALSE(waiter_got.load());

  // Released on the worker that did not take it: when the first job lands on the taker, it blocks
  // there and the release runs on the other worker.
  std::promise<std::thread::id> released;
  auto release = [&] {
    auto id = std::this_thread::get_id();
    guard.unlock();
    released.set_value(id);
  };
  asio::post(rt->executor(), [&] {
    if (std::this_thread::get_id() != taker) return release();
    std::promise<void> done;
    asio::post(rt->executor(), [&] {
      release();
      done.set_value();
    });
    done.get_future().wait();
  });
  auto releaser = released.get_future().get();
  EXPECT_NE(releaser, taker);
  test::poll_until([&] { return waiter_got.load(); }, 500ms);
  EXPECT_TRUE(waiter_got.load());
}

}  // namespace
}  // namespace kiv::asyncmutex
