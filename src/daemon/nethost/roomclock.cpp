/*
 * Tells time from steady_clock or from a counter moved by hand, and lets threads and coroutines
 * wait on either. Coroutines on a manual clock park on a shared queue that advance empties after
 * moving the time.
 */
#include "daemon/nethost/roomclock.hpp"

#include "platform/async/asyncrt.hpp"

namespace kiv::nethost {

namespace {
constexpr std::chrono::milliseconds MANUAL_LOOK{1};
}  // namespace

std::shared_ptr<RoomClock> RoomClock::manual(Time start) {
  auto c = std::make_shared<RoomClock>();
  c->manual_ = true;
  c->at_.store(start.time_since_epoch().count());
  return c;
}

void RoomClock::advance(Duration d) {
  if (!manual_) return;
  // The time moves before the sleepers look again under their lock, so none misses it.
  at_.fetch_add(d.count(), std::memory_order_acq_rel);
  asyncwait::WaitQueue woken;
  {
    MutexLock lk(sleepers_->mu_);
    woken = asyncwait::take_all(sleepers_->queue);
  }
  // Resumed after the lock is released, because a woken task takes the same mutex to look at the
  // time again.
  asyncwait::resume_all(woken);
}

void RoomClock::wait_until(CondVar& cv, Mutex& mu, Time until) const {
  if (!manual_) {
    cv.wait_until(mu, until);
    return;
  }
  // May return before `until`, after a notify or one millisecond, so callers must loop on their
  // own condition.
  if (now() < until) cv.wait_for(mu, MANUAL_LOOK);
}

const std::shared_ptr<const RoomClock>& real_clock() {
  static const std::shared_ptr<const RoomClock> real = std::make_shared<const RoomClock>();
  return real;
}

asio::awaitable<void> sleep_until(std::shared_ptr<const RoomClock> clock, RoomClock::Time until) {
  if (!clock->is_manual()) {
    co_await asyncrt::sleep(until - clock->now());
    co_return;
  }
  const std::shared_ptr<RoomClock::Sleepers> sleepers = clock->sleepers_;
  while (clock->now() < until) {
    co_await asyncwait::wait_on(sleepers, sleepers->queue,
                                [&]() KIV_REQUIRES(sleepers->mu_) { return clock->now() >= until; });
  }
}

}  // namespace kiv::nethost
