// The network host's decisions without sockets: when an unused dialled connection closes, when a stream
// record can go, and how incoming connections are counted per source address.
#include <gtest/gtest.h>

#include "daemon/nethost/admission.hpp"
#include "daemon/nethost/lifetimes.hpp"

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

TEST(StreamLifetime, ReadToItsEndOrOrphanedGoes) {
  // {read to end, send finished, conn gone, subscribed, reapable}
  const bool cases[][5] = {
      {true, true, false, false, true},    // read to the end, reader left: goes
      {true, true, false, true, true},     // read to the end, reader still there: goes
      {true, false, false, false, false},  // own side still sending
      {true, false, true, false, true},    // connection gone
      {false, true, false, false, false},  // never read, connection up: stays
      {false, false, true, false, true},   // never read, connection gone: goes
      {false, false, true, true, false},   // connection gone, still being read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_reapable(c[0], c[1], c[2], c[3]), c[4]) << c[0] << c[1] << c[2] << c[3];
  }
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
  ASSERT_TRUE(admitted(lo));
  ASSERT_TRUE(admitted(lo6));
  auto third = book.begin(lo);
  ASSERT_TRUE(third.ticket) << "third one, still proving";
  EXPECT_EQ(book.begin(lo6).refusal, TOO_MANY_FROM_ADDR) << "proving ones count against the bound too";
  EXPECT_TRUE(book.begin("10.0.0.5").ticket) << "another source has its own count";
  book.end(*third.ticket);
  EXPECT_EQ(book.admitted(lo), 2u);
  ASSERT_TRUE(admitted(lo6)) << "a failed proof gives its place back";
  EXPECT_EQ(book.begin(lo).refusal, TOO_MANY_FROM_ADDR);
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
