/*
 * Builds the surroundings of a scenario: temporary directories, nodes with their brokers, clients,
 * gates and a mock adapter, and drives one pull from dial to report. Directories and socket files
 * are recorded as they are made, under one mutex, so that the clean-up can remove them from
 * whichever thread it runs on. Once the clean-up has set its flag, no further temporary directory
 * is made. Steps that fail throw through the check helpers and so end the calling case. A pull
 * opens fresh clients to two nodes that must already be running.
 */
#include "harness.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "check.hpp"
#include "platform/utf8.hpp"
#include "runtime/manifest.hpp"

namespace kiv::harness {

namespace fs = std::filesystem;
using check::expect;
using check::must;

namespace {

// Shared by concurrent cases. Only the uniqueness of the numbers matters and no other data depends
// on them, so relaxed increments suffice.
std::atomic<std::uint32_t> endpoint_counter{0};
std::atomic<std::uint64_t> op_counter{1};

std::once_flag home_once;

// What the process made and removes at its end, also when a signal ends it while cases run.
std::mutex made_mu;
std::vector<fs::path> home_dirs;      // guarded by made_mu: the process home, once made
std::vector<fs::path> socket_files;   // guarded by made_mu
std::vector<fs::path> scenario_dirs;  // guarded by made_mu: those not yet removed
bool cleaned_up = false;              // guarded by made_mu: nothing more is made after the clean-up

// A fresh directory under $TMPDIR (else /tmp), recorded in `made`. An error names the variable and the
// path it could not use.
tl::expected<fs::path, IoError> make_temp_dir(const char* prefix, std::vector<fs::path>& made) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const bool from_env = tmp != nullptr && *tmp != '\0';
  fs::path base = from_env ? fs::path(tmp) : fs::path("/tmp");
  const std::string pattern = (base / fmt::format("{}-XXXXXX", prefix)).native();
  // mkdtemp overwrites the X's in its argument, so it gets a copy and `pattern` stays intact for
  // the error message.
  std::string templ = pattern;
  // Held from the flag test until the path is recorded. Otherwise the clean-up could run in
  // between, and the new directory would be left behind.
  std::lock_guard lock(made_mu);
  if (cleaned_up) return tl::unexpected(IoError(IoErrorKind::Interrupted, "the program is stopping"));
  if (::mkdtemp(templ.data()) == nullptr) {
    const IoError err = IoError::last();
    return tl::unexpected(IoError(
        err.kind,
        fmt::format("cannot make a temporary directory {} under {}: {}", utf8::lossy(pattern),
                    from_env ? "TMPDIR=" + utf8::lossy(base.native()) : std::string("/tmp (TMPDIR is unset)"),
                    err.message),
        err.os_code));
  }
  made.emplace_back(templ);
  return fs::path(templ);
}

void init_test_home() {
  const fs::path home = expect(make_temp_dir("kiv-scenarios-home", home_dirs), "temp dir");
  ::setenv("KIV_HOME", home.c_str(), 1);
}

// The manifest of the mock adapter, whose psyche turn prints a fixed merge.
constexpr const char* MOCK_MANIFEST =
    "[adapter]\n"
    "name=\"mock\"\n"
    "version=\"1\"\n"
    "min_kiv_core_version=\"1\"\n"
    "\n"
    "[session.psyche_resume]\n"
    "command='{}'\n";
// Goes into the manifest's {} place. The single quotes there make a TOML literal string, so the
// double quotes in the command need no escapes.
constexpr const char* MOCK_COMMAND = "sh -c \"echo MERGED: kept-from-A kept-from-B\"";

}  // namespace

void test_home() {
  // If the initialisation throws, the flag stays unset and the next call tries again.
  std::call_once(home_once, init_test_home);
}

// Errors are ignored so that one path that cannot be removed does not keep the others from being
// tried. A second call does no harm, as removing a missing path is not an error.
void clean_up_process() {
  std::lock_guard lock(made_mu);
  cleaned_up = true;
  std::error_code ec;
  for (const auto& p : socket_files) fs::remove(p, ec);
  for (const auto& d : scenario_dirs) fs::remove_all(d, ec);
  for (const auto& d : home_dirs) fs::remove_all(d, ec);
}

// The process id keeps runs side by side apart, the counter the nodes within one run.
std::string endpoint_name() {
  return fmt::format("kiv-daemon-d6c-{}-{}.sock", ::getpid(),
                     endpoint_counter.fetch_add(1, std::memory_order_relaxed));
}

nethost::NetHostConfig loopback_net_config() {
  return node::loopback_config();
}

NodeHandle start_node(const std::string& endpoint, const fs::path& node_dir) {
  NodeHandle n =
      expect(node::Node::start(endpoint, node_dir / "effects.log", loopback_net_config()), "start node");
  {
    std::lock_guard lock(made_mu);
    // Recorded only after the start succeeded, since the path is asked of the running node's
    // broker.
    socket_files.push_back(n->broker()->socket_path());
  }
  return n;
}

NodePair start_node_pair(const ScenarioDir& tmp) {
  NodePair n;
  n.a_ep = endpoint_name();
  n.b_ep = endpoint_name();
  n.a = start_node(n.a_ep, tmp / "a");
  n.b = start_node(n.b_ep, tmp / "b");
  // The two directions mirror each other: requester and responder swap endpoints and stores, while
  // the scratch directory is the same.
  n.b_from_a = {n.b_ep, tmp / "tracked-b", n.a_ep, tmp / "tracked-a", tmp / "scratch"};
  n.a_from_b = {n.a_ep, tmp / "tracked-a", n.b_ep, tmp / "tracked-b", tmp / "scratch"};
  return n;
}

brain::BrainClient connect_brain(const std::string& endpoint) {
  // Retries because the broker may not accept connections yet. The pauses add up to about 3
  // seconds (300 times 10 ms) before the case is stopped.
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto c = brain::BrainClient::connect(endpoint);
    if (c) {
      c->start_reader_thread();
      c->set_reply_timeout(WAIT_LIMIT);
      return std::move(*c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caserunner::fail("brain could not connect");
}

std::string node_id_of(const std::string& endpoint) {
  auto client = connect_brain(endpoint);
  auto status = must(client.net_status());
  return check::must_some(status.node_id_hex);
}

// The name "home" has to agree in three places: the requester's roster entry, the policy of each
// mind and the list of subnets.
share::SyncGate home_subnet_gate(const std::string& requester_id, const std::vector<std::string>& minds) {
  share::SyncGate gate;
  roster::RosterEntry member;
  member.pubkey_hex = requester_id;
  member.subnet = "home";
  member.lease_epoch = 1;
  (void)gate.roster.upsert_member(std::move(member));
  for (const auto& m : minds) gate.policy.sync_to(m, {"home"});
  gate.subnets = {{"home", false}};
  return gate;
}

void write_mind(const contextstore::ContextStore& store, const std::string& mind, const std::string& text) {
  auto path = must(store.agent_context_path(mind));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at that point is still seen by the test
  // below.
  out.close();
  if (!out) must(tl::expected<void, IoError>(tl::unexpect, IoError::other("write " + path.string())));
  (void)must(store.commit_agent(mind, "write"));
}

std::string live_context_text(const std::string& vector, const std::string& body) {
  return fmt::format("<!-- kiv:source=llm kiv:routed_at_ms=1000 kiv:node=t kiv:vector={} -->\n{}", vector,
                     body);
}

runtime::AdapterRuntime mock_runtime() {
  // The format text is a plain pointer, not a compile-time format string, so fmt::runtime is
  // needed to have it parsed at run time.
  auto m = must(manifest::Manifest::from_toml(fmt::format(fmt::runtime(MOCK_MANIFEST), MOCK_COMMAND)));
  return runtime::AdapterRuntime(std::move(m));
}

std::uint64_t next_op_id() {
  return op_counter.fetch_add(1, std::memory_order_relaxed);
}

std::pair<sync::SyncPullReport, syncdrive::SyncServeOutcome> pull_once(const PullSides& sides,
                                                                       const std::vector<std::string>& refs,
                                                                       const share::SyncGate& gate) {
  // The responder comes first, because its reported address is what the requester dials.
  auto responder = connect_brain(sides.responder_endpoint);
  auto status = expect(responder.net_status(), "status");
  auto requester = connect_brain(sides.requester_endpoint);
  const auto conn_id = expect(requester.net_dial(status.addr, next_op_id()), "dial").conn_id;
  // The dial and the pull each take their own operation id from the process-wide counter.
  const std::uint64_t pull_op = next_op_id();
  auto store = must(contextstore::ContextStore::open(sides.responder_store));
  syncdrive::ServeOptions serve_opts;
  serve_opts.request_wait = std::chrono::duration_cast<std::chrono::milliseconds>(WAIT_LIMIT);

  // The pull owns the requester's client, which closes its connection when the pull's thread ends.
  auto done = pullserve::pull_and_serve(
      responder,
      [client = std::move(requester), store_dir = sides.requester_store, refs, req = sides.scratch / "req",
       conn_id, pull_op]() mutable -> pullserve::PullResult {
        // Moving the client into a local ties its life to this call and not to the closure, which
        // may live longer. The move out of the capture is why the lambda is mutable, and it can be
        // called only once.
        auto c = std::move(client);
        auto pulling = must(contextstore::ContextStore::open(store_dir));
        return expect(syncdrive::sync_pull(c, conn_id, refs, pull_op, pulling, req), "pull");
      },
      store, gate, sides.scratch / "serve", serve_opts, STREAM_WAIT);
  // Tested before the outcome, so that a pull which never opened its stream is reported with its
  // own error and not as a missing stream.
  if (!done.stream) {
    // A pull that failed early is the cause: its own error says why.
    if (!done.report) caserunner::fail("pull thread: " + done.report.error().message);
    caserunner::fail("sync stream never appeared at the responder's broker");
  }
  // With a stream present, a serving error is reported ahead of an error of the pull.
  auto outcome = expect(std::move(done.outcome), "serve");
  if (!done.report) caserunner::fail("pull thread: " + done.report.error().message);
  return {std::move(*done.report), std::move(outcome)};
}

ScenarioDir::ScenarioDir() : path_(expect(make_temp_dir("kiv-scenario", scenario_dirs), "tempdir")) {}

// Forgets and removes the directory under the mutex, so the clean-up cannot be working on the same
// path. If the clean-up has already removed it, remove_all finds nothing and sets no error, and no
// line is printed.
ScenarioDir::~ScenarioDir() {
  std::lock_guard lock(made_mu);
  std::erase(scenario_dirs, path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
  // A destructor cannot fail the case; the line names what is left behind.
  if (ec) std::cerr << "scenario directory " << path_.string() << " not removed: " << ec.message() << "\n";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    must(tl::expected<void, IoError>(tl::unexpect, IoError(IoErrorKind::NotFound, "read " + p.string())));
  std::ostringstream s;
  // For an empty file this sets the fail bit of `s`, but str() still returns the empty text.
  s << in.rdbuf();
  return s.str();
}

}  // namespace kiv::harness
