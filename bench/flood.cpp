// What hostile peers cost a network host: its resident memory under each, measured in this process while
// the peers run in a child process of their own (the same program, started with "--peer").
//  - flood: one admitted peer writes 8 streams at full speed for 3 s while no client reads them, then
//    leaves. Printed: the host's peak growth, what the peer got to send (slowed, not cut off) and how long
//    after its leaving the host's memory is back within 8 MiB of where it started, the unread records
//    kept for a reader for a short retention.
//  - strangers: 60 peers from 60 source addresses that never finish the seed proof, each trying to open
//    100 streams of 1 MiB. Printed: the host's peak growth and how many of them it registered.
//  - churn (only with "--churn SECONDS"): one admitted peer whose 32 tasks open a stream, finish it empty
//    and drop it, as fast as they can. Printed every 10 s: the host's growth, the streams made so far and
//    the records the host holds.
//  - exchanges (only with "--exchanges N"): N request/answer exchanges from one admitted peer, 32 at a
//    time, each answered as a broker client would (subscribe, read to the end, answer with finish,
//    unsubscribe). Printed: the host's growth every 10 s, right after the last one and once the peer has
//    left and its records are gone.
// The churn and exchange hosts pin the allocator's thresholds as a node's broker does.
//  - windows: many admitted peers, each a key of its own on one connection, spread over a few source
//    addresses, each writing 8 streams at full speed for 5 s while no client reads them: what the
//    transport's receive windows add to what the host's budgets hold. Printed per case (32 connections
//    from one address, 102 from 8), each in a process of its own so that neither reuses what the other
//    freed: the connections admitted, the host's peak growth and the most the budgets held.
// An argument picks one part: flood, strangers or windows (or "windows CONNS ADDRESSES" for one case),
// or "--churn SECONDS" or "--exchanges N"; none runs flood, strangers and windows.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "daemon/broker/connwriter.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "platform/heap.hpp"
#include "platform/init.hpp"

extern char** environ;

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFloodStreams = 8;
constexpr auto kFloodTime = 3s;
// How long the host keeps the flood's unread records for a reader who never comes (a node keeps them for
// minutes): short here, so the way back shows within the watch.
constexpr auto kFloodRetention = 3s;
constexpr int kStrangers = 60;
constexpr int kStrangerStreams = 100;
constexpr std::size_t kPiece = 1u << 20;
constexpr int kChurnTasks = 32;
constexpr int kExchangeTasks = 32;
constexpr std::size_t kRequest = 256;
constexpr std::size_t kAnswer = 1024;
constexpr auto kReportEvery = 10s;
constexpr auto kWindowsTime = 5s;
// Attempts of one source address in flight at once: within the host's pending bound per address.
constexpr int kDialBatch = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-flood: %s\n", what.c_str());
  std::exit(1);
}

std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

double mib(std::uint64_t b) {
  return static_cast<double>(b) / (1024.0 * 1024.0);
}

// Samples the resident size until stopped; keeps the peak.
class RssWatch {
 public:
  RssWatch() : base_(rss_bytes()), peak_(base_) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        const auto r = rss_bytes();
        if (r > peak_.load()) peak_.store(r);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~RssWatch() { stop(); }
  void stop() {
    stop_.store(true);
    if (t_.joinable()) t_.join();
  }
  std::uint64_t base() const { return base_; }
  std::uint64_t peak() const { return peak_.load(); }

 private:
  std::uint64_t base_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// ---- The peers (child process) ----

quic::Endpoint bind_peer(asyncrt::Runtime& rt, const std::string& source) {
  quic::BindOptions o;
  auto key = identity::generate_signing_key();
  o.secret = identity::secret_bytes(key);
  o.alpns = {std::string(endpoint::ALPN_NET)};
  o.sockets = {asio::ip::udp::endpoint(asio::ip::make_address(source), 0)};
  o.transport = endpoint::transport_config();
  auto e = quic::Endpoint::bind(rt.executor(), o);
  if (!e) die("peer bind: " + e.error().text);
  return *e;
}

quic::Connection connect_peer(asyncrt::Runtime& rt, quic::Endpoint& ep, const quic::PeerAddr& host,
                              const char* mode) {
  auto conn = rt.block_on(ep.connect(host, std::string(endpoint::ALPN_NET)));
  if (!conn) die(fmt::format("{} connect: {}", mode, conn.error().text));
  return *conn;
}

[[noreturn]] void leave(const quic::Connection& conn, quic::Endpoint& ep) {
  conn.close(0, "");
  ep.close();
  std::this_thread::sleep_for(200ms);
  std::_Exit(0);
}

asio::awaitable<void> write_forever(quic::SendStream s, std::atomic<std::uint64_t>* sent) {
  const std::vector<std::uint8_t> piece(kPiece, 0x42);
  for (;;) {
    auto w = co_await s.write_all(piece);
    if (!w) co_return;
    sent->fetch_add(piece.size());
  }
}

int run_flood_peer(const quic::PeerAddr& host) {
  auto rt = std::move(*asyncrt::Runtime::start(2, "kiv-flood-peer"));
  auto ep = bind_peer(*rt, "127.0.0.1");
  auto conn = connect_peer(*rt, ep, host, "flood");
  std::atomic<std::uint64_t> sent{0};
  for (int i = 0; i < kFloodStreams; ++i) {
    auto bi = rt->block_on(conn.open_bi());
    if (!bi) die("flood open: " + bi.error().text);
    rt->spawn(write_forever(std::move(bi->send), &sent));
  }
  std::this_thread::sleep_for(kFloodTime);
  const bool open = !rt->block_on(asyncrt::bounded(1ms, conn.closed())).has_value();
  std::printf("%llu %d\n", static_cast<unsigned long long>(sent.load()), open ? 1 : 0);
  std::fflush(stdout);
  leave(conn, ep);
}

asio::awaitable<void> churn(quic::Connection conn, std::atomic<std::uint64_t>* made) {
  for (;;) {
    auto bi = co_await conn.open_bi();
    if (!bi) co_return;
    if (!co_await bi->send.finish()) co_return;
    made->fetch_add(1);
  }
}

// Reports the streams made so far on each line read from stdin; leaves at its end.
int run_churn_peer(const quic::PeerAddr& host) {
  auto rt = std::move(*asyncrt::Runtime::start(2, "kiv-flood-peer"));
  auto ep = bind_peer(*rt, "127.0.0.1");
  auto conn = connect_peer(*rt, ep, host, "churn");
  std::atomic<std::uint64_t> made{0};
  for (int i = 0; i < kChurnTasks; ++i) rt->spawn(churn(conn, &made));
  char line[16];
  while (std::fgets(line, sizeof line, stdin)) {
    std::printf("%llu\n", static_cast<unsigned long long>(made.load()));
    std::fflush(stdout);
  }
  leave(conn, ep);
}

asio::awaitable<void> exchanges(quic::Connection conn, std::atomic<long long>* left,
                                std::atomic<std::uint64_t>* done, std::atomic<int>* tasks) {
  const std::vector<std::uint8_t> request(kRequest, 0x51);
  while (left->fetch_sub(1) > 0) {
    auto bi = co_await conn.open_bi();
    if (!bi) break;
    if (!co_await bi->send.write_all(request) || !co_await bi->send.finish()) break;
    auto answer = co_await bi->recv.read_to_end(kAnswer);
    if (!answer || answer->size() != kAnswer) break;
    done->fetch_add(1);
  }
  tasks->fetch_sub(1);
}

// Makes `count` exchanges, then prints how many were answered and leaves.
int run_exchange_peer(const quic::PeerAddr& host, long long count) {
  auto rt = std::move(*asyncrt::Runtime::start(2, "kiv-flood-peer"));
  auto ep = bind_peer(*rt, "127.0.0.1");
  auto conn = connect_peer(*rt, ep, host, "exchange");
  std::atomic<long long> left{count};
  std::atomic<std::uint64_t> done{0};
  std::atomic<int> tasks{kExchangeTasks};
  for (int i = 0; i < kExchangeTasks; ++i) rt->spawn(exchanges(conn, &left, &done, &tasks));
  while (tasks.load() > 0) std::this_thread::sleep_for(10ms);
  std::printf("%llu\n", static_cast<unsigned long long>(done.load()));
  std::fflush(stdout);
  leave(conn, ep);
}

asio::awaitable<void> stranger(quic::Endpoint ep, quic::PeerAddr host, std::atomic<int>* done) {
  auto conn = co_await ep.connect(host, std::string(endpoint::ALPN_NET));
  if (conn) {
    const std::vector<std::uint8_t> piece(kPiece, 0x42);
    for (int i = 0; i < kStrangerStreams; ++i) {
      auto bi = co_await conn->open_bi();
      if (!bi) break;
      // Never the seed proof: bytes of nothing on every stream it gets.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](quic::SendStream s, std::vector<std::uint8_t> p) -> asio::awaitable<void> {
            (void)co_await s.write_all(p);
          }(std::move(bi->send), piece),
          asio::detached);
    }
    (void)co_await conn->closed();
  }
  done->fetch_add(1);
}

int run_stranger_peers(const quic::PeerAddr& host) {
  auto rt = std::move(*asyncrt::Runtime::start(2, "kiv-flood-peer"));
  std::vector<quic::Endpoint> eps;
  std::atomic<int> done{0};
  for (int i = 0; i < kStrangers; ++i) {
    eps.push_back(bind_peer(*rt, fmt::format("127.0.0.{}", 10 + i)));
    rt->spawn(stranger(eps.back(), host, &done));
  }
  const auto until = Clock::now() + 30s;
  while (done.load() < kStrangers && Clock::now() < until) std::this_thread::sleep_for(10ms);
  std::printf("%d\n", done.load());
  std::fflush(stdout);
  for (auto& e : eps) e.close();
  std::this_thread::sleep_for(200ms);
  std::_Exit(0);
}

// `conns` connections, each from an endpoint (a key) of its own, dealt over `addrs` source addresses and
// dialled at most kDialBatch at a time per address, so admission refuses none for being pending at once.
int run_window_peers(const quic::PeerAddr& host, int conns, int addrs) {
  auto rt = std::move(*asyncrt::Runtime::start(2, "kiv-flood-peer"));
  std::vector<quic::Endpoint> eps;
  std::vector<quic::Connection> held;
  std::atomic<std::uint64_t> sent{0};
  for (int first = 0; first < conns; first += kDialBatch * addrs) {
    std::vector<std::pair<quic::Endpoint, std::future<tl::expected<quic::Connection, quic::QuicError>>>>
        batch;
    for (int i = first; i < std::min(conns, first + kDialBatch * addrs); ++i) {
      auto ep = bind_peer(*rt, fmt::format("127.0.0.{}", 10 + i % addrs));
      auto f =
          asio::co_spawn(rt->executor(), ep.connect(host, std::string(endpoint::ALPN_NET)), asio::use_future);
      batch.emplace_back(ep, std::move(f));
    }
    for (auto& [ep, f] : batch) {
      auto conn = f.get();
      eps.push_back(ep);
      if (!conn) continue;
      for (int s = 0; s < kFloodStreams; ++s) {
        auto bi = rt->block_on(conn->open_bi());
        if (!bi) break;
        rt->spawn(write_forever(std::move(bi->send), &sent));
      }
      held.push_back(*conn);
    }
  }
  std::this_thread::sleep_for(kWindowsTime);
  int open = 0;
  for (auto& c : held) open += rt->block_on(asyncrt::bounded(1ms, c.closed())).has_value() ? 0 : 1;
  std::printf("%llu %d\n", static_cast<unsigned long long>(sent.load()), open);
  std::fflush(stdout);
  for (auto& c : held) c.close(0, "");
  for (auto& e : eps) e.close();
  std::this_thread::sleep_for(200ms);
  std::_Exit(0);
}

// ---- The host (this process) ----

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  FILE* in = nullptr;  // the child's stdin
};

Child spawn_peer(const char* mode, const nethost::QuicNetHost& host, std::vector<std::string> extra = {}) {
  int fds[2], ins[2];
  if (::pipe(fds) != 0 || ::pipe(ins) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_adddup2(&fa, ins[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&fa, ins[1]);
  const std::string id = identity::hex_encode(std::span<const std::uint8_t>(host.endpoint().id()));
  std::string port;
  for (const auto& a : host.endpoint().local_addrs())
    if (a.address().is_v4()) port = std::to_string(a.port());
  std::vector<std::string> args = {"/proc/self/exe", "--peer", mode, id, port};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ::close(ins[0]);
  c.out = ::fdopen(fds[0], "r");
  c.in = ::fdopen(ins[1], "w");
  return c;
}

void reap(Child& c) {
  int st = 0;
  if (c.in) std::fclose(c.in);
  (void)::waitpid(c.pid, &st, 0);
  std::fclose(c.out);
}

nethost::NetHostConfig host_config() {
  nethost::NetHostConfig cfg;
  cfg.relay = endpoint::RelaySetting::disabled();
  cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
  cfg.publish_disabled = true;
  return cfg;
}

void flood() {
  nethost::NetHostConfig cfg = host_config();
  cfg.limits.stream_retention = kFloodRetention;
  auto host = nethost::QuicNetHost::start(cfg);
  if (!host) die("host start: " + host.error().message);
  RssWatch watch;
  Child peer = spawn_peer("flood", **host);
  unsigned long long sent = 0;
  int open = 0;
  if (std::fscanf(peer.out, "%llu %d", &sent, &open) != 2) die("flood peer gave no figures");
  reap(peer);
  const auto left = Clock::now();
  const std::uint64_t peak = watch.peak();
  watch.stop();
  double back = -1;
  while (Clock::now() - left < 20s) {
    if (rss_bytes() <= watch.base() + (8u << 20)) {
      back = std::chrono::duration<double>(Clock::now() - left).count();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::printf(
      "flood, %d streams, no reader: peak growth %.1f MiB; peer sent %.1f MiB in %llds, still "
      "connected: %s; back within 8 MiB %s, its unread records kept for %llds\n",
      kFloodStreams, mib(peak - watch.base()), mib(sent),
      static_cast<long long>(std::chrono::seconds(kFloodTime).count()), open ? "yes" : "no",
      back < 0 ? "never (20 s)" : fmt::format("{:.1f} s after it left", back).c_str(),
      static_cast<long long>(std::chrono::seconds(kFloodRetention).count()));
  (*host)->shutdown();
}

void strangers() {
  nethost::NetHostConfig cfg = host_config();
  cfg.seed_source = std::make_shared<const seedproofx::SeedSource>([] {
    return std::vector<seedproofx::SubnetClaim>{{"lab", std::vector<std::uint8_t>(20, 1), std::nullopt, 1}};
  });
  auto host = nethost::QuicNetHost::start(std::move(cfg));
  if (!host) die("host start: " + host.error().message);
  RssWatch watch;
  Child peers = spawn_peer("strangers", **host);
  std::uint64_t registered = 0;
  std::thread count([&] {
    while (::kill(peers.pid, 0) == 0) {
      registered = std::max<std::uint64_t>(registered, (*host)->conn_count());
      std::this_thread::sleep_for(5ms);
    }
  });
  int done = 0;
  if (std::fscanf(peers.out, "%d", &done) != 1) die("stranger peers gave no figures");
  reap(peers);
  count.join();
  watch.stop();
  std::printf(
      "strangers, %d x %d streams, stopped mid-proof: peak growth %.1f MiB; registered %llu; "
      "connections ended %d\n",
      kStrangers, kStrangerStreams, mib(watch.peak() - watch.base()),
      static_cast<unsigned long long>(registered), done);
  (*host)->shutdown();
}

// Asks the peer for its count of streams made.
std::uint64_t ask_made(Child& peer) {
  std::fputs("?\n", peer.in);
  std::fflush(peer.in);
  unsigned long long made = 0;
  if (std::fscanf(peer.out, "%llu", &made) != 1) die("churn peer gave no count");
  return made;
}

void churn(std::chrono::seconds length) {
  heap::keep_heap_for_large_blocks();
  auto host = nethost::QuicNetHost::start(host_config());
  if (!host) die("host start: " + host.error().message);
  const std::uint64_t base = rss_bytes();
  Child peer = spawn_peer("churn", **host);
  std::printf("churn, %d tasks opening, finishing and dropping streams for %llds (host at %.1f MiB):\n",
              kChurnTasks, static_cast<long long>(length.count()), mib(base));
  const auto start = Clock::now();
  for (auto next = start + kReportEvery;; next += kReportEvery) {
    const auto at = std::min(next, start + length);
    std::this_thread::sleep_until(at);
    const std::uint64_t made = ask_made(peer);
    const std::size_t records = (*host)->list_streams().streams.size();
    std::printf("  %3llds: growth %7.1f MiB, %9llu streams made, %zu records\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(at - start).count()),
                mib(rss_bytes()) - mib(base), static_cast<unsigned long long>(made), records);
    std::fflush(stdout);
    if (at >= start + length) break;
  }
  reap(peer);
  (*host)->shutdown();
}

// A client's writer that only counts the stream ends it is handed.
class EndCounter final : public localsock::Writer {
 public:
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t ends = 0;
  };
  explicit EndCounter(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  tl::expected<void, IoError> write_all(const void*, std::size_t) override { return {}; }
  tl::expected<void, IoError> flush() override { return {}; }
  tl::expected<void, IoError> write_all2(const void*, std::size_t, const void* b, std::size_t blen) override {
    if (std::string_view(static_cast<const char*>(b), blen).find("net-stream-eof") !=
        std::string_view::npos) {
      std::lock_guard lk(seen_->mu);
      ++seen_->ends;
      seen_->cv.notify_all();
    }
    return {};
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// Answers the peer's streams as broker clients would, one client per thread.
class Answerers {
 public:
  explicit Answerers(nethost::QuicNetHost& host) : host_(host) {
    finder_ = std::thread([this] { find(); });
    for (int i = 0; i < kExchangeTasks; ++i) workers_.emplace_back([this] { answer(); });
  }
  ~Answerers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    finder_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint64_t failed() const { return failed_.load(); }

 private:
  void find() {
    std::uint64_t last = 0;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      const auto rows = host_.list_streams().streams;
      std::vector<std::uint64_t> fresh;
      for (const auto& r : rows)
        if (!r.initiated_locally && r.stream_id > last) fresh.push_back(r.stream_id);
      if (fresh.empty()) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      std::sort(fresh.begin(), fresh.end());
      last = fresh.back();
      {
        std::lock_guard lk(mu_);
        todo_.insert(todo_.end(), fresh.begin(), fresh.end());
      }
      cv_.notify_all();
    }
  }

  void answer() {
    auto seen = std::make_shared<EndCounter::Seen>();
    nethost::ConnWriterRef writer = std::make_shared<broker::ConnWriter>(std::make_unique<EndCounter>(seen));
    const std::vector<std::uint8_t> answer(kAnswer, 0x52);
    for (;;) {
      std::uint64_t id = 0;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        id = todo_.front();
        todo_.pop_front();
      }
      std::unique_lock seen_lk(seen->mu);
      const std::uint64_t before = seen->ends;
      seen_lk.unlock();
      bool ok = host_.subscribe_stream(id, writer, 0).has_value();
      seen_lk.lock();
      ok = ok && seen->cv.wait_for(seen_lk, 10s, [&] { return seen->ends > before; });
      seen_lk.unlock();
      ok = ok && host_.send_stream(id, answer, true).has_value();
      host_.unsubscribe_stream(id, writer);
      if (!ok) failed_.fetch_add(1);
    }
  }

  nethost::QuicNetHost& host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> todo_;
  bool stop_ = false;
  std::atomic<std::uint64_t> failed_{0};
  std::thread finder_;
  std::vector<std::thread> workers_;
};

void exchanges(long long count) {
  heap::keep_heap_for_large_blocks();
  auto host = nethost::QuicNetHost::start(host_config());
  if (!host) die("host start: " + host.error().message);
  const std::uint64_t base = rss_bytes();
  std::printf("exchanges, %lld of %zu bytes answered with %zu, %d at a time (host at %.1f MiB):\n", count,
              kRequest, kAnswer, kExchangeTasks, mib(base));
  std::fflush(stdout);
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  unsigned long long done = 0;
  std::uint64_t failed = 0;
  {
    Answerers answerers(**host);
    Child peer = spawn_peer(fmt::format("exchange:{}", count).c_str(), **host);
    std::atomic<bool> over{false};
    std::thread report([&] {
      for (auto next = start + kReportEvery; !over.load(); next += kReportEvery) {
        while (!over.load() && Clock::now() < next) std::this_thread::sleep_for(10ms);
        if (over.load()) break;
        std::printf("  %5.0fs: growth %7.1f MiB\n", since(), mib(rss_bytes()) - mib(base));
        std::fflush(stdout);
      }
    });
    if (std::fscanf(peer.out, "%llu", &done) != 1) die("exchange peer gave no count");
    over.store(true);
    report.join();
    reap(peer);
    failed = answerers.failed();
  }
  std::printf("  %5.1fs: %llu answered (%.0f a second), %llu failed; growth right after %.1f MiB\n", since(),
              done, static_cast<double>(done) / since(), static_cast<unsigned long long>(failed),
              mib(rss_bytes()) - mib(base));
  const auto left = Clock::now();
  while ((*host)->list_streams().streams.size() > 0 && Clock::now() - left < 60s)
    std::this_thread::sleep_for(100ms);
  std::printf("  %5.1fs: %zu records left; growth %.1f MiB\n", since(),
              (*host)->list_streams().streams.size(), mib(rss_bytes()) - mib(base));
  (*host)->shutdown();
}

void windows(int conns, int addrs) {
  auto host = nethost::QuicNetHost::start(host_config());
  if (!host) die("host start: " + host.error().message);
  RssWatch watch;
  std::atomic<bool> done{false};
  std::uint64_t held_peak = 0;
  std::uint64_t credit_peak = 0;
  std::thread held([&] {
    while (!done.load()) {
      held_peak = std::max(held_peak, (*host)->tables()->gate->host_held());
      credit_peak = std::max(credit_peak, (*host)->recv_pool().outstanding());
      std::this_thread::sleep_for(5ms);
    }
  });
  Child peers = spawn_peer("windows", **host, {std::to_string(conns), std::to_string(addrs)});
  unsigned long long sent = 0;
  int open = 0;
  if (std::fscanf(peers.out, "%llu %d", &sent, &open) != 2) die("window peers gave no figures");
  reap(peers);
  done.store(true);
  held.join();
  watch.stop();
  std::printf(
      "windows, %d connections from %d address%s x %d streams, no reader for %llds: %d admitted; peak "
      "growth %.1f MiB; budgets held at most %.1f MiB; transport credit outstanding at most %.1f MiB\n",
      conns, addrs, addrs == 1 ? "" : "es", kFloodStreams,
      static_cast<long long>(std::chrono::seconds(kWindowsTime).count()), open,
      mib(watch.peak() - watch.base()), mib(held_peak), mib(credit_peak));
  std::fflush(stdout);
  (*host)->shutdown();
}

// Runs this program with `args` and waits for it.
void run_self(std::vector<std::string> args) {
  args.insert(args.begin(), "/proc/self/exe");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) die("spawn");
  int st = 0;
  (void)::waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::init();
  if (argc >= 5 && std::strcmp(argv[1], "--peer") == 0) {
    const std::string mode = argv[2];
    quic::PeerAddr host;
    if (!identity::hex_decode_into(argv[3], host.id)) die("bad id");
    host.ip = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<std::uint16_t>(std::stoi(argv[4])))};
    if (std::strcmp(argv[2], "flood") == 0) return run_flood_peer(host);
    if (std::strcmp(argv[2], "churn") == 0) return run_churn_peer(host);
    if (mode.rfind("exchange:", 0) == 0) return run_exchange_peer(host, std::stoll(mode.substr(9)));
    if (std::strcmp(argv[2], "windows") == 0 && argc == 7)
      return run_window_peers(host, std::stoi(argv[5]), std::stoi(argv[6]));
    return run_stranger_peers(host);
  }
  if (argc == 3 && std::strcmp(argv[1], "--churn") == 0) {
    churn(std::chrono::seconds(std::stoi(argv[2])));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--exchanges") == 0) {
    exchanges(std::stoll(argv[2]));
    return 0;
  }
  const std::string part = argc > 1 ? argv[1] : "all";
  if (part == "windows" && argc == 4) {
    windows(std::stoi(argv[2]), std::stoi(argv[3]));
    return 0;
  }
  if (argc > 2 || (part != "all" && part != "flood" && part != "strangers" && part != "windows"))
    die("usage: kiv-bench-flood [flood|strangers|windows [CONNS ADDRESSES]] | --churn SECONDS | --exchanges "
        "N");
  if (part == "all" || part == "flood") flood();
  if (part == "all" || part == "strangers") strangers();
  if (part == "all" || part == "windows") {
    run_self({"windows", "32", "1"});
    run_self({"windows", "102", "8"});
  }
  return 0;
}
