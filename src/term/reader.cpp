#include "term/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/diag.hpp"
#include "platform/fatal.hpp"
#include "platform/nbio.hpp"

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

void pty_reader_loop(pty::SurfaceReader reader, PtyReader counters,
                     std::shared_ptr<pty::SurfaceWriter> writer, Sink sink, Idle idle) {
  const IdleAtEnd at_end{idle};
  std::vector<std::uint8_t> buf(READ_CHUNK);
  std::uint8_t state = 0;
  while (!counters.stop->load(std::memory_order_relaxed)) {
    ssize_t n = ::read(reader.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (idle) idle();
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
    sink(chunk);
    counters.bytes_read->fetch_add(chunk.size(), std::memory_order_relaxed);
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
  try {
    std::thread([reader = std::move(reader), r, writer = std::move(writer), sink = std::move(sink),
                 idle = std::move(idle)]() mutable {
      try {
        pty_reader_loop(std::move(reader), r, std::move(writer), std::move(sink), std::move(idle));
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
  auto reader = session->take_reader();
  if (!reader) return tl::unexpected(reader.error());
  return spawn_pty_reader(std::move(*reader), session->writer(), std::move(sink), std::move(idle));
}

}  // namespace kiv::reader
