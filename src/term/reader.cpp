#include "term/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/diag.hpp"
#include "platform/fatal.hpp"
#include "platform/nbio.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::reader {

namespace {

constexpr std::uint8_t QUERY[4] = {0x1B, '[', '6', 'n'};
constexpr std::uint8_t REPLY[6] = {0x1B, '[', '1', ';', '1', 'R'};

// Waits for output; also for room when a reply is unfinished, and then pushes it on. False when the wait
// failed.
bool wait_for_output(int fd, pty::SurfaceWriter& writer) {
  for (;;) {
    const bool finish = writer.pending();
    pollfd p{fd, static_cast<short>(POLLIN | (finish ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p.revents & POLLOUT) writer.flush_pending();
    // A hang-up or an error is what the next read reports.
    if (p.revents & ~POLLOUT) return true;
  }
}

// Tells the idle hook once when the loop ends, however it ends.
struct IdleAtEnd {
  const Idle& idle;
  ~IdleAtEnd() {
    if (idle) idle();
  }
};

// The chunks read and not yet given to the sink, with spare buffers for the reads to come.
struct Handoff {
  static constexpr std::size_t DEPTH = HANDOFF_DEPTH;
  static constexpr std::size_t WAKE_AT = 4;
  Mutex mu;
  CondVar cv;
  std::deque<std::vector<std::uint8_t>> ready KIV_GUARDED_BY(mu);
  std::vector<std::vector<std::uint8_t>> spare KIV_GUARDED_BY(mu);
  bool ended KIV_GUARDED_BY(mu) = false;
  bool sink_failed KIV_GUARDED_BY(mu) = false;  // the sink thread ended on an exception
  bool sink_waiting KIV_GUARDED_BY(mu) = false;
  bool reader_waiting KIV_GUARDED_BY(mu) = false;
  bool reader_polling KIV_GUARDED_BY(mu) = false;  // the reader waits for output
  bool idle_told KIV_GUARDED_BY(mu) = false;       // the idle hook ran since the last chunk

  // Queues a chunk and gives back a buffer for the next read; nothing once the sink thread has failed,
  // which ends the reader. The sink thread is woken once a few chunks wait for it (a wake costs the
  // reader more than handing on a chunk) or when the reader is about to wait for output (nudge), so
  // nothing is held back while the program pauses.
  std::optional<std::vector<std::uint8_t>> push(std::vector<std::uint8_t> chunk) {
    MutexLock lock(mu);
    while (ready.size() >= DEPTH && !sink_failed) {
      reader_waiting = true;
      if (sink_waiting) cv.notify_all();
      cv.wait(mu);
    }
    if (sink_failed) return std::nullopt;
    reader_waiting = false;
    reader_polling = false;
    ready.push_back(std::move(chunk));
    if (sink_waiting && ready.size() >= WAKE_AT) cv.notify_all();
    return next_buffer();
  }
  void nudge() {
    MutexLock lock(mu);
    reader_polling = true;
    if (sink_waiting && (!ready.empty() || !idle_told)) cv.notify_all();
  }
  std::vector<std::uint8_t> first_buffer() {
    MutexLock lock(mu);
    return next_buffer();
  }
  std::vector<std::uint8_t> next_buffer() KIV_REQUIRES(mu) {
    if (spare.empty()) return std::vector<std::uint8_t>(READ_CHUNK);
    auto b = std::move(spare.back());
    spare.pop_back();
    b.resize(READ_CHUNK);
    return b;
  }
  void end() {
    MutexLock lock(mu);
    ended = true;
    cv.notify_all();
  }
  // Lets a reader waiting for room go: nothing will make room any more.
  void sink_failure() {
    MutexLock lock(mu);
    sink_failed = true;
    cv.notify_all();
  }
};

void sink_loop(std::shared_ptr<Handoff> h, Sink sink, Idle idle) {
  const IdleAtEnd at_end{idle};
  for (;;) {
    std::vector<std::uint8_t> chunk;
    {
      MutexLock lock(h->mu);
      while (h->ready.empty()) {
        if (h->ended) return;
        if (h->reader_polling && !h->idle_told) {
          // Every chunk read so far is handed on and the reader waits for output.
          h->idle_told = true;
          lock.unlock();
          if (idle) idle();
          lock.lock();
          continue;
        }
        h->sink_waiting = true;
        h->cv.wait(h->mu);
        h->sink_waiting = false;
      }
      chunk = std::move(h->ready.front());
      h->ready.pop_front();
      h->idle_told = false;
      if (h->reader_waiting) h->cv.notify_all();
    }
    sink(chunk);
    MutexLock lock(h->mu);
    if (h->spare.size() < Handoff::DEPTH) h->spare.push_back(std::move(chunk));
  }
}

void pty_reader_loop(pty::SurfaceReader reader, PtyReader counters,
                     std::shared_ptr<pty::SurfaceWriter> writer, std::shared_ptr<Handoff> h) {
  struct EndAtExit {
    Handoff& h;
    ~EndAtExit() { h.end(); }
  } at_end{*h};
  std::uint8_t state = 0;
  std::vector<std::uint8_t> buf = h->first_buffer();
  while (!counters.stop->load(std::memory_order_relaxed)) {
    ssize_t n = ::read(reader.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      h->nudge();
      if (!wait_for_output(reader.get(), *writer)) return;
      continue;
    }
    if (n <= 0) return;  // end of output (EIO on a pseudo-terminal) or a failure
    std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    if (std::size_t k = count_cursor_queries(state, chunk); k > 0) {
      std::vector<std::uint8_t> replies;
      replies.reserve(k * sizeof REPLY);
      for (std::size_t i = 0; i < k; ++i) replies.insert(replies.end(), REPLY, REPLY + sizeof REPLY);
      // Never behind queued input: the replies go now or not at all.
      (void)writer->try_write(replies);
      counters.cursor_replies->fetch_add(k, std::memory_order_relaxed);
    }
    counters.bytes_read->fetch_add(chunk.size(), std::memory_order_relaxed);
    buf.resize(static_cast<std::size_t>(n));
    auto next = h->push(std::move(buf));
    if (!next) return;
    buf = std::move(*next);
  }
}

}  // namespace

std::size_t count_cursor_queries(std::uint8_t& state, std::span<const std::uint8_t> chunk) {
  std::size_t count = 0;
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  while (p < end) {
    if (state == 0) {
      // Outside a query only an ESC matters: skip to the next one at memchr's speed.
      p = static_cast<const std::uint8_t*>(std::memchr(p, QUERY[0], static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      state = 1;
      ++p;
      continue;
    }
    const std::uint8_t b = *p++;
    if (b == QUERY[state]) {
      if (++state == 4) {
        ++count;
        state = 0;
      }
    } else {
      state = b == 0x1B ? 1 : 0;
    }
  }
  return count;
}

PtyReader spawn_pty_reader(pty::SurfaceReader reader, std::shared_ptr<pty::SurfaceWriter> writer, Sink sink,
                           Idle idle) {
  // A terminal's reader already is (it shares the writer's open file); anything else is made so. Only a
  // descriptor that is not open can refuse, and its first read then ends the thread.
  (void)nbio::set_nonblocking(reader.get());
  PtyReader r{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0),
              std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto h = std::make_shared<Handoff>();
  try {
    std::thread([h, sink = std::move(sink), idle = std::move(idle)]() mutable {
      try {
        sink_loop(h, std::move(sink), std::move(idle));
      } catch (const std::exception& e) {
        diag::linef("pty output sink failed: {}", e.what());
        h->sink_failure();
      } catch (...) {
        diag::line("pty output sink failed");
        h->sink_failure();
      }
    }).detach();
    std::thread([reader = std::move(reader), r, writer = std::move(writer), h]() mutable {
      try {
        pty_reader_loop(std::move(reader), r, std::move(writer), std::move(h));
      } catch (const std::exception& e) {
        diag::linef("pty output reader failed: {}", e.what());
      } catch (...) {
        diag::line("pty output reader failed");
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return r;
}

tl::expected<PtyReader, pty::PtyError> start_output_reader(const pty::PtySessionRef& session, Sink sink,
                                                           Idle idle) {
  KIV_TRY(auto reader, session->take_reader());
  return spawn_pty_reader(std::move(reader), session->writer(), std::move(sink), std::move(idle));
}

}  // namespace kiv::reader
