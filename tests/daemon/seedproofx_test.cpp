// The seed-proof exchange: frames, roster and catch-up codecs, both roles over the in-memory duplex pipe,
// and one refused member link over loopback QUIC.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "daemon/nethost/nethostquic.hpp"
#include "daemon/nethost/seedproofx.hpp"
#include "platform/async/asyncduplex.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/async/bytestream.hpp"
#include "platform/bytes.hpp"
#include "support/poll.hpp"

namespace kiv::seedproofx {
namespace {

using namespace std::chrono_literals;

using bytestream::ByteStream;

Bytes fill(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

// Fixture for both ends of one exchange. GoogleTest builds it anew for each test, so the two
// signing keys are fresh per test but stay the same across several run() calls within one.
class Exchange : public ::testing::Test {
 protected:
  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-sp-test"));
  identity::SigningKey dk_ = identity::generate_signing_key();
  identity::SigningKey ak_ = identity::generate_signing_key();

  // An empty optional means that side's exchange failed. An engaged but empty set is a success
  // that proved nothing, and the tests below tell the two apart.
  struct Outcome {
    std::optional<ProvenSet> dialer, acceptor;
  };

  // Plays both roles over a fresh pipe: the acceptor as a coroutine on the runtime, the dialer
  // through block_on. Both have returned by the time this does, so callers can read their
  // Recorders without taking the mutex.
  Outcome run(std::vector<SubnetClaim> dialer_claims, std::vector<SubnetClaim> acceptor_claims,
              std::shared_ptr<const MeshHooks> dialer_hooks = nullptr,
              std::shared_ptr<const MeshHooks> acceptor_hooks = nullptr) {
    auto [d_end, a_end] = asyncduplex::pipe();
    std::shared_ptr<ByteStream> d_stream = bytestream::over_pipe(std::move(d_end));
    std::shared_ptr<ByteStream> a_stream = bytestream::over_pipe(std::move(a_end));
    // The two keys are this side's own and then the peer's, so the acceptor's arguments below hold
    // the same pair swapped.
    ExchangeArgs da{Role::Dialer,
                    dk_.public_key(),
                    ak_.public_key(),
                    std::move(dialer_claims),
                    std::move(dialer_hooks),
                    json::Value("dialer-addr")};
    ExchangeArgs aa{Role::Acceptor,
                    ak_.public_key(),
                    dk_.public_key(),
                    std::move(acceptor_claims),
                    std::move(acceptor_hooks),
                    json::Value("acceptor-addr")};
    std::promise<std::optional<ProvenSet>> acc;
    // The future has to be taken here, because the promise is moved into the coroutine in the next
    // statement.
    auto acc_f = acc.get_future();
    // The lambda captures nothing and gets everything as parameters: these are moved into the
    // coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement. The shared_ptr keeps the stream alive for as long as the coroutine runs.
    rt_->spawn([](std::shared_ptr<ByteStream> s, ExchangeArgs a,
                  std::promise<std::optional<ProvenSet>> p) -> asio::awaitable<void> {
      p.set_value(co_await run_seed_proof_on(*s, std::move(a)));
    }(a_stream, std::move(aa), std::move(acc)));
    Outcome out;
    // Blocks until the dialer is finished, so the acceptor must have been spawned before this or
    // nobody would answer.
    out.dialer = rt_->block_on(run_seed_proof_on(*d_stream, std::move(da)));
    out.acceptor = acc_f.get();
    return out;
  }
};

// The argument order differs from SubnetClaim's, where the previous pair comes before the epoch.
// That pair is the earlier seed with the epoch it belonged to.
SubnetClaim claim(std::string subnet, Bytes seed, std::uint64_t epoch,
                  std::optional<std::pair<Bytes, std::uint64_t>> previous = std::nullopt) {
  return SubnetClaim{std::move(subnet), std::move(seed), std::move(previous), epoch};
}

// Records what the hooks were handed.
struct Recorder {
  // Held by each hook while it writes its record, since the exchange runs on a runtime with two
  // threads.
  std::mutex mu;
  std::vector<std::tuple<std::string, Bytes, std::uint64_t>> adopted;
  std::vector<roster::RosterEntry> merged;
  std::vector<std::string> asked;
  // Overwritten by each snapshot call, where the lists above accumulate.
  ProvenSet snapshot_asked;

  // The closures hold a bare pointer to this Recorder, so it must outlive the exchange; the tests
  // declare it before calling run(). The verdict is the same for whatever subnet is asked about.
  std::shared_ptr<const MeshHooks> hooks(MembershipVerdict verdict, MeshRoster to_send = {}) {
    auto h = std::make_shared<MeshHooks>();
    h->membership = [this, verdict](const std::string& subnet, const std::string&) {
      std::lock_guard lk(mu);
      asked.push_back(subnet);
      return verdict;
    };
    // The seed arrives as a span, a view of bytes owned elsewhere, so it is copied to be compared
    // after the exchange.
    h->adopt_seed = [this](const std::string& s, std::span<const std::uint8_t> seed, std::uint64_t epoch) {
      std::lock_guard lk(mu);
      adopted.emplace_back(s, Bytes(seed.begin(), seed.end()), epoch);
    };
    h->roster_merge = [this](std::vector<roster::RosterEntry> m, std::vector<roster::Tombstone>) {
      std::lock_guard lk(mu);
      merged.insert(merged.end(), m.begin(), m.end());
    };
    // Hands out the prepared roster whatever was proven, which lets a test send entries of a
    // subnet the peers do not share.
    h->roster_snapshot = [this, to_send](const ProvenSet& proven, const json::Value&) {
      std::lock_guard lk(mu);
      snapshot_asked = proven;
      return to_send;
    };
    return h;
  }
};

const Bytes SEED_A = fill(20, 0xa1);
const Bytes SEED_B = fill(20, 0xb2);
const Bytes OLD = fill(20, 0x04);
const Bytes NEW = fill(20, 0x05);

TEST_F(Exchange, ProvesSharedSubnetsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::vector<SubnetClaim> dialer, acceptor;
    std::optional<ProvenSet> dialer_result, acceptor_result;
  };
  // In the last row the dialer claims "a" with SEED_B and then with SEED_A. Were the first claim
  // kept, the row would end like "same name, other seed", with no result on either side.
  const Case cases[] = {
      {"shared subnets, agreed sorted and deduplicated",
       {claim("b", SEED_B, 1), claim("a", SEED_A, 1), claim("b", SEED_B, 1)},
       {claim("a", SEED_A, 1), claim("b", SEED_B, 1), claim("c", SEED_A, 1)},
       ProvenSet{"a", "b"},
       ProvenSet{"a", "b"}},
      {"one of two seeds differs",
       {claim("a", SEED_A, 1), claim("b", SEED_A, 1)},
       {claim("a", SEED_A, 1), claim("b", SEED_B, 1)},
       ProvenSet{"a"},
       ProvenSet{"a"}},
      {"disjoint subnets", {claim("a", SEED_A, 1)}, {claim("b", SEED_A, 1)}, std::nullopt, std::nullopt},
      {"no claims at all", {}, {}, std::nullopt, std::nullopt},
      {"same name, other seed", {claim("a", SEED_A, 1)}, {claim("a", SEED_B, 1)}, std::nullopt, std::nullopt},
      {"same seed, other epoch",
       {claim("a", SEED_A, 2)},
       {claim("a", SEED_A, 1)},
       std::nullopt,
       std::nullopt},
      {"the later of two claims of a name wins",
       {claim("a", SEED_B, 1), claim("a", SEED_A, 1)},
       {claim("a", SEED_A, 1)},
       ProvenSet{"a"},
       ProvenSet{"a"}},
  };
  for (const auto& c : cases) {
    auto out = run(c.dialer, c.acceptor);
    EXPECT_EQ(out.dialer, c.dialer_result) << c.name;
    EXPECT_EQ(out.acceptor, c.acceptor_result) << c.name;
  }
}

TEST_F(Exchange, StalePeerGetsTheNewSeedAndVerdictsApply) {
  // Dialer at epoch 5 still holding epoch 4's seed; acceptor at epoch 4.
  const auto dialer = claim("lab", NEW, 5, std::pair{OLD, std::uint64_t{4}});
  // Matches the dialer's previous pair exactly, seed and epoch 4. Seen from the acceptor this is a
  // current proof, from the dialer a stale one, which is why the two results differ below.
  const auto acceptor = claim("lab", OLD, 4);
  {
    Recorder d, a;
    auto out = run({dialer}, {acceptor}, d.hooks(MembershipVerdict::AllowStale),
                   a.hooks(MembershipVerdict::AllowStale));
    EXPECT_EQ(out.dialer, ProvenSet{}) << "stale only: a success with nothing proven";
    EXPECT_EQ(out.acceptor, ProvenSet{"lab"});
    ASSERT_EQ(a.adopted.size(), 1u);
    EXPECT_EQ(a.adopted[0], std::make_tuple(std::string("lab"), NEW, std::uint64_t{5}));
    EXPECT_TRUE(d.adopted.empty());
    // One question for the one subnet, even though the dialer holds two seeds for it.
    EXPECT_EQ(d.asked, std::vector<std::string>{"lab"});
  }
  {
    Recorder d, a;
    // The acceptor also runs with CurrentOnly yet still proves "lab", because the match is on its
    // own current seed. The dialer is left with neither a proven nor a stale subnet, so it fails
    // instead of returning an empty set.
    auto out = run({dialer}, {acceptor}, d.hooks(MembershipVerdict::CurrentOnly),
                   a.hooks(MembershipVerdict::CurrentOnly));
    EXPECT_EQ(out.dialer, std::nullopt) << "CurrentOnly drops a previous-only proof";
    EXPECT_EQ(out.acceptor, ProvenSet{"lab"});
    EXPECT_TRUE(a.adopted.empty()) << "the dialer found nothing stale, so it sends no seed";
  }
  {
    Recorder d, a;
    // Only the dialer denies. Each side applies its own verdict, so the acceptor's result stands.
    auto out = run({claim("lab", SEED_A, 1)}, {claim("lab", SEED_A, 1)}, d.hooks(MembershipVerdict::Deny),
                   a.hooks(MembershipVerdict::AllowStale));
    EXPECT_EQ(out.dialer, std::nullopt) << "Deny removes a valid current proof";
    EXPECT_EQ(out.acceptor, ProvenSet{"lab"});
  }
}

TEST_F(Exchange, RosterStepMergesOnlyKnownSubnetsAndOneSidedHooksLeaveTheResult) {
  roster::RosterEntry in_lab{"aa", "lab", "node", "m1", std::nullopt, "100", 1};
  roster::RosterEntry elsewhere{"bb", "other", "", "", std::nullopt, "100", 1};
  Recorder d, a;
  // The dialer sends both entries, but only "lab" is proven, so the acceptor may merge just the
  // first. The acceptor's own roster is empty.
  auto out = run({claim("lab", SEED_A, 1)}, {claim("lab", SEED_A, 1)},
                 d.hooks(MembershipVerdict::AllowStale, MeshRoster{{in_lab, elsewhere}, {}}),
                 a.hooks(MembershipVerdict::AllowStale));
  EXPECT_EQ(out.dialer, ProvenSet{"lab"});
  EXPECT_EQ(out.acceptor, ProvenSet{"lab"});
  EXPECT_EQ(a.merged, std::vector<roster::RosterEntry>{in_lab});
  EXPECT_EQ(a.snapshot_asked, ProvenSet{"lab"});

  Recorder only;
  // The acceptor has no hooks here. The seed proof must still succeed on both sides, with no
  // roster entry reaching the dialer's merge hook.
  auto one_sided =
      run({claim("lab", SEED_A, 1)}, {claim("lab", SEED_A, 1)}, only.hooks(MembershipVerdict::AllowStale));
  EXPECT_EQ(one_sided.dialer, ProvenSet{"lab"});
  EXPECT_EQ(one_sided.acceptor, ProvenSet{"lab"});
  EXPECT_TRUE(only.merged.empty());
}

// A scripted acceptor answering with a subnet the dialer never offered.
TEST_F(Exchange, DialerRefusesAnOfferOfUnclaimedSubnets) {
  auto [d_end, a_end] = asyncduplex::pipe();
  auto d = bytestream::over_pipe(std::move(d_end));
  auto a = bytestream::over_pipe(std::move(a_end));
  auto script = [](ByteStream& s) -> asio::awaitable<bool> {
    // Takes the dialer's opening frame before answering, as a real acceptor would.
    auto first = co_await read_proof_frame(s, MAX_PROOF_FRAME);
    if (!first) co_return false;
    const Bytes offer = seedproof::encode_seedproof_msg({seedproof::SeedProofMsg::Offer{Nonce{}, {"zzz"}}});
    (void)co_await write_proof_frame(s, offer);
    // The dialer finishes its half: the next read meets the end.
    auto next = co_await read_proof_frame(s, MAX_PROOF_FRAME);
    // True when the read yields no frame, so the dialer sent nothing further after the bad offer.
    co_return !next.has_value();
  };
  std::promise<bool> ended;
  auto ended_f = ended.get_future();
  // The stream goes in by reference, so the test must wait on ended_f before it leaves scope.
  rt_->spawn([](ByteStream& s, auto script, std::promise<bool> p) -> asio::awaitable<void> {
    p.set_value(co_await script(s));
  }(*a, script, std::move(ended)));
  ExchangeArgs args{Role::Dialer, dk_.public_key(), ak_.public_key(), {claim("lab", SEED_A, 1)},
                    nullptr,      nullptr};
  EXPECT_EQ(rt_->block_on(run_seed_proof_on(*d, std::move(args))), std::nullopt);
  EXPECT_TRUE(ended_f.get());
}

TEST_F(Exchange, FramesAcceptOneTo65536Bytes) {
  // Each frame is written whole before the same coroutine starts reading, so the pipe needs room
  // for the largest one, 65,537 bytes and its length prefix. With less room the write would wait
  // for a reader that never starts.
  auto [w_end, r_end] = asyncduplex::pipe(1 << 20);
  auto w = bytestream::over_pipe(std::move(w_end));
  auto r = bytestream::over_pipe(std::move(r_end));
  auto body = [](std::size_t n) { return Bytes(n, 0x5a); };
  struct Case {
    std::uint32_t announced;
    bool accepted;
  };
  // The oversized frame has to come last: its body stays in the pipe, so no later case would start
  // at a frame boundary. The empty frame has no body to leave behind.
  const Case cases[] = {{1, true}, {65536, true}, {0, false}, {65537, false}};
  for (const auto& c : cases) {
    auto got =
        rt_->block_on([](ByteStream& w, ByteStream& r, Bytes b) -> asio::awaitable<std::optional<Bytes>> {
          (void)co_await write_proof_frame(w, b);
          co_return co_await read_proof_frame(r, MAX_PROOF_FRAME);
        }(*w, *r, body(c.announced)));
    EXPECT_EQ(got.has_value(), c.accepted) << c.announced;
    if (got) {
      EXPECT_EQ(got->size(), c.announced);
    } else if (c.announced > 0) {
      // The refused body stays unread: what follows on the stream is its first bytes.
      auto rest = rt_->block_on([](ByteStream& r) -> asio::awaitable<bool> {
        // Four body bytes here show that the length prefix was consumed and nothing after it.
        auto four = co_await r.read_exact(4);
        co_return four&&* four == Bytes(4, 0x5a);
      }(*r));
      EXPECT_TRUE(rest);
      break;
    }
  }
}

TEST(SeedProofFrames, RosterAndCatchupCodecs) {
  // An empty roster is two 32-bit zero counts, members and tombstones; an empty catch-up is a
  // single one.
  EXPECT_EQ(encode_mesh_roster({}, {}), Bytes(8, 0));
  EXPECT_EQ(encode_catchup({}), Bytes(4, 0));
  const auto addr =
      json::Value::parse(R"({"id":")" + std::string(64, 'a') + R"(","addrs":[{"Ip":"127.0.0.1:9"}]})");
  roster::RosterEntry with_addr{"aa", "lab", "label", "m", addr, "17", 9};
  roster::RosterEntry without{"bb", "lab", "", "", std::nullopt, "18", 0};
  roster::Tombstone t{"cc", "lab", "19"};
  auto back = decode_mesh_roster(encode_mesh_roster({with_addr, without}, {t}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->members, (std::vector<roster::RosterEntry>{with_addr, without}));
  EXPECT_EQ(back->tombstones, std::vector<roster::Tombstone>{t});

  // The encoder lets the bad address through, so it is the decoder that refuses, and the valid
  // entry ahead of it is not returned either.
  roster::RosterEntry bad = with_addr;
  bad.address = json::Value("not an address");
  EXPECT_FALSE(decode_mesh_roster(encode_mesh_roster({without, bad}, {})))
      << "one bad address spoils the frame";
  Bytes trailing = encode_mesh_roster({without}, {});
  trailing.push_back(0);
  EXPECT_FALSE(decode_mesh_roster(trailing));
  Bytes cut = encode_mesh_roster({without}, {t});
  // Takes the last byte off the tombstone. With the trailing byte above, this pins that a frame
  // must be used up exactly.
  cut.pop_back();
  EXPECT_FALSE(decode_mesh_roster(cut));

  // An address nesting far past the parser's depth limit is refused, not followed down the stack.
  for (const std::size_t depth : {std::size_t{129}, std::size_t{8000}, std::size_t{32000}}) {
    // One member written field by field: the count, four strings, the address text, the string
    // "17", a 64-bit zero and then a zero tombstone count.
    Bytes deep;
    put_u32(deep, 1);
    for (std::string_view field : {"aa", "lab", "", ""}) put_lp(deep, field);
    // The brackets balance, so depth is what sets this text apart from ordinary JSON. At 32,000
    // levels it is 64,000 bytes, which still fits in a 65,536-byte proof frame.
    put_lp(deep, std::string(depth, '[') + std::string(depth, ']'));
    put_lp(deep, "17");
    put_u64(deep, 0);
    put_u32(deep, 0);
    EXPECT_FALSE(decode_mesh_roster(deep)) << depth << " levels";
  }

  // Covers zero and 0xff bytes inside a seed, and an empty seed with epoch 0.
  const std::vector<CatchupEntry> entries = {{"lab", {0, 1, 2, 0xff}, 5}, {"x", {}, 0}};
  EXPECT_EQ(decode_catchup(encode_catchup(entries)), entries);
  Bytes c = encode_catchup(entries);
  c.push_back(1);
  EXPECT_FALSE(decode_catchup(c));
}

// Over loopback QUIC: a dialer with no common subnet is refused on both sides.
TEST(SeedProofOverQuic, NonMemberDialFailsAndTheAcceptorDropsIt) {
  auto source = [](std::string subnet, Bytes seed) {
    return std::make_shared<const SeedSource>(
        [subnet, seed] { return std::vector<SubnetClaim>{claim(subnet, seed, 1)}; });
  };
  // No relay, no publishing and a loopback bind keep the hosts on this machine. A failed start
  // throws, because the fatal GoogleTest assertions cannot be used in a function that returns a
  // value.
  auto start = [](std::shared_ptr<const SeedSource> s) {
    nethost::NetHostConfig cfg;
    cfg.relay = endpoint::RelaySetting::disabled();
    cfg.seed_source = std::move(s);
    cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
    cfg.publish_disabled = true;
    auto h = nethost::QuicNetHost::start(std::move(cfg));
    if (!h) throw std::runtime_error(h.error().message);
    return *h;
  };
  auto a = start(source("lab", SEED_A));
  // Same seed as the other two hosts under another subnet name, so the name alone causes the
  // refusal.
  auto b = start(source("other", SEED_A));
  auto c = start(source("lab", SEED_A));
  auto refused = a->dial(b->local_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(b->conn_count(), 0u);

  auto ok = a->dial(c->local_addr());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->conn_id, 1u) << "the refused dial took no conn id";
  {
    // The lock guards the connection table and is dropped at the end of this block, before the
    // polling below.
    MutexLock lk(a->tables()->conns_mu);
    EXPECT_EQ(a->tables()->conns.at(ok->conn_id).proven_subnets, std::set<std::string>{"lab"});
  }
  // b's endpoint let go of the refused connection.
  EXPECT_TRUE(test::poll_until([&] { return b->endpoint().connection_count() == 0; }, 5s));
  // Repeated now that the connection is gone: the check right after the dial could have run while
  // b was still handling it.
  EXPECT_EQ(b->conn_count(), 0u);
}

}  // namespace
}  // namespace kiv::seedproofx
