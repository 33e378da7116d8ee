// QuicNetHost: the broker's network host on the QUIC endpoint. It owns a runtime of its own (2 workers,
// "kiv-broker-net") that runs every network task; the broker's threads call the operations below, and a
// dial or stream open blocks its caller within the operation bound and registers nothing when it runs out.
// Member links ("kiv-core/net/0") run the seed proof first when the host has a seed source; pairing links
// ("kiv-core/pair/0") go unregistered to the pairing responder (daemon/pairhost/pairhost.hpp). The host
// also runs the rendezvous meet loop (net/pairing/meet.hpp).
//
// Which module decides what:
// - nettables.hpp: the limits (HostLimits) and the tables every task shares.
// - admission.hpp: which incoming attempts are counted, refused or give their slot up.
// - dialaccept.hpp: the admission and dial tasks, and what a refused dial reports.
// - liveness.hpp: which unused connection a dial may take over, and which of a key's connections are lost.
// - conntable.hpp: a connection's entry, its close, and the sweep of unused dialled ones.
// - streamrecords.hpp: a stream's record, its read pump, its subscribe and unsubscribe, its reap and the
//   record and orphan bounds.
// - lifetimes.hpp: when a connection or a record may go, which record makes room, and what it loses.
// - reapqueue.hpp: the reap checks asked for and the one wait that serves them.
// - flowgate.hpp: the byte budgets a read pump waits on, and the transport's receive credit.
// - nethostlogs.hpp: the numbered logs (presence, a stream's chunks) and what counts as had.
// - deliverer.hpp: the one thread that offers logged chunks to their subscribers.
// - subscriber.hpp: a client's writer as a sink that never makes the host wait.
// - streamsend.hpp, sendqueue.hpp: a stream's sending half, its writer task and a send's wait, and the
//   queue its sends leave bytes in.
// - roomclock.hpp: the one clock every time of the host is read off.
//
// Locks, all held for in-memory work only: `loopback_mu_` before `conns`; `streams` before a stream's
// log and before `reaps`; a log or `presence` before the flow gate and a client's writer. `conns` is
// never held together with `presence` or `streams`; a stream's send queue is taken alone or last, under
// `streams` (the sweeper's look at what is in flight); `admission` (which also guards the pending
// connections), `hooks`, `applied_dials_mu_`, `applied_stream_opens_mu_` and `shutdown_mu_` are taken
// alone. The orders among the tables, a log and `loopback_mu_` are declared on the mutexes
// (KIV_ACQUIRED_BEFORE) and checked by clang; the rest stays prose: the send queue's and a client
// writer's mutexes are private to them and taken only inside their calls, which the analysis cannot
// order against a caller's lock, and it has no form for "never together" or "alone".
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
  // quic::TransportConfig::loopback_shortcuts: off for hosts of a test that talk through an impaired link.
  bool loopback_shortcuts = true;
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

  // A dial makes a connection of its own, with a new conn id. Only a dialled connection nobody uses any
  // more (no client holds it, no other dial was handed it, and no stream of it has a subscriber, a
  // queued or unacknowledged send, or data nobody read) that still hears from the peer at the address
  // asked for is handed to the next dial instead of a handshake (liveness.hpp: may_share). So two clients
  // that hold connections at the same time never share one, one client's unread streams stall only its
  // own connection, and clients that dial afresh for every exchange and leave reuse one. Within one
  // connection its own unread streams still hold its window: a request on a connection stuffed past it
  // waits for them to be read. Only a connection still registered is an answer: one closed before it is
  // the dial's error, with the close's cause (the acceptor's refusal text where it sent one).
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
  // At most `list_rows` records, the newest, and `"truncated": true` when it left older ones out, so a
  // reply always fits a frame.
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
  // Tests only: a shorter bound, so a test need not wait out the real one; the transport's probes and its
  // reads' silence bound scale with it.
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
  Mutex loopback_mu_ KIV_ACQUIRED_BEFORE(NetTables::conns_mu);
  std::optional<std::uint64_t> loopback_conn_ KIV_GUARDED_BY(loopback_mu_);
  Mutex shutdown_mu_;
  bool shut_down_ KIV_GUARDED_BY(shutdown_mu_) = false;
};

// ---- Table operations, shared by the host and its tasks ----

// The transport limits of the host's endpoint: before the seed proof and after it, each within the
// stream's and the connection's byte budgets.
std::pair<quic::StreamLimits, quic::StreamLimits> transport_limits(const HostLimits& limits);

}  // namespace kiv::nethost
