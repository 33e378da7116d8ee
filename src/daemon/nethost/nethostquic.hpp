// QuicNetHost: the broker's network host on the QUIC endpoint. It owns an asynchronous runtime of its own
// (2 workers "kiv-broker-net") that runs every network task: the accept loop, one admission task per
// incoming attempt, and per registered connection a close watcher and a stream acceptor, and per stream a
// read pump and, while its sends have bytes queued, a writer; one wait serves the records' reap checks
// (reapqueue.hpp). Member links ("kiv-core/net/0") run the seed proof first when the host has a seed
// source; pairing links ("kiv-core/pair/0") go unregistered to the pairing responder
// (daemon/pairhost/pairhost.hpp), one ceremony at a time per host. The host also runs the rendezvous meet
// loop (net/pairing/meet.hpp).
//
// The broker's threads call the operations below; dial and stream open block the caller on the runtime
// within the operation bound, and a bounded operation that runs out registers nothing. A send hands its
// bytes to the stream's send queue (sendqueue.hpp) and returns; a writer task writes them in order, and
// a send waits, within the bound, only for room in the queue or, when it finishes the stream, for the
// writer to have written it all. Received
// chunks and presence changes go into numbered logs (nethostlogs.hpp), which offer them to the subscribed
// clients' writers without ever waiting on one; a stream's chunks are offered by the host's delivery
// thread (deliverer.hpp), so the runtime's workers go straight back to the endpoint.
//
// What peers may cost (HostLimits): a stream's pump reads only while the stream, its connection, its
// member and the host are within their byte budgets (flowgate.hpp), so a peer is slowed to the pace of
// its readers; a stream a client reads may always fill its read floor, so unread data never stops it. A
// member is a remote node key: however many connections it opens, it holds no more than its share of the host
// budget, the budget divided among the members holding bytes, and a member whose streams are read at once
// reads on whatever the others left unread (the host then holds up to twice its budget, plus a small floor
// per member). Below the pumps, a connection's transport buffers at most its receive credit: within its
// window (`open`, each limit at most the connection's or the stream's budget; windows never grow past it),
// and, for the connection credit, only as far as the host budget has room beside what the host holds and the
// other connections' credit, but at least `window_floor` (quic::RecvPool). Accepted connections start with
// transport limits just large enough for the seed proof and get the normal ones once it passes. Admission
// (admission.hpp) bounds connections still proving, in all and per source address, connections per source
// address whether proving or admitted, and admitted connections in all. An attempt is counted, or refused
// with the reason during its handshake, when it first shows; its pending slot becomes its admitted count when
// its proof passes, unless the host is then at its bound in all. Pending slots are shared fairly by source:
// when they are all taken, a newcomer below its source's share takes the slot of the oldest connection that
// has sent nothing, and a member link that sends nothing within `first_byte` is closed. A connection closed
// at admission after its handshake gets the reason as the close's text ("too many pending connections", "too
// many connections"), and a dialling host whose proof that close cut reports the text, not a failed proof.
//
// What lives how long (lifetimes.hpp holds the decisions). A bound slows or refuses at the door; it never
// takes back what it accepted: records and connections go once what they hold was delivered, or with an
// error the one who loses something sees.
// - A connection this host dialled is closed (application code 0) once nobody has used it for
//   `conn_idle_grace`: no broker client holds it (one that dialled it or opened a stream on it, until
//   that client leaves), no stream of it has a subscriber, and nothing of it is in flight: no send on it
//   is queued or unacknowledged by the peer, and none of its records holds data no subscriber has had.
//   A sweeper looks every quarter of the grace. Keep-alives hold a connection in use open; an unused one
//   is closed all the same. The peer's close watcher then forgets its side and gives back its admission
//   count. A connection accepted from a peer is its dialler's to close (or the transport's idle timeout,
//   once the peer stops sending keep-alives); the loopback one stays for the host's life.
// - A pending connection holds its slot until its proof (or a pairing link's ceremony) ends, or the op
//   bound runs out, or it gives the slot to a newcomer while silent, or, a member link, it stays silent
//   past `first_byte`.
// - A dial to a peer to which this host already holds a dialled connection returns that one (no new
//   handshake) when it goes to an address the dial asked for and still hears from the peer
//   (liveness.hpp), so clients that dial afresh for every exchange share one connection per peer, and a
//   peer that restarted elsewhere or went gets a fresh dial. A dial answers only with a connection still
//   registered; one closed before the answer is the dial's error, with the close's cause (the
//   acceptor's refusal text where it sent one).
// - A connection of a peer's key, once registered (and an accepted one as soon as its handshake proves
//   the key, before it is counted), closes the key's other connections that have heard nothing since it
//   did and come from an earlier life of the peer (same IP address, another port) or have heard nothing
//   for a keep-alive interval and a half: their streams end and presence says "disconnected" at once,
//   and their admission counts come back at once. An attempt from a source at its bound on connections
//   is let through its handshake, one at a time, and admitted if that made room.
// - A stream's record waits for its reader: one whose chunks or end no subscriber has had stays until
//   somebody reads it, and goes only once nobody used it (no send, no subscriber, no data from the peer)
//   for `stream_retention`. A peer that floods unread streams therefore waits at its own stream credit
//   (which comes back only as its records go), and what its records hold waits within its budgets. A
//   record read to its end goes `stream_grace` after that: the peer finished or reset its sending half,
//   no subscriber is still reading it (one that had the end may stay attached), and our sending half was
//   finished, or nobody has sent on it for the grace while nobody subscribes (dropping the record then
//   finishes it, so the peer reads an end and the transport counts the stream closed and gives its
//   credit back). A record whose connection went goes once nothing of it is unread; unread ones wait
//   for their reader too, at most `orphan_records` of them in all (past that the oldest that no client
//   reads goes first; one that loses its reader is looked at again).
// - A send measures a lack of progress, not a queue: it fails on the op bound only once neither its
//   stream's queue nor the peer's acknowledgements moved for the bound. A send that fails so abandons the
//   stream: its sending half is reset (SEND_ABANDONED) and every later send on it fails, naming the
//   earlier failure, so the reader sees a stream that stops, never one with a gap.
// - A record that goes while our sending half is unfinished (reaped or evicted) has that half reset with
//   STREAM_DROPPED: its asker's subscriber gets an "error" event naming the stream ahead of the end. A
//   record dropped before it was read or answered is logged (diag) and its reason kept (DroppedRecords),
//   so a later subscribe or send on its id names the loss.
// - A connection holds at most `conn_streams` records. A new stream at the bound takes the place of the
//   record that loses least (stream_slot); when every record is live, a new stream from the peer is refused
//   (its receive half stopped and its send half reset with STREAM_REFUSED) and a local open fails. Open
//   streams of a peer are bounded by the transport's stream credit as well, so live records past it are ones
//   that local clients keep subscribed or sending.
// - The listing ("net-streams-reply") lists at most `list_rows` records, the newest, and says
//   `"truncated": true` when it left older ones out, so a reply always fits a frame.
//
// Locks, all held for in-memory work only: `loopback_mu_` before `conns`; `streams` before a stream's
// log and before `reaps`; a log or `presence` before the flow gate and a client's writer. `conns` is
// never held together with `presence` or `streams`; a stream's send queue is taken alone or last, under
// `streams` (the sweeper's look at what is in flight); `admission` (which also guards the pending
// connections), `hooks`, `applied_dials_mu_`, `applied_stream_opens_mu_` and `shutdown_mu_` are taken
// alone.
//
// Thread-safety: every operation may be called from any non-worker thread at once. Dropping the host (or
// shutdown()) closes the endpoint and stops the runtime, ending every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/nethost/nethost.hpp"
#include "daemon/nethost/nettables.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/settings.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

struct NetHostConfig {
  endpoint::RelaySetting relay;
  identity::SigningKey secret_key = identity::generate_signing_key();
  std::shared_ptr<const seedproofx::SeedSource> seed_source;  // none: no seed proof runs
  std::uint16_t bind_mode = endpoint::BindMode::Default;
  std::uint16_t port = 0;
  bool publish_disabled = false;
  // Time limits, clock and log of the pairing host and the meet loop.
  pairing::PairSettings pairing;
  HostLimits limits;
};

class QuicNetHost final : public NetHost, public std::enable_shared_from_this<QuicNetHost> {
 public:
  // Sets the NTP switch, starts the runtime, binds the endpoint and spawns the accept loop and the meet
  // loop. Errors: the
  // runtime's, or Other "endpoint bind failed: {}" (the runtime is stopped first).
  [[nodiscard]] static tl::expected<std::shared_ptr<QuicNetHost>, IoError> start(NetHostConfig config);
  ~QuicNetHost() override;
  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;

  std::uint64_t conn_count() override;
  std::string node_id_hex() override;
  nlohmann::ordered_json local_addr() override;
  tl::expected<void, std::string> decode_addr(const nlohmann::ordered_json& addr) override;

  tl::expected<Dialed, IoError> dial(const nlohmann::ordered_json& addr) override;
  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) override;
  nlohmann::ordered_json conn_remote_addr(std::uint64_t conn_id) override;
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> applied_dial(std::uint64_t op_id) override;
  Dialed dial_loopback() override;

  tl::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id) override;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> applied_stream_open(std::uint64_t op_id) override;
  tl::expected<void, IoError> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> data,
                                          bool finish) override;
  tl::expected<void, IoError> send_stream_owned(std::uint64_t stream_id, std::vector<std::uint8_t> data,
                                                bool finish) override;
  msg::NetStreamsReply list_streams() override;
  std::optional<std::string> hold_conn(std::uint64_t conn_id, const void* holder) override;
  void release_conns(const void* holder) override;

  tl::expected<void, IoError> subscribe_stream(std::uint64_t stream_id, ConnWriterRef writer,
                                               std::uint64_t from_seq) override;
  void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer) override;
  void subscribe_presence(ConnWriterRef writer, std::uint64_t from_seq) override;
  void unsubscribe_presence(const ConnWriterRef& writer) override;

  // Runs the joiner ceremony on the runtime and blocks until it ends; not bounded by the op bound.
  tl::expected<std::string, pairhost::PairFailure> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<nlohmann::ordered_json>& responder_addr) override;

  // The bound of each dial, stream open, send and acceptor-side seed proof.
  std::chrono::milliseconds op_bound() const { return tables_->op_bound(); }
  // Tests only: a shorter bound, so a test need not wait out the real one.
  void set_op_bound_for_test(std::chrono::milliseconds bound);
  // Hooks for the seed proof of connections admitted from now on.
  void install_mesh_hooks(std::shared_ptr<const seedproofx::MeshHooks> hooks);

  // Closes the endpoint (peers are told), stops the runtime and drops the tables' connections and
  // streams. Idempotent. Bounded operations fail afterwards with "network host is shut down".
  void shutdown();

  const endpoint::Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<NetTables>& tables() const { return tables_; }
  // The pool the endpoint's receive credit comes out of.
  const quic::RecvPool& recv_pool() const { return *recv_pool_; }

 private:
  QuicNetHost(std::unique_ptr<asyncrt::Runtime> rt, endpoint::Endpoint ep, identity::VerifyingKey node_key,
              std::shared_ptr<const seedproofx::SeedSource> seed_source, HostLimits limits,
              std::shared_ptr<quic::RecvPool> recv_pool);

  tl::expected<void, IoError> send_queued(std::uint64_t stream_id, std::vector<std::uint8_t> data,
                                          bool finish);

  std::unique_ptr<asyncrt::Runtime> runtime_;
  std::shared_ptr<quic::RecvPool> recv_pool_;
  endpoint::Endpoint endpoint_;
  std::shared_ptr<NetTables> tables_;
  identity::VerifyingKey node_key_;
  std::shared_ptr<const seedproofx::SeedSource> seed_source_;
  Mutex applied_dials_mu_;
  std::map<std::uint64_t, std::uint64_t> applied_dials_ KIV_GUARDED_BY(applied_dials_mu_);
  Mutex applied_stream_opens_mu_;
  std::map<std::uint64_t, std::uint64_t> applied_stream_opens_ KIV_GUARDED_BY(applied_stream_opens_mu_);
  Mutex loopback_mu_;
  std::optional<std::uint64_t> loopback_conn_ KIV_GUARDED_BY(loopback_mu_);
  Mutex shutdown_mu_;
  bool shut_down_ KIV_GUARDED_BY(shutdown_mu_) = false;
};

// ---- Table operations, shared by the host and its tasks ----

// The transport limits of the host's endpoint: before the seed proof and after it, each within the
// stream's and the connection's byte budgets.
std::pair<quic::StreamLimits, quic::StreamLimits> transport_limits(const HostLimits& limits);

}  // namespace kiv::nethost
