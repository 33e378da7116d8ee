#include "platform/async/asyncmutex.hpp"

namespace kiv::asyncmutex {

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Guard::unlock() {
  if (!state_) return;
  auto st = std::move(state_);
  std::shared_ptr<asyncwait::Waiter> next;
  {
    MutexLock lk(st->mu_);
    next = asyncwait::take_first(st->waiters);
    // With a waiter the lock stays held: it passes straight to the waiter.
    if (!next) st->locked = false;
  }
  if (next) next->resume({});
}

asio::awaitable<Guard> Mutex::lock() {
  auto st = state_;
  co_await asyncwait::wait_on(st, st->waiters, [&st]() KIV_REQUIRES(st->mu_) {
    // Only an unlocked mutex with nobody queued is taken directly; otherwise queue up behind the others.
    if (st->locked || !st->waiters.empty()) return false;
    st->locked = true;
    return true;
  });
  // Taken directly, or handed over by the previous holder's unlock.
  co_return Guard(std::move(st));
}

std::optional<Guard> Mutex::try_lock() {
  MutexLock lk(state_->mu_);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t Mutex::waiting() const {
  MutexLock lk(state_->mu_);
  return state_->waiters.size();
}

}  // namespace kiv::asyncmutex
