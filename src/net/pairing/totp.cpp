/*
 * Derives short numeric codes from a seed and the clock. A caller turns unix_now_secs into a step
 * with totp_step, passes that step to hotp as the counter, and compares two sides' steps with
 * step_in_window.
 */
#include "net/pairing/totp.hpp"

#include <chrono>

#include <gnutls/crypto.h>

#include "platform/fatal.hpp"

namespace kiv::pairing {

std::uint32_t hotp(const TotpSeed& seed, std::uint64_t counter, std::uint32_t digits) {
  // 10^9 still fits in 32 bits but 10^10 does not, so a larger count would overflow mod below.
  if (digits > 9) fatal("hotp: at most 9 digits");
  std::array<std::uint8_t, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  std::array<std::uint8_t, 20> mac{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, seed.data(), seed.size(), msg.data(), msg.size(), mac.data()) != 0) {
    fatal("hotp: HMAC-SHA-1 unavailable");
  }
  // The low four bits give an offset of 0 to 15, so the last byte read is at most mac[18]. Masking
  // the top bit leaves a 31-bit value.
  const std::size_t o = mac[19] & 0x0f;
  const std::uint32_t v =
      (static_cast<std::uint32_t>(mac[o] & 0x7f) << 24) | (static_cast<std::uint32_t>(mac[o + 1]) << 16) |
      (static_cast<std::uint32_t>(mac[o + 2]) << 8) | static_cast<std::uint32_t>(mac[o + 3]);
  std::uint32_t mod = 1;
  for (std::uint32_t i = 0; i < digits; ++i) mod *= 10;
  return v % mod;
}

std::pair<std::uint64_t, std::uint64_t> totp_step(std::uint64_t unix_secs) {
  return {unix_secs / TOTP_STEP_SECS, unix_secs % TOTP_STEP_SECS};
}

bool step_in_window(std::uint64_t a, std::uint64_t b) {
  // Subtracts the smaller from the larger because unsigned values would wrap: steps 10 and 11
  // differ by 1 and pass, 10 and 12 do not.
  return (a > b ? a - b : b - a) < 2;
}

std::uint64_t unix_now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kiv::pairing
