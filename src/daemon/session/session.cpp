/*
 * Numbers and logs each chunk of terminal output and fans it out to one controller and the viewers
 * over bounded queues, each drained by a detached thread that writes to its client's connection.
 * The session side runs under the session's lock and offers without waiting; it shares with the
 * threads their queues, the let_go and evicted flags, and the controller's generation and resume
 * counters. To let an attachment go, the session sets the flags first and closes the queue after.
 * When the program ends, a watcher stops the input, sends "exit" and then takes the session out of
 * the table.
 */
#include "daemon/session/session.hpp"

#include <fmt/format.h>

#include "daemon/session/detached.hpp"
#include "ipc/msg.hpp"
#include "platform/diag.hpp"
#include "platform/fatal.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace kiv::session {

std::atomic<std::uint64_t> acquire_wait_total_us{0};
std::atomic<std::uint64_t> acquire_wait_max_us{0};
std::atomic<std::uint64_t> total_evicted{0};
std::atomic<std::uint64_t> ctrl_ok{0};
std::atomic<std::uint64_t> ctrl_drop{0};

namespace {

using broker::ConnWriter;

std::uint64_t appends_now() {
  return broker::drain_appends.load(std::memory_order_relaxed);
}

// A writer thread's place among its connection's senders, for as long as the thread runs: its turns wake
// the thread wherever it waits on its queue.
class SenderSlot {
 public:
  template <class T>
  SenderSlot(ConnWriterRef conn, const Receiver<T>& rx)
      : conn_(std::move(conn)), id_(conn_->add_sender(rx.waker())) {}
  ~SenderSlot() { conn_->remove_sender(id_); }
  SenderSlot(const SenderSlot&) = delete;
  SenderSlot& operator=(const SenderSlot&) = delete;
  ConnWriter::SenderId id() const { return id_; }

 private:
  // Must stay declared before id_: members are initialised in declaration order, and id_ gets its
  // value by a call through conn_.
  ConnWriterRef conn_;
  ConnWriter::SenderId id_;
};

// The envelope's frame text; null when it cannot be written (a writer that meets it ends, as on a failed
// send).
FrameText text_of(const frame::Envelope& env) {
  auto body = env.to_json();
  if (!body) return nullptr;
  return std::make_shared<const std::string>(std::move(*body));
}

// What ends a writer's wait for its turn besides the turn: the session letting the writer go (`let_go`),
// or, once the session ended, its client taking nothing for `after_end` (the stall limit a controller is
// dropped at), which leaves the rest unwritten (`abandoned`). A session that ended lets nobody go: what
// it queued still reaches a client that reads, after its "exit" if need be.
struct TurnWait {
  const std::atomic<bool>& let_go;
  Clock::duration after_end;
  bool abandoned = false;
};

// Sends, and while the connection has no room for this sender waits (on this thread only) for its turn.
// False when the frame will never go: the connection is gone, or the wait ended as `wait` says.
template <class T, class Send>
bool send_or_stall(const ConnWriterRef& conn, const SenderSlot& me, Receiver<T>& rx, TurnWait& wait,
                   Send send, ConnWriter::Sent& last) {
  for (;;) {
    last = send();
    // Full is the one answer that leads to a wait; Written ends the loop with true and any other
    // answer with false. The caller can read which it was from `last`.
    if (last != ConnWriter::Sent::Full) return last == ConnWriter::Sent::Written;
    const auto turn =
        rx.wait_until_ready([&] { return conn->has_turn(me.id()); },
                            [&] { return wait.let_go.load(std::memory_order_acquire); }, wait.after_end);
    // A turn is no promise that the frame fits, so the send is simply tried again and may come
    // back Full once more.
    if (turn == Receiver<T>::Turn::Ready) continue;
    wait.abandoned = turn == Receiver<T>::Turn::Abandoned;
    return false;
  }
}

// Takes `first` and whatever is queued behind it, within the write batch bounds, into `batch`, with the
// frame bodies in `bodies`. False when an item has no body: the batch ends before it, and the writer ends
// once it has sent the batch, as on a failed send.
template <class T, class BodyOf>
bool gather(Receiver<T>& rx, T first, std::vector<T>& batch, std::vector<std::string_view>& bodies,
            BodyOf body_of) {
  batch.clear();
  bodies.clear();
  std::size_t bytes = 0;
  std::optional<T> item(std::move(first));
  // try_recv does not wait, so a batch holds only what is queued at this moment and a lone item
  // goes out at once.
  while (item) {
    const std::string* body = body_of(*item);
    if (!body) return false;
    bytes += body->size();
    bodies.push_back(*body);
    batch.push_back(std::move(*item));  // the body lives in a shared record, so the view stays valid
    // The bounds are checked after adding, so the last frame may pass the byte bound: 200000 bytes
    // followed by 100000 go out together as 300000, over the 262144 limit. This also lets a single
    // frame larger than the bound through.
    if (batch.size() >= WRITE_BATCH_FRAMES || bytes >= WRITE_BATCH_BYTES) break;
    item = rx.try_recv();
  }
  return true;
}

// Sends the batch, waiting as send_or_stall does whenever the connection takes only part of it; `done`
// tells how many of its frames went.
template <class T>
bool send_batch_or_stall(const ConnWriterRef& conn, const SenderSlot& me, Receiver<T>& rx, TurnWait& wait,
                         std::span<const std::string_view> bodies, ConnWriter::Sent& last,
                         std::size_t& done) {
  done = 0;
  return send_or_stall(
      conn, me, rx, wait,
      [&] {
        std::size_t accepted = 0;
        // Each retry offers only what is left. With 5 bodies, if the first call accepts 3 and
        // answers Full, `done` becomes 3 and the next call offers the last 2, so no frame is sent
        // twice.
        const auto sent = conn->send_texts_as(me.id(), bodies.subspan(done), accepted);
        done += accepted;
        return sent;
      },
      last);
}

// Sends the backlog frame by frame, then the live queue in batches, and last the eviction notice
// if one is due. The notice comes from here, not from the session, so that it follows the frames
// this thread has already written.
void viewer_writer_loop(ConnWriterRef conn, std::uint64_t session_id, std::vector<Outgoing> backlog,
                        Receiver<Outgoing> rx, std::shared_ptr<std::atomic<bool>> evicted,
                        std::shared_ptr<std::atomic<bool>> let_go, Clock::duration after_end) {
  // Built before the first send, because each send names its sender id, and removed from the
  // connection on every way out of the function.
  const SenderSlot me(conn, rx);
  TurnWait wait{*let_go, after_end};
  ConnWriter::Sent last = ConnWriter::Sent::Written;
  const auto send = [&](const Outgoing& out) {
    const std::string* body = out.body();
    if (!body) {
      // Marks the writer as failed, so that no eviction notice is sent after a frame that could
      // not be built.
      last = ConnWriter::Sent::Failed;
      return false;
    }
    return send_or_stall(
        conn, me, rx, wait, [&] { return conn->send_text_as(me.id(), *body); }, last);
  };
  const auto run = [&] {
    for (const auto& out : backlog) {
      if (!send(out)) return;
    }
    // Releases the replayed chunks now; otherwise this thread would keep them in memory for as
    // long as the viewer stays, even after the log has dropped them.
    backlog.clear();
    std::vector<Outgoing> batch;
    std::vector<std::string_view> bodies;
    while (auto out = rx.recv()) {
      const bool whole =
          gather(rx, std::move(*out), batch, bodies, [](const Outgoing& o) { return o.body(); });
      std::size_t done = 0;
      // `bodies` is empty when the very first item had no text; the send is then skipped and
      // `whole` ends the writer just below.
      if (!bodies.empty() && !send_batch_or_stall(conn, me, rx, wait, std::span(bodies), last, done)) return;
      if (!whole) {
        last = ConnWriter::Sent::Failed;
        return;
      }
    }
  };
  // The sending is a lambda so that its early returns still arrive at the eviction check below.
  run();
  // A viewer stalled on a full connection is let go by eviction too, and one whose client took nothing
  // for the stall limit after the session's end is evicted then; the notice follows what was written.
  if (last != ConnWriter::Sent::Failed && (wait.abandoned || evicted->load(std::memory_order_acquire)))
    (void)conn->send_past_bound(msg::viewer_evicted_envelope(session_id));
}

// The program is gone: what is queued for it would wait for a reader that never comes.
void stop_input(SessionTable& table, std::uint64_t session_id) {
  // The reference is copied out under the table lock and stop is called after the lock is
  // released, so other users of the table do not wait for it. A session already gone from the
  // table is ignored.
  input::InputWriterRef input;
  {
    MutexLock lock(table.mu);
    auto it = table.entries.find(session_id);
    if (it != table.entries.end()) input = it->second.input;
  }
  if (input) input->stop();
}

// Raises `a` to at least `v` and never lowers it: 10 raised to 7 stays 10. A failed exchange
// reloads `cur`, so the loop ends as soon as another thread has stored a value that is high
// enough.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_acquire);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void controller_writer_loop(std::uint64_t session_id, ConnWriterRef conn, std::vector<OutputChunkRef> backlog,
                            Receiver<ControllerItem> rx,
                            std::shared_ptr<std::atomic<std::uint64_t>> resume_seq,
                            std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t mine,
                            std::shared_ptr<std::atomic<bool>> let_go, Clock::duration after_end) {
  const SenderSlot me(conn, rx);
  TurnWait wait{*let_go, after_end};
  ConnWriter::Sent last = ConnWriter::Sent::Written;
  // Turns false once a later attach_controller has raised the generation. It goes along with each
  // backlog send, since a long replay may still be running when another controller takes over.
  const auto still_current = [&] { return generation->load(std::memory_order_acquire) == mine; };
  for (const auto& chunk : backlog) {
    const std::string text = msg::output_frame_text(session_id, chunk->seq, chunk->bytes);
    if (!send_or_stall(
            conn, me, rx, wait, [&] { return conn->send_text_as(me.id(), text, still_current); }, last))
      return;
    // A replay may start below what an earlier controller already received, so the mark is only
    // raised: with the mark at 50, replaying chunk 20 leaves it at 50.
    raise_to(*resume_seq, chunk->seq + 1);
  }
  backlog.clear();
  std::vector<ControllerItem> batch;
  std::vector<std::string_view> bodies;
  while (auto item = rx.recv()) {
    const bool whole =
        gather(rx, std::move(*item), batch, bodies, [](const ControllerItem& i) { return i.frame.body(); });
    std::size_t done = 0;
    const bool sent =
        bodies.empty() || send_batch_or_stall(conn, me, rx, wait, std::span(bodies), last, done);
    // Runs before the checks for failure below, so frames that did go out are counted even when
    // the rest of the batch did not.
    for (std::size_t i = 0; i < done; ++i) {
      if (batch[i].kind != ControllerItem::Kind::Output) continue;
      std::uint64_t expected = batch[i].seq;
      // Advances only if the mark stands exactly at this chunk, so it stops at the first gap. With
      // the mark at 7, sending 7 makes it 8; if chunk 8 was lost to a full queue, sending 9 finds
      // 8 instead of 9 and leaves the mark, and a client resuming there asks for chunk 8 again.
      resume_seq->compare_exchange_strong(expected, batch[i].seq + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
    }
    if (!sent) return;
    if (!whole) return;
  }
}

}  // namespace

const std::string& OutputFrame::text() const {
  std::call_once(text_once_,
                 [this] { text_ = msg::output_frame_text(session_id_, chunk_->seq, chunk_->bytes); });
  return text_;
}

BrokerSession::BrokerSession(std::uint64_t session_id, std::size_t backlog_capacity, std::string endpoint,
                             std::uint16_t rows, std::uint16_t cols, SessionTiming timing)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      controller_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      timing_(std::move(timing)) {
  log_.capacity = backlog_capacity;
}

// The caller holds the session's lock from the copy of the log until the viewer is in the map, so
// no chunk can fall between backlog and queue or appear in both.
void BrokerSession::add_viewer(const ConnWriterRef& conn, std::uint64_t from_seq) {
  const std::uint64_t id = next_viewer_id_++;
  std::vector<Outgoing> backlog;
  // The size goes first, so the client knows the screen's dimensions before it gets any output.
  backlog.push_back(Outgoing{nullptr, text_of(msg::size_envelope(session_id_, rows_, cols_))});
  for (const auto& chunk : log_.chunks) {
    if (chunk->seq >= from_seq)
      backlog.push_back(Outgoing{std::make_shared<const OutputFrame>(session_id_, chunk), nullptr});
  }
  // The backlog is handed to the thread directly and takes no room in this queue, so a long replay
  // does not by itself fill it.
  auto [tx, rx] = make_queue<Outgoing>(VIEWER_QUEUE_CAPACITY);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  // Both flags are shared with the thread, because the Viewer entry holding the session's copies
  // is erased while the thread may still be reading them.
  detached::start("viewer writer", [conn, sid = session_id_, backlog = std::move(backlog), rx = std::move(rx),
                                    evicted, let_go, limit = timing_.stall_limit]() mutable {
    viewer_writer_loop(std::move(conn), sid, std::move(backlog), std::move(rx), std::move(evicted),
                       std::move(let_go), limit);
  });
  viewers_.emplace(id, Viewer{std::move(tx), conn, std::move(evicted), std::move(let_go)});
}

void BrokerSession::attach_controller(const ConnWriterRef& conn, std::optional<std::string> by,
                                      std::uint64_t from_seq) {
  release_controller();  // the old writer ends; its client is not told
  // fetch_add returns the old value, so the first controller gets generation 1. Each attach has
  // its own number, which lets a late report about an earlier controller be told apart.
  const std::uint64_t generation = controller_generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
  std::vector<OutputChunkRef> backlog;
  for (const auto& chunk : log_.chunks) {
    if (chunk->seq >= from_seq) backlog.push_back(chunk);
  }
  auto [tx, rx] = make_queue<ControllerItem>(CONTROLLER_QUEUE_CAPACITY);
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  detached::start(
      "controller writer",
      [sid = session_id_, conn, backlog = std::move(backlog), rx = std::move(rx), resume = resume_seq_,
       gen = controller_generation_, generation, let_go, limit = timing_.stall_limit]() mutable {
        controller_writer_loop(sid, std::move(conn), std::move(backlog), std::move(rx), std::move(resume),
                               std::move(gen), generation, std::move(let_go), limit);
      });
  // last_ok starts at the present time, so a new controller has the whole stall limit before a
  // full queue can get it dropped.
  controller_.emplace(Controller{std::move(tx), std::move(by), timing_.now(), conn, std::move(let_go)});
  publish_driven_by();
}

void BrokerSession::release_controller() {
  if (!controller_) return;
  // Set before its queue closes, so a writer waiting for its turn ends rather than sends on.
  controller_->let_go->store(true, std::memory_order_release);
  controller_.reset();
}

void BrokerSession::detach_controller() {
  if (!controller_) return;
  release_controller();
  publish_driven_by();
}

void BrokerSession::drop_stalled_controller(std::uint64_t generation) {
  // The session's lock was released between the append that reported the stall and this call. If a
  // new controller has attached meanwhile, the generations differ and the newcomer is kept.
  if (controller_generation_->load(std::memory_order_acquire) == generation) detach_controller();
}

// Having no controller and having one without a label are published alike, as no value.
void BrokerSession::publish_driven_by() {
  if (endpoint_.empty()) return;
  auto dir = perch::mind_dir(endpoint_);
  if (!dir) return;
  (void)info::update_info_value(*dir, controller_ ? controller_->by : std::nullopt);
}

void BrokerSession::publish_viewer_count() {
  if (endpoint_.empty()) return;
  auto dir = perch::mind_dir(endpoint_);
  if (!dir) return;
  (void)info::update_info_int(*dir, static_cast<std::uint32_t>(viewers_.size()));
}

// Returns owning references, so the caller can write to the connections after giving up the
// session's lock. A connection with several attachments appears once for each.
std::vector<ConnWriterRef> BrokerSession::all_writers() const {
  std::vector<ConnWriterRef> out;
  if (controller_) out.push_back(controller_->conn);
  for (const auto& [id, v] : viewers_) out.push_back(v.conn);
  return out;
}

void BrokerSession::evict(const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    // Stored before let_go and before the queue closes: whichever of the two ends the writer, it
    // then finds `evicted` set and sends the notice.
    it->second.evicted->store(true, std::memory_order_release);
    it->second.let_go->store(true, std::memory_order_release);
    viewers_.erase(it);  // closes its queue
  }
}

std::pair<bool, std::uint64_t> BrokerSession::append(std::span<const std::uint8_t> chunk) {
  const auto r = offer_chunk(chunk);
  // Counted after the offer, so the chunk that completes the batch is covered by the wake-up it
  // causes: 15 chunks wait quietly, and the 16th wakes the writers and restarts the count.
  if (++unwoken_chunks_ >= OUTPUT_WAKE_BATCH) wake_writers();
  return r;
}

void BrokerSession::wake_writers() {
  unwoken_chunks_ = 0;
  if (controller_) controller_->tx.wake();
  for (auto& [id, v] : viewers_) v.tx.wake();
}

// Logs the chunk, offers it to the viewers and then to the controller. The first value returned is
// true when the controller should be dropped; the drop is left to the caller, which passes the
// generation back to name the controller that was meant.
std::pair<bool, std::uint64_t> BrokerSession::offer_chunk(std::span<const std::uint8_t> chunk) {
  broker::wedge_trace(
      fmt::format("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)", session_id_,
                  log_.next_seq, chunk.size()));
  const bool trace = broker::wedge_trace_enabled();
  const std::uint64_t seq = log_.next_seq++;
  auto logged = std::make_shared<const OutputChunk>(OutputChunk{seq, Bytes(chunk.begin(), chunk.end())});
  // With a capacity of 3 and chunks 4, 5 and 6 logged, adding 7 leaves 5, 6 and 7. The frame below
  // holds its own reference, so attached clients are still offered the chunk even if the capacity
  // is 0 and the log drops it at once.
  log_.chunks.push_back(logged);
  while (log_.chunks.size() > log_.capacity) log_.chunks.pop_front();
  auto frame = std::make_shared<const OutputFrame>(session_id_, std::move(logged));

  if (!viewers_.empty()) {
    // Refusals are collected first because evict erases from the map that this loop walks.
    std::vector<std::uint64_t> refused;
    for (auto& [id, v] : viewers_) {
      if (v.tx.try_send_quiet(Outgoing{frame, nullptr}) != Offer::Accepted) refused.push_back(id);
    }
    if (!refused.empty()) {
      if (trace) {
        const std::uint64_t total =
            total_evicted.fetch_add(refused.size(), std::memory_order_relaxed) + refused.size();
        diag::linef(
            "WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})",
            refused.size(), seq, total, appends_now());
      }
      evict(refused);
      publish_viewer_count();
    }
  }

  const auto now = timing_.now();
  const std::uint64_t generation = controller_generation_->load(std::memory_order_acquire);
  if (!controller_) return {false, generation};
  switch (controller_->tx.try_send_quiet(
      ControllerItem{ControllerItem::Kind::Output, Outgoing{std::move(frame), nullptr}, seq})) {
    case Offer::Accepted:
      controller_->last_ok = now;
      if (trace) {
        const std::uint64_t ok = ctrl_ok.fetch_add(1, std::memory_order_relaxed) + 1;
        if (ok % 2000 == 0) {
          diag::linef("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok,
                      ctrl_drop.load(std::memory_order_relaxed), appends_now());
        }
      }
      return {false, generation};
    case Offer::Closed:
      // A closed queue will take nothing more, so the drop is asked for at once, without regard to
      // the stall limit.
      return {true, generation};
    case Offer::Full:
      break;
  }
  // The clock can be supplied from outside, so a time before last_ok counts as no idle time. With
  // last_ok at 10 s and a limit of 5 s, a full queue at 12 s only costs the chunk, while one at 15
  // s reports a stall.
  const auto idle = now > controller_->last_ok ? now - controller_->last_ok : Clock::duration::zero();
  if (idle >= timing_.stall_limit) return {true, generation};
  if (trace) {
    const std::uint64_t before = ctrl_drop.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t drops = before + 1;
    if (before == 0 || drops % 2000 == 0) {
      diag::linef(
          "WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})",
          drops, appends_now());
    }
  }
  return {false, generation};
}

attach::SubscribeOutcome BrokerSession::attach(const ConnWriterRef& conn, std::uint64_t from_seq,
                                               attach::AttachIntent intent,
                                               const std::optional<std::string>& by) {
  using attach::SubscribeOutcome;
  // Every way in as a viewer meets the one cap, whatever the intent and labels that led there.
  const auto as_viewer = [&] {
    if (viewers_.size() >= VIEWER_CAP) return SubscribeOutcome::busy_controlled("viewer cap reached");
    add_viewer(conn, from_seq);
    publish_viewer_count();
    return SubscribeOutcome::viewer();
  };
  if (intent == attach::AttachIntent::Viewer) return as_viewer();
  // The same label takes the slot over without any notice to the old client, as on a reconnect.
  // Two missing labels compare equal too, so past this point at least one side has a label.
  if (!controller_ || controller_->by == by) {
    attach_controller(conn, by, from_seq);
    return SubscribeOutcome::controller();
  }
  // A caller without a label never displaces a labelled controller, not even with the Take intent;
  // it becomes a viewer instead.
  if (!by) return as_viewer();
  // An unlabelled controller gives way to any labelled caller that did not ask to be a viewer,
  // whether or not it asked to take control.
  if (!controller_->by) {
    attach_controller(conn, by, from_seq);
    return SubscribeOutcome::controller();
  }
  // The displaced event is offered before attach_controller closes the old queue, which could not
  // take it afterwards. If that queue is full the event is lost and the takeover goes on.
  if (intent == attach::AttachIntent::Take) {
    (void)controller_->tx.try_send(
        ControllerItem{ControllerItem::Kind::Event,
                       Outgoing{nullptr, text_of(msg::displaced_envelope(session_id_, *by))}, 0});
    attach_controller(conn, by, from_seq);
    return SubscribeOutcome::took_control();
  }
  // Control is held under another label and the caller did not ask to take it, so nothing is
  // attached and the answer names the holder.
  return SubscribeOutcome::busy_controlled(*controller_->by);
}

void BrokerSession::detach_conn(const ConnWriterRef& conn) {
  if (is_controller(conn)) detach_controller();
  const std::size_t before = viewers_.size();
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (it->second.conn == conn) {
      // Only let_go is set, not `evicted`, so the writer ends without sending an eviction notice
      // to a client that is leaving.
      it->second.let_go->store(true, std::memory_order_release);
      it = viewers_.erase(it);
    } else {
      ++it;
    }
  }
  if (viewers_.size() != before) publish_viewer_count();
}

bool BrokerSession::is_controller(const ConnWriterRef& conn) const {
  return controller_ && controller_->conn == conn;
}

std::optional<std::string> BrokerSession::controller_by() const {
  return controller_ ? controller_->by : std::nullopt;
}

void BrokerSession::apply_resize(std::uint16_t rows, std::uint16_t cols) {
  // Stored even when nobody is watching, because add_viewer sends these values to whoever comes
  // later.
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  const Outgoing size{nullptr, text_of(msg::size_envelope(session_id_, rows, cols))};
  std::vector<std::uint64_t> refused;
  for (auto& [id, v] : viewers_) {
    // An ordinary try_send, not the quiet one used for output, so a resize need not wait for the
    // next batch of chunks to wake the viewers. A viewer that refuses is evicted just as for
    // output.
    if (v.tx.try_send(size) != Offer::Accepted) refused.push_back(id);
  }
  if (refused.empty()) return;
  evict(refused);
  publish_viewer_count();
}

void pty_output_sink(const SessionRef& session, std::span<const std::uint8_t> chunk) {
  std::pair<bool, std::uint64_t> r;
  if (broker::wedge_trace_enabled()) {
    // Read before the lock is requested, so `waited` is the time this thread spent getting the
    // session's lock. The timing is done only while tracing is on.
    const auto t0 = Clock::now();
    MutexLock lock(session->mu);
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    const std::uint64_t appends = broker::drain_appends.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t total = acquire_wait_total_us.fetch_add(waited, std::memory_order_relaxed) + waited;
    std::uint64_t max = acquire_wait_max_us.load(std::memory_order_relaxed);
    while (waited > max &&
           !acquire_wait_max_us.compare_exchange_weak(max, waited, std::memory_order_relaxed)) {
    }
    if (appends % 2000 == 0) {
      diag::linef("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}", appends,
                  total, acquire_wait_max_us.load(std::memory_order_relaxed));
    }
    r = session->s.append(chunk);
  } else {
    MutexLock lock(session->mu);
    r = session->s.append(chunk);
  }
  if (r.first) {
    // append has already released the lock, so it is taken again here; the generation in r.second
    // covers whatever changed in between.
    MutexLock lock(session->mu);
    session->s.drop_stalled_controller(r.second);
  }
}

// Without this call, the chunks of a burst that ends short of a full wake batch could sit in the
// queues until more output came.
void pty_output_idle(const SessionRef& session) {
  MutexLock lock(session->mu);
  session->s.wake_writers();
}

void start_exit_watcher(pty::PtySessionRef pty, SessionRef session, std::uint64_t session_id,
                        SessionTableRef table) {
  detached::start("exit watcher", [pty = std::move(pty), session = std::move(session), session_id,
                                   table = std::move(table)]() mutable {
    const auto code = pty->wait();
    stop_input(*table, session_id);
    // Without an exit code no "exit" event is sent, but the session is still removed from the
    // table below.
    if (code) {
      const frame::Envelope env = msg::envelope_of("exit", msg::ExitEvent{session_id, *code}, "ExitEvent");
      std::vector<ConnWriterRef> writers;
      {
        MutexLock lock(session->mu);
        // Only the references are copied under the session's lock. The frames are written after it
        // is released, so a connection's lock is not taken while the session is held.
        writers = session->s.all_writers();
      }
      // Past the bound: a client that is behind still learns of the end once it catches up.
      for (const auto& w : writers) (void)w->send_past_bound(env);
    }
    std::map<std::uint64_t, SessionEntry>::node_type removed;
    {
      // The table lock is taken only now, after the session's lock has been released, so the two
      // are not nested here and the table-before-session order holds.
      MutexLock lock(table->mu);
      removed = table->entries.extract(session_id);
    }
    // `removed` (and with it the entry's pty and session references) goes here, outside the table lock.
  });
}

}  // namespace kiv::session
