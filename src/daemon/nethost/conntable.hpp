// The connection table: a connection is entered with its close watcher and stream acceptor; its close
// forgets it, gives its admission count back, leaves its records as orphans (streamrecords.hpp) and says
// "disconnected".
//
// A connection this host dialled is closed (application code 0, "idle") once unused for
// `conn_idle_grace` (lifetimes.hpp: idle_close_due); the sweeper looks every quarter of the grace.
// Keep-alives hold a connection in use open; an unused one is closed all the same. A connection accepted
// from a peer is its dialler's to close (or the transport's idle timeout, once the peer stops sending
// keep-alives); the loopback one stays for the host's life.
//
// A connection of a peer's key, once registered (and an accepted one as soon as its handshake proves the
// key, before it is counted), closes the key's other connections that liveness.hpp shows lost: they leave
// the table at once, so no dial hands one out, and their admission counts come back at once.
//
// Thread-safety: the functions lock the tables themselves unless marked KIV_REQUIRES.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/nethost/liveness.hpp"
#include "daemon/nethost/nettables.hpp"

namespace kiv::nethost {

// Enters the connection, emits "connected" and spawns its close watcher and stream acceptor. `source`:
// the admission count it holds (AdmissionBook::admit), given back when it leaves; empty for none.
// `dialled`: this host dialled it (closed once unused).
Dialed register_conn(const std::shared_ptr<NetTables>& tables, const quic::Connection& conn,
                     std::set<std::string> proven, std::string source = {}, bool dialled = false);

// The connection closed with `cause`: it leaves the table (its admission count given back), its records
// become orphans (bound_orphans) with a reap check each, and "disconnected" is emitted. The close
// watcher's work once the transport reports the close.
void forget_conn(const std::shared_ptr<NetTables>& tables, std::uint64_t conn_id, std::string remote_id_hex,
                 std::string cause);

// Closes the other connections of the peer that `fresh` (registered as `fresh_id`, if it is) shows to be
// lost (liveness.hpp: superseded), taken out of the table at once so no dial hands one out, with their
// admission counts given back at once so the newcomer finds the room. Those of the key still proving
// themselves go the same way, their pending slots with them.
void retire_superseded(NetTables& t, const quic::Connection& fresh, std::optional<std::uint64_t> fresh_id,
                       std::chrono::steady_clock::time_point now);

// The connections with a stream in use: a subscriber reads it, a send on it is queued, being written or
// unacknowledged, or it holds data or an end no subscriber has had.
std::set<std::uint64_t> conns_with_streams_in_use(NetTables& t);
// Nobody uses the connection: no client holds it and no stream of it is in use (`busy`, from
// conns_with_streams_in_use). A dialled one is closed once so for the idle grace, and a dial may take it
// over (liveness.hpp: may_share).
bool conn_unused(std::uint64_t id, const NetConn& c, const std::set<std::uint64_t>& busy);

// One pass of the idle sweeper: closes the dialled connections unused for the idle grace.
void sweep_idle_conns(NetTables& tables, std::chrono::steady_clock::time_point now);
// Sweeps every `period` while the tables live.
asio::awaitable<void> idle_sweeper(std::weak_ptr<NetTables> weak, std::chrono::milliseconds period);

// The cause of a connection's close when it is still known, else "no such conn {}".
std::string gone_text(NetTables& t, std::uint64_t conn_id) KIV_REQUIRES(t.conns_mu);

// How long a connection may hear nothing before it counts as lost.
std::optional<std::chrono::milliseconds> silence_bound();
PathFacts path_facts(const quic::Connection& c);

}  // namespace kiv::nethost
