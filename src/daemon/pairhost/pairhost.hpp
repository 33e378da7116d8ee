// The pairing host: the daemon's side of the pairing ceremony around the message exchange. It finds the
// responder (given address or rendezvous meet), runs the ceremony under its time limit, retries once
// against the previous code step, keeps a responder to one ceremony at a time, and writes what a finished
// ceremony leaves behind: the subnet record, both rosters, the peer address seed and, on the responder,
// the eviction of a machine that joined again under a new key.
//
// The responder records the joiner only once the joiner holds the seed (its transport acknowledged the
// last messages, or it closed saying it joined), waiting while the joiner is still heard from; a joiner
// silent for the close wait is not recorded.
//
// Identity records: every join and every responder ceremony reloads the stores and saves them in one
// synchronous step under one process-wide lock at its very end (never across an await), re-applying that
// ceremony's own changes, so concurrent ceremonies of one process never drop each other's records.
//
// The pairing lock is held only while a ceremony makes progress: each responder step after the Hello
// has its own bound (PairTimings::step), and a source address whose link let a step run out is locked
// out of pairing for a growing time (the rate limiter's back-off, keyed by the address), so a link that
// keeps sending a Hello and going silent holds the lock for a small share of the time.
//
// Peer-chosen text in a tagged line goes through pairing::log_text.
//
// Thread-safety: the coroutines run as tasks of the network runtime; PairingLock serialises responders
// of one host, and the identity-records lock is taken only for short synchronous work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "daemon/pairhost/pairfailure.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/ratelimit.hpp"
#include "net/pairing/settings.hpp"
#include "net/pairing/wire.hpp"
#include "platform/async/asyncmutex.hpp"
#include "platform/thread_annotations.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace kiv::pairhost {

// The pairing lock: the host's rate limiters behind the mutex a responder holds for its whole ceremony.
struct PairingLock {
  // Source addresses with an entry before settled ones are forgotten.
  static constexpr std::size_t MAX_SOURCES = 4096;
  asyncmutex::Mutex mu;
  pairing::RateLimiter limiter;  // by subnet; only touched while `mu` is held
  pairing::RateLimiter sources;  // by the joiner's address, counting stalls; only touched while `mu` is held
};

// The application close code and reason of a responder busy with another ceremony.
inline constexpr std::uint64_t PAIRING_BUSY_CODE = 1;
inline constexpr std::string_view PAIRING_BUSY_REASON = "pairing busy";

// The joiner's close reason once it saved what the ceremony gave it: the responder, which records the
// joiner only once it holds the seed, takes it as the seed's confirmation when the acknowledgements of
// its last messages did not come.
inline constexpr std::string_view JOINED_REASON = "joined";

// The joiner's reading of a ceremony error.
PairFailure map_pairing_error(const pairing::PairingError& e);

// Held around every reload-change-save of the identity records by a pairing.
Mutex& identity_records_mutex();

// Joins `subnet` with `code`: "joined subnet '{}'" or the failure. A subnet name that fails the
// endpoint-name rule is refused before anything else ("subnet name refused: {}").
asio::awaitable<tl::expected<std::string, PairFailure>> run_joiner_ceremony(
    endpoint::Endpoint ep, std::string subnet, std::string code,
    std::optional<endpoint::EndpointAddr> responder, std::shared_ptr<const pairing::PairSettings> settings);

// The connection to the responder: one connect to the given address (NoSeedHolder on failure), else the
// meet, retried until the search time has passed.
asio::awaitable<tl::expected<endpoint::Connection, PairFailure>> dial_responder(
    endpoint::Endpoint ep, std::string subnet, std::optional<endpoint::EndpointAddr> responder,
    std::shared_ptr<const pairing::PairSettings> settings);

// Answers one incoming "kiv-core/pair/0" connection; everything is logged.
asio::awaitable<void> serve_pairing_conn(endpoint::Connection conn, identity::VerifyingKey own_key,
                                         std::shared_ptr<PairingLock> lock,
                                         std::shared_ptr<const pairing::PairSettings> settings);

// ---- Records ----

// Remembers the connection's remote address for `peer_hex` in peer-addrs.json; a failure is only logged.
void save_peer_addr_seed(const endpoint::Connection& conn, const std::string& peer_hex,
                         const pairing::PairSettings& settings);
// The joiner's entry of the responder: the address of a listed member refreshed, or a new member.
void upsert_roster_joiner(roster::RosterStore& roster, std::string_view subnet,
                          const endpoint::Connection& conn, std::uint64_t now);
// The responder's entry of the joiner (an existing entry is kept).
void record_joiner(roster::RosterStore& roster, std::string_view subnet, const std::string& joiner_hex,
                   const std::optional<pairing::JoinerIntro>& intro, const endpoint::Connection& conn,
                   std::uint64_t now);
// The node's own entry in every subnet of `subnets`, replacing what was there.
void record_self_in_roster(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                           const std::string& own_hex, std::uint64_t now);

}  // namespace kiv::pairhost
