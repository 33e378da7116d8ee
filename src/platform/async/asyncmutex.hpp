// A FIFO asynchronous mutex for tasks that hold a lock across awaits (one send at a time on a stream,
// the pairing lock around a whole ceremony).
//
// Waiters get the lock strictly in the order they asked; an unlock hands it straight to the first waiter,
// so nobody barges in. A lock() cancelled while waiting leaves the queue without taking the lock. The
// Guard has no thread affinity: it may be released on any worker or thread, not only where it was taken.
//
// Thread-safety: Mutex and Guard may be used from any thread; one Guard must not be used by two threads
// at once. The mutex's state lives as long as its last Guard, so a Guard may outlive the Mutex object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/async/asyncwait.hpp"

namespace kiv::asyncmutex {

namespace detail {
struct State : asyncwait::Parking {
  bool locked KIV_GUARDED_BY(mu_) = false;
  asyncwait::WaitQueue waiters KIV_GUARDED_BY(mu_);
};
}  // namespace detail

// Ownership of a locked Mutex; releases it when destroyed.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
  Guard& operator=(Guard&& other) noexcept;
  ~Guard() { unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Releases early; no effect on an empty Guard.
  void unlock();
  bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class Mutex;
  explicit Guard(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

class Mutex {
 public:
  Mutex() : state_(std::make_shared<detail::State>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock behind every earlier waiter. Cancellable while waiting (throws
  // asio::system_error with operation_aborted, taking nothing).
  asio::awaitable<Guard> lock();
  // The lock when it is free now; nothing when it is held (by anyone, even a waiter being handed it).
  std::optional<Guard> try_lock();
  // How many lock() calls are parked behind the holder (cancelled ones leave at once): lets a caller see
  // a waiter arrive without guessing how long that takes.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace kiv::asyncmutex
