// SendQueue: what the sends on one stream handed over and the stream's writer task has not yet written.
// A send leaves its bytes here and goes back to its client; the writer writes the entries in the order they
// came, so the broker's connection thread decodes the next request while the transport takes this one.
// The queue is bounded in bytes: a send that does not fit waits for room, until its deadline; one that
// finds the queue empty fits whatever its size. A send that finishes the stream, and every send after
// such a one, also waits until the writer has dealt with it and gets the writer's answer. A write that
// fails drops what is queued; the failure goes to the send waiting on it, or else to the stream's next
// send, once.
//
// Time comes in as deadlines; the host's driver spawns the writer when push says so.
//
// Thread-safety: every member may be called from any thread. Waits hold only the queue's own mutex, which
// the writer takes for in-memory work only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

class SendQueue {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool finish = false;
    std::uint64_t ticket = 0;
  };
  struct Pushed {
    std::uint64_t ticket = 0;
    bool start_writer = false;  // no writer runs: the caller spawns one
    bool wait = false;          // the caller waits for the writer's answer (wait_done)
  };
  struct Refused {
    enum class Kind { TimedOut, Failed, Closed };
    Kind kind;
    std::string text;  // the write failure's or the close's text
  };

  explicit SendQueue(std::size_t bound) : bound_(bound) {}

  // Queues the bytes (and the finish) once they fit. Refused: a failure the writer met since the last
  // push, the deadline passed, or closed.
  tl::expected<Pushed, Refused> push(std::vector<std::uint8_t> bytes, bool finish, Deadline deadline);
  // Waits until the writer has dealt with the ticket of a push that said wait: nothing on success, else
  // the failure. TimedOut when the deadline passes; an entry the writer has not taken yet is then dropped.
  tl::expected<void, Refused> wait_done(std::uint64_t ticket, Deadline deadline);

  // The writer's side: the next entry, or none, after which the writer counts as ended.
  std::optional<Entry> next();
  // The entry taken last was written, or failed with `error`, which drops everything queued.
  void done(std::uint64_t ticket, std::optional<std::string> error);

  // Refuses every later push and ends every wait with Closed and `text`. Idempotent.
  void close(std::string text);

  std::size_t queued_bytes() const;

 private:
  const std::size_t bound_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Entry> queue_ KIV_GUARDED_BY(mu_);
  std::size_t queued_ KIV_GUARDED_BY(mu_) = 0;       // bytes in queue_ and in the entry being written
  std::size_t taken_bytes_ KIV_GUARDED_BY(mu_) = 0;  // the entry being written
  std::uint64_t next_ticket_ KIV_GUARDED_BY(mu_) = 1;
  std::uint64_t done_upto_ KIV_GUARDED_BY(mu_) = 0;  // every ticket up to this one is dealt with
  bool writing_ KIV_GUARDED_BY(mu_) = false;
  bool finish_pushed_ KIV_GUARDED_BY(mu_) = false;
  // Answers for the tickets whose senders wait: empty text for success.
  std::map<std::uint64_t, std::optional<std::string>> waited_ KIV_GUARDED_BY(mu_);
  std::optional<std::string> pending_failure_ KIV_GUARDED_BY(mu_);
  std::optional<std::string> closed_ KIV_GUARDED_BY(mu_);
};

}  // namespace kiv::nethost
