// Sync pulls of a 1,000-file branch (1 KiB each) between two nodes on loopback, each with its QUIC
// network host, broker and context store, against plain git doing the same work in the same run.
//
// Steps, timed from the requester's side until both sides are done:
//   first contact  sync: dial, pull (the serving node serves it), adopt the branch with its worktree.
//                  git:  bundle create, fetch into refs/kiv-sync, branch and worktree add.
//   one change     sync: a second pull on the same connection after one file changed and was committed.
//                  git:  bundle create leaving out the requester's tip, fetch, merge --ff-only.
// Each step is the median of several rounds on fresh stores; the last line is the worse ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/brain.hpp"
#include "common/benchutil.hpp"
#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "platform/init.hpp"
#include "store/gitrun.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"

namespace {

using namespace kiv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kRounds = 5;
const char* const kMind = "bench";
const char* const kBranch = "a-bench";

using bench::die;
using bench::must;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Files carry a version header, so the change reads as newer on the requester's side.
std::string versioned(int version, std::string body) {
  return fmt::format("<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:vector=bb:{} -->\n", version) + body;
}

void write_files(const fs::path& dir) {
  std::string body(1000, 'x');
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(body.data(), body.size(), "file %04d\n", i);
    body[10] = 'x';
    std::ofstream(dir / fmt::format("f{:04}.md", i), std::ios::binary) << versioned(1, body);
  }
}

void change_one(const fs::path& dir) {
  std::ofstream(dir / "f0500.md", std::ios::binary | std::ios::trunc) << versioned(2, "one more\n");
}

std::string git(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt) {
  return must(gitrun::run_git(args, cwd, std::nullopt), "git").stdout_text();
}

using Node = std::unique_ptr<node::Node>;

Node start_node(int n, const fs::path& dir) {
  return must(node::Node::start(fmt::format("kiv-bench-sync-{}-{}.sock", ::getpid(), n),
                                dir / fmt::format("effects{}.log", n), node::loopback_config()),
              "start node");
}

struct Timings {
  double first = 0, change = 0;
};

// One pull on `conn`, served by `server` while it runs; the requester's report. The serving side looks for
// the pull's stream every millisecond, so the look adds next to nothing to the time.
sync::SyncPullReport pull_once(brain::BrainClient& requester, std::uint64_t conn, std::uint64_t op,
                               const contextstore::ContextStore& mine, const Node& server,
                               const contextstore::ContextStore& theirs, const share::SyncGate& gate,
                               const fs::path& scratch) {
  auto sc = must(brain::BrainClient::connect(server->name()), "connect serving brain");
  auto done = pullserve::pull_and_serve(
      sc, [&] { return syncdrive::sync_pull(requester, conn, {kBranch}, op, mine, scratch / "req"); }, theirs,
      gate, scratch / "serve", {}, {std::chrono::seconds(10), std::chrono::milliseconds(1)});
  if (!done.stream && !done.report) die("pull: " + done.report.error().message);
  auto outcome = must(std::move(done.outcome), "serve");
  auto report = must(std::move(done.report), "pull");
  if (!outcome.is<syncdrive::Sent>()) die("serve: " + outcome.debug());
  return report;
}

Timings sync_round(const Node& a, const Node& b, const fs::path& dir, std::uint64_t& op) {
  auto server = must(contextstore::ContextStore::open(dir / "a"), "open a");
  const fs::path wt = must(server.agent_context_path(kMind), "agent path").parent_path();
  write_files(wt);
  if (!must(server.commit_agent(kMind, "write"), "commit")) die("nothing committed");
  auto requester = must(contextstore::ContextStore::open(dir / "b"), "open b");

  share::SyncGate gate;
  gate.subnets = {{"home", false}};
  gate.roster.record_member("home", b->host()->node_id_hex(), "b", "", std::nullopt, "", 1);
  gate.policy.sync_to(kMind, {"home"});
  auto status = must(must(brain::BrainClient::connect(a->name()), "connect a").net_status(), "net-status");

  Timings t;
  auto rc = must(brain::BrainClient::connect(b->name()), "connect b");
  auto start = Clock::now();
  const auto conn = must(rc.net_dial(status.addr, std::nullopt), "dial").conn_id;
  auto first = pull_once(rc, conn, op++, requester, a, server, gate, dir);
  t.first = ms_since(start);
  if (first.applied.size() != 1 || !first.applied[0].adopted || first.applied[0].accepted.size() != kFiles)
    die("first contact did not adopt the whole branch: " + first.debug());

  change_one(wt);
  if (!must(server.commit_agent(kMind, "write"), "commit")) die("nothing committed");
  start = Clock::now();
  auto change = pull_once(rc, conn, op++, requester, a, server, gate, dir);
  t.change = ms_since(start);
  if (change.applied.size() != 1 || change.applied[0].accepted != std::vector<std::string>{"f0500.md"})
    die("the change did not arrive alone: " + change.debug());
  return t;
}

Timings git_round(const fs::path& dir) {
  const std::string a = (dir / "a.git").string(), b = (dir / "b.git").string();
  const std::string head_ref = std::string("refs/heads/") + kBranch;
  const std::string sync_ref = std::string("refs/kiv-sync/") + kBranch;
  const fs::path a_wt = dir / "a-agents" / kMind, b_wt = dir / "b-agents" / kMind;
  for (const auto& repo : {a, b}) {
    git({"init", "--bare", "-q", repo});
    git({"-C", repo, "config", "core.autocrlf", "false"});
  }
  // The serving side's branch starts at a seed commit, as the store's does.
  const std::string tree =
      must(gitrun::run_git({"-C", a, "mktree"}, std::nullopt, ""), "mktree").stdout_text();
  git({"-C", a, "branch", kBranch,
       git({"-C", a, "commit-tree", tree, "-m", std::string("seed ") + kBranch})});
  git({"-C", a, "worktree", "add", "-q", a_wt.string(), kBranch});
  write_files(a_wt);
  git({"add", "--", "."}, a_wt);
  git({"commit", "-q", "-m", "write"}, a_wt);

  Timings t;
  const std::string full = (dir / "full.bundle").string();
  auto start = Clock::now();
  git({"-C", a, "bundle", "create", "-q", full, kBranch});
  git({"-C", b, "fetch", "-q", "--atomic", "--force", full, head_ref + ":" + sync_ref});
  git({"-C", b, "branch", kBranch, sync_ref});
  git({"-C", b, "worktree", "add", "-q", b_wt.string(), kBranch});
  t.first = ms_since(start);

  const std::string known = git({"-C", b, "rev-parse", kBranch});
  change_one(a_wt);
  git({"commit", "-q", "-a", "-m", "write"}, a_wt);
  const std::string inc = (dir / "inc.bundle").string();
  start = Clock::now();
  git({"-C", a, "bundle", "create", "-q", inc, "^" + known, kBranch});
  git({"-C", b, "fetch", "-q", "--atomic", "--force", inc, head_ref + ":" + sync_ref});
  git({"merge", "-q", "--ff-only", sync_ref}, b_wt);
  t.change = ms_since(start);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  kiv::platform::init();
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  char tmpl[] = "/tmp/kiv-bench-sync-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path base = tmpl;
  ::setenv("KIV_HOME", (base / "home").c_str(), 1);

  const Node a = start_node(0, base), b = start_node(1, base);
  std::uint64_t op = 1;
  std::vector<double> sync_first, sync_change, git_first, git_change;
  // The sides alternate which goes first, so neither always finds the warmer caches.
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const auto dir = base / fmt::format("r{}-{}", round, i);
      fs::create_directories(dir);
      if ((round + i) % 2 == 0) {
        const Timings t = sync_round(a, b, dir, op);
        sync_first.push_back(t.first);
        sync_change.push_back(t.change);
      } else {
        const Timings t = git_round(dir);
        git_first.push_back(t.first);
        git_change.push_back(t.change);
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  a->shutdown();
  b->shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);

  const struct {
    const char* name;
    double sync, git;
  } steps[] = {{"first contact", median(sync_first), median(git_first)},
               {"one change", median(sync_change), median(git_change)}};
  fmt::print("{} files of 1 KiB, two nodes on loopback, median of {} rounds (ms)\n", kFiles, kRounds);
  fmt::print("{:<15} {:>9} {:>9} {:>7}\n", "step", "sync", "git", "ratio");
  double worst = 0;
  for (const auto& s : steps) {
    worst = std::max(worst, s.sync / s.git);
    fmt::print("{:<15} {:>9.1f} {:>9.1f} {:>7.2f}\n", s.name, s.sync, s.git, s.sync / s.git);
  }
  fmt::print("sync/git time, worst step: {:.2f}\n", worst);
  return 0;
}
