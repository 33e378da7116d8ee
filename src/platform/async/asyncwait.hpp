// Parking for our own awaitables (async mutex, duplex pipe, task set): a coroutine waits on a queue of a
// shared owner state until another thread wakes it, or until its cancellation slot fires.
//
// Cancellation works through the awaiting coroutine's slot, so a bounded run or an abort never waits for
// a parked loser. A waiter completes exactly once: woken, cancelled (operation_aborted, which unwinds the
// coroutine) or abandoned when its io_context is destroyed (its handler, and so its coroutine frame, is
// destroyed without running).
//
// Thread-safety: the owner state's `mu_` guards its queues and every waiter's `done_`. Wakers may run on
// any thread; completions always run on the waiter's own executor.
#pragma once

#include <deque>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/thread_annotations.hpp"

namespace kiv::asyncwait {

class Waiter;
using WaitQueue = std::deque<std::shared_ptr<Waiter>>;

// Base of every owner state that coroutines park on; always held by shared_ptr.
struct Parking {
  Mutex mu_;
};

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(std::shared_ptr<Parking> owner, WaitQueue* queue) : owner_(std::move(owner)), queue_(queue) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // With the owner's `mu_` held: marks the waiter done; false when something else already completed it.
  bool claim() KIV_REQUIRES(owner_->mu_);
  // After a successful claim, without the lock: completes the wait with `ec` on the waiter's executor.
  virtual void resume(std::error_code ec) = 0;

 protected:
  friend class Registry;
  friend void cancel_waiter(const std::shared_ptr<Waiter>& w);
  // Drops the handler unrun (its io_context is going away).
  virtual void abandon() = 0;
  void enroll(asio::execution_context& ctx);
  void unregister();

  std::shared_ptr<Parking> owner_;
  WaitQueue* queue_;  // in *owner_
  bool done_ KIV_GUARDED_BY(owner_->mu_) = false;
  asio::execution_context* context_ = nullptr;
};

// With the owner's lock held: claims and removes the first live waiter of `q`; nullptr when none. The
// analysis cannot tie the caller's lock to each waiter's owner, so these two are not analysed.
std::shared_ptr<Waiter> take_first(WaitQueue& q) KIV_NO_THREAD_SAFETY_ANALYSIS;
// With the owner's lock held: claims and removes every waiter of `q`, to be resumed after unlocking.
WaitQueue take_all(WaitQueue& q) KIV_NO_THREAD_SAFETY_ANALYSIS;
// Without the lock: resumes every waiter in `ws` successfully.
void resume_all(WaitQueue& ws);

// The cancellation path: claims (under the owner's lock) and resumes with operation_aborted.
void cancel_waiter(const std::shared_ptr<Waiter>& w);

// Destroys the still-parked waiters of an io_context when it shuts down, so their coroutine frames (and
// the shares of owner states they hold) are released as asio releases its own pending operations.
class Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static asio::execution_context::id id;
  explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Waiter>& w);
  void remove(Waiter* w);

 private:
  void shutdown() override;
  Mutex mu_;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked_ KIV_GUARDED_BY(mu_);
  bool shut_ KIV_GUARDED_BY(mu_) = false;
};

template <typename Handler>
class WaiterFor final : public Waiter {
 public:
  WaiterFor(std::shared_ptr<Parking> owner, WaitQueue* queue, Handler h)
      : Waiter(std::move(owner), queue),
        handler_(std::move(h)),
        work_(
            asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  // With the owner's lock held, once parked: lets shutdown and cancellation find the waiter.
  void park() KIV_REQUIRES(owner_->mu_) {
    enroll(asio::query(work_, asio::execution::context));
    if (!slot_.is_connected()) return;
    std::weak_ptr<Waiter> weak = shared_from_this();
    slot_.template emplace<CancelFn>(CancelFn{std::move(weak)});
  }

  void resume(std::error_code ec) override {
    unregister();
    auto self = std::static_pointer_cast<WaiterFor>(shared_from_this());
    asio::post(work_, [self, ec]() mutable {
      // Runs on the waiter's executor, where its slot is emitted, so clearing it here cannot race.
      self->slot_.clear();
      Handler h = std::move(self->handler_);
      self.reset();
      std::move(h)(ec);
    });
  }

 private:
  struct CancelFn {
    std::weak_ptr<Waiter> w;
    void operator()(asio::cancellation_type_t type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto p = w.lock()) cancel_waiter(p);
    }
  };

  void abandon() override {
    unregister();
    slot_.clear();
    Handler dropped = std::move(handler_);
    (void)dropped;
  }

  Handler handler_;
  typename asio::prefer_result<asio::associated_executor_t<Handler>,
                               asio::execution::outstanding_work_t::tracked_t>::type work_;
  asio::cancellation_slot slot_;
};

// Parks the calling coroutine on `queue` of `owner` until woken, unless `ready()` (run with the owner's
// lock held) says the wait is already over. Wakers pair take_first/take_all with resume. Throws
// asio::system_error (operation_aborted) when the coroutine is cancelled while parked. Callers declare
// `ready` KIV_REQUIRES(their owner's mu_); this body, which reaches the owner through its base, is not
// analysed.
template <typename Ready>
asio::awaitable<void> wait_on(std::shared_ptr<Parking> owner, WaitQueue& queue,
                              Ready ready) KIV_NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lk(owner->mu_);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      [&owner, &queue, &ready](auto handler) KIV_NO_THREAD_SAFETY_ANALYSIS {
        using H = decltype(handler);
        auto w = std::make_shared<WaiterFor<H>>(owner, &queue, std::move(handler));
        bool now = false;
        {
          MutexLock lk(owner->mu_);
          if (ready()) {
            now = w->claim();
          } else {
            queue.push_back(w);
            w->park();
          }
        }
        if (now) w->resume({});
      },
      asio::use_awaitable);
}

}  // namespace kiv::asyncwait
