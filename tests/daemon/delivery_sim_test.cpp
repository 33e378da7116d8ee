// A seeded simulation of stream delivery: peers send into real stream logs under the real flow gate,
// clients read through writers that mirror the broker's (a bounded queue in front of a socket the client
// reads at its own pace), and the host's table keeps and drops records by the real lifetime decisions, all
// on an injected clock and on one thread. After every step the delivery rules are checked; a failing
// schedule is shrunk to the fewest events that still break the same rule and printed as a case for
// DeliverySim.ReplayedSchedules.
//
// KIV_SIM_SEED, KIV_SIM_RUNS and KIV_SIM_STEPS run other seeds, more of them, or longer schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

#include "daemon/nethost/flowgate.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/nethostlogs.hpp"
#include "daemon/nethost/reapqueue.hpp"
#include "daemon/nethost/subscriber.hpp"

namespace kiv::nethost::delivery_sim {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Small bounds, so a few thousand steps meet every one of them often.
constexpr FlowBudgets kBudgets{2048, 4096, 8192, 512, 6144, 768};
constexpr RetainLimits kRetain{8, 2048};
constexpr std::size_t kConnStreams = 4;
constexpr std::size_t kOrphans = 3;
constexpr Ms kGrace = 100ms;
constexpr Ms kRetention = 2000ms;
constexpr std::uint64_t kMaxChunk = 300;
constexpr std::size_t kWriterQueue = 1536;  // a client writer's queue bound
constexpr std::size_t kSocketRoom = 1024;   // what a client's socket holds unread
constexpr std::size_t kMaxConns = 6;
constexpr std::size_t kMaxReaders = 10;
constexpr int kMembers = 3;
// What a read stream may always fill whatever unread data holds.
constexpr std::uint64_t kReadFloor = std::min(kBudgets.read_floor, kBudgets.stream);

// ---- Schedules ----

// One step. Its numbers pick among what exists when it runs (modulo the count), so any part of a
// schedule is a schedule too.
struct Event {
  char kind = 't';
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
using Schedule = std::vector<Event>;

// The kinds, and how often a random schedule has each.
struct KindWeight {
  char kind;
  int weight;
};
constexpr KindWeight kKinds[] = {
    {'p', 30},  // a peer sends on a stream (a, b: how many chunks, for a fast peer)
    {'r', 22},  // a client reads b-sized bytes off its socket
    {'s', 8},   // a reader subscribes to stream a (b: from where)
    {'u', 3},   // a reader leaves (or the broker unsubscribes a dead one)
    {'k', 3},   // a reader's client dies: its writer closes
    {'o', 6},   // a stream opens on connection a (b: the peer's pace)
    {'e', 3},   // the peer ends its half
    {'x', 1},   // the peer resets its half
    {'c', 2},   // a connection of member a comes
    {'d', 2},   // a connection goes
    {'b', 4},   // a send on the stream begins
    {'f', 4},   // a send ends (b odd: it finishes our half)
    {'a', 1},   // a send is abandoned: our half is reset
    {'t', 11},  // time passes (b picks how much)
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

Schedule random_schedule(std::uint64_t seed, std::size_t steps) {
  Rng rng{seed};
  int total = 0;
  for (const auto& k : kKinds) total += k.weight;
  Schedule s;
  s.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i) {
    int pick = static_cast<int>(rng.below(static_cast<std::uint32_t>(total)));
    char kind = 't';
    for (const auto& k : kKinds) {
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

// Mirrors the broker's client writer: whole frames queue up to a byte bound (refused at or over it), the
// socket takes what fits of the queue, and the client reads the socket at its own pace. Each accepted
// frame has a receipt, the end of its bytes in all the writer accepted, which is written once the socket
// took that much. Closing drops what is queued and refuses everything later. `seen` is told of each frame
// of a stream as all of it is in the socket.
class FakeWriter {
 public:
  std::function<void(FrameOf frame)> seen;

  std::optional<Receipt> send_text(std::string_view body) {
    if (closed_) return std::nullopt;
    if (queued_ >= kWriterQueue) {
      refused_ = true;
      return std::nullopt;
    }
    queue_.push_back(Queued{body.size() + 4, frame_of(body)});
    queued_ += queue_.back().size;
    accepted_ += queue_.back().size;
    const Receipt r{broker::ConnWriter::Lane::Output, accepted_};
    flush();
    return r;
  }
  bool written(const Receipt& r) const { return written_ >= r.end; }
  bool closed() const { return closed_; }
  bool has_room() const { return closed_ || queued_ < kWriterQueue; }
  // The room listener, called when room comes back after a refusal, and the written one, called as
  // queued bytes go into the socket; both once on close.
  void set_listeners(std::function<void()> room, std::function<void()> written) {
    room_listener_ = std::move(room);
    written_listener_ = std::move(written);
  }
  void clear_listeners() { set_listeners(nullptr, nullptr); }

  // The client reads up to `n` bytes off its socket.
  void client_reads(std::size_t n) {
    if (closed_) return;
    socket_ -= std::min(n, socket_);
    const std::uint64_t before = written_;
    flush();
    if (written_ > before) fire(written_listener_);
    if (refused_ && has_room()) {
      refused_ = false;
      fire(room_listener_);
    }
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    fire(room_listener_);
    fire(written_listener_);
  }
  std::size_t unread() const { return socket_ + queued_; }

 private:
  struct Queued {
    std::size_t size;
    std::optional<FrameOf> frame;
  };
  // Writes queued bytes while the socket has room; a frame may go in part.
  void flush() {
    while (!queue_.empty() && socket_ < kSocketRoom) {
      const std::size_t n = std::min(queue_.front().size - front_written_, kSocketRoom - socket_);
      socket_ += n;
      queued_ -= n;
      written_ += n;
      front_written_ += n;
      if (front_written_ < queue_.front().size) break;
      front_written_ = 0;
      const auto f = queue_.front().frame;
      queue_.pop_front();
      if (f && seen) seen(*f);
    }
  }
  static void fire(const std::function<void()>& listener) {
    if (auto f = listener) f();
  }

  std::deque<Queued> queue_;
  std::size_t queued_ = 0;
  std::size_t front_written_ = 0;
  std::size_t socket_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  bool closed_ = false;
  bool refused_ = false;
  std::function<void()> room_listener_;
  std::function<void()> written_listener_;
};

// The sink over a fake writer, as the host's subscriber is over a client's writer.
class FakeSubscriber final : public Subscriber {
 public:
  explicit FakeSubscriber(std::shared_ptr<FakeWriter> w) : w_(std::move(w)) {
    w_->set_listeners([this] { fire(room_); },
                      [this] {
                        if (w_->written(waited_on_) || w_->closed()) fire(written_);
                      });
  }
  ~FakeSubscriber() override { w_->clear_listeners(); }
  const void* writer() const override { return w_.get(); }
  std::optional<Receipt> try_send_text(std::string_view body) override { return w_->send_text(body); }
  bool written(const Receipt& r) override { return w_->written(r); }
  bool closed() override { return w_->closed(); }
  void on_drain(std::function<void()> f) override {
    room_ = std::move(f);
    if (w_->has_room()) fire(room_);
  }
  void on_written(const Receipt& r, std::function<void()> f) override {
    written_ = std::move(f);
    waited_on_ = r;
    if (w_->written(r) || w_->closed()) fire(written_);
  }

 private:
  static void fire(std::function<void()>& f) {
    if (auto g = std::exchange(f, nullptr)) g();
  }
  std::shared_ptr<FakeWriter> w_;
  std::function<void()> room_;
  std::function<void()> written_;
  Receipt waited_on_;
};

// ---- The host ----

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

struct Record {
  std::uint64_t id = 0;
  std::uint64_t conn_id = 0;
  int pace = 0;  // 0 fast, 1 slow, 2 silent
  std::shared_ptr<FlowGate::Stream> account;
  std::unique_ptr<StreamLog> log;
  bool pumping = true;  // the read pump still reads the peer's half
  bool ours_finished = false;
  int sending = 0;
  bool floor_filled = false;  // it may hold bytes its read floor let in
  SteadyTime last_used{};
  Reached reached;
};

struct Conn {
  std::uint64_t id = 0;
  int member = 0;
  std::shared_ptr<FlowGate::Conn> flow;
};

struct Reader {
  std::shared_ptr<FakeWriter> writer;
  SubscriberRef sub;
  std::uint64_t stream_id = 0;
  bool attached = false;         // the log still has it as its subscriber, as far as the broker knows
  std::uint64_t expect = 0;      // the next seq its client wants; an older one it drops
  std::uint64_t first_kept = 0;  // the log's first chunk when it subscribed: where an earlier start begins
};

// Why a record went: only Ended loses nothing; the others name what a record that still held something
// lost, as the host does.
enum class Drop { Ended, Retention, RecordBound, OrphanBound };

const char* drop_name(Drop d) {
  switch (d) {
    case Drop::Ended:
      return "ended";
    case Drop::Retention:
      return "nobody read it for the retention";
    case Drop::RecordBound:
      return "its connection held its bound of records";
    case Drop::OrphanBound:
      return "the host held its bound of unread records of closed connections";
  }
  return "?";
}

class SimHost {
 public:
  SimHost() : gate_(std::make_shared<FlowGate>(kBudgets)) {}
  ~SimHost() {
    readers_.clear();
    records_.clear();
  }

  // Runs one event; the first broken rule, if any.
  std::optional<std::string> step(const Event& e) {
    apply(e);
    settle();
    if (!violation_) check();
    return violation_;
  }

  // Every reader reads to the end, nothing more is sent, and time passes: nothing may be left.
  std::optional<std::string> wind_down() {
    for (auto& [id, r] : records_) {
      r.sending = 0;
      r.ours_finished = true;
      r.last_used = now_;
      stop_pump(r);
    }
    settle();
    for (auto& rd : readers_) {
      if (rd->attached && rd->writer->closed()) unsubscribe(*rd);
    }
    std::erase_if(readers_, [](const auto& rd) { return !rd->attached; });
    std::vector<std::uint64_t> ids;
    for (auto& [id, r] : records_) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = records_.find(id);
      if (it == records_.end() || it->second.log->subscribed()) continue;
      subscribe(it->second, it->second.reached.upto);
    }
    for (int round = 0; round < 100000; ++round) {
      bool unread = false;
      for (auto& rd : readers_) {
        if (rd->writer->unread() > 0) unread = true;
        rd->writer->client_reads(SIZE_MAX);
      }
      settle();
      if (violation_) return violation_;
      check();
      if (violation_) return violation_;
      if (!unread && pending_.empty()) break;
    }
    for (auto& rd : readers_) {
      if (rd->attached) unsubscribe(*rd);
    }
    readers_.clear();
    settle();
    std::vector<std::uint64_t> conns;
    for (auto& [id, c] : conns_) conns.push_back(id);
    for (std::uint64_t id : conns) drop_conn(id);
    settle();
    advance(kRetention + kGrace + 1ms);
    settle();
    if (!violation_) check();
    if (violation_) return violation_;
    if (!records_.empty()) return fmt::format("wind-down: {} records left", records_.size());
    if (gate_->host_held() != 0) return fmt::format("wind-down: the gate holds {}", gate_->host_held());
    if (gate_->host_retained() != 0)
      return fmt::format("wind-down: {} bytes still retained", gate_->host_retained());
    return std::nullopt;
  }

 private:
  template <typename Map>
  static auto pick(Map& m, std::uint32_t n) {
    auto it = m.begin();
    std::advance(it, n % m.size());
    return it;
  }

  void apply(const Event& e) {
    switch (e.kind) {
      case 'p':
        if (!records_.empty()) peer_sends(pick(records_, e.a)->second, e.b);
        break;
      case 'r':
        if (!readers_.empty()) readers_[e.a % readers_.size()]->writer->client_reads((e.b % 4 + 1) * 256);
        break;
      case 's':
        if (!records_.empty() && readers_.size() < kMaxReaders) {
          Record& r = pick(records_, e.a)->second;
          const std::uint64_t from = e.b % 4 == 2 ? 0 : e.b % 4 == 3 ? r.log->next_seq() : r.reached.upto;
          subscribe(r, from);
        }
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
        if (!conns_.empty()) open_stream(pick(conns_, e.a)->second, static_cast<int>(e.b % 3));
        break;
      case 'e':
        if (!records_.empty()) stop_pump(pick(records_, e.a)->second);
        break;
      case 'x':
        if (!records_.empty()) {
          Record& r = pick(records_, e.a)->second;
          stop_pump(r, fmt::format("stream {} was reset by the peer with code {}", r.id, e.b));
        }
        break;
      case 'c':
        if (conns_.size() < kMaxConns) add_conn(static_cast<int>(e.a % kMembers));
        break;
      case 'd':
        if (!conns_.empty()) drop_conn(pick(conns_, e.a)->first);
        break;
      case 'b':
        if (!records_.empty()) {
          Record& r = pick(records_, e.a)->second;
          if (!r.ours_finished) {
            ++r.sending;
            r.last_used = now_;
          }
        }
        break;
      case 'f':
      case 'a':
        if (!records_.empty()) {
          Record& r = pick(records_, e.a)->second;
          if (r.sending > 0) {
            --r.sending;
            r.last_used = now_;
            if (e.kind == 'a' || e.b % 2 == 1) {
              r.ours_finished = true;
              schedule_reap(r.id, kGrace);
            }
          }
        }
        break;
      case 't': {
        static constexpr Ms kJumps[] = {1ms, 10ms, 10ms, 50ms, kGrace, kGrace + 1ms, 500ms, kRetention};
        advance(kJumps[e.b % std::size(kJumps)]);
        break;
      }
      default:
        break;
    }
  }

  // ---- Peers and pumps ----

  void add_conn(int member) {
    Conn c{next_conn_++, member, gate_->open_conn(fmt::format("member-{}", member))};
    member_of_conn_[c.id] = member;
    conns_.emplace(c.id, std::move(c));
  }

  void open_stream(Conn& c, int pace) {
    auto held = conn_streams_.find(c.id);
    if (held != conn_streams_.end() && held->second.size() >= kConnStreams) {
      std::vector<std::uint64_t> ids(held->second.begin(), held->second.end());
      std::vector<StreamFacts> facts;
      for (std::uint64_t id : ids) facts.push_back(facts_of(records_.at(id)));
      StreamSlot slot = record_slot(c.id, ids.size(), kConnStreams, facts);
      if (slot.kind == StreamSlot::Kind::Refuse) return;
      if (slot.kind == StreamSlot::Kind::Evict) {
        const Drop why = slot.loss ? Drop::RecordBound : Drop::Ended;
        take(ids.at(slot.victim), why, std::move(slot.loss));
      }
    }
    const std::uint64_t id = next_stream_++;
    Record r;
    r.id = id;
    r.conn_id = c.id;
    r.pace = pace;
    r.account = gate_->open_stream(c.flow);
    r.log = std::make_unique<StreamLog>(id, kRetain, gate_, r.account);
    r.last_used = now_;
    LogHooks hooks;
    hooks.wake = [this, id] { pending_.insert(id); };
    hooks.settled = [this, id] { schedule_reap(id, kGrace); };
    hooks.left = [this, id] { left_.insert(id); };
    r.log->set_hooks(std::move(hooks));
    records_.emplace(id, std::move(r));
    conn_streams_[c.id].insert(id);
  }

  // The pump reads while the gate has room: a fast peer's batch goes on while hold says so.
  void peer_sends(Record& r, std::uint32_t n) {
    if (!r.pumping || r.pace == 2) return;
    const std::uint32_t chunks = r.pace == 0 ? n % 4 + 1 : 1;
    for (std::uint32_t i = 0; i < chunks; ++i) {
      if (!gate_->has_room(*r.account)) break;
      const std::uint64_t size = 1 + (r.log->next_seq() * 37 + n * 11) % kMaxChunk;
      const bool more = gate_->hold(*r.account, size);
      r.log->append_held(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(r.log->next_seq())));
      r.last_used = now_;
      if (!more) break;
    }
    pending_.insert(r.id);
  }

  // The peer's half ended or was reset, or its connection went: the pump stops and the log has its end.
  void stop_pump(Record& r, std::optional<std::string> error = std::nullopt) {
    if (!r.pumping) return;
    r.pumping = false;
    r.last_used = now_;
    r.log->deliver_eof(std::move(error));
  }

  void drop_conn(std::uint64_t conn_id) {
    conns_.erase(conn_id);
    std::vector<std::uint64_t> ids;
    if (auto it = conn_streams_.find(conn_id); it != conn_streams_.end())
      ids.assign(it->second.begin(), it->second.end());
    for (std::uint64_t id : ids) orphans_.push_back(id);
    bound_orphans();
    for (std::uint64_t id : ids) {
      if (auto it = records_.find(id); it != records_.end()) {
        stop_pump(it->second);
        schedule_reap(id, kGrace);
      }
    }
  }

  // Past the orphan bound, the oldest records of gone connections that nobody reads go.
  void bound_orphans() {
    if (orphans_.size() <= kOrphans) return;
    std::erase_if(orphans_, [&](std::uint64_t id) { return records_.count(id) == 0; });
    const std::vector<std::uint64_t> ids(orphans_.begin(), orphans_.end());
    std::vector<OrphanFacts> facts;
    for (std::uint64_t id : ids) {
      const StreamFacts f = facts_of(records_.at(id));
      facts.push_back(OrphanFacts{f.subscribed, f.unread});
    }
    for (OrphanDrop& d : orphan_drops(facts, kOrphans))
      take(ids.at(d.index), Drop::OrphanBound, std::move(d.loss));
    std::erase_if(orphans_, [&](std::uint64_t id) { return records_.count(id) == 0; });
  }

  // ---- Readers ----

  void subscribe(Record& r, std::uint64_t from) {
    auto rd = std::make_shared<Reader>();
    rd->writer = std::make_shared<FakeWriter>();
    rd->stream_id = r.id;
    rd->expect = from;
    rd->first_kept = r.log->chunks().empty() ? r.log->next_seq() : r.log->chunks().front().first;
    rd->writer->seen = [this, id = r.id, w = std::weak_ptr<Reader>(rd)](FrameOf f) {
      // A client sees every seq from where it asked, but for a start before what the log still keeps.
      if (auto x = w.lock(); x && !f.eof) {
        if (f.seq > x->expect && (x->expect >= x->first_kept || f.seq > x->first_kept))
          fail(fmt::format("gap: stream {} got seq {} want {}", id, f.seq, x->expect));
        if (f.seq >= x->expect) x->expect = f.seq + 1;
      }
      reached(id, f);
    };
    rd->sub = std::make_shared<FakeSubscriber>(rd->writer);
    // The one it replaces is no longer the log's: the broker's unsubscribe of it finds nothing.
    for (auto& other : readers_) {
      if (other->stream_id == r.id) other->attached = false;
    }
    rd->attached = true;
    // A reader that starts later than what is held gives the rest up by its own choice.
    for (std::uint64_t s = 0; s < std::min(from, r.log->next_seq()); ++s) r.reached.mark(s);
    r.last_used = now_;
    readers_.push_back(rd);
    gate_->set_read(*r.account, true);
    r.log->replay(rd->sub, from);
  }

  void unsubscribe(Reader& rd) {
    rd.attached = false;
    auto it = records_.find(rd.stream_id);
    if (it == records_.end()) return;
    it->second.last_used = now_;
    it->second.log->unsubscribe(rd.writer.get());
    if (it->second.log->subscribed()) return;
    gate_->set_read(*it->second.account, false);
    // An orphan that lost its reader counts against the orphan bound again.
    bound_orphans();
  }

  // A frame all in a client's socket.
  void reached(std::uint64_t id, FrameOf f) {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    if (f.eof) {
      it->second.reached.eof = true;
    } else {
      it->second.reached.mark(f.seq);
    }
  }

  void fail(std::string what) {
    if (!violation_) violation_ = std::move(what);
  }

  // ---- Delivery, reaping and time ----

  // Runs the deliveries that were asked for, as the delivery thread would, until none is left.
  void settle() {
    // A wake-up that takes nothing and asks again at once would keep the delivery thread spinning.
    std::size_t rounds = 0;
    while (!pending_.empty() && !violation_) {
      if (++rounds > 100000) {
        return fail(fmt::format("delivery spins: stream {} is woken again and again", *pending_.begin()));
      }
      const std::uint64_t id = *pending_.begin();
      pending_.erase(pending_.begin());
      if (auto it = records_.find(id); it != records_.end()) it->second.log->deliver();
      readers_left();
    }
  }

  // Logs that dropped a closed writer's subscriber on their own, as the host's runtime hears of them.
  void readers_left() {
    while (!left_.empty()) {
      const std::uint64_t id = *left_.begin();
      left_.erase(left_.begin());
      auto it = records_.find(id);
      if (it == records_.end() || it->second.log->subscribed()) continue;
      gate_->set_read(*it->second.account, false);
      bound_orphans();
    }
  }

  void schedule_reap(std::uint64_t id, Ms after) {
    const SteadyTime at = now_ + after;
    if (reaps_.add(id, at)) waits_.insert(at);
  }

  // Time passes; each reap wait ends at its own time, and what is due is looked at then.
  void advance(Ms by) {
    const SteadyTime until = now_ + by;
    while (!waits_.empty() && *waits_.begin() <= until && !violation_) {
      const SteadyTime at = *waits_.begin();
      waits_.erase(waits_.begin());
      now_ = std::max(now_, at);
      const ReapQueue::Woken woken = reaps_.wake(at, now_);
      for (std::uint64_t id : woken.due) reap_if_done(id);
      if (woken.wait_until) waits_.insert(*woken.wait_until);
      settle();
    }
    now_ = until;
  }

  void reap_if_done(std::uint64_t id) {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    const StreamFacts f = facts_of(it->second);
    ReapStep step = stream_reap_step(f, now_, kGrace, kRetention);
    if (step.reap) {
      take(id, stream_ended(f) ? Drop::Ended : Drop::Retention, std::move(step.loss));
    } else if (step.again_at) {
      schedule_reap(id, std::chrono::ceil<Ms>(*step.again_at - now_));
    }
  }

  bool conn_gone(const Record& r) const { return conns_.count(r.conn_id) == 0; }

  // The record's facts, as the host gathers them.
  StreamFacts facts_of(const Record& r) const {
    return stream_facts(log_facts(*r.log), r.ours_finished, r.sending > 0, conn_gone(r), r.last_used);
  }

  // The rules' own view: the record holds data, or an end, that no client had and somebody may want.
  static bool holds_unread(const Record& r) {
    const bool bare_end = r.log->next_seq() == 0 && r.ours_finished;
    return r.log->held_chunks() > 0 || (r.log->unread() && !bare_end);
  }

  // The record goes, its loss named in the dropped records as the host's decision named it.
  void take(std::uint64_t id, Drop why, std::optional<std::string> loss) {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record& r = it->second;
    if (loss) dropped_.add(id, std::move(*loss), !r.ours_finished);
    if (!violation_ && why == Drop::OrphanBound && r.log->subscribed()) {
      violation_ =
          fmt::format("read record taken: the orphan bound took stream {}, which a client reads", id);
    }
    if (!violation_ && holds_unread(r)) {
      if (!dropped_.find(id)) {
        violation_ = fmt::format("lost unread: stream {} went with {} chunks{} nobody had and no loss named",
                                 id, r.log->held_chunks(), r.log->fully_read() ? "" : " and its end");
      } else if (r.log->subscribed() && why == Drop::RecordBound) {
        violation_ = fmt::format("read record taken: the {} took stream {}, read with {} chunks still unread",
                                 drop_name(why), id, r.log->held_chunks());
      }
    }
    r.log->close();
    if (auto c = conn_streams_.find(r.conn_id); c != conn_streams_.end()) {
      c->second.erase(id);
      if (c->second.empty()) conn_streams_.erase(c);
    }
    reaps_.drop(id);
    pending_.erase(id);
    for (auto& rd : readers_) {
      if (rd->stream_id == id) rd->attached = false;
    }
    records_.erase(it);
  }

  // ---- The rules ----

  void check() {
    std::uint64_t held = 0;
    std::map<std::uint64_t, std::uint64_t> conn_held;
    std::map<std::uint64_t, std::size_t> conn_records;
    std::set<int> holding_members;
    std::size_t orphans = 0, read_orphans = 0, read_streams = 0;
    std::map<std::uint64_t, std::size_t> conn_read;
    const std::uint64_t past = kMaxChunk + CHUNK_OVERHEAD;  // what one read may take past a bound
    for (auto& [id, r] : records_) {
      const std::uint64_t released = r.log->next_seq() - r.log->held_chunks();
      if (released > r.reached.upto) {
        return fail(fmt::format("had but never reached a client: stream {} counts seq {} as had", id,
                                r.reached.upto));
      }
      if (r.log->fully_read() && !r.reached.eof) {
        return fail(fmt::format("had but never reached a client: stream {} counts its end as read", id));
      }
      if (r.account->held > kBudgets.stream + past) {
        return fail(fmt::format("memory: stream {} holds {}", id, r.account->held));
      }
      if (r.log->subscribed() && reader_reading(id) && r.pumping && r.account->held < kReadFloor &&
          !gate_->has_room(*r.account)) {
        return fail(
            fmt::format("no room to read: stream {} is read and holds {}, below its floor, yet may not "
                        "read",
                        id, r.account->held));
      }
      held += r.account->held;
      // What a read floor let in stays after the reader left, until it is had or the record goes.
      if (r.account->held == 0) r.floor_filled = false;
      if (r.account->read) r.floor_filled = true;
      if (r.floor_filled) {
        ++read_streams;
        ++conn_read[r.conn_id];
      }
      if (conn_gone(r)) {
        ++orphans;
        if (r.log->subscribed()) ++read_orphans;
      } else {
        conn_held[r.conn_id] += r.account->held;
        ++conn_records[r.conn_id];
      }
      if (r.account->held > 0) holding_members.insert(member_of(r));
    }
    if (held != gate_->host_held()) {
      return fail(
          fmt::format("memory: the records hold {} and the gate counts {}", held, gate_->host_held()));
    }
    const std::uint64_t host_bound = HOST_CEILING_FACTOR * kBudgets.host +
                                     holding_members.size() * kBudgets.member_floor +
                                     read_streams * kReadFloor + records_.size() * past;
    if (held > host_bound) return fail(fmt::format("memory: the host holds {} past {}", held, host_bound));
    for (auto& [c, h] : conn_held) {
      const auto it = conn_streams_.find(c);
      const std::size_t n = it == conn_streams_.end() ? 0 : it->second.size();
      if (h > kBudgets.conn + conn_read[c] * kReadFloor + n * past)
        return fail(fmt::format("memory: connection {} holds {}", c, h));
    }
    if (gate_->host_retained() > kBudgets.retained) {
      return fail(
          fmt::format("memory: {} bytes retained past {}", gate_->host_retained(), kBudgets.retained));
    }
    for (auto& [c, n] : conn_records) {
      if (n > kConnStreams) return fail(fmt::format("record bound: connection {} holds {} records", c, n));
    }
    // Read orphans stay past the bound until they lose their reader.
    if (orphans > kOrphans + read_orphans) {
      return fail(fmt::format("orphan bound: {} records of connections that went, {} of them read", orphans,
                              read_orphans));
    }
  }

  // The stream's subscriber is a live client's.
  bool reader_reading(std::uint64_t id) const {
    for (const auto& rd : readers_) {
      if (rd->stream_id == id && rd->attached && !rd->writer->closed()) return true;
    }
    return false;
  }

  int member_of(const Record& r) const {
    auto it = member_of_conn_.find(r.conn_id);
    return it == member_of_conn_.end() ? -static_cast<int>(r.conn_id) - 1 : it->second;
  }

  std::shared_ptr<FlowGate> gate_;
  SteadyTime now_ = SteadyTime{} + 1h;
  std::map<std::uint64_t, Conn> conns_;
  std::map<std::uint64_t, int> member_of_conn_;
  std::map<std::uint64_t, Record> records_;
  std::map<std::uint64_t, std::set<std::uint64_t>> conn_streams_;
  std::deque<std::uint64_t> orphans_;
  DroppedRecords dropped_;
  std::vector<std::shared_ptr<Reader>> readers_;
  std::set<std::uint64_t> pending_;
  std::set<std::uint64_t> left_;  // records whose log dropped a closed writer's subscriber
  ReapQueue reaps_;
  std::multiset<SteadyTime> waits_;
  std::uint64_t next_conn_ = 1;
  std::uint64_t next_stream_ = 1;
  std::optional<std::string> violation_;
};

// ---- Running and shrinking ----

struct Outcome {
  std::optional<std::string> violation;
  std::size_t at = 0;  // the event after which it showed (the schedule's size: at wind-down)
};

Outcome run(const Schedule& s) {
  SimHost host;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (auto v = host.step(s[i])) return {v, i};
  }
  return {host.wind_down(), s.size()};
}

// The rule a violation names: the text before its colon.
std::string rule_of(const std::string& v) {
  return v.substr(0, v.find(':'));
}

// The shortest schedule found that still breaks the same rule: cut after the failing step, then drop
// runs of events, halving their length down to single events, while the failure stays.
Schedule shrink(Schedule s, const std::string& rule) {
  auto fails = [&](const Schedule& t) {
    const Outcome o = run(t);
    return o.violation && rule_of(*o.violation) == rule;
  };
  if (const Outcome o = run(s); o.at + 1 < s.size()) s.resize(o.at + 1);
  for (std::size_t len = std::max<std::size_t>(s.size() / 2, 1); len >= 1; len /= 2) {
    for (std::size_t i = 0; i + len <= s.size();) {
      Schedule t(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i));
      t.insert(t.end(), s.begin() + static_cast<std::ptrdiff_t>(i + len), s.end());
      if (fails(t)) {
        s = std::move(t);
        if (const Outcome o = run(s); o.at + 1 < s.size()) s.resize(o.at + 1);
      } else {
        i += len;
      }
    }
    if (len == 1) break;
  }
  return s;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(DeliverySim, RandomSchedulesKeepEveryRule) {
  const std::uint64_t first = env_number("KIV_SIM_SEED", 1);
  const std::uint64_t runs = env_number("KIV_SIM_RUNS", 100);
  const std::size_t steps = env_number("KIV_SIM_STEPS", 3000);
  for (std::uint64_t seed = first; seed < first + runs; ++seed) {
    const Schedule s = random_schedule(seed, steps);
    const Outcome o = run(s);
    if (!o.violation) continue;
    const Schedule small = shrink(s, rule_of(*o.violation));
    const Outcome again = run(small);
    ADD_FAILURE() << "seed " << seed << " (" << steps << " steps) broke a rule at step " << o.at << ": "
                  << *o.violation << "\nshrunk to " << small.size()
                  << " events: " << again.violation.value_or("(passes)") << "\nas a replayed case:\n    {\""
                  << rule_of(*o.violation) << ", seed " << seed << "\", \"" << to_text(small) << "\"},";
    return;
  }
}

// Schedules that once broke a rule, shrunk; each must pass.
TEST(DeliverySim, ReplayedSchedules) {
  const struct {
    const char* name;
    const char* schedule;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    const Outcome o = run(from_text(c.schedule));
    EXPECT_FALSE(o.violation) << c.name << ": " << o.violation.value_or("") << " at step " << o.at;
  }
}

}  // namespace
}  // namespace kiv::nethost::delivery_sim
