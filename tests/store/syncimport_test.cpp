/*
 * Tests carrying context branches from one store to another as a git bundle and merging them
 * there. Each test gives every simulated machine its own temporary store. Node a commits files and
 * bundles its branches, and node b runs import_and_merge on that bundle. The checks then compare
 * the returned reports and b's branch tips with what a holds.
 */
#include "store/syncimport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "support/versioned.hpp"

namespace kiv::syncimport {
namespace {

namespace fs = std::filesystem;
using contextstore::ContextStore;
using kiv::test::TempDir;
using kiv::test::write_file;

using test::versioned;

struct Node {
  TempDir dir{"kiv-syncimport"};
  // Declared after dir because members are initialised in order: the directory must exist before
  // the store opens in it, and it outlives the store on destruction.
  ContextStore store = ContextStore::open(dir / "store").value();

  // A failed ASSERT here returns only from this helper, so the calling test carries on.
  void write_agent(const std::string& mind, const std::string& bytes) {
    write_file(store.agent_context_path(mind).value(), bytes);
    ASSERT_TRUE(store.commit_agent(mind, "write").value());
  }
  void write_project(const std::string& project, const std::string& bytes) {
    write_file(store.project_context_path(project, "vantu").value(), bytes);
    ASSERT_TRUE(store.commit_project(project, "write").value());
  }
  std::optional<std::string> tip(const std::string& branch) {
    return store.branch_store().tip(branch).value();
  }
};

std::vector<std::string> branches_of(const std::vector<syncmerge::ApplyReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.branch);
  return out;
}

// Only wanted heads are imported, and the merges follow `merge`, skipping what the bundle did not bring;
// the second round merges into the worktrees the first one made.
TEST(SyncImport, ImportsTheWantedHeadsAndMergesInTheOrderAsked) {
  Node a, b;
  a.write_agent("vantu", versioned("A:1", "one"));
  a.write_agent("other", versioned("A:1", "not asked"));
  a.write_project("kiv-core", versioned("A:1", "plan"));
  const fs::path bundle = b.dir / "in.bundle";
  const std::vector<std::string> merge{"p-kiv-core", "a-missing", "a-vantu"};
  // Each round writes the bundle anew, since the import leaves no file behind. It carries a-other
  // as well, which is not in the wanted list.
  const auto carry = [&] {
    EXPECT_TRUE(a.store.branch_store().bundle_create(
        bundle, {{"a-vantu", std::nullopt}, {"a-other", std::nullopt}, {"p-kiv-core", std::nullopt}}));
    return import_and_merge(b.store, bundle, {"a-vantu", "p-kiv-core"}, merge);
  };

  auto first = carry();
  ASSERT_TRUE(first) << first.error().message;
  // The wanted list names a-vantu first, so this order can only come from `merge`; a-missing
  // yields no report.
  EXPECT_EQ(branches_of(*first), (std::vector<std::string>{"p-kiv-core", "a-vantu"}));
  EXPECT_TRUE((*first)[0].adopted && (*first)[1].adopted);
  EXPECT_EQ(b.tip("a-vantu"), a.tip("a-vantu"));
  EXPECT_FALSE(b.tip("a-other"));
  EXPECT_FALSE(fs::exists(bundle));

  a.write_agent("vantu", versioned("A:2", "two"));
  auto second = carry();
  ASSERT_TRUE(second) << second.error().message;
  // p-kiv-core has not changed since the first round but still gets a report, which keeps a-vantu
  // at index 1.
  ASSERT_EQ(branches_of(*second), (std::vector<std::string>{"p-kiv-core", "a-vantu"}));
  EXPECT_EQ((*second)[1].accepted, std::vector<std::string>{"live-context.md"});
  // Equal tips show that b moved straight to a's commit, with no merge commit of its own.
  EXPECT_EQ(b.tip("a-vantu"), a.tip("a-vantu"));
}

TEST(SyncImport, ABundleThatCannotBeImportedMergesNothing) {
  Node b;
  const fs::path bundle = b.dir / "in.bundle";
  write_file(bundle, "junk");
  auto got = import_and_merge(b.store, bundle, {"a-vantu"}, {"a-vantu"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData) << got.error().message;
  EXPECT_FALSE(b.tip("a-vantu"));
}

}  // namespace
}  // namespace kiv::syncimport
