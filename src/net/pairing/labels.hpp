// The fixed, versioned ASCII labels that the pairing cryptography mixes in. Every node must use the same
// values: changing one is a protocol change and needs a new version suffix.
//
// Thread-safety: constants.
#pragma once

#include <string_view>

namespace kiv::pairing::labels {

// Transcript identity of one side (SPAKE2 identities A and B).
inline constexpr std::string_view TRANSCRIPT = "kiv-core/pair/transcript/v1";
// Key-confirmation tags.
inline constexpr std::string_view CONFIRM = "kiv-core/pair/confirm/v1";
// Rendezvous hash of a subnet name and a TOTP window.
inline constexpr std::string_view RENDEZVOUS_HASH = "kiv-core/pair/rendezvous-hash/v1";
// Secret key of the throwaway meet endpoint.
inline constexpr std::string_view RENDEZVOUS_ID = "kiv-core/pair/rendezvous-id/v1";
// SPAKE2 blinding points M (side A) and N (side B), hashed to the curve.
inline constexpr std::string_view SPAKE_M = "kiv-core/pair/spake2/M/v1";
inline constexpr std::string_view SPAKE_N = "kiv-core/pair/spake2/N/v1";
// Password scalar and shared-key derivation of SPAKE2.
inline constexpr std::string_view SPAKE_PASSWORD = "kiv-core/pair/spake2/password/v1";
inline constexpr std::string_view SPAKE_KEY = "kiv-core/pair/spake2/key/v1";

}  // namespace kiv::pairing::labels
