#include "net/pairing/ratelimit.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kiv::pairing {

std::string RateLimitError::to_string() const {
  if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return fmt::format("pairing rate-limited \u2014 retry in {}s", retry_after_secs);
}

std::uint64_t ratelimit_backoff(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 64) return RATELIMIT_BACKOFF_CAP_SECS;
  return std::min<std::uint64_t>(std::uint64_t{1} << (failures - 1), RATELIMIT_BACKOFF_CAP_SECS);
}

void RateLimiter::record_failure(RateLimitEntry& e, std::uint64_t now) {
  if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  std::uint64_t lock = ratelimit_backoff(e.failures);
  e.locked_until = now > std::numeric_limits<std::uint64_t>::max() - lock
                       ? std::numeric_limits<std::uint64_t>::max()
                       : now + lock;
}

tl::expected<void, RateLimitError> RateLimiter::begin(std::string_view subnet, std::uint64_t now) {
  auto& e = entries_.try_emplace(std::string(subnet)).first->second;
  if (e.active_since) {
    std::uint64_t elapsed = now > *e.active_since ? now - *e.active_since : 0;
    if (elapsed < RATELIMIT_STALE_SECS) return tl::unexpected(RateLimitError::busy());
    e.active_since.reset();
    record_failure(e, now);
  }
  if (now < e.locked_until) return tl::unexpected(RateLimitError::rate_limited(e.locked_until - now));
  e.active_since = now;
  return {};
}

void RateLimiter::success(std::string_view subnet) {
  auto it = entries_.find(std::string(subnet));
  if (it != entries_.end()) it->second = RateLimitEntry{};
}

void RateLimiter::failure(std::string_view subnet, std::uint64_t now) {
  auto it = entries_.find(std::string(subnet));
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  record_failure(it->second, now);
}

void RateLimiter::release(std::string_view subnet) {
  auto it = entries_.find(std::string(subnet));
  if (it != entries_.end()) it->second.active_since.reset();
}

void RateLimiter::forget_settled(std::uint64_t now) {
  std::erase_if(entries_,
                [now](const auto& kv) { return !kv.second.active_since && kv.second.locked_until <= now; });
}

std::optional<RateLimitEntry> RateLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(std::string(subnet));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kiv::pairing
