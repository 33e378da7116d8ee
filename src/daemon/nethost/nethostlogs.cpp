/*
 * Numbers presence events and received stream chunks and offers them to a log's one subscriber
 * through a cursor that moves on only once an entry was taken. On a log with a gate, chunks go
 * from the append functions into the inbox, drain_inbox numbers them, and StreamLog::deliver
 * offers them, then the end. The receipt of a held chunk stays in unwritten_ until take_written
 * finds it written; release_through then turns its bytes from held to retained, and trim_retained
 * may drop it. A full subscriber, or a frame not yet written, registers the wake hook, so that
 * deliver can run again and carry on from the cursor.
 */
#include "daemon/nethost/nethostlogs.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "platform/diag.hpp"

namespace kiv::nethost {

std::atomic<std::uint64_t> TraceCounters::stream_appends{0};
std::atomic<std::uint64_t> TraceCounters::stream_append_wait_total_us{0};
std::atomic<std::uint64_t> TraceCounters::stream_append_wait_max_us{0};
std::atomic<std::uint64_t> TraceCounters::live_send_count{0};

namespace {

// A full subscriber asks to be told when it has room; the log is woken then.
void wait_for_room(Subscriber& sub, const LogHooks& hooks) {
  if (hooks.wake) sub.on_drain(hooks.wake);
}

// Offers an event built as an envelope: its receipt when taken. One that cannot be written as JSON is
// passed over, as if taken and written.
std::optional<Receipt> offer(Subscriber& sub, const frame::Envelope& env) {
  auto text = env.to_json();
  // An empty optional would read as "full": the cursor would stay on this event and nothing after
  // it would go out.
  if (!text) return Receipt{};
  return sub.try_send_text(*text);
}

}  // namespace

// ---- PresenceLog ----

void PresenceLog::emit(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  events_.push_back(msg::NetPresenceEvent{next_seq_++, std::move(kind), conn_id, std::move(remote_id_hex)});
  while (events_.size() > capacity_) events_.pop_front();
  deliver();
}

void PresenceLog::replay(SubscriberRef sub, std::uint64_t from_seq) {
  subscriber_ = std::move(sub);
  cursor_ = std::min(from_seq, next_seq_);
  deliver();
}

// Comparing writers lets a connection that replay() already replaced unsubscribe late without
// cutting off its successor.
void PresenceLog::unsubscribe(const void* writer) {
  if (subscriber_ && subscriber_->writer() == writer) subscriber_.reset();
}

void PresenceLog::deliver() {
  if (!subscriber_ || events_.empty()) return;
  // Events trimmed while the subscriber had no room are lost to it: with the cursor at 7 and the
  // oldest event 10, it goes on at 10.
  if (cursor_ < events_.front().seq) cursor_ = events_.front().seq;
  while (cursor_ < next_seq_) {
    // Seqs have no gaps, since emit() numbers in order and trims only at the front, so the
    // difference is the index: cursor 12 with front 10 is entry 2.
    const auto& ev = events_[cursor_ - events_.front().seq];
    if (!offer(*subscriber_, msg::net_presence_envelope(ev))) {
      // A closed writer takes nothing more: it is no subscriber any more.
      if (subscriber_->closed()) {
        subscriber_.reset();
      } else {
        wait_for_room(*subscriber_, hooks_);
      }
      return;
    }
    ++cursor_;
  }
}

// ---- StreamLog ----

StreamLog::StreamLog(std::uint64_t stream_id, std::uint64_t capacity)
    : StreamLog(stream_id, RetainLimits{capacity, RetainLimits{}.bytes},
                std::make_shared<FlowGate>(FlowBudgets{}), nullptr) {}

// `gate` must not be null, as close() uses it too. Without an account the log opens a stream on a
// connection of its own.
StreamLog::StreamLog(std::uint64_t stream_id, RetainLimits retain, std::shared_ptr<FlowGate> gate,
                     std::shared_ptr<FlowGate::Stream> account)
    : stream_id_(stream_id), retain_(retain), gate_(std::move(gate)), account_(std::move(account)) {
  if (!account_) account_ = gate_->open_stream(gate_->open_conn());
}

StreamLog::~StreamLog() {
  close();
}

void StreamLog::close() {
  gate_->close_stream(*account_);
  gate_->unretain(retained_bytes_);
  // The destructor calls close() again; with the count at zero the second unretain gives back
  // nothing twice.
  retained_bytes_ = 0;
  // The pump may outlive the record while it waits on a silent peer: nothing stays with it.
  closed_ = true;
  // Swapping with a temporary frees the deque's memory now, which clear() need not do.
  decltype(chunks_)().swap(chunks_);
  unwritten_.clear();
  eof_unwritten_.reset();
  subscriber_.reset();
}

void StreamLog::deliver_data(std::vector<std::uint8_t> bytes) {
  if (closed_) return;
  const std::uint64_t seq = next_seq_++;
  // Held here because release_through later releases the same number of bytes; append_held skips
  // this, its caller having done it.
  gate_->hold(*account_, bytes.size());
  chunks_.emplace_back(seq, std::move(bytes));
  if (!subscriber_) {
    // Despite the trace's wording the chunk stays logged and held, and a later replay offers it.
    if (broker::wedge_trace_enabled()) {
      diag::line(
          fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq));
    }
    return;
  }
  deliver();
}

void StreamLog::append_held(std::vector<std::uint8_t> bytes) {
  if (closed_) return;
  const std::uint64_t seq = next_seq_++;
  chunks_.emplace_back(seq, std::move(bytes));
  if (!subscriber_ && broker::wedge_trace_enabled()) {
    diag::line(
        fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq));
  }
}

void StreamLog::trace_live(std::uint64_t seq, bool ok) {
  // Skips replayed chunks and a live chunk that was refused before and is now offered again, so a
  // chunk counts once, with the result of its first offer.
  if (seq < live_from_ || seq < live_traced_) return;
  live_traced_ = seq + 1;
  const std::uint64_t count = TraceCounters::live_send_count.fetch_add(1) + 1;
  if (count == 1 || count % 256 == 0 || !ok) {
    diag::line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, seq,
                           count, ok));
  }
}

void StreamLog::deliver_eof(std::optional<std::string> error) {
  finished_ = true;
  end_error_ = std::move(error);
  if (subscriber_) {
    deliver();
  } else if (hooks_.settled) {
    // With a subscriber this call comes from take_written once the end is written, or from the
    // drop of that subscriber; with none, no delivery would make it.
    hooks_.settled();
  }
}

void StreamLog::replay(SubscriberRef sub, std::uint64_t from_seq) {
  // The outgoing subscriber's receipts are settled first: what it wrote is released, and the rest
  // stays held for the new one unless skipped below.
  if (subscriber_) {
    take_written();
    forget_unwritten();
  }
  subscriber_ = std::move(sub);
  eof_sent_ = false;
  error_sent_ = false;
  // A start beyond the end replays nothing and still gets every live chunk.
  cursor_ = std::min(from_seq, next_seq_);
  live_from_ = next_seq_;
  // What this subscriber chose to skip will not be read by anyone: it stops counting as held.
  release_through(cursor_);
  deliver();
}

void StreamLog::unsubscribe(const void* writer) {
  if (!subscriber_ || subscriber_->writer() != writer) return;
  drop_subscriber();
}

void StreamLog::drop_subscriber() {
  take_written();
  forget_unwritten();
  subscriber_.reset();
  if (hooks_.settled) hooks_.settled();
}

void StreamLog::drop_closed_subscriber() {
  drop_subscriber();
  if (hooks_.left) hooks_.left();
}

// Stops at the first receipt not yet written, so releases stay in seq order. With 4 and 5 written
// and 6 not, upto becomes 6 and chunk 6 stays held. The end counts only when no chunk is left
// before it.
void StreamLog::take_written() {
  std::uint64_t upto = released_upto_;
  while (!unwritten_.empty() && subscriber_->written(unwritten_.front().second)) {
    upto = unwritten_.front().first + 1;
    unwritten_.pop_front();
  }
  release_through(upto);
  if (eof_unwritten_ && unwritten_.empty() && subscriber_->written(*eof_unwritten_)) {
    eof_unwritten_.reset();
    read_to_end_ = true;
    if (hooks_.settled) hooks_.settled();
  }
}

void StreamLog::forget_unwritten() {
  // The next subscriber's replay starts from the first chunk this one's socket did not take.
  if (!unwritten_.empty()) cursor_ = unwritten_.front().first;
  unwritten_.clear();
  eof_unwritten_.reset();
  eof_sent_ = false;
}

bool StreamLog::refused() {
  if (subscriber_->closed()) {
    drop_closed_subscriber();
    return false;
  }
  wait_for_room(*subscriber_, hooks_);
  return true;
}

// Without this notice, bytes written after the last offer would stay held until something else ran
// deliver(). One notice at a time is enough: the deliver() it wakes asks for the next.
void StreamLog::await_written() {
  if (!hooks_.wake) return;
  if (!unwritten_.empty()) {
    subscriber_->on_written(unwritten_.front().second, hooks_.wake);
  } else if (eof_unwritten_) {
    subscriber_->on_written(*eof_unwritten_, hooks_.wake);
  }
}

// Offers chunks, then the error, then the end; a refusal returns at once, so nothing later
// overtakes what was refused. Receipts are taken before the closed check, so a writer that closed
// still gets credit for what it wrote.
void StreamLog::deliver() {
  if (!subscriber_) return;
  take_written();
  if (subscriber_->closed()) {
    drop_closed_subscriber();
    return;
  }
  // Chunks no longer retained are passed over, as a replay from before the log's start is.
  const std::uint64_t first = chunks_.empty() ? next_seq_ : chunks_.front().first;
  if (cursor_ < first) cursor_ = first;
  while (cursor_ < next_seq_) {
    const auto& [seq, bytes] = chunks_[cursor_ - chunks_.front().first];
    msg::write_net_stream_data_text(text_, stream_id_, seq, bytes);
    const auto receipt = subscriber_->try_send_text(text_);
    if (broker::wedge_trace_enabled()) trace_live(seq, receipt.has_value());
    if (!receipt) {
      // What went straight into the socket counts even while the rest waits for room.
      take_written();
      if (refused()) await_written();
      return;
    }
    // A retained chunk replayed was had already; the others count once their receipt says written.
    if (seq >= released_upto_) unwritten_.emplace_back(seq, *receipt);
    ++cursor_;
  }
  if (finished_ && end_error_ && !error_sent_) {
    if (!offer(*subscriber_, frame::stream_error_envelope(stream_id_, *end_error_))) {
      take_written();
      if (refused()) await_written();
      return;
    }
    error_sent_ = true;
  }
  if (finished_ && !eof_sent_) {
    // The end carries the seq after the last chunk: 3 after chunks 0 to 2, and 0 for a stream
    // without data.
    const auto receipt = offer(*subscriber_, msg::net_stream_eof_envelope(stream_id_, next_seq_));
    if (!receipt) {
      take_written();
      if (refused()) await_written();
      return;
    }
    eof_sent_ = true;
    // Once the end was read, a later replay's end is not tracked, so take_written does not report
    // it settled again.
    if (!read_to_end_) eof_unwritten_ = *receipt;
  }
  take_written();
  await_written();
}

// `seq_end` must not pass next_seq_. Chunks from released_upto_ on are never trimmed, so the index
// holds: with front 2, going from 4 to 6 releases entries 2 and 3.
void StreamLog::release_through(std::uint64_t seq_end) {
  if (seq_end <= released_upto_) return;
  for (auto i = released_upto_; i < seq_end; ++i) {
    const auto& bytes = chunks_[i - chunks_.front().first].second;
    gate_->release(*account_, bytes.size());
    retained_bytes_ += bytes.size();
    gate_->retain(bytes.size());
  }
  released_upto_ = seq_end;
  trim_retained();
}

// The chunk bound counts held chunks too, but only released ones go. With a bound of 4, chunks 0
// to 5 and released_upto_ at 3, chunks 0 and 1 go; with released_upto_ at 1 only chunk 0 does.
void StreamLog::trim_retained() {
  while (!chunks_.empty() && chunks_.front().first < released_upto_ &&
         (retained_bytes_ > retain_.bytes || chunks_.size() > retain_.chunks || gate_->over_retained())) {
    retained_bytes_ -= chunks_.front().second.size();
    gate_->unretain(chunks_.front().second.size());
    chunks_.pop_front();
  }
}

namespace {

void count_append_wait(std::chrono::steady_clock::time_point t0) {
  const std::uint64_t wait = micros_since(t0);
  TraceCounters::stream_appends.fetch_add(1);
  TraceCounters::stream_append_wait_total_us.fetch_add(wait);
  std::uint64_t max = TraceCounters::stream_append_wait_max_us.load();
  // A failed exchange reloads `max`: if wait is 40 and another thread has just stored 50, the loop
  // ends and 50 stays.
  while (wait > max && !TraceCounters::stream_append_wait_max_us.compare_exchange_weak(max, wait)) {
  }
}

}  // namespace

void drain_inbox(LockedStreamLog& log) {
  std::deque<std::vector<std::uint8_t>> taken;
  {
    // The inbox lock covers only the swap, so pumps hardly wait. The log's lock, held throughout,
    // keeps two drains from numbering their batches out of order.
    MutexLock lk(log.inbox_mu);
    taken.swap(log.inbox);
  }
  for (auto& bytes : taken) log.log.append_held(std::move(bytes));
}

LogFacts log_facts(const StreamLog& log) {
  LogFacts l;
  l.peer_ended = log.finished();
  l.read_to_end = log.fully_read();
  l.subscribed = log.subscribed();
  l.held_data = log.held_chunks() > 0;
  // Stays true after the chunks are trimmed, as next_seq never goes back.
  l.numbered = log.next_seq() > 0;
  return l;
}

void LockedStreamLog::deliver_pending() {
  MutexLock lk(mu);
  drain_inbox(*this);
  log.deliver();
}

void append_held_chunks(LockedStreamLog& log, std::vector<std::vector<std::uint8_t>> chunks) {
  const bool trace = broker::wedge_trace_enabled();
  const auto t0 = trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  {
    MutexLock lk(log.inbox_mu);
    if (trace) count_append_wait(t0);
    for (auto& c : chunks) log.inbox.push_back(std::move(c));
  }
  log.touch();
  // If the deliverer is gone, the chunks stay in the inbox until another drain.
  if (auto deliverer = log.deliverer.lock()) deliverer->schedule(log);
}

void append_stream_chunk(LockedStreamLog& log, std::vector<std::uint8_t> bytes) {
  const bool trace = broker::wedge_trace_enabled();
  const auto t0 = trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (log.gate) {
    // Held before the push, or a drain could release the bytes before they were counted. The
    // release goes through the log's own gate and account, so these must be the same ones.
    log.gate->hold(*log.account, bytes.size());
    {
      MutexLock lk(log.inbox_mu);
      if (trace) count_append_wait(t0);
      log.inbox.push_back(std::move(bytes));
    }
    log.touch();
    if (auto deliverer = log.deliverer.lock()) deliverer->schedule(log);
    return;
  }
  MutexLock lk(log.mu);
  if (trace) count_append_wait(t0);
  log.log.deliver_data(std::move(bytes));
}

}  // namespace kiv::nethost
