// A long run of two nodes, each in a process of its own (this program started again as
// "node --home DIR --name NAME --seed HEX"), both members of subnet "home" by the same seed, on loopback
// only. The driver reaches them only through brain clients on their brokers' sockets; the context stores
// live in each node's directory and the sync drivers run here, as a user's tools would run them.
//
//   kiv-bench-soak mix --minutes N [--report-every M] [--dial-per-pull] [--stream-kib K]
//       Driver threads keep both nodes busy: a write on one side then a pull of it into the other (both
//       ways), a conflict round (both sides edit one mind, pulls both ways, the elected side merges, the
//       merge spreads) every few seconds, stream exchanges (K KiB, digest checked by the reader), shell
//       sessions through the broker and client connections opened and closed. Every M minutes and at the
//       end: one line per node with operations ok/failed per kind, connections, streams listed, RSS,
//       threads and descriptors of the node process, then the first error of each kind that failed.
//       Operations are counted on the node that started them (a pull on its requester, a conflict round
//       on the merging node B).
//   kiv-bench-soak dials [--count 40] [--wait-secs 80]
//       Dials from A to B, each by a fresh client that closes; connections on both nodes right after and
//       every 10 s until the wait is over.
//   kiv-bench-soak exchanges [--count 100] [--wait-secs 8] [--kib 160]
//       Stream exchanges on one connection from A to B whose sending and reading clients close as soon as
//       the stream is read to its end; streams listed on both nodes right after and after the wait.
//
// Every brain request has a reply time-out; an operation still running after STUCK_AFTER is listed as
// stuck in the reports and counted failed at the end. The run stops by itself (or at SIGINT/SIGTERM),
// stops and reaps its node processes and removes its directory and socket files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "daemon/node/node.hpp"
#include "live/context.hpp"
#include "live/reconcile.hpp"
#include "platform/init.hpp"
#include "platform/localsock.hpp"
#include "runtime/manifest.hpp"
#include "runtime/runtime.hpp"
#include "store/contextstore.hpp"
#include "store/provenance.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto REPLY_WAIT = 20s;  // every brain request, and a pull's idle bound
// A new stream showing in the receiving node's listing, looked at every 25 ms.
constexpr pullserve::StreamWait STREAM_LOOK{15s, 25ms};
constexpr auto NODE_READY = 20s;   // a node process reporting its broker up
constexpr auto STUCK_AFTER = 90s;  // an operation running longer is reported stuck
constexpr auto DRAIN_WAIT = 60s;   // at the end, how long running operations get to finish
constexpr std::size_t SEND_PIECE = 256 * 1024;
constexpr int MAX_MINUTES = 7 * 24 * 60;
constexpr int MAX_COUNT = 100000;
constexpr int MAX_WAIT_SECS = 24 * 3600;
const char* const SUBNET = "home";

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop.store(true);
}

// Thrown by an operation's steps; the operation is then counted failed with this text.
struct Failed {
  std::string what;
};

[[noreturn]] void fail(std::string what) {
  throw Failed{std::move(what)};
}

template <class T>
T must(tl::expected<T, IoError> r, std::string_view what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().message));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sleeps up to `d`, waking early when the run is stopped.
void nap(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (!g_stop.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

// ---- Node mode: one node until SIGTERM ----

struct NodeArgs {
  fs::path home;
  std::string name;
  std::vector<std::uint8_t> seed;
};

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  if (hex.size() % 2 != 0 || !identity::hex_decode_into(hex, out)) return {};
  return out;
}

nethost::NetHostConfig member_config(const std::vector<std::uint8_t>& seed) {
  nethost::NetHostConfig cfg = node::loopback_config();
  cfg.seed_source = std::make_shared<const seedproofx::SeedSource>([seed] {
    return std::vector<seedproofx::SubnetClaim>{{SUBNET, seed, std::nullopt, 1}};
  });
  return cfg;
}

// Prints "ready" on standard output once the broker accepts, then waits for SIGTERM or SIGINT.
int run_node(const NodeArgs& a) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, so every thread of the node inherits the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::setenv("KIV_HOME", (a.home / "home").c_str(), 1);
  std::error_code ec;
  fs::create_directories(a.home / "home", ec);
  auto n = node::Node::start(a.name, a.home / "effects.log", member_config(a.seed));
  if (!n) {
    std::fprintf(stderr, "node start: %s\n", n.error().message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*n)->shutdown();
  std::_Exit(0);
}

// ---- Node processes, seen from the driver ----

struct NodeProc {
  char tag = '?';
  pid_t pid = -1;
  fs::path dir;
  std::string name;  // the broker's socket name
  std::string id_hex;
  json::Value addr;
};

std::string read_line_within(int fd, Clock::duration limit) {
  std::string line;
  const auto until = Clock::now() + limit;
  while (line.find('\n') == std::string::npos && Clock::now() < until && line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

// Starts this program in node mode; its standard error goes to DIR/node.log. The child gets its own
// process group (a terminal's Ctrl-C reaches the driver only) and dies with the driver.
NodeProc spawn_node(char tag, const fs::path& dir, const std::string& seed_hex) {
  NodeProc n;
  n.tag = tag;
  n.dir = dir;
  n.name = fmt::format("kiv-soak-{}-{}.sock", ::getpid(), tag);
  fs::create_directories(dir);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  const std::string log = (dir / "node.log").string();
  const std::string home = dir.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    ::dup2(fds[1], STDOUT_FILENO);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execl("/proc/self/exe", "kiv-bench-soak", "node", "--home", home.c_str(), "--name", n.name.c_str(),
            "--seed", seed_hex.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  n.pid = pid;
  ::close(fds[1]);
  const std::string line = read_line_within(fds[0], NODE_READY);
  ::close(fds[0]);
  if (line.rfind("ready", 0) != 0) fail(fmt::format("node {} did not start (see {})", tag, log));
  return n;
}

// Stops one node: SIGTERM, then SIGKILL after 5 s; always reaped.
void stop_node(NodeProc& n) {
  if (n.pid <= 0) return;
  ::kill(n.pid, SIGTERM);
  const auto until = Clock::now() + 5s;
  int st = 0;
  while (::waitpid(n.pid, &st, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(n.pid, SIGKILL);
      (void)::waitpid(n.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  n.pid = -1;
  std::error_code ec;
  if (auto p = localsock::socket_path(n.name)) fs::remove(*p, ec);
}

// ---- Brain requests, each within REPLY_WAIT ----

brain::BrainClient open_client(const NodeProc& n) {
  auto c = must(brain::BrainClient::connect(n.name), fmt::format("connect to {}", n.tag));
  c.start_reader_thread();
  c.set_reply_timeout(REPLY_WAIT);
  return c;
}

// Reads until `take` accepts an event; an "error" event fails the request.
template <class Take>
void await_event(brain::BrainClient& c, std::string_view what, Take take) {
  const auto deadline = Clock::now() + REPLY_WAIT;
  for (;;) {
    auto ev = must(c.next_event_until(deadline), what);
    if (ev.is<brain::BrainEvent::Error>())
      fail(fmt::format("{}: {}", what, ev.as<brain::BrainEvent::Error>().message));
    if (take(ev)) return;
  }
}

msg::NetStatusReply net_status(brain::BrainClient& c) {
  must(c.send("net-status", json::Value()), "net-status");
  msg::NetStatusReply out;
  await_event(c, "net-status", [&](brain::BrainEvent& ev) {
    if (!ev.is<msg::NetStatusReply>()) return false;
    out = ev.as<msg::NetStatusReply>();
    return true;
  });
  return out;
}

std::vector<msg::NetStreamInfo> net_streams(brain::BrainClient& c) {
  must(c.send("net-streams", json::Value()), "net-streams");
  std::vector<msg::NetStreamInfo> out;
  await_event(c, "net-streams", [&](brain::BrainEvent& ev) {
    if (!ev.is<msg::NetStreamsReply>()) return false;
    out = ev.as<msg::NetStreamsReply>().streams;
    return true;
  });
  return out;
}

std::atomic<std::uint64_t> g_op{1};
std::uint64_t next_op() {
  return g_op.fetch_add(1);
}

std::uint64_t dial(brain::BrainClient& c, const NodeProc& to) {
  return must(c.net_dial(to.addr, next_op()), "dial").conn_id;
}

std::set<std::uint64_t> stream_ids(brain::BrainClient& c) {
  return must(pullserve::listed_streams(c), "net-streams");
}

// ---- The two sides as the driver holds them ----

struct Side {
  NodeProc proc;
  std::optional<contextstore::ContextStore> store;
  share::SyncGate gate;  // what this side serves to the other
  std::mutex store_mu;   // one store change at a time (git's locks would fail the second)
  std::mutex claim_mu;   // one new incoming stream at a time, so its opener knows which is its own
  fs::path scratch() const { return proc.dir / "scratch"; }
};

// Both sides, and each one's peer.
struct Pair {
  std::array<Side, 2> side;
  Side& a() { return side[0]; }
  Side& b() { return side[1]; }
  Side& other(const Side& s) { return &s == &side[0] ? side[1] : side[0]; }
  int index(const Side& s) const { return &s == &side[0] ? 0 : 1; }
};

// The mind of conflict rounds after `failed` rounds failed (a failed round leaves its mind in a state
// of its own, so the next starts afresh); bounded, the last one is used again.
constexpr std::uint64_t MAX_CONFLICT_MINDS = 200;
std::string conflict_mind(std::uint64_t failed) {
  failed = std::min(failed, MAX_CONFLICT_MINDS);
  return failed == 0 ? std::string("soak-c") : fmt::format("soak-c{}", failed);
}

share::SyncGate member_gate(const std::string& peer_id) {
  share::SyncGate gate;
  gate.subnets = {{SUBNET, false}};
  gate.roster.record_member(SUBNET, peer_id, "peer", "", std::nullopt, "", 1);
  for (const char* m : {"soak-a", "soak-b"}) gate.policy.sync_to(m, {SUBNET});
  for (std::uint64_t n = 0; n <= MAX_CONFLICT_MINDS; ++n) gate.policy.sync_to(conflict_mind(n), {SUBNET});
  return gate;
}

// Opens each side's store and learns its node id and address; each side serves its peer as a member.
void join(Pair& p) {
  for (auto& s : p.side) {
    s.store.emplace(must(contextstore::ContextStore::open(s.proc.dir / "store"), "open store"));
    auto c = open_client(s.proc);
    auto st = net_status(c);
    if (!st.node_id_hex) fail("node has no id");
    s.proc.id_hex = *st.node_id_hex;
    s.proc.addr = st.addr;
  }
  for (auto& s : p.side) s.gate = member_gate(p.other(s).proc.id_hex);
  for (auto& s : p.side) {
    std::error_code ec;
    fs::create_directories(s.scratch(), ec);
  }
}

// ---- Counting ----

enum Kind { WRITE, PULL, CONFLICT, STREAM, SHELL, CLIENT, KINDS };
const char* const KIND_NAMES[KINDS] = {"write", "pull", "conflict", "stream", "shell", "client"};

struct Tally {
  std::mutex mu;
  std::array<std::uint64_t, KINDS> ok{}, failed{};
  std::array<std::string, KINDS> first_error;
};

std::array<Tally, 2> g_tally;
Clock::time_point g_start = Clock::now();

void count(int node, Kind k, const std::optional<std::string>& error) {
  Tally& t = g_tally[static_cast<std::size_t>(node)];
  std::lock_guard lock(t.mu);
  if (!error) {
    ++t.ok[k];
    return;
  }
  ++t.failed[k];
  if (t.first_error[k].empty())
    t.first_error[k] = fmt::format("at {:.0f} s: {}", secs_since(g_start), *error);
}

// What a driver thread is doing, for the stuck report.
struct Slot {
  std::atomic<std::int64_t> since_ms{0};  // 0: between operations
  std::atomic<int> kind{0};
  std::atomic<int> node{0};
  std::atomic<bool> done{false};
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Runs one operation and counts it on `node`.
void run_op(Slot& slot, int node, Kind k, const std::function<void()>& body) {
  slot.kind.store(k);
  slot.node.store(node);
  slot.since_ms.store(now_ms());
  std::optional<std::string> error;
  try {
    body();
  } catch (const Failed& f) {
    error = f.what;
  } catch (const std::exception& e) {
    error = e.what();
  }
  slot.since_ms.store(0);
  count(node, k, error);
}

// ---- The operations ----

std::string live_text(const provenance::VersionVector& v, const std::string& body) {
  provenance::ProvenanceHeader h;
  h.source = provenance::ProvenanceSource::Direct;
  h.routed_at_ms = 1000;
  h.vector = v;
  return provenance::render_header(h) + "\n" + body;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_mind(Side& s, const std::string& mind, const std::string& text) {
  std::lock_guard lock(s.store_mu);
  const fs::path path = must(s.store->agent_context_path(mind), "context path");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fail("write " + path.string());
  (void)must(s.store->commit_agent(mind, "write"), "commit");
}

// A requester's connection: dialled afresh for each pull, or kept by the thread and dialled again only
// after a failure.
struct Link {
  std::optional<brain::BrainClient> client;
  std::uint64_t conn = 0;
};

// One pull of `refs` by `req` from its peer, served through the peer's broker. Returns the pull report.
sync::SyncPullReport pull(Pair& p, Side& req, const std::vector<std::string>& refs, Link& link, bool fresh) {
  Side& srv = p.other(req);
  if (fresh || !link.client) {
    link.client.reset();
    link.client.emplace(open_client(req.proc));
    link.conn = dial(*link.client, srv.proc);
  }
  struct DropOnFailure {
    Link& l;
    bool armed = true;
    ~DropOnFailure() {
      if (armed) l.client.reset();
    }
  } drop{link};

  std::unique_lock claim(srv.claim_mu);
  auto sc = open_client(srv.proc);
  auto started = pullserve::start_pull(
      sc,
      [&] {
        std::lock_guard lock(req.store_mu);
        syncdrive::PullOptions o;
        o.idle_limit = std::chrono::duration_cast<std::chrono::milliseconds>(REPLY_WAIT);
        return syncdrive::sync_pull(*link.client, link.conn, refs, next_op(), *req.store, req.scratch(), o);
      },
      STREAM_LOOK);
  claim.unlock();
  if (!started.stream) {
    if (auto r = started.result.get(); !r) fail("pull: " + r.error().message);
    fail("the pull's stream never reached the serving node");
  }
  syncdrive::ServeOptions so;
  so.request_wait = std::chrono::duration_cast<std::chrono::milliseconds>(REPLY_WAIT);
  auto done = pullserve::serve_pull(std::move(started), sc, *srv.store, srv.gate, srv.scratch(), so);
  if (!done.report) fail("pull: " + done.report.error().message);
  if (!done.outcome) fail("serve: " + done.outcome.error().message);
  if (done.outcome->is<syncdrive::Failed>()) fail("serve: " + done.outcome->debug());
  drop.armed = false;
  return std::move(*done.report);
}

// A new version of the writer's own mind, then a pull of it into the peer; the peer's file must equal it.
void write_then_pull(Pair& p, Side& writer, Slot& slot, Link& link, bool fresh, std::uint64_t round) {
  Side& req = p.other(writer);
  const std::string mind = writer.proc.tag == 'a' ? "soak-a" : "soak-b";
  provenance::VersionVector v;
  v.raise(std::string(1, writer.proc.tag) + writer.proc.tag, round);
  const std::string text = live_text(v, fmt::format("round {} from {}\n", round, writer.proc.tag));
  bool written = false;
  run_op(slot, p.index(writer), WRITE, [&] {
    write_mind(writer, mind, text);
    written = true;
  });
  if (!written) return;
  run_op(slot, p.index(req), PULL, [&] {
    (void)pull(p, req, {"a-" + mind}, link, fresh);
    const auto got = read_text(req.store->root() / "agents" / mind / "live-context.md");
    if (got != text) fail(fmt::format("pulled file differs from what was written (round {})", round));
  });
}

// The mock adapter whose psyche turn prints a fixed merge (as the scenario program's).
runtime::AdapterRuntime mock_runtime() {
  const char* toml =
      "[adapter]\nname=\"mock\"\nversion=\"1\"\nmin_kiv_core_version=\"1\"\n\n"
      "[session.psyche_resume]\ncommand='sh -c \"echo MERGED: kept-from-A kept-from-B\"'\n";
  auto m = manifest::Manifest::from_toml(toml);
  if (!m) fail("mock manifest: " + m.error().text());
  return runtime::AdapterRuntime(std::move(*m));
}

reconcile::ReconcileOptions reconcile_as(const std::string& self) {
  registry::Instance b, a;
  b.node = "node-b";
  b.status = registry::Status::Active;
  b.epoch = 2;
  a.node = "node-a";
  a.status = registry::Status::Dormant;
  a.epoch = 1;
  reconcile::ReconcileOptions o;
  o.instances = {b, a};
  o.self_node = self;
  o.now_ms = 5000;
  o.turn_timeout = REPLY_WAIT;
  return o;
}

std::size_t artifacts(Side& s, const std::string& mind) {
  return s.store->conflict_versions(s.store->root() / "agents" / mind, std::nullopt).size();
}

// One conflict round on `mind`: a fork on each side from their common version, pulls both ways (each
// reports the conflict), A stands down, B merges, the merge reaches A and both files are equal.
void conflict_round(Pair& p, const std::string& mind, bool first, std::uint64_t round,
                    std::array<Link, 2>& links, bool fresh) {
  Side& a = p.a();
  Side& b = p.b();
  const std::vector<std::string> refs{"a-" + mind};
  const fs::path rel = fs::path("agents") / mind / "live-context.md";
  if (first) {
    provenance::VersionVector v;
    v.raise("aa", 1);
    write_mind(a, mind, live_text(v, "base\n"));
    (void)pull(p, b, refs, links[1], fresh);
  }
  const auto base = context::read_header(a.store->root() / rel);
  provenance::VersionVector va = base ? base->vector : provenance::VersionVector();
  provenance::VersionVector vb = va;
  va.raise("aa", va.get("aa").value_or(0) + 1);
  vb.raise("bb", vb.get("bb").value_or(0) + 1);
  write_mind(a, mind, live_text(va, fmt::format("A fork {}\n", round)));
  write_mind(b, mind, live_text(vb, fmt::format("B fork {}\n", round)));

  const auto at_b = pull(p, b, refs, links[1], fresh);
  if (at_b.conflicts().empty()) fail("B saw no conflict: " + at_b.debug());
  const auto at_a = pull(p, a, refs, links[0], fresh);
  if (at_a.conflicts().empty()) fail("A saw no conflict: " + at_a.debug());
  const auto runner = mock_runtime();
  {
    std::lock_guard lock(a.store_mu);
    auto out =
        must(reconcile::reconcile_after_pull(runner, *a.store, at_a, reconcile_as("node-a")), "reconcile A");
    if (!out.empty()) fail("A merged though not elected");
  }
  {
    std::lock_guard lock(b.store_mu);
    auto out =
        must(reconcile::reconcile_after_pull(runner, *b.store, at_b, reconcile_as("node-b")), "reconcile B");
    if (out.size() != 1 || std::get<2>(out[0]).kind() != reconcile::ReconcileOutcome::Kind::Reconciled)
      fail("B did not merge: " + (out.empty() ? std::string("no outcome") : reconcile::debug(out[0])));
  }
  (void)pull(p, a, refs, links[0], fresh);
  if (read_text(a.store->root() / rel) != read_text(b.store->root() / rel)) fail("the mind did not converge");
  if (artifacts(a, mind) != 0 || artifacts(b, mind) != 0) fail("conflict artifacts left after the merge");
}

// Deterministic bytes for an exchange, so the reader's digest can be checked against the sender's.
std::vector<std::uint8_t> payload(std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint8_t> out(bytes);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return identity::hex_encode(std::span<const std::uint8_t>(d));
}

// Sends `data` on a new stream of `conn` and finishes it; the last send waits for the broker's reply.
void send_stream(brain::BrainClient& sc, std::uint64_t conn, const std::vector<std::uint8_t>& data) {
  const auto stream = must(sc.net_stream_open(conn, next_op()), "stream open").stream_id;
  std::size_t at = 0;
  while (data.size() - at > SEND_PIECE) {
    (void)must(sc.net_stream_send(stream, std::span(data).subspan(at, SEND_PIECE), std::nullopt, false),
               "send");
    at += SEND_PIECE;
  }
  auto sent = must(sc.net_stream_send(stream, std::span(data).subspan(at), next_op(), true), "last send");
  if (!sent) fail("last send: no reply");
}

// Reads the stream to its end; its SHA-256 and length.
std::pair<std::string, std::size_t> read_stream(brain::BrainClient& rc, std::uint64_t stream) {
  must(rc.net_stream_subscribe(stream, 0), "subscribe");
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::size_t len = 0;
  for (;;) {
    auto ev = must(rc.next_event_until(Clock::now() + REPLY_WAIT), "stream read");
    if (ev.is<brain::BrainEvent::Error>()) fail("stream read: " + ev.as<brain::BrainEvent::Error>().message);
    if (ev.is<brain::StreamChunk>() && ev.as<brain::StreamChunk>().stream_id == stream) {
      const auto& d = ev.as<brain::StreamChunk>().data;
      crypto_hash_sha256_update(&st, d.data(), d.size());
      len += d.size();
    } else if (ev.is<msg::NetStreamEof>() && ev.as<msg::NetStreamEof>().stream_id == stream) {
      break;
    }
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256_final(&st, d.data());
  return {identity::hex_encode(std::span<const std::uint8_t>(d)), len};
}

// One exchange from `from` to its peer: a fresh client sends `bytes` on `conn` (dialled by it when none),
// a fresh client of the peer reads it to its end and checks the digest; both close at once.
void exchange(Pair& p, Side& from, std::optional<std::uint64_t> conn, std::size_t bytes, std::uint64_t seed) {
  Side& to = p.other(from);
  const auto data = payload(bytes, seed);
  const std::string want = sha256_hex(data);
  std::unique_lock claim(to.claim_mu);
  auto rc = open_client(to.proc);
  const auto before = stream_ids(rc);
  auto sc = open_client(from.proc);
  const std::uint64_t c = conn ? *conn : dial(sc, to.proc);
  // The sender's failure comes back through its future; the future waits for it on every way out.
  std::atomic<bool> failed{false};
  auto sending = std::async(std::launch::async, [&] {
    try {
      send_stream(sc, c, data);
    } catch (...) {
      failed.store(true);
      throw;
    }
  });
  // A sender that is done may still have its bytes on the way: only its failure ends the wait.
  auto row = pullserve::wait_new_stream(rc, before, STREAM_LOOK, [&](std::chrono::milliseconds d) {
    if (sending.wait_for(d) == std::future_status::ready && !failed.load()) std::this_thread::sleep_for(d);
    return failed.load();
  });
  claim.unlock();
  if (!row) {
    sending.get();
    fail("the stream never reached the reading node");
  }
  const auto [got, len] = read_stream(rc, row->stream_id);
  sending.get();
  if (len != bytes || got != want) fail(fmt::format("digest differs: {} bytes read of {}", len, bytes));
}

// A shell session: spawned through the broker, its output read until it says its token, then killed
// and its exit awaited.
void shell(const Side& s, std::uint64_t n) {
  auto c = open_client(s.proc);
  const std::string token = fmt::format("soak-token-{}", n);
  json::Value req = json::Value::object();
  req["program"] = "/bin/sh";
  req["args"] = json::Value::array({"-c", fmt::format("echo {}; sleep 30", token)});
  req["rows"] = 24;
  req["cols"] = 80;
  must(c.send("spawn", req), "spawn");
  // Output may come before the "spawned" reply: both are awaited in one loop.
  std::optional<std::uint64_t> session;
  std::string seen;
  try {
    await_event(c, "spawn and output", [&](brain::BrainEvent& ev) {
      if (ev.is<msg::Spawned>()) session = ev.as<msg::Spawned>().session_id;
      if (ev.is<brain::OutputChunk>() && seen.size() < 65536) {
        const auto& d = ev.as<brain::OutputChunk>().data;
        seen.append(d.begin(), d.end());
      }
      if (ev.is<msg::ExitEvent>()) fail("session exited before its token");
      return session && seen.find(token) != std::string::npos;
    });
  } catch (const Failed& f) {
    fail(fmt::format("{} (spawned: {}, {} bytes of output)", f.what, session ? "yes" : "no", seen.size()));
  }
  must(c.send("kill", json::encode_or_die(msg::KillReq{*session}, "KillReq")), "kill");
  await_event(c, "exit", [&](brain::BrainEvent& ev) {
    return ev.is<msg::ExitEvent>() && ev.as<msg::ExitEvent>().session_id == *session;
  });
}

// A client that connects, asks the node's status and leaves.
void client_visit(const Side& s) {
  auto c = open_client(s.proc);
  (void)net_status(c);
}

// ---- Reports ----

struct ProcStats {
  double rss_mib = -1;
  long threads = -1;
  long fds = -1;
};

ProcStats proc_stats(pid_t pid) {
  ProcStats st;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) st.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) st.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (!ec) st.fds = n;
  return st;
}

// Connections and streams as the node reports them; the error text instead when it does not answer.
std::string net_figures(const Side& s) {
  try {
    auto c = open_client(s.proc);
    const auto conns = net_status(c).conn_count;
    const auto streams = net_streams(c).size();
    return fmt::format("conns {} streams {}", conns, streams);
  } catch (const Failed& f) {
    return "net figures failed: " + f.what;
  }
}

void report(Pair& p, const std::vector<std::unique_ptr<Slot>>& slots) {
  const double mins = secs_since(g_start) / 60.0;
  for (auto& s : p.side) {
    Tally& t = g_tally[static_cast<std::size_t>(p.index(s))];
    std::string ops;
    std::vector<std::string> errors;
    {
      std::lock_guard lock(t.mu);
      for (int k = 0; k < KINDS; ++k) {
        ops += fmt::format(" {} {}/{}", KIND_NAMES[k], t.ok[k], t.failed[k]);
        if (!t.first_error[k].empty())
          errors.push_back(
              fmt::format("  {} first {} error {}", s.proc.tag, KIND_NAMES[k], t.first_error[k]));
      }
    }
    const auto ps = proc_stats(s.proc.pid);
    fmt::print("[{:6.1f} min] node {} ok/failed:{} | {} | rss {:.1f} MiB threads {} fds {}\n", mins,
               s.proc.tag, ops, net_figures(s), ps.rss_mib, ps.threads, ps.fds);
    for (const auto& e : errors) fmt::print("{}\n", e);
  }
  const auto now = now_ms();
  for (const auto& sl : slots) {
    const auto since = sl->since_ms.load();
    if (since != 0 &&
        now - since > std::chrono::duration_cast<std::chrono::milliseconds>(STUCK_AFTER).count())
      fmt::print("  stuck: {} on node {} for {} s\n", KIND_NAMES[sl->kind.load()],
                 sl->node.load() == 0 ? 'a' : 'b', (now - since) / 1000);
  }
  std::fflush(stdout);
}

// ---- Modes ----

struct Options {
  std::string mode;
  int minutes = 30;
  int report_every = 5;
  bool dial_per_pull = false;
  int count = -1;
  int wait_secs = -1;
  std::size_t kib = 0;
};

// A driver thread that repeats `step` with `pause` between, until the run ends.
void start_worker(std::vector<std::thread>& threads, std::vector<std::unique_ptr<Slot>>& slots,
                  Clock::time_point end, Clock::duration pause,
                  std::function<void(Slot&, std::uint64_t)> step) {
  slots.push_back(std::make_unique<Slot>());
  Slot* slot = slots.back().get();
  threads.emplace_back([slot, end, pause, step = std::move(step)] {
    for (std::uint64_t i = 1; !g_stop.load() && Clock::now() < end; ++i) {
      step(*slot, i);
      nap(pause);
    }
    slot->done.store(true);
  });
}

// Waits for the threads to finish within DRAIN_WAIT; true when all did.
bool drain(const std::vector<std::unique_ptr<Slot>>& slots) {
  const auto until = Clock::now() + DRAIN_WAIT;
  while (Clock::now() < until) {
    if (std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s->done.load(); })) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void run_mix(Pair& p, const Options& o) {
  const auto end = g_start + std::chrono::minutes(o.minutes);
  const bool fresh = o.dial_per_pull;
  const std::size_t stream_bytes = (o.kib != 0 ? o.kib : 1024) * 1024;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int w = 0; w < 2; ++w) {
    auto link = std::make_shared<Link>();
    start_worker(threads, slots, end, 200ms, [&p, w, link, fresh](Slot& sl, std::uint64_t i) {
      write_then_pull(p, p.side[static_cast<std::size_t>(w)], sl, *link, fresh, i);
    });
  }
  auto conflicts = std::make_shared<std::uint64_t>(0);
  auto links = std::make_shared<std::array<Link, 2>>();
  start_worker(threads, slots, end, 5s, [&p, conflicts, links, fresh](Slot& sl, std::uint64_t i) {
    const std::string mind = conflict_mind(*conflicts);
    bool ok = false;
    run_op(sl, 1, CONFLICT, [&] {
      conflict_round(p, mind, i == 1 || *conflicts != 0, i, *links, fresh);
      ok = true;
    });
    if (!ok) ++*conflicts;
  });
  for (int w = 0; w < 2; ++w) {
    // Each direction keeps one connection unless every exchange dials afresh.
    auto holder = std::make_shared<Link>();
    start_worker(threads, slots, end, 400ms, [&p, w, holder, fresh, stream_bytes](Slot& sl, std::uint64_t i) {
      Side& from = p.side[static_cast<std::size_t>(w)];
      run_op(sl, w, STREAM, [&] {
        std::optional<std::uint64_t> conn;
        if (!fresh) {
          if (!holder->client) {
            holder->client.emplace(open_client(from.proc));
            holder->conn = dial(*holder->client, p.other(from).proc);
          }
          conn = holder->conn;
        }
        try {
          exchange(p, from, conn, stream_bytes, i * 2 + static_cast<std::uint64_t>(w));
        } catch (...) {
          holder->client.reset();
          throw;
        }
      });
    });
  }
  start_worker(threads, slots, end, 500ms, [&p](Slot& sl, std::uint64_t i) {
    const int n = static_cast<int>(i % 2);
    run_op(sl, n, SHELL, [&] { shell(p.side[static_cast<std::size_t>(n)], i); });
  });
  start_worker(threads, slots, end, 100ms, [&p](Slot& sl, std::uint64_t i) {
    const int n = static_cast<int>(i % 2);
    run_op(sl, n, CLIENT, [&] { client_visit(p.side[static_cast<std::size_t>(n)]); });
  });

  fmt::print("mix: {} minutes, report every {} min, {} per pull, {} KiB per stream exchange\n", o.minutes,
             o.report_every, fresh ? "a fresh dial" : "one kept connection", stream_bytes / 1024);
  std::fflush(stdout);
  auto next_report = g_start + std::chrono::minutes(o.report_every);
  while (!g_stop.load() && Clock::now() < end) {
    nap(std::min<Clock::duration>(1s, end - Clock::now()));
    if (Clock::now() >= next_report && Clock::now() < end) {
      report(p, slots);
      next_report += std::chrono::minutes(o.report_every);
    }
  }
  const bool all = drain(slots);
  // Operations that never came back count as failed.
  for (const auto& sl : slots) {
    if (sl->since_ms.load() != 0)
      count(
          sl->node.load(), static_cast<Kind>(sl->kind.load()),
          fmt::format("still running {} s after the end (stuck)", std::chrono::seconds(DRAIN_WAIT).count()));
  }
  fmt::print("end of run{}\n", all ? "" : " (some operations stuck; their nodes are stopped to free them)");
  report(p, slots);
  if (!all)
    for (auto& s : p.side) stop_node(s.proc);
  for (auto& t : threads) t.join();
}

// "[T s]" then `figure` of each node, or the error that stopped it.
std::string figures_line(Pair& p, double t,
                         const std::function<std::string(Side&, brain::BrainClient&)>& figure) {
  std::string line = fmt::format("[{:5.1f} s]", t);
  for (auto& s : p.side) {
    try {
      auto c = open_client(s.proc);
      line += " " + figure(s, c);
    } catch (const Failed& f) {
      line += fmt::format(" {}: {}", s.proc.tag, f.what);
    }
  }
  return line;
}

std::string conn_line(Pair& p, double t) {
  return figures_line(p, t, [](Side& s, brain::BrainClient& c) {
    return fmt::format("conns {} {}", s.proc.tag, net_status(c).conn_count);
  });
}

void run_dials(Pair& p, const Options& o) {
  const int count = o.count < 0 ? 40 : o.count;
  const int wait = o.wait_secs < 0 ? 80 : o.wait_secs;
  fmt::print("dials: {} from a to b, each by a fresh client that then closes; then {} s of waiting\n", count,
             wait);
  fmt::print("before: {}\n", conn_line(p, 0));
  int ok = 0;
  for (int i = 1; i <= count && !g_stop.load(); ++i) {
    try {
      auto c = open_client(p.a().proc);
      const auto conn = dial(c, p.b().proc);
      ++ok;
      fmt::print("dial {:3}: conn {}\n", i, conn);
    } catch (const Failed& f) {
      fmt::print("dial {:3}: failed: {}\n", i, f.what);
    }
  }
  fmt::print("{} of {} dials succeeded\n", ok, count);
  const auto after = Clock::now();
  fmt::print("right after: {}\n", conn_line(p, 0));
  std::fflush(stdout);
  for (int t = 10; t <= wait && !g_stop.load(); t += 10) {
    nap(after + std::chrono::seconds(t) - Clock::now());
    fmt::print("{}\n", conn_line(p, secs_since(after)));
    std::fflush(stdout);
  }
  if (wait % 10 != 0 && !g_stop.load()) {
    nap(after + std::chrono::seconds(wait) - Clock::now());
    fmt::print("{}\n", conn_line(p, secs_since(after)));
  }
}

std::string streams_line(Pair& p, const std::array<std::set<std::uint64_t>, 2>& before, double t) {
  return figures_line(p, t, [&](Side& s, brain::BrainClient& c) {
    const auto rows = net_streams(c);
    const auto& old = before[static_cast<std::size_t>(p.index(s))];
    const auto fresh =
        std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return !old.count(r.stream_id); });
    return fmt::format("streams {} {} ({} from this run)", s.proc.tag, rows.size(), fresh);
  });
}

void run_exchanges(Pair& p, const Options& o) {
  const int count = o.count < 0 ? 100 : o.count;
  const int wait = o.wait_secs < 0 ? 8 : o.wait_secs;
  const std::size_t kib = o.kib != 0 ? o.kib : 160;
  fmt::print(
      "exchanges: {} of {} KiB from a to b on one connection, sender and reader closing at once; then {} s\n",
      count, kib, wait);
  std::array<std::set<std::uint64_t>, 2> before;
  for (auto& s : p.side) {
    auto c = open_client(s.proc);
    before[static_cast<std::size_t>(p.index(s))] = stream_ids(c);
  }
  // The dialling client stays for the whole run, so the connection is not the one going away.
  auto holder = open_client(p.a().proc);
  const auto conn = dial(holder, p.b().proc);
  int ok = 0;
  std::string first_error;
  for (int i = 1; i <= count && !g_stop.load(); ++i) {
    try {
      exchange(p, p.a(), conn, kib * 1024, static_cast<std::uint64_t>(i));
      ++ok;
    } catch (const Failed& f) {
      if (first_error.empty()) first_error = fmt::format("exchange {}: {}", i, f.what);
    }
  }
  fmt::print("{} of {} exchanges ok{}\n", ok, count,
             first_error.empty() ? "" : "; first error " + first_error);
  const auto after = Clock::now();
  fmt::print("right after: {}\n", streams_line(p, before, 0));
  std::fflush(stdout);
  nap(std::chrono::seconds(wait));
  fmt::print("after wait:  {}\n", streams_line(p, before, secs_since(after)));
}

// ---- Arguments ----

int int_arg(const char* text, int lo, int hi, const char* name) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "kiv-bench-soak: %s must be %d..%d\n", name, lo, hi);
    std::exit(2);
  }
  return static_cast<int>(v);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: kiv-bench-soak mix --minutes N [--report-every M] [--dial-per-pull] [--stream-kib K]\n"
               "       kiv-bench-soak dials [--count N] [--wait-secs S]\n"
               "       kiv-bench-soak exchanges [--count N] [--wait-secs S] [--kib K]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  if (o.mode != "mix" && o.mode != "dials" && o.mode != "exchanges") usage();
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--dial-per-pull")
      o.dial_per_pull = true;
    else if (a == "--minutes" && has)
      o.minutes = int_arg(argv[++i], 1, MAX_MINUTES, "--minutes");
    else if (a == "--report-every" && has)
      o.report_every = int_arg(argv[++i], 1, MAX_MINUTES, "--report-every");
    else if (a == "--count" && has)
      o.count = int_arg(argv[++i], 0, MAX_COUNT, "--count");
    else if (a == "--wait-secs" && has)
      o.wait_secs = int_arg(argv[++i], 0, MAX_WAIT_SECS, "--wait-secs");
    else if ((a == "--kib" || a == "--stream-kib") && has)
      o.kib = static_cast<std::size_t>(int_arg(argv[++i], 1, 64 * 1024, a.c_str()));
    else
      usage();
  }
  return o;
}

std::optional<NodeArgs> parse_node(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "node") != 0) return std::nullopt;
  NodeArgs a;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--home")
      a.home = argv[i + 1];
    else if (k == "--name")
      a.name = argv[i + 1];
    else if (k == "--seed")
      a.seed = hex_bytes(argv[i + 1]);
  }
  if (a.home.empty() || a.name.empty() || a.seed.empty()) usage();
  return a;
}

fs::path make_run_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      ((tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp")) / "kiv-soak-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  return templ;
}

std::string random_seed_hex() {
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  return identity::hex_encode(std::span<const std::uint8_t>(seed));
}

int drive(const Options& o, const fs::path& dir) {
  Pair p;
  const std::string seed = random_seed_hex();
  struct StopNodes {
    Pair& p;
    ~StopNodes() {
      for (auto& s : p.side) stop_node(s.proc);
    }
  } stop_nodes{p};
  p.a().proc = spawn_node('a', dir / "a", seed);
  p.b().proc = spawn_node('b', dir / "b", seed);
  join(p);
  fmt::print("nodes: a pid {} ({}), b pid {} ({})\n", p.a().proc.pid, p.a().proc.id_hex.substr(0, 12),
             p.b().proc.pid, p.b().proc.id_hex.substr(0, 12));
  std::fflush(stdout);
  g_start = Clock::now();
  if (o.mode == "mix")
    run_mix(p, o);
  else if (o.mode == "dials")
    run_dials(p, o);
  else
    run_exchanges(p, o);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::init();
  if (auto node = parse_node(argc, argv)) return run_node(*node);
  const Options o = parse(argc, argv);
  if (sodium_init() < 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  int code = 1;
  fs::path dir;
  try {
    dir = make_run_dir();
    ::setenv("KIV_HOME", (dir / "driver-home").c_str(), 1);
    fs::create_directories(dir / "driver-home");
    code = drive(o, dir);
  } catch (const Failed& f) {
    std::fprintf(stderr, "kiv-bench-soak: %s\n", f.what.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv-bench-soak: %s\n", e.what());
  }
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::fflush(stderr);
  // Client reader threads of clients given up on may still be parked: leave without static destructors.
  std::_Exit(code);
}
