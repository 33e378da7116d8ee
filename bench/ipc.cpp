// IPC figures: request/reply round trip through a real broker and one-way frame throughput into it, each
// beside a raw Unix-socket exchange of the same size in the same run. At 1 KiB the round trip is measured
// in interleaved batches for the raw exchange, the direct client and the threaded client (reader thread
// running), all pinned to one CPU so the figures hold still, each as the median of the batch medians
// with their spread. The last line is the threaded client's ratio to the raw baseline.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/nethost/nethost.hpp"
#include "daemon/node/node.hpp"
#include "platform/init.hpp"
#include "platform/localsock.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Answers net-status with an address padded to `addr_bytes`, and swallows stream sends.
class BenchHost : public nethost::NetHost {
 public:
  explicit BenchHost(std::size_t addr_bytes)
      : addr_{{"id", std::string(64, 'a')}, {"addrs", Json::array({std::string(addr_bytes, 'x')})}} {}
  std::uint64_t conn_count() override { return 1; }
  std::string node_id_hex() override { return std::string(64, 'a'); }
  Json local_addr() override { return addr_; }
  tl::expected<void, std::string> decode_addr(const Json&) override { return {}; }
  tl::expected<nethost::Dialed, IoError> dial(const Json&) override { return nethost::Dialed{1, ""}; }
  std::optional<std::string> conn_remote_id_hex(std::uint64_t) override { return std::nullopt; }
  Json conn_remote_addr(std::uint64_t) override { return Json(); }
  void record_dial_op(std::uint64_t, std::uint64_t) override {}
  std::optional<std::uint64_t> applied_dial(std::uint64_t) override { return std::nullopt; }
  nethost::Dialed dial_loopback() override { return nethost::Dialed{1, node_id_hex()}; }
  tl::expected<std::uint64_t, IoError> open_stream(std::uint64_t) override { return 1; }
  void record_stream_open_op(std::uint64_t, std::uint64_t) override {}
  std::optional<std::uint64_t> applied_stream_open(std::uint64_t) override { return std::nullopt; }
  tl::expected<void, IoError> send_stream(std::uint64_t, std::span<const std::uint8_t> d, bool) override {
    received += d.size();
    return {};
  }
  msg::NetStreamsReply list_streams() override { return {}; }
  tl::expected<void, IoError> subscribe_stream(std::uint64_t, nethost::ConnWriterRef,
                                               std::uint64_t) override {
    return {};
  }
  void unsubscribe_stream(std::uint64_t, const nethost::ConnWriterRef&) override {}
  void subscribe_presence(nethost::ConnWriterRef, std::uint64_t) override {}
  void unsubscribe_presence(const nethost::ConnWriterRef&) override {}
  tl::expected<std::string, pairhost::PairFailure> pair_join(const std::string&, const std::string&,
                                                             const std::optional<Json>&) override {
    return tl::unexpected(pairhost::PairFailure::other("bench"));
  }
  std::atomic<std::uint64_t> received{0};

 private:
  Json addr_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string human(std::size_t n) {
  return n >= (1u << 20) ? fmt::format("{} MiB", n >> 20) : fmt::format("{} KiB", n >> 10);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-ipc: %s\n", what.c_str());
  std::exit(1);
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) die("raw write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) die("raw read failed");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Pins the calling thread to `cpu`.
void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity failed");
}

// Raw ping-pong of `size` bytes each way; gives each round trip in microseconds. With `cpu`, the echo
// thread runs pinned there (pin the caller there too).
std::vector<double> raw_round_trips(std::size_t size, int iters, std::optional<int> cpu = std::nullopt) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
  std::thread echo([&] {
    if (cpu) pin_to(*cpu);
    std::vector<char> buf(size);
    for (int i = 0; i < iters; ++i) {
      read_all(sv[1], buf.data(), size);
      write_all(sv[1], buf.data(), size);
    }
  });
  std::vector<char> buf(size, 'p');
  std::vector<double> us;
  for (int i = 0; i < iters; ++i) {
    auto t0 = Clock::now();
    write_all(sv[0], buf.data(), size);
    read_all(sv[0], buf.data(), size);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return us;
}

// Raw one-way stream of `count` messages of `size` bytes; gives MiB/s.
double raw_throughput(std::size_t size, int count) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
  auto t0 = Clock::now();
  std::thread sink([&] {
    std::vector<char> buf(size);
    for (int i = 0; i < count; ++i) read_all(sv[1], buf.data(), size);
    char ack = 1;
    write_all(sv[1], &ack, 1);
  });
  std::vector<char> buf(size, 'p');
  for (int i = 0; i < count; ++i) write_all(sv[0], buf.data(), size);
  char ack;
  read_all(sv[0], &ack, 1);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sink.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return static_cast<double>(size) * count / secs / (1 << 20);
}

struct BrokerRun {
  std::shared_ptr<BenchHost> host;
  std::string name;
  std::string journal;
};

BrokerRun start_broker(std::size_t addr_bytes, int n) {
  BrokerRun r;
  r.host = std::make_shared<BenchHost>(addr_bytes);
  r.name = fmt::format("kiv-bench-ipc-{}-{}.sock", ::getpid(), n);
  r.journal = fmt::format("/tmp/kiv-bench-ipc-{}-{}.log", ::getpid(), n);
  auto b = node::bind_broker(r.name, r.journal, r.host);
  if (!b) die("bind failed: " + b.error().message);
  std::thread([b = *b] { (void)broker::Broker::accept_loop(b); }).detach();
  return r;
}

brain::BrainClient connect(const std::string& name) {
  auto c = brain::BrainClient::connect(name);
  if (!c) die("connect failed: " + c.error().message);
  return std::move(*c);
}

// "net-status" carrying `size` bytes of (unread) payload, answered with a reply of about `size` bytes.
std::vector<double> broker_round_trips(brain::BrainClient& c, std::size_t size, int iters) {
  const Json pad = Json{{"pad", std::string(size, 'p')}};
  std::vector<double> us;
  for (int i = 0; i < iters; ++i) {
    auto t0 = Clock::now();
    if (!c.send("net-status", pad)) die("send failed");
    auto ev = c.next_event();
    if (!ev || !ev->is<brain::BrainEvent::NetStatus>()) die("no net-status reply");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// `count` one-way "net-stream-send" frames of `size` bytes of data (no op id: nothing is answered), then
// one "net-status" to know the broker has taken them all; gives MiB/s of data.
double broker_throughput(brain::BrainClient& c, BenchHost& host, std::size_t size, int count) {
  const std::vector<std::uint8_t> data(size, 'd');
  const std::uint64_t before = host.received;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!c.net_stream_send(1, data, std::nullopt, false)) die("send failed");
  }
  if (!c.net_status()) die("no net-status reply");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (host.received - before != size * count) die("broker lost data");
  return static_cast<double>(size) * count / secs / (1 << 20);
}

}  // namespace

struct Spread {
  double median, low, high;
};

// The median of the batch medians, and the lowest and highest batch median.
Spread spread(const std::vector<double>& batch_medians) {
  auto v = batch_medians;
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The run's journal and socket file go; its broker lives on with the process.
void forget(const BrokerRun& run) {
  ::unlink(run.journal.c_str());
  if (auto path = localsock::socket_path(run.name)) ::unlink(path->c_str());
}

// 1 KiB round trips in interleaved batches: raw (pinned), direct client, threaded client. Gives the
// threaded client's ratio to the raw baseline.
double small_round_trips() {
  constexpr std::size_t size = 1 << 10;
  constexpr int batches = 15, per_batch = 2000;
  // Everything of this measurement runs on one CPU: the raw pair, the client with its reader thread, and
  // the broker's threads (they inherit this thread's CPU). A wake-up across CPUs costs tens of
  // microseconds here, and whether the scheduler puts the broker's thread beside the client or not
  // changes from batch to batch; on one CPU the figures compare the work and the hand-overs alone.
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0) die("sched_getaffinity failed");
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  pin_to(cpu);
  BrokerRun run = start_broker(size, 100);
  brain::BrainClient direct = connect(run.name);
  brain::BrainClient threaded = connect(run.name);
  threaded.start_reader_thread();
  (void)raw_round_trips(size, per_batch, cpu);  // warm-up
  (void)broker_round_trips(direct, size, per_batch);
  (void)broker_round_trips(threaded, size, per_batch);
  std::vector<double> raw, dir, thr;
  for (int b = 0; b < batches; ++b) {
    raw.push_back(median(raw_round_trips(size, per_batch, cpu)));
    dir.push_back(median(broker_round_trips(direct, size, per_batch)));
    thr.push_back(median(broker_round_trips(threaded, size, per_batch)));
  }
  ::sched_setaffinity(0, sizeof all, &all);
  const Spread r = spread(raw), d = spread(dir), t = spread(thr);
  std::printf(
      "round trip (1 KiB), %d batches of %d, one CPU: raw %.1f us [%.1f-%.1f], direct client %.1f us "
      "[%.1f-%.1f] ratio %.2f, threaded client %.1f us [%.1f-%.1f] ratio %.2f\n",
      batches, per_batch, r.median, r.low, r.high, d.median, d.low, d.high, d.median / r.median, t.median,
      t.low, t.high, t.median / r.median);
  forget(run);
  return t.median / r.median;
}

int main() {
  platform::init();
  const double threaded_ratio = small_round_trips();
  const std::size_t sizes[] = {1 << 10, 1 << 20};
  int n = 0;
  for (std::size_t size : sizes) {
    const bool small = size < (1 << 20);
    const int iters = small ? 20000 : 50;
    BrokerRun run = start_broker(size, n++);
    brain::BrainClient c = connect(run.name);
    (void)broker_round_trips(c, size, iters / 10);  // warm-up
    (void)raw_round_trips(size, iters / 10);
    const double broker_rt = median(broker_round_trips(c, size, iters));
    const double raw_rt = median(raw_round_trips(size, iters));
    std::printf("round trip (%s): broker median %.1f us, raw median %.1f us, ratio %.2f\n",
                human(size).c_str(), broker_rt, raw_rt, broker_rt / raw_rt);

    const int count = small ? 50000 : 20;
    std::vector<double> b_tp, r_tp;
    for (int rep = 0; rep < 5; ++rep) {
      b_tp.push_back(broker_throughput(c, *run.host, size, count));
      r_tp.push_back(raw_throughput(size, count));
    }
    const double btp = median(b_tp), rtp = median(r_tp);
    std::printf("one-way frames (%s): broker median %.1f MiB/s, raw median %.1f MiB/s, raw/broker %.2f\n",
                human(size).c_str(), btp, rtp, rtp / btp);
    forget(run);
  }
  std::printf("broker/raw round trip (1 KiB): %.2f\n", threaded_ratio);
  return 0;
}
