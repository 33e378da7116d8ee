// Sync pulls between two nodes joined by real QUIC network hosts on loopback. Each node has its own
// broker, store and scratch directory; the serving side learns the requester's stream from its broker's
// listing, as a serving node does. Crafted answers come from the test acting as the serving node
// through that node's broker.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "net/ndjson.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "store/gitrun.hpp"
#include "store/syncimport.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"
#include "support/tempdir.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"
#include "syncnode.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::versioned;
using PullResult = tl::expected<sync::SyncPullReport, IoError>;

// A node whose reaper looks at a stream record as soon as it has ended, so a record that would go
// unread goes before anyone could come for it.
nethost::NetHostConfig eager_reaper() {
  auto cfg = node::loopback_config();
  cfg.limits.stream_grace = 0ms;
  return cfg;
}

struct Node : test::StoreNode {
  std::string name = test::unique_broker_name();
  std::unique_ptr<node::Node> node;
  const std::shared_ptr<nethost::QuicNetHost>& host;

  explicit Node(nethost::NetHostConfig cfg = node::loopback_config())
      : StoreNode("kiv-sync-quic"),
        node(node::Node::start(name, dir / "effects.log", std::move(cfg)).value()),
        host(node->host()) {}
  ~Node() { node->shutdown(); }
  brain::BrainClient client() { return brain::BrainClient::connect(name).value(); }
};

// One pull under way: the requester's thread, and the stream as the serving node's broker lists it.
struct Pull {
  std::future<PullResult> result;
  std::uint64_t stream = 0;
  std::uint64_t conn = 0;  // the serving node's connection of the stream
  std::string origin;
};

class SyncOverQuic : public ::testing::Test {
 protected:
  Node r;                  // requester
  Node s{eager_reaper()};  // serving node
  share::SyncGate gate;
  std::uint64_t next_op = 1;
  std::uint64_t next_send_op = 1000000;  // apart from the pulls' op ids

  void SetUp() override {
    gate.subnets = {{"home", false}};
    gate.roster.record_member("home", r.host->node_id_hex(), "r", "", std::nullopt, "", 1);
    gate.policy.sync_to("vantu", {"home"});
    gate.policy.sync_to("secret", {"home"});
    gate.policy.set_hidden("secret", "home", true);
  }

  // The requester's side of one pull on a fresh dial of the serving node, for pullserve to run on a
  // thread of its own.
  auto requester(std::vector<std::string> refs, syncdrive::PullOptions opts = {}) {
    auto rc = r.client();
    auto dialed = rc.net_dial(s.host->local_addr(), std::nullopt);
    if (!dialed) throw std::runtime_error("dial: " + dialed.error().message);
    return [this, rc = std::move(rc), conn = dialed->conn_id, refs = std::move(refs), op = next_op++,
            opts]() mutable { return syncdrive::sync_pull(rc, conn, refs, op, r.store, r.scratch(), opts); };
  }

  // Starts a pull and waits (up to 10 s) for its stream to show in the serving node's listing.
  Pull start_pull(std::vector<std::string> refs, syncdrive::PullOptions opts = {}) {
    auto sc = s.client();
    auto p = pullserve::start_pull(sc, requester(std::move(refs), opts));
    if (!p.stream) throw std::runtime_error("the pull's stream never reached the serving node");
    return Pull{std::move(p.result), p.stream->stream_id, p.stream->conn_id, p.stream->remote_id_hex};
  }

  std::pair<sync::SyncPullReport, syncdrive::SyncServeOutcome> pull(std::vector<std::string> refs) {
    auto sc = s.client();
    auto done = pullserve::pull_and_serve(sc, requester(std::move(refs)), s.store, gate, s.scratch());
    if (!done.stream) throw std::runtime_error("the pull's stream never reached the serving node");
    EXPECT_EQ(done.stream->remote_id_hex, r.host->node_id_hex());
    EXPECT_TRUE(done.outcome) << done.outcome.error().message;
    EXPECT_TRUE(done.report) << done.report.error().message;
    return {done.report.value_or(sync::SyncPullReport{}),
            done.outcome.value_or(syncdrive::SyncServeOutcome{syncdrive::Detached{}})};
  }

  // Reads the requester's request on the stream, as a serving node would.
  static sync::Request read_request(brain::BrainClient& sc, std::uint64_t stream) {
    if (!sc.threaded()) sc.start_reader_thread();
    EXPECT_TRUE(sc.net_stream_subscribe(stream, 0));
    ndjson::NdjsonLines lines;
    const auto until = brain::Clock::now() + 10s;
    for (;;) {
      auto ev = sc.next_event_until(until);
      if (!ev) throw std::runtime_error("no request: " + ev.error().message);
      if (!ev->is<brain::BrainEvent::NetStreamData>()) continue;
      for (auto& rec : lines.push(ev->as<brain::BrainEvent::NetStreamData>().data))
        if (rec.is<sync::Request>()) return rec.as<sync::Request>();
    }
  }

  // Sends `bytes` and waits for the broker to confirm the host sent them.
  void answer(brain::BrainClient& sc, std::uint64_t stream, const std::string& bytes, bool finish) {
    auto sent = sc.net_stream_send(stream, bytes_of(bytes), next_send_op++, finish);
    ASSERT_TRUE(sent && *sent) << (sent ? "no reply" : sent.error().message);
  }

  // A bundle of the serving node's branches, in memory, leaving out what `have` already holds.
  std::string bundle_of(const std::vector<std::string>& branches,
                        const std::map<std::string, std::string>& have = {}) {
    std::vector<branchstore::BundleItem> items;
    for (const auto& b : branches) items.push_back(syncdrive::pull_item_with_have(b, have));
    const fs::path f = s.dir / "crafted.bundle";
    EXPECT_TRUE(s.store.branch_store().bundle_create(f, items));
    return test::read_file(f);
  }
};

std::string chunk_line(const std::string& id, std::uint64_t offset, std::string_view bytes) {
  return ndjson::encode(sync::SyncRecord{sync::Chunk{id, offset, base64::b64_encode(bytes)}});
}
std::string done_line(const std::string& id, std::uint64_t total, std::vector<std::string> refs) {
  return ndjson::encode(sync::SyncRecord{sync::Done{id, total, std::move(refs)}});
}

TEST_F(SyncOverQuic, FirstPullAdoptsThenOnlyTheChangeTravelsThenUpToDate) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  s.write_agent("secret", versioned("bb:1", "hush"));
  s.write_agent("unsynced", versioned("bb:1", "mine"));
  s.write_project("kiv-core", versioned("bb:1", "plan"));

  auto [first, served] = pull({"a-vantu", "p-kiv-core", "a-unsynced", "a-secret"});
  EXPECT_EQ(first.denied, (std::vector<std::string>{"a-unsynced", "a-secret"})) << first.debug();
  ASSERT_EQ(first.applied.size(), 2u) << first.debug();
  EXPECT_TRUE(first.applied[0].adopted && first.applied[1].adopted) << first.debug();
  ASSERT_TRUE(served.is<syncdrive::Sent>()) << served.debug();
  const auto& sent = served.as<syncdrive::Sent>();
  EXPECT_EQ(sent.refs, (std::vector<std::string>{"a-vantu", "p-kiv-core"}));
  EXPECT_EQ(sent.denied, first.denied);
  EXPECT_EQ(test::read_file(r.store.agent_context_path("vantu").value()), versioned("bb:1", "one"));
  EXPECT_EQ(test::read_file(r.store.project_context_path("kiv-core", "vantu").value()),
            versioned("bb:1", "plan"));
  EXPECT_FALSE(r.tip("a-unsynced"));
  EXPECT_FALSE(r.tip("a-secret"));

  // Only the project changed: only it travels, and only its changed file is taken.
  s.write_project("kiv-core", versioned("bb:2", "plan two"));
  auto [second, served2] = pull({"a-vantu", "p-kiv-core"});
  ASSERT_TRUE(served2.is<syncdrive::Sent>()) << served2.debug();
  EXPECT_EQ(served2.as<syncdrive::Sent>().refs, std::vector<std::string>{"p-kiv-core"});
  EXPECT_LT(served2.as<syncdrive::Sent>().bytes, sent.bytes);
  ASSERT_EQ(second.applied.size(), 1u) << second.debug();
  EXPECT_EQ(second.applied[0].accepted, std::vector<std::string>{"vantu/project-context.md"});
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
  EXPECT_EQ(r.tip("p-kiv-core"), s.tip("p-kiv-core"));

  auto [third, served3] = pull({"a-vantu", "p-kiv-core"});
  EXPECT_TRUE(third.applied.empty()) << third.debug();
  EXPECT_EQ(served3, (syncdrive::SyncServeOutcome{syncdrive::UpToDate{}})) << served3.debug();
  EXPECT_TRUE(fs::is_empty(r.scratch()));
  EXPECT_TRUE(fs::is_empty(s.scratch()));
}

// The request ended before anyone served it, and the serving node's reaper has looked at it: it waits
// for its reader, so a serve that starts only now still answers and the pull applies.
TEST_F(SyncOverQuic, AServeThatStartsAfterTheReaperLookedStillAnswers) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  auto sc = s.client();
  auto started = pullserve::start_pull(sc, requester({"a-vantu"}));
  ASSERT_TRUE(started.stream) << started.stream.error().message;
  const std::uint64_t id = started.stream->stream_id;
  ASSERT_TRUE(test::poll_until(
      [&] {
        auto& t = *s.host->tables();
        MutexLock lk(t.reaps_mu);
        auto next = t.reaps.next_check(id);
        return next && *next > std::chrono::steady_clock::now() + 1min;
      },
      10s))
      << "the reaper kept the request for its reader";
  auto done = pullserve::serve_pull(std::move(started), sc, s.store, gate, s.scratch());
  ASSERT_TRUE(done.outcome) << done.outcome.error().message;
  ASSERT_TRUE(done.report) << done.report.error().message;
  ASSERT_EQ(done.report->applied.size(), 1u) << done.report->debug();
  EXPECT_EQ(test::read_file(r.store.agent_context_path("vantu").value()), versioned("bb:1", "one"));
}

// The serving node sends half of the first chunk of the real bundle, then its side ends: by finishing
// the stream, or by closing the connection under it.
TEST_F(SyncOverQuic, TornPullLeavesTheStoreAsItWasAndThePullAfterItCompletes) {
  struct Cut {
    const char* name;
    bool close_connection;
  };
  const Cut cuts[] = {{"stream finished", false}, {"connection closed", true}};
  int version = 1;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    s.write_agent("vantu", versioned(fmt::format("bb:{}", version), fmt::format("version {}", version)));
    ++version;
    const auto tip_before = r.tip("a-vantu");
    const auto refs_before = r.sync_refs();

    Pull p = start_pull({"a-vantu"});
    auto sc = s.client();
    const sync::Request req = read_request(sc, p.stream);
    const std::string bundle = bundle_of({"a-vantu"}, req.have_tips);
    answer(sc, p.stream, chunk_line(req.sync_id, 0, std::string_view(bundle).substr(0, bundle.size() / 2)),
           !cut.close_connection);
    if (cut.close_connection) {
      quic::Connection conn;
      {
        auto& t = *s.host->tables();
        MutexLock lk(t.conns_mu);
        conn = t.conns.at(p.conn).connection;
      }
      conn.close(0, "cut");
    }
    auto torn = p.result.get();
    ASSERT_FALSE(torn);
    // The host that lost the connection says so, and the pull names the peer.
    EXPECT_EQ(torn.error().kind,
              cut.close_connection ? IoErrorKind::ConnectionReset : IoErrorKind::UnexpectedEof)
        << torn.error().message;
    EXPECT_EQ(torn.error().message, cut.close_connection ? syncdrive::lost_text(s.host->node_id_hex())
                                                         : "sync pull from peer " + s.host->node_id_hex() +
                                                               ": stream ended before Done");
    EXPECT_EQ(r.tip("a-vantu"), tip_before);
    EXPECT_EQ(r.sync_refs(), refs_before);
    EXPECT_TRUE(fs::is_empty(r.scratch()));

    auto [again, served] = pull({"a-vantu"});
    ASSERT_EQ(again.applied.size(), 1u) << again.debug();
    EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
    EXPECT_EQ(test::read_file(r.store.agent_context_path("vantu").value()),
              test::read_file(s.store.agent_context_path("vantu").value()));
  }
}

// A serving node that goes quiet part-way: the pull ends at its idle limit and names the peer.
TEST_F(SyncOverQuic, APeerThatGoesQuietIsNamedAtTheIdleLimit) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  syncdrive::PullOptions quick;
  quick.idle_limit = 300ms;
  Pull p = start_pull({"a-vantu"}, quick);
  auto sc = s.client();
  const sync::Request req = read_request(sc, p.stream);
  const std::string bundle = bundle_of({"a-vantu"}, req.have_tips);
  answer(sc, p.stream, chunk_line(req.sync_id, 0, std::string_view(bundle).substr(0, 16)), false);
  auto quiet = p.result.get();
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(quiet.error().message, syncdrive::idle_text(s.host->node_id_hex(), 300ms));
  EXPECT_FALSE(r.tip("a-vantu"));
  EXPECT_TRUE(fs::is_empty(r.scratch()));
}

// One machine pulls from four peers at once into one store, each peer holding the shared mind at
// another version of one line of history and a mind of its own: every pull succeeds, in turn, and the
// shared mind ends at the newest version whatever order the pulls took.
TEST(SyncSubnet, ConcurrentPullsFromFourPeersIntoOneStoreAllLand) {
  constexpr int PEERS = 4;
  Node r;
  std::vector<std::unique_ptr<Node>> peers;
  for (int k = 0; k < PEERS; ++k) peers.push_back(std::make_unique<Node>());
  // The writer's versions of the shared mind: peer k holds version k + 1.
  test::StoreNode writer("kiv-sync-writer");
  std::vector<std::string> shared;
  for (int k = 0; k < PEERS; ++k) {
    shared.push_back(
        versioned(fmt::format("w:{}", k + 1), std::string(200000 + k, static_cast<char>('a' + k))));
    writer.write_agent("shared", shared.back());
    const fs::path b = writer.dir / "b.bundle";
    ASSERT_TRUE(writer.store.branch_store().bundle_create(b, {{"a-shared", std::nullopt}}));
    auto adopted = syncimport::import_and_merge(peers[k]->store, b, {"a-shared"}, {"a-shared"});
    ASSERT_TRUE(adopted) << adopted.error().message;
    peers[k]->write_agent(fmt::format("own-{}", k), versioned(fmt::format("p{}:1", k), "own"));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<pullserve::ServedPull>> pulls;
    for (int k = 0; k < PEERS; ++k) {
      pulls.push_back(std::async(std::launch::async, [&, k] {
        Node& p = *peers[k];
        share::SyncGate gate;
        gate.subnets = {{"home", false}};
        gate.roster.record_member("home", r.host->node_id_hex(), "r", "", std::nullopt, "", 1);
        gate.policy.sync_to("shared", {"home"});
        gate.policy.sync_to(fmt::format("own-{}", k), {"home"});
        auto rc = r.client();
        auto conn = rc.net_dial(p.host->local_addr(), std::nullopt).value().conn_id;
        auto sc = p.client();
        const std::uint64_t op = 100 * (round + 1) + k;
        return pullserve::pull_and_serve(
            sc,
            [&, rc = std::move(rc), conn, op, k]() mutable {
              return syncdrive::sync_pull(rc, conn, {"a-shared", fmt::format("a-own-{}", k)}, op, r.store,
                                          r.scratch());
            },
            p.store, gate, p.scratch());
      }));
    }
    for (int k = 0; k < PEERS; ++k) {
      auto done = pulls[k].get();
      ASSERT_TRUE(done.report) << "pull from peer " << k << ": " << done.report.error().message;
      ASSERT_TRUE(done.outcome) << done.outcome.error().message;
    }
    EXPECT_EQ(test::read_file(r.store.agent_context_path("shared").value()), shared.back());
    for (int k = 0; k < PEERS; ++k) {
      EXPECT_EQ(test::read_file(r.store.agent_context_path(fmt::format("own-{}", k)).value()),
                versioned(fmt::format("p{}:1", k), "own"));
    }
    const auto status =
        gitrun::run_git({"status", "--porcelain"}, r.dir / "store" / "agents" / "shared", std::nullopt);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stdout, "");
    EXPECT_TRUE(fs::is_empty(r.scratch()));
  }
}

TEST_F(SyncOverQuic, CraftedAnswersAreRefusedOrReportedAndChangeNothingElse) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  s.write_project("kiv-core", versioned("bb:1", "plan"));

  // A branch whose tree holds ".git/config" next to the context file.
  const fs::path crafted = s.dir / "crafted.git";
  auto git = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {"--git-dir", crafted.string()});
    return gitrun::run_git(args, std::nullopt, input).value().stdout_text();
  };
  ASSERT_TRUE(gitrun::run_git({"init", "--bare", "-q", crafted.string()}, std::nullopt, std::nullopt));
  const std::string blob = git({"hash-object", "-w", "--stdin"}, "[core]\n\thooksPath = /tmp\n");
  const std::string dot_git = git({"mktree"}, "100644 blob " + blob + "\tconfig\n");
  const std::string top =
      git({"mktree"}, "040000 tree " + dot_git + "\t.git\n100644 blob " + blob + "\tlive-context.md\n");
  git({"update-ref", "refs/heads/a-tricky", git({"commit-tree", top, "-m", "tricky"})});
  git({"bundle", "create", (s.dir / "tricky.bundle").string(), "a-tricky"});
  const std::string tricky = test::read_file(s.dir / "tricky.bundle");
  const std::string both = bundle_of({"a-vantu", "p-kiv-core"});

  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::function<std::string(const std::string& id)> answer;
    std::string error;  // empty: the pull succeeds
  };
  const Case cases[] = {
      {"a .git entry",
       {"a-tricky"},
       [&](const std::string& id) {
         return chunk_line(id, 0, tricky) + done_line(id, tricky.size(), {"a-tricky"});
       },
       "fetched branch a-tricky holds an unsafe path \".git/config\""},
      {"a chunk at offset 2^62",
       {"a-vantu"},
       [&](const std::string& id) {
         return chunk_line(id, std::uint64_t{1} << 62, "x") + done_line(id, 1, {});
       },
       "chunk at offset 4611686018427387904 with 1 bytes runs past the 4294967296-byte limit"},
      {"unrequested branches",
       {"a-vantu"},
       [&](const std::string& id) {
         return chunk_line(id, 0, both) + done_line(id, both.size(), {"a-vantu", "p-kiv-core", "a-/abs"});
       },
       ""},
      {"denials beyond the branches asked for",
       {"a-vantu"},
       [&](const std::string& id) {
         const std::string deny =
             ndjson::encode(sync::SyncRecord{sync::Deny{id, {"a-vantu"}, sync::DENY_MESSAGE}});
         std::string lines;
         for (int i = 0; i < 2000; ++i) lines += deny;
         return lines;
       },
       "deny names more branches than were asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pull p = start_pull(c.refs);
    auto sc = s.client();
    const sync::Request req = read_request(sc, p.stream);
    answer(sc, p.stream, c.answer(req.sync_id), true);
    auto got = p.result.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->unrequested, (std::vector<std::string>{"p-kiv-core", "a-/abs"})) << got->debug();
      ASSERT_EQ(got->applied.size(), 1u) << got->debug();
      EXPECT_EQ(got->applied[0].branch, "a-vantu");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_TRUE(fs::is_empty(r.scratch()));
  }
  // Only the one requested and sound branch arrived; the rest left no branch, fetched ref or file.
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
  EXPECT_FALSE(r.tip("a-tricky"));
  EXPECT_FALSE(r.tip("p-kiv-core"));
  EXPECT_EQ(r.sync_refs().find("p-kiv-core"), std::string::npos) << r.sync_refs();
  EXPECT_FALSE(fs::exists(r.store.root() / "agents" / "tricky"));
  EXPECT_FALSE(fs::exists(r.store.root() / "projects"));
  EXPECT_FALSE(fs::exists("/abs"));
}

}  // namespace
