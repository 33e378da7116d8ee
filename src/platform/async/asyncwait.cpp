/*
 * Completes parked waiters. Wakers, cancellation and context shutdown compete for each one, and
 * claim(), made under the owner's lock, lets a single route win; the winner resumes or abandons
 * the waiter after unlocking.
 */
#include "platform/async/asyncwait.hpp"

#include <algorithm>
#include <vector>

namespace kiv::asyncwait {

asio::execution_context::id Registry::id;

bool Waiter::claim() {
  if (done_) return false;
  done_ = true;
  return true;
}

void Waiter::enroll(asio::execution_context& ctx) {
  context_ = &ctx;
  asio::use_service<Registry>(ctx).add(shared_from_this());
}

void Waiter::unregister() {
  // Null when the waiter was never parked, or when shutdown() has already detached it.
  if (context_ == nullptr) return;
  asio::use_service<Registry>(*context_).remove(this);
  context_ = nullptr;
}

std::shared_ptr<Waiter> take_first(WaitQueue& q) {
  while (!q.empty()) {
    auto w = std::move(q.front());
    q.pop_front();
    if (w->claim()) return w;
  }
  return nullptr;
}

WaitQueue take_all(WaitQueue& q) {
  WaitQueue out;
  for (auto& w : q) {
    if (w->claim()) out.push_back(std::move(w));
  }
  q.clear();
  return out;
}

void resume_all(WaitQueue& ws) {
  for (auto& w : ws) w->resume({});
  ws.clear();
}

void cancel_waiter(const std::shared_ptr<Waiter>& w) {
  {
    MutexLock lk(w->owner_->mu_);
    // Losing the claim means a waker already took this waiter, so its successful wake stands.
    if (!w->claim()) return;
    auto& q = *w->queue_;
    q.erase(std::remove(q.begin(), q.end(), w), q.end());
  }
  w->resume(asio::error::operation_aborted);
}

void Registry::add(const std::shared_ptr<Waiter>& w) {
  MutexLock lk(mu_);
  if (shut_) return;
  parked_.emplace(w.get(), w);
}

void Registry::remove(Waiter* w) {
  MutexLock lk(mu_);
  parked_.erase(w);
}

void Registry::shutdown() {
  // Gathered first so `mu_` is free before an owner's lock is taken: park() locks the owner and
  // then the registry, and the reverse order here could deadlock.
  std::vector<std::shared_ptr<Waiter>> live;
  {
    MutexLock lk(mu_);
    shut_ = true;
    for (auto& [raw, weak] : parked_) {
      if (auto w = weak.lock()) live.push_back(std::move(w));
    }
    parked_.clear();
  }
  for (auto& w : live) {
    bool mine = false;
    {
      MutexLock lk(w->owner_->mu_);
      if (w->claim()) {
        mine = true;
        auto& q = *w->queue_;
        q.erase(std::remove(q.begin(), q.end(), w), q.end());
      }
    }
    // Keeps abandon() from looking the registry up again in a context that is shutting down.
    w->context_ = nullptr;
    if (mine) w->abandon();
  }
}

}  // namespace kiv::asyncwait
