// RoomClock: the one clock of a network host. Every last-used time, reap deadline, send wait and unused
// connection's grace in the host reads it, so a test can move the whole room's time at once. The real
// clock is steady_clock (the transport's clock too, so the host compares its times with the peer's
// acknowledgements); a manual clock moves only when told. The trace's wait figures measure real waits
// and read steady_clock themselves.
//
// Thread-safety: any thread; a manual clock's time is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "platform/async/asyncwait.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

class RoomClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // The real clock.
  RoomClock() = default;
  // A clock at `start` that moves only by advance().
  static std::shared_ptr<RoomClock> manual(Time start);

  Time now() const {
    return manual_ ? Time(Duration(at_.load(std::memory_order_acquire))) : std::chrono::steady_clock::now();
  }
  // Moves a manual clock on by `d`, waking the tasks that sleep on it; no effect on the real one.
  void advance(Duration d);
  bool is_manual() const { return manual_; }

  // Waits on `cv` until a notify or until this clock reads `until`. A manual clock's wait looks at its
  // time again every millisecond, since advancing it notifies nobody.
  void wait_until(CondVar& cv, Mutex& mu, Time until) const KIV_REQUIRES(mu);

 private:
  friend asio::awaitable<void> sleep_until(std::shared_ptr<const RoomClock> clock, Time until);
  // A manual clock's sleeping tasks, woken by each advance: a task stepped on a test's own thread
  // wakes at the time it asked for, never a wall-clock moment later.
  struct Sleepers : asyncwait::Parking {
    asyncwait::WaitQueue queue KIV_GUARDED_BY(mu_);
  };

  bool manual_ = false;
  std::atomic<Duration::rep> at_{0};
  const std::shared_ptr<Sleepers> sleepers_ = std::make_shared<Sleepers>();
};

// The real clock, shared by everything made without a clock of its own.
const std::shared_ptr<const RoomClock>& real_clock();

// Sleeps the calling task until `clock` reads `until`.
asio::awaitable<void> sleep_until(std::shared_ptr<const RoomClock> clock, RoomClock::Time until);

}  // namespace kiv::nethost
