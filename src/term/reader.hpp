// The output reader of a session: a thread that reads the terminal in chunks of at most 8 KiB, answers
// every cursor-position query (ESC "[6n") it sees with ESC "[1;1R", and hands each chunk, unchanged and
// queries included, to a second thread that gives it to a sink. The reader goes straight back to the
// terminal while the sink works; at most HANDOFF_DEPTH chunks wait between the two, and a full hand-off
// makes the reader wait, which slows the program. Replies never wait: they are written when the terminal
// has room for them at once and dropped when its input side is full (a program that does not read its
// input gets no more of them), so output keeps flowing whatever happens to input. Once every chunk read so
// far is handed on and the reader waits for more output, and once at the end, the idle hook runs, so a
// sink may wake its consumers once for a burst of chunks instead of once per chunk.
//
// Thread-safety: the counters of a PtyReader are atomics. The sink and the idle hook run on the sink
// thread, one at a time and in order, with no lock of this module held. Both threads are detached; the
// reader ends at end of output (EIO on a pseudo-terminal), a read failure other than an interruption,
// `stop`, or a sink that threw; the sink thread once it has handed on what was read before that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <tl/expected.hpp>

#include "term/pty.hpp"

namespace kiv::reader {

inline constexpr std::size_t READ_CHUNK = 8192;
// Chunks read and not yet given to the sink, at most.
inline constexpr std::size_t HANDOFF_DEPTH = 16;

using Sink = std::function<void(std::span<const std::uint8_t>)>;
// Called on the sink thread when every chunk read so far has been handed on and the reader waits for
// output, and once at the end.
using Idle = std::function<void()>;

struct PtyReader {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
};

// The number of queries that end in `chunk`; `state` (0..3 query bytes matched) carries over between
// chunks, so a query split over reads counts in the read that completes it.
std::size_t count_cursor_queries(std::uint8_t& state, std::span<const std::uint8_t> chunk);

// Starts the reader thread over `reader`, replying through `writer`. The descriptor is made non-blocking
// (a wait for output is then always one the reader sees coming).
PtyReader spawn_pty_reader(pty::SurfaceReader reader, std::shared_ptr<pty::SurfaceWriter> writer, Sink sink,
                           Idle idle = {});

// Takes the session's reader and starts the thread. Error: ReaderTaken.
[[nodiscard]] tl::expected<PtyReader, pty::PtyError> start_output_reader(const pty::PtySessionRef& session,
                                                                         Sink sink, Idle idle = {});

}  // namespace kiv::reader
