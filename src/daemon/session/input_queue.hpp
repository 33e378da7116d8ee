// A session's one way into its terminal: a queue of byte chunks, bounded in chunks and in bytes, drained
// by one input writer thread, which writes each chunk to the pseudo-terminal in queue order. Producers
// never wait: a full queue drops the chunk and raises the session's backpressure flag, the next accepted
// chunk lowers it, and only these transitions touch the `input_backpressure` field of the session's
// info.json (sessions with an endpoint only).
//
// Lifecycle: the writer thread is detached and ends at `stop` (the session's program is gone) or when the
// last InputWriter reference goes; either way what is still queued is freed at once and a write in
// progress is cut short, since a terminal whose program has ended may never take it.
//
// Thread-safety: an InputWriter is shared; `offer`/`write_input`/`stop` may be called from any number of
// threads at once. The info.json update runs on the calling thread, under the record's file lock and a
// per-writer lock that only the transitions take, so the record ends as the flag does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/session/session_queue.hpp"
#include "platform/thread_annotations.hpp"
#include "term/pty.hpp"

namespace kiv::input {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;
inline constexpr std::size_t DEFAULT_INPUT_QUEUE_BYTES = std::size_t{16} << 20;

// The queue depth a variable's value gives: a decimal count above 0 (an optional leading "+", nothing
// else around it), else DEFAULT_INPUT_QUEUE_DEPTH; also for an unset variable.
std::size_t parse_queue_depth(const std::optional<std::string>& value);
// parse_queue_depth of KIV_INPUT_QUEUE_DEPTH.
std::size_t input_queue_depth();
// The byte bound a variable's value gives: the same rule, else DEFAULT_INPUT_QUEUE_BYTES.
std::size_t parse_queue_bytes(const std::optional<std::string>& value);
// parse_queue_bytes of KIV_INPUT_QUEUE_BYTES. Also bounds what a session's translation program has not
// read yet.
std::size_t input_queue_bytes();

struct InputLimits {
  std::size_t depth = DEFAULT_INPUT_QUEUE_DEPTH;  // chunks waiting for the writer thread
  std::size_t bytes = DEFAULT_INPUT_QUEUE_BYTES;  // bytes held, the chunk being written included
};
// input_queue_depth and input_queue_bytes.
InputLimits input_limits();

// What the writer thread does with one chunk; a failure is its own to ignore.
using PtyWrite = std::function<void(std::span<const std::uint8_t>)>;

class InputWriter;
using InputWriterRef = std::shared_ptr<InputWriter>;

namespace detail {
struct InputQueue;
}

class InputWriter {
 public:
  // The session's writer: limits from input_limits(), chunks written to `pty`.
  static InputWriterRef create(const pty::PtySessionRef& pty, std::string endpoint);
  // A writer whose thread hands every chunk to `write`; `interrupt`, when given, makes a `write` in
  // progress return (for stop).
  static InputWriterRef start(PtyWrite write, std::string endpoint, InputLimits limits,
                              std::function<void()> interrupt = {});

  // Offers the chunk without waiting: Accepted, Full (the depth or the byte bound would be passed;
  // dropped, backpressure raised) or Closed (stopped; dropped, backpressure unchanged).
  session::Offer offer(std::span<const std::uint8_t> bytes);
  // Ends the writer thread: queued chunks are freed, a write in progress is interrupted and later offers
  // answer Closed. A second call does nothing.
  void stop();
  // The bytes held: queued chunks and the one being written.
  std::size_t queued_bytes() const;

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

  InputWriter(std::shared_ptr<detail::InputQueue> queue, std::string endpoint,
              std::function<void()> interrupt);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

 private:
  // Sets the flag and, on a change, the record.
  void note_backpressure(bool full);

  const std::shared_ptr<detail::InputQueue> queue_;
  const std::string endpoint_;
  const std::function<void()> interrupt_;
  std::atomic<bool> backpressure_{false};
  Mutex publish_mu_;  // held across a record update, by transitions only
};

// True when the chunk was queued.
bool write_input(InputWriter& writer, std::span<const std::uint8_t> bytes);

// Sets (true) or removes (false) `input_backpressure` in the info.json of the writer's endpoint; nothing
// for an empty endpoint. Failures are ignored.
void publish_input_backpressure(const InputWriter& writer, bool flag);

}  // namespace kiv::input
