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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "daemon/nethost/admission.hpp"
#include "daemon/nethost/deliverer.hpp"
#include "daemon/nethost/flowgate.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/nethost.hpp"
#include "daemon/nethost/nethostlogs.hpp"
#include "daemon/nethost/reapqueue.hpp"
#include "daemon/nethost/seedproofx.hpp"
#include "daemon/nethost/sendqueue.hpp"
#include "daemon/pairhost/pairhost.hpp"
#include "ipc/frame.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/settings.hpp"
#include "platform/async/asyncduplex.hpp"
#include "platform/async/asyncmutex.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/quic/credit.hpp"
#include "platform/quic/stream.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

inline constexpr std::uint64_t DEFAULT_OP_BOUND_MS = 10000;
inline constexpr std::size_t READ_CHUNK = 65536;
// What a stream's sends may have handed over and not yet written, before the next one waits for room.
inline constexpr std::size_t SEND_QUEUE_BYTES = 4u << 20;
// The most a pump takes off the transport in one pass (a number of READ_CHUNK-sized chunks at most).
inline constexpr std::size_t READ_BATCH = 1u << 20;
// Chunk bytes of removed streams after which freed heap is handed back to the system.
inline constexpr std::uint64_t TRIM_AFTER_BYTES = 4u << 20;
inline constexpr std::chrono::milliseconds TRIM_DELAY{100};

// "10s", "1.5s", "250ms": seconds with a decimal fraction, under one second in milliseconds.
std::string duration_text(std::chrono::milliseconds d);
// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error".
std::string bound_error_text(std::chrono::milliseconds bound);

// The most records one listing names: rows are at most LIST_ROW_BYTES long (two ids, a 64-digit
// remote id, a seq, two flags), so the reply fits a frame many times over.
inline constexpr std::size_t LIST_ROWS = 16384;
inline constexpr std::size_t LIST_ROW_BYTES = 256;
static_assert(LIST_ROWS * LIST_ROW_BYTES < frame::MAX_FRAME_LEN / 2);
// The application code of a peer's stream refused at the connection's record bound.
inline constexpr std::uint64_t STREAM_REFUSED = 0x10;
// The application code of a stream whose send made no progress for the op bound.
inline constexpr std::uint64_t SEND_ABANDONED = 0x11;
// The application code of a stream whose record went before our half was finished: a request nobody
// answered, so its asker sees an error rather than an empty answer.
inline constexpr std::uint64_t STREAM_DROPPED = 0x12;

inline constexpr const char* SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";

struct HostLimits {
  FlowBudgets budgets;
  RetainLimits retain;
  AdmissionBounds admission;
  // The transport limits of an accepted connection until its seed proof passes: one stream and room for
  // a few proof frames.
  quic::StreamLimits before_open{4 * seedproofx::MAX_PROOF_FRAME, 2u << 20, 1};
  // The transport limits once it passes (and of dialled connections), within the connection's and the
  // stream's budgets: what a connection nobody reads buffers below its pumps. The connection's window
  // holds eight streams' windows: streams whose pumps wait at a budget keep what the transport gave them
  // buffered there, so up to seven of them leave a read stream room to arrive at all.
  quic::StreamLimits open{8u << 20, 1u << 20, 128};
  // The connection credit each connection keeps however full the host is: its peer is slowed to it,
  // never stopped.
  std::uint64_t window_floor = 128u << 10;
  // How long a record read to its end (and answered) stays, for a late look at the listing.
  std::chrono::milliseconds stream_grace{5000};
  // How long a record that waits for a reader or an answer stays once nobody uses it.
  std::chrono::milliseconds stream_retention{std::chrono::minutes(10)};
  // Unread records of connections that went, in all the host's tables.
  std::size_t orphan_records = 4096;
  // How long a dialled connection nobody uses stays open; zero: never closed as unused.
  std::chrono::milliseconds conn_idle_grace{30000};
  // The stream records one connection may hold.
  std::size_t conn_streams = 1024;
  // The records one listing names.
  std::size_t list_rows = LIST_ROWS;
};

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

// A stream's two directions: QUIC, or an in-memory pipe end on the loopback connection.
using SendHalf = std::variant<quic::SendStream, asyncduplex::WriteHalf>;
using RecvHalf = std::variant<quic::RecvStream, asyncduplex::ReadHalf>;

// When the peer last acknowledged bytes of a send half; none for the loopback pipe. `h` must outlive it.
SendQueue::Progress transport_progress(const SendHalf& h);
// Bytes written to the half that the peer has not acknowledged yet.
std::uint64_t unacknowledged(const SendHalf& h);

struct SharedSend {
  explicit SharedSend(SendHalf h) : half(std::move(h)), queue(SEND_QUEUE_BYTES, transport_progress(half)) {}
  asyncmutex::Mutex mu;  // one write at a time
  SendHalf half;
  std::atomic<bool> finished{false};  // the sending side was finished, or abandoned
  std::atomic<int> sending{0};        // sends and writers under way
  // When a send last began or ended (the steady clock's count), or when the stream was registered.
  std::atomic<std::chrono::steady_clock::rep> last_send{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  SendQueue queue;  // what sends handed over, written by the stream's writer task
};

struct NetConn {
  quic::Connection connection;  // empty for the loopback connection
  std::string remote_id_hex;
  std::set<std::string> proven_subnets;
  std::shared_ptr<FlowGate::Conn> flow;
  std::string source;             // the source address it is counted under; empty when not counted
  bool dialled = false;           // this host dialled it: closed once unused for the idle grace
  std::set<const void*> holders;  // the broker clients (their writers) that hold it
  std::optional<std::chrono::steady_clock::time_point> idle_since;  // unused since, as the sweeper saw
};

struct NetStream {
  std::string remote_id_hex;
  std::uint64_t conn_id = 0;
  std::shared_ptr<SharedSend> send;
  std::shared_ptr<LockedStreamLog> log;
  bool initiated_locally = false;
};

// Shared by the host and every task.
struct NetTables {
  NetTables(asyncrt::Runtime* runtime, HostLimits host_limits,
            std::shared_ptr<quic::RecvPool> recv_pool = nullptr)
      : rt(runtime),
        limits(host_limits),
        gate(std::make_shared<FlowGate>(host_limits.budgets, std::move(recv_pool))),
        admission(host_limits.admission) {}
  asyncrt::Runtime* rt;  // the host's runtime, where tasks are spawned
  const HostLimits limits;
  // Offers the stream logs' chunks; stopped with the host.
  const std::shared_ptr<Deliverer> deliverer = std::make_shared<Deliverer>();
  const std::shared_ptr<FlowGate> gate;
  Mutex admission_mu;
  AdmissionBook admission KIV_GUARDED_BY(admission_mu);
  // The pending connections by admission ticket, to close one whose slot a newcomer took.
  std::map<AdmissionBook::Ticket, quic::Connection> pending_conns KIV_GUARDED_BY(admission_mu);

  Mutex presence_mu;
  PresenceLog presence KIV_GUARDED_BY(presence_mu){LOG_CAPACITY};
  std::atomic<std::uint64_t> next_conn_id{1};
  Mutex conns_mu;
  std::map<std::uint64_t, NetConn> conns KIV_GUARDED_BY(conns_mu);
  // Why the most recent connections closed (conn id and the cause's text), newest last, so a dial or
  // hold that finds its connection gone can say why.
  std::deque<std::pair<std::uint64_t, std::string>> closed_causes KIV_GUARDED_BY(conns_mu);
  std::atomic<std::uint64_t> next_stream_id{1};
  Mutex streams_mu;
  std::map<std::uint64_t, NetStream> streams KIV_GUARDED_BY(streams_mu);
  // Each connection's stream ids, oldest first.
  std::map<std::uint64_t, std::set<std::uint64_t>> conn_streams KIV_GUARDED_BY(streams_mu);
  // Records whose connection went, oldest first (some may have gone since), for the orphan bound.
  std::deque<std::uint64_t> orphans KIV_GUARDED_BY(streams_mu);
  // Why recent records went before they were read or answered.
  DroppedRecords dropped KIV_GUARDED_BY(streams_mu);
  std::atomic<std::uint64_t> freed_since_trim{0};  // chunk bytes of removed streams since the last trim
  // The records' reap checks, served by one sleeping task; a record's checks go with it.
  Mutex reaps_mu;
  ReapQueue reaps KIV_GUARDED_BY(reaps_mu);

  // Read afresh by every bounded operation and every admission.
  std::atomic<std::uint64_t> op_bound_ms{DEFAULT_OP_BOUND_MS};
  Mutex hooks_mu;
  std::shared_ptr<const seedproofx::MeshHooks> mesh_hooks KIV_GUARDED_BY(hooks_mu);  // empty unless installed

  std::chrono::milliseconds op_bound() const {
    return std::chrono::milliseconds(op_bound_ms.load(std::memory_order_relaxed));
  }

  // Set once by start, before the accept loop runs.
  std::shared_ptr<pairhost::PairingLock> pairing_lock;
  std::shared_ptr<const pairing::PairSettings> pairing;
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

// Enters the connection, emits "connected" and spawns its close watcher and stream acceptor. `source`:
// the admission count it holds (AdmissionBook::admit), given back when it leaves; empty for none.
// `dialled`: this host dialled it (closed once unused).
Dialed register_conn(const std::shared_ptr<NetTables>& tables, const quic::Connection& conn,
                     std::set<std::string> proven, std::string source = {}, bool dialled = false);
// One pass of the idle sweeper: closes the dialled connections unused for the idle grace.
void sweep_idle_conns(NetTables& tables, std::chrono::steady_clock::time_point now);
// Enters the stream with a fresh log and spawns its read pump; the stream id. At the connection's record
// bound the oldest ended record goes first; with none ended the stream is refused (none; its halves are
// stopped and reset).
std::optional<std::uint64_t> register_stream(const std::shared_ptr<NetTables>& tables, std::uint64_t conn_id,
                                             const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                                             bool initiated_locally);

}  // namespace kiv::nethost
