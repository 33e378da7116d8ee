// Net stream throughput: 64 MiB from a brain through broker A, host A, QUIC, host B and broker B to a
// subscribed brain, and the same bytes over a bare pair of endpoints in the same run. The last line is the
// ratio of the two throughputs.
//
// "kiv-bench-net viewer": one client of broker B reads 8 MiB/s and views a session that prints 200 bytes
// every 10 ms, first alone for 3 s, then for 8 s beside a stream from A that it is subscribed to on the
// same connection. Prints, for each, the longest gap between the session's output events, whether it was
// evicted, and the stream's bytes it read.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "common/benchutil.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/nethost/streamrecords.hpp"
#include "daemon/node/node.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/init.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

// A whole multiple of kPiece, 64 pieces of 1 MiB. The send loops step by kPiece and the receivers
// demand an exact byte count, so a total that is no multiple would send a rounded-up amount and
// fail those checks.
constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kPiece = 1u << 20;

using bench::die;
using bench::must;

using Node = std::unique_ptr<node::Node>;

// The process id keeps socket names of concurrent runs apart, and n does the same for the two
// nodes within one run, for both socket and log directory.
Node start_node(int n, const std::string& dir) {
  return must(node::Node::start(fmt::format("kiv-bench-net-{}-{}.sock", ::getpid(), n),
                                dir + fmt::format("/node{}/effects.log", n), node::loopback_config()),
              "start node");
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Setup, the first byte and the subscription all come before the clock starts. The nodes are
// locals, so they are destroyed before the caller removes dir.
double through_brokers(const std::string& dir) {
  Node a = start_node(0, dir), b = start_node(1, dir);
  auto ca = must(brain::BrainClient::connect(a->name()), "connect a");
  auto cb = must(brain::BrainClient::connect(b->name()), "connect b");
  auto status = must(cb.net_status(), "net-status");
  auto dialed = must(ca.net_dial(status.addr, std::nullopt), "net-dial");
  auto opened = must(ca.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open");
  const std::vector<std::uint8_t> piece(kPiece, 0x42);
  // A QUIC peer learns of a stream only when something arrives on it, so one byte goes ahead to
  // make the stream appear in B's list. It is counted later as the extra byte in kTotal + 1.
  const std::uint8_t hello[] = {'h'};
  (void)must(ca.net_stream_send(opened.stream_id, hello, 1, false), "first send");
  std::uint64_t far = 0;
  // B has its own id for the stream, so it is read from B's list rather than taken from the
  // opener. The node is fresh and has this one stream, so the first row is the right one.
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
  // Sending runs beside receiving, so the elapsed time covers the pipeline and not two phases in
  // turn. This thread uses only ca and the main thread only cb until the join.
  std::thread sender([&] {
    // The final flag is true just for the 64th piece, when 63 MiB + 1 MiB reaches kTotal. It ends
    // the stream, which the receiving loop sees as NetStreamEof.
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
  // Taken before the join, so the end of the sender thread is not timed.
  const auto elapsed = Clock::now() - t0;
  sender.join();
  // 67,108,864 bytes plus the first one. The throughput below leaves that byte out.
  if (got != kTotal + 1) die(fmt::format("received {} bytes, want {}", got, kTotal + 1));
  return mib_per_s(kTotal, elapsed);
}

// A client that takes at most `rate` bytes a second from its socket, decoding frames as they come.
class PacedReader {
 public:
  PacedReader(localsock::Stream& s, double rate) : s_(s), rate_(rate) {}
  // The allowance is computed from the reader's whole lifetime, so a new rate also applies to the
  // time already passed. Raising it frees the reader at once. Lowering it can stall it: with 88
  // MiB taken after 11 s, a rate of 1 MiB/s would permit no read until 88 s.
  void set_rate(double rate) { rate_ = rate; }
  // Reads at its pace for `d`, handing every envelope to `seen`.
  void run(Clock::duration d, const std::function<void(const frame::Envelope&)>& seen) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      // Every complete frame is handed over before more is read. A partial frame stays in dec_,
      // and bytes read in the last pass of one run are decoded at the start of the next, so they
      // go to that call's `seen`.
      for (;;) {
        auto e = dec_.next();
        if (!e) die("viewer: " + e.error().message);
        if (!*e) break;
        seen(**e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Bytes due since construction less bytes taken. The pace is thus an average: allowance left
      // unused while the socket is quiet carries over. At 8 MiB/s each 2 ms pause adds about 16
      // KiB.
      const double allowed =
          std::chrono::duration<double>(Clock::now() - start_).count() * rate_ - static_cast<double>(taken_);
      // Also keeps a negative allowance from reaching the unsigned cast below.
      if (allowed < 1) continue;
      auto room = dec_.prepare(std::min<std::size_t>(static_cast<std::size_t>(allowed), 256 << 10));
      // Non-blocking, because a blocking receive on a quiet socket would hold run past its
      // deadline.
      const ssize_t n = ::recv(s_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n == 0) die("viewer: the broker closed the connection");
      // A negative n, as when nothing is waiting, commits zero bytes, so each prepare is matched
      // by a commit.
      dec_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0) taken_ += static_cast<std::size_t>(n);
    }
  }

 private:
  // Not owned: the stream must outlive the reader.
  localsock::Stream& s_;
  double rate_;
  const Clock::time_point start_ = Clock::now();
  std::size_t taken_ = 0;
  codec::FrameDecoder dec_;
};

void send_frame(localsock::Stream& s, const char* kind, json::Value payload) {
  if (!codec::write_frame(s, frame::Envelope::make(kind, std::move(payload))))
    die(std::string("send ") + kind);
}

void viewer_beside_stream(const std::string& dir) {
  constexpr double RATE = 8.0 * (1 << 20);
  Node a = start_node(0, dir), b = start_node(1, dir);
  auto ca = must(brain::BrainClient::connect(a->name()), "connect a");
  auto cb = must(brain::BrainClient::connect(b->name()), "connect b");
  auto status = must(cb.net_status(), "net-status");
  auto dialed = must(ca.net_dial(status.addr, std::nullopt), "net-dial");
  auto opened = must(ca.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open");
  const std::uint8_t hello[] = {'h'};
  (void)must(ca.net_stream_send(opened.stream_id, hello, 1, false), "first send");
  std::uint64_t far = 0;
  // Zero means that B has not listed the stream yet.
  while (far == 0) {
    auto rows = must(cb.net_streams(), "net-streams");
    if (!rows.empty()) far = rows.front().stream_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The session's spawner leaves at once: the session goes on with nobody in control.
  std::uint64_t sid = 0;
  {
    auto spawner = must(transport::connect(b->name()), "connect spawner");
    if (!transport::send_hello(spawner, frame::Role::Brain)) die("hello");
    // The format pads the counter to 199 digits and adds a newline, which makes the 200 bytes. The
    // loop has no end, so the session runs until the kill below.
    send_frame(spawner, "spawn",
               json::Value{{"program", "/bin/sh"},
                           {"args", json::Value::array({"-c",
                                                        "i=0; while :; do printf '%0199d\\n' $i; "
                                                        "i=$((i+1)); sleep 0.01; done"})},
                           {"rows", 24},
                           {"cols", 80}});
    for (;;) {
      auto e = must(codec::read_frame(spawner), "spawned");
      if (e.kind == "spawned") {
        sid = e.payload["session_id"].get<std::uint64_t>();
        break;
      }
    }
  }
  // A plain transport stream instead of a BrainClient, so that PacedReader alone decides when
  // bytes leave the socket.
  auto view = must(transport::connect(b->name()), "connect viewer");
  if (!transport::send_hello(view, frame::Role::Brain)) die("hello");
  send_frame(view, "subscribe", json::Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
  PacedReader reader(view, RATE);
  // The tallies of one phase. `start` is set at construction, so a Watch is created right before
  // its run. `last` is empty until the first output, which therefore counts as no gap.
  struct Watch {
    Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> last;
    double longest = 0, longest_ended = 0;
    std::size_t outputs = 0, stream_bytes = 0;
    bool evicted = false;
  };
  // The returned callback refers to w, which must outlive the run it is passed to.
  const auto watch = [](Watch& w) {
    return [&w](const frame::Envelope& e) {
      if (e.kind == "output") {
        const auto now = Clock::now();
        // Outputs at 1.00, 1.01 and 1.26 s give gaps of 0.01 and 0.25, so longest becomes 0.25 and
        // longest_ended 1.26.
        const double gap = w.last ? std::chrono::duration<double>(now - *w.last).count() : 0;
        if (gap > w.longest) {
          w.longest = gap;
          w.longest_ended = std::chrono::duration<double>(now - w.start).count();
        }
        w.last = now;
        ++w.outputs;
      } else if (e.kind == "net-stream-data") {
        // Four base64 characters carry three bytes. Padding is counted as data, so a frame can be
        // overstated by up to two bytes.
        w.stream_bytes += e.payload["data_b64"].get<std::string>().size() / 4 * 3;
      } else if (e.kind == "viewer_evicted") {
        w.evicted = true;
      }
    };
  };
  Watch alone;
  reader.run(std::chrono::seconds(3), watch(alone));

  send_frame(view, "net-stream-subscribe", json::Value{{"stream_id", far}, {"from_seq", 0}});
  Watch beside;
  // `stop` asks the sender to finish and is checked only between pieces; `sent` reports that it
  // has left its loop.
  std::atomic<bool> stop{false}, sent{false};
  std::thread sender([&] {
    const std::vector<std::uint8_t> piece(kPiece, 0x42);
    while (!stop.load()) {
      if (!ca.net_stream_send(opened.stream_id, piece, std::nullopt, false)) break;
    }
    sent.store(true);
  });
  reader.run(std::chrono::seconds(8), watch(beside));
  stop.store(true);
  // Read at full speed until the sender's last piece went, so it ends.
  Watch rest;
  // The cap of 256 KiB per pass now sets the limit: with a 2 ms pause, at most about 125 MiB/s.
  reader.set_rate(1e12);
  while (!sent.load()) reader.run(std::chrono::milliseconds(100), watch(rest));
  sender.join();
  send_frame(view, "kill", json::Value{{"session_id", sid}});
  const auto line = [](const char* what, const Watch& w, double secs) {
    std::printf(
        "viewer %s: %zu output events, longest gap %.3f s (ending at +%.2f s), %s; stream %.1f MiB read "
        "(%.1f MiB/s)\n",
        what, w.outputs, w.longest, w.longest_ended, w.evicted ? "EVICTED" : "not evicted",
        static_cast<double>(w.stream_bytes) / (1 << 20),
        static_cast<double>(w.stream_bytes) / (1 << 20) / secs);
  };
  line("alone, 3 s", alone, 3);
  line("beside a stream, 8 s", beside, 8);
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
  // Connecting and opening the stream are not timed.
  const auto t0 = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  // The writer runs as its own coroutine because flow control would stall it if nobody read. The
  // stream and the piece are passed as parameters, not captured, so the coroutine frame owns them
  // after the lambda temporary is gone.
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
  // Comes after the writer is started, since the stream becomes visible to the acceptor only once
  // data is sent on it.
  auto in = co_await accepted->accept_bi();
  if (!in) die("bare accept stream");
  std::size_t got = 0;
  for (;;) {
    auto c = co_await in->recv.read_chunk(nethost::READ_CHUNK);
    // An error and the end of the stream both leave the loop; the byte count below tells them
    // apart.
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

int main(int argc, char** argv) {
  kiv::platform::init();
  // A writable array, because mkdtemp replaces the X's in place and tmpl then holds the real path.
  char tmpl[] = "/tmp/kiv-bench-net-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  if (argc == 2 && std::strcmp(argv[1], "viewer") == 0) {
    // A trace line for every output chunk goes to standard error: none of them here.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Results are printed to standard output and are unaffected. If the open fails, standard error
    // stays as it was.
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    viewer_beside_stream(tmpl);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
  }
  const double hosts = through_brokers(tmpl);
  // The nodes are gone: their journals go with the directory.
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, so a failed cleanup does not lose
  // the result.
  std::filesystem::remove_all(tmpl, ec);
  auto rt = std::move(*kiv::asyncrt::Runtime::start(2, "kiv-bench-net"));
  const double raw = bare(*rt);
  std::printf("brain -> broker -> host -> QUIC -> host -> broker -> brain: %.1f MiB/s (64 MiB)\n", hosts);
  std::printf("bare endpoint pair: %.1f MiB/s (64 MiB)\n", raw);
  // At 300 MiB/s through the brokers and 600 MiB/s bare this prints 0.500.
  std::printf("net/endpoint throughput: %.3f\n", hosts / raw);
  return 0;
}
