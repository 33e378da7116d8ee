// A broker session's output and attachment state: the numbered, bounded output backlog, the one
// controller and the viewers with their bounded queues and writer threads, the attach rules, the fan-out
// of every output chunk, the output sink the pty reader calls, the exit watcher, and the session table.
//
// The output path never waits for a client: each chunk is offered without blocking to every attachment's
// queue (4096 items for the controller, 256 frames for a viewer). A chunk's bytes are kept once, shared by
// the log and every queue; its frame text is written by the first writer thread that sends it, off the
// reader's thread, and freed once every queue it went to is done with it. Output offers are quiet: the
// writer threads are woken once per OUTPUT_WAKE_BATCH chunks of a burst and whenever the reader waits for
// more (pty_output_idle), since a wake-up costs the reader more than all else it does for a chunk. A viewer
// whose queue refuses is evicted and gets "viewer_evicted" after what it has queued; a controller whose
// queue is full loses the chunk, and is dropped once it has accepted nothing for the stall limit (5 s).
// Each writer thread is a sender of its own on its connection's writer: when that client's queue is full
// it waits for its turn, which comes with the client's reads whatever else is written to the client, so a
// viewer is evicted for its own client's slowness only, not for a stream's traffic on the same client.
// A writer waiting for its turn ends when the session lets it go (eviction, detach, a new controller), not
// when the session ends: what the session queued before its end still reaches a client that reads. A
// client that takes nothing for the stall limit after the end loses the rest: its viewer writer ends with
// "viewer_evicted", its controller writer as a dropped controller's does.
//
// Thread-safety and lock order: the session table, then one session (`LockedSession::mu`), then a
// connection's ConnWriter, which is held for one frame only. Every BrokerSession method below is called
// with the session's lock held; none of them writes a frame (they only offer to queues), and the exit
// watcher copies the writers out before writing. Writer threads hold only their ConnWriter's lock (inside
// their own queue's while they ask for a turn). The table-then-session order is declared on the mutexes
// and checked by clang; the ConnWriter's lock is taken inside its calls, which the analysis cannot order
// against a caller's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/broker/connwriter.hpp"
#include "daemon/session/inject.hpp"
#include "daemon/session/input_queue.hpp"
#include "daemon/session/session_queue.hpp"
#include "ipc/attach.hpp"
#include "ipc/frame.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace kiv::session {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using broker::ConnWriterRef;
// The body of one frame as envelope JSON text, written once and shared by every queue it is offered to.
using FrameText = std::shared_ptr<const std::string>;

// One logged chunk of output, immutable.
struct OutputChunk {
  std::uint64_t seq = 0;
  Bytes bytes;
};
using OutputChunkRef = std::shared_ptr<const OutputChunk>;

// A chunk on its way to the attachments it was offered to, with its "output" frame text, which text()
// writes once, on whichever writer thread asks first.
class OutputFrame {
 public:
  OutputFrame(std::uint64_t session_id, OutputChunkRef chunk)
      : session_id_(session_id), chunk_(std::move(chunk)) {}
  const std::string& text() const;

 private:
  const std::uint64_t session_id_;
  const OutputChunkRef chunk_;
  mutable std::once_flag text_once_;
  mutable std::string text_;
};

// What an attachment's writer sends: an output chunk or another event's text.
struct Outgoing {
  std::shared_ptr<const OutputFrame> output;
  FrameText event;
  // The frame body; null for an event that could not be written.
  const std::string* body() const { return output ? &output->text() : event.get(); }
};

inline constexpr std::size_t CONTROLLER_QUEUE_CAPACITY = 4096;
inline constexpr std::size_t VIEWER_QUEUE_CAPACITY = 256;
inline constexpr std::size_t VIEWER_CAP = 32;
inline constexpr Clock::duration CONTROLLER_STALL_LIMIT = std::chrono::seconds(5);
inline constexpr std::size_t OUTPUT_WAKE_BATCH = 16;
// A writer thread sends what has queued up for it in one write of at most this many frames or bytes, so
// its client is woken once for all of them.
inline constexpr std::size_t WRITE_BATCH_FRAMES = 16;
inline constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;

// The clock and the stall limit a session uses; tests put in their own.
struct SessionTiming {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Clock::duration stall_limit = CONTROLLER_STALL_LIMIT;
};

struct ControllerItem {
  enum class Kind { Output, Event };
  Kind kind = Kind::Output;
  Outgoing frame;
  std::uint64_t seq = 0;  // Output only
};

struct Controller {
  Sender<ControllerItem> tx;
  std::optional<std::string> by;
  Clock::time_point last_ok;
  ConnWriterRef conn;
  std::shared_ptr<std::atomic<bool>> let_go;  // set when the session lets its writer go before its end
};

struct Viewer {
  Sender<Outgoing> tx;
  ConnWriterRef conn;
  std::shared_ptr<std::atomic<bool>> evicted;
  std::shared_ptr<std::atomic<bool>> let_go;  // set when the session lets its writer go before its end
};

struct OutputLog {
  std::deque<OutputChunkRef> chunks;  // oldest first
  std::size_t capacity = 0;
  std::uint64_t next_seq = 0;
};

// Process-wide trace counters (advanced only while tracing is on), besides broker::drain_appends.
extern std::atomic<std::uint64_t> acquire_wait_total_us;
extern std::atomic<std::uint64_t> acquire_wait_max_us;
extern std::atomic<std::uint64_t> total_evicted;
extern std::atomic<std::uint64_t> ctrl_ok;
extern std::atomic<std::uint64_t> ctrl_drop;

class BrokerSession {
 public:
  BrokerSession(std::uint64_t session_id, std::size_t backlog_capacity, std::string endpoint,
                std::uint16_t rows, std::uint16_t cols, SessionTiming timing = {});

  std::uint64_t session_id() const { return session_id_; }
  const std::string& endpoint() const { return endpoint_; }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  const OutputLog& log() const { return log_; }
  std::size_t viewer_count() const { return viewers_.size(); }
  bool has_controller() const { return controller_.has_value(); }
  std::uint64_t resume_seq() const { return resume_seq_->load(std::memory_order_acquire); }

  // The attach rules of "subscribe"; starts the writer thread of what it attaches.
  attach::SubscribeOutcome attach(const ConnWriterRef& conn, std::uint64_t from_seq,
                                  attach::AttachIntent intent, const std::optional<std::string>& by);
  // Frees the controller slot when `conn` holds it and removes every viewer of `conn` (no
  // "viewer_evicted" for them).
  void detach_conn(const ConnWriterRef& conn);
  bool is_controller(const ConnWriterRef& conn) const;
  std::optional<std::string> controller_by() const;
  // Stores the size and offers "size" to every viewer (not to the controller).
  void apply_resize(std::uint16_t rows, std::uint16_t cols);

  void add_viewer(const ConnWriterRef& conn, std::uint64_t from_seq);
  void attach_controller(const ConnWriterRef& conn, std::optional<std::string> by, std::uint64_t from_seq);
  void detach_controller();
  // Ends the controller's writer thread without a word to its client.
  void release_controller();
  void drop_stalled_controller(std::uint64_t generation);
  void publish_viewer_count();
  void publish_driven_by();
  // The controller's writer, if any, then every viewer's.
  std::vector<ConnWriterRef> all_writers() const;

  // OutputLog::append: logs the chunk and offers it to every attachment. Gives (stalled, generation):
  // stalled when the controller should be dropped (see drop_stalled_controller). The offers are quiet;
  // every OUTPUT_WAKE_BATCH-th append wakes the writers.
  std::pair<bool, std::uint64_t> append(std::span<const std::uint8_t> chunk);
  // Wakes every writer thread for the chunks offered since the last wake.
  void wake_writers();

 private:
  std::pair<bool, std::uint64_t> offer_chunk(std::span<const std::uint8_t> chunk);
  void evict(const std::vector<std::uint64_t>& ids);

  const std::uint64_t session_id_;
  const std::string endpoint_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  OutputLog log_;
  std::optional<Controller> controller_;
  std::shared_ptr<std::atomic<std::uint64_t>> controller_generation_;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq_;
  std::map<std::uint64_t, Viewer> viewers_;
  std::uint64_t next_viewer_id_ = 0;
  std::size_t unwoken_chunks_ = 0;  // appended since the last wake_writers
  SessionTiming timing_;
};

// A BrokerSession behind its own lock, shared by the table entry, the output sink and the exit watcher.
struct LockedSession {
  Mutex mu;
  BrokerSession s KIV_GUARDED_BY(mu);
  template <class... A>
  explicit LockedSession(A&&... a) : s(std::forward<A>(a)...) {}
};
using SessionRef = std::shared_ptr<LockedSession>;

// The output reader's sink: appends the chunk under the session lock, then drops a stalled controller.
void pty_output_sink(const SessionRef& session, std::span<const std::uint8_t> chunk);
// The output reader's idle hook: wakes the writers for what it appended.
void pty_output_idle(const SessionRef& session);

// A row of the session table. Destroyed outside the table lock: its destructor may close a pty.
struct SessionEntry {
  std::string endpoint;
  pty::PtySessionRef pty;
  input::InputWriterRef input;
  reader::PtyReader reader;
  SessionRef session;
  inject::TranslationHandleRef translation;  // null without a translation program
};

struct SessionTable {
  Mutex mu KIV_ACQUIRED_BEFORE(LockedSession::mu);
  std::map<std::uint64_t, SessionEntry> entries KIV_GUARDED_BY(mu);
};
using SessionTableRef = std::shared_ptr<SessionTable>;

// Starts the detached thread that waits for the program's end, stops the session's input writer (what is
// queued is dropped), sends "exit" to every attached client and removes the session's entry from the
// table.
void start_exit_watcher(pty::PtySessionRef pty, SessionRef session, std::uint64_t session_id,
                        SessionTableRef table);

}  // namespace kiv::session
