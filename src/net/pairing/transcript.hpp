// The pairing transcript: what both sides bind the SPAKE2 exchange and its confirmation tags to (the
// subnet, its epoch, the TOTP step and both endpoint keys), the transcript identities of the two roles
// and the HMAC-SHA-256 confirm tags with their constant-time check. Also the 6-digit code of a step.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/pairing/totp.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"

namespace kiv::pairing {

struct TranscriptContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  identity::Bytes32 initiator_key{};
  identity::Bytes32 responder_key{};
  bool operator==(const TranscriptContext&) const = default;
};

enum class Role { Initiator, Responder };

namespace transcript {
// "initiator" (SPAKE2 side A) or "responder" (side B).
std::string_view role_name(Role role);
}  // namespace transcript

// The 6-digit, zero-padded HOTP of the seed at `step`.
std::string totp_code(const TotpSeed& seed, std::uint64_t step);

// label || lp(role) || lp(subnet) || lp(epoch) || lp(step) || lp(initiator key) || lp(responder key).
Bytes transcript_identity(const TranscriptContext& ctx, Role role);

// HMAC-SHA-256 keyed with `key` over label || role || lp(A) || lp(B) || lp(subnet) || epoch || step ||
// initiator key || responder key (the last four raw).
Tag confirm_tag(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Role role,
                std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b);
// Constant time over the 32 bytes; a received value of any other length never verifies.
bool verify_confirm_tag(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Role role,
                        std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t> received);

}  // namespace kiv::pairing
