// A single-producer-handle, single-consumer queue between a session and one of its threads: offers never
// wait (a full or closed queue refuses), the receiver blocks. Dropping the sender closes the queue, and
// the receiver still gets what was queued before it sees the end; dropping the receiver makes every
// later offer answer Closed.
//
// Thread-safety: a Sender and a Receiver may be used from two different threads at once; each one
// itself has one owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::session {

enum class Offer { Accepted, Full, Closed };

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  explicit QueueState(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { close(); }

  Offer try_send(T item) {
    if (!st_) return Offer::Closed;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receiver_gone) return Offer::Closed;
      if (st_->items.size() >= st_->capacity) return Offer::Full;
      st_->items.push_back(std::move(item));
    }
    st_->cv.notify_one();
    return Offer::Accepted;
  }

  void close() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->sender_gone = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver {
 public:
  enum class Status { Item, Timeout, Closed };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
    st_->items.clear();
  }

  // The next item; none once the sender is gone and everything queued was taken.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->items.empty() || st_->sender_gone; });
    return take(lock);
  }

  // Like recv, waiting until `deadline` at most; `status` tells a timeout from the end.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, Status& status) {
    std::unique_lock lock(st_->mu);
    if (!st_->cv.wait_until(lock, deadline, [&] { return !st_->items.empty() || st_->sender_gone; })) {
      status = Status::Timeout;
      return std::nullopt;
    }
    auto item = take(lock);
    status = item ? Status::Item : Status::Closed;
    return item;
  }

  // Waits until `ready()` holds (true) or the sender is gone (false). `ready` is asked under the queue's
  // lock; whatever makes it true afterwards must call a waker.
  bool wait_until_ready(const std::function<bool()>& ready) {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->sender_gone || ready(); });
    return !st_->sender_gone;
  }
  // Wakes wait_until_ready to ask again; may be called from any thread, after the receiver is gone too.
  std::function<void()> waker() const {
    return [st = st_] {
      { std::lock_guard lock(st->mu); }
      st->cv.notify_all();
    };
  }

  // An item that is already there, without waiting.
  std::optional<T> try_recv() {
    std::unique_lock lock(st_->mu);
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (st_->items.empty()) return std::nullopt;
    T item = std::move(st_->items.front());
    st_->items.pop_front();
    return item;
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kiv::session
