/*
 * Checks the async runtime from outside and from its own workers: thread setup, handing results
 * and exceptions to a blocked caller, time bounds, cancellation, strand hops and task sets. Many
 * tests park a task on something that would take an hour, cancel it, and then read a flag set by a
 * destructor in the task's frame. That flag shows that the frame was really destroyed, not merely
 * abandoned. Shared flags, latches and bounded polling link the test thread with the workers, and
 * objects passed to tasks by reference must outlive them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/async/asyncduplex.hpp"
#include "platform/async/asyncmutex.hpp"
#include "platform/async/asyncrt.hpp"
#include "support/poll.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using asyncrt::Runtime;

// The misuse test matches this thread name in its expected message, so the two must change
// together.
std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  auto rt = Runtime::start(workers, "kiv-test-async");
  if (!rt) ADD_FAILURE() << rt.error().message;
  return std::move(*rt);
}

// Counts this process's threads through Linux's /proc, where comm holds each thread's name and a
// newline that getline removes. A thread that exits during the scan leaves the line empty and is
// not counted.
int threads_named(const std::string& name) {
  int n = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

// Sets its flag when destroyed: shows that a task's frame, and what it held, is gone.
struct Sentinel {
  // Shared, because the test reads the flag after the frame is gone. A copied Sentinel would set
  // the flag as soon as the copy died, so tasks build it in place and keep it there.
  std::shared_ptr<std::atomic<bool>> released;
  ~Sentinel() { released->store(true); }
};

TEST(AsyncRuntime, WorkersCarryTheNameAndCount) {
  auto started = Runtime::start(2, "kiv-broker-net");
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto rt = std::move(*started);
  EXPECT_EQ(rt->worker_count(), 2u);
  EXPECT_EQ(threads_named("kiv-broker-net"), 2);
  EXPECT_FALSE(rt->on_worker());
  // The test's own thread belongs to no runtime, so there is no current one here.
  EXPECT_EQ(Runtime::current(), nullptr);

  // Two tasks that each hold their worker until both run prove there are two distinct workers.
  std::latch both(2);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::vector<std::string> names;
  std::vector<bool> on_worker;
  std::latch done(2);
  for (int i = 0; i < 2; ++i) {
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
    // frame, while the lambda itself is destroyed at the end of this statement.
    rt->spawn([](Runtime* r, std::latch& both, std::latch& done, std::mutex& mu,
                 std::set<std::thread::id>& ids, std::vector<std::string>& names,
                 std::vector<bool>& on_worker) -> asio::awaitable<void> {
      // Linux thread names hold at most 15 characters plus the terminating zero.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      {
        // The lock must be released before the latch below. A task waiting there with the mutex
        // held would keep the other from arriving, and neither would go on.
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
        names.emplace_back(name);
        on_worker.push_back(r->on_worker() && Runtime::current() == r);
      }
      both.arrive_and_wait();
      done.count_down();
      co_return;
    }(rt.get(), both, done, mu, ids, names, on_worker));
  }
  // Both tasks wrote their notes before counting down, so the containers can be read from here on
  // without the mutex.
  done.wait();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"kiv-broker-net", "kiv-broker-net"}));
  EXPECT_EQ(on_worker, (std::vector<bool>{true, true}));

  rt->stop();
  EXPECT_TRUE(rt->stopped());
  // A joined thread can still be listed for a moment while the kernel finishes its exit.
  for (int i = 0; i < 2000 && threads_named("kiv-broker-net") != 0; ++i) std::this_thread::yield();
  EXPECT_EQ(threads_named("kiv-broker-net"), 0);
  rt->stop();  // idempotent
  // Destroying a runtime that is already stopped must work too.
  rt.reset();
}

TEST(AsyncRuntime, StartRejectsBadSettings) {
  struct Case {
    std::size_t workers;
    std::string name;
    bool ok;
  };
  // Fifteen characters is the longest thread name Linux keeps, so 15 starts and 16 is refused as
  // invalid input.
  const Case cases[] = {
      {0, "kiv-test", false},
      {1, "fifteen-chars-x", true},
      {1, "sixteen-chars-xx", false},
  };
  for (const auto& c : cases) {
    auto rt = Runtime::start(c.workers, c.name);
    EXPECT_EQ(rt.has_value(), c.ok) << c.workers << " " << c.name;
    if (!rt) {
      EXPECT_EQ(rt.error().kind, IoErrorKind::InvalidInput);
    } else {
      // Finding the thread by the full name shows that it was not shortened.
      EXPECT_EQ(threads_named(c.name), 1);
    }
  }
}

// Has no default constructor and cannot be copied, as connections and streams cannot.
struct MoveOnly {
  explicit MoveOnly(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

// The move-only result shows that block_on neither copies a result nor needs a default value to
// fill in later. The sleep makes the task suspend first, so the result arrives after a real wait.
TEST(AsyncRuntime, BlockOnGivesTheResultOrTheException) {
  auto rt = make_runtime();
  auto value = rt->block_on([]() -> asio::awaitable<MoveOnly> {
    co_await asyncrt::sleep(1ms);
    co_return MoveOnly(7);
  }());
  EXPECT_EQ(*value.value, 7);

  bool ran = false;
  rt->block_on([](bool& r) -> asio::awaitable<void> {
    r = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);

  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself and never pass through block_on.
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(AsyncRuntime, MisuseIsRefusedLoudly) {
  // Runs each death case in a freshly started process instead of a plain fork, which matters
  // because the cases create threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"block_on on a worker",
       [] {
         auto rt = make_runtime();
         rt->block_on([](Runtime* r) -> asio::awaitable<void> {
           // The inner call would hold the very worker it runs on while waiting for a task, so it
           // has to end the process rather than block.
           r->block_on([]() -> asio::awaitable<void> { co_return; }());
           co_return;
         }(rt.get()));
       },
       "block_on called on async worker thread \"kiv-test-async\""},
      {"destroyed on its own worker",
       [] {
         auto rt = make_runtime();
         rt->spawn([](std::unique_ptr<Runtime>& owned) -> asio::awaitable<void> {
           // The task owns nothing; it resets the test's pointer, so the destructor runs on a
           // worker, which cannot join itself.
           owned.reset();
           co_return;
         }(rt));
         // Keeps this thread from leaving the scope and destroying the runtime itself before the
         // worker does.
         std::this_thread::sleep_for(5s);
       },
       "destroyed from one of its own workers"},
      {"stopped under a waiting block_on",
       [] {
         auto rt = make_runtime();
         // Once the task runs, block_on has handed it over and waits for it.
         std::promise<void> began;
         std::thread stopper([&rt, running = began.get_future()] {
           running.wait();
           rt->stop();
         });
         // The promise is set from inside the task, so stop() comes only after block_on has begun,
         // and the hour-long sleep keeps the task unfinished until then.
         rt->block_on([](std::promise<void>& b) -> asio::awaitable<void> {
           b.set_value();
           co_await asyncrt::sleep(1h);
         }(began));
         stopper.join();
       },
       "stopped while block_on waited for a task"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(c.run(), c.message) << c.name;
  }
}

// What the bounded run's loser is parked on. Each of our own awaitables must give way to cancellation,
// or the bounded run would wait for it (and this test would hang).
struct LoserFixture {
  explicit LoserFixture(Runtime& rt) : set(rt) {}
  asyncmutex::Mutex mutex;
  // Held from construction, so a lock call in a test case has to park. It is declared after the
  // mutex it refers to and is therefore destroyed before it.
  std::optional<asyncmutex::Guard> held = mutex.try_lock();
  // The capacity equals the sixteen bytes that the write case uses to fill the buffer.
  std::pair<asyncduplex::End, asyncduplex::End> pipe = asyncduplex::pipe(16);
  asyncrt::TaskSet<int> set;
};

TEST(AsyncBounded, TheLoserIsCancelledAndReleasedBeforeTheRunReturns) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(LoserFixture&)> park;
    // Run after the bound ran out: checks that the cancelled wait took nothing.
    std::function<asio::awaitable<void>(LoserFixture&)> check;
  };
  const std::vector<std::uint8_t> sixteen(16, 0x5a);
  const Case cases[] = {
      {"sleep", [](LoserFixture&) { return asyncrt::sleep(1h); }, nullptr},
      {"mutex lock", [](LoserFixture& f) -> asio::awaitable<void> { auto g = co_await f.mutex.lock(); },
       [](LoserFixture& f) -> asio::awaitable<void> {
         // Once the holder lets go, the lock must be free: a cancelled waiter still queued would
         // be handed it instead.
         f.held.reset();
         EXPECT_TRUE(f.mutex.try_lock().has_value())
             << "the cancelled waiter kept its place or took the lock";
         co_return;
       }},
      {"pipe read",
       [](LoserFixture& f) -> asio::awaitable<void> { (void)co_await f.pipe.second.read.read(8); },
       [](LoserFixture& f) -> asio::awaitable<void> {
         const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
         // Written after the read was cancelled. All three bytes must reach the next read, so the
         // cancelled one may not have claimed any.
         EXPECT_TRUE(co_await f.pipe.first.write.write_all(abc));
         auto got = co_await f.pipe.second.read.read(8);
         EXPECT_EQ(got.value_or(std::vector<std::uint8_t>{}), abc);
       }},
      {"pipe write into a full buffer",
       [sixteen](LoserFixture& f) -> asio::awaitable<void> {
         // Fills the buffer to its 16 bytes, so the single byte that follows has to wait.
         EXPECT_TRUE(co_await f.pipe.first.write.write_all(sixteen));
         const std::uint8_t one[1] = {1};
         (void)co_await f.pipe.first.write.write_all(one);
       },
       [sixteen](LoserFixture& f) -> asio::awaitable<void> {
         // Asks for 64 but must get just the sixteen: the byte of the cancelled write never
         // entered the pipe.
         auto got = co_await f.pipe.second.read.read(64);
         EXPECT_EQ(got.value_or(std::vector<std::uint8_t>{}), sixteen);
       }},
      {"task set next",
       [](LoserFixture& f) -> asio::awaitable<void> {
         f.set.spawn([]() -> asio::awaitable<int> {
           co_await asyncrt::sleep(1h);
           co_return 1;
         }());
         (void)co_await f.set.next();
       },
       [](LoserFixture& f) -> asio::awaitable<void> {
         // Cancelling the wait for a result must not cancel the task behind it, which still counts
         // in the set.
         EXPECT_EQ(f.set.size(), 1u);
         co_return;
       }},
      {"nested bounded run",
       [](LoserFixture&) -> asio::awaitable<void> {
         (void)co_await asyncrt::bounded(1h, asyncrt::sleep(1h));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so a lock or bytes left by one cannot affect the next.
    LoserFixture fixture(*rt);
    auto released = std::make_shared<std::atomic<bool>>(false);
    // Wraps the parked wait in a frame that also holds a Sentinel, so the flag tells when that
    // whole frame has been destroyed.
    auto loser = [](LoserFixture& f, const Case& c,
                    std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<int> {
      Sentinel s{std::move(r)};
      co_await c.park(f);
      co_return 1;
    };
    auto t0 = std::chrono::steady_clock::now();
    auto outcome =
        rt->block_on([](auto result, std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<bool> {
          auto got = co_await asyncrt::bounded(20ms, std::move(result));
          // Checked here, before anything else runs: the loser's frame must already be gone.
          co_return !got.has_value() && got.error().bound == 20ms && r->load();
        }(loser(fixture, c, released), released));
    EXPECT_TRUE(outcome);
    // The waits would take an hour, so finishing within two seconds means they were cancelled
    // after the 20ms bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    if (c.check) rt->block_on(c.check(fixture));
  }
}

TEST(AsyncRuntime, DestroyingItEndsEveryParkedTask) {
  // The parked-on objects outlive the runtime, as a host's tables outlive its runtime's tasks.
  asyncmutex::Mutex mutex;
  auto held = mutex.try_lock();
  auto ends = asyncduplex::pipe();
  auto& b = ends.second;
  std::vector<std::shared_ptr<std::atomic<bool>>> released;
  auto rt = make_runtime();
  // Declared after the runtime but outliving it, because rt.reset() comes first: the set's
  // destructor then runs with no runtime left.
  asyncrt::TaskSet<int> set(*rt);
  set.spawn([]() -> asio::awaitable<int> {
    co_await asyncrt::sleep(1h);
    co_return 0;
  }());
  // Each task counts itself in just before it parks: a task destroyed before it ever ran holds no
  // sentinel yet. The runtime's destruction joins the workers, so a counted task has parked by then.
  std::latch started(4);
  // Each call copies its callable into the task's frame as m. The lambdas with captures need that,
  // since their coroutines read the captures from the callable while parked.
  auto park = [&](auto make) {
    released.push_back(std::make_shared<std::atomic<bool>>(false));
    rt->spawn(
        [](std::shared_ptr<std::atomic<bool>> r, decltype(make) m, std::latch& l) -> asio::awaitable<void> {
          Sentinel s{std::move(r)};
          l.count_down();
          co_await m();
        }(released.back(), make, started));
  };
  park([]() { return asyncrt::sleep(1h); });
  park([&mutex]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); });
  park([&b]() -> asio::awaitable<void> { (void)co_await b.read.read(1); });
  park([&set]() -> asio::awaitable<void> { (void)co_await set.next(); });
  started.wait();
  // Nothing has ended yet, so a flag found set below was set by the runtime's destruction.
  for (auto& r : released) EXPECT_FALSE(r->load());
  rt.reset();
  for (std::size_t i = 0; i < released.size(); ++i) EXPECT_TRUE(released[i]->load()) << "task " << i;
}

// The mirror of the loser test: the work ends long before its bound. The value, the plain
// completion and the exception must each come through, the last as a throw and not as an expired
// bound.
TEST(AsyncBounded, AWinnerEndsTheRunAtOnce) {
  auto rt = make_runtime();
  auto t0 = std::chrono::steady_clock::now();
  auto got =
      rt->block_on(asyncrt::bounded(1h, []() -> asio::awaitable<MoveOnly> { co_return MoveOnly(3); }()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->value, 3);
  auto done = rt->block_on(asyncrt::bounded(1h, asyncrt::sleep(1ms)));
  EXPECT_TRUE(done.has_value());
  // The timer, as the loser, is cancelled rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  EXPECT_THROW(rt->block_on(asyncrt::bounded(1h,
                                             []() -> asio::awaitable<int> {
                                               throw std::runtime_error("inner");
                                               co_return 0;
                                             }())),
               std::runtime_error);
}

// Sleeps until cancelled, and notes whether the cancellation arrived on `strand`: a slot handler run
// on any other thread races the strand that installs and clears it.
asio::awaitable<void> park_noting(asio::strand<asyncrt::Executor> strand,
                                  std::shared_ptr<std::atomic<int>> on_strand) {
  asio::steady_timer timer(strand, 1h);
  // A second signal lets the handler note where it ran and then pass the cancellation on to the
  // timer.
  asio::cancellation_signal to_timer;
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  slot.assign([&](asio::cancellation_type_t type) {
    // Only the first cancellation replaces the -1, so a later one cannot overwrite where the first
    // arrived.
    int unset = -1;
    on_strand->compare_exchange_strong(unset, strand.running_in_this_thread() ? 1 : 0);
    to_timer.emit(type);
  });
  // The handler refers to locals of this frame, so it must leave the slot before they die.
  // Declared last, this object is destroyed first, also when the wait ends by an exception.
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() { slot.clear(); }
  } unhook{slot};
  // Bound to the inner signal's slot: with the coroutine's own slot, the timer would replace the
  // handler installed above.
  co_await timer.async_wait(asio::bind_cancellation_slot(to_timer.slot(), asio::use_awaitable));
}

TEST(AsyncTasks, RunOnGivesTheResultAndCarriesCancellationToTheTargetStrand) {
  auto rt = make_runtime();
  auto target = asio::make_strand(rt->executor());
  // The task of block_on is not on the target strand, so a true answer means run_on moved the work
  // there.
  auto here = rt->block_on(asyncrt::run_on(
      target, [](auto t) -> asio::awaitable<bool> { co_return t.running_in_this_thread(); }(target)));
  EXPECT_TRUE(here);
  EXPECT_THROW(rt->block_on(asyncrt::run_on(target,
                                            []() -> asio::awaitable<int> {
                                              throw std::runtime_error("inner");
                                              co_return 0;
                                            }())),
               std::runtime_error);

  // Holds -1 until a cancellation arrives, then 1 if it ran on the strand or 0 if not. The check
  // for 1 therefore also fails when none arrived.
  auto on_strand = std::make_shared<std::atomic<int>>(-1);
  auto got = rt->block_on(asyncrt::bounded(1ms, asyncrt::run_on(target, park_noting(target, on_strand))));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(on_strand->load(), 1) << "the cancellation ran off the target strand";
}

TEST(AsyncTasks, SleepWaitsAtLeastItsDuration) {
  auto rt = make_runtime();
  // Taken before the task is handed over, so scheduling delays can only lengthen the measured time
  // and never break the lower bound.
  auto t0 = std::chrono::steady_clock::now();
  rt->block_on(asyncrt::sleep(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

TEST(AsyncTasks, AbortCancelsATaskAndReleasesItsFrame) {
  auto rt = make_runtime();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt->spawn_abortable([](std::shared_ptr<std::atomic<bool>> r,
                                       std::shared_ptr<std::atomic<bool>> go) -> asio::awaitable<void> {
    Sentinel s{std::move(r)};
    go->store(true);
    co_await asyncrt::sleep(1h);
  }(released, started));
  // Not finished once it has provably begun its hour-long sleep, not merely before it ran at all.
  test::poll_until([&] { return started->load(); }, 2s);
  ASSERT_TRUE(started->load());
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // Polled, because abort only asks for the end and the task winds down on a worker.
  test::poll_until([&] { return handle.is_finished(); }, 1s);
  EXPECT_TRUE(handle.is_finished());
  // Read without a further wait: a handle that reports finished promises that the frame is already
  // gone.
  EXPECT_TRUE(released->load());
  handle.abort();  // after the end: no effect

  // A detached task runs to its end on its own.
  std::atomic<bool> ran{false};
  rt->spawn([](std::atomic<bool>& r) -> asio::awaitable<void> {
    co_await asyncrt::sleep(1ms);
    r = true;
  }(ran));
  // The task writes to a local of this test, so the poll also gives it time to end before that
  // local goes away.
  test::poll_until([&] { return ran.load(); }, 1s);
  EXPECT_TRUE(ran.load());
}

TEST(AsyncTasks, TaskSetYieldsResultsInCompletionOrder) {
  auto rt = make_runtime();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto order = rt->block_on(
      [](Runtime* r, std::shared_ptr<std::atomic<bool>> rel) -> asio::awaitable<std::vector<int>> {
        // Each task ends when its gate pipe is shut down, so the test decides the completion order.
        std::vector<std::pair<asyncduplex::End, asyncduplex::End>> gates;
        for (int i = 0; i < 3; ++i) gates.push_back(asyncduplex::pipe());
        auto ended = asyncduplex::pipe();
        std::vector<int> seen;
        {
          asyncrt::TaskSet<int> set(*r);
          for (int i = 0; i < 3; ++i) {
            // The read half moves into the task's frame, while the matching write half stays in
            // gates for the test to shut down.
            set.spawn([](asyncduplex::ReadHalf gate, int id) -> asio::awaitable<int> {
              (void)co_await gate.read(1);
              co_return id;
            }(std::move(gates[i].second.read), i));
          }
          EXPECT_EQ(set.size(), 3u);
          // Each gate opens only after the previous result was taken, so one task ends at a time
          // and the results must be 2, 0, 1 although they were spawned as 0, 1, 2.
          for (int i : {2, 0, 1}) {
            (void)co_await gates[i].first.write.shutdown();
            auto got = co_await set.next();
            seen.push_back(got.value_or(-1));
          }
          // An empty set answers at once with no value instead of waiting for a task that may
          // never come.
          EXPECT_FALSE((co_await set.next()).has_value());
          EXPECT_TRUE(set.empty());

          // Dropping the set aborts what still runs. The task's frame holds a write half, so the read
          // below sees end of stream once the frame, and the sentinel in it, is gone.
          set.spawn([](std::shared_ptr<std::atomic<bool>> rl,
                       [[maybe_unused]] asyncduplex::WriteHalf w) -> asio::awaitable<int> {
            // A coroutine's locals are destroyed before its parameters, so the flag is set before
            // w closes the pipe and the end of stream can be seen.
            Sentinel s{std::move(rl)};
            co_await asyncrt::sleep(1h);
            co_return 9;
          }(rel, std::move(ended.first.write)));
        }
        auto eof = co_await ended.second.read.read(1);
        EXPECT_TRUE(eof && eof->empty());
        co_return seen;
      }(rt.get(), released));
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
  EXPECT_TRUE(released->load());
}

TEST(AsyncTasks, TaskSetAbortAllYieldsNothingForAbortedTasks) {
  auto rt = make_runtime();
  auto got = rt->block_on([](Runtime* r) -> asio::awaitable<std::optional<int>> {
    asyncrt::TaskSet<int> set(*r);
    for (int i = 0; i < 4; ++i) {
      set.spawn([]() -> asio::awaitable<int> {
        co_await asyncrt::sleep(1h);
        co_return 1;
      }());
    }
    // After this, next() must neither wait out the hour nor give a 1 for an aborted task: the
    // aborted ones are skipped until the set is empty, and the answer is no value.
    set.abort_all();
    co_return co_await set.next();
  }(rt.get()));
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace kiv
