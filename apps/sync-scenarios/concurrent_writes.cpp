// Concurrent edits of one mind: both nodes hold the conflict, the elected node merges, both converge.
#include <algorithm>

#include "check.hpp"
#include "harness.hpp"
#include "live/reconcile.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

namespace fs = std::filesystem;
using namespace harness;
using check::ensure;
using check::must;

namespace {

registry::Instance instance(std::string node, registry::Status status, std::uint64_t epoch) {
  registry::Instance i;
  i.node = std::move(node);
  i.status = status;
  i.epoch = epoch;
  return i;
}

// Both nodes get the same two instances, and only `self_node` differs, so they judge the same
// election from two sides. The clock is a fixed 5000 ms, which keeps the options independent of
// when the case runs.
reconcile::ReconcileOptions options_for(std::string self) {
  reconcile::ReconcileOptions o;
  o.instances = {instance("node-b", registry::Status::Active, 2),
                 instance("node-a", registry::Status::Dormant, 1)};
  o.self_node = std::move(self);
  o.now_ms = 5000;
  o.precedence_window_ms = 0;
  o.turn_timeout = std::chrono::seconds(30);
  return o;
}

// Counts the conflict versions kept for the mind "vantu" in one store.
std::size_t artifacts(const contextstore::ContextStore& store) {
  return store.conflict_versions(store.root() / "agents" / "vantu", std::nullopt).size();
}

}  // namespace

void case_concurrent_writes() {
  test_home();
  ScenarioDir tmp;
  // The names bind by position and must follow the member order of NodePair.
  const auto [a_ep, b_ep, a, b, b_from_a, a_from_b] = start_node_pair(tmp);
  const std::vector<std::string> refs{"a-vantu"};

  const std::string a_id = node_id_of(a_ep);
  const std::string b_id = node_id_of(b_ep);
  // A gate names the node that asks, so `b_gate` goes with B's pulls from A and `a_gate` with A's
  // pulls from B.
  const auto b_gate = home_subnet_gate(b_id, {"vantu"});
  const auto a_gate = home_subnet_gate(a_id, {"vantu"});

  // A common base, then one edit on each side.
  auto a_store = must(contextstore::ContextStore::open(tmp / "tracked-a"));
  // Only A writes the base; B gets it through the pull, which must come before the edits so that
  // both start from aa:1.
  write_mind(a_store, "vantu", live_context_text("aa:1", "base"));
  (void)pull_once(b_from_a, refs, b_gate);
  auto b_store = must(contextstore::ContextStore::open(tmp / "tracked-b"));
  // Neither vector covers the other: A is ahead on aa (2 against 1), B on bb (1 against none). An
  // edit at B marked aa:2,bb:1 would instead follow A's and leave no conflict to test.
  write_mind(a_store, "vantu", live_context_text("aa:2", "A fork"));
  write_mind(b_store, "vantu", live_context_text("aa:1,bb:1", "B fork"));

  const std::vector<std::pair<std::string, std::string>> conflict{{"a-vantu", "live-context.md"}};
  // Both pulls run before any merge, so each store comes to hold the other's version. The reports
  // are kept because reconciling takes them as input.
  const auto b_report = pull_once(b_from_a, refs, b_gate).first;
  check::equal(b_report.conflicts(), conflict);
  const auto a_report = pull_once(a_from_b, refs, a_gate).first;
  check::equal(a_report.conflicts(), conflict);
  check::equal(artifacts(a_store), std::size_t{1}, "A holds B's version");
  check::equal(artifacts(b_store), std::size_t{1}, "B holds A's version");

  const auto runner = mock_runtime();

  // A is not elected: it stands down and keeps its artifacts.
  auto a_outcomes = must(reconcile::reconcile_after_pull(runner, a_store, a_report, options_for("node-a")));
  ensure(a_outcomes.empty(), "non-elected node stands down");
  check::equal(artifacts(a_store), std::size_t{1}, "artifacts persist on A");

  // B is elected: one psyche turn merges, and its artifacts go.
  auto b_outcomes = must(reconcile::reconcile_after_pull(runner, b_store, b_report, options_for("node-b")));
  check::equal(b_outcomes.size(), std::size_t{1});
  const auto& outcome = std::get<2>(b_outcomes[0]);
  // The merge must have cleared exactly the one artifact counted on B above.
  ensure(outcome.kind() == reconcile::ReconcileOutcome::Kind::Reconciled && outcome.cleared() == 1,
         "elected node merges: " + reconcile::debug(b_outcomes[0]));
  const std::string merged = read_text(tmp / "tracked-b/agents/vantu/live-context.md");
  // "MERGED:" is printed by the mock adapter's command, so finding it shows that the turn's output
  // reached the file.
  ensure(merged.find("MERGED:") != std::string::npos, check::debug(merged));
  ensure(artifacts(b_store) == 0, "B's artifacts cleared");

  // The merge spreads to A, which drops its own artifacts.
  const auto last = pull_once(a_from_b, refs, a_gate).first;
  // The emptiness test comes first because the rest reads applied[0].
  ensure(!last.applied.empty() && std::find(last.applied[0].accepted.begin(), last.applied[0].accepted.end(),
                                            "live-context.md") != last.applied[0].accepted.end(),
         last.debug());
  // The one check of this case that break_case can turn around; it then fails when the texts are
  // equal.
  check::equal(read_text(tmp / "tracked-a/agents/vantu/live-context.md"), merged, "the mind converges",
               check::broken(CONCURRENT_WRITES));
  ensure(artifacts(a_store) == 0, "A's artifacts cleared");
}

}  // namespace kiv::scenarios
