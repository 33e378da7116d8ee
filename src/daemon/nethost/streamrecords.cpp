#include "daemon/nethost/streamrecords.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "platform/diag.hpp"

namespace kiv::nethost {

namespace {

// The trace measures real waits.
using TraceClock = std::chrono::steady_clock;

// The record's facts; its log is read under the log's lock.
StreamFacts stream_facts(LockedStreamLog& locked, const NetStream& s, bool conn_gone)
    KIV_REQUIRES(locked.mu) {
  LogFacts l = log_facts(locked.log);
  l.held_data = l.held_data || !locked.inbox_empty();
  return nethost::stream_facts(l, s.send->finished.load(), s.send->sending.load() > 0, conn_gone,
                               locked.used->time());
}

// Sleeps until `until`, checks the records then due and starts the next wait when it is the one to.
asio::awaitable<void> reap_wait(std::weak_ptr<NetTables> weak, std::shared_ptr<const RoomClock> clock,
                                SteadyTime until) {
  co_await sleep_until(clock, until);
  auto t = weak.lock();
  if (!t) co_return;
  const auto now = t->clock->now();
  ReapQueue::Woken woken;
  {
    MutexLock lk(t->reaps_mu);
    woken = t->reaps.wake(until, now);
  }
  for (std::uint64_t id : woken.due) reap_if_done(t, id, now);
  if (woken.wait_until) t->rt->spawn(reap_wait(t, t->clock, *woken.wait_until));
}

// Hooks of a log: new chunks and resumed delivery go to the delivery thread, never the writer thread that
// reports the drain nor a runtime worker.
LogHooks stream_hooks(const std::shared_ptr<NetTables>& t, const std::shared_ptr<LockedStreamLog>& log,
                      std::uint64_t stream_id) {
  LogHooks h;
  h.wake = [d = std::weak_ptr<Deliverer>(t->deliverer), weak = std::weak_ptr<LockedStreamLog>(log)] {
    auto deliverer = d.lock();
    auto l = weak.lock();
    if (deliverer && l) deliverer->schedule(*l);
  };
  h.settled = [ex = t->rt->executor(), weak = std::weak_ptr<NetTables>(t), stream_id] {
    // Called under the log's lock: the reap itself runs later, on the runtime.
    asio::post(ex, [weak, stream_id] {
      if (auto tables = weak.lock()) schedule_reap(tables, stream_id, tables->clock->now());
    });
  };
  h.left = [ex = t->rt->executor(), weak = std::weak_ptr<NetTables>(t),
            weak_log = std::weak_ptr<LockedStreamLog>(log)] {
    // Called under the log's lock: the bound is looked at later, on the runtime.
    asio::post(ex, [weak, weak_log] {
      auto tables = weak.lock();
      auto l = weak_log.lock();
      if (tables && l) reader_left(*tables, *l);
    });
  };
  return h;
}

std::shared_ptr<FlowGate::Conn> conn_flow(NetTables& t, std::uint64_t conn_id) {
  MutexLock lk(t.conns_mu);
  auto it = t.conns.find(conn_id);
  if (it != t.conns.end() && it->second.flow) return it->second.flow;
  return t.gate->open_conn();
}

// What a subscriber is told of a stream the peer reset.
std::string reset_text(std::uint64_t stream_id, std::uint64_t code) {
  if (code == STREAM_DROPPED)
    return fmt::format("stream {} was reset by the peer: it dropped the stream without an answer", stream_id);
  if (code == SEND_ABANDONED)
    return fmt::format("stream {} was reset by the peer: its send made no progress within its bound",
                       stream_id);
  if (code == STREAM_REFUSED)
    return fmt::format("stream {} was reset by the peer: it refused the stream", stream_id);
  return fmt::format("stream {} was reset by the peer with code {}", stream_id, code);
}

// What a subscriber is told of a stream that ended before the peer finished it: the connection closed,
// timed out or went silent.
std::string cut_text(std::uint64_t stream_id, std::string_view cause) {
  return fmt::format("stream {} ended before the peer finished it: {}", stream_id, cause);
}

// Reads only while the budgets have room: the peer gets credit back only as its data is taken.
asio::awaitable<void> stream_read_pump(RecvHalf recv, std::shared_ptr<LockedStreamLog> log,
                                       std::shared_ptr<FlowGate> gate, std::shared_ptr<FlowGate::Stream> flow,
                                       std::uint64_t stream_id) {
  std::optional<std::string> why;  // what the end came with: the peer's reset, named
  if (auto* q = std::get_if<quic::RecvStream>(&recv)) {
    auto ex = co_await asio::this_coro::executor;
    // Each chunk is held as the strand hands it over, and the pass stops once the budgets are full, so
    // a batch takes no more than one chunk past them, as a single read would.
    for (;;) {
      if (!co_await FlowGate::wait_room(gate, flow)) break;
      auto more = [gate, flow, taken = std::size_t{0}](std::size_t bytes) mutable {
        taken += bytes;
        return gate->hold(*flow, bytes) && taken < READ_BATCH;
      };
      auto chunks = co_await q->read_chunks(READ_CHUNK, std::move(more));
      if (!chunks) {
        const auto& e = chunks.error();
        why = e.reset_code ? reset_text(stream_id, *e.reset_code) : cut_text(stream_id, e.text);
        break;
      }
      if (!*chunks) break;
      // The read completes on the endpoint's strand; leave it before the append, so the endpoint goes on
      // moving packets meanwhile.
      co_await asio::post(ex, asio::use_awaitable);
      append_held_chunks(*log, std::move(**chunks));
    }
  } else {
    auto& pipe = std::get<asyncduplex::ReadHalf>(recv);
    for (;;) {
      if (!co_await FlowGate::wait_room(gate, flow)) break;
      auto chunk = co_await pipe.read(READ_CHUNK);
      if (!chunk) {
        const auto code = pipe.reset_code();
        why = code ? reset_text(stream_id, *code) : cut_text(stream_id, chunk.error().message);
        break;
      }
      if (chunk->empty()) break;
      append_stream_chunk(*log, std::move(*chunk));
    }
  }
  // A pump stopped by the stream's removal drops what the transport still buffers.
  recv = RecvHalf(quic::RecvStream());
  MutexLock lk(log->mu);
  drain_inbox(*log);
  log->touch();
  log->log.deliver_eof(std::move(why));
}

// Refuses a peer's stream: nothing of it is read, nothing is sent on it.
void refuse_halves(SendHalf& send, RecvHalf& recv) {
  if (auto* q = std::get_if<quic::RecvStream>(&recv); q && *q) q->stop(STREAM_REFUSED);
  if (auto* q = std::get_if<quic::SendStream>(&send); q && *q) q->reset(STREAM_REFUSED);
}

// Makes room for one more record of the connection: none when every record it holds is live.
bool make_room(NetTables& t, std::uint64_t conn_id, NetStream& evicted, std::uint64_t& freed)
    KIV_REQUIRES(t.streams_mu) {
  auto held = t.conn_streams.find(conn_id);
  const std::size_t n = held == t.conn_streams.end() ? 0 : held->second.size();
  // Oldest first: what the decision looks at.
  std::vector<std::uint64_t> ids;
  std::vector<StreamFacts> facts;
  if (n > 0 && n >= t.limits.conn_streams) {
    for (std::uint64_t id : held->second) {
      const NetStream& s = t.streams.at(id);
      MutexLock log_lk(s.log->mu);
      ids.push_back(id);
      facts.push_back(stream_facts(*s.log, s, false));
    }
  }
  StreamSlot slot = record_slot(conn_id, n, t.limits.conn_streams, facts);
  switch (slot.kind) {
    case StreamSlot::Kind::Admit:
      return true;
    case StreamSlot::Kind::Evict:
      freed = take_stream(t, t.streams.find(ids[slot.victim]), evicted, std::move(slot.loss));
      return true;
    case StreamSlot::Kind::Refuse:
      break;
  }
  return false;
}

}  // namespace

bool waits_for_reader(LockedStreamLog& locked, const NetStream& s) KIV_REQUIRES(locked.mu) {
  return stream_facts(locked, s, false).unread;
}

std::uint64_t take_stream(NetTables& t, std::map<std::uint64_t, NetStream>::iterator it, NetStream& out,
                          std::optional<std::string> loss) KIV_REQUIRES(t.streams_mu) {
  std::uint64_t freed = 0;
  SharedSend& send = *it->second.send;
  const bool unanswered = !send.finished.exchange(true);
  if (const auto* q = std::get_if<quic::SendStream>(&send.half); unanswered && q && *q)
    q->reset(STREAM_DROPPED);
  if (auto* p = std::get_if<asyncduplex::WriteHalf>(&send.half); unanswered && p) p->reset(STREAM_DROPPED);
  if (loss) {
    diag::line(fmt::format("nethost: stream {} dropped: {}", it->first, *loss));
    t.dropped.add(it->first, std::move(*loss), unanswered);
  }
  {
    MutexLock log_lk(it->second.log->mu);
    StreamLog& log = it->second.log->log;
    for (const auto& c : log.chunks()) freed += c.second.size();
    log.close();
    MutexLock inbox_lk(it->second.log->inbox_mu);
    it->second.log->inbox.clear();
  }
  if (auto c = t.conn_streams.find(it->second.conn_id); c != t.conn_streams.end()) {
    c->second.erase(it->first);
    if (c->second.empty()) t.conn_streams.erase(c);
  }
  {
    MutexLock reaps_lk(t.reaps_mu);
    t.reaps.drop(it->first);
  }
  out = std::move(it->second);
  t.streams.erase(it);
  return freed;
}

void count_freed(NetTables& t, std::uint64_t freed) {
  if (t.freed_since_trim.fetch_add(freed) + freed >= TRIM_AFTER_BYTES) {
    t.freed_since_trim.store(0);
    t.rt->spawn([]() -> asio::awaitable<void> {
      co_await asyncrt::sleep(TRIM_DELAY);
      ::malloc_trim(0);
    }());
  }
}

void reap_if_done(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id, SteadyTime now) {
  std::uint64_t conn_id = 0;
  {
    MutexLock lk(t->streams_mu);
    auto it = t->streams.find(stream_id);
    if (it == t->streams.end()) return;
    conn_id = it->second.conn_id;
  }
  bool conn_gone = false;
  {
    MutexLock lk(t->conns_mu);
    conn_gone = t->conns.count(conn_id) == 0;
  }
  NetStream gone;
  std::uint64_t freed = 0;
  ReapStep step;
  {
    MutexLock lk(t->streams_mu);
    auto it = t->streams.find(stream_id);
    if (it == t->streams.end()) return;
    StreamFacts f;
    {
      MutexLock log_lk(it->second.log->mu);
      f = stream_facts(*it->second.log, it->second, conn_gone);
    }
    step = stream_reap_step(f, now, t->limits.stream_grace, t->limits.stream_retention);
    if (step.reap) freed = take_stream(*t, it, gone, std::move(step.loss));
  }
  if (!step.reap) {
    if (step.again_at)
      schedule_reap(t, stream_id, now, std::chrono::ceil<std::chrono::milliseconds>(*step.again_at - now));
    return;
  }
  gone = NetStream();
  count_freed(*t, freed);
}

void schedule_reap(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id, SteadyTime now,
                   std::optional<std::chrono::milliseconds> after) {
  const auto at = now + after.value_or(t->limits.stream_grace);
  bool wait = false;
  {
    MutexLock lk(t->reaps_mu);
    wait = t->reaps.add(stream_id, at);
  }
  if (wait) t->rt->spawn(reap_wait(t, t->clock, at));
}

std::uint64_t bound_orphans(NetTables& t, const std::vector<std::uint64_t>& ids,
                            std::vector<NetStream>& evicted) KIV_REQUIRES(t.streams_mu) {
  for (std::uint64_t id : ids) t.orphans.push_back(id);
  std::uint64_t freed = 0;
  if (t.orphans.size() <= t.limits.orphan_records) return freed;
  // Only records still held count.
  std::erase_if(t.orphans,
                [&](std::uint64_t id) KIV_REQUIRES(t.streams_mu) { return t.streams.count(id) == 0; });
  std::vector<OrphanFacts> facts;
  for (std::uint64_t id : t.orphans) {
    const NetStream& s = t.streams.at(id);
    MutexLock log_lk(s.log->mu);
    const StreamFacts f = stream_facts(*s.log, s, true);
    facts.push_back(OrphanFacts{f.subscribed, f.unread});
  }
  std::vector<bool> gone(t.orphans.size(), false);
  for (OrphanDrop& d : orphan_drops(facts, t.limits.orphan_records)) {
    gone[d.index] = true;
    evicted.emplace_back();
    freed += take_stream(t, t.streams.find(t.orphans[d.index]), evicted.back(), std::move(d.loss));
  }
  std::size_t i = 0;
  std::erase_if(t.orphans, [&](std::uint64_t) { return gone[i++]; });
  return freed;
}

void reader_left(NetTables& t, LockedStreamLog& log) {
  {
    MutexLock lk(log.mu);
    if (log.log.subscribed() || !log.account) return;
    t.gate->set_read(*log.account, false);
  }
  std::vector<NetStream> evicted;
  std::uint64_t freed = 0;
  {
    MutexLock lk(t.streams_mu);
    freed = bound_orphans(t, {}, evicted);
  }
  evicted.clear();
  count_freed(t, freed);
}

tl::expected<void, IoError> subscribe_record(NetTables& t, std::uint64_t stream_id, SubscriberRef sub,
                                             std::uint64_t from_seq) {
  const bool trace = broker::wedge_trace_enabled();
  auto t0 = TraceClock::now();
  std::shared_ptr<LockedStreamLog> log;
  // `dropped` is read under the tables' lock by the caller.
  const auto missing = [&](const DroppedRecords& dropped) -> tl::unexpected<IoError> {
    if (const auto* lost = dropped.find(stream_id))
      return tl::unexpected(IoError(IoErrorKind::NotFound, DroppedRecords::unread_text(*lost)));
    return tl::unexpected(IoError(IoErrorKind::NotFound, fmt::format("no such stream {}", stream_id)));
  };
  {
    MutexLock lk(t.streams_mu);
    const std::uint64_t streams_wait = trace ? micros_since(t0) : 0;
    auto it = t.streams.find(stream_id);
    if (it == t.streams.end()) return missing(t.dropped);
    log = it->second.log;
    if (trace) {
      diag::line(
          fmt::format("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} "
                      "stream_appends={}",
                      stream_id, streams_wait, broker::drain_appends.load(std::memory_order_relaxed),
                      TraceCounters::stream_appends.load()));
    }
  }
  t0 = TraceClock::now();
  log->touch();
  {
    MutexLock lk(log->mu);
    // The record may have gone since it was looked up: its log takes no subscriber then.
    if (!log->log.closed()) {
      // Read from now on: its pump may fill its read floor whatever the unread streams beside it hold.
      t.gate->set_read(*log->account, true);
      if (!trace) {
        log->log.replay(std::move(sub), from_seq);
        return {};
      }
      const std::uint64_t log_wait = micros_since(t0);
      const auto t1 = TraceClock::now();
      log->log.replay(std::move(sub), from_seq);
      diag::line(fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
          "stream_append_wait_total_us={} stream_append_wait_max_us={}",
          stream_id, log_wait, micros_since(t1), TraceCounters::stream_append_wait_total_us.load(),
          TraceCounters::stream_append_wait_max_us.load()));
      return {};
    }
  }
  MutexLock lk(t.streams_mu);
  return missing(t.dropped);
}

void unsubscribe_record(NetTables& t, std::uint64_t stream_id, const void* writer) {
  std::shared_ptr<LockedStreamLog> log;
  {
    MutexLock lk(t.streams_mu);
    auto it = t.streams.find(stream_id);
    if (it == t.streams.end()) return;
    log = it->second.log;
  }
  log->touch();
  {
    MutexLock lk(log->mu);
    log->log.unsubscribe(writer);
  }
  reader_left(t, *log);
}

std::string too_many_streams_text(std::uint64_t conn_id) {
  return fmt::format("conn {} holds too many live streams", conn_id);
}

std::optional<std::uint64_t> register_stream(const std::shared_ptr<NetTables>& tables, std::uint64_t conn_id,
                                             const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                                             bool initiated_locally) {
  const std::uint64_t id = tables->next_stream_id.fetch_add(1);
  auto flow = tables->gate->open_stream(conn_flow(*tables, conn_id));
  auto log = std::make_shared<LockedStreamLog>(id, tables->limits.retain, tables->gate, flow, tables->clock);
  {
    // Nobody else sees the log yet; the lock is for the analysis.
    MutexLock log_lk(log->mu);
    log->log.set_hooks(stream_hooks(tables, log, id));
  }
  log->deliverer = tables->deliverer;
  log->gate = tables->gate;
  log->account = flow;
  NetStream evicted;
  std::uint64_t freed = 0;
  bool admitted = false;
  {
    MutexLock lk(tables->streams_mu);
    admitted = make_room(*tables, conn_id, evicted, freed);
    if (admitted) {
      auto shared = std::make_shared<SharedSend>(std::move(send), log->used);
      tables->streams.emplace(id,
                              NetStream{remote_id_hex, conn_id, std::move(shared), log, initiated_locally});
      tables->conn_streams[conn_id].insert(id);
    }
  }
  evicted = NetStream();
  count_freed(*tables, freed);
  if (!admitted) {
    refuse_halves(send, recv);
    return std::nullopt;
  }
  tables->rt->spawn(stream_read_pump(std::move(recv), std::move(log), tables->gate, std::move(flow), id));
  return id;
}

}  // namespace kiv::nethost
