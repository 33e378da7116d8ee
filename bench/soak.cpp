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
//   kiv-bench-soak fanin [--count 10] [--kib 1024]
//       Five nodes: A pulls from its four peers at once, into its one store, COUNT rounds. Each round every
//       peer writes a new version of a mind of its own (K KiB) and peer 1 one of a mind all peers hold
//       (the others take it from peer 1 first); A's four pulls each ask for all five minds. Printed per
//       round: pulls ok/failed and the slowest; at the end the totals, the first failure, and how many of
//       A's files were byte-equal to their writer's version.
//   kiv-bench-soak cut [--count 5] [--kib 16384]
//       Power cuts under a pull: the pull runs in a process of its own (this program started again as
//       "puller ...") into node A's store, from node B; during its merge (or, in the second half of the
//       cuts, its import's index-pack), the puller, every git program under it and node A are killed
//       at once. Node A is started again and the next pull must apply the mind: A's file then holds the
//       tip's bytes, and no scratch bundle, temporary pack or lock file is left. Printed per cut: what
//       the cut hit, what the heal told, and the next pull's outcome.
//   kiv-bench-soak bounds [--only CASE]
//       What late, slow and changing readers get, each case on a fresh pair of nodes: a message read 1-20 s
//       after it was sent (late-subscribe), a pull served late (late-serve), 100 requests queued for a
//       server taking 100 ms each (queued-requests), a request answered by another client than its reader
//       (handover: the requester must see an error), a 4 MiB answer whose first reader died after 200 KiB,
//       read 8 s later (leaving-reader), more than a connection's budget of messages nobody reads and
//       then a request and a sync pull on that connection (unread-then-request), 32 x 1 MiB, 16 x 3.4 MiB
//       or 64 x 1 MiB nobody reads on one client's connection from a to b, then another client's request
//       to a reader at b (the time until its answer is back), a pull into a over a fresh dial and the
//       first client's request on its own connection (unread-beside-32x1m, -16x3.4m, -64x1m), 8 MiB read
//       40 s after its dialler left (dialler-left), 16 MiB read at 64 KiB/s (read-64k), 64 MiB read at
//       512 and 256 KiB/s (read-512k, read-256k), a 1 MiB finish after 10 MiB
//       that fails while its reader is away for 12 s (gave-up: the reader must get the 10 MiB and a reset,
//       later sends must fail), 64 MiB in 4 MiB sends on the loopback connection read at 256 KiB/s
//       (loopback-256k: no send may fail), and a loopback stream nobody reads until a send fails
//       (loopback-abandoned: its reader must get an end with an error, and both records must go). Every
//       32-bit word of a payload holds its own offset, so the reader's line shows holes and short ends;
//       sends are 1 MiB each unless a case says otherwise, and failures are listed with their text.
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
#include <cctype>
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
#include <sstream>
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
#include "store/gitrun.hpp"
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

double secs_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double secs_since(Clock::time_point t) {
  return secs_between(t, Clock::now());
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

// One pull of `refs` by `req` from its peer, served through the peer's broker, the serve starting
// `serve_late` after the request's stream showed there. Returns the pull report.
sync::SyncPullReport pull(Pair& p, Side& req, const std::vector<std::string>& refs, Link& link, bool fresh,
                          Clock::duration serve_late = {}) {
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
  nap(serve_late);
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
  std::string only;  // bounds: the one case to run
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

// ---- Bounds: what late, slow and changing readers get ----

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t KIB = 1024;
// A send waiting behind a slow reader is the host's to end (its op bound), not this client's.
constexpr auto SEND_WAIT = std::chrono::minutes(10);
constexpr auto READ_IDLE = 30s;  // a reader stops after this long without an event

// `bytes` whose every 32-bit little-endian word holds its own byte offset, so a reader sees where a hole
// or a short end is.
std::vector<std::uint8_t> offset_words(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t at = 0; at < bytes; ++at)
    out[at] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(at & ~std::size_t{3}) >> (8 * (at % 4)));
  return out;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::string size_text(std::uint64_t n) {
  return n >= MIB ? fmt::format("{:.2f} MiB", static_cast<double>(n) / MIB) : fmt::format("{} B", n);
}

// What a reader made of one stream of offset words.
struct Received {
  std::uint64_t total = 0;             // what was sent
  std::uint64_t bytes = 0;             // what arrived
  std::uint64_t intact = 0;            // bytes of words holding the offset expected there, or one past a hole
  std::uint64_t holes = 0;             // jumps forward
  std::uint64_t hole_bytes = 0;        // what the jumps skipped
  std::uint64_t garbled = 0;           // words holding an offset behind the last, or none at all
  std::uint64_t next = 0;              // the offset the next word should hold
  std::array<std::uint8_t, 4> part{};  // a word split between chunks
  std::size_t part_len = 0;
  bool eof = false;
  bool ended = false;
  std::string end = "not subscribed";
  double first_s = -1;  // seconds since the case's start
  double last_s = -1;

  void word(std::uint32_t w) {
    if (w == next) {
      intact += 4;
    } else if (w > next && w % 4 == 0 && w < total) {
      ++holes;
      hole_bytes += w - next;
      intact += 4;
    } else {
      ++garbled;
    }
    next = std::uint64_t{w} + 4;
  }
  void take(std::span<const std::uint8_t> d, double t) {
    if (first_s < 0) first_s = t;
    last_s = t;
    bytes += d.size();
    std::size_t at = 0;
    while (part_len != 0 && at < d.size()) {
      part[part_len++] = d[at++];
      if (part_len == 4) {
        word(le32(part.data()));
        part_len = 0;
      }
    }
    for (; at + 4 <= d.size(); at += 4) word(le32(d.data() + at));
    for (; at < d.size(); ++at) part[part_len++] = d[at];
  }
  void finish(std::string why) {
    ended = true;
    end = std::move(why);
  }
  bool whole() const {
    return eof && bytes == total && intact == total && holes == 0 && garbled == 0 && part_len == 0;
  }
  std::string text() const {
    std::string t = fmt::format("{} of {} in place", size_text(intact), size_text(total));
    if (bytes != intact) t += fmt::format(" ({} B arrived)", bytes);
    t += holes != 0 ? fmt::format(", {} holes ({})", holes, size_text(hole_bytes)) : std::string(", no hole");
    if (garbled != 0) t += fmt::format(", {} words out of order", garbled);
    if (next < total) t += fmt::format(", short end (stops at offset {})", next);
    if (first_s >= 0) t += fmt::format(", data {:.1f}-{:.1f} s", first_s, last_s);
    return t + ", " + end;
  }
};

// Whether an error text names stream `id` ("no such stream 12" names 12, not 1).
bool names_stream(const std::string& text, std::uint64_t id) {
  const std::string key = fmt::format("stream {}", id);
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const auto after = at + key.size();
    if (after == text.size() || std::isdigit(static_cast<unsigned char>(text[after])) == 0) return true;
  }
  return false;
}

// Subscribes `rc` to every stream of `got` and reads until each has ended: by its eof, by an error event
// naming it (one naming none ends them all), by a failed read, or by READ_IDLE without an event. With a
// `rate` (bytes a second) chunks are taken no faster than that, the reader sleeping between them.
void read_offsets(brain::BrainClient& rc, std::map<std::uint64_t, Received>& got, Clock::time_point t0,
                  std::size_t rate = 0, Clock::duration idle = READ_IDLE) {
  std::size_t open = 0;
  for (auto& [id, r] : got) {
    if (auto s = rc.net_stream_subscribe(id, 0); !s)
      r.finish("subscribe failed: " + s.error().message);
    else
      ++open;
  }
  auto end_open = [&](const std::string& why) {
    for (auto& [id, r] : got)
      if (!r.ended) r.finish(why);
    open = 0;
  };
  const auto from = Clock::now();
  std::uint64_t taken = 0;
  while (open > 0 && !g_stop.load()) {
    auto ev = rc.next_event_until(Clock::now() + idle);
    const double t = secs_since(t0);
    if (!ev) {
      end_open(ev.error().kind == IoErrorKind::TimedOut
                   ? fmt::format("no event for {} s (until {:.1f} s)",
                                 std::chrono::duration_cast<std::chrono::seconds>(idle).count(), t)
                   : fmt::format("read failed at {:.1f} s: {}", t, ev.error().message));
      break;
    }
    if (ev->is<brain::BrainEvent::Error>()) {
      const std::string& m = ev->as<brain::BrainEvent::Error>().message;
      const std::string why = fmt::format("error \"{}\" at {:.1f} s", m, t);
      auto named = std::find_if(got.begin(), got.end(),
                                [&](const auto& g) { return !g.second.ended && names_stream(m, g.first); });
      if (named == got.end()) {
        end_open(why);
      } else {
        named->second.finish(why);
        --open;
      }
    } else if (ev->is<brain::StreamChunk>()) {
      const auto& c = ev->as<brain::StreamChunk>();
      auto it = got.find(c.stream_id);
      if (it == got.end() || it->second.ended) continue;
      it->second.take(c.data, t);
      taken += c.data.size();
      if (rate != 0) std::this_thread::sleep_until(from + std::chrono::microseconds(taken * 1000000 / rate));
    } else if (ev->is<msg::NetStreamEof>()) {
      auto it = got.find(ev->as<msg::NetStreamEof>().stream_id);
      if (it == got.end() || it->second.ended) continue;
      it->second.eof = true;
      it->second.finish(fmt::format("eof at {:.1f} s", t));
      --open;
    }
  }
  if (open > 0) end_open("run stopped");
}

Received read_one(brain::BrainClient& rc, std::uint64_t stream, std::size_t total, Clock::time_point t0,
                  std::size_t rate = 0, Clock::duration idle = READ_IDLE) {
  std::map<std::uint64_t, Received> got;
  got[stream].total = total;
  read_offsets(rc, got, t0, rate, idle);
  return got[stream];
}

// A client without a reader thread: frames stay in the socket until the caller reads them.
brain::BrainClient open_direct(const NodeProc& n) {
  auto c = must(brain::BrainClient::connect(n.name), fmt::format("connect to {}", n.tag));
  c.set_reply_timeout(REPLY_WAIT);
  return c;
}

brain::BrainClient open_sender(const NodeProc& n) {
  auto c = open_client(n);
  c.set_reply_timeout(SEND_WAIT);
  return c;
}

// How the sends of one stream went.
struct Sends {
  int ok = 0;
  int failed = 0;
  bool finished = false;            // the last send, with finish, was confirmed
  double longest_s = 0;             // the longest one send took
  double done_s = -1;               // when the last send came back
  std::vector<std::string> errors;  // the first few failures, and the first of each other text
  std::set<std::string> texts;

  std::string text() const {
    std::string t =
        fmt::format("sends {} ok {} failed, finish {}, longest send {:.2f} s, last back at {:.2f} s", ok,
                    failed, finished ? "confirmed" : "not confirmed", longest_s, done_s);
    for (const auto& e : errors) t += "\n    " + e;
    return t;
  }
};

// Sends `data` on `stream` in sends of `piece` bytes, each confirmed by the broker, the last with finish.
// A failed send is noted and the next one tried all the same.
Sends send_offsets(brain::BrainClient& sc, std::uint64_t stream, const std::vector<std::uint8_t>& data,
                   std::size_t piece, Clock::time_point t0) {
  Sends s;
  for (std::size_t at = 0, n = 1; at < data.size() && !g_stop.load(); at += piece, ++n) {
    const std::size_t len = std::min(piece, data.size() - at);
    const bool last = at + len == data.size();
    const auto began = Clock::now();
    auto r = sc.net_stream_send(stream, std::span(data).subspan(at, len), next_op(), last);
    s.longest_s = std::max(s.longest_s, secs_since(began));
    s.done_s = secs_since(t0);
    if (r && *r) {
      ++s.ok;
      s.finished = last;
      continue;
    }
    ++s.failed;
    const std::string msg = r ? std::string("no reply") : r.error().message;
    if (s.errors.size() < 3 || s.texts.count(msg) == 0)
      s.errors.push_back(fmt::format("send {} (offset {}) failed at {:.1f} s after {:.1f} s: {}", n, at,
                                     s.done_s, secs_since(began), msg));
    s.texts.insert(msg);
  }
  return s;
}

std::uint64_t open_stream(brain::BrainClient& c, std::uint64_t conn) {
  return must(c.net_stream_open(conn, next_op()), "stream open").stream_id;
}

void send_whole(brain::BrainClient& c, std::uint64_t stream, const std::vector<std::uint8_t>& data) {
  if (!must(c.net_stream_send(stream, data, next_op(), true), "send")) fail("send: no reply");
}

// The new stream the peer opened, as `lc`'s node lists it.
std::uint64_t find_new_stream(brain::BrainClient& lc, const std::set<std::uint64_t>& before,
                              const pullserve::OpenerEnded& ended) {
  return must(pullserve::wait_new_stream(lc, before, STREAM_LOOK, ended), "the stream at the reading node")
      .stream_id;
}

bool sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return false;
}

void print_case(const std::string& name, const std::string& line) {
  fmt::print("{}: {}\n", name, line);
  std::fflush(stdout);
}

// A 3,000-byte message sent with finish on a fresh stream, its reader subscribing 1, 6, 10 and 20 s
// later; the sender subscribes to its own stream at once and watches it.
void late_subscribe(Pair& p) {
  const auto message = offset_words(3000);
  const std::array<int, 4> delays{1, 6, 10, 20};
  struct Late {
    std::optional<brain::BrainClient> sender;
    std::uint64_t at_a = 0, at_b = 0;
    Clock::time_point sent;
    Received read, own;
  };
  std::array<Late, 4> lates;
  auto lc = open_client(p.b().proc);
  for (auto& l : lates) {
    const auto before = stream_ids(lc);
    l.sender.emplace(open_client(p.a().proc));
    const auto conn = dial(*l.sender, p.b().proc);
    l.at_a = open_stream(*l.sender, conn);
    send_whole(*l.sender, l.at_a, message);
    l.sent = Clock::now();
    l.at_b = find_new_stream(lc, before, sleep_for);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < lates.size(); ++i) {
    Late& l = lates[i];
    const auto at = l.sent + std::chrono::seconds(delays[i]);
    threads.emplace_back([&p, &l, at] {
      nap(at - Clock::now());
      try {
        auto rc = open_client(p.b().proc);
        l.read = read_one(rc, l.at_b, 3000, l.sent, 0, 20s);
      } catch (const Failed& f) {
        l.read.finish(f.what);
      }
    });
    // The sender's own subscriber, watched past the last reader.
    threads.emplace_back([&l] { l.own = read_one(*l.sender, l.at_a, 0, l.sent, 0, 30s); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < lates.size(); ++i)
    print_case("late-subscribe", fmt::format("+{} s: reader {}: {} | sender's own subscriber: {} B, {}",
                                             delays[i], lates[i].read.whole() ? "whole" : "NOT whole",
                                             lates[i].read.text(), lates[i].own.bytes, lates[i].own.end));
}

// Pulls into B of A's mind whose serve starts 1, 6 and 15 s after the request showed at A.
void late_serve(Pair& p) {
  const fs::path file = p.b().store->root() / "agents" / "soak-a" / "live-context.md";
  for (const int late : {1, 6, 15}) {
    provenance::VersionVector v;
    v.raise("aa", static_cast<std::uint64_t>(late));
    const std::string text = live_text(v, fmt::format("serve {} s late\n", late));
    write_mind(p.a(), "soak-a", text);
    const auto t0 = Clock::now();
    try {
      Link link;
      (void)pull(p, p.b(), {"a-soak-a"}, link, true, std::chrono::seconds(late));
      print_case("late-serve", fmt::format("+{} s: pull {} in {:.1f} s", late,
                                           read_text(file) == text ? "applied" : "ended but the file differs",
                                           secs_since(t0)));
    } catch (const Failed& f) {
      print_case("late-serve", fmt::format("+{} s: failed after {:.1f} s: {}", late, secs_since(t0), f.what));
    }
  }
}

// 100 requests on streams of one connection, each sent with finish; one serving client answers them one
// at a time, 100 ms each.
void queued_requests(Pair& p) {
  constexpr std::size_t COUNT = 100;
  constexpr std::size_t REQUEST = 256, ANSWER = 3000;
  const auto request = offset_words(REQUEST);
  const auto answer = offset_words(ANSWER);
  auto lc = open_client(p.b().proc);
  const auto before = stream_ids(lc);
  auto rq = open_client(p.a().proc);
  const auto conn = dial(rq, p.b().proc);
  const auto t0 = Clock::now();
  std::map<std::uint64_t, Received> answers;
  for (std::size_t i = 0; i < COUNT; ++i) {
    const auto id = open_stream(rq, conn);
    send_whole(rq, id, request);
    answers[id].total = ANSWER;
  }
  const double sent_s = secs_since(t0);
  auto reading = std::async(std::launch::async, [&] { read_offsets(rq, answers, t0, 0, 20s); });
  // The requests as the serving node lists them, oldest first.
  std::set<std::uint64_t> queued;
  const auto until = Clock::now() + STREAM_LOOK.limit;
  while (queued.size() < COUNT && Clock::now() < until) {
    for (const auto& row : net_streams(lc))
      if (!row.initiated_locally && before.count(row.stream_id) == 0) queued.insert(row.stream_id);
    if (queued.size() < COUNT) std::this_thread::sleep_for(STREAM_LOOK.poll);
  }
  auto server = open_client(p.b().proc);
  std::size_t served = 0, failed = 0;
  std::string first_error;
  for (const auto id : queued) {
    const auto got = read_one(server, id, REQUEST, t0, 0, 20s);
    std::string error;
    if (!got.whole()) {
      error = "request " + got.text();
    } else {
      std::this_thread::sleep_for(100ms);
      auto r = server.net_stream_send(id, answer, next_op(), true);
      if (!r) error = "answer: " + r.error().message;
    }
    if (error.empty()) {
      ++served;
    } else {
      ++failed;
      if (first_error.empty())
        first_error = fmt::format("stream {} at {:.1f} s: {}", id, secs_since(t0), error);
    }
  }
  const double served_s = secs_since(t0);
  reading.get();
  std::size_t whole = 0;
  double last = 0;
  std::string first_bad;
  for (const auto& [id, r] : answers) {
    if (r.whole()) {
      ++whole;
      last = std::max(last, r.last_s);
    } else if (first_bad.empty()) {
      first_bad = fmt::format("; first answer not whole: stream {}: {}", id, r.text());
    }
  }
  print_case(
      "queued-requests",
      fmt::format("{} requests sent by {:.1f} s, {} listed at the server, {} served {} failed by {:.1f} s{}; "
                  "answered whole at the requester: {} of {}, the last at {:.1f} s{}",
                  COUNT, sent_s, queued.size(), served, failed, served_s,
                  first_error.empty() ? "" : " (first failure " + first_error + ")", whole, COUNT, last,
                  first_bad));
}

// A request read to its end by one client that then leaves; another client answers it 6 s later.
void handover(Pair& p) {
  constexpr std::size_t REQUEST = 256, ANSWER = 3000;
  auto lc = open_client(p.b().proc);
  const auto before = stream_ids(lc);
  auto rq = open_client(p.a().proc);
  const auto conn = dial(rq, p.b().proc);
  const auto id = open_stream(rq, conn);
  send_whole(rq, id, offset_words(REQUEST));
  const auto t0 = Clock::now();
  auto answered = std::async(std::launch::async, [&] { return read_one(rq, id, ANSWER, t0, 0, 30s); });
  const auto at_b = find_new_stream(lc, before, sleep_for);
  Received first;
  {
    auto reader = open_client(p.b().proc);
    first = read_one(reader, at_b, REQUEST, t0, 0, 20s);
  }
  const double left_s = secs_since(t0);
  nap(6s);
  std::string sent = "answer sent";
  {
    auto other = open_client(p.b().proc);
    auto r = other.net_stream_send(at_b, offset_words(ANSWER), next_op(), true);
    if (!r) sent = "answer failed: " + r.error().message;
  }
  const double answer_s = secs_since(t0);
  const auto got = answered.get();
  // Past the grace the request is dropped unanswered: the requester must see an error, not an empty end.
  const bool error_seen = got.end.rfind("error ", 0) == 0;
  print_case("handover",
             fmt::format("first reader: request {}, left at {:.1f} s; second client at {:.1f} s: {}; "
                         "requester: {}, {}: {}",
                         first.whole() ? "whole" : "NOT whole: " + first.text(), left_s, answer_s, sent,
                         got.whole() ? "whole" : "NOT whole", error_seen ? "saw an error" : "saw NO error",
                         got.text()));
}

std::string conns_text(Pair& p);

// Over 16 MiB of messages nobody reads on a connection, then a request on it to a reader subscribed at
// once, answered; then a sync pull over a fresh dial (the flooding client still holds its connection).
void unread_then_request(Pair& p) {
  constexpr std::size_t MESSAGE = 3400 * KIB, COUNT = 6, REQUEST = 3000, ANSWER = 3000;
  auto la = open_client(p.a().proc);
  auto before = stream_ids(la);
  auto rq = open_client(p.b().proc);
  const auto conn = dial(rq, p.a().proc);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < COUNT; ++i) {
    const auto id = open_stream(rq, conn);
    if (!must(rq.net_stream_send(id, offset_words(MESSAGE), next_op(), false), "send"))
      fail("send: no reply");
    before.insert(find_new_stream(la, before, sleep_for));
  }
  const double flooded_s = secs_since(t0);
  const auto id = open_stream(rq, conn);
  const auto t1 = Clock::now();
  send_whole(rq, id, offset_words(REQUEST));
  const auto at_a = find_new_stream(la, before, sleep_for);
  auto server = open_client(p.a().proc);
  const auto request = read_one(server, at_a, REQUEST, t1, 0, 8s);
  std::string sent = "answer sent";
  if (auto r = server.net_stream_send(at_a, offset_words(ANSWER), next_op(), true); !r)
    sent = "answer failed: " + r.error().message;
  const auto answer = read_one(rq, id, ANSWER, t1, 0, 8s);
  print_case(
      "unread-then-request",
      fmt::format("{} x {} KiB unread by {:.1f} s; request at the server {}: {}; {}; answer {} within 1 s: "
                  "{}",
                  COUNT, MESSAGE / KIB, flooded_s, request.whole() ? "whole" : "NOT whole", request.text(),
                  sent, answer.whole() && answer.last_s < 1 ? "whole" : "NOT whole", answer.text()));
  const fs::path file = p.b().store->root() / "agents" / "soak-a" / "live-context.md";
  provenance::VersionVector v;
  v.raise("aa", 1);
  const std::string text = live_text(v, "pulled beside unread messages\n");
  write_mind(p.a(), "soak-a", text);
  const auto t2 = Clock::now();
  try {
    Link link;
    (void)pull(p, p.b(), {"a-soak-a"}, link, true);
    print_case("unread-then-request",
               fmt::format("pull over a fresh dial {} in {:.1f} s ({})",
                           read_text(file) == text ? "applied" : "ended but the file differs", secs_since(t2),
                           conns_text(p)));
  } catch (const Failed& f) {
    print_case("unread-then-request",
               fmt::format("pull over a fresh dial failed after {:.1f} s: {}", secs_since(t2), f.what));
  }
}

// The peer's streams `c` lists that are not among `known`.
std::vector<msg::NetStreamInfo> new_rows(brain::BrainClient& c, const std::set<std::uint64_t>& known) {
  std::vector<msg::NetStreamInfo> out;
  for (auto& r : net_streams(c))
    if (!r.initiated_locally && known.count(r.stream_id) == 0) out.push_back(std::move(r));
  return out;
}

// A stream of the peer, not among `known`, that `c` lists as finished by the peer, once it shows within
// `limit`.
std::optional<std::uint64_t> finished_request(brain::BrainClient& c, const std::set<std::uint64_t>& known,
                                              Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    for (const auto& r : new_rows(c, known))
      if (r.finished) return r.stream_id;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(STREAM_LOOK.poll);
  }
}

// `count` messages of `size` bytes that nobody reads, sent by one client of a on its connection to b;
// then another client of a dials b and sends a 3,000-byte request to a reader at b subscribed at once:
// how long until its answer is back. Then a sync pull into a over a fresh dial, and last a request by the
// first client on its own stuffed connection.
void unread_beside(Pair& p, const std::string& name, std::size_t count, std::size_t size) {
  constexpr std::size_t REQUEST = 3000, ANSWER = 3000;
  constexpr auto WAIT = 10s;
  auto lb = open_client(p.b().proc);
  std::set<std::uint64_t> known = stream_ids(lb);
  auto stuffer = open_client(p.a().proc);
  const auto stuffed = dial(stuffer, p.b().proc);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = open_stream(stuffer, stuffed);
    if (!must(stuffer.net_stream_send(id, offset_words(size), next_op(), false), "send"))
      fail("send: no reply");
  }
  // Until b lists every message, or the listing stops growing for 2 s.
  std::size_t listed = 0;
  auto grew = Clock::now();
  while (listed < count && Clock::now() - grew < 2s && Clock::now() - t0 < 30s) {
    std::this_thread::sleep_for(STREAM_LOOK.poll);
    if (const auto n = new_rows(lb, known).size(); n != listed) {
      listed = n;
      grew = Clock::now();
    }
  }
  for (const auto& r : new_rows(lb, known)) known.insert(r.stream_id);
  print_case(name, fmt::format("{} x {} KiB unread sent by one client of a, b lists {} of them by {:.1f} s",
                               count, size / KIB, listed, secs_since(t0)));

  auto rq = open_client(p.a().proc);
  const auto conn = dial(rq, p.b().proc);
  const auto t1 = Clock::now();
  const auto ask = open_stream(rq, conn);
  send_whole(rq, ask, offset_words(REQUEST));
  const auto at_b = finished_request(lb, known, WAIT);
  if (!at_b) {
    print_case(name, fmt::format("another client's request (connection {}{}): not at b within {:.0f} s", conn,
                                 conn == stuffed ? ", the stuffed one" : "", secs_since(t1)));
  } else {
    known.insert(*at_b);
    auto server = open_client(p.b().proc);
    const auto request = read_one(server, *at_b, REQUEST, t1, 0, WAIT);
    std::string sent = "answer sent";
    if (auto r = server.net_stream_send(*at_b, offset_words(ANSWER), next_op(), true); !r)
      sent = "answer failed: " + r.error().message;
    const auto answer = read_one(rq, ask, ANSWER, t1, 0, WAIT);
    print_case(
        name,
        fmt::format("another client's request (connection {}{}): {} at b; {}; answer {} back in {:.2f} s",
                    conn, conn == stuffed ? ", the stuffed one" : "",
                    request.whole() ? "whole" : "NOT whole: " + request.text(), sent,
                    answer.whole() ? "whole" : "NOT whole: " + answer.text(), answer.last_s));
  }

  const fs::path file = p.a().store->root() / "agents" / "soak-b" / "live-context.md";
  provenance::VersionVector v;
  v.raise("bb", 1);
  const std::string text = live_text(v, "pulled beside unread messages\n");
  write_mind(p.b(), "soak-b", text);
  const auto t2 = Clock::now();
  try {
    Link link;
    (void)pull(p, p.a(), {"a-soak-b"}, link, true);
    print_case(name, fmt::format("pull into a over a fresh dial {} in {:.1f} s ({})",
                                 read_text(file) == text ? "applied" : "ended but the file differs",
                                 secs_since(t2), conns_text(p)));
  } catch (const Failed& f) {
    print_case(
        name, fmt::format("pull into a over a fresh dial failed after {:.1f} s: {}", secs_since(t2), f.what));
  }

  // The stuffed connection's own streams still hold its window. The pull's streams are known by now.
  for (const auto& r : new_rows(lb, known)) known.insert(r.stream_id);
  const auto t3 = Clock::now();
  const auto own = open_stream(stuffer, stuffed);
  std::string own_sent = "sent";
  if (auto r = stuffer.net_stream_send(own, offset_words(REQUEST), next_op(), true); !r)
    own_sent = "send failed: " + r.error().message;
  const auto own_at_b = finished_request(lb, known, WAIT);
  print_case(name,
             fmt::format("the first client's request on its own connection: {}; {} at b within {:.1f} s",
                         own_sent, own_at_b ? "whole" : "not", secs_since(t3)));
}

// The connections each node holds, and its RSS.
std::string conns_text(Pair& p) {
  std::string t;
  for (auto& s : p.side) {
    try {
      auto c = open_client(s.proc);
      t += fmt::format(" {} {}", s.proc.tag, net_status(c).conn_count);
    } catch (const Failed& f) {
      t += fmt::format(" {}: {}", s.proc.tag, f.what);
    }
  }
  return fmt::format("conns{}, rss a {:.1f} b {:.1f} MiB", t, proc_stats(p.a().proc.pid).rss_mib,
                     proc_stats(p.b().proc.pid).rss_mib);
}

// The dialling client sends `total` bytes in 1 MiB sends (each confirmed, the last with finish) and leaves;
// the reader subscribes `late` after it left, or, with none, as soon as the stream shows, reading at
// `rate` bytes a second (0: as fast as it can).
void dialler_sends(Pair& p, const std::string& name, std::size_t total, std::optional<Clock::duration> late,
                   std::size_t rate) {
  const auto data = offset_words(total);
  auto lc = open_client(p.b().proc);
  const auto before = stream_ids(lc);
  const auto t0 = Clock::now();
  std::atomic<bool> sender_ended{false};
  Clock::time_point left;  // set by the sender before its future is ready
  auto sending = std::async(std::launch::async, [&] {
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag.store(true); }
    } ended{sender_ended};
    Sends s;
    {
      auto sc = open_sender(p.a().proc);
      const auto conn = dial(sc, p.b().proc);
      s = send_offsets(sc, open_stream(sc, conn), data, MIB, t0);
    }
    left = Clock::now();
    return s;
  });
  std::uint64_t at_b = 0;
  try {
    at_b = find_new_stream(lc, before, [&](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      return sender_ended.load();
    });
  } catch (const Failed& f) {
    const auto s = sending.get();
    fail(f.what + "; " + s.text());
  }
  std::string wait_note;
  if (late) {
    const auto s = sending.get();
    print_case(name, fmt::format("sender left at {:.2f} s: {}", secs_between(t0, left), s.text()));
    nap(left + *late - Clock::now());
    wait_note = fmt::format("subscribed at {:.1f} s ({} then), ", secs_since(t0), conns_text(p));
  }
  auto rc = open_direct(p.b().proc);
  const auto sub_s = secs_since(t0);
  const auto got = read_one(rc, at_b, total, t0, rate);
  const double dur = got.last_s >= 0 ? got.last_s - sub_s : 0;
  if (!late) {
    const auto s = sending.get();
    print_case(name, fmt::format("sender left at {:.2f} s: {}", secs_between(t0, left), s.text()));
  }
  const std::string pace =
      dur >= 1 ? fmt::format(" ({:.0f} KiB/s)", static_cast<double>(got.bytes) / KIB / dur) : std::string();
  print_case(name, fmt::format("reader {}{}: {}; read for {:.2f} s{}; {} at the end", wait_note,
                               got.whole() ? "whole" : "NOT whole", got.text(), dur, pace, conns_text(p)));
}

// A request from B, sent with finish, answered by A with 4 MiB in 1 MiB sends; the first reader at B takes
// about 200 KiB of the answer, stops reading while the rest arrives (up to 5 s, and 1 s more) and dies (its
// socket closes with the rest unread); a second reader subscribes 8 s later: it must get all of it, with no
// hole.
void leaving_reader(Pair& p) {
  constexpr std::size_t REQUEST = 256, TOTAL = 4 * MIB, FIRST = 200 * KIB;
  const auto answer = offset_words(TOTAL);
  auto la = open_client(p.a().proc);
  const auto before = stream_ids(la);
  auto rq = open_client(p.b().proc);
  const auto stream = open_stream(rq, dial(rq, p.a().proc));
  send_whole(rq, stream, offset_words(REQUEST));
  const auto t0 = Clock::now();
  const auto at_a = find_new_stream(la, before, sleep_for);
  auto server = open_sender(p.a().proc);
  const auto request = read_one(server, at_a, REQUEST, t0, 0, 20s);
  if (!request.whole()) fail("the request at A: " + request.text());
  auto answering =
      std::async(std::launch::async, [&] { return send_offsets(server, at_a, answer, MIB, t0); });
  Received first;
  first.total = TOTAL;
  bool answered = false;
  {
    auto rc = open_direct(p.b().proc);
    if (auto s = rc.net_stream_subscribe(stream, 0); !s)
      fail("first reader's subscribe: " + s.error().message);
    while (first.bytes < FIRST && !first.ended) {
      auto ev = rc.next_event_until(Clock::now() + READ_IDLE);
      if (!ev) {
        first.finish("read failed: " + ev.error().message);
      } else if (ev->is<brain::StreamChunk>()) {
        first.take(ev->as<brain::StreamChunk>().data, secs_since(t0));
      } else if (ev->is<msg::NetStreamEof>()) {
        first.finish("eof");
      } else if (ev->is<brain::BrainEvent::Error>()) {
        first.finish("error " + ev->as<brain::BrainEvent::Error>().message);
      }
    }
    // It stops reading while the rest of the answer arrives, then dies.
    answered = answering.wait_for(5s) == std::future_status::ready;
    nap(1s);
  }
  const double left_s = secs_since(t0);
  nap(8s);
  auto rc = open_direct(p.b().proc);
  const auto sub_s = secs_since(t0);
  const auto second = read_one(rc, stream, TOTAL, t0);
  const auto sends = answering.get();
  print_case("leaving-reader", fmt::format("answer: {}", sends.text()));
  print_case("leaving-reader",
             fmt::format("first reader: {} read, {} B arrived, {}, left at {:.2f} s, the answer {}",
                         size_text(first.intact), first.bytes, first.holes == 0 ? "no hole" : "HOLES", left_s,
                         answered ? "all sent by then" : "still being sent then"));
  print_case("leaving-reader",
             fmt::format("second reader subscribed at {:.1f} s: {}: {}; {} at the end", sub_s,
                         second.whole() ? "whole" : "NOT whole", second.text(), conns_text(p)));
}

// A's client dials its own node's loopback connection and opens a stream on it: the near end (the id)
// and the far end (registered first, the id before it).
std::pair<std::uint64_t, std::uint64_t> loopback_stream(brain::BrainClient& c) {
  must(c.send("net-dial-loopback", json::Value()), "net-dial-loopback");
  std::uint64_t conn = 0;
  await_event(c, "net-dial-loopback", [&](brain::BrainEvent& ev) {
    if (!ev.is<brain::BrainEvent::NetDialed>()) return false;
    conn = ev.as<brain::BrainEvent::NetDialed>().conn_id;
    return true;
  });
  const std::uint64_t near = open_stream(c, conn);
  return {near, near - 1};
}

// One send, confirmed or failed; its text either way.
std::string send_text(brain::BrainClient& c, std::uint64_t stream, std::span<const std::uint8_t> data,
                      bool finish, Clock::time_point t0, bool& ok) {
  const auto began = Clock::now();
  auto r = c.net_stream_send(stream, data, next_op(), finish);
  ok = r && *r;
  const std::string what = ok ? std::string("confirmed") : r ? std::string("no reply") : r.error().message;
  return fmt::format("{}{} at {:.1f} s after {:.1f} s: {}", size_text(data.size()),
                     finish ? " with finish" : "", secs_since(t0), secs_since(began), what);
}

// A sends 10 MiB, then 1 MiB with finish, on a stream to B whose reader stays away for 12 s: the finish
// fails on the op bound; the reader must get the 10 MiB and a reset, none of the finish's bytes and no
// normal end; a send after the failure must fail too.
void gave_up(Pair& p) {
  constexpr std::size_t FIRST = 10 * MIB, FINISH = MIB;
  const auto data = offset_words(FIRST + FINISH + KIB);
  auto lb = open_client(p.b().proc);
  const auto before = stream_ids(lb);
  auto sc = open_sender(p.a().proc);
  const auto stream = open_stream(sc, dial(sc, p.b().proc));
  const auto t0 = Clock::now();
  const std::span<const std::uint8_t> all(data);
  bool ok = false;
  print_case("gave-up", "send 1: " + send_text(sc, stream, all.subspan(0, FIRST), false, t0, ok));
  print_case("gave-up", "send 2: " + send_text(sc, stream, all.subspan(FIRST, FINISH), true, t0, ok));
  const bool finish_ok = ok;
  print_case("gave-up", "send 3: " + send_text(sc, stream, all.subspan(FIRST + FINISH, KIB), true, t0, ok));
  const bool later_ok = ok;
  const auto at_b = find_new_stream(lb, before, sleep_for);
  nap(t0 + 12s - Clock::now());
  auto rc = open_direct(p.b().proc);
  const auto sub_s = secs_since(t0);
  const auto got = read_one(rc, at_b, FIRST, t0);
  const bool reset = !got.eof && got.end.find("reset") != std::string::npos;
  print_case("gave-up", fmt::format("reader subscribed at {:.1f} s: {}", sub_s, got.text()));
  print_case("gave-up",
             fmt::format("{}: finish {}, later send {}, {} B of the failed send delivered, {}",
                         !finish_ok && !later_ok && got.bytes == FIRST && got.intact == FIRST && reset
                             ? "as it should"
                             : "NOT as it should",
                         finish_ok ? "CONFIRMED" : "failed", later_ok ? "CONFIRMED" : "failed",
                         got.bytes > FIRST ? got.bytes - FIRST : 0,
                         reset     ? "then a reset"
                         : got.eof ? "then a NORMAL END"
                                   : "then NO RESET"));
}

// 64 MiB in 4 MiB sends on A's loopback connection, its far end read at 256 KiB/s from the start: no send
// may fail, and the reader gets every byte.
void loopback_256k(Pair& p) {
  constexpr std::size_t TOTAL = 64 * MIB;
  const auto data = offset_words(TOTAL);
  auto sc = open_sender(p.a().proc);
  const auto [near, far] = loopback_stream(sc);
  const auto t0 = Clock::now();
  // A copy of the binding: clang 14 cannot capture a structured binding.
  auto sending =
      std::async(std::launch::async, [&, sid = near] { return send_offsets(sc, sid, data, 4 * MIB, t0); });
  auto rc = open_direct(p.a().proc);
  const auto got = read_one(rc, far, TOTAL, t0, 256 * KIB);
  const auto sends = sending.get();
  const double dur = got.last_s >= 0 ? got.last_s - std::max(0.0, got.first_s) : 0;
  print_case("loopback-256k", sends.text());
  print_case("loopback-256k", fmt::format("reader {}: {}; read for {:.1f} s ({:.0f} KiB/s)",
                                          got.whole() ? "whole" : "NOT whole", got.text(), dur,
                                          dur > 0 ? static_cast<double>(got.bytes) / KIB / dur : 0.0));
}

// A stream on A's loopback connection that nobody reads, sent 1 MiB at a time until a send fails on the
// op bound; then a reader subscribes: it must get every confirmed byte and an end with an error; then
// both records must go.
void loopback_abandoned(Pair& p) {
  constexpr std::size_t TOTAL = 64 * MIB;
  const auto data = offset_words(TOTAL);
  auto sc = open_sender(p.a().proc);
  const auto [near, far] = loopback_stream(sc);
  const auto t0 = Clock::now();
  const std::span<const std::uint8_t> all(data);
  std::size_t confirmed = 0;
  std::string failure;
  for (std::size_t n = 1; confirmed < TOTAL && failure.empty(); ++n) {
    bool ok = false;
    const std::string t = send_text(sc, near, all.subspan(confirmed, MIB), false, t0, ok);
    if (ok) {
      confirmed += MIB;
    } else {
      failure = fmt::format("send {}: {}", n, t);
    }
  }
  print_case("loopback-abandoned", fmt::format("{} confirmed; {}", size_text(confirmed),
                                               failure.empty() ? "no send failed" : failure));
  bool later_ok = false;
  print_case("loopback-abandoned",
             "a later send: " + send_text(sc, near, all.subspan(confirmed, KIB), true, t0, later_ok));
  Received got;
  {
    // The reader leaves once it had the end.
    auto rc = open_direct(p.a().proc);
    got = read_one(rc, far, TOTAL, t0, 0, 20s);
  }
  const bool error_end = !got.eof && got.end.find("error") != std::string::npos;
  print_case("loopback-abandoned",
             fmt::format("reader: {} B of {} confirmed in place; {}", got.intact, confirmed, got.text()));
  // The records go once their reader left and the grace passed.
  auto lc = open_client(p.a().proc);
  const auto ended_at = Clock::now();
  std::set<std::uint64_t> left = stream_ids(lc);
  while ((left.count(near) != 0 || left.count(far) != 0) && Clock::now() - ended_at < 30s) {
    nap(500ms);
    left = stream_ids(lc);
  }
  const bool gone = left.count(near) == 0 && left.count(far) == 0;
  print_case("loopback-abandoned",
             fmt::format("{}: reader {}, later send {}; records {}",
                         error_end && got.intact == confirmed && !later_ok && gone ? "as it should"
                                                                                   : "NOT as it should",
                         error_end ? "ended with an error"
                         : got.eof ? "got a NORMAL END"
                                   : "got NO END",
                         later_ok ? "CONFIRMED" : "failed",
                         gone ? fmt::format("gone {:.1f} s after the end", secs_since(ended_at))
                              : "STILL THERE after 30 s"));
}

struct BoundsCase {
  const char* name;
  const char* what;
  std::function<void(Pair&)> run;
};

const std::vector<BoundsCase>& bounds_cases() {
  static const std::vector<BoundsCase> cases{
      {"late-subscribe", "3,000 B with finish, subscribed 1, 6, 10, 20 s later", late_subscribe},
      {"late-serve", "a sync pull served 1, 6, 15 s after its request arrived", late_serve},
      {"queued-requests", "100 requests queued for one server taking 100 ms each", queued_requests},
      {"handover", "a request read by a client that leaves, answered by another 6 s later", handover},
      {"leaving-reader", "a 4 MiB answer whose first reader takes 200 KiB and dies, the next comes 8 s later",
       leaving_reader},
      {"unread-then-request", "16+ MiB unread on a connection, then a request on it and a sync pull",
       unread_then_request},
      {"unread-beside-32x1m", "32 x 1 MiB unread by one client, then another client's request and a pull",
       [](Pair& p) { unread_beside(p, "unread-beside-32x1m", 32, MIB); }},
      {"unread-beside-16x3.4m", "16 x 3.4 MiB unread by one client, then another client's request and a pull",
       [](Pair& p) { unread_beside(p, "unread-beside-16x3.4m", 16, 3400 * KIB); }},
      {"unread-beside-64x1m", "64 x 1 MiB unread by one client, then another client's request and a pull",
       [](Pair& p) { unread_beside(p, "unread-beside-64x1m", 64, MIB); }},
      {"dialler-left", "8 MiB in 1 MiB sends, the dialler leaves, the reader subscribes 40 s later",
       [](Pair& p) { dialler_sends(p, "dialler-left", 8 * MIB, 40s, 0); }},
      {"read-64k", "16 MiB in 1 MiB sends read at 64 KiB/s from the start",
       [](Pair& p) { dialler_sends(p, "read-64k", 16 * MIB, std::nullopt, 64 * KIB); }},
      {"read-512k", "64 MiB in 1 MiB sends read at 512 KiB/s from the start",
       [](Pair& p) { dialler_sends(p, "read-512k", 64 * MIB, std::nullopt, 512 * KIB); }},
      {"read-256k", "64 MiB in 1 MiB sends read at 256 KiB/s from the start",
       [](Pair& p) { dialler_sends(p, "read-256k", 64 * MIB, std::nullopt, 256 * KIB); }},
      {"gave-up", "10 MiB then 1 MiB with finish, the reader away 12 s", gave_up},
      {"loopback-256k", "64 MiB in 4 MiB sends on the loopback connection read at 256 KiB/s", loopback_256k},
      {"loopback-abandoned", "a loopback stream nobody reads until a send fails, then read",
       loopback_abandoned},
  };
  return cases;
}

// Stops both nodes of a pair whichever way its run ends.
struct StopNodes {
  Pair& p;
  ~StopNodes() {
    for (auto& s : p.side) stop_node(s.proc);
  }
};

void start_pair(Pair& p, const fs::path& dir) {
  const std::string seed = random_seed_hex();
  p.a().proc = spawn_node('a', dir / "a", seed);
  p.b().proc = spawn_node('b', dir / "b", seed);
  join(p);
}

// Each case on a pair of nodes of its own, so none inherits another's records or connections.
void run_bounds(const Options& o, const fs::path& dir) {
  bool any = false;
  for (const auto& c : bounds_cases()) {
    if (g_stop.load()) break;
    if (!o.only.empty() && o.only != c.name) continue;
    any = true;
    Pair p;
    StopNodes stop{p};
    const auto t0 = Clock::now();
    try {
      start_pair(p, dir / c.name);
      fmt::print("== {}: {} (nodes a pid {}, b pid {})\n", c.name, c.what, p.a().proc.pid, p.b().proc.pid);
      std::fflush(stdout);
      c.run(p);
    } catch (const Failed& f) {
      print_case(c.name, "failed: " + f.what);
    }
    print_case(c.name, fmt::format("case took {:.1f} s", secs_since(t0)));
  }
  if (!any) fmt::print("no case named {}\n", o.only);
}

// ---- Subnets of more nodes: pulls into one store from several peers, and power cuts under a pull ----

// A node of a subnet of several, as the driver holds it.
struct Member {
  NodeProc proc;
  std::optional<contextstore::ContextStore> store;
  share::SyncGate gate;  // what this node serves: every mind of the run, to any member
  std::mutex store_mu;   // the driver's own writes into the store
  fs::path scratch() const { return proc.dir / "scratch"; }
};

struct StopMembers {
  std::vector<std::unique_ptr<Member>>& m;
  ~StopMembers() {
    for (auto& n : m) stop_node(n->proc);
  }
};

void learn_member(Member& m) {
  if (!m.store) m.store.emplace(must(contextstore::ContextStore::open(m.proc.dir / "store"), "open store"));
  auto c = open_client(m.proc);
  auto st = net_status(c);
  if (!st.node_id_hex) fail("node has no id");
  m.proc.id_hex = *st.node_id_hex;
  m.proc.addr = st.addr;
  std::error_code ec;
  fs::create_directories(m.scratch(), ec);
}

// Every member serves `minds` to every other member.
void member_gates(std::vector<std::unique_ptr<Member>>& ms, const std::vector<std::string>& minds) {
  for (auto& m : ms) {
    m->gate = share::SyncGate{};
    m->gate.subnets = {{SUBNET, false}};
    for (auto& o : ms) {
      if (o != m) m->gate.roster.record_member(SUBNET, o->proc.id_hex, "peer", "", std::nullopt, "", 1);
    }
    for (const auto& mind : minds) m->gate.policy.sync_to(mind, {SUBNET});
  }
}

// One pull into `req`'s store from `srv`, on a fresh client and dial; the store is not locked here.
sync::SyncPullReport member_pull(Member& req, Member& srv, const std::vector<std::string>& refs) {
  auto rc = open_client(req.proc);
  const std::uint64_t conn = dial(rc, srv.proc);
  auto sc = open_client(srv.proc);
  syncdrive::ServeOptions so;
  so.request_wait = std::chrono::duration_cast<std::chrono::milliseconds>(REPLY_WAIT);
  auto done = pullserve::pull_and_serve(
      sc,
      [&] {
        syncdrive::PullOptions o;
        o.idle_limit = std::chrono::duration_cast<std::chrono::milliseconds>(REPLY_WAIT);
        return syncdrive::sync_pull(rc, conn, refs, next_op(), *req.store, req.scratch(), o);
      },
      *srv.store, srv.gate, srv.scratch(), so, STREAM_LOOK);
  if (!done.report) fail("pull: " + done.report.error().message);
  if (!done.outcome) fail("serve: " + done.outcome.error().message);
  return std::move(*done.report);
}

// Text of `kib` KiB that git cannot squeeze much, with a version header.
std::string big_text(const std::string& node, std::uint64_t version, std::size_t kib) {
  provenance::VersionVector v;
  v.raise(node, version);
  std::string body;
  body.reserve(kib * 1024 + 64);
  std::uint64_t x = std::hash<std::string>{}(node) ^ (version * 0x9e3779b97f4a7c15ULL);
  while (body.size() < kib * 1024) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>('a' + ((x >> (8 * i)) & 0xff) % 26));
    if (body.size() % 100 == 0) body.push_back('\n');
  }
  return live_text(v, body);
}

void write_member(Member& m, const std::string& mind, const std::string& text) {
  std::lock_guard lock(m.store_mu);
  const fs::path path = must(m.store->agent_context_path(mind), "context path");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fail("write " + path.string());
  (void)must(m.store->commit_agent(mind, "write"), "commit");
}

std::string worktree_status(const fs::path& worktree) {
  auto out = gitrun::run_git({"status", "--porcelain", "--untracked-files=all"}, worktree, std::nullopt);
  return out ? out->stdout : out.error().message;
}

void run_fanin(const Options& o, const fs::path& dir) {
  const int rounds = o.count < 0 ? 10 : o.count;
  const std::size_t kib = o.kib == 0 ? 1024 : o.kib;
  constexpr int PEERS = 4;
  const std::string seed = random_seed_hex();
  std::vector<std::unique_ptr<Member>> ms;
  StopMembers stop{ms};
  for (int k = 0; k <= PEERS; ++k) {
    ms.push_back(std::make_unique<Member>());
    const char tag = static_cast<char>('a' + k);
    ms.back()->proc = spawn_node(tag, dir / std::string(1, tag), seed);
    learn_member(*ms.back());
  }
  std::vector<std::string> minds{"fan-shared"}, refs{"a-fan-shared"};
  for (int k = 1; k <= PEERS; ++k) {
    minds.push_back(fmt::format("fan-{}", k));
    refs.push_back(fmt::format("a-fan-{}", k));
  }
  member_gates(ms, minds);
  Member& a = *ms[0];
  fmt::print("fanin: node a pulls from {} peers at once, {} rounds, minds of {} KiB\n", PEERS, rounds, kib);
  std::fflush(stdout);
  std::uint64_t ok = 0, failed = 0, equal = 0, compared = 0;
  std::string first_error;
  for (int round = 1; round <= rounds && !g_stop.load(); ++round) {
    std::map<std::string, std::string> written;
    for (int k = 1; k <= PEERS; ++k) {
      const std::string mind = fmt::format("fan-{}", k);
      written[mind] = big_text(std::string(1, ms[k]->proc.tag), round, kib);
      write_member(*ms[k], mind, written[mind]);
    }
    written["fan-shared"] = big_text("s", round, kib);
    write_member(*ms[1], "fan-shared", written["fan-shared"]);
    for (int k = 2; k <= PEERS; ++k) (void)member_pull(*ms[k], *ms[1], {"a-fan-shared"});
    const auto t0 = Clock::now();
    std::vector<std::future<std::optional<std::string>>> pulls;
    std::vector<double> took(PEERS, 0);
    for (int k = 1; k <= PEERS; ++k) {
      pulls.push_back(std::async(std::launch::async, [&, k]() -> std::optional<std::string> {
        try {
          (void)member_pull(a, *ms[k], refs);
          took[k - 1] = secs_since(t0);
          return std::nullopt;
        } catch (const Failed& f) {
          return f.what;
        }
      }));
    }
    int round_failed = 0;
    for (auto& f : pulls) {
      if (auto e = f.get()) {
        ++round_failed;
        if (first_error.empty()) first_error = fmt::format("round {}: {}", round, *e);
      }
    }
    ok += PEERS - round_failed;
    failed += round_failed;
    int round_equal = 0;
    for (const auto& [mind, text] : written) {
      ++compared;
      if (read_text(a.store->root() / "agents" / mind / "live-context.md") == text) {
        ++equal;
        ++round_equal;
      }
      const std::string status = worktree_status(a.store->root() / "agents" / mind);
      if (!status.empty() && first_error.empty())
        first_error = fmt::format("round {}: {} left {}", round, mind, status);
    }
    fmt::print("round {:>2}: {} pulls ok, {} failed, slowest {:.2f} s, {} of {} files equal\n", round,
               PEERS - round_failed, round_failed, *std::max_element(took.begin(), took.end()), round_equal,
               written.size());
    std::fflush(stdout);
  }
  fmt::print("fanin: {} of {} pulls ok, {} of {} files byte-equal to their writer's\n", ok, ok + failed,
             equal, compared);
  if (!first_error.empty()) fmt::print("first failure: {}\n", first_error);
}

// ---- Power cuts ----

// A /proc file's text; empty once its process went.
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string text = read_proc("/proc/" + name + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::atoi(name.c_str())));
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Puller mode: one pull into the store at STORE from the node at ADDR, through the broker SOCK.
int run_puller(int argc, char** argv) {
  if (argc != 8) return 2;
  const std::string sock = argv[2], addr_text = argv[3], store_dir = argv[4], scratch = argv[5],
                    mind = argv[6];
  const std::uint64_t op = std::strtoull(argv[7], nullptr, 10);
  auto store = contextstore::ContextStore::open(store_dir);
  if (!store) return 3;
  auto c = brain::BrainClient::connect(sock);
  if (!c) return 4;
  c->start_reader_thread();
  c->set_reply_timeout(REPLY_WAIT);
  auto addr = json::parse(addr_text);
  if (!addr) return 5;
  auto dialed = c->net_dial(std::move(*addr), std::nullopt);
  if (!dialed) return 6;
  auto got = syncdrive::sync_pull(*c, dialed->conn_id, {"a-" + mind}, op, *store, scratch);
  std::printf("%s\n", got ? "pulled" : ("failed " + got.error().message).c_str());
  std::fflush(stdout);
  std::_Exit(got ? 0 : 1);
}

std::vector<std::string> store_leftovers(const fs::path& root, const fs::path& scratch) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() == ".lock" || name.starts_with("tmp_") || name.starts_with(".kiv-merge-"))
      found.push_back(fs::relative(it->path(), root).string());
    if (it->path().parent_path().filename() == "kiv-merging") found.push_back(name);
  }
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec))
    found.push_back("scratch/" + it->path().filename().string());
  return found;
}

void run_cut(const Options& o, const fs::path& dir) {
  const int cuts = o.count < 0 ? 5 : o.count;
  const std::size_t kib = o.kib == 0 ? 16384 : o.kib;
  const std::string seed = random_seed_hex();
  std::vector<std::unique_ptr<Member>> ms;
  StopMembers stop{ms};
  for (char tag : {'a', 'b'}) {
    ms.push_back(std::make_unique<Member>());
    ms.back()->proc = spawn_node(tag, dir / std::string(1, tag), seed);
    learn_member(*ms.back());
  }
  Member& a = *ms[0];
  Member& b = *ms[1];
  member_gates(ms, {"cut"});
  fmt::print("cut: node a (pid {}) pulls a mind of {} KiB from b in a puller process; {} cuts\n", a.proc.pid,
             kib, cuts);
  std::fflush(stdout);
  std::uint64_t version = 1;
  write_member(b, "cut", big_text("b", version, kib));
  (void)member_pull(a, b, {"a-cut"});
  int applied = 0, clean = 0, hit = 0, pulls = 0;
  // Each moment until it had `cuts` cuts (a cut planned past the moment's end is a miss, tried again).
  int made[2] = {0, 0};
  std::string previous = big_text("b", version, kib);
  for (int k = 0; k < 8 * cuts && !g_stop.load() && made[1] < cuts; ++k) {
    const bool in_merge = made[0] < cuts;
    const std::string words = in_merge ? " merge --ff-only " : " index-pack ";
    const std::string text = big_text("b", ++version, kib);
    write_member(b, "cut", text);
    // The puller, as a process of its own, its pull served here.
    auto sc = open_client(b.proc);
    const auto before = stream_ids(sc);
    const std::string addr_text = b.proc.addr.dump();
    const std::string op = std::to_string(next_op());
    int outp[2];
    if (::pipe2(outp, O_CLOEXEC) != 0) fail("pipe");
    const pid_t puller = ::fork();
    if (puller < 0) fail("fork");
    if (puller == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(outp[1], STDOUT_FILENO);
      const std::string store_dir = (a.proc.dir / "store").string(), scratch = a.scratch().string();
      ::execl("/proc/self/exe", "kiv-bench-soak", "puller", a.proc.name.c_str(), addr_text.c_str(),
              store_dir.c_str(), scratch.c_str(), "cut", op.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(outp[1]);
    std::atomic<bool> puller_done{false};
    auto found = pullserve::wait_new_stream(sc, before, STREAM_LOOK, [&](std::chrono::milliseconds d) {
      nap(d);
      return puller_done.load();
    });
    if (!found) fail("the puller's stream never showed: " + found.error().message);
    syncdrive::ServeOptions so;
    so.request_wait = std::chrono::duration_cast<std::chrono::milliseconds>(REPLY_WAIT);
    auto served = syncdrive::serve_sync_pull(sc, found->stream_id, found->remote_id_hex, 0, *b.store, b.gate,
                                             b.scratch(), so);
    if (!served) fail("serve: " + served.error().message);
    // Watch for the moment, then cut a random time into it.
    // A merge is cut while git writes the file: a random 0-20 ms after the file it replaces is gone. An
    // import is cut a random 0-300 ms into its index-pack.
    const fs::path live = a.proc.dir / "store" / "agents" / "cut" / "live-context.md";
    struct stat before_st {};
    (void)::stat(live.c_str(), &before_st);
    const auto replaced = [&] {
      struct stat st {};
      return ::stat(live.c_str(), &st) != 0 || st.st_ino != before_st.st_ino;
    };
    std::optional<Clock::time_point> seen, writing;
    const auto delay = std::chrono::microseconds(std::rand() % (in_merge ? 20000 : 300000));
    bool cut = false;
    const auto give_up = Clock::now() + 60s;
    while (Clock::now() < give_up) {
      int st = 0;
      if (::waitpid(puller, &st, WNOHANG) == puller) break;
      if (!seen) {
        for (pid_t d : descendants(puller)) {
          std::string cmdline = read_proc("/proc/" + std::to_string(d) + "/cmdline");
          std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
          if (cmdline.find(words) != std::string::npos) {
            seen = Clock::now();
            break;
          }
        }
      } else if (in_merge && !writing) {
        if (replaced()) writing = Clock::now();
      } else if (Clock::now() >= (in_merge ? *writing : *seen) + delay) {
        ::kill(puller, SIGSTOP);
        ::kill(a.proc.pid, SIGKILL);
        for (int pass = 0; pass < 3; ++pass) {
          for (pid_t d : descendants(puller)) {
            ::kill(-d, SIGKILL);
            ::kill(d, SIGKILL);
          }
        }
        ::kill(puller, SIGKILL);
        cut = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    ::close(outp[0]);
    int st = 0;
    (void)::waitpid(puller, &st, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (cut) {
      ++hit;
      ++made[in_merge ? 0 : 1];
      (void)::waitpid(a.proc.pid, &st, 0);
      std::error_code ec;
      if (auto sp = localsock::socket_path(a.proc.name)) fs::remove(*sp, ec);
      a.proc = spawn_node('a', a.proc.dir, seed);
    }
    const fs::path wt = a.proc.dir / "store" / "agents" / "cut";
    const std::string at_cut = read_text(wt / "live-context.md");
    // The next pull, in a store opened afresh as a restarted node's tools would.
    a.store.reset();
    learn_member(a);
    member_gates(ms, {"cut"});
    std::string outcome = "applied";
    try {
      (void)member_pull(a, b, {"a-cut"});
    } catch (const Failed& f) {
      outcome = "failed: " + f.what;
    }
    const std::string now = read_text(wt / "live-context.md");
    const auto tip = must(a.store->branch_store().tip("a-cut"), "tip");
    const auto at_tip =
        tip ? must(a.store->branch_store().show_file(*tip, "live-context.md"), "show") : std::nullopt;
    const bool ok = outcome == "applied" && now == text && at_tip && *at_tip == text;
    if (ok) ++applied;
    ++pulls;
    const auto left = store_leftovers(a.proc.dir / "store", a.scratch());
    if (left.empty()) ++clean;
    fmt::print(
        "cut {:>2} in the {} {}: file at the cut {} bytes ({}); next pull {}, file {} the tip's bytes; "
        "left: {}\n",
        k + 1, in_merge ? "merge" : "import", cut ? "made" : "missed (the pull ended first)", at_cut.size(),
        at_cut == text       ? "new version"
        : at_cut == previous ? "old version"
        : at_cut.empty()     ? "empty"
                             : "partial",
        outcome, ok ? "holds" : "does not hold",
        left.empty() ? "nothing" : fmt::format("{}", fmt::join(left, " ")));
    std::fflush(stdout);
    previous = text;
  }
  fmt::print(
      "cut: {} cuts made ({} in the merge, {} in the import), {} of {} next pulls applied the mind with the "
      "tip's bytes, {} left nothing\n",
      hit, made[0], made[1], applied, pulls, clean);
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
               "       kiv-bench-soak exchanges [--count N] [--wait-secs S] [--kib K]\n"
               "       kiv-bench-soak bounds [--only CASE]\n"
               "       kiv-bench-soak fanin [--count ROUNDS] [--kib K]\n"
               "       kiv-bench-soak cut [--count N] [--kib K]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  if (o.mode != "mix" && o.mode != "dials" && o.mode != "exchanges" && o.mode != "bounds" &&
      o.mode != "fanin" && o.mode != "cut")
    usage();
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
    else if (a == "--only" && has)
      o.only = argv[++i];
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

int drive(const Options& o, const fs::path& dir) {
  if (o.mode == "bounds") {
    run_bounds(o, dir);
    return 0;
  }
  if (o.mode == "fanin" || o.mode == "cut") {
    if (o.mode == "fanin")
      run_fanin(o, dir);
    else
      run_cut(o, dir);
    std::fflush(stdout);
    return 0;
  }
  Pair p;
  StopNodes stop_nodes{p};
  start_pair(p, dir);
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
  if (argc > 1 && std::strcmp(argv[1], "puller") == 0) return run_puller(argc, argv);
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
