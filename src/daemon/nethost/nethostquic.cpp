/*
 * Runs the broker's network operations by bridging blocking caller threads to coroutines on a
 * private runtime. Dials, network stream opens and pairing joins go through block_on, while
 * lookups and subscriptions work directly on the tables shared with the spawned tasks. A dial
 * yields a connection id, open_stream turns that into a stream id, and sends and subscriptions
 * then name the stream. The tables are locked for short lookups: handles are copied out and the
 * lock is released before a wait begins. start() has to fill the tables before it spawns tasks,
 * and shutdown() has to close the endpoint before it stops the runtime.
 */
#include "daemon/nethost/nethostquic.hpp"

#include "net/pairing/ntp.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/conntable.hpp"
#include "daemon/nethost/dialaccept.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/liveness.hpp"
#include "daemon/nethost/streamrecords.hpp"
#include "net/pairing/meet.hpp"
#include "platform/diag.hpp"

namespace kiv::nethost {

namespace {

using seedproofx::MeshHooks;
using seedproofx::SeedSource;

IoError shut_down_error() {
  return IoError::other("network host is shut down");
}

// Turns a refused send into the caller's error. A timeout of this very send gives the bare bound
// text, while a stream already lost to an earlier send names the stream, so the caller can tell
// that its own bytes were not the cause.
IoError refused_error(std::uint64_t stream_id, const SendQueue::Refused& r, std::chrono::milliseconds bound) {
  switch (r.kind) {
    case SendQueue::Refused::Kind::TimedOut:
      return IoError::other(bound_error_text(bound));
    case SendQueue::Refused::Kind::Abandoned:
      return IoError::other(fmt::format("stream {} was reset after an earlier send failed: {}", stream_id,
                                        bound_error_text(bound)));
    case SendQueue::Refused::Kind::FailedBefore:
      return IoError::other(fmt::format("stream {} failed on an earlier send: {}", stream_id, r.text));
    // Both carry their own text, which the return after the switch passes on unchanged.
    case SendQueue::Refused::Kind::Failed:
    case SendQueue::Refused::Kind::Closed:
      break;
  }
  return IoError::other(r.text);
}

// Closes the endpoint and waits (briefly) until its connections are gone, so peers hear of the close.
asio::awaitable<void> close_endpoint(endpoint::Endpoint ep) {
  ep.close();
  // Polls once per millisecond for at most 200 rounds, so a peer that never lets go delays
  // shutdown by roughly 200 ms of sleeps and no more. With no connections left it does not sleep
  // at all.
  for (int i = 0; i < 200 && ep.connection_count() > 0; ++i)
    co_await asyncrt::sleep(std::chrono::milliseconds(1));
}

}  // namespace

// Returns the pair as {before, open}, and clamps in that order: first the open limits to the byte
// budgets, then the before-open limits to the clamped open ones, so the early limits never exceed
// the later ones. With open.max_data 100, budgets.conn 60 and before_open.max_data 80, both end up
// at 60. The open stream count has no byte budget and stays as configured.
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
  // Binding is a coroutine, so the runtime has to be running first; this thread blocks until the
  // bind succeeds or fails.
  auto ep = rt->block_on(endpoint::bind_endpoint(config.secret_key, config.relay, config.publish_disabled,
                                                 endpoint::host_alpns(), config.bind_mode, config.port,
                                                 before_open, open, recv_pool, config.loopback_shortcuts));
  if (!ep) {
    rt->stop();
    return tl::unexpected(IoError::other(ep.error().to_string()));
  }
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new. From here the host owns the runtime, and the local rt is empty.
  std::shared_ptr<QuicNetHost> host(new QuicNetHost(std::move(rt), *ep,
                                                    identity::verifying_key(config.secret_key),
                                                    config.seed_source, config.limits, std::move(recv_pool)));
  {
    LogHooks presence;
    // The hook is stored inside the tables, so it holds them weakly: a shared pointer would form a
    // cycle and keep them alive for good. Posting moves the delivery to a worker, which takes
    // presence_mu itself, so the hook can be called while that mutex is held.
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
  // The pairing lock and settings go into the tables before the accept loop is spawned, because a
  // worker may start running it at once.
  host->tables_->pairing_lock = std::make_shared<pairhost::PairingLock>();
  host->tables_->pairing = std::make_shared<const pairing::PairSettings>(std::move(config.pairing));
  TaskCtx ctx{host->endpoint_, host->tables_, host->node_key_, host->seed_source_, nullptr, json::Value()};
  host->runtime_->spawn(accept_loop(std::move(ctx)));
  // A grace of zero or less means no sweeper runs. Otherwise it gets a quarter of the grace as its
  // interval, so a grace of 60 s gives 15 s; the 1 ms floor matters for a grace under 4 ms, where
  // the integer division yields 0.
  if (const auto grace = config.limits.conn_idle_grace; grace.count() > 0) {
    host->runtime_->spawn(idle_sweeper(host->tables_, std::max(grace / 4, std::chrono::milliseconds(1))));
  }
  pairing::spawn_meet_host(*host->runtime_, host->endpoint_, config.relay, config.publish_disabled,
                           config.bind_mode, config.port, host->tables_->pairing);
  return host;
}

// The endpoint handle is released while the runtime object still exists, and the runtime goes
// before the tables. Plain member destruction would run in reverse order of declaration and
// destroy the runtime last.
QuicNetHost::~QuicNetHost() {
  shutdown();
  endpoint_ = endpoint::Endpoint();
  runtime_.reset();
}

void QuicNetHost::shutdown() {
  {
    // The flag is set under the mutex and the work is done outside it. A second call, such as the
    // destructor's after an explicit shutdown, returns at once without waiting for the first to
    // finish.
    MutexLock lk(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  // Closing needs live workers, so it comes before stop(). Once the runtime has stopped, no task
  // competes for the tables emptied below.
  if (!runtime_->stopped()) runtime_->block_on(close_endpoint(endpoint_));
  runtime_->stop();
  tables_->deliverer->stop();
  // Entries are swapped into these locals under one lock at a time and destroyed when the function
  // returns, so no destructor of a connection or stream runs under a table mutex.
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
  // The transport's waits on the peer keep the same proportions to the bound.
  endpoint_.set_probe_interval(bound / 10, bound);
}

void QuicNetHost::install_mesh_hooks(std::shared_ptr<const MeshHooks> hooks) {
  MutexLock lk(tables_->hooks_mu);
  tables_->mesh_hooks = std::move(hooks);
}

// Includes the loopback entry once dial_loopback has made it.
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

// Parses the address just to report whether it is valid; the result is discarded and nothing is
// dialled.
tl::expected<void, std::string> QuicNetHost::decode_addr(const nlohmann::ordered_json& addr) {
  auto a = endpoint::endpoint_addr_from_json(addr);
  if (!a) return tl::unexpected(a.error().message);
  return {};
}

// Looks first for an idle dialled connection to the same peer and falls back to a fresh dial
// bounded by op_bound(). On both paths the returned entry is marked handed, which keeps other
// dials off it until hold_conn replaces the mark with a real holder.
tl::expected<Dialed, IoError> QuicNetHost::dial(const nlohmann::ordered_json& addr) {
  auto a = endpoint::endpoint_addr_from_json(addr);
  if (!a) return tl::unexpected(IoError(IoErrorKind::InvalidInput, a.error().message));
  if (runtime_->stopped()) return tl::unexpected(shut_down_error());
  const std::string peer_hex = a->id.to_string();
  {
    // Gathered before conns_mu is taken, since the conns and streams locks are never held
    // together. The loop below therefore judges stream use by this snapshot.
    const auto busy = conns_with_streams_in_use(*tables_);
    const auto now = tables_->clock->now();
    const auto silent = silence_bound();
    MutexLock lk(tables_->conns_mu);
    for (auto& [id, c] : tables_->conns) {
      // Passes over accepted connections, other peers, and the loopback entry, whose connection
      // handle is empty.
      if (!c.dialled || c.remote_id_hex != peer_hex || !c.connection) continue;
      // Only one nobody uses, to the address asked for, that still hears from the peer: a client's
      // connection stays its own, and a peer that restarted elsewhere, or went, gets a fresh dial.
      const bool unused = !c.handed && conn_unused(id, c, busy);
      if (!may_share(unused, path_facts(c.connection), a->ip_addrs, now, silent)) continue;
      // Its unused time starts again, and no other dial takes it before the caller holds it.
      c.idle_since.reset();
      c.handed = true;
      return Dialed{id, c.remote_id_hex};
    }
  }
  TaskCtx ctx{endpoint_, tables_, node_key_, seed_source_, hooks_of(*tables_), own_addr_json(endpoint_)};
  auto d = runtime_->block_on(bounded_dial(std::move(*a), std::move(ctx), op_bound()));
  if (!d) return d;
  // The acceptor may have closed it meanwhile: only a connection still held is an answer.
  MutexLock lk(tables_->conns_mu);
  auto it = tables_->conns.find(d->conn_id);
  if (it == tables_->conns.end()) return tl::unexpected(IoError::other(gone_text(*tables_, d->conn_id)));
  it->second.handed = true;
  return d;
}

std::optional<std::string> QuicNetHost::conn_remote_id_hex(std::uint64_t conn_id) {
  MutexLock lk(tables_->conns_mu);
  auto it = tables_->conns.find(conn_id);
  if (it == tables_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

// Returns JSON null for an unknown id, for the loopback connection, and when the transport knows
// no address of any kind. The handle is copied out so that the address is read without holding
// conns_mu.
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

// Recording the same op id again overwrites the earlier connection id; applied_dial returns the
// latest one, or nullopt for an op never recorded.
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

// Creates the in-memory connection on the first call and returns the same id afterwards.
// loopback_mu_ stays held across the registration, so two simultaneous first calls cannot create
// two entries. The empty quic::Connection is the mark by which open_stream and dial recognise it.
Dialed QuicNetHost::dial_loopback() {
  std::string own = identity::pubkey_hex(node_key_);
  MutexLock lk(loopback_mu_);
  if (loopback_conn_) return Dialed{*loopback_conn_, own};
  const std::uint64_t id = tables_->next_conn_id.fetch_add(1);
  {
    MutexLock conns(tables_->conns_mu);
    tables_->conns.emplace(
        id,
        NetConn{
            quic::Connection(), own, {}, tables_->gate->open_conn(own), {}, false, {}, std::nullopt, false});
  }
  loopback_conn_ = id;
  return Dialed{id, own};
}

// Opens a pipe-backed pair of streams on the loopback connection, or a real transport stream
// bounded by op_bound() on any other. An unknown connection is NotFound.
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
    // Stops the unused time from running on while the open is under way.
    it->second.idle_since.reset();
  }
  if (runtime_->stopped()) return tl::unexpected(shut_down_error());
  if (!conn) {
    // The loopback connection: both ends in memory, the far end registered first.
    auto [near_end, far_end] = asyncduplex::pipe(asyncduplex::BUFFER_BYTES);
    auto far = register_stream(tables_, conn_id, remote, SendHalf(std::move(far_end.write)),
                               RecvHalf(std::move(far_end.read)), false);
    // Nothing has been registered at this point, so there is nothing to undo; both pipe ends close
    // as they leave scope.
    if (!far) return tl::unexpected(IoError::other(too_many_streams_text(conn_id)));
    auto near = register_stream(tables_, conn_id, remote, SendHalf(std::move(near_end.write)),
                                RecvHalf(std::move(near_end.read)), true);
    if (near) return *near;
    // The far end alone is of no use: it goes now, its pipe closed.
    NetStream gone;
    // The record is taken out under streams_mu but destroyed by the assignment after the block, so
    // its teardown runs without the lock. The bytes it freed are counted last, also outside the
    // lock. The lookup is repeated because the far record may have gone since it was registered.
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

// Both public send forms end here, one with a copy of the bytes and one with the caller's own
// vector. The shared send half is copied out of the table, so it stays valid if the record is
// removed while this thread waits, and streams_mu is free during that wait.
tl::expected<void, IoError> QuicNetHost::send_queued(std::uint64_t stream_id, std::vector<std::uint8_t> data,
                                                     bool finish) {
  std::shared_ptr<SharedSend> send;
  {
    MutexLock lk(tables_->streams_mu);
    auto it = tables_->streams.find(stream_id);
    if (it == tables_->streams.end()) {
      // A record that was dropped still has a trace, which gives a more telling error than an id
      // that never existed. Both are NotFound.
      if (const auto* lost = tables_->dropped.find(stream_id))
        return tl::unexpected(IoError(IoErrorKind::NotFound, DroppedRecords::unanswered_text(*lost)));
      return tl::unexpected(IoError(IoErrorKind::NotFound, fmt::format("no such stream {}", stream_id)));
    }
    send = it->second.send;
  }
  if (runtime_->stopped()) return tl::unexpected(shut_down_error());
  const auto bound = op_bound();
  // The writer task is handed to the runtime through this callback, so the bytes go out on a
  // worker rather than on the calling thread.
  auto sent = send_on(send, std::move(data), finish, bound,
                      [this](asio::awaitable<void> writer) { runtime_->spawn(std::move(writer)); });
  if (!sent) return tl::unexpected(refused_error(stream_id, sent.error(), bound));
  // Reached after a successful send alone: a finished sending side may make the record ready to
  // go, so a check is asked for from now.
  if (finish) schedule_reap(tables_, stream_id, tables_->clock->now());
  return {};
}

// Returns nullopt on success and an error text when the connection is gone, the reverse of the
// usual optional. The holder set takes over from the handed mark left by dial.
std::optional<std::string> QuicNetHost::hold_conn(std::uint64_t conn_id, const void* holder) {
  MutexLock lk(tables_->conns_mu);
  auto it = tables_->conns.find(conn_id);
  if (it == tables_->conns.end()) return gone_text(*tables_, conn_id);
  it->second.holders.insert(holder);
  it->second.handed = false;
  it->second.idle_since.reset();
  return std::nullopt;
}

// Visits every connection, since the holder does not say which ones it has. Holders form a set, so
// one release undoes any number of holds by the same pointer.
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
    // Taken inside streams_mu, in the declared order, so the sequence number and the finished flag
    // of a row belong to the same moment.
    MutexLock log(s.log->mu);
    reply.streams.push_back(msg::NetStreamInfo{id, s.conn_id, s.remote_id_hex, s.log->log.next_seq(),
                                               s.log->log.finished(), s.initiated_locally});
  }
  return reply;
}

tl::expected<void, IoError> QuicNetHost::subscribe_stream(std::uint64_t stream_id, ConnWriterRef writer,
                                                          std::uint64_t from_seq) {
  return subscribe_record(*tables_, stream_id, writer_subscriber(std::move(writer)), from_seq);
}

void QuicNetHost::unsubscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer) {
  // The writer's address identifies the subscription, so the caller has to pass the same writer
  // object it subscribed with.
  unsubscribe_record(*tables_, stream_id, writer.get());
}

void QuicNetHost::subscribe_presence(ConnWriterRef writer, std::uint64_t from_seq) {
  MutexLock lk(tables_->presence_mu);
  // Replay runs under the mutex that the wake hook's deliver() also takes, so a live delivery from
  // there cannot cut into the replay.
  tables_->presence.replay(writer_subscriber(std::move(writer)), from_seq);
}

void QuicNetHost::unsubscribe_presence(const ConnWriterRef& writer) {
  MutexLock lk(tables_->presence_mu);
  tables_->presence.unsubscribe(writer.get());
}

namespace {
// Takes its arguments by value so that they live in the coroutine frame and do not depend on the
// caller's references across a suspension.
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
  // An absent address and a JSON null mean the same: the ceremony gets no responder address. A
  // malformed one fails here, before the runtime is looked at.
  if (responder_addr && !responder_addr->is_null()) {
    auto a = endpoint::endpoint_addr_from_json(*responder_addr);
    if (!a) return tl::unexpected(pairhost::PairFailure::other(a.error().message));
    responder = std::move(*a);
  }
  if (runtime_->stopped()) return tl::unexpected(pairhost::PairFailure::other(shut_down_error().message));
  return runtime_->block_on(pair_join_task(endpoint_, subnet, code, std::move(responder), tables_->pairing));
}

}  // namespace kiv::nethost
