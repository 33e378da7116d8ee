// Sync pulls between two nodes whose network hosts talk through a link like a user's
// (support/impairedlink.hpp): outages shorter and longer than the operation bound, and a slow link. The
// bound is scaled down and the outages keep their ratio to it.
#include <gtest/gtest.h>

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

namespace kiv::syncdrive {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The operation bound of both hosts, for the real 10 s.
constexpr auto BOUND = 2000ms;

struct LinkedNode : test::StoreNode {
  std::string name = test::unique_broker_name();
  std::unique_ptr<node::Node> node;
  const std::shared_ptr<nethost::QuicNetHost>& host;

  static nethost::NetHostConfig config() {
    auto cfg = node::loopback_config();
    cfg.loopback_shortcuts = false;
    return cfg;
  }
  LinkedNode()
      : StoreNode("kiv-sync-link"),
        node(node::Node::start(name, dir / "effects.log", config()).value()),
        host(node->host()) {
    host->set_op_bound_for_test(BOUND);
  }
  ~LinkedNode() { node->shutdown(); }
  brain::BrainClient client() { return brain::BrainClient::connect(name).value(); }
};

class SyncOverALink : public ::testing::Test {
 protected:
  LinkedNode r;  // requester, host A of the link
  LinkedNode s;  // serving node, host B
  std::unique_ptr<test::ImpairedLink> link;
  share::SyncGate gate;

  void start(const test::PathSettings& path) {
    gate.subnets = {{"home", false}};
    gate.roster.record_member("home", r.host->node_id_hex(), "r", "", std::nullopt, "", 1);
    gate.policy.sync_to("vantu", {"home"});
    link = std::make_unique<test::ImpairedLink>(test::v4_addr(r.host->local_addr()),
                                                test::v4_addr(s.host->local_addr()), path);
  }

  // A new version of the serving node's mind, of about `bytes`.
  void write_mind(std::size_t bytes) {
    ++version;
    s.write_agent("vantu",
                  test::versioned(fmt::format("bb:{}", version), test::incompressible(bytes, version)));
  }
  std::uint64_t version = 0;
  std::uint64_t next_op = 0;

  // One pull of the mind through the link, served by `sc`, while `during` runs on this thread.
  pullserve::ServedPull pull(brain::BrainClient& sc, const std::function<void()>& during) {
    auto rc = r.client();
    auto dialed = rc.net_dial(test::via(s.host->local_addr(), link->b_for_a()), std::nullopt);
    if (!dialed) throw std::runtime_error("dial: " + dialed.error().message);
    auto served = std::async(std::launch::async,
                             [&, rc = std::move(rc), conn = dialed->conn_id, op = ++next_op]() mutable {
                               return pullserve::pull_and_serve(
                                   sc,
                                   [&, rc = std::move(rc), conn, op]() mutable {
                                     return sync_pull(rc, conn, {"a-vantu"}, op, r.store, r.scratch());
                                   },
                                   s.store, gate, s.scratch());
                             });
    during();
    return served.get();
  }

  // Waits until the bundle is on its way: `bytes` of it reached the requester.
  bool bundle_reached(std::uint64_t bytes) {
    return test::poll_until([&] { return link->stats(test::ImpairedLink::BtoA).delivered_bytes >= bytes; },
                            30s);
  }
};

// An outage mid-pull shorter than the bound, however little, is waited out and the pull lands whole (the
// serve's sends wait through it as well as the pull's reads); one longer than it fails the pull, naming
// the peer and the cause, and leaves the requester's store as it was; a pull started as soon as the link
// is back after that failure lands, whether its dial gets the connection of the failed pull or a fresh
// one.
TEST_F(SyncOverALink, AnOutageShorterThanTheBoundIsSurvivedALongerOneIsNamed) {
  // A mind past what the transport and the send queue hold, so the serve's sends wait through the outage.
  start({.delay = 10ms, .rate = 40'000'000});
  struct Case {
    const char* name;
    // Outage: none, one of this length, or one that lasts until the pull and the serve ended.
    std::optional<std::chrono::milliseconds> outage;
    bool lands;
  };
  const Case cases[] = {{"shorter than the bound", BOUND * 8 / 10, true},
                        {"just shorter than the bound", BOUND * 95 / 100, true},
                        {"until the pull failed", std::nullopt, false},
                        {"at once after the failed pull", 0ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_mind(9 << 20);
    const auto tip_before = r.tip("a-vantu");
    const auto before = link->stats(test::ImpairedLink::BtoA).delivered_bytes;
    auto sc = s.client();
    bool cut = false;
    auto done = pull(sc, [&] {
      cut = bundle_reached(before + (1 << 20));
      if (!c.outage) {
        link->set_down(true);
      } else if (*c.outage > 0ms) {
        link->down_for(*c.outage);
      }
    });
    link->set_down(false);
    ASSERT_TRUE(cut) << "the bundle never started: "
                     << (done.report ? done.report->debug() : done.report.error().message);
    if (c.lands) {
      ASSERT_TRUE(done.report) << done.report.error().message;
      ASSERT_TRUE(done.outcome) << done.outcome.error().message;
      EXPECT_TRUE(done.outcome->is<Sent>()) << done.outcome->debug();
      EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
      EXPECT_EQ(test::read_file(r.store.agent_context_path("vantu").value()),
                test::read_file(s.store.agent_context_path("vantu").value()));
    } else {
      ASSERT_FALSE(done.report) << done.report->debug();
      EXPECT_NE(done.report.error().message.find("sync pull from peer " + s.host->node_id_hex()),
                std::string::npos)
          << done.report.error().message;
      EXPECT_NE(done.report.error().message.find("the connection was silent for 2 s"), std::string::npos)
          << done.report.error().message;
      // The serve may have handed its last bytes to the transport before the outage: then it is done.
      if (!done.outcome) {
        EXPECT_NE(done.outcome.error().message.find("sync serve to peer " + r.host->node_id_hex()),
                  std::string::npos)
            << done.outcome.error().message;
      }
      EXPECT_EQ(r.tip("a-vantu"), tip_before);
    }
    EXPECT_TRUE(fs::is_empty(r.scratch()));
  }
}

// A bundle larger than what the transport holds unacknowledged, over a slow link: the serve's last send
// waits for acknowledgements far longer than the serving client waits for a reply, and the serve still
// reports what it sent once the pull has every byte.
TEST_F(SyncOverALink, AServeOverASlowLinkWhosePullGotEveryByteSucceeds) {
  start({.delay = 10ms, .rate = 24'000'000, .queue = 64 << 10});
  write_mind(6 << 20);
  auto sc = s.client();
  sc.set_reply_timeout(250ms);
  auto done = pull(sc, [] {});
  ASSERT_TRUE(done.report) << done.report.error().message;
  ASSERT_TRUE(done.outcome) << done.outcome.error().message;
  ASSERT_TRUE(done.outcome->is<Sent>()) << done.outcome->debug();
  EXPECT_GT(done.outcome->as<Sent>().bytes, std::uint64_t{4} << 20);
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
}

}  // namespace
}  // namespace kiv::syncdrive
