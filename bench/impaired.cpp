// Sync pulls over a link like a user's, against plain TCP with BBR moving the same files over the same
// path in the same run.
//
// The path: two network namespaces of the benchmark's own, each with a TUN device (10.213.0.1 and
// 10.213.0.2, 1,500-byte MTU), and one thread that moves the IP packets between them through the
// impairment model of the test suite (loss, one-way delay, a rate limit behind a bounded queue). The two
// nodes and the TCP ends live in those namespaces, so nothing is sent to any other address. Needs root
// and /dev/net/tun; without them it says so and skips.
//
// Paths: random loss with delay (no rate limit), then a 20 Mbit/s bottleneck with a queue of one round
// trip's bytes, alone and beside a TCP flow, for the pull and for a bulk stream of the mind's size (the
// pull's flow stops for git work between its transfers; the stream's never runs dry). Each figure is the
// median of three rounds on fresh nodes. The rows of the lossy paths with no loss show what the pull's own
// work costs. Besides the pull, TCP moves the mind twice: its files alone, and the git work of a pull around
// its bundle (bundle create, the bundle over TCP, fetch, checkout). KIV_BENCH_PATHS picks rows by name
// ("bottleneck": that part's QUIC rows alone; "tcp-pairs": its reference rows of two TCP flows alone, each
// of CUBIC and BBR beside each); KIV_BENCH_FLOOD_CC sets the competing TCP flow's congestion control (BBR).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "common/benchutil.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "net/pairing/ntp.hpp"
#include "platform/init.hpp"
#include "store/gitrun.hpp"
#include "support/impairment.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1202;
constexpr int kRounds = 3;
const char* const kMind = "bench";
const char* const kBranch = "a-bench";
const char* const kAddr[2] = {"10.213.0.1", "10.213.0.2"};

using bench::die;
using bench::must;

double secs_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- The namespaces and the wire ----

struct Side {
  int ns = -1;   // the namespace
  int tun = -1;  // its TUN device, non-blocking
};

bool if_ioctl(int s, unsigned long req, ifreq& r, std::string* why, const char* what) {
  if (::ioctl(s, req, &r) == 0) return true;
  *why = fmt::format("{}: {}", what, std::strerror(errno));
  return false;
}

// A fresh namespace with its loopback up and a TUN device at `addr`/24; the calling thread is back in its
// own namespace after.
bool make_side(const char* addr, Side* out, std::string* why) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    *why = fmt::format("open own namespace: {}", std::strerror(errno));
    return false;
  }
  bool ok = false;
  int s = -1;
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
  } else {
    out->ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    out->tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "kivw0");
    r.ifr_flags = IFF_TUN | IFF_NO_PI;
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (out->ns < 0 || out->tun < 0 || s < 0) {
      *why = fmt::format("namespace, /dev/net/tun or socket: {}", std::strerror(errno));
    } else if (if_ioctl(out->tun, TUNSETIFF, r, why, "TUNSETIFF") &&
               if_ioctl(s, SIOCGIFFLAGS, lo, why, "lo flags")) {
      lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
      ifreq a{};
      std::strcpy(a.ifr_name, "kivw0");
      auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
      sin->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &sin->sin_addr);
      ifreq m = a;
      ::inet_pton(AF_INET, "255.255.255.0", &reinterpret_cast<sockaddr_in*>(&m.ifr_netmask)->sin_addr);
      ifreq mtu{};
      std::strcpy(mtu.ifr_name, "kivw0");
      mtu.ifr_mtu = 1500;
      // The device's own queue stays out of the way: the model's queue is the bottleneck's.
      ifreq ql{};
      std::strcpy(ql.ifr_name, "kivw0");
      ql.ifr_qlen = 10000;
      ifreq up{};
      std::strcpy(up.ifr_name, "kivw0");
      ok = if_ioctl(s, SIOCSIFFLAGS, lo, why, "lo up") && if_ioctl(s, SIOCSIFADDR, a, why, "address") &&
           if_ioctl(s, SIOCSIFNETMASK, m, why, "netmask") && if_ioctl(s, SIOCSIFMTU, mtu, why, "mtu") &&
           if_ioctl(s, SIOCSIFTXQLEN, ql, why, "txqueuelen") && if_ioctl(s, SIOCGIFFLAGS, up, why, "flags");
      up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
      ok = ok && if_ioctl(s, SIOCSIFFLAGS, up, why, "up");
    }
  }
  if (s >= 0) ::close(s);
  if (::setns(home, CLONE_NEWNET) != 0) die(fmt::format("back to own namespace: {}", std::strerror(errno)));
  ::close(home);
  return ok;
}

// Runs `f` on a thread inside `ns`; threads it starts stay there.
void in_ns(int ns, const std::function<void()>& f) {
  std::thread t([&] {
    if (::setns(ns, CLONE_NEWNET) != 0) die(fmt::format("setns: {}", std::strerror(errno)));
    f();
  });
  t.join();
}

// Bytes of the packets the wire delivered to side B, by protocol; TCP packets from port `marked_port` of
// side A (a measured TCP flow beside the competing one) count apart, as `marked`.
struct Counts {
  std::atomic<std::uint64_t> udp{0}, tcp{0}, marked{0};
  std::atomic<std::uint16_t> marked_port{0};
};

// The source port of an IPv4 TCP packet of `n` bytes, or 0.
std::uint16_t tcp_source_port(const std::uint8_t* p, std::size_t n) {
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  return n >= ihl + 2 ? static_cast<std::uint16_t>(p[ihl] << 8 | p[ihl + 1]) : 0;
}

test::ImpairedWire::End tun_end(int fd, Counts* counts) {
  test::ImpairedWire::End e;
  e.fd = fd;
  e.read = [fd](std::uint8_t* p, std::size_t n) -> long {
    const ssize_t got = ::read(fd, p, n);
    return got < 0 ? -1 : static_cast<long>(got);
  };
  e.write = [fd, counts](const std::uint8_t* p, std::size_t n) {
    if (counts && n >= 20 && (p[0] >> 4) == 4) {
      const std::uint16_t mark = counts->marked_port.load(std::memory_order_relaxed);
      if (p[9] != IPPROTO_TCP)
        counts->udp += n;
      else if (mark != 0 && tcp_source_port(p, n) == mark)
        counts->marked += n;
      else
        counts->tcp += n;
    }
    (void)!::write(fd, p, n);
  };
  return e;
}

// ---- The files ----

// A mind like a user's: 1,202 text files of a few hundred bytes to 16 KiB, 9.6 MiB in all.
std::uint64_t write_mind(const fs::path& dir) {
  std::mt19937_64 rng(63);
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_()";
  std::uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t n = 400 + rng() % 16000;
    std::string body =
        fmt::format("<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:vector=bb:1 -->\n# {}\n", i);
    while (body.size() < n) body += (body.size() % 80 == 79) ? '\n' : kAlpha[rng() % (sizeof kAlpha - 1)];
    std::ofstream(dir / fmt::format("notes/n{:04}.md", i), std::ios::binary) << body;
    total += body.size();
  }
  return total;
}

// ---- Sync pulls ----

using Node = std::unique_ptr<node::Node>;

Node start_node(int n, int ns, const fs::path& dir) {
  Node out;
  in_ns(ns, [&] {
    nethost::NetHostConfig cfg = node::loopback_config();
    cfg.bind_mode = endpoint::BindMode::Default;
    out = must(node::Node::start(fmt::format("kiv-bench-impaired-{}-{}.sock", ::getpid(), n),
                                 dir / fmt::format("effects{}.log", n), cfg),
               "start node");
    // The namespaces have no way out; the ceremony clock would only wait for nothing.
    pairing::set_ntp_enabled(false);
  });
  return out;
}

// The address of node `a` in its namespace.
json::Value addr_in_ns(const json::Value& status_addr) {
  json::Value out = status_addr;
  out["addrs"] = json::Value::array();
  for (const auto& a : status_addr.at("addrs"))
    if (a.contains("Ip") && a.at("Ip").get<std::string>().rfind(std::string(kAddr[0]) + ":", 0) == 0)
      out["addrs"].push_back(a);
  if (out["addrs"].empty()) die("node a has no address on the wire: " + status_addr.dump());
  return out;
}

// One pull b <- a of the mind on fresh nodes and stores; its seconds.
double sync_round(const Side (&sides)[2], const fs::path& dir, std::uint64_t* op) {
  const Node a = start_node(0, sides[0].ns, dir), b = start_node(1, sides[1].ns, dir);
  auto server = must(contextstore::ContextStore::open(dir / "a"), "open a");
  const fs::path wt = must(server.agent_context_path(kMind), "agent path").parent_path();
  fs::create_directories(wt / "notes");
  write_mind(wt);
  if (!must(server.commit_agent(kMind, "write"), "commit")) die("nothing committed");
  auto requester = must(contextstore::ContextStore::open(dir / "b"), "open b");

  share::SyncGate gate;
  gate.subnets = {{"home", false}};
  gate.roster.record_member("home", b->host()->node_id_hex(), "b", "", std::nullopt, "", 1);
  gate.policy.sync_to(kMind, {"home"});
  auto status = must(must(brain::BrainClient::connect(a->name()), "connect a").net_status(), "net-status");
  auto rc = must(brain::BrainClient::connect(b->name()), "connect b");
  auto sc = must(brain::BrainClient::connect(a->name()), "connect serving brain");
  const auto start = Clock::now();
  const auto conn = must(rc.net_dial(addr_in_ns(status.addr), std::nullopt), "dial").conn_id;
  const std::uint64_t this_op = (*op)++;
  auto done = pullserve::pull_and_serve(
      sc, [&] { return syncdrive::sync_pull(rc, conn, {kBranch}, this_op, requester, dir / "req"); }, server,
      gate, dir / "serve", {}, {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  const double t = secs_since(start);
  if (!done.stream && !done.report) die("pull: " + done.report.error().message);
  auto report = must(std::move(done.report), "pull");
  if (report.applied.size() != 1 || !report.applied[0].adopted ||
      report.applied[0].accepted.size() != static_cast<std::size_t>(kFiles))
    die("the pull did not adopt the whole mind: " + report.debug());
  auto outcome = std::move(done.outcome);
  if (!outcome || !outcome->is<syncdrive::Sent>())
    std::fprintf(stderr, "kiv-bench-impaired: the serve says %s (the pull got every file)\n",
                 outcome ? outcome->debug().c_str() : outcome.error().message.c_str());
  a->shutdown();
  b->shutdown();
  return t;
}

// A stream of `bytes` a -> b through both brokers and hosts, sent with finish in pieces of 1 MiB as fast
// as the host takes them, on fresh nodes; its seconds from the first piece to the reader's end. The
// pull is limited by the git work between its transfers; this is the QUIC flow with always more to send.
double stream_round(const Side (&sides)[2], const fs::path& dir, std::size_t bytes) {
  constexpr std::size_t kPiece = 1u << 20;
  const Node a = start_node(0, sides[0].ns, dir), b = start_node(1, sides[1].ns, dir);
  auto ca = must(brain::BrainClient::connect(a->name()), "connect a");
  auto cb = must(brain::BrainClient::connect(b->name()), "connect b");
  auto status = must(ca.net_status(), "net-status");
  const auto conn = must(cb.net_dial(addr_in_ns(status.addr), std::nullopt), "dial").conn_id;
  // b opens the stream (a listens, as it serves pulls); its first byte makes it known at a.
  auto opened = must(cb.net_stream_open(conn, std::nullopt), "open");
  const std::uint8_t hello[] = {'h'};
  (void)must(cb.net_stream_send(opened.stream_id, hello, 1, false), "first send");
  std::uint64_t far = 0;
  for (bool found = false; !found;) {
    for (const auto& row : must(ca.net_streams(), "net-streams"))
      if (!row.initiated_locally) far = row.stream_id, found = true;
    if (!found) std::this_thread::sleep_for(1ms);
  }
  if (auto sub = cb.net_stream_subscribe(opened.stream_id, 0); !sub) die("subscribe: " + sub.error().message);
  const auto start = Clock::now();
  std::thread sender([&] {
    const std::vector<std::uint8_t> piece(kPiece, 0x42);
    for (std::size_t sent = 0; sent < bytes; sent += kPiece)
      (void)must(ca.net_stream_send(far, piece, std::nullopt, sent + kPiece >= bytes), "send");
  });
  std::size_t got = 0;
  for (;;) {
    auto ev = must(cb.next_event(), "event");
    if (ev.is<brain::BrainEvent::NetStreamData>())
      got += ev.as<brain::BrainEvent::NetStreamData>().data.size();
    if (ev.is<brain::BrainEvent::NetStreamEof>()) break;
    if (ev.is<brain::BrainEvent::Error>()) die("stream: " + ev.as<brain::BrainEvent::Error>().message);
  }
  const double t = secs_since(start);
  sender.join();
  if (got != bytes) die(fmt::format("the stream brought {} bytes, want {}", got, bytes));
  a->shutdown();
  b->shutdown();
  return t;
}

// ---- TCP ----

void set_cc(int fd, const std::string& cc) {
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size())) != 0)
    die(fmt::format("TCP_CONGESTION {}: {}", cc, std::strerror(errno)));
}

void set_bbr(int fd) {
  set_cc(fd, "bbr");
}

// The competing flow's congestion control: BBR, or KIV_BENCH_FLOOD_CC.
std::string flood_cc() {
  const char* e = std::getenv("KIV_BENCH_FLOOD_CC");
  return e && *e ? e : "bbr";
}

void write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) die(fmt::format("tcp send: {}", std::strerror(errno)));
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A listening TCP socket of side a; its port.
int tcp_listen(int ns, std::uint16_t* port) {
  int l = -1;
  in_ns(ns, [&] {
    l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddr[0], &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 4) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      die(fmt::format("tcp listen: {}", std::strerror(errno)));
    *port = ntohs(sa.sin_port);
  });
  return l;
}

int tcp_dial(std::uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_bbr(c);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, kAddr[0], &sa.sin_addr);
  if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die(fmt::format("tcp connect: {}", std::strerror(errno)));
  return c;
}

// `files` a -> b over one TCP connection with BBR: name, size and bytes of each, written out into `dst`
// on b's side; its seconds, from the dial to the last file written.
double tcp_move(const Side (&sides)[2], const std::vector<fs::path>& files, const fs::path& dst) {
  std::uint16_t port = 0;
  const int l = tcp_listen(sides[0].ns, &port);
  std::thread sender([&] {
    if (::setns(sides[0].ns, CLONE_NEWNET) != 0) die("setns");
    const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) die("tcp accept");
    set_bbr(s);
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string name = f.filename().string();
      const std::uint32_t hdr[2] = {static_cast<std::uint32_t>(name.size()),
                                    static_cast<std::uint32_t>(body.size())};
      write_all(s, hdr, sizeof hdr);
      write_all(s, name.data(), name.size());
      write_all(s, body.data(), body.size());
    }
    ::shutdown(s, SHUT_WR);
    char c;
    (void)::recv(s, &c, 1, 0);  // until the receiver closes
    ::close(s);
  });
  double t = 0;
  std::size_t n = 0;
  in_ns(sides[1].ns, [&] {
    const auto start = Clock::now();
    const int c = tcp_dial(port);
    std::uint32_t hdr[2];
    while (read_all(c, hdr, sizeof hdr)) {
      std::string name(hdr[0], '\0'), body(hdr[1], '\0');
      if (!read_all(c, name.data(), name.size()) || !read_all(c, body.data(), body.size())) die("tcp cut");
      std::ofstream(dst / name, std::ios::binary) << body;
      ++n;
    }
    t = secs_since(start);
    ::close(c);
  });
  sender.join();
  ::close(l);
  if (n != files.size()) die(fmt::format("tcp moved {} of {} files", n, files.size()));
  return t;
}

struct TcpTimes {
  double files = 0;  // the mind's files as they are
  double git = 0;    // bundle create, the bundle over TCP, fetch and worktree add: what a pull does
};

std::string git(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt) {
  return must(gitrun::run_git(args, cwd, std::nullopt), "git").stdout_text();
}

// The mind a -> b over TCP with BBR, twice: its files alone, and the git work of a pull around its bundle.
TcpTimes tcp_round(const Side (&sides)[2], const fs::path& dir) {
  TcpTimes t;
  fs::create_directories(dir / "dst");
  const std::string a = (dir / "a.git").string(), b = (dir / "b.git").string();
  const fs::path a_wt = dir / "a-wt", b_wt = dir / "b-wt";
  for (const auto& repo : {a, b}) git({"init", "--bare", "-q", repo});
  const std::string tree =
      must(gitrun::run_git({"-C", a, "mktree"}, std::nullopt, ""), "mktree").stdout_text();
  git({"-C", a, "branch", kBranch, git({"-C", a, "commit-tree", tree, "-m", "seed"})});
  git({"-C", a, "worktree", "add", "-q", a_wt.string(), kBranch});
  fs::create_directories(a_wt / "notes");
  write_mind(a_wt);
  git({"add", "--", "."}, a_wt);
  git({"commit", "-q", "-m", "write"}, a_wt);

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(a_wt / "notes")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  fs::create_directories(dir / "dst" / "files");
  t.files = tcp_move(sides, files, dir / "dst" / "files");

  const auto start = Clock::now();
  const fs::path bundle = dir / "full.bundle";
  git({"-C", a, "bundle", "create", "-q", bundle.string(), kBranch});
  double took = secs_since(start);
  took += tcp_move(sides, {bundle}, dir / "dst");
  const auto apply = Clock::now();
  const std::string head_ref = std::string("refs/heads/") + kBranch;
  git({"-C", b, "fetch", "-q", "--atomic", "--force", (dir / "dst" / "full.bundle").string(),
       head_ref + ":refs/kiv-sync/" + kBranch});
  git({"-C", b, "branch", kBranch, std::string("refs/kiv-sync/") + kBranch});
  git({"-C", b, "worktree", "add", "-q", b_wt.string(), kBranch});
  t.git = took + secs_since(apply);
  return t;
}

// A TCP flow a -> b with `cc` that sends until stopped.
struct TcpFlood {
  explicit TcpFlood(const Side (&sides)[2], const std::string& cc = flood_cc()) {
    std::uint16_t port = 0;
    const int l = tcp_listen(sides[0].ns, &port);
    sender = std::thread([this, l, cc, ns = sides[0].ns] {
      if (::setns(ns, CLONE_NEWNET) != 0) die("setns");
      const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(l);
      set_cc(s, cc);
      std::vector<char> buf(64 << 10, 'x');
      while (!stop.load()) {
        if (::send(s, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
      }
      ::close(s);
    });
    receiver = std::thread([port, ns = sides[1].ns] {
      if (::setns(ns, CLONE_NEWNET) != 0) die("setns");
      const int c = tcp_dial(port);
      std::vector<char> buf(64 << 10);
      while (::recv(c, buf.data(), buf.size(), 0) > 0) {
      }
      ::close(c);
    });
  }
  ~TcpFlood() {
    stop = true;
    sender.join();
    receiver.join();
  }
  std::atomic<bool> stop{false};
  std::thread sender, receiver;
};

// `bytes` a -> b over one TCP connection with `cc`, its packets counted as Counts::marked; its seconds,
// from the dial to the last byte read.
double tcp_bulk(const Side (&sides)[2], std::size_t bytes, const std::string& cc, Counts& counts) {
  std::uint16_t port = 0;
  const int l = tcp_listen(sides[0].ns, &port);
  counts.marked_port = port;
  std::thread sender([&] {
    if (::setns(sides[0].ns, CLONE_NEWNET) != 0) die("setns");
    const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) die("tcp accept");
    set_cc(s, cc);
    const std::vector<char> buf(64 << 10, 'y');
    for (std::size_t sent = 0; sent < bytes; sent += buf.size())
      write_all(s, buf.data(), std::min(buf.size(), bytes - sent));
    ::shutdown(s, SHUT_WR);
    char c;
    (void)::recv(s, &c, 1, 0);  // until the receiver closes
    ::close(s);
  });
  double t = 0;
  std::size_t got = 0;
  in_ns(sides[1].ns, [&] {
    const auto start = Clock::now();
    const int c = tcp_dial(port);
    std::vector<char> buf(64 << 10);
    for (ssize_t r; (r = ::recv(c, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(r);
    t = secs_since(start);
    ::close(c);
  });
  sender.join();
  ::close(l);
  counts.marked_port = 0;
  if (got != bytes) die(fmt::format("tcp moved {} of {} bytes", got, bytes));
  return t;
}

// What the wire saw towards b while `work` ran, sampled every 5 ms: the rate over the transfer (from
// 5% to 95% of the measured flow's bytes: QUIC's, or `measured`), the shares of the measured flow and
// of the other TCP traffic in that window, and how full the queue was.
struct Seen {
  double secs = 0;
  double quic_rate = 0, tcp_rate = 0;    // bits per second in the window: measured flow, other TCP
  double queue_p50 = 0, full_share = 0;  // backlog's median as a share of the queue; samples over 90% full
};

Seen watch(test::ImpairedWire& wire, Counts& counts, std::size_t queue, const std::function<double()>& work,
           const std::atomic<std::uint64_t>* measured = nullptr) {
  if (!measured) measured = &counts.udp;
  struct Sample {
    double t;
    std::uint64_t udp, tcp;
    std::size_t backlog;
  };
  std::vector<Sample> samples;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread sampler([&] {
    while (!done.load()) {
      samples.push_back(
          {secs_since(start), measured->load(), counts.tcp.load(), wire.backlog(test::ImpairedPath::AtoB)});
      std::this_thread::sleep_for(5ms);
    }
  });
  Seen s;
  s.secs = work();
  done = true;
  sampler.join();
  if (samples.size() < 3) return s;
  const std::uint64_t u0 = samples.front().udp, u1 = samples.back().udp;
  auto at_share = [&](double f) {
    const auto target = u0 + static_cast<std::uint64_t>(f * static_cast<double>(u1 - u0));
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (samples[i].udp >= target) return i;
    return samples.size() - 1;
  };
  const std::size_t i0 = at_share(0.05), i1 = at_share(0.95);
  if (i1 <= i0) return s;
  const double span = samples[i1].t - samples[i0].t;
  s.quic_rate = static_cast<double>(samples[i1].udp - samples[i0].udp) * 8 / span;
  s.tcp_rate = static_cast<double>(samples[i1].tcp - samples[i0].tcp) * 8 / span;
  std::vector<double> fill;
  std::size_t full = 0;
  for (std::size_t i = i0; i <= i1; ++i) {
    fill.push_back(static_cast<double>(samples[i].backlog) / static_cast<double>(queue));
    if (samples[i].backlog * 10 > queue * 9) ++full;
  }
  s.queue_p50 = median(fill);
  s.full_share = static_cast<double>(full) / static_cast<double>(fill.size());
  return s;
}

}  // namespace

int main() {
  std::string why;
  Side sides[2];
  if (::geteuid() != 0) why = "needs root for its network namespaces";
  for (int i = 0; i < 2 && why.empty(); ++i) make_side(kAddr[i], &sides[i], &why);
  if (!why.empty()) {
    fmt::print("kiv-bench-impaired: skipped: {}\n", why);
    return 0;
  }
  kiv::platform::init();
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
    ::setenv(v, "bench", 0);
  char tmpl[] = "/tmp/kiv-bench-impaired-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path base = tmpl;
  ::setenv("KIV_HOME", (base / "home").c_str(), 1);

  Counts counts;
  test::ImpairedWire wire(tun_end(sides[0].tun, nullptr), tun_end(sides[1].tun, &counts), 0, 63);
  std::uint64_t op = 1;
  int round_no = 0;
  auto fresh = [&] {
    const fs::path d = base / fmt::format("r{}", round_no++);
    fs::create_directories(d);
    return d;
  };
  auto drop = [](const fs::path& d) {
    std::error_code ec;
    fs::remove_all(d, ec);
  };

  const std::string only = std::getenv("KIV_BENCH_PATHS") ? std::getenv("KIV_BENCH_PATHS") : "";
  fmt::print("{} files, {:.2f} MiB, pulled b <- a over a TUN wire between two namespaces; median of {}\n",
             kFiles, static_cast<double>(write_mind(fresh())) / (1 << 20), kRounds);
  fmt::print(
      "{:<14} {:>8} {:>8} {:>8} {:>7}   (tcp: the files alone; git/tcp: bundle, TCP, fetch, checkout)\n",
      "path each way", "pull s", "tcp s", "git/tcp", "ratio");
  const struct {
    const char* name;
    double loss;
    std::chrono::milliseconds delay;
    double bound;
  } lossy[] = {{"none / 0 ms", 0, 0ms, 0},
               {"none / 25 ms", 0, 25ms, 0},
               {"1% / 25 ms", 0.01, 25ms, 3},
               {"1% / 50 ms", 0.01, 50ms, 0},
               {"5% / 50 ms", 0.05, 50ms, 2}};
  bool ok = true;
  for (const auto& p : lossy) {
    if (!only.empty() && only.find(p.name) == std::string::npos && only != "lossy") continue;
    test::PathSettings s;
    s.loss = p.loss;
    s.delay = p.delay;
    wire.set_both(s);
    std::vector<double> pull, tcp, gittcp;
    for (int r = 0; r < kRounds; ++r) {
      // The two alternate which goes first.
      for (int i = 0; i < 2; ++i) {
        const fs::path d = fresh();
        if ((r + i) % 2 == 0)
          pull.push_back(sync_round(sides, d, &op));
        else {
          const TcpTimes t = tcp_round(sides, d);
          tcp.push_back(t.files);
          gittcp.push_back(t.git);
        }
        drop(d);
      }
    }
    const double ratio = median(pull) / median(tcp);
    const bool met = p.bound == 0 || ratio <= p.bound;
    ok = ok && met;
    fmt::print("{:<14} {:>8.2f} {:>8.2f} {:>8.2f} {:>7.2f}{}\n", p.name, median(pull), median(tcp),
               median(gittcp), ratio,
               p.bound == 0 ? "" : fmt::format("  (at most {:.0f}: {})", p.bound, met ? "met" : "MISSED"));
    std::fflush(stdout);
  }

  if (only.empty() || only == "bottleneck" || only == "tcp-pairs") {
    // 20 Mbit/s, 25 ms one way, a queue of one round trip's bytes.
    constexpr std::uint64_t kRate = 20'000'000;
    constexpr std::size_t kQueue = kRate / 8 * 50 / 1000;
    test::PathSettings s;
    s.delay = 25ms;
    s.rate = kRate;
    s.queue = kQueue;
    wire.set_both(s);
    // Each round runs `transfer` alone behind the bottleneck, then beside a TCP flow that found its rate.
    struct Behind {
      double secs, rate, queue, full, beside_secs, beside_quic, beside_tcp;  // medians; rates as shares
    };
    const auto behind = [&](const std::function<double(const fs::path&)>& transfer) {
      std::vector<double> secs, rate, queue, full, beside_secs, beside_quic, beside_tcp;
      for (int r = 0; r < kRounds; ++r) {
        const fs::path d1 = fresh();
        const Seen a = watch(wire, counts, kQueue, [&] { return transfer(d1); });
        drop(d1);
        secs.push_back(a.secs);
        rate.push_back(a.quic_rate / kRate);
        queue.push_back(a.queue_p50);
        full.push_back(a.full_share);
        const fs::path d2 = fresh();
        Seen b;
        {
          TcpFlood flood(sides);
          std::this_thread::sleep_for(2s);  // the TCP flow has found its rate
          b = watch(wire, counts, kQueue, [&] { return transfer(d2); });
        }
        drop(d2);
        beside_secs.push_back(b.secs);
        beside_quic.push_back(b.quic_rate / kRate);
        beside_tcp.push_back(b.tcp_rate / kRate);
      }
      return Behind{median(secs),        median(rate),        median(queue),     median(full),
                    median(beside_secs), median(beside_quic), median(beside_tcp)};
    };
    if (only != "bottleneck") {
      // The reference: what a standard flow gets beside each, two kernel TCP flows on the same bottleneck
      // (a 10 MiB flow started beside a flow that found its rate).
      constexpr std::size_t kBulk = 10u << 20;
      fmt::print("two TCP flows behind it, a {} MiB flow beside a running one; shares of the rate:\n",
                 kBulk >> 20);
      fmt::print("  {:<6} {:<7} {:>6} {:>7} {:>8} {:>10}\n", "flow", "beside", "flow%", "other%", "flow s",
                 "queue p50%");
      const struct {
        const char *flow, *beside;
      } pairs[] = {{"cubic", "bbr"}, {"bbr", "bbr"}, {"cubic", "cubic"}, {"bbr", "cubic"}};
      for (const auto& pr : pairs) {
        std::vector<double> secs, mine, other, queue;
        for (int r = 0; r < kRounds; ++r) {
          TcpFlood flood(sides, pr.beside);
          std::this_thread::sleep_for(2s);  // the running flow has found its rate
          const Seen b = watch(
              wire, counts, kQueue, [&] { return tcp_bulk(sides, kBulk, pr.flow, counts); }, &counts.marked);
          secs.push_back(b.secs);
          mine.push_back(b.quic_rate / kRate);
          other.push_back(b.tcp_rate / kRate);
          queue.push_back(b.queue_p50);
        }
        fmt::print("  {:<6} {:<7} {:>6.0f} {:>7.0f} {:>8.2f} {:>10.0f}\n", pr.flow, pr.beside,
                   median(mine) * 100, median(other) * 100, median(secs), median(queue) * 100);
        std::fflush(stdout);
      }
    }
    if (only != "tcp-pairs") {
      const Behind pull = behind([&](const fs::path& d) { return sync_round(sides, d, &op); });
      fmt::print(
          "20 Mbit/s, 25 ms, queue {} B: pull {:.2f} s, transfer at {:.0f}% of the rate (at least 80: {}), "
          "queue median {:.0f}% full, over 90% full {:.0f}% of the time\n",
          kQueue, pull.secs, pull.rate * 100, pull.rate >= 0.8 ? "met" : "MISSED", pull.queue * 100,
          pull.full * 100);
      const bool shared = pull.beside_quic >= 1.0 / 3 && pull.beside_tcp >= 1.0 / 3;
      fmt::print(
          "beside a TCP flow ({}): pull {:.2f} s, shares quic {:.0f}% tcp {:.0f}% (each at least 33: {})\n",
          flood_cc(), pull.beside_secs, pull.beside_quic * 100, pull.beside_tcp * 100,
          shared ? "met" : "MISSED");
      ok = ok && pull.rate >= 0.8 && shared;

      // The same with a bulk stream of the mind's size in place of the pull.
      constexpr std::size_t kStream = 10u << 20;
      const Behind st = behind([&](const fs::path& d) { return stream_round(sides, d, kStream); });
      fmt::print(
          "a 10 MiB stream in place of the pull: alone at {:.0f}% of the rate, queue median {:.0f}% full, "
          "over 90% full {:.0f}% of the time; beside the TCP flow quic {:.0f}% tcp {:.0f}%\n",
          st.rate * 100, st.queue * 100, st.full * 100, st.beside_quic * 100, st.beside_tcp * 100);
    }
  }
  drop(base);
  fmt::print("{}\n", ok ? "every bound met" : "a bound was missed");
  return 0;
}
