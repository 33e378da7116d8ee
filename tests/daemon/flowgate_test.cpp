// The flow gate's fair shares, with byte counts only: members that leave their bytes unread hold no more
// than their shares, and a member whose stream is read at once is never paced by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/nethost/flowgate.hpp"

namespace kiv::nethost {
namespace {

constexpr FlowBudgets kBudgets{64u << 10, 256u << 10, 1u << 20, 64u << 10};
constexpr std::uint64_t kChunk = 16u << 10;
constexpr std::uint64_t kOvershoot = kChunk + CHUNK_OVERHEAD;  // what one read may take past a bound

struct FloodCase {
  const char* name;
  int members;           // flooding members, arriving one after another
  int conns;             // connections of each
  int streams_per_conn;  // streams of each connection, none of them read
};

const FloodCase kFloods[] = {
    {"OneConnection", 1, 1, 8},
    {"FourConnectionsOfOneMember", 1, 4, 8},
    {"EightConnectionsOfOneMember", 1, 8, 8},
    {"SixMembersOfEightConnections", 6, 8, 2},
};

class FlowGateFairShares : public ::testing::TestWithParam<FloodCase> {};

// Reads into the stream while the gate lets it, as a pump whose data nobody takes.
void fill(FlowGate& gate, FlowGate::Stream& s) {
  while (gate.has_room(s)) (void)gate.hold(s, kChunk);
}

TEST_P(FlowGateFairShares, AFloodHoldsItsShareAndAStreamReadAtOnceIsNeverPaced) {
  const FloodCase& c = GetParam();
  auto gate = std::make_shared<FlowGate>(kBudgets);
  std::vector<std::shared_ptr<FlowGate::Stream>> flood;
  const int streams = c.conns * c.streams_per_conn;
  for (int m = 0; m < c.members; ++m) {
    const std::string key = "flood" + std::to_string(m);
    for (int i = 0; i < c.conns; ++i) {
      auto conn = gate->open_conn(key);
      for (int j = 0; j < c.streams_per_conn; ++j) flood.push_back(gate->open_stream(conn));
    }
    for (int i = 0; i < streams; ++i) fill(*gate, *flood[static_cast<std::size_t>(m * streams + i)]);
    // The k-th member to fill holds at most its share of the budget then.
    EXPECT_LE(gate->member_held(key), kBudgets.host / static_cast<std::uint64_t>(m + 1) +
                                          static_cast<std::uint64_t>(streams) * kOvershoot)
        << key;
  }
  EXPECT_LE(gate->host_held(), HOST_CEILING_FACTOR * kBudgets.host +
                                   static_cast<std::uint64_t>(c.members) * kBudgets.member_floor +
                                   flood.size() * kOvershoot);
  for (const auto& s : flood) EXPECT_FALSE(gate->has_room(*s)) << "every flooding stream is paced";

  // An honest member's stream, read as it comes (sometimes a few chunks behind), takes in far more than
  // every budget without ever waiting.
  auto honest = gate->open_stream(gate->open_conn("honest"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(gate->has_room(*honest)) << "paced after " << i << " chunks";
    const std::uint64_t backlog = i % 3 + 1;
    for (std::uint64_t k = 0; k < backlog; ++k) (void)gate->hold(*honest, kChunk);
    gate->release(*honest, backlog * kChunk + (backlog - 1) * CHUNK_OVERHEAD);
  }
  for (const auto& s : flood) EXPECT_FALSE(gate->has_room(*s)) << "and the flood still is";

  // The flood's streams go: everything they held comes back, and the next member has the whole budget.
  for (const auto& s : flood) gate->close_stream(*s);
  EXPECT_EQ(gate->host_held(), 0u);
  auto next = gate->open_stream(gate->open_conn("next"));
  fill(*gate, *next);
  EXPECT_GE(gate->member_held("next"), kBudgets.stream);
}

INSTANTIATE_TEST_SUITE_P(Floods, FlowGateFairShares, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

// A member's connections share one share: a second connection of a member at its share gets no room, a
// connection of another member does, and the member's share grows back as the other's bytes are taken.
TEST(FlowGate, AMembersConnectionsShareOneShare) {
  FlowBudgets b{1u << 20, 1u << 20, 1u << 20};
  auto gate = std::make_shared<FlowGate>(b);
  auto a1 = gate->open_stream(gate->open_conn("a"));
  auto a2 = gate->open_stream(gate->open_conn("a"));
  auto other = gate->open_stream(gate->open_conn("b"));
  (void)gate->hold(*a1, (1u << 19) - CHUNK_OVERHEAD);
  (void)gate->hold(*other, 1);
  EXPECT_FALSE(gate->has_room(*a2)) << "a holds half of the budget, its share with two holders";
  EXPECT_TRUE(gate->has_room(*other));
  gate->release(*other, 1);
  EXPECT_TRUE(gate->has_room(*a2)) << "alone again, a may hold the whole budget";
  gate->close_stream(*a1);
  EXPECT_EQ(gate->member_held("a"), 0u);
}

// A stream a client reads may always fill its read floor: whichever bound unread data filled (its
// connection's, its member's share, the host's ceiling), the read stream on that very connection reads on,
// up to the floor, while a new unread stream beside it waits; once its reader goes, it waits too.
TEST(FlowGate, UnreadDataNeverTakesAReadStreamsLastRoom) {
  FlowBudgets b = kBudgets;
  b.read_floor = 32u << 10;
  const struct {
    const char* name;
    int members;  // flooding members; the read stream is on the first one's first connection
    int conns;    // connections of each
    int streams;  // unread streams of each connection
  } cases[] = {
      {"its connection is full", 1, 1, 8},
      {"its member is at its share", 1, 8, 2},
      {"the host is past its ceiling", 8, 4, 4},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<FlowGate>(b);
    std::vector<std::shared_ptr<FlowGate::Conn>> conns;
    std::vector<std::shared_ptr<FlowGate::Stream>> flood;
    for (int m = 0; m < c.members; ++m) {
      for (int i = 0; i < c.conns; ++i) {
        conns.push_back(gate->open_conn("m" + std::to_string(m)));
        for (int j = 0; j < c.streams; ++j) flood.push_back(gate->open_stream(conns.back()));
      }
    }
    for (const auto& s : flood) fill(*gate, *s);
    auto unread = gate->open_stream(conns.front());
    auto read = gate->open_stream(conns.front());
    ASSERT_FALSE(gate->has_room(*unread)) << c.name << ": the flood filled a bound";
    ASSERT_FALSE(gate->has_room(*read)) << c.name << ": no reader yet";
    gate->set_read(*read, true);
    // The reader lags a few chunks behind: the stream reads on up to its floor, never past one chunk more.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(gate->has_room(*read)) << c.name << ": paced after " << i << " chunks";
      fill(*gate, *read);
      EXPECT_LE(read->held, b.read_floor + kOvershoot) << c.name;
      gate->release(*read, kChunk);
    }
    EXPECT_FALSE(gate->has_room(*unread)) << c.name << ": the floor is the read stream's alone";
    gate->set_read(*read, false);
    EXPECT_FALSE(gate->has_room(*read)) << c.name << ": its reader left";
    for (const auto& s : flood) gate->close_stream(*s);
    gate->close_stream(*read);
    gate->close_stream(*unread);
    EXPECT_EQ(gate->host_held(), 0u) << c.name;
  }
}

// Read streams past the host's pool of floors, on one connection: the floors come out of the pool, so at
// most that many read streams hold bytes past the budgets and the connection holds its budget and the
// pool; the rest read within the budgets or wait for a floor, and while their readers read, the floors go
// round so that every read stream moves within a few rounds. With the connection full of unread data the
// floors are the only way in; without it, the first streams read within the budgets.
TEST(FlowGate, ReadFloorsComeFromOnePoolAndGoRoundTheReadStreams) {
  FlowBudgets b = kBudgets;
  b.read_floor = 32u << 10;
  b.read_floors = 4;
  for (const bool flooded : {true, false}) {
    for (const int n : {5, 16, 120}) {
      const std::string name =
          std::to_string(n) + (flooded ? " read streams beside a flood" : " read streams");
      auto gate = std::make_shared<FlowGate>(b);
      auto conn = gate->open_conn("m");
      std::vector<std::shared_ptr<FlowGate::Stream>> flood, read;
      for (int i = 0; flooded && i < 8; ++i) {
        flood.push_back(gate->open_stream(conn));
        fill(*gate, *flood.back());
      }
      const std::uint64_t bound =
          std::max(gate->host_held(), b.conn + kOvershoot) + b.read_floors * (b.read_floor + kOvershoot);
      for (int i = 0; i < n; ++i) {
        read.push_back(gate->open_stream(conn));
        gate->set_read(*read.back(), true);
      }
      std::vector<std::uint64_t> moved(n, 0);
      for (int round = 0; round < n / 4 + 2; ++round) {
        for (int i = 0; i < n; ++i) {
          while (gate->has_room(*read[i])) {
            (void)gate->hold(*read[i], kChunk);
            moved[i] += kChunk;
          }
          ASSERT_LE(gate->host_held(), bound) << name << ", round " << round;
        }
        if (flooded) {
          const auto holding =
              std::count_if(read.begin(), read.end(), [](const auto& s) { return s->held > 0; });
          ASSERT_LE(holding, static_cast<std::ptrdiff_t>(b.read_floors)) << name << ", round " << round;
        }
        for (const auto& s : read) {  // the readers take everything
          while (s->held > 0) gate->release(*s, kChunk);
        }
      }
      for (int i = 0; i < n; ++i) EXPECT_GT(moved[i], 0u) << name << ": stream " << i << " never moved";
      for (const auto& s : flood) gate->close_stream(*s);
      for (const auto& s : read) gate->close_stream(*s);
      EXPECT_EQ(gate->host_held(), 0u) << name;
    }
  }
}

// A read stream that took a floor and then takes nothing in (its peer sends nothing on it) does not keep
// the floor from a read stream waiting for one; one that stops being read or closes gives it back.
TEST(FlowGate, AFloorGoesToTheNextReadStreamOnceItsHolderHoldsNothingOrLeaves) {
  FlowBudgets b = kBudgets;
  b.read_floor = 32u << 10;
  b.read_floors = 1;
  auto gate = std::make_shared<FlowGate>(b);
  auto conn = gate->open_conn("m");
  std::vector<std::shared_ptr<FlowGate::Stream>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(gate->open_stream(conn));
    fill(*gate, *flood.back());
  }
  const auto read_stream = [&] {
    auto s = gate->open_stream(conn);
    gate->set_read(*s, true);
    return s;
  };
  auto idle = read_stream(), busy = read_stream();
  ASSERT_TRUE(gate->has_room(*idle));  // it takes the floor, and then nothing comes
  ASSERT_TRUE(gate->has_room(*busy)) << "an idle stream's floor is kept from the stream waiting for one";
  (void)gate->hold(*busy, kChunk);
  EXPECT_FALSE(gate->has_room(*idle)) << "the floor is held by a stream that holds bytes";
  gate->close_stream(*idle);
  for (const bool by_close : {false, true}) {
    auto next = read_stream();
    EXPECT_FALSE(gate->has_room(*next));
    if (by_close) {
      gate->close_stream(*busy);
    } else {
      gate->set_read(*busy, false);
    }
    EXPECT_TRUE(gate->has_room(*next)) << (by_close ? "closed" : "no longer read");
    (void)gate->hold(*next, kChunk);
    busy = next;
  }
}

// The transport's receive credit shares the host budget with what the host holds: the gate keeps the
// pool told, through holds, releases and a closed stream's leftovers.
TEST(FlowGate, TellsTheTransportPoolWhatTheHostHolds) {
  auto pool = std::make_shared<quic::RecvPool>(kBudgets.host, 64u << 10);
  auto gate = std::make_shared<FlowGate>(kBudgets, pool);
  auto a = gate->open_stream(gate->open_conn("a"));
  auto b = gate->open_stream(gate->open_conn("b"));
  (void)gate->hold(*a, kChunk);
  (void)gate->hold(*b, 2 * kChunk);
  EXPECT_EQ(pool->held(), gate->host_held());
  EXPECT_EQ(pool->held(), 3 * kChunk + 2 * CHUNK_OVERHEAD);
  gate->release(*a, kChunk);
  EXPECT_EQ(pool->held(), 2 * kChunk + CHUNK_OVERHEAD);
  gate->close_stream(*b);
  EXPECT_EQ(pool->held(), 0u);
}

}  // namespace
}  // namespace kiv::nethost
