// The subnet seed-proof exchange of a new member connection: both nodes show, subnet by subnet, that they
// hold the same subnet seed, then optionally swap roster extracts and hand a newer seed to a peer one epoch
// behind. Also the frame layer (u32 big-endian length, 1..65,536 body bytes), the roster and catch-up frame
// codecs, the per-subnet proof contexts and the proof lists.
//
// The exchange runs over a byte stream: one bidirectional QUIC stream of the connection (the dialer opens
// it, the acceptor accepts it), or the in-memory duplex pipe in tests. It has no timer of its own; the
// network host bounds it. It keeps no state after it returns; what it changes goes through the MeshHooks.
//
// Thread-safety: codecs and proof functions are pure. One exchange uses its stream from one task; the
// SeedSource and MeshHooks it calls must be safe to call from several runtime threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/mesh/seedproof.hpp"
#include "platform/async/bytestream.hpp"
#include "platform/json.hpp"
#include "platform/quic/conn.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"

namespace kiv::seedproofx {

using seedproof::Bytes;
using seedproof::Nonce;
using seedproof::ProofContext;
using seedproof::Role;
using ProofEntry = seedproof::SeedProofMsg::ProofEntry;

// Every read of the exchange refuses a frame body longer than this (65,536 itself is accepted).
inline constexpr std::size_t MAX_PROOF_FRAME = 65536;

// ---- Frames ----

// The body of the next frame; nothing for a length of 0 or above `max_len` (nothing more is read), a read
// error or an early end.
asio::awaitable<std::optional<Bytes>> read_proof_frame(bytestream::ByteStream& s, std::size_t max_len);
// The length as u32 BE, then the body; no limit of its own. false as soon as a write fails.
asio::awaitable<bool> write_proof_frame(bytestream::ByteStream& s, std::span<const std::uint8_t> body);

// ---- Roster and catch-up frames ----

struct MeshRoster {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const MeshRoster&) const = default;
};

// A member's address goes as its compact JSON text, or empty when it has none.
Bytes encode_mesh_roster(const std::vector<roster::RosterEntry>& members,
                         const std::vector<roster::Tombstone>& tombstones);
// Nothing for any malformed frame, including an address that is not endpoint-address JSON.
std::optional<MeshRoster> decode_mesh_roster(std::span<const std::uint8_t> body);

struct CatchupEntry {
  std::string subnet;
  Bytes seed;  // raw seed bytes
  std::uint64_t epoch = 0;
  bool operator==(const CatchupEntry&) const = default;
};

Bytes encode_catchup(const std::vector<CatchupEntry>& entries);
std::optional<std::vector<CatchupEntry>> decode_catchup(std::span<const std::uint8_t> body);

// ---- Claims, hooks, contexts ----

// One subnet this node can prove.
struct SubnetClaim {
  std::string subnet;
  Bytes seed;
  std::optional<std::pair<Bytes, std::uint64_t>> previous;  // the replaced seed and its epoch
  std::uint64_t epoch = 0;
};

// The node's claims, asked once per connection just before its exchange.
using SeedSource = std::function<std::vector<SubnetClaim>()>;

enum class MembershipVerdict { AllowStale = 0, Deny = 1, CurrentOnly = 2 };

struct MeshHooks {
  // (proven subnets, own address JSON) -> the roster extract to send.
  std::function<MeshRoster(const std::set<std::string>&, const json::Value&)> roster_snapshot;
  std::function<void(std::vector<roster::RosterEntry>, std::vector<roster::Tombstone>)> roster_merge;
  // (subnet, peer public key hex) -> verdict.
  std::function<MembershipVerdict(const std::string&, const std::string&)> membership;
  // (subnet, seed, epoch).
  std::function<void(const std::string&, std::span<const std::uint8_t>, std::uint64_t)> adopt_seed;
};

// 32 bytes from the OS random source.
Nonce random_nonce();

// One agreed subnet: its current context and, while a previous seed is held, the previous one.
struct ContextPair {
  std::string subnet;
  ProofContext current;
  std::optional<ProofContext> previous;
};

// The contexts of `claim` with the given keys and nonces (dialer first in both).
ContextPair context_pair(const SubnetClaim& claim, const identity::VerifyingKey& dialer_key,
                         const identity::VerifyingKey& acceptor_key, const Nonce& dialer_nonce,
                         const Nonce& acceptor_nonce);

// Current first, then the previous epoch's when held.
std::vector<ProofEntry> own_proofs(const ContextPair& pair, Role own_role);

struct PeerProofCheck {
  bool current_ok = false;
  bool previous_ok = false;
  bool operator==(const PeerProofCheck&) const = default;
};
// Entries are matched by epoch; other epochs are ignored.
PeerProofCheck verify_peer_proofs(const ContextPair& pair, const std::vector<ProofEntry>& received,
                                  Role peer_role);

enum class ProofDecision { Proven, Stale, Unproven };
// No verdict acts like AllowStale.
ProofDecision proof_decision(std::optional<MembershipVerdict> verdict, PeerProofCheck check);

// ---- The exchange ----

using ProvenSet = std::set<std::string>;

struct ExchangeArgs {
  Role role = Role::Dialer;
  identity::VerifyingKey own_key;
  identity::VerifyingKey peer_key;
  std::vector<SubnetClaim> claims;
  std::shared_ptr<const MeshHooks> hooks;  // none: no verdicts, no roster or catch-up step
  json::Value own_addr;                    // handed to roster_snapshot only
};

// Runs one side's exchange on `stream` and finishes its sending half. The proven subnets (possibly none
// when the peer was only stale), or nothing when the peer proved nothing.
asio::awaitable<std::optional<ProvenSet>> run_seed_proof_on(bytestream::ByteStream& stream,
                                                            ExchangeArgs args);

// The exchange on a member connection: the dialer (acceptor false) opens a bidirectional stream, the
// acceptor accepts the peer's. Nothing when the peer's id is not a public key or the stream fails.
asio::awaitable<std::optional<ProvenSet>> run_seed_proof(quic::Connection conn,
                                                         identity::VerifyingKey own_key, bool acceptor,
                                                         std::vector<SubnetClaim> claims,
                                                         std::shared_ptr<const MeshHooks> hooks,
                                                         json::Value own_addr);

}  // namespace kiv::seedproofx
