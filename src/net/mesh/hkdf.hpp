// HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869) on libsodium's SHA-256 HMAC.
//
// Thread-safety: pure functions. platform::init() (sodium_init) must have run first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiv::hkdf {

inline constexpr std::size_t HASH_LEN = 32;
using Digest = std::array<std::uint8_t, HASH_LEN>;

// HMAC-SHA-256 over the concatenation of `parts`; any key length.
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg);

// PRK = HMAC(salt, IKM); an empty salt stands for HASH_LEN zero bytes.
Digest extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// OKM of `length` bytes; nothing when length exceeds 255 * HASH_LEN.
std::optional<std::vector<std::uint8_t>> expand(std::span<const std::uint8_t> prk,
                                                std::span<const std::uint8_t> info, std::size_t length);
// extract then expand.
std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> info, std::size_t length);

// Constant-time comparison; false for different lengths.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace kiv::hkdf
