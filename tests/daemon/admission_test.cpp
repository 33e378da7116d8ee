// The admission book's decisions, without sockets: pending slots shared fairly by source, silent
// connections giving up their slots first, and the bounds on admitted connections.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nethost/admission.hpp"

namespace kiv::nethost {
namespace {

// Four from a source may be pending: the bound per address counts them too.
constexpr AdmissionBounds kBounds{16, 4, 4, 5};

// A wall of silent strangers: 4 from each of 4 sources, every pending slot taken.
struct FullBook {
  AdmissionBook book{kBounds};
  std::vector<AdmissionBook::Ticket> tickets;
  FullBook() {
    for (int src = 2; src <= 5; ++src)
      for (int i = 0; i < 4; ++i) tickets.push_back(*book.begin("10.0.0." + std::to_string(src)).ticket);
  }
};

TEST(AdmissionBook, ANewSourceTakesTheOldestSilentSlotOfASourceOverItsShare) {
  FullBook w;
  auto member = w.book.begin("10.0.0.1");
  ASSERT_TRUE(member.ticket) << "a member gets in through a full wall";
  EXPECT_EQ(member.evicted, w.tickets.front()) << "the oldest silent stranger gives up its slot";
  EXPECT_EQ(w.book.pending(), 16u);
  w.book.spoke(*member.ticket);
  // The strangers re-dial: each takes a slot from another stranger's source, never the member's.
  for (int round = 0; round < 40; ++round) {
    auto s = w.book.begin("10.0.0." + std::to_string(2 + round % 4));
    if (s.ticket) w.tickets.push_back(*s.ticket);
    EXPECT_NE(s.evicted, member.ticket);
  }
  EXPECT_EQ(w.book.pending("10.0.0.1"), 1u);
  w.book.end(*member.ticket);
  EXPECT_EQ(w.book.pending("10.0.0.1"), 0u);
  EXPECT_EQ(w.book.pending(), 15u);
}

TEST(AdmissionBook, ConnectionsThatSpokeKeepTheirSlots) {
  struct Case {
    const char* name;
    std::string newcomer;
    bool wall_spoke;
    bool admitted;
  };
  const Case cases[] = {
      {"new source, silent wall", "10.0.0.1", false, true},
      {"new source, wall that spoke", "10.0.0.1", true, false},
      {"source at its own bound, silent", "10.0.0.2", false, true},
      {"source at its own bound, spoke", "10.0.0.2", true, false},
  };
  for (const auto& c : cases) {
    FullBook w;
    if (c.wall_spoke)
      for (auto t : w.tickets) w.book.spoke(t);
    auto b = w.book.begin(c.newcomer);
    EXPECT_EQ(b.ticket.has_value(), c.admitted) << c.name;
    EXPECT_EQ(b.evicted.has_value(), c.admitted) << c.name;
    if (b.evicted) {
      EXPECT_EQ(*b.evicted, w.tickets.front())
          << c.name << ": the oldest silent one of a source over its share";
    }
    EXPECT_EQ(w.book.pending(), 16u) << c.name;
  }
}

TEST(AdmissionBook, ASourceAtItsShareIsRefusedWhenTheSlotsAreTaken) {
  AdmissionBook book(AdmissionBounds{4, 4, 3, 5});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(book.begin("a").ticket);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(book.begin("b").ticket);
  EXPECT_FALSE(book.begin("a").ticket) << "two sources, two slots each";
  EXPECT_TRUE(book.begin("c").ticket) << "a third source is below its share of a third of four";
  EXPECT_TRUE(book.begin("c").ticket) << "and still is with one";
  EXPECT_FALSE(book.begin("c").ticket) << "not with two";
}

TEST(AdmissionBook, AdmittedConnectionsAreBoundedPerAddressAndInAll) {
  AdmissionBook book(AdmissionBounds{16, 4, 3, 5});
  auto admit = [&](const std::string& addr) -> std::optional<std::string_view> {
    auto b = book.begin(addr);
    if (!b.ticket) return b.refusal;
    return book.admit(*b.ticket);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit("a"), std::nullopt);
  EXPECT_EQ(admit("a"), TOO_MANY_FROM_ADDR);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(admit("b"), std::nullopt);
  EXPECT_EQ(admit("c"), TOO_MANY_CONNS);
  EXPECT_EQ(book.pending(), 0u) << "a refused admission gives its pending slot back";
  book.leave("a");
  EXPECT_EQ(admit("c"), std::nullopt) << "a connection that left gives its place back";
  book.leave("unknown");
  EXPECT_EQ(book.admitted(), 5u);
}

// A source at its bound gets one attempt through at a time, settled once its key is known: admitted
// when the host retired connections (of that key) meanwhile, refused with the bound's text otherwise.
TEST(AdmissionBook, AnAttemptAtItsSourcesBoundIsSettledOnceItsKeyIsKnown) {
  const struct {
    const char* name;
    bool retired;  // a connection of the source left before the attempt settled
    std::optional<std::string_view> settled;
  } cases[] = {
      {"a stranger: nothing retired", false, TOO_MANY_FROM_ADDR},
      {"a restarted node: its earlier life retired", true, std::nullopt},
  };
  for (const auto& c : cases) {
    AdmissionBook book(AdmissionBounds{16, 4, 3, 5});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(book.admit(*book.begin("a").ticket), std::nullopt) << c.name;
    auto over = book.begin("a");
    ASSERT_TRUE(over.ticket) << c.name;
    EXPECT_TRUE(over.over) << c.name;
    EXPECT_EQ(book.begin("a").refusal, TOO_MANY_FROM_ADDR) << c.name << ": one at a time";
    EXPECT_TRUE(book.begin("b").ticket) << c.name << ": other sources are not held up";
    EXPECT_EQ(book.pending("a"), 1u) << c.name;
    if (c.retired) book.leave("a");
    EXPECT_EQ(book.settle(*over.ticket), c.settled) << c.name;
    if (c.settled) {
      EXPECT_EQ(book.pending("a"), 0u) << c.name << ": a refused attempt gives its slot back";
      EXPECT_TRUE(book.begin("a").over) << c.name << ": the next may try";
    } else {
      EXPECT_TRUE(book.begin("a").over) << c.name << ": the room it took is its own";
      EXPECT_EQ(book.admit(*over.ticket), std::nullopt) << c.name;
      EXPECT_EQ(book.admitted("a"), 3u) << c.name;
    }
  }
  // Admitted without settling first: settled on the way.
  AdmissionBook book(AdmissionBounds{16, 4, 1, 5});
  ASSERT_EQ(book.admit(*book.begin("a").ticket), std::nullopt);
  EXPECT_EQ(book.admit(*book.begin("a").ticket), TOO_MANY_FROM_ADDR);
  EXPECT_EQ(book.pending(), 0u);
}

}  // namespace
}  // namespace kiv::nethost
