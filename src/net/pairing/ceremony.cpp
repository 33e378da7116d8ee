/*
 * Runs the pairing exchange in which a joiner proves it knows a short-lived code and receives the
 * subnet's seed and roster. The frames go Hello, Announce, Spake1, Spake2, Confirm, Done, Seed:
 * run_initiator sends the first, third and fifth, and run_responder answers with the others. The
 * responder releases the seed only after the joiner's Confirm verifies. On the accepting side
 * read_opening takes the stream and Hello, then accept_opened looks up the subnet, asks the rate
 * limiter for admission, runs the responder and reports the outcome back to the limiter.
 */
#include "net/pairing/ceremony.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames whose callee frames it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "net/pairing/spake.hpp"
#include "net/pairing/totp.hpp"
#include "net/pairing/transcript.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/ioerror.hpp"

namespace kiv::pairing {
namespace {

// An unusable peer key becomes a protocol error here, so the callers can put the key into the
// transcript without checking it again.
PairResult<identity::VerifyingKey> remote_key(const PairConn& conn) {
  const auto& k = conn.remote_key();
  if (!k) return tl::unexpected(PairingError::protocol("invalid remote id: " + k.error().to_string()));
  return *k;
}

// Sends an abort and returns `cause`, or the abort write's error in its place.
asio::awaitable<PairingError> abort_with(bytestream::ByteStream& stream, AbortReason reason,
                                         std::uint64_t value, PairingError cause) {
  auto w = co_await send_abort(stream, reason, value);
  if (!w) co_return w.error();
  co_return cause;
}

// One step of the responder within its bound.
template <class T>
asio::awaitable<PairResult<T>> within(std::chrono::milliseconds bound, std::string_view stalled,
                                      asio::awaitable<PairResult<T>> op) {
  // Two results are nested: the outer one is empty when the bound ran out, the inner one is the
  // operation's own success or error and is passed on unchanged.
  auto r = co_await asyncrt::bounded(bound, std::move(op));
  if (!r)
    co_return tl::unexpected(
        PairingError::stalled(fmt::format("{} within {}s", stalled, seconds_text(bound))));
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<PairResult<void>> send_abort(bytestream::ByteStream& stream, AbortReason reason,
                                             std::uint64_t value) {
  auto body = wire::abort(static_cast<std::uint8_t>(reason), value);
  // Only the write decides the outcome; the result of closing the stream afterwards is ignored.
  KIV_CO_TRY(co_await wire::write_frame(stream, body));
  (void)co_await stream.finish();
  co_return PairResult<void>{};
}

void merge_roster(roster::RosterStore& roster, std::string_view subnet,
                  std::vector<roster::RosterEntry> members,
                  const std::vector<roster::Tombstone>& tombstones) {
  for (auto& m : members) {
    // The entry's own subnet field came from the peer. Overwriting it confines the merge to the
    // subnet just paired, whatever the peer wrote there.
    m.subnet = std::string(subnet);
    (void)roster.upsert_member(std::move(m));
  }
  for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

// Joiner's side. Nothing is stored until the responder has proved it knows the code, Done says ok
// and the Seed has arrived, so an earlier failure leaves both stores untouched.
asio::awaitable<PairResult<void>> run_initiator(PairConn& conn, const identity::VerifyingKey& own_key,
                                                std::string subnet, std::string code,
                                                subnet::SubnetStore& subnets, roster::RosterStore& roster,
                                                std::uint64_t now, std::uint64_t step_back,
                                                std::optional<JoinerIntro> intro) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return tl::unexpected(PairingError::io("open_bi: " + opened.error()));
  auto stream = std::move(*opened);
  KIV_CO_TRY(auto responder_key, remote_key(conn));

  const std::uint64_t own_step = now / TOTP_STEP_SECS;
  // `step_back` selects an earlier code. The values are unsigned, so the subtraction is guarded:
  // own step 5 with step_back 1 gives 4, while own step 0 with step_back 1 gives 0 instead of
  // wrapping to a huge number.
  const std::uint64_t step = own_step > step_back ? own_step - step_back : 0;
  auto hello = wire::hello(subnet, step, intro);
  KIV_CO_TRY(co_await wire::write_frame(*stream, hello));

  KIV_CO_TRY(auto m1, co_await wire::read_frame(*stream));
  // The responder may refuse with an Abort in place of the message due here, so that is tested
  // first and turned into the matching error.
  if (auto* a = std::get_if<wire::Abort>(&m1.v))
    co_return tl::unexpected(abort_to_error(a->reason, a->value, subnet));
  auto* announce = std::get_if<wire::Announce>(&m1.v);
  if (!announce) co_return tl::unexpected(unexpected_msg("Announce", m1));

  // Both sides must build the same context or the confirmation tags will not match. The order is
  // initiator key, then responder key, on either side; the epoch is the one announced, and the
  // step is the one sent in Hello.
  TranscriptContext ctx{subnet, announce->epoch, step, identity::pubkey_bytes(own_key),
                        identity::pubkey_bytes(responder_key)};
  auto st = spake_start_initiator(ctx, code);
  auto s1 = wire::spake1(st.msg_a);
  KIV_CO_TRY(co_await wire::write_frame(*stream, s1));

  KIV_CO_TRY(auto m2, co_await wire::read_frame(*stream));
  if (auto* a = std::get_if<wire::Abort>(&m2.v))
    co_return tl::unexpected(abort_to_error(a->reason, a->value, subnet));
  auto* s2 = std::get_if<wire::Spake2>(&m2.v);
  if (!s2) co_return tl::unexpected(unexpected_msg("Spake2", m2));
  // Checks the responder's tag as well as computing the joiner's own. A responder that used
  // another code or context fails here, before Confirm is sent, and is told by an Abort.
  auto fin = spake_finish_initiator(st, s2->msg, s2->tag);
  if (!fin) {
    auto err = co_await abort_with(*stream, AbortReason::KeyConfirmationFailed, 0,
                                   PairingError::from_spake(fin.error()));
    co_return tl::unexpected(err);
  }

  auto confirm = wire::confirm(fin->tag);
  // Confirm is the last frame the joiner sends, so its sending side is finished next and only
  // reads follow.
  KIV_CO_TRY(co_await wire::write_frame(*stream, confirm));
  (void)co_await stream->finish();

  KIV_CO_TRY(auto m3, co_await wire::read_frame(*stream));
  if (auto* a = std::get_if<wire::Abort>(&m3.v))
    co_return tl::unexpected(abort_to_error(a->reason, a->value, subnet));
  auto* done = std::get_if<wire::Done>(&m3.v);
  if (!done) co_return tl::unexpected(unexpected_msg("Done", m3));
  if (!done->ok) co_return tl::unexpected(PairingError::key_confirmation());

  // No Abort is looked for here: the responder settles whatever could make it refuse before it
  // sends Done(true), and the Seed follows directly.
  KIV_CO_TRY(auto m4, co_await wire::read_frame(*stream));
  auto* seed = std::get_if<wire::Seed>(&m4.v);
  if (!seed) co_return tl::unexpected(unexpected_msg("Seed", m4));

  auto pushed = subnets.push_record(subnet, seed->seed, seed->epoch);
  // A seed already in the store is no failure: pairing again for the same subnet still goes on to
  // merge the roster.
  if (!pushed && pushed.error().kind != subnet::SubnetError::Kind::AlreadyExists) {
    co_return tl::unexpected(PairingError::protocol("seed store: " + pushed.error().to_string()));
  }
  merge_roster(roster, subnet, std::move(seed->members), seed->tombstones);
  co_return PairResult<void>{};
}

// Responder's side, working on values already copied into `in`. `in.step` is a duration, not a
// code step: it bounds each of the six frame waits of a successful run separately, so a slow
// joiner can take several times that long in total. `code_tried` may be null; otherwise it tells
// the caller whether a Spake1 arrived, even when the run fails later.
asio::awaitable<PairResult<void>> run_responder(bytestream::ByteStream& stream, const ResponderInputs& in,
                                                bool* code_tried) {
  const std::uint64_t own_step = in.now / TOTP_STEP_SECS;
  // The joiner picks the step, so it must lie close to this side's clock before a code is computed
  // for it; otherwise codes from long ago would be accepted.
  if (!step_in_window(own_step, in.hello_step)) {
    auto err =
        co_await abort_with(stream, AbortReason::StepOutsideWindow, 0, PairingError::step_outside_window());
    co_return tl::unexpected(err);
  }
  if (!in.seed) {
    auto err = co_await abort_with(stream, AbortReason::CannotServe, 0,
                                   PairingError::protocol("stored seed is malformed"));
    co_return tl::unexpected(err);
  }
  // Uses the joiner's step, not `own_step`: with clocks one step apart, say 100 and 101, both
  // sides still compute the same code when the window admits it.
  const std::string code = totp_code(*in.seed, in.hello_step);
  TranscriptContext ctx{in.subnet, in.epoch, in.hello_step, in.initiator_key, in.own_key};
  auto announce = wire::announce(in.epoch);
  KIV_CO_TRY(co_await within(in.step, "Announce not sent", wire::write_frame(stream, announce)));

  KIV_CO_TRY(auto m1, co_await within(in.step, "no Spake1", wire::read_frame(stream)));
  // An Abort from the joiner ends the run as a failed key confirmation, the same result a wrong
  // code gives.
  if (std::holds_alternative<wire::Abort>(m1.v)) co_return tl::unexpected(PairingError::key_confirmation());
  auto* s1 = std::get_if<wire::Spake1>(&m1.v);
  if (!s1) co_return tl::unexpected(unexpected_msg("Spake1", m1));
  // Set before the message is processed, so from here on a joiner that goes silent is counted as
  // having used up a guess.
  if (code_tried != nullptr) *code_tried = true;
  auto st = spake_respond(ctx, code, s1->msg);
  if (!st) {
    auto err = co_await abort_with(stream, AbortReason::CannotServe, 0, PairingError::from_spake(st.error()));
    co_return tl::unexpected(err);
  }
  auto s2 = wire::spake2(st->msg_b, st->tag);
  KIV_CO_TRY(co_await within(in.step, "Spake2 not sent", wire::write_frame(stream, s2)));

  KIV_CO_TRY(auto m2, co_await within(in.step, "no Confirm", wire::read_frame(stream)));
  // This is the usual sign of a wrong code: the joiner found that the Spake2 tag did not match and
  // sent an Abort instead of Confirm.
  if (std::holds_alternative<wire::Abort>(m2.v)) co_return tl::unexpected(PairingError::key_confirmation());
  auto* confirm = std::get_if<wire::Confirm>(&m2.v);
  if (!confirm) co_return tl::unexpected(unexpected_msg("Confirm", m2));

  // The gate in front of the seed. A mismatch is answered with Done(false), which the joiner reads
  // as a failed key confirmation, and no Seed is written.
  if (!spake_verify_confirm(*st, confirm->tag)) {
    auto done = wire::done(false);
    KIV_CO_TRY(co_await within(in.step, "Done not sent", wire::write_frame(stream, done)));
    (void)co_await stream.finish();
    co_return tl::unexpected(PairingError::key_confirmation());
  }
  // Encoded before Done: a Seed the joiner's reader would refuse must not follow a Done(true).
  auto seed = wire::seed(*in.seed, in.epoch, in.subset.members, in.subset.tombstones);
  // The joiner is still waiting for Done at this point and accepts an Abort there; after
  // Done(true) it would accept nothing but a Seed.
  if (seed.size() > MAX_FRAME_LEN) {
    auto err = co_await abort_with(
        stream, AbortReason::CannotServe, 0,
        PairingError::protocol(fmt::format("seed frame too large ({} bytes)", seed.size())));
    co_return tl::unexpected(err);
  }
  auto done = wire::done(true);
  KIV_CO_TRY(co_await within(in.step, "Done not sent", wire::write_frame(stream, done)));
  KIV_CO_TRY(co_await within(in.step, "Seed not sent", wire::write_frame(stream, seed)));
  (void)co_await stream.finish();
  co_return PairResult<void>{};
}

// Keeps the stream together with its Hello, so that the rest of the exchange continues on the
// stream the joiner opened. A first frame of another kind, an Abort included, is an error.
asio::awaitable<PairResult<Opening>> read_opening(PairConn& conn) {
  auto accepted = co_await conn.accept_bi();
  if (!accepted) co_return tl::unexpected(PairingError::io("accept_bi: " + accepted.error()));
  auto stream = std::move(*accepted);
  KIV_CO_TRY(auto m, co_await wire::read_frame(*stream));
  auto* hello = std::get_if<wire::Hello>(&m.v);
  if (!hello) co_return tl::unexpected(unexpected_msg("Hello", m));
  co_return Opening{std::move(stream), std::move(*hello)};
}

// Reads the opening and serves it in one call. An opening that fails returns before the limiter is
// asked, so it does not count as an attempt.
asio::awaitable<PairResult<Accepted>> accept_pairing(PairConn& conn, const identity::VerifyingKey& own_key,
                                                     const subnet::SubnetStore& subnets,
                                                     const roster::RosterStore& roster, RateLimiter& limiter,
                                                     std::uint64_t now, std::chrono::milliseconds step) {
  KIV_CO_TRY(auto opening, co_await read_opening(conn));
  co_return co_await accept_opened(conn, std::move(opening), own_key, subnets, roster, limiter, now, step);
}

asio::awaitable<PairResult<Accepted>> accept_opened(PairConn& conn, Opening opening,
                                                    const identity::VerifyingKey& own_key,
                                                    const subnet::SubnetStore& subnets,
                                                    const roster::RosterStore& roster, RateLimiter& limiter,
                                                    std::uint64_t now, std::chrono::milliseconds step) {
  auto stream = std::move(opening.stream);
  KIV_CO_TRY(auto initiator_key, remote_key(conn));
  // Points into `opening`, a by-value parameter that lives in the coroutine's frame, so it stays
  // valid across the awaits below. Only the stream has been moved out.
  const wire::Hello* hello = &opening.hello;

  // `rec` points into the store; the epoch and seed are taken from it before the next await on the
  // path that goes on, so the run does not depend on the record staying in place.
  const subnet::SubnetRecord* rec = subnets.find(hello->subnet);
  // Unknown names are refused before the limiter is asked, so invented subnets never reach it.
  if (!rec) {
    auto err = co_await abort_with(*stream, AbortReason::UnknownSubnet, 0,
                                   PairingError::unknown_subnet(hello->subnet));
    co_return tl::unexpected(err);
  }
  // Once admitted, the attempt must be closed: the returns below are each preceded by one of
  // release, failure or success for this subnet.
  auto admitted = limiter.begin(hello->subnet, now);
  if (!admitted) {
    const RateLimitError refusal = admitted.error();
    const AbortReason reason =
        refusal.kind == RateLimitError::Kind::Busy ? AbortReason::Busy : AbortReason::RateLimited;
    // The abort carries the limiter's waiting time, so the joiner learns how long to hold off.
    auto err = co_await abort_with(*stream, reason, refusal.retry_after_secs, PairingError::refusal(refusal));
    co_return tl::unexpected(err);
  }

  ResponderInputs in;
  in.subnet = hello->subnet;
  in.epoch = rec->epoch;
  in.seed = rec->seed();
  in.subset = roster.subset_for_subnet(hello->subnet);
  in.hello_step = hello->step;
  in.initiator_key = identity::pubkey_bytes(initiator_key);
  in.own_key = identity::pubkey_bytes(own_key);
  in.now = now;
  in.step = step;
  bool code_tried = false;
  auto r = co_await run_responder(*stream, in, &code_tried);
  if (!r) {
    // A joiner gone silent before Spake1 has guessed nothing; a lock for it would only shut others out.
    if (r.error().kind == PairingError::Kind::Stalled && !code_tried) {
      limiter.release(in.subnet);
    } else {
      // Counts as a failure whatever else went wrong: a wrong code, a step outside the window, a
      // stall after Spake1, but also an I/O error or a seed this side could not serve.
      limiter.failure(in.subnet, now);
    }
    co_return tl::unexpected(r.error());
  }
  limiter.success(in.subnet);
  // The roster is const here, so the joiner has not been added to it; the caller gets the key,
  // subnet and intro it would need for that.
  co_return Accepted{identity::pubkey_hex(initiator_key), in.subnet, hello->intro};
}

}  // namespace kiv::pairing
