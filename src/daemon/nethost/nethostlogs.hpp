// The network host's numbered logs: the presence log ("connected" / "disconnected" events) and one log of
// received chunks per net stream. Each has at most one subscriber (nethost/subscriber.hpp), which gets a
// replay from a chosen sequence number and then every new entry, in order, as fast as it takes them: an
// entry it has no room for waits in the log, and delivery resumes on the subscriber's drain notice (the
// `wake` hook hands that on). Nothing here ever waits on a subscriber.
//
// The host's read pumps do not take a log's lock: they leave each chunk in the log's inbox, already held
// against the budgets, and the delivery thread (deliverer.hpp) moves it into the log, numbered, and offers
// it. So a pump never waits while a subscriber is being written to.
//
// A stream's chunks are held against the peer's byte budgets (nethost/flowgate.hpp) until they were first
// written into a subscriber's socket (a subscriber's queue is no delivery: it is lost with the client), or
// skipped by one that asked to start later; held chunks are never dropped. The end counts as read only
// once it was written too. A subscriber that leaves or whose writer closed leaves what it never wrote to
// the next subscriber, from the first unwritten chunk on, its end included. Chunks written stay for later
// subscribers' replays while they fit the stream's retained bounds (a number of chunks and of bytes) and
// the host's (FlowBudgets::retained); older ones go first.
//
// Thread-safety: none of their own. The owner holds the log's mutex (LockedStreamLog::mu, the presence
// mutex of the host's tables) around every call; offers to the subscriber are made under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/nethost/deliverer.hpp"
#include "daemon/nethost/flowgate.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/roomclock.hpp"
#include "daemon/nethost/subscriber.hpp"
#include "ipc/msg.hpp"

namespace kiv::nethost {

inline constexpr std::uint64_t LOG_CAPACITY = 4096;

// Process-wide trace counters, kept only while the wedge trace is on.
struct TraceCounters {
  static std::atomic<std::uint64_t> stream_appends;
  static std::atomic<std::uint64_t> stream_append_wait_total_us;
  static std::atomic<std::uint64_t> stream_append_wait_max_us;
  static std::atomic<std::uint64_t> live_send_count;
};

// Microseconds from `t0` to now, for the trace's wait figures.
inline std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

// What a log asks of its owner. `wake`: run deliver() again soon, on another thread (called from a
// subscriber's drain or written notice). `settled`: the stream may have become removable (it ended and was
// read, or it lost its subscriber). `left`: the log dropped its subscriber itself, its writer having
// closed, so nobody reads the stream any more; an unsubscribe's caller knows that on its own. All are
// called under the log's lock.
struct LogHooks {
  std::function<void()> wake;
  std::function<void()> settled;
  std::function<void()> left;
};

class PresenceLog {
 public:
  explicit PresenceLog(std::uint64_t capacity = LOG_CAPACITY) : capacity_(capacity) {}

  // Logs the event with the next seq and offers it to the subscriber.
  void emit(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  // Makes `sub` the subscriber and offers every retained event with seq >= from_seq.
  void replay(SubscriberRef sub, std::uint64_t from_seq);
  // Drops the subscriber only when it writes through this very writer.
  void unsubscribe(const void* writer);
  // Offers what the subscriber has not had yet, as long as it takes them.
  void deliver();
  void set_hooks(LogHooks hooks) { hooks_ = std::move(hooks); }

  const std::deque<msg::NetPresenceEvent>& events() const { return events_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool subscribed() const { return subscriber_ != nullptr; }

 private:
  std::deque<msg::NetPresenceEvent> events_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::uint64_t cursor_ = 0;  // the next seq for the subscriber
  SubscriberRef subscriber_;
  LogHooks hooks_;
};

// Bounds on the chunks a stream log keeps after handing them over.
struct RetainLimits {
  std::uint64_t chunks = LOG_CAPACITY;
  // As much as a client's writer may hold unread, so a client that reconnects can ask for it again.
  std::uint64_t bytes = 8u << 20;
};

class StreamLog {
 public:
  // A log with budgets of its own (tests).
  StreamLog(std::uint64_t stream_id, std::uint64_t capacity);
  StreamLog(std::uint64_t stream_id, RetainLimits retain, std::shared_ptr<FlowGate> gate,
            std::shared_ptr<FlowGate::Stream> account);
  ~StreamLog();
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  // Logs the chunk with the next seq, held against the budgets, and offers it (deliver_stream_data).
  void deliver_data(std::vector<std::uint8_t> bytes);
  // Logs a chunk already held against the budgets (an inbox's), without offering it yet.
  void append_held(std::vector<std::uint8_t> bytes);
  // Marks the end; the subscriber gets it after every chunk (deliver_stream_eof), and first, when the
  // stream ended with `error`, an "error" event naming the stream with that text.
  void deliver_eof(std::optional<std::string> error = std::nullopt);
  // Makes `sub` the subscriber from `from_seq` (replay_stream): retained and held chunks from there on,
  // then live ones, then the end. Held chunks before `from_seq` count as taken.
  void replay(SubscriberRef sub, std::uint64_t from_seq);
  void unsubscribe(const void* writer);
  // Offers what the subscriber has not had yet, as long as it takes them.
  void deliver();
  void set_hooks(LogHooks hooks) { hooks_ = std::move(hooks); }
  // Releases whatever is still held and keeps nothing more: the stream is being removed, and chunks
  // logged after it are dropped.
  void close();

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  bool closed() const { return closed_; }
  bool subscribed() const { return subscriber_ != nullptr; }
  // Finished, and a subscriber's socket took every chunk and the end; it stays so after that reader left.
  bool fully_read() const { return finished_ && read_to_end_; }
  // Chunks still held (never written to anyone's socket).
  std::uint64_t held_chunks() const { return next_seq_ - released_upto_; }
  // It holds chunks, or an end, that no subscriber has had.
  bool unread() const { return held_chunks() > 0 || (finished_ && !read_to_end_); }
  const std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& chunks() const { return chunks_; }

 private:
  void release_through(std::uint64_t seq_end);
  // Releases the chunks (and marks the end read) whose receipts say written, oldest first.
  void take_written();
  // What the subscriber took and did not write goes back to the log; it is offered no more.
  void forget_unwritten();
  void drop_subscriber();
  // The subscriber's writer closed: it goes, and the owner hears that nobody reads the stream.
  void drop_closed_subscriber();
  // After a refused offer: waits for room, or, the writer being closed, drops the subscriber (false).
  bool refused();
  // Has the log woken once the oldest frame taken and not written was written.
  void await_written();
  void trim_retained();
  // With the wedge trace on: the live-send line of a chunk appended after the last replay, once.
  void trace_live(std::uint64_t seq, bool ok);

  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> chunks_;
  std::uint64_t stream_id_;
  RetainLimits retain_;
  std::shared_ptr<FlowGate> gate_;
  std::shared_ptr<FlowGate::Stream> account_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t released_upto_ = 0;  // chunks below this seq were written to a subscriber or skipped
  // The chunks the subscriber took and has not written yet, from released_upto_ on, with their receipts.
  std::deque<std::pair<std::uint64_t, Receipt>> unwritten_;
  std::optional<Receipt> eof_unwritten_;  // the end, taken and not yet written
  std::uint64_t retained_bytes_ = 0;
  std::uint64_t cursor_ = 0;  // the next seq for the subscriber
  SubscriberRef subscriber_;
  bool finished_ = false;
  bool closed_ = false;
  bool eof_sent_ = false;                 // the subscriber took the end
  std::optional<std::string> end_error_;  // what the end came with, offered ahead of it
  bool error_sent_ = false;
  bool read_to_end_ = false;       // some subscriber's socket took the end
  std::uint64_t live_from_ = 0;    // chunks from here on were appended after the last replay began
  std::uint64_t live_traced_ = 0;  // the next live chunk without its trace line
  LogHooks hooks_;
  // The frame text of the chunk being offered, kept so each chunk reuses the room of the last.
  std::string text_;
};

// When a stream record was last used: a send on it began or ended, a subscriber came or went, or the
// peer's data or end came; at first, when it was made. Shared by the record's log and its sending half,
// and read off the host's clock.
class LastUsed {
 public:
  explicit LastUsed(std::shared_ptr<const RoomClock> clock = real_clock())
      : clock_(std::move(clock)), at_(clock_->now().time_since_epoch().count()) {}
  void touch() { at_.store(clock_->now().time_since_epoch().count()); }
  RoomClock::Time time() const { return RoomClock::Time(RoomClock::Duration(at_.load())); }
  const std::shared_ptr<const RoomClock>& clock() const { return clock_; }

 private:
  const std::shared_ptr<const RoomClock> clock_;
  std::atomic<RoomClock::Duration::rep> at_;
};

// What the log tells of its record's life (lifetimes.hpp); chunks still in an inbox are the caller's.
LogFacts log_facts(const StreamLog& log);

struct LockedStreamLog : Deliverable {
  LockedStreamLog(std::uint64_t stream_id, std::uint64_t capacity) : log(stream_id, capacity) {}
  LockedStreamLog(std::uint64_t stream_id, RetainLimits retain, std::shared_ptr<FlowGate> gate,
                  std::shared_ptr<FlowGate::Stream> account,
                  std::shared_ptr<const RoomClock> clock = real_clock())
      : log(stream_id, retain, std::move(gate), std::move(account)),
        used(std::make_shared<LastUsed>(std::move(clock))) {}
  // The gate's mutex is every asyncwait::Parking's; none of those is held while a log's is taken.
  Mutex mu KIV_ACQUIRED_BEFORE(inbox_mu, FlowGate::mu_);
  StreamLog log KIV_GUARDED_BY(mu);
  // Takes the lock, moves the inbox in and offers what is pending.
  void deliver_pending() override;

  // Chunks a pump received, held against the budgets and not yet numbered; used once `gate` is set.
  Mutex inbox_mu;
  std::deque<std::vector<std::uint8_t>> inbox KIV_GUARDED_BY(inbox_mu);
  // Set once, before the pump starts. The deliverer is not owned: a log it offers can never be what
  // keeps it, so it is never dropped on its own thread.
  std::weak_ptr<Deliverer> deliverer;
  std::shared_ptr<FlowGate> gate;
  std::shared_ptr<FlowGate::Stream> account;
  // The record's one last-used time, shared with its sending half.
  const std::shared_ptr<LastUsed> used = std::make_shared<LastUsed>();
  void touch() { used->touch(); }
  // Chunks in the inbox, not yet in the log.
  bool inbox_empty() {
    MutexLock lk(inbox_mu);
    return inbox.empty();
  }
};

// Moves the inbox's chunks into the log, in order.
void drain_inbox(LockedStreamLog& log) KIV_REQUIRES(log.mu);

// Takes the log's lock and delivers the chunk (append_stream_chunk), measuring the lock wait while the
// wedge trace is on. A log with a deliverer instead takes the chunk into its inbox, held against the
// budgets, and has the deliverer offer it.
void append_stream_chunk(LockedStreamLog& log, std::vector<std::uint8_t> bytes);
// Takes chunks that the caller already held against the budgets into a log with a deliverer's inbox, in
// order, and has the deliverer offer them: one wake-up for the lot.
void append_held_chunks(LockedStreamLog& log, std::vector<std::vector<std::uint8_t>> chunks);

}  // namespace kiv::nethost
