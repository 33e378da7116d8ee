#include "daemon/nethost/nethostquic.hpp"

#include <malloc.h>

#include "net/pairing/ntp.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/liveness.hpp"
#include "net/pairing/meet.hpp"
#include "platform/diag.hpp"

namespace kiv::nethost {

namespace {

using Clock = std::chrono::steady_clock;
using seedproofx::MeshHooks;
using seedproofx::ProvenSet;
using seedproofx::SeedSource;

IoError shut_down_error() {
  return IoError::other("network host is shut down");
}

std::string hex_of(const quic::Key32& id) {
  auto k = identity::verifying_key_from_bytes(id);
  if (k) return identity::pubkey_hex(*k);
  return identity::hex_encode(std::span<const std::uint8_t>(id));
}

json::Value own_addr_json(const endpoint::Endpoint& ep) {
  return endpoint::to_json(endpoint::endpoint_addr(ep));
}

// What a dial or an admission carries into its task.
struct TaskCtx {
  endpoint::Endpoint ep;
  std::shared_ptr<NetTables> tables;
  identity::VerifyingKey node_key;
  std::shared_ptr<const SeedSource> seed_source;
  std::shared_ptr<const MeshHooks> hooks;
  json::Value own_addr;
};

std::shared_ptr<const MeshHooks> hooks_of(NetTables& t) {
  MutexLock lk(t.hooks_mu);
  return t.mesh_hooks;
}

// ---- Stream records ----

void touch_send(SharedSend& send) {
  send.last_send.store(Clock::now().time_since_epoch().count());
}

// Counts a send or a writer as under way while it lives.
class Sending {
 public:
  explicit Sending(std::shared_ptr<SharedSend> send) : send_(std::move(send)) {
    send_->sending.fetch_add(1);
    touch_send(*send_);
  }
  ~Sending() {
    touch_send(*send_);
    send_->sending.fetch_sub(1);
  }
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

 private:
  std::shared_ptr<SharedSend> send_;
};

SteadyTime time_of(Clock::rep count) {
  return SteadyTime(Clock::duration(count));
}

// The record holds chunks, or an end, that no subscriber has had. An end alone, of a stream both sides
// finished, leaves nobody anything to read or answer.
bool waits_for_reader(LockedStreamLog& locked, const NetStream& s) KIV_REQUIRES(locked.mu) {
  const bool bare_end = locked.log.next_seq() == 0 && s.send->finished.load();
  return locked.log.held_chunks() > 0 || !locked.inbox_empty() || (locked.log.unread() && !bare_end);
}

// The record's facts; its log is read under the log's lock.
StreamFacts stream_facts(LockedStreamLog& locked, const NetStream& s, bool conn_gone)
    KIV_REQUIRES(locked.mu) {
  StreamFacts f;
  f.peer_ended = locked.log.finished();
  f.read_to_end = locked.log.fully_read();
  f.subscribed = locked.log.subscribed();
  f.ours_finished = s.send->finished.load();
  f.conn_gone = conn_gone;
  f.sending = s.send->sending.load() > 0;
  f.unread = waits_for_reader(locked, s);
  f.unread_data = locked.log.held_chunks() > 0 || !locked.inbox_empty();
  f.last_send = time_of(s.send->last_send.load());
  f.last_used = std::max(f.last_send, time_of(locked.touched.load()));
  return f;
}

// Takes the record out of the tables; the caller drops it once the lock is gone. Its chunk bytes. An
// unfinished sending half is reset (STREAM_DROPPED), so the peer sees an error, never an empty answer.
// `loss`: why a record goes that somebody still waited on (a reader or an answer); it is logged and kept
// for a later subscribe or send on its id.
std::uint64_t take_stream(NetTables& t, std::map<std::uint64_t, NetStream>::iterator it, NetStream& out,
                          std::optional<std::string> loss = std::nullopt) KIV_REQUIRES(t.streams_mu) {
  std::uint64_t freed = 0;
  SharedSend& send = *it->second.send;
  const bool unanswered = !send.finished.exchange(true);
  if (const auto* q = std::get_if<quic::SendStream>(&send.half); unanswered && q && *q)
    q->reset(STREAM_DROPPED);
  if (loss) {
    diag::line(fmt::format("nethost: stream {} dropped: {}", it->first, *loss));
    t.dropped.add(it->first, std::move(*loss), unanswered);
  }
  {
    MutexLock log_lk(it->second.log->mu);
    StreamLog& log = it->second.log->log;
    for (const auto& c : log.chunks()) freed += c.second.size();
    log.close();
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

// A flood that went leaves the allocator holding its chunks: hand them back once enough has gone, a
// moment later, when the pump has also dropped what the transport buffered for the stream.
void count_freed(NetTables& t, std::uint64_t freed) {
  if (t.freed_since_trim.fetch_add(freed) + freed >= TRIM_AFTER_BYTES) {
    t.freed_since_trim.store(0);
    t.rt->spawn([]() -> asio::awaitable<void> {
      co_await asyncrt::sleep(TRIM_DELAY);
      ::malloc_trim(0);
    }());
  }
}

void schedule_reap(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id,
                   std::optional<std::chrono::milliseconds> after = std::nullopt);

// What a reaped record loses: a reader that never came, or an answer nobody sent; none when nothing.
std::optional<std::string> reap_loss(const NetTables& t, const StreamFacts& f) {
  if (f.unread) return fmt::format("nobody read it for {}", duration_text(t.limits.stream_retention));
  if (!f.ours_finished && !f.conn_gone)
    return fmt::format("nobody answered it within {} of reading it", duration_text(t.limits.stream_grace));
  return std::nullopt;
}

// Removes the stream once nothing can come of it any more (stream_reap_step). Dropping the record drops
// both its halves: what the transport still buffers goes with its pump, and an unfinished sending half
// is finished.
void reap_if_done(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id) {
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
  const auto now = Clock::now();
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
    if (step.reap) freed = take_stream(*t, it, gone, reap_loss(*t, f));
  }
  if (!step.reap) {
    if (step.again_at)
      schedule_reap(t, stream_id, std::chrono::ceil<std::chrono::milliseconds>(*step.again_at - now));
    return;
  }
  gone = NetStream();
  count_freed(*t, freed);
}

// Sleeps until `until`, checks the records then due and starts the next wait when it is the one to.
asio::awaitable<void> reap_wait(std::weak_ptr<NetTables> weak, Clock::time_point until) {
  co_await asyncrt::sleep(until - Clock::now());
  auto t = weak.lock();
  if (!t) co_return;
  ReapQueue::Woken woken;
  {
    MutexLock lk(t->reaps_mu);
    woken = t->reaps.wake(until, Clock::now());
  }
  for (std::uint64_t id : woken.due) reap_if_done(t, id);
  if (woken.wait_until) t->rt->spawn(reap_wait(t, *woken.wait_until));
}

void schedule_reap(const std::shared_ptr<NetTables>& t, std::uint64_t stream_id,
                   std::optional<std::chrono::milliseconds> after) {
  const auto at = Clock::now() + after.value_or(t->limits.stream_grace);
  bool wait = false;
  {
    MutexLock lk(t->reaps_mu);
    wait = t->reaps.add(stream_id, at);
  }
  if (wait) t->rt->spawn(reap_wait(t, at));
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
      if (auto tables = weak.lock()) schedule_reap(tables, stream_id);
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

// Holds one pending-admission slot of a source address while a connection proves itself. The slot is
// taken when the attempt first shows; the connection is entered beside its ticket once its handshake
// ends, so a newcomer that takes its slot can close it (or, before then, leaves it nothing to attach to).
class PendingAdmission {
 public:
  PendingAdmission(std::shared_ptr<NetTables> t, const std::string& source) : t_(std::move(t)) {
    quic::Connection evicted;
    {
      MutexLock lk(t_->admission_mu);
      auto begun = t_->admission.begin(source);
      ticket_ = begun.ticket;
      refusal_ = begun.refusal;
      if (ticket_) t_->pending_conns.emplace(*ticket_, quic::Connection());
      if (begun.evicted) {
        auto it = t_->pending_conns.find(*begun.evicted);
        if (it != t_->pending_conns.end()) {
          evicted = std::move(it->second);
          t_->pending_conns.erase(it);
        }
      }
    }
    if (evicted) evicted.close(0, TOO_MANY_PENDING);
  }
  ~PendingAdmission() { release(); }
  PendingAdmission(const PendingAdmission&) = delete;
  PendingAdmission& operator=(const PendingAdmission&) = delete;
  // Why the attempt is refused; none when it holds a slot.
  std::optional<std::string_view> refusal() const {
    if (ticket_) return std::nullopt;
    return refusal_;
  }
  // Its handshake ended: false when a newcomer took its slot meanwhile.
  bool attach(const quic::Connection& conn) {
    if (!ticket_) return false;
    MutexLock lk(t_->admission_mu);
    auto it = t_->pending_conns.find(*ticket_);
    if (it == t_->pending_conns.end()) return false;
    it->second = conn;
    return true;
  }
  void spoke() {
    if (!ticket_) return;
    MutexLock lk(t_->admission_mu);
    t_->admission.spoke(*ticket_);
  }
  // Its key is known and its earlier connections retired: the refusal's text (the slot given back) when
  // it began at its source's bound and still finds no room.
  std::optional<std::string_view> settle() { return decide(&AdmissionBook::settle, false); }
  // The proof passed: the slot becomes the registered connection's count, given back by its close
  // watcher; the refusal's text when the host has no room for it.
  std::optional<std::string_view> admit() { return decide(&AdmissionBook::admit, true); }
  // Gives the slot back without admission.
  void release() {
    if (!ticket_) return;
    quic::Connection dropped;
    {
      MutexLock lk(t_->admission_mu);
      t_->admission.end(*ticket_);
      dropped = take_conn();
    }
    ticket_.reset();
  }

 private:
  // The book's answer for the ticket; a refusal, or any answer when `ends`, ends the ticket here.
  std::optional<std::string_view> decide(
      std::optional<std::string_view> (AdmissionBook::*ask)(AdmissionBook::Ticket), bool ends) {
    if (!ticket_) return TOO_MANY_PENDING;
    std::optional<std::string_view> refused;
    quic::Connection dropped;
    {
      MutexLock lk(t_->admission_mu);
      refused = (t_->admission.*ask)(*ticket_);
      if (refused || ends) dropped = take_conn();
    }
    if (refused || ends) ticket_.reset();
    return refused;
  }
  // The connection entered beside the ticket, out of the table (dropped by the caller, past the lock).
  quic::Connection take_conn() KIV_REQUIRES(t_->admission_mu) {
    quic::Connection c;
    if (auto it = t_->pending_conns.find(*ticket_); it != t_->pending_conns.end()) {
      c = std::move(it->second);
      t_->pending_conns.erase(it);
    }
    return c;
  }

  std::shared_ptr<NetTables> t_;
  std::optional<AdmissionBook::Ticket> ticket_;
  std::string_view refusal_;
};

// ---- Connection tasks ----

// Enters the records of a connection that went among the orphans; past the bound the oldest that no
// client reads go (into `evicted`, dropped by the caller past the lock). Their chunk bytes. Called again
// when an orphan loses its reader.
std::uint64_t bound_orphans(NetTables& t, const std::vector<std::uint64_t>& ids,
                            std::vector<NetStream>& evicted) KIV_REQUIRES(t.streams_mu) {
  for (std::uint64_t id : ids) t.orphans.push_back(id);
  std::uint64_t freed = 0;
  if (t.orphans.size() <= t.limits.orphan_records) return freed;
  // Only records still held count.
  std::erase_if(t.orphans,
                [&](std::uint64_t id) KIV_REQUIRES(t.streams_mu) { return t.streams.count(id) == 0; });
  std::vector<bool> read, unread;
  for (std::uint64_t id : t.orphans) {
    const NetStream& s = t.streams.at(id);
    MutexLock log_lk(s.log->mu);
    read.push_back(s.log->log.subscribed());
    unread.push_back(waits_for_reader(*s.log, s));
  }
  const auto drop =
      orphans_to_drop(t.orphans.size(), t.limits.orphan_records, [&](std::size_t i) { return read[i]; });
  std::vector<bool> gone(t.orphans.size(), false);
  for (std::size_t i : drop) {
    gone[i] = true;
    evicted.emplace_back();
    std::optional<std::string> loss;
    if (unread[i]) {
      loss = fmt::format(
          "its connection closed and the host held its bound of {} unread records of closed "
          "connections",
          t.limits.orphan_records);
    }
    freed += take_stream(t, t.streams.find(t.orphans[i]), evicted.back(), std::move(loss));
  }
  std::size_t i = 0;
  std::erase_if(t.orphans, [&](std::uint64_t) { return gone[i++]; });
  return freed;
}

// Causes of closes kept for dials and holds that find their connection gone.
constexpr std::size_t CLOSED_CAUSES_KEPT = 256;

asio::awaitable<void> conn_watch_task(quic::Connection conn, std::string remote_id_hex,
                                      std::shared_ptr<NetTables> tables, std::uint64_t conn_id) {
  const quic::CloseInfo why = co_await conn.closed();
  // Drop every handle this task holds before announcing, so a closed connection is released.
  conn = quic::Connection();
  NetConn gone;
  {
    MutexLock lk(tables->conns_mu);
    tables->closed_causes.emplace_back(conn_id, why.to_string());
    if (tables->closed_causes.size() > CLOSED_CAUSES_KEPT) tables->closed_causes.pop_front();
    auto it = tables->conns.find(conn_id);
    if (it != tables->conns.end()) {
      gone = std::move(it->second);
      tables->conns.erase(it);
    }
  }
  if (!gone.source.empty()) {
    MutexLock lk(tables->admission_mu);
    tables->admission.leave(gone.source);
  }
  gone = NetConn();
  std::vector<std::uint64_t> orphans;
  std::vector<NetStream> evicted;
  std::uint64_t freed = 0;
  {
    MutexLock lk(tables->streams_mu);
    if (auto it = tables->conn_streams.find(conn_id); it != tables->conn_streams.end())
      orphans.assign(it->second.begin(), it->second.end());
    freed = bound_orphans(*tables, orphans, evicted);
  }
  evicted.clear();
  count_freed(*tables, freed);
  for (std::uint64_t id : orphans) schedule_reap(tables, id);
  MutexLock lk(tables->presence_mu);
  tables->presence.emit("disconnected", conn_id, std::move(remote_id_hex));
}

asio::awaitable<void> stream_accept_task(quic::Connection conn, std::string remote_id_hex,
                                         std::shared_ptr<NetTables> tables, std::uint64_t conn_id) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) break;
    // Refused at the record bound: the peer sees the stream stopped and reset.
    (void)register_stream(tables, conn_id, remote_id_hex, SendHalf(std::move(bi->send)),
                          RecvHalf(std::move(bi->recv)), false);
  }
}

// What a subscriber is told of a stream the peer reset.
std::string reset_text(std::uint64_t stream_id, std::uint64_t code) {
  if (code == STREAM_DROPPED)
    return fmt::format("stream {} was reset by the peer: it dropped the stream without an answer", stream_id);
  return fmt::format("stream {} was reset by the peer with code {}", stream_id, code);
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
        if (chunks.error().reset_code) why = reset_text(stream_id, *chunks.error().reset_code);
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
      if (!chunk || chunk->empty()) break;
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

// ---- Connections that no longer reach their peer ----

std::optional<std::chrono::milliseconds> silence_bound() {
  return silent_after(endpoint::transport_config().keep_alive);
}

PathFacts path_facts(const quic::Connection& c) {
  return PathFacts{c.remote_addr(), c.last_heard()};
}

// Closes the other connections of the peer that `fresh` (registered as `fresh_id`, if it is) shows to be
// lost (liveness.hpp: superseded), taken out of the table at once so no dial hands one out, with their
// admission counts given back at once so the newcomer finds the room. Those of the key still proving
// themselves go the same way, their pending slots with them.
void retire_superseded(NetTables& t, const quic::Connection& fresh, std::optional<std::uint64_t> fresh_id,
                       Clock::time_point now) {
  const std::string hex = hex_of(fresh.remote_id());
  std::vector<quic::Connection> retired;
  std::vector<std::string> sources;
  {
    MutexLock lk(t.admission_mu);
    std::vector<AdmissionBook::Ticket> tickets;
    std::vector<PathFacts> proving;
    for (const auto& [ticket, c] : t.pending_conns) {
      // The newcomer itself may be one of them: it is never superseded by itself.
      if (!c || c.alpn() != endpoint::ALPN_NET || c.remote_id() != fresh.remote_id()) continue;
      tickets.push_back(ticket);
      proving.push_back(path_facts(c));
    }
    for (std::size_t i : superseded(proving, path_facts(fresh), now, silence_bound())) {
      auto it = t.pending_conns.find(tickets[i]);
      retired.push_back(std::move(it->second));
      t.pending_conns.erase(it);
      t.admission.end(tickets[i]);
    }
  }
  {
    MutexLock lk(t.conns_mu);
    std::vector<std::uint64_t> ids;
    std::vector<PathFacts> held;
    for (const auto& [id, c] : t.conns) {
      if (!c.connection || c.remote_id_hex != hex || id == fresh_id) continue;
      ids.push_back(id);
      held.push_back(path_facts(c.connection));
    }
    for (std::size_t i : superseded(held, path_facts(fresh), now, silence_bound())) {
      auto it = t.conns.find(ids[i]);
      retired.push_back(std::move(it->second.connection));
      if (!it->second.source.empty()) sources.push_back(std::move(it->second.source));
      t.conns.erase(it);
    }
  }
  if (!sources.empty()) {
    MutexLock lk(t.admission_mu);
    for (const auto& s : sources) t.admission.leave(s);
  }
  for (const auto& c : retired) c.close(0, SUPERSEDED);
}

asio::awaitable<void> handle_incoming(endpoint::Incoming incoming, TaskCtx ctx) {
  // Decided before the handshake ends, so a refused dialler's connect fails with the reason.
  const std::string source = source_key(incoming.remote_addr().address());
  PendingAdmission pending(ctx.tables, source);
  if (auto refused = pending.refusal()) {
    incoming.refuse(*refused);
    co_return;
  }
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  if (!pending.attach(*conn)) {
    conn->close(0, TOO_MANY_PENDING);
    co_return;
  }
  const bool pairing = conn->alpn() == endpoint::ALPN_PAIR;
  // The handshake proved the key: its connections from an earlier life go before this one is counted,
  // so a node that restarts is never kept out by its own dead connections.
  if (conn->alpn() == endpoint::ALPN_NET) retire_superseded(*ctx.tables, *conn, std::nullopt, Clock::now());
  if (auto refused = pending.settle()) {
    conn->close(0, *refused);
    co_return;
  }
  if (pairing || ctx.seed_source) {
    // Until its first stream frame a connection may give up its slot; a silent member link is dropped
    // at the bound, a pairing link goes on to its own opening bound, still giving way to newcomers.
    auto opened = co_await asyncrt::bounded(ctx.tables->limits.admission.first_byte, conn->peer_opened());
    if (opened && *opened) {
      pending.spoke();
    } else if (!pairing) {
      conn->close(0, "");
      co_return;
    }
  }
  if (pairing) {
    // A pairing link is never registered: no conn id, no presence event.
    co_await pairhost::serve_pairing_conn(std::move(*conn), ctx.node_key, ctx.tables->pairing_lock,
                                          ctx.tables->pairing);
    co_return;
  }
  if (conn->alpn() != endpoint::ALPN_NET) {
    conn->close(0, "");
    co_return;
  }
  ProvenSet proven;
  if (ctx.seed_source) {
    auto claims = (*ctx.seed_source)();
    // The transport's keep-alive would hold a silent dialer for ever: the exchange gets the op bound.
    auto r = co_await asyncrt::bounded(
        ctx.tables->op_bound(),
        seedproofx::run_seed_proof(*conn, ctx.node_key, true, std::move(claims), ctx.hooks, ctx.own_addr));
    if (!r || !*r) {
      conn->close(0, "");
      co_return;
    }
    proven = std::move(**r);
  }
  if (auto refused = pending.admit()) {
    conn->close(0, *refused);
    co_return;
  }
  conn->open_limits();
  (void)register_conn(ctx.tables, *conn, std::move(proven), source);
}

asio::awaitable<void> accept_loop(TaskCtx base) {
  for (;;) {
    auto incoming = co_await endpoint::accept_next(base.ep);
    if (!incoming) break;
    TaskCtx ctx = base;
    ctx.hooks = hooks_of(*base.tables);
    ctx.own_addr = own_addr_json(base.ep);
    base.tables->rt->spawn(handle_incoming(std::move(*incoming), std::move(ctx)));
  }
}

struct DialedConn {
  quic::Connection conn;
  ProvenSet proven;
};

// The transport error code of an attempt refused during its handshake (Incoming::refuse), as a dialler
// whose own handshake completed first sees it.
constexpr std::uint64_t CONNECTION_REFUSED = 0x2;

// Connects and proves membership; registering is left to the caller, after the bound.
asio::awaitable<tl::expected<DialedConn, IoError>> dial_task(endpoint::EndpointAddr addr, TaskCtx ctx) {
  using R = tl::expected<DialedConn, IoError>;
  auto conn = co_await endpoint::connect_net(ctx.ep, addr);
  if (!conn) co_return R(tl::unexpect, IoError::other(conn.error().to_string()));
  ProvenSet proven;
  if (ctx.seed_source) {
    auto claims = (*ctx.seed_source)();
    auto r = co_await seedproofx::run_seed_proof(*conn, ctx.node_key, false, std::move(claims), ctx.hooks,
                                                 ctx.own_addr);
    if (!r) {
      // An acceptor that refused the connection said why: in its close, or in a refusal that came after
      // this side's handshake had completed.
      auto why = co_await conn->close_info();
      conn->close(0, "");
      const bool refused =
          why && (why->kind == quic::CloseInfo::Kind::PeerApplication ||
                  (why->kind == quic::CloseInfo::Kind::PeerTransport && why->code == CONNECTION_REFUSED));
      if (refused && !why->reason.empty()) co_return R(tl::unexpect, IoError::other(why->reason));
      co_return R(tl::unexpect, IoError::other(SEED_PROOF_FAILED));
    }
    proven = std::move(*r);
  }
  co_return DialedConn{std::move(*conn), std::move(proven)};
}

asio::awaitable<tl::expected<Dialed, IoError>> bounded_dial(endpoint::EndpointAddr addr, TaskCtx ctx,
                                                            std::chrono::milliseconds bound) {
  auto tables = ctx.tables;
  auto r = co_await asyncrt::bounded(bound, dial_task(std::move(addr), std::move(ctx)));
  // The racers have ended here: a dial that lost the race left nothing behind to unregister.
  if (!r) co_return tl::unexpected(IoError::other(bound_error_text(bound)));
  if (!*r) co_return tl::unexpected(std::move(r->error()));
  co_return register_conn(tables, (*r)->conn, std::move((*r)->proven), {}, true);
}

// The cause of a connection's close when it is still known, else "no such conn {}".
std::string gone_text(NetTables& t, std::uint64_t conn_id) KIV_REQUIRES(t.conns_mu) {
  for (auto it = t.closed_causes.rbegin(); it != t.closed_causes.rend(); ++it) {
    if (it->first == conn_id) return fmt::format("connection {} closed: {}", conn_id, it->second);
  }
  return fmt::format("no such conn {}", conn_id);
}

asio::awaitable<void> idle_sweeper(std::weak_ptr<NetTables> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await asyncrt::sleep(period);
    auto t = weak.lock();
    if (!t) co_return;
    sweep_idle_conns(*t, Clock::now());
  }
}

std::string too_many_streams_text(std::uint64_t conn_id) {
  return fmt::format("conn {} holds too many live streams", conn_id);
}

asio::awaitable<tl::expected<std::uint64_t, IoError>> bounded_open(quic::Connection conn,
                                                                   std::string remote_id_hex,
                                                                   std::shared_ptr<NetTables> tables,
                                                                   std::uint64_t conn_id,
                                                                   std::chrono::milliseconds bound) {
  auto r = co_await asyncrt::bounded(bound, conn.open_bi());
  if (!r) co_return tl::unexpected(IoError::other(bound_error_text(bound)));
  if (!*r) co_return tl::unexpected(IoError::other((*r).error().text));
  auto id = register_stream(tables, conn_id, remote_id_hex, SendHalf(std::move((*r)->send)),
                            RecvHalf(std::move((*r)->recv)), true);
  if (!id) co_return tl::unexpected(IoError::other(too_many_streams_text(conn_id)));
  co_return *id;
}

asio::awaitable<tl::expected<void, IoError>> send_task(std::shared_ptr<SharedSend> send,
                                                       std::vector<std::uint8_t> bytes, bool finish) {
  using R = tl::expected<void, IoError>;
  asyncmutex::Guard guard = co_await send->mu.lock();
  if (auto* q = std::get_if<quic::SendStream>(&send->half)) {
    if (!bytes.empty()) {
      // The transport keeps the queue's buffer itself: the bytes are not copied again.
      auto w = co_await q->write_owned(std::move(bytes));
      if (!w) co_return R(tl::unexpect, IoError::other(w.error().text));
    }
    if (finish) {
      auto f = co_await q->finish();
      if (!f) co_return R(tl::unexpect, IoError::other(f.error().text));
      send->finished = true;
    }
  } else {
    auto& pipe = std::get<asyncduplex::WriteHalf>(send->half);
    if (!bytes.empty()) {
      auto w = co_await pipe.write_all(bytes);
      if (!w) co_return R(tl::unexpect, IoError::other(w.error().message));
    }
    if (finish) {
      auto f = co_await pipe.shutdown();
      if (!f) co_return R(tl::unexpect, IoError::other(f.error().message));
      send->finished = true;
    }
  }
  co_return R();
}

// An abandoned stream's half is reset once the peer has what its sends were told went (the reader gets
// all of it, then the stream stops), or once its acknowledgements stopped coming for the bound.
asio::awaitable<void> reset_abandoned(SharedSend& send, std::chrono::milliseconds bound) {
  if (const auto* q = std::get_if<quic::SendStream>(&send.half); q && *q) {
    for (;;) {
      if (co_await asyncrt::bounded(bound, q->all_acked())) break;
      if (Clock::now() - q->last_acked() >= bound) break;
    }
    q->reset(SEND_ABANDONED);
  }
  send.finished = true;
}

// Writes what the stream's sends queued, in order, until the queue is empty.
asio::awaitable<void> queue_writer(std::shared_ptr<SharedSend> send, std::chrono::milliseconds bound) {
  const Sending under_way(send);
  for (;;) {
    std::optional<SendQueue::Entry> e = send->queue.next();
    if (!e) break;
    if (e->reset) {
      co_await reset_abandoned(*send, bound);
      send->queue.done(e->ticket, std::nullopt);
      continue;
    }
    auto r = co_await send_task(send, std::move(e->bytes), e->finish);
    send->queue.done(e->ticket, r ? std::nullopt : std::optional<std::string>(r.error().message));
  }
}

IoError refused_error(std::uint64_t stream_id, const SendQueue::Refused& r, std::chrono::milliseconds bound) {
  switch (r.kind) {
    case SendQueue::Refused::Kind::TimedOut:
      return IoError::other(bound_error_text(bound));
    case SendQueue::Refused::Kind::Abandoned:
      return IoError::other(fmt::format("stream {} was reset after an earlier send failed: {}", stream_id,
                                        bound_error_text(bound)));
    case SendQueue::Refused::Kind::Failed:
    case SendQueue::Refused::Kind::Closed:
      break;
  }
  return IoError::other(r.text);
}

// Closes the endpoint and waits (briefly) until its connections are gone, so peers hear of the close.
asio::awaitable<void> close_endpoint(endpoint::Endpoint ep) {
  ep.close();
  for (int i = 0; i < 200 && ep.connection_count() > 0; ++i)
    co_await asyncrt::sleep(std::chrono::milliseconds(1));
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = static_cast<std::uint64_t>(d.count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = std::to_string(ms / 1000);
  if (const std::uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string bound_error_text(std::chrono::milliseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
      duration_text(bound));
}

// ---- Table operations ----

Dialed register_conn(const std::shared_ptr<NetTables>& tables, const quic::Connection& conn,
                     std::set<std::string> proven, std::string source, bool dialled) {
  std::string hex = hex_of(conn.remote_id());
  const std::uint64_t id = tables->next_conn_id.fetch_add(1);
  {
    MutexLock lk(tables->conns_mu);
    tables->conns.emplace(id, NetConn{conn,
                                      hex,
                                      std::move(proven),
                                      tables->gate->open_conn(hex),
                                      std::move(source),
                                      dialled,
                                      {},
                                      std::nullopt});
  }
  {
    MutexLock lk(tables->presence_mu);
    tables->presence.emit("connected", id, hex);
  }
  // After "connected", so a reader sees the peer's new connection before its old ones go.
  retire_superseded(*tables, conn, id, Clock::now());
  tables->rt->spawn(conn_watch_task(conn, hex, tables, id));
  tables->rt->spawn(stream_accept_task(conn, hex, tables, id));
  return Dialed{id, std::move(hex)};
}

void sweep_idle_conns(NetTables& t, Clock::time_point now) {
  // Connections with a stream somebody reads, or with anything in flight, are in use.
  std::set<std::uint64_t> read;
  {
    MutexLock lk(t.streams_mu);
    for (const auto& [id, st] : t.streams) {
      if (read.count(st.conn_id) > 0) continue;
      const SharedSend& send = *st.send;
      bool busy = send.sending.load() > 0 || send.queue.queued_bytes() > 0 || unacknowledged(send.half) > 0;
      if (!busy) {
        MutexLock log_lk(st.log->mu);
        busy = st.log->log.subscribed() || waits_for_reader(*st.log, st);
      }
      if (busy) read.insert(st.conn_id);
    }
  }
  std::vector<quic::Connection> idle;
  {
    MutexLock lk(t.conns_mu);
    for (auto it = t.conns.begin(); it != t.conns.end();) {
      NetConn& c = it->second;
      const bool in_use = !c.holders.empty() || read.count(it->first) > 0;
      if (c.dialled && c.connection && idle_close_due(in_use, c.idle_since, now, t.limits.conn_idle_grace)) {
        // Out of the table at once, so no dial hands it out while it closes.
        idle.push_back(std::move(c.connection));
        it = t.conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& c : idle) c.close(0, "idle");
}

namespace {

// Refuses a peer's stream: nothing of it is read, nothing is sent on it.
void refuse_halves(SendHalf& send, RecvHalf& recv) {
  if (auto* q = std::get_if<quic::RecvStream>(&recv); q && *q) q->stop(STREAM_REFUSED);
  if (auto* q = std::get_if<quic::SendStream>(&send); q && *q) q->reset(STREAM_REFUSED);
}

// Makes room for one more record of the connection: none when every record it holds is live.
bool make_room(NetTables& t, std::uint64_t conn_id, NetStream& evicted, std::uint64_t& freed)
    KIV_REQUIRES(t.streams_mu) {
  auto held = t.conn_streams.find(conn_id);
  if (held == t.conn_streams.end()) return t.limits.conn_streams > 0;
  // Oldest first: what the decision looks at.
  std::vector<std::uint64_t> ids;
  std::vector<StreamFacts> facts;
  if (held->second.size() >= t.limits.conn_streams) {
    for (std::uint64_t id : held->second) {
      const NetStream& s = t.streams.at(id);
      MutexLock log_lk(s.log->mu);
      ids.push_back(id);
      facts.push_back(stream_facts(*s.log, s, false));
    }
  }
  const StreamSlot slot = stream_slot(held->second.size(), t.limits.conn_streams,
                                      [&](std::size_t i) { return slot_loss(facts.at(i)); });
  switch (slot.kind) {
    case StreamSlot::Kind::Admit:
      return true;
    case StreamSlot::Kind::Evict: {
      std::optional<std::string> loss;
      if (slot_loss(facts.at(slot.victim)) != SlotLoss::Nothing) {
        loss = fmt::format("connection {} held its bound of {} records", conn_id, t.limits.conn_streams);
      }
      freed = take_stream(t, t.streams.find(ids[slot.victim]), evicted, std::move(loss));
      return true;
    }
    case StreamSlot::Kind::Refuse:
      break;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> register_stream(const std::shared_ptr<NetTables>& tables, std::uint64_t conn_id,
                                             const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                                             bool initiated_locally) {
  const std::uint64_t id = tables->next_stream_id.fetch_add(1);
  auto flow = tables->gate->open_stream(conn_flow(*tables, conn_id));
  auto log = std::make_shared<LockedStreamLog>(id, tables->limits.retain, tables->gate, flow);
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
      tables->streams.emplace(
          id, NetStream{remote_id_hex, conn_id, std::make_shared<SharedSend>(std::move(send)), log,
                        initiated_locally});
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

SendQueue::Progress transport_progress(const SendHalf& h) {
  const auto* q = std::get_if<quic::SendStream>(&h);
  if (q == nullptr || !*q) return {};
  return [q] { return q->last_acked(); };
}

std::uint64_t unacknowledged(const SendHalf& h) {
  const auto* q = std::get_if<quic::SendStream>(&h);
  return q != nullptr && *q ? q->unacknowledged() : 0;
}

std::pair<quic::StreamLimits, quic::StreamLimits> transport_limits(const HostLimits& limits) {
  quic::StreamLimits open = limits.open;
  open.max_data = std::min(open.max_data, limits.budgets.conn);
  open.stream_data = std::min(open.stream_data, limits.budgets.stream);
  quic::StreamLimits before = limits.before_open;
  before.max_data = std::min(before.max_data, open.max_data);
  before.stream_data = std::min(before.stream_data, open.stream_data);
  before.streams_bidi = std::min(before.streams_bidi, open.streams_bidi);
  return {before, open};
}

// ---- The host ----

QuicNetHost::QuicNetHost(std::unique_ptr<asyncrt::Runtime> rt, endpoint::Endpoint ep,
                         identity::VerifyingKey node_key, std::shared_ptr<const SeedSource> seed_source,
                         HostLimits limits, std::shared_ptr<quic::RecvPool> recv_pool)
    : runtime_(std::move(rt)),
      recv_pool_(recv_pool),
      endpoint_(std::move(ep)),
      tables_(std::make_shared<NetTables>(runtime_.get(), limits, std::move(recv_pool))),
      node_key_(node_key),
      seed_source_(std::move(seed_source)) {}

tl::expected<std::shared_ptr<QuicNetHost>, IoError> QuicNetHost::start(NetHostConfig config) {
  // Before anything can fail: a loopback-only host keeps the ceremony clock off the network.
  pairing::set_ntp_enabled(config.bind_mode != endpoint::BindMode::LoopbackOnly);
  KIV_TRY(auto rt, asyncrt::Runtime::start(2, "kiv-broker-net"));
  const auto [before_open, open] = transport_limits(config.limits);
  // The transport's receive credit comes out of the host budget.
  auto recv_pool = std::make_shared<quic::RecvPool>(config.limits.budgets.host, config.limits.window_floor);
  auto ep = rt->block_on(endpoint::bind_endpoint(config.secret_key, config.relay, config.publish_disabled,
                                                 endpoint::host_alpns(), config.bind_mode, config.port,
                                                 before_open, open, recv_pool));
  if (!ep) {
    rt->stop();
    return tl::unexpected(IoError::other(ep.error().to_string()));
  }
  std::shared_ptr<QuicNetHost> host(new QuicNetHost(std::move(rt), *ep,
                                                    identity::verifying_key(config.secret_key),
                                                    config.seed_source, config.limits, std::move(recv_pool)));
  {
    LogHooks presence;
    presence.wake = [ex = host->runtime_->executor(), weak = std::weak_ptr<NetTables>(host->tables_)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) {
          MutexLock lk(t->presence_mu);
          t->presence.deliver();
        }
      });
    };
    MutexLock lk(host->tables_->presence_mu);
    host->tables_->presence.set_hooks(std::move(presence));
  }
  host->tables_->pairing_lock = std::make_shared<pairhost::PairingLock>();
  host->tables_->pairing = std::make_shared<const pairing::PairSettings>(std::move(config.pairing));
  TaskCtx ctx{host->endpoint_, host->tables_, host->node_key_, host->seed_source_, nullptr, json::Value()};
  host->runtime_->spawn(accept_loop(std::move(ctx)));
  if (const auto grace = config.limits.conn_idle_grace; grace.count() > 0) {
    host->runtime_->spawn(idle_sweeper(host->tables_, std::max(grace / 4, std::chrono::milliseconds(1))));
  }
  pairing::spawn_meet_host(*host->runtime_, host->endpoint_, config.relay, config.publish_disabled,
                           config.bind_mode, config.port, host->tables_->pairing);
  return host;
}

QuicNetHost::~QuicNetHost() {
  shutdown();
  endpoint_ = endpoint::Endpoint();
  runtime_.reset();
}

void QuicNetHost::shutdown() {
  {
    MutexLock lk(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  if (!runtime_->stopped()) runtime_->block_on(close_endpoint(endpoint_));
  runtime_->stop();
  tables_->deliverer->stop();
  std::map<std::uint64_t, NetConn> conns;
  std::map<std::uint64_t, NetStream> streams;
  std::map<AdmissionBook::Ticket, quic::Connection> pending;
  {
    MutexLock lk(tables_->admission_mu);
    pending.swap(tables_->pending_conns);
  }
  {
    MutexLock lk(tables_->conns_mu);
    conns.swap(tables_->conns);
  }
  {
    MutexLock lk(tables_->streams_mu);
    streams.swap(tables_->streams);
    tables_->conn_streams.clear();
  }
  // Sends waiting on a queue whose writer will not run again are told at once.
  for (auto& [id, st] : streams) st.send->queue.close(shut_down_error().message);
}

void QuicNetHost::set_op_bound_for_test(std::chrono::milliseconds bound) {
  tables_->op_bound_ms.store(static_cast<std::uint64_t>(bound.count()), std::memory_order_relaxed);
}

void QuicNetHost::install_mesh_hooks(std::shared_ptr<const MeshHooks> hooks) {
  MutexLock lk(tables_->hooks_mu);
  tables_->mesh_hooks = std::move(hooks);
}

std::uint64_t QuicNetHost::conn_count() {
  MutexLock lk(tables_->conns_mu);
  return tables_->conns.size();
}

std::string QuicNetHost::node_id_hex() {
  return endpoint::endpoint_id_hex(endpoint_);
}

nlohmann::ordered_json QuicNetHost::local_addr() {
  return own_addr_json(endpoint_);
}

tl::expected<void, std::string> QuicNetHost::decode_addr(const nlohmann::ordered_json& addr) {
  auto a = endpoint::endpoint_addr_from_json(addr);
  if (!a) return tl::unexpected(a.error().message);
  return {};
}

tl::expected<Dialed, IoError> QuicNetHost::dial(const nlohmann::ordered_json& addr) {
  auto a = endpoint::endpoint_addr_from_json(addr);
  if (!a) return tl::unexpected(IoError(IoErrorKind::InvalidInput, a.error().message));
  if (runtime_->stopped()) return tl::unexpected(shut_down_error());
  const std::string peer_hex = a->id.to_string();
  {
    const auto now = Clock::now();
    const auto silent = silence_bound();
    MutexLock lk(tables_->conns_mu);
    for (auto& [id, c] : tables_->conns) {
      if (!c.dialled || c.remote_id_hex != peer_hex || !c.connection) continue;
      // Only a connection to the address asked for that still hears from the peer: a peer that
      // restarted elsewhere, or went, gets a fresh dial.
      if (!may_share(path_facts(c.connection), a->ip_addrs, now, silent)) continue;
      // Its unused time starts again: the caller is about to hold it.
      c.idle_since.reset();
      return Dialed{id, c.remote_id_hex};
    }
  }
  TaskCtx ctx{endpoint_, tables_, node_key_, seed_source_, hooks_of(*tables_), own_addr_json(endpoint_)};
  auto d = runtime_->block_on(bounded_dial(std::move(*a), std::move(ctx), op_bound()));
  if (!d) return d;
  // The acceptor may have closed it meanwhile: only a connection still held is an answer.
  MutexLock lk(tables_->conns_mu);
  if (tables_->conns.count(d->conn_id) == 0)
    return tl::unexpected(IoError::other(gone_text(*tables_, d->conn_id)));
  return d;
}

std::optional<std::string> QuicNetHost::conn_remote_id_hex(std::uint64_t conn_id) {
  MutexLock lk(tables_->conns_mu);
  auto it = tables_->conns.find(conn_id);
  if (it == tables_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

nlohmann::ordered_json QuicNetHost::conn_remote_addr(std::uint64_t conn_id) {
  quic::Connection conn;
  {
    MutexLock lk(tables_->conns_mu);
    auto it = tables_->conns.find(conn_id);
    if (it == tables_->conns.end()) return nullptr;
    conn = it->second.connection;
  }
  if (!conn) return nullptr;
  auto addr = endpoint::remote_endpoint_addr(conn);
  if (addr.ip_addrs.empty() && addr.relay_urls.empty() && addr.custom.empty()) return nullptr;
  return endpoint::to_json(addr);
}

void QuicNetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  MutexLock lk(applied_dials_mu_);
  applied_dials_[op_id] = conn_id;
}

std::optional<std::uint64_t> QuicNetHost::applied_dial(std::uint64_t op_id) {
  MutexLock lk(applied_dials_mu_);
  auto it = applied_dials_.find(op_id);
  if (it == applied_dials_.end()) return std::nullopt;
  return it->second;
}

Dialed QuicNetHost::dial_loopback() {
  std::string own = identity::pubkey_hex(node_key_);
  MutexLock lk(loopback_mu_);
  if (loopback_conn_) return Dialed{*loopback_conn_, own};
  const std::uint64_t id = tables_->next_conn_id.fetch_add(1);
  {
    MutexLock conns(tables_->conns_mu);
    tables_->conns.emplace(
        id, NetConn{quic::Connection(), own, {}, tables_->gate->open_conn(own), {}, false, {}, std::nullopt});
  }
  loopback_conn_ = id;
  return Dialed{id, own};
}

tl::expected<std::uint64_t, IoError> QuicNetHost::open_stream(std::uint64_t conn_id) {
  quic::Connection conn;
  std::string remote;
  {
    MutexLock lk(tables_->conns_mu);
    auto it = tables_->conns.find(conn_id);
    if (it == tables_->conns.end()) {
      return tl::unexpected(IoError(IoErrorKind::NotFound, fmt::format("no such conn {}", conn_id)));
    }
    conn = it->second.connection;
    remote = it->second.remote_id_hex;
    it->second.idle_since.reset();
  }
  if (runtime_->stopped()) return tl::unexpected(shut_down_error());
  if (!conn) {
    // The loopback connection: both ends in memory, the far end registered first.
    auto [near_end, far_end] = asyncduplex::pipe(asyncduplex::BUFFER_BYTES);
    auto far = register_stream(tables_, conn_id, remote, SendHalf(std::move(far_end.write)),
                               RecvHalf(std::move(far_end.read)), false);
    if (!far) return tl::unexpected(IoError::other(too_many_streams_text(conn_id)));
    auto near = register_stream(tables_, conn_id, remote, SendHalf(std::move(near_end.write)),
                                RecvHalf(std::move(near_end.read)), true);
    if (near) return *near;
    // The far end alone is of no use: it goes now, its pipe closed.
    NetStream gone;
    std::uint64_t freed = 0;
    {
      MutexLock lk(tables_->streams_mu);
      if (auto it = tables_->streams.find(*far); it != tables_->streams.end())
        freed = take_stream(*tables_, it, gone);
    }
    gone = NetStream();
    count_freed(*tables_, freed);
    return tl::unexpected(IoError::other(too_many_streams_text(conn_id)));
  }
  return runtime_->block_on(bounded_open(std::move(conn), std::move(remote), tables_, conn_id, op_bound()));
}

void QuicNetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  MutexLock lk(applied_stream_opens_mu_);
  applied_stream_opens_[op_id] = stream_id;
}

std::optional<std::uint64_t> QuicNetHost::applied_stream_open(std::uint64_t op_id) {
  MutexLock lk(applied_stream_opens_mu_);
  auto it = applied_stream_opens_.find(op_id);
  if (it == applied_stream_opens_.end()) return std::nullopt;
  return it->second;
}

tl::expected<void, IoError> QuicNetHost::send_stream(std::uint64_t stream_id,
                                                     std::span<const std::uint8_t> data, bool finish) {
  return send_queued(stream_id, std::vector<std::uint8_t>(data.begin(), data.end()), finish);
}

tl::expected<void, IoError> QuicNetHost::send_stream_owned(std::uint64_t stream_id,
                                                           std::vector<std::uint8_t> data, bool finish) {
  return send_queued(stream_id, std::move(data), finish);
}

tl::expected<void, IoError> QuicNetHost::send_queued(std::uint64_t stream_id, std::vector<std::uint8_t> data,
                                                     bool finish) {
  std::shared_ptr<SharedSend> send;
  {
    MutexLock lk(tables_->streams_mu);
    auto it = tables_->streams.find(stream_id);
    if (it == tables_->streams.end()) {
      if (const auto* lost = tables_->dropped.find(stream_id))
        return tl::unexpected(IoError(IoErrorKind::NotFound, DroppedRecords::unanswered_text(*lost)));
      return tl::unexpected(IoError(IoErrorKind::NotFound, fmt::format("no such stream {}", stream_id)));
    }
    send = it->second.send;
  }
  if (runtime_->stopped()) return tl::unexpected(shut_down_error());
  const Sending under_way(send);
  const auto bound = op_bound();
  // A send that gave up abandoned the stream: a writer must be there to reset it.
  auto refused = [&](const SendQueue::Refused& r) {
    if (r.start_writer) runtime_->spawn(queue_writer(send, bound));
    return tl::unexpected(refused_error(stream_id, r, bound));
  };
  auto pushed = send->queue.push(std::move(data), finish, bound);
  if (!pushed) return refused(pushed.error());
  if (pushed->start_writer) runtime_->spawn(queue_writer(send, bound));
  if (!pushed->wait) return {};
  if (auto done = send->queue.wait_done(pushed->ticket, bound); !done) return refused(done.error());
  if (finish) schedule_reap(tables_, stream_id);
  return {};
}

std::optional<std::string> QuicNetHost::hold_conn(std::uint64_t conn_id, const void* holder) {
  MutexLock lk(tables_->conns_mu);
  auto it = tables_->conns.find(conn_id);
  if (it == tables_->conns.end()) return gone_text(*tables_, conn_id);
  it->second.holders.insert(holder);
  it->second.idle_since.reset();
  return std::nullopt;
}

void QuicNetHost::release_conns(const void* holder) {
  MutexLock lk(tables_->conns_mu);
  for (auto& [id, c] : tables_->conns) c.holders.erase(holder);
}

msg::NetStreamsReply QuicNetHost::list_streams() {
  msg::NetStreamsReply reply;
  MutexLock lk(tables_->streams_mu);
  const std::size_t rows = std::min(tables_->streams.size(), tables_->limits.list_rows);
  if (rows < tables_->streams.size()) reply.truncated = true;
  reply.streams.reserve(rows);
  // The newest, which a caller waiting for its stream looks for, in id order.
  auto it = std::prev(tables_->streams.end(), static_cast<std::ptrdiff_t>(rows));
  for (; it != tables_->streams.end(); ++it) {
    const auto& [id, s] = *it;
    MutexLock log(s.log->mu);
    reply.streams.push_back(msg::NetStreamInfo{id, s.conn_id, s.remote_id_hex, s.log->log.next_seq(),
                                               s.log->log.finished(), s.initiated_locally});
  }
  return reply;
}

tl::expected<void, IoError> QuicNetHost::subscribe_stream(std::uint64_t stream_id, ConnWriterRef writer,
                                                          std::uint64_t from_seq) {
  const bool trace = broker::wedge_trace_enabled();
  auto t0 = Clock::now();
  std::shared_ptr<LockedStreamLog> log;
  {
    MutexLock lk(tables_->streams_mu);
    const std::uint64_t streams_wait = trace ? micros_since(t0) : 0;
    auto it = tables_->streams.find(stream_id);
    if (it == tables_->streams.end()) {
      if (const auto* lost = tables_->dropped.find(stream_id))
        return tl::unexpected(IoError(IoErrorKind::NotFound, DroppedRecords::unread_text(*lost)));
      return tl::unexpected(IoError(IoErrorKind::NotFound, fmt::format("no such stream {}", stream_id)));
    }
    log = it->second.log;
    if (trace) {
      diag::line(
          fmt::format("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} "
                      "stream_appends={}",
                      stream_id, streams_wait, broker::drain_appends.load(std::memory_order_relaxed),
                      TraceCounters::stream_appends.load()));
    }
  }
  t0 = Clock::now();
  log->touch();
  MutexLock lk(log->mu);
  // Read from now on: its pump may fill its read floor whatever the unread streams beside it hold.
  tables_->gate->set_read(*log->account, true);
  if (!trace) {
    log->log.replay(writer_subscriber(std::move(writer)), from_seq);
    return {};
  }
  const std::uint64_t log_wait = micros_since(t0);
  const auto t1 = Clock::now();
  log->log.replay(writer_subscriber(std::move(writer)), from_seq);
  diag::line(
      fmt::format("WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
                  "stream_append_wait_total_us={} stream_append_wait_max_us={}",
                  stream_id, log_wait, micros_since(t1), TraceCounters::stream_append_wait_total_us.load(),
                  TraceCounters::stream_append_wait_max_us.load()));
  return {};
}

void QuicNetHost::unsubscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer) {
  std::shared_ptr<LockedStreamLog> log;
  {
    MutexLock lk(tables_->streams_mu);
    auto it = tables_->streams.find(stream_id);
    if (it == tables_->streams.end()) return;
    log = it->second.log;
  }
  log->touch();
  {
    MutexLock lk(log->mu);
    log->log.unsubscribe(writer.get());
    if (log->log.subscribed()) return;
    tables_->gate->set_read(*log->account, false);
  }
  // An orphan that lost its reader counts against the orphan bound again.
  std::vector<NetStream> evicted;
  std::uint64_t freed = 0;
  {
    MutexLock lk(tables_->streams_mu);
    freed = bound_orphans(*tables_, {}, evicted);
  }
  evicted.clear();
  count_freed(*tables_, freed);
}

void QuicNetHost::subscribe_presence(ConnWriterRef writer, std::uint64_t from_seq) {
  MutexLock lk(tables_->presence_mu);
  tables_->presence.replay(writer_subscriber(std::move(writer)), from_seq);
}

void QuicNetHost::unsubscribe_presence(const ConnWriterRef& writer) {
  MutexLock lk(tables_->presence_mu);
  tables_->presence.unsubscribe(writer.get());
}

namespace {
asio::awaitable<tl::expected<std::string, pairhost::PairFailure>> pair_join_task(
    endpoint::Endpoint ep, std::string subnet, std::string code,
    std::optional<endpoint::EndpointAddr> responder, std::shared_ptr<const pairing::PairSettings> settings) {
  co_return co_await pairhost::run_joiner_ceremony(std::move(ep), std::move(subnet), std::move(code),
                                                   std::move(responder), std::move(settings));
}
}  // namespace

tl::expected<std::string, pairhost::PairFailure> QuicNetHost::pair_join(
    const std::string& subnet, const std::string& code,
    const std::optional<nlohmann::ordered_json>& responder_addr) {
  std::optional<endpoint::EndpointAddr> responder;
  if (responder_addr && !responder_addr->is_null()) {
    auto a = endpoint::endpoint_addr_from_json(*responder_addr);
    if (!a) return tl::unexpected(pairhost::PairFailure::other(a.error().message));
    responder = std::move(*a);
  }
  if (runtime_->stopped()) return tl::unexpected(pairhost::PairFailure::other(shut_down_error().message));
  return runtime_->block_on(pair_join_task(endpoint_, subnet, code, std::move(responder), tables_->pairing));
}

}  // namespace kiv::nethost
