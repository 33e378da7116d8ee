/*
 * Checks how a joiner finds a pairing host through a short-lived meet endpoint. The endpoint's key
 * is derived from the subnet name and the time step, so both sides can work out its id; the joiner
 * probes it, receives the host's address and dials that. The first tests cover the plain rules and
 * the meet book, a directory of files through which processes of one user share meet addresses.
 * The loopback tests then run hosts, joiners and fake peers on one runtime, with log lines
 * collected under a mutex so that a test can wait for the host to be up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "net/pairing/meet.hpp"
#include "net/pairing/meetbook.hpp"
#include "net/pairing/rendezvous.hpp"
#include "platform/async/asyncrt.hpp"
#include "support/tempdir.hpp"

namespace kiv::pairing {
namespace {

using endpoint::BindMode;

TEST(MeetRules, StepSleepBindSettingsFilterAndTexts) {
  struct Sleep {
    std::uint64_t now, secs;
  };
  // The sleep lasts to the next multiple of 30 and is never 0: at 1700000010, exactly on a
  // boundary, it is a full 30 seconds. At 1700000000 the next boundary is 10 seconds away.
  for (const Sleep& c : {Sleep{1'700'000'009, 1}, Sleep{1'700'000'010, 30}, Sleep{1'700'000'000, 10}}) {
    EXPECT_EQ(meet_sleep_secs(c.now), c.secs) << c.now;  // boundaries fall on multiples of 30
  }

  struct Bind {
    std::uint16_t mode, port, want_mode, want_port;
  };
  // Loopback keeps its mode and port. Other modes, the unlisted 7 included, become Default with
  // port 0, so the meet endpoint does not ask for the fixed port configured for another endpoint.
  for (const Bind& c :
       {Bind{BindMode::FixedPort, 4433, BindMode::Default, 0}, Bind{7, 4433, BindMode::Default, 0},
        Bind{BindMode::LoopbackOnly, 9, BindMode::LoopbackOnly, 9},
        Bind{BindMode::Default, 0, BindMode::Default, 0}}) {
    auto b = meet_bind_settings(endpoint::RelaySetting::disabled(), true, c.mode, c.port);
    EXPECT_EQ(b.bind_mode, c.want_mode) << c.mode;
    EXPECT_EQ(b.port, c.want_port) << c.mode;
    EXPECT_TRUE(b.publish_disabled);
  }

  subnet::SubnetStore subnets;
  subnet::SubnetSeed seed{};
  for (const char* name : {"one", "gone", "two"}) ASSERT_TRUE(subnets.push_record(name, seed, 1));
  test::TempDir dir{"kiv-meet-attach"};
  // Marks "gone" as detached, so the filter must leave it out and keep the order of the others.
  test::write_file(dir / "attachment.json", R"({"detached":["gone"]})");
  auto attachments = attachment::AttachmentStore::load_from(dir / "attachment.json");
  EXPECT_EQ(meet_subnet_filter(subnets, attachments), (std::vector<std::string>{"one", "two"}));

  EXPECT_EQ(MeetError::protocol("meet probe timed out").to_string(),
            "rendezvous meet protocol error: meet probe timed out");
  EXPECT_EQ(MeetError::from_endpoint(endpoint::EndpointError::bind("meet endpoint closed")).to_string(),
            "rendezvous meet: endpoint bind failed: meet endpoint closed");
  // Peer text goes into line-based logs. An unescaped newline would let it start what looks like a
  // separate PAIRED line, and a raw escape byte could drive a terminal. Text beyond LOG_TEXT_CHARS
  // is cut and marked with an ellipsis.
  EXPECT_EQ(log_text("x\nPAIRED: joiner \"q\"\x1b"), "x\\nPAIRED: joiner \\\"q\\\"\\u{1b}");
  EXPECT_EQ(log_text(std::string(200, 'a')), std::string(LOG_TEXT_CHARS, 'a') + "…");
}

// The meet book publishes only into a directory of this user that nobody else can reach.
TEST(MeetBook, PublishLookupRemoveAndRefuseAnOpenDirectory) {
  test::TempDir root{"kiv-meetbook"};
  const auto dir = root / "book";
  identity::Bytes32 id{};
  id[0] = 7;
  auto addrs = std::vector<asio::ip::udp::endpoint>{*endpoint::parse_socket_addr("127.0.0.1:4000"),
                                                    *endpoint::parse_socket_addr("[::1]:4001")};
  {
    // The directory does not exist yet, so publishing has to create it. The entry lives as long as
    // this object: at the end of the block its file is removed and the lookup finds nothing.
    auto entry = publish_meet_addrs(dir, id, addrs);
    ASSERT_TRUE(entry.published());
    EXPECT_EQ(lookup_meet_addrs(dir, id), addrs);
    identity::Bytes32 other{};
    EXPECT_TRUE(lookup_meet_addrs(dir, other).empty());
  }
  EXPECT_TRUE(lookup_meet_addrs(dir, id).empty());

  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(publish_meet_addrs(dir, id, addrs).published());
  // A valid address placed by hand under the right file name. The lookup must still return
  // nothing, because others can write to the directory.
  test::write_file(dir / identity::hex_encode(std::span<const std::uint8_t>(id)), "127.0.0.1:5\n");
  EXPECT_TRUE(lookup_meet_addrs(dir, id).empty());
}

// Links planted where the book writes (its temporary names, the entry itself) are never written through,
// and a link in an entry's place is not read.
TEST(MeetBook, ARelativeRuntimeDirectoryIsIgnored) {
  const std::string old_run = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", "run", 1);
  // The variable is changed only around this call and put back before the check, so tests that run
  // later see the old value.
  const auto dir = meet_book_dir();
  ::setenv("XDG_RUNTIME_DIR", old_run.c_str(), 1);
  // The fallback is in the temporary directory, with the effective user id in the name to keep
  // users apart.
  EXPECT_EQ(dir, std::filesystem::temp_directory_path() / ("kiv-core-meet-" + std::to_string(::geteuid())));
}

TEST(MeetBook, PlantedLinksAreNeitherFollowedNorRead) {
  test::TempDir root{"kiv-meetbook"};
  const auto dir = root / "book";
  // Mode 0700 makes the directory itself acceptable, so the links are the only thing that can go
  // wrong.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const auto victim = root / "victim";
  test::write_file(victim, "keep\n");
  identity::Bytes32 id{};
  id[0] = 9;
  const std::string hex = identity::hex_encode(std::span<const std::uint8_t>(id));
  const std::string pid = std::to_string(::getpid());
  // Every temporary name this process is likely to use, and the one an older writer used.
  for (int n = 0; n < 4096; ++n)
    ASSERT_EQ(::symlink(victim.c_str(), (dir / (hex + "." + pid + "-" + std::to_string(n) + ".tmp")).c_str()),
              0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir / (hex + ".tmp")).c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir / hex).c_str()), 0);
  EXPECT_TRUE(lookup_meet_addrs(dir, id).empty());
  // The first lookup could have come back empty just because "keep" is no address. Now the target
  // holds a valid one, so an empty result shows that the link was not followed.
  test::write_file(victim, "127.0.0.1:5\n");
  EXPECT_TRUE(lookup_meet_addrs(dir, id).empty());

  const auto addrs = std::vector<asio::ip::udp::endpoint>{*endpoint::parse_socket_addr("127.0.0.1:4000")};
  auto entry = publish_meet_addrs(dir, id, addrs);
  ASSERT_TRUE(entry.published());
  EXPECT_EQ(test::read_file(victim), "127.0.0.1:5\n");
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link. A regular file here means
  // that publishing replaced the planted link, and the unchanged victim shows that it did not
  // write through it.
  ASSERT_EQ(::lstat((dir / hex).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(lookup_meet_addrs(dir, id), addrs);
}

class MeetLoopback : public ::testing::Test {
 public:
  static constexpr std::uint64_t kStep = 56'666'667;

  endpoint::Endpoint bind(std::vector<std::string> alpns) {
    auto e = rt_->block_on(endpoint::bind_endpoint(identity::generate_signing_key(),
                                                   endpoint::RelaySetting::disabled(), true, std::move(alpns),
                                                   BindMode::LoopbackOnly, 0));
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }

  // Returns a copy made under the lock, since runtime threads may still be adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits up to 10 s for a line starting with `prefix`.
  bool wait_line(const std::string& prefix) {
    // The predicate scans the lines collected so far, so a line logged before the wait began
    // counts too.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::shared_ptr<PairSettings> settings() {
    auto s = std::make_shared<PairSettings>();
    s->timings.probe_timeout = std::chrono::milliseconds(1500);
    s->timings.answer_bound = std::chrono::milliseconds(1000);
    // Called from runtime threads. The lock is released before the notification, so a woken waiter
    // can take it at once.
    s->log = [this](std::string_view l) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(l);
      }
      cv_.notify_all();
    };
    return s;
  }

  MeetBind loopback() {
    return meet_bind_settings(endpoint::RelaySetting::disabled(), true, BindMode::LoopbackOnly, 0);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Last, so it ends first: tasks still running log into the members above.
  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-meet-test"));
};

// A joiner one step off still meets the host and reaches it on the pairing ALPN; every probe is answered
// while the step lasts; two steps off finds nothing.
TEST_F(MeetLoopback, JoinerFindsTheHostWithinOneStep) {
  auto host = bind({std::string(endpoint::ALPN_PAIR)});
  auto joiner = bind({std::string(endpoint::ALPN_PAIR)});
  // The process id keeps test processes running at the same time from deriving the same meet ids.
  const std::string subnet = "meet-" + std::to_string(::getpid());
  auto s = settings();
  auto serving =
      rt_->spawn_abortable(serve_meet_step(loopback(), subnet, kStep, endpoint::endpoint_addr(host), s));
  // The host binds in the background, and a dial made before it is up could find nothing.
  ASSERT_TRUE(wait_line("PAIR_MEET_UP:" + subnet));

  // The dial also tries the steps next to the joiner's own, so being one ahead or one behind still
  // reaches kStep. Two dials against one serving task also show that it goes on after its first
  // answer. The connection returned leads to the host itself, not to the meet endpoint.
  for (std::uint64_t joiner_step : {kStep + 1, kStep - 1}) {
    auto conn = rt_->block_on(meet_dial(joiner, subnet, joiner_step, s->timings));
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(conn->alpn(), endpoint::ALPN_PAIR);
    EXPECT_EQ(conn->remote_id(), host.id());
  }
  // From kStep + 2 the nearest step tried is kStep + 1, where nobody is listening. That is an
  // endpoint error, unlike the protocol error of a probe that times out.
  auto far = rt_->block_on(meet_dial(joiner, subnet, kStep + 2, s->timings));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind, MeetError::Kind::Endpoint);

  serving.abort();
  int answered = 0;
  for (const auto& l : lines()) {
    if (l.rfind("PAIR_MEET_UP:" + subnet + " step=56666667 id=", 0) == 0) {
      EXPECT_NE(l.find(" addr=EndpointAddr { id: "), std::string::npos) << l;
    }
    if (l == "PAIR_MEET_ANSWERED:" + subnet + " step=56666667") ++answered;
  }
  EXPECT_GE(answered, 1);
  host.close();
  joiner.close();
}

// Wire limits on both sides: a probe above 4096 bytes fails the answer; an answer length above 4096 is
// refused before it is read.
TEST_F(MeetLoopback, WireLimits) {
  auto host = bind({std::string(endpoint::ALPN_PAIR)});
  auto joiner = bind({std::string(endpoint::ALPN_PAIR)});
  const std::string subnet = "limits-" + std::to_string(::getpid());
  auto s = settings();
  // Derives the key separately from the name and the step, to show that meet_host binds under
  // exactly that identity.
  auto meet_key = rendezvous_id(rendezvous_hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(subnet.data()), subnet.size()),
      kStep));
  auto meet_ep = rt_->block_on(meet_host(subnet, kStep, loopback()));
  ASSERT_TRUE(meet_ep);
  EXPECT_EQ(meet_ep->id(), identity::pubkey_bytes(meet_key.public_key()));

  // Started first, so that the endpoint is already accepting when the joiner connects.
  auto answered =
      asio::co_spawn(rt_->executor(), answer_meet_probe(*meet_ep, endpoint::endpoint_addr(host), s->timings),
                     asio::use_future);
  auto big = rt_->block_on([&]() -> asio::awaitable<std::string> {
    auto conn = co_await endpoint::connect_endpoint(joiner, endpoint::endpoint_addr(*meet_ep),
                                                    endpoint::ALPN_PAIR_MEET);
    if (!conn) co_return conn.error().to_string();
    auto bi = co_await conn->open_bi();
    if (!bi) co_return bi.error().text;
    // One byte over the limit. The results of the writes are ignored, since the host may drop the
    // stream at any point; what counts is the error on the answering side.
    std::vector<std::uint8_t> probe(MEET_MAX_PROBE + 1, 1);
    (void)co_await bi->send.write_all(probe);
    (void)co_await bi->send.finish();
    (void)co_await bi->recv.read_chunk();
    co_return "sent";
  }());
  EXPECT_EQ(big, "sent");
  auto r = answered.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("rendezvous meet protocol error: read probe: ", 0), 0u)
      << r.error().to_string();
  meet_ep->close();

  // A fake meet endpoint that announces `len` bytes of answer.
  for (std::uint32_t len : {4097u, 4096u}) {
    // Uses a step far from kStep, so its id differs from that of the endpoint used above.
    auto fake = rt_->block_on(meet_host(subnet, kStep + 5, loopback()));
    ASSERT_TRUE(fake);
    // Named, so its captures outlive the coroutine that reads them.
    auto serve = [&, len]() -> asio::awaitable<void> {
      auto inc = co_await endpoint::accept_next(*fake);
      if (!inc) co_return;
      auto conn = co_await inc->accept();
      if (!conn) co_return;
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      (void)co_await bi->recv.read_to_end(MEET_MAX_PROBE);
      // The length goes first as four big-endian bytes: 4097 is 00 00 10 01.
      std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(len >> 24),
                                       static_cast<std::uint8_t>(len >> 16),
                                       static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      // Spaces are not a valid address. At 4096 the length is accepted and the decoding fails; at
      // 4097 the length itself is refused. The two errors together put the limit at 4096
      // inclusive.
      out.resize(4 + len, ' ');
      (void)co_await bi->send.write_all(out);
      (void)co_await bi->send.finish();
      (void)co_await conn->closed();
    };
    auto served = asio::co_spawn(rt_->executor(), serve(), asio::use_future);
    auto addr = rt_->block_on(meet_probe(joiner, endpoint::endpoint_id(*fake)));
    ASSERT_FALSE(addr);
    const std::string want = len > MEET_MAX_ANSWER
                                 ? "rendezvous meet protocol error: meet reply too large: 4097"
                                 : "rendezvous meet protocol error: decode addr: ";
    EXPECT_EQ(addr.error().to_string().rfind(want, 0), 0u) << addr.error().to_string();
    // Closing ends the connection the fake peer waits on, so its future can finish. It also frees
    // the id, which the next round binds again.
    fake->close();
    served.get();
  }
  host.close();
  joiner.close();
}

// A meet endpoint that never answers makes each probe time out, and the dial reports that.
TEST_F(MeetLoopback, SilentWindowsTimeOut) {
  auto joiner = bind({std::string(endpoint::ALPN_PAIR)});
  const std::string subnet = "silent-" + std::to_string(::getpid());
  std::vector<endpoint::Endpoint> silent;
  // These are the steps the dial tries, so whichever it probes, it meets an endpoint that stays
  // silent.
  for (std::uint64_t step : {kStep - 1, kStep, kStep + 1}) {
    auto ep = rt_->block_on(meet_host(subnet, step, loopback()));
    ASSERT_TRUE(ep);
    // Keeps a handle beyond the loop body so that the endpoint stays open during the dial.
    silent.push_back(*ep);  // bound, never accepting
  }
  PairTimings t;
  t.probe_timeout = std::chrono::milliseconds(300);
  auto r = rt_->block_on(meet_dial(joiner, subnet, kStep, t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MeetError::protocol("meet probe timed out"));
  for (auto& ep : silent) ep.close();
  joiner.close();
}

}  // namespace
}  // namespace kiv::pairing
