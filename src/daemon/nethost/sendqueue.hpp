// SendQueue: what the sends on one stream handed over and the stream's writer task has not yet written.
// A send leaves its bytes here and goes back to its client; the writer writes the entries in the order they
// came, so the broker's connection thread decodes the next request while the transport takes this one.
// The queue is bounded in bytes: a send that does not fit waits for room; one that finds the queue empty
// fits whatever its size. A send that finishes the stream, and every send after such a one, also waits
// until the writer has dealt with it and gets the writer's answer.
//
// The writer takes an entry (next), waits until the transport has room for all of it, and claims it just
// before it hands it over whole; an entry is the writer's only from its claim on. A wait measures a lack
// of progress, not a queue: it gives up only once nothing moved for its `patience`, neither the queue (an
// entry taken, claimed or written) nor the transport below it (the `progress` source: when the peer last
// acknowledged or read bytes), and never on an entry the writer claimed: that one's answer comes once the
// transport took it. However much is queued ahead of it, a send to a stream whose reader keeps reading goes
// on waiting. A wait that gives up abandons the stream, so it never gets a hole and loses nothing it
// accepted: what was queued before it is still written, then a reset entry tells the writer to reset the
// send half once the peer has all of it; the wait's own bytes, and anything after them, are dropped, even
// from the writer's hands if it has not claimed them, so nothing of a failed send reaches the peer. Every
// later push is refused (Abandoned).
//
// A write that fails drops what is queued and fails the stream for good: the failure goes to the send
// waiting on it, or else to the stream's next send, and every push after that is refused naming it.
//
// Thread-safety: every member may be called from any thread. Waits hold only the queue's own mutex, which
// the writer takes for in-memory work only; `progress` is called under it and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/nethost/roomclock.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

class SendQueue {
 public:
  using Time = RoomClock::Time;
  // When the transport below last moved; none: only the queue's own moves count.
  using Progress = std::function<Time()>;

  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool finish = false;
    std::uint64_t ticket = 0;
    bool reset = false;  // the stream was abandoned: reset the half once the peer has what came before
  };
  struct Pushed {
    std::uint64_t ticket = 0;
    bool start_writer = false;  // no writer runs: the caller spawns one
    bool wait = false;          // the caller waits for the writer's answer (wait_done)
  };
  struct Refused {
    // TimedOut: this wait saw nothing move for its patience (and abandoned the stream); Abandoned: an
    // earlier wait did. Failed: the write failed with `text`; FailedBefore: it did, and an earlier send
    // was told.
    enum class Kind { TimedOut, Abandoned, Failed, FailedBefore, Closed };
    Kind kind;
    std::string text;           // the write failure's or the close's text
    bool start_writer = false;  // TimedOut: no writer runs for the reset entry; the caller spawns one
  };

  // Its waits and moves read `clock`.
  explicit SendQueue(std::size_t bound, Progress progress = {},
                     std::shared_ptr<const RoomClock> clock = real_clock())
      : bound_(bound), progress_(std::move(progress)), clock_(std::move(clock)) {}

  // Queues the bytes (and the finish) once they fit. Refused: a failure the writer met (Failed, then
  // FailedBefore for ever), nothing moved for `patience` (TimedOut), the stream abandoned before, or
  // closed.
  tl::expected<Pushed, Refused> push(std::vector<std::uint8_t> bytes, bool finish,
                                     std::chrono::milliseconds patience);
  // Waits until the writer has dealt with the ticket of a push that said wait: nothing on success, else
  // the failure, or TimedOut once nothing moved for `patience`.
  tl::expected<void, Refused> wait_done(std::uint64_t ticket, std::chrono::milliseconds patience);

  // The writer's side: the next entry, or none, after which the writer counts as ended.
  std::optional<Entry> next();
  // The writer is about to hand the entry taken last to the transport: true when it still may. False
  // when a wait gave up on it (or the queue closed) since it was taken: it is dropped unwritten, and the
  // writer goes on with next.
  bool claim(std::uint64_t ticket);
  // The entry taken last was written, or failed with `error`, which drops everything queued and fails
  // the stream.
  void done(std::uint64_t ticket, std::optional<std::string> error);

  // Refuses every later push and ends every wait with Closed and `text`. Idempotent.
  void close(std::string text);

  std::size_t queued_bytes() const;
  // A wait gave up on the stream: it takes nothing more.
  bool abandoned() const;

 private:
  // When a wait that began at `began` gives up: `patience` after the last move it can see.
  Time give_up_at(Time began, std::chrono::milliseconds patience) const KIV_REQUIRES(mu_);
  // Refuses what comes later, drops the entries from `drop_from` on (their waiters hear Abandoned) and
  // queues the reset entry. True when no writer runs.
  bool abandon(std::uint64_t drop_from) KIV_REQUIRES(mu_);

  const std::size_t bound_;
  const Progress progress_;
  const std::shared_ptr<const RoomClock> clock_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Entry> queue_ KIV_GUARDED_BY(mu_);
  std::size_t queued_ KIV_GUARDED_BY(mu_) = 0;              // bytes in queue_ and in the entry being written
  std::size_t taken_bytes_ KIV_GUARDED_BY(mu_) = 0;         // the entry being written
  std::optional<std::uint64_t> taken_ KIV_GUARDED_BY(mu_);  // the ticket of the entry the writer took
  bool claimed_ KIV_GUARDED_BY(mu_) = false;                // and began to write
  std::uint64_t next_ticket_ KIV_GUARDED_BY(mu_) = 1;
  std::uint64_t done_upto_ KIV_GUARDED_BY(mu_) = 0;  // every ticket up to this one is dealt with
  bool writing_ KIV_GUARDED_BY(mu_) = false;
  bool finish_pushed_ KIV_GUARDED_BY(mu_) = false;
  // Answers for the tickets whose senders wait: empty text for success.
  std::map<std::uint64_t, std::optional<std::string>> waited_ KIV_GUARDED_BY(mu_);
  std::optional<std::string> failed_ KIV_GUARDED_BY(mu_);  // the first write failure: the stream is dead
  bool failure_told_ KIV_GUARDED_BY(mu_) = false;          // some send has heard it
  std::optional<std::string> closed_ KIV_GUARDED_BY(mu_);
  bool abandoned_ KIV_GUARDED_BY(mu_) = false;
  std::uint64_t dropped_from_ KIV_GUARDED_BY(mu_) = UINT64_MAX;  // tickets from here on were dropped
  Time moved_ KIV_GUARDED_BY(mu_) = Time::min();  // when the writer last took, claimed or finished one
};

}  // namespace kiv::nethost
