// Sync pulls over a link like a user's at sizes and counts past the default suite's: minds of tens of
// MiB at loss and delay, many small minds in one pull, failed pulls in a row (what threads, descriptors
// and memory do), and a serving node that goes and comes back mid-pull. They run at the real operation
// bound and take minutes, so they are disabled; run them with
//   build/default/bin/kiv_sync_tests --gtest_also_run_disabled_tests --gtest_filter='SyncOverALossyLink.*'
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "support/fake_nethost.hpp"
#include "support/impairedlink.hpp"
#include "support/poll.hpp"
#include "support/versioned.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"
#include "syncnode.hpp"

namespace kiv::syncdrive::hunt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct HuntNode : test::StoreNode {
  std::string name = test::unique_broker_name();
  std::unique_ptr<node::Node> node;
  std::shared_ptr<nethost::QuicNetHost> host;

  static nethost::NetHostConfig config() {
    auto cfg = node::loopback_config();
    cfg.loopback_shortcuts = false;
    return cfg;
  }
  HuntNode() : StoreNode("kiv-sync-hunt") { start(); }
  void start() {
    node = node::Node::start(name, dir / "effects.log", config()).value();
    host = node->host();
  }
  void stop() {
    if (node) node->shutdown();
  }
  ~HuntNode() { stop(); }
  brain::BrainClient client() { return brain::BrainClient::connect(name).value(); }
};

// The process's threads, open descriptors and resident KiB now.
struct Usage {
  std::size_t threads = 0, fds = 0, rss_kib = 0;
};
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
Usage usage() {
  Usage u{entries("/proc/self/task"), entries("/proc/self/fd"), 0};
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stoul(line.substr(6));
  return u;
}

class SyncOverALossyLink : public ::testing::Test {
 protected:
  HuntNode r;  // requester, host A of the link
  HuntNode s;  // serving node, host B
  std::unique_ptr<test::ImpairedLink> link;
  share::SyncGate gate;
  std::uint64_t next_op = 0;
  int version = 0;

  void SetUp() override {
    gate.subnets = {{"home", false}};
    gate.roster.record_member("home", r.host->node_id_hex(), "r", "", std::nullopt, "", 1);
    for (const char* m : {"vantu"}) gate.policy.sync_to(m, {"home"});
  }
  void relink(const test::PathSettings& path) {
    link.reset();
    link = std::make_unique<test::ImpairedLink>(test::v4_addr(r.host->local_addr()),
                                                test::v4_addr(s.host->local_addr()), path);
  }
  void write_mind(const std::string& mind, std::size_t bytes) {
    ++version;
    s.write_agent(mind, test::versioned(fmt::format("bb:{}", version), test::incompressible(bytes, version)));
  }
  pullserve::ServedPull pull(
      const std::vector<std::string>& refs, const std::function<void()>& during = [] {}) {
    auto sc = s.client();
    auto rc = r.client();
    auto dialed = rc.net_dial(test::via(s.host->local_addr(), link->b_for_a()), std::nullopt);
    if (!dialed) {
      pullserve::ServedPull failed{tl::unexpected(dialed.error()), tl::unexpected(dialed.error()),
                                   tl::unexpected(dialed.error())};
      return failed;
    }
    auto served = std::async(std::launch::async,
                             [&, rc = std::move(rc), conn = dialed->conn_id, op = ++next_op]() mutable {
                               return pullserve::pull_and_serve(
                                   sc,
                                   [&, rc = std::move(rc), conn, op]() mutable {
                                     return sync_pull(rc, conn, refs, op, r.store, r.scratch());
                                   },
                                   s.store, gate, s.scratch());
                             });
    during();
    return served.get();
  }
  static std::string text(const pullserve::ServedPull& p) {
    return fmt::format("pull: {} / serve: {}", p.report ? "ok" : p.report.error().message,
                       p.outcome ? p.outcome->debug() : p.outcome.error().message);
  }
};

// Minds of tens of MiB pulled at loss and delay like a user's, at the real 10 s bound: each lands whole.
TEST_F(SyncOverALossyLink, DISABLED_LargeMindsLandAtLossAndDelay) {
  const std::size_t mib = std::getenv("KIV_HUNT_MIB") ? std::stoul(std::getenv("KIV_HUNT_MIB")) : 50;
  struct Case {
    test::PathSettings path;
  };
  const Case cases[] = {
      {{.loss = 0.01, .delay = 25ms}}, {{.loss = 0.05, .delay = 50ms}}, {{.loss = 0.10, .delay = 100ms}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}% / {} ms", c.path.loss * 100, c.path.delay.count() / 1000000));
    relink(c.path);
    write_mind("vantu", mib << 20);
    const auto t0 = Clock::now();
    auto done = pull({"a-vantu"});
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%zu MiB at %.0f%% / %lld ms: %.1f s, %s\n", mib, c.path.loss * 100,
                static_cast<long long>(c.path.delay.count() / 1000000), secs, text(done).c_str());
    ASSERT_TRUE(done.report) << text(done);
    ASSERT_TRUE(done.outcome) << text(done);
    EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
    EXPECT_TRUE(fs::is_empty(r.scratch()));
  }
}

// Many small minds in one pull over a lossy link.
TEST_F(SyncOverALossyLink, DISABLED_ManySmallMindsLandInOnePull) {
  relink({.loss = 0.05, .delay = 50ms});
  std::vector<std::string> refs;
  for (int i = 0; i < 300; ++i) {
    const std::string mind = fmt::format("m{}", i);
    gate.policy.sync_to(mind, {"home"});
    write_mind(mind, 2000);
    refs.push_back("a-" + mind);
  }
  const auto t0 = Clock::now();
  auto done = pull(refs);
  std::printf("300 minds: %.1f s, %s\n", std::chrono::duration<double>(Clock::now() - t0).count(),
              text(done).c_str());
  ASSERT_TRUE(done.report) << text(done);
  for (const auto& ref : refs) EXPECT_EQ(r.tip(ref), s.tip(ref)) << ref;
}

// Pulls that fail one after another (an outage past the bound mid-bundle) over a lossy link: threads and
// descriptors come back to where they were, memory levels off, and a last pull lands.
TEST_F(SyncOverALossyLink, DISABLED_FailedPullsInARowLeaveNothingBehind) {
  r.host->set_op_bound_for_test(2s);
  s.host->set_op_bound_for_test(2s);
  relink({.loss = 0.03, .delay = 10ms, .rate = 40'000'000});
  write_mind("vantu", 12 << 20);
  Usage first{};
  std::vector<Usage> seen;
  for (int i = 0; i < 22; ++i) {
    const auto before = link->stats(test::ImpairedLink::BtoA).delivered_bytes;
    auto done = pull({"a-vantu"}, [&] {
      test::poll_until(
          [&] { return link->stats(test::ImpairedLink::BtoA).delivered_bytes >= before + (1 << 20); }, 30s);
      link->down_for(5s);
    });
    EXPECT_FALSE(done.report) << "pull " << i << " landed through the outage";
    // However it failed, the text names the peer.
    if (!done.report) {
      EXPECT_NE(done.report.error().message.find("sync pull from peer " + s.host->node_id_hex()),
                std::string::npos)
          << "pull " << i << ": " << text(done);
    }
    // Let the hosts reap what the failed pull left.
    std::this_thread::sleep_for(3s);
    const Usage u = usage();
    if (i == 1) first = u;
    seen.push_back(u);
    std::printf("pull %2d: threads %zu fds %zu rss %zu KiB | %s\n", i, u.threads, u.fds, u.rss_kib,
                text(done).c_str());
    std::fflush(stdout);
  }
  const Usage last = seen.back();
  EXPECT_LE(last.threads, first.threads + 2);
  EXPECT_LE(last.fds, first.fds + 4);
  EXPECT_LT(last.rss_kib, first.rss_kib + 64 * 1024);
  auto done = pull({"a-vantu"});
  ASSERT_TRUE(done.report) << text(done);
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
  EXPECT_TRUE(fs::is_empty(r.scratch()));
}

// The serving node goes mid-pull over a lossy link and comes back (a new host at a new address): the
// pull fails naming the peer within the bounds, and the next pull from the restarted node lands.
TEST_F(SyncOverALossyLink, DISABLED_AServingNodeRestartedMidPull) {
  relink({.loss = 0.05, .delay = 25ms});
  write_mind("vantu", 20 << 20);
  const std::string old_id = s.host->node_id_hex();
  const auto t0 = Clock::now();
  // The serve runs on this thread, so the node goes from another one once the bundle is under way.
  std::thread killer([&] {
    test::poll_until([&] { return link->stats(test::ImpairedLink::BtoA).delivered_bytes >= (2u << 20); },
                     60s);
    s.stop();
  });
  auto done = pull({"a-vantu"});
  killer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("killed mid-pull: %.1f s, %s\n", secs, text(done).c_str());
  ASSERT_FALSE(done.report);
  EXPECT_NE(done.report.error().message.find(old_id), std::string::npos) << done.report.error().message;
  EXPECT_TRUE(fs::is_empty(r.scratch()));
  s.start();
  relink({.loss = 0.05, .delay = 25ms});
  auto again = pull({"a-vantu"});
  ASSERT_TRUE(again.report) << text(again);
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
}

}  // namespace
}  // namespace kiv::syncdrive::hunt
