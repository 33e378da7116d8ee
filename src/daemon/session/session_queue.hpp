// A single-producer-handle, single-consumer queue between a session and one of its threads: offers never
// wait (a full or closed queue refuses), the receiver blocks. A quiet offer leaves the receiver asleep
// until the sender's next wake, so a producer with a burst pays for one wake-up, not one per item. Dropping
// the sender closes the queue, and the receiver still gets what was queued before it sees the end; dropping
// the receiver makes every later offer answer Closed.
//
// Thread-safety: a Sender and a Receiver may be used from two different threads at once; each one
// itself has one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/thread_annotations.hpp"

namespace kiv::session {

enum class Offer { Accepted, Full, Closed };

namespace detail {
template <class T>
struct QueueState {
  Mutex mu;
  CondVar cv;
  std::deque<T> items KIV_GUARDED_BY(mu);
  std::size_t capacity;
  bool sender_gone KIV_GUARDED_BY(mu) = false;
  bool receiver_gone KIV_GUARDED_BY(mu) = false;
  explicit QueueState(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)), unwoken_(std::exchange(o.unwoken_, false)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
      unwoken_ = std::exchange(o.unwoken_, false);
    }
    return *this;
  }
  ~Sender() { close(); }

  Offer try_send(T item) {
    const Offer o = try_send_quiet(std::move(item));
    if (o == Offer::Accepted) wake();
    return o;
  }

  // Like try_send, without waking the receiver: what it queues waits for `wake` (or for a receiver that is
  // awake anyway).
  Offer try_send_quiet(T item) {
    if (!st_) return Offer::Closed;
    {
      MutexLock lock(st_->mu);
      if (st_->receiver_gone) return Offer::Closed;
      if (st_->items.size() >= st_->capacity) return Offer::Full;
      st_->items.push_back(std::move(item));
    }
    unwoken_ = true;
    return Offer::Accepted;
  }

  // Wakes the receiver for what quiet offers queued since the last wake; nothing otherwise.
  void wake() {
    if (!st_ || !unwoken_) return;
    unwoken_ = false;
    st_->cv.notify_one();
  }

  void close() {
    unwoken_ = false;
    if (!st_) return;
    {
      MutexLock lock(st_->mu);
      st_->sender_gone = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> st_;
  bool unwoken_ = false;  // quiet offers queued since the last wake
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
    MutexLock lock(st_->mu);
    st_->receiver_gone = true;
    st_->items.clear();
  }

  // The next item; none once the sender is gone and everything queued was taken.
  std::optional<T> recv() {
    MutexLock lock(st_->mu);
    st_->cv.wait(st_->mu, [&]() KIV_REQUIRES(st_->mu) { return !st_->items.empty() || st_->sender_gone; });
    return take();
  }

  // Like recv, waiting until `deadline` at most; `status` tells a timeout from the end.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, Status& status) {
    MutexLock lock(st_->mu);
    if (!st_->cv.wait_until(st_->mu, deadline, [&]() KIV_REQUIRES(st_->mu) {
          return !st_->items.empty() || st_->sender_gone;
        })) {
      status = Status::Timeout;
      return std::nullopt;
    }
    auto item = take();
    status = item ? Status::Item : Status::Closed;
    return item;
  }

  enum class Turn { Ready, LetGo, Abandoned };
  // Waits until `ready()` holds (Ready), or the sender is gone and `let_go()` says it let this receiver go
  // (LetGo). A sender that merely ended leaves what it queued to be delivered, but for `after_end` at most
  // of this wait (Abandoned then), so a reader that never comes holds the receiver for a bounded while.
  // Both are asked under the queue's lock; whatever makes `ready` true afterwards must call a waker, and
  // `let_go` must be true before the sender goes.
  Turn wait_until_ready(const std::function<bool()>& ready, const std::function<bool()>& let_go,
                        std::chrono::steady_clock::duration after_end) {
    MutexLock lock(st_->mu);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
      if (ready()) return Turn::Ready;
      if (!st_->sender_gone) {
        st_->cv.wait(st_->mu);
        continue;
      }
      if (let_go()) return Turn::LetGo;
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + after_end;
      if (now >= *deadline) return Turn::Abandoned;
      (void)st_->cv.wait_until(st_->mu, *deadline);
    }
  }
  // Wakes wait_until_ready to ask again; may be called from any thread, after the receiver is gone too.
  std::function<void()> waker() const {
    return [st = st_] {
      { MutexLock lock(st->mu); }
      st->cv.notify_all();
    };
  }

  // An item that is already there, without waiting.
  std::optional<T> try_recv() {
    MutexLock lock(st_->mu);
    return take();
  }

 private:
  std::optional<T> take() KIV_REQUIRES(st_->mu) {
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
