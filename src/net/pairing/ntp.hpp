// The ceremony clock: the system clock corrected by an offset measured against an NTP server with a
// small SNTP client, so that two machines agree on the current pairing-code step. The operating
// system's clock is never changed.
//
// The SNTP exchange is hardened against off-path forgery: the socket is connected to the server (the
// kernel drops datagrams from anyone else), the request carries a random transmit timestamp that the
// reply must echo as its originate timestamp, and the reply must be a server reply (mode 4) of stratum 1
// to 15 from a synchronised server carrying a transmit time. A reply that fails any check counts as no
// reply.
//
// KIV_NTP_SERVER: absent (the built-in servers), "off" (no query) or one "host:port" server.
// The process-wide NTP switch (on at start) turns every query off; a network host bound to loopback only
// clears it.
//
// Thread-safety: everything may be called from any thread. The process-wide offset cache is guarded by a
// mutex held during its refresh, so concurrent callers wait for one query. sntp_query and the refresh
// block the calling thread for up to the time-out per server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/thread_annotations.hpp"

namespace kiv::pairing {

// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
inline constexpr std::uint64_t NTP_EPOCH_DIFF = 2208988800;
inline constexpr std::size_t SNTP_PACKET_LEN = 48;
// Shorter replies do not hold the transmit timestamp's seconds.
inline constexpr std::size_t SNTP_MIN_REPLY_LEN = 44;
inline constexpr std::chrono::milliseconds NTP_QUERY_TIMEOUT{1500};
inline constexpr std::chrono::seconds NTP_CACHE_LIFETIME{900};
inline constexpr std::array<std::string_view, 2> NTP_BUILTIN_SERVERS = {"pool.ntp.org:123",
                                                                        "time.cloudflare.com:123"};

// ---- The NTP switch ----
void set_ntp_enabled(bool enabled);
bool ntp_enabled();

// ---- SNTP packets (pure) ----

// A client request (version 4, mode 3) whose transmit timestamp is `nonce`, big-endian.
std::array<std::uint8_t, SNTP_PACKET_LEN> sntp_request(std::uint64_t nonce);
// Unix seconds of an NTP seconds field, in the NTP era (of 2^32 seconds) that puts it nearest to
// `near_unix` (the local clock): a field read across the February 2036 roll-over lands on the right side.
std::uint64_t ntp_seconds_to_unix(std::uint32_t ntp_secs, std::uint64_t near_unix);
// The server's transmit time in Unix seconds (the era nearest `near_unix`), or nothing when the reply is
// shorter than 44 bytes, is not a server reply (mode 4), has leap indicator 3 (the server's clock is not
// synchronised), a stratum outside 1..15 or a transmit time of 0 (no time at all), or does not echo
// `nonce` as its originate timestamp.
std::optional<std::uint64_t> sntp_parse_reply(std::span<const std::uint8_t> reply, std::uint64_t nonce,
                                              std::uint64_t near_unix);

// One exchange with `server` ("host:port", IPv4, the first resolved address) over a socket bound to
// 0.0.0.0:0 and connected to the server, with `timeout` for sending and for the reply. Nothing on any
// failure.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// ---- The offset ----

// What one offset query uses; from_env() reads KIV_NTP_SERVER (a value that is not UTF-8 counts as absent).
struct NtpSettings {
  std::optional<std::string> server_var;
  std::vector<std::string> builtin_servers;
  std::chrono::milliseconds timeout = NTP_QUERY_TIMEOUT;

  static NtpSettings from_env();
};

// NTP time minus system time from the first server that answers; nothing when the switch is off,
// the variable is "off", or no server answers.
std::optional<std::int64_t> query_ntp_offset(const NtpSettings& settings);
std::optional<std::int64_t> query_ntp_offset();

// The offset cache: one query at most per lifetime. A refresh stamps the cache before it queries, so a
// failed query gives offset 0 until the lifetime has passed.
class OffsetCache {
 public:
  using Query = std::function<std::optional<std::int64_t>()>;
  using Log = std::function<void(std::string_view line)>;

  // The cached offset, refreshed through `query` when never refreshed or at least the lifetime old at
  // `now`. A refresh that gives a non-zero offset writes one line through `log`.
  std::int64_t offset(std::chrono::steady_clock::time_point now, const Query& query, const Log& log);

 private:
  Mutex mu_;
  std::int64_t offset_ KIV_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at_ KIV_GUARDED_BY(mu_);
};

// The process-wide cache, refreshed with query_ntp_offset() and logging to standard error.
std::int64_t ceremony_clock_offset();

// (unix_secs + offset, saturating at 0 and at the largest u64; offset).
std::pair<std::uint64_t, std::int64_t> corrected_time(std::uint64_t unix_secs, std::int64_t offset);
// corrected_time(unix_now_secs(), ceremony_clock_offset()).
std::pair<std::uint64_t, std::int64_t> corrected_now();
// The name the daemon reads the ceremony clock by; every pairing time is its first value.
inline std::pair<std::uint64_t, std::int64_t> ceremony_now() {
  return corrected_now();
}

}  // namespace kiv::pairing
