// A peer that is killed (SIGKILL) and comes back with its key, each life a process of its own (this
// program started again as "peer KEYHEX [DIAL_ADDR_JSON]"); the other node runs in this process. Both
// are members of one subnet by the same seed and bind loopback only.
//
//   kiv-bench-restart dial [--rounds 3]
//       Node B is killed and restarted on a new port; 0.1 s after it is ready, A dials its new address,
//       opens a stream and sends with finish. Printed per round: how long the dial took, whether it
//       answered with the dead connection, when B's new life had the stream (the exchange works) and
//       when A's presence said "disconnected" for the old connection, from the kill. Then the same with
//       B's new life dialling A first and A dialling after it.
//   kiv-bench-restart restarts [--lives 34]
//       A node dials A and is killed as soon as its dial answers, again and again. Printed: lives that A
//       admitted, lives refused (with the first refusal), the time it took, what A still holds of the
//       node, and how long a bystander node on the same address waits until A admits it.
//
// Peers' lines on their standard output: "ready ADDR_JSON", "dialled ok" or "dialled err TEXT", and
// "stream ID" for each stream that came whole with its end.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/nethost/nethostquic.hpp"
#include "platform/init.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLineWait = 90s;  // past the transport's idle timeout: a fault shows as a long time

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-restart: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

nethost::NetHostConfig config(const identity::SigningKey& key) {
  nethost::NetHostConfig cfg;
  cfg.relay = endpoint::RelaySetting::disabled();
  cfg.bind_mode = endpoint::BindMode::LoopbackOnly;
  cfg.publish_disabled = true;
  cfg.secret_key = key;
  cfg.seed_source = std::make_shared<const seedproofx::SeedSource>([] {
    return std::vector<seedproofx::SubnetClaim>{{"bench", std::vector<std::uint8_t>(20, 3), std::nullopt, 1}};
  });
  return cfg;
}

std::shared_ptr<nethost::QuicNetHost> start(const identity::SigningKey& key) {
  auto h = nethost::QuicNetHost::start(config(key));
  if (!h) die("host start: " + h.error().message);
  return *h;
}

// ---- A peer's life (child process) ----

int run_peer(const std::string& key_hex, const char* dial) {
  identity::Bytes32 secret{};
  if (!identity::hex_decode_into(key_hex, secret)) die("bad key");
  auto host = start(identity::signing_key_from_bytes(secret));
  std::printf("ready %s\n", host->local_addr().dump().c_str());
  std::fflush(stdout);
  if (dial) {
    auto d = host->dial(json::Value::parse(dial));
    std::printf("dialled %s\n", d ? "ok" : ("err " + d.error().message).c_str());
    std::fflush(stdout);
  }
  std::set<std::uint64_t> seen;
  for (;;) {
    for (const auto& row : host->list_streams().streams) {
      if (!row.finished || row.next_seq == 0 || !seen.insert(row.stream_id).second) continue;
      std::printf("stream %llu\n", static_cast<unsigned long long>(row.stream_id));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(1ms);
  }
}

// ---- The driver ----

struct Life {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
  std::string addr;  // from its ready line
};

// The next line within `wait`; empty when none came.
std::string next_line(Life& l, std::chrono::milliseconds wait = kLineWait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (auto nl = l.buf.find('\n'); nl != std::string::npos) {
      std::string line = l.buf.substr(0, nl);
      l.buf.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return {};
    pollfd p{l.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(l.out, chunk, sizeof chunk);
    if (n <= 0) return {};
    l.buf.append(chunk, static_cast<std::size_t>(n));
  }
}

Life spawn(const identity::SigningKey& key, const std::optional<std::string>& dial = std::nullopt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const std::string key_hex =
      identity::hex_encode(std::span<const std::uint8_t>(identity::secret_bytes(key)));
  const pid_t parent = ::getpid();
  Life l;
  l.pid = ::fork();
  if (l.pid < 0) die("fork");
  if (l.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    ::dup2(fds[1], STDOUT_FILENO);
    if (dial)
      ::execl("/proc/self/exe", "kiv-bench-restart", "peer", key_hex.c_str(), dial->c_str(), nullptr);
    else
      ::execl("/proc/self/exe", "kiv-bench-restart", "peer", key_hex.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(fds[1]);
  l.out = fds[0];
  const std::string ready = next_line(l, 10s);
  if (ready.rfind("ready ", 0) != 0) die("a peer did not start");
  l.addr = ready.substr(6);
  return l;
}

void kill9(Life& l) {
  ::kill(l.pid, SIGKILL);
  int st = 0;
  (void)::waitpid(l.pid, &st, 0);
  ::close(l.out);
  l.pid = -1;
}

// Waits for the life's next "stream" line; ms since `from`, or -1.
double stream_arrives(Life& l, Clock::time_point from) {
  for (;;) {
    const std::string line = next_line(l);
    if (line.empty()) return -1;
    if (line.rfind("stream ", 0) == 0) return ms_since(from);
  }
}

bool send_ask(nethost::QuicNetHost& a, std::uint64_t conn_id) {
  auto s = a.open_stream(conn_id);
  if (!s) return false;
  const std::vector<std::uint8_t> ask{'a', 's', 'k'};
  return a.send_stream(*s, ask, true).has_value();
}

// When a's presence says "disconnected" for the connection, ms since `from` (-1: not within the wait).
double disconnected_at(nethost::QuicNetHost& a, std::uint64_t conn_id, Clock::time_point from) {
  while (Clock::now() - from < kLineWait) {
    {
      MutexLock lk(a.tables()->presence_mu);
      for (const auto& e : a.tables()->presence.events())
        if (e.kind == "disconnected" && e.conn_id == conn_id) return ms_since(from);
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

// A dials the new life and sends; what it saw, from the kill at `killed`.
void dial_and_send(nethost::QuicNetHost& a, Life& life, std::uint64_t old_conn, Clock::time_point killed,
                   const char* what) {
  const auto t0 = Clock::now();
  auto d = a.dial(json::Value::parse(life.addr));
  const double dial_ms = ms_since(t0);
  if (!d) die(fmt::format("{}: dial failed: {}", what, d.error().message));
  const bool sent = send_ask(a, d->conn_id);
  const double works = sent ? stream_arrives(life, killed) : -1;
  const double gone = disconnected_at(a, old_conn, killed);
  std::printf(
      "%s: dial %.1f ms -> conn %llu (%s); send %s; exchange works at %.0f ms after the kill; old conn %llu "
      "disconnected at %.0f ms\n",
      what, dial_ms, static_cast<unsigned long long>(d->conn_id),
      d->conn_id == old_conn ? "the dead one" : "a new one", sent ? "confirmed" : "failed", works,
      static_cast<unsigned long long>(old_conn), gone);
}

void dial_mode(int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto a = start(identity::generate_signing_key());
    const auto b_key = identity::generate_signing_key();
    Life b = spawn(b_key);
    auto d = a->dial(json::Value::parse(b.addr));
    if (!d || !send_ask(*a, d->conn_id) || stream_arrives(b, Clock::now()) < 0) die("first exchange");
    // Killed, restarted on a new port; A dials 0.1 s after the new life is ready.
    auto killed = Clock::now();
    kill9(b);
    b = spawn(b_key);
    const double ready = ms_since(killed);
    std::this_thread::sleep_for(100ms);
    std::printf("round %d: B ready %.0f ms after the kill\n", r + 1, ready);
    const std::uint64_t first = d->conn_id;
    dial_and_send(*a, b, first, killed, "  A dials first");
    // Killed again; the new life dials A, then A dials it.
    auto again = a->dial(json::Value::parse(b.addr));
    if (!again) die("dial before the second kill");
    killed = Clock::now();
    kill9(b);
    b = spawn(b_key, a->local_addr().dump());
    const std::string dialled = next_line(b);
    std::printf("round %d: B dialled A %.0f ms after the kill (%s)\n", r + 1, ms_since(killed),
                dialled.c_str());
    dial_and_send(*a, b, again->conn_id, killed, "  B dialled first, then A");
    kill9(b);
    a->shutdown();
  }
}

void restarts_mode(int lives) {
  auto a = start(identity::generate_signing_key());
  const auto key = identity::generate_signing_key();
  const std::string hex = identity::pubkey_hex(identity::verifying_key(key));
  int ok = 0, refused = 0;
  std::string first_refusal;
  const auto t0 = Clock::now();
  for (int i = 0; i < lives; ++i) {
    Life l = spawn(key, a->local_addr().dump());
    const std::string line = next_line(l);
    if (line == "dialled ok") {
      ++ok;
    } else {
      ++refused;
      if (first_refusal.empty()) first_refusal = fmt::format("life {}: {}", i + 1, line);
    }
    kill9(l);
  }
  const double took = ms_since(t0);
  std::size_t connected = 0, held = 0;
  {
    MutexLock lk(a->tables()->presence_mu);
    for (const auto& e : a->tables()->presence.events())
      connected += e.kind == "connected" && e.remote_id_hex == hex ? 1 : 0;
  }
  {
    MutexLock lk(a->tables()->conns_mu);
    for (const auto& [id, c] : a->tables()->conns) held += c.remote_id_hex == hex ? 1 : 0;
  }
  std::printf(
      "%d lives in %.1f s: %d dials answered ok, %d refused%s; A registered %zu, holds %zu of them now\n",
      lives, took / 1000, ok, refused, first_refusal.empty() ? "" : (" (" + first_refusal + ")").c_str(),
      connected, held);
  // A bystander on the same address, dialling every 100 ms until A admits it.
  auto bystander = start(identity::generate_signing_key());
  const auto b0 = Clock::now();
  int tries = 0;
  std::string last;
  for (;;) {
    ++tries;
    auto d = bystander->dial(a->local_addr());
    if (d && bystander->hold_conn(d->conn_id, nullptr) == std::nullopt) break;
    last = d ? "closed after its dial" : d.error().message;
    if (Clock::now() - b0 > kLineWait) break;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("bystander admitted after %.0f ms, %d dials%s\n", ms_since(b0), tries,
              last.empty() ? "" : (" (last refusal: " + last + ")").c_str());
  bystander->shutdown();
  a->shutdown();
}

int int_arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::init();
  if (argc >= 3 && std::strcmp(argv[1], "peer") == 0) return run_peer(argv[2], argc >= 4 ? argv[3] : nullptr);
  if (argc >= 2 && std::strcmp(argv[1], "dial") == 0) {
    dial_mode(int_arg(argc, argv, "--rounds", 3));
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "restarts") == 0) {
    restarts_mode(int_arg(argc, argv, "--lives", 34));
    return 0;
  }
  std::fprintf(stderr, "usage: kiv-bench-restart dial [--rounds N] | restarts [--lives N]\n");
  return 2;
}
