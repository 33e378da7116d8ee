// Shared fixture of the QUIC endpoint tests: a 2-worker runtime, loopback endpoints and patterned
// transfers.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/async/asyncrt.hpp"
#include "platform/quic/endpoint.hpp"

namespace kiv::quic::testing {

// The protocol names the endpoint tests speak.
inline const std::string kNet = "kiv-core/net/0";
inline const std::string kPair = "kiv-core/pair/0";
inline const std::string kMeet = "kiv-core/pair-meet/0";

inline Key32 random_key() {
  Key32 k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// Port 0 lets the system choose a free port at bind, so several endpoints can share the address.
inline asio::ip::udp::endpoint v4_loopback(std::uint16_t port = 0) {
  return {asio::ip::make_address("127.0.0.1"), port};
}
inline asio::ip::udp::endpoint v6_loopback(std::uint16_t port = 0) {
  return {asio::ip::make_address("::1"), port};
}

// True when the machine has an IPv6 loopback to bind.
inline bool have_ipv6_loopback() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  // Skipped when the open failed, so that ec keeps that error. The socket closes on return and the
  // port is free again.
  if (!ec) s.bind(v6_loopback(), ec);
  return !ec;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and not the test.
#define KIV_SKIP_WITHOUT_IPV6()                                 \
  do {                                                          \
    if (!::kiv::quic::testing::have_ipv6_loopback())            \
      GTEST_SKIP() << "no IPv6 loopback (::1) on this machine"; \
  } while (0)

// A deterministic byte pattern that also catches reordering.
inline std::uint8_t pattern_byte(std::uint64_t i, std::uint8_t seed) {
  // The product is 64 bits wide, its middle bits vary from byte to byte, and i >> 20 changes at
  // each MiB. For i = 1 and seed 3: 2654435761 >> 13 is 324027, low byte 187, and 187 ^ 3 gives
  // 184.
  return static_cast<std::uint8_t>((i * 2654435761u >> 13) ^ (i >> 20) ^ seed);
}

// from is the offset in the whole stream, so consecutive pieces join into the same bytes as one
// long pattern.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed, std::uint64_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = pattern_byte(from + i, seed);
  return v;
}

// Writes `total` patterned bytes in pieces of `piece` and finishes.
inline asio::awaitable<std::string> send_pattern(const SendStream& s, std::size_t total, std::size_t piece,
                                                 std::uint8_t seed) {
  std::size_t done = 0;
  while (done < total) {
    // The last piece may be shorter: 200000 bytes in pieces of 70000 go as 70000, 70000 and 60000.
    // A total of 0 skips the loop and just finishes.
    std::size_t n = std::min(piece, total - done);
    auto buf = pattern(n, seed, done);
    if (auto w = co_await s.write_all(buf); !w) co_return "write: " + w.error().text;
    done += n;
  }
  if (auto f = co_await s.finish(); !f) co_return "finish: " + f.error().text;
  co_return "";
}

// Reads to the end in chunks of at most `max`, checking the pattern and the chunk bound; sets `got`.
inline asio::awaitable<std::string> recv_pattern(const RecvStream& r, std::size_t max, std::uint8_t seed,
                                                 std::size_t& got) {
  got = 0;
  for (;;) {
    auto c = co_await r.read_chunk(max);
    if (!c) co_return "read: " + c.error().text;
    // The end counts as success however few bytes came; callers compare got with what they expect.
    if (!*c) co_return "";
    if ((*c)->empty() || (*c)->size() > max) co_return "chunk of " + std::to_string((*c)->size()) + " bytes";
    for (std::size_t i = 0; i < (*c)->size(); ++i)
      if ((**c)[i] != pattern_byte(got + i, seed)) co_return "corrupt byte at " + std::to_string(got + i);
    got += (*c)->size();
  }
}

class QuicTest : public ::testing::Test {
 protected:
  // Held by the base class, so it outlives the members of derived fixtures and the locals of a
  // test body.
  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-quic-test"));

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  // The default secret is drawn anew at each call, so endpoints bound without one get different
  // keys.
  Endpoint bind(std::vector<std::string> alpns,
                std::vector<asio::ip::udp::endpoint> sockets = {v4_loopback()},
                TransportConfig transport = {}, Key32 secret = random_key(), bool no_key = false,
                bool x509 = false) {
    BindOptions o;
    o.secret = secret;
    o.alpns = std::move(alpns);
    o.sockets = std::move(sockets);
    o.transport = transport;
    o.present_no_key = no_key;
    o.present_x509 = x509;
    auto e = Endpoint::bind(rt_->executor(), std::move(o));
    // Not an ASSERT, which needs a function returning void: a failed bind is recorded and the test
    // goes on with a default Endpoint.
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text);
    return e ? *e : Endpoint();
  }

  static PeerAddr addr_of(const Endpoint& e) { return PeerAddr{e.id(), e.local_addrs()}; }
};

// A connected pair: the dialler's and the acceptor's handle.
struct Pair {
  Connection dialled;
  Connection accepted;
};

// Awaits the dial to its end before asking the server to accept, so the dial must be able to
// complete without that call. The accept takes the server's next incoming connection and does not
// match it to the dial. Arguments come by value, so the coroutine's frame owns them.
inline asio::awaitable<tl::expected<Pair, QuicError>> connect_pair(Endpoint client, Endpoint server,
                                                                   PeerAddr to, std::string alpn) {
  auto dial = co_await client.connect(std::move(to), std::move(alpn));
  if (!dial) co_return tl::unexpected(dial.error());
  auto inc = co_await server.accept();
  if (!inc) co_return tl::unexpected(QuicError{"no incoming"});
  auto acc = co_await inc->accept();
  if (!acc) co_return tl::unexpected(acc.error());
  co_return Pair{*dial, *acc};
}

}  // namespace kiv::quic::testing
