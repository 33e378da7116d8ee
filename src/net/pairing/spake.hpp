// SPAKE2 over the Ed25519 group (prime-order subgroup, libsodium's ed25519 core), with key confirmation.
//
// Side A (initiator) sends T = x·G + w·M, side B (responder) S = y·G + w·N; both reach K = xy·G. The
// password scalar w is a hash of the 6-digit code and both transcript identities; M and N are hashed to
// the curve from fixed labels, so nobody knows their discrete logarithms. The shared key is a hash of
// both identities, both messages, K and w, and serves only as the HMAC key of the confirm tags. A peer
// message that is not 32 bytes, not a canonical point of the prime-order subgroup, or of small order
// (the identity included) is refused as a handshake failure.
//
// Secrets (scalars, keys) are wiped when the states are destroyed.
//
// Thread-safety: pure functions over their arguments; sodium_init must have run (platform::init).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "net/pairing/transcript.hpp"
#include "net/pairing/wire.hpp"

namespace kiv::pairing {

inline constexpr std::size_t SPAKE_MSG_LEN = 32;

// 32 secret bytes, wiped on destruction.
struct Secret32 {
  std::array<std::uint8_t, 32> b{};
  Secret32() = default;
  Secret32(const Secret32&) = default;
  Secret32& operator=(const Secret32&) = default;
  ~Secret32();
};

// The two blinding points, as encoded points.
const identity::Bytes32& spake_point_m();
const identity::Bytes32& spake_point_n();

struct InitiatorState {
  TranscriptContext ctx;
  Bytes msg_a;
  Secret32 x;
  Secret32 w;
};

struct InitiatorFinish {
  Tag tag{};  // sent in Confirm
  Secret32 key;
  identity::Bytes32 peer_key{};  // the responder's endpoint key
};

struct ResponderState {
  TranscriptContext ctx;
  Secret32 key;
  Bytes msg_a;
  Bytes msg_b;
  Tag tag{};  // sent with message B in Spake2
};

struct VerifiedPeer {
  Secret32 key;
  identity::Bytes32 peer_key{};  // the initiator's endpoint key
};

InitiatorState spake_start_initiator(const TranscriptContext& ctx, std::string_view code);
// Errors: Handshake for an unacceptable message B; KeyConfirmation when the responder's tag fails.
[[nodiscard]] tl::expected<InitiatorFinish, SpakeError> spake_finish_initiator(
    const InitiatorState& st, std::span<const std::uint8_t> msg_b, std::span<const std::uint8_t> tag);
// Errors: Handshake for an unacceptable message A.
[[nodiscard]] tl::expected<ResponderState, SpakeError> spake_respond(const TranscriptContext& ctx,
                                                                     std::string_view code,
                                                                     std::span<const std::uint8_t> msg_a);
// Errors: KeyConfirmation when the initiator's tag fails.
[[nodiscard]] tl::expected<VerifiedPeer, SpakeError> spake_verify_confirm(const ResponderState& st,
                                                                          std::span<const std::uint8_t> tag);

}  // namespace kiv::pairing
