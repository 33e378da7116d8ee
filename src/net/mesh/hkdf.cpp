/*
 * Derives keys with HKDF-SHA-256 and computes the HMAC beneath it. hkdf_sha256 condenses its input
 * to a 32-byte key in extract, then stretches that key in expand; both rest on the HMAC that takes
 * a list of parts and hashes them in order without joining them in a buffer. The HMAC state and
 * the intermediate digests are wiped before their functions return.
 */
#include "net/mesh/hkdf.hpp"

#include <sodium.h>

namespace kiv::hkdf {

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  const std::span<const std::uint8_t> parts[] = {msg};
  return hmac_sha256(key, parts);
}

Digest extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static constexpr std::array<std::uint8_t, HASH_LEN> zero_salt{};
  return hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, ikm);
}

std::optional<std::vector<std::uint8_t>> expand(std::span<const std::uint8_t> prk,
                                                std::span<const std::uint8_t> info, std::size_t length) {
  if (length > 255 * HASH_LEN) return std::nullopt;
  std::vector<std::uint8_t> okm;
  okm.reserve(length);
  Digest t{};
  // Round 1 has no earlier block to feed back, so t enters with length 0; from round 2 on the
  // previous 32 bytes lead the input.
  std::size_t t_len = 0;
  // At the largest length, 8160, block 255 fills okm and the loop ends before the counter, wrapped
  // to 0, is used.
  for (std::uint8_t i = 1; okm.size() < length; ++i) {
    const std::uint8_t counter[] = {i};
    const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(t.data(), t_len), info,
                                                   counter};
    t = hmac_sha256(prk, parts);
    t_len = HASH_LEN;
    // A length of 42 takes 32 bytes of the first block and 10 of the second.
    const std::size_t take = std::min(HASH_LEN, length - okm.size());
    okm.insert(okm.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(t.data(), t.size());
  return okm;
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> info, std::size_t length) {
  Digest prk = extract(salt, ikm);
  auto okm = expand(prk, info, length);
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Answering here keeps the possibly null pointers of empty spans away from sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::hkdf
