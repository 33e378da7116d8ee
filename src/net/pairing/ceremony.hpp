// The pairing ceremony state machines over one bidirectional stream: the initiator (the joining node)
// ends with the subnet's seed stored and the member's roster merged; the responder (a seed holder) ends
// with a verified joiner identity.
//
// Initiator: Hello -> Announce -> Spake1 -> Spake2 -> Confirm (send side finished) -> Done -> Seed.
// Responder: Hello (subnet found, rate limiter admits) -> step window -> seed usable -> Announce ->
// Spake1 -> Spake2 -> Confirm -> Done, Seed (send side finished). Every failure is terminal; the side
// that detects it sends the matching Abort where the protocol has one.
//
// The responder encodes Seed before it sends Done, so a roster too large for one frame ends the ceremony
// with Abort 5 instead of a Done(true) the joiner could never complete.
//
// The responder bounds each step after the Hello (one message read or written) on its own, so a joiner
// that stops answering ends the ceremony as stalled within one step. A joiner that stalls before sending
// Spake1 has tried no code: the limiter lets that ceremony go without counting it as a failure. The
// ceremony's overall bound, retries, persistence of the stores and the work after a join belong to the
// caller.
//
// Thread-safety: each ceremony is one task owning its stream; the stores and the rate limiter passed in
// belong to the calling task for the duration (the limiter sits behind the caller's mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "net/pairing/ratelimit.hpp"
#include "net/pairing/settings.hpp"
#include "net/pairing/stream.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace kiv::pairing {

struct Accepted {
  std::string joiner_hex;
  std::string subnet;
  std::optional<JoinerIntro> intro;
  bool operator==(const Accepted&) const = default;
};

// Joins `subnet` with `code` at step now / 30 − step_back (saturating). On success the subnet store has
// the record (an existing record of that name stays as it was) and the roster the merged members; the
// caller saves both. A failed ceremony leaves both stores unchanged.
asio::awaitable<PairResult<void>> run_initiator(PairConn& conn, const identity::VerifyingKey& own_key,
                                                std::string subnet, std::string code,
                                                subnet::SubnetStore& subnets, roster::RosterStore& roster,
                                                std::uint64_t now, std::uint64_t step_back,
                                                std::optional<JoinerIntro> intro);

// The joiner's stream and its first message, read before the responder commits to a ceremony.
struct Opening {
  std::unique_ptr<bytestream::ByteStream> stream;
  wire::Hello hello;
};

// Accepts the joiner's stream and reads its Hello. Errors: the transport's, a malformed frame, any other
// first message.
asio::awaitable<PairResult<Opening>> read_opening(PairConn& conn);

// Answers one ceremony, each step after the Hello bounded by `step`. Unknown subnets, busy and locked
// subnets are refused before admission; every admitted attempt that runs to its end reports exactly once
// to the limiter, with `now` (a stall before Spake1 as a release, any other failure as a failure).
asio::awaitable<PairResult<Accepted>> accept_pairing(PairConn& conn, const identity::VerifyingKey& own_key,
                                                     const subnet::SubnetStore& subnets,
                                                     const roster::RosterStore& roster, RateLimiter& limiter,
                                                     std::uint64_t now,
                                                     std::chrono::milliseconds step = PairTimings{}.step);
// accept_pairing from an opening already read.
asio::awaitable<PairResult<Accepted>> accept_opened(PairConn& conn, Opening opening,
                                                    const identity::VerifyingKey& own_key,
                                                    const subnet::SubnetStore& subnets,
                                                    const roster::RosterStore& roster, RateLimiter& limiter,
                                                    std::uint64_t now,
                                                    std::chrono::milliseconds step = PairTimings{}.step);

// What the responder machine works from, collected at admission.
struct ResponderInputs {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::optional<TotpSeed> seed;  // none when the stored seed text is malformed
  roster::RosterStore subset;    // the subnet's members and tombstones
  std::uint64_t hello_step = 0;
  identity::Bytes32 initiator_key{};
  identity::Bytes32 own_key{};
  std::uint64_t now = 0;
  std::chrono::milliseconds step = PairTimings{}.step;  // each message read or written
};

// The part after admission. Errors as the ceremony's table gives them, and Stalled "no {message} within
// {}s" / "{message} not sent within {}s". `code_tried`, when given, is set once the joiner's Spake1 is in.
asio::awaitable<PairResult<void>> run_responder(bytestream::ByteStream& stream, const ResponderInputs& in,
                                                bool* code_tried = nullptr);

// Writes Abort(reason, value) and finishes the send side (a failed finish is ignored). Errors: the write's.
asio::awaitable<PairResult<void>> send_abort(bytestream::ByteStream& stream, AbortReason reason,
                                             std::uint64_t value);

// Upserts each received member (subnet set to `subnet`; a local entry is replaced only by a strictly
// greater lease epoch) and adds each tombstone unless one exists. Nothing local is removed.
void merge_roster(roster::RosterStore& roster, std::string_view subnet,
                  std::vector<roster::RosterEntry> members, const std::vector<roster::Tombstone>& tombstones);

}  // namespace kiv::pairing
