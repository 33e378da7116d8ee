#include "net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "net/pairing/totp.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"

namespace kiv::pairing {
namespace {

std::atomic<bool> g_ntp_enabled{true};

std::uint64_t read_be64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // A zero time-out would mean "wait for ever".
  auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::optional<sockaddr_in> resolve_v4(std::string_view server) {
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == server.size()) return std::nullopt;
  std::string host(server.substr(0, colon));
  std::string port(server.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<sockaddr_in> out;
  if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in a{};
    std::memcpy(&a, res->ai_addr, sizeof a);
    out = a;
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

void set_ntp_enabled(bool enabled) {
  g_ntp_enabled.store(enabled, std::memory_order_relaxed);
}
bool ntp_enabled() {
  return g_ntp_enabled.load(std::memory_order_relaxed);
}

std::array<std::uint8_t, SNTP_PACKET_LEN> sntp_request(std::uint64_t nonce) {
  std::array<std::uint8_t, SNTP_PACKET_LEN> p{};
  p[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  for (int i = 7; i >= 0; --i) {
    p[40 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nonce & 0xff);
    nonce >>= 8;
  }
  return p;
}

std::uint64_t ntp_seconds_to_unix(std::uint32_t ntp_secs, std::uint64_t near_unix) {
  constexpr std::uint64_t era = std::uint64_t{1} << 32;
  // NTP seconds of the local time, carried past any number of eras.
  const std::uint64_t near_ntp = near_unix + NTP_EPOCH_DIFF;
  std::uint64_t best = near_ntp - (near_ntp % era) + ntp_secs;  // same era as the local time
  const auto distance = [&](std::uint64_t t) { return t > near_ntp ? t - near_ntp : near_ntp - t; };
  if (best > near_ntp && best >= era && distance(best - era) < distance(best)) best -= era;
  if (best < near_ntp && distance(best + era) < distance(best)) best += era;
  // Before 1970 is outside Unix time: the era after it is the nearest that is not.
  if (best < NTP_EPOCH_DIFF) best += era;
  return best - NTP_EPOCH_DIFF;
}

std::optional<std::uint64_t> sntp_parse_reply(std::span<const std::uint8_t> reply, std::uint64_t nonce,
                                              std::uint64_t near_unix) {
  if (reply.size() < SNTP_MIN_REPLY_LEN) return std::nullopt;
  if ((reply[0] & 0x07) != 4) return std::nullopt;
  if ((reply[0] >> 6) == 3) return std::nullopt;  // alarm: the server's clock is not synchronised
  if (reply[1] < 1 || reply[1] > 15) return std::nullopt;
  if (read_be64(reply.subspan(24, 8)) != nonce) return std::nullopt;
  std::uint32_t secs = (std::uint32_t{reply[40]} << 24) | (std::uint32_t{reply[41]} << 16) |
                       (std::uint32_t{reply[42]} << 8) | std::uint32_t{reply[43]};
  if (secs == 0) return std::nullopt;  // a server that has no time to give
  return ntp_seconds_to_unix(secs, near_unix);
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (!set_timeouts(s.fd, timeout)) return std::nullopt;
  auto to = resolve_v4(server);
  if (!to) return std::nullopt;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) return std::nullopt;

  std::uint64_t nonce = 0;
  randombytes_buf(&nonce, sizeof nonce);
  auto req = sntp_request(nonce);
  if (::send(s.fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return std::nullopt;
  std::array<std::uint8_t, SNTP_PACKET_LEN> buf{};
  ssize_t n;
  do {
    n = ::recv(s.fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return sntp_parse_reply(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), nonce,
                          unix_now_secs());
}

NtpSettings NtpSettings::from_env() {
  NtpSettings s;
  s.server_var = env::get_utf8("KIV_NTP_SERVER");
  for (auto b : NTP_BUILTIN_SERVERS) s.builtin_servers.emplace_back(b);
  return s;
}

std::optional<std::int64_t> query_ntp_offset(const NtpSettings& settings) {
  if (!ntp_enabled()) return std::nullopt;
  if (settings.server_var && *settings.server_var == "off") return std::nullopt;
  std::vector<std::string> servers;
  if (settings.server_var) {
    servers.push_back(*settings.server_var);
  } else {
    servers = settings.builtin_servers;
  }
  for (const auto& server : servers) {
    if (auto t = sntp_query(server, settings.timeout)) {
      // Both values are far below 2^63.
      return static_cast<std::int64_t>(*t) - static_cast<std::int64_t>(unix_now_secs());
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> query_ntp_offset() {
  return query_ntp_offset(NtpSettings::from_env());
}

std::int64_t OffsetCache::offset(std::chrono::steady_clock::time_point now, const Query& query,
                                 const Log& log) {
  MutexLock lock(mu_);
  if (refreshed_at_ && now - *refreshed_at_ < NTP_CACHE_LIFETIME) return offset_;
  // Stamped first: a failing query is not repeated until the lifetime has passed.
  refreshed_at_ = now;
  offset_ = 0;
  try {
    offset_ = query().value_or(0);
  } catch (...) {
    offset_ = 0;
  }
  if (offset_ != 0) {
    log(fmt::format(
        "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
        offset_));
  }
  return offset_;
}

std::int64_t ceremony_clock_offset() {
  static OffsetCache cache;
  return cache.offset(
      std::chrono::steady_clock::now(), [] { return query_ntp_offset(); },
      [](std::string_view line) { diag::line(line); });
}

std::pair<std::uint64_t, std::int64_t> corrected_time(std::uint64_t unix_secs, std::int64_t offset) {
  std::uint64_t t;
  if (offset >= 0) {
    auto add = static_cast<std::uint64_t>(offset);
    t = unix_secs > std::numeric_limits<std::uint64_t>::max() - add
            ? std::numeric_limits<std::uint64_t>::max()
            : unix_secs + add;
  } else {
    // -(offset + 1) + 1 avoids negating the smallest i64.
    auto sub = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    t = unix_secs < sub ? 0 : unix_secs - sub;
  }
  return {t, offset};
}

std::pair<std::uint64_t, std::int64_t> corrected_now() {
  return corrected_time(unix_now_secs(), ceremony_clock_offset());
}

}  // namespace kiv::pairing
