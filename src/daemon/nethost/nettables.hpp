// The network host's limits and the tables its operations and tasks share: the connections, the stream
// records (a record is its NetStream: its sending half and its log), the admission book, the presence log
// and the reap checks, each under its own mutex.
//
// Thread-safety: each table is guarded by the mutex named beside it; the rest is set before the tables
// are shared, or atomic.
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

#include "daemon/nethost/admission.hpp"
#include "daemon/nethost/deliverer.hpp"
#include "daemon/nethost/flowgate.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/nethostlogs.hpp"
#include "daemon/nethost/reapqueue.hpp"
#include "daemon/nethost/roomclock.hpp"
#include "daemon/nethost/seedproofx.hpp"
#include "daemon/nethost/streamsend.hpp"
#include "daemon/pairhost/pairhost.hpp"
#include "ipc/frame.hpp"
#include "net/pairing/settings.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/quic/credit.hpp"
#include "platform/quic/stream.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

inline constexpr std::uint64_t DEFAULT_OP_BOUND_MS = 10000;

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error".
std::string bound_error_text(std::chrono::milliseconds bound);

// The most records one listing names: rows are at most LIST_ROW_BYTES long (two ids, a 64-digit
// remote id, a seq, two flags), so the reply fits a frame many times over.
inline constexpr std::size_t LIST_ROWS = 16384;
inline constexpr std::size_t LIST_ROW_BYTES = 256;
static_assert(LIST_ROWS * LIST_ROW_BYTES < frame::MAX_FRAME_LEN / 2);
// The application code of a peer's stream refused at the connection's record bound.
inline constexpr std::uint64_t STREAM_REFUSED = 0x10;
// The application code of a stream whose record went before our half was finished: a request nobody
// answered, so its asker sees an error rather than an empty answer.
inline constexpr std::uint64_t STREAM_DROPPED = 0x12;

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

struct NetConn {
  quic::Connection connection;  // empty for the loopback connection
  std::string remote_id_hex;
  std::set<std::string> proven_subnets;
  std::shared_ptr<FlowGate::Conn> flow;
  std::string source;             // the source address it is counted under; empty when not counted
  bool dialled = false;           // this host dialled it: closed once unused for the idle grace
  std::set<const void*> holders;  // the broker clients (their writers) that hold it
  std::optional<RoomClock::Time> idle_since;  // unused since, as the sweeper saw
  bool handed = false;                        // a dial handed it out and no client has held it since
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
            std::shared_ptr<quic::RecvPool> recv_pool = nullptr,
            std::shared_ptr<const RoomClock> room_clock = real_clock(),
            std::shared_ptr<Deliverer> stream_deliverer = std::make_shared<Deliverer>())
      : rt(runtime),
        clock(std::move(room_clock)),
        limits(host_limits),
        deliverer(std::move(stream_deliverer)),
        gate(std::make_shared<FlowGate>(host_limits.budgets, std::move(recv_pool))),
        admission(host_limits.admission) {}
  asyncrt::Runtime* rt;  // the host's runtime, where tasks are spawned
  // The host's one clock: every time its tables keep or compare is read off it.
  const std::shared_ptr<const RoomClock> clock;
  const HostLimits limits;
  // Offers the stream logs' chunks; stopped with the host.
  const std::shared_ptr<Deliverer> deliverer;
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
  Mutex streams_mu KIV_ACQUIRED_BEFORE(reaps_mu, LockedStreamLog::mu);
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

}  // namespace kiv::nethost
