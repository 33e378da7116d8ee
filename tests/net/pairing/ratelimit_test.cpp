#include <gtest/gtest.h>

#include "net/pairing/ratelimit.hpp"

namespace kiv::pairing {
namespace {

TEST(RateLimitBackoff, DoublesToTheCap) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 0},     {1, 1},     {2, 2},     {3, 4},     {12, 2048},
      {13, 3600}, {63, 3600}, {64, 3600}, {65, 3600}, {UINT32_MAX, 3600}};
  for (auto [n, secs] : cases) EXPECT_EQ(ratelimit_backoff(n), secs) << n;
}

TEST(RateLimiter, ErrorTexts) {
  EXPECT_EQ(RateLimitError::busy().to_string(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(RateLimitError::rate_limited(7).to_string(), "pairing rate-limited \xe2\x80\x94 retry in 7s");
}

TEST(RateLimiter, BusyThenStaleCountsAsFailure) {
  RateLimiter rl;
  ASSERT_TRUE(rl.begin("s", 1000));
  EXPECT_EQ(rl.begin("s", 1059), tl::unexpected(RateLimitError::busy()));
  // A clock that went backwards counts as no time passed.
  EXPECT_EQ(rl.begin("s", 900), tl::unexpected(RateLimitError::busy()));
  // 60 s on, the unfinished ceremony is a failure recorded now, and this very call is refused.
  EXPECT_EQ(rl.begin("s", 1060), tl::unexpected(RateLimitError::rate_limited(1)));
  EXPECT_EQ(rl.entry("s"), (RateLimitEntry{std::nullopt, 1061, 1}));
  EXPECT_TRUE(rl.begin("s", 1061));
}

TEST(RateLimiter, FailuresLockExponentiallyAndSuccessResets) {
  RateLimiter rl;
  std::uint64_t t = 10;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rl.begin("s", t));
    rl.failure("s", t);
    t = rl.entry("s")->locked_until;
  }
  // The third failure, recorded at t3, locks for 4 s.
  std::uint64_t t3 = t - 4;
  EXPECT_EQ(rl.begin("s", t3 + 3), tl::unexpected(RateLimitError::rate_limited(1)));
  ASSERT_TRUE(rl.begin("s", t3 + 4));
  rl.success("s");
  EXPECT_EQ(rl.entry("s"), RateLimitEntry{});
  ASSERT_TRUE(rl.begin("s", 100));
  rl.failure("s", 100);
  EXPECT_EQ(rl.entry("s")->locked_until, 101u);
}

// A release ends the ceremony and keeps what was counted; only keys with nothing active or locked are
// forgotten.
TEST(RateLimiter, ReleaseKeepsTheCountAndSettledKeysAreForgotten) {
  RateLimiter rl;
  ASSERT_TRUE(rl.begin("locked", 100));
  rl.failure("locked", 100);
  ASSERT_TRUE(rl.begin("locked", 101));
  rl.release("locked");
  EXPECT_EQ(rl.entry("locked"), (RateLimitEntry{std::nullopt, 101, 1}));
  ASSERT_TRUE(rl.begin("active", 100));
  ASSERT_TRUE(rl.begin("released", 100));
  rl.release("released");
  EXPECT_EQ(rl.entry("released"), RateLimitEntry{});
  rl.release("unknown");
  EXPECT_FALSE(rl.entry("unknown"));

  ASSERT_TRUE(rl.begin("locked", 101));
  rl.failure("locked", 101);  // locked until 103
  rl.forget_settled(102);
  EXPECT_EQ(rl.size(), 2u);
  EXPECT_TRUE(rl.entry("locked") && rl.entry("active"));
  rl.forget_settled(103);
  EXPECT_EQ(rl.size(), 1u);
  EXPECT_TRUE(rl.entry("active"));
}

TEST(RateLimiter, CapsAndSaturates) {
  RateLimiter rl;
  std::uint64_t t = 0;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(rl.begin("s", t));
    rl.failure("s", t);
    if (i >= 12) {
      EXPECT_EQ(rl.entry("s")->locked_until, t + 3600) << i;
    }
    t = rl.entry("s")->locked_until;
  }
  // Near the top of the u64 range the lock saturates instead of wrapping.
  std::uint64_t late = UINT64_MAX - 10;
  ASSERT_TRUE(rl.begin("s", late));
  rl.failure("s", late);
  EXPECT_EQ(rl.entry("s")->locked_until, UINT64_MAX);
  EXPECT_EQ(rl.begin("s", late + 1), tl::unexpected(RateLimitError::rate_limited(UINT64_MAX - late - 1)));
}

TEST(RateLimiter, UnknownSubnetsAndIndependence) {
  RateLimiter rl;
  rl.success("a");
  rl.failure("a", 5);
  EXPECT_FALSE(rl.entry("a"));
  ASSERT_TRUE(rl.begin("a", 5));
  ASSERT_TRUE(rl.begin("b", 5));
  rl.failure("a", 5);
  EXPECT_FALSE(rl.begin("a", 5));
  EXPECT_EQ(rl.begin("b", 6), tl::unexpected(RateLimitError::busy()));
  rl.success("b");
  EXPECT_TRUE(rl.begin("b", 6));
}

}  // namespace
}  // namespace kiv::pairing
