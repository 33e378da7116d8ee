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

Deliverer::~Deliverer() {
  stop();
}

void Deliverer::schedule(Deliverable& log) {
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
  if (thread_.joinable()) thread_.join();
}

void Deliverer::run() {
  for (;;) {
    std::weak_ptr<Deliverable> next;
    {
      MutexLock lk(mu_);
      while (!stopping_ && queue_.empty()) cv_.wait(mu_);
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    auto log = next.lock();
    if (!log) continue;
    // Cleared before the offers: a chunk logged meanwhile queues the log again rather than being missed.
    log->delivery_queued.store(false);
    log->deliver_pending();
  }
}

}  // namespace kiv::nethost
