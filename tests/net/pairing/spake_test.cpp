/*
 * Runs a two-message password handshake in memory and checks what makes it succeed or fail. The
 * initiator's start gives msg_a, the responder turns that into msg_b and a tag, the initiator's
 * finish checks that tag and returns its own, and the responder verifies this last. Confirmation
 * depends on both sides holding the same code and the same TranscriptContext, so the tests vary
 * one input at a time from the baseline that context() builds. The remaining cases cover rejected
 * point encodings, the tags themselves, code formatting and the rendezvous derivations.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "net/pairing/rendezvous.hpp"
#include "net/pairing/spake.hpp"

namespace kiv::pairing {
namespace {

// The two keys differ so that a mix-up of initiator and responder shows in the peer_key checks.
TranscriptContext context() {
  TranscriptContext c{"lab", 7, 56000000, {}, {}};
  c.initiator_key.fill(0x01);
  c.responder_key.fill(0x02);
  return c;
}

TEST(PairCrypto, BlindingPointsAreValidAndDistinct) {
  EXPECT_TRUE(crypto_core_ed25519_is_valid_point(spake_point_m().data()));
  EXPECT_TRUE(crypto_core_ed25519_is_valid_point(spake_point_n().data()));
  EXPECT_NE(spake_point_m(), spake_point_n());
}

TEST(PairCrypto, BothSidesAgreeWithTheSameCode) {
  auto ctx = context();
  auto a = spake_start_initiator(ctx, "012345");
  auto b = spake_respond(ctx, "012345", a.msg_a);
  ASSERT_TRUE(b) << b.error().to_string();
  auto fin = spake_finish_initiator(a, b->msg_b, b->tag);
  ASSERT_TRUE(fin) << fin.error().to_string();
  EXPECT_EQ(fin->key.b, b->key.b);
  EXPECT_EQ(fin->peer_key, ctx.responder_key);
  auto peer = spake_verify_confirm(*b, fin->tag);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer_key, ctx.initiator_key);
  // Echoing the responder's tag does not confirm the initiator.
  EXPECT_EQ(spake_verify_confirm(*b, b->tag).error(), SpakeError::key_confirmation());
  // Fresh scalars per run.
  EXPECT_NE(spake_start_initiator(ctx, "012345").msg_a, a.msg_a);
}

// Case 0 changes only the code; cases 1 to 5 keep the code and change one context field each. The
// responder still succeeds, because msg_a alone reveals no mismatch; it surfaces when the
// initiator checks the tag.
TEST(PairCrypto, WrongCodeOrAnyContextChangeFailsConfirmation) {
  auto ctx = context();
  std::vector<TranscriptContext> responder_views(6, ctx);
  responder_views[1].subnet = "lab2";
  responder_views[2].epoch = 8;
  responder_views[3].step += 1;
  responder_views[4].initiator_key[0] ^= 1;
  responder_views[5].responder_key[31] ^= 1;
  for (std::size_t i = 0; i < responder_views.size(); ++i) {
    auto a = spake_start_initiator(ctx, "111111");
    auto b = spake_respond(responder_views[i], i == 0 ? "111112" : "111111", a.msg_a);
    ASSERT_TRUE(b);
    auto fin = spake_finish_initiator(a, b->msg_b, b->tag);
    EXPECT_EQ(fin.error(), SpakeError::key_confirmation()) << i;
    // Requires equal identities exactly when i is 0: the code is no part of the transcript
    // identity, while each changed field is.
    EXPECT_NE(
        transcript_identity(ctx, Role::Initiator) == transcript_identity(responder_views[i], Role::Initiator),
        i != 0)
        << i;
  }
}

// Encodings of points that must never be accepted as a peer's message.
std::vector<std::pair<std::string, Bytes>> bad_messages() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.push_back({"empty", {}});
  out.push_back({"31 bytes", Bytes(31, 9)});
  out.push_back({"33 bytes", Bytes(33, 9)});
  Bytes identity(32, 0);
  identity[0] = 1;
  out.push_back({"identity", identity});
  // Little-endian 2^255 - 20, which is y = -1 modulo p = 2^255 - 19.
  Bytes order2(32, 0xff);
  order2[0] = 0xec;
  order2[31] = 0x7f;
  out.push_back({"order 2", order2});
  out.push_back({"order 4", Bytes(32, 0)});
  // A y coordinate with no x on the curve.
  for (std::uint8_t y = 2;; ++y) {
    Bytes p(32, 0);
    p[0] = y;
    std::uint8_t sum[32];
    // The addition serves as a decoding probe: it returns non-zero when an input is not on the
    // curve. The other operand is a valid point, so a failure must come from p, and the sum is
    // ignored.
    if (crypto_core_ed25519_add(sum, p.data(), spake_point_m().data()) != 0) {
      out.push_back({"not on the curve", p});
      break;
    }
  }
  // A valid point plus the order-2 point: on the curve but outside the prime-order subgroup.
  Bytes mixed(32);
  // This addition checks curve membership but not the subgroup, so it can build the mixed point.
  crypto_core_ed25519_add(mixed.data(), spake_point_m().data(), order2.data());
  out.push_back({"mixed order", mixed});
  Bytes noncanon(32, 0xff);  // y >= p
  noncanon[31] = 0x7f;
  out.push_back({"non-canonical", noncanon});
  return out;
}

TEST(PairCrypto, MalformedMessagesFailTheHandshakeOnBothSides) {
  auto ctx = context();
  auto a = spake_start_initiator(ctx, "222222");
  // This tag belongs to no message. Expecting Handshake rather than a key confirmation error shows
  // that the point is rejected before the tag matters.
  Tag tag{};
  for (const auto& [what, msg] : bad_messages()) {
    auto b = spake_respond(ctx, "222222", msg);
    ASSERT_FALSE(b) << what;
    EXPECT_EQ(b.error().kind, SpakeError::Kind::Handshake) << what;
    EXPECT_EQ(b.error().to_string().rfind("SPAKE2 handshake failed: ", 0), 0u) << what;
    auto fin = spake_finish_initiator(a, msg, tag);
    ASSERT_FALSE(fin) << what;
    EXPECT_EQ(fin.error().kind, SpakeError::Kind::Handshake) << what;
  }
}

TEST(PairCrypto, ConfirmTags) {
  auto ctx = context();
  Bytes key(17, 3), a(32, 4), b(32, 5);
  auto ti = confirm_tag(ctx, key, Role::Initiator, a, b);
  auto tr = confirm_tag(ctx, key, Role::Responder, a, b);
  EXPECT_NE(ti, tr);
  EXPECT_TRUE(verify_confirm_tag(ctx, key, Role::Initiator, a, b, ti));
  // A correct but truncated 31-byte prefix must not pass.
  EXPECT_FALSE(verify_confirm_tag(ctx, key, Role::Initiator, a, b, std::span(ti).first(31)));
  EXPECT_FALSE(verify_confirm_tag(ctx, key, Role::Initiator, b, a, ti));
  EXPECT_EQ(transcript::role_name(Role::Initiator), "initiator");
  // Epoch and step travel as 8-byte lp fields, the keys as 32-byte ones.
  auto id = transcript_identity(ctx, Role::Responder);
  // Each field carries a 4-byte length prefix. Here that gives 27 + 13 + 7 + 24 + 72 = 143 bytes,
  // the 9 being the length of "responder".
  EXPECT_EQ(id.size(), std::string_view("kiv-core/pair/transcript/v1").size() + (4 + 9) + (4 + 3) +
                           2 * (4 + 8) + 2 * (4 + 32));
}

TEST(PairCrypto, CodesKeepLeadingZeros) {
  TotpSeed seed{};
  seed.fill(0x42);
  // Searches for a step whose six-digit value is below 100000, so that the text form needs a
  // leading zero. std::stoul reads base 10, so that zero does not change the number compared
  // below.
  std::uint64_t step = 0;
  while (hotp(seed, step, 6) >= 100000) ++step;
  auto code = totp_code(seed, step);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code[0], '0');
  EXPECT_EQ(std::stoul(code), hotp(seed, step, 6));
}

TEST(PairCrypto, RendezvousDerivations) {
  std::string name = "lab";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  // The slots hold the previous, current and next step. Step 0 has no previous one, so the first
  // slot repeats the current hash instead of wrapping around.
  auto w0 = rendezvous_windows(bytes, 0);
  EXPECT_EQ(w0[0], w0[1]);
  EXPECT_EQ(w0[2], rendezvous_hash(bytes, 1));
  auto w5 = rendezvous_windows(bytes, 5);
  EXPECT_EQ(w5[0], rendezvous_hash(bytes, 4));
  EXPECT_NE(w5[0], w5[1]);
  EXPECT_NE(rendezvous_hash(bytes, 5), rendezvous_hash(std::span(bytes).first(2), 5));
  auto k1 = rendezvous_id(w5[1]);
  auto k2 = rendezvous_id(rendezvous_hash(bytes, 5));
  EXPECT_EQ(identity::pubkey_hex(k1.public_key()), identity::pubkey_hex(k2.public_key()));
  EXPECT_NE(identity::pubkey_hex(k1.public_key()), identity::pubkey_hex(rendezvous_id(w5[2]).public_key()));
}

}  // namespace
}  // namespace kiv::pairing
