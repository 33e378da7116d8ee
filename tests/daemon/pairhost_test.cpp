// Pairing through real network hosts. Nodes with homes of their own run in child processes (the home is
// process-wide): the test binary runs itself with the disabled responder test below.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/nethost/dialaccept.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "daemon/pairhost/machineid.hpp"
#include "daemon/pairhost/pairhost.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/pairing/transcript.hpp"
#include "net/registry.hpp"
#include "store/nodeid.hpp"
#include "store/peeraddrs.hpp"
#include "support/fake_nethost.hpp"
#include "support/impairedlink.hpp"
#include "support/poll.hpp"

extern char** environ;

namespace kiv::pairhost {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using nethost::NetHostConfig;
using nethost::QuicNetHost;

nethost::NetHostConfig loopback_config() {
  NetHostConfig cfg;
  cfg.relay = endpoint::RelaySetting::disabled();
  cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
  cfg.publish_disabled = true;
  return cfg;
}

// The seed proof's claims: the subnets of this home's subnet.json, read afresh per connection.
std::shared_ptr<const seedproofx::SeedSource> store_seed_source() {
  return std::make_shared<const seedproofx::SeedSource>([] {
    std::vector<seedproofx::SubnetClaim> claims;
    const auto store = subnet::SubnetStore::load();
    for (const auto& r : store.records()) {
      auto seed = r.seed();
      if (seed)
        claims.push_back({r.name, seedproofx::Bytes(seed->begin(), seed->end()), std::nullopt, r.epoch});
    }
    return claims;
  });
}

std::shared_ptr<QuicNetHost> start(NetHostConfig cfg) {
  auto h = QuicNetHost::start(std::move(cfg));
  if (!h) throw std::runtime_error(h.error().message);
  return *h;
}

// A home of the test's own while it lives; the process's home comes back after it, so later tests of the
// same process never write into a removed directory.
class PairTestHome {
 public:
  explicit PairTestHome(const char* prefix) : dir_(prefix) {
    if (const char* old = std::getenv("KIV_HOME")) old_ = old;
    ::setenv("KIV_HOME", dir_.path().c_str(), 1);
  }
  ~PairTestHome() {
    if (old_) {
      ::setenv("KIV_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("KIV_HOME");
    }
  }
  PairTestHome(const PairTestHome&) = delete;
  PairTestHome& operator=(const PairTestHome&) = delete;
  fs::path operator/(const char* name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
  std::optional<std::string> old_;
};

std::string code_now(const subnet::SubnetSeed& seed) {
  return pairing::totp_code(seed, pairing::unix_now_secs() / 30);
}

// The responder of a child process: a network host on the home the parent prepared, until stdin ends.
TEST(PairingChild, DISABLED_Responder) {
  const char* dir = std::getenv("KIV_PAIR_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only run by the pairing tests";
  ::setenv("KIV_HOME", (fs::path(dir) / "home").c_str(), 1);
  auto cfg = loopback_config();
  cfg.seed_source = store_seed_source();
  auto host = start(std::move(cfg));
  test::write_file(fs::path(dir) / "addr.tmp", json::dump_compact(host->local_addr()).value());
  fs::rename(fs::path(dir) / "addr.tmp", fs::path(dir) / "addr.json");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  host->shutdown();
}

// A responder node in a child process with a home of its own holding one subnet.
class ChildNode {
 public:
  ChildNode(const std::string& subnet, const subnet::SubnetSeed& seed, std::uint64_t epoch) {
    const fs::path id = home() / "identity";
    fs::create_directories(id);
    subnet::SubnetStore s;
    EXPECT_TRUE(s.push_record(subnet, seed, epoch));
    EXPECT_TRUE(s.save_to(id / "subnet.json"));
  }
  // Lists `old_node` in the subnet's registry under this machine's label and machine id.
  void registry_lists(const std::string& subnet, const std::string& old_node, const std::string& label,
                      const std::string& mid) {
    registry::SubnetRegistry reg;
    registry::Instance inst;
    inst.node = old_node;
    inst.node_label = label;
    inst.machine_id = mid;
    reg.by_id[old_node] = {inst};
    fs::create_directories(registry_dir());
    test::write_file(registry_dir() / (subnet + ".json"), registry::render_registry(reg).value());
  }
  void spawn() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KIV_PAIR_CHILD_DIR=" + dir_.path().string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=PairingChild.DISABLED_Responder";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    stdin_ = fds[1];
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(dir_ / "addr.json"); }, 20s, 20ms)) << log();
    addr_ = json::parse(test::read_file(dir_ / "addr.json")).value();
  }
  ~ChildNode() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path registry_dir() const { return home() / "identity" / "registry"; }
  const json::Value& addr() const { return addr_; }
  std::string id() const { return addr_["id"].get<std::string>(); }
  std::string log() const { return test::read_file(dir_ / "stderr.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

 private:
  test::TempDir dir_{"kiv-pair-child"};
  pid_t pid_ = -1;
  int stdin_ = -1;
  json::Value addr_;
};

// Two responders in processes of their own; the joiner pairs with both at once without knowing either
// address: a brain's "pair-join" through the broker and a direct join beside it.
TEST(PairingAcrossProcesses, JoinsThroughTheMeetAndBothSidesRecordIt) {
  PairTestHome home{"kiv-pair-joiner"};
  const std::string a = "lab-a-" + std::to_string(::getpid());
  const std::string b = "lab-b-" + std::to_string(::getpid());
  subnet::SubnetSeed seed_a{}, seed_b{};
  seed_a.fill(0x11);
  seed_b.fill(0x22);
  const std::string old_node = identity::pubkey_hex(identity::generate_signing_key().public_key());
  const auto label = nodeid::machine_label();
  const auto mid = machineid::machine_id();
  ASSERT_TRUE(label && mid) << "the joiner sends its intro";

  ChildNode ra(a, seed_a, 3), rb(b, seed_b, 5);
  ra.registry_lists(a, old_node, *label, *mid);  // this machine under an older node key
  ra.spawn();
  rb.spawn();

  auto cfg = loopback_config();
  cfg.seed_source = store_seed_source();
  auto host = start(std::move(cfg));
  const std::string own = host->node_id_hex();
  test::TempDir bdir{"kiv-pair-broker"};
  const std::string name = test::unique_broker_name();
  auto broker = node::bind_broker(name, bdir / "effects.log", host);
  ASSERT_TRUE(broker) << broker.error().message;
  std::thread accept([br = *broker] { (void)broker::Broker::accept_loop(br); });
  test::RawConn brain = test::RawConn::open(name);

  tl::expected<std::string, pairhost::PairFailure> joined_b =
      tl::unexpected(pairhost::PairFailure::other("not run"));
  std::thread beside([&] { joined_b = host->pair_join(b, code_now(seed_b), std::nullopt); });
  const std::string reply =
      brain.request("pair-join", R"({"subnet":")" + a + R"(","code":")" + code_now(seed_a) + "\"}");
  beside.join();
  EXPECT_EQ(reply, "pair-joined {\"ok\":true,\"detail\":\"joined subnet '" + a + "'\"}");
  ASSERT_TRUE(joined_b) << joined_b.error().to_string();
  EXPECT_EQ(*joined_b, "joined subnet '" + b + "'");

  // The joiner: both seeds with their epochs, both subnets' rosters with both nodes, both peers' addresses.
  auto subnets = subnet::SubnetStore::load();
  ASSERT_NE(subnets.find(a), nullptr);
  ASSERT_NE(subnets.find(b), nullptr);
  EXPECT_EQ(subnets.find(a)->seed(), seed_a);
  EXPECT_EQ(subnets.find(a)->epoch, 3u);
  EXPECT_EQ(subnets.find(b)->epoch, 5u);
  auto roster = roster::RosterStore::load();
  for (const auto& [sub, peer] : {std::pair{a, ra.id()}, std::pair{b, rb.id()}}) {
    EXPECT_NE(roster.find_member(sub, peer), nullptr) << sub;
    ASSERT_NE(roster.find_member(sub, own), nullptr) << sub;
    EXPECT_EQ(roster.find_member(sub, own)->label, *label);
  }
  auto addrs = peeraddrs::PeerAddrStore::load_from(peeraddrs::PeerAddrStore::default_path());
  EXPECT_EQ(addrs.addrs.count(ra.id()), 1u);
  EXPECT_EQ(addrs.addrs.count(rb.id()), 1u);

  // The responder: the joiner recorded, the rekeyed machine's old key tombstoned and listed as evicted.
  ASSERT_TRUE(test::poll_until(
      [&] { return ra.logged("PAIRED: joiner " + own + " recorded in subnet '" + a + "'"); }, 20s, 20ms))
      << ra.log();
  EXPECT_TRUE(ra.logged("PAIR_MEET_UP:" + a + " step=")) << ra.log();
  EXPECT_TRUE(ra.logged("MACHINE_REKEYED:")) << ra.log();
  auto ra_roster = roster::RosterStore::load_from(ra.home() / "identity" / "roster.json");
  EXPECT_NE(ra_roster.find_member(a, own), nullptr);
  EXPECT_NE(ra_roster.find_member(a, ra.id()), nullptr);
  EXPECT_TRUE(ra_roster.is_tombstoned(a, old_node));
  EXPECT_NE(test::read_file(ra.registry_dir() / "repair-evict.meta").find(old_node), std::string::npos);
  auto ra_addrs = peeraddrs::PeerAddrStore::load_from(ra.home() / "identity" / "peer-addrs.json");
  EXPECT_EQ(ra_addrs.addrs.count(own), 1u);

  // Membership: the paired joiner passes the seed proof; a node that never paired is refused.
  auto dialed = host->dial(ra.addr());
  EXPECT_TRUE(dialed) << dialed.error().message;
  auto stranger_cfg = loopback_config();
  stranger_cfg.seed_source =
      std::make_shared<const seedproofx::SeedSource>([] { return std::vector<seedproofx::SubnetClaim>{}; });
  auto stranger = start(std::move(stranger_cfg));
  auto refused = stranger->dial(ra.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, nethost::SEED_PROOF_FAILED);

  broker.value()->shutdown();
  accept.join();
  stranger->shutdown();
  host->shutdown();
}

// One responder host in this process; the joiner runs its ceremony from a bare endpoint beside it.
class PairHostBeside : public ::testing::Test {
 public:
  // `tune` shortens the responder's bounds further for one test; a host that talks through a link like a
  // user's has its loopback shortcuts off.
  explicit PairHostBeside(const std::function<void(pairing::PairTimings&)>& tune = {},
                          bool loopback_shortcuts = true) {
    subnet::SubnetStore s;
    seed_.fill(0x33);
    for (const char* n : {"wrong", "skew", "busy", "quiet"}) EXPECT_TRUE(s.push_record(n, seed_, 1));
    EXPECT_TRUE(s.save());
    auto cfg = loopback_config();
    cfg.pairing.timings.ceremony = std::chrono::seconds(3);
    cfg.pairing.timings.opening_read = std::chrono::milliseconds(500);
    if (tune) tune(cfg.pairing.timings);
    cfg.loopback_shortcuts = loopback_shortcuts;
    cfg.pairing.clock = clock();
    cfg.pairing.log = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
    host_ = start(std::move(cfg));
    addr_ = endpoint::endpoint_addr_from_json(host_->local_addr()).value();
    auto ep = rt_->block_on(
        endpoint::bind_endpoint(identity::generate_signing_key(), endpoint::RelaySetting::disabled(), true,
                                {std::string(endpoint::ALPN_PAIR)}, endpoint::BindMode::LoopbackOnly, 0));
    joiner_ = ep.value();
  }
  ~PairHostBeside() override {
    joiner_.close();
    host_->shutdown();
  }

  tl::expected<std::string, pairhost::PairFailure> join(const std::string& subnet, const std::string& code,
                                                        std::optional<endpoint::EndpointAddr> to,
                                                        std::shared_ptr<pairing::PairSettings> s = nullptr) {
    if (!s) s = std::make_shared<pairing::PairSettings>();
    if (!s->clock) s->clock = clock();
    return rt_->block_on(run_joiner_ceremony(joiner_, subnet, code, std::move(to), s));
  }
  // The body with its length in front, as one wire frame.
  static std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> f{0, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                static_cast<std::uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  // A pairing link whose first stream carries `bytes` and is then left open.
  struct Link {
    endpoint::Connection conn;
    quic::BiStream stream;
  };
  std::optional<Link> open_link(std::vector<std::uint8_t> bytes) {
    return rt_->block_on([&]() -> asio::awaitable<std::optional<Link>> {
      auto conn = co_await endpoint::connect_endpoint(joiner_, addr_, endpoint::ALPN_PAIR);
      if (!conn) co_return std::nullopt;
      auto bi = co_await conn->open_bi();
      if (!bi) co_return std::nullopt;
      if (!bytes.empty() && !co_await bi->send.write_all(bytes)) co_return std::nullopt;
      co_return Link{std::move(*conn), std::move(*bi)};
    }());
  }
  std::vector<std::string> lines(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Both sides read a clock that starts at the beginning of a code step, so no step rotates in the middle
  // of a test.
  std::function<std::uint64_t()> clock() const {
    return [base = now_, start = start_] {
      return base + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
    };
  }
  const std::uint64_t now_ = pairing::unix_now_secs() / 30 * 30;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  PairTestHome home_{"kiv-pair-home"};
  subnet::SubnetSeed seed_{};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<QuicNetHost> host_;
  endpoint::EndpointAddr addr_;
  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-pair-joiner"));
  endpoint::Endpoint joiner_;
};

TEST_F(PairHostBeside, EveryFailureHasItsClassAndNothingIsWritten) {
  const std::string good = pairing::totp_code(seed_, now_ / 30);
  std::string wrong = good;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  // A wrong code fails after the retry against the previous step; the responder saw two failures, so
  // the subnet is locked for the next try.
  auto r = join("wrong", wrong, addr_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pairhost::PairFailure::wrong_code());
  // The responder logs once it has read the joiner's abort, which may come after the join returned.
  EXPECT_TRUE(test::poll_until([&] { return lines("PAIRING_ATTEMPT_FAIL: ").size() == 2; }, 10s, 20ms));
  r = join("wrong", good, addr_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), pairhost::PairFailure::Kind::RateLimited);
  EXPECT_TRUE(r.error().retry_after_secs().has_value());

  // A responder busy with another ceremony closes the link at once.
  {
    // The responder of the last try may still be closing its link with the lock held.
    std::optional<asyncmutex::Guard> held;
    ASSERT_TRUE(test::poll_until(
        [&] { return (held = host_->tables()->pairing_lock->mu.try_lock()).has_value(); }, 20s, 20ms));
    r = join("busy", good, addr_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pairhost::PairFailure::rate_limited(std::nullopt));
    EXPECT_EQ(r.error().to_string(), "responder busy with another ceremony");
  }

  auto skewed = std::make_shared<pairing::PairSettings>();
  skewed->clock = [c = clock()] { return c() + 120; };
  auto no_one = std::make_shared<pairing::PairSettings>();
  no_one->timings.meet_search = std::chrono::milliseconds(300);
  no_one->timings.probe_timeout = std::chrono::milliseconds(200);
  // A key bound nowhere, with no address to try.
  endpoint::EndpointAddr nowhere;
  nowhere.id.bytes = identity::pubkey_bytes(identity::generate_signing_key().public_key());
  struct Case {
    std::string subnet;
    std::optional<endpoint::EndpointAddr> to;
    std::shared_ptr<pairing::PairSettings> settings;
    pairhost::PairFailure::Kind kind;
    std::string detail_prefix;
  };
  using K = pairhost::PairFailure::Kind;
  const Case cases[] = {
      {"skew", addr_, skewed, K::ClockSkew, "TOTP step rejected — check this machine's clock"},
      {"absent", addr_, nullptr, K::UnknownSubnet, "responder holds no subnet 'absent'"},
      {"bad/name", addr_, nullptr, K::Other,
       "subnet name refused: endpoint id has a disallowed character '/'"},
      {"quiet", nowhere, nullptr, K::NoSeedHolder, "no seed-holder found: connect failed: "},
      {"nobody", std::nullopt, no_one, K::NoSeedHolder, "no seed-holder found: rendezvous meet"},
  };
  for (const auto& c : cases) {
    auto f = join(c.subnet, good, c.to, c.settings);
    ASSERT_FALSE(f) << c.subnet;
    EXPECT_EQ(f.error().kind(), c.kind) << c.subnet << ": " << f.error().to_string();
    EXPECT_EQ(f.error().to_string().rfind(c.detail_prefix, 0), 0u) << f.error().to_string();
  }
  EXPECT_EQ(subnet::SubnetStore::load().records().size(), 4u);
  EXPECT_FALSE(fs::exists(home_ / "identity" / "roster.json"));
  EXPECT_FALSE(fs::exists(home_ / "identity" / "peer-addrs.json"));
  // Pairing links never enter the connection table.
  EXPECT_EQ(host_->conn_count(), 0u);
}

// Peer text cannot forge a tagged line; a joiner that never speaks is cut off by the ceremony limit.
TEST_F(PairHostBeside, ResponderLinesAreEscapedAndTheCeremonyIsBounded) {
  rt_->block_on([&]() -> asio::awaitable<void> {
    auto conn = co_await endpoint::connect_endpoint(joiner_, addr_, endpoint::ALPN_PAIR);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto pc = pairing::quic_pair_conn(*conn);
    subnet::SubnetStore s;
    roster::RosterStore ro;
    auto r = co_await pairing::run_initiator(*pc, endpoint::endpoint_id_of(joiner_),
                                             "x\nPAIRED: joiner 00 recorded in subnet 'wrong'", "123456", s,
                                             ro, now_, 0, std::nullopt);
    EXPECT_FALSE(r);
    conn->close(0, "");
  }());
  ASSERT_TRUE(test::poll_until([&] { return !lines("PAIRING_ATTEMPT_FAIL: ").empty(); }, 10s, 20ms));
  EXPECT_EQ(lines("PAIRING_ATTEMPT_FAIL: ")[0],
            "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet x\\nPAIRED: joiner 00 recorded in subnet "
            "'wrong'");
  EXPECT_TRUE(lines("PAIRED:").empty());

  // A joiner that says Hello and then nothing more is cut off by the ceremony limit.
  auto stalled = open_link(framed(pairing::wire::hello("busy", now_ / 30, std::nullopt)));
  ASSERT_TRUE(test::poll_until([&] { return !lines("PAIRING_TIMEOUT: ").empty(); }, 15s, 20ms));
  EXPECT_EQ(lines("PAIRING_TIMEOUT: ")[0], "PAIRING_TIMEOUT: ceremony exceeded 3s");
  stalled->conn.close(0, "");
}

// Links that never finish their first message are dropped after the opening bound without taking the
// pairing lock: a real joiner beside them pairs at once.
TEST_F(PairHostBeside, SilentOrTricklingLinksNeverHoldTheLock) {
  auto silent = open_link({});
  const auto hello = pairing::wire::hello("busy", now_ / 30, std::nullopt);
  // The length prefix and one byte of the body: a frame that never completes.
  auto frame = framed(hello);
  frame.resize(5);
  auto trickle = open_link(frame);
  ASSERT_TRUE(silent && trickle);
  EXPECT_TRUE(host_->tables()->pairing_lock->mu.try_lock().has_value());
  auto r = join("busy", pairing::totp_code(seed_, now_ / 30), addr_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "joined subnet 'busy'");
  ASSERT_TRUE(test::poll_until([&] { return lines("PAIRING_ATTEMPT_FAIL: no opening message").size() == 2; },
                               10s, 20ms));
  EXPECT_TRUE(lines("PAIRING_TIMEOUT: ").empty());
  silent->conn.close(0, "");
  trickle->conn.close(0, "");
}

// The code of the step before, typed just as the responder's step changed, is accepted on the retry.
TEST_F(PairHostBeside, ACodeOfThePreviousStepSucceedsOnTheRetry) {
  auto s = std::make_shared<pairing::PairSettings>();
  s->log = [this](std::string_view l) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(l);
  };
  auto r = join("busy", pairing::totp_code(seed_, now_ / 30 - 1), addr_, s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "joined subnet 'busy'");
  EXPECT_EQ(lines("(code had just rotated").size(), 1u);
  EXPECT_EQ(lines("PAIRING_ATTEMPT_FAIL: ").size(), 1u);
}

// Roster entries written at the end of a ceremony carry the time of writing, not of the start: the
// joiner's clock moves on by 20 s (within the code step) after its first reading.
TEST_F(PairHostBeside, RosterEntriesCarryTheTimeTheyAreWritten) {
  auto s = std::make_shared<pairing::PairSettings>();
  s->clock = [base = now_, calls = std::make_shared<std::atomic<int>>(0)] {
    return base + (calls->fetch_add(1) == 0 ? 0 : 20);
  };
  auto r = join("busy", pairing::totp_code(seed_, now_ / 30), addr_, s);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(test::poll_until([&] { return !lines("PAIRED:").empty(); }, 10s, 20ms));
  const std::string joiner = identity::pubkey_hex(endpoint::endpoint_id_of(joiner_));
  const auto roster = roster::RosterStore::load();
  const auto* own = roster.find_member("busy", joiner);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->last_seen, std::to_string(now_ + 20));
}

// The responder's steps bounded at 300 ms, and its wait for a joiner's close as short.
class PairHostStepBound : public PairHostBeside {
 public:
  PairHostStepBound()
      : PairHostBeside([](pairing::PairTimings& t) {
          t.step = std::chrono::milliseconds(300);
          t.close_wait = std::chrono::milliseconds(300);
        }) {}
};

// A link that sends a valid Hello and then nothing, again and again from one source address, beside a
// joiner with the right code from another: each silent link lets go of the lock within one step, its
// source waits out a longer lock each time, and the joiner, asking again whenever it is turned away,
// gets through.
TEST_F(PairHostStepBound, HelloAndSilenceRepeatedLeavesRoomForTheJoiner) {
  quic::BindOptions o;
  o.secret = identity::secret_bytes(identity::generate_signing_key());
  o.alpns = {std::string(endpoint::ALPN_PAIR)};
  o.sockets = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0)};
  o.transport = endpoint::transport_config();
  auto flooder = quic::Endpoint::bind(rt_->executor(), o);
  ASSERT_TRUE(flooder) << flooder.error().text;
  const auto hello = framed(pairing::wire::hello("busy", now_ / 30, std::nullopt));
  std::atomic<bool> stop{false};
  std::atomic<int> links{0};
  std::thread flood([&] {
    while (!stop) {
      rt_->block_on([&]() -> asio::awaitable<void> {
        auto conn = co_await endpoint::connect_endpoint(*flooder, addr_, endpoint::ALPN_PAIR);
        if (!conn) co_return;
        auto bi = co_await conn->open_bi();
        if (bi && co_await bi->send.write_all(hello)) {
          ++links;
          // Silent until the responder lets the link go.
          (void)co_await asyncrt::bounded(std::chrono::seconds(5), conn->closed());
        }
        conn->close(0, "");
      }());
    }
  });
  ASSERT_TRUE(test::poll_until([&] { return links.load() > 0; }, 10s, 20ms));

  const auto started = std::chrono::steady_clock::now();
  tl::expected<std::string, pairhost::PairFailure> r =
      tl::unexpected(pairhost::PairFailure::other("not tried"));
  int tries = 0;
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    ++tries;
    r = join("busy", pairing::totp_code(seed_, now_ / 30), addr_);
    if (r || r.error().kind() != pairhost::PairFailure::Kind::RateLimited) break;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  flood.join();
  flooder->close();
  ASSERT_TRUE(r) << r.error().to_string() << " after " << tries << " tries";
  EXPECT_EQ(*r, "joined subnet 'busy'");
  EXPECT_LT(took, std::chrono::seconds(30));
  RecordProperty("join_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  RecordProperty("tries", tries);
  // Silent links were cut at the step bound, never at the ceremony's.
  EXPECT_FALSE(lines("PAIRING_ATTEMPT_FAIL: pairing stalled: no Spake1 within 0.3s").empty());
  EXPECT_TRUE(lines("PAIRING_TIMEOUT: ").empty());
}

// The responder's bounds scaled down (the wait for the joiner's confirmation for the real 10 s), and a
// joiner that reaches it through a link like a user's; an outage starts as the responder sends its last
// messages.
class PairOverALink : public PairHostBeside {
 public:
  static constexpr auto BOUND = std::chrono::milliseconds(2000);
  // The responder's messages are slow enough to be still on the way when the test sees them sent.
  static constexpr test::PathSettings TO_RESPONDER{.delay = std::chrono::milliseconds(5)};
  static constexpr test::PathSettings TO_JOINER{.delay = std::chrono::milliseconds(300)};
  PairOverALink()
      : PairHostBeside(
            [](pairing::PairTimings& t) {
              t.close_wait = BOUND;
              t.step = BOUND;
              t.ceremony = 3 * BOUND;
            },
            false) {
    host_->set_op_bound_for_test(BOUND);
    quic::BindOptions o;
    o.secret = identity::secret_bytes(identity::generate_signing_key());
    o.alpns = {std::string(endpoint::ALPN_PAIR)};
    o.sockets = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    o.transport = endpoint::transport_config();
    o.transport.loopback_shortcuts = false;
    o.transport.probe_interval = BOUND / 10;
    // The joiner waits on a silent responder far longer than the responder waits on it.
    o.transport.read_silence = 10 * BOUND;
    linked_ = quic::Endpoint::bind(rt_->executor(), o).value();
    link_ = std::make_unique<test::ImpairedLink>(linked_.local_addrs().front(),
                                                 test::v4_addr(host_->local_addr()), TO_RESPONDER);
    link_->set(test::ImpairedLink::BtoA, TO_JOINER);
  }
  ~PairOverALink() override { linked_.close(); }

  // Joins through the link on a thread of its own, with the joiner's own bounds well past the
  // responder's.
  std::thread join_through_link(tl::expected<std::string, pairhost::PairFailure>& out) {
    auto s = std::make_shared<pairing::PairSettings>();
    s->clock = clock();
    s->timings.ceremony = 10 * BOUND;
    s->timings.step = 10 * BOUND;
    endpoint::EndpointAddr to = addr_;
    to.ip_addrs = {link_->b_for_a()};
    return std::thread([this, &out, s, to] {
      out = rt_->block_on(run_joiner_ceremony(linked_, "busy", pairing::totp_code(seed_, now_ / 30), to, s));
    });
  }
  // Waits until the responder has handed over its last messages.
  bool seed_sent() {
    return test::poll_until([&] { return !lines("PAIRING_SEED_SENT: ").empty(); }, 10s, 1ms);
  }

  endpoint::Endpoint linked_;
  std::unique_ptr<test::ImpairedLink> link_;
};

// An outage shorter than the bound as the responder sends Done and Seed: the joiner gets them once the
// link is back and confirms, so both sides record the pairing; never the responder alone.
TEST_F(PairOverALink, AnOutageAsTheSeedGoesEndsTheSameOnBothSides) {
  tl::expected<std::string, pairhost::PairFailure> joined =
      tl::unexpected(pairhost::PairFailure::other("not run"));
  std::thread joiner = join_through_link(joined);
  const bool sent = seed_sent();
  if (sent) link_->down_for(BOUND * 8 / 10);
  joiner.join();
  ASSERT_TRUE(sent);
  EXPECT_GT(link_->stats(test::ImpairedLink::BtoA).cut, 0u) << "the outage cut the last messages";
  // The responder's outcome is written once its wait for the confirmation ends.
  ASSERT_TRUE(test::poll_until(
      [&] { return !lines("PAIRED: ").empty() || !lines("PAIRING_ATTEMPT_FAIL: joiner ").empty(); }, 20s,
      20ms));
  const bool recorded = !lines("PAIRED: ").empty();
  EXPECT_EQ(recorded, joined.has_value()) << (joined ? *joined : joined.error().to_string());
  EXPECT_TRUE(joined) << joined.error().to_string();
  EXPECT_TRUE(recorded);
}

// A joiner heard from all along that never confirms (the path carries its packets and loses every one of
// the responder's, so the Seed never reaches it while its probes reach the responder) holds the pairing
// lock at most the ceremony's bound; nothing is recorded.
TEST_F(PairOverALink, AJoinerHeardFromThatNeverConfirmsHoldsTheLockAtMostTheCeremonysBound) {
  tl::expected<std::string, pairhost::PairFailure> joined =
      tl::unexpected(pairhost::PairFailure::other("not run"));
  std::thread joiner = join_through_link(joined);
  const bool sent = seed_sent();
  const auto at = std::chrono::steady_clock::now();
  if (sent) {
    link_->set(test::ImpairedLink::BtoA, {.loss = 1.0, .delay = TO_JOINER.delay});
    // What is already on the way is cut as it arrives.
    link_->down_for(2 * TO_JOINER.delay);
  }
  const bool gave_up =
      test::poll_until([&] { return !lines("PAIRING_ATTEMPT_FAIL: joiner ").empty(); }, 20s, 5ms);
  const auto took = std::chrono::steady_clock::now() - at;
  const bool free =
      test::poll_until([&] { return host_->tables()->pairing_lock->mu.try_lock().has_value(); }, 1s, 5ms);
  link_->set(test::ImpairedLink::BtoA, TO_JOINER);
  joiner.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(gave_up) << (joined ? *joined : joined.error().to_string());
  EXPECT_GT(link_->stats(test::ImpairedLink::BtoA).lost, 0u);
  // Past the wait for a silent joiner, since this one answered; within the ceremony's bound.
  EXPECT_GT(took, 2 * BOUND);
  EXPECT_LT(took, 3 * BOUND + BOUND / 2);
  EXPECT_TRUE(free) << "the lock is let go with the wait";
  EXPECT_TRUE(lines("PAIRED: ").empty());
  EXPECT_FALSE(joined);
}

}  // namespace
}  // namespace kiv::pairhost
