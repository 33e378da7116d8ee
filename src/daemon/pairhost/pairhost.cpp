/*
 * Carries a node through either side of a pairing, from the connection to the records on disk. A
 * joiner dials, runs the exchange into empty scratch stores, at most twice, then merges them into
 * freshly loaded ones and closes with a reason that tells whether saving worked. A responder reads
 * the opening, takes the pairing lock, checks the source address, runs the exchange and writes
 * records only after a confirmation. Both sides end in a plain synchronous function that loads,
 * changes and saves under one mutex, so no await belongs inside those steps.
 */
#include "daemon/pairhost/pairhost.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames whose callee frames it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "daemon/pairhost/machineid.hpp"
#include "daemon/pairhost/registryhost.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/stream.hpp"
#include "platform/async/asyncrt.hpp"
#include "platform/ioerror.hpp"
#include "store/attachment.hpp"
#include "store/epoch.hpp"
#include "store/nodeid.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"

namespace kiv::pairhost {

namespace {

using pairing::PairingError;
using pairing::PairSettings;
using JoinResult = tl::expected<std::string, PairFailure>;

// Bytes that do not form a valid verifying key are hex-encoded as they are, so callers get a
// string in either case and need no error path.
std::string hex_of(const identity::Bytes32& id) {
  auto k = identity::verifying_key_from_bytes(id);
  if (k) return identity::pubkey_hex(*k);
  return identity::hex_encode(std::span<const std::uint8_t>(id));
}

// An empty connection gives no address. save_peer_addr_seed and upsert_roster_joiner then do
// nothing, while record_joiner still adds its entry, without an address.
std::optional<json::Value> remote_addr_json(const endpoint::Connection& conn) {
  if (!conn) return std::nullopt;
  return endpoint::to_json(endpoint::remote_endpoint_addr(conn));
}

// What one bounded ceremony run ended with.
struct TimedOut {};
using InitiatorRun = std::variant<std::monostate, TimedOut, PairingError>;

// Reduces two layers of failure to one variant: monostate for success, TimedOut when the limit
// passed, or the ceremony's own error. The stores are taken by reference and filled during the
// run, so they must outlive the await; the caller keeps them in its own coroutine frame.
asio::awaitable<InitiatorRun> run_initiator_bounded(endpoint::Connection conn, identity::VerifyingKey own_key,
                                                    std::string subnet, std::string code,
                                                    subnet::SubnetStore& subnets, roster::RosterStore& roster,
                                                    std::uint64_t now, std::uint64_t step_back,
                                                    std::optional<pairing::JoinerIntro> intro,
                                                    std::chrono::milliseconds limit) {
  auto pc = pairing::quic_pair_conn(conn);
  // The outer expected tells whether the limit held, the inner one how the ceremony ended, so the
  // outer one has to be tested first.
  auto r = co_await asyncrt::bounded(
      limit, pairing::run_initiator(*pc, own_key, std::move(subnet), std::move(code), subnets, roster, now,
                                    step_back, std::move(intro)));
  if (!r) co_return InitiatorRun(TimedOut{});
  if (!*r) co_return InitiatorRun(std::move(r->error()));
  co_return InitiatorRun(std::monostate{});
}

// A responder busy with another ceremony closes with its own code before the ceremony starts; the joiner
// only sees a transport failure, so the close itself says what happened.
asio::awaitable<bool> closed_as_busy(endpoint::Connection conn) {
  // The close may arrive slightly after the transport error, hence the short wait. When no close
  // is seen within the second, the answer is false and the caller reports the original error.
  auto info = co_await asyncrt::bounded(std::chrono::seconds(1), conn.closed());
  co_return info && info->kind == quic::CloseInfo::Kind::PeerApplication && info->code == PAIRING_BUSY_CODE;
}

// The intro is all or nothing: with either the label or the machine id missing, none is sent, and
// the responder then has no machine id to look for older entries with.
std::optional<pairing::JoinerIntro> own_intro() {
  auto label = nodeid::machine_label();
  auto mid = machineid::machine_id();
  if (!label || !mid) return std::nullopt;
  return pairing::JoinerIntro{std::move(*label), std::move(*mid)};
}

// The joiner's step 7 on freshly loaded stores: what the ceremony brought in `got_*`, then the
// responder's entry, the saves and the own entries.
JoinResult save_joined(const endpoint::Connection& conn, const std::string& subnet_name,
                       const subnet::SubnetStore& got_subnets, const roster::RosterStore& got_roster,
                       const std::string& own_hex, std::uint64_t now, const PairSettings& settings) {
  MutexLock lk(identity_records_mutex());
  save_peer_addr_seed(conn, hex_of(conn.remote_id()), settings);
  auto subnets = subnet::SubnetStore::load();
  auto roster = roster::RosterStore::load();
  // A subnet record already on disk is kept; the received one is added only when the name is
  // absent, so joining again does not create a duplicate.
  if (subnets.find(subnet_name) == nullptr) {
    if (const auto* rec = got_subnets.find(subnet_name)) subnets.subnets.push_back(*rec);
  }
  // The merge comes before the upsert: if the received roster already lists the responder, the
  // upsert finds that entry and only refreshes its address with the one seen on this connection.
  pairing::merge_roster(roster, subnet_name, got_roster.members, got_roster.tombstones);
  upsert_roster_joiner(roster, subnet_name, conn, now);
  // The subnet record is written before the roster. If this save fails, the function returns with
  // the roster on disk untouched, so no members are stored for a subnet whose record was not.
  if (auto s = subnets.save(); !s)
    return tl::unexpected(PairFailure::other("seed save: " + s.error().to_string()));
  // Runs after the new subnet was added to `subnets`, since own entries are written for the
  // records in that store; earlier, the subnet just joined would be left out.
  record_self_in_roster(roster, subnets, own_hex, now);
  if (auto s = roster.save(); !s)
    return tl::unexpected(PairFailure::other("roster save: " + s.error().to_string()));
  return fmt::format("joined subnet '{}'", subnet_name);
}

// The responder's records after an accepted ceremony, on freshly loaded stores.
void save_accepted(const endpoint::Connection& conn, const pairing::Accepted& acc, const std::string& own_hex,
                   std::uint64_t now, const PairSettings& settings) {
  MutexLock lk(identity_records_mutex());
  save_peer_addr_seed(conn, acc.joiner_hex, settings);
  auto subnets = subnet::SubnetStore::load();
  // The filtered copy only decides which subnets get an own entry below. It is not saved here, so
  // the subnet file keeps its full content.
  attachment::AttachmentStore::load().retain_attached(subnets);
  auto roster = roster::RosterStore::load();
  record_self_in_roster(roster, subnets, own_hex, now);
  // Eviction compares machine ids, so it needs the intro. It works on the roster in memory, as do
  // the tombstone removal and the new entry after it, and the one save below writes all three
  // together.
  if (acc.intro) {
    registryhost::EvictHooks hooks;
    if (settings.log) hooks.log = settings.log;
    (void)registryhost::evict_rekeyed_machine(roster, acc.subnet, acc.joiner_hex,
                                              registry::JoinerIntro{acc.intro->label, acc.intro->machine_id},
                                              perch::identity_dir() / "registry", hooks);
  }
  (void)roster.clear_tombstone(acc.subnet, acc.joiner_hex);
  record_joiner(roster, acc.subnet, acc.joiner_hex, acc.intro, conn, now);
  // The joiner already holds the seed at this point, so a failed save cannot be turned into a
  // refusal and is only logged.
  if (auto s = roster.save(); s) {
    settings.line(fmt::format("PAIRED: joiner {} recorded in subnet '{}'", acc.joiner_hex,
                              pairing::log_text(acc.subnet)));
  } else {
    settings.line("PAIRING_ROSTER_SAVE_FAIL: " + pairing::log_text(s.error().to_string()));
  }
}

// Whether the joiner holds the seed: its transport acknowledged every byte of the last messages, or it
// closed saying it joined. A joiner still heard from is waited for, so an outage shorter than `wait` is
// waited out; one silent for `wait` never confirmed.
asio::awaitable<bool> joiner_confirmed(endpoint::Connection conn, std::chrono::milliseconds wait,
                                       std::chrono::milliseconds at_most) {
  bool confirmed = false;
  tl::expected<bool, asyncrt::BoundElapsed> acked(false);
  std::optional<quic::CloseInfo> info;
  // A joiner that is heard from is waited for, but never past `at_most`: the pairing lock is held meanwhile.
  const auto until = std::chrono::steady_clock::now() + at_most;
  // Each round waits for the acknowledgements for at most `wait`, cut to what is left of
  // `at_most`. With 5 s and 60 s, a round starting at 58 s gets 2 s. Rounding up and the 1 ms
  // floor keep the bound positive at the very end; `wait` must itself be at least 1 ms for the
  // clamp to be valid.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    acked = co_await asyncrt::bounded(std::clamp(left, std::chrono::milliseconds(1), wait), conn.all_acked());
    if (acked) break;
    const auto now = std::chrono::steady_clock::now();
    // A round that ran out is repeated as long as the peer was heard from within `wait`. Leaving
    // here keeps the elapsed error in `acked`, which counts as not confirmed.
    if (now - conn.heard_with_probe_round() >= wait || now >= until) break;
  }
  confirmed = acked && *acked;
  // The wait ended in time but not everything was acknowledged, so the close decides. Code 0 alone
  // proves nothing: the joiner also closes with 0 and "retry" after a wrong code, or with 0 and an
  // empty reason when saving failed. The reason must match as well.
  if (acked && !*acked) {
    info = co_await conn.close_info();
    confirmed = info && info->kind == quic::CloseInfo::Kind::PeerApplication && info->code == 0 &&
                info->reason == JOINED_REASON;
  }
  co_return confirmed;
}

}  // namespace

// Folds the ceremony's error kinds into the fewer kinds a client is shown. Kinds without a
// counterpart become Other and keep their text.
PairFailure map_pairing_error(const PairingError& e) {
  using K = PairingError::Kind;
  switch (e.kind) {
    case K::Io:
    case K::Protocol:
      return PairFailure::other(e.text);
    case K::Refused:
      // A busy refusal drops the seconds, and PairFailure words the two cases by their presence:
      // none reads "responder busy with another ceremony", while 30 reads "rate-limited — retry in
      // 30s".
      if (e.refused.kind == pairing::RateLimitError::Kind::Busy)
        return PairFailure::rate_limited(std::nullopt);
      return PairFailure::rate_limited(e.refused.retry_after_secs);
    case K::StepOutsideWindow:
      return PairFailure::clock_skew();
    case K::UnknownSubnet:
      return PairFailure::unknown_subnet(e.text);
    // A failed key confirmation is what a mistyped or outdated code looks like from this side.
    // run_joiner_ceremony handles this kind itself before mapping, because it may be worth a
    // second try.
    case K::Spake:
      return PairFailure::wrong_code();
    case K::Stalled:
      return PairFailure::other(e.to_string());
  }
  return PairFailure::other(e.to_string());
}

// A function-local static is initialised once even when several threads call at the same time, and
// every caller in the process gets the same mutex.
Mutex& identity_records_mutex() {
  static Mutex mu;
  return mu;
}

asio::awaitable<tl::expected<endpoint::Connection, PairFailure>> dial_responder(
    endpoint::Endpoint ep, std::string subnet, std::optional<endpoint::EndpointAddr> responder,
    std::shared_ptr<const PairSettings> settings) {
  using R = tl::expected<endpoint::Connection, PairFailure>;
  if (responder) {
    auto conn = co_await endpoint::connect_endpoint(ep, *responder, endpoint::ALPN_PAIR);
    if (!conn) co_return R(tl::unexpect, PairFailure::no_seed_holder(conn.error().to_string()));
    co_return R(std::move(*conn));
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<endpoint::Connection> found;
  std::optional<PairFailure> failure;
  // The search time is checked only after a failed dial. At least one dial is therefore made even
  // with a search time of zero, and the last one may end after the limit.
  while (!found && !failure) {
    // Worked out again in each round, because a long search can cross into the next step, and
    // dialling with an old step would look in the wrong place.
    const std::uint64_t step = settings->now() / pairing::MEET_STEP_SECS;
    auto conn = co_await pairing::meet_dial(ep, subnet, step, settings->timings);
    if (conn) {
      found = std::move(*conn);
    } else if (std::chrono::steady_clock::now() - start >= settings->timings.meet_search) {
      failure = PairFailure::no_seed_holder(conn.error().to_string());
    } else {
      co_await asyncrt::sleep(settings->timings.meet_retry);
    }
  }
  if (failure) co_return R(tl::unexpect, std::move(*failure));
  co_return R(std::move(*found));
}

asio::awaitable<tl::expected<std::string, PairFailure>> run_joiner_ceremony(
    endpoint::Endpoint ep, std::string subnet, std::string code,
    std::optional<endpoint::EndpointAddr> responder, std::shared_ptr<const PairSettings> settings) {
  // The name becomes file names (the registry file of a later responder): refuse it before anything.
  if (auto ok = identity::validate_endpoint_id(subnet); !ok) {
    co_return JoinResult(tl::unexpect, PairFailure::other("subnet name refused: " + ok.error().to_string()));
  }
  // Built once, so both attempts of the ceremony present the same label and machine id.
  const auto intro = own_intro();
  KIV_CO_TRY(auto conn, co_await dial_responder(ep, subnet, responder, settings));
  const identity::VerifyingKey own_key = endpoint::endpoint_id_of(ep);
  const auto& t = settings->timings;

  // The ceremony fills stores of its own; they are applied to freshly loaded ones at the end.
  subnet::SubnetStore got_subnets;
  roster::RosterStore got_roster;
  std::uint64_t now = settings->now();
  // The 0 means the current code step; the retry below passes 1 to use the step before it.
  auto run = co_await run_initiator_bounded(conn, own_key, subnet, code, got_subnets, got_roster, now, 0,
                                            intro, t.ceremony);
  if (std::holds_alternative<TimedOut>(run)) {
    co_return JoinResult(tl::unexpect,
                         PairFailure::other("ceremony exceeded " + pairing::seconds_text(t.ceremony) + "s"));
  }
  if (auto* err = std::get_if<PairingError>(&run)) {
    // Only a wrong-code result earns a second attempt. Every other error is final and is reported
    // from this block.
    if (err->kind != PairingError::Kind::Spake) {
      const PairFailure mapped = map_pairing_error(*err);
      bool busy = false;
      // Only a transport error can hide a busy close, so other kinds skip the extra wait of up to
      // a second.
      if (err->kind == PairingError::Kind::Io) busy = co_await closed_as_busy(conn);
      if (busy) co_return JoinResult(tl::unexpect, PairFailure::rate_limited(std::nullopt));
      co_return JoinResult(tl::unexpect, mapped);
    }
    // The code may have been read just before the responder's step changed: once more, one step back.
    conn.close(0, "retry");
    co_await asyncrt::sleep(t.rotated_retry);
    auto redialed = co_await dial_responder(ep, subnet, responder, settings);
    // A responder that cannot be reached again is still reported as a wrong code, since that is
    // what the first attempt established.
    if (!redialed) co_return JoinResult(tl::unexpect, PairFailure::wrong_code());
    conn = std::move(*redialed);
    // Both scratch stores are emptied so that nothing the failed first run may have put there is
    // merged with the result of the second.
    got_subnets = {};
    got_roster = {};
    now = settings->now();
    auto again = co_await run_initiator_bounded(conn, own_key, subnet, code, got_subnets, got_roster, now, 1,
                                                intro, t.ceremony);
    // Whatever ends the second run, a timeout included, is reported as a wrong code; there is no
    // third attempt.
    if (!std::holds_alternative<std::monostate>(again))
      co_return JoinResult(tl::unexpect, PairFailure::wrong_code());
    settings->line("(code had just rotated — accepted against the previous step)");
  }
  // The entries carry the time they are written, not the ceremony's start.
  auto saved = save_joined(conn, subnet, got_subnets, got_roster, identity::pubkey_hex(own_key),
                           settings->now(), *settings);
  // The reason reports the save, not the ceremony: "joined" is what joiner_confirmed accepts in
  // place of missing acknowledgements, and the empty reason after a failed save does not match it.
  conn.close(0, saved ? JOINED_REASON : "");
  co_return saved;
}

// Every exit after the lock is taken gives it back before the final wait for the close, so a peer
// that is slow to hang up does not keep others from pairing.
asio::awaitable<void> serve_pairing_conn(endpoint::Connection conn, identity::VerifyingKey own_key,
                                         std::shared_ptr<PairingLock> lock,
                                         std::shared_ptr<const PairSettings> settings) {
  auto pc = pairing::quic_pair_conn(conn);
  // A silent or trickling link must never hold the lock: it is taken only once a whole Hello is in.
  auto opening = co_await asyncrt::bounded(settings->timings.opening_read, pairing::read_opening(*pc));
  if (!opening || !*opening) {
    settings->line(!opening ? "PAIRING_ATTEMPT_FAIL: no opening message within " +
                                  pairing::seconds_text(settings->timings.opening_read) + "s"
                            : "PAIRING_ATTEMPT_FAIL: " + pairing::log_text(opening->error().to_string()));
    pc.reset();
    conn.close(0, "");
    co_return;
  }
  // The lock is tried, not awaited: a second joiner is turned away at once instead of queueing.
  // The close code is the one closed_as_busy looks for on the joiner's side.
  std::optional<asyncmutex::Guard> guard = lock->mu.try_lock();
  if (!guard) {
    conn.close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
    co_return;
  }
  // A source whose last links stalled waits out its lock before it may hold the pairing lock again.
  const std::string source = conn.remote_addr().address().to_string();
  // At 4096 entries the settled ones are dropped first. If the table is still full, the address is
  // refused as busy without being entered, which caps the table's size.
  if (lock->sources.size() >= PairingLock::MAX_SOURCES) lock->sources.forget_settled(settings->now());
  auto source_ok =
      lock->sources.size() >= PairingLock::MAX_SOURCES
          ? tl::expected<void, pairing::RateLimitError>(tl::unexpect, pairing::RateLimitError::busy())
          : lock->sources.begin(source, settings->now());
  if (!source_ok) {
    // Released before the abort is sent, because that send may take up to a whole step on a slow
    // link and needs nothing the lock guards.
    guard.reset();
    const pairing::RateLimitError refusal = source_ok.error();
    settings->line("PAIRING_ATTEMPT_FAIL: source " + pairing::log_text(source) + ": " + refusal.to_string());
    const auto reason = refusal.kind == pairing::RateLimitError::Kind::Busy
                            ? pairing::AbortReason::Busy
                            : pairing::AbortReason::RateLimited;
    (void)co_await asyncrt::bounded(
        settings->timings.step, pairing::send_abort(*(*opening)->stream, reason, refusal.retry_after_secs));
    pc.reset();
    (void)co_await asyncrt::bounded(settings->timings.close_wait, conn.closed());
    co_return;
  }
  auto subnets = subnet::SubnetStore::load();
  attachment::AttachmentStore::load().retain_attached(subnets);
  auto roster = roster::RosterStore::load();
  const std::string own_hex = identity::pubkey_hex(own_key);
  const std::uint64_t now = settings->now();
  // In memory only, so that the roster handed over lists this node as it is now.
  record_self_in_roster(roster, subnets, own_hex, now);
  // Copied now because the opening is moved into accept_opened below, and the timeout branch still
  // needs the name for the limiter.
  const std::string subnet_name = (*opening)->hello.subnet;
  auto r = co_await asyncrt::bounded(
      settings->timings.ceremony, pairing::accept_opened(*pc, std::move(**opening), own_key, subnets, roster,
                                                         lock->limiter, now, settings->timings.step));
  if (!r) {
    settings->line("PAIRING_TIMEOUT: ceremony exceeded " + pairing::seconds_text(settings->timings.ceremony) +
                   "s");
    // Cut off mid-step, the ceremony never reported: counted as failed, not left active.
    if (auto e = lock->limiter.entry(subnet_name); e && e->active_since)
      lock->limiter.failure(subnet_name, settings->now());
    // A ceremony that used up its whole time counts against the source address too, like a stalled
    // step, in addition to the subnet's entry.
    lock->sources.failure(source, settings->now());
  } else if (!*r) {
    settings->line("PAIRING_ATTEMPT_FAIL: " + pairing::log_text(r->error().to_string()));
    // Only a stall is held against the address. Other failures, such as a wrong code, just end the
    // attempt that `begin` opened; the per-subnet limiter was handed to the ceremony itself.
    if (r->error().kind == PairingError::Kind::Stalled) {
      lock->sources.failure(source, settings->now());
    } else {
      lock->sources.release(source);
    }
  } else {
    lock->sources.success(source);
    settings->line(
        fmt::format("PAIRING_SEED_SENT: joiner {}; recorded once it confirms the seed", (*r)->joiner_hex));
    // The pairing lock is still held here. The first duration is the silence allowed, the second
    // the limit for the whole wait, so a held lock is bounded even with a joiner that keeps
    // answering.
    if (co_await joiner_confirmed(conn, settings->timings.close_wait, settings->timings.ceremony)) {
      save_accepted(conn, **r, own_hex, settings->now(), *settings);  // stamped when written
    } else {
      settings->line(
          fmt::format("PAIRING_ATTEMPT_FAIL: joiner {} did not confirm the seed within {}s; nothing "
                      "recorded",
                      (*r)->joiner_hex, pairing::seconds_text(settings->timings.close_wait)));
      // Closed at once: a Seed still being retransmitted would reach a joiner this side did not record.
      conn.close(0, "");
    }
  }
  // The next joiner can start from here on; what remains is only the wait for this peer to close.
  guard.reset();
  pc.reset();
  (void)co_await asyncrt::bounded(settings->timings.close_wait, conn.closed());
}

void save_peer_addr_seed(const endpoint::Connection& conn, const std::string& peer_hex,
                         const PairSettings& settings) {
  auto addr = remote_addr_json(conn);
  if (!addr) return;
  auto r = peeraddrs::PeerAddrStore::remember(peeraddrs::PeerAddrStore::default_path(), peer_hex,
                                              std::move(*addr));
  if (!r)
    settings.line(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", peer_hex, pairing::log_text(r.error().message)));
}

void upsert_roster_joiner(roster::RosterStore& roster, std::string_view subnet,
                          const endpoint::Connection& conn, std::uint64_t now) {
  auto addr = remote_addr_json(conn);
  if (!addr) return;
  const std::string peer = hex_of(conn.remote_id());
  // For a listed member only the address changes; its label, machine id and time stay. A new entry
  // starts with an empty label and machine id, which this connection does not supply.
  if (auto* m = roster.find_member(subnet, peer)) {
    m->address = std::move(*addr);
    return;
  }
  (void)roster.upsert_member(
      roster::RosterEntry{peer, std::string(subnet), "", "", std::move(*addr), std::to_string(now), 0});
}

void record_joiner(roster::RosterStore& roster, std::string_view subnet, const std::string& joiner_hex,
                   const std::optional<pairing::JoinerIntro>& intro, const endpoint::Connection& conn,
                   std::uint64_t now) {
  (void)roster.upsert_member(roster::RosterEntry{joiner_hex, std::string(subnet), intro ? intro->label : "",
                                                 intro ? intro->machine_id : "", remote_addr_json(conn),
                                                 std::to_string(now), 0});
}

void record_self_in_roster(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                           const std::string& own_hex, std::uint64_t now) {
  // A missing label or machine id becomes an empty string, so the node is listed even when neither
  // can be read.
  const std::string label = nodeid::machine_label().value_or("");
  const std::string mid = machineid::machine_id().value_or("");
  const std::uint64_t lease = epoch::EpochCounter::load().current();
  // One entry per subnet, all with the same key, time and counter value, and without an address.
  // An empty store leaves the roster unchanged. Nothing is saved here: that is up to the caller,
  // and serve_pairing_conn keeps its copy in memory.
  for (const auto& rec : subnets.records()) {
    roster.record_member(rec.name, own_hex, label, mid, std::nullopt, std::to_string(now), lease);
  }
}

}  // namespace kiv::pairhost
