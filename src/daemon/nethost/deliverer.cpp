/*
 * Passes queued stream logs one at a time to the delivery thread, or to the caller of
 * deliver_queued when there is no thread. schedule queues a weak reference, take_next turns it
 * back into a live log under the mutex, and the offer runs with the mutex released, so a log may
 * be scheduled again from within its own offer.
 */
#include "daemon/nethost/deliverer.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "platform/fatal.hpp"

namespace kiv::nethost {

Deliverer::Deliverer() {
  try {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "kiv-net-deliver");
      run();
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

Deliverer::Deliverer(Stepped) {}

Deliverer::~Deliverer() {
  stop();
}

void Deliverer::schedule(Deliverable& log) {
  // The swap comes before the mutex, so of several callers at once just one queues the log.
  if (log.delivery_queued.exchange(true)) return;
  MutexLock lk(mu_);
  if (stopping_) return;
  queue_.push_back(log.weak_from_this());
  cv_.notify_one();
}

void Deliverer::stop() {
  {
    MutexLock lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  // Joined with the mutex released, because run needs it to see `stopping_` and return.
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Deliverable> Deliverer::take_next() {
  while (!stopping_ && !queue_.empty()) {
    auto log = queue_.front().lock();
    queue_.pop_front();
    // A log destroyed while it waited is passed over.
    if (!log) continue;
    // Cleared before the offers: a chunk logged meanwhile queues the log again rather than being missed.
    log->delivery_queued.store(false);
    return log;
  }
  return nullptr;
}

void Deliverer::run() {
  for (;;) {
    std::shared_ptr<Deliverable> log;
    {
      MutexLock lk(mu_);
      while (!stopping_ && queue_.empty()) cv_.wait(mu_);
      if (stopping_) return;
      log = take_next();
    }
    if (log) log->deliver_pending();
  }
}

std::size_t Deliverer::deliver_queued() {
  std::size_t n = 0;
  {
    MutexLock lk(mu_);
    // This count bounds the loop, so logs that queue themselves again on each offer cannot keep
    // the call going for ever.
    n = queue_.size();
  }
  std::size_t offered = 0;
  for (; n > 0; --n) {
    std::shared_ptr<Deliverable> log;
    {
      MutexLock lk(mu_);
      log = take_next();
    }
    if (!log) break;
    log->deliver_pending();
    ++offered;
  }
  return offered;
}

}  // namespace kiv::nethost
