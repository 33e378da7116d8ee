#include "net/pairing/rendezvous.hpp"

#include <sodium.h>

#include "net/pairing/labels.hpp"

namespace kiv::pairing {

RendezvousHash rendezvous_hash(std::span<const std::uint8_t> bytes, std::uint64_t window) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(labels::RENDEZVOUS_HASH.data()),
                            labels::RENDEZVOUS_HASH.size());
  auto n = static_cast<std::uint32_t>(bytes.size());
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  crypto_hash_sha256_update(&st, len, 4);
  crypto_hash_sha256_update(&st, bytes.data(), bytes.size());
  std::uint8_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint8_t>(window >> (56 - 8 * i));
  crypto_hash_sha256_update(&st, w, 8);
  RendezvousHash h{};
  crypto_hash_sha256_final(&st, h.data());
  return h;
}

std::array<RendezvousHash, 3> rendezvous_windows(std::span<const std::uint8_t> bytes, std::uint64_t window) {
  return {rendezvous_hash(bytes, window == 0 ? 0 : window - 1), rendezvous_hash(bytes, window),
          rendezvous_hash(bytes, window + 1)};
}

identity::SigningKey rendezvous_id(const RendezvousHash& hash) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(labels::RENDEZVOUS_ID.data()),
                            labels::RENDEZVOUS_ID.size());
  crypto_hash_sha256_update(&st, hash.data(), hash.size());
  identity::Bytes32 secret{};
  crypto_hash_sha256_final(&st, secret.data());
  auto key = identity::signing_key_from_bytes(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

}  // namespace kiv::pairing
