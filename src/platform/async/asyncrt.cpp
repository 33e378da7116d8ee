/*
 * Runs coroutines on an io_context, each task on a fresh strand, and ends them in a controlled
 * order. start() creates the threads; each records its runtime in a thread-local and loops in
 * worker_main() until stop() ends the context and joins them. An abortable task shares an
 * AbortState with its handles: the completion handler marks it finished, while abort() posts the
 * cancellation to the task's strand.
 */
#include "platform/async/asyncrt.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/fatal.hpp"

namespace kiv::asyncrt {

namespace {
// Set by a worker before it runs any handler. A thread that drives a stepped runtime by hand is
// not recorded here.
thread_local Runtime* tl_current = nullptr;
}  // namespace

namespace detail {

// A null `e` is how co_spawn reports normal completion.
void report_escaped(std::exception_ptr e, std::string_view what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    diag::linef("{}: {}", what, err.what());
  } catch (const std::exception& err) {
    diag::linef("{}: {}", what, err.what());
  } catch (...) {
    diag::linef("{}: unknown exception", what);
  }
}

namespace {
// Marks the task ended when its completion handler goes away: run, or destroyed unrun with the
// io_context. Either way the strand is released and the owner's on_end runs once.
class EndMark {
 public:
  EndMark(std::shared_ptr<AbortState> st, std::function<void()> on_end)
      : st_(std::move(st)), on_end_(std::move(on_end)) {}
  // Moving empties `st_`, so a moved-from mark does nothing in its destructor; on_end stays at one
  // call however often asio moves the handler.
  EndMark(EndMark&& o) noexcept : st_(std::move(o.st_)), on_end_(std::move(o.on_end_)) {}
  EndMark& operator=(EndMark&&) = delete;
  ~EndMark() {
    if (!st_) return;
    {
      // Both fields change under `mu`, so abort() can't copy the strand while it is being reset.
      MutexLock lk(st_->mu);
      st_->finished.store(true);
      st_->strand.reset();
    }
    // Called after `mu` is released, so a task set's callback can take its own lock without
    // nesting the two.
    if (on_end_) on_end_();
  }

 private:
  std::shared_ptr<AbortState> st_;
  std::function<void()> on_end_;
};
}  // namespace

std::shared_ptr<AbortState> spawn_abortable_on(Executor ex, asio::awaitable<void> task,
                                               std::function<void()> on_end) {
  auto st = std::make_shared<AbortState>();
  auto strand = asio::make_strand(ex);
  {
    MutexLock lk(st->mu);  // nobody else sees `st` yet; the lock is for the analysis
    st->strand.emplace(strand);
  }
  // The mark's share of `st` keeps the signal alive as long as the handler exists. The handler
  // body logs before the mark is destroyed, so a failure is reported before is_finished() turns
  // true.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(),
                                              [mark = EndMark(st, std::move(on_end))](std::exception_ptr e) {
                                                report_escaped(e, "async task failed");
                                              }));
  return st;
}

}  // namespace detail

tl::expected<std::unique_ptr<Runtime>, IoError> Runtime::start(std::size_t workers, std::string_view name) {
  if (workers == 0)
    return tl::unexpected(IoError(IoErrorKind::InvalidInput, "async runtime needs at least one worker"));
  if (name.size() > MAX_THREAD_NAME) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidInput,
                fmt::format("thread name \"{}\" is longer than {} bytes", name, MAX_THREAD_NAME)));
  }
  std::unique_ptr<Runtime> rt(new Runtime(std::string(name)));
  // Start returns once every worker carries its name, so the threads are visible as named at once.
  Mutex mu;
  CondVar cv;
  std::size_t named = 0;
  // The workers use `mu`, `cv` and `named` from this stack frame, so both returns after the loop
  // wait first. If the third of four threads can't be created, threads_ holds two and the wait
  // ends at two.
  auto wait_named = [&] {
    MutexLock lk(mu);
    cv.wait(mu, [&] { return named == rt->threads_.size(); });
  };
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([p = rt.get(), &mu, &cv, &named] {
        tl_current = p;
        ::pthread_setname_np(::pthread_self(), p->name_.c_str());
        {
          // Notified under the lock: start() may return, and drop cv, as soon as the lock is free.
          MutexLock lk(mu);
          ++named;
          cv.notify_all();
        }
        p->worker_main();
      });
    }
  } catch (const std::system_error& e) {
    wait_named();
    return tl::unexpected(IoError::from_errno(e.code().value()));  // ~Runtime joins the started ones
  }
  wait_named();
  return rt;
}

std::unique_ptr<Runtime> Runtime::stepped(std::string_view name) {
  return std::unique_ptr<Runtime>(new Runtime(std::string(name)));
}

Runtime::Runtime(std::string name) : name_(std::move(name)) {
  // Without this guard, run() would return as soon as no work was pending, stopping the context
  // and ending the workers.
  guard_.emplace(ctx_.get_executor());
}

Runtime::~Runtime() {
  if (on_worker()) kiv::fatal("async runtime \"" + name_ + "\" destroyed from one of its own workers");
  stop();
  // ctx_ is destroyed next: it destroys every pending task frame (the waiter registry first).
}

bool Runtime::on_worker() const {
  return tl_current == this;
}

Runtime* Runtime::current() {
  return tl_current;
}

void Runtime::stop() {
  if (on_worker()) kiv::fatal("async runtime \"" + name_ + "\" stopped from one of its own workers");
  // A concurrent second caller waits here until the joins are over, then finds nothing joinable.
  MutexLock lk(stop_mu_);
  guard_.reset();
  // Releasing the guard alone would let run() continue until all pending tasks ended.
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  {
    // Set under the lock so a block_on() caller between testing its condition and sleeping can't
    // miss the notification.
    MutexLock blk(block_mu_);
    stopped_.store(true);
  }
  block_cv_.notify_all();
}

void Runtime::worker_main() {
  // An exception from a handler leaves run() without stopping the context, so the worker logs it
  // and enters again.
  while (!ctx_.stopped()) {
    try {
      ctx_.run();
    } catch (const std::exception& e) {
      diag::linef("async worker \"{}\": handler failed: {}", name_, e.what());
    } catch (...) {
      diag::linef("async worker \"{}\": handler failed: unknown exception", name_);
    }
  }
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ctx_), std::move(task),
                 [](std::exception_ptr e) { detail::report_escaped(e, "async task failed"); });
}

AbortHandle Runtime::spawn_abortable(asio::awaitable<void> task) {
  return AbortHandle(detail::spawn_abortable_on(ctx_.get_executor(), std::move(task), nullptr));
}

void AbortHandle::abort() const {
  if (!state_) return;
  MutexLock lk(state_->mu);
  if (state_->finished.load() || !state_->strand) return;
  // Posted because the signal may only be touched on the strand. The task can end before this
  // runs, hence the second check.
  asio::post(*state_->strand, [st = state_] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool AbortHandle::is_finished() const {
  return !state_ || state_->finished.load();
}

// The timer lives in the coroutine frame, so unwinding destroys it. A zero or negative `d` expires
// at once.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kiv::asyncrt
