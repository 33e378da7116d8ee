// A session's one way into its terminal: a bounded queue of byte chunks drained by one input writer
// thread, which writes each chunk to the pseudo-terminal in queue order. Producers never wait: a full
// queue drops the chunk and raises the session's backpressure flag, the next accepted chunk lowers it,
// and only these transitions touch the `input_backpressure` field of the session's info.json (sessions
// with an endpoint only).
//
// Lifecycle: the writer thread is detached and ends once every InputWriter reference is gone (what was
// queued is still written first).
//
// Thread-safety: an InputWriter is shared; `offer`/`write_input` may be called from any number of threads
// at once. The info.json update runs on the calling thread, under the record's file lock only.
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
#include "term/pty.hpp"

namespace kiv::input {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;

// The queue depth a variable's value gives: a decimal count above 0 (an optional leading "+", nothing
// else around it), else DEFAULT_INPUT_QUEUE_DEPTH; also for an unset variable.
std::size_t parse_queue_depth(const std::optional<std::string>& value);
// parse_queue_depth of KIV_INPUT_QUEUE_DEPTH.
std::size_t input_queue_depth();

// What the writer thread does with one chunk; a failure is its own to ignore.
using PtyWrite = std::function<void(std::span<const std::uint8_t>)>;

class InputWriter;
using InputWriterRef = std::shared_ptr<InputWriter>;

class InputWriter {
 public:
  // The session's writer: depth from input_queue_depth(), chunks written to `pty`.
  static InputWriterRef create(pty::PtySessionRef pty, std::string endpoint);
  // A writer whose thread hands every chunk to `write`.
  static InputWriterRef start(PtyWrite write, std::string endpoint, std::size_t depth);

  // Offers the chunk without waiting: Accepted, Full (dropped, backpressure raised) or Closed (the writer
  // thread has ended; dropped, backpressure unchanged).
  session::Offer offer(std::span<const std::uint8_t> bytes);

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

  InputWriter(session::Sender<Bytes> queue, std::string endpoint);

 private:
  session::Sender<Bytes> queue_;
  const std::string endpoint_;
  std::atomic<bool> backpressure_{false};
};

// True when the chunk was queued.
bool write_input(InputWriter& writer, std::span<const std::uint8_t> bytes);

// Sets (true) or removes (false) `input_backpressure` in the info.json of the writer's endpoint; nothing
// for an empty endpoint. Failures are ignored.
void publish_input_backpressure(const InputWriter& writer, bool flag);

}  // namespace kiv::input
