#include "net/pairing/spake.hpp"

#include <sodium.h>

#include "net/pairing/labels.hpp"
#include "platform/bytes.hpp"
#include "platform/fatal.hpp"

namespace kiv::pairing {
namespace {

using Point = identity::Bytes32;

void hash_lp(crypto_hash_sha512_state& st, std::span<const std::uint8_t> s) {
  std::uint8_t n[4] = {static_cast<std::uint8_t>(s.size() >> 24), static_cast<std::uint8_t>(s.size() >> 16),
                       static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  crypto_hash_sha512_update(&st, n, 4);
  crypto_hash_sha512_update(&st, s.data(), s.size());
}
void hash_lp(crypto_hash_sha256_state& st, std::span<const std::uint8_t> s) {
  std::uint8_t n[4] = {static_cast<std::uint8_t>(s.size() >> 24), static_cast<std::uint8_t>(s.size() >> 16),
                       static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  crypto_hash_sha256_update(&st, n, 4);
  crypto_hash_sha256_update(&st, s.data(), s.size());
}

Point hash_to_curve(std::string_view label) {
  std::uint8_t h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, bytes_of(label).data(), label.size());
  Point p{};
  if (crypto_core_ed25519_from_uniform(p.data(), h) != 0) fatal("spake2: hash to curve failed");
  return p;
}

// w: the code and both identities, hashed to a scalar.
Secret32 password_scalar(std::string_view code, const Bytes& id_a, const Bytes& id_b) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, bytes_of(labels::SPAKE_PASSWORD).data(), labels::SPAKE_PASSWORD.size());
  hash_lp(st, bytes_of(code));
  hash_lp(st, id_a);
  hash_lp(st, id_b);
  std::uint8_t wide[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&st, wide);
  Secret32 w;
  crypto_core_ed25519_scalar_reduce(w.b.data(), wide);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(&st, sizeof st);
  return w;
}

// (scalar, message): message = scalar·G + w·blind.
bool blinded_message(const Secret32& w, const Point& blind, Secret32& scalar, Point& msg) {
  Point pub{}, wb{};
  do {
    crypto_core_ed25519_scalar_random(scalar.b.data());
  } while (crypto_scalarmult_ed25519_base_noclamp(pub.data(), scalar.b.data()) != 0);
  if (crypto_scalarmult_ed25519_noclamp(wb.data(), w.b.data(), blind.data()) != 0) return false;
  return crypto_core_ed25519_add(msg.data(), pub.data(), wb.data()) == 0;
}

// A canonical encoding (y below 2^255 − 19) of anything but the identity. The rest of the validity test
// is left to the group operations: the subtraction refuses points off the curve, and the multiplication
// refuses a difference outside the prime-order subgroup or of small order, which is exactly the case of a
// peer point with a torsion component. This saves a separate subgroup test per message.
bool canonical_non_identity(std::span<const std::uint8_t> p) {
  bool y_ge_p = (p[31] & 0x7f) == 0x7f && p[0] >= 0xed;
  for (std::size_t i = 1; i < 31 && y_ge_p; ++i) y_ge_p = p[i] == 0xff;
  if (y_ge_p) return false;
  bool low_zero = p[0] == 1;
  for (std::size_t i = 1; i < 31 && low_zero; ++i) low_zero = p[i] == 0;
  return !(low_zero && (p[31] & 0x7f) == 0);
}

// K = scalar·(peer − w·blind), refusing unacceptable peer messages.
tl::expected<Point, SpakeError> shared_point(const Secret32& scalar, const Secret32& w, const Point& blind,
                                             std::span<const std::uint8_t> peer) {
  if (peer.size() != SPAKE_MSG_LEN) {
    return tl::unexpected(SpakeError::handshake("message has the wrong length"));
  }
  if (!canonical_non_identity(peer)) {
    return tl::unexpected(SpakeError::handshake("message is not a valid point of the group"));
  }
  Point wb{}, z{}, k{};
  if (crypto_scalarmult_ed25519_noclamp(wb.data(), w.b.data(), blind.data()) != 0 ||
      crypto_core_ed25519_sub(z.data(), peer.data(), wb.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), scalar.b.data(), z.data()) != 0) {
    return tl::unexpected(SpakeError::handshake("shared point is degenerate"));
  }
  return k;
}

Secret32 derive_key(const Bytes& id_a, const Bytes& id_b, std::span<const std::uint8_t> msg_a,
                    std::span<const std::uint8_t> msg_b, const Point& k, const Secret32& w) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, bytes_of(labels::SPAKE_KEY).data(), labels::SPAKE_KEY.size());
  hash_lp(st, id_a);
  hash_lp(st, id_b);
  hash_lp(st, msg_a);
  hash_lp(st, msg_b);
  hash_lp(st, k);
  hash_lp(st, w.b);
  Secret32 key;
  crypto_hash_sha256_final(&st, key.b.data());
  sodium_memzero(&st, sizeof st);
  return key;
}

}  // namespace

Secret32::~Secret32() {
  sodium_memzero(b.data(), b.size());
}

const identity::Bytes32& spake_point_m() {
  static const Point m = hash_to_curve(labels::SPAKE_M);
  return m;
}
const identity::Bytes32& spake_point_n() {
  static const Point n = hash_to_curve(labels::SPAKE_N);
  return n;
}

InitiatorState spake_start_initiator(const TranscriptContext& ctx, std::string_view code) {
  InitiatorState st;
  st.ctx = ctx;
  st.w = password_scalar(code, transcript_identity(ctx, Role::Initiator),
                         transcript_identity(ctx, Role::Responder));
  Point t{};
  if (!blinded_message(st.w, spake_point_m(), st.x, t)) fatal("spake2: side A message failed");
  st.msg_a.assign(t.begin(), t.end());
  return st;
}

tl::expected<InitiatorFinish, SpakeError> spake_finish_initiator(const InitiatorState& st,
                                                                 std::span<const std::uint8_t> msg_b,
                                                                 std::span<const std::uint8_t> tag) {
  auto k = shared_point(st.x, st.w, spake_point_n(), msg_b);
  if (!k) return tl::unexpected(k.error());
  InitiatorFinish out;
  out.key = derive_key(transcript_identity(st.ctx, Role::Initiator),
                       transcript_identity(st.ctx, Role::Responder), st.msg_a, msg_b, *k, st.w);
  sodium_memzero(k->data(), k->size());
  if (!verify_confirm_tag(st.ctx, out.key.b, Role::Responder, st.msg_a, msg_b, tag)) {
    return tl::unexpected(SpakeError::key_confirmation());
  }
  out.tag = confirm_tag(st.ctx, out.key.b, Role::Initiator, st.msg_a, msg_b);
  out.peer_key = st.ctx.responder_key;
  return out;
}

tl::expected<ResponderState, SpakeError> spake_respond(const TranscriptContext& ctx, std::string_view code,
                                                       std::span<const std::uint8_t> msg_a) {
  auto id_a = transcript_identity(ctx, Role::Initiator);
  auto id_b = transcript_identity(ctx, Role::Responder);
  Secret32 w = password_scalar(code, id_a, id_b);
  Secret32 y;
  Point s{};
  if (!blinded_message(w, spake_point_n(), y, s)) fatal("spake2: side B message failed");
  auto k = shared_point(y, w, spake_point_m(), msg_a);
  if (!k) return tl::unexpected(k.error());
  ResponderState st;
  st.ctx = ctx;
  st.msg_a.assign(msg_a.begin(), msg_a.end());
  st.msg_b.assign(s.begin(), s.end());
  st.key = derive_key(id_a, id_b, st.msg_a, st.msg_b, *k, w);
  sodium_memzero(k->data(), k->size());
  st.tag = confirm_tag(ctx, st.key.b, Role::Responder, st.msg_a, st.msg_b);
  return st;
}

tl::expected<VerifiedPeer, SpakeError> spake_verify_confirm(const ResponderState& st,
                                                            std::span<const std::uint8_t> tag) {
  if (!verify_confirm_tag(st.ctx, st.key.b, Role::Initiator, st.msg_a, st.msg_b, tag)) {
    return tl::unexpected(SpakeError::key_confirmation());
  }
  VerifiedPeer p;
  p.key = st.key;
  p.peer_key = st.ctx.initiator_key;
  return p;
}

}  // namespace kiv::pairing
