/*
 * Lets two ends of a byte stream prove to each other that they hold the seeds of the subnets they
 * share, then swap rosters and newer seeds. run_seed_proof opens or accepts the stream, and
 * run_seed_proof_on runs the dialer's or the acceptor's side of Exchange. The two sides mirror
 * each other through offers, proofs, roster and catch-up, so a write on one meets a read on the
 * other. A name proved with the current seed is proven and returned; one proved only with the
 * previous seed is stale and is sent the current seed instead.
 */
#include "daemon/nethost/seedproofx.hpp"

#include <algorithm>
#include <map>

#include "net/endpoint.hpp"
#include "platform/bytes.hpp"
#include "platform/quic/bytestream.hpp"

namespace kiv::seedproofx {

using seedproof::ByteCursor;
using seedproof::SeedProofMsg;

// ---- Frames ----

asio::awaitable<std::optional<Bytes>> read_proof_frame(bytestream::ByteStream& s, std::size_t max_len) {
  auto len_bytes = co_await s.read_exact(4);
  if (!len_bytes) co_return std::nullopt;
  const Bytes& lb = *len_bytes;
  const std::uint32_t len = (std::uint32_t{lb[0]} << 24) | (std::uint32_t{lb[1]} << 16) |
                            (std::uint32_t{lb[2]} << 8) | std::uint32_t{lb[3]};
  // The length is checked before the body is read, so a peer cannot make us take in more than
  // max_len. Refusing zero costs no frame written here, since even an empty roster carries its two
  // counts.
  if (len == 0 || len > max_len) co_return std::nullopt;
  auto body = co_await s.read_exact(len);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<bool> write_proof_frame(bytestream::ByteStream& s, std::span<const std::uint8_t> body) {
  Bytes len;
  put_u32(len, static_cast<std::uint32_t>(body.size()));
  // Length and body are separate writes. After a false result the stream may hold part of a frame,
  // so no further frame can follow on it.
  if (!co_await s.write_all(len)) co_return false;
  co_return (co_await s.write_all(body)).has_value();
}

// ---- Roster and catch-up frames ----

Bytes encode_mesh_roster(const std::vector<roster::RosterEntry>& members,
                         const std::vector<roster::Tombstone>& tombstones) {
  // This field order is the wire layout that decode_mesh_roster reads back, so the two must change
  // together.
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_lp(out, m.pubkey_hex);
    put_lp(out, m.subnet);
    put_lp(out, m.label);
    put_lp(out, m.machine_id);
    std::string addr;
    // No address, or one that fails to dump, travels as an empty string, which the decoder turns
    // back into no address.
    if (m.address) addr = json::dump_compact(*m.address).value_or(std::string());
    put_lp(out, addr);
    put_lp(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_lp(out, t.pubkey_hex);
    put_lp(out, t.subnet);
    put_lp(out, t.stamp);
  }
  return out;
}

std::optional<MeshRoster> decode_mesh_roster(std::span<const std::uint8_t> body) {
  ByteCursor c(body);
  MeshRoster out;
  auto m = c.read_u32();
  if (!m) return std::nullopt;
  // The count is the peer's word, so nothing is reserved for it; a count larger than the body
  // holds fails at the first row that cannot be read.
  for (std::uint32_t i = 0; i < *m; ++i) {
    roster::RosterEntry e;
    auto pk = c.read_string();
    // Each read runs only if the one before it succeeded, so testing the last one covers the whole
    // row.
    auto subnet = pk ? c.read_string() : std::nullopt;
    auto label = subnet ? c.read_string() : std::nullopt;
    auto machine = label ? c.read_string() : std::nullopt;
    auto addr = machine ? c.read_bytes() : std::nullopt;
    auto seen = addr ? c.read_string() : std::nullopt;
    auto lease = seen ? c.read_u64() : std::nullopt;
    if (!lease) return std::nullopt;
    if (!addr->empty()) {
      std::string_view text(reinterpret_cast<const char*>(addr->data()), addr->size());
      // The sender has proven nothing yet: the depth-limited parser, so no nesting reaches the stack.
      auto v = json::parse(text);
      // Text that is valid JSON but not an endpoint address fails the whole roster, not just its
      // row.
      if (!v || !endpoint::endpoint_addr_from_json(*v)) return std::nullopt;
      e.address = std::move(*v);
    }
    e.pubkey_hex = std::move(*pk);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine);
    e.last_seen = std::move(*seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  auto t = c.read_u32();
  if (!t) return std::nullopt;
  for (std::uint32_t i = 0; i < *t; ++i) {
    auto pk = c.read_string();
    auto subnet = pk ? c.read_string() : std::nullopt;
    auto stamp = subnet ? c.read_string() : std::nullopt;
    if (!stamp) return std::nullopt;
    out.tombstones.push_back({std::move(*pk), std::move(*subnet), std::move(*stamp)});
  }
  // Bytes left over after the last tombstone refuse the body, even though its rows were all read.
  if (!c.at_end()) return std::nullopt;
  return out;
}

Bytes encode_catchup(const std::vector<CatchupEntry>& entries) {
  Bytes out;
  // The layout shared with decode_catchup: a count, then subnet, seed and epoch for each entry.
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_lp(out, e.subnet);
    put_lp(out, std::span<const std::uint8_t>(e.seed));
    put_u64(out, e.epoch);
  }
  return out;
}

std::optional<std::vector<CatchupEntry>> decode_catchup(std::span<const std::uint8_t> body) {
  ByteCursor c(body);
  auto n = c.read_u32();
  if (!n) return std::nullopt;
  std::vector<CatchupEntry> out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto subnet = c.read_string();
    auto seed = subnet ? c.read_bytes() : std::nullopt;
    auto epoch = seed ? c.read_u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    out.push_back({std::move(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!c.at_end()) return std::nullopt;
  return out;
}

// ---- Contexts and proofs ----

Nonce random_nonce() {
  // The secret bytes of a throwaway key: the OS random source, as every key of this node is made.
  const auto key = identity::generate_signing_key();
  return identity::secret_bytes(key);
}

// Both ends must pass the keys and nonces in dialer, acceptor order whichever end they are, or
// their contexts differ and the proofs do not verify. The previous context differs from the
// current one only in its seed and epoch, and is there only when the claim still holds a previous
// seed.
ContextPair context_pair(const SubnetClaim& claim, const identity::VerifyingKey& dialer_key,
                         const identity::VerifyingKey& acceptor_key, const Nonce& dialer_nonce,
                         const Nonce& acceptor_nonce) {
  ContextPair p{claim.subnet,
                ProofContext::make(claim.seed, claim.subnet, claim.epoch, dialer_key, acceptor_key,
                                   dialer_nonce, acceptor_nonce),
                std::nullopt};
  if (claim.previous) {
    p.previous = ProofContext::make(claim.previous->first, claim.subnet, claim.previous->second, dialer_key,
                                    acceptor_key, dialer_nonce, acceptor_nonce);
  }
  return p;
}

// Gives one proof for each seed we hold, so that a peer one rotation ahead of us or behind us
// still finds one it can check.
std::vector<ProofEntry> own_proofs(const ContextPair& pair, Role own_role) {
  std::vector<ProofEntry> out;
  out.push_back({pair.current.epoch, seedproof::seed_proof(pair.current, pair.current.mk, own_role)});
  if (pair.previous) {
    out.push_back({pair.previous->epoch, seedproof::seed_proof(*pair.previous, pair.previous->mk, own_role)});
  }
  return out;
}

// The epoch picks which received proofs are tried against a context, and the MAC decides. If we
// hold epoch 5 and previous 4, valid proofs for 4 and 3 set only previous_ok, while valid proofs
// for 6 and 5 set current_ok.
PeerProofCheck verify_peer_proofs(const ContextPair& pair, const std::vector<ProofEntry>& received,
                                  Role peer_role) {
  auto any_valid = [&](const ProofContext& ctx) {
    return std::any_of(received.begin(), received.end(), [&](const ProofEntry& e) {
      return e.epoch == ctx.epoch && seedproof::verify_seed_proof(ctx, ctx.mk, peer_role, e.mac);
    });
  };
  PeerProofCheck check;
  check.current_ok = any_valid(pair.current);
  check.previous_ok = pair.previous && any_valid(*pair.previous);
  return check;
}

ProofDecision proof_decision(std::optional<MembershipVerdict> verdict, PeerProofCheck check) {
  // Without a verdict, as when no membership hook is installed, the seed proofs alone decide.
  const MembershipVerdict v = verdict.value_or(MembershipVerdict::AllowStale);
  switch (v) {
    case MembershipVerdict::Deny:
      // A denied member stays unproven even with a valid proof of the current seed.
      return ProofDecision::Unproven;
    case MembershipVerdict::CurrentOnly:
      return check.current_ok ? ProofDecision::Proven : ProofDecision::Unproven;
    case MembershipVerdict::AllowStale:
      break;
  }
  if (check.current_ok) return ProofDecision::Proven;
  if (check.previous_ok) return ProofDecision::Stale;
  return ProofDecision::Unproven;
}

// ---- The exchange ----

namespace {

// What the peer's proofs came to. A stale name still lets roster rows through and earns a catch-up
// entry, but is not part of the returned set.
struct ProofTally {
  std::vector<std::string> stale;
  ProvenSet proven;
};

// The state of one run, for either role. It refers to the stream and the arguments and points into
// a.claims, so these must outlive it and the claims must not be changed while it runs.
struct Exchange {
  bytestream::ByteStream& s;
  ExchangeArgs& a;
  std::map<std::string, const SubnetClaim*> claims;  // the later claim of a name wins
  std::string peer_hex;

  Role peer_role() const { return a.role == Role::Dialer ? Role::Acceptor : Role::Dialer; }

  // Callers pass a named message: g++ 12 mishandles braced temporaries as co_await arguments.
  asio::awaitable<bool> write_msg(const SeedProofMsg& msg) {
    const Bytes body = seedproof::encode_seedproof_msg(msg);
    co_return co_await write_proof_frame(s, body);
  }

  asio::awaitable<std::optional<SeedProofMsg>> read_msg() {
    auto body = co_await read_proof_frame(s, MAX_PROOF_FRAME);
    if (!body) co_return std::nullopt;
    co_return seedproof::decode_seedproof_msg(*body);
  }

  // Gives nothing when reading or decoding fails, and also when a well-formed message is of
  // another kind, so a message out of turn ends the exchange. read_proofs does the same.
  asio::awaitable<std::optional<SeedProofMsg::Offer>> read_offer() {
    auto m = co_await read_msg();
    if (!m) co_return std::nullopt;
    auto* offer = std::get_if<SeedProofMsg::Offer>(&m->v);
    if (offer == nullptr) co_return std::nullopt;
    co_return std::move(*offer);
  }

  asio::awaitable<std::optional<std::vector<ProofEntry>>> read_proofs() {
    auto m = co_await read_msg();
    if (!m) co_return std::nullopt;
    auto* proofs = std::get_if<SeedProofMsg::Proofs>(&m->v);
    if (proofs == nullptr) co_return std::nullopt;
    co_return std::move(proofs->entries);
  }

  // Nothing when a name has no claim.
  std::optional<std::vector<ContextPair>> contexts(const std::vector<std::string>& agreed,
                                                   const Nonce& dialer_nonce,
                                                   const Nonce& acceptor_nonce) const {
    const bool dialer = a.role == Role::Dialer;
    const auto& dk = dialer ? a.own_key : a.peer_key;
    const auto& ak = dialer ? a.peer_key : a.own_key;
    // Keeps the order of `agreed`. Proof messages carry no subnet name, so their position is all
    // that ties them to a context.
    std::vector<ContextPair> out;
    for (const auto& name : agreed) {
      auto it = claims.find(name);
      if (it == claims.end()) return std::nullopt;
      out.push_back(context_pair(*it->second, dk, ak, dialer_nonce, acceptor_nonce));
    }
    return out;
  }

  asio::awaitable<bool> write_own_proofs(const std::vector<ContextPair>& ctxs) {
    bool ok = true;
    for (std::size_t i = 0; ok && i < ctxs.size(); ++i) {
      const SeedProofMsg msg{SeedProofMsg::Proofs{own_proofs(ctxs[i], a.role)}};
      ok = co_await write_msg(msg);
    }
    co_return ok;
  }

  // Gives exactly n sets of proofs or nothing, which lets verify index them alongside the
  // contexts.
  asio::awaitable<std::optional<std::vector<std::vector<ProofEntry>>>> read_peer_proofs(std::size_t n) {
    std::vector<std::vector<ProofEntry>> out;
    bool ok = true;
    for (std::size_t i = 0; ok && i < n; ++i) {
      auto p = co_await read_proofs();
      ok = p.has_value();
      if (ok) out.push_back(std::move(*p));
    }
    if (!ok) co_return std::nullopt;
    co_return out;
  }

  ProofTally verify(const std::vector<ContextPair>& ctxs,
                    const std::vector<std::vector<ProofEntry>>& received) {
    ProofTally t;
    for (std::size_t i = 0; i < ctxs.size(); ++i) {
      // Checked under the peer's role, not ours, because own_proofs on the other end made them
      // with that role.
      const PeerProofCheck check = verify_peer_proofs(ctxs[i], received[i], peer_role());
      std::optional<MembershipVerdict> verdict;
      if (a.hooks && a.hooks->membership) verdict = a.hooks->membership(ctxs[i].subnet, peer_hex);
      switch (proof_decision(verdict, check)) {
        case ProofDecision::Proven:
          t.proven.insert(ctxs[i].subnet);
          break;
        case ProofDecision::Stale:
          t.stale.push_back(ctxs[i].subnet);
          break;
        case ProofDecision::Unproven:
          break;
      }
    }
    return t;
  }

  static bool kept(const ProofTally& t, const std::string& subnet) {
    return t.proven.count(subnet) != 0 || std::find(t.stale.begin(), t.stale.end(), subnet) != t.stale.end();
  }

  // Drops rows of subnets the peer has not proved, so naming a subnet is not enough to change its
  // roster. A missing or undecodable body changes nothing, but a valid one reaches the merge hook
  // even when no row is left.
  void merge(const ProofTally& t, const std::optional<Bytes>& body) {
    if (!body) return;
    auto r = decode_mesh_roster(*body);
    if (!r) return;
    std::vector<roster::RosterEntry> members;
    std::vector<roster::Tombstone> tombstones;
    for (auto& m : r->members) {
      if (kept(t, m.subnet)) members.push_back(std::move(m));
    }
    for (auto& x : r->tombstones) {
      if (kept(t, x.subnet)) tombstones.push_back(std::move(x));
    }
    if (a.hooks->roster_merge) a.hooks->roster_merge(std::move(members), std::move(tombstones));
  }

  Bytes snapshot(const ProofTally& t) {
    MeshRoster r;
    // The hook is told only the proven names, not the stale ones. Without the hook an empty roster
    // is still encoded, so the peer gets the frame it waits for.
    if (a.hooks->roster_snapshot) r = a.hooks->roster_snapshot(t.proven, a.own_addr);
    return encode_mesh_roster(r.members, r.tombstones);
  }

  // The dialer writes first and the acceptor reads first; if both read first, both would wait. A
  // failure here is not reported, so the proofs already verified still count.
  asio::awaitable<void> roster_step(const ProofTally& t) {
    if (!a.hooks) co_return;
    if (a.role == Role::Dialer) {
      const Bytes mine = snapshot(t);
      if (!co_await write_proof_frame(s, mine)) co_return;
      auto theirs = co_await read_proof_frame(s, MAX_PROOF_FRAME);
      merge(t, theirs);
    } else {
      auto theirs = co_await read_proof_frame(s, MAX_PROOF_FRAME);
      // Merging before the snapshot lets the acceptor's reply take account of the rows the dialer
      // just sent.
      merge(t, theirs);
      const Bytes mine = snapshot(t);
      (void)co_await write_proof_frame(s, mine);
    }
  }

  // Lists our current seed for the names where the peer is behind. If our claim is at epoch 5 with
  // previous 4, a peer that proved only 4 is sent the seed of 5.
  std::vector<CatchupEntry> catchup_list(const ProofTally& t) const {
    std::vector<CatchupEntry> out;
    for (const auto& name : t.stale) {
      auto it = claims.find(name);
      if (it == claims.end()) continue;
      out.push_back({name, it->second->seed, it->second->epoch});
    }
    return out;
  }

  void adopt(const ProofTally& t, const std::optional<Bytes>& body) {
    if (!body) return;
    auto entries = decode_catchup(*body);
    if (!entries) return;
    for (const auto& e : *entries) {
      // Seeds are taken only for names proved with our current seed. If we are at epoch 5 and the
      // peer at 6 with previous 5, its proof for 5 makes it proven here, while ours makes us stale
      // there, so it sends us the seed of 6. A peer that proved only our previous seed is behind
      // us and has nothing newer to give.
      if (t.proven.count(e.subnet) != 0 && a.hooks->adopt_seed)
        a.hooks->adopt_seed(e.subnet, e.seed, e.epoch);
    }
  }

  asio::awaitable<void> catchup_step(const ProofTally& t) {
    if (!a.hooks) co_return;
    // An empty list is encoded and sent too, since the other end reads one frame whatever we have
    // for it.
    const Bytes mine = encode_catchup(catchup_list(t));
    if (a.role == Role::Dialer) {
      if (!co_await write_proof_frame(s, mine)) co_return;
      auto theirs = co_await read_proof_frame(s, MAX_PROOF_FRAME);
      adopt(t, theirs);
    } else {
      auto theirs = co_await read_proof_frame(s, MAX_PROOF_FRAME);
      adopt(t, theirs);
      (void)co_await write_proof_frame(s, mine);
    }
  }

  // No result and an empty set differ: a peer that proved nothing fails, while one with only stale
  // names succeeds with nothing proven.
  static std::optional<ProvenSet> result(ProofTally t) {
    if (t.proven.empty() && t.stale.empty()) return std::nullopt;
    return std::move(t.proven);
  }

  asio::awaitable<std::optional<ProvenSet>> dialer() {
    const Nonce dn = random_nonce();
    SeedProofMsg::Offer mine{dn, {}};
    for (const auto& c : a.claims) mine.subnets.push_back(c.subnet);
    const SeedProofMsg offer{std::move(mine)};
    if (!co_await write_msg(offer)) co_return std::nullopt;
    auto theirs = co_await read_offer();
    if (!theirs) co_return std::nullopt;
    const std::vector<std::string>& agreed = theirs->subnets;
    // The answer should name only subnets from our offer; a name we have no claim for has no seed
    // to prove and ends the exchange.
    const bool unknown =
        std::any_of(agreed.begin(), agreed.end(), [&](const std::string& n) { return claims.count(n) == 0; });
    // After a non-empty answer the acceptor is waiting for proofs, and finishing our half ends
    // that read.
    if (agreed.empty() || unknown) {
      (void)co_await s.finish();
      co_return std::nullopt;
    }
    auto ctxs = contexts(agreed, dn, theirs->nonce);
    if (!ctxs) co_return std::nullopt;
    // The dialer proves first: the acceptor reads these proofs before it writes its own.
    if (!co_await write_own_proofs(*ctxs)) co_return std::nullopt;
    auto received = co_await read_peer_proofs(ctxs->size());
    if (!received) co_return std::nullopt;
    ProofTally t = verify(*ctxs, *received);
    co_await roster_step(t);
    co_await catchup_step(t);
    (void)co_await s.finish();
    co_return result(std::move(t));
  }

  asio::awaitable<std::optional<ProvenSet>> acceptor() {
    auto theirs = co_await read_offer();
    if (!theirs) co_return std::nullopt;
    std::vector<std::string> agreed;
    for (const auto& n : theirs->subnets) {
      if (claims.count(n) != 0) agreed.push_back(n);
    }
    // Sorting brings repeats together so that unique can drop them: an offer of b, a, b with both
    // claimed becomes a, b. The dialer follows this list as sent, so both ends handle the proofs
    // in the same order.
    std::sort(agreed.begin(), agreed.end());
    agreed.erase(std::unique(agreed.begin(), agreed.end()), agreed.end());
    const Nonce an = random_nonce();
    // Sent even when no name is shared, so the dialer reads an empty list rather than a stream
    // that just ends.
    const SeedProofMsg offer{SeedProofMsg::Offer{an, agreed}};
    if (!co_await write_msg(offer)) co_return std::nullopt;
    if (agreed.empty()) {
      (void)co_await s.finish();
      co_return std::nullopt;
    }
    auto ctxs = contexts(agreed, theirs->nonce, an);
    if (!ctxs) co_return std::nullopt;
    auto received = co_await read_peer_proofs(ctxs->size());
    if (!received) co_return std::nullopt;
    if (!co_await write_own_proofs(*ctxs)) co_return std::nullopt;
    ProofTally t = verify(*ctxs, *received);
    co_await roster_step(t);
    co_await catchup_step(t);
    (void)co_await s.finish();
    co_return result(std::move(t));
  }
};

}  // namespace

asio::awaitable<std::optional<ProvenSet>> run_seed_proof_on(bytestream::ByteStream& stream,
                                                            ExchangeArgs args) {
  // `args` lives in this coroutine's frame, so the references and claim pointers in `x` hold
  // across suspensions. `stream` is only a reference, and the caller must keep it alive until the
  // exchange ends.
  Exchange x{stream, args, {}, identity::pubkey_hex(args.peer_key)};
  for (const auto& c : args.claims) x.claims[c.subnet] = &c;
  if (args.role == Role::Dialer) co_return co_await x.dialer();
  co_return co_await x.acceptor();
}

asio::awaitable<std::optional<ProvenSet>> run_seed_proof(quic::Connection conn,
                                                         identity::VerifyingKey own_key, bool acceptor,
                                                         std::vector<SubnetClaim> claims,
                                                         std::shared_ptr<const MeshHooks> hooks,
                                                         json::Value own_addr) {
  // The peer's key comes from the connection, not from anything said on the stream, so the proofs
  // are tied to the peer at its other end.
  auto peer = identity::verifying_key_from_bytes(conn.remote_id());
  if (!peer) co_return std::nullopt;
  // Starts out as an error only to have a value; both branches below replace it.
  tl::expected<quic::BiStream, quic::QuicError> bi = tl::unexpected(quic::QuicError{});
  if (acceptor) {
    bi = co_await conn.accept_bi();
  } else {
    bi = co_await conn.open_bi();
  }
  if (!bi) co_return std::nullopt;
  auto stream = quic::byte_stream(std::move(*bi));
  ExchangeArgs args{acceptor ? Role::Acceptor : Role::Dialer,
                    own_key,
                    *peer,
                    std::move(claims),
                    std::move(hooks),
                    std::move(own_addr)};
  co_return co_await run_seed_proof_on(*stream, std::move(args));
}

}  // namespace kiv::seedproofx
