// Injected input for a session with a translation program: the inject worker takes one inject job at a
// time (the text of one "endpoint-input" request), sends it to the program as an "event" record and
// writes the key commands that come back into the session's input queue until the program commits or
// the commit deadline passes. While a job runs the inject floor is open: operator input is held in the
// floor and written, in arrival order, once the job ends, so it never interleaves with an injected
// sequence. A job that ends without a commit, or an "event" record that cannot be written, faults the
// translation: the program is stopped and from then on the session's injected input is written raw. So
// does a program that stops reading: once its input is full, a refused "input" record wakes the worker,
// which faults the translation as for an "event" record that cannot be written.
//
// Lifecycle of a TranslationHandle: live (worker running) -> faulted (worker ended, program stopped;
// the flag is never cleared) or gone (the last handle reference released, which closes the job queue;
// the worker then stops the program and ends). The worker thread is detached.
//
// Thread-safety: a handle is shared by the session table entry and the handlers using it; its job queue
// takes jobs from any number of threads, the floor has its own mutex (held only inside open, hold and
// drain) and the faulted flag is atomic. The commit deadline is read afresh for every job.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/session/input_queue.hpp"
#include "daemon/session/session_queue.hpp"
#include "daemon/session/translation.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::inject {

inline constexpr std::chrono::milliseconds DEFAULT_COMMIT_DEADLINE{5000};

// The deadline a variable's value gives: a decimal count of milliseconds (an optional leading "+", 0
// included), capped at 2^40 however many digits it has, else DEFAULT_COMMIT_DEADLINE; also for an unset
// variable.
std::chrono::milliseconds parse_commit_deadline(const std::optional<std::string>& value);
// parse_commit_deadline of KIV_INJECT_COMMIT_DEADLINE_MS.
std::chrono::milliseconds inject_commit_deadline();

// Operator input held back while an inject job runs.
class InjectFloor {
 public:
  // Opens the floor with an empty buffer.
  void open();
  // Appends to the buffer when open; false when closed.
  bool hold(std::span<const std::uint8_t> bytes);
  // Takes the whole buffer out, leaving the floor open; with nothing buffered closes the floor and gives
  // none.
  std::optional<input::Bytes> drain();

 private:
  Mutex mu_;
  input::Bytes buffer_ KIV_GUARDED_BY(mu_);
  bool open_ KIV_GUARDED_BY(mu_) = false;
};

struct TranslationHandle {
  session::Sender<std::string> jobs;
  std::shared_ptr<InjectFloor> floor;
  translation::TranslationProcessRef process;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::shared_ptr<std::atomic<bool>> stalled;  // a record was refused: the program stopped reading

  bool is_faulted() const { return faulted->load(std::memory_order_acquire); }
};

using TranslationHandleRef = std::shared_ptr<TranslationHandle>;

// True when the chunk of operator input was held in the open floor; false when the caller must pass it
// to write_input (no handle, or the floor is closed).
bool dispatch_input(const TranslationHandleRef& translation, std::span<const std::uint8_t> bytes);

// Sends the "input" record to the handle's program. A record refused because the program's input is full
// marks the handle stalled and wakes the worker (with an empty job) to fault it; other failures are
// ignored.
void send_input_record(TranslationHandle& translation);

// Writes everything the floor holds (also what arrives meanwhile), then closes it.
void flush_inject_floor(InjectFloor& floor, input::InputWriter& writer);

// Starts `program` and the session's inject worker; none (after "TRANSLATION_SPAWN_FAILED:...") when the
// program cannot start.
std::optional<TranslationHandleRef> start_translation(const std::string& endpoint,
                                                      input::InputWriterRef writer,
                                                      const std::string& program);

// Sets the flag, writes "TRANSLATION_FAULT: {message} — ..." and stops the program.
void fault_translation(std::atomic<bool>& faulted, translation::TranslationProcess& process,
                       std::string_view message);

}  // namespace kiv::inject
