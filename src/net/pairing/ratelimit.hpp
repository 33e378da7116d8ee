// The pairing rate limiter: one ceremony per key (a subnet, or a joiner's source address) at a time, and
// after every failed or abandoned ceremony an exponentially growing lock (1 s, 2 s, 4 s, ... capped at
// 3600 s) during which new ceremonies for that key are refused. A ceremony that ends having tried no code
// may be let go without counting. In memory only: a restart forgets every lock.
//
// All times are Unix seconds given by the caller (the ceremony clock); the limiter reads no clock.
//
// Thread-safety: none of its own. Its owner keeps it behind one asynchronous mutex that a responder
// holds for a whole ceremony.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

namespace kiv::pairing {

// A ceremony older than this that never reported its end counts as failed.
inline constexpr std::uint64_t RATELIMIT_STALE_SECS = 60;
inline constexpr std::uint64_t RATELIMIT_BACKOFF_CAP_SECS = 3600;

struct RateLimitEntry {
  std::optional<std::uint64_t> active_since;
  std::uint64_t locked_until = 0;  // 0: no lock
  std::uint32_t failures = 0;      // since the last success; saturates

  bool operator==(const RateLimitEntry&) const = default;
};

struct RateLimitError {
  enum class Kind { Busy, RateLimited };
  Kind kind = Kind::Busy;
  std::uint64_t retry_after_secs = 0;  // RateLimited only

  static RateLimitError busy() { return {Kind::Busy, 0}; }
  static RateLimitError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
  // "a pairing ceremony is already active for this subnet" / "pairing rate-limited — retry in {}s"
  std::string to_string() const;
  bool operator==(const RateLimitError&) const = default;
};

// The lock length after `failures` consecutive failures: 0, then min(2^(n-1), 3600) seconds.
std::uint64_t ratelimit_backoff(std::uint32_t failures);

class RateLimiter {
 public:
  RateLimiter() = default;

  // Admits a ceremony for `subnet` at `now` and marks it active. Errors: Busy while a ceremony younger
  // than 60 s is active; RateLimited while locked (a stale ceremony is first counted as a failure at
  // `now`, so that very call is refused).
  [[nodiscard]] tl::expected<void, RateLimitError> begin(std::string_view subnet, std::uint64_t now);
  // Ends the active ceremony as a success: count and lock cleared. No entry: nothing happens.
  void success(std::string_view subnet);
  // Ends the active ceremony as a failure at `now`. No entry: nothing happens.
  void failure(std::string_view subnet, std::uint64_t now);
  // Ends the active ceremony without counting it: count and lock stay as they were.
  void release(std::string_view subnet);

  // How many keys have an entry; forget_settled drops those with no active ceremony and no lock at
  // `now` (their count of failures with them), so a table of many keys shrinks back.
  std::size_t size() const { return entries_.size(); }
  void forget_settled(std::uint64_t now);

  // The subnet's entry, if one was ever made.
  std::optional<RateLimitEntry> entry(std::string_view subnet) const;

 private:
  static void record_failure(RateLimitEntry& e, std::uint64_t now);
  std::unordered_map<std::string, RateLimitEntry> entries_;
};

}  // namespace kiv::pairing
