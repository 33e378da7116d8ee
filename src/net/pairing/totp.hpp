// Time-based pairing codes: HOTP (RFC 4226, HMAC-SHA-1), the 30-second TOTP step of a Unix time and the
// acceptance window between two steps.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace kiv::pairing {

// The HOTP key is the subnet seed.
inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr std::uint64_t TOTP_STEP_SECS = 30;

using TotpSeed = std::array<std::uint8_t, TOTP_SEED_LEN>;

// RFC 4226 HOTP over the 8-byte big-endian counter; `digits` at most 9. The result is below 10^digits.
std::uint32_t hotp(const TotpSeed& seed, std::uint64_t counter, std::uint32_t digits);

// (unix_secs / 30, unix_secs % 30).
std::pair<std::uint64_t, std::uint64_t> totp_step(std::uint64_t unix_secs);

// True when the two steps are equal or adjacent.
bool step_in_window(std::uint64_t a, std::uint64_t b);

// Whole seconds since 1970 by the system clock; 0 for a clock set before 1970.
std::uint64_t unix_now_secs();

}  // namespace kiv::pairing
