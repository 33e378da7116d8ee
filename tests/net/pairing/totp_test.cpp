/*
 * Checks the one-time code functions against the RFC 4226 and RFC 6238 SHA-1 test vectors, then
 * the step arithmetic and the window that accepts neighbouring steps.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "net/pairing/totp.hpp"

namespace kiv::pairing {
namespace {

// The literal has 20 characters, and the copy length comes from the seed's size, not the string's.
TotpSeed rfc_key() {
  TotpSeed k{};
  std::memcpy(k.data(), "12345678901234567890", k.size());
  return k;
}

TEST(Hotp, Rfc4226Vectors) {
  const std::uint32_t want[] = {755224, 287082, 359152, 969429, 338314,
                                254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t c = 0; c < 10; ++c) EXPECT_EQ(hotp(rfc_key(), c, 6), want[c]) << "counter " << c;
}

TEST(Hotp, Rfc6238Sha1Vectors) {
  struct Case {
    std::uint64_t time;
    std::uint32_t code;
  };
  // Codes are compared as numbers, so 07081804 appears without its zero. Time 59 is step 1, and
  // 94287082 ends in 287082, the six-digit value for counter 1 above.
  const Case cases[] = {{59, 94287082},         {1111111109, 7081804},  {1111111111, 14050471},
                        {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130}};
  for (const auto& c : cases) EXPECT_EQ(hotp(rfc_key(), totp_step(c.time).first, 8), c.code) << c.time;
}

TEST(TotpStep, StepAndWindow) {
  // 59 = 1 * 30 + 29: the pair is the step and the seconds already spent in it.
  EXPECT_EQ(totp_step(59), std::make_pair(std::uint64_t{1}, std::uint64_t{29}));
  EXPECT_EQ(totp_step(60), std::make_pair(std::uint64_t{2}, std::uint64_t{0}));
  EXPECT_TRUE(step_in_window(5, 4));
  EXPECT_TRUE(step_in_window(5, 5));
  EXPECT_TRUE(step_in_window(5, 6));
  EXPECT_FALSE(step_in_window(5, 3));
  EXPECT_FALSE(step_in_window(5, 7));
  // Wrapping subtraction would make UINT64_MAX look like the step just before 0.
  EXPECT_FALSE(step_in_window(0, UINT64_MAX));
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

}  // namespace
}  // namespace kiv::pairing
