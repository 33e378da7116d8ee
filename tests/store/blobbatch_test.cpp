#include "store/blobbatch.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/branchstore.hpp"

#include "store/gitrun.hpp"
#include "support/tempdir.hpp"

namespace kiv::blobbatch {
namespace {

using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;

// The ids git itself gives, so that a local file equal to a fetched blob is known without reading it.
TEST(BlobBatch, BlobIdsAreGitsOwn) {
  TempDir dir;
  const std::vector<std::string> samples = {"", "hello\n", std::string("nul\0inside", 10),
                                            "\xff\xfe not utf-8", std::string(70000, 'x')};
  ASSERT_TRUE(gitrun::run_git({"init", "-q", dir.path().string()}, std::nullopt, std::nullopt));
  std::vector<std::string> ids;
  for (const auto& bytes : samples) {
    auto out = gitrun::run_git({"hash-object", "--stdin", "-w"}, dir.path(), bytes);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(blob_id(bytes, 40), out->stdout_text()) << ids.size();
    ids.push_back(out->stdout_text());
  }
  // And the written blobs read back whole, in request order, with a missing one in between.
  ids.insert(ids.begin() + 1, std::string(40, '0'));
  auto batch = BlobBatch::read(dir.path() / ".git", ids);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->size(), ids.size());
  EXPECT_EQ(batch->blob(1), std::nullopt);
  EXPECT_EQ(batch->blob(0), samples[0]);
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(batch->blob(i + 1), samples[i]) << i;
  EXPECT_EQ(batch->object(0, "blob"), samples[0]);
  EXPECT_EQ(batch->object(0, "commit"), std::nullopt);
  EXPECT_EQ(batch->object(1, "blob"), std::nullopt);

  // Another kind of object is handed out under its own type only.
  auto tree = gitrun::run_git({"mktree"}, dir.path(), "");
  ASSERT_TRUE(tree) << tree.error().message;
  auto commit = gitrun::run_git({"commit-tree", tree->stdout_text(), "-m", "m"}, dir.path(), std::nullopt);
  ASSERT_TRUE(commit) << commit.error().message;
  auto mixed = BlobBatch::read(dir.path() / ".git", {commit->stdout_text(), ids[0]});
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(mixed->blob(0), std::nullopt);
  ASSERT_TRUE(mixed->object(0, "commit"));
  EXPECT_EQ(mixed->object(0, "commit")->substr(0, 5 + tree->stdout_text().size()),
            "tree " + tree->stdout_text());
  EXPECT_EQ(mixed->blob(1), samples[0]);

  EXPECT_EQ(blob_id("", 64), "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813");
  EXPECT_EQ(blob_id("", 41), std::nullopt);
}

std::string git(const std::filesystem::path& repo, std::vector<std::string> args,
                std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), {"-C", repo.string()});
  auto out = gitrun::run_git(args, std::nullopt, input);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

// A tree as `mktree -z` takes it: "MODE TYPE OID\tNAME\0" per entry.
std::string mktree(const std::filesystem::path& repo, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + '\0';
  return git(repo, {"mktree", "-z", "--missing"}, input);
}

// The walk through one run lists a tree exactly as `ls-tree -r` does: nesting, order, modes, odd names,
// a subtree shared by two directories.
TEST(CatFile, ListsTreesAsLsTreeDoes) {
  TempDir dir;
  auto store = branchstore::BranchStore::init_repo(dir.path() / "repo");
  ASSERT_TRUE(store) << store.error().message;
  const auto repo = store->repo();
  const std::string blob = git(repo, {"hash-object", "-w", "--stdin"}, "x\n");
  const std::string other = git(repo, {"hash-object", "-w", "--stdin"}, "y\n");
  const std::string commit = std::string(40, 'c');  // a submodule's commit: never read
  const std::string leaf = mktree(repo, {"100644 blob " + blob + "\tc.md", "100755 blob " + other + "\trun"});
  const std::string mid = mktree(repo, {"040000 tree " + leaf + "\tb", "120000 blob " + other + "\tlink"});
  const std::string root = mktree(repo, {
                                            "100644 blob " + blob + "\ta-b",
                                            "040000 tree " + mid + "\ta",
                                            "100644 blob " + blob + "\ta.b",
                                            "160000 commit " + commit + "\tsub",
                                            "040000 tree " + leaf + "\tsame",
                                            "100644 blob " + other + "\tz\xff\xfe.md",
                                        });
  auto want = store->list_entries(root);
  ASSERT_TRUE(want) << want.error().message;

  auto cat = CatFile::start(repo);
  ASSERT_TRUE(cat) << cat.error().message;
  auto top = cat->ask({root, root + "^{tree}"});
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->oid(1), root);
  auto walked = list_tree(*cat, top->object(1, "tree").value(), 40);
  ASSERT_TRUE(walked) << walked.error().message;
  ASSERT_TRUE(*walked);
  EXPECT_EQ(**walked, *want);
  EXPECT_EQ((*walked)->size(), 9u);

  // A missing subtree, or bytes that are no tree, leave the answer to git's own listing.
  const std::string hole = mktree(repo, {"040000 tree " + std::string(40, 'd') + "\tgone"});
  auto holed = cat->ask({hole});
  ASSERT_TRUE(holed);
  auto no_walk = list_tree(*cat, holed->object(0, "tree").value(), 40);
  ASSERT_TRUE(no_walk) << no_walk.error().message;
  EXPECT_EQ(*no_walk, std::nullopt);
  // Deeper than the walk goes, one directory in each level.
  std::string deep = mktree(repo, {"100644 blob " + blob + "\tleaf.md"});
  for (std::size_t i = 0; i < MAX_TREE_DEPTH; ++i) deep = mktree(repo, {"040000 tree " + deep + "\td"});
  auto deep_bytes = cat->ask({deep});
  ASSERT_TRUE(deep_bytes);
  auto too_deep = list_tree(*cat, deep_bytes->object(0, "tree").value(), 40);
  ASSERT_TRUE(too_deep) << too_deep.error().message;
  EXPECT_EQ(*too_deep, std::nullopt);
  for (std::string_view bad : {std::string_view("100644 name"), std::string_view("1x0644 n\0", 9),
                               std::string_view(" n\0aaaaaaaaaaaaaaaaaaaa", 23)}) {
    auto r = list_tree(*cat, bad, 40);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt) << bad;
  }
  EXPECT_TRUE(cat->finish());
}

// The bound counts a subtree once per name it has, directories included; git's own listing counts its
// files against the same bound.
TEST(CatFile, EntryBoundCountsEverySubtreeName) {
  TempDir dir;
  auto store = branchstore::BranchStore::init_repo(dir.path() / "repo");
  ASSERT_TRUE(store) << store.error().message;
  const auto repo = store->repo();
  // Four names a level, three levels over one file: 64 files, 4 + 16 + 64 + 64 = 148 entries in all.
  std::string tree =
      mktree(repo, {"100644 blob " + git(repo, {"hash-object", "-w", "--stdin"}, "x\n") + "\tx.md"});
  for (int level = 0; level < 3; ++level)
    tree = mktree(repo, {"040000 tree " + tree + "\ta", "040000 tree " + tree + "\tb",
                         "040000 tree " + tree + "\tc", "040000 tree " + tree + "\td"});
  auto cat = CatFile::start(repo);
  ASSERT_TRUE(cat) << cat.error().message;
  auto top = cat->ask({tree});
  ASSERT_TRUE(top) << top.error().message;
  const struct {
    std::size_t walk_bound, git_bound;
    bool fits;
  } cases[] = {{148, 64, true}, {147, 63, false}};
  for (const auto& k : cases) {
    auto walked = list_tree(*cat, top->object(0, "tree").value(), 40, k.walk_bound);
    auto listed = store->list_entries(tree, k.git_bound);
    if (k.fits) {
      ASSERT_TRUE(walked && *walked) << walked.error().message;
      ASSERT_TRUE(listed) << listed.error().message;
      EXPECT_EQ((*walked)->size(), 64u);
      EXPECT_EQ(**walked, *listed);
      continue;
    }
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(walked.error().message, "tree lists more than 147 entries");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "tree lists more than 63 entries");
  }
  EXPECT_TRUE(cat->finish());
}

// Rounds larger than either pipe holds go through without a stall; a run that cannot start its work
// reports git's failure.
TEST(CatFile, LargeRoundsAndFailures) {
  TempDir dir;
  ASSERT_TRUE(gitrun::run_git({"init", "-q", dir.path().string()}, std::nullopt, std::nullopt));
  const auto repo = dir.path() / ".git";
  const std::string big(70000, 'b');
  const std::string big_id = git(repo, {"hash-object", "-w", "--stdin"}, big);
  const std::string small_id = git(repo, {"hash-object", "-w", "--stdin"}, "s");
  auto cat = CatFile::start(repo);
  ASSERT_TRUE(cat) << cat.error().message;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> names(4000, small_id);
    for (std::size_t i = 0; i < names.size(); i += 200) names[i] = big_id;
    auto batch = cat->ask(names);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(batch->blob(i), i % 200 == 0 ? std::string_view(big) : std::string_view("s")) << i;
    }
  }
  EXPECT_TRUE(cat->finish());

  const auto nowhere = dir.path() / "nowhere";
  auto lost = CatFile::start(nowhere);
  ASSERT_TRUE(lost) << lost.error().message;
  auto r = lost->ask({small_id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind(
                "git -C " + nowhere.string() + " cat-file --batch failed (exit Some(128)): ", 0),
            0u)
      << r.error().message;
  EXPECT_FALSE(lost->ask({small_id}));
  auto read = BlobBatch::read(nowhere, {small_id});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, r.error().message);
}

// A run that stops answering is ended, its whole group with it, at the time-out.
TEST(CatFile, StalledRunTimesOut) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  write_file(dir.path() / "git", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  std::filesystem::permissions(dir.path() / "git", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  auto cat = CatFile::start(dir.path(), std::chrono::milliseconds(100));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(cat) << cat.error().message;
  auto r = cat->ask({std::string(40, 'a')});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "git \"-C\" timed out after 100ms");
  // Under a heavy load the script may not have come as far as writing its pid before the kill.
  if (std::filesystem::exists(pid_file)) {
    EXPECT_NE(::kill(std::stoi(read_file(pid_file)), 0), 0);
  }
  EXPECT_FALSE(cat->ask({std::string(40, 'a')}));
}

}  // namespace
}  // namespace kiv::blobbatch
