// Two tiers of context (minds and projects) reach a first-time requester, gated on the serving node.
#include <algorithm>
#include <fstream>

#include "check.hpp"
#include "harness.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

namespace fs = std::filesystem;
using namespace harness;
using check::ensure;
using check::must;

namespace {
// Exact match by linear search, for lists whose order the case does not fix.
bool contains(const std::vector<std::string>& xs, const std::string& x) {
  return std::find(xs.begin(), xs.end(), x) != xs.end();
}
}  // namespace

// A's store is filled once, then B pulls three times over the same pair of nodes. The steps build
// on each other: the second and third pulls mean something only because the first left B with a
// tip for a-vantu.
void case_two_tier_sync() {
  test_home();
  ScenarioDir tmp;
  const auto [a_ep, b_ep, a, b, b_from_a, a_from_b] = start_node_pair(tmp);

  auto a_store = must(contextstore::ContextStore::open(tmp / "tracked-a"));
  // One mind for each answer of the gate: vantu is listed for B, ghost is not, and olmiro is
  // listed but hidden.
  write_mind(a_store, "vantu", live_context_text("aa:1", "vantu mind"));
  write_mind(a_store, "ghost", live_context_text("aa:1", "ghost mind"));
  write_mind(a_store, "olmiro", live_context_text("aa:1", "olmiro mind"));
  {
    auto path = must(a_store.project_context_path("kiv-core", "vantu"));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << live_context_text("aa:1", "vantu project mind");
    // Closed before the check, so that a failed flush of buffered bytes shows in the stream's
    // state, and before the commit, so that it finds the whole text.
    out.close();
    if (!out) must(tl::expected<void, IoError>(tl::unexpect, IoError::other("write " + path.string())));
    (void)check::must_some(must(a_store.commit_project("kiv-core", "proj")));
  }

  const std::string b_id = node_id_of(b_ep);
  auto gate = home_subnet_gate(b_id, {"vantu", "olmiro"});
  // olmiro stays in the synced list above, so its refusal can come only from being hidden.
  gate.policy.set_hidden("olmiro", "home", true);

  // First contact: what the gate lets through lands, the rest is refused on A's side.
  {
    auto [report, outcome] = pull_once(b_from_a, {"a-vantu", "p-kiv-core", "a-ghost", "a-olmiro"}, gate);
    ensure(outcome.is<syncdrive::SyncServeOutcome::Sent>(), "expected Sent, got " + outcome.debug());
    const auto& sent = outcome.as<syncdrive::SyncServeOutcome::Sent>();
    // Compares order as well as content: the two refs must come in the order they were asked for.
    check::equal(sent.refs, std::vector<std::string>{"a-vantu", "p-kiv-core"});
    ensure(contains(sent.denied, "a-ghost"), "unsynced refused: " + check::debug(sent.denied));
    ensure(contains(sent.denied, "a-olmiro"), "hidden refused: " + check::debug(sent.denied));
    // Counted from B's own report, so the refusal has to reach the requester and not just be
    // recorded on A.
    check::equal(report.denied.size(), std::size_t{2}, "requester observes the refusal: " + report.debug());
    // all_of also holds for an empty list; the two file comparisons below show that the contexts
    // really landed.
    ensure(std::all_of(report.applied.begin(), report.applied.end(), [](const auto& r) { return r.adopted; }),
           "first contact adopts");
    check::equal(read_text(tmp / "tracked-b/agents/vantu/live-context.md"),
                 live_context_text("aa:1", "vantu mind"));
    check::equal(read_text(tmp / "tracked-b/projects/kiv-core/vantu/project-context.md"),
                 live_context_text("aa:1", "vantu project mind"));
    ensure(!fs::exists(tmp / "tracked-b/agents/ghost"), "unsynced mind never landed");
    ensure(!fs::exists(tmp / "tracked-b/agents/olmiro"), "hidden mind never landed");
  }

  // A later change arrives alone, and both nodes end on the same tip.
  write_mind(a_store, "vantu", live_context_text("aa:2", "vantu mind v2"));
  {
    auto [report, outcome] = pull_once(b_from_a, {"a-vantu"}, gate);
    ensure(outcome.is<syncdrive::SyncServeOutcome::Sent>(),
           "assertion failed: outcome.is<SyncServeOutcome::Sent>()");
    // An empty report gives an empty list here, which fails the comparison instead of indexing
    // past the end.
    check::equal(report.applied.empty() ? std::vector<std::string>{} : report.applied[0].accepted,
                 std::vector<std::string>{"live-context.md"});
    // Opened after the pull has returned, so the tip read is the one the pull left in B's
    // directory.
    auto b_store = must(contextstore::ContextStore::open(tmp / "tracked-b"));
    auto b_tip = must(b_store.branch_store().tip("a-vantu"));
    auto a_tip = must(a_store.branch_store().tip("a-vantu"));
    check::equal(b_tip, a_tip, "tips converge", check::broken(TWO_TIER));
  }

  // Nothing new: nothing is sent.
  {
    // The refs and gate are those of the previous pull, so only B's new tip can turn Sent into
    // UpToDate.
    auto [report, outcome] = pull_once(b_from_a, {"a-vantu"}, gate);
    ensure(outcome.is<syncdrive::SyncServeOutcome::UpToDate>(), outcome.debug());
    ensure(report.applied.empty(), report.debug());
  }
}

}  // namespace kiv::scenarios
