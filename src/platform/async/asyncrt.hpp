// The asynchronous runtime: one asio io_context run by a fixed number of named worker threads, C++20
// coroutines (asio::awaitable) as tasks, and the task tools built on them: block_on for a non-worker
// thread, detached and abortable tasks, a task set read in completion order, sleep, the bounded run and
// run_on for a task on another strand.
//
// Every task starts on a strand of its own, so a task's coroutine, its timers and its cancellation slot
// are never touched by two workers at once; shared state between tasks needs its own lock (plain
// kiv::Mutex for in-memory work, asyncmutex::Mutex across awaits).
//
// Cancellation: an abort or a lost bounded run emits a terminal cancellation into the task's current
// await; asio operations and our own awaitables (asyncwait) honour it by throwing
// asio::system_error(operation_aborted), which unwinds the task and releases what it holds. An awaitable
// that installs no cancellation slot makes the canceller wait until it completes by itself.
//
// Lifetime: everything holding the runtime's executor (strands, timers, sockets, endpoints) must be
// dropped before the runtime. Destroying the runtime stops and joins the workers and then destroys every
// task still pending. Destroying or stopping it from one of its own workers is refused (kiv::fatal).
//
// Thread-safety: Runtime, AbortHandle: any thread. TaskSet: one owner at a time (any thread); its tasks
// complete from any worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/async/asyncwait.hpp"
#include "platform/fatal.hpp"
#include "platform/ioerror.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::asyncrt {

using Executor = asio::io_context::executor_type;

// Longest thread name Linux keeps (16 bytes with the terminating NUL).
inline constexpr std::size_t MAX_THREAD_NAME = 15;

namespace detail {
// Logs an exception that escaped a task; cancellation unwinding (operation_aborted) is silent.
void report_escaped(std::exception_ptr e, std::string_view what);
}  // namespace detail

class AbortHandle;

class Runtime {
 public:
  // Starts `workers` threads named `name`. Errors: InvalidInput for 0 workers or a name longer than
  // MAX_THREAD_NAME bytes; the OS error when a thread cannot be created (the started ones are joined).
  [[nodiscard]] static tl::expected<std::unique_ptr<Runtime>, IoError> start(std::size_t workers,
                                                                             std::string_view name);
  // A runtime with no workers: its owner runs context() itself, one handler at a time if it likes (a test
  // that steps the tasks on its own thread, in an order it chooses).
  [[nodiscard]] static std::unique_ptr<Runtime> stepped(std::string_view name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  const std::string& name() const { return name_; }
  std::size_t worker_count() const { return threads_.size(); }
  // True on a worker thread of this runtime.
  bool on_worker() const;
  // The runtime whose worker the calling thread is; nullptr elsewhere.
  static Runtime* current();

  // Stops the io_context and joins the workers; pending tasks stay suspended until destruction.
  // Idempotent. Refused (kiv::fatal) on one of this runtime's own workers.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its result and
  // rethrows what escaped it. Refused (kiv::fatal) on any runtime's worker, since a blocked worker can
  // starve the very task it waits for, and when the runtime stops before the task ends.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Starts `task` detached on a strand of its own; an exception escaping it is logged.
  void spawn(asio::awaitable<void> task);
  // Same, with a handle whose abort() cancels the task.
  AbortHandle spawn_abortable(asio::awaitable<void> task);

 private:
  explicit Runtime(std::string name);
  void worker_main();

  std::string name_;
  Mutex stop_mu_;
  std::atomic<bool> stopped_{false};
  Mutex block_mu_;
  CondVar block_cv_;
  // Destroyed before the members above: destroying it destroys the pending task frames.
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<Executor>> guard_ KIV_GUARDED_BY(stop_mu_);
  std::vector<std::thread> threads_;
};

namespace detail {
struct AbortState {
  Mutex mu;
  // Present while the task lives; dropped when it ends, so a handle may outlive the runtime.
  std::optional<asio::strand<Executor>> strand KIV_GUARDED_BY(mu);
  asio::cancellation_signal signal;  // only touched on the strand
  std::atomic<bool> finished{false};
};
std::shared_ptr<AbortState> spawn_abortable_on(Executor ex, asio::awaitable<void> task,
                                               std::function<void()> on_end);
}  // namespace detail

// A share of an abortable task. Dropping it leaves the task running. It may outlive the runtime.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Cancels the task at its current or next await; no effect once it ended. Idempotent.
  void abort() const;
  // True once the task ended (finished, failed or aborted).
  bool is_finished() const;

 private:
  friend class Runtime;
  template <typename T>
  friend class TaskSet;
  explicit AbortHandle(std::shared_ptr<detail::AbortState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::AbortState> state_;
};

// What a task set yields per task: its result, or std::monostate for void tasks.
template <typename T>
using TaskResult = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Tasks whose results are read in the order the tasks end. Tasks that are aborted or throw yield
// nothing. Dropping the set aborts the tasks still running.
template <typename T>
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(ex), state_(std::make_shared<State>()) {}
  explicit TaskSet(Runtime& rt) : TaskSet(rt.executor()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<T> task);
  // The next result in completion order; nothing once no task is left running or unread.
  // Cancellation-safe: a cancelled next() takes no result.
  asio::awaitable<std::optional<TaskResult<T>>> next();
  // Tasks running plus results not yet read.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void abort_all();

 private:
  struct State : asyncwait::Parking {
    std::size_t running KIV_GUARDED_BY(mu_) = 0;
    std::deque<TaskResult<T>> ready KIV_GUARDED_BY(mu_);
    asyncwait::WaitQueue waiters KIV_GUARDED_BY(mu_);
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::AbortState>> tasks KIV_GUARDED_BY(mu_);
    std::uint64_t next_id KIV_GUARDED_BY(mu_) = 0;
  };
  static asio::awaitable<void> run_one(std::shared_ptr<State> st, asio::awaitable<T> task);

  Executor ex_;
  std::shared_ptr<State> state_;
};

// Waits `d` on the calling task's executor.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

// Runs `task` on `target` (another strand) and returns its result. The caller's cancellation is posted
// to `target` rather than emitted from the caller's thread: cancellation slots are not thread-safe, and
// a cancellation landing while the task installs its slot handler on the other thread would be lost,
// leaving the caller (say, a bounded run) waiting for the task to end by itself.
template <typename T, typename Target>
asio::awaitable<T> run_on(Target target, asio::awaitable<T> task);

// The bound that ran out, as the failure of a bounded run.
struct BoundElapsed {
  std::chrono::steady_clock::duration bound;
};

// Races `task` against a timer of `bound`. The loser is cancelled and its frame destroyed before this
// returns, so everything it held is released. The task's result, or BoundElapsed.
template <typename T>
asio::awaitable<tl::expected<T, BoundElapsed>> bounded(std::chrono::steady_clock::duration bound,
                                                       asio::awaitable<T> task);

// ---- implementation ----

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  if (current() != nullptr) {
    kiv::fatal("block_on called on async worker thread \"" + current()->name() +
               "\": a worker must never block on a task");
  }
  if (stopped()) kiv::fatal("block_on called on stopped async runtime \"" + name_ + "\"");
  struct Cell {
    bool done = false;
    std::optional<TaskResult<T>> value;
    std::exception_ptr error;
  };
  auto cell = std::make_shared<Cell>();
  auto wrapper = [](Runtime* rt, std::shared_ptr<Cell> c, asio::awaitable<T> t) -> asio::awaitable<void> {
    std::optional<TaskResult<T>> v;
    std::exception_ptr err;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        v.emplace();
      } else {
        v.emplace(co_await std::move(t));
      }
    } catch (...) {
      err = std::current_exception();
    }
    {
      MutexLock lk(rt->block_mu_);
      c->value = std::move(v);
      c->error = err;
      c->done = true;
    }
    rt->block_cv_.notify_all();
  };
  asio::co_spawn(asio::make_strand(ctx_), wrapper(this, cell, std::move(task)), asio::detached);
  MutexLock lk(block_mu_);
  block_cv_.wait(block_mu_, [&] { return cell->done || stopped(); });
  if (!cell->done) {
    lk.unlock();
    kiv::fatal("async runtime \"" + name_ + "\" stopped while block_on waited for a task");
  }
  if (cell->error) std::rethrow_exception(cell->error);
  if constexpr (!std::is_void_v<T>) return std::move(*cell->value);
}

template <typename T>
void TaskSet<T>::spawn(asio::awaitable<T> task) {
  std::uint64_t id;
  {
    MutexLock lk(state_->mu_);
    id = state_->next_id++;
    ++state_->running;
  }
  std::weak_ptr<State> weak = state_;
  auto on_end = [weak, id] {
    if (auto st = weak.lock()) {
      MutexLock lk(st->mu_);
      st->tasks.erase(id);
    }
  };
  auto abort = detail::spawn_abortable_on(ex_, run_one(state_, std::move(task)), on_end);
  MutexLock lk(state_->mu_);
  // A task that already ended has run on_end before this insert; it must not stay listed.
  if (!abort->finished.load()) state_->tasks.emplace(id, std::move(abort));
}

template <typename T>
asio::awaitable<void> TaskSet<T>::run_one(std::shared_ptr<State> st, asio::awaitable<T> task) {
  std::optional<TaskResult<T>> v;
  // Runs on every exit, also when cancellation unwinds the task.
  struct Finish {
    State* st;
    std::optional<TaskResult<T>>* v;
    ~Finish() {
      asyncwait::WaitQueue wake;
      {
        MutexLock lk(st->mu_);
        --st->running;
        if (v->has_value()) st->ready.push_back(std::move(**v));
        wake = asyncwait::take_all(st->waiters);
      }
      asyncwait::resume_all(wake);
    }
  } finish{st.get(), &v};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    v.emplace();
  } else {
    v.emplace(co_await std::move(task));
  }
}

template <typename T>
asio::awaitable<std::optional<TaskResult<T>>> TaskSet<T>::next() {
  auto st = state_;
  for (;;) {
    {
      MutexLock lk(st->mu_);
      if (!st->ready.empty()) {
        std::optional<TaskResult<T>> out(std::move(st->ready.front()));
        st->ready.pop_front();
        co_return out;
      }
      if (st->running == 0) co_return std::nullopt;
    }
    co_await asyncwait::wait_on(
        st, st->waiters, [&st]() KIV_REQUIRES(st->mu_) { return !st->ready.empty() || st->running == 0; });
  }
}

template <typename T>
std::size_t TaskSet<T>::size() const {
  MutexLock lk(state_->mu_);
  return state_->running + state_->ready.size();
}

template <typename T>
void TaskSet<T>::abort_all() {
  std::vector<std::shared_ptr<detail::AbortState>> all;
  {
    MutexLock lk(state_->mu_);
    for (auto& [id, a] : state_->tasks) all.push_back(a);
  }
  for (auto& a : all) AbortHandle(a).abort();
}

template <typename T, typename Target>
asio::awaitable<T> run_on(Target target, asio::awaitable<T> task) {
  // Emitted only on `target`; the spawned task's cancellation proxy is installed in its slot below,
  // before this coroutine suspends and so before any forwarded emit can run.
  auto hop = std::make_shared<asio::cancellation_signal>();
  struct Forward {
    std::shared_ptr<asio::cancellation_signal> hop;
    Target target;
    void operator()(asio::cancellation_type_t type) const {
      if (type == asio::cancellation_type::none) return;
      asio::post(target, [h = hop, type] { h->emit(type); });
    }
  };
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cs.slot();
  if (slot.is_connected()) slot.emplace<Forward>(Forward{hop, target});
  // Taken out once the task ended, so a later cancellation of the caller reaches nothing of it.
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{slot};
  co_return co_await asio::co_spawn(target, std::move(task),
                                    asio::bind_cancellation_slot(hop->slot(), asio::use_awaitable));
}

template <typename T>
asio::awaitable<tl::expected<T, BoundElapsed>> bounded(std::chrono::steady_clock::duration bound,
                                                       asio::awaitable<T> task) {
  auto ex = co_await asio::this_coro::executor;
  // The result goes into this frame, which outlives both racers: co_spawn itself would need a
  // default-constructible result.
  std::optional<TaskResult<T>> value;
  auto wrap = [](asio::awaitable<T> t, std::optional<TaskResult<T>>* out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out->emplace();
    } else {
      out->emplace(co_await std::move(t));
    }
  };
  asio::steady_timer timer(ex, bound);
  auto [order, task_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrap(std::move(task), &value), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    if constexpr (std::is_void_v<T>) {
      co_return tl::expected<T, BoundElapsed>{};
    } else {
      co_return std::move(*value);
    }
  }
  // A timer that "won" by being cancelled means the caller itself was cancelled, not that time ran out.
  if (timer_error) throw asio::system_error(timer_error);
  co_return tl::unexpected(BoundElapsed{bound});
}

}  // namespace kiv::asyncrt
