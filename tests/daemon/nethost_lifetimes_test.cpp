// The network host's decisions without sockets: when an unused dialled connection closes, when a stream
// record can go, and how incoming connections are counted per source address.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/nethost/admission.hpp"
#include "daemon/nethost/lifetimes.hpp"
#include "daemon/nethost/streamrecords.hpp"
#include "support/poll.hpp"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;

TEST(ConnLifetime, ClosesOnlyAfterAWholeGraceUnused) {
  const SteadyTime t0{};
  std::optional<SteadyTime> since;
  // {in use, offset from t0, close now}
  const struct {
    bool in_use;
    std::chrono::milliseconds at;
    bool close;
  } steps[] = {
      {false, 0ms, false},                          // unused from now on
      {false, 99ms, false},                         // not yet a whole grace
      {true, 150ms, false},                         // used: the grace starts again
      {false, 200ms, false},                        // unused from 200
      {false, 299ms, false}, {false, 300ms, true},  // a whole grace unused
  };
  for (const auto& s : steps) {
    EXPECT_EQ(idle_close_due(s.in_use, since, t0 + s.at, 100ms), s.close) << s.at.count();
  }
  EXPECT_EQ(since, t0 + 200ms);
}

TEST(StreamLifetime, ARecordReadToItsEndGoesAfterTheGraceAndAnUnreadOneWaitsForItsReader) {
  const SteadyTime t0{};
  const SteadyTime now = t0 + 1h;
  const std::chrono::milliseconds grace = 100ms, retention = 10min;
  const SteadyTime long_ago = now - retention, a_while = now - grace, just_now = now - 30ms;
  enum Want { Keep, Reap, Later };
  const char* const unanswered = "nobody answered it within 100ms of reading it";
  const char* const unread = "nobody read it for 600s";
  const struct {
    const char* name;
    StreamFacts f;
    Want want;
    SteadyTime again = {};
    const char* loss = nullptr;  // what a reaped record loses
  } cases[] = {
      // {peer ended, read to end, subscribed, ours finished, conn gone, sending, unread, last used}
      {"read to its end, reader left", {true, true, false, true, false, false, false, just_now}, Reap},
      {"read to its end, reader still there", {true, true, true, true, false, false, false, a_while}, Reap},
      {"read to its end, own half unused for a grace",
       {true, true, false, false, false, false, false, a_while},
       Reap,
       {},
       unanswered},
      // A send, a reader that left, or the peer's end just now: the grace starts again.
      {"read to its end, used just now",
       {true, true, false, false, false, false, false, just_now},
       Later,
       just_now + grace},
      {"own half being written", {true, true, false, false, false, true, false, a_while}, Keep},
      {"reader had the end and may answer", {true, true, true, false, false, false, false, a_while}, Keep},
      {"still being read", {true, false, true, true, false, false, true, a_while}, Keep},
      {"peer still sending, all read", {false, false, false, true, false, false, false, a_while}, Keep},
      {"finished, never read",
       {true, false, false, true, false, false, true, just_now},
       Later,
       just_now + retention},
      {"never read, unused for the retention",
       {true, false, false, true, false, false, true, long_ago},
       Reap,
       {},
       unread},
      {"peer still sending, never read",
       {false, false, false, false, false, false, true, just_now},
       Later,
       just_now + retention},
      {"connection gone, all read", {false, false, false, false, true, false, false, just_now}, Reap},
      {"connection gone, data unread",
       {true, false, false, false, true, false, true, just_now},
       Later,
       just_now + retention},
      {"connection gone, still being read", {true, false, true, false, true, false, true, a_while}, Keep},
  };
  for (const auto& c : cases) {
    const ReapStep step = stream_reap_step(c.f, now, grace, retention);
    EXPECT_EQ(step.reap, c.want == Reap) << c.name;
    EXPECT_EQ(step.again_at.has_value(), c.want == Later) << c.name;
    if (c.want == Later && step.again_at) {
      EXPECT_EQ(*step.again_at, c.again) << c.name;
    }
    EXPECT_EQ(step.loss.value_or(""), c.loss ? c.loss : "") << c.name;
    // At a connection's bound only what nothing more can come of makes room, without its grace.
    const bool ended = !c.f.unread && (c.want == Reap || (c.want == Later && c.again == just_now + grace));
    EXPECT_EQ(stream_ended(c.f), ended) << c.name;
  }
}

// Whether a record waits for its reader, from what its log tells: a bare end of a stream both sides
// finished leaves nobody anything.
TEST(StreamLifetime, ARecordWaitsForItsReaderWhileItHoldsDataOrAnEndNobodyHad) {
  const struct {
    const char* name;
    LogFacts l;
    bool ours_finished;
    bool waits;
  } cases[] = {
      // {peer ended, read to end, subscribed, held data, numbered}
      {"data nobody had", {false, false, false, true, true}, false, true},
      {"an end after data nobody had yet", {true, false, false, false, true}, true, true},
      {"a bare end of a request nobody answered", {true, false, false, false, false}, false, true},
      {"a bare end, both sides finished", {true, false, false, false, false}, true, false},
      {"read to its end", {true, true, false, false, true}, false, false},
      {"still open, all had", {false, false, true, false, true}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waits_for_reader(c.l, c.ours_finished), c.waits) << c.name;
    const StreamFacts f = stream_facts(c.l, c.ours_finished, false, false, SteadyTime{});
    EXPECT_EQ(f.unread, c.waits) << c.name;
    EXPECT_EQ(f.unread_data, c.l.held_data) << c.name;
  }
}

// One record of connection 1 in real tables, its peer at the other end of an in-memory pipe.
struct OneRecord {
  explicit OneRecord(std::shared_ptr<const RoomClock> clock = real_clock(), HostLimits host_limits = {})
      : limits(host_limits) {
    t = std::make_shared<NetTables>(rt ? rt->get() : nullptr, limits, nullptr, std::move(clock));
    {
      MutexLock lk(t->conns_mu);
      t->conns.emplace(1, NetConn{});
    }
    auto [ours, theirs] = asyncduplex::pipe();
    peer = std::move(theirs);
    if (!rt) return;
    id =
        register_stream(t, 1, "peer", SendHalf(std::move(ours.write)), RecvHalf(std::move(ours.read)), false);
    if (!id) return;
    MutexLock lk(t->streams_mu);
    log = t->streams.at(*id).log;
  }
  ~OneRecord() {
    if (rt) (*rt)->stop();
    t->deliverer->stop();
  }

  tl::expected<std::unique_ptr<asyncrt::Runtime>, IoError> rt = asyncrt::Runtime::start(1, "kiv-test-reap");
  const HostLimits limits;
  std::shared_ptr<NetTables> t;
  asyncduplex::End peer;
  std::optional<std::uint64_t> id;
  std::shared_ptr<LockedStreamLog> log;
};

// The reaper decides on the time it is handed, not the clock: a record whose end nobody read stays until
// unused for the whole retention, then goes with its loss kept for a later reader.
TEST(StreamLifetime, TheReaperDecidesOnTheTimeItIsGiven) {
  OneRecord r;
  ASSERT_TRUE(r.id);
  const HostLimits& limits = r.limits;
  auto& t = r.t;
  auto& peer = r.peer;
  const auto& id = r.id;
  auto& log = r.log;
  { const auto gone = std::move(peer); }  // the peer ends its half
  ASSERT_TRUE(test::eventually([&] {
    MutexLock lk(log->mu);
    return log->log.finished();
  }));
  const SteadyTime used = log->used->time();
  auto held = [&] {
    MutexLock lk(t->streams_mu);
    return t->streams.count(*id) == 1;
  };
  reap_if_done(t, *id, used + limits.stream_retention - 1ms);
  EXPECT_TRUE(held());
  reap_if_done(t, *id, used + limits.stream_retention);
  EXPECT_FALSE(held());
  {
    MutexLock lk(t->streams_mu);
    ASSERT_NE(t->dropped.find(*id), nullptr);
    EXPECT_EQ(DroppedRecords::unread_text(*t->dropped.find(*id)),
              fmt::format("stream {} was dropped unread: nobody read it for 600s", *id));
  }
}

// The host's reap runs on the host's clock: an unread record stays however long the wall clock runs, and
// goes once the host's clock has passed its retention.
TEST(StreamLifetime, TheReapWaitRunsOnTheHostsClock) {
  const auto clock = RoomClock::manual(SteadyTime{} + 1h);
  // No check falls due on its own before the retention has passed.
  HostLimits limits;
  limits.stream_grace = 2 * limits.stream_retention;
  OneRecord r(clock, limits);
  ASSERT_TRUE(r.id);
  { const auto gone = std::move(r.peer); }  // the peer ends its half; nobody reads the end
  ASSERT_TRUE(test::eventually([&] {
    MutexLock lk(r.log->mu);
    return r.log->log.finished();
  }));
  EXPECT_EQ(r.log->used->time(), clock->now());
  auto held = [&] {
    MutexLock lk(r.t->streams_mu);
    return r.t->streams.count(*r.id) == 1;
  };
  // Checked now, it is kept and checked again later.
  schedule_reap(r.t, *r.id, clock->now(), 0ms);
  ASSERT_TRUE(test::eventually([&] {
    MutexLock lk(r.t->reaps_mu);
    const auto next = r.t->reaps.next_check(*r.id);
    return next && *next > clock->now();
  }));
  EXPECT_TRUE(held());
  clock->advance(r.limits.stream_retention);
  EXPECT_TRUE(test::eventually([&] { return !held(); }));
}

// A record that goes while its peer keeps its half open and silent: its pump still waits on the peer and
// keeps the log alive, so what the log held must go with the record, not with the pump.
TEST(StreamLifetime, ARecordThatGoesLeavesNothingWithItsWaitingPump) {
  OneRecord r;
  ASSERT_TRUE(r.id);
  auto& rt = r.rt;
  const HostLimits& limits = r.limits;
  auto& t = r.t;
  auto& peer = r.peer;
  const auto& id = r.id;
  auto& log = r.log;
  const std::vector<std::uint8_t> bytes(1000, 7);
  ASSERT_TRUE((*rt)->block_on(peer.write.write_all(bytes)));
  ASSERT_TRUE(test::eventually([&] {
    MutexLock lk(log->mu);
    return log->log.next_seq() == 1 && log->inbox_empty();
  }));
  reap_if_done(t, *id, log->used->time() + limits.stream_retention);
  {
    MutexLock lk(t->streams_mu);
    ASSERT_EQ(t->streams.count(*id), 0u);
  }
  {
    MutexLock lk(log->mu);
    EXPECT_TRUE(log->log.chunks().empty());
  }
  // What the peer sends after the record went is not kept either.
  ASSERT_TRUE((*rt)->block_on(peer.write.write_all(bytes)));
  ASSERT_TRUE(test::eventually([&] { return log.use_count() == 1; }));
  {
    MutexLock lk(log->mu);
    EXPECT_TRUE(log->log.chunks().empty());
  }
  EXPECT_EQ(t->gate->host_held(), 0u);
  EXPECT_EQ(t->gate->host_retained(), 0u);
}

// At a connection's record bound the victim is the record that loses least, oldest first within a kind.
TEST(StreamLifetime, ABoundConnectionDropsTheRecordThatLosesLeastOrRefuses) {
  // Each record: 'e' ended, 'n' only an unread end, 'd' unread data, 'l' live; oldest first.
  const struct {
    const char* name;
    std::string records;
    std::size_t bound;
    StreamSlot::Kind kind;
    std::size_t victim;
  } cases[] = {
      {"under the bound", "ll", 3, StreamSlot::Kind::Admit, 0},
      {"at the bound, oldest ended", "ele", 3, StreamSlot::Kind::Evict, 0},
      {"at the bound, a later one ended", "dne", 3, StreamSlot::Kind::Evict, 2},
      {"an unread end before older unread data", "dldn", 4, StreamSlot::Kind::Evict, 3},
      {"the oldest of those holding only an end", "lnn", 3, StreamSlot::Kind::Evict, 1},
      {"unread data only when nothing loses less", "ldld", 4, StreamSlot::Kind::Evict, 1},
      {"at the bound, all live", "lll", 3, StreamSlot::Kind::Refuse, 0},
      {"no records allowed", "", 0, StreamSlot::Kind::Refuse, 0},
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    const StreamSlot slot = stream_slot(c.records.size(), c.bound, [&](std::size_t i) {
      ++asked;
      switch (c.records.at(i)) {
        case 'e':
          return SlotLoss::Nothing;
        case 'n':
          return SlotLoss::UnreadEnd;
        case 'd':
          return SlotLoss::UnreadData;
        default:
          return SlotLoss::Live;
      }
    });
    EXPECT_EQ(slot.kind, c.kind) << c.name;
    EXPECT_EQ(slot.victim, c.victim) << c.name;
    if (c.kind == StreamSlot::Kind::Evict && c.records.at(c.victim) == 'e') {
      EXPECT_EQ(asked, c.victim + 1) << c.name << ": looks no further";
    }
  }
  // The kinds from the facts: complete records lose what they hold unread.
  StreamFacts end_only{true, false, false, true, false, false, true};
  StreamFacts with_data = end_only;
  with_data.unread_data = true;
  StreamFacts read_now = with_data;
  read_now.subscribed = true;
  StreamFacts done{true, true, false, true};
  EXPECT_EQ(slot_loss(done), SlotLoss::Nothing);
  EXPECT_EQ(slot_loss(end_only), SlotLoss::UnreadEnd);
  EXPECT_EQ(slot_loss(with_data), SlotLoss::UnreadData);
  EXPECT_EQ(slot_loss(read_now), SlotLoss::Live);
  // Only a victim that loses something has its loss named.
  EXPECT_EQ(record_slot(9, 2, 2, {with_data, done}).victim, 1u);
  EXPECT_FALSE(record_slot(9, 2, 2, {with_data, done}).loss);
  EXPECT_EQ(record_slot(9, 2, 2, {read_now, end_only}).loss, "connection 9 held its bound of 2 records");
  EXPECT_EQ(record_slot(9, 1, 2, {}).kind, StreamSlot::Kind::Admit);
}

// The orphan bound takes the oldest records nobody reads, as many as it takes, and never a read one.
TEST(StreamLifetime, TheOrphanBoundNeverTakesARecordAClientReads) {
  // Each orphan: 'r' read by a client, '-' not; oldest first.
  const struct {
    const char* name;
    std::string orphans;
    std::size_t bound;
    std::vector<std::size_t> drop;
  } cases[] = {
      {"within the bound", "--r", 3, {}},
      {"one over, the oldest goes", "---", 2, {0}},
      {"the oldest is read, the next goes", "r--", 2, {1}},
      {"two over, read ones skipped", "r-r--", 3, {1, 3}},
      {"every one read stays past the bound", "rrr", 1, {}},
      {"as many as there are unread", "r-r", 0, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orphans_to_drop(c.orphans.size(), c.bound, [&](std::size_t i) { return c.orphans[i] == 'r'; }),
              c.drop)
        << c.name;
  }
  // A dropped orphan that waited for a reader has its loss named; one with nothing unread goes silently.
  const auto drops = orphan_drops({{false, true}, {true, true}, {false, false}, {false, true}}, 2);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].index, 0u);
  EXPECT_EQ(drops[0].loss,
            "its connection closed and the host held its bound of 2 unread records of closed connections");
  EXPECT_EQ(drops[1].index, 2u);
  EXPECT_FALSE(drops[1].loss);
}

// A dropped record's reason stays for the last DROPPED_KEPT, and names the loss for a reader or answerer.
TEST(StreamLifetime, DroppedRecordsKeepTheirReasonForALaterLook) {
  DroppedRecords d;
  d.add(7, "nobody read it for 600s", false);
  d.add(8, "nobody answered it within 5s of reading it", true);
  ASSERT_NE(d.find(7), nullptr);
  EXPECT_EQ(DroppedRecords::unread_text(*d.find(7)), "stream 7 was dropped unread: nobody read it for 600s");
  EXPECT_EQ(DroppedRecords::unanswered_text(*d.find(7)),
            "stream 7 was dropped unread: nobody read it for 600s");
  EXPECT_EQ(DroppedRecords::unanswered_text(*d.find(8)),
            "stream 8 was dropped unanswered: nobody answered it within 5s of reading it");
  for (std::uint64_t id = 100; id < 100 + DROPPED_KEPT - 1; ++id) d.add(id, "r", false);
  EXPECT_EQ(d.find(7), nullptr) << "the oldest goes past the bound";
  EXPECT_NE(d.find(8), nullptr);
}

TEST(Admission, LoopbackAndMappedFormsCountAsOneSource) {
  const std::pair<const char*, const char*> keys[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"127.0.0.3", "127.0.0.3"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& [addr, key] : keys) EXPECT_EQ(source_key(asio::ip::make_address(addr)), key) << addr;

  AdmissionBook book(AdmissionBounds{64, 8, 3});
  const std::string lo = source_key(asio::ip::make_address("127.0.0.1"));
  const std::string lo6 = source_key(asio::ip::make_address("::1"));
  auto admitted = [&](const std::string& addr) {
    auto b = book.begin(addr);
    return b.ticket && !book.admit(*b.ticket);
  };
  // At the bound an attempt only waits to be settled (its key may retire its earlier connections).
  auto at_bound = [&](const std::string& addr) {
    auto b = book.begin(addr);
    if (b.ticket) book.end(*b.ticket);
    return b.over;
  };
  ASSERT_TRUE(admitted(lo));
  ASSERT_TRUE(admitted(lo6));
  auto third = book.begin(lo);
  ASSERT_TRUE(third.ticket) << "third one, still proving";
  EXPECT_TRUE(at_bound(lo6)) << "proving ones count against the bound too";
  EXPECT_TRUE(book.begin("10.0.0.5").ticket) << "another source has its own count";
  book.end(*third.ticket);
  EXPECT_EQ(book.admitted(lo), 2u);
  ASSERT_TRUE(admitted(lo6)) << "a failed proof gives its place back";
  EXPECT_TRUE(at_bound(lo));
  book.leave(lo);
  EXPECT_TRUE(book.begin(lo).ticket) << "a leaving connection gives its place back";
  EXPECT_EQ(book.pending(), 2u);
}

TEST(Admission, PendingBoundsInAllAndPerSource) {
  // Connections that spoke: none gives its slot to a newcomer.
  AdmissionBook book(AdmissionBounds{3, 2, 32});
  auto begin = [&](const std::string& addr) {
    auto b = book.begin(addr);
    if (b.ticket) book.spoke(*b.ticket);
    return b;
  };
  const auto a = begin("a");
  EXPECT_TRUE(a.ticket);
  EXPECT_TRUE(begin("a").ticket);
  EXPECT_EQ(begin("a").refusal, TOO_MANY_PENDING);
  EXPECT_TRUE(begin("b").ticket);
  EXPECT_EQ(begin("c").refusal, TOO_MANY_PENDING) << "three in all";
  book.end(*a.ticket);
  EXPECT_TRUE(begin("c").ticket);
}

}  // namespace
}  // namespace kiv::nethost
