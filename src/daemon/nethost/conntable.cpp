/*
 * Runs the table of live connections from registration to removal. register_conn enters a
 * connection, announces it and starts two tasks: one takes in the peer's streams, the other waits
 * for the close and calls forget_conn to clean up. retire_superseded and sweep_idle_conns take
 * entries out early and then close them, which leaves the rest of the cleanup to the same watcher.
 * The locks of connections, admission, streams and presence are taken one after another, not
 * inside each other, and connections are closed with none of them held.
 */
#include "daemon/nethost/conntable.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/nethost/streamrecords.hpp"

namespace kiv::nethost {

namespace {

// Bytes that are no valid key still get a name, their plain hex, so a peer's id has a text either
// way.
std::string hex_of(const quic::Key32& id) {
  auto k = identity::verifying_key_from_bytes(id);
  if (k) return identity::pubkey_hex(*k);
  return identity::hex_encode(std::span<const std::uint8_t>(id));
}

// Causes of closes kept for dials and holds that find their connection gone.
constexpr std::size_t CLOSED_CAUSES_KEPT = 256;

// Holds the connection by value, so it stays usable for the wait even once the table has dropped
// its entry.
asio::awaitable<void> conn_watch_task(quic::Connection conn, std::string remote_id_hex,
                                      std::shared_ptr<NetTables> tables, std::uint64_t conn_id) {
  const quic::CloseInfo why = co_await conn.closed();
  // Drop every handle this task holds before announcing, so a closed connection is released.
  conn = quic::Connection();
  forget_conn(tables, conn_id, std::move(remote_id_hex), why.to_string());
}

asio::awaitable<void> stream_accept_task(quic::Connection conn, std::string remote_id_hex,
                                         std::shared_ptr<NetTables> tables, std::uint64_t conn_id) {
  for (;;) {
    // Yields nothing once no more streams can come, which ends the task and drops its handle.
    auto bi = co_await conn.accept_bi();
    if (!bi) break;
    // Refused at the record bound: the peer sees the stream stopped and reset.
    (void)register_stream(tables, conn_id, remote_id_hex, SendHalf(std::move(bi->send)),
                          RecvHalf(std::move(bi->recv)), false);
  }
}

}  // namespace

// Also runs for a connection that a sweep or a retirement already took out of the table. Then
// `gone` stays empty and its admission count is left alone, but the cause, the streams and the
// "disconnected" event are still handled.
void forget_conn(const std::shared_ptr<NetTables>& tables, std::uint64_t conn_id, std::string remote_id_hex,
                 std::string cause) {
  NetConn gone;
  {
    MutexLock lk(tables->conns_mu);
    tables->closed_causes.emplace_back(conn_id, std::move(cause));
    if (tables->closed_causes.size() > CLOSED_CAUSES_KEPT) tables->closed_causes.pop_front();
    auto it = tables->conns.find(conn_id);
    if (it != tables->conns.end()) {
      // Moved out so that its handles are destroyed after conns_mu is released, not under it.
      gone = std::move(it->second);
      tables->conns.erase(it);
    }
  }
  // An empty source marks an entry that holds no admission count.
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
    // Streams it pushes out land in `evicted`, which is cleared after streams_mu is released.
    freed = bound_orphans(*tables, orphans, evicted);
  }
  evicted.clear();
  count_freed(*tables, freed);
  const auto now = tables->clock->now();
  for (std::uint64_t id : orphans) schedule_reap(tables, id, now);
  MutexLock lk(tables->presence_mu);
  tables->presence.emit("disconnected", conn_id, std::move(remote_id_hex));
}

std::optional<std::chrono::milliseconds> silence_bound() {
  return silent_after(endpoint::transport_config().keep_alive);
}

PathFacts path_facts(const quic::Connection& c) {
  return PathFacts{c.remote_addr(), c.last_heard()};
}

// Takes out the peer's earlier connections, both those still proving and those in the table, that
// superseded() picks by comparing their paths with the fresh one. With no `fresh_id` the newcomer
// is not in the table yet, so no entry is skipped for it.
void retire_superseded(NetTables& t, const quic::Connection& fresh, std::optional<std::uint64_t> fresh_id,
                       RoomClock::Time now) {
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
    // Indexes point into `proving`, which runs parallel to `tickets`: index 2 is the connection of
    // tickets[2].
    for (std::size_t i : superseded(proving, path_facts(fresh), now, silence_bound())) {
      auto it = t.pending_conns.find(tickets[i]);
      retired.push_back(std::move(it->second));
      t.pending_conns.erase(it);
      // Gives the slot back at once, so a settle that follows can already find room.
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
      // Collected here and given back below, so that admission_mu is not taken inside conns_mu.
      if (!it->second.source.empty()) sources.push_back(std::move(it->second.source));
      // Erased before the close: when its watcher calls forget_conn, no entry is found and the
      // source is not counted out twice.
      t.conns.erase(it);
    }
  }
  if (!sources.empty()) {
    MutexLock lk(t.admission_mu);
    for (const auto& s : sources) t.admission.leave(s);
  }
  for (const auto& c : retired) c.close(0, SUPERSEDED);
}

std::string gone_text(NetTables& t, std::uint64_t conn_id) KIV_REQUIRES(t.conns_mu) {
  // Searches from the newest. Once CLOSED_CAUSES_KEPT later closes have pushed a cause out, the
  // plain text below is all that is left to say.
  for (auto it = t.closed_causes.rbegin(); it != t.closed_causes.rend(); ++it) {
    if (it->first == conn_id) return fmt::format("connection {} closed: {}", conn_id, it->second);
  }
  return fmt::format("no such conn {}", conn_id);
}

// Holds the tables weakly while it sleeps, so it does not keep them alive, and ends at the first
// waking after they are gone.
asio::awaitable<void> idle_sweeper(std::weak_ptr<NetTables> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await asyncrt::sleep(period);
    auto t = weak.lock();
    if (!t) co_return;
    sweep_idle_conns(*t, t->clock->now());
  }
}

Dialed register_conn(const std::shared_ptr<NetTables>& tables, const quic::Connection& conn,
                     std::set<std::string> proven, std::string source, bool dialled) {
  std::string hex = hex_of(conn.remote_id());
  // Taken from an atomic counter, so concurrent registrations get different ids without a lock.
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
                                      std::nullopt,
                                      false});
  }
  {
    MutexLock lk(tables->presence_mu);
    tables->presence.emit("connected", id, hex);
  }
  // After "connected", so a reader sees the peer's new connection before its old ones go.
  retire_superseded(*tables, conn, id, tables->clock->now());
  // Started last: the entry is in the table for forget_conn to find, and "connected" is out before
  // the watcher can emit "disconnected" for this id.
  tables->rt->spawn(conn_watch_task(conn, hex, tables, id));
  tables->rt->spawn(stream_accept_task(conn, hex, tables, id));
  return Dialed{id, std::move(hex)};
}

// Gives a snapshot, with one busy stream enough to mark its connection. A stream is busy while
// bytes are being sent, queued or not acknowledged, or while its log has a subscriber or waits for
// a reader.
std::set<std::uint64_t> conns_with_streams_in_use(NetTables& t) {
  std::set<std::uint64_t> busy;
  MutexLock lk(t.streams_mu);
  for (const auto& [id, st] : t.streams) {
    if (busy.count(st.conn_id) > 0) continue;
    const SharedSend& send = *st.send;
    bool in_use = send.sending.load() > 0 || send.queue.queued_bytes() > 0 || unacknowledged(send.half) > 0;
    // The log's mutex is taken only when the send side has not settled the answer.
    if (!in_use) {
      MutexLock log_lk(st.log->mu);
      in_use = st.log->log.subscribed() || waits_for_reader(*st.log, st);
    }
    if (in_use) busy.insert(st.conn_id);
  }
  return busy;
}

bool conn_unused(std::uint64_t id, const NetConn& c, const std::set<std::uint64_t>& busy) {
  return c.holders.empty() && busy.count(id) == 0;
}

void sweep_idle_conns(NetTables& t, RoomClock::Time now) {
  // Built before conns_mu is taken, so streams_mu is not held inside it.
  const std::set<std::uint64_t> busy = conns_with_streams_in_use(t);
  std::vector<quic::Connection> idle;
  {
    MutexLock lk(t.conns_mu);
    for (auto it = t.conns.begin(); it != t.conns.end();) {
      NetConn& c = it->second;
      const bool in_use = !conn_unused(it->first, c, busy);
      // Connections that the peer dialled are left alone here, however long they are unused.
      if (c.dialled && c.connection && idle_close_due(in_use, c.idle_since, now, t.limits.conn_idle_grace)) {
        // Out of the table at once, so no dial hands it out while it closes.
        idle.push_back(std::move(c.connection));
        it = t.conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each watcher then sees the close and runs forget_conn, which records the cause and emits
  // "disconnected".
  for (const auto& c : idle) c.close(0, "idle");
}

}  // namespace kiv::nethost
