/*
 * Encodes and decodes the seed-proof messages, and computes the MACs that show knowledge of a
 * subnet's seed. A body is read through one ByteCursor that starts behind the tag byte, and a
 * decoder accepts it only when the cursor ends exactly at the last byte. For a proof,
 * ProofContext::make gathers the names, keys and nonces and derives the mesh key, seed_proof turns
 * them into a MAC for one role, and verify_seed_proof recomputes that MAC and compares.
 */
#include "net/mesh/seedproof.hpp"

#include <algorithm>

#include "net/mesh/hkdf.hpp"
#include "platform/bytes.hpp"
#include "platform/fatal.hpp"
#include "platform/utf8.hpp"

namespace kiv::seedproof {

namespace {

// Different labels keep the two uses of HMAC apart: this one opens the key derivation's info, the
// next one opens the proof MAC's input.
constexpr std::string_view MESH_KEY_LABEL = "kiv-core/mesh-key/v1";
constexpr std::string_view PROOF_LABEL = "kiv-core/seed-proof/v1";

constexpr std::uint8_t TAG_RESERVED0 = 0;
constexpr std::uint8_t TAG_RESERVED1 = 1;
constexpr std::uint8_t TAG_OFFER = 2;
constexpr std::uint8_t TAG_PROOFS = 3;

// The Offer decoder reserves at most this many names whatever the peer announces.
constexpr std::size_t OFFER_RESERVE_CAP = 64;

// Copies exactly N bytes without checking, so the caller must pass a span of at least N; the
// callers here pass a take() of that size or the HKDF output of MK_LEN bytes.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::span<const std::uint8_t> s) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(s.begin(), N, out.begin());
  return out;
}

std::optional<SeedProofMsg> decode_offer(ByteCursor& c) {
  // 36 is the 32-byte nonce plus the 4-byte count; with that many left, the two reads below cannot
  // come back empty and are dereferenced unchecked.
  if (c.remaining() < 36) return std::nullopt;
  SeedProofMsg::Offer offer;
  offer.nonce = array_of<32>(*c.take(32));
  const std::uint32_t n = *c.read_u32();
  // A peer may announce four billion names in a tiny body; this reserves room for 64, and the
  // vector grows further only as names really decode.
  offer.subnets.reserve(std::min<std::size_t>(n, OFFER_RESERVE_CAP));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto name = c.read_string();
    if (!name) return std::nullopt;
    offer.subnets.push_back(std::move(*name));
  }
  if (!c.at_end()) return std::nullopt;
  return SeedProofMsg{std::move(offer)};
}

std::optional<SeedProofMsg> decode_proofs(ByteCursor& c) {
  auto n = c.read_u32();
  // The limit is tested before the reserve, so the count can size the allocation directly.
  if (!n || *n > MAX_PROOF_ENTRIES) return std::nullopt;
  SeedProofMsg::Proofs proofs;
  proofs.entries.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto epoch = c.read_u64();
    auto mac = c.take(32);
    if (!epoch || !mac) return std::nullopt;
    proofs.entries.push_back({*epoch, array_of<32>(*mac)});
  }
  if (!c.at_end()) return std::nullopt;
  return SeedProofMsg{std::move(proofs)};
}

}  // namespace

// ---- ByteCursor ----

std::optional<std::span<const std::uint8_t>> ByteCursor::take(std::size_t n) {
  // Comparing n with what remains, instead of adding it to pos_, cannot overflow for a huge n. It
  // relies on pos_ never passing the end.
  if (remaining() < n) return std::nullopt;
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint32_t> ByteCursor::read_u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  std::uint32_t v = 0;
  // The first byte ends up highest: 00 00 01 02 gives 1 * 256 + 2 = 258.
  for (auto x : *b) v = (v << 8) | x;
  return v;
}

std::optional<std::uint64_t> ByteCursor::read_u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  std::uint64_t v = 0;
  for (auto x : *b) v = (v << 8) | x;
  return v;
}

std::optional<std::span<const std::uint8_t>> ByteCursor::read_bytes() {
  const std::size_t start = pos_;
  auto n = read_u32();
  if (!n) return std::nullopt;
  auto b = take(*n);
  // The length was already consumed, so a failed body read goes back to before it; a failed
  // read_bytes leaves the cursor where it was.
  if (!b) pos_ = start;
  return b;
}

std::optional<std::string> ByteCursor::read_string() {
  auto b = read_bytes();
  if (!b) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
  // Unlike a short field, invalid UTF-8 leaves the cursor behind the rejected bytes.
  if (!utf8::valid(text)) return std::nullopt;
  return std::string(text);
}

// ---- Messages ----

Bytes encode_seedproof_msg(const SeedProofMsg& msg) {
  Bytes out;
  if (auto* r0 = std::get_if<SeedProofMsg::Reserved0>(&msg.v)) {
    out.reserve(33);
    out.push_back(TAG_RESERVED0);
    out.insert(out.end(), r0->data.begin(), r0->data.end());
  } else if (auto* r1 = std::get_if<SeedProofMsg::Reserved1>(&msg.v)) {
    out.reserve(33);
    out.push_back(TAG_RESERVED1);
    out.insert(out.end(), r1->data.begin(), r1->data.end());
  } else if (auto* offer = std::get_if<SeedProofMsg::Offer>(&msg.v)) {
    // 37 is tag, nonce and count (1 + 32 + 4). The 16 bytes per name are only an estimate; longer
    // names make the vector grow.
    out.reserve(37 + 16 * offer->subnets.size());
    out.push_back(TAG_OFFER);
    out.insert(out.end(), offer->nonce.begin(), offer->nonce.end());
    put_u32(out, static_cast<std::uint32_t>(offer->subnets.size()));
    for (const auto& s : offer->subnets) put_lp(out, s);
  } else {
    const auto& proofs = std::get<SeedProofMsg::Proofs>(msg.v);
    // Exact size: 5 for tag and count, then 8 + 32 for an entry, so two entries make 85 bytes.
    out.reserve(5 + 40 * proofs.entries.size());
    out.push_back(TAG_PROOFS);
    put_u32(out, static_cast<std::uint32_t>(proofs.entries.size()));
    for (const auto& e : proofs.entries) {
      put_u64(out, e.epoch);
      out.insert(out.end(), e.mac.begin(), e.mac.end());
    }
  }
  return out;
}

std::optional<SeedProofMsg> decode_seedproof_msg(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  ByteCursor c(body, 1);
  switch (body[0]) {
    case TAG_RESERVED0:
    case TAG_RESERVED1: {
      if (c.remaining() != 32) return std::nullopt;
      auto data = array_of<32>(*c.take(32));
      if (body[0] == TAG_RESERVED0) return SeedProofMsg{SeedProofMsg::Reserved0{data}};
      return SeedProofMsg{SeedProofMsg::Reserved1{data}};
    }
    case TAG_OFFER:
      return decode_offer(c);
    case TAG_PROOFS:
      return decode_proofs(c);
    default:
      return std::nullopt;
  }
}

// ---- Keys and proofs ----

std::string_view role_name(Role role) {
  return role == Role::Dialer ? "dialer" : "acceptor";
}

MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
  Bytes info;
  info.reserve(MESH_KEY_LABEL.size() + 12 + subnet.size());
  for (char c : MESH_KEY_LABEL) info.push_back(static_cast<std::uint8_t>(c));
  // The length prefix fixes where the subnet ends, so no other pair of name and epoch can yield
  // the same info bytes.
  put_lp(info, subnet);
  put_u64(info, epoch);
  auto okm = hkdf::hkdf_sha256({}, seed, info, MK_LEN);
  if (!okm) kiv::fatal("MK_LEN is a valid HKDF-SHA-256 output length");
  MeshKey mk = array_of<MK_LEN>(*okm);
  std::fill(okm->begin(), okm->end(), 0);
  return mk;
}

ProofContext ProofContext::make(std::span<const std::uint8_t> seed, std::string subnet, std::uint64_t epoch,
                                const identity::VerifyingKey& dialer_key,
                                const identity::VerifyingKey& acceptor_key, const Nonce& dialer_nonce,
                                const Nonce& acceptor_nonce) {
  ProofContext ctx;
  // Must come before the move on the next line, which leaves `subnet` without a dependable value.
  ctx.mk = derive_mesh_key(seed, subnet, epoch);
  ctx.subnet = std::move(subnet);
  ctx.epoch = epoch;
  ctx.dialer_key = identity::pubkey_bytes(dialer_key);
  ctx.acceptor_key = identity::pubkey_bytes(acceptor_key);
  ctx.dialer_nonce = dialer_nonce;
  ctx.acceptor_nonce = acceptor_nonce;
  return ctx;
}

// The MAC is keyed with the `mk` argument; ctx.mk is not read here.
Mac seed_proof(const ProofContext& ctx, const MeshKey& mk, Role role) {
  Bytes header;  // the subnet's length, the subnet and the epoch
  put_lp(header, ctx.subnet);
  put_u64(header, ctx.epoch);
  // The role name makes the dialer's and the acceptor's proofs differ over the same transcript, so
  // one side's proof cannot be echoed back as the other's. The spans only point at `header` and
  // `ctx`, which must outlive the HMAC call.
  const std::span<const std::uint8_t> parts[] = {
      bytes_of(PROOF_LABEL), bytes_of(role_name(role)), header, ctx.dialer_key, ctx.acceptor_key,
      ctx.dialer_nonce,      ctx.acceptor_nonce,
  };
  return hkdf::hmac_sha256(mk, parts);
}

bool verify_seed_proof(const ProofContext& ctx, const MeshKey& mk, Role role,
                       std::span<const std::uint8_t> received) {
  const Mac expected = seed_proof(ctx, mk, role);
  return hkdf::equal_ct(expected, received);
}

}  // namespace kiv::seedproof
