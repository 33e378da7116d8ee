/*
 * Builds the bytes that tie a pairing run to its subnet, epoch, step and both endpoint keys. Both
 * sides must hold equal TranscriptContext values, since a difference in one field changes the
 * identities and the tags. The sender calls confirm_tag, and the receiver recomputes the same tag
 * through verify_confirm_tag.
 */
#include "net/pairing/transcript.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "net/pairing/labels.hpp"
#include "platform/bytes.hpp"

namespace kiv::pairing {

std::string_view transcript::role_name(Role role) {
  return role == Role::Initiator ? "initiator" : "responder";
}

std::string totp_code(const TotpSeed& seed, std::uint64_t step) {
  return fmt::format("{:06}", hotp(seed, step, 6));
}

Bytes transcript_identity(const TranscriptContext& ctx, Role role) {
  Bytes b;
  put_raw(b, labels::TRANSCRIPT);
  put_lp(b, transcript::role_name(role));
  put_lp(b, ctx.subnet);
  // The numbers go through a scratch buffer so that they too get a length prefix; n must be
  // cleared before the step, or its field would also contain the epoch.
  Bytes n;
  put_u64(n, ctx.epoch);
  put_lp(b, n);
  n.clear();
  put_u64(n, ctx.step);
  put_lp(b, n);
  put_lp(b, ctx.initiator_key);
  put_lp(b, ctx.responder_key);
  return b;
}

Tag confirm_tag(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Role role,
                std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b) {
  Bytes m;
  put_raw(m, labels::CONFIRM);
  // The role is part of the MAC input, so one side's tag does not verify as the other's.
  put_raw(m, transcript::role_name(role));
  put_lp(m, msg_a);
  put_lp(m, msg_b);
  put_lp(m, ctx.subnet);
  put_u64(m, ctx.epoch);
  put_u64(m, ctx.step);
  put_raw(m, ctx.initiator_key);
  put_raw(m, ctx.responder_key);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, m.data(), m.size());
  Tag tag{};
  crypto_auth_hmacsha256_final(&st, tag.data());
  // The hash state is derived from the key, so it is wiped before the stack slot is reused.
  sodium_memzero(&st, sizeof st);
  return tag;
}

bool verify_confirm_tag(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Role role,
                        std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t> received) {
  // Must come first, because the comparison reads TAG_LEN bytes from received whatever its size.
  if (received.size() != TAG_LEN) return false;
  Tag want = confirm_tag(ctx, key, role, msg_a, msg_b);
  return sodium_memcmp(want.data(), received.data(), TAG_LEN) == 0;
}

}  // namespace kiv::pairing
