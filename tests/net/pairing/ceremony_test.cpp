/*
 * Runs the pairing ceremony between an initiator, the joiner, and a responder, and checks what
 * each side reports and what lands in the stores. The responder is usually spawned on the runtime
 * as a future while the joiner's side runs under block_on, over an in-memory pipe or, in the last
 * test, over loopback QUIC. A complete run exchanges Hello, Announce, Spake1, Spake2, Confirm,
 * Done and Seed. Tests that need a misbehaving peer write those frames by hand. The limiter's
 * entry for the subnet shows afterwards whether the attempt was charged as a failure.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "net/endpoint.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/pairing/spake.hpp"
#include "platform/async/asyncrt.hpp"

namespace kiv::pairing {
namespace {

constexpr std::uint64_t kNow = 1'700'000'015;  // step 56666667, 15 s in

struct Outcome {
  PairResult<void> initiator;
  PairResult<Accepted> responder;
};

// The members are public because lambdas in the tests reach them through a CeremonyTest&, which
// protected access would not allow from the derived test classes.
class CeremonyTest : public ::testing::Test {
 public:
  CeremonyTest() {
    // The responder owns "lab" at epoch 7 with one member at lease 4 and one tombstone. The member
    // of "other" is there to show that a join hands over the roster of the joined subnet and no
    // more.
    seed_.fill(0x5a);
    (void)responder_subnets_.push_record("lab", seed_, 7);
    responder_roster_.record_member("lab", "aa", "one", "m-one", std::nullopt, "100", 4);
    responder_roster_.record_member("other", "bb", "", "", std::nullopt, "100", 1);
    responder_roster_.add_tombstone("lab", "dd", "gone");
  }

  // The code for the 30-second step that holds kNow, or for an earlier one: code() uses step
  // 56666667 and code(1) uses 56666666.
  std::string code(std::uint64_t step_back = 0) const { return totp_code(seed_, kNow / 30 - step_back); }

  // Runs both sides over one in-memory pipe.
  Outcome run(std::string subnet, std::string code, std::uint64_t step_back = 0,
              std::optional<JoinerIntro> intro = std::nullopt) {
    // Each connection carries the public key of the opposite side as its remote id, the way an
    // authenticated transport would report it: ci names the responder and cr the initiator.
    // Swapping them would give the two sides different transcripts.
    auto [a, b] = asyncduplex::pipe();
    DuplexPairConn ci(std::move(a), responder_key_.public_key());
    DuplexPairConn cr(std::move(b), initiator_key_.public_key());
    // The responder has to be running before block_on starts the joiner, which waits for its
    // replies. It works on references to cr, the stores and the limiter, so these must stay alive
    // until its future is ready.
    auto fr = asio::co_spawn(rt_->executor(),
                             accept_pairing(cr, responder_key_.public_key(), responder_subnets_,
                                            responder_roster_, limiter_, kNow),
                             asio::use_future);
    auto ri =
        rt_->block_on(run_initiator(ci, initiator_key_.public_key(), std::move(subnet), std::move(code),
                                    joiner_subnets_, joiner_roster_, kNow, step_back, std::move(intro)));
    // Waiting for the responder here keeps cr alive for as long as its coroutine uses it, and
    // makes the stores and the limiter settled before a test reads them.
    return {std::move(ri), fr.get()};
  }

  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-pair-test"));
  identity::SigningKey initiator_key_ = identity::generate_signing_key();
  identity::SigningKey responder_key_ = identity::generate_signing_key();
  TotpSeed seed_{};
  subnet::SubnetStore responder_subnets_;
  roster::RosterStore responder_roster_;
  RateLimiter limiter_;
  subnet::SubnetStore joiner_subnets_;
  roster::RosterStore joiner_roster_;
};

TEST_F(CeremonyTest, JoinsWithTheSeedAndTheSubnetsRoster) {
  joiner_roster_.record_member("lab", "aa", "mine", "", std::nullopt, "1", 4);  // equal lease: kept
  joiner_roster_.record_member("lab", "dd", "", "", std::nullopt, "1", 0);      // tombstoned: member kept
  auto out = run("lab", code(), 0, JoinerIntro{"box", "mid"});
  ASSERT_TRUE(out.initiator) << out.initiator.error().to_string();
  ASSERT_TRUE(out.responder) << out.responder.error().to_string();
  EXPECT_EQ(*out.responder,
            (Accepted{identity::pubkey_hex(initiator_key_.public_key()), "lab", JoinerIntro{"box", "mid"}}));
  ASSERT_NE(joiner_subnets_.find("lab"), nullptr);
  EXPECT_EQ(joiner_subnets_.find("lab")->seed(), seed_);
  EXPECT_EQ(joiner_subnets_.find("lab")->epoch, 7u);
  EXPECT_EQ(joiner_roster_.find_member("lab", "aa")->label, "mine");
  EXPECT_EQ(joiner_roster_.find_member("other", "bb"), nullptr);
  EXPECT_TRUE(joiner_roster_.is_tombstoned("lab", "dd"));
  EXPECT_NE(joiner_roster_.find_member("lab", "dd"), nullptr);
  // After a success the entry is still there but blank: no active ceremony, no lock and no
  // failures.
  EXPECT_EQ(limiter_.entry("lab"), RateLimitEntry{});

  // A greater lease replaces; an existing subnet record stays as it was and the join still succeeds.
  responder_roster_.record_member("lab", "aa", "newer", "m-one", std::nullopt, "200", 5);
  TotpSeed other{};
  // The joiner now already holds a "lab" record with another seed at epoch 1. The join must leave
  // that record alone and still merge the roster, where lease 5 beats the joiner's 4 and replaces
  // the label "mine".
  joiner_subnets_ = {};
  (void)joiner_subnets_.push_record("lab", other, 1);
  // The code shown in the previous step, with the joiner stepping back once.
  auto again = run("lab", code(1), 1);
  ASSERT_TRUE(again.initiator) << again.initiator.error().to_string();
  EXPECT_EQ(joiner_subnets_.find("lab")->seed(), other);
  EXPECT_EQ(joiner_roster_.find_member("lab", "aa")->label, "newer");
}

TEST_F(CeremonyTest, EveryAbortEndsBothSidesWithTheirErrors) {
  // The joiner gets this one error for a wrong code, a malformed stored seed and an oversized seed
  // frame alike. The detail appears only in the responder's error.
  const auto kc = PairingError::key_confirmation();
  // One abort: how to prepare the state, what the joiner enters, the error each side must report
  // and the limiter entry for "lab" that must remain. An empty limiter_after means that no entry
  // may exist.
  struct Row {
    const char* what;
    std::function<void(CeremonyTest&)> setup;
    std::string subnet;
    std::uint64_t step_back;
    bool wrong_code;
    PairingError initiator;
    std::string responder;  // display text (the prefix for a seed too large)
    std::optional<RateLimitEntry> limiter_after;
  };
  const auto none = [](CeremonyTest&) {};
  // Spoils the stored seed but leaves the subnet record in place, so the lookup succeeds and the
  // failure comes only when the seed is used.
  const auto malformed = [](CeremonyTest& t) { t.responder_subnets_.subnets[0].seed_hex = "zz"; };
  // The limiter fields read as start of the active ceremony, end of the lock, and failures. An
  // unknown subnet creates no entry, and a refusal leaves the entry as it was: the busy one keeps
  // its start at kNow - 10 and the locked one stays at one failure. The other aborts each cost a
  // failure and lock the subnet until kNow + 1. A bad step together with a bad seed reports the
  // step, which shows the order of the two checks.
  const std::vector<Row> rows = {
      {"unknown subnet", none, "nope", 0, false, PairingError::unknown_subnet("nope"),
       "pairing rejected: unknown subnet nope", std::nullopt},
      {"busy", [](CeremonyTest& t) { (void)t.limiter_.begin("lab", kNow - 10); }, "lab", 0, false,
       PairingError::refusal(RateLimitError::busy()),
       "pairing refused: a pairing ceremony is already active for this subnet",
       RateLimitEntry{kNow - 10, 0, 0}},
      {"locked",
       [](CeremonyTest& t) {
         (void)t.limiter_.begin("lab", kNow);
         // A first failure locks for one second, so an attempt at the same kNow is told to retry
         // in 1s.
         t.limiter_.failure("lab", kNow);
       },
       "lab", 0, false, PairingError::refusal(RateLimitError::rate_limited(1)),
       "pairing refused: pairing rate-limited \xe2\x80\x94 retry in 1s",
       RateLimitEntry{std::nullopt, kNow + 1, 1}},
      {"step outside the window", none, "lab", 2, false, PairingError::step_outside_window(),
       PairingError::step_outside_window().to_string(), RateLimitEntry{std::nullopt, kNow + 1, 1}},
      {"step checked before the seed", malformed, "lab", 2, false, PairingError::step_outside_window(),
       PairingError::step_outside_window().to_string(), RateLimitEntry{std::nullopt, kNow + 1, 1}},
      {"seed unusable", malformed, "lab", 0, false, kc,
       "pairing wire protocol error: stored seed is malformed", RateLimitEntry{std::nullopt, kNow + 1, 1}},
      {"wrong code", none, "lab", 0, true, kc, kc.to_string(), RateLimitEntry{std::nullopt, kNow + 1, 1}},
      {"seed frame too large",
       [](CeremonyTest& t) {
         // The labels alone come to 300 times 200, or 60,000 bytes, which pushes the seed frame
         // over its limit. The joiner has proved its code by then but still gets no seed.
         for (int i = 0; i < 300; ++i) {
           t.responder_roster_.record_member("lab", std::to_string(i), std::string(200, 'l'), "",
                                             std::nullopt, "1", 1);
         }
       },
       "lab", 0, false, kc, "pairing wire protocol error: seed frame too large (",
       RateLimitEntry{std::nullopt, kNow + 1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CeremonyTest& t = *this;
    // Rows share one fixture, so the seed record, the limiter and the joiner's stores are rebuilt
    // before the setup runs. Otherwise the lock left by one row would refuse the next.
    t.responder_subnets_ = {};
    (void)t.responder_subnets_.push_record("lab", seed_, 7);
    t.limiter_ = {};
    t.joiner_subnets_ = {};
    t.joiner_roster_ = {};
    row.setup(t);
    std::string c = code(row.step_back);
    // Changes the last digit only, with 9 wrapping to 0, so the code keeps its length and stays
    // numeric but is certain to be wrong.
    if (row.wrong_code) c[5] = c[5] == '9' ? '0' : char(c[5] + 1);
    auto out = run(row.subnet, c, row.step_back);
    ASSERT_FALSE(out.initiator);
    EXPECT_EQ(out.initiator.error(), row.initiator) << out.initiator.error().to_string();
    ASSERT_FALSE(out.responder);
    EXPECT_EQ(out.responder.error().to_string().rfind(row.responder, 0), 0u)
        << out.responder.error().to_string();
    EXPECT_EQ(limiter_.entry("lab"), row.limiter_after);
    EXPECT_FALSE(limiter_.entry("nope"));
    // Whatever the reason for the abort, the joiner must have stored nothing.
    EXPECT_TRUE(joiner_subnets_.subnets.empty());
    EXPECT_TRUE(joiner_roster_.members.empty());
    // Keeps the rows of "other" and drops those of "lab", so members added by a setup do not reach
    // a later row.
    responder_roster_ = responder_roster_.subset_for_subnet("other");
  }
}

// A joiner that sends a Confirm the responder cannot verify (the responder's own tag echoed back).
TEST_F(CeremonyTest, ABadInitiatorTagGetsDoneFalse) {
  auto [a, b] = asyncduplex::pipe();
  DuplexPairConn cr(std::move(b), initiator_key_.public_key());
  auto fr = asio::co_spawn(
      rt_->executor(),
      accept_pairing(cr, responder_key_.public_key(), responder_subnets_, responder_roster_, limiter_, kNow),
      asio::use_future);
  // Plays the joiner by hand up to the Confirm frame. Its code and transcript are right, so the
  // tag is the only thing the responder can object to.
  auto last = rt_->block_on([&](asyncduplex::End end) -> asio::awaitable<PairResult<PairMsg>> {
    auto s = bytestream::over_pipe(std::move(end));
    auto hello = wire::hello("lab", kNow / 30, std::nullopt);
    (void)co_await wire::write_frame(*s, hello);
    auto ann = co_await wire::read_frame(*s);
    // Subnet, epoch, step and both public keys, initiator first. The epoch is known only from the
    // Announce, so the context cannot be built earlier. Both sides must use equal values or their
    // tags will not match.
    TranscriptContext ctx{"lab", std::get<wire::Announce>(ann->v).epoch, kNow / 30,
                          identity::pubkey_bytes(initiator_key_.public_key()),
                          identity::pubkey_bytes(responder_key_.public_key())};
    auto st = spake_start_initiator(ctx, code());
    auto s1 = wire::spake1(st.msg_a);
    (void)co_await wire::write_frame(*s, s1);
    auto s2 = co_await wire::read_frame(*s);
    // The tags differ by direction, so the responder's own tag must not pass as the joiner's.
    auto echo = wire::confirm(std::get<wire::Spake2>(s2->v).tag);
    (void)co_await wire::write_frame(*s, echo);
    co_return co_await wire::read_frame(*s);
  }(std::move(a)));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, PairMsg{wire::Done{false}});
  auto r = fr.get();
  EXPECT_EQ(r.error(), PairingError::key_confirmation());
  // A bad tag is charged like a wrong guess.
  EXPECT_EQ(limiter_.entry("lab")->failures, 1u);
}

TEST_F(CeremonyTest, StreamAndPeerFailures) {
  // An Abort where the joiner expects Seed, and a responder that sees anything but Hello.
  auto [a, b] = asyncduplex::pipe();
  DuplexPairConn cr(std::move(b), initiator_key_.public_key());
  auto fr = asio::co_spawn(
      rt_->executor(),
      accept_pairing(cr, responder_key_.public_key(), responder_subnets_, responder_roster_, limiter_, kNow),
      asio::use_future);
  // Sends a well-formed frame of the wrong type, so the responder fails on the order of messages
  // and not on decoding.
  rt_->block_on([](asyncduplex::End end) -> asio::awaitable<void> {
    auto s = bytestream::over_pipe(std::move(end));
    auto body = wire::announce(1);
    (void)co_await wire::write_frame(*s, body);
  }(std::move(a)));
  EXPECT_EQ(fr.get().error().to_string(), "pairing wire protocol error: expected Hello, got Announce");

  // A peer whose id is not a usable key.
  auto [c, d] = asyncduplex::pipe();
  DuplexPairConn bad(std::move(c), identity::Bytes32{});
  auto r = rt_->block_on(run_initiator(bad, initiator_key_.public_key(), "lab", code(), joiner_subnets_,
                                       joiner_roster_, kNow, 0, std::nullopt));
  EXPECT_EQ(r.error().to_string(),
            "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
  // No stream to open, and a responder that hangs up at once.
  auto r2 = rt_->block_on(run_initiator(bad, initiator_key_.public_key(), "lab", code(), joiner_subnets_,
                                        joiner_roster_, kNow, 0, std::nullopt));
  // The earlier run took the only stream this connection had. The peer id is still unusable, yet
  // the error is about the stream, so the stream is opened before the id is checked.
  EXPECT_EQ(r2.error().to_string(), "pairing wire io: open_bi: no stream");
  auto [e, f] = asyncduplex::pipe();
  { auto gone = std::move(f); }
  // The other end was destroyed with the block above, so the first write, the length of the Hello
  // frame, already fails. Only the beginning of the text is compared because the rest comes from
  // the pipe.
  DuplexPairConn lone(std::move(e), responder_key_.public_key());
  auto r3 = rt_->block_on(run_initiator(lone, initiator_key_.public_key(), "lab", code(), joiner_subnets_,
                                        joiner_roster_, kNow, 0, std::nullopt));
  EXPECT_EQ(r3.error().to_string().rfind("pairing wire io: write len: ", 0), 0u) << r3.error().to_string();
}

// The transport's id is checked where it enters: a small-order id and a valid key with a torsion
// component are both refused, by either side, before anything is sent.
TEST_F(CeremonyTest, APeerIdThatIsNotAKeyIsRefusedBySide) {
  identity::Bytes32 order_two{};  // (0, -1)
  // The little-endian encoding of y = -1. With p = 2^255 - 19 that is 2^255 - 20: lowest byte
  // 0xec, then 0xff bytes, and 0x7f at the top because the sign bit of x is clear. The point has
  // order two.
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  identity::Bytes32 torsioned{};
  // A real public key plus the order-two point is still on the curve and is not of small order, so
  // a check for small order alone would let it through. libsodium returns 0 when both inputs are
  // valid points.
  ASSERT_EQ(
      crypto_core_ed25519_add(torsioned.data(), identity::pubkey_bytes(responder_key_.public_key()).data(),
                              order_two.data()),
      0);
  const std::string want = "pairing wire protocol error: invalid remote id: invalid ed25519 public key";
  for (const auto& [what, id] : std::vector<std::pair<const char*, identity::Bytes32>>{
           {"small order", identity::Bytes32{}}, {"torsion component", torsioned}}) {
    SCOPED_TRACE(what);
    auto [a, b] = asyncduplex::pipe();
    DuplexPairConn joiner(std::move(a), id);
    auto ri = rt_->block_on(run_initiator(joiner, initiator_key_.public_key(), "lab", code(), joiner_subnets_,
                                          joiner_roster_, kNow, 0, std::nullopt));
    EXPECT_EQ(ri.error().to_string(), want);

    auto [c, d] = asyncduplex::pipe();
    DuplexPairConn responder(std::move(d), id);
    auto fr = asio::co_spawn(rt_->executor(),
                             accept_pairing(responder, responder_key_.public_key(), responder_subnets_,
                                            responder_roster_, limiter_, kNow),
                             asio::use_future);
    // Sends a correct Hello, so the peer id is the only reason left for the responder to refuse.
    auto reply = rt_->block_on([](asyncduplex::End end) -> asio::awaitable<PairResult<PairMsg>> {
      auto s = bytestream::over_pipe(std::move(end));
      auto hello = wire::hello("lab", kNow / 30, std::nullopt);
      (void)co_await wire::write_frame(*s, hello);
      co_return co_await wire::read_frame(*s);
    }(std::move(c)));
    EXPECT_EQ(fr.get().error().to_string(), want);
    EXPECT_FALSE(reply);  // no Announce: the responder dropped the stream
    // The refusal comes before the limiter is asked, so a bad id neither occupies nor locks the
    // subnet.
    EXPECT_FALSE(limiter_.entry("lab"));
  }
}

// A joiner that stops answering ends the responder's ceremony within one step. Before its Spake1 it has
// tried no code, so the subnet is let go unlocked; after it, the attempt counts as a failed guess.
TEST_F(CeremonyTest, AStalledJoinerEndsWithinOneStep) {
  using namespace std::chrono_literals;
  // Says how far the joiner goes before it falls silent, and what the responder must then report
  // and leave in the limiter.
  struct Case {
    const char* name;
    bool send_spake1;
    std::string error;
    RateLimitEntry limiter_after;
  };
  // The 50 ms bound is real time, while the lock is reckoned from the fixed kNow passed in, so it
  // ends at kNow + 1 however long the wait took.
  const std::vector<Case> cases = {
      {"silent after Hello", false, "pairing stalled: no Spake1 within 0.05s", RateLimitEntry{}},
      {"silent after Spake1", true, "pairing stalled: no Confirm within 0.05s",
       RateLimitEntry{std::nullopt, kNow + 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limiter_ = {};
    auto [a, b] = asyncduplex::pipe();
    DuplexPairConn cr(std::move(b), initiator_key_.public_key());
    auto fr = asio::co_spawn(rt_->executor(),
                             accept_pairing(cr, responder_key_.public_key(), responder_subnets_,
                                            responder_roster_, limiter_, kNow, 50ms),
                             asio::use_future);
    // The joiner's end stays open and silent until the responder has given up.
    auto joiner = bytestream::over_pipe(std::move(a));
    // Borrows the stream from outside, so the end of this coroutine does not close it. A closed
    // stream would give the responder a read error instead of the stall under test.
    rt_->block_on([&]() -> asio::awaitable<void> {
      auto hello = wire::hello("lab", kNow / 30, std::nullopt);
      (void)co_await wire::write_frame(*joiner, hello);
      auto ann = co_await wire::read_frame(*joiner);
      // In the first case the joiner stops after the Announce, which leaves the responder waiting
      // for Spake1.
      if (!c.send_spake1 || !ann) co_return;
      TranscriptContext ctx{"lab", std::get<wire::Announce>(ann->v).epoch, kNow / 30,
                            identity::pubkey_bytes(initiator_key_.public_key()),
                            identity::pubkey_bytes(responder_key_.public_key())};
      // Only the message is needed. The rest of the state would serve for the Confirm, which is
      // never sent.
      auto s1 = wire::spake1(spake_start_initiator(ctx, code()).msg_a);
      (void)co_await wire::write_frame(*joiner, s1);
    }());
    auto r = fr.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(limiter_.entry("lab"), c.limiter_after);
  }
}

TEST_F(CeremonyTest, SeedAfterAbortIsAProtocolError) {
  auto [a, b] = asyncduplex::pipe();
  DuplexPairConn ci(std::move(a), responder_key_.public_key());
  // A responder that follows Done(true) with an Abort instead of Seed.
  // Named: the coroutine refers to the closure's captures, which must outlive it.
  auto fake = [&](asyncduplex::End end) -> asio::awaitable<void> {
    auto s = bytestream::over_pipe(std::move(end));
    auto hello = co_await wire::read_frame(*s);
    auto step = std::get<wire::Hello>(hello->v).step;
    // Must agree with what the real initiator derives: the step comes from its Hello, and 7 is the
    // epoch announced below. Any difference would end the run at the tag check, before Done and
    // Abort are reached.
    TranscriptContext ctx{"lab", 7, step, identity::pubkey_bytes(initiator_key_.public_key()),
                          identity::pubkey_bytes(responder_key_.public_key())};
    auto ann = wire::announce(7);
    (void)co_await wire::write_frame(*s, ann);
    auto s1 = co_await wire::read_frame(*s);
    // Uses the seed behind the joiner's code, so the tag in Spake2 verifies and the joiner goes on
    // to send its Confirm, which is read and ignored.
    auto st = spake_respond(ctx, totp_code(seed_, step), std::get<wire::Spake1>(s1->v).msg);
    auto s2 = wire::spake2(st->msg_b, st->tag);
    (void)co_await wire::write_frame(*s, s2);
    (void)co_await wire::read_frame(*s);
    auto done = wire::done(true);
    (void)co_await wire::write_frame(*s, done);
    (void)co_await send_abort(*s, AbortReason::CannotServe, 0);
  };
  auto fr = asio::co_spawn(rt_->executor(), fake(std::move(b)), asio::use_future);
  auto r = rt_->block_on(run_initiator(ci, initiator_key_.public_key(), "lab", code(), joiner_subnets_,
                                       joiner_roster_, kNow, 0, std::nullopt));
  // Waits for the fake responder, and would rethrow an exception from it.
  fr.get();
  EXPECT_EQ(r.error().to_string(), "pairing wire protocol error: expected Seed, got Abort");
  EXPECT_TRUE(joiner_subnets_.subnets.empty());
}

TEST_F(CeremonyTest, CompletesOverLoopbackQuic) {
  // Each endpoint is bound with the key its side uses in the ceremony. The ids reported by QUIC
  // must be those keys, because they go into the transcript on both sides.
  auto bind = [&](const identity::SigningKey& k) {
    auto e = rt_->block_on(endpoint::bind_endpoint(k, endpoint::RelaySetting::disabled(), true,
                                                   {std::string(endpoint::ALPN_PAIR)},
                                                   endpoint::BindMode::LoopbackOnly, 0));
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  };
  auto responder_ep = bind(responder_key_);
  auto joiner_ep = bind(initiator_key_);
  auto addr = endpoint::endpoint_addr(responder_ep);
  // Takes one connection and answers the ceremony on it. Transport failures are turned into
  // PairingError so that they show up in the result the test prints.
  auto respond = [&]() -> asio::awaitable<PairResult<Accepted>> {
    auto inc = co_await endpoint::accept_next(responder_ep);
    if (!inc) co_return tl::unexpected(PairingError::io("no incoming"));
    auto conn = co_await inc->accept();
    if (!conn) co_return tl::unexpected(PairingError::io(conn.error().text));
    auto pc = quic_pair_conn(*conn);
    auto r = co_await accept_pairing(*pc, responder_key_.public_key(), responder_subnets_, responder_roster_,
                                     limiter_, kNow);
    // Keep the connection until the joiner has read everything.
    (void)co_await conn->closed();
    co_return r;
  };
  auto fr = asio::co_spawn(rt_->executor(), respond(), asio::use_future);
  // A temporary closure is enough here: it lives until the end of the full statement, and block_on
  // has finished by then. The responder's closure is named because its coroutine runs on past the
  // statement that starts it.
  auto ri = rt_->block_on([&]() -> asio::awaitable<PairResult<void>> {
    auto conn = co_await endpoint::connect_endpoint(joiner_ep, addr, endpoint::ALPN_PAIR);
    if (!conn) co_return tl::unexpected(PairingError::io(conn.error().to_string()));
    auto pc = quic_pair_conn(*conn);
    auto r = co_await run_initiator(*pc, initiator_key_.public_key(), "lab", code(), joiner_subnets_,
                                    joiner_roster_, kNow, 0, std::nullopt);
    // The pairing wrapper is released before the connection is closed. The close is what lets the
    // responder's wait on closed() end, so without it the future below would not be ready
    // promptly.
    pc.reset();
    conn->close(0, "done");
    co_return r;
  }());
  ASSERT_TRUE(ri) << ri.error().to_string();
  auto rr = fr.get();
  ASSERT_TRUE(rr) << rr.error().to_string();
  // The responder learns the joiner's key from the connection, so this ties the accepted identity
  // to the one QUIC authenticated.
  EXPECT_EQ(rr->joiner_hex, identity::pubkey_hex(initiator_key_.public_key()));
  EXPECT_EQ(joiner_subnets_.find("lab")->seed(), seed_);
  EXPECT_NE(joiner_roster_.find_member("lab", "aa"), nullptr);
  responder_ep.close();
  joiner_ep.close();
}

}  // namespace
}  // namespace kiv::pairing
