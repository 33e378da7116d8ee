// A seeded simulation of stream delivery over the host's own code: its record and connection tables
// (register_stream, subscribe_record, unsubscribe_record, the reaper, the orphan bound, forget_conn), the
// read pumps, the flow gate, the stream logs, the deliverer, and the send queue with its writer. Under
// them runs an in-memory transport that gives credit as QUIC does (a window a stream and one a
// connection, returned as the pumps take bytes; what the peer sent and the pump has not taken stays in
// the transport), delays and loses packets as reordering in time, and closes and resets streams. Above
// them, clients read through the broker's own writers and subscribers, each writer's bounded queue in
// front of a local socket pair the client reads at its own pace. Every task runs on one thread: the
// runtime has no workers, the deliverer and the writers no thread; the simulation runs them when a step
// says so, and one manual clock is the whole room's time.
//
// Each step picks one action from the seed, runs the real code until nothing is left to run, and checks
// the delivery rules. A failing seed prints the seed, the step, the rule and the simulated time; it is
// shrunk to the fewest events that still break the same rule and printed as a case for
// DeliverySim.ReplayedSchedules, which replays it exactly.
//
// KIV_SIM_SEED, KIV_SIM_RUNS and KIV_SIM_STEPS run other seeds, more of them, or longer schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/conntable.hpp"
#include "daemon/nethost/flowgate.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/nethostlogs.hpp"
#include "daemon/nethost/nettables.hpp"
#include "daemon/nethost/roomclock.hpp"
#include "daemon/nethost/sendqueue.hpp"
#include "daemon/nethost/streamrecords.hpp"
#include "daemon/nethost/streamsend.hpp"
#include "daemon/nethost/subscriber.hpp"
#include "platform/async/asyncduplex.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/localsock.hpp"

namespace kiv::nethost::delivery_sim {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The host's own bounds, scaled down so a few thousand steps meet each of them often: the byte budgets
// and the transport's windows by kScale, the count of read floors as it is.
constexpr std::uint64_t kScale = 256;

FlowBudgets scaled_budgets() {
  FlowBudgets b;
  b.stream /= kScale;
  b.conn /= kScale;
  b.host /= kScale;
  b.member_floor /= kScale;
  b.retained /= kScale;
  b.read_floor /= kScale;
  return b;
}

HostLimits sim_limits() {
  HostLimits l;
  l.budgets = scaled_budgets();
  l.retain = RetainLimits{16, l.retain.bytes / kScale};
  l.conn_streams = 4;
  l.orphan_records = 3;
  l.stream_grace = 100ms;
  l.stream_retention = 2000ms;
  return l;
}

// Room for piles of unread streams on one connection: they meet its transport window and its budget.
HostLimits pile_limits() {
  HostLimits l = sim_limits();
  l.conn_streams = 64;
  return l;
}

const FlowBudgets kBudgets = scaled_budgets();
// What the transport lets a peer have in flight or buffered: a stream's window and its connection's.
const std::uint64_t kStreamWindow = HostLimits{}.open.stream_data / kScale;
const std::uint64_t kConnWindow = HostLimits{}.open.max_data / kScale;
constexpr std::uint64_t kPacket = 1200;      // the most one packet carries
constexpr std::size_t kWriterQueue = 32768;  // a client writer's queue bound (the broker's, scaled)
constexpr std::size_t kSocketRoom = 2048;    // what a client's socket holds unread
constexpr std::size_t kMaxConns = 6;
constexpr std::size_t kMaxReaders = 10;
constexpr int kMembers = 3;
// The longest stretch of time the simulation passes at once: the transport, the tasks and the delivery
// thread run after each.
constexpr Ms kTick = 25ms;
// How long a read stream whose client has read everything may see none of its waiting bytes move.
constexpr Ms kStallBound = 1000ms;
// What one read may take past a bound it was under: a whole stream window, and the chunk's cost.
const std::uint64_t kPast = kStreamWindow + CHUNK_OVERHEAD;
// Sends wait on their writer this long (the sim never blocks on one; see the 'a' step).
constexpr Ms kSendBound = 10000ms;

// The room's clock starts past any steady_clock reading of this run, so the pipes' read times (real
// ones) never count as progress of a send.
RoomClock::Time sim_start() {
  return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
}

// ---- Schedules ----

// One step. Its numbers pick among what exists when it runs (modulo the count), so any part of a
// schedule is a schedule too.
struct Event {
  char kind = 't';
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
using Schedule = std::vector<Event>;

struct KindWeight {
  char kind;
  int weight;
};
// The kinds, and how often a random schedule has each.
constexpr KindWeight kKinds[] = {
    {'p', 30},  // a peer sends on a stream (b: how much)
    {'r', 22},  // a client reads b-sized bytes off its socket
    {'s', 8},   // a reader subscribes to stream a (b: from where)
    {'u', 3},   // a reader leaves (the broker unsubscribes it)
    {'k', 3},   // a reader's client dies: its writer closes
    {'o', 6},   // a stream opens on connection a (b: the peer's pace and path)
    {'e', 3},   // the peer ends its half
    {'x', 1},   // the peer resets its half
    {'c', 2},   // a connection of member a comes
    {'d', 2},   // a connection goes
    {'b', 5},   // a send on the stream begins
    {'f', 5},   // a send ends: its bytes queued (b % 4 == 1: it finishes our half)
    {'a', 2},   // a send's wait gives up
    {'q', 6},   // a peer reads what we sent it
    {'v', 6},   // the delivery thread runs
    {'t', 11},  // time passes (b picks how much)
};
// Piles unread messages on one connection, beside a few streams that are read.
constexpr KindWeight kPileKinds[] = {
    {'P', 40}, {'p', 6}, {'r', 20}, {'s', 3}, {'u', 1},  {'k', 1},
    {'o', 12}, {'c', 1}, {'q', 2},  {'v', 6}, {'t', 10}, {'e', 1},
};

std::string to_text(const Schedule& s) {
  std::string out;
  for (const Event& e : s) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}.{}", e.kind, e.a, e.b);
  }
  return out;
}

Schedule from_text(std::string_view text) {
  Schedule s;
  std::size_t i = 0;
  auto number = [&] {
    std::uint32_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      n = n * 10 + static_cast<std::uint32_t>(text[i++] - '0');
    return n;
  };
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    Event e;
    e.kind = text[i++];
    e.a = number();
    if (i < text.size() && text[i] == '.') {
      ++i;
      e.b = number();
    }
    s.push_back(e);
  }
  return s;
}

// splitmix64: the same schedule from a seed on every platform.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

template <std::size_t N>
Schedule weighted_schedule(std::uint64_t seed, std::size_t steps, const KindWeight (&kinds)[N]) {
  Rng rng{seed};
  int total = 0;
  for (const auto& k : kinds) total += k.weight;
  Schedule s;
  s.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i) {
    int pick = static_cast<int>(rng.below(static_cast<std::uint32_t>(total)));
    char kind = 't';
    for (const auto& k : kinds) {
      if (pick < k.weight) {
        kind = k.kind;
        break;
      }
      pick -= k.weight;
    }
    s.push_back(Event{kind, rng.below(64), rng.below(64)});
  }
  return s;
}

Schedule random_schedule(std::uint64_t seed, std::size_t steps) {
  return weighted_schedule(seed, steps, kKinds);
}

// Two read streams on one connection, then streams opened on the first connection (a = 0) but one in
// eight, and sends on streams nobody reads, until they meet every bound.
Schedule pile_schedule(std::uint64_t seed, std::size_t steps) {
  Schedule s{{'c', 0, 0}, {'c', 1, 0}, {'o', 1, 0}, {'o', 1, 3}, {'s', 0, 0}, {'s', 1, 0}};
  for (Event e : weighted_schedule(seed, steps, kPileKinds)) {
    if (e.kind == 'o' && e.b % 8 != 0) e.a = 0;
    s.push_back(e);
  }
  return s;
}

// ---- A client's writer and its socket ----

// A frame of a stream: a chunk's seq, or the end.
struct FrameOf {
  bool eof = false;
  std::uint64_t seq = 0;
};

std::optional<FrameOf> frame_of(std::string_view body) {
  FrameOf f;
  if (body.find("\"net-stream-eof\"") != std::string_view::npos) {
    f.eof = true;
    return f;
  }
  const auto at = body.find("\"seq\":");
  if (body.find("\"net-stream-data\"") == std::string_view::npos || at == std::string_view::npos)
    return std::nullopt;
  f.seq = std::strtoull(body.data() + at + 6, nullptr, 10);
  return f;
}

// A client's connection: the broker's own writer, stepped on the simulation's thread and clock, over a
// local socket pair whose far end the client reads at its own pace; the host sees it through the broker's
// own subscriber. `seen` is told of each frame of a stream once all of its bytes are in the socket, by
// the socket's count (what the client read and what the kernel holds for it), not the writer's.
class ClientSocket {
 public:
  ClientSocket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer_ = fds[1];
    auto [read, write] = localsock::Stream(fds[0]).split();
    writer_ = std::make_shared<broker::ConnWriter>(std::move(write), writer_limits(),
                                                   broker::ConnWriter::Stepped{});
    sub_ = writer_subscriber(writer_);
  }
  ~ClientSocket() {
    writer_->close();
    ::close(peer_);
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  std::function<void(FrameOf frame)> seen;
  std::function<RoomClock::Time()> now;

  static broker::ConnLimits writer_limits() {
    broker::ConnLimits l;
    l.max_queued = kWriterQueue + kWriterQueue / 3;
    l.low_water = kWriterQueue / 8;
    l.socket_send_room = kSocketRoom;
    l.reply_send_room = 0;
    l.fast_reader_room = 0;
    return l;
  }

  const void* writer() const { return writer_.get(); }
  SubscriberRef subscriber() { return std::make_shared<Sub>(this); }
  bool closed() const { return writer_->closed(); }
  void close() { writer_->close(); }

  // The writer's flusher takes its turn.
  void flush() {
    if (writer_->queued_bytes() > 0 && now) writer_->flush_once(now());
    look();
  }
  // The client reads up to `n` bytes of what its socket holds, and the flusher sees the room.
  void client_reads(std::size_t n) {
    char buf[4096];
    while (n > 0) {
      const ssize_t r = ::recv(peer_, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
      if (r <= 0) break;
      read_ += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    flush();
  }
  // What the kernel holds for the client.
  std::size_t in_socket() const {
    int n = 0;
    return ::ioctl(peer_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::size_t unread() const { return in_socket() + writer_->queued_bytes(); }

  // The writer's counts against the socket's: what it counts as written is what went into the socket,
  // and no frame counts as written before its last byte went.
  std::optional<std::string> check_counts() const {
    const std::uint64_t went = read_ + in_socket();
    const std::uint64_t counted = writer_->written_total(broker::ConnWriter::Lane::Output) +
                                  writer_->written_total(broker::ConnWriter::Lane::Reply);
    if (counted != went)
      return fmt::format("written count: the writer counts {} bytes written, its socket took {}", counted,
                         went);
    for (const auto& [end, frame] : frames_) {
      if (end > went && writer_->written(Receipt{broker::ConnWriter::Lane::Output, end}))
        return fmt::format("written count: a frame ending at byte {} counts as written, its socket took {}",
                           end, went);
    }
    return std::nullopt;
  }

 private:
  // The broker's subscriber over the writer, noting each frame it accepted.
  class Sub final : public Subscriber {
   public:
    explicit Sub(ClientSocket* c) : c_(c), real_(c->sub_) {}
    const void* writer() const override { return real_->writer(); }
    std::optional<Receipt> try_send_text(std::string_view body) override {
      auto r = real_->try_send_text(body);
      if (r) c_->frames_.emplace_back(r->end, frame_of(body));
      c_->look();
      return r;
    }
    bool written(const Receipt& r) override { return real_->written(r); }
    bool closed() override { return real_->closed(); }
    void on_drain(std::function<void()> f) override { real_->on_drain(std::move(f)); }
    void on_written(const Receipt& r, std::function<void()> f) override {
      real_->on_written(r, std::move(f));
    }

   private:
    ClientSocket* c_;
    SubscriberRef real_;
  };

  // Frames all of whose bytes are in the socket are seen.
  void look() {
    if (frames_.empty()) return;
    const std::uint64_t went = read_ + in_socket();
    while (!frames_.empty() && frames_.front().first <= went) {
      const auto f = frames_.front().second;
      frames_.pop_front();
      if (f && seen) seen(*f);
    }
  }

  int peer_ = -1;
  ConnWriterRef writer_;
  SubscriberRef sub_;
  std::uint64_t read_ = 0;
  std::deque<std::pair<std::uint64_t, std::optional<FrameOf>>>
      frames_;  // accepted, not yet all in the socket
};

// ---- The simulated room ----

// What reached the clients of one stream: each seq that some client's socket took (or that a reader chose
// to skip), and the end.
struct Reached {
  std::vector<std::uint8_t> got;
  std::uint64_t upto = 0;  // every seq below this reached a socket or was skipped
  bool eof = false;
  void mark(std::uint64_t s) {
    if (got.size() <= s) got.resize(s + 1, 0);
    got[s] = 1;
    while (upto < got.size() && got[upto]) ++upto;
  }
};

// Bytes the peer sent that the transport has not yet put in the stream's buffer.
struct Packet {
  RoomClock::Time arrives;
  std::uint64_t size;
};

struct SimConn {
  std::uint64_t id = 0;
  int member = 0;
  std::string key;
  Ms delay{0};   // one way
  int loss = 0;  // of each 16 packets, this many are lost once and resent a round trip later
  std::uint64_t packets = 0;
  std::set<std::uint64_t> streams;
};

struct SimStream {
  std::uint64_t id = 0;
  std::uint64_t conn_id = 0;
  std::string key;  // its member's
  int pace = 0;     // 0 fast, 1 slow, 2 silent (sends nothing, reads nothing of ours)
  // The peer's ends of the two directions.
  asyncduplex::WriteHalf to_host;
  asyncduplex::ReadHalf from_host;
  std::uint64_t backlog = 0;  // what the peer's application wants sent
  std::deque<Packet> flight;
  std::uint64_t in_flight = 0;
  bool end_wanted = false;  // the peer ends its half once its backlog went
  bool ended = false;       // it did (or reset it, or the connection went)
  // The host's side, kept past the record's removal to see what it held then.
  std::shared_ptr<LockedStreamLog> log;
  std::shared_ptr<FlowGate::Stream> account;
  std::shared_ptr<SharedSend> send;
  bool gone = false;             // the record left the tables
  std::size_t inbox_seen = 0;    // chunks in its inbox at the last check
  std::uint64_t inbox_runs = 0;  // the delivery thread's runs then
  bool end_seen_unread = false;  // its end was there and nobody had had it, at the last check
  Reached reached;
  bool floor_filled = false;  // a read floor may have let bytes in since it last held nothing
  std::optional<RoomClock::Time> waiting_since;  // a read stream's bytes wait for its caught-up client
  // Our sends: the guards of those under way, the bytes the peer must get (each send's bytes are its own
  // value), what it got, and the ticket of a send whose client waits for the writer.
  std::vector<std::unique_ptr<Sending>> sending;
  struct Sent {
    std::uint64_t ticket;
    std::uint8_t value;
    std::size_t size;
  };
  std::vector<Sent> sent;
  std::vector<std::uint8_t> peer_got;
  bool peer_reading = false;
  std::optional<std::uint64_t> waited;
  std::uint32_t sends = 0;
};

struct Reader {
  std::shared_ptr<ClientSocket> writer;
  SubscriberRef sub;
  std::uint64_t stream_id = 0;
  bool attached = false;         // the log still has it as its subscriber, as far as the broker knows
  std::uint64_t expect = 0;      // the next seq its client wants; an older one it drops
  std::uint64_t first_kept = 0;  // the log's first chunk when it subscribed: where an earlier start begins
};

class SimRoom {
 public:
  explicit SimRoom(const HostLimits& limits)
      : limits_(limits),
        rt_(asyncrt::Runtime::stepped("kiv-sim")),
        clock_(RoomClock::manual(sim_start())),
        deliverer_(std::make_shared<Deliverer>(Deliverer::Stepped{})),
        t_(std::make_shared<NetTables>(rt_.get(), limits, nullptr, clock_, deliverer_)) {}
  ~SimRoom() {
    // No task runs again; the pending ones go with the runtime, last.
    rt_->stop();
    readers_.clear();
    for (auto& [id, s] : streams_) s.sending.clear();
    {
      MutexLock lk(t_->streams_mu);
      t_->streams.clear();
    }
  }

  // Runs one event; the first broken rule, if any.
  std::optional<std::string> step(const Event& e) {
    apply(e);
    transport();
    run_tasks();
    if (e.kind == 'v' || e.kind == 't') deliver();
    flush_clients();
    run_tasks();
    if (!violation_) check(e.kind == 'v' || e.kind == 't');
    if (trace_) print_state(e);
    return violation_;
  }

  // With KIV_SIM_TRACE set: each step and what each record holds after it.
  void print_state(const Event& e) {
    std::string out = fmt::format("{} ms: {}{}.{}\n", elapsed().count(), e.kind, e.a, e.b);
    for (auto& [id, s] : streams_) {
      if (s.gone) continue;
      MutexLock lk(s.log->mu);
      out += fmt::format(
          "  stream {} conn {}: next {} held {} fin {} read {} sub {} | gate {} floor {} | "
          "backlog {} flight {} buffered {} | reader {}\n",
          id, s.conn_id, s.log->log.next_seq(), s.log->log.held_chunks(), s.log->log.finished(),
          s.log->log.fully_read(), s.log->log.subscribed(), s.account->held, s.account->floor, s.backlog,
          s.in_flight, s.to_host.unread(), live_reader(id) ? "live" : "-");
    }
    std::fputs(out.c_str(), stderr);
  }

  // Every reader reads to the end, nothing more is sent, and time passes: nothing may be left.
  std::optional<std::string> wind_down();

  Ms elapsed() const { return std::chrono::duration_cast<Ms>(clock_->now() - start_); }

 private:
  template <typename Map>
  static auto pick(Map& m, std::uint32_t n) {
    auto it = m.begin();
    std::advance(it, n % m.size());
    return it;
  }
  // A live stream picked by `n` among those `fits` takes; none when there is none.
  SimStream* pick_live(std::uint32_t n, const std::function<bool(const SimStream&)>& fits = nullptr) {
    std::vector<SimStream*> live;
    for (auto& [id, s] : streams_) {
      if (!s.gone && (!fits || fits(s))) live.push_back(&s);
    }
    return live.empty() ? nullptr : live[n % live.size()];
  }

  void apply(const Event& e);

  // ---- Peers and the transport ----

  void add_conn(int member, std::uint32_t path) {
    SimConn c;
    c.id = next_conn_++;
    c.member = member;
    c.key = fmt::format("member-{}", member);
    c.delay = Ms(path % 4 * 10);
    c.loss = static_cast<int>(path / 4 % 3);
    {
      MutexLock lk(t_->conns_mu);
      NetConn nc;
      nc.remote_id_hex = c.key;
      nc.flow = t_->gate->open_conn(c.key);
      t_->conns.emplace(c.id, std::move(nc));
    }
    conns_.emplace(c.id, std::move(c));
  }

  void drop_conn(std::uint64_t conn_id) {
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return;
    const SimConn c = std::move(it->second);
    conns_.erase(it);
    forget_conn(t_, conn_id, c.key, "the peer closed the connection");
    // The transport fails both directions of every stream: what was in flight never arrives.
    for (std::uint64_t id : c.streams) {
      SimStream& s = streams_.at(id);
      s.flight.clear();
      s.in_flight = 0;
      s.backlog = 0;
      if (!s.ended) s.to_host.reset(0x100);
      s.ended = true;
    }
  }

  void open_stream(SimConn& c, std::uint32_t how) {
    auto [host, peer] = asyncduplex::pipe(kStreamWindow);
    const auto id = register_stream(t_, c.id, c.key, SendHalf(std::move(host.write)),
                                    RecvHalf(std::move(host.read)), false);
    if (!id) return;  // refused at the record bound: the peer sees it stopped
    SimStream s;
    s.id = *id;
    s.conn_id = c.id;
    s.key = c.key;
    s.pace = static_cast<int>(how % 3);
    s.to_host = std::move(peer.write);
    s.from_host = std::move(peer.read);
    {
      MutexLock lk(t_->streams_mu);
      const NetStream& ns = t_->streams.at(*id);
      s.log = ns.log;
      s.send = ns.send;
      s.account = ns.log->account;
    }
    c.streams.insert(*id);
    streams_.emplace(*id, std::move(s));
  }

  // Transport credit the peer has on the stream now: its window and its connection's, less what it
  // has in flight or buffered there.
  std::uint64_t conn_used(const SimConn& c) const {
    std::uint64_t used = 0;
    for (std::uint64_t id : c.streams) {
      const SimStream& o = streams_.at(id);
      used += o.in_flight + o.to_host.unread();
    }
    return used;
  }
  std::uint64_t credit(const SimStream& s) const { return credit(s, conn_used(conns_.at(s.conn_id))); }
  std::uint64_t credit(const SimStream& s, std::uint64_t conn_used) const {
    const std::uint64_t stream_used = s.in_flight + s.to_host.unread();
    if (stream_used >= kStreamWindow || conn_used >= kConnWindow) return 0;
    return std::min(kStreamWindow - stream_used, kConnWindow - conn_used);
  }

  // The transport's turn: packets that arrived go into their streams' buffers, and peers send what
  // their credit allows.
  void transport() {
    const auto now = clock_->now();
    for (auto& [cid, c] : conns_) {
      for (std::uint64_t id : c.streams) {
        SimStream& s = streams_.at(id);
        std::uint64_t arrived = 0;
        while (!s.flight.empty() && s.flight.front().arrives <= now) {
          arrived += s.flight.front().size;
          s.flight.pop_front();
        }
        // One write for what arrived: the buffer takes it whole, as its window had room for it.
        if (arrived > 0) {
          s.in_flight -= arrived;
          std::vector<std::uint8_t> bytes(arrived, static_cast<std::uint8_t>(s.id));
          asio::co_spawn(rt_->executor(), s.to_host.write_owned(std::move(bytes)), asio::detached);
        }
      }
      run_tasks();
      std::uint64_t used = conn_used(c);
      for (std::uint64_t id : c.streams) {
        SimStream& s = streams_.at(id);
        for (std::uint64_t room = credit(s, used); s.backlog > 0 && room > 0; room = credit(s, used)) {
          const std::uint64_t n = std::min({s.backlog, room, kPacket});
          s.backlog -= n;
          used += n;
          // A lost packet comes a round trip later; a stream's bytes reach the host in order.
          Ms delay = c.delay;
          if (static_cast<int>(c.packets++ * 7 % 16) < c.loss) delay += 3 * c.delay + 20ms;
          RoomClock::Time at = now + delay;
          if (!s.flight.empty()) at = std::max(at, s.flight.back().arrives);
          s.flight.push_back(Packet{at, n});
          s.in_flight += n;
        }
        if (s.end_wanted && !s.ended && s.backlog == 0 && s.flight.empty()) {
          s.ended = true;
          asio::co_spawn(rt_->executor(), s.to_host.shutdown(), asio::detached);
        }
      }
    }
  }

  // The peer reads what we sent on the stream, once: up to `n` bytes.
  void peer_reads(SimStream& s, std::size_t n) {
    if (s.pace == 2 || s.peer_reading || s.gone) return;
    s.peer_reading = true;
    asio::co_spawn(
        rt_->executor(),
        [](asyncduplex::ReadHalf* half, SimStream* st, std::size_t n) -> asio::awaitable<void> {
          auto got = co_await half->read(n);
          st->peer_reading = false;
          if (got) st->peer_got.insert(st->peer_got.end(), got->begin(), got->end());
        }(&s.from_host, &s, n),
        asio::detached);
  }

  // ---- Our sends, through the real queue and its writer ----

  void send_ends(SimStream& s, bool finish) {
    if (s.sending.empty()) return;
    const std::uint32_t n = ++s.sends;
    const auto value = static_cast<std::uint8_t>(n % 251 + 1);
    const std::size_t size = finish && n % 2 == 0 ? 0 : 64 + n * 997 % 6000;
    auto pushed = s.send->queue.push(std::vector<std::uint8_t>(size, value), finish, kSendBound);
    s.sending.pop_back();
    if (!pushed) {
      if (pushed.error().start_writer) rt_->spawn(queue_writer(s.send, kSendBound));
      return;
    }
    s.sent.push_back(SimStream::Sent{pushed->ticket, value, size});
    if (pushed->start_writer) rt_->spawn(queue_writer(s.send, kSendBound));
    if (pushed->wait) s.waited = pushed->ticket;
  }

  // A send's wait gives up: its client waited on the writer (or for room) and saw nothing move.
  void send_gives_up(SimStream& s) {
    if (s.waited) {
      const std::uint64_t ticket = *std::exchange(s.waited, std::nullopt);
      auto done = s.send->queue.wait_done(ticket, 0ms);
      if (!done && done.error().kind == SendQueue::Refused::Kind::TimedOut) {
        std::erase_if(s.sent, [&](const SimStream::Sent& x) { return x.ticket >= ticket; });
        if (done.error().start_writer) rt_->spawn(queue_writer(s.send, kSendBound));
      }
      return;
    }
    // A send too big for the room left: its wait for room gives up at once.
    if (s.send->queue.queued_bytes() == 0) return;
    auto pushed = s.send->queue.push(std::vector<std::uint8_t>(SEND_QUEUE_BYTES, 0xff), false, 0ms);
    if (!pushed && pushed.error().start_writer) rt_->spawn(queue_writer(s.send, kSendBound));
    if (pushed) s.sent.push_back(SimStream::Sent{pushed->ticket, 0xff, SEND_QUEUE_BYTES});
  }

  // ---- Readers ----

  void subscribe(SimStream& s, std::uint32_t how) {
    std::uint64_t next_seq = 0, first = 0;
    {
      MutexLock lk(s.log->mu);
      next_seq = s.log->log.next_seq();
      first = s.log->log.chunks().empty() ? next_seq : s.log->log.chunks().front().first;
    }
    const std::uint64_t from = how % 4 == 2 ? 0 : how % 4 == 3 ? next_seq : s.reached.upto;
    auto rd = std::make_shared<Reader>();
    rd->writer = std::make_shared<ClientSocket>();
    rd->writer->now = [this] { return clock_->now(); };
    rd->stream_id = s.id;
    rd->expect = from;
    rd->first_kept = first;
    rd->writer->seen = [this, id = s.id, w = std::weak_ptr<Reader>(rd)](FrameOf f) {
      // A client sees every seq from where it asked, but for a start before what the log still keeps.
      if (auto x = w.lock(); x && !f.eof) {
        if (f.seq > x->expect && (x->expect >= x->first_kept || f.seq > x->first_kept))
          fail(fmt::format("gap: stream {} got seq {} want {}", id, f.seq, x->expect));
        if (f.seq >= x->expect) x->expect = f.seq + 1;
      }
      reached(id, f);
    };
    rd->sub = rd->writer->subscriber();
    if (!subscribe_record(*t_, s.id, rd->sub, from)) return;
    for (auto& other : readers_) {
      if (other->stream_id == s.id) other->attached = false;
    }
    rd->attached = true;
    // A reader that starts later than what is held gives the rest up by its own choice.
    for (std::uint64_t q = 0; q < std::min(from, next_seq); ++q) s.reached.mark(q);
    s.floor_filled = true;
    readers_.push_back(rd);
  }

  void unsubscribe(Reader& rd) {
    rd.attached = false;
    unsubscribe_record(*t_, rd.stream_id, rd.writer->writer());
  }

  void reached(std::uint64_t id, FrameOf f) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.waiting_since.reset();
    if (f.eof) {
      it->second.reached.eof = true;
    } else {
      it->second.reached.mark(f.seq);
    }
  }

  void fail(std::string what) {
    if (!violation_) violation_ = fmt::format("{} (at {} ms)", what, elapsed().count());
  }

  // ---- Running the real code ----

  // Runs every task that is ready, as the runtime's workers would, until none is.
  void run_tasks() {
    auto& ctx = rt_->context();
    for (std::size_t rounds = 0; ctx.poll() > 0;) {
      if (++rounds > 100000) return fail("delivery spins: the runtime's tasks never settle");
    }
  }

  // The delivery thread runs until nothing is queued for it.
  void deliver() {
    ++deliver_runs_;
    for (std::size_t rounds = 0; deliverer_->deliver_queued() > 0;) {
      run_tasks();
      if (++rounds > 100000) return fail("delivery spins: a log is woken again and again");
    }
    run_tasks();
  }

  // Time passes in ticks of at most kTick; at each the transport and the tasks run.
  void advance(Ms by) {
    for (Ms left = by; left > 0ms && !violation_;) {
      const Ms d = std::min(left, kTick);
      clock_->advance(d);
      left -= d;
      transport();
      run_tasks();
      flush_clients();
      run_tasks();
      deliver();
      if (!violation_) watch_read_streams();
    }
  }

  // Each client writer's flusher takes its turn.
  void flush_clients() {
    for (auto& rd : readers_) rd->writer->flush();
  }

  // ---- The rules ----

  void check(bool delivered);
  void watch_read_streams();
  void check_gone(SimStream& s);

  // The stream's subscriber is a live client's.
  Reader* live_reader(std::uint64_t id) const {
    for (const auto& rd : readers_) {
      if (rd->stream_id == id && rd->attached && !rd->writer->closed()) return rd.get();
    }
    return nullptr;
  }

  const HostLimits limits_;
  std::unique_ptr<asyncrt::Runtime> rt_;
  std::shared_ptr<RoomClock> clock_;
  std::shared_ptr<Deliverer> deliverer_;
  std::shared_ptr<NetTables> t_;
  const RoomClock::Time start_ = clock_->now();
  std::map<std::uint64_t, SimConn> conns_;
  std::map<std::uint64_t, SimStream> streams_;
  std::vector<std::shared_ptr<Reader>> readers_;
  std::uint64_t next_conn_ = 1;
  std::uint64_t deliver_runs_ = 0;
  std::optional<std::string> violation_;
  const bool trace_ = std::getenv("KIV_SIM_TRACE") != nullptr;
};

void SimRoom::apply(const Event& e) {
  switch (e.kind) {
    case 'p':
      if (SimStream* s = pick_live(e.a); s && !s->end_wanted && !s->ended && s->pace != 2) {
        const std::uint64_t n = 1 + (e.b * 131 + s->backlog) % (s->pace == 0 ? 3 * kPacket : kPacket / 2);
        s->backlog += n;
      }
      break;
    case 'P':
      // A peer sends on a stream nobody reads.
      if (SimStream* s = pick_live(e.a, [&](const SimStream& x) {
            return !x.end_wanted && !x.ended && x.pace != 2 && !live_reader(x.id);
          }))
        s->backlog += kPacket + e.b * 61;
      break;
    case 'r':
      if (!readers_.empty()) readers_[e.a % readers_.size()]->writer->client_reads((e.b % 4 + 1) * 512);
      break;
    case 's':
      if (SimStream* s = pick_live(e.a); s && readers_.size() < kMaxReaders) subscribe(*s, e.b);
      break;
    case 'u':
      if (!readers_.empty()) {
        auto it = readers_.begin() + static_cast<std::ptrdiff_t>(e.a % readers_.size());
        if ((*it)->attached) unsubscribe(**it);
        readers_.erase(it);
      }
      break;
    case 'k':
      if (!readers_.empty()) readers_[e.a % readers_.size()]->writer->close();
      break;
    case 'o':
      if (!conns_.empty()) open_stream(pick(conns_, e.a)->second, e.b);
      break;
    case 'e':
      if (SimStream* s = pick_live(e.a)) s->end_wanted = true;
      break;
    case 'x':
      if (SimStream* s = pick_live(e.a); s && !s->ended) {
        s->ended = true;
        s->backlog = 0;
        s->flight.clear();
        s->in_flight = 0;
        s->to_host.reset(e.b);
      }
      break;
    case 'c':
      if (conns_.size() < kMaxConns) add_conn(static_cast<int>(e.a % kMembers), e.b);
      break;
    case 'd':
      if (!conns_.empty()) drop_conn(pick(conns_, e.a)->first);
      break;
    case 'b':
      // Half of them on a stream that was sent on before, so some streams carry many sends.
      if (SimStream* s =
              e.b % 2 == 0 ? pick_live(e.a, [](const SimStream& x) { return x.sends > 0; }) : nullptr;
          (s || (s = pick_live(e.a))) && s->sending.size() < 4) {
        s->sending.push_back(std::make_unique<Sending>(s->send));
      }
      break;
    case 'f':
      if (SimStream* s = pick_live(e.a, [](const SimStream& x) { return !x.sending.empty(); }))
        send_ends(*s, e.b % 4 == 1);
      break;
    case 'a':
      if (SimStream* s =
              pick_live(e.a, [](const SimStream& x) { return x.waited || x.send->queue.queued_bytes() > 0; }))
        send_gives_up(*s);
      break;
    case 'q':
      if (SimStream* s = pick_live(
              e.a, [](const SimStream& x) { return x.pace != 2 && unacknowledged(x.send->half) > 0; }))
        peer_reads(*s, s->pace == 0 ? 4096 : (e.b % 4 + 1) * 128);
      break;
    case 't': {
      static constexpr Ms kJumps[] = {1ms, 10ms, 10ms, 50ms, 100ms, 101ms, 500ms, 2000ms};
      advance(kJumps[e.b % std::size(kJumps)]);
      break;
    }
    default:
      break;
  }
}

// After a step: every record the tables still hold, every one that left them, the flow gate's counts
// against each stated bound, and the peers' view of our sends.
void SimRoom::check(bool delivered) {
  for (const auto& rd : readers_) {
    if (auto v = rd->writer->check_counts()) return fail(*v);
  }
  std::set<std::uint64_t> held_ids;
  {
    MutexLock lk(t_->streams_mu);
    for (const auto& [id, ns] : t_->streams) held_ids.insert(id);
  }
  std::uint64_t held = 0;
  std::map<std::uint64_t, std::uint64_t> conn_held, conn_filled;
  std::map<std::uint64_t, std::size_t> conn_records;
  std::map<std::string, std::uint64_t> member_held;
  std::size_t floors = 0, floor_filled = 0, records = 0;
  for (auto& [id, s] : streams_) {
    if (s.gone) continue;
    if (held_ids.count(id) == 0) {
      s.gone = true;
      check_gone(s);
      if (violation_) return;
      continue;
    }
    ++records;
    std::uint64_t next_seq = 0, held_chunks = 0;
    bool fully_read = false, subscribed = false;
    {
      MutexLock lk(s.log->mu);
      next_seq = s.log->log.next_seq();
      held_chunks = s.log->log.held_chunks();
      fully_read = s.log->log.fully_read();
      subscribed = s.log->log.subscribed();
    }
    {
      MutexLock lk(s.log->inbox_mu);
      s.inbox_seen = s.log->inbox.size();
      s.inbox_runs = deliver_runs_;
    }
    {
      MutexLock lk(s.log->mu);
      s.end_seen_unread = s.log->log.finished() && !fully_read && !(next_seq == 0 && s.send->finished.load());
    }
    const std::uint64_t released = next_seq - held_chunks;
    if (released > s.reached.upto) {
      return fail(
          fmt::format("had but never reached a client: stream {} counts seq {} as had", id, s.reached.upto));
    }
    if (fully_read && !s.reached.eof) {
      return fail(fmt::format("had but never reached a client: stream {} counts its end as read", id));
    }
    // What the subscriber's socket took is given back once the delivery thread looked.
    if (const Reader* rd = subscribed ? live_reader(id) : nullptr;
        delivered && rd && rd->expect > released && rd->expect <= next_seq) {
      return fail(
          fmt::format("socket took it but it stays held: stream {}'s reader had seq {} written and "
                      "the stream still holds from seq {}",
                      id, rd->expect - 1, released));
    }
    const std::uint64_t h = s.account->held;
    if (h > kBudgets.stream + kPast) return fail(fmt::format("memory: stream {} holds {}", id, h));
    if (s.account->floor != 0) {
      ++floors;
      if (!subscribed)
        return fail(fmt::format("floor without a reader: stream {} keeps a read floor nobody reads", id));
    }
    held += h;
    if (h == 0) s.floor_filled = false;
    if (subscribed) s.floor_filled = true;
    if (s.floor_filled) ++floor_filled;
    member_held[s.key] += h;
    if (conns_.count(s.conn_id) != 0) {
      conn_held[s.conn_id] += h;
      ++conn_records[s.conn_id];
      if (s.floor_filled) ++conn_filled[s.conn_id];
    }
  }
  if (held != t_->gate->host_held()) {
    return fail(
        fmt::format("memory: the records hold {} and the gate counts {}", held, t_->gate->host_held()));
  }
  if (floors > kBudgets.read_floors)
    return fail(fmt::format("memory: {} read floors taken of a pool of {}", floors, kBudgets.read_floors));
  std::size_t holding = 0;
  for (const auto& [k, v] : member_held) holding += v > 0 ? 1 : 0;
  // What a read floor let in stays after its reader left, until it is had or the record goes.
  const std::uint64_t host_bound = HOST_CEILING_FACTOR * kBudgets.host + holding * kBudgets.member_floor +
                                   floor_filled * kBudgets.read_floor + records * kPast;
  if (held > host_bound) return fail(fmt::format("memory: the host holds {} past {}", held, host_bound));
  for (const auto& [c, h] : conn_held) {
    const std::uint64_t bound =
        kBudgets.conn + conn_filled[c] * kBudgets.read_floor + conn_records[c] * kPast;
    if (h > bound) return fail(fmt::format("memory: connection {} holds {} past {}", c, h, bound));
  }
  if (t_->gate->host_retained() > kBudgets.retained) {
    return fail(
        fmt::format("memory: {} bytes retained past {}", t_->gate->host_retained(), kBudgets.retained));
  }
  for (const auto& [c, n] : conn_records) {
    if (n > limits_.conn_streams)
      return fail(fmt::format("record bound: connection {} holds {} records", c, n));
  }
  // Starving: a stream whose budgets have room by the gate's stated rule takes what waits in its
  // transport. Looked at with the host's own members: each connection's key.
  const std::uint64_t host_held = t_->gate->host_held();
  for (auto& [id, s] : streams_) {
    if (s.gone || s.to_host.unread() == 0 || conns_.count(s.conn_id) == 0) continue;
    const std::uint64_t m = member_held[s.key];
    const std::size_t sharing = holding + (m == 0 ? 1 : 0);
    const bool room = s.account->held < kBudgets.stream && conn_held[s.conn_id] < kBudgets.conn &&
                      m < kBudgets.host / sharing &&
                      (host_held < HOST_CEILING_FACTOR * kBudgets.host || m < kBudgets.member_floor);
    if (room) {
      return fail(
          fmt::format("starved: stream {} has room in its budgets (its member holds {} of a share of "
                      "{}) yet {} bytes wait in its transport",
                      id, m, kBudgets.host / sharing, s.to_host.unread()));
    }
  }
  // Our sends reach the peer as they were accepted, in order: none of a send that failed.
  for (auto& [id, s] : streams_) {
    std::size_t at = 0;
    for (const auto& x : s.sent) {
      if (at >= s.peer_got.size()) break;
      const std::size_t n = std::min(x.size, s.peer_got.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        if (s.peer_got[at + i] != x.value) {
          return fail(
              fmt::format("send: stream {}'s peer got byte {} of value {} where the send of ticket {} "
                          "put {}",
                          id, at + i, s.peer_got[at + i], x.ticket, x.value));
        }
      }
      at += n;
    }
    if (at < s.peer_got.size())
      return fail(fmt::format("send: stream {}'s peer got {} bytes past all that was accepted", id,
                              s.peer_got.size() - at));
  }
  watch_read_streams();
}

// A record that left the tables: it held nothing a reader wanted, or its loss is named; and no bound took
// a record a client reads while it held what that client had not had.
void SimRoom::check_gone(SimStream& s) {
  // What came after it went (the end of a stream cut by its connection's close) nobody lost.
  // Chunks in its inbox at the last check are still there unless the delivery thread ran since.
  std::uint64_t held_chunks = 0;
  bool unread_end = false;
  {
    MutexLock lk(s.log->mu);
    held_chunks = s.log->log.held_chunks();
    unread_end = s.end_seen_unread && !s.log->log.fully_read();
  }
  const std::size_t inbox = s.inbox_runs == deliver_runs_ ? s.inbox_seen : 0;
  const bool lost = held_chunks > 0 || inbox > 0 || unread_end;
  if (!lost) return;
  std::optional<std::string> reason;
  {
    MutexLock lk(t_->streams_mu);
    if (const auto* d = t_->dropped.find(s.id)) reason = d->reason;
  }
  if (!reason) {
    return fail(
        fmt::format("lost unread: stream {} went with {} chunks, {} in its inbox{}, and no loss named", s.id,
                    held_chunks, inbox, unread_end ? " and its end" : ""));
  }
  if (live_reader(s.id) && (reason->find("closed connections") != std::string::npos ||
                            reason->find("held its bound") != std::string::npos)) {
    return fail(fmt::format("read record taken: stream {}, which a client reads, went: {}", s.id, *reason));
  }
}

// A read stream's bytes move while its client reads: once the client has read all its socket holds, the
// stream's waiting bytes (the peer's, in the transport or in the host) reach the socket within the stall
// bound. A connection whose window the streams nobody reads have taken is exempt for bytes that have not
// reached the host: its client's own unread messages stall it, as a dial of its own would not.
void SimRoom::watch_read_streams() {
  const auto now = clock_->now();
  for (auto& [id, s] : streams_) {
    Reader* rd = s.gone ? nullptr : live_reader(id);
    bool waiting = rd && rd->writer->unread() == 0;
    if (waiting) {
      std::uint64_t next_seq = 0;
      {
        MutexLock lk(s.log->mu);
        next_seq = s.log->log.next_seq();
      }
      const bool host_has = s.account->held > 0 || next_seq > rd->expect;
      const bool transport_has = s.in_flight + s.to_host.unread() > 0 || s.backlog > 0;
      const bool exempt = !host_has && conns_.count(s.conn_id) > 0 && s.in_flight == 0 &&
                          s.to_host.unread() == 0 && credit(s) == 0;
      waiting = (host_has || transport_has) && !exempt;
    }
    if (!waiting) {
      s.waiting_since.reset();
      continue;
    }
    if (!s.waiting_since) s.waiting_since = now;
    if (now - *s.waiting_since > kStallBound) {
      return fail(
          fmt::format("stall: stream {} is read and its client has read everything, yet none of its "
                      "waiting bytes moved for {} ms (it holds {}, {} in its transport)",
                      id, std::chrono::duration_cast<Ms>(now - *s.waiting_since).count(), s.account->held,
                      s.in_flight + s.to_host.unread() + s.backlog));
    }
  }
}

std::optional<std::string> SimRoom::wind_down() {
  for (auto& [id, s] : streams_) {
    s.end_wanted = true;
    s.sending.clear();
  }
  for (auto& rd : readers_) {
    if (rd->attached && rd->writer->closed()) unsubscribe(*rd);
  }
  std::erase_if(readers_, [](const auto& rd) { return !rd->attached; });
  run_tasks();
  deliver();
  for (auto& [id, s] : streams_) {
    if (s.gone) continue;
    bool subscribed = false;
    {
      MutexLock lk(s.log->mu);
      subscribed = s.log->log.subscribed();
    }
    if (!subscribed) subscribe(s, 0);
  }
  for (int round = 0; round < 2000 && !violation_; ++round) {
    bool unread = false;
    for (auto& rd : readers_) {
      if (rd->writer->unread() > 0) unread = true;
      rd->writer->client_reads(SIZE_MAX);
    }
    for (auto& [id, s] : streams_) {
      if (!s.gone && (s.backlog > 0 || !s.flight.empty() || s.to_host.unread() > 0 || !s.ended))
        unread = true;
      peer_reads(s, 4096);
    }
    advance(10ms);
    if (!violation_) check(true);
    if (!unread) break;
  }
  if (violation_) return violation_;
  for (auto& rd : readers_) {
    if (rd->attached) unsubscribe(*rd);
  }
  readers_.clear();
  run_tasks();
  std::vector<std::uint64_t> conns;
  for (auto& [id, c] : conns_) conns.push_back(id);
  for (std::uint64_t id : conns) drop_conn(id);
  run_tasks();
  advance(limits_.stream_retention + limits_.stream_grace + 10ms);
  if (!violation_) check(true);
  if (violation_) return violation_;
  std::size_t left = 0;
  {
    MutexLock lk(t_->streams_mu);
    left = t_->streams.size();
  }
  if (left != 0) return fmt::format("wind-down: {} records left (at {} ms)", left, elapsed().count());
  if (t_->gate->host_held() != 0)
    return fmt::format("wind-down: the gate holds {} (at {} ms)", t_->gate->host_held(), elapsed().count());
  if (t_->gate->host_retained() != 0)
    return fmt::format("wind-down: {} bytes still retained (at {} ms)", t_->gate->host_retained(),
                       elapsed().count());
  return std::nullopt;
}

// ---- Running and shrinking ----

struct Outcome {
  std::optional<std::string> violation;
  std::size_t at = 0;  // the event after which it showed (the schedule's size: at wind-down)
};

Outcome run(const Schedule& s, const HostLimits& limits) {
  SimRoom room(limits);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (auto v = room.step(s[i])) return {v, i};
  }
  return {room.wind_down(), s.size()};
}

// The rule a violation names: the text before its colon.
std::string rule_of(const std::string& v) {
  return v.substr(0, v.find(':'));
}

// The shortest schedule found that still breaks the same rule: cut after the failing step, then drop
// runs of events, halving their length down to single events, while the failure stays.
Schedule shrink(Schedule s, const std::string& rule, const HostLimits& limits) {
  auto fails = [&](const Schedule& t) {
    const Outcome o = run(t, limits);
    return o.violation && rule_of(*o.violation) == rule;
  };
  if (const Outcome o = run(s, limits); o.at + 1 < s.size()) s.resize(o.at + 1);
  for (std::size_t len = std::max<std::size_t>(s.size() / 2, 1); len >= 1; len /= 2) {
    for (std::size_t i = 0; i + len <= s.size();) {
      Schedule t(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i));
      t.insert(t.end(), s.begin() + static_cast<std::ptrdiff_t>(i + len), s.end());
      if (fails(t)) {
        s = std::move(t);
        if (const Outcome o = run(s, limits); o.at + 1 < s.size()) s.resize(o.at + 1);
      } else {
        i += len;
      }
    }
    if (len == 1) break;
  }
  return s;
}

// The sanitizers' builds run a thirtieth of the seeds (at least one), within the same time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSeedShare = 30;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::uint64_t kSeedShare = 30;
#else
constexpr std::uint64_t kSeedShare = 1;
#endif
#else
constexpr std::uint64_t kSeedShare = 1;
#endif

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Runs the seeds of one schedule kind; the first failing one is reported, shrunk.
void run_seeds(const char* kind, Schedule (*make)(std::uint64_t, std::size_t), const HostLimits& limits,
               std::uint64_t runs, std::size_t steps) {
  const std::uint64_t first = env_number("KIV_SIM_SEED", 1);
  runs = env_number("KIV_SIM_RUNS", std::max<std::uint64_t>(runs / kSeedShare, 1));
  steps = env_number("KIV_SIM_STEPS", steps);
  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t seed = first; seed < first + runs; ++seed) {
    const Schedule s = make(seed, steps);
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = run(s, limits);
    if (!o.violation) continue;
    const auto now = std::chrono::steady_clock::now();
    const auto wall = std::chrono::duration_cast<Ms>(now - t0);
    const auto found = std::chrono::duration_cast<Ms>(now - began);
    const Schedule small = env_number("KIV_SIM_NO_SHRINK", 0) ? s : shrink(s, rule_of(*o.violation), limits);
    const Outcome again = run(small, limits);
    ADD_FAILURE() << kind << " seed " << seed << " (" << steps << " steps) broke a rule at step " << o.at
                  << ": " << *o.violation << " (its run took " << wall.count() << " ms, found "
                  << found.count() << " ms into the seeds)\nshrunk to " << small.size()
                  << " events: " << again.violation.value_or("(passes)") << "\nas a replayed case:\n    {\""
                  << rule_of(*o.violation) << ", " << kind << " seed " << seed << "\", \"" << to_text(small)
                  << "\"},";
    return;
  }
}

TEST(DeliverySim, RandomSchedulesKeepEveryRule) {
  run_seeds("random", random_schedule, sim_limits(), 120, 2000);
}

TEST(DeliverySim, UnreadMessagesPiledOnOneConnectionKeepEveryRule) {
  run_seeds("pile", pile_schedule, pile_limits(), 30, 2000);
}

// Schedules that once broke a rule, shrunk; each must pass.
// KIV_SIM_REPLAY runs one schedule (KIV_SIM_PILE set: with the pile's limits), as a failing seed prints it.
TEST(DeliverySim, ReplayedSchedules) {
  if (const char* text = std::getenv("KIV_SIM_REPLAY")) {
    const Outcome o = run(from_text(text), std::getenv("KIV_SIM_PILE") ? pile_limits() : sim_limits());
    EXPECT_FALSE(o.violation) << o.violation.value_or("") << " at step " << o.at;
    return;
  }
  const struct {
    const char* name;
    const char* schedule;
  } cases[] = {
      // Schedules that broke the rules of the simulation before it ran the host's own code.
      {"an empty host winds down", ""},
      // A reader's client dies with chunks queued for it: they were never had.
      {"had but never reached a client, seed 1", "c45.52 o40.30 p30.49 p18.31 s61.24 k30.28"},
      {"had but never reached a client, seed 8", "c34.55 o36.63 p51.7 s8.30 k7.37"},
      // A writer that closed while the log waited on its receipts.
      {"delivery spins, seed 1", "c45.52 o40.30 s48.46 p18.31 s61.24 p5.3 k45.63"},
      // Unread streams fill their connection's budget beside a stream a client reads.
      {"no room to read, seed 1",
       "c0.11 o55.42 c13.3 d35.20 s24.43 e29.19 u26.20 c60.33 o16.61 o35.25 p50.58 p5.33 o50.32 t45.12 "
       "p13.15 "
       "p40.63 p55.43 o11.26 p13.56 p49.55 o20.51 p56.62 o23.12 p41.45 p41.55 s57.60 p59.25"},
      {"no room to read, seed 21", "c7.46 o18.24 o18.61 p4.18 o62.60 p53.21 p14.39 p54.35 s55.59"},
      // A connection goes while the records of an earlier one are read.
      {"read record taken, seed 3",
       "c41.19 c24.23 o16.3 o30.5 d43.19 o54.42 c58.36 s35.62 o7.16 p4.9 s48.59 s41.20 s28.63 p60.36 o40.44 "
       "s55.62 p25.26 p20.58 d26.48"},
      {"read record taken, seed 4", "c45.37 o62.1 o18.47 o9.31 s9.29 o28.2 d50.49"},
      // A connection goes before anybody read the end of its stream.
      {"lost unread, seed 1", "c26.16 o11.27 d6.62 t25.29"},
      // A stream its read floor filled, whose reader then left, holds past its connection's budget.
      {"memory, seed 6714",
       "c52.59 c40.51 o27.34 c22.47 o51.63 s21.52 c24.35 d9.10 s48.56 c22.12 c20.50 s29.11 o34.35 t36.23 "
       "d8.35 s1.27 d17.59 d25.26 o30.59 s1.57 u22.12 c3.1 o44.25 s9.30 s35.15 s51.24 u0.48 c12.50 s12.13 "
       "c59.58 o31.47 o56.4 o21.31 s6.28 e7.23 o52.12 s30.17 d32.56 o18.30 s28.0 c50.8 c55.35 d18.44 o3.60 "
       "t10.12 c30.53 e26.17 o49.61 o45.34 d14.14 d15.13 c53.48 d43.44 t6.63 o9.13 d3.5 d57.11 o7.16 o34.22 "
       "t1.23 b16.52 o7.23 c16.49 u19.29 p31.35 s18.63 c38.52 o27.23 u5.19 u6.42 o33.2 c11.43 o61.31 o28.3 "
       "o28.5 s47.41 o62.2 x49.58 f61.5 o28.48 s20.42 o30.0 c55.28 d19.27 t26.43 p58.34 t25.43 x23.53 p58.22 "
       "u15.57 c51.7 o19.49 s4.39 p49.27 t48.54 b25.58 u57.42 d54.16 t23.45 s56.2 a3.18 p13.47 o13.13 e30.57 "
       "c26.35 u39.54 t49.60 o13.51 p49.34 s31.26 k59.59 t51.15 u4.26 u59.27 p11.42 s39.32 u25.49"},
      {"orphan bound: a dead reader still attached, seed 18715",
       "c28.17 o8.31 e44.1 c54.14 b3.18 f13.1 s40.17 s17.36 s13.63 s18.7 o45.55 c17.41 s33.19 t29.59 s2.3 "
       "o0.55 c18.8 o33.45 c15.44 c45.14 o48.28 t56.27 d19.38 s31.23 o42.45 d24.34 s56.32 t33.39 d8.2 p59.30 "
       "o54.35 s43.7 c11.16 p58.14 c48.12 t16.29 p12.21 p8.60 d27.47 d17.56 s25.38 o38.45 c52.56 o35.54 "
       "u59.47 d31.16 c31.9 c61.58 o14.31 s60.30 o34.39 e31.54 r59.25 d6.17 b11.58 x2.58 c52.45 o32.50 "
       "o21.62 o21.52 o57.13 t28.15 o34.38 r29.9 c7.3 x54.26 o51.45 o28.2 e38.0 o12.59 r59.53 x23.4 o31.30 "
       "o28.31 o35.18 e4.12 b49.52 o44.21 t44.55 o12.56 d5.10 o30.44 c8.7 d25.9 c46.58 u43.49 s57.43 o24.41 "
       "x38.5 x18.43 o8.31 o22.14 f3.11 d1.24 o37.46 d4.54 o3.55 t29.5 x22.53 x52.52 e27.29 t10.7 a0.32 "
       "u57.13 u35.21 e12.20 x1.29 o62.8 c57.56 e47.17 o24.12 s17.25 u2.58 u30.63 k55.36 o1.7 s48.8 p36.32 "
       "e16.45 o45.45 c28.22 o16.26 t9.31 o12.55 d3.19 o2.44 p40.38 u42.5 u29.34 o34.25 u5.26 s48.7 o53.53 "
       "x1.5 o26.2 p40.11 u19.21 o5.3 o38.41 u10.40 p32.44 o19.10 d31.58 s63.23 s41.46 s53.47 s49.2 s5.21 "
       "t59.39 k24.30 c36.24 s42.58 r59.2 k49.4 c56.62 k14.26 d25.12 r17.31"},
      // The socket takes part of a queued frame: the writer counts only what it took as written.
      {"written count, seed 1", "c48.19 o4.25 p3.51 o27.33 p5.54 t8.9 p25.5 p19.18 t28.46"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(from_text(c.schedule), sim_limits());
    EXPECT_FALSE(o.violation) << c.name << ": " << o.violation.value_or("") << " at step " << o.at;
  }
}

// Faults the limits alone can plant, each with the schedule that caught it and the rule it broke.
TEST(DeliverySim, PlantedFaultsBreakTheirRule) {
  HostLimits no_floor = pile_limits();
  no_floor.budgets.read_floor = 0;
  const struct {
    const char* name;
    HostLimits limits;
    const char* schedule;
    const char* rule;
  } cases[] = {
      {"a read floor of 0: a read stream beside a pile on its connection stalls", no_floor,
       "c1.0 o1.0 o1.3 s0.0 o0.49 o0.34 o0.29 P4.25 P43.43 o0.57 P43.62 o0.30 P4.55 o0.51 o0.30 P1.44 o0.18 "
       "P50.62 P28.46 P12.10 o0.3 P31.41 P5.52 P39.15 o0.45 s54.48 P52.26 s13.47 P39.29 o0.34 P46.0 p31.5 "
       "o0.3 P13.24 P36.39 P22.1 o0.37 o0.19 P51.21 P41.34 k3.22 p44.41 v39.44 P6.58 P35.38 o0.54 s63.43 "
       "t63.15",
       "stall"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(from_text(c.schedule), c.limits);
    ASSERT_TRUE(o.violation) << c.name;
    EXPECT_EQ(rule_of(*o.violation), c.rule) << c.name << ": " << *o.violation;
  }
}

}  // namespace kiv::nethost::delivery_sim
