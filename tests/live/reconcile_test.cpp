// Reconcile on two context stores whose conflicts come from the store's own sync merge, and the election.
#include "live/reconcile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "live/home.hpp"
#include "runtime/manifest.hpp"
#include "store/syncmerge.hpp"
#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::reconcile {
namespace {

namespace fs = std::filesystem;
using contextstore::ContextStore;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;
using registry::Instance;
using registry::Status;

// Fills in only the two fields the election cases vary; the rest keep their defaults.
Instance inst(std::string node, Status status) {
  Instance i;
  i.node = std::move(node);
  i.status = status;
  return i;
}

// The smallest node name wins within the best group present: active nodes first, then those not
// offline. In the fifth row node-a sorts first but is offline, so node-b wins over node-c. When
// everyone is offline or the list is empty, self is elected even if it is not listed, as node-z
// shows.
TEST(Election, ActiveFirstThenNotOfflineThenSelf) {
  const auto A = Status::Active, D = Status::Dormant, S = Status::Suspended, O = Status::Offline;
  struct Case {
    std::vector<Instance> instances;
    std::string self;
    bool elected;
  };
  const std::vector<Case> cases = {
      {{inst("node-b", A), inst("node-a", D)}, "node-b", true},
      {{inst("node-b", A), inst("node-a", D)}, "node-a", false},
      {{inst("node-b", A), inst("node-a", A)}, "node-a", true},
      {{inst("node-b", A), inst("node-a", A)}, "node-b", false},
      {{inst("node-a", O), inst("node-c", S), inst("node-b", D)}, "node-b", true},
      {{inst("node-a", O), inst("node-c", S), inst("node-b", D)}, "node-a", false},
      {{inst("node-a", O), inst("node-b", O)}, "node-z", true},
      {{}, "anyone", true},
      {{inst("B", A), inst("a", A)}, "B", true},  // byte order: upper case first
      {{inst("node-a", A)}, "node-a ", false},    // exact text
  };
  for (const auto& c : cases) EXPECT_EQ(is_elected(c.instances, c.self), c.elected) << c.self;
}

// Counts the turns it runs, passing them on to a manifest's runtime.
class CountingRunner : public runtime::RoleRunner {
 public:
  // The command becomes the session.psyche_resume entry of a minimal manifest, so a turn runs a
  // real shell process.
  explicit CountingRunner(const std::string& command) : rt_(load(command)) {}
  int turns() const { return turns_; }

  // Detached spawns are forwarded without being counted; only bounded runs are turns here.
  tl::expected<std::uint32_t, runtime::RuntimeError> spawn_detached(
      std::string_view role, const runtime::SubstitutionMap& keys) const override {
    return rt_.spawn_detached(role, keys);
  }
  tl::expected<runtime::DetachedChild, runtime::RuntimeError> spawn_detached_child(
      std::string_view role, const runtime::SubstitutionMap& keys) const override {
    return rt_.spawn_detached_child(role, keys);
  }
  tl::expected<runtime::RoleOutput, runtime::RuntimeError> run_bounded_with_input(
      std::string_view role, const runtime::SubstitutionMap& keys, std::chrono::nanoseconds timeout,
      const std::optional<std::string>& input) const override {
    // Counted before forwarding, so a turn that fails or times out still shows up in turns().
    ++turns_;
    return rt_.run_bounded_with_input(role, keys, timeout, input);
  }

 private:
  // Static because it runs in the constructor's initializer list, before rt_ exists. The command
  // sits in a TOML literal string, where quotes and backslashes are taken as they are, but it must
  // not contain three single quotes in a row.
  static runtime::AdapterRuntime load(const std::string& command) {
    auto m = manifest::Manifest::from_toml(
        "[adapter]\nname=\"mock\"\nversion=\"1\"\nmin_kiv_core_version=\"1\"\n\n[session.psyche_resume]\n"
        "command='''" +
        command + "'''\n");
    EXPECT_TRUE(m) << m.error().debug();
    return runtime::AdapterRuntime(std::move(*m));
  }
  runtime::AdapterRuntime rt_;
  // Mutable because the overrides that count are const.
  mutable std::atomic<int> turns_{0};
};

// Source and time are the same for each version, so the tests steer the merge through the vector
// alone.
std::string versioned(const std::string& vector, const std::string& body) {
  return "<!-- kiv:source=direct kiv:routed_at_ms=1000 kiv:vector=" + vector + " -->\n" + body;
}

// One machine's side of the sync. The store lives inside dir, so dir is declared first and is
// removed only after the store is destroyed.
struct Node {
  TempDir dir{"kiv-reconcile"};
  ContextStore store = ContextStore::open(dir / "store").value();

  fs::path file() { return store.agent_context_path("vantu").value(); }
  fs::path worktree() { return file().parent_path(); }
  // Commits as well as writes, because pull carries the branch and not loose files. A failed
  // ASSERT leaves only this helper, not the calling test.
  void write(const std::string& text) {
    write_file(file(), text);
    ASSERT_TRUE(store.commit_agent("vantu", "write").value());
  }
  // Conflict copies left in the working tree: one means the conflict is still open, zero that it
  // was cleared.
  std::size_t artifacts() { return store.conflict_versions(worktree(), std::nullopt).size(); }
};

// Carries a-vantu from one store to the other as a bundle and merges it, as a pull would.
sync::SyncPullReport pull(Node& from, Node& to) {
  const auto bundle = to.dir / "in.bundle";
  // Each pull into a node uses the same bundle path, so the one left by an earlier pull is removed
  // first.
  fs::remove(bundle);
  EXPECT_TRUE(from.store.branch_store().bundle_create(bundle, {{"a-vantu", std::nullopt}}));
  auto fetched = to.store.branch_store().import_bundle(bundle);
  EXPECT_TRUE(fetched) << fetched.error().message;
  // Importing only brings the branch's commits in; this call does the merge, and it is what leaves
  // the conflict artifacts.
  auto applied = syncmerge::apply_branch(to.store, "a-vantu", fetched->at("a-vantu"));
  EXPECT_TRUE(applied) << applied.error().message;
  sync::SyncPullReport report;
  report.applied.push_back(*applied);
  return report;
}

// Node-b is the only active instance and so wins the election; passing "node-a" as self gives the
// side that stands down. The 5000 reappears as routed_at_ms in the merged header.
ReconcileOptions options(std::string self) {
  return ReconcileOptions{{inst("node-b", Status::Active), inst("node-a", Status::Dormant)},
                          std::move(self),
                          5000,
                          0,
                          {},
                          std::chrono::seconds(30)};
}

// What both pulls must report: the branch and the file within it.
const std::vector<std::pair<std::string, std::string>> kConflict = {{"a-vantu", "live-context.md"}};

struct Reconcile : ::testing::Test {
  kiv::test::OwnHome home;  // without a node key
  Node a, b;
  sync::SyncPullReport b_report, a_report;

  // Both nodes must share the base before they diverge. A then holds aa:2 and B holds aa:1,bb:1; A
  // is ahead on aa and B on bb, so neither version can replace the other. A conflicting pull
  // settles nothing, which is why the pull back to A conflicts as well. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    a.write(versioned("aa:1", "base"));
    pull(a, b);
    a.write(versioned("aa:2", "kept-from-A"));
    b.write(versioned("aa:1,bb:1", "kept-from-B"));
    b_report = pull(a, b);
    a_report = pull(b, a);
    ASSERT_EQ(b_report.conflicts(), kConflict);
    ASSERT_EQ(a_report.conflicts(), kConflict);
    ASSERT_EQ(a.artifacts(), 1u);
    ASSERT_EQ(b.artifacts(), 1u);
  }
};

TEST_F(Reconcile, ElectedNodeMergesAndTheOtherStandsDown) {
  CountingRunner runner("sh -c \"echo MERGED: kept-from-A kept-from-B\"");
  const std::string a_before = read_file(a.file());
  // Standing down is a success with an empty list, not an error: no turn runs, and the file and
  // its artifact stay for the elected node's result to replace.
  auto on_a = reconcile_after_pull(runner, a.store, a_report, options("node-a"));
  ASSERT_TRUE(on_a) << on_a.error().message;
  EXPECT_TRUE(on_a->empty());
  EXPECT_EQ(a.artifacts(), 1u);
  EXPECT_EQ(read_file(a.file()), a_before);
  // The runner is shared with node-b's call below, so the zero has to be read before that.
  EXPECT_EQ(runner.turns(), 0);

  const kiv::test::CapturedStderr captured;
  auto on_b = reconcile_after_pull(runner, b.store, b_report, options("node-b"));
  const std::string err = captured.text();
  ASSERT_TRUE(on_b) << on_b.error().message;
  ASSERT_EQ(on_b->size(), 1u);
  EXPECT_EQ(debug(on_b->at(0)), "(\"a-vantu\", \"live-context.md\", Reconciled { cleared: 1 })");
  // The vector is the pointwise maximum of both forks: aa from A's 2, bb from B's 1. There is no
  // node entry because this home has no key.
  EXPECT_EQ(
      read_file(b.file()),
      "<!-- kiv:source=llm kiv:routed_at_ms=5000 kiv:vector=aa:2,bb:1 -->\nMERGED: kept-from-A kept-from-B");
  EXPECT_EQ(b.artifacts(), 0u);
  EXPECT_EQ(err, "RECONCILE_MERGED:live-context.md (cleared 1 artifact(s))\n");
  EXPECT_FALSE(fs::exists(perch::epoch_path()));

  // The merged version is ahead of both forks, so the next pull carries it over and A's artifact goes.
  auto back = pull(b, a);
  // Nothing in this test commits the merged file, so its arrival on A also shows that reconcile
  // committed it to the branch.
  EXPECT_EQ(back.applied.at(0).accepted, std::vector<std::string>{"live-context.md"}) << back.debug();
  EXPECT_EQ(read_file(a.file()), read_file(b.file()));
  EXPECT_EQ(a.artifacts(), 0u);
}

TEST_F(Reconcile, FailedTurnKeepsTheArtifacts) {
  CountingRunner runner("sh -c \"echo boom >&2; exit 3\"");
  const std::string before = read_file(b.file());
  const kiv::test::CapturedStderr captured;
  // A failed turn is an outcome for that file, so the call itself still succeeds and the conflict
  // can be tried again later.
  auto r = reconcile_after_pull(runner, b.store, b_report, options("node-b"));
  const std::string err = captured.text();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  // The outcome keeps the command's stderr with its newline, while the log line prints it trimmed.
  EXPECT_EQ(std::get<2>(r->at(0)).debug(),
            "TurnFailed(Failed { status_code: Some(3), stderr: \"boom\\n\" })");
  EXPECT_EQ(
      err, "RECONCILE_TURN_FAILED:live-context.md: psyche turn exited Some(3): boom (artifacts preserved)\n");
  EXPECT_EQ(b.artifacts(), 1u);
  EXPECT_EQ(read_file(b.file()), before);

  // Output that cleans to nothing is a failed turn too, without a line.
  CountingRunner fence("sh -c \"echo '```'\"");
  // The same report works again because the artifact is still there. The capture holds everything
  // since it began, so equality with err means the second run printed nothing.
  r = reconcile_after_pull(fence, b.store, b_report, options("node-b"));
  EXPECT_EQ(captured.text(), err);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<2>(r->at(0)).debug(), "TurnFailed(EmptyOutput)");
  EXPECT_EQ(b.artifacts(), 1u);
}

TEST_F(Reconcile, RoleFilesMissingArtifactsAndForeignBranches) {
  CountingRunner runner("sh -c \"echo merged\"");
  sync::SyncPullReport report;
  syncmerge::ApplyReport applied;
  applied.branch = "a-vantu";
  applied.conflicted = {"live-role.md", "other.md"};
  report.applied.push_back(applied);
  // The report is made by hand: live-role.md is refused by name, and other.md has no artifact to
  // reconcile. Neither costs a turn, and the real conflict on live-context.md is not touched,
  // since the report does not list it.
  auto r = reconcile_after_pull(runner, b.store, report, options("node-b"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<2>(r->at(0)).debug(), "RoleExcluded");
  EXPECT_EQ(std::get<2>(r->at(1)).debug(), "NoConflict");
  EXPECT_EQ(runner.turns(), 0);
  EXPECT_EQ(b.artifacts(), 1u);

  // An error ends the call: the outcome gathered before it is dropped, its effects stay.
  applied.branch = "x-vantu";
  applied.conflicted = {"live-context.md"};
  // Placed at the front so that one real merge completes before the bad branch is reached. The
  // entry pushed earlier is a copy, so changing applied does not alter it.
  report.applied.insert(report.applied.begin(), b_report.applied.at(0));
  report.applied.push_back(applied);
  const kiv::test::CapturedStderr quiet;
  r = reconcile_after_pull(runner, b.store, report, options("node-b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a context branch: x-vantu");
  // The merge of the first entry stands although the call returned an error: its artifact is gone
  // and its single turn was spent.
  EXPECT_EQ(b.artifacts(), 0u);
  EXPECT_EQ(runner.turns(), 1);
}

TEST_F(Reconcile, UnreadableArtifactEndsTheCall) {
  CountingRunner runner("sh -c \"echo merged\"");
  const auto artifact = b.store.conflict_versions(b.worktree(), std::nullopt).at(0);
  // The bytes 0xff and 0xfe never occur in UTF-8, so the artifact cannot be read as text.
  write_file(artifact, "\xff\xfe not text");
  auto r = reconcile_after_pull(runner, b.store, b_report, options("node-b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  // Artifacts are read before the turn starts, so bad input costs no run. Unlike a failed turn, it
  // ends the whole call.
  EXPECT_EQ(runner.turns(), 0);

  // An unreadable local file reconciles as if it were empty.
  write_file(artifact, versioned("cc:4", "remote"));
  // With the local file gone, only the artifact adds to the vector: the result is cc:4 alone,
  // without the aa:1,bb:1 that B's own version carried.
  fs::remove(b.file());
  const kiv::test::CapturedStderr quiet;
  r = reconcile_after_pull(runner, b.store, b_report, options("node-b"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(b.file()), "<!-- kiv:source=llm kiv:routed_at_ms=5000 kiv:vector=cc:4 -->\nmerged");
}

}  // namespace
}  // namespace kiv::reconcile
