// Whole-line diagnostics on standard error, written without ever waiting for it.
//
// A line goes into a bounded queue that one writer thread of this module's own empties into standard
// error, so a caller never blocks on a full pipe or terminal and never writes while holding its own locks.
// A line that does not fit in the queue is dropped and counted; once the writer gets bytes out again, the
// count is written as "WEDGE_TRACE: dropped N lines" before what follows. The writer writes at most a pipe's
// atomic size at a time, cut at line ends, so lines are never interleaved with those of other writers of
// the same pipe.
//
// Thread-safety: every function may be called from any thread. In a forked child the queue starts empty
// and the writer is started anew on the child's first line. A writer that cannot be started is tried
// again on the next line; meanwhile lines are kept as long as they fit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kiv::diag {

// Queues `text` followed by a line feed, or drops and counts it when the queue is full.
void line(std::string_view text);

template <typename... Args>
void linef(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Starts the writer now, so a process's threads do not change on its first line (platform::init does).
void start();

// Waits until every line queued before the call has been written (or dropped), or `limit` has passed.
// True when none is left. For readers of standard error in tests and for a process about to stop.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Lines dropped since the process started.
std::uint64_t dropped_lines();

// The queue's bound in bytes (256 KiB unless set); tests make it small.
void set_queue_bytes(std::size_t bytes);

}  // namespace kiv::diag
