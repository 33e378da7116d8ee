// QUIC echo throughput against TCP on loopback, both on a 2-worker runtime, and the mean handshake time.
// The client writes 256 MiB over one stream and finishes; the server writes every byte back.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/async/asyncrt.hpp"
#include "platform/init.hpp"
#include "platform/quic/endpoint.hpp"

namespace {

using namespace kiv;
using asio::experimental::awaitable_operators::operator&&;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kPiece = 1u << 20;
constexpr std::size_t kChunk = 256u << 10;
constexpr int kDials = 20;

quic::Key32 random_key() {
  quic::Key32 k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

quic::Endpoint must_bind(asyncrt::Runtime& rt) {
  quic::BindOptions o;
  o.secret = random_key();
  o.alpns = {"kiv-core/net/0"};
  o.sockets = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto e = quic::Endpoint::bind(rt.executor(), o);
  if (!e) {
    std::fprintf(stderr, "bind: %s\n", e.error().text.c_str());
    std::exit(1);
  }
  return *e;
}

asio::awaitable<std::uint64_t> quic_echo(quic::Endpoint client, quic::Endpoint server) {
  quic::PeerAddr to{server.id(), server.local_addrs()};
  auto conn = co_await client.connect(to, "kiv-core/net/0");
  auto inc = co_await server.accept();
  auto acc = co_await inc->accept();
  if (!conn || !acc) throw std::runtime_error("connect failed");
  auto bi = co_await conn->open_bi();
  auto echo = [&]() -> asio::awaitable<void> {
    auto in = co_await acc->accept_bi();
    for (;;) {
      auto c = co_await in->recv.read_chunk(kChunk);
      if (!c || !*c) break;
      (void)co_await in->send.write_all(**c);
    }
    (void)co_await in->send.finish();
  };
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t done = 0; done < kTotal; done += kPiece) (void)co_await bi->send.write_all(piece);
    (void)co_await bi->send.finish();
  };
  auto recv = [&]() -> asio::awaitable<std::uint64_t> {
    std::uint64_t got = 0;
    for (;;) {
      auto c = co_await bi->recv.read_chunk(kChunk);
      if (!c || !*c) break;
      got += (*c)->size();
    }
    co_return got;
  };
  auto got = co_await (echo() && send() && recv());
  co_return got;
}

asio::awaitable<double> quic_handshakes(quic::Endpoint client, quic::Endpoint server) {
  double total = 0;
  for (int i = 0; i < kDials; ++i) {
    auto t0 = Clock::now();
    quic::PeerAddr to{server.id(), server.local_addrs()};  // named: g++ 12 mishandles braced temporaries in co_await
    auto conn = co_await client.connect(to, "kiv-core/net/0");
    auto inc = co_await server.accept();
    auto acc = co_await inc->accept();
    if (!conn || !acc) throw std::runtime_error("connect failed");
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  co_return total / kDials;
}

asio::awaitable<std::uint64_t> tcp_echo() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  auto echo = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      asio::error_code ec;
      auto n = co_await server.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(server, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    server.shutdown(asio::ip::tcp::socket::shutdown_send);
  };
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t done = 0; done < kTotal; done += kPiece)
      co_await asio::async_write(client, asio::buffer(piece), asio::use_awaitable);
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
  };
  auto recv = [&]() -> asio::awaitable<std::uint64_t> {
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t got = 0;
    for (;;) {
      asio::error_code ec;
      auto n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      got += n;
    }
    co_return got;
  };
  auto got = co_await (echo() && send() && recv());
  co_return got;
}

}  // namespace

int main() {
  kiv::platform::init();
  auto rt = kiv::asyncrt::Runtime::start(2, "kiv-bench-net");
  if (!rt) return 1;
  auto client = must_bind(**rt);
  auto server = must_bind(**rt);
  double hs = (*rt)->block_on(quic_handshakes(client, server));

  auto t0 = Clock::now();
  auto qgot = (*rt)->block_on(quic_echo(client, server));
  double qs = std::chrono::duration<double>(Clock::now() - t0).count();
  client = {};
  server = {};

  auto t1 = Clock::now();
  auto tgot = (*rt)->block_on(tcp_echo());
  double ts = std::chrono::duration<double>(Clock::now() - t1).count();

  if (qgot != kTotal || tgot != kTotal) {
    std::fprintf(stderr, "echo incomplete: quic %llu, tcp %llu of %zu bytes\n", static_cast<unsigned long long>(qgot),
                 static_cast<unsigned long long>(tgot), kTotal);
    return 1;
  }
  double mib = static_cast<double>(kTotal) / (1 << 20);
  double q = mib / qs, t = mib / ts;
  std::printf("%s\n", fmt::format("quic echo: 256 MiB each way in {:.3f} s = {:.1f} MiB/s", qs, q).c_str());
  std::printf("%s\n", fmt::format("tcp echo: 256 MiB each way in {:.3f} s = {:.1f} MiB/s", ts, t).c_str());
  std::printf("%s\n", fmt::format("mean quic handshake ({} sequential dials): {:.2f} ms", kDials, hs).c_str());
  std::printf("%s\n", fmt::format("quic/tcp throughput: {:.2f}", q / t).c_str());
  return 0;
}
