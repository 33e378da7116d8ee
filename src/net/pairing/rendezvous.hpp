// Rendezvous derivations: where a joiner meets a seed holder without either knowing the other's address.
// Both derive, from the subnet name and a TOTP window, a hash and from it the secret key of a throwaway
// meet endpoint; the joiner dials that key's public id.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "proto/identity.hpp"

namespace kiv::pairing {

using RendezvousHash = std::array<std::uint8_t, 32>;

// SHA-256(label || u32 length || bytes || u64 window), big-endian integers.
RendezvousHash rendezvous_hash(std::span<const std::uint8_t> bytes, std::uint64_t window);
// The hashes of window − 1 (saturating at 0), window and window + 1, in that order.
std::array<RendezvousHash, 3> rendezvous_windows(std::span<const std::uint8_t> bytes, std::uint64_t window);
// The meet endpoint's key: its secret bytes are SHA-256(label || hash). Derived when needed, never stored.
identity::SigningKey rendezvous_id(const RendezvousHash& hash);

}  // namespace kiv::pairing
