// Which held connection still reaches its peer, without sockets: what a dial may take over, and which of
// a key's connections go when the key connects again.
#include <gtest/gtest.h>

#include <vector>

#include "daemon/nethost/liveness.hpp"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using Ep = asio::ip::udp::endpoint;

// The tests differ in one property at a time: kOld and kNew share an IP and differ in port,
// kMappedOld is kOld written as an IPv6-mapped address, and kElsewhere has kOld's port on another
// IP.
const Ep kOld{make_address("10.0.0.2"), 4000};
const Ep kNew{make_address("10.0.0.2"), 5000};
const Ep kMappedOld{make_address("::ffff:10.0.0.2"), 4000};
const Ep kElsewhere{make_address("10.0.0.9"), 4000};

TEST(ConnLiveness, SilenceBoundIsAKeepAliveAndAHalf) {
  // 15 s times 1.5 gives 22.5 s, the bound that the tables below step just up to and just past.
  EXPECT_EQ(silent_after(15s), 22500ms);
  EXPECT_EQ(silent_after(0s), std::nullopt) << "without keep-alives silence says nothing";
}

TEST(ConnLiveness, ADialTakesOverOnlyAnUnusedConnectionToTheAddressAskedThatStillHears) {
  // Time is a plain argument, so nothing sleeps; starting an hour past the epoch leaves room to
  // subtract the longest age, 10 minutes.
  const SteadyTime now = SteadyTime{} + 1h;
  const auto silent = silent_after(15s);
  const struct {
    const char* name;
    bool unused;
    // An empty list accepts any remote; otherwise one match anywhere in it is enough, as the first
    // row shows with kOld listed second.
    std::vector<Ep> asked;
    Ep remote;
    std::chrono::milliseconds heard_ago;
    std::optional<std::chrono::milliseconds> silent;
    bool share;
  } cases[] = {
      {"the address asked, heard just now", true, {kElsewhere, kOld}, kOld, 10ms, silent, true},
      {"another client still uses it", false, {kOld}, kOld, 10ms, silent, false},
      {"the peer restarted on another port", true, {kNew}, kOld, 10ms, silent, false},
      {"no address asked: any", true, {}, kOld, 10ms, silent, true},
      {"an IPv4 address mapped into IPv6", true, {kMappedOld}, kOld, 10ms, silent, true},
      {"heard a keep-alive and a half ago", true, {kOld}, kOld, 22500ms, silent, true},
      {"silent past it", true, {kOld}, kOld, 22501ms, silent, false},
      {"silent long, keep-alives off", true, {kOld}, kOld, 10min, std::nullopt, true},
  };
  // The bound is inclusive: heard 22500 ms ago still shares, 22501 ms does not.
  for (const auto& c : cases) {
    EXPECT_EQ(may_share(c.unused, PathFacts{c.remote, now - c.heard_ago}, c.asked, now, c.silent), c.share)
        << c.name;
  }
}

TEST(ConnLiveness, AKeyThatConnectsAgainRetiresItsEarlierLivesAndSilentConnections) {
  const SteadyTime now = SteadyTime{} + 1h;
  // The newcomer was heard 1 ms ago, so an age of 2 ms lies before it and 0 ms after it, which
  // decides whether a connection on another port counts as an earlier life.
  const PathFacts fresh{kNew, now - 1ms};
  const struct {
    const char* name;
    Ep remote;
    std::chrono::milliseconds heard_ago;
    std::optional<std::chrono::milliseconds> silent;
    bool retired;
  } cases[] = {
      {"an earlier life: same IP, another port", kOld, 100ms, silent_after(15s), true},
      {"the same, mapped into IPv6", kMappedOld, 100ms, silent_after(15s), true},
      {"same port, heard just before (a second path of this life)", kNew, 2ms, silent_after(15s), false},
      {"another IP, heard recently", kElsewhere, 2s, silent_after(15s), false},
      {"another IP, silent past the bound", kElsewhere, 23s, silent_after(15s), true},
      {"another IP, silent long, keep-alives off", kElsewhere, 10min, std::nullopt, false},
      {"another port but heard after the newcomer: the live one", kOld, 0ms, silent_after(15s), false},
  };
  for (const auto& c : cases) {
    // One connection is held per row, so the result has either no index or exactly one.
    const auto out = superseded({PathFacts{c.remote, now - c.heard_ago}}, fresh, now, c.silent);
    EXPECT_EQ(out.size() == 1, c.retired) << c.name;
  }
  // Several at once: the indices of those that go, in order.
  const std::vector<PathFacts> held = {
      {kOld, now - 5s}, {kElsewhere, now - 1s}, {kOld, now - 3s}, {kElsewhere, now - 30s}};
  // Entries 0 and 2 go for sharing the newcomer's IP on another port and 3 for 30 s of silence
  // against 22.5 s; entry 1, on another IP and heard 1 s ago, stays.
  EXPECT_EQ(superseded(held, fresh, now, silent_after(15s)), (std::vector<std::size_t>{0, 2, 3}));
}

}  // namespace
}  // namespace kiv::nethost
