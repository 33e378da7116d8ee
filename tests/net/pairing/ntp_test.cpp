#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <vector>

#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 playing the NTP server.
class FakeSntp {
 public:
  FakeSntp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSntp() { ::close(fd_); }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for one request; false when none came.
  bool receive() {
    std::array<std::uint8_t, 64> buf{};
    socklen_t len = sizeof peer_;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    if (n != 48) return false;
    request_.assign(buf.begin(), buf.begin() + n);
    return true;
  }
  // True when a datagram is waiting, without waiting for one.
  bool has_datagram() {
    std::array<std::uint8_t, 64> buf{};
    return ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0;
  }

  // A reply to the last request: `unix_secs` as the transmit time, the request's transmit timestamp
  // echoed as originate unless told otherwise.
  std::vector<std::uint8_t> reply(std::uint64_t unix_secs, std::size_t len = 48) const {
    std::vector<std::uint8_t> r(len, 0);
    r[0] = 0x24;  // version 4, mode 4 (server)
    r[1] = 2;
    for (std::size_t i = 0; i < 8 && 24 + i < len; ++i) r[24 + i] = request_[40 + i];
    std::uint32_t ntp = static_cast<std::uint32_t>(unix_secs + NTP_EPOCH_DIFF);
    for (std::size_t i = 0; i < 4; ++i) r[40 + i] = static_cast<std::uint8_t>(ntp >> (24 - 8 * i));
    return r;
  }
  void send(const std::vector<std::uint8_t>& r) const {
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }
  // The same datagram from another port of 127.0.0.1.
  void send_spoofed(const std::vector<std::uint8_t>& r) const {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(s, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    ::close(s);
  }
  const std::vector<std::uint8_t>& request() const { return request_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
  std::vector<std::uint8_t> request_;
};

std::future<std::optional<std::uint64_t>> query_async(const std::string& server,
                                                      std::chrono::milliseconds timeout = 5000ms) {
  return std::async(std::launch::async, [server, timeout] { return sntp_query(server, timeout); });
}

TEST(SntpPacket, RequestAndEras) {
  auto req = sntp_request(0x0102030405060708);
  EXPECT_EQ(req[0], 0x23);
  EXPECT_EQ(req[40], 0x01);
  EXPECT_EQ(req[47], 0x08);
  // The era is the one nearest the local clock. Era 1 begins on 2036-02-07T06:28:16Z (Unix 2085978496).
  const std::uint64_t y2024 = 1704067200, era1 = 2085978496, era = std::uint64_t{1} << 32;
  struct Case {
    std::uint32_t ntp;
    std::uint64_t near, unix;
  };
  const Case cases[] = {
      {2208988800u, 0, 0},
      {3913056000u, y2024, y2024},
      {3913056000u, y2024 + 900, y2024},
      {0, era1, era1},
      {0, y2024, era1},                   // before 1970 is never the answer
      {4294967295u, era1 + 5, era1 - 1},  // just before the roll-over, read just after it
      {5, era1 - 10, era1 + 5},           // just after it, read just before
      {2208988799u, era1 + 100, 4294967295u},
      {3913056000u, y2024 + era, y2024 + era},  // a later era, far ahead
      {3913056000u, y2024 + era - 1000, y2024 + era},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ntp_seconds_to_unix(c.ntp, c.near), c.unix) << c.ntp << " near " << c.near;
}

TEST(SntpPacket, ReplyChecks) {
  const std::uint64_t nonce = 0xfeedfacecafebeef;
  auto good = [&](std::size_t len) {
    std::vector<std::uint8_t> r(48, 0);
    r[0] = 0x24;
    r[1] = 1;
    for (int i = 0; i < 8; ++i)
      r[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    r[40] = 0xe9;  // 3913056000 = 0xe93c_7f00
    r[41] = 0x3c;
    r[42] = 0x7f;
    r[43] = 0x00;
    r.resize(len);
    return r;
  };
  const std::uint64_t local = 1704067200 + 30;
  EXPECT_EQ(sntp_parse_reply(good(48), nonce, local), 1704067200u);
  EXPECT_EQ(sntp_parse_reply(good(44), nonce, local), 1704067200u);
  EXPECT_EQ(sntp_parse_reply(good(43), nonce, local), std::nullopt);
  EXPECT_EQ(sntp_parse_reply(good(48), nonce + 1, local), std::nullopt);
  struct Mutation {
    std::size_t at;
    std::uint8_t value;
    bool ok;
  };
  const Mutation mutations[] = {
      {0, 0x23, false},  // mode 3
      {0, 0x25, false},  // mode 5
      {0, 0xE4, false},  // leap indicator 3: not synchronised
      {0, 0x64, true},   // leap indicator 1: a leap second ahead, still a time
      {1, 0, false},    {1, 16, false},
  };
  for (auto m : mutations) {
    auto r = good(48);
    r[m.at] = m.value;
    EXPECT_EQ(sntp_parse_reply(r, nonce, local).has_value(), m.ok) << m.at << "=" << int(m.value);
  }
  // A transmit time of 0 is no time (it would read as 2036), with or without a fraction.
  auto zero = good(48);
  std::fill(zero.begin() + 40, zero.begin() + 44, std::uint8_t{0});
  EXPECT_EQ(sntp_parse_reply(zero, nonce, local), std::nullopt);
  zero[47] = 1;
  EXPECT_EQ(sntp_parse_reply(zero, nonce, local), std::nullopt);
}

TEST(SntpQuery, ReadsTheServersTimeAndIgnoresSpoofedReplies) {
  FakeSntp server;
  auto f = query_async(server.addr());
  ASSERT_TRUE(server.receive());
  EXPECT_EQ(server.request()[0], 0x23);
  // A forged reply from another port comes first; the connected socket never sees it.
  server.send_spoofed(server.reply(111));
  server.send(server.reply(1704067200));
  EXPECT_EQ(f.get(), 1704067200u);
}

TEST(SntpQuery, RefusesAReplyThatFailsAnyCheck) {
  for (int bad = 0; bad < 2; ++bad) {
    FakeSntp server;
    auto f = query_async(server.addr());
    ASSERT_TRUE(server.receive());
    auto r = server.reply(1704067200);
    if (bad == 0) r[24] ^= 0xff;  // wrong originate
    if (bad == 1) r[0] = 0x23;    // mode 3
    server.send(r);
    EXPECT_EQ(f.get(), std::nullopt) << bad;
  }
}

TEST(SntpQuery, SilentServerOrBadAddressGivesNothing) {
  FakeSntp server;
  auto f = query_async(server.addr(), 200ms);
  ASSERT_TRUE(server.receive());
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(sntp_query("127.0.0.1", 100ms), std::nullopt);
  EXPECT_EQ(sntp_query(":123", 100ms), std::nullopt);
}

TEST(NtpOffset, SignAndSizeAgainstAServerAhead) {
  for (std::int64_t skew : {120, -300}) {
    FakeSntp server;
    NtpSettings s;
    s.server_var = server.addr();
    s.timeout = 5000ms;
    auto f = std::async(std::launch::async, [&] { return query_ntp_offset(s); });
    ASSERT_TRUE(server.receive());
    server.send(server.reply(static_cast<std::uint64_t>(static_cast<std::int64_t>(unix_now_secs()) + skew)));
    auto off = f.get();
    ASSERT_TRUE(off);
    // The second may turn between the server's reading and the client's.
    EXPECT_NEAR(static_cast<double>(*off), static_cast<double>(skew), 1.0);
  }
}

TEST(NtpOffset, OffAndTheSwitchSendNothing) {
  EXPECT_EQ(NtpSettings::from_env().server_var, "off");  // the test main's setting
  EXPECT_EQ(NtpSettings::from_env().builtin_servers.size(), 2u);
  FakeSntp server;
  NtpSettings off;
  off.server_var = "off";
  off.builtin_servers = {server.addr()};
  EXPECT_EQ(query_ntp_offset(off), std::nullopt);
  EXPECT_EQ(query_ntp_offset(), std::nullopt);

  NtpSettings direct;
  direct.server_var = server.addr();
  direct.timeout = 100ms;
  set_ntp_enabled(false);
  EXPECT_FALSE(ntp_enabled());
  EXPECT_EQ(query_ntp_offset(direct), std::nullopt);
  set_ntp_enabled(true);
  // sendto on loopback queues the datagram before it returns, so anything sent would be waiting now.
  EXPECT_FALSE(server.has_datagram());
}

TEST(NtpOffset, BuiltinListIsUsedWhenTheVariableIsAbsent) {
  FakeSntp server;
  NtpSettings s;
  s.builtin_servers = {"127.0.0.1:1", server.addr()};  // the first refuses at once (nothing listens)
  s.timeout = 5000ms;
  auto f = std::async(std::launch::async, [&] { return query_ntp_offset(s); });
  ASSERT_TRUE(server.receive());
  server.send(server.reply(unix_now_secs()));
  auto off = f.get();
  ASSERT_TRUE(off);
  EXPECT_LE(std::abs(*off), 1);
}

TEST(OffsetCache, RefreshesOncePerLifetimeAndLogsNonZeroOffsets) {
  OffsetCache cache;
  int queries = 0;
  std::optional<std::int64_t> answer;
  std::vector<std::string> lines;
  auto query = [&] {
    ++queries;
    return answer;
  };
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  auto t0 = std::chrono::steady_clock::time_point{} + 1000h;

  // A failed query gives 0 and still counts as a refresh.
  EXPECT_EQ(cache.offset(t0, query, log), 0);
  answer = 120;
  EXPECT_EQ(cache.offset(t0 + 10s, query, log), 0);
  EXPECT_EQ(cache.offset(t0 + 899s, query, log), 0);
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(cache.offset(t0 + 901s, query, log), 120);
  EXPECT_EQ(queries, 2);
  answer = -7;
  EXPECT_EQ(cache.offset(t0 + 1800s, query, log), 120);  // 899 s after the stamp of the second refresh
  EXPECT_EQ(cache.offset(t0 + 1801s, query, log), -7);
  answer = 0;
  EXPECT_EQ(cache.offset(t0 + 2701s, query, log), 0);
  EXPECT_EQ(queries, 4);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "NTP_TOTP_OFFSET: ceremony clock corrected by 120s (system clock skewed; OS clock untouched)",
          "NTP_TOTP_OFFSET: ceremony clock corrected by -7s (system clock skewed; OS clock untouched)"}));
}

TEST(CorrectedTime, AddsTheOffsetSaturating) {
  EXPECT_EQ(corrected_time(1000, 120), std::make_pair(std::uint64_t{1120}, std::int64_t{120}));
  EXPECT_EQ(corrected_time(1000, -1000).first, 0u);
  EXPECT_EQ(corrected_time(1000, -1001).first, 0u);
  EXPECT_EQ(corrected_time(5, INT64_MIN).first, 0u);
  EXPECT_EQ(corrected_time(UINT64_MAX - 1, 5).first, UINT64_MAX);
  // NTP is off in tests: the ceremony clock is the system clock.
  auto [now, off] = ceremony_now();
  EXPECT_EQ(off, 0);
  EXPECT_LE(now, unix_now_secs());
  EXPECT_GE(now + 2, unix_now_secs());
}

}  // namespace
}  // namespace kiv::pairing
