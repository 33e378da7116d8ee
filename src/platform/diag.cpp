#include "platform/diag.hpp"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread_annotations.hpp"

namespace kiv::diag {

namespace {

constexpr std::size_t DEFAULT_QUEUE_BYTES = 256 * 1024;

struct State {
  Mutex mu;
  CondVar work_cv;  // the writer waits here for lines
  CondVar done_cv;  // flush waits here for the writer to finish a batch
  std::string queued KIV_GUARDED_BY(mu);
  std::size_t bound KIV_GUARDED_BY(mu) = DEFAULT_QUEUE_BYTES;
  std::uint64_t dropped_pending KIV_GUARDED_BY(mu) = 0;  // not yet reported
  std::uint64_t taken KIV_GUARDED_BY(mu) = 0;            // batches taken by the writer
  std::uint64_t written KIV_GUARDED_BY(mu) = 0;          // batches the writer has finished
  bool running KIV_GUARDED_BY(mu) = false;
  // A forked child writes its own lines: a thread started after a fork of a threaded process is unsafe.
  bool forked KIV_GUARDED_BY(mu) = false;
  std::atomic<std::uint64_t> dropped_total{0};
};

State& state();

// Fork handlers: the lock is taken before a fork and given back on both sides; the analysis cannot
// follow a lock held across two functions.
void before_fork() KIV_NO_THREAD_SAFETY_ANALYSIS {
  state().mu.lock();
}
void after_fork_parent() KIV_NO_THREAD_SAFETY_ANALYSIS {
  state().mu.unlock();
}
// The child of a fork has no writer thread, and the parent's writer writes the parent's lines.
void after_fork_child() KIV_NO_THREAD_SAFETY_ANALYSIS {
  State& c = state();
  c.queued.clear();
  c.dropped_pending = 0;
  c.taken = c.written = 0;
  c.running = false;
  c.forked = true;
  c.mu.unlock();
}

// Never destroyed: lines may come from threads that outlive static destruction.
State& state() {
  static State* s = [] {
    auto* st = new State;
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return st;
  }();
  return *s;
}

// Writes all of `text`, blocking; gives up on an error other than EINTR.
void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes whole lines in pieces no larger than a pipe's atomic write, a longer line alone.
void write_lines(std::string_view text) {
  while (!text.empty()) {
    std::size_t cut = text.size();
    if (cut > PIPE_BUF) {
      const std::size_t nl = text.rfind('\n', PIPE_BUF - 1);
      cut = nl == std::string_view::npos ? text.find('\n') : nl;
      cut = cut == std::string_view::npos ? text.size() : cut + 1;
    }
    write_all(text.substr(0, cut));
    text.remove_prefix(cut);
  }
}

void writer_loop() {
  State& s = state();
  std::string batch;
  for (;;) {
    std::uint64_t dropped = 0;
    {
      MutexLock lock(s.mu);
      while (s.queued.empty() && s.dropped_pending == 0) s.work_cv.wait(s.mu);
      batch.clear();
      batch.swap(s.queued);
      dropped = s.dropped_pending;
      s.dropped_pending = 0;
      ++s.taken;
    }
    write_lines(batch);
    // The last write went out, so there is room again: say what was lost while there was none.
    if (dropped > 0) write_all(fmt::format("WEDGE_TRACE: dropped {} lines\n", dropped));
    // A burst's buffer is not kept for good.
    if (batch.capacity() > DEFAULT_QUEUE_BYTES) std::string().swap(batch);
    {
      MutexLock lock(s.mu);
      ++s.written;
    }
    s.done_cv.notify_all();
  }
}

// Starts the writer if it is not running. False when no thread can be started now.
bool ensure_writer(State& s) KIV_REQUIRES(s.mu) {
  if (s.running) return true;
  if (s.forked) return false;
  try {
    std::thread(writer_loop).detach();
  } catch (const std::system_error&) {
    return false;
  }
  s.running = true;
  static const bool flush_at_exit = [] {
    return std::atexit([] { (void)flush(std::chrono::seconds(1)); }) == 0;
  }();
  (void)flush_at_exit;
  return true;
}

}  // namespace

void start() {
  State& s = state();
  MutexLock lock(s.mu);
  (void)ensure_writer(s);
}

void line(std::string_view text) {
  State& s = state();
  {
    MutexLock lock(s.mu);
    if (!ensure_writer(s)) {
      // No thread to hand the line to: it is written here, outside the lock.
      std::string batch;
      batch.swap(s.queued);
      batch.append(text);
      batch.push_back('\n');
      lock.unlock();
      write_lines(batch);
      return;
    }
    if (s.queued.size() + text.size() + 1 > s.bound) {
      ++s.dropped_pending;
      s.dropped_total.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s.queued.append(text);
    s.queued.push_back('\n');
  }
  s.work_cv.notify_one();
}

bool flush(std::chrono::milliseconds limit) {
  State& s = state();
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(s.mu);
  if (!ensure_writer(s)) {
    // No thread to hand the lines to: the caller writes them itself.
    std::string batch;
    batch.swap(s.queued);
    lock.unlock();
    write_lines(batch);
    return true;
  }
  // What is queued now is written by the batch after the ones already taken.
  const std::uint64_t target = s.taken + ((s.queued.empty() && s.dropped_pending == 0) ? 0 : 1);
  return s.done_cv.wait_until(s.mu, until, [&]() KIV_REQUIRES(s.mu) { return s.written >= target; });
}

std::uint64_t dropped_lines() {
  return state().dropped_total.load(std::memory_order_relaxed);
}

void set_queue_bytes(std::size_t bytes) {
  State& s = state();
  MutexLock lock(s.mu);
  s.bound = bytes;
}

}  // namespace kiv::diag
