// Net stream throughput: 64 MiB from a brain through broker A, host A, QUIC, host B and broker B to a
// subscribed brain, and the same bytes over a bare pair of endpoints in the same run. The last line is the
// ratio of the two throughputs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "platform/init.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kPiece = 1u << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-net: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(tl::expected<T, IoError> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

using Node = std::unique_ptr<node::Node>;

Node start_node(int n, const std::string& dir) {
  return must(node::Node::start(fmt::format("kiv-bench-net-{}-{}.sock", ::getpid(), n),
                                dir + fmt::format("/node{}/effects.log", n), node::loopback_config()),
              "start node");
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

double through_brokers(const std::string& dir) {
  Node a = start_node(0, dir), b = start_node(1, dir);
  auto ca = must(brain::BrainClient::connect(a->name()), "connect a");
  auto cb = must(brain::BrainClient::connect(b->name()), "connect b");
  auto status = must(cb.net_status(), "net-status");
  auto dialed = must(ca.net_dial(status.addr, std::nullopt), "net-dial");
  auto opened = must(ca.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open");
  const std::vector<std::uint8_t> piece(kPiece, 0x42);
  const std::uint8_t hello[] = {'h'};
  (void)must(ca.net_stream_send(opened.stream_id, hello, 1, false), "first send");
  std::uint64_t far = 0;
  for (;;) {
    auto rows = must(cb.net_streams(), "net-streams");
    if (!rows.empty()) {
      far = rows.front().stream_id;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (auto s = cb.net_stream_subscribe(far, 0); !s) die("subscribe: " + s.error().message);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < kTotal; sent += kPiece) {
      (void)must(ca.net_stream_send(opened.stream_id, piece, std::nullopt, sent + kPiece >= kTotal), "send");
    }
  });
  std::size_t got = 0;
  for (;;) {
    auto ev = must(cb.next_event(), "event");
    if (ev.is<brain::BrainEvent::NetStreamData>()) {
      got += ev.as<brain::BrainEvent::NetStreamData>().data.size();
    }
    if (ev.is<brain::BrainEvent::NetStreamEof>()) break;
  }
  const auto elapsed = Clock::now() - t0;
  sender.join();
  if (got != kTotal + 1) die(fmt::format("received {} bytes, want {}", got, kTotal + 1));
  return mib_per_s(kTotal, elapsed);
}

asio::awaitable<Clock::duration> bare_run(endpoint::Endpoint client, endpoint::Endpoint server) {
  auto conn = co_await endpoint::connect_net(client, endpoint::endpoint_addr(server));
  auto incoming = co_await endpoint::accept_next(server);
  if (!conn || !incoming) die("bare connect");
  auto accepted = co_await incoming->accept();
  if (!accepted) die("bare accept");
  auto bi = co_await conn->open_bi();
  if (!bi) die("bare open");
  const std::vector<std::uint8_t> piece(kPiece, 0x42);
  const auto t0 = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](quic::SendStream s, std::vector<std::uint8_t> p) -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < kTotal; sent += kPiece) {
          auto w = co_await s.write_all(p);
          if (!w) die("bare write");
        }
        (void)co_await s.finish();
      }(std::move(bi->send), piece),
      asio::detached);
  auto in = co_await accepted->accept_bi();
  if (!in) die("bare accept stream");
  std::size_t got = 0;
  for (;;) {
    auto c = co_await in->recv.read_chunk(nethost::READ_CHUNK);
    if (!c || !*c) break;
    got += (*c)->size();
  }
  if (got != kTotal) die("bare short read");
  co_return Clock::now() - t0;
}

double bare(asyncrt::Runtime& rt) {
  auto bind = [&] {
    auto key = identity::generate_signing_key();
    auto e = rt.block_on(endpoint::bind_endpoint(key, endpoint::RelaySetting::disabled(), true,
                                                 {"kiv-core/net/0"}, endpoint::BindMode::LoopbackOnly, 0));
    if (!e) die(e.error().to_string());
    return *e;
  };
  auto client = bind(), server = bind();
  const auto d = rt.block_on(bare_run(client, server));
  return mib_per_s(kTotal, d);
}

}  // namespace

int main() {
  kiv::platform::init();
  char tmpl[] = "/tmp/kiv-bench-net-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const double hosts = through_brokers(tmpl);
  // The nodes are gone: their journals go with the directory.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  auto rt = std::move(*kiv::asyncrt::Runtime::start(2, "kiv-bench-net"));
  const double raw = bare(*rt);
  std::printf("brain -> broker -> host -> QUIC -> host -> broker -> brain: %.1f MiB/s (64 MiB)\n", hosts);
  std::printf("bare endpoint pair: %.1f MiB/s (64 MiB)\n", raw);
  std::printf("net/endpoint throughput: %.3f\n", hosts / raw);
  return 0;
}
